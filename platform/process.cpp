// Process services, and a file or link handed to the system's handler.
#include "platform/process.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <gio/gio.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.hpp"

namespace platform {

long long current_pid() { return static_cast<long long>(::getpid()); }

bool process_alive(long long pid) {
    // pid_t is an int here, so larger ids are refused rather than truncated; 0 or a negative id
    // would signal a process group.
    if (pid <= 0 || pid > INT_MAX) return false;
    // EPERM means the process exists but belongs to someone else.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::string> host_name() {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer always leaves a terminating null, even if the
    // name is cut short.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

std::optional<std::string> kernel_id() {
    const Fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    std::optional<std::string> id = fd ? fileio::read_all(fd.get(), 64) : std::nullopt;
    // Trailing newlines are stripped; if the text is only newlines, find_last_not_of gives npos,
    // npos + 1 wraps to 0, and everything is erased.
    if (id) id->erase(id->find_last_not_of('\n') + 1);
    return id && !id->empty() ? id : std::nullopt;
}

std::optional<unsigned long long> pid_namespace() {
    struct stat st {};
    return ::stat("/proc/self/ns/pid", &st) == 0 ? std::optional<unsigned long long>(st.st_ino) : std::nullopt;
}

std::string account(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // A lookup with no entry returns 0 with found null, and a buffer too small returns an error;
    // both fall back to the number.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return "\"" + std::string(found->pw_name) + "\"";
    return "number " + std::to_string(uid);
}

void exit_now(int code) {
    // _exit skips stdio flushing, so buffered output is written first.
    std::fflush(nullptr);  // the standard C++ streams write through C's
    ::_exit(code);
}

std::string file_uri(const std::filesystem::path& path) {
    const std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path);
    // "/" is passed as allowed reserved, so separators stay unescaped.
    gchar* escaped = g_uri_escape_string(absolute.c_str(), "/", FALSE);
    const std::string uri = "file://" + std::string(escaped);
    g_free(escaped);
    return uri;
}

bool open_uri(const std::string& uri) {
    return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr) != FALSE;
}

}  // namespace platform
