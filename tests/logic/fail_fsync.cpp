// Preloaded into the driver by a test: fsync of the folder KALVORO_FAIL_FSYNC_FOLDER fails with EIO
// while the file KALVORO_FAIL_FSYNC_WHILE exists, as on a drive that cannot make a name last.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
    const char* folder = std::getenv("KALVORO_FAIL_FSYNC_FOLDER");
    const char* marker = std::getenv("KALVORO_FAIL_FSYNC_WHILE");
    struct stat st {};
    if (folder && marker && ::access(marker, F_OK) == 0 && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        char at[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), at, sizeof at - 1);
        if (n > 0 && std::string(at, static_cast<std::size_t>(n)) == folder) {
            errno = EIO;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
