#pragma once
// A save in place keeps one journal beside the file ("<name>.journal"): the file's identity, its old
// and new bytes and their digests, written whole and synced before the first byte of the file
// changes, removed once the new bytes are synced. It belongs to the file by every name in its
// folder: whoever opens or saves the file next, by any name, account or computer, decides from the
// journal and the file's bytes alone what a cut save left.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/file_lock.hpp"

namespace platform {

// What one journal said, and what was done.
struct Settled {
    enum class Outcome {
        None,         // nothing to decide
        NotWhole,     // a journal cut while it was written: the file was never touched; it went
        Ended,        // the file holds the save's new bytes: the save ended; it went
        NotFinished,  // the file holds the bytes from before the save: it never touched them
        PutBack,      // the file held what a cut save leaves: its old bytes were put back
        Other,        // the file holds neither (written since, or not the file that save wrote, or
                      // none stands at the name any more): left as it is, the old bytes given
                      // beside as `copy` (none, with `error`, where they could not be: the journal
                      // keeps them)
        NotPutBack,   // the file holds what a cut save leaves, and could not be put back (`error`,
                      // EACCES where this account may only read it): the journal stays
        Unreadable,   // the journal beside the name cannot be read (`error`): nothing was done
    };
    Outcome outcome = Outcome::None;
    std::filesystem::path through;  // the name the cut save went through (the journal's, less ".journal")
    std::filesystem::path journal;  // removed once the outcome was told (forget_journal)
    std::filesystem::path copy;     // with Other
    // With Other: the journal names this very file, which was written since; else the file at
    // `through` is not the one the save wrote, or (`at_name` false) nothing stands there any more.
    bool same_file = true;
    bool at_name = true;
    int error = 0;
};

struct Settling {
    // Journals whose outcome the user must hear stay until forget_journal, so that one never heard
    // is told again; else they go at once.
    bool told = false;
    // Every journal of the folder that names the file, also where it has one name (it cannot be read).
    bool every_here = false;
};

// Decides, under the lock `locked` holds on the file `file` (its real path), what cut saves left:
// the journal beside this name, and every journal in its folder that names this file where it has
// more than one name or `how` asks. A journal whose file is no longer in the folder gives its old
// bytes beside as a copy. With `locked` null nothing stands at `file`: the journal beside it, if its
// file is gone, is given as a copy. The findings, those with nothing to say left out.
std::vector<Settled> settle_journals(const std::filesystem::path& file, LockedFile* locked, Settling how);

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
    JournalError(Why why, const std::filesystem::path& file, const std::filesystem::path& journal, int err)
        : filesystem_error("cannot write file", file, journal, std::error_code(err, std::generic_category())),
          why(why) {}
    Why why;
};

namespace journal {

// Writes `data` over the open file `fd` (the file `file`, held with a write lock) in place under
// a journal. Throws std::filesystem::filesystem_error naming `file` (JournalError where something
// else has the journal's name); on a failure the old bytes are put back before it throws where they
// can be, else the journal stays for the next open.
void write_in_place(const std::filesystem::path& file, int fd, std::string_view data);

}  // namespace journal

}  // namespace platform
