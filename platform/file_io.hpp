#pragma once
// What file writes and reads share: byte loops, waits that end, the count of writes running.
#include <dirent.h>

#include "platform/platform.hpp"

namespace platform::fileio {

// How long a write or a read waits for another writer's lock: far longer than a write in place takes, well within the
// end's wait for writes.
inline constexpr std::chrono::seconds LOCK_WAIT{5};

inline std::error_code code(int err) { return {err, std::generic_category()}; }

[[noreturn]] inline void fail(const char* what, const std::filesystem::path& p, int err) {
    throw std::filesystem::filesystem_error(what, p, code(err));
}

// For a call that takes no empty path: a bare name's folder is the working one.
inline const char* or_current(const std::filesystem::path& folder) { return folder.empty() ? "." : folder.c_str(); }

// Writes all of `parts` in turn at `offset`, through short writes and interruptions; false with errno.
bool write_all_at(int fd, std::span<const std::string_view> parts, off_t offset);
inline bool write_all_at(int fd, std::string_view data, off_t offset) { return write_all_at(fd, {&data, 1}, offset); }

// An open file from its start, without moving its offset; nothing with errno. Past its cap it fails with EFBIG, or
// gives its first bytes.
enum class PastCap { Fails, Cut };
std::optional<std::string> read_all(int fd, std::size_t cap, PastCap past = PastCap::Fails);

// Makes a rename, a link or a removal in `folder` durable; false with errno where it cannot.
bool sync_folder(const std::filesystem::path& folder);

// A process-wide T that is never destroyed: a write may still end while the process ends.
template <class T>
T& never_destroyed() {
    static T* const t = new T;
    return *t;
}

// Whether a failed lock's `err` says the file system carries no locks: there are no others to keep out.
inline bool no_locks(int err) { return err == ENOLCK || err == EOPNOTSUPP; }

// Clears O_NONBLOCK, set at the open so that a pipe swapped in never held it; true where it was set.
bool blocking(int fd);

// Tells the test hook, if one is set, that a write has reached `step`.
void step(const char* name);

// One write of this process, counted while it runs. While writes are stopped none starts: the process is ending, and a
// write begun now would be cut short.
class RunningWrite {
public:
    RunningWrite();
    // Only if writes are not stopped (`started()` tells): a read's mending must not wait for the process's end.
    struct UnlessStopped {};
    explicit RunningWrite(UnlessStopped);
    ~RunningWrite();
    bool started() const { return started_; }
    RunningWrite(const RunningWrite&) = delete;
    RunningWrite& operator=(const RunningWrite&) = delete;

private:
    bool started_ = true;
};

// A folder's names, each read once; the folder stays open while this lives, for look-ups beside them (`fd`).
class FolderNames {
public:
    explicit FolderNames(const std::filesystem::path& folder) : dir_(::opendir(or_current(folder))) {}
    ~FolderNames() {
        if (dir_) ::closedir(dir_);
    }
    FolderNames(const FolderNames&) = delete;
    FolderNames& operator=(const FolderNames&) = delete;
    explicit operator bool() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    // Each name in turn, until `each` answers false.
    template <class Each>
    void walk(Each each) {
        while (const dirent* e = dir_ ? ::readdir(dir_) : nullptr) {
            if (!each(*e)) return;
        }
    }

private:
    DIR* dir_;
};

}  // namespace platform::fileio
