// A save in place under its journal, cut by killing the real process at each step, and what the
// next open or save decides from the journal and the file's bytes alone.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "platform/detail.hpp"
#include "platform/platform.hpp"
#include "tests/platform/writes.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

using Outcome = platform::Settled::Outcome;
using Why = platform::Settled::Why;
using writes::KEPT_NEW;
using writes::KEPT_OLD;
using writes::killed_at;
using writes::ORDINARY;
using writes::ROOT;

const std::string NOTES = "a teacher's notes, typed over the file by another program\n";

// What the first journal decided for `file` said, told or not (kept until forgotten).
platform::Settled first_finding(const fs::path& file, platform::LockedFile& held) {
    const std::vector<platform::Settled> found = platform::settle_journals(file, &held, {.told = true});
    return found.empty() ? platform::Settled{} : found.front();
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// A class file with a second name, so that every save of it goes in place.
struct LinkedFile {
    testsupport::TempDir dir;
    fs::path file = dir / "Class.kvsf";
    explicit LinkedFile(const std::string& bytes = KEPT_OLD, uid_t uid = 0) {
        ::chmod(dir.path().c_str(), 0755);
        testsupport::write_bytes(file, bytes);
        fs::create_hard_link(file, dir / "other name.kvsf");
        if (uid != 0) {
            EXPECT_EQ(::chown(dir.path().c_str(), uid, uid), 0);
            EXPECT_EQ(::chown(file.c_str(), uid, uid), 0);
        }
    }
    fs::path journal() const { return platform::journal_path(file); }
};

// Two files' bytes alike, told by size and first difference where not: never printed whole.
testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want) return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return testing::AssertionFailure() << got.size() << " bytes where " << want.size() << " were wanted, first "
                                       << "differing at " << at;
}

// An outcome by the name of what was done; a copy given or a journal kept by the name of its reason.
std::string outcome_name(Outcome o, Why why = Why::None, bool done = true) {
    if (!done) return o == Outcome::PutBack ? "not put back" : "no copy";
    switch (why) {
        case Why::WrittenSince: return "written since";
        case Why::NotShown: return "not shown";
        case Why::Gone: return "gone";
        case Why::Damaged: return o == Outcome::Kept ? "kept damaged" : "damaged";
        case Why::WasEmpty: return "was empty";
        case Why::NotPutBack: return "not put back";
        case Why::Unreadable: return "unreadable";
        case Why::None: break;
    }
    switch (o) {
        case Outcome::None: return "none";
        case Outcome::Ended: return "ended";
        case Outcome::NotFinished: return "not finished";
        case Outcome::PutBack: return "put back";
        case Outcome::CopyGiven: return "copy given";
        case Outcome::Kept: return "kept";
    }
    return "?";
}
std::string outcome_name(const platform::Settled& s) { return outcome_name(s.outcome, s.why, s.done); }

}  // namespace

TEST(Journal, ASaveInPlaceCutAtEveryStepIsDecidedAtTheNextOpen) {
    struct Row {
        const char* step;
        Outcome found;
        const std::string* after;
    };
    const Row rows[] = {
        {"journal written", Outcome::NotFinished, &KEPT_OLD},
        {"journal synced", Outcome::NotFinished, &KEPT_OLD},
        {"file emptied", Outcome::PutBack, &KEPT_OLD},
        {"file half written", Outcome::PutBack, &KEPT_OLD},
        {"file written", Outcome::Ended, &KEPT_NEW},
        {"journal removed", Outcome::None, &KEPT_NEW},
    };
    for (const auto* w : {&ROOT, &ORDINARY}) {
        if (w != &ROOT && ::geteuid() != 0) continue;
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string("killed at ") + r.step + ", written by " + w->name);
            LinkedFile f(KEPT_OLD, w->uid);
            const std::set<std::string> before = names_in(f.dir.path());
            ASSERT_TRUE(killed_at(r.step, *w, f.file)) << "the writer was not killed there";
            EXPECT_EQ(fs::exists(f.journal()), r.found != Outcome::None) << "the journal is not where the next open looks";
            if (fs::exists(f.journal())) {
                EXPECT_EQ(fs::status(f.journal()).permissions(), fs::status(f.file).permissions())
                    << "the journal is readable by others than the file";
            }
            EXPECT_EQ(outcome_name(writes::settled_as(*w, f.file)), outcome_name(r.found));
            EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), *r.after));
            EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.dir / "other name.kvsf"), *r.after));
            // Told once: the next open finds nothing, and nothing of the save is left beside the file.
            EXPECT_EQ(outcome_name(writes::settled_as(*w, f.file)), "none");
            EXPECT_EQ(names_in(f.dir.path()), before);
        }
    }
}

// The open that puts the file back is cut too: every instant of it is put back again, and what it
// said is told until it was heard.
TEST(Journal, APutBackCutAtEveryStepIsFinishedByTheNextOpen) {
    struct Row {
        const char* cut;
        const char* step;
        Outcome found;
    };
    // Half of it is longer than the old bytes: a put-back cut before the length is cut leaves a tail.
    const std::string longer = writes::varied(80000, 5);
    const Row rows[] = {
        {"file emptied", "rollback begun", Outcome::PutBack},
        // The old bytes are all there is: the true sentence now is that the save did not finish.
        {"file emptied", "old bytes written back", Outcome::NotFinished},
        {"file half written", "rollback begun", Outcome::PutBack},
        {"file half written", "old bytes written back", Outcome::PutBack},
        {"file half written", "file put back", Outcome::NotFinished},
        {"file half written", "journal removed", Outcome::None},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("the save cut at ") + r.cut + ", its put-back at " + r.step);
        LinkedFile f;
        ASSERT_TRUE(killed_at(r.cut, ROOT, f.file, longer));
        ASSERT_TRUE(writes::open_killed_at(r.step, f.file)) << "the open was not killed there";
        EXPECT_EQ(outcome_name(writes::open_and_tell(f.file)), outcome_name(r.found));
        EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), KEPT_OLD));
        EXPECT_FALSE(fs::exists(f.journal()));
    }
}

// A Save As over the file without an open: the second save decides what the first left before it
// writes, so two cuts never stack and the file goes back to what it was before both.
TEST(Journal, TwoCutsInARowLeaveTheFileAsItWasBeforeBoth) {
    const std::pair<const char*, const char*> cuts[] = {
        {"file emptied", "file half written"},
        {"file half written", "file half written"},
        {"file emptied", "file emptied"},
        {"journal synced", "file emptied"},
        {"file half written", "journal synced"},
    };
    const std::string newer = writes::varied(41000, 3);
    for (const auto& [first, second] : cuts) {
        SCOPED_TRACE(std::string(first) + ", then " + second);
        LinkedFile f;
        ASSERT_TRUE(killed_at(first, ROOT, f.file));
        ASSERT_TRUE(killed_at(second, ROOT, f.file, newer));
        const Outcome found = writes::open_and_tell(f.file).outcome;
        EXPECT_TRUE(found == Outcome::PutBack || found == Outcome::NotFinished) << outcome_name(found);
        EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), KEPT_OLD));
        EXPECT_EQ(names_in(f.dir.path()), (std::set<std::string>{"Class.kvsf", "other name.kvsf"}));
    }
}

// Bytes nobody else has a copy of survive: the file keeps what another program wrote, and the
// class as it was before the cut save is given beside it as a file of its own, once.
TEST(Journal, AFileWrittenSinceByAnotherProgramIsLeftAndItsOldBytesGivenBeside) {
    LinkedFile f;
    ASSERT_TRUE(killed_at("file half written", ROOT, f.file));
    {
        // Another program writes the file in place, as an editor that ignores the journal does.
        const platform::Fd fd(::open(f.file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), NOTES.data(), NOTES.size()), static_cast<ssize_t>(NOTES.size()));
    }
    platform::LockedFile held;
    ASSERT_EQ(platform::lock_file(f.file, held), platform::Locking::Taken);
    const platform::Settled first = first_finding(f.file, held);
    // Not heard yet: told again, with the same copy.
    const platform::Settled again = first_finding(f.file, held);
    EXPECT_EQ(outcome_name(first), "written since");
    EXPECT_EQ(first.copy, f.dir / "Class (before a save cut short).kvsf");
    EXPECT_EQ(again.copy, first.copy);
    EXPECT_EQ(testsupport::read_bytes(f.file), NOTES);
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(first.copy), KEPT_OLD));
    EXPECT_EQ(platform::file_of_copy(first.copy), f.file);
    platform::forget_journal(again);
    EXPECT_EQ(outcome_name(first_finding(f.file, held)), "none");
    EXPECT_EQ(names_in(f.dir.path()),
              (std::set<std::string>{"Class.kvsf", "other name.kvsf", "Class (before a save cut short).kvsf"}));
    // Another name already there with other bytes: the copy takes the next free one.
    held = platform::LockedFile();
    ASSERT_TRUE(killed_at("file half written", ROOT, f.file));
    ASSERT_EQ(platform::lock_file(f.file, held), platform::Locking::Taken);
    testsupport::write_bytes(f.dir / "Class (before a save cut short).kvsf", "hers now");
    const std::string later = "later notes\n";
    {
        const platform::Fd fd(::open(f.file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_EQ(::write(fd.get(), later.data(), later.size()), static_cast<ssize_t>(later.size()));
    }
    const platform::Settled second = first_finding(f.file, held);
    EXPECT_EQ(second.copy, f.dir / "Class (before a save cut short 2).kvsf");
    EXPECT_EQ(platform::file_of_copy(second.copy), f.file);
    EXPECT_EQ(testsupport::read_bytes(second.copy), NOTES) << "the copy holds the bytes from before that save";
    EXPECT_FALSE(platform::file_of_copy(f.dir / "Class (before a save cut short x).kvsf"));
    EXPECT_FALSE(platform::file_of_copy(f.file));
}

// A journal cut while it was written (a disk that kept its name and lost what came after it) was made before the file
// was touched: one that holds none of the class (empty, part of its first line, or that line with no end) goes, and the
// file stays; one with its header and old bytes whole is decided by the file's bytes, here as it was. A file of
// someone else's at the journal's name is left alone, and no save goes in place over it.
TEST(Journal, AJournalNotWholeIsKeptOrDecidedByItsDigestsAndAFileNotOursIsLeftAlone) {
    std::string whole;
    {
        LinkedFile f;
        ASSERT_TRUE(killed_at("journal written", ROOT, f.file));
        whole = testsupport::read_bytes(f.journal());
    }
    ASSERT_GT(whole.size(), KEPT_OLD.size() + KEPT_NEW.size());
    const struct {
        std::size_t cut;
        const char* found;
        bool stays;
    } rows[] = {
        {0, "ended", false}, {7, "ended", false}, {18, "ended", false}, {whole.find('\n', 18) - 9, "ended", false},
        {whole.size() / 2, "not finished", false}, {whole.size() - 1, "not finished", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("a journal of " + std::to_string(r.cut) + " bytes");
        LinkedFile f;
        testsupport::write_bytes(f.journal(), whole.substr(0, r.cut));
        EXPECT_EQ(outcome_name(writes::open_and_tell(f.file)), r.found);
        EXPECT_EQ(fs::exists(f.journal()), r.stays);
        EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), KEPT_OLD));
    }
    LinkedFile f;
    testsupport::write_bytes(f.journal(), NOTES);
    EXPECT_EQ(outcome_name(writes::open_and_tell(f.file)), "none");
    EXPECT_THROW(platform::replace_file(f.file, KEPT_NEW, true), fs::filesystem_error);
    EXPECT_EQ(testsupport::read_bytes(f.journal()), NOTES);
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), KEPT_OLD));
}

// One bad byte in a real journal, after a cut at each step: whatever part it hits, the class is never lost. A journal
// whose header and old bytes are whole by their own digest gives them beside (or the file, whole by a digest, shows
// there is nothing to give); one whose old bytes cannot be proven is kept, and said.
TEST(Journal, ADamagedJournalNeverLosesTheClass) {
    const char* steps[] = {"journal synced", "file emptied", "file half written", "file written"};
    const struct {
        const char* part;
        std::size_t (*at)(const std::string& journal);
        char bad;
        bool given;  // the old bytes are given beside where the file is not whole
    } parts[] = {
        {"a number of its header", [](const std::string& j) { return j.find("\"ino\": ") + 7; }, '9' ^ '8', true},
        {"the form of its header", [](const std::string& j) { return j.find("\"ino\": ") + 7; }, 0x20, false},
        {"its old bytes", [](const std::string& j) { return j.find('\n', 18) + 1 + KEPT_OLD.size() / 2; }, 0x20, false},
        {"its new bytes", [](const std::string& j) { return j.size() - 32 - KEPT_NEW.size() / 2; }, 0x20, true},
        {"its sum", [](const std::string& j) { return j.size() - 5; }, 0x20, true},
    };
    for (const char* step : steps) for (const auto& part : parts) {
        SCOPED_TRACE(std::string("cut at ") + step + ", one bad byte in " + part.part);
        LinkedFile f;
        ASSERT_TRUE(killed_at(step, ROOT, f.file));
        std::string journal = testsupport::read_bytes(f.journal());
        char& bad = journal[part.at(journal)];
        // A digit stays a digit: the header still reads, but says another number.
        bad = part.bad == ('9' ^ '8') ? static_cast<char>(bad == '9' ? '8' : '9') : static_cast<char>(bad ^ part.bad);
        testsupport::write_bytes(f.journal(), journal);
        const std::string before = testsupport::read_bytes(f.file);
        const platform::Settled s = writes::open_and_tell(f.file);
        const std::string found = outcome_name(s);
        const fs::path copy = f.dir / "Class (before a save cut short).kvsf";
        EXPECT_EQ(testsupport::read_bytes(f.file), before) << "a damaged journal wrote into the file";
        if (same_bytes(before, KEPT_OLD) || same_bytes(before, KEPT_NEW)) {
            // The file is whole: nothing to give, and the journal goes once told.
            EXPECT_TRUE(found == "not finished" || found == "ended" || found == "kept damaged") << found;
            continue;
        }
        if (!part.given) {
            EXPECT_EQ(found, "kept damaged");
            EXPECT_TRUE(fs::exists(f.journal())) << "the only copy of the class went";
            EXPECT_FALSE(fs::exists(copy));
        } else {
            EXPECT_EQ(found, "damaged");
            ASSERT_TRUE(fs::exists(copy));
            EXPECT_TRUE(same_bytes(testsupport::read_bytes(copy), KEPT_OLD));
            EXPECT_FALSE(fs::exists(f.journal()));
        }
    }
}

// An account that may only read the file is told it could not be put back; the first open by one
// that may write it puts it back.
TEST(Journal, AnOpenThatMayOnlyReadLeavesTheTornFileForOneThatMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to open as an ordinary user";
    LinkedFile f;
    ::chmod(f.file.c_str(), 0644);
    ASSERT_TRUE(killed_at("file half written", ROOT, f.file));
    EXPECT_EQ(outcome_name(writes::settled_as(ORDINARY, f.file)), "not put back");
    EXPECT_TRUE(fs::exists(f.journal()));
    EXPECT_EQ(outcome_name(writes::settled_as(ROOT, f.file)), "put back");
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), KEPT_OLD));
}

// A save finds what a cut save left before it writes: the file is saved whole and nothing of the
// cut is left to speak later over the newer class.
TEST(Journal, ASaveDecidesWhatACutLeftBeforeItWrites) {
    for (const char* cut : {"journal synced", "file emptied", "file half written", "file written"}) {
        SCOPED_TRACE(cut);
        LinkedFile f;
        ASSERT_TRUE(killed_at(cut, ROOT, f.file));
        const std::string newer = writes::varied(20000, 4);
        platform::replace_file(f.file, newer, true);
        EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), newer));
        EXPECT_EQ(names_in(f.dir.path()), (std::set<std::string>{"Class.kvsf", "other name.kvsf"}));
        EXPECT_EQ(outcome_name(writes::open_and_tell(f.file)), "none");
    }
}

// A document its holder saves is a class: a save under the file's lock that puts back what a cut tore
// writes nothing over it, and says so; the next save writes.
TEST(Journal, AHoldersSaveWritesNothingOverAClassItPutBack) {
    for (const char* cut : {"file emptied", "file half written"}) {
        SCOPED_TRACE(cut);
        LinkedFile f;
        ASSERT_TRUE(killed_at(cut, ROOT, f.file));
        platform::LockedFile held;
        ASSERT_EQ(platform::lock_file(f.file, held), platform::Locking::Taken);
        const std::string newer = writes::varied(20000, 4);
        try {
            platform::replace_file(f.file, newer, true, &held);
            ADD_FAILURE() << "a save wrote over a class it had just put back";
        } catch (const platform::JournalError& e) {
            EXPECT_EQ(e.why, platform::JournalError::Why::PutBack);
        }
        EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), KEPT_OLD));
        EXPECT_FALSE(fs::exists(f.journal())) << "the refusal tells the put-back: its journal goes";
        platform::replace_file(f.file, newer, true, &held);
        EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), newer));
    }
}

// Whoever reads a file whose write in place was cut short reads it mended: no reader can forget it.
TEST(Journal, AReadThatTellsNobodyMendsTheFileAndLeavesNothingToTell) {
    LinkedFile f;
    ASSERT_TRUE(killed_at("file half written", ROOT, f.file));
    EXPECT_TRUE(same_bytes(platform::read_mended_untold(f.dir / "other name.kvsf", 1 << 20), testsupport::read_bytes(f.file)));
    EXPECT_TRUE(same_bytes(platform::read_mended_untold(f.file, 1 << 20), KEPT_OLD));
    EXPECT_FALSE(fs::exists(f.journal()));
}

// While the process ends, a read of a file left torn reads it as it is and leaves its journal to
// the next start: the end's hold on writes must not keep the read waiting.
TEST(Journal, AReadWhileTheProcessEndsLeavesTheMendingToTheNextStart) {
    LinkedFile f;
    ASSERT_TRUE(killed_at("file half written", ROOT, f.file));
    std::future<std::string> read;
    {
        const platform::WritesStopped stopped;
        read = std::async(std::launch::async, [&] { return platform::read_mended_untold(f.file, 1 << 20); });
        ASSERT_EQ(read.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "the read waited for the end";
    }
    EXPECT_NE(read.get(), KEPT_OLD);
    EXPECT_TRUE(fs::exists(f.journal()));
    EXPECT_TRUE(same_bytes(platform::read_mended_untold(f.file, 1 << 20), KEPT_OLD));
}

// The end of the program waits for a write in place within the bound it keeps for every write
// (half a minute), then goes: a drive that never answers must not keep it alive, and the journal
// is where the next open finds it.
TEST(Journal, TheEndWaitsForAWriteInPlaceOnlyWithinItsBound) {
    static std::mutex m;
    static std::condition_variable cv;
    static bool paused = false, go_on = false;
    platform::detail::set_write_step_hook([](const char* step) {
        if (std::string_view(step) != "file half written") return;
        std::unique_lock lock(m);
        paused = true;
        cv.notify_all();
        cv.wait(lock, [] { return go_on; });
    });
    LinkedFile f;
    std::thread writer([&] { platform::replace_file(f.file, KEPT_NEW, true); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [] { return paused; });
    }
    bool ended = false;
    std::thread ending([&] {
        const platform::WritesStopped stopped;
        std::lock_guard lock(m);
        ended = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        // The bound, and room for a loaded machine.
        cv.wait_for(lock, std::chrono::minutes(2), [&] { return ended; });
        EXPECT_TRUE(ended) << "the end waited for the write in place past its bound";
        EXPECT_TRUE(fs::exists(f.journal())) << "no journal for the next open";
        go_on = true;
        cv.notify_all();
    }
    writer.join();
    ending.join();
    platform::detail::set_write_step_hook(nullptr);
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), KEPT_NEW));
    EXPECT_FALSE(fs::exists(f.journal()));
}

// The kernel's lock decides who may write: a write of a file another holds waits a little, then
// is refused with the file as it was; a holder's save by rename keeps its lock on the new file.
TEST(FileLock, AWriteMeetsTheKernelsLockAndASaveByRenameKeepsIt) {
    testsupport::TempDir dir;
    const fs::path file = dir / "Class.kvsf";
    testsupport::write_bytes(file, KEPT_OLD);
    platform::LockedFile held;
    ASSERT_EQ(platform::lock_file(file, held), platform::Locking::Taken);
    ASSERT_TRUE(held.writable);
    const auto asked = std::chrono::steady_clock::now();
    try {
        platform::replace_file(file, KEPT_NEW, true);
        ADD_FAILURE() << "the write went on past another holder's lock";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), EWOULDBLOCK);
        EXPECT_EQ(e.path1(), file);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::minutes(1));
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(file), KEPT_OLD));

    platform::replace_file(file, KEPT_NEW, true, &held);
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(file), KEPT_NEW));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(held.id, (platform::FileIdentity{st.st_dev, st.st_ino})) << "the lock stayed on the file replaced";
    platform::LockedFile other;
    EXPECT_EQ(platform::lock_file(file, other), platform::Locking::InUse) << "the new file was not locked";
    {
        // Readers are not kept waiting by the lock that guarded the new file while it had no name.
        const platform::Fd reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(::flock(reader.get(), LOCK_SH | LOCK_NB), 0) << "a reader waits on the saved file";
    }
    held = platform::LockedFile();
    EXPECT_EQ(platform::lock_file(file, other), platform::Locking::Taken);
}

// A file this account may only read is held with a read lock: shown, never written.
TEST(FileLock, AFileThatMayOnlyBeReadIsHeldForReadingAndNeverWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to act as an ordinary user";
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    const fs::path file = dir / "Class.kvsf";
    testsupport::write_bytes(file, KEPT_OLD);
    ::chmod(file.c_str(), 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        if (::setgid(writes::NOBODY) != 0 || ::setuid(writes::NOBODY) != 0) ::_exit(3);
        platform::LockedFile held;
        if (platform::lock_file(file, held) != platform::Locking::Taken || held.writable) ::_exit(4);
        try {
            platform::replace_file(file, KEPT_NEW, true, &held);
            ::_exit(5);
        } catch (const platform::NotWritableError&) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(file), KEPT_OLD));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Class.kvsf"});
}

// On a stick that makes no hard links (exFAT through FUSE, its files the mounter's, saved in place
// by an ordinary user), the class as it was before a cut save is still given beside the file.
TEST(Journal, OnAStickWithoutHardLinksTheOldClassIsStillGivenBeside) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to mount a stick";
    const writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
    if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
    const fs::path file = stick.mount / "Class.kvsf";
    testsupport::write_bytes(file, KEPT_OLD);
    ASSERT_TRUE(killed_at("file half written", ORDINARY, file)) << "the save was not in place, or not cut";
    ASSERT_TRUE(fs::exists(platform::journal_path(file)));
    testsupport::write_bytes(file, NOTES);
    // A stick's numbers do not last: the file is not shown to be the one the save wrote.
    const platform::Settled s = writes::open_and_tell(file);
    EXPECT_EQ(outcome_name(s), "not shown");
    EXPECT_EQ(s.copy, stick.mount / "Class (before a save cut short).kvsf");
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(s.copy), KEPT_OLD));
    EXPECT_EQ(testsupport::read_bytes(file), NOTES);
    EXPECT_EQ(names_in(stick.mount), (std::set<std::string>{"Class.kvsf", "Class (before a save cut short).kvsf"}));
}

// A cut save over an empty file is told like any other, written since too, but gives no empty copy. The file's bytes are written in pieces that
// begin on the units the decision judges, so a power cut that put a later piece on the disk before an
// earlier one leaves whole units of new bytes and zeros: put back, never taken for another's writing.
TEST(Journal, ACutOverAnEmptyFileAndAPowerCutBetweenPiecesAreToldTrue) {
    struct Row {
        const char* step;
        bool written_since;
        const char* found;
    };
    const Row rows[] = {
        {"file emptied", false, "put back"},
        {"file half written", false, "put back"},
        {"file half written", true, "was empty"},  // nothing stood in it before: told, and no empty copy is given
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("an empty file, cut at ") + r.step + (r.written_since ? ", written since" : ""));
        LinkedFile f("");
        ASSERT_TRUE(killed_at(r.step, ROOT, f.file));
        if (r.written_since) testsupport::write_bytes(f.file, NOTES);
        const platform::Settled s = writes::open_and_tell(f.file);
        EXPECT_EQ(outcome_name(s), r.found);
        EXPECT_EQ(testsupport::read_bytes(f.file), r.written_since ? NOTES : "");
        EXPECT_FALSE(fs::exists(f.dir / "Class (before a save cut short).kvsf"));
        EXPECT_FALSE(fs::exists(f.journal()));
    }
    LinkedFile f;
    ASSERT_TRUE(killed_at("file half written", ROOT, f.file));
    const std::size_t first = fs::file_size(f.file);
    EXPECT_TRUE(first > 0 && first % 512 == 0) << "the first piece ends at " << first;
    writes::open_and_tell(f.file);
    ASSERT_TRUE(killed_at("file written", ROOT, f.file));
    testsupport::write_bytes(f.file, std::string(first, '\0') + KEPT_NEW.substr(first));
    EXPECT_EQ(outcome_name(writes::open_and_tell(f.file)), "put back");
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), KEPT_OLD));
}

// A journal of the first form, whose sum covers it all, that a build before this one left: decided as
// one of this form.
TEST(Journal, AJournalOfTheFirstFormIsStillDecided) {
    LinkedFile f;
    const std::string torn = KEPT_NEW.substr(0, 4096);
    testsupport::write_bytes(f.file, torn);
    auto sha = [](std::string_view s) {
        unsigned char out[SHA256_DIGEST_LENGTH];
        ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
        return std::string(reinterpret_cast<char*>(out), sizeof out);
    };
    auto hex = [](const std::string& bytes) {
        std::string out;
        for (const unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
        return out;
    };
    struct stat st {};
    ASSERT_EQ(::stat(f.file.c_str(), &st), 0);
    std::string journal = "KALVORO-JOURNAL 1\n{\"dev\":" + std::to_string(st.st_dev) + ",\"ino\":" +
                          std::to_string(st.st_ino) + ",\"old_length\":" + std::to_string(KEPT_OLD.size()) +
                          ",\"old_sha256\":\"" + hex(sha(KEPT_OLD)) + "\",\"new_length\":" +
                          std::to_string(KEPT_NEW.size()) + ",\"new_sha256\":\"" + hex(sha(KEPT_NEW)) + "\"}\n" +
                          KEPT_OLD + KEPT_NEW;
    journal += sha(journal);
    testsupport::write_bytes(f.journal(), journal);
    EXPECT_EQ(outcome_name(writes::open_and_tell(f.file)), "put back");
    EXPECT_TRUE(same_bytes(testsupport::read_bytes(f.file), KEPT_OLD));
    EXPECT_FALSE(fs::exists(f.journal()));
}
