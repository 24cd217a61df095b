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
        None,         // nothing of this file's to decide: another file's, a save running now, or no journal of the
                      // program's (not whole, or of an account that may not change the file); left as it is
        Ended,        // nothing of the class is lost: it went (told where the file was empty before a cut save)
        NotFinished,  // the file holds the bytes from before the save
        PutBack,      // the file held what only a cut of this save leaves: the old bytes are put back
        CopyGiven,    // the file is not shown to be the one the save wrote: its class stands at `copy`
        Kept,         // the journal keeps its class, as it is
    };
    enum class Why {
        None,
        WrittenSince,  // its own name holds the file it names, written since
        NotShown,      // the file at its name is not shown to be the one the save wrote
        Gone,          // nothing stands at its name
        Elsewhere,     // the file at its name is empty; another file of the folder (`copy`) holds the class
        Damaged,       // the journal is not whole: its old bytes, whole by their own digest, are the copy, or it keeps
                       // what it holds
        WasEmpty,      // nothing stood in the file before the cut save, so there is no class to give
        NotPutBack,    // the file is torn and this account may only read it
        Unreadable,    // the journal beside the name cannot be read (`by` owns it)
    };
    Outcome outcome = Outcome::None;
    Why why = Why::None;
    bool done = true;               // what the outcome asks was done; else `error` is the system's refusal, and the
                                    // journal keeps its class
    std::filesystem::path through;  // the name the cut save went through (the journal's, less ".journal")
    std::filesystem::path journal;  // removed once the outcome was told (forget_journal)
    FileIdentity journal_id;        // the journal decided, so that no later one is removed for it
    std::filesystem::path copy;
    int error = 0;
    uid_t by = 0;
};

struct Settling {
    bool told = false;        // outcomes to tell keep their journal until forget_journal; else it goes at once
    bool every_here = false;  // every journal of the folder, not only those beside the file's names
    bool saving = false;      // a save writes at the name next: the journal beside it is this file's to decide
};

// Decides, under the lock `locked` holds on the file `file` (its real path; null where nothing stands
// there), what cut saves left: the journal beside this name and, where the file has more than one
// name, those beside its other names in its folder. The findings with something to say.
std::vector<Settled> settle_journals(const std::filesystem::path& file, LockedFile* locked, Settling how);

// What a save of `file` (named `target` by the user) finds beside it before it writes, decided under `locked` (null
// where no file stands there): the journals beside its names, and what killed programs left in its folder (whose
// temporaries end `temp_suffix`). `found` to tell, and the copies the journal beside it keeps to tell (`carried`), which
// a journal of this save carries on. Throws JournalError where one stops it: the class a journal put back into the file
// of a `holder` (who would write over it unseen), or one a journal keeps.
struct BeforeSave {
    std::vector<Settled> found, carried;
};
enum class Writer { Holder, Other };
BeforeSave settle_before_save(const std::filesystem::path& file, const std::filesystem::path& target, LockedFile* locked,
                              Writer writer, std::string_view temp_suffix);

std::filesystem::path journal_path(const std::filesystem::path& file);
// Whether a journal of a save cut short stands beside the name `file`: what stands there holds what
// that journal decides, not what it reads as now.
bool journal_beside(const std::filesystem::path& file);
// The file a copy given beside it was of, read from the copy's name; nothing for any other name.
std::optional<std::filesystem::path> file_of_copy(const std::filesystem::path& copy);
// The copies given beside `file` ("<stem> (before a save cut short[ N])<ext>") that stand there now.
std::vector<std::filesystem::path> copies_beside(const std::filesystem::path& file);

// Once the user has heard a finding: its journal goes. One this account may not remove (another
// account's, where only owners remove files) stays for its owner, marked as heard, or, where it
// cannot be marked, remembered as heard by this account. Best effort.
void forget_journal(const Settled& settled) noexcept;

// Where this account remembers the journals it heard of and could neither remove nor mark (a file of its own settings
// folder); none until it is set.
void remember_heard_in(const std::filesystem::path& file);

// A save stopped by what stands beside the file (path1; path2 the journal): nothing of the file was
// written but a put-back it tells.
class JournalError : public std::filesystem::filesystem_error {
public:
    enum class Why {
        InTheWay,     // a file not of this program's has the journal's name (`by` owns it)
        Stays,        // a journal this account may not remove has its name (`by` owns it)
        Unreadable,   // the journal beside the file cannot be read
        NotPutBack,   // a cut save left the file damaged, and it could not be put back
        NoCopy,       // the bytes from before a cut save could not be given beside the file
        PutBack,      // a cut save's class was put back into the file: it is not written over
        Damaged,      // a journal that is not whole keeps what it holds of a cut save
        NameTooLong,  // no journal can be named beside it
    };
    JournalError(Why why, const std::filesystem::path& file, const std::filesystem::path& journal, int err,
                 uid_t by = 0)
        : filesystem_error("cannot write file", file, journal, std::error_code(err, std::generic_category())),
          why(why), by(by) {}
    Why why;
    uid_t by;
};

namespace journal {

// Writes `data` over the open file `fd` (the file `file`, held with a write lock) in place under a
// journal, which replaces one at its name that gave the copies `carried` no one has heard of yet, and
// carries them on: it stays after the save until they are told, and `kept` names it. Throws filesystem_error naming
// `file` (JournalError for what stands beside it); on a failure the old bytes are put back where they can be, else the
// journal stays for the next open.
void write_in_place(const std::filesystem::path& file, int fd, std::string_view data,
                    const std::vector<Settled>& carried = {}, std::optional<FileIdentity>* kept = nullptr);

}  // namespace journal

}  // namespace platform
