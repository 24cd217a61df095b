#pragma once
// Small operating-system services: folders of the user and the program, and safe file writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace platform {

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
void atomic_write(const std::filesystem::path& target, std::string_view data, bool sync,
                  std::string_view temp_suffix = ".part");

// Reads a whole file, refusing one larger than `max_bytes` (std::filesystem::filesystem_error
// for a missing or unreadable file, common::ValueError for one over the cap).
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform
