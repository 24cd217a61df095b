#pragma once
// Inside the platform: the journal's form, read and written, and what deciding it and the copies it gives share.
#include <cstdint>

#include "platform/detail.hpp"

namespace platform::journal {

inline constexpr std::string_view SUFFIX = ".journal";
// What a file and its journal may hold: far more than any class.
inline constexpr std::size_t FILE_CAP = std::size_t{256} << 20;
// A cut write leaves each unit new bytes, old bytes or zeros: pieces are written from their starts.
inline constexpr std::size_t UNIT = 512;

// What tells a file from a new one given its number again: its birth time, and its generation.
struct Lasting {
    std::optional<std::string> birth;
    std::optional<unsigned long long> generation;
};
Lasting lasting_of(int fd);
std::optional<timespec> birth_of(int fd);
// The same file where both say it: at least one mark known on both sides, and none differs.
bool same_lasting(const Lasting& a, const Lasting& b);

struct Journal {
    std::optional<FileIdentity> id;
    Lasting lasting;
    std::string raw;  // the bytes read of it
    // Its header, where it could be read: where the old bytes begin, the lengths and digests (hex).
    std::size_t at = 0;
    std::uint64_t old_length = 0, new_length = 0;
    std::string old_sha, new_sha;
    std::string_view old_bytes, new_bytes;  // both of a whole one; the old alone where whole by their digest
    bool old_whole = false;                 // `old_bytes` are whole by their own digest
    std::vector<Settled> carried;           // copies an earlier journal at its name gave, still to tell
};

enum class Form {
    NotOurs,     // its first line is not a journal's: nothing more is read
    Unfinished,  // empty, or the start of a journal's first line and no more: a journal cut as it was written
    Damaged,  // a journal's first line, but not whole: `old_bytes` where they are whole by their own digest
    Whole,    // every length inside its bytes, its digests and sum right, the names it carries plain
};

// The most a journal's header line may take; a longer one is no journal's.
inline constexpr std::size_t HEAD_CAP = 65536;
// How many of a journal's bytes decide it, from its first bytes `head` (its magic line and HEAD_CAP more) and its
// `size`: all where its header says it holds that many, else its header and old bytes; `head` where that decides.
std::size_t to_read(std::string_view head, std::uint64_t size);
// The journal of `size` bytes whose first `bytes` were read: its form, `j` filled from what could be read; `folder` is
// where the names of the copies it carries stand. Never throws for its content.
Form decode(std::string_view bytes, std::uint64_t size, Journal& j, const std::filesystem::path& folder);
// The same of the journal open at `fd`, read no further than decides it; nothing, with errno, where it cannot be read.
std::optional<Form> read_journal(int fd, Journal& j, const std::filesystem::path& folder);

detail::Bytes bytes_of(std::string_view file, const Journal& j, Form form);
// Whether the file open at `fd` begins as a journal of the program's form does: its first line alone is read.
bool journal_form_begins(int fd);

Fd open_here(const std::filesystem::path& p);
// Removes the journal (only the journal `id` where one is named); false where this account may not (it stays).
bool end_journal(const std::filesystem::path& journal, const std::optional<FileIdentity>& id = std::nullopt);
// The old bytes over the file, the length cut last, synced; false with errno.
bool put_back(int fd, std::string_view old_bytes);

// A NewFile::fit that gives the new file the rights of `from` (`st`), narrower where they cannot be carried.
std::function<bool(int fd, bool written)> fit_rights_of(int from, const struct stat& st);

}  // namespace platform::journal
