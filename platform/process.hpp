#pragma once
// Process services: ids and liveness, the computer's and the kernel's names, the process's end, the system's handler.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace platform {

long long current_pid();

// Whether a process with this id exists (a signal-0 probe, which proves it even where refused); ids of 0 or less, or
// beyond the system's range, never are.
bool process_alive(long long pid);

// This computer's name (its host name); nothing where the system tells none.
std::optional<std::string> host_name();

// The running kernel's boot id and this process's pid namespace's node number, from /proc; nothing without it.
std::optional<std::string> kernel_id();
std::optional<unsigned long long> pid_namespace();
// The account `uid` for a sentence: its name quoted where the system knows one, else its number.
std::string account(uid_t uid);

// Ends the process at once with `code`: no handlers, no waiting for other threads (the log flushes every record).
[[noreturn]] void exit_now(int code);

// Hands a URI to the system's default handler without waiting; false when it could not be handed over.
bool open_uri(const std::string& uri);

// "file://" + the absolute path, every byte outside the URI's unreserved set and "/" percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace platform
