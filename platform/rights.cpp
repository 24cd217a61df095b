#include "platform/rights.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <unistd.h>

#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

// The numbers after `key` on its line of /proc/<pid>/status.
std::vector<unsigned long> numbers_after(std::string_view status, std::string_view key) {
    std::vector<unsigned long> out;
    const std::size_t at = status.find("\n" + std::string(key));
    if (at == std::string_view::npos) return out;
    std::string_view line = status.substr(at + 1 + key.size());
    line = line.substr(0, line.find('\n'));
    for (std::size_t i = 0; i < line.size();) {
        unsigned long n = 0;
        const auto [end, ec] = std::from_chars(line.data() + i, line.data() + line.size(), n);
        if (ec == std::errc()) {
            out.push_back(n);
            i = static_cast<std::size_t>(end - line.data());
        } else {
            ++i;
        }
    }
    return out;
}

// The groups of the account `uid` in the system's database; nothing where it has no entry there.
std::optional<std::vector<gid_t>> database_groups(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 8; ++tries) {
        int n = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return groups;
        }
        groups.resize(static_cast<std::size_t>(std::max(n, static_cast<int>(groups.size()) * 2)));
    }
    return std::vector<gid_t>{found->pw_gid};
}

struct Perms {
    bool read = false, write = false;
    bool allow(Access a) const { return a == Access::Read ? read : write; }
};

Perms of_bits(mode_t bits) { return {(bits & 4) != 0, (bits & 2) != 0}; }

// The kernel's judgement over the file's access list (`acl`, null where it has none beyond its mode).
bool judge(const Account& who, const struct stat& st, acl_t acl, Access access) {
    if (who.uid == 0 || who.uid == st.st_uid) return true;
    enum class Member { Yes, Unknown, No };
    auto member = [&](gid_t g) {
        if (std::find(who.groups.begin(), who.groups.end(), g) != who.groups.end()) return Member::Yes;
        return who.all_groups ? Member::No : Member::Unknown;
    };
    Perms other = of_bits(st.st_mode), mask{true, true};
    std::optional<Perms> named;
    struct Group {
        Member member;
        Perms perms;
    };
    std::vector<Group> groups{{member(st.st_gid), of_bits(st.st_mode >> 3)}};
    if (acl) {
        groups.clear();
        acl_entry_t e = nullptr;
        for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl, at, &e) == 1; at = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            acl_permset_t p = nullptr;
            if (::acl_get_tag_type(e, &tag) != 0 || ::acl_get_permset(e, &p) != 0) return false;
            const Perms perms{::acl_get_perm(p, ACL_READ) == 1, ::acl_get_perm(p, ACL_WRITE) == 1};
            void* q = tag == ACL_USER || tag == ACL_GROUP ? ::acl_get_qualifier(e) : nullptr;
            const id_t id = q ? *static_cast<id_t*>(q) : 0;
            if (q) ::acl_free(q);
            switch (tag) {
                case ACL_USER:
                    if (id == who.uid) named = perms;
                    break;
                case ACL_GROUP_OBJ:
                    groups.push_back({member(st.st_gid), perms});
                    break;
                case ACL_GROUP:
                    groups.push_back({member(static_cast<gid_t>(id)), perms});
                    break;
                case ACL_MASK:
                    mask = perms;
                    break;
                case ACL_OTHER:
                    other = perms;
                    break;
                default:
                    break;
            }
        }
    }
    if (named) return named->allow(access) && mask.allow(access);
    // A group entry of its lets it in where one allows; one that matches but allows nothing shuts it out.
    bool matched = false;
    for (const Group& g : groups) {
        if (g.member == Member::Yes && g.perms.allow(access)) return mask.allow(access);
        matched = matched || g.member == Member::Yes || (g.member == Member::Unknown && !g.perms.allow(access));
    }
    return !matched && other.allow(access);
}

// The file's access list where it says more than its mode; null otherwise (or where it cannot be read).
acl_t extended(acl_t acl) {
    if (acl && ::acl_equiv_mode(acl, nullptr) == 0) {
        ::acl_free(acl);
        return nullptr;
    }
    return acl;
}

}  // namespace

std::optional<Account> Account::of_process(long long pid) {
    const std::string at = "/proc/" + std::to_string(pid) + "/status";
    const Fd fd(::open(at.c_str(), O_RDONLY | O_CLOEXEC));
    const std::optional<std::string> status = fd ? fileio::read_all(fd.get(), 65536, fileio::PastCap::Cut) : std::nullopt;
    if (!status) return std::nullopt;
    const std::string text = "\n" + *status;
    const std::vector<unsigned long> uids = numbers_after(text, "Uid:"), gids = numbers_after(text, "Gid:");
    if (uids.size() < 4 || gids.size() < 4 || text.find("\nGroups:") == std::string::npos) return std::nullopt;
    Account a{static_cast<uid_t>(uids[3]), {static_cast<gid_t>(gids[3])}, true};
    for (const unsigned long g : numbers_after(text, "Groups:")) a.groups.push_back(static_cast<gid_t>(g));
    return a;
}

Account Account::maker_of(const struct stat& made, const struct stat& folder) {
    Account a{made.st_uid, {}, false};
    if (std::optional<std::vector<gid_t>> known = database_groups(made.st_uid)) {
        a.groups = std::move(*known);
        a.all_groups = true;
    }
    const bool folders_group = (folder.st_mode & S_ISGID) && folder.st_gid == made.st_gid;
    if (!folders_group) a.groups.push_back(made.st_gid);
    return a;
}

bool may(const Account& who, int fd, const struct stat& st, Access access) {
    const acl_t acl = extended(::acl_get_fd(fd));
    const bool allowed = judge(who, st, acl, access);
    if (acl) ::acl_free(acl);
    return allowed;
}

bool may(const Account& who, const fs::path& path, Access access) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const acl_t acl = extended(::acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
    const bool allowed = judge(who, st, acl, access);
    if (acl) ::acl_free(acl);
    return allowed;
}

bool maker_may(const fs::path& made, const fs::path& file, Access access) {
    struct stat st {}, folder {};
    const fs::path at = made.parent_path().empty() ? "." : made.parent_path();
    return ::lstat(made.c_str(), &st) == 0 && ::stat(at.c_str(), &folder) == 0 &&
           may(Account::maker_of(st, folder), file, access);
}

}  // namespace platform
