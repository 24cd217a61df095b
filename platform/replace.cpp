// Whole writes: a new file renamed over the old one wherever that loses nothing the old one
// carried, else a write in place.
#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/journal.hpp"
#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::fail;
using fileio::Fd;

// Moves the finished temporary file `fd` over `target`, or removes it and throws. Locked before it
// is named, so a holder of the file never lets it go; with `held`, the lock stays there.
// A caller that tidies more than this write's own leftovers passes no `suffix`, to read the folder
// once.
void move_into_place(Fd fd, const fs::path& tmp, const fs::path& target, bool sync, std::string_view suffix,
                     HeldFile* held) {
    if (held && !lock_whole(fd.get(), true)) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot write file", target, err);
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot write file", target, err);
    }
    // Named now, it needs no guard from the clean-up of temporaries; readers wait on that lock.
    ::flock(fd.get(), LOCK_UN);
    if (held) {
        held->id = identity_of(fd.get()).value_or(FileIdentity{});
        held->fd = std::move(fd);
        held->writable = true;
    }
    // The new name may not last: the save is not said to be done.
    if (sync && !fileio::sync_folder(target.parent_path())) fail("cannot write file", target, errno);
    if (!suffix.empty()) tempnames::remove_stale_temporaries(target, suffix);
}

// Fills the temporary file `fd` at `tmp` with `data`, synced when `sync`; on a failure it is
// removed and the error thrown, naming `target`.
void fill_temporary(int fd, const fs::path& tmp, const fs::path& target, std::string_view data, bool sync) {
    if (!fileio::write_all_at(fd, data, 0) || (sync && ::fsync(fd) != 0)) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail("cannot write file", target, err);
    }
}

// The write of atomic_write, and of replace_file where nothing is there yet: a new file under a
// temporary name, moved over `target` when whole. A crash leaves at most that file behind, which
// replaces nothing, which the next save does not reuse and which a later save removes once stale.
void write_new(const fs::path& target, std::string_view data, bool sync, std::string_view suffix, bool tidy = true,
               HeldFile* held = nullptr) {
    fs::path tmp;
    Fd fd(tempnames::create_temporary(target.parent_path(), target, suffix, 0644, tmp));
    if (!fd) fail("cannot create temporary file", tmp, errno);
    fill_temporary(fd.get(), tmp, target, data, sync);
    move_into_place(std::move(fd), tmp, target, sync, tidy ? suffix : std::string_view{}, held);
}

// What a file carries besides its bytes, as a new file would have to be given it.
struct FileMetadata {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    // The access list with numeric ids; nothing on a file system without access lists.
    std::optional<std::string> acl;
    // Extended attributes by name; the access lists' own are in `acl`.
    std::map<std::string, std::string> xattrs;
    bool operator==(const FileMetadata&) const = default;
};

bool is_acl_attribute(std::string_view name) {
    return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

bool no_support(int err) { return err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

// The access list and attributes of the file `fd` or, with fd < 0, of `path` (not a link).
// False when they cannot be read.
bool read_acl_and_xattrs(int fd, const fs::path& path, FileMetadata& m) {
    acl_t acl = fd >= 0 ? ::acl_get_fd(fd) : ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl) {
        char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
        ::acl_free(acl);
        if (!text) return false;
        m.acl = text;
        ::acl_free(text);
    } else if (!no_support(errno)) {
        return false;
    }
    for (std::size_t size = 1024;; size *= 2) {
        std::string names(size, '\0');
        ssize_t n = fd >= 0 ? ::flistxattr(fd, names.data(), size) : ::llistxattr(path.c_str(), names.data(), size);
        if (n < 0 && errno == ERANGE && size < (1u << 20)) continue;
        if (n < 0) return no_support(errno);
        names.resize(static_cast<std::size_t>(n));
        for (std::size_t at = 0; at < names.size();) {
            const std::string name(names.c_str() + at);
            at += name.size() + 1;
            if (name.empty() || is_acl_attribute(name)) continue;
            std::string value(65536, '\0');
            ssize_t v = fd >= 0 ? ::fgetxattr(fd, name.c_str(), value.data(), value.size())
                                : ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
            if (v < 0) return false;
            value.resize(static_cast<std::size_t>(v));
            m.xattrs.emplace(name, std::move(value));
        }
        return true;
    }
}

// Gives the new file `fd` (at `tmp`) what the old file carries; false where the system refuses
// something. Owner first: a change of owner may clear the set-id bits that the mode then
// restores. Only the super-user may give a file away.
bool give_metadata(int fd, const fs::path& tmp, const fs::path& old, const FileMetadata& m) {
    if (::fchown(fd, m.uid, m.gid) != 0 || ::fchmod(fd, m.mode) != 0) return false;
    if (m.acl) {
        // Set even when it says no more than the mode: a folder's default list may have given
        // the new file entries the old one never had.
        acl_t acl = ::acl_from_text(m.acl->c_str());
        if (!acl) return false;
        bool set = ::acl_set_fd(fd, acl) == 0;
        // A file system without access lists (a FAT-family stick) reports one made from the mode,
        // then refuses to set it: a list that says no more than the mode is carried by the mode.
        if (!set && no_support(errno)) set = ::acl_equiv_mode(acl, nullptr) == 0;
        ::acl_free(acl);
        if (!set) return false;
    }
    return m.xattrs.empty() || ::attr_copy_file(old.c_str(), tmp.c_str(), nullptr, nullptr) == 0;
}

// Writes `data` over the regular file `file` (described by `st`, held by `held`), keeping what it
// carries: through a new file renamed over it where the new file can be given all of that and a
// rename loses nothing, else in place under a journal.
void write_keeping(const fs::path& file, std::string_view data, bool sync, std::string_view suffix,
                   const struct stat& st, HeldFile& held, bool keep_hold) {
    FileMetadata old;
    old.uid = st.st_uid;
    old.gid = st.st_gid;
    old.mode = st.st_mode & 07777;
    // A second name would keep the old bytes after a rename.
    if (st.st_nlink == 1 && read_acl_and_xattrs(-1, file, old)) {
        fs::path tmp;
        Fd fd(tempnames::create_temporary(file.parent_path(), file, suffix, 0600, tmp));
        if (!fd) {
            // A folder the user may not add to takes no temporary, journal or lock file either.
            fail("cannot create temporary file", tmp, errno);
        }
        // Given before any data goes in, so the content never sits in a file more open than
        // the one it replaces; read back after, since a write may clear set-id bits.
        if (give_metadata(fd.get(), tmp, file, old)) {
            fill_temporary(fd.get(), tmp, file, data, sync);
            FileMetadata now;
            struct stat nst {};
            bool carried = ::fstat(fd.get(), &nst) == 0 && read_acl_and_xattrs(fd.get(), tmp, now);
            now.uid = nst.st_uid;
            now.gid = nst.st_gid;
            now.mode = nst.st_mode & 07777;
            if (carried && now == old) {
                move_into_place(std::move(fd), tmp, file, sync, {}, keep_hold ? &held : nullptr);
                return;
            }
        }
        ::unlink(tmp.c_str());
    }
    journal::write_in_place(file, held.fd.get(), data);
}

// Writes into a character device, as writing the path would; a device that would wait
// answers at once.
void write_device(const fs::path& file, std::string_view data) {
    const Fd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) fail("cannot write file", file, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot write file", file, errno);
    if (!S_ISCHR(st.st_mode)) {
        throw NotAFileError("cannot write file", file, std::error_code(ENXIO, std::generic_category()));
    }
    for (std::string_view left = data; !left.empty();) {
        const ssize_t n = ::write(fd.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write file", file, errno);
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

Fd create_whole(const fs::path& path, std::string_view content, bool lock, std::string_view temp_suffix) {
    const fs::path folder = path.parent_path();
    auto fail_at = [&](const char* what) { fail(what, path, errno); };
    // Whole, synced, and locked where asked, before anyone can see it.
    auto make_whole = [&](int fd) {
        if (!fileio::write_all_at(fd, content, 0) || ::fsync(fd) != 0) fail_at("cannot write file");
        if (lock && !lock_whole(fd, true)) fail_at("cannot lock file");
    };
    auto named = [&](Fd fd) {
        if (!fileio::sync_folder(folder)) fail("cannot sync folder", folder, errno);
        return fd;
    };
    Fd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (fd) {
        make_whole(fd.get());
        if (fileio::name_unnamed(fd.get(), path)) return named(std::move(fd));
        // Without /proc and the right to link by the descriptor: the named way below.
        if (errno != ENOENT && errno != EPERM) fail_at("cannot create file");
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail_at("cannot create file");
    }
    tempnames::remove_stale_temporaries(path, temp_suffix);
    fs::path made;
    fd = Fd(tempnames::create_temporary(folder, path, temp_suffix, 0644, made));
    if (!fd) fail_at("cannot create file");
    struct Removed {
        const fs::path& p;
        ~Removed() { ::unlink(p.c_str()); }
    } removed{made};
    make_whole(fd.get());
    // The guard against the clean-up of temporaries is not wanted once it has its name.
    ::flock(fd.get(), LOCK_UN);
    if (::link(made.c_str(), path.c_str()) == 0) return named(std::move(fd));
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) fail_at("cannot create file");
    // A file system without hard links (a FAT stick): a move that never replaces.
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return named(std::move(fd));
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail_at("cannot create file");
    // Where it moves no such way either, made at its name: locked before a byte is in it.
    fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) fail_at("cannot create file");
    try {
        if (lock && !lock_whole(fd.get(), true)) fail_at("cannot lock file");
        make_whole(fd.get());
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    return named(std::move(fd));
}

void atomic_write(const fs::path& target, std::string_view data, bool sync, std::string_view temp_suffix) {
    const fileio::RunningWrite running;
    write_new(target, data, sync, temp_suffix);
}

namespace {

// The lock a write of the regular file `file` is made under: the caller's where it holds this very
// file, else taken now (a file made or replaced since the caller took its lock; a writer that
// holds nothing waits a little for one that does).
HeldFile& held_for(const fs::path& file, const fs::path& target, HeldFile* held, HeldFile& transient) {
    struct stat named {};
    if (held && held->fd && ::stat(file.c_str(), &named) == 0 && named.st_dev == held->id.dev &&
        named.st_ino == held->id.ino) {
        if (!held->writable) {
            throw NotWritableError("cannot write file", target, std::error_code(EACCES, std::generic_category()));
        }
        return *held;
    }
    HeldFile& into = held ? *held : transient;
    HeldFile taken;
    const Hold h = held ? hold_file(file, taken, true) : hold_file_within(file, taken, fileio::LOCK_WAIT);
    if (h == Hold::Taken) {
        into = std::move(taken);
        return into;
    }
    const int err = h == Hold::Busy ? EWOULDBLOCK : errno;
    if (err == EACCES || err == EPERM || err == EROFS) {
        throw NotWritableError("cannot write file", target, std::error_code(err, std::generic_category()));
    }
    fail("cannot write file", target, h == Hold::Absent ? ENOENT : err);
}

}  // namespace

void replace_file(const fs::path& target, std::string_view data, bool sync, HeldFile* held,
                  std::string_view temp_suffix) {
    const fileio::RunningWrite running;
    // Errors name `target`: the user chose that name, not the temporary file or a link's target.
    try {
        const fs::path file = resolve_links(target);
        struct stat st {};
        int found = ::lstat(file.c_str(), &st);
        if (found != 0) {
            // Nothing there yet, or a folder on the way that fails the write as it should.
            write_new(file, data, sync, temp_suffix, /*tidy=*/false, held);
        } else if (S_ISDIR(st.st_mode)) {
            fail("cannot write file", target, EISDIR);
        } else if (S_ISCHR(st.st_mode)) {
            write_device(file, data);
        } else if (!S_ISREG(st.st_mode)) {
            // A pipe would wait for a reader; a socket or a block device is no file to save.
            throw NotAFileError("cannot write file", target, std::error_code(ENXIO, std::generic_category()));
        } else {
            HeldFile transient;
            HeldFile& h = held_for(file, target, held, transient);
            // What a cut save left is decided before anything writes over it.
            const Settled s = settle_journal(file, h, /*told=*/false);
            if (s.outcome == Settled::Outcome::NotPutBack || s.outcome == Settled::Outcome::Unreadable ||
                (s.outcome == Settled::Outcome::Other && s.copy.empty())) {
                fail("cannot write file", s.journal, s.error);
            }
            if (::fstat(h.fd.get(), &st) != 0) fail("cannot write file", target, errno);
            write_keeping(file, data, sync, temp_suffix, st, h, held != nullptr);
        }
        if (!S_ISCHR(st.st_mode)) {
            // What killed writes left beside it, in one read of its folder at the first save there
            // this run.
            tempnames::remove_stale_temporaries(file, temp_suffix);
        }
    } catch (const NotWritableError&) {
        throw;
    } catch (const NotAFileError& e) {
        throw NotAFileError("cannot write file", target, e.code());
    } catch (const fs::filesystem_error& e) {
        throw fs::filesystem_error("cannot write file", target, e.code());
    }
}

}  // namespace platform
