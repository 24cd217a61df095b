#include "pidlock/pidlock.hpp"

#include <charconv>
#include <exception>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "pidlock/detail.hpp"
#include "platform/file_io.hpp"
#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pidlock {

namespace {

const common::Logger LOG("pidlock");

constexpr std::string_view DASH = " \u2014 ";

// A lock this process created: the document, its lock file, the folder of the locks by identity
// it was taken with, and the lock by identity it holds (the file's when the lock was taken or
// last followed: its inode may have changed since).
struct Held {
    std::string doc;
    std::string lock;
    fs::path folder;
    fs::path identity;
};

// Locks this process created, in creation order.
std::mutex g_held_mutex;
std::vector<Held> g_held;

std::string decimal(long long n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, res.ptr);
}

// Made durably, before a lock in it is relied on; a folder that cannot be made fails the lock's
// own write, which says why.
void make_identity_folder(const fs::path& folder) {
    try {
        platform::make_folders(folder, 0700);
    } catch (const std::exception&) {
    }
}

std::string q(const fs::path& p) { return common::quoted(p.string()); }

// A regular file itself, not a link to one: a lock of this program is never a link.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Whether anything stands at `p`: a file, a folder, a link, whatever it is.
bool stands(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Whether the lock file at `p` names this very process.
bool own_lock(const fs::path& p) {
    try {
        return is_regular(p) && detail::is_this_process(detail::read_lock(p));
    } catch (const std::exception&) {
        return false;
    }
}

// The suffix of a lock being written where the folder makes no unnamed files.
constexpr std::string_view WRITING_SUFFIX = ".lock~";

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

void write_all(int fd, std::string_view data, const fs::path& p) {
    if (!platform::fileio::write_all_at(fd, data, 0)) fail("cannot write file", p, errno);
}

// Makes the lock file `path` with `content`, only where no file of that name stands, and whole
// before it has the name: no reader ever sees a lock of this program half-written. An unnamed file
// given the name, else a file of a random name linked to it (a link never replaces). Throws
// std::filesystem::filesystem_error (EEXIST when the name is taken).
void publish(const fs::path& path, std::string_view content) {
    const fs::path folder = path.parent_path();
    const int unnamed = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (unnamed >= 0) {
        const platform::Fd fd(unnamed);
        write_all(fd.get(), content, path);
        if (platform::fileio::name_unnamed(fd.get(), path)) return;
        // Without /proc and the right to link by the descriptor, the named way below.
        if (errno != ENOENT && errno != EPERM) fail("cannot create file", path, errno);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail("cannot create file", path, errno);
    }
    platform::tempnames::remove_stale_temporaries(path, WRITING_SUFFIX);
    fs::path made;
    const int named = platform::tempnames::create_temporary(folder, path, WRITING_SUFFIX, 0644, made);
    if (named < 0) fail("cannot create file", path, errno);
    const platform::Fd fd(named);
    struct Removed {
        const fs::path& p;
        ~Removed() { ::unlink(p.c_str()); }
    } removed{made};
    write_all(fd.get(), content, path);
    if (::link(made.c_str(), path.c_str()) == 0) return;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) fail("cannot create file", path, errno);
    // A file system without hard links (a FAT stick): a move that never replaces, else, where it
    // moves no such way either, the file made at its name and written there as earlier versions did.
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail("cannot create file", path, errno);
    platform::create_exclusive(path, content);
}

void remember(Held entry) {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    for (auto& e : g_held) {
        if (e.doc == entry.doc) {
            e = std::move(entry);
            return;
        }
    }
    g_held.push_back(std::move(entry));
}

std::optional<Held> find_held(const std::string& doc) {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    for (const auto& e : g_held) {
        if (e.doc == doc) return e;
    }
    return std::nullopt;
}

bool identity_held(const fs::path& identity) {
    for (const auto& e : g_held) {
        if (e.identity == identity) return true;
    }
    return false;
}

// Takes the document out of the table. The lock by identity it held comes back only when no
// other name of the file that this process holds keeps it.
std::optional<Held> forget(const std::string& doc, fs::path& unused_identity) {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    for (auto it = g_held.begin(); it != g_held.end(); ++it) {
        if (it->doc == doc) {
            Held entry = std::move(*it);
            g_held.erase(it);
            if (!entry.identity.empty() && !identity_held(entry.identity)) unused_identity = entry.identity;
            return entry;
        }
    }
    return std::nullopt;
}

// Removes a lock by identity when it is this process's own.
void remove_own_identity(const fs::path& identity) {
    try {
        if (is_regular(identity) && detail::is_this_process(detail::read_identity_lock(identity).first)) {
            detail::silent_remove(identity);
        }
    } catch (const std::exception&) {
        // Not one of ours: left for the next judge.
    }
}

// What a lock by identity found at one of its names says: the name is free (no lock, or a stale
// one that has been removed), this process's own lock of the file is there, another instance that
// runs holds the file, or one holds another file that may still be there under that name.
enum class Judged { FREE, OURS, LOCKED, OTHER };

// The sentence of a document kept shut by the lock `lock`, and its log line. A holder proven to be
// an instance of this program on this computer is named by its id; any other is told as the system
// shows it, with the way on should the file no longer be open there.
AcquireAnswer locked_by(const fs::path& name, const detail::Owner& record, const detail::Judgement& holder,
                        const fs::path& lock, const std::string& prefix) {
    using Verdict = detail::Judgement::Verdict;
    const std::string file = "\"" + name.string() + "\"";
    std::string sentence;
    std::string logged = prefix + "LOCKED by pid=";
    switch (holder.verdict) {
        case Verdict::ELSEWHERE:
            sentence = file + " is already open in Kalvoro VUV Checklist on " +
                       (holder.host ? "the computer \"" + *holder.host + "\"" : std::string("another computer")) + ".";
            logged += decimal(record.pid) + " on another computer" + (holder.host ? " " + common::quoted(*holder.host) : "");
            break;
        case Verdict::SANDBOX:
            sentence = file + " is already open in another instance of Kalvoro VUV Checklist, in a sandbox on this computer.";
            logged += decimal(record.pid) + " in a pid namespace that cannot be seen into";
            break;
        case Verdict::OUTSIDE:
            sentence = file + " is already open in Kalvoro VUV Checklist on this computer, outside the sandbox this "
                              "program runs in.";
            logged += decimal(record.pid) + " outside this pid namespace";
            break;
        case Verdict::RUNS:
            sentence = file + " may be open in process " + decimal(holder.pid) +
                       (holder.name ? " (\"" + *holder.name + "\")" : std::string()) +
                       " on this computer, which its lock names.";
            logged += decimal(holder.pid) + (holder.name ? " " + common::quoted(*holder.name) : "") + ", not proven its writer";
            break;
        case Verdict::UNCHECKED:
            sentence = file + " may be open in process " + decimal(holder.pid) +
                       ", which its lock names and this program cannot look for from where it runs.";
            logged += decimal(holder.pid) + ", which cannot be looked for";
            break;
        default:
            sentence = file + " is already open in another instance of Kalvoro VUV Checklist (PID " +
                       decimal(holder.pid) + ").";
            logged += decimal(holder.pid);
            break;
    }
    if (holder.verdict != Verdict::HERE) {
        sentence += " If it is no longer open there, delete the file \"" + lock.string() + "\", then open " + file +
                    " again.";
    }
    LOG.warning(logged);
    return AcquireAnswer{std::string(LockResult::LOCKED), std::move(sentence)};
}

// A document kept shut by a lock this process cannot read or judge (another account's, a folder
// or a link at its name, a record of unknown fields): it is never taken for stale.
AcquireAnswer locked_unread(const fs::path& name, const fs::path& lock, const std::string& why,
                            const std::string& prefix) {
    const std::string file = "\"" + name.string() + "\"";
    LOG.warning(prefix + "LOCKED by a lock that cannot be judged" + std::string(DASH) + why);
    return AcquireAnswer{std::string(LockResult::LOCKED),
                         file + " is kept shut by the lock file \"" + lock.string() +
                             "\", which this program cannot read as a lock. If " + file +
                             " is no longer open anywhere, delete the file \"" + lock.string() + "\", then open " +
                             file + " again."};
}

// A folder whose lock another program keeps past the bound: no lock there is judged or written.
AcquireAnswer folder_busy(const fs::path& name, const fs::path& folder, const std::string& prefix) {
    LOG.warning(prefix + "LOCKED: the folder " + q(folder) + " is held by another program");
    return AcquireAnswer{std::string(LockResult::LOCKED),
                         "\"" + name.string() + "\" cannot be opened or saved now: another program keeps the folder \"" +
                             folder.string() + "\" locked. Try again in a moment."};
}

// Step 2 of acquire: the answer when an existing lock file decides it, else nothing (no lock
// file, or a stale one that has been removed).
std::optional<AcquireAnswer> judge(const fs::path& name, const fs::path& lock, const std::string& prefix) {
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode)) return locked_unread(name, lock, "not a regular file", prefix);
    try {
        const detail::Owner record = detail::read_lock(lock);
        const detail::Judgement holder = detail::judge(record, lock);
        switch (holder.verdict) {
            case detail::Judgement::Verdict::THIS_PROCESS:
                LOG.debug(prefix + "already held by us" + std::string(DASH) + "OK");
                return AcquireAnswer{std::string(LockResult::OK), std::nullopt};
            case detail::Judgement::Verdict::STALE:
                LOG.info(prefix + "stale lock from " + holder.because + std::string(DASH) + "removing");
                break;
            default:
                return locked_by(name, record, holder, lock, prefix);
        }
    } catch (const std::exception& e) {
        return locked_unread(name, lock, common::error_text(e), prefix);
    }
    detail::silent_remove(lock);
    return std::nullopt;
}

// Judges the lock by identity of `file` at `identity`. Only a lock made for this very file by
// another instance that may still run keeps the file closed: one of a file it cannot prove never
// does. A lock of another file is removed only where that file cannot still be there, so a
// live instance keeps the lock of a file on a copy of this file system mounted beside it, or of a
// file of another name where the file system tells files apart by nothing else.
Judged judge_identity(const fs::path& name, const fs::path& identity, const detail::FileIdentity& file,
                      const std::string& prefix, AcquireAnswer& answer) {
    if (!is_regular(identity)) return Judged::FREE;
    try {
        const auto [owner, made_for] = detail::read_identity_lock(identity);
        const detail::Judgement holder = detail::judge(owner, identity);
        const bool held = holder.verdict != detail::Judgement::Verdict::STALE;
        if (detail::lock_is_for(made_for, file)) {
            if (holder.verdict == detail::Judgement::Verdict::THIS_PROCESS) return Judged::OURS;
            if (held) {
                answer = locked_by(name, owner, holder, identity, prefix);
                return Judged::LOCKED;
            }
        } else if (held && detail::may_be_another_file(made_for, file)) {
            LOG.debug(prefix + "lock by identity of another file held by pid=" + decimal(owner.pid) +
                      std::string(DASH) + "leaving it");
            return Judged::OTHER;
        }
        LOG.info(prefix + "stale lock by identity from pid=" + decimal(owner.pid) + std::string(DASH) + "removing");
    } catch (const std::exception& e) {
        LOG.info(prefix + "unreadable lock by identity" + std::string(DASH) + common::error_text(e) +
                 std::string(DASH) + "removing");
    }
    detail::silent_remove(identity);
    return Judged::FREE;
}

// Judges every name the lock by identity of `file` may have in `folder` (a lock of an earlier
// version names the device only). LOCKED when another instance holds the file; else OURS with the
// lock this process holds, or FREE with the first free name, or OTHER when every name is held for
// another file (the file is then locked by the lock beside it alone).
std::pair<Judged, fs::path> judge_names(const fs::path& name, const fs::path& folder, const detail::FileIdentity& file,
                                        const std::string& prefix, AcquireAnswer& answer) {
    std::pair<Judged, fs::path> found{Judged::OTHER, {}};
    for (const std::string& lock_name : detail::identity_lock_names(file)) {
        const fs::path at = folder / lock_name;
        switch (judge_identity(name, at, file, prefix, answer)) {
            case Judged::LOCKED:
                return {Judged::LOCKED, {}};
            case Judged::OURS:
                if (found.first != Judged::OURS) found = {Judged::OURS, at};
                break;
            case Judged::FREE:
                if (found.first == Judged::OTHER) found = {Judged::FREE, at};
                break;
            case Judged::OTHER:
                break;
        }
    }
    return found;
}

// Writes this process's lock by identity of `file`; false when it cannot (best effort, as the lock
// beside the file is: a folder that takes no file is locked by name only).
bool write_identity(const fs::path& identity, const detail::FileIdentity& file, const std::string& prefix) {
    try {
        publish(identity, detail::identity_content(detail::owner_of(platform::current_pid()), file));
        return true;
    } catch (const std::exception& e) {
        LOG.warning(prefix + "could not write the lock by identity" + std::string(DASH) + common::error_text(e));
        return false;
    }
}

// Makes `identity` the lock by identity the document's entry holds. Answers the lock that no name
// held by this process keeps any more: the one the entry held before, or `identity` itself when
// the document was released meanwhile.
fs::path swap_identity(const std::string& doc, const fs::path& identity) {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    for (auto& e : g_held) {
        if (e.doc == doc) {
            const fs::path before = std::exchange(e.identity, identity);
            if (before.empty() || before == identity || identity_held(before)) return {};
            return before;
        }
    }
    if (identity.empty() || identity_held(identity)) return {};
    return identity;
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

bool pid_alive(long long pid) {
    if (pid <= 0) return false;
    return platform::process_alive(pid);
}

void silent_remove(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::vector<std::pair<std::string, std::string>> held() {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : g_held) out.emplace_back(e.doc, e.lock);
    return out;
}

std::optional<fs::path> held_identity(const fs::path& doc) {
    std::optional<Held> entry = find_held(doc.string());
    if (!entry || entry->identity.empty()) return std::nullopt;
    return entry->identity;
}

}  // namespace detail

AcquireAnswer acquire(const fs::path& filepath, const fs::path& identity_folder) {
    const fs::path given = detail::normalize(filepath);
    fs::path lock;
    try {
        const fs::path doc = detail::document_file(given);
        lock = detail::lock_path(doc);
        const std::string prefix = "acquire(" + q(doc) + "): ";
        // Instances judge and replace the lock files of one folder one at a time, so of several
        // that find the same stale lock only one takes it over.
        platform::FolderLock guard(doc.parent_path());
        if (guard.refused()) return folder_busy(given.filename(), doc.parent_path(), prefix);
        // The user knows the document by the name they gave, though a link may have led on.
        if (auto answer = judge(given.filename(), lock, prefix)) return *answer;
        // Another name of the same file (a second hard link) may be open elsewhere.
        std::optional<detail::FileIdentity> file;
        if (!identity_folder.empty()) file = detail::file_identity(doc);
        fs::path identity;
        Judged judged = Judged::OTHER;
        std::optional<platform::FolderLock> identity_guard;
        if (file) {
            make_identity_folder(identity_folder);
            identity_guard.emplace(identity_folder);
            if (identity_guard->refused()) return folder_busy(given.filename(), identity_folder, prefix);
            AcquireAnswer answer;
            std::tie(judged, identity) = judge_names(given.filename(), identity_folder, *file, prefix, answer);
            if (judged == Judged::LOCKED) return answer;
        }
        const std::string content = detail::lock_content(detail::owner_of(platform::current_pid()));
        for (int attempt = 1;; ++attempt) {
            try {
                publish(lock, content);
                break;
            } catch (const std::exception& e) {
                std::string text = common::error_text(e);
                LOG.error(prefix + "could not write lock" + std::string(DASH) + text);
                // No write goes on while another's lock stands, whatever kept this one from being made.
                if (!stands(lock)) return {std::string(LockResult::ERROR), std::move(text)};
                if (auto answer = judge(given.filename(), lock, prefix)) return *answer;
                if (attempt == 3) return locked_unread(given.filename(), lock, text, prefix);
            }
        }
        if (judged == Judged::FREE && !write_identity(identity, *file, prefix)) identity.clear();
        remember(Held{doc.string(), lock.string(), identity_folder, identity});
        LOG.info(prefix + "lock created at " + q(lock));
        return {std::string(LockResult::OK), std::nullopt};
    } catch (const std::exception& e) {
        if (!lock.empty() && stands(lock) && !own_lock(lock)) {
            return locked_unread(given.filename(), lock, common::error_text(e), "acquire(" + q(given) + "): ");
        }
        return {std::string(LockResult::ERROR), common::error_text(e)};
    }
}

void follow(const fs::path& filepath) {
    try {
        const fs::path doc = detail::document_file(detail::normalize(filepath));
        const std::optional<Held> entry = find_held(doc.string());
        if (!entry || entry->folder.empty()) return;
        const std::optional<detail::FileIdentity> file = detail::file_identity(doc);
        if (!file) return;
        const std::string prefix = "follow(" + q(doc) + "): ";
        make_identity_folder(entry->folder);
        const platform::FolderLock guard(entry->folder);
        if (guard.refused()) return;
        AcquireAnswer answer;
        auto [judged, identity] = judge_names(doc.filename(), entry->folder, *file, prefix, answer);
        // Another instance that took the new file in the moment since the write keeps it.
        if (judged == Judged::FREE && !write_identity(identity, *file, prefix)) identity.clear();
        if (const fs::path unused = swap_identity(doc.string(), identity); !unused.empty()) remove_own_identity(unused);
        if (!identity.empty() && identity != entry->identity) LOG.info(prefix + "lock by identity now at " + q(identity));
    } catch (...) {
        // Following never fails for its caller: the lock beside the file stays.
    }
}

void release(const fs::path& filepath) {
    try {
        const fs::path doc = detail::document_file(detail::normalize(filepath));
        std::optional<Held> entry;
        {
            // Judged and removed as acquire judges it, one instance at a time.
            std::optional<platform::FolderLock> identity_guard;
            if (std::optional<Held> e = find_held(doc.string()); e && !e->identity.empty()) {
                identity_guard.emplace(e->identity.parent_path());
            }
            // The lock by identity the document holds, whatever the file's identity is now; it
            // goes with the last name of the file this process holds.
            fs::path unused_identity;
            entry = forget(doc.string(), unused_identity);
            if (!unused_identity.empty()) remove_own_identity(unused_identity);
        }
        const fs::path lock = entry ? fs::path(entry->lock) : detail::lock_path(doc);
        if (!is_regular(lock)) return;
        const std::string prefix = "release(" + q(doc) + "): ";
        try {
            if (detail::is_this_process(detail::read_lock(lock))) {
                detail::silent_remove(lock);
                LOG.info(prefix + "lock removed");
            } else {
                LOG.debug(prefix + "lock belongs to another pid" + std::string(DASH) + "leaving it");
            }
        } catch (const std::exception& e) {
            LOG.warning(prefix + common::error_text(e));
        }
    } catch (...) {
        // Releasing never fails for its caller.
    }
}

void release_all() {
    std::vector<std::string> docs;
    {
        std::lock_guard<std::mutex> guard(g_held_mutex);
        for (const auto& entry : g_held) docs.push_back(entry.doc);
    }
    for (const auto& doc : docs) release(doc);
    LOG.info("release_all(): all locks released");
}

std::optional<std::string> who_has(const fs::path& filepath) {
    try {
        const fs::path lock = detail::lock_path(detail::document_file(detail::normalize(filepath)));
        if (!is_regular(lock)) return std::nullopt;
        const detail::Owner record = detail::read_lock(lock);
        const detail::Judgement holder = detail::judge(record, lock);
        switch (holder.verdict) {
            case detail::Judgement::Verdict::STALE:
                return std::nullopt;
            case detail::Judgement::Verdict::ELSEWHERE:
                return "PID " + decimal(record.pid) + " on " +
                       (holder.host ? "the computer \"" + *holder.host + "\"" : std::string("another computer"));
            case detail::Judgement::Verdict::SANDBOX:
                return "PID " + decimal(record.pid) + " in a sandbox";
            case detail::Judgement::Verdict::OUTSIDE:
                return "PID " + decimal(record.pid) + " outside this sandbox";
            default:
                return "PID " + decimal(holder.pid);
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace pidlock
