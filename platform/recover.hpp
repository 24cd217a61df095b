#pragma once
// The mending of a file whose write in place was cut short: at its next open, what the file holds
// judged against the copy of its old bytes and the record of that write; and at its next whole
// save, what that save ends of them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace platform {

// What recover_kept found of a write in place of a file that was cut short.
struct KeptCopy {
    enum class Found {
        Nothing,     // no copy of this file
        Stale,       // the write had ended: what it left was removed
        PutBack,     // the file held only what that write left, or what a put-back of it cut short
                     // left: its old bytes were put back now
        Unfinished,  // the file holds the bytes from before that write: it never touched them
        Kept,        // the file holds what cannot be told apart from other bytes, or cannot be read: it
                     // keeps them, and `copy` is the copy left
        Unwritable,  // the file holds only what that write left, but this process may not write it:
                     // `copy` is kept and put back at the first open that may write the file
        NotPutBack,  // the file holds only what that write left, and putting `copy` back failed with
                     // `error`: the file is no shorter than it was, and the next open tries again
        Changed,     // the copy at `copy` no longer holds what the write kept there: nothing was put
                     // back or removed
        Unusable,    // the copy at `copy` is not as the program makes copies (`flaw`, `error`):
                     // nothing was put back from it or removed
        Missing,     // the copy kept at `copy` is not there now, and the file holds neither what the
                     // write found nor what it made; `where` tells whether its folder still is
        Several,     // cut saves of more than one file could each have left the file, and its bytes
                     // prove none of them: nothing was put back or removed; `copies` are their copies
        Held,        // another program keeps the file locked: nothing was judged
    };
    enum class Flaw { None, OtherName, NotAFile, NotHers, Unreadable };
    Found found = Found::Nothing;
    std::filesystem::path copy;
    int error = 0;
    Flaw flaw = Flaw::None;
    // A missing copy: removed from its folder, or gone with it (moved with its folder, or removed).
    enum class Where { FromItsFolder, WithItsFolder };
    Where where = Where::FromItsFolder;
    // With Several: every copy that could hold the file as it was, newest save first, with when the
    // save that kept it began (nanoseconds since the epoch, by this computer's clock).
    struct Named {
        std::filesystem::path path;
        std::int64_t saved_ns = 0;
    };
    std::vector<Named> copies;
    // The copy could not be marked as told of (the program's folder refused): it is there now, and
    // nothing removes it, but it is not noted as the user's.
    bool unmarked = false;
    // The file's bytes are such as the cut write could have left them (only its own new bytes, or
    // zeros, a cut inside a unit, no more than it was writing): that write explains a file that
    // cannot be read.
    bool as_left = false;
    // Found but not acted on, to be told where the file cannot be read: records that do not prove
    // themselves the program's own.
    std::size_t damaged_records = 0;
    // The records to remove once the user has been told what was found (forget_told): until then
    // the next open tells it again.
    std::vector<std::filesystem::path> to_forget;
};

// Before a file that replace_file writes is read, by any of its names (a link, another hard link):
// looks for copies left by writes in place of this very file that were cut short (by the file's
// identity, with the records in `kept`; a copy beside it is only a way to find its record, and a
// copy whose folder moved is looked for beside the name opened). A write running now is waited for
// within bounds; a copy of a write running elsewhere, or lying on another disk, is left alone. The
// copy's bytes are put back only while the copy is as it was made, and only over what that write
// itself left (each sector of its new bytes, of the old ones, or zeros; a last sector cut inside
// after whole ones of the new bytes); a file that changed since in any other way keeps its bytes and
// its copy stays. What is told stays told at every open until the file is saved whole again, or,
// for a put-back or a save that did not finish, until forget_told. Runs once for an open; the reads
// after it do not look again.
// `told`: whether the caller tells the user what was found; a copy is the user's to keep only once
// she was told of it. A caller that tells nobody has nothing to forget later.
enum class Told { User, Nobody };
KeptCopy recover_kept(const std::filesystem::path& path, const KeptFolder& kept, Told told);

// Once the user has seen what recover_kept found: its records of a put-back or an unfinished save go.
void forget_told(const KeptCopy& found) noexcept;

// The copies beside the file at `path` (or named after it in `kept`) that look like the program's but
// that no record ties to it: to be named where the file cannot be read. One read of each folder,
// so it is asked only then.
std::vector<std::filesystem::path> unclaimed_copies(const std::filesystem::path& path, const KeptFolder& kept);

// The file a copy in the program's folder or beside its file was kept of (the whole path its save
// was made through), as the copy's record names it; nothing where no record of it is left.
std::optional<std::filesystem::path> file_of_copy(const std::filesystem::path& copy, const KeptFolder& kept);

// Removes what writes and records cut short left in `kept` and nothing else: records being written
// and copies being made whose writer has gone, untouched for STALE_TEMPORARY_AGE and unlocked (a
// younger one may be another instance's, not locked yet). Never a copy, never a record. Best effort.
void tidy_kept(const KeptFolder& kept) noexcept;

}  // namespace platform

namespace platform::recover {

// The records of earlier writes in place of the file open as `before` (its real path `file`) that
// speak of it as it is before a whole save: judged before the save, ended after it.
class LeftBehind {
public:
    LeftBehind(const OpenedFile& before, const std::filesystem::path& file, const KeptFolder& kept) noexcept;
    ~LeftBehind();
    LeftBehind(const LeftBehind&) = delete;
    LeftBehind& operator=(const LeftBehind&) = delete;

    // Once the file's new bytes are safe: those records go, and their copies too where the file
    // held that write's new or old bytes or what it left, unless the user was told of the copy or
    // it changed since it was made (then it is hers and stays), also where the program's folder
    // refused the mark that notes she was told. A copy of a write still running, and anything of
    // another file (one those records do not speak of: a twin stick's, or one saved whole since),
    // stay. Best effort.
    void end(const OpenedFile& before) noexcept;

private:
    struct Found;
    std::unique_ptr<Found> judged_;
};

}  // namespace platform::recover
