#pragma once
// Inside the platform: the journal's form, read and written, and what deciding it and the copies it
// gives share.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "platform/detail.hpp"

namespace platform::journal {

inline constexpr std::string_view SUFFIX = ".journal";
// What a file and its journal may hold: far more than any class.
inline constexpr std::size_t FILE_CAP = std::size_t{256} << 20;
// The most a journal's header line takes.
inline constexpr std::size_t HEAD_CAP = 65536;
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
    std::string raw;
    std::string_view old_bytes, new_bytes;
    std::vector<Settled> carried;  // copies an earlier journal at its name gave, still to tell
};

enum class Read { Whole, NotWhole, NotOurs };
// The whole journal in `j.raw`: Whole only where its length, digests and sum all agree. `folder` is
// where the names of the copies it carries stand.
Read decode(Journal& j, const std::filesystem::path& folder);

// Whether `file` holds only what a cut write of this journal (or a cut put-back of it) leaves.
bool as_a_cut_leaves(std::string_view file, const Journal& j);
detail::Bytes bytes_of(std::string_view file, const Journal& j);

Fd open_here(const std::filesystem::path& p);
// Whether the open file `fd` begins as a journal of either form does.
bool begins_as_journal(int fd);
// Removes the journal (only the journal `id` where one is named); false where this account may not.
bool end_journal(const std::filesystem::path& journal, const std::optional<FileIdentity>& id = std::nullopt);
// The old bytes over the file, the length cut last, synced; false with errno.
bool put_back(int fd, std::string_view old_bytes);

// Gives the new file `to` the rights of the file `from` (`st`), letting in no one that one does not:
// its owner and group where they may be set, else the file's owner read and write by a named entry,
// its group what it had by another (nothing too, so that its members are not let in as others), and
// this file's own group nothing; its mode; its access list, always set, so that a folder's default
// list lets no one more in, under the file's own mask where it has one. Never execute. Where no list
// can be set, the mode alone, narrower where the group could not be given.
void carry_rights(int to, int from, const struct stat& st);

// A write in place of the file, `before` and `after` it, changed nothing of its names: the names
// known of it stay known.
void written_in_place(const struct stat& before, const struct stat& after) noexcept;

}  // namespace platform::journal
