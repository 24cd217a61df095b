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

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::Fd;

// What a file holds beside a copy of its old bytes and the record of the write that kept it.
enum class Holds {
    New,    // the bytes that write made: it ended
    Old,    // the copy's bytes: the write never emptied it, or the old bytes are back
    Torn,   // only what that write left: each block old, new or zeros
    Other,  // anything else: changed since by someone else
    Unread, // cannot tell
};

Holds judge(int fd, int kfd, const kept::Record& what) {
    struct stat fst {}, kst {};
    if (::fstat(fd, &fst) != 0 || ::fstat(kfd, &kst) != 0) return Holds::Unread;
    const auto size = static_cast<std::uint64_t>(fst.st_size), old_size = static_cast<std::uint64_t>(kst.st_size);
    const std::uint64_t new_size = what.size;
    const std::size_t unit = what.unit;
    bool old = size == old_size, made = size == new_size, torn = true, copy_read = true;
    // Whole units of the new bytes before the cut prove the write's own; a unit it cut inside
    // then holds a start of its bytes that no digest covers.
    std::uint64_t new_units = 0;
    std::string before(unit, '\0');
    kept::Digest d;
    const bool read = kept::read_units(fd, unit, [&](std::uint64_t at, std::string_view here) {
        const std::size_t len = here.size();
        // A unit is the old one where the copy has it whole, or where both end there. The last
        // unit of a file cut short by a power cut may be a start of the old one.
        bool as_old = false;
        const bool last = at + len == size;
        if (at + len <= old_size && (len == unit || at + len == old_size || last)) {
            if (::pread(kfd, before.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) {
                copy_read = false;
                return false;
            }
            as_old = here == std::string_view(before.data(), len);
        }
        const bool whole_old = as_old && (len == unit || at + len == old_size);
        bool as_new = false;
        if (at + len <= new_size && (len == unit || at + len == new_size)) {
            const std::size_t i = static_cast<std::size_t>(at / unit);
            as_new = d.of(here) == std::string_view(what.digests).substr(i * kept::DIGEST_SIZE, kept::DIGEST_SIZE);
        }
        old = old && whole_old;
        made = made && as_new;
        if (as_new && len == unit) ++new_units;
        const bool cut_inside = last && len < unit && new_units > 0 && at + len < new_size;
        torn = torn && (as_old || as_new || cut_inside || here.find_first_not_of('\0') == std::string_view::npos);
        return old || made || torn;
    });
    if (!read || !copy_read) return Holds::Unread;
    if (made) return Holds::New;
    if (old) return Holds::Old;
    return torn ? Holds::Torn : Holds::Other;
}

// What a file holds whose copy cannot be used, by its record alone: what the write found, what it
// made, or neither; `torn` tells whether it could be what the write left (its own new bytes or
// zeros, no longer than it was writing).
Holds judge_without_copy(int fd, const kept::Record& what, bool& torn) {
    torn = false;
    struct stat fst {};
    if (::fstat(fd, &fst) != 0) return Holds::Unread;
    const auto size = static_cast<std::uint64_t>(fst.st_size);
    const bool may_be_new = size == what.size;
    const bool may_be_old = what.old_size >= 0 && size == static_cast<std::uint64_t>(what.old_size);
    kept::Digest whole, unit;
    bool made = may_be_new, cut = size <= what.size;
    std::uint64_t new_units = 0;
    const bool read = kept::read_units(fd, what.unit, [&](std::uint64_t at, std::string_view here) {
        whole.add(here);
        bool as_new = false;
        if (at + here.size() <= what.size && (here.size() == what.unit || at + here.size() == what.size)) {
            const std::size_t i = static_cast<std::size_t>(at / what.unit);
            as_new = unit.of(here) == std::string_view(what.digests).substr(i * kept::DIGEST_SIZE, kept::DIGEST_SIZE);
        }
        made = made && as_new;
        if (as_new && here.size() == what.unit) ++new_units;
        const bool cut_inside = at + here.size() == size && here.size() < what.unit && new_units > 0;
        cut = cut && (as_new || cut_inside || here.find_first_not_of('\0') == std::string_view::npos);
        return made || cut || may_be_old;
    });
    if (!read) return Holds::Unread;
    if (made) return Holds::New;
    if (may_be_old && whole.done() == what.old_digest) return Holds::Old;
    torn = cut;
    return Holds::Other;
}

// The file open for mending, the same file as `st` (not one renamed in meanwhile): for writing
// where it may be, else for reading.
Fd open_for_mending(const fs::path& file, const struct stat& st, Fd fd, bool& writable) {
    writable = false;
    Fd rw(::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!rw) return fd;
    struct stat rst {};
    if (::fstat(rw.get(), &rst) != 0 || rst.st_dev != st.st_dev || rst.st_ino != st.st_ino) return {};
    writable = true;
    return rw;
}

// The mending of one file open as `fd`: each write's leftovers, newest first, judged and acted on,
// and what the user hears of them gathered in `outcome`.
class Mending {
public:
    Mending(int fd, bool writable, uid_t owner, Told told, KeptCopy& outcome)
        : fd_(fd), writable_(writable), owner_(owner), telling_(told == Told::User), outcome_(outcome) {}

    void mend(kept::Candidate& c) {
        Fd kfd;
        int err = 0;
        if (!c.copy.empty() && c.flaw == kept::Flaw::None) {
            kfd = kept::open_left(c.copy, owner_);
            err = kfd ? 0 : errno;
            // A write running elsewhere, or removed meanwhile by another open that mended the file.
            if (err == EWOULDBLOCK || err == ESTALE) return;
            if (err != 0 && err != ENOENT) c.flaw = flaw_now(c.copy, owner_);
        }
        if (ended_whole_) {
            // A newer write made the file whole after this one: its record is of no use, nor its
            // copy unless it is the user's.
            kept::drop(c, kept::hers(c, kfd.get()) ? -1 : kfd.get());
            return;
        }
        if (c.flaw != kept::Flaw::None) {
            by_record(c, KeptCopy::Found::Unusable, err);
        } else if (!kfd) {
            by_record(c, KeptCopy::Found::Missing, 0);
        } else {
            switch (kept::made(kfd.get(), c.what)) {
                case kept::Made::AsMade:
                    with_copy(c, kfd.get());
                    break;
                case kept::Made::Changed:
                    // Saved into, emptied or damaged since: never put back nor removed.
                    by_record(c, KeptCopy::Found::Changed, 0);
                    break;
                case kept::Made::Unreadable:
                    c.flaw = kept::Flaw::Unreadable;
                    by_record(c, KeptCopy::Found::Unusable, errno);
                    break;
            }
        }
    }

private:
    // What is wrong with a copy the program could not open as its own.
    static kept::Flaw flaw_now(const fs::path& copy, uid_t owner) {
        struct stat st {};
        const kept::Flaw flaw = ::lstat(copy.c_str(), &st) == 0 ? kept::flaw_of(st, owner) : kept::Flaw::None;
        return flaw == kept::Flaw::None ? kept::Flaw::Unreadable : flaw;
    }

    // One write's leftovers whose copy cannot be used: its record alone tells whether the file is as
    // that write found it or made it; else `otherwise` is told, at every open until the file is
    // saved whole again. The copy is never touched.
    void by_record(kept::Candidate& c, KeptCopy::Found otherwise, int err) {
        bool torn = false;
        switch (judge_without_copy(fd_, c.what, torn)) {
            case Holds::New:
                kept::drop(c, -1);
                settle(KeptCopy::Found::Stale, c);
                ended_whole_ = true;
                return;
            case Holds::Old:
                settle(KeptCopy::Found::Unfinished, c);
                tell_later(c);
                return;
            default:
                break;
        }
        // A changed copy is hers once she is told of it; a missing one cannot be shown to her.
        if (otherwise == KeptCopy::Found::Changed && telling_) kept::mark(c, kept::Mark::Told);
        if (settle(otherwise, c)) {
            outcome_.torn = torn;
            outcome_.error = err;
            outcome_.flaw = c.flaw;
            if (otherwise == KeptCopy::Found::Missing) {
                // Told where it was kept, and whether its folder is still there (it did not move).
                outcome_.copy = c.what.copy;
                struct stat st {};
                outcome_.folder_there = ::stat(outcome_.copy.parent_path().c_str(), &st) == 0;
            }
        }
    }

    // One write's leftovers whose copy is open as `kfd` and still as it was made.
    void with_copy(kept::Candidate& c, int kfd) {
        switch (judge(fd_, kfd, c.what)) {
            case Holds::New:
                kept::drop(c, kept::hers(c, kfd) ? -1 : kfd);
                settle(KeptCopy::Found::Stale, c);
                ended_whole_ = true;
                return;
            case Holds::Old:
                // Also after an open that put the old bytes back and was itself cut short.
                if (c.mark != kept::Mark::Told) kept::drop_copy(c, kfd);
                settle(KeptCopy::Found::Unfinished, c);
                tell_later(c);
                return;
            case Holds::Torn:
                torn(c, kfd);
                return;
            case Holds::Other:
            case Holds::Unread:
                break;
        }
        if (telling_) kept::mark(c, kept::Mark::Told);
        settle(KeptCopy::Found::Kept, c);
    }

    // The file holds only what the write left: its old bytes go back where the file may be written.
    void torn(kept::Candidate& c, int kfd) {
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
            outcome_.torn = true;
            outcome_.error = err;
        }
    }

    // A record whose news the user is yet to hear: it goes once she has (forget_told), or now
    // where nobody is told.
    void tell_later(const kept::Candidate& c) {
        if (c.shared || c.record.empty()) return;
        if (telling_) {
            outcome_.to_forget.push_back(c.record);
        } else {
            kept::forget(c.record);
        }
    }

    // The user hears of the newest write that left something to say; an older write's copy decides
    // nothing once a newer write is known to have ended whole. True when `found` is what she hears.
    bool settle(KeptCopy::Found found, const kept::Candidate& c) {
        using F = KeptCopy::Found;
        const bool said = outcome_.found != F::Nothing && outcome_.found != F::Stale;
        // Old bytes put back for an older write say more than that a newer one never touched the file.
        const bool more = outcome_.found == F::Unfinished && found == F::PutBack;
        if (said && found != F::Stale && !more) return false;
        if (found == F::Stale) {
            if (outcome_.found == F::Nothing) outcome_.found = found;
            return false;
        }
        outcome_.found = found;
        outcome_.copy = c.copy;
        outcome_.torn = false;
        outcome_.error = 0;
        outcome_.flaw = KeptCopy::Flaw::None;
        return true;
    }

    int fd_;
    bool writable_;
    uid_t owner_;
    bool telling_;
    KeptCopy& outcome_;
    bool ended_whole_ = false;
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
        const std::vector<kept::Listed> listed = kept::list_records(kept.path, id.ino);
        kept::Found found = kept::find(file, path, id, st.st_uid, kept.path, listed);
        outcome.damaged_records = found.damaged;
        if (found.mine.empty()) return outcome;
        bool writable = false;
        const Fd fd = open_for_mending(file, st, std::move(opened.fd), writable);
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
        Mending mending(fd.get(), writable, st.st_uid, told, outcome);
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
            kept::find(file, path, opened.id, opened.st.st_uid, kept.path, kept::list_records(kept.path, opened.id.ino)));
    } catch (const std::exception&) {
        return {};
    }
}

void forget_told(const KeptCopy& found) noexcept {
    for (const fs::path& record : found.to_forget) kept::forget(record);
}

}  // namespace platform
