// The mending at an open of a file whose write in place was cut short: what the file holds beside
// the copy of its old bytes and the record of that write, and the old bytes put back only over what
// that write itself left.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/detail.hpp"
#include "platform/file_io.hpp"
#include "platform/kept_copies.hpp"
#include "platform/platform.hpp"
#include "platform/recover.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::Fd;

// What a file holds beside the record of a write in place that kept its old bytes.
enum class Holds {
    New,    // the bytes that write made: it ended
    Old,    // the copy's bytes: the write never emptied it, or the old bytes are back
    Torn,   // only what that write left (each unit old, new or zeros), or a put-back of it cut short
            // before the length was cut: the old bytes go back over it
    Other,  // anything else, or what cannot be read: changed since by someone else
};

// Past this a file is not read whole to be judged, and is told as one that cannot be read.
constexpr std::size_t LARGEST_JUDGED = std::size_t{1} << 30;

// The whole of the open file `fd`, or nothing where it cannot be read.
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
// digest covers. `proven` by the whole new units before it, or inside the first unit by the start
// the record keeps; an older record keeps none, and such a cut is then only possible.
bool cut_inside(const Against& a, std::size_t at, std::string_view here, bool last) {
    return last && here.size() < a.r.unit && at + here.size() < a.r.size;
}
bool head_shows(const Against& a, std::string_view here) { return !a.r.head.empty() && std::string_view(a.r.head).starts_with(here); }

bool is_new(const Against& a) {
    return a.file.size() == a.r.size &&
           every_unit(a, [&](std::size_t at, std::string_view here, bool) { return new_unit(a, at, here); });
}

bool is_old(const Against& a) {
    if (a.copy) return a.file == *a.copy;
    return a.r.old_size >= 0 && a.file.size() == static_cast<std::uint64_t>(a.r.old_size) &&
           kept::Digest().of(a.file) == a.r.old_digest;
}

// A put-back that wrote the old bytes back and was cut before the length was cut: the old bytes,
// then what the write had left past them, as the record took it when the put-back began.
bool put_back_cut(const Against& a) {
    return a.copy && !a.r.tail.empty() && a.file.size() > a.copy->size() && a.file.starts_with(*a.copy) &&
           kept::Digest().of(a.file.substr(a.copy->size())) == a.r.tail;
}

bool is_torn(const Against& a) {
    if (!a.copy) return false;
    if (put_back_cut(a)) return true;
    if (a.file.size() > std::max<std::uint64_t>(a.r.size, a.copy->size())) return false;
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

// The file could be what the cut write left (its own new bytes or zeros, a cut inside a unit, no
// more than it was writing), proven or not: that write explains a file that cannot be read.
bool as_left(const Against& a) {
    return a.file.size() <= a.r.size && every_unit(a, [&](std::size_t at, std::string_view here, bool last) {
               return new_unit(a, at, here) || zeros(here) ||
                      (cut_inside(a, at, here, last) && (at != 0 || a.r.head.empty() || head_shows(a, here)));
           });
}

// Whether the file's bytes show this record's write rather than any other's: some of its bytes
// are that write's new or old ones. An empty file, or zeros, could be any cut write's.
bool shows(const Against& a) {
    if (put_back_cut(a)) return true;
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
    if (is_new(a)) return Holds::New;
    if (is_old(a)) return Holds::Old;
    if (!whole && is_torn(a)) return Holds::Torn;
    return Holds::Other;
}

// The file as judged once for every record: its bytes (none where they cannot be read), its
// status, and whether it opens whole as its own kind.
struct Seen {
    std::optional<std::string> bytes;
    struct stat st {};
    bool whole = false;
};
Seen see(int fd, const struct stat& st, const KeptFolder& kept) {
    Seen s;
    s.bytes = read_whole(fd);
    s.st = st;
    s.whole = s.bytes && kept.whole && kept.whole(*s.bytes);
    return s;
}

// One record judged against the file.
struct Verdict {
    Holds holds = Holds::Other;
    bool as_left = false;  // see as_left above
    bool shows = false;    // see shows above
};
Verdict judge(const Seen& seen, const kept::Record& r, const std::string* copy) {
    if (!seen.bytes) return {};
    const Against a{*seen.bytes, r, copy};
    Verdict v;
    v.holds = holds(a, seen.whole);
    v.as_left = v.holds == Holds::New || v.holds == Holds::Torn || (v.holds == Holds::Other && as_left(a));
    // Only a tear needs its bytes looked at again: new and old bytes show their write whole, and
    // what the file holds otherwise is never weighed by what it shows.
    v.shows = !a.file.empty() && (v.holds == Holds::New || v.holds == Holds::Old || (v.holds == Holds::Torn && shows(a)));
    return v;
}

// Whether the record of `c` speaks of the file at all: what its write found, made or left; or,
// tied to the file by its identity, what was written over that since, in a file that does not open
// whole. A file that opens whole was saved since, here or elsewhere (a twin stick's own class among
// them): nothing is told, put back or removed on that record's account.
bool speaks_of(const kept::Candidate& c, const Verdict& v, const Seen& seen) {
    return v.holds != Holds::Other || (!seen.whole && c.tie == kept::Tie::Identity);
}

// The file open for mending, the same file as `st` (not one renamed in meanwhile): for writing
// where it may be, else for reading; nothing where the name now holds another file.
struct ForMending {
    Fd fd;
    bool writable = false;
};
ForMending open_for_mending(const fs::path& file, const struct stat& st, Fd fd) {
    Fd rw(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!rw) return {std::move(fd), false};
    struct stat rst {};
    if (::fstat(rw.get(), &rst) != 0 || rst.st_dev != st.st_dev || rst.st_ino != st.st_ino) return {};
    return {std::move(rw), true};
}

// A candidate's copy opened where it is as the program makes copies, and whether it still holds what
// its record says it was made with; what is wrong with it otherwise. Nothing comes back for a copy a
// write running elsewhere holds, or one removed meanwhile by another open that mended the file: that
// candidate is left alone.
enum class Made { AsMade, Changed, Unreadable };
struct OpenedCopy {
    Fd fd;
    int error = 0;
    Made made = Made::Changed;
    // Its bytes, where it is still as it was made (the old bytes it can put back).
    std::optional<std::string> bytes;
    int as_made() const { return bytes ? fd.get() : -1; }
    const std::string* old() const { return bytes ? &*bytes : nullptr; }
};
std::optional<OpenedCopy> open_copy(kept::Candidate& c, uid_t owner) {
    OpenedCopy out;
    if (c.copy.empty() || c.flaw != kept::Flaw::None) return out;
    out.fd = kept::open_left(c.copy, owner);
    if (out.fd) {
        std::optional<std::string> bytes = read_whole(out.fd.get());
        if (!bytes) {
            out.made = Made::Unreadable;
            out.error = errno;
        } else if (c.what.old_size < 0 || (bytes->size() == static_cast<std::uint64_t>(c.what.old_size) &&
                                           kept::Digest().of(*bytes) == c.what.old_digest)) {
            out.made = Made::AsMade;
            out.bytes = std::move(bytes);
        }
        return out;
    }
    out.error = errno;
    if (out.error == EWOULDBLOCK || out.error == ESTALE) return std::nullopt;
    if (out.error != ENOENT) {
        struct stat st {};
        const kept::Flaw flaw = ::lstat(c.copy.c_str(), &st) == 0 ? kept::flaw_of(st, owner) : kept::Flaw::None;
        c.flaw = flaw == kept::Flaw::None ? kept::Flaw::Unreadable : flaw;
    }
    return out;
}

// A copy whose record is of no use now goes, unless it is the user's: she was told it is hers,
// or it changed since it was made (saved into, emptied or damaged), or it could not be opened as
// the program's.
void drop_unless_hers(kept::Candidate& c, const OpenedCopy& copy) {
    const bool hers = c.mark != kept::Mark::None || c.flaw != kept::Flaw::None || kept::told_unmarked(c) ||
                      (copy.fd && copy.made != Made::AsMade);
    kept::drop(c, copy.fd && !hers ? copy.fd.get() : -1);
}

// A candidate that speaks of the file, with its copy and its verdict.
struct Weighed {
    kept::Candidate* c;
    OpenedCopy copy;
    Verdict v;
};

// Whether the file could be what more than one cut write left, its bytes showing none of them:
// then none of them may act.
bool several_unshown(const std::vector<Weighed>& weighed) {
    std::size_t could = 0, shown = 0;
    for (const Weighed& w : weighed) {
        if (w.v.holds != Holds::Old && w.v.holds != Holds::Torn) continue;
        ++could;
        if (w.v.shows) ++shown;
    }
    return could >= 2 && shown == 0;
}

// Whether `w` may act on the file: a record found by a name or a number alone only where the
// file's bytes show that write's (an empty file, or zeros, could be another disk's cut save).
bool proven(const Weighed& w) { return w.c->tie == kept::Tie::Identity || w.v.shows || w.v.holds == Holds::Other; }

// Whether `w` is one of several that could have left the file while its bytes show another.
bool shown_another(const std::vector<Weighed>& weighed, const Weighed& w) {
    if ((w.v.holds != Holds::Old && w.v.holds != Holds::Torn) || w.v.shows) return false;
    return std::any_of(weighed.begin(), weighed.end(), [&](const Weighed& o) {
        return &o != &w && (o.v.holds == Holds::Old || o.v.holds == Holds::Torn) && o.v.shows;
    });
}

// The candidates of the file `seen` that speak of it, newest first; a newer write that ended whole
// ends what the older ones left, and a record being removed is finished.
std::vector<Weighed> weigh(std::vector<kept::Candidate>& found, const Seen& seen) {
    std::vector<Weighed> weighed;
    bool ended = false;
    for (kept::Candidate& c : found) {
        std::optional<OpenedCopy> copy = open_copy(c, seen.st.st_uid);
        if (!copy) continue;
        if (c.mark == kept::Mark::Gone) {
            // Its write had ended and its copy was being removed: that removal is finished.
            kept::drop(c, copy->as_made());
            continue;
        }
        if (ended) {
            // A newer write made the file whole after this one.
            drop_unless_hers(c, *copy);
            continue;
        }
        const Verdict v = judge(seen, c.what, copy->old());
        if (!speaks_of(c, v, seen)) continue;
        if (v.holds == Holds::New) ended = true;
        weighed.push_back({&c, std::move(*copy), v});
    }
    return weighed;
}

// The mending of one file open as `fd`: each write's leftovers acted on, and what the user hears
// of them gathered in `outcome`.
class Mending {
public:
    Mending(int fd, bool writable, const Seen& seen, Told told, KeptCopy& outcome)
        : fd_(fd), writable_(writable), seen_(seen), telling_(told == Told::User), outcome_(outcome) {}

    void mend(std::vector<kept::Candidate>& found) {
        std::vector<Weighed> weighed = weigh(found, seen_);
        if (several_unshown(weighed)) {
            several(weighed);
            return;
        }
        for (Weighed& w : weighed) {
            if (shown_another(weighed, w) || !proven(w)) continue;
            switch (w.v.holds) {
                case Holds::New:
                    drop_unless_hers(*w.c, w.copy);
                    settle(KeptCopy::Found::Stale, *w.c);
                    break;
                case Holds::Old:
                    // Also after an open that put the old bytes back and was itself cut short.
                    if (w.copy.old() && w.c->mark != kept::Mark::Told) kept::drop_copy(*w.c, w.copy.as_made());
                    settle(KeptCopy::Found::Unfinished, *w.c);
                    tell_later(*w.c);
                    break;
                case Holds::Torn:
                    put_back(w);
                    break;
                case Holds::Other:
                    keep(w);
                    break;
            }
        }
    }

private:
    // The file keeps its bytes; the copy stays, and what is wrong is told at every open until the
    // file is saved whole again.
    void keep(Weighed& w) {
        kept::Candidate& c = *w.c;
        KeptCopy::Found found = KeptCopy::Found::Kept;
        int err = w.copy.error;
        if (c.flaw != kept::Flaw::None) {
            found = KeptCopy::Found::Unusable;
            if (err == 0) err = c.error;
        } else if (!w.copy.fd) {
            found = KeptCopy::Found::Missing;
        } else if (w.copy.made == Made::Unreadable) {
            c.flaw = kept::Flaw::Unreadable;
            found = KeptCopy::Found::Unusable;
        } else if (w.copy.made == Made::Changed) {
            // Saved into, emptied or damaged since: never put back nor removed.
            found = KeptCopy::Found::Changed;
        }
        // A copy the user can be shown is hers once she is told of it.
        const bool shown = found == KeptCopy::Found::Kept || found == KeptCopy::Found::Changed;
        if (shown && telling_) kept::mark(c, kept::Mark::Told);
        if (!settle(found, c)) return;
        outcome_.as_left = w.v.as_left;
        outcome_.error = err;
        outcome_.flaw = c.flaw;
        outcome_.unmarked = shown && telling_ && c.mark != kept::Mark::Told;
        if (found == KeptCopy::Found::Missing) {
            // Told where it was kept, and whether its folder is still there (it did not move).
            outcome_.copy = c.what.copy;
            struct stat st {};
            outcome_.where = ::stat(outcome_.copy.parent_path().c_str(), &st) == 0 ? KeptCopy::Where::FromItsFolder
                                                                                   : KeptCopy::Where::WithItsFolder;
        }
    }

    // Several cut writes could each have left the file and its bytes show none: nothing is put
    // back or removed, and every copy is named.
    void several(std::vector<Weighed>& weighed) {
        KeptCopy out;
        out.found = KeptCopy::Found::Several;
        out.damaged_records = outcome_.damaged_records;
        for (Weighed& w : weighed) {
            if (w.v.holds != Holds::Old && w.v.holds != Holds::Torn) continue;
            out.as_left = out.as_left || w.v.as_left;
            if (w.c->copy.empty()) continue;
            if (telling_) kept::mark(*w.c, kept::Mark::Told);
            out.unmarked = out.unmarked || (telling_ && w.c->mark != kept::Mark::Told);
            out.copies.push_back({w.c->copy, w.c->what.time_ns});
        }
        outcome_ = std::move(out);
    }

    // The file holds only what the write left: its old bytes go back where the file may be written.
    void put_back(Weighed& w) {
        kept::Candidate& c = *w.c;
        KeptCopy::Found found = KeptCopy::Found::Unwritable;
        int err = 0;
        if (writable_) {
            note_tail(w);
            if (kept::put_back(fd_, w.copy.as_made())) {
                fileio::step("file put back");
                // Told of as kept until it could be put back: no longer needed.
                if (c.mark != kept::Mark::Told) kept::drop_copy(c, w.copy.as_made());
                settle(KeptCopy::Found::PutBack, c);
                tell_later(c);
                return;
            }
            err = errno;
            found = KeptCopy::Found::NotPutBack;
        }
        // Told where the copy is, and that it goes back once the file can be written.
        if (telling_) kept::mark(c, kept::Mark::Said);
        if (settle(found, c)) {
            outcome_.as_left = true;
            outcome_.error = err;
        }
    }

    // Before the old bytes go back over a file longer than they are, the record takes what lies
    // past their length, so that a put-back cut before the length is cut is known by it. Where the
    // record cannot be written, such a cut is told as one that cannot be told apart.
    void note_tail(Weighed& w) {
        const std::string& file = *seen_.bytes;
        const std::string& old = *w.copy.old();
        if (file.size() <= old.size()) return;
        kept::Record r = w.c->what;
        r.tail = kept::Digest().of(std::string_view(file).substr(old.size()));
        if (r.tail != w.c->what.tail && kept::rewrite(*w.c, r)) w.c->what = std::move(r);
    }

    // A record whose news the user is yet to hear: it goes once she has (forget_told), or now
    // where nobody is told.
    void tell_later(const kept::Candidate& c) {
        if (kept::shared(c.at) || c.record.empty()) return;
        if (telling_) {
            outcome_.to_forget.push_back(c.record);
        } else {
            kept::forget(c.record);
        }
    }

    // The user hears of the newest write that left something to say, and of a put-back whatever
    // else is said: the file changed. An older write's copy decides nothing once a newer write is
    // known to have ended whole. True when `found` is what she hears.
    bool settle(KeptCopy::Found found, const kept::Candidate& c) {
        using F = KeptCopy::Found;
        const bool said = outcome_.found != F::Nothing && outcome_.found != F::Stale;
        if (found == F::Stale) {
            if (outcome_.found == F::Nothing) outcome_.found = found;
            return false;
        }
        if (said && (found != F::PutBack || outcome_.found == F::PutBack)) return false;
        outcome_.found = found;
        outcome_.copy = c.copy;
        outcome_.as_left = false;
        outcome_.error = 0;
        outcome_.flaw = KeptCopy::Flaw::None;
        outcome_.unmarked = false;
        return true;
    }

    int fd_;
    bool writable_;
    const Seen& seen_;
    bool telling_;
    KeptCopy& outcome_;
};

}  // namespace

KeptCopy recover_kept(const fs::path& path, const KeptFolder& kept, Told told) {
    KeptCopy outcome;
    try {
        const fs::path file = resolve_links(path);
        // Looked at for reading only: most files have no copy, and an open for writing would tell
        // a watcher of the file that it was written.
        OpenedFile opened = open_with_identity(file);
        if (!opened) return outcome;
        const struct stat& st = opened.st;
        const FileIdentity& id = opened.id;
        const std::vector<kept::Listed> listed = kept::list_records(kept.path, id.ino, kept::lasting(id));
        kept::Found found = kept::find(file, path, id, st.st_uid, kept.path, listed);
        outcome.damaged_records = found.damaged;
        if (found.mine.empty()) return outcome;
        const ForMending mending_fd = open_for_mending(file, st, std::move(opened.fd));
        const Fd& fd = mending_fd.fd;
        if (!fd) return outcome;
        // The process is ending: what the mending would do is left to the next start.
        const fileio::RunningWrite running{fileio::RunningWrite::IfNotHeld{}};
        if (!running.started()) return outcome;
        fileio::blocking(fd.get());
        // A write in place running now ends first; a lock another program keeps is told.
        if (!fileio::lock_file(fd.get(), LOCK_EX)) {
            if (errno == EWOULDBLOCK) outcome.found = KeptCopy::Found::Held;
            return outcome;
        }
        // Read again under the lock: another open may have mended the file meanwhile.
        found = kept::find(file, path, id, st.st_uid, kept.path, listed);
        outcome.damaged_records = found.damaged;
        const Seen seen = see(fd.get(), st, kept);
        Mending(fd.get(), mending_fd.writable, seen, told, outcome).mend(found.mine);
    } catch (const std::exception&) {
        // A path that cannot be followed is mended by no one; the open says why.
    }
    return outcome;
}

std::vector<fs::path> unclaimed_copies(const fs::path& path, const KeptFolder& kept) {
    try {
        const fs::path file = resolve_links(path);
        const OpenedFile opened = open_with_identity(file);
        if (!opened) return {};
        return kept::unproven(
            file, opened.id, kept.path,
            kept::find(file, path, opened.id, opened.st.st_uid, kept.path,
                       kept::list_records(kept.path, opened.id.ino, kept::lasting(opened.id))));
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<fs::path> file_of_copy(const fs::path& copy, const KeptFolder& kept) {
    try {
        if (kept.path.empty()) return std::nullopt;
        std::error_code ec;
        const fs::path whole = fs::absolute(copy, ec).lexically_normal();
        return kept::file_of(kept.path, ec ? copy : whole);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace recover {

struct LeftBehind::Found {
    struct Ending {
        kept::Candidate c;
        OpenedCopy copy;
        // Its copy stays whatever: one of several the user was told of, none proven hers to lose.
        bool keeps_copy = false;
    };
    std::vector<Ending> ending;
};

LeftBehind::LeftBehind(const OpenedFile& before, const fs::path& file, const KeptFolder& kept) noexcept {
    try {
        if (!before) return;
        const std::vector<kept::Listed> listed = kept::list_records(kept.path, before.id.ino, kept::lasting(before.id));
        if (listed.empty()) return;
        std::vector<kept::Candidate> found = kept::find(file, file, before.id, before.st.st_uid, kept.path, listed).mine;
        judged_ = std::make_unique<Found>();
        // Judged as an open would judge the file: a record that does not speak of it (another
        // file's, a twin stick's) stays for that file.
        const Seen seen = see(before.fd.get(), before.st, kept);
        for (kept::Candidate& c : found) {
            if (c.mark != kept::Mark::Gone) continue;
            std::optional<OpenedCopy> copy = open_copy(c, before.st.st_uid);
            if (copy) judged_->ending.push_back({c, std::move(*copy)});
        }
        std::vector<Weighed> weighed;
        for (kept::Candidate& c : found) {
            if (c.mark == kept::Mark::Gone) continue;
            std::optional<OpenedCopy> copy = open_copy(c, before.st.st_uid);
            // A write running elsewhere, or another open mending it now.
            if (!copy) continue;
            const Verdict v = judge(seen, c.what, copy->old());
            if (!speaks_of(c, v, seen)) continue;
            weighed.push_back({&c, std::move(*copy), v});
        }
        const bool several = several_unshown(weighed);
        for (Weighed& w : weighed) {
            if (!several && !proven(w)) continue;
            const bool unsure = several && (w.v.holds == Holds::Old || w.v.holds == Holds::Torn);
            judged_->ending.push_back({std::move(*w.c), std::move(w.copy), unsure});
        }
    } catch (...) {
        judged_.reset();
    }
}

LeftBehind::~LeftBehind() = default;

void LeftBehind::end(const OpenedFile& before) noexcept {
    try {
        if (!judged_ || judged_->ending.empty()) return;
        if (!fileio::lock_file(before.fd.get(), LOCK_EX)) return;
        for (auto& [c, copy, keeps_copy] : judged_->ending) {
            // The file is whole again, so nothing is told of its record any more. A copy the user
            // was told of, or one changed since it was made, is hers now and stays.
            if (c.mark == kept::Mark::Gone) {
                kept::drop(c, copy.as_made());
            } else if (keeps_copy) {
                kept::drop(c, -1);
            } else {
                drop_unless_hers(c, copy);
            }
        }
    } catch (...) {
    }
}

}  // namespace recover

void forget_told(const KeptCopy& found) noexcept {
    for (const fs::path& record : found.to_forget) kept::forget(record);
}

}  // namespace platform
