// What a write over an existing file keeps, as a computer holds files: owner, group, access
// list, attributes, other hard links, special files, long names and the user's own files
// beside it. Each case is set up with real files and written as the super-user and as an
// ordinary user, in a child process of that user's rights.
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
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
#include "platform/platform.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// Another user, and groups the ordinary writer is in (SHARED) or not (OTHER_GROUP).
constexpr uid_t ANOTHER_USER = 4243;
constexpr gid_t SHARED = 4242;
constexpr gid_t OTHER_GROUP = 4244;
constexpr uid_t NOBODY = 65534;

struct Writer {
    const char* name;
    uid_t uid;
    gid_t gid;
};
const Writer ROOT{"root", 0, 0};
const Writer ORDINARY{"nobody", NOBODY, NOBODY};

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
enum class Needs { Nothing, Acl, Xattr };
enum class Way { Renamed, SameFile };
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
};

// Runs replace_file in a child with the writer's rights (the ordinary one also in SHARED),
// SIGXFSZ ignored as the program does and TMPDIR at `tmpdir`; answers its error text or "".
std::string write_as(const Writer& w, const fs::path& given, const std::string& data, std::size_t limit,
                     const fs::path& tmpdir) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // A write that waits for ever fails the test, not the suite.
        ::alarm(60);
        std::signal(SIGXFSZ, SIG_IGN);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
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
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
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

std::string with_path(std::string answer, const fs::path& given) {
    if (auto at = answer.find("{}"); at != std::string::npos) answer.replace(at, 2, given.string());
    return answer;
}

TEST(ReplaceFile, KeepsWhatTheFileCarriesAsTheSuperUserAndAsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to set up files of other users and devices";
    const std::string too_large = "[Errno 27] File too large: '{}'";
    const std::string no_device = "[Errno 6] No such device or address: '{}'";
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
        {"a named access-list entry", Needs::Acl,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Report.xlsx", w, 0640);
             set_acl(folder / "Report.xlsx", "u::rw-,u:4243:rw-,g::r--,m::rw-,o::---");
             return folder / "Report.xlsx";
         },
         "", true, Way::Renamed, Way::Renamed},
        {"a folder's default access list", Needs::Acl,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "config.json", w, 0600);
             set_acl(folder, "u::rwx,u:4243:r--,g::r-x,m::r-x,o::---", ACL_TYPE_DEFAULT);
             return folder / "config.json";
         },
         "", true, Way::Renamed, Way::Renamed},
        {"a user attribute", Needs::Xattr,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Class.kvsf", w, 0644);
             ::setxattr((folder / "Class.kvsf").c_str(), "user.note", "kept", 4, 0);
             return folder / "Class.kvsf";
         },
         "", true, Way::Renamed, Way::Renamed},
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
        {"a folder the writer may not add to", Needs::Nothing,
         [](const fs::path& folder, const Writer& w) {
             make_file(folder / "Class.kvsf", w, 0644);
             ::chmod(folder.c_str(), 0555);
             return folder / "Class.kvsf";
         },
         "", true, Way::Renamed, Way::SameFile},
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
    };
    testsupport::TempDir dir;
    const bool acl = acl_supported(dir.path()), xattr = xattr_supported(dir.path());
    std::vector<std::string> unchecked;
    int n = 0;
    for (const Case& c : cases) {
        if ((c.needs == Needs::Acl && !acl) || (c.needs == Needs::Xattr && !xattr)) {
            unchecked.push_back(c.name);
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
            const std::set<std::string> names = names_in(folder);
            ASSERT_FALSE(before.type.empty()) << "the case's file was not made";

            const std::string answer = write_as(*w, given, c.data, c.size_limit, tmpdir);

            EXPECT_EQ(answer, with_path(c.answer, given));
            EXPECT_EQ(look(given), before);
            EXPECT_EQ(inode(given) == old_inode, (w == &ROOT ? c.as_root : c.as_ordinary) == Way::SameFile);
            if (before.type == "file") {
                EXPECT_EQ(testsupport::read_bytes(given), c.written ? c.data : old_bytes);
                if (linked) {
                    EXPECT_EQ(testsupport::read_bytes(other), testsupport::read_bytes(given));
                }
            }
            ::chmod(folder.c_str(), 0755);
            EXPECT_EQ(names_in(folder), names);
            EXPECT_TRUE(fs::is_empty(tmpdir)) << "left in the temporary folder";
        }
    }
    if (!unchecked.empty()) {
        std::string list;
        for (const auto& u : unchecked) list += (list.empty() ? "" : "; ") + u;
        GTEST_SKIP() << "the temporary folder's file system keeps no access lists or user attributes; not checked: "
                     << list;
    }
}

}  // namespace
