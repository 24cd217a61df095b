#include "pidlock/pidlock.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/numbers.hpp"
#include "pidlock/detail.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace pidlock {

namespace {

const common::Logger LOG("pidlock");

constexpr std::string_view DASH = " \u2014 ";

// A process start time is good to about a second and a file time to a few milliseconds; only a
// start this much later than the lock file's time counts as a later process.
constexpr std::chrono::seconds CLOCK_SLACK{2};

using Clock = std::chrono::system_clock;

// The file names of this program's executables: the window program and the driver. A lock beside
// a file written by either keeps the file from the other.
constexpr std::string_view PROGRAM_FILES[] = {"kalvoro-vuv", "kalvoro-bridge-driver"};

// The kernel keeps a command name of at most this many bytes.
constexpr std::size_t COMMAND_NAME_BYTES = 15;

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

std::optional<Clock::time_point> written_at(const fs::path& p) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(t));
}

// How far the clock of the file system holding `lock_file` runs behind this machine's (a shared
// drive stamps files with its server's time), read from a file made beside it now. Nothing when
// no file can be made there.
std::optional<Clock::duration> clock_lag(const fs::path& lock_file) {
    static std::atomic<unsigned> serial{0};
    fs::path probe = lock_file;
    probe += "." + decimal(platform::current_pid()) + "-" + decimal(serial++) + ".probe";
    try {
        platform::create_exclusive(probe, "");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Clock::time_point now = Clock::now();
    const std::optional<Clock::time_point> stamped = written_at(probe);
    detail::silent_remove(probe);
    if (!stamped) return std::nullopt;
    return now - *stamped;
}

// Whether a process of these names runs the program whose executable is called `file`.
bool runs_program(const platform::ProcessNames& names, std::string_view file) {
    if (file.empty()) return false;
    return names.executable == file || names.argument == file ||
           (!names.command.empty() && names.command == file.substr(0, COMMAND_NAME_BYTES));
}

// The name this process's executable has; empty when it cannot be told.
const std::string& own_file() {
    static const std::string name = [] {
        const std::optional<platform::ProcessNames> own = platform::process_names(platform::current_pid());
        return own ? own->executable : std::string();
    }();
    return name;
}

// The name a log line gives a process: the first of its names that could be read.
std::string shown_name(long long pid) {
    const std::optional<platform::ProcessNames> names = platform::process_names(pid);
    if (!names) return "?";
    for (const std::string* n : {&names->executable, &names->argument, &names->command}) {
        if (!n->empty()) return *n;
    }
    return "?";
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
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

// The sentence of a document open in another instance, and its log line.
AcquireAnswer locked_by(const fs::path& name, long long n, const std::string& prefix) {
    std::string sentence = "\"" + name.string() +
                           "\" is already open in another instance of Kalvoro VUV Checklist (PID " + decimal(n) +
                           ").";
    LOG.warning(prefix + "LOCKED by pid=" + decimal(n));
    return AcquireAnswer{std::string(LockResult::LOCKED), std::move(sentence)};
}

// Step 2 of acquire: the answer when an existing lock file decides it, else nothing (no lock
// file, or a stale one that has been removed).
std::optional<AcquireAnswer> judge(const fs::path& name, const fs::path& lock, const std::string& prefix) {
    if (!is_regular(lock)) return std::nullopt;
    try {
        long long n = detail::read_lock_pid(lock);
        if (detail::started_after(n, lock)) {
            LOG.info(prefix + "stale lock from reused pid=" + decimal(n) + std::string(DASH) + "removing");
        } else if (n == platform::current_pid()) {
            LOG.debug(prefix + "already held by us" + std::string(DASH) + "OK");
            return AcquireAnswer{std::string(LockResult::OK), std::nullopt};
        } else if (detail::pid_alive(n)) {
            if (detail::may_be_instance(n)) return locked_by(name, n, prefix);
            // Its number is another program's: the writer has ended (a lock copied from another
            // computer, or left before a restart).
            LOG.info(prefix + "stale lock from pid=" + decimal(n) + " of another program (" +
                     common::quoted(shown_name(n)) + ")" + std::string(DASH) + "removing");
        } else {
            LOG.info(prefix + "stale lock from dead pid=" + decimal(n) + std::string(DASH) + "removing");
        }
    } catch (const std::exception& e) {
        LOG.warning(prefix + "could not read lock file" + std::string(DASH) + common::error_text(e) +
                    std::string(DASH) + "treating as stale");
    }
    detail::silent_remove(lock);
    return std::nullopt;
}

// Judges the lock by identity of `file` at `identity`. Only another instance that runs and made
// it for this very file keeps the file closed: a lock that cannot prove its process and its file
// never does. A lock of another file is removed only where that file cannot still be there, so a
// live instance keeps the lock of a file on a copy of this file system mounted beside it, or of a
// file of another name where the file system tells files apart by nothing else.
Judged judge_identity(const fs::path& name, const fs::path& identity, const detail::FileIdentity& file,
                      const std::string& prefix, AcquireAnswer& answer) {
    if (!is_regular(identity)) return Judged::FREE;
    try {
        const auto [owner, made_for] = detail::read_identity_lock(identity);
        if (detail::lock_is_for(made_for, file)) {
            if (detail::is_this_process(owner)) return Judged::OURS;
            if (detail::runs(owner)) {
                answer = locked_by(name, owner.pid, prefix);
                return Judged::LOCKED;
            }
        } else if (detail::runs(owner) && detail::may_be_another_file(made_for, file)) {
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
        platform::create_exclusive(identity,
                                   detail::identity_content(detail::owner_of(platform::current_pid()), file));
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

bool may_be_instance(long long pid) {
    if (pid == platform::current_pid()) return true;
    const std::optional<platform::ProcessNames> names = platform::process_names(pid);
    if (!names) return true;
    for (std::string_view file : PROGRAM_FILES) {
        if (runs_program(*names, file)) return true;
    }
    return runs_program(*names, own_file());
}

bool started_after(long long pid, const fs::path& lock_file) {
    const std::optional<Clock::time_point> started = platform::process_start_time(pid);
    const std::optional<Clock::time_point> written = written_at(lock_file);
    if (!started || !written || *started <= *written + CLOCK_SLACK) return false;
    // The file's time is the file system's: on a drive whose clock runs behind, a live owner
    // would look younger than its lock. Judged again on this machine's clock.
    const std::optional<Clock::duration> lag = clock_lag(lock_file);
    return lag && *started > *written + *lag + CLOCK_SLACK;
}

void silent_remove(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::string lock_content(long long pid) { return "{\"pid\": " + decimal(pid) + "}"; }

long long read_lock_pid(const fs::path& lock_file) {
    common::Json data = common::parse_json(read_lock_text(lock_file));
    if (!data.is_object()) throw common::TypeError("The lock file does not hold a JSON object.");
    auto it = data.find("pid");
    if (it == data.end()) return 0;
    const common::Json& pid = *it;
    if (pid.is_number_integer() && !pid.is_number_unsigned()) return pid.get<long long>();
    if (pid.is_number_unsigned()) {
        auto u = pid.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(INT64_MAX)) throw common::ValueError("The process id is too large.");
        return static_cast<long long>(u);
    }
    if (pid.is_number_float()) {
        double d = std::trunc(pid.get<double>());
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw common::ValueError("The process id is out of range.");
        return static_cast<long long>(d);
    }
    if (pid.is_string()) {
        if (auto n = common::parse_int(pid.get<std::string>())) return *n;
        throw common::ValueError("The process id is not a whole number.");
    }
    throw common::TypeError("The process id is not a number.");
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
    try {
        const fs::path doc = detail::document_file(given);
        const fs::path lock = detail::lock_path(doc);
        const std::string prefix = "acquire(" + q(doc) + "): ";
        // Instances judge and replace the lock files of one folder one at a time, so of several
        // that find the same stale lock only one takes it over.
        platform::FolderLock guard(doc.parent_path());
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
            AcquireAnswer answer;
            std::tie(judged, identity) = judge_names(given.filename(), identity_folder, *file, prefix, answer);
            if (judged == Judged::LOCKED) return answer;
        }
        try {
            platform::create_exclusive(lock, detail::lock_content(platform::current_pid()));
        } catch (const std::exception& e) {
            std::string text = common::error_text(e);
            LOG.error(prefix + "could not write lock" + std::string(DASH) + text);
            return {std::string(LockResult::ERROR), std::move(text)};
        }
        if (judged == Judged::FREE && !write_identity(identity, *file, prefix)) identity.clear();
        remember(Held{doc.string(), lock.string(), identity_folder, identity});
        LOG.info(prefix + "lock created at " + q(lock));
        return {std::string(LockResult::OK), std::nullopt};
    } catch (const std::exception& e) {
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
            if (detail::read_lock_pid(lock) == platform::current_pid()) {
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
        long long n = detail::read_lock_pid(lock);
        if (detail::pid_alive(n) && !detail::started_after(n, lock) && detail::may_be_instance(n)) {
            return "PID " + decimal(n);
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace pidlock
