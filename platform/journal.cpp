// The journal of a save in place, and the decision at the next open or save: how the journal is
// tied to the file, what the file's bytes prove, then one verdict from a table.
#include "platform/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "common/json.hpp"
#include "platform/detail.hpp"
#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::fail;
using fileio::step;
using Outcome = Settled::Outcome;
using detail::Bytes;
using detail::Tie;

constexpr std::string_view COPY_MARK = " (before a save cut short";
// The form written, whose sum covers the header (whose digests cover the bytes); "1" sums it all.
constexpr std::string_view MAGIC = "KALVORO-JOURNAL 2\n", SUM_OF_ALL = "KALVORO-JOURNAL 1\n";
constexpr std::string_view SUFFIX = ".journal";
// What a file and its journal may hold: far more than any class.
constexpr std::size_t FILE_CAP = std::size_t{256} << 20;
// The most a journal's header line takes.
constexpr std::size_t HEAD_CAP = 4096;
// A cut write leaves each unit new bytes, old bytes or zeros: pieces are written from their starts.
constexpr std::size_t UNIT = 512;
constexpr std::size_t DIGEST = 32;

std::string sha256(std::string_view s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), out, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string sha256_hex(std::string_view s) { return fileio::hex(sha256(s)); }

struct Journal {
    std::optional<FileIdentity> id;
    std::size_t old_n = 0, new_n = 0;
    std::string old_sha, new_sha;
    std::size_t data_at = 0;  // where the old bytes begin
    std::string raw;
    std::string_view old_bytes, new_bytes;
};

enum class Read { Whole, NotWhole, NotOurs };

// The header at the start of `bytes`; Read::Whole where it is one, whatever follows.
Read read_header(std::string_view bytes, Journal& j) {
    const std::string_view head = bytes.substr(0, MAGIC.size());
    if (head != MAGIC.substr(0, head.size()) && head != SUM_OF_ALL.substr(0, head.size())) return Read::NotOurs;
    const std::size_t eol = bytes.find('\n', MAGIC.size());
    if (head.size() < MAGIC.size() || eol == std::string_view::npos) return Read::NotWhole;
    try {
        const common::Json h = common::parse_json(bytes.substr(MAGIC.size(), eol - MAGIC.size()));
        j.old_n = h.at("old_length").get<std::size_t>();
        j.new_n = h.at("new_length").get<std::size_t>();
        j.old_sha = h.at("old_sha256").get<std::string>();
        j.new_sha = h.at("new_sha256").get<std::string>();
        if (h.contains("dev") && h.contains("ino")) {
            j.id = FileIdentity{static_cast<dev_t>(h["dev"].get<unsigned long long>()),
                                static_cast<ino_t>(h["ino"].get<unsigned long long>())};
        }
    } catch (const std::exception&) {
        return Read::NotWhole;
    }
    j.data_at = eol + 1;
    return Read::Whole;
}

// A journal is whole only where its length, its digests and its sum all agree: anything less was
// cut while it was written, before the file was touched.
Read decode(Journal& j) {
    const std::string_view bytes = j.raw;
    const Read r = read_header(bytes, j);
    if (r != Read::Whole) return r;
    if (bytes.size() != j.data_at + j.old_n + j.new_n + DIGEST) return Read::NotWhole;
    const std::string_view body = bytes.substr(0, bytes.size() - DIGEST);
    const std::string_view summed = bytes.starts_with(SUM_OF_ALL) ? body : body.substr(0, j.data_at);
    if (sha256(summed) != bytes.substr(body.size())) return Read::NotWhole;
    j.old_bytes = body.substr(j.data_at, j.old_n);
    j.new_bytes = body.substr(j.data_at + j.old_n);
    if (sha256_hex(j.old_bytes) != j.old_sha || sha256_hex(j.new_bytes) != j.new_sha) return Read::NotWhole;
    return Read::Whole;
}

bool zeros(std::string_view s) { return s.find_first_not_of('\0') == std::string_view::npos; }

// Whether the file holds only what a cut write of this journal (or a cut put-back of it) leaves:
// each unit the new bytes, the old ones or zeros, and no longer than the longer of the two. A unit
// is judged apart on each side of either length, where a put-back leaves old bytes before the
// tail of the new ones.
bool as_a_cut_leaves(std::string_view file, const Journal& j) {
    const std::size_t shorter = std::min(j.old_bytes.size(), j.new_bytes.size());
    const std::size_t longer = std::max(j.old_bytes.size(), j.new_bytes.size());
    if (file.size() > longer) return false;
    auto known = [&](std::size_t at, std::string_view part) {
        auto is = [&](std::string_view bytes) { return at < bytes.size() && bytes.substr(at, part.size()) == part; };
        return is(j.new_bytes) || is(j.old_bytes) || zeros(part);
    };
    for (std::size_t at = 0; at < file.size(); at += UNIT) {
        const std::size_t end = std::min(at + UNIT, file.size());
        std::size_t from = at;
        for (const std::size_t cut : {shorter, longer, end}) {
            if (cut <= from || cut > end) continue;
            if (!known(from, file.substr(from, cut - from))) return false;
            from = cut;
        }
    }
    return true;
}

Bytes bytes_of(std::string_view file, const Journal& j) {
    if (file == j.new_bytes && !file.empty()) return Bytes::New;
    if (file == j.old_bytes && !file.empty()) return Bytes::Old;
    if (!as_a_cut_leaves(file, j)) return Bytes::Neither;
    return zeros(file) ? Bytes::Blank : Bytes::Mixed;
}

}  // namespace

Outcome detail::verdict(Tie tie, Bytes bytes) {
    if (tie == Tie::Theirs) return Outcome::None;
    const bool tied_by_name = tie == Tie::Own || tie == Tie::Name;
    switch (bytes) {
        case Bytes::New: return Outcome::Ended;
        case Bytes::Old: return Outcome::NotFinished;
        case Bytes::Mixed: return Outcome::PutBack;
        case Bytes::Elsewhere: return Outcome::Ended;
        case Bytes::Unread:
            if (tied_by_name) return Outcome::NotPutBack;
            break;
        case Bytes::Blank:
            // Only the file its own name holds and names may be taken for one a cut emptied.
            if (tie == Tie::Own) return Outcome::PutBack;
            break;
        case Bytes::Neither:
            break;
    }
    if (tie == Tie::Own) return Outcome::WrittenSince;
    return tie == Tie::Loose ? Outcome::Gone : Outcome::NotShown;
}

namespace {

// The one removal of a journal, and only of the journal `id` where one is named.
void end_journal(const fs::path& journal, const std::optional<FileIdentity>& id = std::nullopt) {
    if (id && FileIdentity::at(journal, false) != id) return;
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) {
        // A colleague's, in a folder that lets only its owners remove a file: emptied, it says
        // nothing more, and the next save in place writes into it.
        const Fd fd(::open(journal.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd || (id && identity_of(fd.get()) != id) || ::ftruncate(fd.get(), 0) != 0 || ::fsync(fd.get()) != 0) return;
    }
    fileio::sync_folder(journal.parent_path());
    step("journal removed");
}

// The old bytes over the file, the length cut last, synced: each step leaves units a later
// put-back takes for a cut write's again. False with errno.
bool put_back(int fd, std::string_view old_bytes) {
    step("rollback begun");
    if (!fileio::write_all_at(fd, old_bytes, 0)) return false;
    step("old bytes written back");
    if (::ftruncate(fd, static_cast<off_t>(old_bytes.size())) != 0 || ::fsync(fd) != 0) return false;
    step("file put back");
    return true;
}

// Gives the new file `to` the rights of the file `from` (described by `st`), letting in no one that
// one does not: its owner and group where they may be set, else the file's owner read and write by
// a named entry and this file's own group nothing; its mode; its access list, under the file's own
// mask where it has one. Never execute.
void carry_rights(int to, int from, const struct stat& st) {
    const bool owner = ::fchown(to, st.st_uid, st.st_gid) == 0;
    const bool group = owner || ::fchown(to, static_cast<uid_t>(-1), st.st_gid) == 0;
    ::fchmod(to, st.st_mode & (group ? 0666 : 0606));
    acl_t acl = ::acl_get_fd(from);
    if (!acl) return;
    if (!owner || !group || ::acl_equiv_mode(acl, nullptr) != 0) {
        bool masked = false, group_reads = false, group_writes = false;
        acl_entry_t e = nullptr;
        for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl, at, &e) == 1; at = ACL_NEXT_ENTRY) {
            acl_tag_t tag;
            acl_permset_t p = nullptr;
            if (::acl_get_tag_type(e, &tag) != 0 || ::acl_get_permset(e, &p) != 0) continue;
            ::acl_delete_perm(p, ACL_EXECUTE);
            masked = masked || tag == ACL_MASK;
            if (tag == ACL_GROUP_OBJ && !group) {
                group_reads = ::acl_get_perm(p, ACL_READ) == 1;
                group_writes = ::acl_get_perm(p, ACL_WRITE) == 1;
                ::acl_clear_perms(p);
            }
        }
        auto add = [&](acl_tag_t kind, id_t who, bool read, bool write) {
            acl_entry_t n = nullptr;
            acl_permset_t p = nullptr;
            if (::acl_create_entry(&acl, &n) != 0 || ::acl_set_tag_type(n, kind) != 0 || ::acl_set_qualifier(n, &who) != 0 ||
                ::acl_get_permset(n, &p) != 0) return;
            ::acl_clear_perms(p);
            if (read) ::acl_add_perm(p, ACL_READ);
            if (write) ::acl_add_perm(p, ACL_WRITE);
        };
        if (group_reads || group_writes) add(ACL_GROUP, st.st_gid, group_reads, group_writes);
        if (!owner) add(ACL_USER, st.st_uid, true, true);
        if (masked || ::acl_calc_mask(&acl) == 0) ::acl_set_fd(to, acl);
    }
    ::acl_free(acl);
}

// The file as it was before the cut save, as a file of its own beside it: "<stem> (before a save
// cut short)<ext>", numbered where that name is another file's, with the rights of `journal`. One
// that holds these bytes already is the same copy, so an outcome told again gives no second one.
fs::path give_copy(const fs::path& file, std::string_view bytes, int journal, const struct stat& st) {
    const fs::path folder = file.parent_path();
    const std::string stem = file.stem().string();
    const std::string ext = file.extension().string();
    for (int n = 1; n < 100; ++n) {
        const fs::path name =
            folder / (stem + std::string(COPY_MARK) + (n == 1 ? std::string() : " " + std::to_string(n)) + ")" + ext);
        const Fd there(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (there) {
            const std::optional<std::string> held = fileio::read_all(there.get(), bytes.size() + 1);
            if (held && *held == bytes) return name;
            continue;
        }
        if (errno != ENOENT) continue;
        try {
            make_whole(name, bytes, {.mode = 0600, .fit = [&](int fd, const fs::path&, bool written) {
                                         if (!written) carry_rights(fd, journal, st);
                                         return true;
                                     }});
            return name;
        } catch (const fs::filesystem_error& e) {
            if (e.code().value() != EEXIST) throw fs::filesystem_error("cannot keep the file as it was", name, e.code());
        }
    }
    fail("cannot keep the file as it was", file, EEXIST);
}

// Whether a file's number names it as long as it lives: not on a stick whose driver numbers its
// files anew at each plug-in.
bool numbers_last(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type != FUSE_SUPER_MAGIC && type != MSDOS_SUPER_MAGIC && type != EXFAT_SUPER_MAGIC;
}

// Copies given that the next open or save in their folder tells.
struct Left {
    std::mutex mutex;
    std::multimap<fs::path, Settled> found;
};
Left& left() {
    static Left* const l = new Left;  // never destroyed: a save may still end while the process ends
    return *l;
}

class Decision {
public:
    Decision(const fs::path& file, LockedFile* locked, Settling how)
        : file_(file), locked_(locked && *locked ? locked : nullptr), how_(how),
          lasting_(locked_ && numbers_last(locked_->fd.get())) {}

    std::vector<Settled> run() {
        decide(journal_path(file_), file_, true);
        struct stat st {};
        const bool names = locked_ && ::fstat(locked_->fd.get(), &st) == 0 && st.st_nlink > 1;
        if (!names && !how_.every_here) return std::move(found_);
        const fs::path folder = file_.parent_path();
        for (const std::string& base : names_here(folder, st)) {
            if (folder / base != file_) decide(journal_path(folder / base), folder / base, false);
        }
        return std::move(found_);
    }

private:
    // With `every_here` the names every journal of the folder stands beside; else the file's (`st`)
    // names there. Those found last are still all of them where they are as many as its links and
    // each still names it: no name can come or go without one of the two showing it. Else the folder
    // is read again, once.
    std::vector<std::string> names_here(const fs::path& folder, const struct stat& st) {
        static std::mutex mutex;
        static auto* const known = new std::map<std::pair<dev_t, ino_t>, std::pair<fs::path, std::vector<std::string>>>;
        const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
        auto names_it = [&](const std::string& n) { return FileIdentity::at(folder / n, false) == locked_->id; };
        if (!how_.every_here) {
            const std::lock_guard<std::mutex> guard(mutex);
            const auto it = known->find(key);
            if (it != known->end() && it->second.first == folder && it->second.second.size() == st.st_nlink &&
                std::all_of(it->second.second.begin(), it->second.second.end(), names_it)) {
                return it->second.second;
            }
        }
        std::vector<std::string> names;
        DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
        while (const dirent* e = dir ? ::readdir(dir) : nullptr) {
            const std::string_view n = e->d_name;
            struct stat nst {};
            if (how_.every_here) {
                if (n.size() > SUFFIX.size() && n.ends_with(SUFFIX)) names.emplace_back(n.substr(0, n.size() - SUFFIX.size()));
            } else if ((e->d_ino == st.st_ino || !lasting_) &&  // a folder's numbers may differ where files' do not last
                       ::fstatat(::dirfd(dir), e->d_name, &nst, AT_SYMLINK_NOFOLLOW) == 0 && FileIdentity::of(nst) == locked_->id) {
                names.emplace_back(n);
            }
        }
        if (dir) ::closedir(dir);
        if (how_.every_here) return names;
        const std::lock_guard<std::mutex> guard(mutex);
        if (known->size() > 256) known->clear();
        (*known)[key] = {folder, names};
        return names;
    }

    // Decides the journal at `jpath`, made through the name `through`; `given` where that is the
    // name this open or save went through.
    void decide(const fs::path& jpath, const fs::path& through, bool given) {
        Settled s;
        s.through = through;
        s.journal = jpath;
        const Fd jfd(::open(jpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat jst {};
        auto unreadable = [&] {
            s.outcome = Outcome::Unreadable;
            s.error = errno;
            if (::lstat(jpath.c_str(), &jst) == 0) s.by = jst.st_uid;
            found_.push_back(s);
        };
        // Nothing there, or something at the name that is no journal of this program's. A name too
        // long for the folder holds no journal: no save in place could make one there.
        if (!jfd) {
            if (given && errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != ENAMETOOLONG) unreadable();
            return;
        }
        if (::fstat(jfd.get(), &jst) != 0 || !S_ISREG(jst.st_mode)) return;
        s.journal_id = FileIdentity::of(jst);
        Journal j;
        if (!given) {
            // Another name's: its header first, before the rest is read.
            std::string head(HEAD_CAP, '\0');
            const ssize_t n = ::pread(jfd.get(), head.data(), head.size(), 0);
            if (n < 0 || read_header(std::string_view(head.data(), static_cast<std::size_t>(n)), j) != Read::Whole) return;
        }
        // A journal its writer holds is a save running now.
        if (locked_elsewhere(jfd.get())) return;
        std::optional<std::string> bytes = fileio::read_all(jfd.get(), 2 * FILE_CAP + HEAD_CAP);
        if (!bytes) {
            if (given) unreadable();
            return;
        }
        j.raw = std::move(*bytes);
        const Read r = decode(j);
        if (r == Read::NotOurs || (r == Read::NotWhole && !given)) return;
        if (r == Read::NotWhole) {
            s.outcome = Outcome::NotWhole;
            end_journal(jpath, s.journal_id);
        } else {
            Bytes b = held_bytes(s, j);
            Tie t = tie(through, j, b);
            if (t != Tie::Own && t != Tie::Theirs && !proven(b)) {
                const Found found = elsewhere(through.parent_path(), j);
                if (found == Found::Whole) b = Bytes::Elsewhere;
                // A save at its name writes over it next: the copy, not the other file, keeps it then.
                if (found == Found::Torn && !(given && how_.saving)) t = Tie::Theirs;
            }
            s.outcome = detail::verdict(t, b);
            if (!act(s, j, jfd.get(), jst)) return;
        }
        found_.push_back(s);
    }

    static bool proven(Bytes b) { return b == Bytes::New || b == Bytes::Old || b == Bytes::Mixed; }

    // How the journal is tied to the file, whose bytes are `mine`.
    Tie tie(const fs::path& through, const Journal& j, Bytes mine) {
        const std::optional<FileIdentity> at = FileIdentity::at(through, false);
        if (!at) return Tie::Loose;
        if (locked_ && *at == locked_->id) return lasting_ && j.id == locked_->id ? Tie::Own : Tie::Name;
        // Another file has its name: that file's where a cut of it could have left it (or it cannot
        // be read to tell), unless only an empty one or zeros stand there and this file is proven.
        const Fd other(::open(through.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        const std::optional<std::string> held = other ? fileio::read_all(other.get(), FILE_CAP) : std::nullopt;
        const Bytes there = held ? bytes_of(*held, j) : Bytes::Mixed;
        if (there == Bytes::Blank) return proven(mine) ? Tie::Stranger : Tie::Theirs;
        return proven(there) ? Tie::Theirs : Tie::Stranger;
    }

    Bytes held_bytes(Settled& s, const Journal& j) {
        if (!locked_) return Bytes::Neither;
        const std::optional<std::string> now = fileio::read_all(locked_->fd.get(), FILE_CAP);
        if (!now) s.error = errno;
        return now ? bytes_of(*now, j) : Bytes::Unread;
    }

    // What the other files of the folder hold of the journal's bytes, for one the decided file does
    // not prove: Whole where one holds its old or new bytes (the class is safe there), Torn where
    // one holds what only its cut leaves (it is that file's).
    enum class Found { Nothing, Whole, Torn };
    Found elsewhere(const fs::path& folder, const Journal& j) {
        DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
        Found found = Found::Nothing;
        const std::size_t longer = std::max(j.old_n, j.new_n);
        for (const dirent* e = dir ? ::readdir(dir) : nullptr; e && found != Found::Whole; e = ::readdir(dir)) {
            struct stat st {};
            // A copy given of it before is no file of the user's: the journal still tells of it.
            if (std::string_view(e->d_name).ends_with(SUFFIX) || file_of_copy(e->d_name) ||
                ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                st.st_size == 0 || static_cast<std::size_t>(st.st_size) > longer ||
                (locked_ && FileIdentity::of(st) == locked_->id)) {
                continue;
            }
            const Fd fd(::openat(::dirfd(dir), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // Its first unit first: most files are told apart there.
            char unit[UNIT];
            const ssize_t n = fd ? ::pread(fd.get(), unit, sizeof unit, 0) : -1;
            if (n <= 0 || !as_a_cut_leaves(std::string_view(unit, static_cast<std::size_t>(n)), j)) continue;
            const std::optional<std::string> held = fileio::read_all(fd.get(), FILE_CAP);
            const Bytes b = held ? bytes_of(*held, j) : Bytes::Neither;
            if (b == Bytes::New || b == Bytes::Old) found = Found::Whole;
            if (b == Bytes::Mixed) found = Found::Torn;
        }
        if (dir) ::closedir(dir);
        return found;
    }

    // Carries out the verdict; false where there is nothing to tell.
    bool act(Settled& s, const Journal& j, int jfd, const struct stat& jst) {
        switch (s.outcome) {
            case Outcome::None:
                return false;
            case Outcome::Ended:
                end_journal(s.journal, s.journal_id);
                [[fallthrough]];
            case Outcome::NotPutBack:
                return true;
            case Outcome::PutBack:
                s.error = EACCES;
                if (locked_->writable) {
                    try {
                        const WritingLock writing(locked_->fd.get(), file_);
                        s.error = put_back(locked_->fd.get(), j.old_bytes) ? 0 : errno;
                    } catch (const fs::filesystem_error& e) {
                        s.error = e.code().value();
                    }
                }
                if (s.error != 0) {
                    s.outcome = Outcome::NotPutBack;
                    return true;
                }
                break;
            case Outcome::WrittenSince:
            case Outcome::NotShown:
            case Outcome::Gone:
                try {
                    s.copy = give_copy(s.through, j.old_bytes, jfd, jst);
                } catch (const fs::filesystem_error& e) {
                    // The journal keeps them until a copy can be given.
                    s.error = e.code().value();
                    return true;
                }
                break;
            default:
                break;
        }
        if (!how_.told) end_journal(s.journal, s.journal_id);
        return true;
    }

    fs::path file_;
    LockedFile* locked_;
    Settling how_;
    bool lasting_;
    std::vector<Settled> found_;
};

}  // namespace

fs::path journal_path(const fs::path& file) { return fs::path(file) += SUFFIX; }

std::optional<fs::path> file_of_copy(const fs::path& copy) {
    const std::string stem = copy.stem().string();
    const std::size_t at = stem.rfind(COPY_MARK);
    if (at == std::string::npos || at == 0 || stem.back() != ')') return std::nullopt;
    const std::string_view number = std::string_view(stem).substr(at + COPY_MARK.size(), stem.size() - 1 - at - COPY_MARK.size());
    if (!number.empty() && (number.front() != ' ' || number.size() < 2 ||
                            number.substr(1).find_first_not_of("0123456789") != std::string_view::npos)) {
        return std::nullopt;
    }
    return copy.parent_path() / (stem.substr(0, at) + copy.extension().string());
}

std::vector<Settled> settle_journals(const fs::path& file, LockedFile* locked, Settling how) {
    return Decision(file, locked, how).run();
}

std::vector<Settled> left_beside(const fs::path& file, const std::vector<Settled>& found) {
    Left& l = left();
    const std::lock_guard<std::mutex> guard(l.mutex);
    std::vector<Settled> out;
    const auto [from, to] = l.found.equal_range(file.parent_path());
    for (auto it = from; it != to; ++it) {
        const auto same = [&](const Settled& s) { return s.journal == it->second.journal; };
        if (std::none_of(found.begin(), found.end(), same)) out.push_back(std::move(it->second));
    }
    l.found.erase(from, to);
    return out;
}

void tell_later(std::vector<Settled> found) noexcept {
    try {
        Left& l = left();
        const std::lock_guard<std::mutex> guard(l.mutex);
        for (Settled& s : found) {
            if (!s.copy.empty()) l.found.emplace(s.through.parent_path(), std::move(s));
        }
    } catch (...) {
    }
}

void settle_left_journal(const fs::path& journal) noexcept {
    try {
        tell_later(Decision(journal.parent_path() / journal.stem(), nullptr, {.told = true}).run());
    } catch (...) {
    }
}

void forget_journal(const Settled& s) noexcept {
    const bool told = s.outcome == Outcome::NotFinished || s.outcome == Outcome::PutBack || !s.copy.empty();
    if (told) end_journal(s.journal, s.journal_id);
}

void journal::write_in_place(const fs::path& file, int fd, std::string_view data) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot write file", file, errno);
    // Readers of this process and of others wait on this while the bytes change.
    const WritingLock writing(fd, file);
    const std::optional<std::string> old_bytes = fileio::read_all(fd, FILE_CAP);
    if (!old_bytes) fail("cannot write file", file, errno);
    common::Json head = common::Json::object();
    head["dev"] = static_cast<unsigned long long>(st.st_dev);
    head["ino"] = static_cast<unsigned long long>(st.st_ino);
    head["old_length"] = old_bytes->size();
    head["old_sha256"] = sha256_hex(*old_bytes);
    head["new_length"] = data.size();
    head["new_sha256"] = sha256_hex(data);
    const std::string header = std::string(MAGIC) + common::dump_json(head, common::compact_form()) + "\n";
    const std::string sum = sha256(header);
    const fs::path jpath = journal_path(file);
    const std::string_view parts[] = {header, *old_bytes, data, sum};
    Fd jfd;
    try {
        jfd = make_whole(jpath, parts,
                         {.lock = true, .mode = 0600, .temp_suffix = ".journal~", .step = "journal whole",
                          .named_step = "journal written", .fit = [&](int to, const fs::path&, bool written) {
                              if (!written) carry_rights(to, fd, st);
                              return true;
                          }});
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() != EEXIST) fail("cannot write file", file, e.code().value());
        // An empty journal this account could not remove: written there, under the same lock.
        jfd = Fd(::open(jpath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat jst {};
        if (!jfd || ::fstat(jfd.get(), &jst) != 0 || !S_ISREG(jst.st_mode) || jst.st_size != 0 ||
            !lock_span(jfd.get(), Span::Holder, true)) {
            throw JournalError(JournalError::Why::InTheWay, file, jpath, EEXIST);
        }
        if (!fileio::write_all_at(jfd.get(), parts, 0) || ::fsync(jfd.get()) != 0) fail("cannot write file", file, errno);
        step("journal whole");
        step("journal written");
    }
    step("journal synced");
    int err = 0;
    if (::ftruncate(fd, 0) != 0) err = errno;
    if (err == 0) step("file emptied");
    // Each piece begins on a unit, so that a power cut leaves no unit of two writes mixed.
    const std::string_view first = data.substr(0, data.size() / 2 / UNIT * UNIT);
    if (err == 0 && !fileio::write_all_at(fd, first, 0)) err = errno;
    if (err == 0) step("file half written");
    if (err == 0 && !fileio::write_all_at(fd, data.substr(first.size()), static_cast<off_t>(first.size()))) err = errno;
    if (err == 0) step("file written");
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    // The old bytes go back on a failure; where they cannot, the journal stays for the next open.
    if (err != 0 && !put_back(fd, *old_bytes)) fail("cannot write file", file, err);
    // The save's commit, or the end of its put-back.
    end_journal(jpath, identity_of(jfd.get()));
    if (err != 0) fail("cannot write file", file, err);
}

}  // namespace platform
