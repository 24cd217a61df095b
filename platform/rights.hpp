#pragma once
// What an account may do with a file, as the kernel judges it: what makes a journal or a copy one that could have
// written the file, and a way on one that account can take.
#include "platform/platform.hpp"

namespace platform {

struct Account {
    uid_t uid = 0;
    std::vector<gid_t> groups;  // the groups known to be its
    bool all_groups = false;    // `groups` are all of them

    // The account that owns the file `made`, with its groups from the system's database alone: a file's own group
    // proves nothing, as any account can have a file given a group through a folder elsewhere, or keep one it left.
    static Account owner_of(const struct stat& made);
};

// Whether `who` may open the file `fd` (`st`) for `access`, as the kernel judges it: the super-user and the owner (who
// may change its rights) always; else a named entry of its access list, the groups' entries or the group's bits, or
// what is left for others, each under the mask. A group not known to be the account's counts only to shut it out.
bool may(const Account& who, int fd, const struct stat& st, Access access);
// The same of the file at `path` (links followed), whether or not this account may open it; false where it is gone.
bool may(const Account& who, const std::filesystem::path& path, Access access);
// Whether the account that made the file `made` may open `file` for `access`: a way on naming it is one it can take.
bool maker_may(const std::filesystem::path& made, const std::filesystem::path& file, Access access);
// The same of the account that made `made` (`made` its status), and the open file `fd` (`st`).
bool maker_may(const struct stat& made, int fd, const struct stat& st, Access access);

}  // namespace platform
