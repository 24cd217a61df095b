// Who holds a lock: the record a lock keeps of its process, and the judgement of that record. A
// lock is taken over only on proof that its holder is gone; a holder this program cannot see (on
// another computer, in a sandbox it cannot look into) keeps the file shut.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>

#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "pidlock/detail.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace pidlock::detail {

namespace {

using Clock = std::chrono::system_clock;
using Verdict = Judgement::Verdict;

// A process start time is good to about a second and a file time to a few milliseconds; only a
// start this much later than the lock file's time counts as a later process.
constexpr std::chrono::seconds CLOCK_SLACK{2};

std::string decimal(long long n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, res.ptr);
}

// When a file was last changed (written, renamed, given other rights): a time no program can set.
std::optional<Clock::time_point> changed_at(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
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
    const std::optional<Clock::time_point> stamped = changed_at(probe);
    silent_remove(probe);
    if (!stamped) return std::nullopt;
    return now - *stamped;
}

constexpr const char* NOT_TOLD = "The lock does not tell its process.";

template <typename T>
std::optional<T> whole(const common::Json& record, const char* key) {
    return member<T>(record, key, NOT_TOLD);
}
std::optional<std::string> text(const common::Json& record, const char* key) {
    return member<std::string>(record, key, NOT_TOLD);
}

Judgement stale(std::string because) { return Judgement{Verdict::STALE, 0, std::nullopt, std::move(because)}; }

Judgement live(long long pid) {
    return Judgement{pid == platform::current_pid() ? Verdict::THIS_PROCESS : Verdict::HERE, pid, std::nullopt, {}};
}

// A record that tells no boot or pid namespace: its id is looked for among this namespace's
// processes, and only a process that started after the lock was written is not its writer.
Judgement judge_by_id(const Owner& r, const fs::path& lock_file) {
    if (started_after(r.pid, lock_file)) return stale("reused pid=" + decimal(r.pid));
    if (r.pid == platform::current_pid() || pid_alive(r.pid)) return live(r.pid);
    return stale("dead pid=" + decimal(r.pid));
}

// A record of this boot of this computer.
Judgement judge_this_boot(const Owner& r, const fs::path& lock_file) {
    const std::optional<unsigned long long> ns = platform::pid_namespace();
    if (!r.pid_namespace || !ns) return judge_by_id(r, lock_file);
    if (*r.pid_namespace == *ns) {
        if (!r.start) return judge_by_id(r, lock_file);
        if (!pid_alive(r.pid)) return stale("dead pid=" + decimal(r.pid));
        if (platform::process_start_ticks(r.pid) != r.start) return stale("reused pid=" + decimal(r.pid));
        return live(r.pid);
    }
    // A process of another pid namespace (a sandbox), looked for by its id there and its start.
    const platform::InNamespace found = platform::find_in_pid_namespace(*r.pid_namespace, r.pid, r.start);
    switch (found.found) {
        case platform::InNamespace::Found::YES:
            if (!r.start && started_after(found.pid, lock_file)) return stale("reused pid=" + decimal(r.pid));
            return live(found.pid);
        case platform::InNamespace::Found::NO:
            return stale("pid=" + decimal(r.pid) + " of a pid namespace where it no longer runs");
        case platform::InNamespace::Found::UNSEEN:
            break;
    }
    return Judgement{Verdict::SANDBOX, r.pid, std::nullopt, {}};
}

}  // namespace

bool started_after(long long pid, const fs::path& lock_file) {
    const std::optional<Clock::time_point> started = platform::process_start_time(pid);
    const std::optional<Clock::time_point> changed = changed_at(lock_file);
    if (!started || !changed || *started <= *changed + CLOCK_SLACK) return false;
    // The file's time is the file system's: on a drive whose clock runs behind, a live owner
    // would look younger than its lock. Judged again on this machine's clock.
    const std::optional<Clock::duration> lag = clock_lag(lock_file);
    return lag && *started > *changed + *lag + CLOCK_SLACK;
}

Owner owner_of(long long pid) {
    Owner o;
    o.pid = pid;
    o.start = platform::process_start_ticks(pid);
    o.boot = platform::boot_id();
    o.pid_namespace = platform::pid_namespace();
    o.host = platform::host_name();
    o.machine = platform::machine_id();
    return o;
}

bool is_this_process(const Owner& o) {
    if (o.pid != platform::current_pid()) return false;
    const Owner self = owner_of(o.pid);
    return (!o.start || o.start == self.start) && (!o.boot || o.boot == self.boot) &&
           (!o.pid_namespace || o.pid_namespace == self.pid_namespace);
}

Judgement judge(const Owner& r, const fs::path& lock_file) {
    const std::optional<std::string> boot = platform::boot_id();
    // A boot's id is drawn at random: the same one is this very boot of this computer.
    if (r.boot && boot && *r.boot == *boot) return judge_this_boot(r, lock_file);
    const std::optional<std::string> machine = platform::machine_id();
    if (r.machine && machine && *r.machine != *machine) return Judgement{Verdict::ELSEWHERE, r.pid, r.host, {}};
    if (r.boot && boot) {
        // This computer, booted since. Computers copied from one image may share an identity; their
        // names tell them apart.
        if (r.machine && machine && (!r.host || r.host == platform::host_name())) {
            return stale("pid=" + decimal(r.pid) + " of an earlier boot");
        }
        return Judgement{Verdict::ELSEWHERE, r.pid, r.host, {}};
    }
    return judge_by_id(r, lock_file);
}

std::string lock_content(const Owner& owner) {
    common::Json j = common::Json::object();
    j["pid"] = owner.pid;
    if (owner.host) j["host"] = *owner.host;
    if (owner.machine) j["machine"] = *owner.machine;
    if (owner.boot) j["boot"] = *owner.boot;
    if (owner.pid_namespace) j["pid_namespace"] = *owner.pid_namespace;
    if (owner.start) j["start"] = *owner.start;
    return common::dump_json(j);
}

void read_told(const common::Json& record, Owner& owner) {
    owner.start = whole<long long>(record, "start");
    owner.boot = text(record, "boot");
    owner.pid_namespace = whole<unsigned long long>(record, "pid_namespace");
    owner.host = text(record, "host");
    owner.machine = text(record, "machine");
}

Owner read_lock(const fs::path& lock_file) {
    common::Json data = common::parse_json(read_lock_text(lock_file));
    if (!data.is_object()) throw common::TypeError("The lock file does not hold a JSON object.");
    Owner owner;
    auto it = data.find("pid");
    if (it != data.end()) {
        const common::Json& pid = *it;
        if (pid.is_number_integer() && !pid.is_number_unsigned()) {
            owner.pid = pid.get<long long>();
        } else if (pid.is_number_unsigned()) {
            auto u = pid.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(INT64_MAX)) throw common::ValueError("The process id is too large.");
            owner.pid = static_cast<long long>(u);
        } else if (pid.is_number_float()) {
            double d = std::trunc(pid.get<double>());
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw common::ValueError("The process id is out of range.");
            owner.pid = static_cast<long long>(d);
        } else if (pid.is_string()) {
            auto n = common::parse_int(pid.get<std::string>());
            if (!n) throw common::ValueError("The process id is not a whole number.");
            owner.pid = *n;
        } else {
            throw common::TypeError("The process id is not a number.");
        }
    }
    read_told(data, owner);
    return owner;
}

}  // namespace pidlock::detail
