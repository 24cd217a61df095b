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

// The suffix of a copy being made where the file system makes no unnamed files.
constexpr std::string_view MAKING_SUFFIX = ".bak~";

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
    making = folder / tempnames::temporary_name(file.filename().string(), random, MAKING_SUFFIX);
    return ::open(making.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Gives the whole copy its name, never over another file.
bool name_copy(int kfd, const fs::path& making, const fs::path& path) {
    if (!making.empty()) return ::renameat2(AT_FDCWD, making.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    const std::string proc = "/proc/self/fd/" + std::to_string(kfd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    return errno == ENOENT && ::linkat(kfd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

// Makes the copy of the file `fd`'s old bytes that a write in place keeps until its new bytes are
// safe, and its record of `data`: the copy filled and synced unnamed, the record written, then the
// copy named beside the file (else in the program's folder, named there after the file's whole
// path) and its folder synced. Throws, the file untouched, when it cannot be made.
Copy make_copy(const fs::path& file, int fd, const struct stat& st, std::string_view data) {
    const fs::path own = kept::folder();
    const std::string random = tempnames::random_letters();
    fs::path folder = file.parent_path(), making;
    std::string name = tempnames::temporary_name(file.filename().string(), random, tempnames::KEPT_SUFFIX);
    Copy copy;
    copy.fd = Fd(unnamed_in(folder, file, random, making));
    if (!copy.fd && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        if (!kept::make_folder(own)) fail("cannot write file", file, errno);
        folder = own;
        name = tempnames::temporary_name(file.filename().string(), random, tempnames::KEPT_SUFFIX, file.string());
        copy.fd = Fd(unnamed_in(folder, file, random, making));
    }
    if (!copy.fd) fail("cannot write file", file, errno);
    copy.path = folder / name;
    auto give_up = [&](int err) {
        if (!making.empty()) ::unlink(making.c_str());
        fail("cannot write file", file, err);
    };
    // A new file: no one else can hold its lock.
    if (::flock(copy.fd.get(), LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) give_up(errno);
    restrict_copy(copy.fd.get(), fd, st);
    if (!fileio::copy_bytes(fd, copy.fd.get()) || ::fsync(copy.fd.get()) != 0) give_up(errno);
    fileio::step("copy made");
    if (!own.empty()) {
        if (!kept::make_folder(own)) give_up(errno);
        kept::Record r;
        r.file = file.string();
        r.copy = copy.path.string();
        r.size = data.size();
        r.blocks = kept::block_digests(data);
        r.born_ns = kept::birth_ns(fd);
        r.time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
        const std::string record = kept::record_name(st, random);
        if (!kept::write_record(own, record, r)) give_up(errno);
        copy.record = own / record;
    }
    if (!name_copy(copy.fd.get(), making, copy.path)) {
        const int err = errno;
        if (!copy.record.empty()) ::unlink(copy.record.c_str());
        give_up(err);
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

Holds judge(int fd, int kfd, const std::optional<kept::Record>& what) {
    struct stat fst {}, kst {};
    if (::fstat(fd, &fst) != 0 || ::fstat(kfd, &kst) != 0) return Holds::Unread;
    const auto size = static_cast<std::uint64_t>(fst.st_size), old_size = static_cast<std::uint64_t>(kst.st_size);
    const std::uint64_t new_size = what ? what->size : 0;
    bool old = size == old_size, made = what && size == new_size, torn = true;
    std::string block(kept::BLOCK, '\0'), before(kept::BLOCK, '\0');
    for (std::uint64_t at = 0; at < size && (old || made || torn); at += kept::BLOCK) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(kept::BLOCK, size - at));
        if (::pread(fd, block.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) return Holds::Unread;
        const std::string_view here(block.data(), len);
        // A block is the old one where the copy has it whole, or where both end there.
        bool as_old = false;
        if (at + len <= old_size && (len == kept::BLOCK || at + len == old_size)) {
            if (::pread(kfd, before.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) return Holds::Unread;
            as_old = here == std::string_view(before.data(), len);
        }
        bool as_new = false;
        if (what && at + len <= new_size && (len == kept::BLOCK || at + len == new_size)) {
            const std::size_t i = static_cast<std::size_t>(at / kept::BLOCK);
            as_new = kept::digest(here) == std::string_view(what->blocks).substr(i * kept::DIGEST_SIZE, kept::DIGEST_SIZE);
        }
        old = old && as_old;
        made = made && as_new;
        torn = torn && (as_old || as_new || here.find_first_not_of('\0') == std::string_view::npos);
    }
    if (made) return Holds::New;
    if (old) return Holds::Old;
    // Without a record nothing tells what the write left.
    return torn && what ? Holds::Torn : Holds::Other;
}

}  // namespace

namespace inplace {

void write_in_place(const fs::path& file, std::string_view data) {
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

    Copy copy = make_copy(file, fd.get(), st, data);
    // Each part starts at a block's start, so a write cut short leaves whole blocks of the new
    // bytes and a record of them tells them apart from anyone else's.
    const std::size_t half = data.size() / 2 / kept::BLOCK * kept::BLOCK;
    bool written = ::ftruncate(fd.get(), 0) == 0;
    if (written) fileio::step("file emptied");
    written = written && fileio::write_all_at(fd.get(), data.substr(0, half), 0);
    if (written) fileio::step("file half written");
    written = written && fileio::write_all_at(fd.get(), data.substr(half), static_cast<off_t>(half)) &&
              ::fsync(fd.get()) == 0;
    const kept::Candidate made{copy.path, copy.record, std::nullopt, false, 0};
    if (!written) {
        const int err = errno;
        if (put_back(fd.get(), copy.fd.get())) kept::drop(made);
        fail("cannot write file", file, err);
    }
    fileio::step("file written");
    kept::drop(made);
}

void remove_left_copies(const fs::path& file) noexcept {
    // Copies being made on a file system without unnamed files, by writes killed long ago.
    tempnames::remove_stale_temporaries(file, MAKING_SUFFIX);
    try {
        const Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0) return;
        std::vector<kept::Candidate> left = kept::find(file, st, fd.get());
        if (left.empty()) return;
        if (!fileio::lock_file(fd.get(), LOCK_EX)) return;
        for (const kept::Candidate& c : kept::find(file, st, fd.get())) {
            if (c.told) continue;
            if (c.copy.empty()) {
                kept::drop(c);
                continue;
            }
            if (const Fd kfd = kept::open_left(c.copy); kfd || errno == ENOENT) kept::drop(c);
        }
    } catch (...) {
    }
}

}  // namespace inplace

KeptCopy recover_kept(const fs::path& path) {
    KeptCopy outcome;
    try {
        const fs::path file = resolve_links(path);
        // Looked at for reading only: most files have no copy, and an open for writing would tell
        // a watcher of the file that it was written.
        Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return outcome;
        if (kept::find(file, st, fd.get()).empty()) return outcome;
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
        // A write in place running now ends first; one that never lets go leaves all as it is.
        if (!fileio::lock_file(fd.get(), LOCK_EX)) return outcome;
        for (kept::Candidate& c : kept::find(file, st, fd.get())) {
            if (c.copy.empty()) {
                kept::drop(c);
                continue;
            }
            const Fd kfd = kept::open_left(c.copy);
            if (!kfd) {
                // Its write stopped before the copy had a name: nothing was touched.
                if (errno == ENOENT) kept::drop(c);
                continue;
            }
            switch (judge(fd.get(), kfd.get(), c.what)) {
                case Holds::New:
                    kept::drop(c);
                    if (outcome.found == KeptCopy::Found::Nothing) outcome.found = KeptCopy::Found::Stale;
                    break;
                case Holds::Torn:
                    if (!writable || !put_back(fd.get(), kfd.get())) {
                        kept::mark_told(c);
                        outcome = {KeptCopy::Found::Kept, c.copy};
                        break;
                    }
                    fileio::step("file put back");
                    [[fallthrough]];
                case Holds::Old:
                    // Told whenever the file holds the bytes from before a save cut short, also
                    // when an open that put them back was itself cut short.
                    kept::drop(c);
                    if (outcome.found != KeptCopy::Found::Kept) outcome = {KeptCopy::Found::PutBack, c.copy};
                    break;
                case Holds::Other:
                case Holds::Unread:
                    kept::mark_told(c);
                    outcome = {KeptCopy::Found::Kept, c.copy};
                    break;
            }
        }
    } catch (const std::exception&) {
        // A path that cannot be followed is mended by no one; the open says why.
    }
    return outcome;
}

}  // namespace platform
