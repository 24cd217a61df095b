#include "platform/process.hpp"

#include "platform/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <climits>
#include <iostream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

long long current_pid() { return static_cast<long long>(::getpid()); }

bool process_alive(long long pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // EPERM: the process exists but belongs to someone we may not signal.
    return errno == EPERM;
}

std::optional<std::string> host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

void create_exclusive(const fs::path& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw fs::filesystem_error("cannot create file", path, std::error_code(errno, std::generic_category()));
    }
    const char* p = data.data();
    std::size_t left = data.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // A file that did not receive its content goes again, or it would stand there unfinished.
    // Only while the name is still this file: another process may have judged it and made its own.
    struct stat made {};
    const bool have_made = ::fstat(fd, &made) == 0;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        struct stat now {};
        if (have_made && ::lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
            ::unlink(path.c_str());
        }
        throw fs::filesystem_error("cannot write file", path, std::error_code(err, std::generic_category()));
    }
}

void exit_now(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace platform
