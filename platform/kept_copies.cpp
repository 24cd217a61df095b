// The search for a file's copies by its identity and by its names, and the copies themselves: opened,
// put back and removed only while they are as the program made them.
#include "platform/kept_copies.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace kept {

namespace {

// Whether the copy a record names is where and as the program names copies: beside the name it
// was written through, or in the program's folder named after that whole path, with the
// record's own random letters.
bool named_as_ours(const Record& r, std::string_view random, const fs::path& own) {
    const fs::path file(r.file);
    if (!file.is_absolute() || !file.has_filename()) return false;
    const std::string base = file.filename().string();
    const fs::path beside = file.parent_path() / tempnames::temporary_name(base, random, tempnames::KEPT_SUFFIX);
    const fs::path in_own = own / tempnames::temporary_name(base, random, tempnames::KEPT_SUFFIX, r.file);
    return r.copy == beside.string() || r.copy == in_own.string();
}

// What the name a record was written through names now: looked up once, before the record is
// weighed, so that weighing reads nothing.
struct AtItsName {
    bool names_a_file = true;  // also where the name cannot be looked up: nothing proves it free
    dev_t dev = 0;
    ino_t ino = 0;
    // The name's folder is there, on the file's disk: a name that names no file was freed by a
    // rename there, not by its disk taken out.
    bool folder_on_disk = false;
};
AtItsName at_its_name(const Record& r, dev_t disk) {
    AtItsName at;
    struct stat now {};
    if (::stat(r.file.c_str(), &now) == 0) {
        at.dev = now.st_dev;
        at.ino = now.st_ino;
    } else {
        at.names_a_file = errno != ENOENT && errno != ENOTDIR;
    }
    struct stat folder {};
    at.folder_on_disk = ::stat(fs::path(r.file).parent_path().c_str(), &folder) == 0 && folder.st_dev == disk;
    return at;
}

// How the record ties itself to the file `id` names (its real path `file`), if it does: by the file
// system it carries (else the device) and the birth time, else the generation, else the number and
// the name it was written through together. Where numbers do not last (no birth time nor
// generation, then or now), by the name alone on a file system attached again, or by the number
// alone on the same attachment while the name names no file in its folder there (the file renamed
// since: a number handed on to another file while the old name still names one, or once the disk
// it named was taken out, proves nothing).
std::optional<Tie> made_for(const Record& r, const Listed& l, const FileIdentity& id, const fs::path& file,
                            const AtItsName& at) {
    const dev_t then_dev = static_cast<dev_t>(r.dev >= 0 ? r.dev : l.dev);
    const bool by_number = l.ino == static_cast<std::uint64_t>(id.ino);
    const bool lasting_then = r.born_ns >= 0 || r.generation >= 0;
    if (lasting_then || lasting(id) == Lasting::Yes) {
        if (!by_number || !same_file_system(r.file_system, then_dev, id.file_system, id.dev)) return std::nullopt;
        if (r.born_ns >= 0 && id.born_ns >= 0) return r.born_ns == id.born_ns ? std::optional(Tie::Identity) : std::nullopt;
        if (r.generation >= 0 && id.generation >= 0) {
            return r.generation == id.generation ? std::optional(Tie::Identity) : std::nullopt;
        }
    }
    // Numbers may have been handed out afresh: the name lasts where the file system is the same by
    // what it carries (or carries nothing), whatever it is attached through now.
    const bool by_name = r.file == file.string() && r.file_system == id.file_system;
    const bool same_attachment = same_file_system(r.file_system, then_dev, id.file_system, id.dev);
    // Where numbers do not last and the file system carries no id of its own, the number and the
    // name together may be another stick's file met in the same port at the same place: they are
    // worth the name alone.
    const Tie number_and_name = lasting_then || lasting(id) == Lasting::Yes || !r.file_system.empty() ? Tie::Identity
                                                                                                      : Tie::NameOnly;
    if (by_number && same_attachment) {
        if (at.names_a_file && at.dev == id.dev && at.ino == id.ino) return number_and_name;
        if (lasting_then || lasting(id) == Lasting::Yes) return std::nullopt;
        if (by_name) return number_and_name;
        return at.names_a_file || !at.folder_on_disk ? std::nullopt : std::optional(Tie::NumberOnly);
    }
    if (by_name && !lasting_then && lasting(id) == Lasting::No) return Tie::NameOnly;
    return std::nullopt;
}

// Where a copy lies now. A copy in the program's folder stays there. One beside its file counts only
// on the file's own disk: where its record says, else beside a name the file goes by now (its
// folder moved with it), by the record's letters.
struct Located {
    fs::path path;  // empty when it is nowhere on the file's disk
    CopyAt at = CopyAt::Here;
    int error = 0;  // why the record's path could not be looked at
};
Located locate(const Record& r, std::string_view random, dev_t dev, std::initializer_list<fs::path> names) {
    const fs::path kept(r.copy);
    struct stat st {};
    const bool there = ::lstat(r.copy.c_str(), &st) == 0;
    if (!there && errno != ENOENT) return {r.copy, CopyAt::Here, errno};
    // Only a copy named beside its file moves with it; one in the program's folder stays there.
    if (tempnames::random_of(kept.filename().string(), fs::path(r.file).filename().string(), tempnames::KEPT_SUFFIX) !=
        random) {
        return there ? Located{r.copy} : Located{{}, CopyAt::Nowhere};
    }
    if (there && st.st_dev == dev) return {r.copy};
    for (const fs::path& name : names) {
        if (name.empty() || !name.has_parent_path()) continue;
        const fs::path beside = name.parent_path() / kept.filename();
        if (beside != kept && ::lstat(beside.c_str(), &st) == 0 && st.st_dev == dev) {
            return {beside, there ? CopyAt::HereAndOnAnotherDisk : CopyAt::Here};
        }
    }
    return {{}, there ? CopyAt::AnotherDisk : CopyAt::Nowhere};
}

}  // namespace

Flaw flaw_of(const struct stat& st, uid_t owner) {
    if (!S_ISREG(st.st_mode)) return Flaw::NotAFile;
    if (st.st_uid != ::geteuid() && st.st_uid != owner) return Flaw::NotHers;
    if (st.st_nlink != 1) return Flaw::OtherName;
    return Flaw::None;
}

Found find(const fs::path& file, const fs::path& opened, const FileIdentity& id, uid_t owner, const fs::path& own,
           const std::vector<Listed>& listed) {
    Found out;
    for (const Listed& l : listed) {
        // Its write is over: it only names the file of a copy the user keeps.
        if (l.mark == Mark::Ended) continue;
        const std::optional<Record> r = read_record(l.path);
        if (!r) {
            struct stat rst {};
            // Gone meanwhile (another open mended the file) is not damaged.
            const bool there = ::lstat(l.path.c_str(), &rst) == 0 || errno != ENOENT;
            if (there && l.dev == static_cast<std::int64_t>(id.dev) && l.ino == static_cast<std::uint64_t>(id.ino)) {
                ++out.damaged;
            }
            continue;
        }
        // Only a record with the file's number asks what its name names now.
        const AtItsName at = l.ino == static_cast<std::uint64_t>(id.ino) ? at_its_name(*r, id.dev) : AtItsName{};
        const std::optional<Tie> tie = made_for(*r, l, id, file, at);
        if (!tie) continue;
        if (!named_as_ours(*r, l.random, own)) {
            if (*tie == Tie::Identity) ++out.damaged;
            continue;
        }
        Candidate c;
        c.record = l.path;
        c.random = l.random;
        c.what = *r;
        c.mark = l.mark;
        c.tie = *tie;
        const Located where = locate(*r, l.random, id.dev, {file, opened});
        c.copy = where.path;
        c.at = where.at;
        c.error = where.error;
        // Its copy lies on another disk alone: that disk's to mend, not this one's.
        if (c.at == CopyAt::AnotherDisk) continue;
        if (!c.copy.empty()) {
            struct stat st {};
            if (::lstat(c.copy.c_str(), &st) == 0) {
                c.flaw = flaw_of(st, owner);
            } else if (errno != ENOENT) {
                c.flaw = Flaw::Unreadable;
                c.error = errno;
            }
        }
        out.mine.push_back(std::move(c));
    }
    std::sort(out.mine.begin(), out.mine.end(),
              [](const Candidate& a, const Candidate& b) { return a.what.time_ns > b.what.time_ns; });
    return out;
}

std::vector<fs::path> unproven(const fs::path& file, const FileIdentity& id, const fs::path& own, const Found& found) {
    std::vector<fs::path> out;
    const std::string base = file.filename().string();
    if (base.empty()) return out;
    // A record tied by a name or a number alone proves nothing of a file that cannot be read: its
    // copy is named too.
    std::set<std::string> recorded;
    for (const Candidate& c : found.mine) {
        if (c.tie == Tie::Identity) recorded.insert(c.random);
    }
    // Copies by name, beside the file and in the program's folder under its path: only a way to a
    // record, never a reason to touch them.
    auto by_names = [&](const fs::path& where, std::string_view checked) {
        tempnames::for_each_file(
            where,
            [&](const char* name) {
                const std::string_view random = tempnames::random_of(name, base, tempnames::KEPT_SUFFIX, checked);
                return !random.empty() && !recorded.count(std::string(random));
            },
            [&](int, const char* name, const struct stat&) { out.push_back(where / name); });
    };
    by_names(file.parent_path(), {});
    if (own.empty()) return out;
    by_names(own, file.string());
    // Records of files in this folder of this disk: a file renamed where its number did not last.
    for (const Listed& l : list_records(own, 0, Lasting::No)) {
        if (recorded.count(l.random)) continue;
        const std::optional<Record> r = read_record(l.path);
        if (!r || fs::path(r->file).parent_path() != file.parent_path() || r->file_system != id.file_system ||
            (r->file_system.empty() && static_cast<dev_t>(r->dev) != id.dev) || !named_as_ours(*r, l.random, own)) {
            continue;
        }
        struct stat st {};
        const fs::path copy(r->copy);
        if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode) && copy.parent_path() == own &&
            std::find(out.begin(), out.end(), copy) == out.end()) {
            out.push_back(copy);
        }
    }
    return out;
}

fileio::Fd open_left(const fs::path& copy, uid_t file_owner) {
    fileio::Fd kfd(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!kfd) return kfd;
    struct stat st {};
    // The lock is free once its writer has ended.
    if (::flock(kfd.get(), LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) return {};
    if (::fstat(kfd.get(), &st) != 0) return {};
    // Removed meanwhile by another open that mended the file: nothing left to do here.
    if (st.st_nlink == 0) {
        errno = ESTALE;
        return {};
    }
    if (flaw_of(st, file_owner) != Flaw::None) {
        errno = EPERM;
        return {};
    }
    fileio::blocking(kfd.get());
    return kfd;
}

bool read_units(int fd, std::size_t unit, const std::function<bool(std::uint64_t, std::string_view)>& each) {
    std::string buf(unit, '\0');
    for (std::uint64_t at = 0;;) {
        std::size_t got = 0;
        // A whole unit, unless the file ends first.
        while (got < unit) {
            const ssize_t n = ::pread(fd, buf.data() + got, unit - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == 0) return true;
        if (!each(at, std::string_view(buf.data(), got))) return true;
        if (got < unit) return true;
        at += got;
    }
}

bool put_back(int fd, int kfd) {
    struct stat kst {};
    if (::fstat(kfd, &kst) != 0 || !fileio::copy_bytes(kfd, fd) || ::fsync(fd) != 0) return false;
    fileio::step("old bytes written back");
    return ::ftruncate(fd, kst.st_size) == 0 && ::fsync(fd) == 0;
}

bool drop_copy(const Candidate& c, int kfd) {
    struct stat judged {}, now {};
    if (kfd < 0 || c.copy.empty() || ::fstat(kfd, &judged) != 0) return false;
    if (::lstat(c.copy.c_str(), &now) != 0) return errno == ENOENT;
    // Only the copy that was judged: never a file put in its place since, which stays.
    if (!S_ISREG(now.st_mode) || now.st_nlink != 1 || now.st_dev != judged.st_dev || now.st_ino != judged.st_ino) {
        return true;
    }
    return remove_durably(c.copy);
}

void drop(Candidate& c, int kfd) {
    // A record another disk's copy shares stays for that disk.
    if (shared(c.at) || c.record.empty()) {
        drop_copy(c, kfd);
        return;
    }
    if (kfd >= 0) {
        // Marked first: a folder that refuses the mark leaves the copy kept with its record, and a
        // removal cut short after it, or refused, is finished by the next open.
        if (!mark(c, Mark::Gone)) return;
        fileio::step("record marked gone");
        if (!drop_copy(c, kfd)) return;
    }
    remove_durably(c.record);
}

void end_keeping_copy(Candidate& c) {
    if (shared(c.at) || c.record.empty()) return;
    if (c.copy.empty()) {
        remove_durably(c.record);
        return;
    }
    mark(c, Mark::Ended);
}

std::optional<fs::path> file_of(const fs::path& own, const fs::path& copy) {
    for (const Listed& l : list_records(own, 0, Lasting::No)) {
        const std::optional<Record> r = read_record(l.path);
        if (r && fs::path(r->copy) == copy && named_as_ours(*r, l.random, own)) return fs::path(r->file);
    }
    return std::nullopt;
}

}  // namespace kept

}  // namespace platform
