// The write in place of a file a rename would lose something of: its old bytes kept aside first,
// and the recovery that puts them back at the next open where that write was cut short.
#include "platform/in_place.hpp"

#include <cerrno>
#include <chrono>
#include <string>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/detail.hpp"
#include "platform/file_io.hpp"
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

// An unnamed file in `folder` for the copy, or -1 with errno. A file system that makes no unnamed
// files gets one under a name no clean-up looks at, given the copy's name once whole.
int unnamed_in(const fs::path& folder, const fs::path& file, const std::string& random, fs::path& making) {
    making.clear();
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    making = folder / tempnames::temporary_name(file.filename().string(), random, tempnames::MAKING_SUFFIX);
    return ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Gives the whole copy its name, never over another file.
bool name_copy(int kfd, const fs::path& making, const fs::path& path) {
    if (!making.empty()) return ::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    const std::string proc = "/proc/self/fd/" + std::to_string(kfd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    return errno == ENOENT && ::linkat(kfd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

[[noreturn]] void own_folder_failed(const fs::path& own, int err) {
    throw OwnFolderError("cannot keep a copy", own, std::error_code(err, std::generic_category()));
}

// Copies every byte of `from` into `to` from their start, with the digest of what was copied and
// its length; false with errno.
bool copy_with_digest(int from, int to, std::string& digest, std::int64_t& size) {
    kept::Digest d;
    std::string buf(1 << 16, '\0');
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(from, buf.data(), buf.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        const std::string_view part(buf.data(), static_cast<std::size_t>(got));
        if (!fileio::write_all_at(to, part, at)) return false;
        d.add(part);
        at += got;
    }
    digest = d.done();
    size = at;
    return true;
}

// Makes the copy of the file `fd`'s old bytes that a write in place keeps until its new bytes are
// safe, and its record of `data`: the copy filled and synced unnamed, the record written, then the
// copy named beside the file (else in the program's folder, named there after the file's whole
// path) and its folder synced. Throws, the file untouched, when it cannot be made: OwnFolderError
// where the program's folder is at fault.
Copy make_copy(const fs::path& file, int fd, const struct stat& st, std::string_view data, const fs::path& own) {
    const std::string random = tempnames::random_letters();
    fs::path folder = file.parent_path(), making;
    std::string name = tempnames::temporary_name(file.filename().string(), random, tempnames::KEPT_SUFFIX);
    Copy copy;
    copy.fd = Fd(unnamed_in(folder, file, random, making));
    bool in_own = false;
    if (!copy.fd && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // Where the folder refuses a new file, the copy goes to the program's folder.
        if (!kept::make_folder(own)) {
            if (own.empty()) fail("cannot write file", file, errno);
            own_folder_failed(own, errno);
        }
        folder = own;
        in_own = true;
        name = tempnames::temporary_name(file.filename().string(), random, tempnames::KEPT_SUFFIX, file.string());
        copy.fd = Fd(unnamed_in(folder, file, random, making));
        if (!copy.fd) own_folder_failed(own, errno);
    }
    if (!copy.fd) fail("cannot write file", file, errno);
    copy.path = folder / name;
    auto give_up = [&](int err, bool own_at_fault) {
        if (!making.empty()) ::unlink(making.c_str());
        if (own_at_fault) own_folder_failed(own, err);
        fail("cannot write file", file, err);
    };
    // A new file: no one else can hold its lock.
    if (::flock(copy.fd.get(), LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
        give_up(errno, in_own);
    }
    restrict_copy(copy.fd.get(), fd, st);
    kept::Record r;
    if (!copy_with_digest(fd, copy.fd.get(), r.old_digest, r.old_size) || ::fsync(copy.fd.get()) != 0) {
        give_up(errno, in_own);
    }
    fileio::step("copy made");
    if (!own.empty()) {
        if (!kept::make_folder(own)) give_up(errno, true);
        r.file = file.string();
        r.copy = copy.path.string();
        r.size = data.size();
        r.unit = kept::UNIT;
        r.digests = kept::unit_digests(data, kept::UNIT);
        r.born_ns = kept::birth_ns(fd);
        r.generation = kept::generation(fd);
        r.time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
        const std::string record = kept::record_name(st, random);
        if (!kept::write_record(own, record, r)) give_up(errno, true);
        copy.record = own / record;
    }
    if (!name_copy(copy.fd.get(), making, copy.path)) {
        const int err = errno;
        if (!copy.record.empty()) ::unlink(copy.record.c_str());
        give_up(err, in_own);
    }
    fileio::sync_folder(folder);
    fileio::step("copy synced");
    return copy;
}

// Puts the bytes of the copy `kfd` back into the file `fd` and makes them safe; false with errno
// when the file refused them (the copy then stays).
bool put_back(int fd, int kfd) { return ::ftruncate(fd, 0) == 0 && fileio::copy_bytes(kfd, fd) && ::fsync(fd) == 0; }

// What a file holds beside a copy of its old bytes and the record of the write that kept it.
enum class Holds {
    New,    // the bytes that write made: it ended
    Old,    // the copy's bytes: the write never emptied it, or the old bytes are back
    Torn,   // only what that write left: each block old, new or zeros
    Other,  // anything else: changed since by someone else
    Unread, // cannot tell
};

Holds judge(int fd, int kfd, const kept::Record& what) {
    struct stat fst {}, kst {};
    if (::fstat(fd, &fst) != 0 || ::fstat(kfd, &kst) != 0) return Holds::Unread;
    const auto size = static_cast<std::uint64_t>(fst.st_size), old_size = static_cast<std::uint64_t>(kst.st_size);
    const std::uint64_t new_size = what.size;
    const std::size_t unit = what.unit;
    bool old = size == old_size, made = size == new_size, torn = true;
    std::string here_buf(unit, '\0'), before(unit, '\0');
    kept::Digest d;
    for (std::uint64_t at = 0; at < size && (old || made || torn); at += unit) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(unit, size - at));
        if (::pread(fd, here_buf.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) return Holds::Unread;
        const std::string_view here(here_buf.data(), len);
        // A unit is the old one where the copy has it whole, or where both end there. The last
        // unit of a file cut short by a power cut may be a start of the old one.
        bool as_old = false;
        const bool last = at + len == size;
        if (at + len <= old_size && (len == unit || at + len == old_size || last)) {
            if (::pread(kfd, before.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) return Holds::Unread;
            as_old = here == std::string_view(before.data(), len);
        }
        const bool whole_old = as_old && (len == unit || at + len == old_size);
        bool as_new = false;
        if (at + len <= new_size && (len == unit || at + len == new_size)) {
            const std::size_t i = static_cast<std::size_t>(at / unit);
            as_new = d.of(here) == std::string_view(what.digests).substr(i * kept::DIGEST_SIZE, kept::DIGEST_SIZE);
        }
        old = old && whole_old;
        made = made && as_new;
        torn = torn && (as_old || as_new || here.find_first_not_of('\0') == std::string_view::npos);
    }
    if (made) return Holds::New;
    if (old) return Holds::Old;
    return torn ? Holds::Torn : Holds::Other;
}

// What a file holds whose copy is gone, by its record alone: what the write found, what it made,
// or neither.
Holds judge_without_copy(int fd, const kept::Record& what) {
    struct stat fst {};
    if (::fstat(fd, &fst) != 0) return Holds::Unread;
    const auto size = static_cast<std::uint64_t>(fst.st_size);
    const bool may_be_new = size == what.size;
    const bool may_be_old = what.old_size >= 0 && size == static_cast<std::uint64_t>(what.old_size);
    if (!may_be_new && !may_be_old) return Holds::Other;
    kept::Digest whole, unit;
    bool made = may_be_new;
    std::string buf(what.unit, '\0');
    for (std::uint64_t at = 0; at < size; at += what.unit) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(what.unit, size - at));
        if (::pread(fd, buf.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) return Holds::Unread;
        const std::string_view here(buf.data(), len);
        whole.add(here);
        if (made) {
            const std::size_t i = static_cast<std::size_t>(at / what.unit);
            made = unit.of(here) == std::string_view(what.digests).substr(i * kept::DIGEST_SIZE, kept::DIGEST_SIZE);
        }
    }
    if (made) return Holds::New;
    if (may_be_old && whole.done() == what.old_digest) return Holds::Old;
    return Holds::Other;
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
    const kept::Candidate made{copy.path, copy.record, {}, false, 0};
    if (!written) {
        const int err = errno;
        if (put_back(fd.get(), copy.fd.get())) kept::drop(made);
        fail("cannot write file", file, err);
    }
    fileio::step("file written");
    kept::drop(made);
}

void remove_left_copies(const fs::path& file, const fs::path& own) noexcept {
    // Copies being made on a file system without unnamed files, by writes killed long ago.
    tempnames::remove_stale_temporaries(file, tempnames::MAKING_SUFFIX);
    try {
        const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) return;
        if (kept::find(file, st, fd.get(), own).mine.empty()) return;
        if (!fileio::lock_file(fd.get(), LOCK_EX)) return;
        // Only this very file's copies, by their records: a copy beside it of another file stays.
        for (const kept::Candidate& c : kept::find(file, st, fd.get(), own).mine) {
            if (c.told) continue;
            if (const Fd kfd = kept::open_left(c.copy, st.st_uid); kfd || errno == ENOENT) kept::drop(c);
        }
    } catch (...) {
    }
}

}  // namespace inplace

namespace {

// The user hears of the newest write that left something to say; an older write's copy decides
// nothing once a newer write is known to have ended whole.
void settle(KeptCopy& outcome, KeptCopy::Found found, const kept::Candidate& c) {
    const bool said = outcome.found != KeptCopy::Found::Nothing && outcome.found != KeptCopy::Found::Stale;
    if (said && found != KeptCopy::Found::Stale) return;
    if (found == KeptCopy::Found::Stale) {
        if (outcome.found == KeptCopy::Found::Nothing) outcome.found = found;
        return;
    }
    outcome.found = found;
    outcome.copy = c.copy;
    outcome.record = c.record;
}

}  // namespace

KeptCopy recover_kept(const fs::path& path, const KeptFolder& kept) {
    KeptCopy outcome;
    try {
        const fs::path file = resolve_links(path);
        // Looked at for reading only: most files have no copy, and an open for writing would tell
        // a watcher of the file that it was written.
        Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return outcome;
        kept::Found found = kept::find(file, st, fd.get(), kept.path);
        outcome.damaged_records = found.damaged;
        outcome.unproven_copies = found.unproven;
        if (found.mine.empty()) return outcome;
        bool writable = true;
        if (Fd rw(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)); rw) {
            struct stat rst {};
            // The same file still, not one renamed in meanwhile.
            if (::fstat(rw.get(), &rst) != 0 || rst.st_dev != st.st_dev || rst.st_ino != st.st_ino) return outcome;
            fd = std::move(rw);
        } else {
            writable = false;
        }
        // The process is ending: what the mending would do is left to the next start.
        const fileio::RunningWrite running{fileio::RunningWrite::IfNotHeld{}};
        if (!running.started()) return outcome;
        fileio::blocking(fd.get());
        // A write in place running now ends first; a lock another program keeps is told.
        if (!fileio::lock_file(fd.get(), LOCK_EX)) {
            if (errno == EWOULDBLOCK) outcome.found = KeptCopy::Found::Held;
            return outcome;
        }
        found = kept::find(file, st, fd.get(), kept.path);
        outcome.damaged_records = found.damaged;
        outcome.unproven_copies = found.unproven;
        bool ended_whole = false;
        for (kept::Candidate& c : found.mine) {
            const Fd kfd = kept::open_left(c.copy, st.st_uid);
            if (!kfd && errno != ENOENT) continue;  // a write running elsewhere, or removed meanwhile
            if (ended_whole) {
                // A newer write made the file whole after this one: its copy is of no use, unless
                // the user was told where it is.
                if (!c.told) kept::drop(c);
                continue;
            }
            if (!kfd) {
                // The copy is gone: the record alone tells whether the file is as that write found
                // it or left it.
                const Holds holds = judge_without_copy(fd.get(), c.what);
                if (holds == Holds::New || holds == Holds::Old) {
                    kept::drop(c);
                    settle(outcome, KeptCopy::Found::Stale, c);
                    ended_whole = holds == Holds::New;
                } else {
                    kept::mark_told(c);
                    settle(outcome, KeptCopy::Found::Missing, c);
                }
                continue;
            }
            switch (judge(fd.get(), kfd.get(), c.what)) {
                case Holds::New:
                    kept::drop(c);
                    settle(outcome, KeptCopy::Found::Stale, c);
                    ended_whole = true;
                    break;
                case Holds::Torn:
                    if (!writable || !put_back(fd.get(), kfd.get())) {
                        kept::mark_told(c);
                        settle(outcome, KeptCopy::Found::Kept, c);
                        break;
                    }
                    fileio::step("file put back");
                    [[fallthrough]];
                case Holds::Old:
                    // Told whenever the file holds the bytes from before a save cut short, also
                    // when an open that put them back was itself cut short.
                    kept::drop(c);
                    settle(outcome, KeptCopy::Found::PutBack, c);
                    break;
                case Holds::Other:
                case Holds::Unread:
                    kept::mark_told(c);
                    settle(outcome, KeptCopy::Found::Kept, c);
                    break;
            }
        }
    } catch (const std::exception&) {
        // A path that cannot be followed is mended by no one; the open says why.
    }
    return outcome;
}

}  // namespace platform
