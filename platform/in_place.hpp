#pragma once
// The write in place of a file that a rename would lose something of, with the copy of its old
// bytes that the next open of the file, by any of its names, puts back if the write was cut short.
#include <filesystem>
#include <string_view>

#include "platform/platform.hpp"

namespace platform::inplace {

// Writes `data` over the regular file `file` (its real path) in place: under the file's lock (a
// lock held elsewhere past fileio::LOCK_WAIT refuses the write with EWOULDBLOCK, the file as it
// was), its old bytes first kept aside and indexed by the file's identity in `own`, then the file emptied,
// written and synced, then the copy removed. On a failure the old bytes are put back. The file
// stays the same file, so its owner, group, mode, access list, attributes and other names stay.
void write_in_place(const std::filesystem::path& file, std::string_view data, const std::filesystem::path& own);

}  // namespace platform::inplace
