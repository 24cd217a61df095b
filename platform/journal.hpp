#pragma once
// A save in place keeps one journal beside the file ("<name>.journal"): the file's old and new bytes
// and their digests, written whole and synced before the first byte of the file changes, removed
// once the new bytes are synced. Whoever opens or saves the file next, by any account or computer,
// decides from the journal and the file's bytes alone what a cut save left.
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_lock.hpp"

namespace platform {

// What a journal found beside a file said, and what was done.
struct Settled {
    enum class Outcome {
        None,         // no journal of this program's beside the file
        NotWhole,     // a journal cut while it was written: the file was never touched; it went
        Ended,        // the file holds the save's new bytes: the save ended; it went
        NotFinished,  // the file holds the bytes from before the save: it never touched them
        PutBack,      // the file held what a cut save leaves: its old bytes were put back
        Other,        // the file was written since by a program that ignores journals: left as it is,
                      // its old bytes given beside it as `copy` (none, with `error`, where they could
                      // not be: the journal keeps them)
        NotPutBack,   // the file holds what a cut save leaves, and could not be put back (`error`,
                      // EACCES where this account may only read it): the journal stays for the next open
        Unreadable,   // the journal cannot be read (`error`): nothing was done
    };
    Outcome outcome = Outcome::None;
    std::filesystem::path file;     // the file, its links followed
    std::filesystem::path journal;  // the journal, removed once the outcome was told (forget_journal)
    std::filesystem::path copy;     // with Other
    int error = 0;
};

// The journal's name beside the file `file`.
std::filesystem::path journal_path(const std::filesystem::path& file);

// Decides the journal beside the file `held` holds (its real path `file`), under that lock. With
// `told`, a put-back, an unfinished save or a copy given keep their journal until forget_journal,
// so an outcome that never reached the user is told again; without, the journal goes at once.
Settled settle_journal(const std::filesystem::path& file, HeldFile& held, bool told);

// The file a copy given beside it (Settled::copy) was of, read from the copy's name; nothing for
// any other name.
std::optional<std::filesystem::path> file_of_copy(const std::filesystem::path& copy);

// Once the user has heard what settle_journal found: its journal goes. Best effort.
void forget_journal(const Settled& settled) noexcept;

namespace journal {

// Writes `data` over the open file `fd` (the file `file`, held with a write lock) in place under
// a journal. Throws std::filesystem::filesystem_error naming `file`; on a failure the old bytes are
// put back before it throws where they can be, else the journal stays for the next open.
void write_in_place(const std::filesystem::path& file, int fd, std::string_view data);

}  // namespace journal

}  // namespace platform
