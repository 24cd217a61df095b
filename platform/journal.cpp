// The journal of a save in place, and the decision at the next open or save from its own header
// and the file's bytes. A file's number only finds a journal; its bytes decide.
#include "platform/journal.hpp"

#include <cerrno>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.hpp"
#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

using fileio::fail;
using fileio::step;
using Outcome = Settled::Outcome;

constexpr std::string_view COPY_MARK = " (before a save cut short";
// The form written: its sum covers the header, whose digests cover the bytes. Journals of the
// first form, whose sum covers it all, are still read.
constexpr std::string_view MAGIC = "KALVORO-JOURNAL 2\n", FIRST_FORM = "KALVORO-JOURNAL 1\n";
constexpr std::string_view SUFFIX = ".journal";
// What a file and its journal may hold: far more than any class.
constexpr std::size_t FILE_CAP = std::size_t{256} << 20;
// The most a journal's header line takes.
constexpr std::size_t HEAD_CAP = 4096;
// Units of a file that a cut write leaves each as new bytes, old bytes or zeros: the file's bytes
// are written in pieces that begin on them.
constexpr std::size_t UNIT = 512;
constexpr std::size_t DIGEST = 32;

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256& add(std::string_view s) {
        EVP_DigestUpdate(ctx_, s.data(), s.size());
        return *this;
    }
    std::string done() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        return std::string(reinterpret_cast<char*>(out), n);
    }

private:
    EVP_MD_CTX* ctx_;
};

std::string sha256_hex(std::string_view s) { return fileio::hex(Sha256().add(s).done()); }

struct Header {
    std::optional<FileIdentity> id;
    std::size_t old_n = 0, new_n = 0;
    std::string old_sha, new_sha;
    std::size_t data_at = 0;  // where the old bytes begin
};

struct Journal {
    Header h;
    std::string raw;
    std::string_view old_bytes, new_bytes;
};

enum class Read { Whole, NotWhole, NotOurs };

// The header at the start of `bytes`; Read::Whole where it is one, whatever follows.
Read read_header(std::string_view bytes, Header& h) {
    const std::string_view head = bytes.substr(0, MAGIC.size());
    if (head != MAGIC.substr(0, head.size()) && head != FIRST_FORM.substr(0, head.size())) return Read::NotOurs;
    const std::size_t eol = bytes.find('\n', MAGIC.size());
    if (head.size() < MAGIC.size() || eol == std::string_view::npos) return Read::NotWhole;
    try {
        const common::Json j = common::parse_json(bytes.substr(MAGIC.size(), eol - MAGIC.size()));
        h.old_n = j.at("old_length").get<std::size_t>();
        h.new_n = j.at("new_length").get<std::size_t>();
        h.old_sha = j.at("old_sha256").get<std::string>();
        h.new_sha = j.at("new_sha256").get<std::string>();
        if (j.contains("dev") && j.contains("ino")) {
            h.id = FileIdentity{static_cast<dev_t>(j["dev"].get<unsigned long long>()),
                                static_cast<ino_t>(j["ino"].get<unsigned long long>())};
        }
    } catch (const std::exception&) {
        return Read::NotWhole;
    }
    h.data_at = eol + 1;
    return Read::Whole;
}

// A journal is whole only where its length, its digests and its sum all agree: anything less was
// cut while it was written, before the file was touched.
Read decode(Journal& j) {
    const std::string_view bytes = j.raw;
    const Read r = read_header(bytes, j.h);
    if (r != Read::Whole) return r;
    if (bytes.size() != j.h.data_at + j.h.old_n + j.h.new_n + DIGEST) return Read::NotWhole;
    const std::string_view body = bytes.substr(0, bytes.size() - DIGEST);
    const std::string_view summed = bytes.starts_with(FIRST_FORM) ? body : body.substr(0, j.h.data_at);
    if (Sha256().add(summed).done() != bytes.substr(body.size())) return Read::NotWhole;
    j.old_bytes = body.substr(j.h.data_at, j.h.old_n);
    j.new_bytes = body.substr(j.h.data_at + j.h.old_n);
    if (sha256_hex(j.old_bytes) != j.h.old_sha || sha256_hex(j.new_bytes) != j.h.new_sha) return Read::NotWhole;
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

bool remove_journal(const fs::path& journal) {
    if (::unlink(journal.c_str()) != 0 && errno != ENOENT) return false;
    fileio::sync_folder(journal.parent_path());
    return true;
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

// The file as it was before the cut save, as a file of its own beside it: "<stem> (before a save
// cut short)<ext>", numbered where that name is another file's. One that holds these bytes already
// is the same copy, so an outcome told again gives no second one.
fs::path give_copy(const fs::path& file, std::string_view bytes, mode_t mode) {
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
            // Readable by whoever may read the file it was kept of.
            make_whole(name, bytes, {.mode = mode & 0666, .fit = [mode](int fd, const fs::path&, bool written) {
                           if (!written) ::fchmod(fd, mode & 0666);
                           return true;
                       }});
            return name;
        } catch (const fs::filesystem_error& e) {
            if (e.code().value() != EEXIST) throw fs::filesystem_error("cannot keep the file as it was", name, e.code());
        }
    }
    fail("cannot keep the file as it was", file, EEXIST);
}

// Calls `each(name, number)` for every entry of a folder, in one read of it; true to stop.
template <class Each>
void read_folder(const fs::path& folder, Each each) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        if (each(std::string_view(e->d_name), e->d_ino)) break;
    }
    ::closedir(dir);
}

// The one deciding of a cut save's journals, for one open or save.
class Decision {
public:
    Decision(const fs::path& file, LockedFile* locked, Settling how) : file_(file), locked_(locked), how_(how) {}

    std::vector<Settled> run() {
        const fs::path own = journal_path(file_);
        struct stat st {};
        const bool names = locked_ && ::fstat(locked_->fd.get(), &st) == 0 && st.st_nlink > 1;
        decide(own, file_, true);
        if (names || how_.every_here) {
            // Names are matched before anything is looked up: the folder's other files cost one read.
            std::vector<std::string> journals;
            read_folder(file_.parent_path(), [&](std::string_view n, ino_t) {
                if (n.size() > SUFFIX.size() && n.ends_with(SUFFIX) && file_.parent_path() / n != own) journals.emplace_back(n);
                return false;
            });
            for (const std::string& n : journals) {
                decide(file_.parent_path() / n, file_.parent_path() / n.substr(0, n.size() - SUFFIX.size()), false);
            }
        }
        return std::move(found_);
    }

private:
    // Whether a file of the folder other than `through` has the number `id`.
    bool elsewhere_here(const FileIdentity& id, const fs::path& through) {
        bool found = false;
        read_folder(file_.parent_path(), [&](std::string_view n, ino_t ino) {
            const fs::path name = file_.parent_path() / n;
            return found = ino == id.ino && name != through && FileIdentity::at(name, false) == id;
        });
        return found;
    }

    // Decides the journal at `jpath`, made through the name `through`; `beside` where that is the
    // name this open or save went through.
    void decide(const fs::path& jpath, const fs::path& through, bool beside) {
        Settled s;
        s.through = through;
        s.journal = jpath;
        const Fd jfd(::open(jpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat jst {};
        if (!jfd) {
            // Nothing there, or something at the name that is no journal of this program's. A name
            // too long for the folder holds no journal: no save in place could make one there.
            if (beside && errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != ENAMETOOLONG) {
                s.outcome = Outcome::Unreadable;
                s.error = errno;
                found_.push_back(s);
            }
            return;
        }
        if (::fstat(jfd.get(), &jst) != 0 || !S_ISREG(jst.st_mode)) return;
        // Another name's is decided here only where it names this file or its file is gone: its
        // header tells, before the rest is read. One cut before its header is whole is left to its own open.
        const std::optional<FileIdentity> at_through = FileIdentity::at(through, false);
        const bool ours = beside || (locked_ && at_through == locked_->id);
        Journal j;
        if (!ours) {
            std::string head(HEAD_CAP, '\0');
            const ssize_t n = ::pread(jfd.get(), head.data(), head.size(), 0);
            if (n < 0 || read_header(std::string_view(head.data(), static_cast<std::size_t>(n)), j.h) != Read::Whole) return;
            if (at_through && !(locked_ && j.h.id == locked_->id)) return;
        }
        std::optional<std::string> bytes = fileio::read_all(jfd.get(), 2 * FILE_CAP + HEAD_CAP);
        if (!bytes) {
            if (beside) {
                s.outcome = Outcome::Unreadable;
                s.error = errno;
                found_.push_back(s);
            }
            return;
        }
        j.raw = std::move(*bytes);
        const Read r = decode(j);
        if (r == Read::NotOurs) return;
        const bool by_number = !ours && locked_ && j.h.id == locked_->id;
        const bool gone = !ours && !by_number;
        if (r == Read::NotWhole) {
            // Cut before the file was touched. Another name's is left to its own open.
            if (!beside) return;
            s.outcome = Outcome::NotWhole;
            remove_journal(jpath);
            found_.push_back(s);
            return;
        }
        if (gone || !locked_) {
            // A live writer holds its journal; one whose file is still in the folder is that file's.
            if (locked_elsewhere(jfd.get()) || (j.h.id && elsewhere_here(*j.h.id, through))) return;
            s.at_name = static_cast<bool>(at_through);
            s.same_file = false;
            other(s, j, jst);
            return;
        }
        judge_bytes(s, j, jst, through, ours ? nullptr : &at_through);
    }

    // The file's bytes decide what the save left. `by_number` where the journal stands beside no
    // name of this file and only its number names it (what stands at its own name, if anything).
    void judge_bytes(Settled& s, const Journal& j, const struct stat& jst, const fs::path& through,
                     const std::optional<FileIdentity>* by_number) {
        const std::optional<std::string> now = fileio::read_all(locked_->fd.get(), FILE_CAP);
        if (!now) {
            s.outcome = Outcome::NotPutBack;
            s.error = errno;
        } else if (*now == j.new_bytes) {
            s.outcome = Outcome::Ended;
            remove_journal(s.journal);
            found_.push_back(s);
            return;
        } else if (*now == j.old_bytes) {
            s.outcome = Outcome::NotFinished;
        } else if (as_a_cut_leaves(*now, j)) {
            s.outcome = Outcome::NotPutBack;
            s.error = EACCES;
            if (locked_->writable) {
                try {
                    const WritingLock writing(locked_->fd.get(), file_);
                    s.error = put_back(locked_->fd.get(), j.old_bytes) ? 0 : errno;
                } catch (const fs::filesystem_error& e) {
                    s.error = e.code().value();
                }
                if (s.error == 0) s.outcome = Outcome::PutBack;
            }
        } else {
            // Its number alone proves nothing (it may be given again): only a journal beside one of its
            // names that names it is this file's, written since.
            s.same_file = !by_number && j.h.id == locked_->id;
            s.at_name = !by_number || by_number->has_value();
            // Not the file that save wrote, and that one is still in the folder: it is that one's.
            if (!by_number && !s.same_file && j.h.id && elsewhere_here(*j.h.id, through)) return;
            other(s, j, jst);
            return;
        }
        if (s.outcome != Outcome::NotPutBack && !how_.told) remove_journal(s.journal);
        found_.push_back(s);
    }

    // The file at the name holds neither: it is left, and the old bytes are given beside it.
    void other(Settled& s, const Journal& j, const struct stat& jst) {
        s.outcome = Outcome::Other;
        try {
            s.copy = give_copy(s.through, j.old_bytes, jst.st_mode);
            if (!how_.told) remove_journal(s.journal);
        } catch (const fs::filesystem_error& e) {
            // The journal keeps them until a copy can be given.
            s.error = e.code().value();
        }
        found_.push_back(s);
    }

    fs::path file_;
    LockedFile* locked_;
    Settling how_;
    std::vector<Settled> found_;
};

// What the journal carries of its file, so that every account that may write the file may decide
// it: its owner where it may be set, else its group, and its mode.
void carry_owner(int fd, const struct stat& st) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) {
        // A group she is not in: the mode alone carries what it can.
    }
    ::fchmod(fd, st.st_mode & 0666);
}

}  // namespace

fs::path journal_path(const fs::path& file) {
    fs::path j = file;
    j += SUFFIX;
    return j;
}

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

void forget_journal(const Settled& s) noexcept {
    if (s.outcome == Outcome::NotFinished || s.outcome == Outcome::PutBack ||
        (s.outcome == Outcome::Other && !s.copy.empty())) {
        if (::unlink(s.journal.c_str()) != 0) return;
        fileio::sync_folder(s.journal.parent_path());
        step("journal removed");
    }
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
    const std::string sum = Sha256().add(header).done();
    const fs::path jpath = journal_path(file);
    Fd jfd;
    try {
        const std::string_view parts[] = {header, *old_bytes, data, sum};
        jfd = make_whole(jpath, parts,
                         {.lock = true, .mode = 0600, .temp_suffix = ".journal~",
                          .fit = [&st](int fd, const fs::path&, bool written) {
                              if (!written) carry_owner(fd, st);
                              return true;
                          }});
    } catch (const fs::filesystem_error& e) {
        if (e.code().value() == EEXIST) throw JournalError(JournalError::Why::InTheWay, file, jpath, EEXIST);
        fail("cannot write file", file, e.code().value());
    }
    step("journal written");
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
    if (err != 0) {
        // The old bytes go back now; where they cannot, the journal stays for the next open.
        if (put_back(fd, *old_bytes)) remove_journal(jpath);
        fail("cannot write file", file, err);
    }
    // The save's commit: the new bytes are synced, so the journal goes.
    remove_journal(jpath);
    step("journal removed");
}

}  // namespace platform
