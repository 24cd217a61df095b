// The mending at an open of a file whose write in place was cut short, and the ending at a whole
// save of what such writes left: one selection of the file's records for both, judged from the
// bytes (verdicts.cpp), acted on here. How it runs is told in mending.md beside this file.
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
#include "platform/verdicts.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::Fd;
using verdicts::Holds;
using verdicts::Seen;
using verdicts::Verdict;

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
        std::optional<std::string> bytes = verdicts::read_whole(out.fd.get());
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

// Whether a copy is the user's: she was told it is hers, or it changed since it was made (saved
// into, emptied or damaged), or it could not be opened as the program's. A copy of bytes the file
// no longer holds (`v`) is hers too, unless only a reader that tells nobody found it: she may
// have been told of it where the program's folder refused the note that says so.
bool hers(const kept::Candidate& c, const OpenedCopy& copy, const Verdict& v) {
    const bool noted = c.mark != kept::Mark::None && c.mark != kept::Mark::Untold;
    return noted || c.flaw != kept::Flaw::None || kept::told_unmarked(c) || (copy.fd && copy.made != Made::AsMade) ||
           (v.holds == Holds::Other && c.mark != kept::Mark::Untold);
}

// A record of no use now ends: with its copy, unless the copy is the user's (then the record stays
// to name it, and never speaks again).
void drop_unless_hers(kept::Candidate& c, const OpenedCopy& copy, const Verdict& v) {
    if (hers(c, copy, v)) {
        kept::end_keeping_copy(c);
    } else {
        kept::drop(c, copy.fd.get());
    }
}

// A record whose write is over, ended; a removal of its copy cut short is finished.
void end_record(kept::Candidate& c, const OpenedCopy& copy, const Verdict& v) {
    if (c.mark == kept::Mark::Gone) {
        kept::drop(c, copy.as_made());
    } else {
        drop_unless_hers(c, copy, v);
    }
}

// A candidate with its copy and its verdict against the file.
struct Weighed {
    kept::Candidate* c;
    OpenedCopy copy;
    Verdict v;
    // A write that ended whole (the file holds its new bytes) did not begin after this one: what
    // this one left is over.
    bool over = false;
};

// Newest first by what the bytes prove: a write whose copy holds what another made or left began
// after it. Writes the bytes do not order keep the order they were found in. Marks, from the same
// comparisons, what is over.
void order_by_bytes(std::vector<Weighed>& weighed) {
    const std::size_t n = weighed.size();
    if (n < 2) return;
    std::vector<std::vector<char>> after(n, std::vector<char>(n, 0));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const std::string* found = weighed[i].copy.old();
            after[i][j] = i != j && found && verdicts::began_on(*found, weighed[j].c->what);
        }
    }
    // A write whose new bytes the file holds ended whole: what one that did not begin after it left
    // is over.
    for (std::size_t y = 0; y < n; ++y) {
        for (std::size_t x = 0; x < n; ++x) {
            if (x != y && weighed[x].v.holds == Holds::New && weighed[y].v.holds != Holds::New && !after[y][x]) {
                weighed[y].over = true;
            }
        }
    }
    std::vector<std::size_t> depth(n, 0);
    for (std::size_t pass = 0; pass < n; ++pass) {
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                if (after[i][j]) depth[i] = std::max(depth[i], std::min(depth[j] + 1, n));
            }
        }
    }
    std::vector<std::size_t> index(n);
    for (std::size_t i = 0; i < n; ++i) index[i] = i;
    std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) { return depth[a] > depth[b]; });
    std::vector<Weighed> out;
    out.reserve(n);
    for (const std::size_t i : index) out.push_back(std::move(weighed[i]));
    weighed = std::move(out);
}

// The file's records, selected once for the open and the save alike: removals cut short
// (`finishing`), and the rest judged against the file and ordered.
struct Selection {
    std::vector<Weighed> finishing;
    std::vector<Weighed> weighed;
};
Selection select(std::vector<kept::Candidate>& found, const Seen& seen) {
    Selection s;
    for (kept::Candidate& c : found) {
        std::optional<OpenedCopy> copy = open_copy(c, seen.st.st_uid);
        // A write running elsewhere, or another open mending it now.
        if (!copy) continue;
        if (c.mark == kept::Mark::Gone) {
            s.finishing.push_back({&c, std::move(*copy), {}});
            continue;
        }
        const Verdict v = verdicts::judge(seen, c.what, copy->old());
        s.weighed.push_back({&c, std::move(*copy), v});
    }
    order_by_bytes(s.weighed);
    return s;
}

// Whether the record speaks of the file at all: what its write found, made or left; or, tied to
// the file by its identity, what was written over that since, in a file that does not open whole.
// A file that opens whole was saved since, here or elsewhere (a twin stick's own class among them):
// nothing is told, put back or removed on that record's account.
bool speaks_of(const Weighed& w, const Seen& seen) {
    return w.v.holds != Holds::Other || (!seen.whole && w.c->tie == kept::Tie::Identity);
}

bool could_have_left(const Weighed& w) { return w.v.holds == Holds::Old || w.v.holds == Holds::Torn; }

// Whether the file could be what more than one cut write left, its bytes showing none of them:
// then none of them may act.
bool several_unshown(const std::vector<Weighed*>& speaking) {
    std::size_t could = 0, shown = 0;
    for (const Weighed* w : speaking) {
        if (!could_have_left(*w)) continue;
        ++could;
        if (w->v.shows) ++shown;
    }
    return could >= 2 && shown == 0;
}

// Whether `w` may act on the file: a record found by a name or a number alone only where the
// file's bytes show that write's (an empty file, or zeros, could be another disk's cut save).
bool proven(const Weighed& w) { return w.c->tie == kept::Tie::Identity || w.v.shows || w.v.holds == Holds::Other; }

// Whether `w` is one of several that could have left the file while its bytes show another.
bool shown_another(const std::vector<Weighed*>& speaking, const Weighed& w) {
    if (!could_have_left(w) || w.v.shows) return false;
    return std::any_of(speaking.begin(), speaking.end(),
                       [&](const Weighed* o) { return o != &w && could_have_left(*o) && o->v.shows; });
}

// The records that speak of the file, once those that are over are ended by `ending`.
template <typename Ending>
std::vector<Weighed*> speaking(Selection& s, const Seen& seen, Ending ending) {
    std::vector<Weighed*> out;
    for (Weighed& w : s.weighed) {
        if (w.over && w.v.holds != Holds::Replay) {
            ending(w);
        } else if (speaks_of(w, seen)) {
            out.push_back(&w);
        }
    }
    return out;
}

// The mending of one file open as `fd`: each write's leftovers acted on, and what the user hears
// of them gathered in `outcome`.
class Mending {
public:
    Mending(int fd, bool writable, const KeptFolder& kept, const struct stat& st, Told told, KeptCopy& outcome)
        : fd_(fd), writable_(writable), kept_(kept), seen_(verdicts::see(fd, st, kept)),
          telling_(told == Told::User), outcome_(outcome) {}

    void mend(std::vector<kept::Candidate>& found) {
        Selection s = select(found, seen_);
        for (Weighed& f : s.finishing) kept::drop(*f.c, f.copy.as_made());
        std::vector<Weighed*> heard = speaking(s, seen_, [](Weighed& w) { drop_unless_hers(*w.c, w.copy, w.v); });
        // A put-back begun is finished before anything else is judged; the rest is judged again
        // against the file as it put it back.
        for (Weighed* w : heard) {
            if (w->v.holds != Holds::Replay || !proven(*w)) continue;
            if (!put_back(*w) || !writable_) return;
            std::vector<kept::Candidate> rest;
            for (const Weighed* o : heard) {
                if (o != w) rest.push_back(*o->c);
            }
            struct stat st {};
            if (::fstat(fd_, &st) != 0) return;
            seen_ = verdicts::see(fd_, st, kept_);
            mend(rest);
            return;
        }
        if (several_unshown(heard)) {
            several(heard);
            return;
        }
        for (Weighed* w : heard) {
            if (shown_another(heard, *w) || !proven(*w)) continue;
            switch (w->v.holds) {
                case Holds::New:
                    drop_unless_hers(*w->c, w->copy, w->v);
                    settle(KeptCopy::Found::Stale, *w->c);
                    break;
                case Holds::Old:
                    if (w->copy.old() && w->c->mark != kept::Mark::Told && !kept::told_unmarked(*w->c)) {
                        kept::drop_copy(*w->c, w->copy.as_made());
                    }
                    settle(KeptCopy::Found::Unfinished, *w->c);
                    tell_later(*w->c);
                    break;
                case Holds::Replay:
                case Holds::Torn:
                    put_back(*w);
                    break;
                case Holds::Other:
                    keep(*w);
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
        const bool noted = shown && telling_ && kept::mark(c, kept::Mark::Told);
        // Found by nobody who tells: the next whole save may remove the copy.
        if (!telling_ && c.mark == kept::Mark::None) kept::mark(c, kept::Mark::Untold);
        if (!settle(found, c)) return;
        outcome_.as_left = w.v.as_left;
        outcome_.error = err;
        outcome_.flaw = c.flaw;
        outcome_.unmarked = shown && telling_ && !noted;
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
    void several(const std::vector<Weighed*>& heard) {
        KeptCopy out;
        out.found = KeptCopy::Found::Several;
        out.damaged_records = outcome_.damaged_records;
        for (Weighed* w : heard) {
            if (!could_have_left(*w)) continue;
            out.as_left = out.as_left || w->v.as_left;
            if (w->c->copy.empty()) continue;
            const bool noted = telling_ && kept::mark(*w->c, kept::Mark::Told);
            out.unmarked = out.unmarked || (telling_ && !noted);
            out.copies.push_back({w->c->copy, w->c->what.time_ns});
        }
        outcome_ = std::move(out);
    }

    // The file holds only what the write left, or what a put-back of it left: its old bytes go back
    // where the file may be written. True once they are back.
    bool put_back(Weighed& w) {
        kept::Candidate& c = *w.c;
        KeptCopy::Found found = KeptCopy::Found::Unwritable;
        int err = 0;
        if (writable_) {
            if (begin_put_back(w) && kept::put_back(fd_, w.copy.as_made())) {
                fileio::step("file put back");
                // Told of as kept until it could be put back: no longer needed.
                if (c.mark != kept::Mark::Told) kept::drop_copy(c, w.copy.as_made());
                settle(KeptCopy::Found::PutBack, c);
                tell_later(c);
                return true;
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
        return false;
    }

    // Before the first old byte goes back, the record says a put-back is begun, with what lies past
    // the old bytes' length, so that a put-back cut at any step is finished by the next open. Where
    // the record cannot say so, only a file no longer than the old bytes is put back: each step of
    // that is still told apart by its bytes (old ones, or a tear).
    bool begin_put_back(Weighed& w) {
        const std::string& file = *seen_.bytes;
        const std::string& old = *w.copy.old();
        kept::Record r = w.c->what;
        r.putting_back = true;
        r.tail = file.size() > old.size() ? verdicts::tail_of(file, old.size()) : std::string();
        if (r.putting_back == w.c->what.putting_back && r.tail == w.c->what.tail) return true;
        if (kept::rewrite(*w.c, r)) {
            w.c->what = std::move(r);
            fileio::step("put-back begun");
            return true;
        }
        return file.size() <= old.size();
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
    // else is said: the file changed. True when `found` is what she hears.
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
    const KeptFolder& kept_;
    Seen seen_;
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
        kept::forget_ended(listed, kept.path);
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
        Mending(fd.get(), mending_fd.writable, kept, st, told, outcome).mend(found.mine);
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

namespace {

// A record a whole save ends, with its copy.
struct Ending {
    kept::Candidate c;
    OpenedCopy copy;
    Verdict v;
    // Its copy stays whatever: one of several the user was told of, or one whose bytes the file
    // never held, none proven hers to lose.
    bool keeps_copy = false;
};

void end_each(std::vector<Ending>& ending) {
    for (auto& [c, copy, v, keeps_copy] : ending) {
        if (keeps_copy && c.mark != kept::Mark::Gone) {
            kept::end_keeping_copy(c);
        } else {
            end_record(c, copy, v);
        }
    }
}

}  // namespace

struct LeftBehind::Found {
    std::vector<Ending> ending;
};

LeftBehind::LeftBehind(const OpenedFile& before, const fs::path& file, const KeptFolder& kept) noexcept {
    try {
        if (!before) return;
        const std::vector<kept::Listed> listed = kept::list_records(kept.path, before.id.ino, kept::lasting(before.id));
        if (listed.empty()) return;
        kept::forget_ended(listed, kept.path);
        std::vector<kept::Candidate> found = kept::find(file, file, before.id, before.st.st_uid, kept.path, listed).mine;
        judged_ = std::make_unique<Found>();
        // Judged as an open would judge the file.
        const Seen seen = verdicts::see(before.fd.get(), before.st, kept);
        Selection s = select(found, seen);
        auto& ending = judged_->ending;
        for (Weighed& f : s.finishing) ending.push_back({std::move(*f.c), std::move(f.copy), f.v});
        if (seen.whole) {
            // A write that begins on a file that opens whole proves every earlier cut of that file
            // over: their records end now, before this write can be cut in turn. A record found by a
            // name or a number alone, or whose copy is nowhere to be found (on a stick taken out),
            // may be another stick's file: it stays for that file. A copy whose bytes the file does
            // not hold stays: nothing proves the file is the one it was kept of (a twin stick's).
            for (Weighed& w : s.weighed) {
                if (w.c->tie != kept::Tie::Identity || w.c->copy.empty()) continue;
                const bool held = w.v.holds == Holds::New || w.v.holds == Holds::Old || w.v.holds == Holds::Replay;
                ending.push_back({std::move(*w.c), std::move(w.copy), w.v, !held});
            }
            if (ending.empty() || !fileio::lock_file(before.fd.get(), LOCK_EX)) return;
            end_each(ending);
            ending.clear();
            ::flock(before.fd.get(), LOCK_UN);
            return;
        }
        // A record that does not speak of the file (another file's, a twin stick's) stays for that file.
        std::vector<Weighed*> heard =
            speaking(s, seen, [&](Weighed& w) { ending.push_back({std::move(*w.c), std::move(w.copy), w.v}); });
        const bool several = several_unshown(heard);
        for (Weighed* w : heard) {
            if (!several && !proven(*w)) continue;
            ending.push_back({std::move(*w->c), std::move(w->copy), w->v, several && could_have_left(*w)});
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
        // The file is whole again, so nothing is told of its records any more. A copy the user
        // was told of, or one changed since it was made, is hers now and stays with its record.
        end_each(judged_->ending);
    } catch (...) {
    }
}

}  // namespace recover

void forget_told(const KeptCopy& found) noexcept {
    for (const fs::path& record : found.to_forget) kept::forget(record);
}

}  // namespace platform
