#pragma once
// The whole read of a file that the mending of a write in place also uses for its own records.
#include <cstddef>
#include <filesystem>
#include <string>

namespace platform::fileio {

// A whole read, bounded, without the mending of a write in place cut short: read_file's, and the
// mending's own reads of its records.
std::string read_unmended(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform::fileio
