#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

namespace platform::fileio {

// read_file's whole read, bounded, without mending a cut write in place: the mending reads its own
// records with it.
std::string read_unmended(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace platform::fileio
