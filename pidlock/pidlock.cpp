#include "pidlock/pidlock.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "pidlock/detail.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace pidlock {

namespace {

// The suffix of a lock being written where the folder makes no unnamed files.
constexpr std::string_view LOCK_WRITING_SUFFIX = ".lock~";

const common::Logger LOG("pidlock");

constexpr std::string_view DASH = " \u2014 ";

// The lock file this process made beside a document, open and locked while it is held.
struct LockFile {
    fs::path path;
    platform::Fd fd;
};

// A document this process holds. Two names of one file share its hold (the kernel lock of a
// second open in this process would meet the first); two names of one lock file (letter case on a
// file system that ignores it) share that.
struct Entry {
    std::shared_ptr<platform::FileHold> hold;
    std::shared_ptr<LockFile> lock;
};

// Acquires and releases take turns. The table's own mutex is never held while a hold's is taken,
// so a writer that holds a hold's mutex may still ask for a hold.
std::mutex g_turn;
std::mutex g_table_mutex;
std::map<std::string, Entry> g_held;

std::string q(const fs::path& p) { return common::quoted(p.string()); }

std::vector<Entry> entries() {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    std::vector<Entry> out;
    for (const auto& [doc, entry] : g_held) out.push_back(entry);
    return out;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The hold of the file `doc` names where this process holds it by another name.
std::shared_ptr<platform::FileHold> held_by_another_name(const fs::path& doc) {
    struct stat st {};
    if (::stat(doc.c_str(), &st) != 0) return nullptr;
    for (const Entry& e : entries()) {
        std::lock_guard<std::mutex> guard(e.hold->mutex);
        if (e.hold->file && e.hold->file.id.dev == st.st_dev && e.hold->file.id.ino == st.st_ino) return e.hold;
    }
    return nullptr;
}

std::shared_ptr<LockFile> own_lock_file(const struct stat& st) {
    for (const Entry& e : entries()) {
        struct stat ours {};
        if (e.lock && ::fstat(e.lock->fd.get(), &ours) == 0 && same_file(ours, st)) return e.lock;
    }
    return nullptr;
}

// The lock file at `lock` open for reading, with its status: never a link followed, never a
// wait on a pipe. Empty where nothing is there (ENOENT) or it cannot be opened.
platform::Fd open_lock(const fs::path& lock, struct stat& st) {
    platform::Fd fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd && ::fstat(fd.get(), &st) != 0) return {};
    return fd;
}

// What the lock file of a document held elsewhere says, where its own lock shows it is the
// holder's: a lock file that no one holds may be any earlier one's.
std::optional<detail::Record> holder_of(const fs::path& lock) {
    struct stat st {};
    const platform::Fd fd = open_lock(lock, st);
    if (!fd || !S_ISREG(st.st_mode) || !platform::locked_elsewhere(fd.get())) return std::nullopt;
    try {
        return detail::read_record(fd.get());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

AcquireAnswer answer(std::string_view status, std::string message) {
    return {std::string(status), std::move(message)};
}

// The sentence of a document kept shut by the holder a lock file names, and its log line; `way` the
// way on where no kernel lock shows that holder runs.
AcquireAnswer shut_by(const detail::Record& r, const std::string& file, const std::string& prefix,
                      const std::string& way = "") {
    std::string sentence;
    if (r.host && r.host != platform::host_name()) {
        LOG.warning(prefix + "LOCKED by pid=" + std::to_string(r.pid) + " on another computer " + common::quoted(*r.host));
        sentence = file + " is already open in Kalvoro VUV Checklist on the computer \"" + *r.host + "\".";
    } else if (way.empty()) {
        LOG.warning(prefix + "LOCKED by pid=" + std::to_string(r.pid));
        sentence = file + " is already open in another instance of Kalvoro VUV Checklist (PID " + std::to_string(r.pid) + ").";
    } else {
        LOG.warning(prefix + "LOCKED by pid=" + std::to_string(r.pid) + ", which its lock alone names");
        sentence = file + " may be open in process " + std::to_string(r.pid) + " on this computer, which its lock names.";
    }
    return answer(LockResult::LOCKED, sentence + way);
}

// The document is held by another open of it.
AcquireAnswer locked(const std::string& file, const fs::path& lock, const std::string& prefix) {
    if (const std::optional<detail::Record> r = holder_of(lock)) return shut_by(*r, file, prefix);
    LOG.warning(prefix + "LOCKED by another open of the file");
    return answer(LockResult::LOCKED,
                  file + " is already open in another program or another instance of Kalvoro VUV Checklist.");
}

std::string account(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return "\"" + std::string(found->pw_name) + "\"";
    return "number " + std::to_string(uid);
}

// How to go on once no holder is left: the lock file to delete, by this account where it may.
std::string way_on(const std::string& file, const fs::path& lock, const struct stat& st, bool anywhere) {
    std::string s = anywhere ? " If " + file + " is no longer open anywhere, " : " If it is no longer open there, ";
    const fs::path folder = lock.parent_path();
    struct stat fst {};
    const bool known = ::stat(folder.c_str(), &fst) == 0;
    const uid_t me = ::geteuid();
    const bool writable = ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    const bool sticky = known && (fst.st_mode & S_ISVTX) && me != 0 && fst.st_uid != me && st.st_uid != me;
    const std::string name = "\"" + lock.string() + "\"";
    if (!writable && known) {
        s += "ask the account " + account(fst.st_uid) + ", which owns the folder \"" + folder.string() +
             "\", to delete the file " + name;
    } else if (sticky) {
        s += "ask the account " + account(st.st_uid) + ", which owns the file " + name + ", or the account " +
             account(fst.st_uid) + ", which owns its folder, to delete it";
    } else {
        s += "delete the file " + name;
    }
    return s + ", then open " + file + " again.";
}

// A lock file no one holds: nothing when it is stale (of this computer, or an old one whose
// process is gone), else the answer that keeps the document shut.
std::optional<AcquireAnswer> judge(const std::string& file, const fs::path& lock, int fd, const struct stat& st,
                                   const std::string& prefix) {
    std::string why = "not a regular file";
    if (fd >= 0 && S_ISREG(st.st_mode)) {
        try {
            const detail::Record r = detail::read_record(fd);
            if (r.host == platform::host_name() && r.host) {
                LOG.info(prefix + "stale lock from pid=" + std::to_string(r.pid) + " of this computer" + std::string(DASH) +
                         "removing");
                return std::nullopt;
            }
            if (!r.host && !platform::process_alive(r.pid)) {
                LOG.info(prefix + "stale lock from dead pid=" + std::to_string(r.pid) + std::string(DASH) + "removing");
                return std::nullopt;
            }
            return shut_by(r, file, prefix, way_on(file, lock, st, false));
        } catch (const std::exception& e) {
            why = common::error_text(e);
        }
    } else if (fd < 0 && S_ISREG(st.st_mode)) {
        why = std::error_code(errno, std::generic_category()).message();
    }
    LOG.warning(prefix + "LOCKED by a lock that cannot be judged" + std::string(DASH) + why);
    return answer(LockResult::LOCKED, file + " is kept shut by the lock file \"" + lock.string() +
                                          "\", which this program cannot read as a lock." + way_on(file, lock, st, true));
}

// Removes the lock file at `lock` where the name still names the file `st` tells of.
void remove_if_named(const fs::path& lock, const struct stat& st) {
    struct stat now {};
    if (::lstat(lock.c_str(), &now) == 0 && same_file(now, st)) ::unlink(lock.c_str());
}

AcquireAnswer failed(const std::string& prefix, const char* what, const fs::path& p, int err) {
    const std::string text = common::error_text(fs::filesystem_error(what, p, std::error_code(err, std::generic_category())));
    LOG.error(prefix + what + std::string(DASH) + text);
    return answer(LockResult::ERROR, text);
}

// The lock file beside the document for this process: its own already, or made anew once no
// other stands. Nothing with `out` set where the document stays shut or none can be made.
std::shared_ptr<LockFile> lock_file_for(const std::string& file, const fs::path& lock, bool reader,
                                        const std::string& prefix, AcquireAnswer& out) {
    const std::string content = detail::lock_content(platform::current_pid(), platform::host_name());
    for (int attempt = 1;; ++attempt) {
        struct stat st {};
        if (::lstat(lock.c_str(), &st) == 0) {
            struct stat opened = st;
            const platform::Fd fd = S_ISREG(st.st_mode) ? open_lock(lock, opened) : platform::Fd();
            if (fd && !same_file(opened, st)) continue;  // replaced meanwhile
            if (fd) {
                if (auto ours = own_lock_file(st)) return ours;
                // Another reader's: a file both may only read is shown in both.
                if (reader && platform::locked_elsewhere(fd.get()) && !platform::locked_elsewhere(fd.get(), false)) {
                    LOG.info(prefix + "read by another instance too");
                    out = {std::string(LockResult::OK), std::nullopt};
                    return nullptr;
                }
                if (platform::locked_elsewhere(fd.get())) {
                    out = locked(file, lock, prefix);
                    return nullptr;
                }
            }
            if (auto shut = judge(file, lock, fd.get(), st, prefix)) {
                out = std::move(*shut);
                return nullptr;
            }
            remove_if_named(lock, st);
        } else if (errno != ENOENT) {
            out = failed(prefix, "could not write lock", lock, errno);
            return nullptr;
        }
        try {
            auto made = std::make_shared<LockFile>(LockFile{lock, platform::create_whole(lock, content, /*lock=*/true, LOCK_WRITING_SUFFIX)});
            // A reader's lets other readers in.
            if (reader && !platform::lock_whole(made->fd.get(), false)) {
                out = failed(prefix, "could not lock", lock, errno);
                return nullptr;
            }
            return made;
        } catch (const fs::filesystem_error& e) {
            // Another instance made one meanwhile: judged again.
            if (e.code().value() != EEXIST || attempt == 3) {
                out = failed(prefix, "could not write lock", lock, e.code().value());
                return nullptr;
            }
        }
    }
}

}  // namespace

namespace detail {

fs::path normalize(const fs::path& filepath) {
    std::error_code ec;
    fs::path p = fs::absolute(filepath, ec);
    if (ec) p = filepath;
    p = p.lexically_normal();
    // "a/b/" names the same thing as "a/b".
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

fs::path document_file(const fs::path& normalized) { return platform::resolve_links(normalized); }

fs::path lock_path(const fs::path& filepath) {
    fs::path l = filepath;
    l += ".lock";
    return l;
}

std::vector<std::string> held() {
    std::lock_guard<std::mutex> guard(g_table_mutex);
    std::vector<std::string> out;
    for (const auto& [doc, entry] : g_held) out.push_back(doc);
    return out;
}

}  // namespace detail

AcquireAnswer acquire(const fs::path& filepath) {
    const fs::path given = detail::normalize(filepath);
    // The user knows the document by the name they gave, though a link may have led on.
    const std::string file = "\"" + given.filename().string() + "\"";
    std::string prefix = "acquire(" + q(given) + "): ";
    try {
        const fs::path doc = detail::document_file(given);
        const fs::path lock = detail::lock_path(doc);
        prefix = "acquire(" + q(doc) + "): ";
        const std::lock_guard<std::mutex> turn(g_turn);
        if (held(doc)) {
            LOG.debug(prefix + "already held by us" + std::string(DASH) + "OK");
            return {std::string(LockResult::OK), std::nullopt};
        }
        Entry entry{held_by_another_name(doc), nullptr};
        if (!entry.hold) {
            entry.hold = std::make_shared<platform::FileHold>();
            switch (platform::hold_file(doc, entry.hold->file)) {
                case platform::Hold::Taken:
                case platform::Hold::Absent:
                    break;
                case platform::Hold::Busy:
                    return locked(file, lock, prefix);
                case platform::Hold::Failed:
                    // A folder or a pipe holds no document to lock: the read says so, and no write
                    // goes through such a name.
                    if (errno == EISDIR || errno == ENXIO) break;
                    return failed(prefix, "could not lock", doc, errno);
            }
        }
        AcquireAnswer out{std::string(LockResult::ERROR), std::nullopt};
        bool reader = false;
        {
            std::lock_guard<std::mutex> guard(entry.hold->mutex);
            reader = entry.hold->file && !entry.hold->file.writable;
        }
        entry.lock = lock_file_for(file, lock, reader, prefix, out);
        if (!entry.lock && out.first != LockResult::OK) return out;
        {
            std::lock_guard<std::mutex> guard(g_table_mutex);
            g_held[doc.string()] = std::move(entry);
        }
        LOG.info(prefix + "lock created at " + q(lock));
        return {std::string(LockResult::OK), std::nullopt};
    } catch (const std::exception& e) {
        LOG.error(prefix + common::error_text(e));
        return answer(LockResult::ERROR, common::error_text(e));
    }
}

std::shared_ptr<platform::FileHold> held(const fs::path& filepath) {
    try {
        const std::string doc = detail::document_file(detail::normalize(filepath)).string();
        std::lock_guard<std::mutex> guard(g_table_mutex);
        const auto it = g_held.find(doc);
        return it == g_held.end() ? nullptr : it->second.hold;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void release(const fs::path& filepath) {
    try {
        const fs::path doc = detail::document_file(detail::normalize(filepath));
        const std::string prefix = "release(" + q(doc) + "): ";
        const std::lock_guard<std::mutex> turn(g_turn);
        Entry entry;
        bool hold_kept = false, lock_kept = false;
        {
            std::lock_guard<std::mutex> guard(g_table_mutex);
            const auto it = g_held.find(doc.string());
            if (it == g_held.end()) return;
            entry = std::move(it->second);
            g_held.erase(it);
            for (const auto& [other, e] : g_held) {
                hold_kept = hold_kept || e.hold == entry.hold;
                lock_kept = lock_kept || e.lock == entry.lock;
            }
        }
        // The lock file goes first, while the document's lock still keeps others out.
        if (entry.lock && !lock_kept) {
            struct stat ours {}, now {};
            if (::fstat(entry.lock->fd.get(), &ours) == 0 && ::lstat(entry.lock->path.c_str(), &now) == 0 &&
                same_file(ours, now) && ::unlink(entry.lock->path.c_str()) == 0) {
                LOG.info(prefix + "lock removed");
            } else {
                LOG.debug(prefix + "lock is not ours any more" + std::string(DASH) + "leaving it");
            }
            entry.lock->fd.close();
        }
        if (!hold_kept) {
            std::lock_guard<std::mutex> guard(entry.hold->mutex);
            entry.hold->file = platform::HeldFile{};
        }
    } catch (...) {
        // Releasing never fails for its caller.
    }
}

void release_all() {
    for (const std::string& doc : detail::held()) release(doc);
    LOG.info("release_all(): all locks released");
}

std::optional<std::string> who_has(const fs::path& filepath) {
    try {
        const fs::path lock = detail::lock_path(detail::document_file(detail::normalize(filepath)));
        if (const std::optional<detail::Record> r = holder_of(lock)) return "PID " + std::to_string(r->pid);
        struct stat st {};
        const platform::Fd fd = open_lock(lock, st);
        if (!fd || !S_ISREG(st.st_mode)) return std::nullopt;
        const detail::Record r = detail::read_record(fd.get());
        if (!r.host && platform::process_alive(r.pid)) return "PID " + std::to_string(r.pid);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace pidlock
