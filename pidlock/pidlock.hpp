#pragma once
// Per-document lock files: beside each open section document a file named after it with ".lock"
// appended holds the id of the process that has the document open, as {"pid": N}. A second lock
// file, in the per-user folder of locks by identity that the caller names and called after the
// document's identity (its file system by the id it carries, else its device, and its inode), is
// the same for every name of the document (another hard link in another folder, the same stick
// attached again through another device), so a document is open in one instance whatever name it
// was opened by. That one names its process and its file so that no other can pass for them (a
// reused id, another boot, another pid namespace, a later file given the same inode number, a copy
// of the file system mounted beside it); where the file system keeps neither birth time nor
// generation, it holds only for the name it was taken through. It follows the file when a save
// gives it a new identity.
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

// Takes the lock of a document for this process. A lock of this process, of a process that no
// longer runs, of a process that started after the lock file was written (its id reused), of a
// process that runs another program than this one (its id taken since), or an unreadable lock file
// is taken over. With `identity_folder` (empty only where no lock by identity is wanted, said at
// the call), the file's lock by identity is taken there too: the document is locked when another
// instance that runs holds that very file by another name. Never throws.
AcquireAnswer acquire(const std::filesystem::path& filepath, const std::filesystem::path& identity_folder);

// After a write of a document this process holds: when the write gave the file a new identity
// (a save by rename), or made the file (it had none when its lock was taken), the lock by
// identity moves to the file as it is now. Never throws.
void follow(const std::filesystem::path& filepath);

// Removes the document's lock file when it names this process and forgets the document, with the
// lock by identity it holds unless another name of the file held here keeps it; never throws.
void release(const std::filesystem::path& filepath);

// Releases every document this process locked.
void release_all();

// "PID n" for the live process named by the document's lock file, unless it started after the
// file was written or runs another program than this one; else nothing.
std::optional<std::string> who_has(const std::filesystem::path& filepath);

}  // namespace pidlock
