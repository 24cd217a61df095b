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
    bool old = size == old_size, made = size == new_size, torn = true;
    // Whole units of the new bytes before the cut prove the write's own; a unit it cut inside
    // then holds a start of its bytes that no digest covers.
    std::uint64_t new_units = 0;
    std::string here_buf(unit, '\0'), before(unit, '\0');
    kept::Digest d;
    for (std::uint64_t at = 0; at < size && (old || made || torn); at += unit) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(unit, size - at));
        if (::pread(fd, here_buf.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) return Holds::Unread;
        const std::string_view here(here_buf.data(), len);
        // A unit is the old one where the copy has it whole, or where both end there. The last
        // unit of a file cut short by a power cut may be a start of the old one.
        bool as_old = false;
        const bool last = at + len == size;
        if (at + len <= old_size && (len == unit || at + len == old_size || last)) {
            if (::pread(kfd, before.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) return Holds::Unread;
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
    }
    if (made) return Holds::New;
    if (old) return Holds::Old;
    return torn ? Holds::Torn : Holds::Other;
}

// What a file holds whose copy is gone, by its record alone: what the write found, what it made,
// or neither.
Holds judge_without_copy(int fd, const kept::Record& what) {
    struct stat fst {};
    if (::fstat(fd, &fst) != 0) return Holds::Unread;
    const auto size = static_cast<std::uint64_t>(fst.st_size);
    const bool may_be_new = size == what.size;
    const bool may_be_old = what.old_size >= 0 && size == static_cast<std::uint64_t>(what.old_size);
    if (!may_be_new && !may_be_old) return Holds::Other;
    kept::Digest whole, unit;
    bool made = may_be_new;
    std::string buf(what.unit, '\0');
    for (std::uint64_t at = 0; at < size; at += what.unit) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(what.unit, size - at));
        if (::pread(fd, buf.data(), len, static_cast<off_t>(at)) != static_cast<ssize_t>(len)) return Holds::Unread;
        const std::string_view here(buf.data(), len);
        whole.add(here);
        if (made) {
            const std::size_t i = static_cast<std::size_t>(at / what.unit);
            made = unit.of(here) == std::string_view(what.digests).substr(i * kept::DIGEST_SIZE, kept::DIGEST_SIZE);
        }
    }
    if (made) return Holds::New;
    if (may_be_old && whole.done() == what.old_digest) return Holds::Old;
    return Holds::Other;
}

// The user hears of the newest write that left something to say; an older write's copy decides
// nothing once a newer write is known to have ended whole.
void settle(KeptCopy& outcome, KeptCopy::Found found, const fs::path& copy) {
    const bool said = outcome.found != KeptCopy::Found::Nothing && outcome.found != KeptCopy::Found::Stale;
    // Old bytes put back for an older write say more than that a newer one never touched the file.
    const bool more = outcome.found == KeptCopy::Found::Unfinished && found == KeptCopy::Found::PutBack;
    if (said && found != KeptCopy::Found::Stale && !more) return;
    if (found == KeptCopy::Found::Stale) {
        if (outcome.found == KeptCopy::Found::Nothing) outcome.found = found;
        return;
    }
    outcome.found = found;
    outcome.copy = copy;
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

// One write's leftovers whose copy is nowhere: its record alone tells whether the file is as that
// write found it or made it.
void mend_without_copy(int fd, kept::Candidate& c, KeptCopy& outcome, bool& ended_whole) {
    switch (judge_without_copy(fd, c.what)) {
        case Holds::New:
            kept::drop(c, -1);
            settle(outcome, KeptCopy::Found::Stale, c.kept_at);
            ended_whole = true;
            break;
        case Holds::Old:
            kept::drop(c, -1);
            settle(outcome, KeptCopy::Found::Unfinished, c.kept_at);
            break;
        default:
            // Told at every open until the file is saved whole again. Not marked as told: the
            // user was not told where it is, and a copy found later is put back as usual.
            settle(outcome, KeptCopy::Found::Missing, c.kept_at);
            break;
    }
}

// One write's leftovers whose copy is open as `kfd` and still as it was made.
void mend_with_copy(int fd, bool writable, bool telling, int kfd, kept::Candidate& c, KeptCopy& outcome,
                    bool& ended_whole) {
    // A copy the user was told of is hers: only its record goes.
    const int removable = c.told ? -1 : kfd;
    switch (judge(fd, kfd, c.what)) {
        case Holds::New:
            kept::drop(c, removable);
            settle(outcome, KeptCopy::Found::Stale, c.copy);
            ended_whole = true;
            return;
        case Holds::Old:
            // Also after an open that put the old bytes back and was itself cut short.
            kept::drop(c, removable);
            settle(outcome, KeptCopy::Found::Unfinished, c.copy);
            return;
        case Holds::Torn:
            if (writable && kept::put_back(fd, kfd)) {
                fileio::step("file put back");
                kept::drop(c, removable);
                settle(outcome, KeptCopy::Found::PutBack, c.copy);
                return;
            }
            break;
        case Holds::Other:
        case Holds::Unread:
            break;
    }
    if (telling) kept::mark_told(c);
    settle(outcome, KeptCopy::Found::Kept, c.copy);
}

// Each write's leftovers, newest first.
void mend(int fd, bool writable, uid_t owner, bool telling, std::vector<kept::Candidate>& mine, KeptCopy& outcome) {
    bool ended_whole = false;
    for (kept::Candidate& c : mine) {
        Fd kfd;
        if (!c.copy.empty()) {
            kfd = kept::open_left(c.copy, owner);
            if (!kfd && errno != ENOENT) continue;  // a write running elsewhere, or removed meanwhile
        }
        const bool changed = kfd && !kept::as_made(kfd.get(), c.what);
        if (ended_whole) {
            // A newer write made the file whole after this one: its record is of no use, nor its
            // copy unless the user was told of it or it changed since.
            kept::drop(c, c.told || changed ? -1 : kfd.get());
            continue;
        }
        if (!kfd) {
            mend_without_copy(fd, c, outcome, ended_whole);
        } else if (changed) {
            // Saved into, emptied or damaged since: never put back nor removed. Whether the file
            // is whole the record alone can still tell.
            const Holds holds = judge_without_copy(fd, c.what);
            if (holds == Holds::New || holds == Holds::Old) {
                kept::drop(c, -1);
                settle(outcome, holds == Holds::New ? KeptCopy::Found::Stale : KeptCopy::Found::Unfinished, c.copy);
                ended_whole = holds == Holds::New;
            } else {
                if (telling) kept::mark_told(c);
                settle(outcome, KeptCopy::Found::Changed, c.copy);
            }
        } else {
            mend_with_copy(fd, writable, telling, kfd.get(), c, outcome, ended_whole);
        }
    }
}

}  // namespace

KeptCopy recover_kept(const fs::path& path, const KeptFolder& kept, Told told) {
    KeptCopy outcome;
    try {
        const fs::path file = resolve_links(path);
        // Looked at for reading only: most files have no copy, and an open for writing would tell
        // a watcher of the file that it was written.
        kept::Opened opened = kept::open_file(file);
        if (!opened) return outcome;
        const struct stat& st = opened.st;
        const FileIdentity& id = opened.id;
        const std::vector<kept::Listed> listed = kept::list_records(kept.path, id.ino);
        kept::Found found = kept::find(file, path, id, st.st_uid, kept.path, listed, false);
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
        found = kept::find(file, path, id, st.st_uid, kept.path, listed, false);
        outcome.damaged_records = found.damaged;
        mend(fd.get(), writable, st.st_uid, told == Told::User, found.mine, outcome);
    } catch (const std::exception&) {
        // A path that cannot be followed is mended by no one; the open says why.
    }
    return outcome;
}

std::vector<fs::path> unclaimed_copies(const fs::path& path, const KeptFolder& kept) {
    try {
        const fs::path file = resolve_links(path);
        const kept::Opened opened = kept::open_file(file);
        if (!opened) return {};
        return kept::find(file, path, opened.id, opened.st.st_uid, kept.path, kept::list_records(kept.path, opened.id.ino),
                          true)
            .unproven;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace platform
