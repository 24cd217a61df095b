#pragma once
// Per-document lock files: beside each open section document a file named after it with ".lock"
// appended names the process that has the document open: {"pid": N, ...}, its id first (what other
// programs read), then its computer (name and identity), boot, pid namespace and start, so that no
// other process can pass for it. A second lock file, in the per-user folder of locks by identity
// that the caller names and called after the document's identity (its file system by the id it
// carries, else its device, and its inode), is the same for every name of the document (another
// hard link in another folder, the same stick attached again through another device), so a document
// is open in one instance whatever name it was opened by. That one names its process the same way
// and its file so that no other can pass for it (a later file given the same inode number, a copy
// of the file system mounted beside it); where the file system keeps neither birth time nor
// generation, it holds only for the name it was taken through. It follows the file when a save
// gives it a new identity. A lock is taken over only on proof that its process is gone.
#include <filesystem>
#include <memory>

#include "platform/file_lock.hpp"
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

// Takes the lock of a document for this process. A lock of this process, or one whose process is
// proven gone, is taken over: of this computer, boot and pid namespace, a process that no longer
// runs or runs with another start (its id reused); of an earlier boot of this computer, changed
// before this boot began; of a pid namespace that, seen from where every process is seen, holds no
// such process; for a lock that tells no more than the id, seen from where every process is seen,
// no process of that id, or one that started after the lock file was last changed. Anything else
// at the lock's name keeps the document shut (LOCKED, the sentence saying how to go on): another
// computer, a sandbox, a process not proven an instance, a lock that cannot be read or judged, a
// folder another program keeps locked. ERROR only where no lock stands and none could be written.
// With `identity_folder` (empty only where no lock by identity is wanted, said at the call), the
// file's lock by identity is taken there too: the document is locked when another instance that
// runs holds that very file by another name. Never throws.
AcquireAnswer acquire(const std::filesystem::path& filepath, const std::filesystem::path& identity_folder);

inline AcquireAnswer acquire(const std::filesystem::path& filepath) { return acquire(filepath, {}); }
// The kernel lock this process holds on the document, or null.
inline std::shared_ptr<platform::FileHold> held(const std::filesystem::path&) { return nullptr; }

// After a write of a document this process holds: when the write gave the file a new identity
// (a save by rename), or made the file (it had none when its lock was taken), the lock by
// identity moves to the file as it is now. Never throws.
void follow(const std::filesystem::path& filepath);

// Removes the document's lock file when it names this process and forgets the document, with the
// lock by identity it holds unless another name of the file held here keeps it; never throws.
void release(const std::filesystem::path& filepath);

// Releases every document this process locked.
void release_all();

// The holder of the document's lock file when that lock keeps the document shut: "PID n" for a
// process of this computer (its id as this process sees it), "PID n on the computer "name"" (or
// "on another computer") and "PID n in a sandbox" for one that cannot be seen from here; nothing
// for a stale or unreadable lock, or none.
std::optional<std::string> who_has(const std::filesystem::path& filepath);

}  // namespace pidlock
