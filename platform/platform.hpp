#pragma once
// Small operating-system services: folders of the user and the program, and safe file writes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/process.hpp"

namespace platform {

// How long a temporary file of atomic_write must have been left untouched before a later write
// in its folder removes it: far longer than a write takes, so a write still running keeps its
// file even where its lock cannot be seen.
inline constexpr std::chrono::minutes STALE_TEMPORARY_AGE{10};

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env(const char* name);

// The user's home folder (HOME, else the password database).
std::filesystem::path home_dir();

// The folder that holds the running program.
std::filesystem::path program_dir();

// Writes `data` to a temporary file beside `target`, flushes it (and syncs it when `sync`),
// then moves it over `target` in one atomic replace. The temporary file is this call's own,
// created only where no file or link has that name, so writers of one path at the same time
// (threads or processes) never share it; the last replace wins and readers always find one
// whole file. Its name is the start of `target`'s name (cut so that the whole fits the system's
// longest name), ".~", ten random letters, six letters that check the random ones against the
// whole of `target`'s name, and `temp_suffix`: a name no person gives a file by chance. It is
// locked (flock) while it is written. On any failure the temporary file is removed, `target` is
// left as it was and std::filesystem::filesystem_error is thrown. After the first successful
// replace of this run in `target`'s folder (with this `temp_suffix`), the temporary files that
// earlier writes of `target` or of any other file there left when killed part-way are removed:
// regular files of exactly that form for a file in the folder, untouched for STALE_TEMPORARY_AGE,
// whose lock no running writer holds (one that cannot be opened to tell is left); a failure there
// is ignored. Later writes in that folder do not read it again, so a save costs the same
// whatever else the folder holds. Files of the earlier form "<name>.<8 letters>.part" are left: a
// person may have named a file so.
void atomic_write(const std::filesystem::path& target, std::string_view data, bool sync,
                  std::string_view temp_suffix = ".part");

// Holds this process's file writes while it lives: waits for the writes of atomic_write and
// replace_file running now to end (up to half a minute in all, for a drive that stopped answering
// or a lock another program keeps) and keeps new ones waiting until it goes. Taken before the
// process ends, so that its end never cuts a write short where it can help it; a write in place
// still running when the wait is over is mended by the next open of its file (recover_kept).
class HeldWrites {
public:
    HeldWrites();
    ~HeldWrites();
    HeldWrites(const HeldWrites&) = delete;
    HeldWrites& operator=(const HeldWrites&) = delete;
};

// The file a path names: links followed to the first name that is not a link (chains too, and
// a link to a file not yet made), in its folder's real, absolute form. A path whose folder does
// not exist comes back as it is. A loop of links throws std::filesystem::filesystem_error (ELOOP).
std::filesystem::path resolve_links(const std::filesystem::path& path);

// What replace_file throws for an existing file that this process may not write (EACCES).
class NotWritableError : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
};

// The program's own folder, in the user's data, for the records of writes in place and the copies
// of those whose file's folder refuses a new file. Made when first needed, only its user may enter
// it. None (empty): a write in place keeps no record, and its copy is put back by no one.
// `whole` tells, as the file's own kind does, whether bytes make a whole file (a section whose
// token verifies and whose content parses): a file that opens whole and is neither what a cut
// write made nor what it found was saved since, and nothing of that write speaks of it. Unset
// where the caller cannot tell.
struct KeptFolder {
    using Whole = std::function<bool(std::string_view bytes)>;
    explicit KeptFolder(std::filesystem::path folder, Whole opens_whole = {})
        : path(std::move(folder)), whole(std::move(opens_whole)) {}
    static KeptFolder none() { return KeptFolder(std::filesystem::path()); }
    std::filesystem::path path;
    Whole whole;
};

// What replace_file throws when the program's own folder (KeptFolder) refuses what a write in place
// must keep there; path1() is that folder. The file written is left as it was.
class OwnFolderError : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
    // The folder took the copy but gives no file a name there (a file system that renames nothing),
    // rather than refusing to be written.
    bool names_nothing = false;
};

// atomic_write for a file the user saves over. A link at `target` is followed (resolve_links) and
// the file it names is written, so the link stays. A file this process may not write is
// refused, as writing it in place would be (NotWritableError; on a read-only drive EROFS), and
// left as it was. A new file is made as atomic_write makes it, with the default permissions.
// A regular file already there keeps what it carries besides its bytes:
// - It is replaced by a renamed new file (as atomic_write) only when a rename loses nothing: it
//   has one name (no other hard link), and the new file, before any data goes in, takes its
//   owner and group (a refusal means it cannot), its permission bits, its access list and its
//   extended attributes, and reads them back the same after the data is written.
// - Otherwise (another user's file written by a member of its group, a file of another group
//   in a set-group folder, an access list or attribute that cannot be carried, a second hard
//   link, a folder the user may not add to) it is written in place, under a lock on the file so
//   that two such writes never interleave; a lock that another program keeps for longer than a
//   few seconds refuses the write (EWOULDBLOCK), the file as it was. Its old bytes are first
//   copied aside, whole and locked before the copy has a name (beside the file, a file of the
//   same form as the temporary one ending ".bak"; where the folder refuses a new file, or names
//   none without a risk of replacing another (FUSE and network file systems), in `kept`, its
//   name's check letters taken over the file's whole path; where `kept` itself refuses a rename
//   that replaces nothing, its name is given there by a plain rename once found free), readable
//   by no more people than the file, synced with its folder. A record in `kept` ties the copy to
//   the file's identity (device, inode, and its birth time or generation) and tells which bytes the write is
//   about to make and which it found. Then the file is emptied, written and synced. On a failure
//   the old bytes are put back and the error thrown; the copy and its record are removed once the
//   new bytes, or the old ones put back, are safe. Where no copy or record can be made, or its
//   name made to last (its folder cannot be synced), the write is refused, the copy and record
//   removed and the file left as it was (OwnFolderError where `kept` is at fault). A write cut
//   short leaves both for recover_kept.
// After a write, the copies that earlier writes of this very file left when cut short are removed,
// except those the user was told of; copies of other files are never touched.
// A character device is written into (as a write of the path would be, without waiting); a
// pipe, socket or block device is never replaced nor opened: NotAFileError (ENXIO). A folder:
// EISDIR. Errors as atomic_write, but every one names `target` as given.
void replace_file(const std::filesystem::path& target, std::string_view data, bool sync, const KeptFolder& kept,
                  std::string_view temp_suffix = ".part");

// What tells an open file apart from an earlier one that had its inode number: its birth time in
// nanoseconds and its generation number, each -1 where the file system keeps none.
std::int64_t birth_ns(int fd);
std::int64_t generation(int fd);

// An open file's identity, read from its descriptor alone. `file_system` names the file system by
// what it carries (its UUID, else the id statfs derives from it; "uuid:…" or "fsid:…"), so a
// stick attached again through another device node is the same; "" where it carries none, and
// then only the device number names it.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string file_system;
    std::int64_t born_ns = -1;
    std::int64_t generation = -1;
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
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now; false with errno when the close reports an earlier write's failure.
    bool close();

private:
    int fd_ = -1;
};

// A regular file open for reading, with its status and identity.
struct OpenedFile {
    Fd fd;
    struct stat st {};
    FileIdentity id;
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// Opens the regular file `file` for reading and reads its status and identity from that one
// descriptor, so they are of one file even while another program replaces the name. Opened without
// waiting (a pipe swapped in never holds the open) and without following a link at the name; only a
// regular file is asked for its identity, as a device is never sent a request meant for a file. An
// empty OpenedFile for anything else.
OpenedFile open_with_identity(const std::filesystem::path& file);

// Whether the file system seen as `then_fs` through device `then_dev` is the one seen now as
// `now_fs` through `now_dev`: the same id, and either the same device or no longer attached
// through the old one (a copy of a whole file system mounted beside its original is another).
bool same_file_system(const std::string& then_fs, dev_t then_dev, const std::string& now_fs, dev_t now_dev);

// Makes a folder and its missing parents (0755, or `mode` for the last), each new one synced into
// its parent before anything in it is relied on. Throws std::filesystem::filesystem_error.
void make_folders(const std::filesystem::path& folder, mode_t mode = 0755);

// What read_file throws for a path that names neither a regular file nor a folder (a pipe, a
// device, a socket): reading one could wait for ever or never end. replace_file throws it for a
// pipe, socket or block device.
class NotAFileError : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
};

// Reads a whole regular file, refusing one larger than `max_bytes`. A write in place of it running
// now ends first (within bounds). Nothing is mended: a file that replace_file may have written in
// place is read after recover_kept, or through read_mended_untold. A missing or unreadable file or a
// folder: std::filesystem::filesystem_error; a pipe, device or socket: NotAFileError, before
// anything is read; a file over the cap: common::ValueError.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);
// read_file after recover_kept, for a file replace_file writes, by a reader that tells nobody (a
// copy left goes with the file's next whole save). A reader that tells the user calls recover_kept
// itself, then read_file.
std::string read_mended_untold(const std::filesystem::path& path, std::size_t max_bytes, const KeptFolder& kept);
// The first `max_bytes` bytes of a regular file (all of a shorter one), judged and refused as
// read_file judges it, whatever the file's size.
std::string read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform

// The mending at an open of a file whose write in place was cut short.
#include "platform/recover.hpp"
