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
// itself left. A record the user was told of ends ".told".
#include <cstdint>
#include <filesystem>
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
    std::int64_t born_ns = -1;      // the file's birth time, where the file system keeps one
    std::int64_t generation = -1;   // the file's generation number, where the file system keeps one
    std::int64_t old_size = -1;     // the length of the bytes it found (-1: an older record)
    std::string old_digest;         // their digest
    std::int64_t time_ns = 0;       // when the write began
    std::string file_system;        // the file's file system by what it carries ("": by `dev` alone)
    std::int64_t dev = -1;          // the device it was attached through (-1: the record's name has it)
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

// Writes `record` durably as `name` in the program's folder; false with errno.
bool write_record(const std::filesystem::path& folder, const std::string& name, const Record& record);

// A regular file open for reading (without waiting, a link not followed), with what it is.
struct Opened {
    fileio::Fd fd;
    struct stat st {};
    FileIdentity id;
    explicit operator bool() const { return static_cast<bool>(fd); }
};

// Opens the regular file `file` (its real path) and reads its identity from that one descriptor;
// an empty Opened for anything else.
Opened open_file(const std::filesystem::path& file);

// A record in the program's folder whose name has a file's inode, before anything is read of it.
struct Listed {
    std::filesystem::path path;
    std::string random;
    std::int64_t dev = -1;  // as its name has it
    bool told = false;
};

// The records in `own` whose names have the inode `ino`: the folder is read once and names are
// matched before anything is looked up.
std::vector<Listed> list_records(const std::filesystem::path& own, ino_t ino);

// A copy left by a write in place of this very file, with its record.
struct Candidate {
    std::filesystem::path copy;      // where the copy lies now; empty when it is nowhere to be found
    std::filesystem::path kept_at;   // where its record says it was kept
    std::filesystem::path record;
    Record what;
    bool told = false;         // the user was told of it
    std::int64_t time_ns = 0;  // newest first
};

// What the program's folder and the file's folder hold for a file.
struct Found {
    std::vector<Candidate> mine;                     // its own copies, newest first
    std::size_t damaged = 0;                         // records of its identity that do not prove themselves
    std::vector<std::filesystem::path> unproven;     // copies beside it (or named after it) that no record ties to it
};

// The copies left by writes in place of the file `file` (its real path, open with identity `id`,
// owned by `owner`) among the `listed` records: a record counts when it names the file's file
// system, the file's birth time (else generation, else the name it was written through) shows the
// inode was not reused since, its copy is named as the program names copies, and that copy, if
// there, is a regular file of one link owned by this user or the file's owner. A copy not where
// its record says is looked for beside `file` and beside `opened` (the name the file was opened
// through), by the record's letters. With `by_name`, the copies beside the file that no record
// ties to it are listed too (one read of its folder).
Found find(const std::filesystem::path& file, const std::filesystem::path& opened, const FileIdentity& id,
           uid_t owner, const std::filesystem::path& own, const std::vector<Listed>& listed, bool by_name);

// Opens a copy that no write running holds (its writer ended, whole or cut short) and that is as
// the program makes copies; an empty Fd otherwise, with errno ENOENT when the copy is not there.
fileio::Fd open_left(const std::filesystem::path& copy, uid_t file_owner);

// Whether the open copy `kfd` still holds the bytes its record says it was made with (a record
// from before that was kept: whether it is there at all).
bool as_made(int kfd, const Record& what);

// Puts the bytes of the copy `kfd` back into the file `fd` and makes them safe; false with errno
// when the file refused them (the copy then stays).
bool put_back(int fd, int kfd);

// Removes the copy open as `kfd` (only while its name still names that very file), then the
// record, durably. Without `kfd` only the record goes.
void drop(const Candidate& c, int kfd);

// Marks a copy's record as told, so that a later write does not remove the copy the user knows of.
void mark_told(Candidate& c);

// Removes records being written and copies being made in `own` whose writer has gone: only names
// the program made (its mark, letters and check letters), never anything else there.
void tidy(const std::filesystem::path& own) noexcept;

}  // namespace platform::kept
