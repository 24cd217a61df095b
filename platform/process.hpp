#pragma once
// Process services: the own process id, whether another process runs, the process's end, handing
// a file or link to the system's handler, and the file operations that let running instances of
// the program coordinate through files.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// This process's id.
long long current_pid();

// Whether a process with this id exists (a signal-0 probe). A probe the system refuses for lack
// of rights still proves that the process exists. Ids of 0 or less, or beyond the range of the
// system's process ids, are never alive.
bool process_alive(long long pid);

// When the process with this id started, on the system's clock (the boot time plus the process's
// start since boot, so good to about a second); nothing when the system cannot tell (no such
// process, no /proc).
std::optional<std::chrono::system_clock::time_point> process_start_time(long long pid);

// When the process with this id started, in clock ticks since the boot (field 22 of
// /proc/<pid>/stat), exact where process_start_time is good to a second: with the boot and the
// pid namespace it tells the process from any other that had or will have its id. Nothing when
// the system cannot tell (no such process, no /proc).
std::optional<long long> process_start_ticks(long long pid);

// The names a process goes by, as /proc tells them: its command name (the file name it was
// started by, cut to 15 bytes, which any user may read), the file name of its first argument, and
// the file name of its executable (which only its own user and the super-user may read; the mark
// of a file replaced since it started is taken off). A name that cannot be read is empty.
struct ProcessNames {
    std::string command;
    std::string argument;
    std::string executable;
};

// The names of the process with this id; nothing when the system tells none of them (no such
// process, no /proc, or a /proc that hides other users' processes).
std::optional<ProcessNames> process_names(long long pid);

// The id of this boot of the machine (/proc/sys/kernel/random/boot_id): process ids and start
// ticks start again at each boot. Nothing where the system does not tell it.
std::optional<std::string> boot_id();

// The pid namespace this process runs in (the inode of /proc/self/ns/pid): a process id names a
// process within its namespace only (a sandboxed program may be "PID 1"). Nothing where the
// system cannot tell.
std::optional<unsigned long long> pid_namespace();

// Ends the process at once with `code`: no handlers, no waiting for other threads (the log is
// flushed record by record, so nothing of it is lost).
[[noreturn]] void exit_now(int code);

// Hands a URI to the system's default handler without waiting; false when it could not be handed
// over.
bool open_uri(const std::string& uri);

// The file URI of an absolute path: "file://" + the path with every byte outside the URI's
// unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Creates `path` only if no file of that name exists at that moment, writes `data` into it and
// closes it. Throws std::filesystem::filesystem_error (EEXIST when the name is taken); a file it
// made but could not write or close (a full disk) is removed first.
void create_exclusive(const std::filesystem::path& path, std::string_view data);

// Holds an exclusive lock of the operating system on a folder for its lifetime, so cooperating
// processes can judge and replace a file in that folder one at a time. Best effort: where the
// folder cannot be locked (missing, unreadable, a file system without such locks, or another
// program keeping the lock for more than a few seconds) nothing is held and `held()` is false.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace platform
