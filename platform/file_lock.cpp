/*
 * Locks one byte of a file per Span through open-file-description locks, so locks belong to a
 * descriptor rather than to the process, and two opens in one process still exclude each other.
 * lock_file opens a regular file, takes its Holder byte, and retries where a rename swapped the
 * file meanwhile. WritingLock holds the Writing byte for as long as a write lasts. A lock file's
 * record is JSON naming a pid and, optionally, host, kernel and pid namespace. read_lock_record
 * refuses any other shape, and names_a_process_here checks the record against this kernel and
 * namespace.
 */
#include "platform/file_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fcntl.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

// A Span's value is its byte offset, and each lock covers that one byte. Locks on the open file
// description need l_pid zero.
struct flock span_of(Span span, short type) {
    return {.l_type = type, .l_whence = SEEK_SET, .l_start = static_cast<off_t>(span), .l_len = 1, .l_pid = 0};
}

// The identity `stat_call` finds at `at` (a path or a descriptor).
template <class StatCall, class At>
std::optional<FileIdentity> identity_by(StatCall stat_call, At at) {
    struct stat st {};
    return stat_call(at, &st) == 0 ? std::optional(FileIdentity::of(st)) : std::nullopt;
}

}  // namespace

// Tries the lock without blocking, then sleeps 1, 2, 4, ... ms, capped at 50 ms and at the time
// left. With 100 ms, after about 63 ms of pauses the next is cut to about 37 ms. A wait of zero
// makes one try. A held lock returns false with EWOULDBLOCK; any other failure returns false with
// its own errno.
bool lock_span(int fd, Span span, Access access, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    struct flock fl = span_of(span, access == Access::Write ? F_WRLCK : F_RDLCK);
    // The kernel offers no timed wait on an open file description's lock: it is asked again after a pause, longer as
    // the wait grows.
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
        const auto now = std::chrono::steady_clock::now();
        if (errno != EWOULDBLOCK || now >= until) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void unlock_span(int fd, Span span) {
    struct flock fl = span_of(span, F_UNLCK);
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

// Only locks held by other open file descriptions conflict, so this descriptor's own locks never
// answer true. With no span, it checks from the Holder byte to the file's end. A failed query
// answers false.
bool locked_elsewhere(int fd, Access access, std::optional<Span> span) {
    struct flock fl = span_of(span.value_or(Span::Holder), access == Access::Write ? F_WRLCK : F_RDLCK);
    if (!span) fl.l_len = 0;  // to its end, however far
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

Locking lock_file(const fs::path& path, LockedFile& out, Access needs, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    // A name that keeps changing hands is given up on once the wait is over, as held by another writer.
    for (int attempt = 0; attempt < 20 || std::chrono::steady_clock::now() < until; ++attempt) {
        Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        const bool refused = errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY;
        // Falls back to read-only only where read access is enough and the open was refused.
        // Otherwise a failed open is reported below with its errno.
        const bool writable = fd || needs == Access::Write || !refused;
        if (!writable) fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) return errno == ENOENT ? Locking::Missing : Locking::Failed;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0) return Locking::Failed;
        // Only regular files are locked: a folder gives EISDIR, anything else ENXIO.
        if (!S_ISREG(held.st_mode)) {
            errno = S_ISDIR(held.st_mode) ? EISDIR : ENXIO;
            return Locking::Failed;
        }
        fileio::blocking(fd.get());
        // Rounded up, and never below zero, so a spent wait still makes one try.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (!lock_span(fd.get(), Span::Holder, writable ? Access::Write : Access::Read, std::max(left, {}))) {
            return errno == EWOULDBLOCK ? Locking::InUse : Locking::Failed;
        }
        // Where the name has gone, `now` is empty, so it differs from `held` and the retry's open
        // reports Missing.
        const std::optional<FileIdentity> now = FileIdentity::at(path);
        if (!now && errno != ENOENT) return Locking::Failed;
        // Replaced by a rename while it was being locked: the lock is on a file nobody opens now.
        if (now != FileIdentity::of(held)) continue;
        out = LockedFile{std::move(fd), writable, *now};
        return Locking::Taken;
    }
    errno = EWOULDBLOCK;
    return Locking::InUse;
}

// Waits up to LOCK_WAIT for the Writing byte. A file system that has no locks lets the write go on
// unlocked; any other failure throws.
WritingLock::WritingLock(int fd, const fs::path& file) : fd_(fd) {
    if (!lock_span(fd, Span::Writing, Access::Write, fileio::LOCK_WAIT) && !fileio::no_locks(errno)) {
        fileio::fail("cannot write file", file, errno);
    }
}

WritingLock::~WritingLock() { unlock_span(fd_, Span::Writing); }

// Follows a symbolic link to its target, while of_name stats the link itself.
std::optional<FileIdentity> FileIdentity::at(const fs::path& path) { return identity_by(::stat, path.c_str()); }

std::optional<FileIdentity> FileIdentity::of_name(const fs::path& path) { return identity_by(::lstat, path.c_str()); }

std::optional<FileIdentity> identity_of(int fd) { return identity_by(::fstat, fd); }

// Writes only the optional keys that are set, beside the pid.
std::string lock_content(const LockRecord& r) {
    common::Json j = {{"pid", r.pid}};
    if (r.host) j["host"] = *r.host;
    if (r.kernel) j["kernel"] = *r.kernel;
    if (r.pid_namespace) j["pid_namespace"] = *r.pid_namespace;
    return common::dump_json(j);
}

// Adds this process's kernel and pid namespace to the record.
std::string lock_content(long long pid, const std::optional<std::string>& host) {
    return lock_content({pid, host, kernel_id(), pid_namespace()});
}

LockRecord read_lock_record(int fd) {
    // A lock file holds a few bytes; anything larger is not one.
    const std::optional<std::string> text = fileio::read_all(fd, 4096);
    if (!text && errno == EFBIG) throw common::ValueError("The lock file is too large.");
    if (!text) throw std::system_error(errno, std::generic_category());
    const common::Json j = common::parse_json(*text);
    const auto pid = j.is_object() ? j.find("pid") : j.end();
    // The pid must be an integer above zero.
    if (!j.is_object() || pid == j.end() || !pid->is_number_integer() || pid->get<long long>() <= 0) {
        throw common::ValueError("The lock file names no process.");
    }
    LockRecord r{pid->get<long long>(), {}, {}, {}};
    // Keys other than these four are ignored. A host or kernel that is not a string, or a pid
    // namespace that is not an unsigned integer, refuses the whole record.
    for (const auto& [key, value] : j.items()) {
        const bool named = key == "host" || key == "kernel", number = key == "pid_namespace";
        if ((named && !value.is_string()) || (number && !value.is_number_unsigned())) {
            throw common::ValueError("The lock file names no computer.");
        }
        if (named) (key == "host" ? r.host : r.kernel) = value.get<std::string>();
        if (number) r.pid_namespace = value.get<unsigned long long>();
    }
    return r;
}

// A record without a kernel or pid namespace never counts, whatever its pid.
bool names_a_process_here(const LockRecord& r) {
    return r.kernel && r.kernel == kernel_id() && r.pid_namespace && r.pid_namespace == pid_namespace() &&
           process_alive(r.pid);
}

// read_lock_record already refuses a pid of zero or less, so this is true for any record that
// reads whole, and false on any failure.
bool stale_lock_file(int fd) noexcept {
    try {
        return read_lock_record(fd).pid > 0;
    } catch (...) {
        return false;
    }
}

}  // namespace platform
