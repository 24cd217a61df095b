// What a cut save's class is given beside its file: a copy of its own, with the file's rights.
#include "platform/journal_form.hpp"

#include <cerrno>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace platform {

using namespace journal;
using fileio::fail;

namespace {

// The names "<stem> (before a save cut short[ N])<ext>" beside `file`, in order, until `each` answers false.
template <class Each>
void each_copy_name(const fs::path& file, Each each) {
    // The copy's name is the stem, then COPY_MARK, then an optional number, then ")" and the
    // extension, so the extension stays last and the copy still opens as the same kind of file.
    const std::string stem = file.stem().string(), ext = file.extension().string();
    // At most 99 names are offered: the first carries no number, the second " 2", and so on up to
    // " 99".
    for (int n = 1; n < 100; ++n) {
        const std::string number = n == 1 ? std::string() : " " + std::to_string(n);
        if (!each(file.parent_path() / (stem + std::string(COPY_MARK) + number + ")" + ext))) return;
    }
}

}  // namespace

namespace journal {

// Gives the copy `to` the owner, group and mode in `st` and the access list of `from`, as far as
// this account may. Execute rights are never carried.
void carry_rights(int to, int from, const struct stat& st) {
    const bool owner = ::fchown(to, st.st_uid, st.st_gid) == 0;
    // Where the owner cannot be changed, the group alone is tried. Where the group cannot be
    // carried either, the mode keeps the owner's and others' bits but drops the group's (0606), so
    // the copy's present group gains nothing.
    const bool group = owner || ::fchown(to, static_cast<uid_t>(-1), st.st_gid) == 0;
    ::fchmod(to, st.st_mode & (group ? 0666 : 0606));
    // With no list to read, the copy keeps only its mode.
    acl_t acl = ::acl_get_fd(from);
    if (!acl) return;
    bool masked = false, group_reads = false, group_writes = false;
    acl_entry_t e = nullptr;
    for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl, at, &e) == 1; at = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t p = nullptr;
        if (::acl_get_tag_type(e, &tag) != 0 || ::acl_get_permset(e, &p) != 0) continue;
        ::acl_delete_perm(p, ACL_EXECUTE);
        masked = masked || tag == ACL_MASK;
        // The group-owner entry would now grant the copy's present group, so its rights are
        // remembered for the original group and cleared here.
        if (tag == ACL_GROUP_OBJ && !group) {
            group_reads = ::acl_get_perm(p, ACL_READ) == 1;
            group_writes = ::acl_get_perm(p, ACL_WRITE) == 1;
            ::acl_clear_perms(p);
        }
    }
    // Appends one named entry; where any step fails, that entry is left out and the rest goes on.
    auto add = [&](acl_tag_t kind, id_t who, bool read, bool write) {
        acl_entry_t n = nullptr;
        acl_permset_t p = nullptr;
        if (::acl_create_entry(&acl, &n) != 0 || ::acl_set_tag_type(n, kind) != 0 || ::acl_set_qualifier(n, &who) != 0 ||
            ::acl_get_permset(n, &p) != 0) return;
        ::acl_clear_perms(p);
        if (read) ::acl_add_perm(p, ACL_READ);
        if (write) ::acl_add_perm(p, ACL_WRITE);
    };
    // A list that says no more than the mode is set as it is, so that it needs no mask.
    const bool minimal = owner && group && ::acl_equiv_mode(acl, nullptr) == 0;
    // The original group, which could not own the copy, gets by name what its group-owner entry
    // granted.
    if (!group) add(ACL_GROUP, st.st_gid, group_reads, group_writes);
    // The original owner, who could not be made owner, keeps read and write by name.
    if (!owner) add(ACL_USER, st.st_uid, true, true);
    // A list beyond the mode needs a mask: one already there is kept, otherwise one is computed.
    // Where none can be had, the list is not set and the copy keeps only its mode.
    if (minimal || masked || ::acl_calc_mask(&acl) == 0) ::acl_set_fd(to, acl);
    ::acl_free(acl);
}

// The first copy name that holds exactly `bytes`, and, given `since`, was made no earlier than its
// modification time. An empty path means none.
fs::path copy_holding(const fs::path& file, std::string_view bytes, const struct stat* since) {
    fs::path found;
    each_copy_name(file, [&](const fs::path& name) {
        const Fd there = open_here(name);
        struct stat st {};
        // Names are given in order, so a missing one ends the walk. A name that is there but
        // cannot be opened or read is passed over.
        if (!there || ::fstat(there.get(), &st) != 0) return errno != ENOENT;
        // Uses the birth time where the file system reports one, else the change time.
        const timespec made = birth_of(there.get()).value_or(st.st_ctim);
        const bool after = !since || made.tv_sec > since->st_mtim.tv_sec ||
                           (made.tv_sec == since->st_mtim.tv_sec && made.tv_nsec >= since->st_mtim.tv_nsec);
        const bool sized = static_cast<std::size_t>(st.st_size) == bytes.size();
        // Read with a cap one past the expected size, so a file that grew since its stat fails
        // rather than matching.
        const std::optional<std::string> held = after && sized ? fileio::read_all(there.get(), bytes.size() + 1) : std::nullopt;
        if (held && *held == bytes) found = name;
        return found.empty();
    });
    return found;
}

// Returns the name of a copy holding `bytes`, making one at the first free name where none holds
// them yet.
fs::path give_copy(const fs::path& file, std::string_view bytes, int journal, const struct stat& st) {
    // One that holds these bytes already is the same copy: an outcome told again gives no second one.
    fs::path given = copy_holding(file, bytes, nullptr);
    each_copy_name(file, [&](const fs::path& name) {
        if (!given.empty()) return false;
        try {
            make_whole(name, bytes, {.mode = 0600, .fit = [&](int fd, const fs::path&, bool written) {
                                         if (!written) carry_rights(fd, journal, st);
                                         return true;
                                     }});
            given = name;
        } catch (const fs::filesystem_error& e) {
            // A taken name (EEXIST) moves on to the next. Any other failure ends the walk with an
            // error naming that copy.
            if (e.code().value() != EEXIST) throw fs::filesystem_error("cannot keep the file as it was", name, e.code());
        }
        return given.empty();
    });
    // All 99 names were taken by other bytes.
    if (given.empty()) fail("cannot keep the file as it was", file, EEXIST);
    return given;
}

}  // namespace journal

// Reverses each_copy_name: from a copy's name, gives the name of its file, or nothing where the
// name is not a copy's.
std::optional<fs::path> file_of_copy(const fs::path& copy) {
    const std::string stem = copy.stem().string();
    const std::size_t at = stem.rfind(COPY_MARK);
    // The last mark counts. There must be a stem before it, and the stem must end with ")".
    if (at == std::string::npos || at == 0 || stem.back() != ')') return std::nullopt;
    const std::string_view number = std::string_view(stem).substr(at + COPY_MARK.size(), stem.size() - 1 - at - COPY_MARK.size());
    // Between the mark and ")" there must be nothing, or a space and digits. So "a" + mark + "
    // 12)" + ".txt" gives "a.txt". " 1" and leading zeros pass too, though each_copy_name makes
    // neither.
    if (!number.empty() && (number.front() != ' ' || number.size() < 2 ||
                            number.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
        return std::nullopt;
    }
    return copy.parent_path() / (stem.substr(0, at) + copy.extension().string());
}

}  // namespace platform
