// What a cut save left, decided at the next open or save: all that is known of a journal is gathered once, and one pure
// verdict decides it; the copy of its class it gives beside the file.
#include "platform/journal.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/journal_form.hpp"
#include "platform/rights.hpp"
#include "platform/temporary_names.hpp"

namespace fs = std::filesystem;

namespace platform {

using namespace journal;
using Outcome = Settled::Outcome;
using Why = Settled::Why;
using detail::Bytes;
using detail::Evidence;

detail::Verdict detail::verdict(const Evidence& e) {
    using AtName = Evidence::AtName;
    using Stands = Evidence::Stands;
    // Only a journal of the program's, by an account that may change the file, is decided, and not while its save runs.
    if (e.journal == Stands::Nothing || !e.trusted || e.held) return {Outcome::None};
    // Told already (whatever it holds, it is not read again): its owner's next open ends it.
    if (e.heard) return {Outcome::Ended};
    // Cut as it was written beside the file it was made for: the file was not touched yet, and it holds nothing of the
    // class. Beside no file, or another, it proves nothing of being the program's.
    if (e.journal == Stands::Unfinished) return {e.at_name == AtName::File ? Outcome::Ended : Outcome::None};
    if (e.journal == Stands::NotOurs) return {Outcome::None};
    if (e.journal == Stands::Unreadable) return {Outcome::Kept, Why::Unreadable};
    // Another file at its name that only its cut leaves (or its digests name), or that cannot be read: that file's.
    const bool proven = e.other == Bytes::New || e.other == Bytes::Old || e.other == Bytes::Mixed;
    if (e.at_name == AtName::Other && (proven || e.other == Bytes::Unread)) return {Outcome::None};
    const bool whole = e.journal == Stands::Whole;
    const bool own = e.at_name == AtName::File && e.identity;
    const Why elsewhere = e.at_name == AtName::Nothing ? Why::Gone : Why::NotShown;
    const Why beside = !whole ? Why::Damaged : own ? Why::WrittenSince : elsewhere;
    // Once it gave its copy it acts on no file again: it only tells of it.
    if (e.copy_given) return {Outcome::CopyGiven, beside};
    if (e.file == Bytes::New) return {Outcome::Ended};
    if (e.file == Bytes::Old) return {Outcome::NotFinished};
    if (!whole) {
        // Nothing else of a damaged journal proves anything of a file: its old bytes go beside where they are whole.
        if (!e.old_whole) return {Outcome::Kept, Why::Damaged};
        return e.old_empty ? Verdict{Outcome::Ended, Why::WasEmpty} : Verdict{Outcome::CopyGiven, Why::Damaged};
    }
    // Only the file its own name holds, by an identity no new file is given, is one a cut emptied.
    const bool torn = e.file == Bytes::Mixed || (e.file == Bytes::Blank && own);
    if (torn || (e.file == Bytes::Unread && e.at_name == AtName::File)) {
        return torn && e.writable ? Verdict{Outcome::PutBack} : Verdict{Outcome::Kept, Why::NotPutBack};
    }
    // Nothing stood in the file before: there is no class to keep, but the cut is told.
    if (e.old_empty) return {Outcome::Ended, Why::WasEmpty};
    return {Outcome::CopyGiven, beside};
}

namespace {

constexpr std::string_view COPY_MARK = " (before a save cut short";

// The name "<stem> (before a save cut short[ N])<ext>" beside `file`: its stem cut short, before a UTF-8 sequence, where
// the whole would be longer than a name may be, so that a long name still has its copy.
fs::path copy_name(const fs::path& file, int n) {
    const std::string stem = file.stem().string();
    const std::string rest = std::string(COPY_MARK) + (n == 1 ? "" : " " + std::to_string(n)) + ")" +
                             file.extension().string();
    return file.parent_path() / (std::string(tempnames::fitting(stem, rest.size())) + rest);
}

// The names of copies beside `file`, in order, until `each` answers false.
template <class Each>
void each_copy_name(const fs::path& file, Each each) {
    for (int n = 1; n < 100; ++n) {
        if (!each(copy_name(file, n))) return;
    }
}

// The copy beside `file` that holds `bytes`, made since the journal `since` was written where one is given; or none.
fs::path copy_holding(const fs::path& file, std::string_view bytes, const struct stat* since) {
    fs::path found;
    each_copy_name(file, [&](const fs::path& name) {
        const Fd there = open_here(name);
        struct stat st {};
        if (!there || ::fstat(there.get(), &st) != 0) return errno != ENOENT;
        const timespec made = birth_of(there.get()).value_or(st.st_ctim);
        const bool after = !since || made.tv_sec > since->st_mtim.tv_sec ||
                           (made.tv_sec == since->st_mtim.tv_sec && made.tv_nsec >= since->st_mtim.tv_nsec);
        const bool sized = static_cast<std::size_t>(st.st_size) == bytes.size();
        if (after && sized && fileio::read_all(there.get(), bytes.size() + 1) == bytes) found = name;
        return found.empty();
    });
    return found;
}

constexpr const char* NO_COPY = "cannot keep the file as it was";

// That copy, given at the first free name with the rights of `from` (`st`: the class file, else the journal); one that
// holds these bytes already is the same copy, so that an outcome told again gives no second one. Throws
// filesystem_error.
fs::path give_copy(const fs::path& file, std::string_view bytes, int from, const struct stat& st) {
    fs::path given = copy_holding(file, bytes, nullptr);
    each_copy_name(file, [&](const fs::path& name) {
        if (!given.empty()) return false;
        try {
            make_whole(name, bytes, {.mode = 0600, .fit = fit_rights_of(from, st)});
            given = name;
        } catch (const fs::filesystem_error& e) {
            if (e.code().value() != EEXIST) throw fs::filesystem_error(NO_COPY, name, e.code());
        }
        return given.empty();
    });
    if (given.empty()) fileio::fail(NO_COPY, file, EEXIST);
    return given;
}

// Whether a file's number names it as long as it lives: not on a stick whose driver numbers its files anew.
bool numbers_last(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type != FUSE_SUPER_MAGIC && type != MSDOS_SUPER_MAGIC && type != EXFAT_SUPER_MAGIC;
}

// The mark of a journal heard of that this account may not remove: its owner's next open or save there ends it.
constexpr const char* HEARD = "user.kalvoro.heard";

// Where the mark cannot be set, this account's own record of the journals it heard of, by identity.
std::mutex g_heard_mutex;
HeardMemory& heard_memory() { return fileio::never_destroyed<HeardMemory>(); }

// A journal's identity for that record: its number, birth, last change and size, which a new file at its number lacks.
std::string heard_key(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return fmt::format("{} {} {} {}.{} {}", st.st_dev, st.st_ino, lasting_of(fd).birth.value_or("-"), st.st_mtim.tv_sec,
                       st.st_mtim.tv_nsec, st.st_size);
}

bool remembered(int fd) {
    const std::lock_guard<std::mutex> guard(g_heard_mutex);
    return heard_memory().remembered && heard_memory().remembered(heard_key(fd));
}

class Decision {
public:
    Decision(const fs::path& file, LockedFile* locked, Settling how)
        : file_(file), locked_(locked && *locked ? locked : nullptr), how_(how),
          lasting_(locked_ && numbers_last(locked_->fd.get())) {
        if (locked_) marks_ = lasting_of(locked_->fd.get());
        if (locked_ && ::fstat(locked_->fd.get(), &file_st_) != 0) locked_ = nullptr;
    }

    std::vector<Settled> run() {
        decide(journal_path(file_), file_, Given::Yes);
        const bool names = locked_ && file_st_.st_nlink > 1;
        if (!names && !how_.every_here) return std::move(found_);
        const fs::path folder = file_.parent_path();
        for (const std::string& base : names_here(folder, file_st_)) {
            if (folder / base != file_) decide(journal_path(folder / base), folder / base, Given::No);
        }
        return std::move(found_);
    }

private:
    // Whether the journal is beside the name this open or save went through, or beside another.
    enum class Given { Yes, No };

    // With `every_here` the names every journal of the folder stands beside; else the file's (`st`) names there.
    std::vector<std::string> names_here(const fs::path& folder, const struct stat& st) {
        std::vector<std::string> names;
        fileio::FolderNames here(folder);
        here.walk([&](const dirent& e) {
            const std::string_view n = e.d_name;
            if (how_.every_here) {
                if (n.size() > SUFFIX.size() && n.ends_with(SUFFIX)) names.emplace_back(n, 0, n.size() - SUFFIX.size());
            } else if ((e.d_ino == st.st_ino || !lasting_) && FileIdentity::of_name(folder / n) == locked_->id) {
                // A folder's numbers may differ where files' do not last.
                names.emplace_back(n);
            }
            return true;
        });
        return names;
    }

    // Decides the journal at `jpath`, made through the name `through`; one that fails for its content is kept.
    void decide(const fs::path& jpath, const fs::path& through, Given given) {
        Settled s;
        s.through = through, s.journal = jpath;
        try {
            Journal j;
            copy_.clear();
            const Fd jfd = open_here(jpath);
            struct stat jst {};
            const Evidence e = gather(jfd, jst, given, s, j);
            const detail::Verdict v = detail::verdict(e);
            s.outcome = v.outcome, s.why = v.why;
            if (s.outcome == Outcome::None) return;
            if (s.outcome == Outcome::CopyGiven) s.copy = copy_;
            // The copies an earlier journal at this name gave, still to tell: this one keeps them until then.
            act(s, j, jfd.get(), jst, !j.carried.empty(), e.at_name == Evidence::AtName::File);
            found_.push_back(s);
            for (Settled& c : j.carried) found_.push_back(std::move(c));
        } catch (const std::exception&) {
            s.outcome = Outcome::Kept, s.why = Why::Unreadable, s.error = EBADMSG;
            found_.push_back(s);
        }
    }

    // Whether the journal's (`jst`) maker may change the file decided. This account always decides its own, from what
    // the kernel lets it do now (a put-back only where it may write the file); where no file is, only its own.
    bool trusted(const struct stat& jst) const {
        if (jst.st_uid == ::geteuid()) return true;
        return locked_ && maker_may(jst, locked_->fd.get(), file_st_, Access::Write);
    }

    // All that is known of the journal open at `jfd`, read no further than the verdict needs: nothing of one whose
    // maker may not change the file, a save runs with or that was heard.
    Evidence gather(const Fd& jfd, struct stat& jst, Given given, Settled& s, Journal& j) {
        using Stands = Evidence::Stands;
        Evidence e{.writable = locked_ && locked_->writable};
        if (!jfd) {
            // Nothing there, or something at the name that is no journal of this program's. A name too long for the
            // folder holds no journal: no save in place could make one there.
            const int err = errno;
            if (given == Given::No || err == ENOENT || err == ELOOP || err == ENXIO || err == ENAMETOOLONG) return e;
            e.journal = Stands::Unreadable;
            s.error = err;
            if (::lstat(s.journal.c_str(), &jst) == 0) s.by = jst.st_uid, e.trusted = trusted(jst);
            return e;
        }
        if (::fstat(jfd.get(), &jst) != 0 || !S_ISREG(jst.st_mode)) return e;
        s.journal_id = FileIdentity::of(jst), s.by = jst.st_uid;
        e.journal = Stands::NotOurs;  // until its first line is read
        e.trusted = trusted(jst);
        e.held = locked_elsewhere(jfd.get());
        // The mark counts only on a file of the program's form: a backup that keeps attributes may carry it to another.
        e.heard = e.trusted && !e.held && (::fgetxattr(jfd.get(), HEARD, nullptr, 0) >= 0 || remembered(jfd.get())) &&
                  journal_form_begins(jfd.get());
        if (!e.trusted || e.held || e.heard) return e;
        const std::optional<Form> form = read_journal(jfd.get(), j, s.journal.parent_path());
        if (!form) s.error = errno, e.journal = given == Given::Yes ? Stands::Unreadable : Stands::Nothing;
        if (!form || *form == Form::NotOurs) return e;
        if (*form == Form::Unfinished) {
            e.journal = Stands::Unfinished;
            if (locked_ && FileIdentity::of_name(s.through) == locked_->id) e.at_name = Evidence::AtName::File;
            return e;
        }
        e.journal = *form == Form::Whole ? Stands::Whole : Stands::Damaged;
        // A copy is told only where it stands, under the name a copy of that file takes.
        std::erase_if(j.carried, [](const Settled& c) {
            return !FileIdentity::of_name(c.copy) || file_of_copy(c.copy) != c.through;
        });
        for (Settled& c : j.carried) c.journal = s.journal, c.journal_id = s.journal_id;
        e.old_whole = j.old_whole, e.old_empty = j.old_length == 0;
        if (locked_) {
            // Read once for every journal this decision meets, and only where one is met.
            if (!file_read_) {
                file_now_ = fileio::read_all(locked_->fd.get(), FILE_CAP);
                file_error_ = file_now_ ? 0 : errno;
                file_read_ = true;
            }
            s.error = file_error_;
            // Longer than any journal's bytes may be: written since, whatever it holds.
            e.file = file_now_ ? bytes_of(*file_now_, j, *form) : file_error_ == EFBIG ? Bytes::Neither : Bytes::Unread;
        }
        if (const std::optional<FileIdentity> at = FileIdentity::of_name(s.through); !at) {
            e.at_name = Evidence::AtName::Nothing;
        } else if (locked_ && *at == locked_->id) {
            e.at_name = Evidence::AtName::File;
            e.identity = lasting_ && j.id == locked_->id && same_lasting(j.lasting, marks_);
        } else {
            e.at_name = Evidence::AtName::Other;
            const Fd other = open_here(s.through);
            // One longer than its bytes could be is neither.
            const auto longest = static_cast<std::size_t>(std::max(j.old_length, j.new_length));
            const std::optional<std::string> held = other ? fileio::read_all(other.get(), longest) : std::nullopt;
            e.other = held ? bytes_of(*held, j, *form) : errno == EFBIG ? Bytes::Neither : Bytes::Unread;
        }
        copy_ = j.old_whole ? copy_holding(s.through, j.old_bytes, &jst) : fs::path();
        e.copy_given = !copy_.empty();
        return e;
    }

    // Does what the verdict says, and tells where the system refused (`done`, `error`: the journal keeps its class); a
    // journal that `carries` copies to tell stays until they are told.
    void act(Settled& s, const Journal& j, int jfd, const struct stat& jst, bool carries, bool file_here) {
        try {
            if (s.outcome == Outcome::PutBack) {
                const WritingLock writing(locked_->fd.get(), file_);
                file_read_ = false;  // the file holds other bytes now
                if (!put_back(locked_->fd.get(), j.old_bytes)) fileio::fail("cannot put the file back", file_, errno);
            }
            // Its readers are the class file's, whatever the journal's are; where no file is, the journal's.
            if (s.outcome == Outcome::CopyGiven && s.copy.empty()) {
                s.copy = file_here ? give_copy(s.through, j.old_bytes, locked_->fd.get(), file_st_)
                                   : give_copy(s.through, j.old_bytes, jfd, jst);
            }
        } catch (const fs::filesystem_error& e) {
            s.done = false, s.error = e.code().value();
            return;
        }
        if (s.outcome == Outcome::Kept || carries) return;
        // Nothing to tell: it goes now; else once told.
        if (s.outcome == Outcome::Ended && s.why == Why::None) end_journal(s.journal, s.journal_id);
        else if (!how_.told) forget_journal(s);
    }

    fs::path file_;
    LockedFile* locked_;
    struct stat file_st_ {};
    Settling how_;
    bool lasting_;
    Lasting marks_;
    bool file_read_ = false;
    std::optional<std::string> file_now_;
    int file_error_ = 0;
    fs::path copy_;
    std::vector<Settled> found_;
};

// A save stops at what a journal keeps, at one whose act the system refused, and, for the file's holder, at a class a
// journal put back (she would write over it unseen).
void refuse_save(const std::vector<Settled>& found, const fs::path& target, Writer writer) {
    using JWhy = JournalError::Why;
    for (const Settled& s : found) {
        if (s.outcome == Outcome::PutBack && s.done && writer == Writer::Holder) {
            forget_journal(s);  // the refusal tells it
            throw JournalError(JWhy::PutBack, target, s.journal, 0);
        }
        if (s.outcome == Outcome::PutBack && !s.done) throw JournalError(JWhy::NotPutBack, target, s.journal, s.error);
        if (s.outcome == Outcome::CopyGiven && !s.done) throw JournalError(JWhy::NoCopy, target, s.journal, s.error);
        if (s.outcome != Outcome::Kept) continue;
        if (s.why == Why::Unreadable) throw JournalError(JWhy::Unreadable, target, s.journal, s.error, s.by);
        if (s.why == Why::Damaged) throw JournalError(JWhy::Damaged, target, s.journal, 0, s.by);
        throw JournalError(JWhy::NotPutBack, target, s.journal, s.error ? s.error : EACCES);
    }
}

}  // namespace

std::vector<Settled> settle_journals(const fs::path& file, LockedFile* locked, Settling how) {
    return Decision(file, locked, how).run();
}

BeforeSave settle_before_save(const fs::path& file, const fs::path& target, LockedFile* locked, Writer writer,
                              std::string_view temp_suffix, std::vector<Settled>& given) {
    BeforeSave b;
    b.found = settle_journals(file, locked, {.told = true});
    // The clean-up decides the journals of the folder's other names that hold no file.
    for (Settled& s : tempnames::remove_stale_temporaries(file, temp_suffix)) b.found.push_back(std::move(s));
    std::ranges::copy_if(b.found, std::back_inserter(given), [](const Settled& s) { return !s.copy.empty(); });
    refuse_save(b.found, target, writer);
    given.clear();
    const fs::path jpath = journal_path(file);
    std::ranges::copy_if(b.found, std::back_inserter(b.carried),
                         [&](const Settled& s) { return !s.copy.empty() && s.journal == jpath; });
    // The journal beside the name whose copies this save's journal carries on is replaced by it, not ended before.
    for (const Settled& s : b.found) {
        if (s.copy.empty() && (b.carried.empty() || s.journal != jpath)) forget_journal(s);
    }
    std::erase_if(b.found, [](const Settled& s) {
        return s.copy.empty() && s.outcome != Outcome::NotFinished && s.why != Why::WasEmpty;
    });
    return b;
}

std::optional<fs::path> file_of_copy(const fs::path& copy) {
    const std::string stem = copy.stem().string(), ext = copy.extension().string();
    const std::size_t at = stem.rfind(COPY_MARK);
    if (at == std::string::npos || at == 0 || stem.back() != ')') return std::nullopt;
    // Nothing, or a blank and a number, between the mark and its ")".
    const std::string number = stem.substr(at + COPY_MARK.size(), stem.size() - 1 - at - COPY_MARK.size());
    const bool digits = number.find_first_not_of("0123456789", 1) == std::string::npos;
    if (!number.empty() && (number.size() < 2 || number[0] != ' ' || !digits || number.size() > 3)) return std::nullopt;
    const int n = number.empty() ? 1 : std::stoi(number.substr(1));
    const fs::path file = copy.parent_path() / (stem.substr(0, at) + ext);
    // A copy name short of the longest by a character or more had its stem whole.
    if (copy.filename().string().size() + 4 <= NAME_MAX) return file;
    // The copy of a long name, its stem cut short: the file of the folder whose copy takes this name.
    std::optional<fs::path> found;
    fileio::FolderNames(copy.parent_path()).walk([&](const dirent& e) {
        const std::string_view name = e.d_name;
        const fs::path beside = copy.parent_path() / e.d_name;
        const bool longer = name.size() > at + ext.size() && name.starts_with(stem.substr(0, at)) && name.ends_with(ext);
        if (longer && copy_name(beside, n) == copy) found = beside;
        return !found;
    });
    return found.value_or(file);
}

std::vector<fs::path> copies_beside(const fs::path& file) {
    std::vector<fs::path> out;
    each_copy_name(file, [&](const fs::path& name) {
        struct stat st {};
        const bool there = ::lstat(name.c_str(), &st) == 0;
        if (there && S_ISREG(st.st_mode)) out.push_back(name);
        return there || errno != ENOENT;
    });
    return out;
}

void forget_journal(const Settled& s) noexcept {
    try {
        const bool keeps = s.outcome == Outcome::None || s.outcome == Outcome::Kept || !s.done;
        if (keeps || end_journal(s.journal, s.journal_id)) return;
        // Another account's, where only owners remove files: it stays for its owner, marked as heard (where the disk
        // keeps marks and this account may set one), else remembered as heard by this account.
        const Fd fd = open_here(s.journal);
        if (!fd || identity_of(fd.get()) != s.journal_id) return;
        if (::fsetxattr(fd.get(), HEARD, "1", 1, 0) == 0) return;
        const std::lock_guard<std::mutex> guard(g_heard_mutex);
        if (heard_memory().remember) heard_memory().remember(heard_key(fd.get()));
    } catch (...) {
    }
}

void remember_heard_by(HeardMemory memory) {
    const std::lock_guard<std::mutex> guard(g_heard_mutex);
    heard_memory() = std::move(memory);
}

}  // namespace platform
