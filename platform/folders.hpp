#pragma once
// The folders the file writes make: a missing one with its parents, and the program's own.
#include <filesystem>

#include <sys/types.h>

namespace platform::fileio {

// Makes `folder` with `mode` where it is missing, its missing parents first (0755), each new one
// synced into its parent; false with errno.
bool make_missing(const std::filesystem::path& folder, mode_t mode);

// Makes the program's own folder if it is not there (only its user may enter it, from the start);
// false with errno when there is none. A link the user made in its place is followed: nothing in
// it is ever removed but the program's own names.
bool make_private_folder(const std::filesystem::path& own);

}  // namespace platform::fileio
