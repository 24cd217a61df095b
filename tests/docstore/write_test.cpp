// Writing document files: what other programs read back, and what a failed write leaves.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/detail.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"
#include "tests/docstore/child.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace docstore;
using docstoretest::in_child;
using testsupport::TempDir;

namespace {

// The string literal is split after the two escaped bytes so that the following "an" is not read
// as more hex digits of the escape. The bytes form a two-byte UTF-8 sequence, so every round trip
// below also carries non-ASCII bytes.
const std::string TEXT = "{\"school\": {\"name\": \"Paaralang Elementarya ng Bi\xc3\xb1""an\"}, \"pupils\": []}";

// These sentences are compared with e.what() character for character, so any change to the wording
// docstore produces must be copied here.
const std::string NO_PERMISSION =
    "The file could not be saved because you do not have permission to save in that folder. Choose another folder.";
const std::string DISK_FULL =
    "The file could not be saved because the disk is full. Free some space or choose another drive, then save again.";
const std::string NO_FOLDER =
    "The file could not be saved because its folder does not exist. Choose another folder.";
const std::string FOLDER_IN_THE_WAY =
    "The file could not be saved because a folder already has that name. Choose another name.";
const std::string FILE_NOT_WRITABLE =
    "The file could not be saved because you do not have permission to change it. Choose another name or folder.";

// Whether `write` failed with a DocumentError carrying `sentence` (anything else is printed, as
// this runs in a child).
bool failed_with(const std::string& sentence, const std::function<void()>& write) {
    // Answers true only for a DocumentError with exactly `sentence`. A write that succeeds, a
    // DocumentError with other words, and any other std::exception each print a line and fall
    // through to false.
    try {
        write();
        std::cerr << "the write succeeded\n";
    } catch (const DocumentError& e) {
        if (e.what() == sentence) return true;
        std::cerr << "DocumentError: " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "not a DocumentError: " << e.what() << "\n";
    }
    return false;
}

// The names in a folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    // A set, so comparisons ignore the order the directory lists its entries in. The directory
    // iterator never yields "." or "..".
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A distinct document per writer and save, long enough that a save takes a moment.
std::string race_text(int writer, int save) {
    // The 'n' run is 20000 + 997·writer + 31·save bytes long. For example, writer 3's save 24
    // gives 20000 + 2991 + 744 = 23735. Since 31·24 = 744 < 997, no two writer/save pairs share a
    // length.
    return "{\"writer\": " + std::to_string(writer) + ", \"save\": " + std::to_string(save) + ", \"notes\": \"" +
           std::string(static_cast<std::size_t>(20000 + 997 * writer + 31 * save), 'n') + "\"}";
}

// Four writers times 25 saves gives 100 distinct texts per race.
constexpr int RACE_WRITERS = 4;
constexpr int RACE_SAVES = 25;

// Reads `doc` over and over until `done` answers true; answers what went wrong (empty when
// every read gave one of the texts the writers save).
std::string read_while(const fs::path& doc, const std::function<bool()>& done) {
    // Every text a writer may save, plus TEXT, because the first reads can land before any
    // writer's save replaces the starting file.
    std::set<std::string> valid;
    for (int w = 0; w < RACE_WRITERS; ++w) {
        for (int i = 0; i < RACE_SAVES; ++i) valid.insert(race_text(w, i));
    }
    valid.insert(TEXT);
    // do/while, so the file is read at least once even when `done` is already true on entry.
    do {
        try {
            std::string text = read_document(doc);
            // A torn or interleaved file gives bytes outside this set. One that no longer decrypts
            // throws and is reported below.
            if (!valid.count(text)) {
                return "a read gave a text no writer saved (" + std::to_string(text.size()) + " bytes)";
            }
        } catch (const std::exception& e) {
            return std::string("a read failed: ") + e.what();
        }
    } while (!done());
    return "";
}

}  // namespace

// Both document kinds are written and then opened by Python's cryptography package, so the token
// format is checked against an independent Fernet reader.
TEST(WriteDocument, ReferenceFernetOpensWhatIsWritten) {
    TempDir dir;
    write_document(dir / "a.kvsf", TEXT, docstore::SECTION, nullptr);
    write_document(dir / "b.kvsft", TEXT, TEMPLATE, nullptr);
    EXPECT_FALSE(fs::exists(dir / "a.kvsf.part"));
    std::string raw = testsupport::read_bytes(dir / "b.kvsft");
    // The first 9 bytes are a fixed signature. Bytes 9 and 10 are the kind letter and 0x01, and
    // the Fernet token starts at byte 11.
    EXPECT_EQ(raw.substr(0, 11), std::string("\x89\x4B\x56\x53\x46\x0D\x0A\x1A\x0A", 9) + "T\x01");
    // The key and the folder reach the script on stdin, one per line. It prints the hex of bytes
    // 9–10 and the decrypted text for each file.
    std::string out = testsupport::python(R"(
import sys
from cryptography.fernet import Fernet
key, folder = sys.stdin.read().split("\n")
for name in ("a.kvsf", "b.kvsft"):
    raw = open(folder + "/" + name, "rb").read()
    print(raw[9:11].hex(), Fernet(key.encode()).decrypt(raw[11:]).decode("utf-8"))
)",
                                          detail::document_key() + "\n" + dir.path().string());
    // "5401" is the hex of "T\x01" checked above; "5301" is the section file's marker, differing
    // only in its letter.
    EXPECT_EQ(out, "5301 " + TEXT + "\n5401 " + TEXT + "\n");
}

TEST(WriteDocument, TheLargestTextTheJsonReaderTakesOpensAgain) {
    // Its token is a third larger than the text, so the file outgrows the text's own cap.
    TempDir dir;
    // The 13 bytes of framing (11 before the run, 2 after) bring the text to exactly the reader's
    // cap.
    const std::size_t size = common::ParseLimits{}.max_bytes;
    std::string text = "{\"notes\": \"" + std::string(size - 13, 'n') + "\"}";
    ASSERT_EQ(text.size(), size);
    write_document(dir / "big.kvsf", text, docstore::SECTION, nullptr);
    // EXPECT_TRUE on == prints only the expression on failure, not two multi-megabyte strings.
    EXPECT_TRUE(read_document(dir / "big.kvsf") == text);
}

TEST(WriteDocument, ErrorsBeforeWritingTouchNoFile) {
    TempDir dir;
    // Both kinds are refused here, as is a missing text. An empty folder afterwards shows the
    // checks run before any file, temporary or final, is created.
    for (std::string_view kind : {PLAIN, std::string_view("Template")}) {
        EXPECT_THROW(write_document(dir / "doc.kvsf", TEXT, kind, nullptr), DocumentError);
    }
    EXPECT_THROW(write_document(dir / "doc.kvsf", std::nullopt, docstore::SECTION, nullptr), DocumentError);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteDocument, ReplacesAnOldFileWithinTheSameFolder) {
    TempDir dir;
    write_document(dir / "doc.kvsf", "{\"v\": 1}", docstore::SECTION, nullptr);
    // A stale file under the fixed ".part" name must neither block the save nor survive it.
    testsupport::write_bytes(dir / "doc.kvsf.part", "left over from a crash");
    write_document(dir / "doc.kvsf", TEXT, docstore::SECTION, nullptr);
    EXPECT_EQ(read_document(dir / "doc.kvsf"), TEXT);
    EXPECT_FALSE(fs::exists(dir / "doc.kvsf.part"));
}

TEST(WriteDocument, LinksAndLeftoversBesideTheDocumentAreNeverWrittenThrough) {
    // A link planted where the temporary file used to be named, and what a killed save leaves:
    // neither is written through, and neither ever replaces the document.
    TempDir dir;
    const fs::path doc = dir / "doc.kvsf", victim = dir / "victim.txt";
    testsupport::write_bytes(victim, "not yours");
    fs::create_symlink(victim, dir / "doc.kvsf.part");
    // A randomly named leftover written just now counts as young, so this save leaves it in place.
    testsupport::write_bytes(dir / "doc.kvsf.Xq3Zr8.part", "left over from a killed save");
    write_document(doc, TEXT, docstore::SECTION, nullptr);
    EXPECT_EQ(testsupport::read_bytes(victim), "not yours");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(doc)));
    EXPECT_EQ(read_document(doc), TEXT);
    // The link under the fixed ".part" name is gone, the young leftover stays, and the victim is
    // unchanged.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"doc.kvsf", "doc.kvsf.Xq3Zr8.part", "victim.txt"}));
}

TEST(WriteDocument, ASaveKilledPartWayLeavesAFileThatALaterSaveRemovesOnceStale) {
    TempDir dir;
    const fs::path doc = dir / "Big.kvsf";
    write_document(doc, TEXT, docstore::SECTION, nullptr);
    // A save of a big document killed in the middle of its write (by the file-size limit's
    // signal, whose default action ends the process).
    const std::string big = "{\"notes\": \"" + std::string(3u << 20, 'n') + "\"}";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // No core file is dumped, and no file in the child may grow past 1 MiB.
        rlimit no_core{0, 0}, small{1u << 20, 1u << 20};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &small);
        // Default action, so reaching the limit kills the child instead of making write fail with
        // an error.
        std::signal(SIGXFSZ, SIG_DFL);
        try {
            write_document(doc, big, docstore::SECTION, nullptr);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that exits normally means the save stopped before the limit or caught the failure,
    // and the leftover checks below would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    std::set<std::string> names = names_in(dir.path());
    names.erase("Big.kvsf");
    // Exactly one temporary file remains beside the document.
    ASSERT_EQ(names.size(), 1u);
    const fs::path leftover = dir / *names.begin();
    // Writes up to the limit succeed, so the leftover is exactly 1 MiB, the amount written before
    // the signal.
    EXPECT_EQ(fs::file_size(leftover), 1u << 20);
    EXPECT_EQ(read_document(doc), TEXT);

    // The folder is looked in once a run: each save below is the first of a later run.
    // Young, it may be a save still running: the next save leaves it.
    platform::tempnames::detail::forget_tidied_folders();
    // The leftover's modification time is only moments old, so this save must treat it as possibly
    // in progress.
    write_document(doc, "{\"v\": 2}", docstore::SECTION, nullptr);
    EXPECT_TRUE(fs::exists(leftover));
    // Once stale, the next save of that document removes it.
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - platform::STALE_TEMPORARY_AGE - std::chrono::minutes(1));
    // Without forgetting, this run would not look in the folder again and the stale leftover would
    // stay.
    platform::tempnames::detail::forget_tidied_folders();
    write_document(doc, TEXT, docstore::SECTION, nullptr);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Big.kvsf"});
    EXPECT_EQ(read_document(doc), TEXT);
}

TEST(WriteDocument, ALeftoverThatCannotBeRemovedDoesNotFailTheSave) {
    // In a shared folder (sticky, like /tmp), another user's leftover cannot be removed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to act as two users";
    TempDir dir;
    const fs::path shared = dir / "shared", leftover = shared / "class.kvsf.Ab3dEf9H.part";
    fs::create_directories(dir / "mine");
    fs::create_directory(shared);
    // all | sticky_bit is mode 01777. Entries there can be removed only by their owner, the
    // folder's owner, or the super-user.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    testsupport::write_bytes(leftover, "another user's killed save");
    // Backdated past the stale age, so only the sticky bit, not youth, keeps it from being
    // removed.
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - platform::STALE_TEMPORARY_AGE - std::chrono::hours(1));
    const int code = in_child([&] {
        // 77 is this test's code for "cannot act as another user", turned into a skip below.
        if (!testsupport::drop_privileges(dir / "mine")) return 77;
        write_document(shared / "class.kvsf", TEXT, docstore::SECTION, nullptr);
        return read_document(shared / "class.kvsf") == TEXT ? 0 : 1;
    });
    if (code == 77) GTEST_SKIP() << "cannot act as another user here";
    EXPECT_EQ(code, 0);
    // The other user's leftover stays, and no temporary file of this save remains.
    EXPECT_EQ(names_in(shared), (std::set<std::string>{"class.kvsf", "class.kvsf.Ab3dEf9H.part"}));
}

TEST(WriteDocument, SavesOfOnePathAtTheSameTimeNeverShowAHalfFile) {
    // Threads of one process, then processes, all saving one path while it is read.
    TempDir dir;
    const fs::path doc = dir / "class.kvsf";
    write_document(doc, TEXT, docstore::SECTION, nullptr);

    // Counts writers still saving. The reader's loop ends when it reaches zero.
    std::atomic<int> running{RACE_WRITERS};
    std::vector<std::string> failures(RACE_WRITERS);
    std::vector<std::thread> writers;
    for (int w = 0; w < RACE_WRITERS; ++w) {
        writers.emplace_back([&, w] {
            try {
                for (int i = 0; i < RACE_SAVES; ++i) write_document(doc, race_text(w, i), docstore::SECTION, nullptr);
            } catch (const std::exception& e) {
                failures[static_cast<std::size_t>(w)] = e.what();
            }
            // Decremented on failure too; otherwise read_while would never see zero and would spin
            // forever.
            --running;
        });
    }
    // The main thread reads the whole time the writers run.
    EXPECT_EQ(read_while(doc, [&] { return running == 0; }), "");
    for (auto& t : writers) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "") << "a save in a thread failed";
    // Every temporary file made by the 100 threaded saves has been renamed or removed.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"class.kvsf"});

    std::vector<pid_t> children;
    for (int w = 0; w < RACE_WRITERS; ++w) {
        // The threads were joined above, so this process is single-threaded when it forks.
        pid_t pid = ::fork();
        // The child leaves by _exit so gtest's exit handlers and destructors do not run a second
        // time in it.
        if (pid == 0) {
            int code = 0;
            try {
                for (int i = 0; i < RACE_SAVES; ++i) write_document(doc, race_text(w, i), docstore::SECTION, nullptr);
            } catch (const std::exception& e) {
                std::cerr << "a save in a child failed: " << e.what() << "\n";
                code = 1;
            }
            ::_exit(code);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    std::vector<int> codes;
    // WNOHANG keeps each poll from blocking the reader. A reaped pid is set to 0 so it is never
    // waited for twice.
    auto reaped = [&] {
        for (pid_t& pid : children) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                // -1 marks a child that did not exit normally, for example one killed by a signal.
                codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                pid = 0;
            }
        }
        return codes.size() == children.size();
    };
    EXPECT_EQ(read_while(doc, reaped), "");
    while (!reaped()) ::usleep(1000);
    // All four children finished every save without an exception.
    EXPECT_EQ(codes, std::vector<int>(RACE_WRITERS, 0));
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"class.kvsf"});
}

TEST(WriteDocument, FailedWriteLeavesTheOldFileAsItWas) {
    struct Case {
        const char* name;
        // Runs in a child after the old file exists; answers whether the write failed with its
        // sentence.
        std::function<bool(const fs::path& folder, const fs::path& doc)> attempt;
        std::set<std::string> names_after;  // the folder's names afterwards
    };
    // 256 KiB: four times the 64 KiB file-size limit used below, and more than the 64 KiB disk in
    // the next test.
    const std::string big(256 * 1024, 'y');
    const std::set<std::string> only_doc{"class.kvsf"};
    const Case cases[] = {
        {"new file in a read-only folder",
         [&](const fs::path& folder, const fs::path&) {
             // An existing file there is written in place; a new one has nowhere to go.
             if (!testsupport::drop_privileges(folder)) return false;
             // Read and search only, so no new entry, including a temporary file, can be made in
             // the folder.
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
             return failed_with(NO_PERMISSION, [&] { write_document(folder / "new.kvsf", big, docstore::SECTION, nullptr); });
         },
         only_doc},
        {"file-size limit reached part-way",
         [&](const fs::path&, const fs::path& doc) {
             // The write stops part-way, as on a full disk.
             std::signal(SIGXFSZ, SIG_IGN);
             // SIGXFSZ is ignored, so a write past 64 KiB fails with an error the save must turn
             // into the full-disk sentence instead of dying.
             rlimit lim{64 * 1024, 64 * 1024};
             if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
             return failed_with(DISK_FULL, [&] { write_document(doc, big, docstore::SECTION, nullptr); });
         },
         only_doc},
        {"target is a folder",
         [&](const fs::path&, const fs::path& doc) {
             // The folder holds a file, so nothing could remove it as an empty folder and put the
             // document in its place.
             fs::path blocked = doc.parent_path() / "sub.kvsf";
             fs::create_directory(blocked);
             testsupport::write_bytes(blocked / "keep", "x");
             return failed_with(FOLDER_IN_THE_WAY, [&] { write_document(blocked, big, docstore::SECTION, nullptr); }) &&
                    fs::is_directory(blocked);
         },
         {"class.kvsf", "sub.kvsf"}},
        {"read-only file in a writable folder",
         [&](const fs::path& folder, const fs::path& doc) {
             if (!testsupport::drop_privileges(folder)) return false;
             // Mode 0444 on the document, while the folder stays writable after the privileges are
             // dropped.
             fs::permissions(doc, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
             // The mode must still be 0444 afterwards, so the failed save did not make the file
             // writable on its way.
             return failed_with(FILE_NOT_WRITABLE, [&] { write_document(doc, big, docstore::SECTION, nullptr); }) &&
                    (fs::status(doc).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::group_read |
                                                                          fs::perms::others_read);
         },
         only_doc},
        {"folder missing",
         [&](const fs::path& folder, const fs::path&) {
             // The parent "gone" is never created.
             return failed_with(NO_FOLDER, [&] { write_document(folder / "gone" / "class.kvsf", big, docstore::SECTION, nullptr); });
         },
         only_doc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path folder = dir / "docs";
        fs::create_directory(folder);
        fs::path doc = folder / "class.kvsf";
        write_document(doc, TEXT, docstore::SECTION, nullptr);
        const std::string before = testsupport::read_bytes(doc);
        // in_child answers the lambda's result, which is 0 only when the case failed with its
        // sentence.
        EXPECT_EQ(in_child([&] { return c.attempt(folder, doc) ? 0 : 1; }), 0);
        // Bytes, not decrypted text, are compared: Fernet tokens differ on each encryption, so an
        // identical file proves it was never rewritten.
        EXPECT_EQ(testsupport::read_bytes(doc), before);
        EXPECT_EQ(names_in(folder), c.names_after);
        EXPECT_EQ(read_document(doc), TEXT);
    }
}

TEST(WriteDocument, AFullDiskLeavesTheOldFileAsItWas) {
    TempDir dir;
    const fs::path folder = dir / "small";
    fs::create_directory(folder);
    // A 64 KiB file system, mounted only in the child's own view of the mounts.
    const int code = in_child([&] {
        // A mount namespace of the child's own, with / made recursively private so the 64 KiB
        // tmpfs never appears outside the child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("kvtest", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return 77;
        }
        const fs::path doc = folder / "class.kvsf";
        write_document(doc, TEXT, docstore::SECTION, nullptr);
        const std::string before = testsupport::read_bytes(doc);
        // 200 KiB cannot fit on a 64 KiB disk that already holds the old file.
        if (!failed_with(DISK_FULL, [&] { write_document(doc, std::string(200 * 1024, 'z'), docstore::SECTION, nullptr); })) return 1;
        if (testsupport::read_bytes(doc) != before) return 2;
        // The partly written temporary file is removed after the failure.
        if (names_in(folder) != std::set<std::string>{"class.kvsf"}) return 3;
        return read_document(doc) == TEXT ? 0 : 4;
    });
    if (code == 77) GTEST_SKIP() << "no rights to mount a small file system here";
    EXPECT_EQ(code, 0);
}

TEST(WriteDocument, ASaveThroughALinkReplacesTheFileItLeadsToAndKeepsTheLink) {
    struct Case {
        const char* name;
        // Makes the links in `dir` for a document at `real`; answers the path the save is given.
        std::function<fs::path(const fs::path& dir, const fs::path& real)> links;
    };
    const Case cases[] = {
        {"absolute link",
         [](const fs::path& dir, const fs::path& real) {
             fs::create_symlink(real, dir / "here" / "class.kvsf");
             return dir / "here" / "class.kvsf";
         }},
        {"relative link",
         [](const fs::path& dir, const fs::path&) {
             // Resolved from here/, this leads to office/5A.kvsf.
             fs::create_symlink("../office/5A.kvsf", dir / "here" / "class.kvsf");
             return dir / "here" / "class.kvsf";
         }},
        {"chain of links through a linked folder",
         [](const fs::path& dir, const fs::path&) {
             // here/class.kvsf leads to drive/current.kvsf. drive is office, and
             // office/current.kvsf leads to 5A.kvsf.
             fs::create_directory_symlink(dir / "office", dir / "drive");
             fs::create_symlink("5A.kvsf", dir / "office" / "current.kvsf");
             fs::create_symlink("../drive/current.kvsf", dir / "here" / "class.kvsf");
             return dir / "here" / "class.kvsf";
         }},
        {"link to a file not made yet",
         [](const fs::path& dir, const fs::path& real) {
             // The link dangles, so the save must create the file it names.
             fs::remove(real);
             fs::create_symlink(real, dir / "here" / "class.kvsf");
             return dir / "here" / "class.kvsf";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "here");
        fs::create_directory(dir / "office");
        const fs::path real = dir / "office" / "5A.kvsf";
        write_document(real, "{\"v\": 1}", docstore::SECTION, nullptr);
        const fs::path given = c.links(dir.path(), real);
        // Every link and every name in the three folders is recorded before the save, so anything
        // added, removed or retargeted shows up afterwards.
        const std::vector<fs::path> folders{dir.path(), dir / "here", dir / "office"};
        std::map<fs::path, fs::path> links;
        std::vector<std::set<std::string>> names;
        for (const fs::path& folder : folders) {
            for (const auto& entry : fs::directory_iterator(folder)) {
                if (entry.is_symlink()) links[entry.path()] = fs::read_symlink(entry.path());
            }
            names.push_back(names_in(folder));
        }
        // office/ must hold 5A.kvsf afterwards even in the dangling-link case, where it was
        // removed above.
        names[2].insert("5A.kvsf");

        write_document(given, TEXT, docstore::SECTION, nullptr);
        EXPECT_EQ(read_document(real), TEXT);
        // The file the links lead to stays a regular file, not a link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(real)));
        for (const auto& [link, target] : links) {
            std::error_code ec;
            // The error_code overload gives an empty path for a removed link, so the comparison
            // fails instead of throwing.
            EXPECT_EQ(fs::read_symlink(link, ec), target) << link << " is no longer that link";
        }
        // Nothing left beside the link or the file.
        for (std::size_t i = 0; i < folders.size(); ++i) EXPECT_EQ(names_in(folders[i]), names[i]) << folders[i];
    }
}

TEST(WriteDocument, ALoopOfLinksIsRefusedAndLeftAsItWas) {
    TempDir dir;
    fs::create_symlink("b.kvsf", dir / "a.kvsf");
    fs::create_symlink("a.kvsf", dir / "b.kvsf");
    // Neither link is followed to an end, and neither is replaced.
    EXPECT_THROW(write_document(dir / "a.kvsf", TEXT, docstore::SECTION, nullptr), DocumentError);
    EXPECT_EQ(fs::read_symlink(dir / "a.kvsf"), "b.kvsf");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.kvsf", "b.kvsf"}));
}

TEST(WriteDocument, AReplacedFileKeepsItsPermissionsAndOwner) {
    TempDir dir;
    const fs::path secret = dir / "secret.kvsf", fresh = dir / "fresh.kvsf";
    write_document(secret, "{\"v\": 1}", docstore::SECTION, nullptr);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    // The super-user may keep another user's file theirs.
    if (root) {
        // Run as the super-user, the file is given to another uid and gid before the save.
        ASSERT_EQ(::chown(secret.c_str(), 65534, 65534), 0);
    }
    write_document(secret, TEXT, docstore::SECTION, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    // Mode 0600 survives the save even though the replacement file is newly written.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }
    EXPECT_EQ(read_document(secret), TEXT);

    // Bits the process's mask would take away stay too; a new file gets the mask's default.
    ASSERT_EQ(::chmod(secret.c_str(), 0664), 0);
    // With a usual mask of 022, a fresh file would be 0644; the existing 0664 must stay.
    write_document(secret, TEXT, docstore::SECTION, nullptr);
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    // umask can only be read by setting it, so the old mask is put back on the next line.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    write_document(fresh, TEXT, docstore::SECTION, nullptr);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // For example, a mask of 022 gives 0644, and a mask of 077 gives 0600.
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~mask);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fresh.kvsf", "secret.kvsf"}));
}

TEST(WriteDocument, APrivateFilesContentNeverSitsInAWiderFile) {
    // A save killed part-way leaves its temporary file as it was while the data went in.
    TempDir dir;
    const fs::path doc = dir / "secret.kvsf";
    write_document(doc, TEXT, docstore::SECTION, nullptr);
    ASSERT_EQ(::chmod(doc.c_str(), 0600), 0);
    const std::string big = "{\"notes\": \"" + std::string(3u << 20, 'n') + "\"}";
    const int code = in_child([&] {
        rlimit no_core{0, 0}, small{1u << 20, 1u << 20};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_DFL);
        write_document(doc, big, docstore::SECTION, nullptr);
        return 0;
    });
    // The test takes -1 from in_child as the child having died from the file-size signal instead
    // of returning.
    ASSERT_EQ(code, -1) << "the save was to be killed by the file-size limit";
    std::set<std::string> names = names_in(dir.path());
    names.erase("secret.kvsf");
    ASSERT_EQ(names.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((dir / *names.begin()).c_str(), &st), 0);
    // The save was cut off at the 1 MiB limit.
    EXPECT_EQ(st.st_size, 1 << 20);
    // The temporary file already had the document's 0600 while its data went in, so no wider file
    // ever held the content.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}
