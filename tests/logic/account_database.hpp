#pragma once
// An account the tests act as, and the system's account database as one process sees it.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "tests/support/support.hpp"

namespace logictest {

struct Account {
    const char* who;
    uid_t uid;
    gid_t gid;           // primary group
    const char* groups;  // supplementary groups, as setpriv takes them
};

// The system's account database as one process sees it, with rows for `named` (each account and its groups) added: for
// a process that judges what those accounts may do by the database, as the system's own tools read it.
struct AccountDatabase {
    AccountDatabase(const std::filesystem::path& dir, const std::vector<Account>& named) : passwd(dir / "passwd"), group(dir / "group") {
        std::string users = testsupport::read_bytes("/etc/passwd"), groups = testsupport::read_bytes("/etc/group");
        std::map<gid_t, std::string> members;
        for (const Account& a : named) {
            users += std::string(a.who) + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.gid) +
                     "::/nonexistent:/usr/sbin/nologin\n";
            members[a.gid];
            for (std::string_view rest = a.groups; !rest.empty();) {
                const std::size_t comma = rest.find(',');
                const gid_t g = static_cast<gid_t>(std::stoul(std::string(rest.substr(0, comma))));
                std::string& m = members[g];
                m += (m.empty() ? "" : ",") + std::string(a.who);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
        for (const auto& [g, m] : members) groups += "g" + std::to_string(g) + ":x:" + std::to_string(g) + ":" + m + "\n";
        testsupport::write_bytes(passwd, users);
        testsupport::write_bytes(group, groups);
    }
    // `runner` started with this database in place of the system's, in a mount namespace of its own.
    std::vector<std::string> runner(const std::vector<std::string>& then) const {
        std::vector<std::string> words{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                       "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/group && shift 2 && "
                                       "exec \"$@\"",
                                       "sh", passwd.string(), group.string()};
        words.insert(words.end(), then.begin(), then.end());
        return words;
    }
    std::filesystem::path passwd, group;
};

}  // namespace logictest
