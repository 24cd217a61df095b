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
    NotOurs,  // its first line is not a journal's: nothing more is read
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

// Whether `file` holds only what a cut write of this journal (or a cut put-back of it) leaves.
bool as_a_cut_leaves(std::string_view file, const Journal& j);
detail::Bytes bytes_of(std::string_view file, const Journal& j, Form form);

Fd open_here(const std::filesystem::path& p);
// Removes the journal (only the journal `id` where one is named); false where this account may not (it stays).
bool end_journal(const std::filesystem::path& journal, const std::optional<FileIdentity>& id = std::nullopt);
// The old bytes over the file, the length cut last, synced; false with errno.
bool put_back(int fd, std::string_view old_bytes);

// Gives the new file `to` the rights of the file `from` (`st`), letting in no one that one does not: its owner and
// group where they may be set, else the file's owner read and write by a named entry, its group what it had by another
// (nothing too, so that its members are not let in as others), and this file's own group nothing (a group of the
// maker's that the file lets write where it can); its access list, always set, so that a folder's default list lets no
// one more in, under the file's own mask where it has one; where no list can be set, its mode, with the group and
// others no more than both had where the group could not be given. Never execute.
void carry_rights(int to, int from, const struct stat& st);
// A NewFile::fit that carries those rights before the first byte goes in.
std::function<bool(int fd, bool written)> fit_rights_of(int from, const struct stat& st);

}  // namespace platform::journal
