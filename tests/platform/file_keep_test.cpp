// What a write over an existing file keeps, as a computer holds files: owner, group, access
// list, attributes, other hard links, special files, long names and the user's own files
// beside it. Each case is set up with real files and written as the super-user and as an
// ordinary user, in a child process of that user's rights.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "platform/detail.hpp"
#include "platform/platform.hpp"
#include "tests/platform/writes.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// Another user, and groups the ordinary writer is in (SHARED) or not (OTHER_GROUP).
constexpr uid_t ANOTHER_USER = 4243;
constexpr gid_t SHARED = 4242;
constexpr gid_t OTHER_GROUP = 4244;

using writes::KEPT_NEW;
using writes::KEPT_OLD;
using writes::killed_at;
using writes::NOBODY;
using writes::ORDINARY;
using writes::ROOT;
using writes::Writer;

const std::string OLD = "old bytes of the file\n";
const std::string NEW = "new bytes, longer than the old ones, of the file\n";

// The access list as text with numeric ids; "" where the file system has none.
std::string acl_text(const fs::path& p, acl_type_t type = ACL_TYPE_ACCESS) {
    acl_t acl = ::acl_get_file(p.c_str(), type);
    if (!acl) return "";
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string out = text ? text : "?";
    ::acl_free(text);
    ::acl_free(acl);
    return out;
}

void set_acl(const fs::path& p, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
    acl_t acl = ::acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    ASSERT_EQ(::acl_set_file(p.c_str(), type, acl), 0) << p << ": " << std::strerror(errno);
    ::acl_free(acl);
}

std::map<std::string, std::string> xattrs_of(const fs::path& p) {
    std::map<std::string, std::string> out;
    char names[4096];
    ssize_t n = ::listxattr(p.c_str(), names, sizeof names);
    for (ssize_t at = 0; n > 0 && at < n;) {
        std::string name(names + at);
        at += static_cast<ssize_t>(name.size()) + 1;
        char value[4096];
        ssize_t v = ::getxattr(p.c_str(), name.c_str(), value, sizeof value);
        out[name] = v < 0 ? "?" : std::string(value, static_cast<std::size_t>(v));
    }
    return out;
}

// Everything compared before and after a write, of the file a path names.
struct Look {
    std::string type;
    std::string link;  // what the given path links to, "" when it is no link
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t rdev = 0;
    nlink_t links = 0;
    std::string acl;
    std::map<std::string, std::string> xattrs;
    bool operator==(const Look&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Look& l) {
    os << l.type << " link=" << l.link << " mode=" << std::oct << l.mode << std::dec << " owner=" << l.uid << ":"
       << l.gid << " rdev=" << l.rdev << " links=" << l.links << " acl=" << l.acl << " xattrs={";
    for (const auto& [k, v] : l.xattrs) os << k << "=" << v << ";";
    return os << "}";
}

Look look(const fs::path& given) {
    Look l;
    struct stat st {};
    if (::stat(given.c_str(), &st) != 0) return l;
    l.type = S_ISREG(st.st_mode) ? "file" : S_ISCHR(st.st_mode) ? "char device" : S_ISFIFO(st.st_mode) ? "fifo"
           : S_ISSOCK(st.st_mode) ? "socket" : "other";
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(given, ec))) l.link = fs::read_symlink(given, ec).string();
    l.mode = st.st_mode & 07777;
    l.uid = st.st_uid;
    l.gid = st.st_gid;
    l.rdev = st.st_rdev;
    l.links = st.st_nlink;
    if (S_ISREG(st.st_mode)) {
        l.acl = acl_text(given);
        l.xattrs = xattrs_of(given);
    }
    return l;
}

ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

void own(const fs::path& p, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p; }

void make_file(const fs::path& p, const Writer& w, mode_t mode, const std::string& bytes = OLD) {
    testsupport::write_bytes(p, bytes);
    own(p, w.uid, w.gid);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// A case: `make` sets up files in `folder` (already the writer's) and answers the path given
// to the write; a second hard link, when there is one, is at folder / "other name".
enum class Needs { Nothing, Acl, Xattr, Stick, Immutable };
enum class Way { Renamed, SameFile };
// Whose syncs fail with EIO while the writer runs, as on a drive that cannot make a name last.
enum class FailingSync { None, FilesFolder };
struct Case {
    const char* name;
    Needs needs;
    std::function<fs::path(const fs::path& folder, const Writer& w)> make;
    // The answer: "" when written, else the error's text with "{}" for the given path.
    std::string answer;
    bool written;
    Way as_root, as_ordinary;
    std::size_t size_limit = 0;
    std::string data = NEW;
    // The answer to the ordinary writer, where it differs.
    std::optional<std::string> ordinary_answer = std::nullopt;
    FailingSync failing_sync = FailingSync::None;
};

// The folder whose syncs fail in a writer's child.
fs::path g_failing_sync;

// Runs replace_file in a child with the writer's rights (the ordinary one also in SHARED),
// SIGXFSZ ignored as the program does, TMPDIR at `tmpdir`, every sync of `failing_sync` failing;
// answers its error text or "".
std::string write_as(const Writer& w, const fs::path& given, const std::string& data, std::size_t limit,
                     const fs::path& tmpdir, const fs::path& failing_sync = {}) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // A write that waits for ever fails the test, not the suite.
        ::alarm(60);
        std::signal(SIGXFSZ, SIG_IGN);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        if (!failing_sync.empty()) {
            g_failing_sync = failing_sync;
            platform::detail::set_folder_sync_hook([](const char* folder) { return fs::path(folder) == g_failing_sync ? EIO : 0; });
        }
        const gid_t groups[] = {SHARED};
        if (w.uid != 0 && (::setgroups(1, groups) != 0 || ::setgid(w.gid) != 0 || ::setuid(w.uid) != 0)) ::_exit(3);
        if (limit != 0) {
            const rlimit lim{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(4);
        }
        std::string answer;
        try {
            platform::replace_file(given, data, true);
        } catch (const std::exception& e) {
            answer = common::error_text(e);
        }
        ssize_t n = ::write(out[1], answer.data(), answer.size());
        ::_exit(n == static_cast<ssize_t>(answer.size()) ? 0 : 5);
    }
    ::close(out[1]);
    const std::string answer = testsupport::read_to_end(out[0]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return "the writer ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "the writer failed, code " + std::to_string(WEXITSTATUS(status));
    return answer;
}

// Whether the file system of `folder` keeps named access-list entries and user attributes.
bool acl_supported(const fs::path& folder) {
    const fs::path probe = folder / "probe";
    testsupport::write_bytes(probe, "");
    acl_t acl = ::acl_from_text("u::rw-,u:4243:r--,g::---,m::r--,o::---");
    const bool ok = acl && ::acl_set_file(probe.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    if (acl) ::acl_free(acl);
    fs::remove(probe);
    return ok;
}
bool xattr_supported(const fs::path& folder) {
    const fs::path probe = folder / "probe";
    testsupport::write_bytes(probe, "");
    const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return ok;
}

// Makes `folder` immutable, or no longer so; false where its file system keeps no such flag.
bool set_immutable(const fs::path& folder, bool on) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    set = set && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return set;
}
bool immutable_supported(const fs::path& folder) {
    const fs::path probe = folder / "probe";
    fs::create_directory(probe);
    const bool ok = set_immutable(probe, true);
    set_immutable(probe, false);
    fs::remove(probe);
    return ok;
}

// The answer with "{}" for the given path.
std::string with_path(std::string answer, const fs::path& given) {
    if (auto at = answer.find("{}"); at != std::string::npos) answer.replace(at, 2, given.string());
    return answer;
}

TEST(ReplaceFile, KeepsWhatTheFileCarriesAsTheSuperUserAndAsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to set up files of other users and devices";
    const std::string too_large = "[Errno 27] File too large: '{}'";
    const std::string no_device = "[Errno 6] No such device or address: '{}'";
    const writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
    // A file written in place for its second name.
    auto two_names = [](const fs::path& folder, const Writer& w) {
        make_file(folder / "Class.kvsf", w, 0644);
        fs::create_hard_link(folder / "Class.kvsf", folder / "other name");
        return folder / "Class.kvsf";
    };
    const Case cases[] = {
        {"another user's group-writable file in a shared folder", Needs::Nothing,
         [](const fs::path& folder, const Writer&) {
             own(folder, ANOTHER_USER, SHARED);
             ::chmod(folder.c_str(), 0770);
             make_file(folder / "Class.kvsf", {"", ANOTHER_USER, SHARED}, 0660);
             return folder / "Class.kvsf";
         },
         "", true, Way::Renamed, Way::SameFile},
        {"a file of another group in a set-group folder", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             own(folder, w.uid, SHARED);
             ::chmod(folder.c_str(), 02775);
             make_file(folder / "Class.kvsf", {"", w.uid, OTHER_GROUP}, 0664);
             return folder / "Class.kvsf";
         },
         "", true, Way::Renamed, Way::SameFile},
        // Attributes stay with the file itself: written in place, where it keeps them (a new file a folder's default
        // access list gives more is not the one that replaces it).
        {"a named access-list entry", Needs::Acl,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Report.xlsx", w, 0640);
             set_acl(folder / "Report.xlsx", "u::rw-,u:4243:rw-,g::r--,m::rw-,o::---");
             return folder / "Report.xlsx";
         },
         "", true, Way::SameFile, Way::SameFile},
        {"a folder's default access list", Needs::Acl,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "config.json", w, 0600);
             set_acl(folder, "u::rwx,u:4243:r--,g::r-x,m::r-x,o::---", ACL_TYPE_DEFAULT);
             return folder / "config.json";
         },
         "", true, Way::SameFile, Way::SameFile},
        {"a user attribute", Needs::Xattr,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Class.kvsf", w, 0644);
             ::setxattr((folder / "Class.kvsf").c_str(), "user.note", "kept", 4, 0);
             return folder / "Class.kvsf";
         },
         "", true, Way::SameFile, Way::SameFile},
        {"a second hard link", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Class.kvsf", w, 0644);
             fs::create_hard_link(folder / "Class.kvsf", folder / "other name");
             return folder / "Class.kvsf";
         },
         "", true, Way::SameFile, Way::SameFile},
        {"a device node", Needs::Nothing,
         [](const fs::path& folder, const Writer&) {
             // The null device's numbers, in the test's own folder.
             ::mknod((folder / "config.json").c_str(), S_IFCHR, ::makedev(1, 3));
             ::chmod((folder / "config.json").c_str(), 0666);
             return folder / "config.json";
         },
         "", false, Way::SameFile, Way::SameFile},
        {"a link to a device node", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             ::mknod((folder / "null").c_str(), S_IFCHR, ::makedev(1, 3));
             ::chmod((folder / "null").c_str(), 0666);
             fs::create_symlink("null", folder / "config.json");
             own(folder / "config.json", w.uid, w.gid);
             return folder / "config.json";
         },
         "", false, Way::SameFile, Way::SameFile},
        {"a FIFO", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             ::mkfifo((folder / "Report.xlsx").c_str(), 0600);
             own(folder / "Report.xlsx", w.uid, w.gid);
             return folder / "Report.xlsx";
         },
         no_device, false, Way::SameFile, Way::SameFile},
        {"a socket", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, (folder / "Report.xlsx").c_str(), sizeof addr.sun_path - 1);
             EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
             ::close(s);
             own(folder / "Report.xlsx", w.uid, w.gid);
             return folder / "Report.xlsx";
         },
         no_device, false, Way::SameFile, Way::SameFile},
        {"a name of 251 bytes", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             const fs::path p = folder / (std::string(246, 'n') + ".kvsf");
             make_file(p, w, 0644);
             return p;
         },
         "", true, Way::Renamed, Way::Renamed},
        {"the user's own file named like a temporary one, an hour old", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Register.xls", w, 0644);
             const fs::path mine = folder / "Register.xls.20250601.part";
             make_file(mine, w, 0644, "the teacher's own");
             const timespec hour_ago{::time(nullptr) - 3600, 0};
             const timespec times[2] = {hour_ago, hour_ago};
             ::utimensat(AT_FDCWD, mine.c_str(), times, 0);
             return folder / "Register.xls";
         },
         "", true, Way::Renamed, Way::Renamed},
        // No temporary, journal or lock file can be made there: the save is refused, nothing written.
        {"a folder the writer may not add to", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Class.kvsf", w, 0644);
             ::chmod(folder.c_str(), 0555);
             return folder / "Class.kvsf";
         },
         "", true, Way::Renamed, Way::SameFile, 0, NEW, "[Errno 13] Permission denied: '{}'"},
        {"another user's file everyone may write, in a folder of theirs", Needs::Nothing,
         [](const fs::path& folder, const Writer&) {
             own(folder, ANOTHER_USER, ANOTHER_USER);
             make_file(folder / "Class.kvsf", {"", ANOTHER_USER, ANOTHER_USER}, 0666);
             return folder / "Class.kvsf";
         },
         "", true, Way::Renamed, Way::SameFile, 0, NEW, "[Errno 13] Permission denied: '{}'"},
        // Not even the super-user adds to it: the folder's own refusal is the cause.
        {"an immutable folder", Needs::Immutable,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Class.kvsf", w, 0644);
             set_immutable(folder, true);
             return folder / "Class.kvsf";
         },
         "[Errno 1] Operation not permitted: '{}'", false, Way::SameFile, Way::SameFile},
        {"a file-size limit", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Report.xlsx", w, 0644);
             return folder / "Report.xlsx";
         },
         too_large, false, Way::SameFile, Way::SameFile, 8192, std::string(20000, 'x')},
        {"a failure in the middle of a write in place", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Class.kvsf", w, 0644, std::string(4000, 'o'));
             fs::create_hard_link(folder / "Class.kvsf", folder / "other name");
             return folder / "Class.kvsf";
         },
         too_large, false, Way::SameFile, Way::SameFile, 8192, std::string(20000, 'x')},
        // No file is emptied under a journal whose name a power cut could take away.
        {"a failed sync of the folder the journal is named in", Needs::Nothing, two_names,
         "[Errno 5] Input/output error: '{}'", false, Way::SameFile, Way::SameFile, 0, NEW, std::nullopt,
         FailingSync::FilesFolder},
        // The new file is in place, but its name may not last: the save is not said to be done.
        {"a failed sync of the folder after a rename", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Class.kvsf", w, 0644);
             return folder / "Class.kvsf";
         },
         "[Errno 5] Input/output error: '{}'", true, Way::Renamed, Way::Renamed, 0, NEW, std::nullopt,
         FailingSync::FilesFolder},
        // Its files are all the mounter's; a rename cannot give a new one that owner, and the
        // stick names nothing without a risk of replacing another file.
        {"the super-user's file on an exFAT stick through FUSE that everyone may write", Needs::Stick,
         [&stick](const fs::path& folder, const Writer&) {
             const fs::path place = stick.mount / folder.filename();
             fs::create_directory(place);
             testsupport::write_bytes(place / "Class.kvsf", OLD);
             return place / "Class.kvsf";
         },
         "", true, Way::Renamed, Way::SameFile},
    };
    testsupport::TempDir dir;
    const bool acl = acl_supported(dir.path()), xattr = xattr_supported(dir.path()), immutable = immutable_supported(dir.path());
    std::vector<std::string> unchecked;
    std::string no_stick;
    int n = 0;
    for (const Case& c : cases) {
        if ((c.needs == Needs::Acl && !acl) || (c.needs == Needs::Xattr && !xattr) ||
            (c.needs == Needs::Immutable && !immutable)) {
            unchecked.push_back(c.name);
            continue;
        }
        if (c.needs == Needs::Stick && !stick.mounted) {
            no_stick = c.name;
            continue;
        }
        for (const Writer* w : {&ROOT, &ORDINARY}) {
            SCOPED_TRACE(std::string(c.name) + ", written by " + w->name);
            const fs::path folder = dir / ("case" + std::to_string(++n)), tmpdir = dir / ("tmp" + std::to_string(n));
            fs::create_directory(folder);
            fs::create_directory(tmpdir);
            own(folder, w->uid, w->gid);
            own(tmpdir, w->uid, w->gid);
            // The ordinary writer reaches the case's folder, as a user reaches a shared one.
            ::chmod(dir.path().c_str(), 0755);
            const fs::path given = c.make(folder, *w);
            const fs::path other = folder / "other name";
            const bool linked = fs::exists(other);
            const Look before = look(given);
            const std::string old_bytes = before.type == "file" ? testsupport::read_bytes(given) : "";
            const ino_t old_inode = inode(given);
            const fs::path place = given.parent_path();
            const std::set<std::string> names = names_in(place);
            ASSERT_FALSE(before.type.empty()) << "the case's file was not made";

            const fs::path failing_sync = c.failing_sync == FailingSync::FilesFolder ? folder : fs::path();
            const std::string answer = write_as(*w, given, c.data, c.size_limit, tmpdir, failing_sync);
            const bool refused = w == &ORDINARY && c.ordinary_answer;

            EXPECT_EQ(answer, with_path(refused ? *c.ordinary_answer : c.answer, given));
            EXPECT_EQ(look(given), before);
            EXPECT_EQ(inode(given) == old_inode, (w == &ROOT ? c.as_root : c.as_ordinary) == Way::SameFile);
            if (before.type == "file") {
                EXPECT_EQ(testsupport::read_bytes(given), c.written && !refused ? c.data : old_bytes);
                if (linked) {
                    EXPECT_EQ(testsupport::read_bytes(other), testsupport::read_bytes(given));
                }
            }
            ::chmod(folder.c_str(), 0755);
            if (c.needs == Needs::Immutable) set_immutable(folder, false);
            EXPECT_EQ(names_in(place), names);
            EXPECT_TRUE(fs::is_empty(tmpdir)) << "left in the temporary folder";
        }
    }
    if (!no_stick.empty()) GTEST_SKIP() << "not checked: " << no_stick << " (" << stick.why << ")";
    if (!unchecked.empty()) {
        std::string list;
        for (const auto& u : unchecked) list += (list.empty() ? "" : "; ") + u;
        GTEST_SKIP() << "the temporary folder's file system keeps no access lists, user attributes or immutable "
                        "flag; not checked: "
                     << list;
    }
}

}  // namespace


TEST(ReplaceFile, TwoWritersAndAReaderOfOnePathNeverMeetABrokenFile) {
    static std::atomic<int> in_place{0};
    platform::detail::set_write_step_hook([](const char* step) {
        if (std::string_view(step) == "journal written") ++in_place;
    });
    for (bool linked : {false, true}) {
        // A race of a stat with another writer's rename is rare: many small renames find it.
        const std::string a(linked ? 200000 : 4000, 'a'), b(linked ? 300000 : 6000, 'b');
        const int writes = linked ? 40 : 5000;
        SCOPED_TRACE(linked ? "a file with a second name, written in place" : "a file with one name, renamed");
        testsupport::TempDir dir;
        const fs::path file = dir / "Class.kvsf";
        testsupport::write_bytes(file, a);
        if (linked) fs::create_hard_link(file, dir / "other name");
        in_place = 0;
        std::atomic<int> writers{2};
        std::atomic<int> broken{0}, reads{0};
        auto writer = [&](const std::string& bytes) {
            for (int i = 0; i < writes; ++i) platform::replace_file(file, bytes, false);
            --writers;
        };
        std::thread one(writer, a), two(writer, b);
        while (writers > 0) {
            const std::string got = platform::read_file(file, 1 << 20);
            ++reads;
            if (got != a && got != b) ++broken;
        }
        one.join();
        two.join();
        EXPECT_EQ(broken, 0) << "of " << reads << " reads";
        if (linked) {
            EXPECT_EQ(in_place, 2 * writes);
            EXPECT_EQ(testsupport::read_bytes(dir / "other name"), testsupport::read_bytes(file));
        } else {
            EXPECT_EQ(in_place, 0) << "a write went in place though a rename lost nothing";
        }
        EXPECT_FALSE(fs::exists(platform::journal_path(file)));
    }
    platform::detail::set_write_step_hook(nullptr);
}

TEST(ReplaceFile, AFileOnAStickWithoutOwnersOrAccessListsIsRenamedOver) {
    const writes::LoopDisk stick(writes::LoopDisk::Kind::Exfat);
    if (!stick.mounted) GTEST_SKIP() << "no exFAT stick to write on: " << stick.why;
    static std::atomic<int> in_place{0};
    platform::detail::set_write_step_hook([](const char* step) {
        if (std::string_view(step) == "journal written") ++in_place;
    });
    const fs::path file = stick.mount / "Kinder A.kvsf";
    testsupport::write_bytes(file, OLD);
    platform::replace_file(file, NEW, true);
    platform::detail::set_write_step_hook(nullptr);
    EXPECT_EQ(in_place, 0) << "written in place, though a rename loses nothing there";
    EXPECT_EQ(testsupport::read_bytes(file), NEW);
    EXPECT_EQ(names_in(stick.mount), std::set<std::string>{"Kinder A.kvsf"});
}
