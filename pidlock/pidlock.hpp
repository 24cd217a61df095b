#pragma once
// Who holds a section document. The kernel decides: an instance holds the document's own lock (platform/file_lock.hpp)
// from acquire to release, or its end. Beside it, "<name>.lock" (pid, host, kernel and pid namespace, held locked too)
// tells the user who holds it and where; alone it proves nothing.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file_lock.hpp"

namespace pidlock {

struct LockResult {
    static constexpr std::string_view OK = "ok";
    static constexpr std::string_view LOCKED = "locked";
    static constexpr std::string_view ERROR = "error";
};

// (status, message): OK with no message, LOCKED with a sentence for the user, ERROR with the system's error text.
using AcquireAnswer = std::pair<std::string, std::optional<std::string>>;

// Takes the lock of the document the kernel resolves the path to: OK where this process holds it, by any name. LOCKED
// where another open holds the document's kernel lock, or a write lock on its lock file whose owner may write the
// document. Any other lock file is stale, whatever it names (an unreadable one too), and replaced whole; a new name's
// held by another open is left as it is. Where no lock file can be made or a stale one replaced, the
// document's own lock decides, and for a new name its making, which names it only where the name is free (ERROR where
// none can be made at all). ERROR where the file cannot be locked. Never throws.
AcquireAnswer acquire(const std::filesystem::path& filepath);

// The lock of a document this process holds, or null. A writer locks its mutex, and may put a new, already locked file
// in its place after a save by rename or where there was none.
std::shared_ptr<platform::SharedLock> lock_of(const std::filesystem::path& filepath);

// Whether this process holds the document by this name, but the name no longer names the file it holds: a save there
// writes into no file; an open or a Save As onto the name lets it go first. Never throws.
bool moved_away(const std::filesystem::path& filepath);

// Removes the document's lock file where its name still names the one this process made, then lets it go. Never throws.
void release(const std::filesystem::path& filepath);
void release_all();

}  // namespace pidlock
