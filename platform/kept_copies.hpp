#pragma once
// The copies a write in place keeps of a file's old bytes, and the records that tie each copy to
// its file by the file's identity (device, inode, and its birth time or generation), so that any
// name of the file finds it and no other file is ever touched through it.
//
// A copy lies beside the file (named after the name it was written through), else in the
// program's own folder (named after that whole path). Its record lies in the program's own
// folder, named "<device>-<inode>-<the copy's random letters>.rec" (the device as it was attached
// then; the file system it names is in the record), and tells which bytes the write was about to
// make and which it found, so that recovery puts the old bytes back only over what that write
// itself left. A record the user was told of ends ".told" (the copy is hers from then on), or
// ".said" where she was told the copy is kept only until the file can be put back, and ".untold"
// where a reader that tells nobody found the file changed since. A record whose
// copy is being removed ends ".gone" first, so that a removal cut short is finished by the next
// open rather than leaving the copy for ever. A record whose write is over while its copy stays the
// user's ends ".ended": it never speaks of the file again, and only names the file the copy was kept
// of, until the copy is gone.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/file_io.hpp"
#include "platform/platform.hpp"

namespace platform::kept {

// A write in place starts each of its parts at a BLOCK's start, so a kill leaves whole blocks. A
// power cut may keep only some sectors of a block: the new bytes are checked by UNIT.
inline constexpr std::size_t BLOCK = 4096;
inline constexpr std::size_t UNIT = 512;

// What a write in place was about to make of a file, and what it found there.
struct Record {
    std::string file;               // the path it was written through
    std::string copy;               // where its copy lies
    std::uint64_t size = 0;         // the length of the new bytes
    std::size_t unit = BLOCK;       // what each digest of `digests` covers (older records: BLOCK)
    std::string digests;            // a digest of each unit of the new bytes, back to back
    // The new bytes' first unit itself (no more than UNIT bytes; "" in older records): a cut inside
    // it, which no digest covers, is proven the write's own by it.
    std::string head;
    std::int64_t born_ns = -1;      // the file's birth time, where the file system keeps one
    std::int64_t generation = -1;   // the file's generation number, where the file system keeps one
    std::int64_t old_size = -1;     // the length of the bytes it found (-1: an older record)
    std::string old_digest;         // their digest
    std::int64_t time_ns = 0;       // when the write began
    std::string file_system;        // the file's file system by what it carries ("": by `dev` alone)
    std::int64_t dev = -1;          // the device it was attached through (-1: the record's name has it)
    // Set before a put-back writes its first byte: the put-back is then finished at the next open
    // wherever the file still holds what it left (the old bytes, then what the write had left past
    // their length, whose digest is `tail`; "" where the file was no longer than the old bytes).
    bool putting_back = false;
    std::string tail;
};

// One running digest of whatever is given to it (SHA-256, cut to DIGEST_SIZE).
class Digest {
public:
    Digest();
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void add(std::string_view bytes);
    std::string done();
    // The digest of `bytes` alone, with this object's state.
    std::string of(std::string_view bytes);

private:
    void* ctx_;
};
inline constexpr std::size_t DIGEST_SIZE = 16;

// The digest of each `unit` of `data` (the last one as long as it is), back to back.
std::string unit_digests(std::string_view data, std::size_t unit = UNIT);

// The name of the record of a copy with `random` letters, of the file `id` names.
std::string record_name(const FileIdentity& id, std::string_view random);

// The record at `path`; nothing where it is not one the program writes.
std::optional<Record> read_record(const std::filesystem::path& path);

// Removes a file and makes that last; false where it stays, or its folder could not be synced.
bool remove_durably(const std::filesystem::path& path);

// Writes `record` durably as `name` in the program's folder; false with errno, also where it is
// written but the folder could not be synced (the record then stays under its name).
bool write_record(const std::filesystem::path& folder, const std::string& name, const Record& record);

// What the user was told of a copy: nothing yet, that it is kept until the file can be put back,
// or that it is hers to go on from; that it was found by a reader that tells nobody (the settings);
// or that the copy is being removed (its save ended); or that its save is over and the copy stays
// hers (the record only names the copy's file).
enum class Mark { None, Said, Told, Untold, Gone, Ended };

// A record in the program's folder whose name has a file's inode, before anything is read of it.
struct Listed {
    std::filesystem::path path;
    std::string random;
    std::int64_t dev = -1;  // as its name has it
    std::uint64_t ino = 0;  // as its name has it
    Mark mark = Mark::None;
};

// The records in `own` whose names have the inode `ino`, or every record where the file's
// identity does not last (`Lasting::No`: its number may have been handed out afresh since, so it is
// found by its name too): the folder is read once and names are matched before anything is read.
enum class Lasting { Yes, No };
std::vector<Listed> list_records(const std::filesystem::path& own, ino_t ino, Lasting lasting);

// Whether a file system keeps what tells a file apart from an earlier one that had its number (a
// birth time or a generation); where it does not, numbers may be handed out afresh at a remount.
Lasting lasting(const FileIdentity& id);

// What is wrong with a copy that is where its record says but is not as the program makes copies:
// another name links to it (a snapshot of its folder made with links), something other than a
// regular file is at its name, it belongs to someone who is neither this user nor the file's owner,
// or it cannot be opened for reading.
using Flaw = KeptCopy::Flaw;

// How a record was found for a file. By its identity: the file system, the number, and the birth
// time or generation (or, where the file system keeps neither, the number and the name together).
// By one alone, where numbers do not last: the name it was written through (the disk attached
// again gave the file another number), or the number (the file renamed since). A record found by
// one alone speaks of the file only where the file's bytes show it: what that write found, made or
// left.
enum class Tie { Identity, NameOnly, NumberOnly };

// Where a candidate's copy lies: found on the file's own disk, nowhere to be found, or only on
// another disk with the same file system (a whole copy of it); or found here while the record's path
// holds another disk's copy. A record another disk's copy shares is that disk's too: it stays.
enum class CopyAt { Here, Nowhere, AnotherDisk, HereAndOnAnotherDisk };
inline bool shared(CopyAt at) { return at == CopyAt::AnotherDisk || at == CopyAt::HereAndOnAnotherDisk; }

// A copy left by a write in place of this very file, with its record.
struct Candidate {
    std::filesystem::path copy;      // where the copy lies now; empty when it is nowhere to be found
    std::filesystem::path record;
    std::string random;        // the letters of its record and copy
    Record what;               // its record: where the copy was kept, when the write began
    Mark mark = Mark::None;    // what the user was told of it
    Flaw flaw = Flaw::None;
    int error = 0;             // why the copy could not be looked at, with Flaw::Unreadable
    Tie tie = Tie::Identity;
    CopyAt at = CopyAt::Here;
};

// The copies left by writes in place of one file, and the records of its identity that do not
// prove themselves the program's own.
struct Found {
    std::vector<Candidate> mine;  // newest write first
    std::size_t damaged = 0;
};

// The copies left by writes in place of the file `file` (its real path, open with identity `id`)
// among the `listed` records: a record counts when it names the file's file system, the file's
// birth time (else generation, else the name it was written through) shows the inode was not
// reused since, or, where numbers do not last, by its name or its number alone (`Tie`), and its
// copy is named as the program names copies. A copy is used only where it
// lies on the very file system the file is on now; one not where its record says (or there but on
// another disk) is looked for beside `file` and beside `opened` (the name the file was opened
// through), by the record's letters. A candidate whose copy lies only on another disk is left out;
// one whose copy is not as the program makes copies (`owner` owns the file) carries its flaw.
Found find(const std::filesystem::path& file, const std::filesystem::path& opened, const FileIdentity& id,
           uid_t owner, const std::filesystem::path& own, const std::vector<Listed>& listed);

// The copies beside the file `file` (and named after it in `own`) that look like the program's but
// that no record of `found` ties to it, and the copies in `own` whose records name a file in the
// file's folder on its file system (`id`; the file renamed where numbers do not last): one read of
// each folder.
std::vector<std::filesystem::path> unproven(const std::filesystem::path& file, const FileIdentity& id,
                                            const std::filesystem::path& own, const Found& found);

// What is wrong with a copy described by `st`, against how the program makes copies: a regular
// file of one name, this user's or the file's owner's (`owner`; a copy takes the owner of the
// file it keeps, where it may).
Flaw flaw_of(const struct stat& st, uid_t owner);

// Opens a copy that no write running holds (its writer ended, whole or cut short) and that is as
// the program makes copies; an empty Fd otherwise, with errno: ENOENT when the copy is not there,
// EWOULDBLOCK while its writer runs, ESTALE when it was removed meanwhile, EPERM when it is not as
// the program makes copies.
fileio::Fd open_left(const std::filesystem::path& copy, uid_t file_owner);

// Calls `each` with every `unit` of the open file `fd` from its start, in order (the last one as
// long as it is), until `each` answers false; false with errno when the file could not be read.
bool read_units(int fd, std::size_t unit, const std::function<bool(std::uint64_t at, std::string_view)>& each);

// Whether the user was told of the copy of `c` in this run where the program's folder refused the
// mark that notes so: nothing of this run removes it.
bool told_unmarked(const Candidate& c);

// Puts the bytes of the copy `kfd` back into the file `fd` and makes them safe; false with errno
// when the file refused them (the copy then stays). The old bytes go over the start first and the
// length is cut last, so a put-back that fails never leaves the file shorter than it was.
bool put_back(int fd, int kfd);

// Removes the copy open as `kfd` (only while its name still names that very file) and its record,
// durably. The record is first marked ".gone", so that a record the program's folder refuses to
// change leaves its copy kept, and a removal cut short, or a copy that could not be removed, is
// finished by the next open; the record never goes before its copy. Without `kfd` only the record
// goes; a record shared with another disk's copy stays.
void drop(Candidate& c, int kfd);

// Removes the copy open as `kfd` alone (while its name still names that very file); its record
// stays. False, with errno, where a copy of that file is still there.
bool drop_copy(const Candidate& c, int kfd);

// The record of `c` ends while its copy stays the user's: marked ".ended", or removed where there is
// no copy to name.
void end_keeping_copy(Candidate& c);

// Removes a record whose news was told, durably; one whose copy is still there ends instead.
void forget(const std::filesystem::path& record) noexcept;

// Writes the record of `c` again as `what`, durably, under its name; false with errno.
bool rewrite(const Candidate& c, const Record& what);


// Marks a copy's record (`Mark::Told` or `Mark::Said`, so that a later write does not remove the
// copy the user knows of; `Mark::Gone`, `Mark::Ended`), durably; false where the mark was refused or
// its folder could not be synced (then it may not last). A told mark that does not last is
// remembered for this run (told_unmarked).
bool mark(Candidate& c, Mark how);

// Removes the ended records among `listed` whose copy is proven gone (the user removed it).
void forget_ended(const std::vector<Listed>& listed, const std::filesystem::path& own) noexcept;

// The path the save that kept `copy` was made through, as the copy's record in `own` tells it.
std::optional<std::filesystem::path> file_of(const std::filesystem::path& own, const std::filesystem::path& copy);

// Removes records being written and copies being made in `own` whose writer has gone (as
// tempnames::remove_if_left judges it): only names the program made (its mark, letters and check
// letters), never anything else there; and ended records whose copy is proven gone (no file at its
// name, in a folder that is there on the disk the record names).
void tidy(const std::filesystem::path& own) noexcept;

}  // namespace platform::kept
