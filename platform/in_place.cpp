// The write in place of a file a rename would lose something of: its old bytes kept aside first,
// where the next open finds them if the write is cut short (recover.cpp), and removed once the
// new bytes are safe.
#include "platform/in_place.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/detail.hpp"
#include "platform/file_io.hpp"
#include "platform/folders.hpp"
#include "platform/kept_copies.hpp"
#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::fail;
using fileio::Fd;

// Gives a copy of a file's old bytes no more readers than the file has: its owner and group where
// they may be set, its permission bits where the owner and group are the file's, else the owner's
// alone. A file with an access list that says more than its bits gets a copy for the owner alone.
void restrict_copy(int kfd, int fd, const struct stat& st) {
    if (::fchown(kfd, st.st_uid, st.st_gid) != 0) (void)::fchown(kfd, static_cast<uid_t>(-1), st.st_gid);
    struct stat kst {};
    if (::fstat(kfd, &kst) != 0) return;
    bool plain = true;
    if (acl_t acl = ::acl_get_fd(fd)) {
        plain = ::acl_equiv_mode(acl, nullptr) == 0;
        ::acl_free(acl);
    }
    mode_t mode = S_IRUSR | S_IWUSR;
    if (plain && kst.st_gid == st.st_gid) {
        mode |= st.st_mode & (S_IRGRP | S_IWGRP);
        // Others only where the copy is the file's owner's as well.
        if (kst.st_uid == st.st_uid) mode |= st.st_mode & (S_IROTH | S_IWOTH);
    }
    ::fchmod(kfd, mode);
}

// A copy of a file's old bytes, locked from before anyone can see it (a copy whose lock is free
// belongs to no write running).
struct Copy {
    Fd fd;
    fs::path path;
    fs::path record;  // in the program's folder; empty where none is set
};

// How a name is given without replacing another file: by a rename that replaces nothing, or, in a
// folder that refuses such renames, by a plain rename once the name is found free.
enum class Renaming { ReplacingNothing, OnceFoundFree };

// Whose folder a copy is made in: the file's own (shared with others), or the program's (only
// this program names files there).
enum class Whose { FilesFolder, OwnFolder };

// What the program's folder refused: a file written there, or a name given to it.
enum class Refused { Writing, Naming };

// A file for a copy being made: unnamed, or under a name of its own while it is made.
struct Unnamed {
    Fd fd;                     // empty where none could be made, with errno
    fs::path making;           // its name while it is made; empty for an unnamed file
    bool cannot_name = false;  // the folder names no file without a risk of replacing another
    Renaming renaming = Renaming::ReplacingNothing;  // how `making` was reached, and how the copy is named
};

// Whether a rename was refused as such (FUSE and network file systems), not for this name.
bool refused_rename(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

// Renames `from` to `to`, never over another file, as `how` says.
bool rename_free(const fs::path& from, const fs::path& to, Renaming how) {
    if (how == Renaming::ReplacingNothing) {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
    }
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT && ::rename(from.c_str(), to.c_str()) == 0;
}

// An unnamed file in `folder` for the copy. A file system that makes no unnamed files gets one
// under a name no clean-up looks at, given the copy's name once whole. That name is reached by a
// rename that replaces nothing, tried before anything is copied: a folder that refuses it (FUSE
// and network file systems) answers `cannot_name`, leaving nothing behind. In the program's own
// folder a name found free is given by a plain rename instead: only this program names files
// there, each name with random letters of its own write, so no one takes it meanwhile, and a kill
// leaves one name or the other, never both.
Unnamed unnamed_in(const fs::path& folder, const fs::path& file, const std::string& random, Whose whose) {
    Unnamed u;
    u.fd = Fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (u.fd || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return u;
    const std::string base = file.filename().string();
    const fs::path tried = folder / tempnames::temporary_name(base, tempnames::random_letters(), tempnames::MAKING_SUFFIX);
    Fd made(::open(tried.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) return u;
    // Locked at once: a start's clean-up takes a making file whose lock is free.
    ::flock(made.get(), LOCK_EX | LOCK_NB);
    fileio::step("making file made");
    const fs::path making = folder / tempnames::temporary_name(base, random, tempnames::MAKING_SUFFIX);
    bool named = rename_free(tried, making, Renaming::ReplacingNothing);
    int err = errno;
    if (!named && whose == Whose::OwnFolder && refused_rename(err)) {
        u.renaming = Renaming::OnceFoundFree;
        named = rename_free(tried, making, u.renaming);
        err = errno;
    }
    if (named) {
        u.fd = std::move(made);
        u.making = making;
        return u;
    }
    // Closed first: a FUSE file system keeps a removed file that is still open under another name.
    made.close();
    ::unlink(tried.c_str());
    u.cannot_name = refused_rename(err);
    errno = err;
    return u;
}

// Gives the whole copy its name, never over another file.
bool name_copy(const Unnamed& u, const fs::path& path) {
    if (!u.making.empty()) return rename_free(u.making, path, u.renaming);
    return fileio::name_unnamed(u.fd.get(), path);
}

// Refused::Naming: the folder took the copy but gives no file a name there.
[[noreturn]] void own_folder_failed(const fs::path& own, int err, Refused refused = Refused::Writing) {
    OwnFolderError e("cannot keep a copy", own, std::error_code(err, std::generic_category()));
    e.names_nothing = refused == Refused::Naming;
    throw e;
}

// Copies every byte of `from` into `to` from their start, with the digest of what was copied and
// its length; false with errno.
bool copy_with_digest(int from, int to, std::string& digest, std::int64_t& size) {
    kept::Digest d;
    bool written = true;
    size = 0;
    const bool read = kept::read_units(from, 1 << 16, [&](std::uint64_t at, std::string_view part) {
        written = fileio::write_all_at(to, part, static_cast<off_t>(at));
        d.add(part);
        size = static_cast<std::int64_t>(at + part.size());
        return written;
    });
    if (!read || !written) return false;
    digest = d.done();
    return true;
}

// A copy being made: its file, the name it gets once whole, and whose folder that is in.
struct Making {
    Unnamed made;
    fs::path path;
    Whose whose = Whose::FilesFolder;
};

// Gives up a copy being made, its making name removed: throws OwnFolderError where the program's
// folder is at fault (`at`; `refused` as own_folder_failed).
[[noreturn]] void give_up(const Making& m, const fs::path& file, const fs::path& own, int err, Whose at,
                          Refused refused = Refused::Writing) {
    if (!m.made.making.empty()) ::unlink(m.made.making.c_str());
    if (at == Whose::OwnFolder) own_folder_failed(own, err, refused);
    fail("cannot write file", file, err);
}

// Starts the copy of `file`'s old bytes beside it, else in the program's folder (named there after
// the file's whole path). Throws, nothing left behind, where neither takes it.
Making start_copy(const fs::path& file, const std::string& random, const fs::path& own) {
    Making m;
    m.path = file.parent_path() / tempnames::temporary_name(file.filename().string(), random, tempnames::KEPT_SUFFIX);
    m.made = unnamed_in(file.parent_path(), file, random, Whose::FilesFolder);
    if (m.made.fd) return m;
    const int beside = m.made.cannot_name ? EOPNOTSUPP : errno;
    if (!m.made.cannot_name && errno != EACCES && errno != EPERM && errno != EROFS) fail("cannot write file", file, errno);
    // Where the folder refuses a new file, or cannot name one without a risk of replacing another
    // file, the copy goes to the program's folder. Named beside the file any other way, a kill
    // while it was named could leave a name held by an empty file, or a copy without its record,
    // that nothing removes.
    if (!fileio::make_private_folder(own)) {
        if (own.empty()) fail("cannot write file", file, beside);
        own_folder_failed(own, errno);
    }
    m.whose = Whose::OwnFolder;
    m.path = own / tempnames::temporary_name(file.filename().string(), random, tempnames::KEPT_SUFFIX, file.string());
    m.made = unnamed_in(own, file, random, Whose::OwnFolder);
    if (!m.made.fd) {
        own_folder_failed(own, m.made.cannot_name ? EOPNOTSUPP : errno, m.made.cannot_name ? Refused::Naming : Refused::Writing);
    }
    return m;
}

// Fills the copy with the old bytes of the file `fd` (described by `st`), readable by no more
// people than the file, and syncs it: the record's account of what the write found. Throws, the
// copy given up, where it cannot.
kept::Record fill_copy(const Making& m, const fs::path& file, int fd, const struct stat& st, const fs::path& own) {
    const int kfd = m.made.fd.get();
    // A new file: no one else can hold its lock.
    if (::flock(kfd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
        give_up(m, file, own, errno, m.whose);
    }
    restrict_copy(kfd, fd, st);
    kept::Record r;
    if (!copy_with_digest(fd, kfd, r.old_digest, r.old_size) || ::fsync(kfd) != 0) give_up(m, file, own, errno, m.whose);
    return r;
}

// Writes the record `r` of the copy, completed with the file's identity `id` and the bytes `data`
// the write is about to make, in the program's folder; its path. Throws, the copy given up, where
// it cannot.
fs::path record_copy(const Making& m, const fs::path& file, const FileIdentity& id, std::string_view data,
                     const std::string& random, kept::Record r, const fs::path& own) {
    if (!fileio::make_private_folder(own)) give_up(m, file, own, errno, Whose::OwnFolder);
    r.file = file.string();
    r.copy = m.path.string();
    r.size = data.size();
    r.unit = kept::UNIT;
    r.digests = kept::unit_digests(data, kept::UNIT);
    r.head = std::string(data.substr(0, kept::UNIT));
    r.born_ns = id.born_ns;
    r.generation = id.generation;
    r.file_system = id.file_system;
    r.dev = static_cast<std::int64_t>(id.dev);
    r.time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    const std::string record = kept::record_name(id, random);
    if (!kept::write_record(own, record, r)) {
        // A record whose name may not last goes: no file is emptied on the strength of it.
        const int err = errno;
        ::unlink((own / record).c_str());
        give_up(m, file, own, err, Whose::OwnFolder);
    }
    return own / record;
}

// Makes the copy of the file `fd`'s old bytes that a write in place keeps until its new bytes are
// safe, and its record of `data`: the copy filled and synced unnamed, the record written, then the
// copy named beside the file (else in the program's folder, named there after the file's whole
// path) and its folder synced. Throws, the file untouched and the copy and record removed, when it
// cannot be made or its name cannot be made to last: OwnFolderError where the program's folder is
// at fault.
Copy make_copy(const fs::path& file, int fd, const struct stat& st, std::string_view data, const fs::path& own) {
    const std::optional<FileIdentity> known = identity_of(fd);
    if (!known) fail("cannot write file", file, errno);
    const std::string random = tempnames::random_letters();
    Making m = start_copy(file, random, own);
    kept::Record r = fill_copy(m, file, fd, st, own);
    fileio::step("copy made");
    Copy copy;
    if (!own.empty()) {
        copy.record = record_copy(m, file, *known, data, random, std::move(r), own);
        fileio::step("record written");
    }
    if (!name_copy(m.made, m.path)) {
        const int err = errno;
        if (!copy.record.empty()) ::unlink(copy.record.c_str());
        give_up(m, file, own, err, m.whose, refused_rename(err) ? Refused::Naming : Refused::Writing);
    }
    if (!fileio::sync_folder(m.path.parent_path())) {
        // The copy's name may not last: the file is not emptied on the strength of it, and a write
        // that never began leaves nothing.
        const int err = errno;
        kept::Candidate made;
        made.copy = m.path;
        kept::drop_copy(made, m.made.fd.get());
        if (!copy.record.empty()) kept::forget(copy.record);
        give_up(m, file, own, err, m.whose);
    }
    fileio::step("copy synced");
    copy.fd = std::move(m.made.fd);
    copy.path = m.path;
    return copy;
}

}  // namespace

namespace inplace {

void write_in_place(const fs::path& file, std::string_view data, const fs::path& own) {
    const Fd fd(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) fail("cannot write file", file, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("cannot write file", file, errno);
    if (!S_ISREG(st.st_mode)) {
        throw NotAFileError("cannot write file", file, std::error_code(ENXIO, std::generic_category()));
    }
    fileio::blocking(fd.get());
    // Two writes in place never interleave; one that another program holds up is refused.
    if (!fileio::lock_file(fd.get(), LOCK_EX)) fail("cannot write file", file, errno);

    Copy copy = make_copy(file, fd.get(), st, data, own);
    // Each part starts at a block's start, so a write cut short leaves whole blocks of the new
    // bytes and a record of them tells them apart from anyone else's.
    const std::size_t half = data.size() / 2 / kept::BLOCK * kept::BLOCK;
    bool written = ::ftruncate(fd.get(), 0) == 0;
    if (written) fileio::step("file emptied");
    written = written && fileio::write_all_at(fd.get(), data.substr(0, half), 0);
    if (written) fileio::step("file half written");
    written = written && fileio::write_all_at(fd.get(), data.substr(half), static_cast<off_t>(half)) &&
              ::fsync(fd.get()) == 0;
    kept::Candidate made;
    made.copy = copy.path;
    made.record = copy.record;
    if (!written) {
        const int err = errno;
        if (kept::put_back(fd.get(), copy.fd.get())) kept::drop(made, copy.fd.get());
        fail("cannot write file", file, err);
    }
    fileio::step("file written");
    kept::drop(made, copy.fd.get());
}

}  // namespace inplace

}  // namespace platform
