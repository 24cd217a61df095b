#pragma once
// A save in place keeps one journal beside the file ("<name>.journal"), whole and synced before the
// file changes, removed once the new bytes are synced. Whoever opens or saves the file next decides
// from it and the files alone what a cut save left (file_safety.md).
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/file_lock.hpp"

namespace platform {

// What one journal said, and what was done.
struct Settled {
    enum class Outcome {
        None,          // nothing to decide, or the journal is another file's: left
        NotWhole,      // cut while it was written: the file was never touched; it went
        Ended,         // the file holds the save's new bytes: the save ended; it went
        NotFinished,   // the file holds the bytes from before the save
        PutBack,       // the file held what only a cut of this save leaves: the old bytes were put back
        WrittenSince,  // its own name holds the file it names, written since: the old bytes beside
        NotShown,      // the file at its name is not shown to be the one the save wrote: beside
        Gone,          // nothing stands at its name: the old bytes given beside
        NotPutBack,    // the file is the journal's and torn, and could not be put back (`error`,
                       // EACCES where this account may only read it): the journal stays
        Unreadable,    // the journal beside the name cannot be read (`error`; `by` left it)
    };
    Outcome outcome = Outcome::None;
    std::filesystem::path through;  // the name the cut save went through (the journal's, less ".journal")
    std::filesystem::path journal;  // removed once the outcome was told (forget_journal)
    FileIdentity journal_id;        // the journal decided, so that no later one is removed for it
    std::filesystem::path copy;     // the old bytes beside; empty with `error` where they could not
                                    // be given (the journal keeps them)
    int error = 0;
    uid_t by = 0;  // the journal's owner: the account whose save left it
};

struct Settling {
    // Outcomes the user must hear keep their journal until forget_journal, so that one never heard
    // is told again; else journals go at once.
    bool told = false;
    // Every journal of the folder, not only those beside the file's names: it cannot be read.
    bool every_here = false;
    // A save that writes at the name next: the journal beside it is decided for this file only.
    bool saving = false;
};

// Decides, under the lock `locked` holds on the file `file` (its real path), what cut saves left:
// the journal beside this name and, where the file has more than one name, those beside its other
// names in its folder (with `how.every_here`, every journal of the folder). With `locked` null
// nothing stands at `file`. The findings, those with nothing to say left out.
std::vector<Settled> settle_journals(const std::filesystem::path& file, LockedFile* locked, Settling how);

// What the clean-up of the folder of `file` found of journals whose names hold no file, and gave
// beside as copies, for the next open or save there to tell; taken once. Those of a journal among
// `found` (decided by that open or save itself) are left out.
std::vector<Settled> left_beside(const std::filesystem::path& file, const std::vector<Settled>& found = {});
// Findings that gave copies, for the next open or save in their folder to tell.
void tell_later(std::vector<Settled> found) noexcept;
// Decides, for the clean-up of its folder, the journal `journal`, whose name holds no file.
void settle_left_journal(const std::filesystem::path& journal) noexcept;

// The journal's name beside the file `file`.
std::filesystem::path journal_path(const std::filesystem::path& file);

// The file a copy given beside it (Settled::copy) was of, read from the copy's name; nothing for
// any other name.
std::optional<std::filesystem::path> file_of_copy(const std::filesystem::path& copy);

// Once the user has heard what settle_journals found: its journal goes. Best effort.
void forget_journal(const Settled& settled) noexcept;

// A save stopped by what stands beside the file: nothing of the file was written. path1 is the
// file, path2 the journal.
class JournalError : public std::filesystem::filesystem_error {
public:
    enum class Why {
        InTheWay,    // something not of this save has the journal's name
        Unreadable,  // the journal beside the file cannot be read
        NotPutBack,  // a cut save left the file damaged, and it could not be put back
        NoCopy,      // the bytes from before a cut save could not be given beside the file
    };
    JournalError(Why why, const std::filesystem::path& file, const std::filesystem::path& journal, int err,
                 uid_t by = 0)
        : filesystem_error("cannot write file", file, journal, std::error_code(err, std::generic_category())),
          why(why), by(by) {}
    Why why;
    uid_t by;  // with Unreadable: the account that left the journal
};

namespace journal {

// Writes `data` over the open file `fd` (the file `file`, held with a write lock) in place under
// a journal. Throws std::filesystem::filesystem_error naming `file` (JournalError where something
// else has the journal's name); on a failure the old bytes are put back before it throws where they
// can be, else the journal stays for the next open.
void write_in_place(const std::filesystem::path& file, int fd, std::string_view data);

}  // namespace journal

}  // namespace platform
