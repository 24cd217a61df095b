#pragma once
// A save in place keeps one journal beside the file ("<name>.journal"), whole and synced before the file changes,
// removed once the new bytes are synced. The next open or save decides what a cut save left (file_safety.md).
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
        Damaged,       // the journal is not whole: its old bytes, whole by their own digest, are the copy, or it keeps
                       // what it holds
        WasEmpty,      // nothing stood in the file before the cut save, so there is no class to give
        NotPutBack,    // the file is torn and this account may only read it
        Unreadable,    // the journal beside the name cannot be read (`by` owns it)
    };
    Outcome outcome = Outcome::None;
    Why why = Why::None;
    bool earlier = false;           // a copy an earlier cut save gave, which a later journal at its name carries on
    bool done = true;               // else the system refused what it asks (`error`): the journal keeps its class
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
};

// Decides, under `locked` on the file `file` (its real path; null where nothing stands there), what cut saves left
// beside this name and its other names in its folder: the findings with something to say.
std::vector<Settled> settle_journals(const std::filesystem::path& file, LockedFile* locked, Settling how);

// What a save of `file` (`target` to the user) finds beside it before it writes, decided as settle_journals decides,
// with what killed programs left in its folder (temporaries ending `temp_suffix`): `found` to tell, and `carried`, the
// copies the journal at its name keeps to tell, which this save's journal carries on. JournalError where one stops it:
// a class a journal put back, for its holder (who would write over it unseen), or one a journal keeps.
struct BeforeSave {
    std::vector<Settled> found, carried;
};
enum class Writer { Holder, Other };
// Where a JournalError stops the save, the copies the same decision gave or carried are in `given`, to be told with it.
BeforeSave settle_before_save(const std::filesystem::path& file, const std::filesystem::path& target,
                              LockedFile* locked, Writer writer, std::string_view temp_suffix,
                              std::vector<Settled>& given);

std::filesystem::path journal_path(const std::filesystem::path& file);
// Whether a journal stands beside the name `file`: the file holds what it decides, not what it reads as now.
bool journal_beside(const std::filesystem::path& file);
// The file a copy given beside it was of, read from the copy's name; nothing for any other name.
std::optional<std::filesystem::path> file_of_copy(const std::filesystem::path& copy);
// The copies given beside `file` ("<stem> (before a save cut short[ N])<ext>") that stand there now.
std::vector<std::filesystem::path> copies_beside(const std::filesystem::path& file);

// Once the user has heard a finding its journal goes; one this account may not remove is marked heard (or remembered
// as heard by this account) and stays for its owner. Best effort.
void forget_journal(const Settled& settled) noexcept;

// How this account remembers the journals it heard of and could neither remove nor mark, by a key of each's identity:
// in its settings folder, which the program sets at its start.
struct HeardMemory {
    std::function<bool(const std::string& key)> remembered;
    std::function<void(const std::string& key)> remember;
};
void remember_heard_by(HeardMemory memory);

// A save stopped by what stands beside the file (path1; path2 the journal): nothing written but a put-back it tells.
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

// Writes `data` over the open file `fd` (`file`, write-locked) in place under a journal, which replaces one at its
// name that gave the copies `carried`, carries them on, and stays after the save until they are told (`kept` names
// it). Throws filesystem_error naming `file` (JournalError for what stands beside it); on a failure the old bytes are
// put back where they can be, else the journal stays for the next open.
void write_in_place(const std::filesystem::path& file, int fd, std::string_view data,
                    const std::vector<Settled>& carried = {}, std::optional<FileIdentity>* kept = nullptr);

}  // namespace journal

}  // namespace platform
