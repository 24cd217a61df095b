#pragma once
// What a file holds beside the record of a write in place that kept its old bytes: judged from
// their bytes alone, read once. Nothing here writes, locks or looks anything up.
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "platform/kept_copies.hpp"
#include "platform/platform.hpp"

namespace platform::verdicts {

// In the order they are asked.
enum class Holds {
    Replay,  // a put-back was begun and the file still holds what it left: it is finished
    New,     // the bytes that write made: it ended
    Old,     // the copy's bytes: the write never emptied the file
    Torn,    // only what that write left (each unit old, new or zeros): the old bytes go back over it
    Other,   // anything else, or what cannot be read: changed since by someone else
};

// The whole of the open file `fd`, or nothing where it cannot be read (or is past what is judged).
std::optional<std::string> read_whole(int fd);

// The file as judged once for every record: its bytes (none where they cannot be read), its
// status, and whether it opens whole as its own kind.
struct Seen {
    std::optional<std::string> bytes;
    struct stat st {};
    bool whole = false;
};
Seen see(int fd, const struct stat& st, const KeptFolder& kept);

// One record judged against the file, with its copy's bytes where the copy is still as made.
struct Verdict {
    Holds holds = Holds::Other;
    // The file could be what the cut write left (its own new bytes or zeros, a cut inside a unit,
    // no more than it was writing), proven or not: that write explains a file that cannot be read.
    bool as_left = false;
    // Some of the file's bytes are that write's new or old ones: an empty file, or zeros, could be
    // any cut write's.
    bool shows = false;
};
Verdict judge(const Seen& seen, const kept::Record& r, const std::string* copy);

// Whether the write of `r` began on `found` (the bytes another write's copy keeps): they are what
// it made or what it left. Orders two cut writes of one file by their bytes.
bool began_on(std::string_view found, const kept::Record& r);

// The digest of what lies past the old bytes' length, taken before a put-back writes them back.
std::string tail_of(std::string_view file, std::size_t old_size);

}  // namespace platform::verdicts
