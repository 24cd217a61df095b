#pragma once
// Internals of the document locks, open to tests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace pidlock::detail {

// The absolute, normalised form of a document path (letter case kept).
std::filesystem::path normalize(const std::filesystem::path& filepath);

// The document file a normalised path names, links followed: its lock file sits beside it.
std::filesystem::path document_file(const std::filesystem::path& normalized);

// The lock file of a document path.
std::filesystem::path lock_path(const std::filesystem::path& filepath);

// One line of JSON, "pid" first, then the computer's name where the system tells one.
std::string lock_content(long long pid, const std::optional<std::string>& host);

// What a lock file says. One of an earlier version tells its pid alone.
struct Record {
    long long pid = 0;
    std::optional<std::string> host;
};

// The record of the open lock file `fd`; common::ValueError for anything that is not one.
Record read_record(int fd);

// The documents this process holds, by their normalised paths.
std::vector<std::string> held();

}  // namespace pidlock::detail
