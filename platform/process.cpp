#include "platform/process.hpp"

#include "platform/file_io.hpp"
#include "platform/platform.hpp"

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <climits>
#include <iostream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// The text of a small file of /proc, or nothing when it cannot be read.
std::optional<std::string> read_proc(const std::string& path) {
    try {
        return read_file(path, 1u << 20);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<long long> number_at(std::string_view text, std::size_t at) {
    long long n = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), n);
    if (ec != std::errc() || end == text.data() + at) return std::nullopt;
    return n;
}

}  // namespace

long long current_pid() { return static_cast<long long>(::getpid()); }

bool process_alive(long long pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // EPERM: the process exists but belongs to someone we may not signal.
    return errno == EPERM;
}

std::optional<long long> process_start_ticks(long long pid) {
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, pid);
    auto stat = read_proc("/proc/" + std::string(digits, res.ptr) + "/stat");
    if (!stat) return std::nullopt;  // most often a process that has ended
    // Field 22, "starttime", in clock ticks since boot. The name in field 2 may hold blanks and
    // parentheses, so fields are counted from its closing parenthesis (before field 3).
    std::size_t at = stat->rfind(')');
    if (at == std::string::npos) return std::nullopt;
    for (int field = 2; field < 22; ++field) {
        at = stat->find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    std::optional<long long> ticks = number_at(*stat, at + 1);
    if (!ticks || *ticks < 0) return std::nullopt;
    return ticks;
}

std::optional<ProcessNames> process_names(long long pid) {
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, pid);
    const std::string folder = "/proc/" + std::string(digits, res.ptr) + "/";
    auto file_name = [](std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); };
    ProcessNames names;
    if (auto comm = read_proc(folder + "comm")) {
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        names.command = std::move(*comm);
    }
    // Empty for a process that has ended but is not yet reaped.
    if (auto cmdline = read_proc(folder + "cmdline")) names.argument = file_name(cmdline->c_str());
    char target[PATH_MAX];
    const ssize_t n = ::readlink((folder + "exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
        std::string_view exe(target, static_cast<std::size_t>(n));
        constexpr std::string_view REPLACED = " (deleted)";
        if (exe.ends_with(REPLACED)) exe.remove_suffix(REPLACED.size());
        names.executable = file_name(exe);
    }
    if (names.command.empty() && names.argument.empty() && names.executable.empty()) return std::nullopt;
    return names;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(long long pid) {
    const std::optional<long long> ticks = process_start_ticks(pid);
    long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || hz <= 0) return std::nullopt;
    // The boot time, in whole seconds of the system's clock.
    auto system = read_proc("/proc/stat");
    if (!system) return std::nullopt;
    std::size_t line = system->find("\nbtime ");
    std::optional<long long> boot = line == std::string::npos ? std::nullopt : number_at(*system, line + 7);
    if (!boot) return std::nullopt;
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(*boot) + seconds(*ticks / hz) + nanoseconds((*ticks % hz) * 1000000000LL / hz)));
}

std::optional<std::string> boot_id() {
    std::optional<std::string> id = read_proc("/proc/sys/kernel/random/boot_id");
    if (!id) return std::nullopt;
    while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
    if (id->empty()) return std::nullopt;
    return id;
}

std::optional<unsigned long long> pid_namespace() {
    struct stat st {};
    if (::stat("/proc/self/ns/pid", &st) != 0) return std::nullopt;
    return static_cast<unsigned long long>(st.st_ino);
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

FolderLock::FolderLock(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    // Held by our own instances for a moment only: one held longer is another program's, and is
    // not waited for without limit.
    if (!fileio::lock_file(fd, LOCK_EX)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

void exit_now(int code) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace platform
