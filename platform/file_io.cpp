#include "platform/file_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include "platform/detail.hpp"

namespace fs = std::filesystem;

namespace platform {

Fd& Fd::operator=(Fd&& other) noexcept {
    const int taken = other.release();  // first, so that a move into itself keeps its file
    close();
    fd_ = taken;
    return *this;
}

Fd::~Fd() { close(); }

bool Fd::close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

namespace fileio {

namespace {

std::atomic<void (*)(const char*)> g_step_hook{nullptr};
std::atomic<int (*)(const char*)> g_folder_sync_hook{nullptr};

std::mutex g_writes_mutex;
std::condition_variable g_writes_changed;
int g_writes_running = 0;
int g_writes_stopped = 0;

// How long the end of the process waits for the writes still running: far longer than a write
// takes, short enough that a write stuck on a lost drive does not keep the program alive.
constexpr std::chrono::seconds LONGEST_WAIT_FOR_WRITES{30};

}  // namespace

bool write_all_at(int fd, std::span<const std::string_view> parts, off_t offset) {
    for (std::string_view left : parts) {
        while (!left.empty()) {
            const ssize_t n = ::pwrite(fd, left.data(), left.size(), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            left.remove_prefix(static_cast<std::size_t>(n));
            offset += n;
        }
    }
    return true;
}

std::optional<std::string> read_all(int fd, std::size_t cap, PastCap past) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    // One past the cap by its length is refused unread; one byte more read tells one that grew.
    if (past == PastCap::Fails && static_cast<std::uint64_t>(st.st_size) > cap) {
        errno = EFBIG;
        return std::nullopt;
    }
    const std::size_t most = past == PastCap::Cut ? cap : cap + 1;
    std::string out(std::min(static_cast<std::size_t>(st.st_size) + 1, most), '\0');
    std::size_t got = 0;
    while (got < most) {
        if (got == out.size()) out.resize(std::min(out.size() * 2, most));
        const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            // A file system may answer "try again" to a descriptor opened without waiting.
            const int err = errno;
            if (err == EINTR || ((err == EAGAIN || err == EWOULDBLOCK) && blocking(fd))) continue;
            errno = err;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == most && past == PastCap::Fails) {
        errno = EFBIG;
        return std::nullopt;
    }
    out.resize(got);
    return out;
}

bool sync_folder(const fs::path& folder) {
    const char* at = or_current(folder);
    const auto hook = g_folder_sync_hook.load();
    if (const int err = hook ? hook(at) : 0) {
        errno = err;
        return false;
    }
    const Fd dfd(::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A file system that syncs no folders (EINVAL) makes its names last as it writes them. A close that succeeds
    // leaves errno as the sync set it.
    return dfd && (::fsync(dfd.get()) == 0 || errno == EINVAL);
}

bool blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void step(const char* name) {
    if (const auto hook = g_step_hook.load()) hook(name);
}

RunningWrite::RunningWrite() {
    std::unique_lock lock(g_writes_mutex);
    g_writes_changed.wait(lock, [] { return g_writes_stopped == 0; });
    ++g_writes_running;
}

RunningWrite::RunningWrite(UnlessStopped) {
    std::lock_guard lock(g_writes_mutex);
    started_ = g_writes_stopped == 0;
    if (started_) ++g_writes_running;
}

RunningWrite::~RunningWrite() {
    if (!started_) return;
    std::lock_guard lock(g_writes_mutex);
    --g_writes_running;
    g_writes_changed.notify_all();
}

}  // namespace fileio

WritesStopped::WritesStopped() {
    std::unique_lock lock(fileio::g_writes_mutex);
    ++fileio::g_writes_stopped;
    fileio::g_writes_changed.wait_for(lock, fileio::LONGEST_WAIT_FOR_WRITES,
                                      [] { return fileio::g_writes_running == 0; });
}

WritesStopped::~WritesStopped() {
    std::lock_guard lock(fileio::g_writes_mutex);
    --fileio::g_writes_stopped;
    fileio::g_writes_changed.notify_all();
}

void detail::set_write_step_hook(void (*hook)(const char* step)) { fileio::g_step_hook = hook; }
void detail::set_folder_sync_hook(int (*hook)(const char* folder)) { fileio::g_folder_sync_hook = hook; }

}  // namespace platform
