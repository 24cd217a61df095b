#include "platform/process.hpp"

#include "platform/file_io.hpp"
#include "platform/platform.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdio>
#include <charconv>
#include <climits>
#include <ctime>
#include <iostream>
#include <string>
#include <system_error>
#include <algorithm>
#include <vector>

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

namespace {

// Field 22, "starttime", of a /proc/<pid>/stat file, in clock ticks since boot.
std::optional<long long> start_ticks_in(const std::string& stat_file) {
    auto stat = read_proc(stat_file);
    if (!stat) return std::nullopt;  // most often a process that has ended
    // The name in field 2 may hold blanks and parentheses, so fields are counted from its closing
    // parenthesis (before field 3).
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

}  // namespace

std::optional<long long> process_start_ticks(long long pid) {
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, pid);
    return start_ticks_in("/proc/" + std::string(digits, res.ptr) + "/stat");
}

std::optional<long long> own_start_ticks() { return start_ticks_in("/proc/self/stat"); }

std::chrono::system_clock::time_point boot_time() {
    struct timespec real {}, boot {};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(real.tv_sec - boot.tv_sec) + nanoseconds(real.tv_nsec - boot.tv_nsec)));
}

std::optional<std::chrono::system_clock::time_point> process_start_time(long long pid) {
    const std::optional<long long> ticks = process_start_ticks(pid);
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || hz <= 0) return std::nullopt;
    using namespace std::chrono;
    return boot_time() + duration_cast<system_clock::duration>(seconds(*ticks / hz) +
                                                               nanoseconds((*ticks % hz) * 1000000000LL / hz));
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

std::optional<std::string> machine_id() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::optional<std::string> id = read_proc(file);
        if (!id) continue;
        while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) id->pop_back();
        // An image made to be copied leaves it "uninitialized" until its first boot.
        if (id->empty() || *id == "uninitialized") continue;
        // The system's id is kept from other computers (a lock file may lie on a share): what is
        // written is a keyed digest of it for this program alone.
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!::HMAC(EVP_sha256(), id->data(), static_cast<int>(id->size()),
                    reinterpret_cast<const unsigned char*>(MACHINE_ID_PURPOSE.data()), MACHINE_ID_PURPOSE.size(), mac,
                    &len)) {
            return std::nullopt;
        }
        return fileio::hex(std::string_view(reinterpret_cast<const char*>(mac), 16));
    }
    return std::nullopt;
}

std::optional<std::string> host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

namespace {

std::string decimal(long long n) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, n);
    return std::string(digits, res.ptr);
}

}  // namespace

bool sees_every_process() {
    if (pid_namespace() != INITIAL_PID_NAMESPACE) return false;
    char self[32];
    const ssize_t n = ::readlink("/proc/self", self, sizeof self);
    if (n <= 0 || std::string_view(self, static_cast<std::size_t>(n)) != decimal(current_pid())) return false;
    const std::optional<std::string> mounts = read_proc("/proc/self/mountinfo");
    if (!mounts) return false;
    // "36 25 0:21 / /proc rw,nosuid shared:12 - proc proc rw,hidepid=invisible": the last mount
    // at /proc is the one seen.
    std::optional<bool> hides;
    std::size_t at = 0;
    while (at < mounts->size()) {
        std::size_t end = mounts->find('\n', at);
        if (end == std::string::npos) end = mounts->size();
        std::vector<std::string_view> fields;
        for (std::size_t f = at; f < end;) {
            std::size_t blank = mounts->find(' ', f);
            if (blank == std::string::npos || blank > end) blank = end;
            fields.emplace_back(mounts->data() + f, blank - f);
            f = blank + 1;
        }
        at = end + 1;
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || fields[4] != "/proc" || fields.end() - dash < 4 || dash[1] != "proc") continue;
        const std::string_view options = dash[3];
        const std::size_t hidepid = options.find("hidepid=");
        hides = false;
        if (hidepid != std::string_view::npos) {
            std::string_view value = options.substr(hidepid + 8);
            value = value.substr(0, value.find(','));
            hides = value != "0" && value != "off";
        }
    }
    return hides == false;
}

namespace {

// The value of a line "Name:\t..." of /proc/<pid>/status; nothing when it has none.
std::optional<std::string_view> status_line(std::string_view status, std::string_view name) {
    for (std::size_t at = 0; at < status.size();) {
        std::size_t end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        const std::string_view line = status.substr(at, end - at);
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            return line.substr(name.size() + 1);
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

bool proc_is_own() {
    const std::optional<std::string> status = read_proc("/proc/self/status");
    if (!status) return false;
    // "NSpid:\t7512\t1": its id in each pid namespace from /proc's down to its own.
    const std::optional<std::string_view> ids = status_line(*status, "NSpid");
    if (!ids) return false;
    std::string_view only = *ids;
    const std::size_t first = only.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    only.remove_prefix(first);
    while (!only.empty() && (only.back() == ' ' || only.back() == '\t')) only.remove_suffix(1);
    return only == decimal(current_pid());
}

std::optional<std::string> process_name(long long pid) {
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    std::optional<std::string> name = read_proc("/proc/" + decimal(pid) + "/comm");
    if (!name) return std::nullopt;
    while (!name->empty() && name->back() == '\n') name->pop_back();
    if (name->empty()) return std::nullopt;
    return name;
}

InNamespace find_in_pid_namespace(unsigned long long pid_namespace, long long pid_inside,
                                  std::optional<long long> start) {
    const bool whole = sees_every_process();
    bool unseen = false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        long long pid = 0;
        const auto [stop, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err != std::errc() || stop != name.data() + name.size()) continue;
        const std::string folder = "/proc/" + name + "/";
        const std::optional<std::string> status = read_proc(folder + "status");
        if (!status) continue;  // it has ended since it was listed
        // "State:\tZ (zombie)": ended, waiting to be reaped.
        if (const auto state = status_line(*status, "State")) {
            const std::size_t letter = state->find_first_not_of(" \t");
            if (letter != std::string_view::npos && ((*state)[letter] == 'Z' || (*state)[letter] == 'X')) continue;
        }
        // Its id in each pid namespace from /proc's down to its own, which comes last.
        const std::optional<std::string_view> ids = status_line(*status, "NSpid");
        if (!ids) {
            unseen = true;
            continue;
        }
        std::string_view own = *ids;
        while (!own.empty() && (own.back() == ' ' || own.back() == '\t')) own.remove_suffix(1);
        const std::size_t blank = own.find_last_of(" \t");
        own = own.substr(blank + 1);
        // One id alone: a process of /proc's own namespace, which, seen whole, is not a sandbox's.
        const bool of_proc = own.data() == ids->data() + ids->find_first_not_of(" \t");
        if (of_proc && whole && pid_namespace != INITIAL_PID_NAMESPACE) continue;
        long long inside = 0;
        const auto [last, bad] = std::from_chars(own.data(), own.data() + own.size(), inside);
        if (bad != std::errc() || last != own.data() + own.size() || inside != pid_inside) continue;
        if (start && process_start_ticks(pid) != start) continue;
        struct stat st {};
        if (::stat((folder + "ns/pid").c_str(), &st) != 0) {
            // Another user's process: its namespace is not ours to see.
            if (errno != ENOENT && errno != ESRCH) unseen = true;
            continue;
        }
        if (static_cast<unsigned long long>(st.st_ino) == pid_namespace) return {InNamespace::Found::YES, pid};
    }
    if (ec || unseen || !whole) return {InNamespace::Found::UNSEEN, 0};
    return {InNamespace::Found::NO, 0};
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
        refused_ = errno == EWOULDBLOCK;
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
