#pragma once
// The folders the file writes make: a missing one with its parents, and the program's own.
#include <filesystem>

#include <sys/types.h>

namespace platform::fileio {

// Makes `folder` with `mode` where it is missing, its missing parents first (0755), each new one
// synced into its parent; false with errno.
bool make_missing(const std::filesystem::path& folder, mode_t mode);

}  // namespace platform::fileio
