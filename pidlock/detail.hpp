#pragma once
// Internals of the document locks, open to tests.
#include <optional>
#include <string>
#include <vector>

namespace pidlock::detail {

// What a lock file says: the holder's pid and, where told, its host name, its kernel's boot id and pid namespace.
struct Record {
    long long pid = 0;
    std::optional<std::string> host, kernel;
    std::optional<unsigned long long> pid_namespace;
};

// One line of JSON, "pid" first; with a host alone, of `pid` on this kernel and pid namespace.
std::string lock_content(const Record& r);
std::string lock_content(long long pid, const std::optional<std::string>& host);

// The record of the open lock file `fd`; common::ValueError for anything that is not one.
Record read_record(int fd);

// Written on this running kernel (whatever its host name), or under this host name.
bool of_this_computer(const Record& r);
// Whether its pid is a running process of this kernel and this process's pid namespace.
bool names_a_process_here(const Record& r);
// Whether a lock file no one holds is stale: on a `local` disk or of this computer, unless it names another running
// instance here; an old one naming no computer, where its process is gone or is this one. Of the open `fd`: whether the
// clean-up may remove it (not an empty file, which may be another program's, nor anything that is not one).
bool stale(const Record& r, bool local);
bool stale_lock_file(int fd) noexcept;

// The documents this process holds, by the paths the kernel resolves.
std::vector<std::string> held();

}  // namespace pidlock::detail
