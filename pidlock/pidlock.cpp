#include "pidlock/pidlock.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "pidlock/detail.hpp"
#include "platform/file_io.hpp"
#include "platform/platform.hpp"
#include "platform/rights.hpp"

namespace fs = std::filesystem;

namespace pidlock {

namespace {

using platform::Access;
using platform::FileIdentity;
using platform::Span;
const common::Logger LOG("pidlock");
constexpr const char* DASH = " \u2014 ";

// The lock file this process made beside a document, open and locked while it is held.
struct LockFile {
    fs::path path;
    platform::Fd fd;
};

// A document this process holds. Two names of one file share its lock (the kernel lock of a second open in this
// process would meet the first); two names of one lock file (letter case on a file system that ignores it) share that.
struct Entry {
    std::shared_ptr<platform::SharedLock> file;
    std::shared_ptr<LockFile> lock;
    fs::path given;  // the name it was taken by, as the user gave it: a link there may since lead elsewhere
};

// Acquires and releases take turns. The table's own mutex is never held while a file lock's is taken, so a writer that
// holds a file lock's mutex may still ask for a lock.
std::mutex g_turn;
std::mutex g_table_mutex;
std::map<std::string, Entry> g_held;

std::string q(const fs::path& p) { return common::quoted(p.string()); }

// Letter case kept, "a/b/" names "a/b": a ".." is the kernel's to follow, after the links before it.
fs::path absolute_form(const fs::path& filepath) {
    std::error_code ec;
    const fs::path p = fs::absolute(filepath, ec);
    return ec ? filepath : !p.has_filename() && p.has_relative_path() ? p.parent_path() : p;
}

// The one file locked, read and written, its lock file beside it.
fs::path document_file(const fs::path& filepath) { return platform::resolve_links(absolute_form(filepath)); }

fs::path lock_path(const fs::path& doc) { return fs::path(doc) += ".lock"; }

std::map<std::string, Entry> table() {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    return g_held;
}

// The document held by the name `filepath` as the kernel resolves it now, else by the name as it was given.
std::map<std::string, Entry>::iterator held_by(const fs::path& filepath) {
    const auto it = g_held.find(document_file(filepath).string());
    if (it != g_held.end()) return it;
    const fs::path given = absolute_form(filepath);
    return std::ranges::find_if(g_held, [&](const auto& e) { return e.second.given == given; });
}

std::shared_ptr<platform::SharedLock> locked_by_another_name(const fs::path& doc) {
    const std::optional<FileIdentity> id = FileIdentity::at(doc);
    if (!id) return nullptr;
    for (const auto& [path, e] : table()) {
        std::lock_guard<std::mutex> guard(e.file->mutex);
        if (e.file->file && e.file->file.id == *id) return e.file;
    }
    return nullptr;
}

// The lock file open as `mode` says, with its status: never through a link, never waiting on a pipe; empty where not.
platform::Fd open_lock(const fs::path& lock, struct stat& st, int mode = O_RDONLY) {
    platform::Fd fd(::open(lock.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd && ::fstat(fd.get(), &st) != 0) return {};
    return fd;
}

// Whether the open lock file `fd` (`st`) keeps the document open at `doc` shut: only a write lock on its `Holder` byte
// (a read lock holds nothing), in a lock file of an account that may write the document, as a holder's is whole and
// locked so before it has its name (a take-over holds another byte of a stale one). No document, none.
bool holds_document(int fd, const struct stat& st, int doc) {
    struct stat dst {};
    if (doc < 0 || ::fstat(doc, &dst) != 0 || !platform::locked_elsewhere(fd, Access::Read, Span::Holder)) return false;
    return st.st_uid == ::geteuid() || platform::maker_may(st, doc, dst, Access::Write);
}

// The record in the open lock file `fd` (`st`) beside the document `doc` where it keeps the document shut.
std::optional<platform::LockRecord> holder_of(int fd, const struct stat& st, const fs::path& doc) {
    try {
        const platform::Fd d(::open(doc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (holds_document(fd, st, d.get())) return platform::read_lock_record(fd);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

AcquireAnswer answer(std::string_view status, std::optional<std::string> message = std::nullopt) {
    return {std::string(status), std::move(message)};
}

// The sentence of a document kept shut by the holder its held lock file names, logged. Another computer is named only
// where the record names a kernel known not to be this one.
AcquireAnswer shut_by(const platform::LockRecord& r, const std::string& file, const std::string& prefix) {
    const std::string pid = std::to_string(r.pid);
    std::string sentence = file + " is already open in another instance of Kalvoro VUV Checklist on this computer.";
    if (platform::names_a_process_here(r)) {
        // Not a pid of another kernel or pid namespace, nor the ended holder of a file taken over now.
        sentence = file + " is already open in another instance of Kalvoro VUV Checklist (PID " + pid + ").";
    } else if (const auto kernel = platform::kernel_id(); r.host && r.kernel && kernel && r.kernel != kernel) {
        sentence = file + " is already open in Kalvoro VUV Checklist on the computer \"" + *r.host + "\".";
    }
    LOG.warning(prefix + "LOCKED by " + platform::lock_content(r) + DASH + sentence);
    return answer(LockResult::LOCKED, sentence);
}

// The document is held by another open of it.
AcquireAnswer locked(const std::string& file, const fs::path& lock, const std::string& prefix) {
    struct stat st {};
    // Something at its name that is no file holds no lock.
    const platform::Fd fd = open_lock(lock, st);
    const fs::path doc = lock.parent_path() / lock.stem();
    if (const auto r = fd ? holder_of(fd.get(), st, doc) : std::nullopt) return shut_by(*r, file, prefix);
    // Only an instance takes a lock file over, of whichever computer reaches the disk.
    const bool taken_over = fd && platform::locked_elsewhere(fd.get());
    LOG.warning(prefix + "LOCKED by another open of the file" + (taken_over ? ", its stale lock file taken over" : ""));
    const char* also = taken_over ? "" : " another program or";
    return answer(LockResult::LOCKED,
                  file + " is already open in" + also + " another instance of Kalvoro VUV Checklist.");
}

AcquireAnswer failed(const std::string& prefix, const char* what, const fs::path& p, int err) {
    const std::string text = common::error_text(fs::filesystem_error(what, p, platform::fileio::code(err)));
    LOG.error(prefix + what + DASH + text);
    return answer(LockResult::ERROR, text);
}

// The lock file beside a document, made or taken over for this process.
struct LockFileFor {
    const std::string& file_;  // the document's name as the user gave it, quoted
    const fs::path& lock_;
    const std::string& prefix_;
    bool reader_ = false;
    bool locked_ = false;  // the document's own kernel lock is this process's: it decides, a lock file only tells
    int doc_fd_ = -1;      // the document, where `locked_`
    std::shared_ptr<LockFile> taken = nullptr;

    // OK with `taken` this process's lock file (null: the document goes on without one); else what keeps it shut.
    AcquireAnswer take() {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            struct stat st {};
            if (::lstat(lock_.c_str(), &st) != 0) {
                if (errno != ENOENT) return without(errno);
                if (std::optional<AcquireAnswer> ok = made()) return std::move(*ok);
                continue;  // another instance made one meanwhile: looked at again
            }
            // Something else at its name is no lock file, nor replaced by one.
            if (!S_ISREG(st.st_mode)) return without(EEXIST, true);
            struct stat opened = st;
            platform::Fd fd = open_lock(lock_, opened, O_RDWR);
            const int refused = fd ? 0 : errno;
            const bool mine = static_cast<bool>(fd);
            if (!fd) fd = open_lock(lock_, opened);
            if (fd && FileIdentity::of(opened) != FileIdentity::of(st)) continue;  // replaced meanwhile
            if (fd) {
                for (const auto& [path, e] : table()) {
                    if (!e.lock || platform::identity_of(e.lock->fd.get()) != FileIdentity::of(st)) continue;
                    taken = e.lock;  // ours already, by another name
                    return answer(LockResult::OK);
                }
                if (holds(fd.get(), opened)) return locked(file_, lock_, prefix_);
                // A new name's lock file another open holds is left as it is: the new file's making decides.
                if (!locked_ && platform::locked_elsewhere(fd.get(), Access::Read, Span::Holder)) {
                    return without(EBUSY, true);
                }
            }
            // No one holds it: replaced under its take-over lock where this account may take it, so that no other
            // instance replaces it meanwhile, nor reads its record as a holder's.
            const bool under_lock = mine && platform::lock_span(fd.get(), Span::Taking, Access::Write);
            if (mine && !under_lock) continue;  // another instance takes it now: looked at again
            const bool moved = FileIdentity::of_name(lock_) != FileIdentity::of(st);
            if (under_lock && (moved || holds(fd.get(), opened))) continue;
            if (fd) log_stale(fd.get());
            if (!under_lock) return without(refused, true);
            platform::fileio::step("stale lock file held");
            return *made(true);
        }
        return locked(file_, lock_, prefix_);
    }

    // Whether the lock file open at `fd` (`st`) keeps the document shut. For a new name none does: its making names it
    // only where the name is free. Another reader's keeps no one out.
    bool holds(int fd, const struct stat& st) const { return holds_document(fd, st, locked_ ? doc_fd_ : -1); }

    // A lock file no one holds is stale, whatever it names: the kernel's lock says who holds a file.
    void log_stale(int fd) const {
        try {
            LOG.info(prefix_ + "stale lock from pid=" + std::to_string(platform::read_lock_record(fd).pid) + DASH +
                     "removing");
        } catch (const std::exception& e) {
            LOG.warning(prefix_ + "could not read lock file" + DASH + common::error_text(e) + DASH +
                        "treating as stale");
        }
    }

    // OK with `taken` a lock file made anew, or over the `stale` one; nothing where another instance named one
    // meanwhile. Its temporary ends ".lock~".
    std::optional<AcquireAnswer> made(bool stale = false) {
        const std::string content = platform::lock_content(platform::current_pid(), platform::host_name());
        // Readable by every account whatever the umask (a file system without modes keeps its own).
        const auto readable = [](int fd, bool written) { return written || (::fchmod(fd, 0644), true); };
        using Naming = platform::NewFile::Naming;
        const platform::NewFile how{.naming = stale ? Naming::Over : Naming::WhereFree, .lock = true,
                                    .temp_suffix = ".lock~", .step = "lock file whole", .fit = readable};
        try {
            taken = std::make_shared<LockFile>(LockFile{lock_, platform::make_whole(lock_, content, how)});
        } catch (const fs::filesystem_error& e) {
            if (e.code().value() == EEXIST && !stale) return std::nullopt;
            return without(e.code().value(), stale);
        }
        // A reader's lets other readers in.
        if (reader_) platform::lock_span(taken->fd.get(), Span::Holder, Access::Read);
        return answer(LockResult::OK);
    }

    // No lock file could be made, or the `stale` one (or what is no lock file) replaced: the kernel's lock on the
    // document decides where it is this process's, and a new name's making, which names it only where it is free.
    AcquireAnswer without(int err, bool stale = false) const {
        const std::string why = std::generic_category().message(err);
        if (!locked_ && !stale) return failed(prefix_, "could not write lock", lock_, err);
        LOG.warning(prefix_ + "no lock file" + DASH + why + DASH + "the document's own lock holds it");
        return answer(LockResult::OK);
    }
};

}  // namespace

std::vector<std::string> detail::held() {
    std::vector<std::string> out;
    for (const auto& [doc, entry] : table()) out.push_back(doc);
    return out;
}

AcquireAnswer acquire(const fs::path& filepath) {
    const fs::path given = absolute_form(filepath);
    // The user knows the document by the name they gave, though a link may have led on.
    const std::string file = "\"" + given.filename().string() + "\"";
    std::string prefix = "acquire(" + q(given) + "): ";
    try {
        const fs::path doc = platform::resolve_links(given);
        const fs::path lock = lock_path(doc);
        prefix = "acquire(" + q(doc) + "): ";
        const std::lock_guard<std::mutex> turn(g_turn);
        if (lock_of(doc)) {
            LOG.debug(prefix + "already held by us" + DASH + "OK");
            return answer(LockResult::OK);
        }
        Entry entry{locked_by_another_name(doc), nullptr, given};
        if (!entry.file) {
            entry.file = std::make_shared<platform::SharedLock>();
            const platform::Locking got = platform::lock_file(doc, entry.file->file);
            if (got == platform::Locking::InUse) return locked(file, lock, prefix);
            // A folder or a pipe holds no document to lock: the read says so, and no write goes through it.
            if (got == platform::Locking::Failed && errno != EISDIR && errno != ENXIO) {
                return failed(prefix, "could not lock", doc, errno);
            }
        }
        LockFileFor lock_file{file, lock, prefix};
        std::unique_lock<std::mutex> file_guard(entry.file->mutex);
        lock_file.locked_ = static_cast<bool>(entry.file->file);
        lock_file.reader_ = lock_file.locked_ && !entry.file->file.writable;
        lock_file.doc_fd_ = lock_file.locked_ ? entry.file->file.fd.get() : -1;
        file_guard.unlock();
        if (AcquireAnswer no = lock_file.take(); no.first != LockResult::OK) return no;
        entry.lock = lock_file.taken;
        const std::lock_guard<std::mutex> table_guard(g_table_mutex);
        g_held[doc.string()] = std::move(entry);
        LOG.info(prefix + "lock created at " + q(lock));
        return answer(LockResult::OK);
    } catch (const std::exception& e) {
        LOG.error(prefix + common::error_text(e));
        return answer(LockResult::ERROR, common::error_text(e));
    }
}

std::shared_ptr<platform::SharedLock> lock_of(const fs::path& filepath) {
    try {
        std::lock_guard<std::mutex> guard(g_table_mutex);
        const auto it = g_held.find(document_file(filepath).string());
        return it == g_held.end() ? nullptr : it->second.file;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool moved_away(const fs::path& filepath) {
    try {
        std::unique_lock<std::mutex> table_guard(g_table_mutex);
        const auto it = held_by(filepath);
        const std::shared_ptr<platform::SharedLock> lock = it == g_held.end() ? nullptr : it->second.file;
        table_guard.unlock();
        const std::optional<FileIdentity> now = FileIdentity::at(absolute_form(filepath));
        if (!lock) return false;
        std::lock_guard<std::mutex> guard(lock->mutex);
        return lock->file && now != lock->file.id;
    } catch (...) {
        return false;
    }
}

void release(const fs::path& filepath) {
    try {
        const std::string prefix = "release(" + q(document_file(filepath)) + "): ";
        const std::lock_guard<std::mutex> turn(g_turn);
        Entry entry;
        bool file_kept = false, lock_kept = false;
        {
            std::lock_guard<std::mutex> guard(g_table_mutex);
            const auto it = held_by(filepath);
            if (it == g_held.end()) return;
            entry = std::move(it->second);
            g_held.erase(it);
            for (const auto& [other, e] : g_held) {
                file_kept = file_kept || e.file == entry.file;
                lock_kept = lock_kept || (entry.lock && e.lock == entry.lock);
            }
        }
        // The lock file goes first, while the document's lock still keeps others out.
        if (entry.lock && !lock_kept) {
            const bool ours = platform::identity_of(entry.lock->fd.get()) == FileIdentity::of_name(entry.lock->path);
            if (ours && ::unlink(entry.lock->path.c_str()) == 0) LOG.info(prefix + "lock removed");
            if (!ours) LOG.debug(prefix + "lock is not ours any more" + DASH + "leaving it");
            entry.lock->fd.close();
        }
        std::lock_guard<std::mutex> guard(entry.file->mutex);
        if (!file_kept) entry.file->file = platform::LockedFile{};
    } catch (...) {  // releasing never fails for its caller
    }
}

void release_all() {
    for (const std::string& doc : detail::held()) release(doc);
    LOG.info("release_all(): all locks released");
}

}  // namespace pidlock
