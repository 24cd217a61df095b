#pragma once
// Per-document lock files: beside each open section document a file named after it with ".lock"
// appended holds the id of the process that has the document open, as {"pid": N}. A second lock
// file, in the folder set by set_identity_folder and named after the document's identity
// ("<device>-<inode>.lock"), is the same for every name of the document (another hard link in
// another folder), so a document is open in one instance whatever name it was opened by.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pidlock {

// The status of an answer of `acquire`.
struct LockResult {
    static constexpr std::string_view OK = "ok";
    static constexpr std::string_view LOCKED = "locked";
    static constexpr std::string_view ERROR = "error";
};

// (status, message): OK with no message, LOCKED with a sentence for the user, ERROR with the
// system's error text.
using AcquireAnswer = std::pair<std::string, std::optional<std::string>>;

// The folder of the locks by identity (the user's own); unset, only the lock beside the document
// is taken.
void set_identity_folder(const std::filesystem::path& folder);

// Takes the lock of a document for this process. A lock of this process, of a process that no
// longer runs, of a process that started after the lock file was written (its id reused), or an
// unreadable lock file is taken over; never throws.
AcquireAnswer acquire(const std::filesystem::path& filepath);

// Removes the document's lock file when it names this process and forgets the document; never
// throws.
void release(const std::filesystem::path& filepath);

// Releases every document this process locked.
void release_all();

// "PID n" for the live process named by the document's lock file, unless it started after the
// file was written; else nothing.
std::optional<std::string> who_has(const std::filesystem::path& filepath);

}  // namespace pidlock
