// The copies a write in place keeps, and their records, belong to exactly one file: they are put
// back into, compared with or removed for that file alone, whatever happens to its names, and a
// record acts only once it proves itself the program's own.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "platform/detail.hpp"
#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"
#include "tests/platform/writes.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using Found = platform::KeptCopy::Found;
using writes::KEPT_NEW;
using writes::KEPT_OLD;
using writes::killed_at;
using writes::ROOT;

namespace {

ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Left untouched since long before any write running now began.
void age(const fs::path& p) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - platform::STALE_TEMPORARY_AGE - std::chrono::minutes(1));
}

// A class file with a second name in another folder, and a save of it cut short at `step`, its
// copy beside it: the file at folder/A/Class.kvsf, its other name at folder/B/Other.kvsf.
struct CutShort {
    fs::path a, b, file, other, kept, copy;
    CutShort(const fs::path& folder, const char* step, const std::string& old_bytes = KEPT_OLD)
        : a(folder / "A"), b(folder / "B"), file(a / "Class.kvsf"), other(b / "Other.kvsf"), kept(folder / "kept") {
        fs::create_directories(a);
        fs::create_directories(b);
        testsupport::write_bytes(file, old_bytes);
        fs::create_hard_link(file, other);
        EXPECT_TRUE(killed_at(step, ROOT, file, kept)) << "the save was not cut short at " << step;
        const std::vector<fs::path> left = testsupport::kept_copies(a);
        if (left.size() == 1) copy = left[0];
    }
    // An open by `name` that puts the old bytes back and leaves nothing behind.
    void expect_put_back_by(const fs::path& name) const {
        EXPECT_EQ(writes::recover_and_tell(name, platform::KeptFolder(kept), platform::Told::User).found, Found::PutBack);
        EXPECT_EQ(testsupport::read_bytes(file), KEPT_OLD);
        EXPECT_TRUE(testsupport::kept_copies(a).empty());
        EXPECT_TRUE(testsupport::kept_records(kept).empty());
    }
};

// Someone else's file that nothing of a cut save may touch: "docs/thesis.txt" in `folder`.
const std::string THESIS = "a thesis nobody may lose\n";
fs::path thesis_in(const fs::path& folder) {
    const fs::path thesis = folder / "docs" / "thesis.txt";
    fs::create_directories(thesis.parent_path());
    testsupport::write_bytes(thesis, THESIS);
    return thesis;
}

}  // namespace

// What happens to a file's names after a save of it was cut short, and what the next open and the
// next save do with the copy beside its old name.
TEST(KeptCopies, ACopyIsTouchedOnlyForTheFileItWasMadeFor) {
    struct Row {
        const char* what;
        std::function<void(CutShort&)> then;  // done to the names after the cut
        bool new_class_saved;                 // a new class saved under the old name afterwards
        const char* opened;                   // "file" (the old name) or "other"
        Found found;
        const std::string* other_after;       // the torn file's bytes by its other name after the open
    };
    const std::string NEW_CLASS = "a new class saved under the old name\n";
    const std::vector<Row> rows = {
        {"the file moved to another folder", [](CutShort& c) { fs::rename(c.file, c.b / "Moved.kvsf"); }, true, "other",
         Found::PutBack, &KEPT_OLD},
        {"its old name deleted", [](CutShort& c) { fs::remove(c.file); }, true, "other", Found::PutBack, &KEPT_OLD},
        {"an unrelated class under the old name", [](CutShort& c) { fs::remove(c.file); }, true, "file", Found::Nothing,
         &KEPT_NEW},
        {"both names deleted, an empty file under the old name",
         [](CutShort& c) {
             fs::remove(c.file);
             fs::remove(c.other);
             testsupport::write_bytes(c.file, "");
         },
         false, "file", Found::Nothing, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::TempDir dir;
        CutShort c(dir.path(), "file half written");
        ASSERT_FALSE(c.copy.empty());
        const ino_t old_inode = inode(c.other);
        r.then(c);
        if (r.new_class_saved) {
            platform::replace_file(c.file, NEW_CLASS, true, platform::KeptFolder(c.kept));
            EXPECT_EQ(testsupport::kept_copies(c.a), std::vector<fs::path>{c.copy}) << "the save of another file removed the copy";
        }
        const fs::path opened = std::string(r.opened) == "file" ? c.file : c.other;
        const std::string before = testsupport::read_bytes(opened);
        const platform::KeptCopy found = writes::recover_and_tell(opened, platform::KeptFolder(c.kept), platform::Told::User);
        EXPECT_EQ(found.found, r.found);
        if (r.found == Found::Nothing) {
            EXPECT_EQ(testsupport::read_bytes(opened), before) << "another file was written"
                                                               << (inode(opened) == old_inode ? " (it had the old inode)" : "");
            EXPECT_EQ(testsupport::kept_copies(c.a), std::vector<fs::path>{c.copy}) << "a copy of another file went";
            EXPECT_EQ(platform::unclaimed_copies(opened, platform::KeptFolder(c.kept)), std::vector<fs::path>{c.copy})
                << "the copy beside it is not named";
            EXPECT_EQ(testsupport::read_bytes(c.copy), KEPT_OLD);
            if (fs::exists(c.other)) {
                // The torn file itself still finds its copy by its other name.
                EXPECT_EQ(writes::recover_and_tell(c.other, platform::KeptFolder(c.kept), platform::Told::User).found, Found::PutBack);
                EXPECT_EQ(testsupport::read_bytes(c.other), KEPT_OLD);
            }
        } else {
            EXPECT_EQ(testsupport::read_bytes(opened), *r.other_after);
            EXPECT_TRUE(testsupport::kept_copies(c.a).empty());
            EXPECT_TRUE(testsupport::kept_records(c.kept).empty());
        }
        if (r.new_class_saved) {
            EXPECT_EQ(testsupport::read_bytes(c.file), NEW_CLASS);
        }
    }
}

// Where the file system keeps no birth time, the generation number tells a reused inode apart.
TEST(KeptCopies, AnInodeReusedOnAFileSystemWithoutBirthTimesIsAnotherFile) {
    const writes::LoopDisk disk(writes::LoopDisk::Kind::Ext4WithoutBirthTimes);
    if (!disk.mounted) GTEST_SKIP() << "no ext4 file system to make: " << disk.why;
    {
        const fs::path probe = disk.mount / "probe";
        testsupport::write_bytes(probe, "");
        const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
        struct statx sx {};
        const bool born = ::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
        ::close(fd);
        fs::remove(probe);
        ASSERT_FALSE(born) << "the small inodes keep birth times after all: the case is not made";
    }
    CutShort c(disk.mount, "file half written");
    ASSERT_FALSE(c.copy.empty());
    const ino_t old_inode = inode(c.file);
    fs::remove(c.file);
    fs::remove(c.other);
    testsupport::write_bytes(c.file, "");
    EXPECT_EQ(inode(c.file), old_inode) << "the file system gave the new file another inode: the case is weaker";
    const platform::KeptCopy found = writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User);
    EXPECT_EQ(found.found, Found::Nothing);
    EXPECT_EQ(testsupport::read_bytes(c.file), "") << "the deleted class was written into another file";
    EXPECT_EQ(testsupport::read_bytes(c.copy), KEPT_OLD);
}

// A record in the program's folder that names a copy the program would not have made: nothing is
// read, put back or removed through it, and it is named where the file cannot be read.
TEST(KeptCopies, ARecordProvesItselfBeforeAnythingIsDoneThroughIt) {
    struct Row {
        const char* what;
        // Changes the record (as JSON) or the copy; `other` is a file of someone else's.
        std::function<void(common::Json& record, const fs::path& copy, const fs::path& other)> spoil;
    };
    const std::vector<Row> rows = {
        {"its copy is another file", [](common::Json& r, const fs::path&, const fs::path& other) { r["copy"] = other.string(); }},
        {"it is damaged", [](common::Json& r, const fs::path&, const fs::path&) { r = "not a record"; }},
    };
    for (const char* step : {"copy synced", "file half written"}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + ", the save cut short at " + step);
            testsupport::TempDir dir;
            const fs::path thesis = thesis_in(dir.path());
            CutShort c(dir.path(), step);
            ASSERT_FALSE(c.copy.empty());
            const std::vector<fs::path> records = testsupport::kept_records(c.kept);
            ASSERT_EQ(records.size(), 1u);
            common::Json record = common::parse_json(testsupport::read_bytes(records[0]));
            r.spoil(record, c.copy, thesis);
            testsupport::write_bytes(records[0], record.is_string() ? record.get<std::string>() : common::dump_json(record));
            const std::string file_before = testsupport::read_bytes(c.file), thesis_before = testsupport::read_bytes(thesis);

            const platform::KeptCopy found = writes::recover_and_tell(c.other, platform::KeptFolder(c.kept), platform::Told::User);
            EXPECT_EQ(found.found, Found::Nothing);
            EXPECT_EQ(found.damaged_records, records.size());
            EXPECT_EQ(testsupport::read_bytes(c.file), file_before);
            EXPECT_EQ(testsupport::read_bytes(thesis), thesis_before);
            EXPECT_TRUE(fs::exists(records[0]));
            // Nor does a later save remove anything through it.
            platform::replace_file(c.other, "saved again\n", true, platform::KeptFolder(c.kept));
            EXPECT_TRUE(fs::exists(thesis));
            EXPECT_EQ(testsupport::read_bytes(thesis), thesis_before);
            EXPECT_TRUE(fs::exists(records[0]));
        }
    }
}

// Something not as the program makes copies at the copy's name: it is told as what it is, nothing
// is put back from it or done through it, and a whole save forgets the record and leaves it.
TEST(KeptCopies, ACopyNotAsTheProgramMakesItIsToldAsItIsAndLeftAlone) {
    struct Row {
        const char* what;
        std::function<void(const fs::path& copy, const fs::path& thesis)> spoil;
        platform::KeptCopy::Flaw flaw;
    };
    using Flaw = platform::KeptCopy::Flaw;
    const std::vector<Row> rows = {
        {"a link to another file at its name",
         [](const fs::path& copy, const fs::path& thesis) {
             fs::remove(copy);
             fs::create_symlink(thesis, copy);
         },
         Flaw::NotAFile},
        {"a pipe at its name",
         [](const fs::path& copy, const fs::path&) {
             fs::remove(copy);
             ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
         },
         Flaw::NotAFile},
        {"its folder snapshotted with links", [](const fs::path& copy, const fs::path& thesis) {
             const fs::path snapshot = thesis.parent_path() / "snapshot";
             fs::create_directory(snapshot);
             fs::create_hard_link(copy, snapshot / copy.filename());
         },
         Flaw::OtherName},
    };
    for (const auto& [step, found] : std::vector<std::pair<const char*, Found>>{{"copy synced", Found::Unfinished},
                                                                              {"file half written", Found::Unusable}}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + ", the save cut short at " + step);
            testsupport::TempDir dir;
            const fs::path thesis = thesis_in(dir.path());
            CutShort c(dir.path(), step);
            ASSERT_FALSE(c.copy.empty());
            r.spoil(c.copy, thesis);
            struct stat copy_before {};
            ASSERT_EQ(::lstat(c.copy.c_str(), &copy_before), 0);
            const std::string file_before = testsupport::read_bytes(c.file);

            const platform::KeptCopy got = platform::recover_kept(c.other, platform::KeptFolder(c.kept), platform::Told::User);
            EXPECT_EQ(got.found, found);
            EXPECT_EQ(got.damaged_records, 0u) << "the record is blamed for its copy";
            if (found == Found::Unusable) {
                EXPECT_EQ(got.flaw, r.flaw);
                EXPECT_EQ(got.copy, c.copy);
                EXPECT_TRUE(got.as_left) << "the cut save is not known to explain the file";
                // Told again at the next open, until a whole save.
                EXPECT_EQ(platform::recover_kept(c.file, platform::KeptFolder(c.kept), platform::Told::User).found, found);
            }
            platform::forget_told(got);
            EXPECT_EQ(testsupport::read_bytes(c.file), file_before);
            platform::replace_file(c.other, "saved whole\n", true, platform::KeptFolder(c.kept));
            EXPECT_TRUE(testsupport::kept_records(c.kept).empty());
            struct stat copy_after {};
            EXPECT_EQ(::lstat(c.copy.c_str(), &copy_after), 0) << "what stood at the copy's name went";
            EXPECT_EQ(copy_after.st_ino, copy_before.st_ino);
            EXPECT_EQ(testsupport::read_bytes(thesis), THESIS);
            EXPECT_EQ(platform::recover_kept(c.file, platform::KeptFolder(c.kept), platform::Told::User).found, Found::Nothing);
        }
    }
}

// The copy's folder cannot be entered: the open tells the true cause, never "Success".
TEST(KeptCopies, ACopyWhoseFolderCannotBeEnteredIsToldWithItsCause) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to write as an ordinary user";
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path a = dir / "A", b = dir / "B", data = dir / "data", kept = data / "kept";
    for (const fs::path& folder : {a, b, data}) {
        fs::create_directory(folder);
        ASSERT_EQ(::chown(folder.c_str(), writes::NOBODY, writes::NOBODY), 0);
    }
    testsupport::write_bytes(a / "Class.kvsf", KEPT_OLD);
    ASSERT_EQ(::chown((a / "Class.kvsf").c_str(), writes::NOBODY, writes::NOBODY), 0);
    fs::create_hard_link(a / "Class.kvsf", b / "Other.kvsf");
    ASSERT_TRUE(killed_at("file half written", writes::ORDINARY, a / "Class.kvsf", kept));
    ASSERT_EQ(testsupport::kept_copies(a).size(), 1u);
    ASSERT_EQ(::chmod(a.c_str(), 0600), 0);
    const platform::KeptCopy got = writes::recovered_as(writes::ORDINARY, b / "Other.kvsf", kept);
    ::chmod(a.c_str(), 0755);
    EXPECT_EQ(got.found, Found::Unusable);
    EXPECT_EQ(got.error, EACCES);
}

// Putting the old bytes back fails (a file-size limit here, a full disk elsewhere): the file is left
// no shorter than it was, the failure is told as such, the copy stays while it is needed, and the
// next open puts it back.
TEST(KeptCopies, APutBackThatFailsLeavesTheFileNoShorterAndIsTriedAgain) {
    testsupport::TempDir dir;
    CutShort c(dir.path(), "file half written");
    ASSERT_FALSE(c.copy.empty());
    const std::string torn = testsupport::read_bytes(c.file);
    ASSERT_LT(torn.size(), KEPT_OLD.size());
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The open of a program under a limit between the torn length and the old one.
        const struct rlimit limit {torn.size() + 1000, torn.size() + 1000};
        ::signal(SIGXFSZ, SIG_IGN);
        int out[2] = {-1, -1};
        if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) {
            const platform::KeptCopy got = platform::recover_kept(c.file, platform::KeptFolder(c.kept), platform::Told::User);
            out[0] = static_cast<int>(got.found);
            out[1] = got.error;
        }
        (void)!::write(answer[1], out, sizeof out);
        ::_exit(0);
    }
    ::close(answer[1]);
    int got[2] = {-1, -1};
    const ssize_t n = ::read(answer[0], got, sizeof got);
    ::close(answer[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(got[0], static_cast<int>(Found::NotPutBack));
    EXPECT_EQ(got[1], EFBIG);
    const std::string after = testsupport::read_bytes(c.file);
    EXPECT_GE(after.size(), torn.size()) << "the failed put-back left the file shorter than the cut save did";
    EXPECT_EQ(testsupport::kept_copies(c.a), std::vector<fs::path>{c.copy});
    EXPECT_EQ(testsupport::read_bytes(c.copy), KEPT_OLD);
    // Without the limit, the next open puts it back, and the copy it was told of goes with its use.
    c.expect_put_back_by(c.other);
}

// A put-back or a save that did not finish is told at every open until the user has been told.
TEST(KeptCopies, APutBackIsToldAgainUntilTheUserHasHeardOfIt) {
    testsupport::TempDir dir;
    CutShort c(dir.path(), "file half written");
    ASSERT_FALSE(c.copy.empty());
    const platform::KeptCopy first = platform::recover_kept(c.file, platform::KeptFolder(c.kept), platform::Told::User);
    EXPECT_EQ(first.found, Found::PutBack);
    EXPECT_EQ(testsupport::read_bytes(c.file), KEPT_OLD);
    EXPECT_TRUE(testsupport::kept_copies(c.a).empty());
    // Never told: the next open says the last save did not finish, which is so.
    const platform::KeptCopy second = platform::recover_kept(c.other, platform::KeptFolder(c.kept), platform::Told::User);
    EXPECT_EQ(second.found, Found::Unfinished);
    platform::forget_told(second);
    EXPECT_TRUE(testsupport::kept_records(c.kept).empty());
    EXPECT_EQ(platform::recover_kept(c.file, platform::KeptFolder(c.kept), platform::Told::User).found, Found::Nothing);
}

// A power cut keeps some sectors of a block and not others: what that write left is still known
// and put back.
TEST(KeptCopies, AWriteTornInsideABlockIsPutBack) {
    struct Row {
        const char* what;
        std::function<std::string(const std::string& halfway)> torn;  // the file after the power cut
        Found found;
        bool as_left = true;  // the cut save explains the file, where it is kept
    };
    auto zeros_from = [](std::string s, std::size_t at, std::size_t n) {
        for (std::size_t i = at; i < at + n && i < s.size(); ++i) s[i] = '\0';
        return s;
    };
    const std::vector<Row> rows = {
        {"the new length kept, two sectors of a block and zeros after",
         [&](const std::string&) { return zeros_from(KEPT_NEW, 4096 * 7 + 1024, KEPT_NEW.size()); }, Found::PutBack},
        {"the last sectors of the last block lost", [&](const std::string&) { return zeros_from(KEPT_NEW, 49152 + 512, 512); },
         Found::PutBack},
        {"a start of the new bytes that ends inside a block",
         [](const std::string&) { return KEPT_NEW.substr(0, 4096 * 3 + 512 * 5); }, Found::PutBack},
        {"a start of the new bytes that ends inside a sector",
         [](const std::string&) { return KEPT_NEW.substr(0, 4096 * 3 + 512 * 5 + 100); }, Found::PutBack},
        {"a start of the new bytes that ends inside the first sector",
         [](const std::string&) { return KEPT_NEW.substr(0, 100); }, Found::PutBack},
        {"less than one sector of other bytes", [](const std::string&) { return std::string(100, 'x'); }, Found::Kept,
         false},
        // No put-back began (its record would say what lay past the old length): bytes added since.
        {"the old bytes over a longer tear, no put-back begun", [&](const std::string&) {
             return KEPT_OLD + zeros_from(KEPT_NEW, 4096 * 9, KEPT_NEW.size()).substr(KEPT_OLD.size());
         },
         Found::Kept, false},
        {"the old bytes, then a hundred bytes added by another program", [&](const std::string&) {
             return KEPT_OLD + std::string(100, 'x');
         },
         Found::Kept, false},
        {"the old length kept, some sectors new", [&](const std::string&) {
             std::string s = KEPT_OLD;
             s.replace(512, 1536, KEPT_NEW.substr(512, 1536));
             return s;
         },
         Found::PutBack},
        {"a sector of other bytes", [&](const std::string&) {
             std::string s = KEPT_NEW;
             s.replace(4096 * 2 + 512, 512, std::string(512, 'x'));
             return s;
         },
         Found::Kept, false},
        {"the old bytes, then other bytes past their length", [&](const std::string&) {
             return KEPT_OLD + std::string(4096, 'x');
         },
         Found::Kept, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::TempDir dir;
        CutShort c(dir.path(), "file emptied");
        ASSERT_FALSE(c.copy.empty());
        const std::string torn = r.torn(testsupport::read_bytes(c.file));
        testsupport::write_bytes(c.other, torn);
        const platform::KeptCopy found = writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User);
        EXPECT_EQ(found.found, r.found);
        EXPECT_EQ(testsupport::read_bytes(c.file), r.found == Found::PutBack ? KEPT_OLD : torn);
        if (r.found == Found::Kept) {
            EXPECT_EQ(found.as_left, r.as_left);
        }
    }
}

// An open or a save cut short while it put the old bytes back or removed what a save left: the next
// open finishes it as the first would have, tells it as that one would have, and leaves nothing.
TEST(KeptCopies, WhatAnOpenOrASaveLeftHalfDoneIsFinishedByTheNextOpen) {
    struct Row {
        const char* what;
        std::function<bool(CutShort&)> cut;  // true when the cut was made
        Found found;
        const std::string* after;
    };
    const std::vector<Row> rows = {
        {"a save killed between its record's mark and its copy's removal",
         [](CutShort& c) { return killed_at("record marked gone", ROOT, c.other, c.kept); }, Found::Stale, &KEPT_NEW},
        {"a put-back over a longer tear killed before the length was cut",
         [](CutShort& c) {
             testsupport::write_bytes(c.other, KEPT_NEW.substr(0, 4096 * 9) + std::string(KEPT_NEW.size() - 4096 * 9, '\0'));
             return writes::open_killed_at("old bytes written back", c.file, c.kept) &&
                    testsupport::read_bytes(c.file).size() == KEPT_NEW.size();
         },
         Found::PutBack, &KEPT_OLD},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::TempDir dir;
        CutShort c(dir.path(), "copy synced");
        ASSERT_FALSE(c.copy.empty());
        ASSERT_TRUE(r.cut(c)) << "not cut where the row says";
        EXPECT_EQ(writes::recover_and_tell(c.other, platform::KeptFolder(c.kept), platform::Told::User).found, r.found);
        EXPECT_EQ(testsupport::read_bytes(c.file), *r.after);
        EXPECT_TRUE(testsupport::kept_copies(c.a).empty()) << "a copy was left behind";
        EXPECT_TRUE(testsupport::kept_records(c.kept).empty()) << "a record was left behind";
        EXPECT_EQ(writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User).found, Found::Nothing);
    }
}

// A newer save's copy is gone, and an older save's copy puts the file back: the open tells the put-back,
// never that the file was left as it is.
TEST(KeptCopies, AnOlderCopyPutBackIsToldWhateverTheNewerSaveLeft) {
    testsupport::TempDir dir;
    CutShort c(dir.path(), "file half written");
    ASSERT_FALSE(c.copy.empty());
    ASSERT_TRUE(killed_at("file emptied", ROOT, c.other, c.kept));
    const std::vector<fs::path> copies = testsupport::kept_copies(c.b);
    ASSERT_EQ(copies.size(), 1u);
    fs::remove(copies[0]);
    const platform::KeptCopy got = writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User);
    EXPECT_EQ(got.found, Found::PutBack);
    EXPECT_EQ(testsupport::read_bytes(c.file), KEPT_OLD);
}

// The copy of a save cut short is gone: the user hears of it, at every open until the file is saved
// whole again, unless the file is as that save made it; a save that never touched the file is told
// as not finished.
TEST(KeptCopies, ARecordWhoseCopyIsGoneIsToldUntilTheFileIsSavedWhole) {
    for (const auto& [step, found, after] : std::vector<std::tuple<const char*, Found, std::string>>{
             {"copy synced", Found::Unfinished, KEPT_OLD},
             {"file written", Found::Stale, KEPT_NEW},
             {"file half written", Found::Missing, ""},
         }) {
        SCOPED_TRACE(step);
        testsupport::TempDir dir;
        CutShort c(dir.path(), step);
        ASSERT_FALSE(c.copy.empty());
        fs::remove(c.copy);
        const std::string before = testsupport::read_bytes(c.file);
        const platform::KeptCopy got = writes::recover_and_tell(c.other, platform::KeptFolder(c.kept), platform::Told::User);
        EXPECT_EQ(got.found, found);
        EXPECT_EQ(testsupport::read_bytes(c.file), after.empty() ? before : after);
        if (found == Found::Missing) {
            EXPECT_EQ(got.copy, c.copy) << "the sentence does not say where the copy was kept";
            EXPECT_EQ(writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User).found, Found::Missing)
                << "the next open says nothing while the file is still as the cut save left it";
            platform::replace_file(c.other, "saved whole\n", true, platform::KeptFolder(c.kept));
            EXPECT_EQ(writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User).found, Found::Nothing);
        }
        EXPECT_TRUE(testsupport::kept_records(c.kept).empty());
    }
}

// A copy the user was told of, or one changed since it was made, is hers: it is never put back nor
// removed, and once the file is saved whole again nothing more is said of it.
TEST(KeptCopies, ACopyToldOfOrChangedSinceStaysAndIsForgottenAfterAWholeSave) {
    struct Row {
        const char* what;
        std::function<void(CutShort&)> then;  // done after the cut
        Found first;                          // what the first open finds
        bool file_kept;                       // the file keeps its bytes
    };
    const std::vector<Row> rows = {
        {"the file changed by someone else", [](CutShort& c) { testsupport::write_bytes(c.other, "an older backup\n"); },
         Found::Kept, true},
        {"the copy saved into", [](CutShort& c) { testsupport::write_bytes(c.copy, "edits saved into the copy\n"); },
         Found::Changed, true},
        {"the copy emptied", [](CutShort& c) { testsupport::write_bytes(c.copy, ""); }, Found::Changed, true},
    };
    for (const bool by_rename : {false, true}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (by_rename ? ", saved whole by a rename" : ", saved whole in place"));
            testsupport::TempDir dir;
            CutShort c(dir.path(), "file half written");
            ASSERT_FALSE(c.copy.empty());
            r.then(c);
            const std::string file_before = testsupport::read_bytes(c.file), copy_before = testsupport::read_bytes(c.copy);
            for (int open = 0; open < 2; ++open) {
                const platform::KeptCopy got = writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User);
                EXPECT_EQ(got.found, r.first) << "open " << open + 1;
                EXPECT_EQ(got.copy, c.copy);
                EXPECT_EQ(testsupport::read_bytes(c.file), file_before) << "the copy was put back";
                EXPECT_EQ(testsupport::read_bytes(c.copy), copy_before);
            }
            // With one name left, the save is a new file renamed over the old one.
            if (by_rename) fs::remove(c.other);
            platform::replace_file(c.file, "a new class, saved whole\n", true, platform::KeptFolder(c.kept));
            EXPECT_EQ(testsupport::read_bytes(c.copy), copy_before) << "the copy she was told of went";
            EXPECT_TRUE(testsupport::kept_records(c.kept).empty()) << "the record stays after a whole save";
            EXPECT_EQ(writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User).found, Found::Nothing)
                << "the copy is still told of after a whole save";
            if (!by_rename) {
                EXPECT_EQ(writes::recover_and_tell(c.other, platform::KeptFolder(c.kept), platform::Told::User).found,
                          Found::Nothing);
            }
        }
    }
}

// A reader that tells nobody (the settings file's) leaves the copy unclaimed: the next whole save
// removes it, where a copy the user was told of stays.
TEST(KeptCopies, ACopyNobodyWasToldOfGoesWithTheNextWholeSave) {
    for (const bool told : {false, true}) {
        SCOPED_TRACE(told ? "read by an open that tells the user" : "read by a reader that tells nobody");
        testsupport::TempDir dir;
        CutShort c(dir.path(), "file half written");
        ASSERT_FALSE(c.copy.empty());
        testsupport::write_bytes(c.other, "settings written by hand\n");
        if (told) platform::recover_kept(c.file, platform::KeptFolder(c.kept), platform::Told::User);
        const std::string read = told ? platform::read_file(c.file, 1u << 20)
                                      : platform::read_mended_untold(c.file, 1u << 20, platform::KeptFolder(c.kept));
        EXPECT_EQ(read, "settings written by hand\n");
        platform::replace_file(c.file, "saved whole\n", true, platform::KeptFolder(c.kept));
        EXPECT_EQ(fs::exists(c.copy), told);
        EXPECT_TRUE(testsupport::kept_records(c.kept).empty());
    }
}

// The program's folder refuses the mark that notes the teacher was told of a copy (read-only at
// that open): the open says so, and the copy she was told of stays whatever saves the file next,
// in that run or a later one (a run that forgot she was told), with or without an open first.
TEST(KeptCopies, ACopyWhoseToldMarkWasRefusedIsNeverRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to make a read-only bind mount";
    struct Row {
        const char* what;
        bool later_run;   // the open that was told ran in a process that has ended since
        bool open_again;  // the file is opened (and told again) before the save
    };
    const Row rows[] = {
        {"a whole save later in that run", false, false},
        {"a save over the file in a later run, without an open (Save As over it)", true, false},
        {"an open and a whole save in a later run", true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::TempDir dir;
        CutShort c(dir.path(), "file half written");
        ASSERT_FALSE(c.copy.empty());
        testsupport::write_bytes(c.other, writes::sealed("changed by someone else, then torn") + std::string(10, '\0'));
        const std::string kept = testsupport::shell_quote(c.kept.string());
        const auto run = [](const std::string& line) { return testsupport::run_command(line + " 2>&1").exit_code == 0; };
        if (!run("mount --bind " + kept + " " + kept)) GTEST_SKIP() << "no bind mount here";
        const bool read_only = run("mount -o remount,ro,bind " + kept);
        platform::KeptCopy got;
        if (r.later_run) {
            int status = -1;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::alarm(60);
                const platform::KeptCopy child = writes::recover_and_tell(c.file, writes::judging(c.kept), platform::Told::User);
                ::_exit(child.found == Found::Kept && child.unmarked ? 0 : 1);
            }
            while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            got.found = Found::Kept;
            got.unmarked = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        } else {
            got = writes::recover_and_tell(c.file, writes::judging(c.kept), platform::Told::User);
        }
        EXPECT_TRUE(run("umount " + kept));
        ASSERT_TRUE(read_only) << "the bind mount could not be made read-only";
        EXPECT_EQ(got.found, Found::Kept);
        EXPECT_TRUE(got.unmarked) << "the open does not say the copy could not be noted as told of";
        if (r.open_again) {
            EXPECT_EQ(writes::recover_and_tell(c.file, writes::judging(c.kept), platform::Told::User).found, Found::Kept);
        }
        platform::replace_file(c.file, writes::sealed("saved whole"), true, writes::judging(c.kept));
        EXPECT_EQ(testsupport::read_bytes(c.copy), KEPT_OLD) << "the copy the teacher was told of went";
        EXPECT_EQ(platform::file_of_copy(c.copy, writes::judging(c.kept)), c.file) << "the copy lost its record";
    }
}

// A copy whose save had ended cannot be removed (made immutable): its record stays with it, so that
// the next open that may remove it does, and nothing is said of a save that ended.
TEST(KeptCopies, ACopyThatCannotBeRemovedKeepsItsRecordUntilItGoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to make a file immutable";
    testsupport::TempDir dir;
    CutShort c(dir.path(), "file written");
    ASSERT_FALSE(c.copy.empty());
    const auto run = [](const std::string& line) { return testsupport::run_command(line + " 2>&1").exit_code == 0; };
    const std::string copy = testsupport::shell_quote(c.copy.string());
    if (!run("chattr +i " + copy)) GTEST_SKIP() << "no immutable files on this file system";
    const platform::KeptCopy first = writes::recover_and_tell(c.file, writes::judging(c.kept), platform::Told::User);
    const bool still_there = fs::exists(c.copy);
    const std::optional<fs::path> named = platform::file_of_copy(c.copy, writes::judging(c.kept));
    ASSERT_TRUE(run("chattr -i " + copy));
    EXPECT_EQ(first.found, Found::Stale);
    EXPECT_TRUE(still_there);
    EXPECT_EQ(named, c.file) << "the record went before its copy";
    EXPECT_EQ(writes::recover_and_tell(c.file, writes::judging(c.kept), platform::Told::User).found, Found::Nothing);
    EXPECT_FALSE(fs::exists(c.copy)) << "the copy stays once it may be removed";
    EXPECT_TRUE(fs::is_empty(c.kept)) << "a record outlived its copy";
    EXPECT_EQ(testsupport::read_bytes(c.file), KEPT_NEW);
}

// Two cut saves each left what the file holds (two sticks used at one path, each save cut once the
// file was emptied): where its bytes show neither, nothing is put back or removed and both copies
// are named; where they show one, that one alone puts its old bytes back.
TEST(KeptCopies, SeveralCutSavesTheBytesDoNotTellApartAreAllNamedAndNoneActs) {
    const std::string other_class = writes::sealed(writes::varied(20000, 3));
    const std::string other_new = writes::sealed(writes::varied(40000, 4));
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "the second save's first blocks in the file" : "the file empty");
        testsupport::TempDir dir;
        CutShort c(dir.path(), "file emptied");
        ASSERT_FALSE(c.copy.empty());
        testsupport::write_bytes(c.other, other_class);
        ASSERT_TRUE(killed_at("file emptied", ROOT, c.file, c.kept, other_new));
        std::vector<fs::path> copies = testsupport::kept_copies(c.a);
        std::sort(copies.begin(), copies.end());
        ASSERT_EQ(copies.size(), 2u);
        if (shown) testsupport::write_bytes(c.other, other_new.substr(0, 4096 * 2));
        const std::string before = testsupport::read_bytes(c.file);
        const platform::KeptCopy got = writes::recover_and_tell(c.file, writes::judging(c.kept), platform::Told::User);
        if (!shown) {
            EXPECT_EQ(got.found, Found::Several);
            std::vector<fs::path> named;
            for (const auto& n : got.copies) named.push_back(n.path);
            std::sort(named.begin(), named.end());
            EXPECT_EQ(named, copies);
            EXPECT_EQ(testsupport::read_bytes(c.file), before);
            EXPECT_EQ(testsupport::kept_copies(c.a).size(), 2u) << "a copy went";
        } else {
            EXPECT_EQ(got.found, Found::PutBack);
            EXPECT_EQ(testsupport::read_bytes(c.file), other_class);
            EXPECT_EQ(testsupport::kept_copies(c.a).size(), 1u);
        }
    }
}

// On sticks through FUSE, which carry no id the program can read, a record finds its file by the name
// alone after a replug. Another stick at that place whose class is empty (its own save cut on
// another computer) shows no write's bytes: nothing is put into it, and the copy stays and is named.
// The first stick's own emptied file is no better proven: it is left so too, and named.
TEST(KeptCopies, AnEmptyFileFoundByItsNameAloneIsLeftAloneAndItsCopyNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to mount a stick";
    testsupport::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const fs::path at = dir / "stick", file = at / "Class.kvsf", data = dir / "data", kept = data / "kept";
    fs::create_directory(data);
    ASSERT_EQ(::chown(data.c_str(), writes::NOBODY, writes::NOBODY), 0);
    writes::LoopDisk first(writes::LoopDisk::Kind::ExfatFuse, {}, at);
    if (!first.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << first.why;
    // The mounter's, as every file there: an ordinary user's save of it is in place.
    testsupport::write_bytes(file, KEPT_OLD);
    ASSERT_TRUE(killed_at("file emptied", writes::ORDINARY, file, kept));
    const std::vector<fs::path> copies = testsupport::kept_copies(kept);
    ASSERT_EQ(copies.size(), 1u) << "the copy is not in the program's folder";
    ASSERT_TRUE(first.take_out()) << first.why;
    {
        writes::LoopDisk other(writes::LoopDisk::Kind::ExfatFuse, {}, at);
        ASSERT_TRUE(other.mounted) << other.why;
        testsupport::write_bytes(file, "");
        EXPECT_EQ(writes::recovered_as(writes::ORDINARY, file, kept).found, Found::Nothing);
        EXPECT_EQ(testsupport::read_bytes(file), "") << "the first stick's class was put into another stick's file";
        EXPECT_EQ(platform::unclaimed_copies(file, platform::KeptFolder(kept)), copies);
        ASSERT_TRUE(other.take_out()) << other.why;
    }
    ASSERT_TRUE(first.put_in()) << first.why;
    EXPECT_EQ(writes::recovered_as(writes::ORDINARY, file, kept).found, Found::Nothing);
    EXPECT_EQ(testsupport::read_bytes(file), "");
    EXPECT_EQ(testsupport::kept_copies(kept), copies);
    EXPECT_EQ(testsupport::read_bytes(copies[0]), KEPT_OLD);
    EXPECT_EQ(platform::unclaimed_copies(file, platform::KeptFolder(kept)), copies);
}

// The folder of a torn file renamed with its copy: the copy is found beside the name it is opened
// by, and an open through a name elsewhere says where the copy was kept.
TEST(KeptCopies, ACopyWhoseFolderMovedIsFoundBesideTheFileOrToldWhereItWas) {
    testsupport::TempDir dir;
    CutShort c(dir.path(), "file half written");
    ASSERT_FALSE(c.copy.empty());
    const fs::path a2 = dir / "A2";
    fs::rename(c.a, a2);
    const platform::KeptCopy elsewhere = writes::recover_and_tell(c.other, platform::KeptFolder(c.kept), platform::Told::User);
    EXPECT_EQ(elsewhere.found, Found::Missing);
    EXPECT_EQ(elsewhere.copy, c.copy);
    const platform::KeptCopy beside = writes::recover_and_tell(a2 / "Class.kvsf", platform::KeptFolder(c.kept), platform::Told::User);
    EXPECT_EQ(beside.found, Found::PutBack);
    EXPECT_EQ(testsupport::read_bytes(a2 / "Class.kvsf"), KEPT_OLD);
    EXPECT_TRUE(testsupport::kept_copies(a2).empty());
    EXPECT_TRUE(testsupport::kept_records(c.kept).empty());
}

// A stick cut short on one device node and attached again through another is the same file
// system; a copy of it mounted beside it is not.
TEST(KeptCopies, AFileSystemAttachedThroughAnotherDeviceIsTheSame) {
    writes::LoopDisk disk(writes::LoopDisk::Kind::Ext4);
    if (!disk.mounted) GTEST_SKIP() << "no ext4 file system to make: " << disk.why;
    const fs::path kept = disk.dir / "kept";
    CutShort c(disk.mount, "file half written");
    ASSERT_FALSE(c.copy.empty());
    struct stat before {};
    ASSERT_EQ(::stat(c.file.c_str(), &before), 0);
    {
        // A copy of the whole stick beside it: another file system with the same inode numbers.
        ::sync();
        writes::LoopDisk twin(writes::LoopDisk::Kind::Ext4, disk.image);
        if (twin.mounted) {
            const fs::path file = twin.mount / "A" / "Class.kvsf";
            const std::string torn = testsupport::read_bytes(file);
            EXPECT_EQ(writes::recover_and_tell(file, platform::KeptFolder(c.kept), platform::Told::User).found, Found::Nothing);
            EXPECT_EQ(testsupport::read_bytes(file), torn);
        }
    }
    ASSERT_TRUE(disk.attach_again()) << disk.why;
    struct stat after {};
    ASSERT_EQ(::stat(c.file.c_str(), &after), 0);
    ASSERT_NE(after.st_dev, before.st_dev) << "the stick came back through the same device: the case is not made";
    EXPECT_EQ(writes::recover_and_tell(c.other, platform::KeptFolder(c.kept), platform::Told::User).found, Found::PutBack);
    EXPECT_EQ(testsupport::read_bytes(c.file), KEPT_OLD);
}

// A stick with a cut save copied whole onto a second one, both attached again: each file is mended
// from the copy on its own stick, and a copy on the other stick is neither used nor removed.
TEST(KeptCopies, ACopyActsOnlyOnItsOwnDisk) {
    writes::LoopDisk disk(writes::LoopDisk::Kind::Ext4);
    if (!disk.mounted) GTEST_SKIP() << "no ext4 file system to make: " << disk.why;
    CutShort c(disk.mount, "file half written");
    ASSERT_FALSE(c.copy.empty());
    ::sync();
    writes::LoopDisk twin(writes::LoopDisk::Kind::Ext4, disk.image);
    if (!twin.mounted) GTEST_SKIP() << "no second stick: " << twin.why;
    // The first stick taken out and put back: neither is attached through the device of the save.
    ASSERT_TRUE(disk.attach_again()) << disk.why;
    const fs::path twin_file = twin.mount / "A" / "Class.kvsf";
    const fs::path twin_copy = twin.mount / "A" / c.copy.filename();
    ASSERT_TRUE(fs::exists(twin_copy));
    const std::string torn = testsupport::read_bytes(c.file);

    const platform::KeptCopy got = writes::recover_and_tell(twin_file, platform::KeptFolder(c.kept), platform::Told::User);
    EXPECT_EQ(got.found, Found::PutBack);
    EXPECT_EQ(got.copy, twin_copy) << "the copy on the other stick was used";
    EXPECT_EQ(testsupport::read_bytes(twin_file), KEPT_OLD);
    EXPECT_FALSE(fs::exists(twin_copy));
    EXPECT_EQ(testsupport::read_bytes(c.copy), KEPT_OLD) << "the other stick's copy went";
    EXPECT_EQ(testsupport::read_bytes(c.file), torn);
    EXPECT_EQ(writes::recover_and_tell(twin_file, platform::KeptFolder(c.kept), platform::Told::User).found, Found::Nothing);

    // The first stick's file still has its record.
    c.expect_put_back_by(c.other);
}

// Two sticks with one file system (one copied whole from the other), used one at a time: a save cut
// short on the first says nothing of the second's own class, written before that save, nor of what
// this program saves whole into it since, and its record stays for the first.
TEST(KeptCopies, ATwinStickUsedInTurnIsNeverToldOfTheOthersSave) {
    testsupport::TempDir dir;
    const fs::path kept = dir / "kept";
    auto first = std::make_unique<writes::LoopDisk>(writes::LoopDisk::Kind::Ext4);
    if (!first->mounted) GTEST_SKIP() << "no ext4 file system to make: " << first->why;
    fs::create_directories(first->mount / "A");
    fs::create_directories(first->mount / "B");
    testsupport::write_bytes(first->mount / "A" / "Class.kvsf", KEPT_OLD);
    // A second name keeps its saves in place, on both sticks.
    fs::create_hard_link(first->mount / "A" / "Class.kvsf", first->mount / "B" / "Other.kvsf");
    ::sync();
    writes::LoopDisk twin(writes::LoopDisk::Kind::Ext4, first->image);
    if (!twin.mounted) GTEST_SKIP() << "no second stick: " << twin.why;
    const fs::path twin_file = twin.mount / "A" / "Class.kvsf";
    const std::string twins_class = writes::sealed("the second stick's own class\n");
    testsupport::write_bytes(twin_file, twins_class);
    ASSERT_TRUE(killed_at("file half written", ROOT, first->mount / "A" / "Class.kvsf", kept));
    first.reset();

    EXPECT_EQ(writes::recover_and_tell(twin_file, writes::judging(kept), platform::Told::User).found, Found::Nothing);
    EXPECT_EQ(testsupport::read_bytes(twin_file), twins_class);
    const std::string saved = writes::sealed("saved whole on the second stick\n");
    platform::replace_file(twin_file, saved, true, writes::judging(kept));
    EXPECT_EQ(writes::recover_and_tell(twin_file, writes::judging(kept), platform::Told::User).found, Found::Nothing)
        << "what this program saved whole is told as the other stick's cut save";
    EXPECT_EQ(testsupport::read_bytes(twin_file), saved);
    EXPECT_EQ(testsupport::kept_records(kept).size(), 1u) << "the first stick's record went";
}

// On a stick whose file numbers are handed out afresh at every mount (exFAT through FUSE keeps no
// birth time nor generation), a record finds its file by the name it was written through, or by its
// number while the stick stays: a replug or a rename mends the file as elsewhere, and a whole save
// ends the record, so that a number the file is given again later meets nothing.
TEST(KeptCopies, OnADiskWhoseNumbersDoNotLastARecordFindsItsFileByName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to mount a stick";
    struct Row {
        const char* what;
        std::function<fs::path(writes::LoopDisk&, const fs::path& file)> then;  // the name opened next
        bool save_whole;
    };
    const std::vector<Row> rows = {
        {"the stick put back into its port",
         [](writes::LoopDisk& stick, const fs::path& file) {
             EXPECT_TRUE(stick.mount_again()) << stick.why;
             return file;
         },
         false},
        {"the file renamed while the stick stays",
         [](writes::LoopDisk&, const fs::path& file) {
             const fs::path renamed = file.parent_path() / "Renamed.kvsf";
             fs::rename(file, renamed);
             return renamed;
         },
         false},
        {"the stick put back and the file saved whole",
         [](writes::LoopDisk& stick, const fs::path& file) {
             EXPECT_TRUE(stick.mount_again()) << stick.why;
             return file;
         },
         true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
        if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
        const fs::path data = dir / "data", kept = data / "kept", file = stick.mount / "Class.kvsf";
        fs::create_directory(data);
        ASSERT_EQ(::chown(data.c_str(), writes::NOBODY, writes::NOBODY), 0);
        // The mounter's, as every file there: an ordinary user's save of it is in place.
        testsupport::write_bytes(file, KEPT_OLD);
        ASSERT_TRUE(killed_at("file half written", writes::ORDINARY, file, kept));
        ASSERT_EQ(testsupport::kept_records(kept).size(), 1u);
        const fs::path opened = r.then(stick, file);
        if (r.save_whole) {
            ASSERT_TRUE(writes::saved_as(writes::ORDINARY, opened, kept, "saved whole\n"));
            EXPECT_TRUE(testsupport::kept_records(kept).empty()) << "a whole save left the record";
            EXPECT_TRUE(stick.mount_again()) << stick.why;
            EXPECT_EQ(writes::recovered_as(writes::ORDINARY, opened, kept).found, Found::Nothing);
            EXPECT_EQ(testsupport::read_bytes(opened), "saved whole\n");
            continue;
        }
        EXPECT_EQ(writes::recovered_as(writes::ORDINARY, opened, kept).found, Found::PutBack);
        EXPECT_EQ(testsupport::read_bytes(opened), KEPT_OLD);
        EXPECT_TRUE(testsupport::kept_records(kept).empty());
        EXPECT_TRUE(testsupport::kept_copies(kept).empty());
    }
}

// Two saves through two names, both cut short: the open puts back what the newer one found, or
// keeps what the newer one made whole, and says nothing of an older copy that would lose it.
TEST(KeptCopies, TwoSavesCutShortThroughTwoNamesAreMendedNewestFirst) {
    for (const auto& [second_step, found, after] : std::vector<std::tuple<const char*, Found, const std::string*>>{
             {"file written", Found::Stale, &KEPT_NEW},
             {"file half written", Found::PutBack, &KEPT_OLD},
         }) {
        SCOPED_TRACE(std::string("the second save cut short at ") + second_step);
        testsupport::TempDir dir;
        CutShort c(dir.path(), "file half written");
        ASSERT_FALSE(c.copy.empty());
        ASSERT_TRUE(killed_at(second_step, ROOT, c.other, c.kept));
        const platform::KeptCopy got = writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User);
        EXPECT_EQ(got.found, found);
        EXPECT_EQ(testsupport::read_bytes(c.file), *after);
        EXPECT_TRUE(testsupport::kept_copies(c.a).empty());
        EXPECT_TRUE(testsupport::kept_copies(c.b).empty());
        EXPECT_TRUE(testsupport::kept_records(c.kept).empty());
    }
}

// Another program keeps a torn file locked: the open is told so within the lock's bound, and nothing
// is changed.
TEST(KeptCopies, ATornFileAnotherProgramHoldsIsToldAsHeld) {
    testsupport::TempDir dir;
    CutShort c(dir.path(), "file half written");
    ASSERT_FALSE(c.copy.empty());
    const std::string torn = testsupport::read_bytes(c.file);
    const int held = ::open(c.other.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const platform::KeptCopy got = writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User);
    ::close(held);
    EXPECT_EQ(got.found, Found::Held);
    EXPECT_EQ(testsupport::read_bytes(c.file), torn);
    EXPECT_EQ(testsupport::kept_copies(c.a), std::vector<fs::path>{c.copy});
    EXPECT_EQ(writes::recover_and_tell(c.file, platform::KeptFolder(c.kept), platform::Told::User).found, Found::PutBack);
}

// The program's own folder refuses what a write in place must keep there, or cannot be made: the
// failure names that folder and why, the system's own cause, and the file is as it was.
TEST(KeptCopies, AFailureInTheProgramsOwnFolderNamesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to write as an ordinary user";
    // A drive that takes nothing, mounted for one row; unmounted before its row's folder goes.
    struct ReadOnlyDrive {
        fs::path at;
        std::string why;  // why there is none
        ~ReadOnlyDrive() {
            if (!at.empty() && why.empty() &&
                testsupport::run_command("umount " + testsupport::shell_quote(at.string())).exit_code != 0) {
                ADD_FAILURE() << "the read-only drive at " << at << " stays mounted";
            }
        }
    };
    struct Row {
        const char* what;
        bool folder_refuses_copies;  // the file's folder takes no new file: the copy goes there too
        const char* cause;           // as the system words it
        // Spoils the program's folder in `data`, a folder of the user's; its path.
        std::function<fs::path(const fs::path& data, ReadOnlyDrive& drive)> spoil;
    };
    auto plain_file_in_its_place = [](const fs::path& data, ReadOnlyDrive&) {
        testsupport::write_bytes(data / "kept", "x");
        return data / "kept";
    };
    const std::vector<Row> rows = {
        {"a plain file in its place", false, "Not a directory", plain_file_in_its_place},
        {"a plain file in its place, the copy bound there", true, "Not a directory", plain_file_in_its_place},
        {"not writable", true, "Permission denied",
         [](const fs::path& data, ReadOnlyDrive&) {
             fs::create_directory(data / "kept");
             ::chown((data / "kept").c_str(), writes::NOBODY, writes::NOBODY);
             ::chmod((data / "kept").c_str(), 0500);
             return data / "kept";
         }},
        {"a plain file where the folder that holds it must be", true, "Not a directory",
         [](const fs::path& data, ReadOnlyDrive&) {
             testsupport::write_bytes(data / "KalvoroECD", "x");
             return data / "KalvoroECD" / "kept";
         }},
        {"a folder that holds it named longer than the file system takes", false, "File name too long",
         [](const fs::path& data, ReadOnlyDrive&) { return data / std::string(300, 'K') / "kept"; }},
        {"on a read-only drive", true, "Read-only file system",
         [](const fs::path& data, ReadOnlyDrive& drive) {
             drive.at = data / "drive";
             fs::create_directory(drive.at);
             const auto mount = testsupport::run_command("mount -t tmpfs -o ro,size=64k,mode=0777 tmpfs " +
                                                         testsupport::shell_quote(drive.at.string()) + " 2>&1");
             if (mount.exit_code != 0) drive.why = mount.out.empty() ? "mount failed" : mount.out;
             return drive.at / "kept";
         }},
    };
    std::string no_drive;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testsupport::TempDir dir;
        ReadOnlyDrive drive;
        ::chmod(dir.path().c_str(), 0755);
        const fs::path folder = dir / "class", data = dir / "data", file = folder / "Class.kvsf";
        fs::create_directory(folder);
        fs::create_directory(data);
        ::chown(data.c_str(), writes::NOBODY, writes::NOBODY);
        ::chown(folder.c_str(), writes::NOBODY, writes::NOBODY);
        testsupport::write_bytes(file, KEPT_OLD);
        ::chown(file.c_str(), writes::NOBODY, writes::NOBODY);
        fs::create_hard_link(file, folder / "second name");
        if (r.folder_refuses_copies) ::chmod(folder.c_str(), 0555);
        const fs::path kept = r.spoil(data, drive);
        if (!drive.why.empty()) {
            no_drive = drive.why;
            ::chmod(folder.c_str(), 0755);
            continue;
        }
        // In a child of the ordinary user's rights, answering what it caught.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            ::alarm(60);
            if (::setgroups(0, nullptr) != 0 || ::setgid(writes::NOBODY) != 0 || ::setuid(writes::NOBODY) != 0) ::_exit(3);
            std::string answer = "written";
            try {
                platform::replace_file(file, KEPT_NEW, true, platform::KeptFolder(kept));
            } catch (const platform::OwnFolderError& e) {
                answer = "own folder: " + e.path1().string() + "\n" + e.code().message();
            } catch (const std::exception& e) {
                answer = std::string("other: ") + e.what();
            }
            ::write(out[1], answer.data(), answer.size());
            ::_exit(0);
        }
        ::close(out[1]);
        const std::string answer = testsupport::read_to_end(out[0]);
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_EQ(answer, "own folder: " + kept.string() + "\n" + r.cause);
        EXPECT_EQ(testsupport::read_bytes(file), KEPT_OLD);
        EXPECT_TRUE(testsupport::kept_copies(folder).empty());
        ::chmod(folder.c_str(), 0755);
    }
    if (!no_drive.empty()) GTEST_SKIP() << "not checked on a read-only drive: " << no_drive;
}

// What a cut-short record or copy-in-the-making left in the program's folder goes at a later start
// once stale; one a writer may still be making (young, though not locked yet, or locked), copies,
// records and every name the program did not make stay, also in a folder of the user's that the
// program's folder links to.
TEST(KeptCopies, ALaterStartRemovesOnlyHalfMadeLeftovers) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "the program's folder a link to a folder of the user's" : "the program's own folder");
        testsupport::TempDir dir;
        CutShort c(dir.path(), "file half written");
        ASSERT_FALSE(c.copy.empty());
        fs::path kept = c.kept;
        if (linked) {
            // The same folder reached through a link, as dotfile managers and synced folders make them.
            kept = dir / "linked kept";
            fs::create_directory_symlink(c.kept, kept);
        }
        const std::vector<fs::path> records = testsupport::kept_records(c.kept);
        ASSERT_EQ(records.size(), 1u);
        namespace tn = platform::tempnames;
        const std::string rec = records[0].filename().string();
        const fs::path half_record = c.kept / tn::temporary_name(rec, "ABCDEFGHIJ", ".part");
        // A record written again under its mark (one the user was told of), cut short.
        const std::string told_rec = fs::path(rec).replace_extension(".told").string();
        const fs::path half_told = c.kept / tn::temporary_name(told_rec, "ABCDEFGHIJ", ".part");
        const fs::path making = c.kept / tn::temporary_name("Class.kvsf", "ABCDEFGHIJ", tn::MAKING_SUFFIX);
        const fs::path busy = c.kept / tn::temporary_name("Other.kvsf", "KLMNOPQRST", tn::MAKING_SUFFIX);
        // Just made by another instance, which has not locked them yet.
        const fs::path young_record = c.kept / tn::temporary_name(rec, "UVWXYZabcd", ".part");
        const fs::path young_making = c.kept / tn::temporary_name("Class.kvsf", "UVWXYZabcd", tn::MAKING_SUFFIX);
        const std::vector<fs::path> users = {c.kept / "notes.part", c.kept / "essay.bak~", c.kept / "draft.rec.~1.part",
                                             c.kept / "Class.kvsf.~ABCDEFGHIJabcdef.bak~",
                                             c.kept / (rec + ".~ABCDEFGHIJabcdef.part")};
        for (const fs::path& p : {half_record, half_told, making, busy, young_record, young_making}) {
            testsupport::write_bytes(p, "left");
        }
        for (const fs::path& p : users) testsupport::write_bytes(p, "the user's");
        for (const fs::path& p : {half_record, half_told, making, busy}) age(p);
        // A write running now holds its file.
        const int held = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
        platform::tidy_kept(platform::KeptFolder(kept));
        ::close(held);
        EXPECT_FALSE(fs::exists(half_record));
        EXPECT_FALSE(fs::exists(half_told)) << "a marked record written again and cut short stays";
        EXPECT_FALSE(fs::exists(making));
        EXPECT_TRUE(fs::exists(busy));
        EXPECT_TRUE(fs::exists(young_record)) << "a record another instance is writing was removed";
        EXPECT_TRUE(fs::exists(young_making)) << "a copy another instance is making was removed";
        for (const fs::path& p : users) EXPECT_EQ(testsupport::read_bytes(p), "the user's") << p;
        EXPECT_TRUE(fs::exists(records[0]));
        EXPECT_TRUE(fs::exists(c.copy));
    }
}
