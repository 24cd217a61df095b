#pragma once
// What only tests need of the platform's file writes.
#include "platform/journal.hpp"

namespace platform::detail {

// Called with the name of each step a write reaches (file_safety.md lists them); null for none.
// Tests end the process there, as a power cut or a kill would.
void set_write_step_hook(void (*hook)(const char* step));

// Called with each folder the file writes sync before it is synced; an answer other than 0 fails
// that sync with it as errno, as a drive that cannot make a name last would. Null for none.
void set_folder_sync_hook(int (*hook)(const char* folder));

// How a journal is tied to the file decided: what stands at its own name, and what it names.
enum class Tie {
    Own,       // its name holds the file, and it names the file's number on a disk whose numbers last
    Name,      // its name holds the file; it names another number, or the disk's numbers do not last
    Stranger,  // its name holds another file, which no cut of it left (or only an empty one or
               // zeros, and the file's bytes prove the journal)
    Loose,     // its name holds nothing
    Theirs,    // another file at its name, or elsewhere in its folder, holds what only its cut
               // leaves: that file's
};
// The file's bytes against the journal's, unit by unit.
enum class Bytes {
    New,      // its new bytes
    Old,      // its old bytes
    Mixed,    // units of its new and old bytes (and zeros), some not zeros: only its cut leaves that
    Blank,    // empty, or zeros: what a cut may leave, and proves nothing
    Neither,  // anything else
    Unread,   // the file could not be read
    Elsewhere,  // nothing of the above, but another file of the folder holds its old or new bytes
};
// What is done with a journal so tied to a file that holds such bytes.
Settled::Outcome verdict(Tie tie, Bytes bytes);

}  // namespace platform::detail
