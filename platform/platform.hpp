#pragma once
// Small operating-system services: folders of the user and the program, and safe file writes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/process.hpp"

namespace platform {

// How long a temporary is left untouched before a later write in its folder removes it: far longer than a write takes.
inline constexpr std::chrono::minutes STALE_TEMPORARY_AGE{10};

// An environment variable, or nothing when it is unset.
std::optional<std::string> env(const char* name);
// HOME, else the password database's.
std::filesystem::path home_dir();
// The folder that holds the running program.
std::filesystem::path program_dir();

// make_whole of `data` over `target` (a temporary ending `temp_suffix`, synced when `sync`); on a failure `target` is
// as it was (std::filesystem::filesystem_error). Then what killed programs left in the folder ends.
void atomic_write(const std::filesystem::path& target, std::string_view data, bool sync,
                  std::string_view temp_suffix = ".part");

// Stops this process's file writes while it lives: waits up to half a minute for those running and keeps new ones
// waiting, so that the process's end cuts none short (one still running is mended by its journal).
class WritesStopped {
public:
    WritesStopped();
    ~WritesStopped();
    WritesStopped(const WritesStopped&) = delete;
    WritesStopped& operator=(const WritesStopped&) = delete;
};

// The file a path names: links followed (chains, and one to a file not yet made), in its folder's real absolute form;
// a path whose folder does not exist as it is. A loop of links throws filesystem_error (ELOOP).
std::filesystem::path resolve_links(const std::filesystem::path& path);

// What replace_file throws for an existing file that this process may not write (EACCES); for a holder's save where
// the name no longer names the file held (moved away, another file or a link put there), nothing written; and, with
// read_file, for a pipe, device or socket, which could wait for ever or never end.
struct NotWritableError : std::filesystem::filesystem_error {
    using std::filesystem::filesystem_error::filesystem_error;
};
struct NotHeldError : std::filesystem::filesystem_error {
    using std::filesystem::filesystem_error::filesystem_error;
};
// The new file was renamed over the old, but its folder's sync failed: the name holds the new bytes, which a power cut
// now could undo.
struct NotLastingError : std::filesystem::filesystem_error {
    using std::filesystem::filesystem_error::filesystem_error;
};
struct NotAFileError : std::filesystem::filesystem_error {
    using std::filesystem::filesystem_error::filesystem_error;
};

// What a lock, or an account's right to a file, is for.
enum class Access { Read, Write };

struct LockedFile;
struct Settled;

// atomic_write for a file the user saves over, through links, under the kernel's lock on the file: `locked` where the
// caller holds it (a save by rename hands it on; a name no longer naming it: NotHeldError), else taken for the write
// within seconds. NotWritableError where this process may not write it (EROFS on a read-only drive). What cut saves
// and killed programs left is decided first (journal.hpp): `told` gets the findings to tell, even where the write
// fails. A new file is named only where the name is still free (EEXIST), with the rights of `rights_of` where given.
// A file is replaced by a renamed one only where that loses nothing (one name, no attributes nor access list; owner,
// group and mode given before any data and read back the same), else written in place under a journal. A character
// device is written into; a pipe, socket or block device: NotAFileError; a folder: EISDIR. Every error names
// `target`; what stands beside the file and stops the write: JournalError.
void replace_file(const std::filesystem::path& target, std::string_view data, bool sync, LockedFile* locked = nullptr,
                  std::string_view temp_suffix = ".part", std::vector<Settled>* told = nullptr,
                  const std::filesystem::path* rights_of = nullptr);

// A file's device and inode: a guess on its own (numbers are given again).
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
    static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
    // Of the file at `path`, links followed; of what the name itself holds; nothing with errno.
    static std::optional<FileIdentity> at(const std::filesystem::path& path);
    static std::optional<FileIdentity> of_name(const std::filesystem::path& path);
};
std::optional<FileIdentity> identity_of(int fd);

// A descriptor closed when it goes; moved, never copied.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now; false with errno when the close reports an earlier write's failure.
    bool close();

private:
    int fd_ = -1;
};

// How make_whole gives a new file its name.
struct NewFile {
    // Moved in from a temporary its writer holds locked (a cut leaves it to the clean-up once stale): WhereFree only
    // where the name is free (else EEXIST), Over over whatever has it.
    enum class Naming { WhereFree, Over };
    Naming naming = Naming::WhereFree;
    bool sync = true;   // the content synced before the file has its name, the folder after
    bool lock = false;  // held with the kernel's holder lock from before it has its name
    mode_t mode = 0644;
    std::string_view temp_suffix = ".part";
    // Steps a test may cut: once whole, before it has its name; once named, before its folder is synced.
    const char* step = nullptr;
    const char* named_step = nullptr;
    // Gives the file what it must carry before any content goes in, and checks it after: false gives it up (empty Fd).
    std::function<bool(int fd, bool written)> fit = nullptr;
    // Named over another file but its folder not synced: the file, which has the name now, goes here, then the error.
    Fd* named_over = nullptr;
};

// The one way a file is made: `parts` written whole into a file of this call alone (a temporary it holds locked),
// then named `path`, so that a reader or a power cut finds none or a whole one. Where the folder cannot name without
// replacing, one that may not replace is made at `path` itself, locked first. A name whose folder sync fails is not
// given. The open file; throws filesystem_error naming `path`.
Fd make_whole(const std::filesystem::path& path, std::span<const std::string_view> parts, const NewFile& how = {});
inline Fd make_whole(const std::filesystem::path& path, std::string_view content, const NewFile& how = {}) {
    return make_whole(path, std::span<const std::string_view>(&content, 1), how);
}

// Makes a folder and its missing parents (0755, or `mode` for the last), each synced into its parent. Throws.
void make_folders(const std::filesystem::path& folder, mode_t mode = 0755);

// A whole regular file of at most `max_bytes` (else common::ValueError), once a write in place of it running now ends
// (within bounds); nothing mended. A missing or unreadable file or a folder: filesystem_error; a pipe, device or
// socket: NotAFileError, before anything is read.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);
// read_file after a cut save's journal beside the file was settled, by a reader that tells nobody.
std::string read_mended_untold(const std::filesystem::path& path, std::size_t max_bytes);
// The first `max_bytes` bytes of a file (all of a shorter one), judged as read_file judges it, whatever its size.
std::string read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform

// The kernel's lock on a file, and the journal of a write in place.
#include "platform/file_lock.hpp"
#include "platform/journal.hpp"
#include "platform/rights.hpp"
