#pragma once
// The copies a write in place keeps of a file's old bytes, and the index that ties each copy to
// its file by the file's identity (device and inode), so that any name of the file finds it.
//
// A copy lies beside the file (named after the name it was written through), else in the
// program's own folder (named after that whole path). Its record lies in the program's own
// folder, named "<device>-<inode>-<the copy's random letters>.rec", and tells which bytes the
// write was about to make, so that recovery puts the old bytes back only over what that write
// itself left. A record the user was told of ends ".told".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/file_io.hpp"

namespace platform::kept {

// The size of the blocks the new bytes are checked by: a write cut short by a kill stops at a
// page's end, and the write in place starts each of its parts at one.
inline constexpr std::size_t BLOCK = 4096;

// The program's own folder for copies and their records; empty when none is set.
std::filesystem::path folder();

// Makes the program's own folder if it is not there (only its user may enter it, from the start),
// its new folders synced into their parents; false with errno when there is none.
bool make_folder(const std::filesystem::path& folder);

// What a write in place was about to make of a file.
struct Record {
    std::string file;            // the path it was written through
    std::string copy;            // where its copy lies
    std::uint64_t size = 0;      // the length of the new bytes
    std::string blocks;          // a digest of each BLOCK of the new bytes, back to back
    std::int64_t born_ns = -1;   // the file's birth time, where the file system keeps one
    std::int64_t time_ns = 0;    // when the write began
};

// The digest of each BLOCK of `data` (the last one as long as it is), back to back.
std::string block_digests(std::string_view data);
// The digest of one block.
std::string digest(std::string_view block);
inline constexpr std::size_t DIGEST_SIZE = 16;

// The birth time of an open file in nanoseconds, -1 where the file system keeps none.
std::int64_t birth_ns(int fd);

// The name of the record of a copy with `random` letters, of the file `st` describes.
std::string record_name(const struct stat& st, std::string_view random);

// Writes `record` durably as `name` in the program's folder; false with errno.
bool write_record(const std::filesystem::path& folder, const std::string& name, const Record& record);

// A copy left for a file, found by the file's identity or by one of its names.
struct Candidate {
    std::filesystem::path copy;
    std::filesystem::path record;  // empty where no record was found
    std::optional<Record> what;    // the record's content
    bool told = false;             // the user was told where the copy is
    std::int64_t time_ns = 0;      // newest first
};

// The copies left by writes in place of the file `file` (its real path, described by `st`): by
// its identity, beside it, and in the program's folder under its path. Newest first.
std::vector<Candidate> find(const std::filesystem::path& file, const struct stat& st, int fd);

// Opens a copy that no write running holds (its writer ended, whole or cut short); an empty Fd
// otherwise, with errno ENOENT when the copy is not there.
fileio::Fd open_left(const std::filesystem::path& copy);

// Removes a copy and then its record, durably.
void drop(const Candidate& c);

// Marks a copy's record as told, so that a later write does not remove the copy the user knows of.
void mark_told(Candidate& c);

}  // namespace platform::kept
