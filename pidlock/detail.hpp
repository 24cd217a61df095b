#pragma once
// Internals of the lock files, open to tests.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pidlock::detail {

// The absolute, normalised form of a document path (letter case kept).
std::filesystem::path normalize(const std::filesystem::path& filepath);

// The document file itself that a normalised path names: links followed, in its real folder. Its
// lock file sits beside it, so one file reached through a link and by its own path has one lock.
std::filesystem::path document_file(const std::filesystem::path& normalized);

// The lock file of a normalised document path.
std::filesystem::path lock_path(const std::filesystem::path& filepath);

// Whether a process with this id runs; 0 and below never do.
bool pid_alive(long long pid);

// Whether the process `pid` clearly started after `lock_file` was last written, so that it cannot
// be the process that wrote it: its id was reused after the writer ended. False whenever either
// time cannot be told.
bool started_after(long long pid, const std::filesystem::path& lock_file);

// Removes a file, ignoring every failure.
void silent_remove(const std::filesystem::path& path);

// The lock file content naming `pid`: {"pid": N}.
std::string lock_content(long long pid);

// The id a lock file names: any JSON object, "pid" a number (cut to its integer part) or a text
// of decimal digits, 0 when missing. Throws for anything else.
long long read_lock_pid(const std::filesystem::path& lock_file);

// A snapshot of the locks this process created: (document path, lock file), in creation order.
std::vector<std::pair<std::string, std::string>> held();

}  // namespace pidlock::detail
