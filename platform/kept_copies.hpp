#pragma once
// The copies a write in place keeps of a file's old bytes, and the records that tie each copy to
// its file by the file's identity (device, inode, and its birth time or generation), so that any
// name of the file finds it and no other file is ever touched through it.
//
// A copy lies beside the file (named after the name it was written through), else in the
// program's own folder (named after that whole path). Its record lies in the program's own
// folder, named "<device>-<inode>-<the copy's random letters>.rec", and tells which bytes the
// write was about to make and which it found, so that recovery puts the old bytes back only over
// what that write itself left. A record the user was told of ends ".told".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/file_io.hpp"

namespace platform::kept {

// A write in place starts each of its parts at a BLOCK's start, so a kill leaves whole blocks. A
// power cut may keep only some sectors of a block: the new bytes are checked by UNIT.
inline constexpr std::size_t BLOCK = 4096;
inline constexpr std::size_t UNIT = 512;

// Makes the program's own folder if it is not there (only its user may enter it, from the start),
// its new folders synced into their parents; false with errno when there is none.
bool make_folder(const std::filesystem::path& folder);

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

// The name of the record of a copy with `random` letters, of the file `st` describes.
std::string record_name(const struct stat& st, std::string_view random);

// Writes `record` durably as `name` in the program's folder; false with errno.
bool write_record(const std::filesystem::path& folder, const std::string& name, const Record& record);

// A copy left by a write in place of this very file, with its record.
struct Candidate {
    std::filesystem::path copy;
    std::filesystem::path record;
    Record what;
    bool told = false;         // the user was told where the copy is
    std::int64_t time_ns = 0;  // newest first
};

// What the program's folder and the file's folder hold for a file.
struct Found {
    std::vector<Candidate> mine;                     // its own copies, newest first
    std::vector<std::filesystem::path> damaged;      // records of its identity that do not prove themselves
    std::vector<std::filesystem::path> unproven;     // copies beside it (or named after it) that no record ties to it
};

// The copies left by writes in place of the file `file` (its real path, open as `fd`, described by
// `st`): a record counts when its name has the file's device and inode, the file's birth time (else
// generation, else the name it was written through) shows the inode was not reused since, its copy
// is where and as the program names copies, and that copy, if there, is a regular file of one link
// owned by this user or the file's owner.
Found find(const std::filesystem::path& file, const struct stat& st, int fd, const std::filesystem::path& own);

// Opens a copy that no write running holds (its writer ended, whole or cut short) and that is as
// the program makes copies; an empty Fd otherwise, with errno ENOENT when the copy is not there.
fileio::Fd open_left(const std::filesystem::path& copy, uid_t file_owner);

// Puts the bytes of the copy `kfd` back into the file `fd` and makes them safe; false with errno
// when the file refused them (the copy then stays).
bool put_back(int fd, int kfd);

// Removes a copy and then its record, durably.
void drop(const Candidate& c);

// Marks a copy's record as told, so that a later write does not remove the copy the user knows of.
void mark_told(Candidate& c);

// Removes records being written and copies being made in `own` whose writer has gone.
void tidy(const std::filesystem::path& own) noexcept;

}  // namespace platform::kept
