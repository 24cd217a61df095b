#include "pidlock/pidlock.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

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
// A lock file holds a few bytes; anything large is not one.
constexpr std::size_t MAX_LOCK_BYTES = 64 * 1024;

// A process start time is good to about a second and a file time to a few milliseconds; only a
// start this much later than the lock file's time counts as a later process.
constexpr std::chrono::seconds CLOCK_SLACK{2};

using Clock = std::chrono::system_clock;

// Locks this process created: document path -> lock file, in creation order.
std::mutex g_held_mutex;
fs::path g_identity_folder;
std::vector<std::pair<std::string, std::string>> g_held;

std::string decimal(long long n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, res.ptr);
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

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

void remember(const std::string& doc, const std::string& lock) {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    for (auto& entry : g_held) {
        if (entry.first == doc) {
            entry.second = lock;
            return;
        }
    }
    g_held.emplace_back(doc, lock);
}

std::optional<std::string> forget(const std::string& doc) {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    for (auto it = g_held.begin(); it != g_held.end(); ++it) {
        if (it->first == doc) {
            std::string lock = std::move(it->second);
            g_held.erase(it);
            return lock;
        }
    }
    return std::nullopt;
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
            std::string sentence = "\"" + name.string() +
                                   "\" is already open in another instance of Kalvoro VUV Checklist (PID " +
                                   decimal(n) + ").";
            LOG.warning(prefix + "LOCKED by pid=" + decimal(n));
            return AcquireAnswer{std::string(LockResult::LOCKED), std::move(sentence)};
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

fs::path identity_folder() {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    return g_identity_folder;
}

// The lock of the document `doc` by its identity; nothing where no folder is set or the document
// is not there.
std::optional<fs::path> identity_lock(const fs::path& doc) {
    const fs::path folder = identity_folder();
    struct ::stat st {};
    if (folder.empty() || ::stat(doc.c_str(), &st) != 0) return std::nullopt;
    return folder / (decimal(static_cast<long long>(st.st_dev)) + "-" + decimal(static_cast<long long>(st.st_ino)) + ".lock");
}

// Whether this process holds another name of the file `doc` than `doc` itself.
bool held_by_another_name(const fs::path& doc) {
    for (const auto& [held_doc, lock] : detail::held()) {
        std::error_code ec;
        if (held_doc != doc.string() && fs::equivalent(held_doc, doc, ec) && !ec) return true;
    }
    return false;
}

}  // namespace

void set_identity_folder(const fs::path& folder) {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    g_identity_folder = folder;
}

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
    common::Json data = common::parse_json(platform::read_file(lock_file, MAX_LOCK_BYTES));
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
    return g_held;
}

}  // namespace detail

AcquireAnswer acquire(const fs::path& filepath) {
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
        const std::optional<fs::path> by_identity = identity_lock(doc);
        std::optional<platform::FolderLock> identity_guard;
        if (by_identity) {
            std::error_code ec;
            fs::create_directories(by_identity->parent_path(), ec);
            identity_guard.emplace(by_identity->parent_path());
            if (auto answer = judge(given.filename(), *by_identity, prefix);
                answer && answer->first == LockResult::LOCKED) {
                return *answer;
            }
        }
        try {
            platform::create_exclusive(lock, detail::lock_content(platform::current_pid()));
        } catch (const std::exception& e) {
            std::string text = common::error_text(e);
            LOG.error(prefix + "could not write lock" + std::string(DASH) + text);
            return {std::string(LockResult::ERROR), std::move(text)};
        }
        if (by_identity && !is_regular(*by_identity)) {
            // Best effort, as the lock beside it is: a folder that takes no file locks by name only.
            try {
                platform::create_exclusive(*by_identity, detail::lock_content(platform::current_pid()));
            } catch (const std::exception& e) {
                LOG.warning(prefix + "could not write the lock by identity" + std::string(DASH) + common::error_text(e));
            }
        }
        remember(doc.string(), lock.string());
        LOG.info(prefix + "lock created at " + q(lock));
        return {std::string(LockResult::OK), std::nullopt};
    } catch (const std::exception& e) {
        return {std::string(LockResult::ERROR), common::error_text(e)};
    }
}

void release(const fs::path& filepath) {
    try {
        const fs::path doc = detail::document_file(detail::normalize(filepath));
        const fs::path lock = forget(doc.string()).value_or(detail::lock_path(doc).string());
        // The lock by identity goes with the last name of the file this process holds.
        if (const std::optional<fs::path> by_identity = identity_lock(doc); by_identity && !held_by_another_name(doc)) {
            try {
                if (is_regular(*by_identity) && detail::read_lock_pid(*by_identity) == platform::current_pid()) {
                    detail::silent_remove(*by_identity);
                }
            } catch (const std::exception&) {
            }
        }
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
        for (const auto& entry : g_held) docs.push_back(entry.first);
    }
    for (const auto& doc : docs) release(doc);
    LOG.info("release_all(): all locks released");
}

std::optional<std::string> who_has(const fs::path& filepath) {
    try {
        const fs::path lock = detail::lock_path(detail::document_file(detail::normalize(filepath)));
        if (!is_regular(lock)) return std::nullopt;
        long long n = detail::read_lock_pid(lock);
        if (detail::pid_alive(n) && !detail::started_after(n, lock)) return "PID " + decimal(n);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace pidlock
