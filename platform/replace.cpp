// Whole writes: a new file renamed over the old one wherever that loses nothing, else a write in place.
#include <cerrno>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/journal_form.hpp"
#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::code;
using fileio::fail;

// Whether the open file `fd` has attributes, or may have where that cannot be told (a file system without them has
// none).
bool has_attributes(int fd) {
    const ssize_t n = ::flistxattr(fd, nullptr, 0);
    return n > 0 || (n < 0 && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS);
}

// The new file this process wrote and locked, as the lock it keeps.
LockedFile written_here(Fd fd) {
    const FileIdentity id = identity_of(fd.get()).value_or(FileIdentity{});
    return LockedFile{std::move(fd), true, id};
}

// replace_file's write over the regular file `file` (described by `st`, locked by `locked`), renamed over it as `how`
// says, or in place where a journal must carry the copies `carried` on or the file has attributes (an access list that
// says more than the mode among them), which stay with the file itself.
std::optional<FileIdentity> write_keeping(const fs::path& file, std::string_view data, NewFile how,
                                          const struct stat& st, LockedFile& locked,
                                          const std::vector<Settled>& carried) {
    // A second name would keep the old bytes after a rename. A file longer than any class (no journal could hold it)
    // goes by rename even where the journal at its name carries copies: that journal stays until they are told.
    const bool no_class = static_cast<std::uint64_t>(st.st_size) > journal::FILE_CAP;
    if (st.st_nlink == 1 && (carried.empty() || no_class) && !has_attributes(locked.fd.get())) {
        // Owner, group and mode given before any data goes in, so the content never sits in a file more open than the
        // one it replaces (nor in one a folder's default access list gave more); read back after, since a write may
        // clear set-id bits.
        const mode_t mode = st.st_mode & 07777;
        how.fit = [&](int fd, bool written) {
            struct stat n {};
            if (!written) {
                return ::fchown(fd, st.st_uid, st.st_gid) == 0 && ::fchmod(fd, mode) == 0 && !has_attributes(fd);
            }
            const bool owned = ::fstat(fd, &n) == 0 && n.st_uid == st.st_uid && n.st_gid == st.st_gid;
            return owned && (n.st_mode & 07777) == mode;
        };
        // A folder the user may not add to takes no temporary, journal or lock file either. A new file that took the
        // name is the one held, also where the save then fails.
        Fd fd, named_over;
        how.named_over = &named_over;
        try {
            fd = make_whole(file, data, how);
        } catch (const fs::filesystem_error&) {
            if (named_over && how.lock) locked = written_here(std::move(named_over));
            throw;
        }
        if (fd) {
            if (how.lock) locked = written_here(std::move(fd));
            return std::nullopt;
        }
    }
    std::optional<FileIdentity> kept;
    journal::write_in_place(file, locked.fd.get(), data, carried, &kept);
    return kept;
}

// Writes into the character device `file` (`target` to the user) as writing the path would, without waiting.
void write_device(const fs::path& file, const fs::path& target, std::string_view data) {
    const Fd fd(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) fail("cannot write file", file, errno);
    if (!S_ISCHR(st.st_mode)) throw NotAFileError("cannot write file", target, code(ENXIO));
    for (std::string_view left = data; !left.empty();) {
        const ssize_t n = ::write(fd.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write file", file, errno);
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Names `from` `to` only where `to` is free: a move that never replaces, else a link. 0, or errno (ENOTSUP where the
// file system does neither).
int name_where_free(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    if (::link(from.c_str(), to.c_str()) == 0) return ::unlink(from.c_str()), 0;
    return errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS ? ENOTSUP : errno;
}

// The lock a write of `file` is made under: the caller's where it holds this very file, else taken now (made or
// replaced since); a writer that holds nothing waits a little for one that does.
LockedFile& lock_to_write(const fs::path& file, const fs::path& target, LockedFile* locked, LockedFile& transient) {
    if (locked && locked->fd && FileIdentity::at(file) == locked->id) {
        if (!locked->writable) {
            struct statvfs drive {};
            const bool read_only = ::fstatvfs(locked->fd.get(), &drive) == 0 && (drive.f_flag & ST_RDONLY);
            throw NotWritableError("cannot write file", target, code(read_only ? EROFS : EACCES));
        }
        return *locked;
    }
    LockedFile& into = locked ? *locked : transient;
    const Locking l = lock_file(file, into, Access::Write, locked ? std::chrono::milliseconds(0) : fileio::LOCK_WAIT);
    if (l == Locking::Taken) return into;
    const int err = l == Locking::InUse ? EWOULDBLOCK : errno;
    if (err == EACCES || err == EPERM || err == EROFS) throw NotWritableError("cannot write file", target, code(err));
    fail("cannot write file", target, l == Locking::Missing ? ENOENT : err);
}

}  // namespace

Fd make_whole(const fs::path& path, std::span<const std::string_view> parts, const NewFile& how) {
    const fs::path folder = path.parent_path();
    auto fail_at = [&](const char* what) { fail(what, path, errno); };
    // Fitted, whole, synced and locked as asked before anyone can see it; false where `fit` gave it up.
    auto fill = [&](int fd) {
        if (how.fit && !how.fit(fd, false)) return false;
        if (!fileio::write_all_at(fd, parts, 0) || (how.sync && ::fsync(fd) != 0)) fail_at("cannot write file");
        if (how.fit && !how.fit(fd, true)) return false;
        if (how.lock && !lock_span(fd, Span::Holder, Access::Write)) fail_at("cannot lock file");
        if (how.step) fileio::step(how.step);
        return true;
    };
    using Naming = NewFile::Naming;
    auto named = [&](Fd fd) {
        if (how.named_step) fileio::step(how.named_step);
        // Unlocked once named where no one keeps it: the lock guarded it from the clean-up only.
        if (!how.lock) unlock_span(fd.get(), Span::Holder);
        if (how.sync && !fileio::sync_folder(folder)) {
            // A name that may not last is not given: a new one goes again (one replaced cannot).
            const int err = errno;
            if (how.naming != Naming::Over) ::unlink(path.c_str());
            if (how.naming == Naming::Over && how.named_over) *how.named_over = std::move(fd);
            if (how.naming == Naming::Over) throw NotLastingError("cannot sync folder", path, code(err));
            fail("cannot sync folder", folder, err);
        }
        return fd;
    };
    fs::path made;
    Fd fd(tempnames::create_temporary(folder, path, how.temp_suffix, how.mode, made));
    if (!fd) fail("cannot create temporary file", made, errno);
    struct Removed {
        const fs::path& p;
        ~Removed() { ::unlink(p.c_str()); }
    } removed{made};
    if (how.naming != Naming::Over) {
        // Whether the folder names a file only where its name is free, tried on the empty temporary itself, so that
        // nothing is written twice on one that cannot.
        const fs::path moved = folder / tempnames::temporary_name(path.filename().string(), tempnames::random_letters(),
                                                                  how.temp_suffix);
        if (const int err = name_where_free(made, moved); err == 0) {
            made = moved;
        } else if (err != ENOTSUP) {
            fail("cannot create temporary file", made, err);
        } else {
            ::unlink(made.c_str());
            fd = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode));
            if (!fd) fail_at("cannot create file");
            // Made at its own name, which goes again unless the file is named whole.
            made = path;
            lock_span(fd.get(), Span::Holder, Access::Write);
            if (!fill(fd.get())) return {};
            Fd whole = named(std::move(fd));
            made.clear();
            return whole;
        }
    }
    if (!fill(fd.get())) return {};
    if (how.naming == Naming::Over) {
        if (::rename(made.c_str(), path.c_str()) != 0) fail_at("cannot write file");
    } else if (const int err = name_where_free(made, path)) {
        fail("cannot create file", path, err);
    }
    return named(std::move(fd));
}

void atomic_write(const fs::path& target, std::string_view data, bool sync, std::string_view temp_suffix) {
    const fileio::RunningWrite running;
    make_whole(target, data, {.naming = NewFile::Naming::Over, .sync = sync, .temp_suffix = temp_suffix});
    tempnames::remove_stale_temporaries(target, temp_suffix);
}

void replace_file(const fs::path& target, std::string_view data, bool sync, LockedFile* locked,
                  std::string_view temp_suffix, std::vector<Settled>* told, const fs::path* rights_of) {
    const fileio::RunningWrite running;
    std::vector<Settled> none;
    std::vector<Settled>& found = told ? *told : none;
    // Errors name `target`: the user chose that name, not the temporary file or a link's target.
    try {
        const fs::path file = resolve_links(target);
        // The holder's save writes only into the file it holds: a name that now names another file (or none) is not it.
        if (locked && *locked && FileIdentity::at(file) != locked->id) {
            throw NotHeldError("cannot write file", target, code(ESTALE));
        }
        // What killed programs left, read before anything is written. Journals that gave a copy stay until the caller
        // told it; the one at this very name is replaced by a write in place's journal, which carries its copies on.
        std::vector<Settled> carried;
        auto tidied = [&](LockedFile* l) {
            BeforeSave b = settle_before_save(file, target, l, locked ? Writer::Holder : Writer::Other, temp_suffix, found);
            found = std::move(b.found);
            carried = std::move(b.carried);
        };
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) {
            // Nothing there yet, or a folder on the way that fails the write as it should. A journal left beside the
            // name whose file is gone gives its bytes beside first.
            tidied(nullptr);
            // A class saved from a copy keeps the copy's rights, which are its file's, not the umask's.
            struct stat from {};
            const Fd source = rights_of ? journal::open_here(*rights_of) : Fd();
            const bool carried_rights = source && ::fstat(source.get(), &from) == 0;
            Fd fd = make_whole(file, data,
                               {.naming = NewFile::Naming::WhereFree, .sync = sync, .lock = locked != nullptr,
                                .mode = static_cast<mode_t>(carried_rights ? 0600 : 0644), .temp_suffix = temp_suffix,
                                .step = locked ? "new file whole" : nullptr,
                                .fit = carried_rights ? journal::fit_rights_of(source.get(), from) : nullptr});
            if (locked) *locked = written_here(std::move(fd));
        } else if (S_ISDIR(st.st_mode)) {
            fail("cannot write file", target, EISDIR);
        } else if (S_ISCHR(st.st_mode)) {
            write_device(file, target, data);
        } else if (!S_ISREG(st.st_mode)) {
            // A pipe would wait for a reader; a socket or a block device is no file to save.
            throw NotAFileError("cannot write file", target, code(ENXIO));
        } else {
            LockedFile transient;
            LockedFile& l = lock_to_write(file, target, locked, transient);
            // What cut saves left is decided before anything writes over it, through every name.
            tidied(&l);
            if (::fstat(l.fd.get(), &st) != 0) fail("cannot write file", target, errno);
            // The copies this save's journal carries are told with it: it goes once they are.
            const NewFile how{.naming = NewFile::Naming::Over, .sync = sync, .lock = locked != nullptr, .mode = 0600,
                              .temp_suffix = temp_suffix};
            const std::optional<FileIdentity> kept = write_keeping(file, data, how, st, l, carried);
            for (Settled& s : found) {
                if (kept && !s.copy.empty() && s.journal == journal_path(file)) s.journal_id = *kept;
            }
        }
    } catch (const fs::filesystem_error& e) {
        // A save that fails after it gave copies still tells them.
        std::erase_if(found, [](const Settled& s) { return s.copy.empty(); });
        if (dynamic_cast<const NotWritableError*>(&e) || dynamic_cast<const JournalError*>(&e) ||
            dynamic_cast<const NotHeldError*>(&e) || dynamic_cast<const NotAFileError*>(&e) ||
            dynamic_cast<const NotLastingError*>(&e)) {
            throw;
        }
        throw fs::filesystem_error("cannot write file", target, e.code());
    }
}

}  // namespace platform
