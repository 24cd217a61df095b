// Preloaded into the driver by a test: every open that asks for an unnamed file (O_TMPFILE) fails
// with EOPNOTSUPP, as on a file system that makes none, so the program's temporaries get names.
#include <cerrno>
#include <cstdarg>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool wants_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int opened_at(int dirfd, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
}

mode_t mode_of(int flags, va_list& args) { return wants_mode(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0; }

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened_at(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened_at(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened_at(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened_at(dirfd, path, flags, mode);
}

// What fortified callers reach for an open without a mode.
int __open_2(const char* path, int flags) { return opened_at(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return opened_at(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return opened_at(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return opened_at(dirfd, path, flags, 0); }

}  // extern "C"
