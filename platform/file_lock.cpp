// The kernel's lock on a file itself: taken without waiting, on the file the name still names.
#include "platform/file_lock.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace platform {

bool lock_whole(int fd, bool write) {
    struct flock fl {};
    fl.l_type = write ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
        return false;
    }
}

bool locked_elsewhere(int fd, bool write) {
    struct flock fl {};
    fl.l_type = write ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

Hold hold_file(const fs::path& path, HeldFile& out, bool write_only) {
    // A name that keeps changing hands is given up on, as held by another writer.
    for (int attempt = 0; attempt < 20; ++attempt) {
        bool writable = true;
        Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd && !write_only && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
            writable = false;
            fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        }
        if (!fd) return errno == ENOENT ? Hold::Absent : Hold::Failed;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) return Hold::Failed;
        if (!S_ISREG(held.st_mode)) {
            errno = S_ISDIR(held.st_mode) ? EISDIR : ENXIO;
            return Hold::Failed;
        }
        fileio::blocking(fd.get());
        if (!lock_whole(fd.get(), writable)) return errno == EWOULDBLOCK ? Hold::Busy : Hold::Failed;
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0) {
            if (errno == ENOENT) continue;
            return Hold::Failed;
        }
        // Replaced by a rename while it was being locked: the lock is on a file nobody opens now.
        if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) continue;
        std::optional<FileIdentity> id = identity_of(fd.get());
        if (!id) return Hold::Failed;
        out.fd = std::move(fd);
        out.writable = writable;
        out.id = std::move(*id);
        return Hold::Taken;
    }
    errno = EWOULDBLOCK;
    return Hold::Busy;
}

Hold hold_file_within(const fs::path& path, HeldFile& out, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const Hold h = hold_file(path, out, /*write_only=*/true);
        // The kernel offers no timed wait on an open file description's lock: asked again.
        if (h != Hold::Busy || !fileio::pause_before_asking_again(until, pause)) return h;
    }
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace platform
