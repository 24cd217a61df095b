#pragma once
// Small operating-system services: folders of the user and the program, and safe file writes.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace platform {

// How long a temporary file of atomic_write must have been left untouched before a later write
// of the same target removes it: far longer than a write takes, so a write still running keeps
// its file.
inline constexpr std::chrono::minutes STALE_TEMPORARY_AGE{10};

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env(const char* name);

// The user's home folder (HOME, else the password database).
std::filesystem::path home_dir();

// The folder that holds the running program.
std::filesystem::path program_dir();

// Writes `data` to a temporary file beside `target`, flushes it (and syncs it when `sync`),
// then moves it over `target` in one atomic replace. The temporary file is this call's own:
// `target` + "." + random letters + `temp_suffix`, created only where no file or link has that
// name, so writers of one path at the same time (threads or processes) never share it; the
// last replace wins and readers always find one whole file. On any failure the temporary file
// is removed, `target` is left as it was and std::filesystem::filesystem_error is thrown.
// After a successful replace, the temporary files of earlier writes of `target` that were killed
// part-way (regular files of that name pattern, untouched for STALE_TEMPORARY_AGE) are removed;
// a failure there is ignored.
void atomic_write(const std::filesystem::path& target, std::string_view data, bool sync,
                  std::string_view temp_suffix = ".part");

// The file a path names: links followed to the first name that is not a link (chains too, and
// a link to a file not yet made), in its folder's real, absolute form. A path whose folder does
// not exist comes back as it is. A loop of links throws std::filesystem::filesystem_error (ELOOP).
std::filesystem::path resolve_links(const std::filesystem::path& path);

// What replace_file throws for an existing file that this process may not write (EACCES).
class NotWritableError : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
};

// atomic_write for a file the user saves over. A link at `target` is followed (resolve_links) and
// the file it names is replaced, through a temporary file in that file's folder, so the link
// stays. A file already there keeps its permission bits, and its owner and group where this
// process may set them; they are set before any data is written. A file this process may not
// write is refused, as writing it in place would be (NotWritableError; on a read-only drive the
// EROFS of atomic_write), and left as it was. A new file is made with the default permissions. Errors as
// atomic_write, but every one names `target` as given.
void replace_file(const std::filesystem::path& target, std::string_view data, bool sync,
                  std::string_view temp_suffix = ".part");

// What read_file throws for a path that names neither a regular file nor a folder (a pipe, a
// device, a socket): reading one could wait for ever or never end.
class NotAFileError : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
};

// Reads a whole regular file, refusing one larger than `max_bytes`. A missing or unreadable
// file or a folder: std::filesystem::filesystem_error; a pipe, device or socket: NotAFileError,
// before anything is read; a file over the cap: common::ValueError.
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);
// The first `max_bytes` bytes of a regular file (all of a shorter one), judged and refused as
// read_file judges it, whatever the file's size.
std::string read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform
