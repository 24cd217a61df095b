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

// When this computer last started, on the system's clock as it runs now: the clock less the time
// since the boot, both read now. Setting the clock moves it.
std::chrono::system_clock::time_point boot_time();

// When the process with this id started, on the system's clock as it runs now (boot_time plus the
// process's start since boot, good to a clock tick); nothing when the system cannot tell (no such
// process, no /proc).
std::optional<std::chrono::system_clock::time_point> process_start_time(long long pid);

// When the process with this id started, in clock ticks since the boot (field 22 of
// /proc/<pid>/stat), exact where process_start_time moves with the clock: with the boot and the
// pid namespace it tells the process from any other that had or will have its id. Nothing when
// the system cannot tell (no such process, no /proc).
std::optional<long long> process_start_ticks(long long pid);

// The id of this boot of the machine (/proc/sys/kernel/random/boot_id): process ids and start
// ticks start again at each boot. Nothing where the system does not tell it.
std::optional<std::string> boot_id();

// The pid namespace this process runs in (the inode of /proc/self/ns/pid): a process id names a
// process within its namespace only (a sandboxed program may be "PID 1"). Nothing where the
// system cannot tell.
std::optional<unsigned long long> pid_namespace();

// The inode number the kernel gives the first pid namespace, the one outside every sandbox.
inline constexpr unsigned long long INITIAL_PID_NAMESPACE = 0xEFFFFFFCULL;

// This process's start in clock ticks since the boot, read through /proc/self (which is this
// process whichever namespace /proc belongs to); nothing where it cannot be read.
std::optional<long long> own_start_ticks();

// Whether /proc is this process's pid namespace's: /proc/self shows it by its own id and in no
// namespace above its own. Where it is not (a sandbox that kept the outer /proc), /proc/<n> is not
// this process's process n.
bool proc_is_own();

// Whether /proc lists every process of the machine for this process: it runs in the first pid
// namespace, /proc is that namespace's, and no mount option of it hides other users' processes.
bool sees_every_process();

// The name the system shows for a process (/proc/<pid>/comm); nothing where it cannot be read.
std::optional<std::string> process_name(long long pid);

// This computer's identity for this program: a keyed digest (HMAC-SHA256 keyed by the system's
// id, of MACHINE_ID_PURPOSE, its first 16 bytes in hexadecimal) of the id made once when its
// system was installed (/etc/machine-id, else the copy D-Bus keeps), which is not to be shown to
// other computers; nothing where none can be read.
inline constexpr std::string_view MACHINE_ID_PURPOSE = "Kalvoro VUV Checklist document locks";
std::optional<std::string> machine_id();

// This computer's name (its host name); nothing where the system tells none.
std::optional<std::string> host_name();

// A process looked for by its id inside another pid namespace and, where given, its start.
struct InNamespace {
    enum class Found {
        YES,     // `pid` is that process, as this process sees it
        NO,      // no such process runs: this process sees every process of the machine
        UNSEEN,  // it cannot be told: processes this process may not look into, or not all of them
    };
    Found found = Found::UNSEEN;
    long long pid = 0;
};

// Looks for the process whose id is `pid_inside` in the pid namespace `pid_namespace` (the inode
// of its /proc/<pid>/ns/pid) and, where `start` is given, that started at those clock ticks since
// the boot. A process that has ended and waits to be reaped is not looked at: it holds nothing.
InNamespace find_in_pid_namespace(unsigned long long pid_namespace, long long pid_inside,
                                  std::optional<long long> start);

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
// processes can judge and replace a file in that folder one at a time. Where the folder cannot be
// locked (missing, unreadable, a file system without such locks) nothing is held and `held()` is
// false. Where another program keeps the lock for more than a few seconds nothing is held either,
// and `refused()` is true: what the lock guards must not go on.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool held() const { return fd_ >= 0; }
    bool refused() const { return refused_; }

private:
    int fd_ = -1;
    bool refused_ = false;
};

}  // namespace platform
