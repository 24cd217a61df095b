#pragma once
// The kernel's lock on a file itself (an open file description lock, the one kind this program takes): every name,
// account, sandbox and pid namespace of this computer, and every computer on a share that carries locks, meets it; the
// kernel drops it however its holder ends. Bytes of its lock space carry the locks: who holds the file (`Holder`), a
// write of its bytes running now (`Writing`, which readers wait on), a take-over of what a process left (`Taking`).
#include <mutex>

#include "platform/platform.hpp"

namespace platform {

enum class Span { Holder = 0, Writing = 1, Taking = 2 };

// A file open under its holder lock: a write lock where this account may write it, else a read lock (shown, never
// saved). Empty where no file was there to lock yet (a save to a new name).
struct LockedFile {
    Fd fd;
    bool writable = false;
    FileIdentity id;
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// One locked file shared by every name of it in this process: a write holds the mutex while it uses or replaces it.
struct SharedLock {
    std::mutex mutex;
    LockedFile file;
};

enum class Locking {
    Taken,    // `out` holds the file's holder lock
    InUse,    // another open of the file holds a lock on it
    Missing,  // nothing at that name yet
    Failed,   // errno says why it could not be opened or locked (ENOLCK: no locks there; EISDIR; ENXIO: not a file)
};

// Opens the file `path` names (links followed) under its holder lock: a write lock where the account may write it,
// else a read lock (none where it `needs` Write); waits up to `wait` for a holder to let go. Once locked, the name must
// still name that file, else it is locked again: a save by rename may have replaced it meanwhile.
Locking lock_file(const std::filesystem::path& path, LockedFile& out, Access needs = Access::Read,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Locks `span` of the open file `fd`, waiting up to `wait` for another open's lock to go; false with errno
// (EWOULDBLOCK where it stayed held).
bool lock_span(int fd, Span span, Access access, std::chrono::milliseconds wait = std::chrono::milliseconds(0));
void unlock_span(int fd, Span span);

// Whether another open of `fd`'s file holds a lock on `span` (anywhere in it without one) that conflicts with a lock
// of `access` (a write lock conflicts with any; a read lock only with a write lock).
bool locked_elsewhere(int fd, Access access = Access::Write, std::optional<Span> span = std::nullopt);

// What a lock file ("<name>.lock", one line of JSON, "pid" first) says of the instance that made it; words for the
// user: who holds a file is the kernel's lock.
struct LockRecord {
    long long pid = 0;
    std::optional<std::string> host, kernel;
    std::optional<unsigned long long> pid_namespace;
};
std::string lock_content(const LockRecord& r);
// With a host alone: of `pid` on this kernel and pid namespace.
std::string lock_content(long long pid, const std::optional<std::string>& host);
// The record of the open lock file `fd`; common::ValueError for anything that is not one.
LockRecord read_lock_record(int fd);
// Whether its pid is a running process of this kernel and this process's pid namespace.
bool names_a_process_here(const LockRecord& r);
// Whether the clean-up may remove the open lock file `fd`, which no one holds: a record of this program's, whatever it
// names (an empty or unreadable file may be another program's).
bool stale_lock_file(int fd) noexcept;

// A write of the open file `fd`'s bytes, which readers wait on (within bounds); it waits seconds at most for readers to
// finish, else throws filesystem_error naming `file`.
class WritingLock {
public:
    WritingLock(int fd, const std::filesystem::path& file);
    ~WritingLock();
    WritingLock(const WritingLock&) = delete;
    WritingLock& operator=(const WritingLock&) = delete;

private:
    int fd_;
};

}  // namespace platform
