// Writing document files: what other programs read back, and what a failed write leaves.
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/detail.hpp"
#include "docstore/docstore.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using namespace docstore;
using testsupport::TempDir;

namespace {

const std::string TEXT = "{\"school\": {\"name\": \"Paaralang Elementarya ng Bi\xc3\xb1""an\"}, \"pupils\": []}";

// Runs `body` in a child process and answers its exit code (the child never returns here).
int in_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool failed_with_file_error(const std::function<void()>& write) {
    try {
        write();
    } catch (const fs::filesystem_error&) {
        return true;
    }
    return false;
}

}  // namespace

TEST(WriteDocument, ReferenceFernetOpensWhatIsWritten) {
    TempDir dir;
    write_document(dir / "a.kvsf", TEXT);
    write_document(dir / "b.kvsft", TEXT, TEMPLATE);
    EXPECT_FALSE(fs::exists(dir / "a.kvsf.part"));
    std::string raw = testsupport::read_bytes(dir / "b.kvsft");
    EXPECT_EQ(raw.substr(0, 11), std::string("\x89\x4B\x56\x53\x46\x0D\x0A\x1A\x0A", 9) + "T\x01");
    std::string out = testsupport::python(R"(
import sys
from cryptography.fernet import Fernet
key, folder = sys.stdin.read().split("\n")
for name in ("a.kvsf", "b.kvsft"):
    raw = open(folder + "/" + name, "rb").read()
    print(raw[9:11].hex(), Fernet(key.encode()).decrypt(raw[11:]).decode("utf-8"))
)",
                                          detail::document_key() + "\n" + dir.path().string());
    EXPECT_EQ(out, "5301 " + TEXT + "\n5401 " + TEXT + "\n");
}

TEST(WriteDocument, TheLargestTextTheJsonReaderTakesOpensAgain) {
    // Its token is a third larger than the text, so the file outgrows the text's own cap.
    TempDir dir;
    const std::size_t size = common::ParseLimits{}.max_bytes;
    std::string text = "{\"notes\": \"" + std::string(size - 13, 'n') + "\"}";
    ASSERT_EQ(text.size(), size);
    write_document(dir / "big.kvsf", text);
    EXPECT_TRUE(read_document(dir / "big.kvsf") == text);
}

TEST(WriteDocument, ErrorsBeforeWritingTouchNoFile) {
    TempDir dir;
    for (std::string_view kind : {PLAIN, std::string_view("Template")}) {
        EXPECT_THROW(write_document(dir / "doc.kvsf", TEXT, kind), DocumentError);
    }
    EXPECT_THROW(write_document(dir / "doc.kvsf", std::nullopt), DocumentError);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteDocument, ReplacesAnOldFileWithinTheSameFolder) {
    TempDir dir;
    write_document(dir / "doc.kvsf", "{\"v\": 1}");
    testsupport::write_bytes(dir / "doc.kvsf.part", "left over from a crash");
    write_document(dir / "doc.kvsf", TEXT);
    EXPECT_EQ(read_document(dir / "doc.kvsf"), TEXT);
    EXPECT_FALSE(fs::exists(dir / "doc.kvsf.part"));
}

TEST(WriteDocument, FailedWriteLeavesTheOldFileAsItWas) {
    struct Case {
        const char* name;
        // Runs in a child after the old file exists; answers whether the write failed with a
        // file-system error.
        std::function<bool(const fs::path& folder, const fs::path& doc)> attempt;
    };
    const std::string big(256 * 1024, 'y');
    const Case cases[] = {
        {"read-only folder",
         [&](const fs::path& folder, const fs::path& doc) {
             if (!testsupport::drop_privileges(folder)) return false;
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
             return failed_with_file_error([&] { write_document(doc, big); });
         }},
        {"file-size limit reached part-way",
         [&](const fs::path&, const fs::path& doc) {
             // The write stops part-way, as on a full disk.
             std::signal(SIGXFSZ, SIG_IGN);
             rlimit lim{64 * 1024, 64 * 1024};
             if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
             return failed_with_file_error([&] { write_document(doc, big); });
         }},
        {"target is a folder",
         [&](const fs::path&, const fs::path& doc) {
             fs::path blocked = doc.parent_path() / "sub.kvsf";
             fs::create_directory(blocked);
             testsupport::write_bytes(blocked / "keep", "x");
             bool failed = failed_with_file_error([&] { write_document(blocked, big); });
             return failed && fs::is_directory(blocked) && !fs::exists(doc.parent_path() / "sub.kvsf.part");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path folder = dir / "docs";
        fs::create_directory(folder);
        fs::path doc = folder / "class.kvsf";
        write_document(doc, TEXT);
        const std::string before = testsupport::read_bytes(doc);
        EXPECT_EQ(in_child([&] { return c.attempt(folder, doc) ? 0 : 1; }), 0);
        EXPECT_EQ(testsupport::read_bytes(doc), before);
        EXPECT_FALSE(fs::exists(folder / "class.kvsf.part"));
        EXPECT_EQ(read_document(doc), TEXT);
    }
}

TEST(WriteDocument, AFullDiskLeavesTheOldFileAsItWas) {
    TempDir dir;
    const fs::path folder = dir / "small";
    fs::create_directory(folder);
    // A 64 KiB file system, mounted only in the child's own view of the mounts.
    const int code = in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("kvtest", folder.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return 77;
        }
        const fs::path doc = folder / "class.kvsf";
        write_document(doc, TEXT);
        const std::string before = testsupport::read_bytes(doc);
        if (!failed_with_file_error([&] { write_document(doc, std::string(200 * 1024, 'z')); })) return 1;
        if (testsupport::read_bytes(doc) != before) return 2;
        if (fs::exists(folder / "class.kvsf.part")) return 3;
        return read_document(doc) == TEXT ? 0 : 4;
    });
    if (code == 77) GTEST_SKIP() << "no rights to mount a small file system here";
    EXPECT_EQ(code, 0);
}
