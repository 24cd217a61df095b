// The mending at an open of a file whose write in place was cut short: what the file holds beside
// the copy of its old bytes and the record of that write, and the old bytes put back only over what
// that write itself left.
#include <algorithm>
#include <atomic>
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

// What a file holds beside the record of a write in place that kept its old bytes (and the copy of
// them, where it can be used).
enum class Holds {
    New,    // the bytes that write made: it ended
    Old,    // the copy's bytes: the write never emptied it, or the old bytes are back
    Torn,   // only what that write left (each unit old, new or zeros), or a put-back of it cut short
            // before the length was cut: the old bytes go back over it
    Other,  // anything else: changed since by someone else
    Unread, // cannot tell
};

struct Judged {
    Holds holds = Holds::Unread;
    // The file's bytes could be what the cut write left (its own new bytes or zeros, a cut inside a
    // unit, no more than it was writing), proven or not: that write explains a file that cannot be
    // read.
    bool as_left = false;
};

bool zeros(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

// Judges the file `fd` against the record `what` and, where `kfd` is a copy still as it was made,
// against the copy's bytes unit by unit; without one, the old bytes are known by their digest alone
// and no unit of them proves a tear.
Judged judge(int fd, int kfd, const kept::Record& what) {
    struct stat fst {}, kst {};
    if (::fstat(fd, &fst) != 0 || (kfd >= 0 && ::fstat(kfd, &kst) != 0)) return {};
    const auto size = static_cast<std::uint64_t>(fst.st_size);
    const std::int64_t old_length = kfd >= 0 ? kst.st_size : what.old_size;
    const auto old_size = static_cast<std::uint64_t>(std::max<std::int64_t>(old_length, 0));
    const std::uint64_t new_size = what.size;
    const std::size_t unit = what.unit;
    bool old = old_length >= 0 && size == old_size, made = size == new_size, torn = kfd >= 0,
         left = size <= new_size, copy_read = true;
    // Each unit so far is the old one, whole: a put-back cut before the length was cut leaves the
    // old bytes and then what the write left.
    bool old_so_far = kfd >= 0;
    // Whole units of the new bytes before the cut prove the write's own; a unit it cut inside
    // then holds a start of its bytes that no digest covers.
    std::uint64_t new_units = 0;
    std::string before(unit, '\0');
    kept::Digest d, whole;
    const bool read = kept::read_units(fd, unit, [&](std::uint64_t at, std::string_view here) {
        const std::size_t len = here.size();
        const bool last = at + len == size;
        // Without a copy, the old bytes are known by their digest alone.
        if (kfd < 0) whole.add(here);
        bool as_old = false, old_then_left = false;
        if (kfd >= 0 && at < old_size) {
            // A unit is the old one where the copy has it whole, or where both end there. The last
            // unit of a file cut short by a power cut may be a start of the old one.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, old_size - at));
            if (::pread(kfd, before.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
                copy_read = false;
                return false;
            }
            const bool starts_old = here.substr(0, n) == std::string_view(before.data(), n);
            if (n == len && (len == unit || at + len == old_size || last)) as_old = starts_old;
            // The unit across the old length, after whole old units: the old bytes' end, then what
            // the write had left there.
            old_then_left = n < len && starts_old && old_so_far && at + len <= std::max(new_size, old_size);
        }
        const bool whole_old = as_old && (len == unit || at + len == old_size);
        old_so_far = old_so_far && whole_old;
        bool as_new = false;
        if (at + len <= new_size && (len == unit || at + len == new_size)) {
            const std::size_t i = static_cast<std::size_t>(at / unit);
            as_new = d.of(here) == std::string_view(what.digests).substr(i * kept::DIGEST_SIZE, kept::DIGEST_SIZE);
        }
        if (kfd >= 0) old = old && whole_old;
        made = made && as_new;
        if (as_new && len == unit) ++new_units;
        // A cut inside a unit, at the file's end, where the write was writing: proven by the whole
        // units of its new bytes before it, or inside its first unit by the start the record keeps
        // (an older record keeps none: such a cut could be the write's, but nothing proves it).
        const bool cut_inside = last && len < unit && at + len < new_size;
        const bool first_cut = cut_inside && at == 0;
        const bool head_shows = !what.head.empty() && std::string_view(what.head).starts_with(here);
        const bool proven_cut = cut_inside && (first_cut ? head_shows : new_units > 0);
        torn = torn && (as_old || as_new || proven_cut || zeros(here) || old_then_left);
        left = left && (as_new || (cut_inside && (!first_cut || what.head.empty() || head_shows)) || zeros(here));
        // Without a copy, the old bytes are known only once the whole file is read.
        return old || made || torn || left || (kfd < 0 && old_length >= 0 && size == old_size);
    });
    if (!read || !copy_read) return {};
    if (made) return {Holds::New, true};
    if (old && (kfd >= 0 || whole.done() == what.old_digest)) return {Holds::Old, false};
    if (torn) return {Holds::Torn, true};
    return {Holds::Other, left};
}

// The slack between the clock a write's record takes its time from and the file system's own
// stamps: a coarse clock's step, a FAT stick's two seconds, a share's clock a little apart.
std::atomic<std::int64_t> g_stamp_slack_ns{3'000'000'000};

// Whether the file may hold what was written over it since the write of `what` began: every write
// in place empties the file first, so a file not changed since (a twin stick's own file, written
// before) was never written by it.
bool changed_since(const struct stat& st, const kept::Record& what) {
    const std::int64_t changed = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
    return changed + g_stamp_slack_ns.load() >= what.time_ns;
}

// Whether the record of `c` speaks of the file as judged: what its write found, made or left, or
// what was written over that since on a file tied to it by its identity. A file that write never
// wrote, or that a record tied by a name or a number alone finds changed in other ways, is another
// file's business: nothing is told, put back or removed on that record's account.
bool speaks_of(const kept::Candidate& c, const Judged& j, int fd, const struct stat& st) {
    if (j.holds == Holds::New || j.holds == Holds::Old || j.holds == Holds::Torn) return true;
    if (c.tie != kept::Tie::Identity || !changed_since(st, c.what)) return false;
    if (c.what.others.empty()) return true;
    // Saved whole by this program since, as a file this write never wrote.
    const std::optional<std::string> digest = kept::whole_digest(fd);
    return !digest || std::find(c.what.others.begin(), c.what.others.end(), *digest) == c.what.others.end();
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
struct OpenedCopy {
    Fd fd;
    int error = 0;
    kept::Made made = kept::Made::Changed;
    // The copy where it is still as it was made (the old bytes it can put back); else -1.
    int as_made() const { return made == kept::Made::AsMade ? fd.get() : -1; }
};
std::optional<OpenedCopy> open_copy(kept::Candidate& c, uid_t owner) {
    OpenedCopy out;
    if (c.copy.empty() || c.flaw != kept::Flaw::None) return out;
    out.fd = kept::open_left(c.copy, owner);
    if (out.fd) {
        out.made = kept::made(out.fd.get(), c.what);
        if (out.made == kept::Made::Unreadable) out.error = errno;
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

// The mending of one file open as `fd`: each write's leftovers, newest first, judged and acted on,
// and what the user hears of them gathered in `outcome`.
class Mending {
public:
    Mending(int fd, bool writable, const struct stat& st, Told told, KeptCopy& outcome)
        : fd_(fd), writable_(writable), st_(st), telling_(told == Told::User), outcome_(outcome) {}

    void mend(kept::Candidate& c) {
        std::optional<OpenedCopy> copy = open_copy(c, st_.st_uid);
        if (!copy) return;
        if (c.mark == kept::Mark::Gone) {
            // Its write had ended and its copy was being removed: that removal is finished.
            kept::drop(c, copy->as_made());
            return;
        }
        const int kfd = copy->as_made();
        if (outcome_.found == KeptCopy::Found::Stale) {
            // A newer write made the file whole after this one: its record is of no use, nor its
            // copy unless it is the user's.
            kept::drop(c, kept::hers(c, copy->fd.get()) ? -1 : copy->fd.get());
            return;
        }
        const Judged j = judge(fd_, kfd, c.what);
        if (!speaks_of(c, j, fd_, st_)) return;
        switch (j.holds) {
            case Holds::New:
                kept::drop(c, kept::hers(c, copy->fd.get()) ? -1 : copy->fd.get());
                settle(KeptCopy::Found::Stale, c);
                return;
            case Holds::Old:
                // Also after an open that put the old bytes back and was itself cut short.
                if (kfd >= 0 && c.mark != kept::Mark::Told) kept::drop_copy(c, kfd);
                settle(KeptCopy::Found::Unfinished, c);
                tell_later(c);
                return;
            case Holds::Torn:
                put_back(c, kfd);
                return;
            case Holds::Other:
            case Holds::Unread:
                break;
        }
        // The file keeps its bytes; the copy stays, and what is wrong is told at every open until
        // the file is saved whole again.
        KeptCopy::Found found = KeptCopy::Found::Kept;
        int err = copy->error;
        if (c.flaw != kept::Flaw::None) {
            found = KeptCopy::Found::Unusable;
            if (err == 0) err = c.error;
        } else if (!copy->fd) {
            found = KeptCopy::Found::Missing;
        } else if (copy->made == kept::Made::Unreadable) {
            c.flaw = kept::Flaw::Unreadable;
            found = KeptCopy::Found::Unusable;
        } else if (copy->made == kept::Made::Changed) {
            // Saved into, emptied or damaged since: never put back nor removed.
            found = KeptCopy::Found::Changed;
        }
        // A copy the user can be shown is hers once she is told of it.
        if (telling_ && (found == KeptCopy::Found::Kept || found == KeptCopy::Found::Changed)) {
            kept::mark(c, kept::Mark::Told);
        }
        if (!settle(found, c)) return;
        outcome_.as_left = j.as_left;
        outcome_.error = err;
        outcome_.flaw = c.flaw;
        if (found == KeptCopy::Found::Missing) {
            // Told where it was kept, and whether its folder is still there (it did not move).
            outcome_.copy = c.what.copy;
            struct stat st {};
            outcome_.where = ::stat(outcome_.copy.parent_path().c_str(), &st) == 0 ? KeptCopy::Gone::FromItsFolder
                                                                                   : KeptCopy::Gone::WithItsFolder;
        }
    }

private:
    // The file holds only what the write left: its old bytes go back where the file may be written.
    void put_back(kept::Candidate& c, int kfd) {
        KeptCopy::Found found = KeptCopy::Found::Unwritable;
        int err = 0;
        if (writable_) {
            if (kept::put_back(fd_, kfd)) {
                fileio::step("file put back");
                // Told of as kept until it could be put back: no longer needed.
                if (c.mark != kept::Mark::Told) kept::drop_copy(c, kfd);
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
        return true;
    }

    int fd_;
    bool writable_;
    struct stat st_;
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
        Mending mending(fd.get(), mending_fd.writable, st, told, outcome);
        for (kept::Candidate& c : found.mine) mending.mend(c);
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
            file, kept.path,
            kept::find(file, path, opened.id, opened.st.st_uid, kept.path,
                       kept::list_records(kept.path, opened.id.ino, kept::lasting(opened.id))));
    } catch (const std::exception&) {
        return {};
    }
}

namespace detail {

long long set_stamp_slack_ns(long long slack) { return g_stamp_slack_ns.exchange(slack); }

}  // namespace detail

namespace recover {

struct LeftBehind::Found {
    struct Ending {
        kept::Candidate c;
        OpenedCopy copy;
    };
    std::vector<Ending> ending;
    std::vector<kept::Candidate> others;
};

LeftBehind::LeftBehind(const OpenedFile& before, const fs::path& file, const fs::path& own) noexcept {
    try {
        if (!before) return;
        const std::vector<kept::Listed> listed = kept::list_records(own, before.id.ino, kept::lasting(before.id));
        if (listed.empty()) return;
        judged_ = std::make_unique<Found>();
        for (kept::Candidate& c : kept::find(file, file, before.id, before.st.st_uid, own, listed).mine) {
            std::optional<OpenedCopy> copy = open_copy(c, before.st.st_uid);
            // A write running elsewhere, or another open mending it now.
            if (!copy) continue;
            if (c.mark != kept::Mark::Gone) {
                const platform::Judged j = judge(before.fd.get(), copy->as_made(), c.what);
                if (!speaks_of(c, j, before.fd.get(), before.st)) {
                    // Another file with this one's identity (a twin stick's): once saved, its bytes
                    // are named to the record, which must not speak of them either.
                    if (c.tie == kept::Tie::Identity) judged_->others.push_back(std::move(c));
                    continue;
                }
            }
            judged_->ending.push_back({std::move(c), std::move(*copy)});
        }
    } catch (...) {
        judged_.reset();
    }
}

LeftBehind::~LeftBehind() = default;

void LeftBehind::end(const OpenedFile& before, std::string_view saved) noexcept {
    try {
        if (!judged_ || (judged_->ending.empty() && judged_->others.empty())) return;
        if (!fileio::lock_file(before.fd.get(), LOCK_EX)) return;
        if (!judged_->others.empty()) {
            const std::string digest = kept::Digest().of(saved);
            for (const kept::Candidate& c : judged_->others) kept::add_other(c, digest);
        }
        for (auto& [c, copy] : judged_->ending) {
            // The file is whole again, so nothing is told of its record any more. A copy the user
            // was told of, or one changed since it was made, is hers now and stays.
            if (c.mark == kept::Mark::Gone) {
                kept::drop(c, copy.as_made());
            } else {
                kept::drop(c, copy.fd && kept::hers(c, copy.fd.get()) ? -1 : copy.fd.get());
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
