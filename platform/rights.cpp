#include "platform/rights.hpp"

#include <algorithm>

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>

#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

// The groups of the account `uid` in the system's database; nothing where it has no entry there.
std::optional<std::vector<gid_t>> database_groups(uid_t uid) {
    struct passwd pw {}, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    std::vector<gid_t> groups(1024);
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &n) < 0) return std::vector<gid_t>{found->pw_gid};
    groups.resize(static_cast<std::size_t>(n));
    return groups;
}

// Whether the bits of a mode's class or of an access list's entry (read 4, write 2) allow `access`.
bool allows(mode_t bits, Access access) { return (bits & (access == Access::Read ? 4 : 2)) != 0; }

// The kernel's judgement over the file's mode and access list (`acl`, null where it says no more than the mode).
bool judge(const Account& who, const struct stat& st, acl_t acl, Access access) {
    if (who.uid == 0 || who.uid == st.st_uid) return true;
    enum class Member { Yes, Unknown, No };
    auto member = [&](gid_t g) {
        if (std::ranges::find(who.groups, g) != who.groups.end()) return Member::Yes;
        return who.all_groups ? Member::No : Member::Unknown;
    };
    mode_t other = st.st_mode, mask = 06;
    std::optional<mode_t> named;
    std::vector<std::pair<Member, mode_t>> groups{{member(st.st_gid), st.st_mode >> 3}};
    acl_entry_t e = nullptr;
    for (int at = ACL_FIRST_ENTRY; acl && ::acl_get_entry(acl, at, &e) == 1; at = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t p = nullptr;
        if (::acl_get_tag_type(e, &tag) != 0 || ::acl_get_permset(e, &p) != 0) return false;
        const mode_t perms = (::acl_get_perm(p, ACL_READ) == 1 ? 4 : 0) | (::acl_get_perm(p, ACL_WRITE) == 1 ? 2 : 0);
        void* q = tag == ACL_USER || tag == ACL_GROUP ? ::acl_get_qualifier(e) : nullptr;
        const id_t id = q ? *static_cast<id_t*>(q) : 0;
        if (q) ::acl_free(q);
        if (tag == ACL_USER && id == who.uid) named = perms;
        if (tag == ACL_GROUP_OBJ) groups.front().second = perms;
        if (tag == ACL_GROUP) groups.emplace_back(member(static_cast<gid_t>(id)), perms);
        if (tag == ACL_MASK) mask = perms;
        if (tag == ACL_OTHER) other = perms;
    }
    if (named) return allows(*named, access) && allows(mask, access);
    // A group entry of its lets it in where one allows; one that matches but allows nothing shuts it out.
    bool matched = false;
    for (const auto& [m, perms] : groups) {
        if (m == Member::Yes && allows(perms, access)) return allows(mask, access);
        matched = matched || m == Member::Yes || (m == Member::Unknown && !allows(perms, access));
    }
    return !matched && allows(other, access);
}

bool judged(const Account& who, const struct stat& st, acl_t acl, Access access) {
    const bool extended = acl && ::acl_equiv_mode(acl, nullptr) != 0;
    const bool allowed = judge(who, st, extended ? acl : nullptr, access);
    if (acl) ::acl_free(acl);
    return allowed;
}

}  // namespace

Account Account::owner_of(const struct stat& made) {
    const std::optional<std::vector<gid_t>> known = database_groups(made.st_uid);
    return {made.st_uid, known.value_or(std::vector<gid_t>{}), known.has_value()};
}

bool may(const Account& who, int fd, const struct stat& st, Access access) {
    return judged(who, st, ::acl_get_fd(fd), access);
}

bool may(const Account& who, const fs::path& path, Access access) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && judged(who, st, ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS), access);
}

bool maker_may(const fs::path& made, const fs::path& file, Access access) {
    struct stat st {};
    return ::lstat(made.c_str(), &st) == 0 && may(Account::owner_of(st), file, access);
}

bool maker_may(const struct stat& made, int fd, const struct stat& st, Access access) {
    return may(Account::owner_of(made), fd, st, access);
}

}  // namespace platform
