#pragma once
// What only tests need of the platform's file writes.
#include "platform/journal.hpp"

namespace platform::detail {

// Called with the name of each step a write reaches (file_safety.md lists them); null for none. Tests end the process
// there, as a power cut or a kill would.
void set_write_step_hook(void (*hook)(const char* step));

// Called with each folder the file writes sync before it is synced; an answer other than 0 fails that sync with it as
// errno, as a drive that cannot make a name last would. Null for none.
void set_folder_sync_hook(int (*hook)(const char* folder));

// A file's bytes against a journal's: unit by unit against a whole one, by the digests of its header against one
// that is not whole.
enum class Bytes {
    New,      // its new bytes
    Old,      // its old bytes
    Mixed,    // units of its new and old bytes (and zeros), some not zeros: only its cut leaves that
    Blank,    // empty, or zeros: what a cut may leave, and proves nothing
    Neither,  // anything else
    Unread,   // the file could not be read
    Absent,   // there is no file
};

// All that is known of one journal when it is decided, gathered once.
struct Evidence {
    // What stands at the journal's name.
    enum class Stands {
        Nothing,     // no file (or, beside a name other than the one given, one that cannot be read)
        Unreadable,  // a file this account cannot read
        NotOurs,     // a file whose first line is not a journal's (or not read: one untrusted, held or heard)
        Unfinished,  // empty, or the start of a journal's first line, cut as it was written: it holds none of the class
        Damaged,     // a journal's first line, but not whole
        Whole,       // a whole journal
    };
    Stands journal = Stands::Nothing;
    bool trusted = false;    // its maker may change the file decided (none decided: it is this account's)
    bool held = false;       // its writer holds it: a save running now
    bool heard = false;      // marked heard, or remembered as heard by this account
    bool old_whole = false;  // its old bytes are whole by their own digest
    enum class AtName { File, Other, Nothing };
    AtName at_name = AtName::Nothing;  // its own name holds the file decided, another file, or nothing
    bool identity = false;             // it names the file decided by an identity no new file is given
    Bytes file = Bytes::Absent;        // the file decided
    Bytes other = Bytes::Absent;       // with AtName::Other: the file at its name
    bool writable = false;             // this account may write the file decided
    bool copy_given = false;  // a copy of its old bytes, given since it was written, stands beside
    bool old_empty = false;   // nothing stood in the file before its save
};

struct Verdict {
    Settled::Outcome outcome;
    Settled::Why why = Settled::Why::None;
    bool operator==(const Verdict&) const = default;
};
Verdict verdict(const Evidence& e);

}  // namespace platform::detail
