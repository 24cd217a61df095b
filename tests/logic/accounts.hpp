#pragma once
// The accounts the tests act as (numbers with no name in the system's database, their groups given by setpriv), what
// they may read, and a disk without access lists.
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "tests/logic/account_database.hpp"
#include "tests/support/support.hpp"

namespace logictest {

namespace fs = std::filesystem;
using common::Json;

inline constexpr gid_t STAFF = 5110;          // the group whose folder the teachers share
inline constexpr gid_t SECTION_GROUP = 5100;  // a group the colleague is in and the owner is not

inline const Account OWNER{"owner", 5101, 5101, "5110"};
inline const Account COLLEAGUE{"colleague", 5102, 5102, "5110,5100"};
// An account of the colleague's primary group, and of nothing the file lets in.
inline const Account THIRD{"third", 5103, 5102, "5110"};
// An account of a group a file may shut out by its mode, and of nothing else.
inline constexpr gid_t SHUT_GROUP = 5120;
inline const Account MEMBER{"member", 5106, 5106, "5120"};
// An account with no right to any file here.
inline const Account STRANGER{"stranger", 5107, 5107, ""};
inline const Account ROOT{"root", 0, 0, ""};

inline std::vector<std::string> as(const Account& a) {
    return {"/usr/bin/setpriv", "--reuid=" + std::to_string(a.uid), "--regid=" + std::to_string(a.gid),
            *a.groups ? std::string("--groups=") + a.groups : std::string("--clear-groups")};
}

inline std::string command_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += testsupport::shell_quote(w) + " ";
    return line;
}

// A shell `script` run as `a`, with `path` as its $0.
inline testsupport::CommandResult run_as(const Account& a, const std::string& script, const fs::path& path) {
    return testsupport::run_command(command_line(as(a)) + "/bin/sh -c " + testsupport::shell_quote(script) + " " +
                                    testsupport::shell_quote(path.string()));
}

// `a` reaches `path` in its folder but may not read it: the reader's error.
inline void expect_unreadable_by(const Account& a, const fs::path& path) {
    const testsupport::CommandResult r = run_as(a, "test -e \"$0\" || exit 3; exec cat \"$0\" >/dev/null", path);
    ASSERT_NE(r.exit_code, 3) << a.who << " does not even see " << path;
    EXPECT_NE(r.exit_code, 0) << a.who << " read " << path;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

struct Owned {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool operator==(const Owned&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Owned& o) {
    return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}
inline Owned owned(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// The access list `text` set on `path` (its default list for a folder's new files with `kind`
// ACL_TYPE_DEFAULT); the error where the disk refuses it, else 0.
inline int set_access_list(const fs::path& path, const char* text, acl_type_t kind = ACL_TYPE_ACCESS) {
    acl_t acl = ::acl_from_text(text);
    if (!acl) return errno;
    const int rc = ::acl_set_file(path.c_str(), kind, acl);
    const int err = errno;
    ::acl_free(acl);
    return rc == 0 ? 0 : err;
}

inline bool holds(const fs::path& file, const std::string& text) {
    try {
        return docstore::read_document(file) == text;
    } catch (...) {
        return false;
    }
}

// The titles of the boxes that told something.
inline Json titles(const Json& told) {
    Json out = Json::array();
    for (const Json& t : told) {
        const std::string text = t.get<std::string>();
        out.push_back(text.substr(0, text.find('\n')));
    }
    return out;
}

// A disk that keeps owners and modes but no access lists (ramfs), mounted in `at` while it lives;
// `why` tells what this machine lacks where it could not be had.
struct DiskWithoutAccessLists {
    explicit DiskWithoutAccessLists(const fs::path& where) : at(where) {
        fs::create_directory(at);
        const testsupport::CommandResult m =
            testsupport::run_command("timeout 60 mount -t ramfs -o mode=0755 none " + testsupport::shell_quote(at.string()) + " 2>&1");
        if (m.exit_code != 0) {
            why = "no ramfs can be mounted here: " + m.out;
            return;
        }
        mounted = true;
        const fs::path probe = at / "probe";
        testsupport::write_bytes(probe, "");
        if (set_access_list(probe, "u::rw-,u:5102:rw-,g::---,m::rw-,o::---") == 0) why = "ramfs here keeps access lists";
        fs::remove(probe);
    }
    ~DiskWithoutAccessLists() {
        const std::string q = testsupport::shell_quote(at.string());
        if (mounted && testsupport::run_command("timeout 60 umount " + q).exit_code != 0) {
            testsupport::run_command("umount -l " + q);
        }
    }
    DiskWithoutAccessLists(const DiskWithoutAccessLists&) = delete;
    DiskWithoutAccessLists& operator=(const DiskWithoutAccessLists&) = delete;
    fs::path at;
    bool mounted = false;
    std::string why;
};

// `a` may read `path`.
inline bool readable_by(const Account& a, const fs::path& path) {
    return run_as(a, "exec cat \"$0\" >/dev/null", path).exit_code == 0;
}

}  // namespace logictest
