// What a file holds beside the record of a write in place: each unit of the file against the
// digests of the bytes that write made and against its copy of the bytes it found.
#include "platform/verdicts.hpp"

#include <algorithm>

namespace platform::verdicts {

namespace {

// Past this a file is not read whole to be judged, and is told as one that cannot be read.
constexpr std::size_t LARGEST_JUDGED = std::size_t{1} << 30;

bool zeros(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

// One file's bytes against one record, and its copy's bytes where the copy is still as made.
struct Against {
    std::string_view file;
    const kept::Record& r;
    const std::string* copy;
};

// Each unit of the file, from its start: where it is, its bytes, and whether it is the file's last.
template <typename Each>
bool every_unit(const Against& a, Each each) {
    for (std::size_t at = 0; at < a.file.size(); at += a.r.unit) {
        const std::string_view here = a.file.substr(at, a.r.unit);
        if (!each(at, here, at + here.size() == a.file.size())) return false;
    }
    return true;
}

// The unit at `at` is the record's new one: whole, or the new bytes' last.
bool new_unit(const Against& a, std::size_t at, std::string_view here) {
    if (at + here.size() > a.r.size || (here.size() != a.r.unit && at + here.size() != a.r.size)) return false;
    return kept::Digest().of(here) == std::string_view(a.r.digests).substr(at / a.r.unit * kept::DIGEST_SIZE, kept::DIGEST_SIZE);
}

// The unit at `at` is the copy's bytes there (a last unit cut short by a power cut: a start of them).
bool old_unit(const Against& a, std::size_t at, std::string_view here) {
    return a.copy && at + here.size() <= a.copy->size() && a.copy->compare(at, here.size(), here) == 0;
}

// The file's last unit is a cut inside a unit of the new bytes: a start of its bytes that no
// digest covers. Proven by the whole new units before it, or inside the first unit by the start
// the record keeps; an older record keeps none, and such a cut is then only possible.
bool cut_inside(const Against& a, std::size_t at, std::string_view here, bool last) {
    return last && here.size() < a.r.unit && at + here.size() < a.r.size;
}
bool head_shows(const Against& a, std::string_view here) { return !a.r.head.empty() && std::string_view(a.r.head).starts_with(here); }

// A put-back was begun (the record says so before its first byte goes back), and the file holds
// what it leaves at any step past its last byte: the old bytes, then what the write had left past
// their length. Finished again from the start, whatever the file looks like as its kind.
bool is_replay(const Against& a) {
    if (!a.copy || (!a.r.putting_back && a.r.tail.empty())) return false;
    if (a.file == *a.copy) return true;
    return !a.r.tail.empty() && a.file.size() > a.copy->size() && a.file.starts_with(*a.copy) &&
           tail_of(a.file, a.copy->size()) == a.r.tail;
}

bool is_new(const Against& a) {
    return a.file.size() == a.r.size &&
           every_unit(a, [&](std::size_t at, std::string_view here, bool) { return new_unit(a, at, here); });
}

bool is_old(const Against& a) {
    if (a.copy) return a.file == *a.copy;
    return a.r.old_size >= 0 && a.file.size() == static_cast<std::uint64_t>(a.r.old_size) &&
           kept::Digest().of(a.file) == a.r.old_digest;
}

bool is_torn(const Against& a) {
    if (!a.copy || a.file.size() > std::max<std::uint64_t>(a.r.size, a.copy->size())) return false;
    bool new_before = false;
    return every_unit(a, [&](std::size_t at, std::string_view here, bool last) {
        if (new_unit(a, at, here)) {
            new_before = new_before || here.size() == a.r.unit;
            return true;
        }
        if (old_unit(a, at, here) || zeros(here)) return true;
        return cut_inside(a, at, here, last) && (at == 0 ? head_shows(a, here) : new_before);
    });
}

bool as_left(const Against& a) {
    return a.file.size() <= a.r.size && every_unit(a, [&](std::size_t at, std::string_view here, bool last) {
               return new_unit(a, at, here) || zeros(here) ||
                      (cut_inside(a, at, here, last) && (at != 0 || a.r.head.empty() || head_shows(a, here)));
           });
}

bool shows(const Against& a) {
    bool shown = false;
    every_unit(a, [&](std::size_t at, std::string_view here, bool) {
        shown = !zeros(here) && (new_unit(a, at, here) || old_unit(a, at, here) || (at == 0 && head_shows(a, here)));
        return !shown;
    });
    return shown;
}

// A file that opens whole and is neither what the write made nor what it found is never taken
// for what it left.
Holds holds(const Against& a, bool whole) {
    if (is_replay(a)) return Holds::Replay;
    if (is_new(a)) return Holds::New;
    if (is_old(a)) return Holds::Old;
    if (!whole && is_torn(a)) return Holds::Torn;
    return Holds::Other;
}

}  // namespace

std::optional<std::string> read_whole(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > LARGEST_JUDGED) return std::nullopt;
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    if (!kept::read_units(fd, 1 << 16, [&](std::uint64_t, std::string_view part) {
            out.append(part);
            return out.size() <= LARGEST_JUDGED;
        }) ||
        out.size() > LARGEST_JUDGED) {
        return std::nullopt;
    }
    return out;
}

Seen see(int fd, const struct stat& st, const KeptFolder& kept) {
    Seen s;
    s.bytes = read_whole(fd);
    s.st = st;
    s.whole = s.bytes && kept.whole && kept.whole(*s.bytes);
    return s;
}

Verdict judge(const Seen& seen, const kept::Record& r, const std::string* copy) {
    if (!seen.bytes) return {};
    const Against a{*seen.bytes, r, copy};
    Verdict v;
    v.holds = holds(a, seen.whole);
    v.as_left = v.holds == Holds::New || v.holds == Holds::Torn || (v.holds == Holds::Other && as_left(a));
    // Only a tear needs its bytes looked at again: new and old bytes show their write whole, a
    // put-back begun shows it by the record, and what the file holds otherwise is never weighed by
    // what it shows.
    v.shows = !a.file.empty() && (v.holds != Holds::Other && (v.holds != Holds::Torn || shows(a)));
    return v;
}

bool began_on(std::string_view found, const kept::Record& r) {
    const Against a{found, r, nullptr};
    return is_new(a) || as_left(a);
}

std::string tail_of(std::string_view file, std::size_t old_size) {
    return kept::Digest().of(file.substr(std::min(old_size, file.size())));
}

}  // namespace platform::verdicts
