#pragma once
// The kernel's lock on a file itself (an open file description lock): every name of the file,
// every account, sandbox and pid namespace of this computer, and every computer on a share that
// carries locks meets the same lock, and the kernel drops it when its holder ends, however it ends.
#include <chrono>
#include <filesystem>
#include <mutex>

#include "platform/platform.hpp"

namespace platform {

// A file open and locked: a write lock where this account may write the file, else a read lock
// (shown, never saved). Empty where no file was there to lock yet (a save to a new name).
struct HeldFile {
    Fd fd;
    bool writable = false;
    FileIdentity id;
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// One held file as the lock table keeps it: the mutex is held while a write uses or replaces it.
struct FileHold {
    std::mutex mutex;
    HeldFile file;
};

enum class Hold {
    Taken,   // `out` holds the file's lock
    Busy,    // another open of the file holds a lock on it
    Absent,  // nothing at that name yet
    Failed,  // it could not be opened or locked: errno says why (ENOLCK where the file system
             // carries no locks, EISDIR, ENXIO for what is no regular file)
};

// Opens the file `path` names (links followed) and takes its lock without waiting, a write lock
// where the account may write it, else a read lock; or with `write_only`, a write lock or nothing.
// Once locked, the name must still name that file, else it is opened and locked again, so a save
// by rename that replaced the file meanwhile is never missed.
Hold hold_file(const std::filesystem::path& path, HeldFile& out, bool write_only = false);

// hold_file for a writer that holds the file only while it writes: waits up to `wait` for a
// holder that lets it go.
Hold hold_file_within(const std::filesystem::path& path, HeldFile& out, std::chrono::milliseconds wait);

// Takes a write lock on the open file `fd` without waiting; false with errno (EWOULDBLOCK where
// another holds one).
bool lock_whole(int fd, bool write);

// Whether another open of `fd`'s file holds a lock that conflicts with a write lock (with
// `write` false: with a read lock, so a write lock).
bool locked_elsewhere(int fd, bool write = true);

}  // namespace platform
