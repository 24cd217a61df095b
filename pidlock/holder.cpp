// Who holds a lock: the record a lock keeps of its process, and the judgement of that record. A
// lock is taken over only on proof that its holder is gone; a holder this program cannot see (on
// another computer, in a sandbox it cannot look into) keeps the file shut.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "pidlock/detail.hpp"
#include "platform/platform.hpp"
#include "platform/temporary_names.hpp"

namespace fs = std::filesystem;

namespace pidlock::detail {

namespace {

using Clock = std::chrono::system_clock;
using Verdict = Judgement::Verdict;

// A process start time is good to a clock tick and a file time to a few milliseconds; only a
// difference this large counts.
constexpr std::chrono::seconds CLOCK_SLACK{2};

constexpr std::string_view PROBE_SUFFIX = ".probe";

std::string decimal(long long n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, res.ptr);
}

Clock::time_point to_time(const struct timespec& t) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// When a file was last changed (written, renamed, given other rights): a time no program can set.
std::optional<Clock::time_point> changed_at(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return to_time(st.st_ctim);
}

// Whether the wall clock was set since this process first looked: a file's change time and a
// process start worked out from the boot are then on two clocks, and their order proves nothing.
bool wall_clock_stepped() {
    static const Clock::time_point first = platform::boot_time();
    const Clock::duration moved = platform::boot_time() - first;
    return moved > CLOCK_SLACK || moved < -CLOCK_SLACK;
}

// The change time of a file made in `folder` now. An unnamed file leaves nothing whenever the
// process is stopped; where the folder makes none, a file of random name, removed at once, and
// left ones of killed processes removed once a run.
std::optional<Clock::time_point> stamped_now(const fs::path& lock_file) {
    const fs::path folder = lock_file.parent_path();
    const char* at = folder.empty() ? "." : folder.c_str();
    struct stat st {};
    int fd = ::open(at, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        const bool ok = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (!ok) return std::nullopt;
        return to_time(st.st_ctim);
    }
    platform::tempnames::remove_stale_temporaries(lock_file, PROBE_SUFFIX);
    fs::path made;
    fd = platform::tempnames::create_temporary(folder, lock_file, PROBE_SUFFIX, 0600, made);
    if (fd < 0) return std::nullopt;
    const bool ok = ::fstat(fd, &st) == 0;
    ::unlink(made.c_str());
    ::close(fd);
    if (!ok) return std::nullopt;
    return to_time(st.st_ctim);
}

// How far the clock of the file system holding `lock_file` runs behind this machine's (a shared
// drive stamps files with its server's time), read from a file made beside it now. Nothing when
// no file can be made there.
std::optional<Clock::duration> clock_lag(const fs::path& lock_file) {
    const std::optional<Clock::time_point> stamped = stamped_now(lock_file);
    const Clock::time_point now = Clock::now();
    if (!stamped) return std::nullopt;
    return now - *stamped;
}

// Whether `lock_file` was last changed before this computer last started, on this machine's
// clock; false whenever that cannot be told.
bool changed_before_boot(const fs::path& lock_file) {
    const std::optional<Clock::time_point> changed = changed_at(lock_file);
    if (!changed || wall_clock_stepped()) return false;
    const Clock::time_point boot = platform::boot_time();
    if (*changed + CLOCK_SLACK >= boot) return false;
    const std::optional<Clock::duration> lag = clock_lag(lock_file);
    return lag && *changed + *lag + CLOCK_SLACK < boot && !wall_clock_stepped();
}

constexpr const char* NOT_TOLD = "The lock does not tell its process.";

template <typename T>
std::optional<T> whole(const common::Json& record, const char* key) {
    return member<T>(record, key, NOT_TOLD);
}
std::optional<std::string> text(const common::Json& record, const char* key) {
    return member<std::string>(record, key, NOT_TOLD);
}

Judgement stale(std::string because) { return Judgement{Verdict::STALE, 0, std::nullopt, std::move(because), {}}; }

Judgement holder(Verdict verdict, long long pid, std::optional<std::string> host = std::nullopt) {
    return Judgement{verdict, pid, std::move(host), {}, {}};
}

// A process of this namespace that runs with the lock's id, named as the system shows it.
Judgement runs(long long pid) {
    Judgement j = holder(Verdict::RUNS, pid);
    j.name = platform::process_name(pid);
    return j;
}

// A record that tells no boot or pid namespace: its id is looked for among this namespace's
// processes, and only a process that started after the lock was written is not its writer. Where
// this process cannot see every process, the writer may be one it cannot see under that id.
Judgement judge_by_id(const Owner& r, const fs::path& lock_file) {
    if (r.pid <= 0) return stale("dead pid=" + decimal(r.pid));
    if (!platform::sees_every_process()) {
        if (r.pid != platform::current_pid() && pid_alive(r.pid) && platform::proc_is_own()) return runs(r.pid);
        return holder(Verdict::UNCHECKED, r.pid);
    }
    if (started_after(r.pid, lock_file)) return stale("reused pid=" + decimal(r.pid));
    if (r.pid == platform::current_pid()) return holder(Verdict::THIS_PROCESS, r.pid);
    if (pid_alive(r.pid)) return runs(r.pid);
    return stale("dead pid=" + decimal(r.pid));
}

// A record of this boot of this computer.
Judgement judge_this_boot(const Owner& r, const fs::path& lock_file) {
    const std::optional<unsigned long long> ns = platform::pid_namespace();
    if (!r.pid_namespace || !ns) return judge_by_id(r, lock_file);
    if (*r.pid_namespace == *ns) {
        if (is_this_process(r)) return holder(Verdict::THIS_PROCESS, r.pid);
        // A signal tells of this namespace's ids whatever /proc shows.
        if (!pid_alive(r.pid)) return stale("dead pid=" + decimal(r.pid));
        // Where /proc is another namespace's, /proc/<id> is not this process's process of that id.
        if (!platform::proc_is_own()) return holder(Verdict::UNCHECKED, r.pid);
        if (!r.start) return judge_by_id(r, lock_file);
        if (platform::process_start_ticks(r.pid) != r.start) return stale("reused pid=" + decimal(r.pid));
        return holder(Verdict::HERE, r.pid);
    }
    // A process of another pid namespace (a sandbox), looked for by its id there and its start. A
    // holder that could not read its own start (its /proc was not its namespace's) is looked for by
    // its id alone, and no clock makes it another process.
    const platform::InNamespace found = platform::find_in_pid_namespace(*r.pid_namespace, r.pid, r.start);
    switch (found.found) {
        case platform::InNamespace::Found::YES:
            if (r.start) return holder(Verdict::HERE, found.pid);
            if (r.own_proc && started_after(found.pid, lock_file)) return stale("reused pid=" + decimal(r.pid));
            return runs(found.pid);
        case platform::InNamespace::Found::NO:
            return stale("pid=" + decimal(r.pid) + " of a pid namespace where it no longer runs");
        case platform::InNamespace::Found::UNSEEN:
            break;
    }
    if (*r.pid_namespace == platform::INITIAL_PID_NAMESPACE) return holder(Verdict::OUTSIDE, r.pid);
    return holder(Verdict::SANDBOX, r.pid);
}

}  // namespace

bool started_after(long long pid, const fs::path& lock_file) {
    if (wall_clock_stepped()) return false;
    const std::optional<Clock::time_point> started = platform::process_start_time(pid);
    const std::optional<Clock::time_point> changed = changed_at(lock_file);
    if (!started || !changed || *started <= *changed + CLOCK_SLACK) return false;
    // The file's time is the file system's: on a drive whose clock runs behind, a live owner
    // would look younger than its lock. Judged again on this machine's clock.
    const std::optional<Clock::duration> lag = clock_lag(lock_file);
    return lag && *started > *changed + *lag + CLOCK_SLACK && !wall_clock_stepped();
}

Owner owner_of(long long pid) {
    Owner o;
    o.pid = pid;
    if (pid == platform::current_pid()) {
        // Read through /proc/self, which is this process in any namespace; where /proc is not this
        // namespace's, the start is left untold, so that no one outside takes it for proof.
        o.own_proc = platform::proc_is_own();
        if (o.own_proc) o.start = platform::own_start_ticks();
    } else {
        o.start = platform::process_start_ticks(pid);
    }
    o.boot = platform::boot_id();
    o.pid_namespace = platform::pid_namespace();
    o.host = platform::host_name();
    o.machine = platform::machine_id();
    return o;
}

bool is_this_process(const Owner& o) {
    if (o.pid != platform::current_pid()) return false;
    const Owner self = owner_of(o.pid);
    return (!o.start || o.start == self.start || (!self.own_proc && o.start == platform::own_start_ticks())) &&
           (!o.boot || o.boot == self.boot) && (!o.pid_namespace || o.pid_namespace == self.pid_namespace);
}

Judgement judge(const Owner& r, const fs::path& lock_file) {
    const std::optional<std::string> boot = platform::boot_id();
    // A boot's id is drawn at random: the same one is this very boot of this computer.
    if (r.boot && boot && *r.boot == *boot) return judge_this_boot(r, lock_file);
    const std::optional<std::string> machine = platform::machine_id();
    const std::optional<std::string> host = platform::host_name();
    // A name that is this computer's too tells the user nothing.
    std::optional<std::string> named = r.host && r.host != host ? r.host : std::nullopt;
    if (r.machine && machine && *r.machine != *machine) return holder(Verdict::ELSEWHERE, r.pid, r.host);
    if (r.boot && boot) {
        // Another boot of a computer with this identity and name: this one before it last started,
        // only where the lock was last changed before that; else one of the computers copied
        // from one image.
        if (r.machine && machine && (!r.host || r.host == host) && changed_before_boot(lock_file)) {
            return stale("pid=" + decimal(r.pid) + " of an earlier boot");
        }
        return holder(Verdict::ELSEWHERE, r.pid, named);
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
    if (!owner.own_proc) j["own_proc"] = false;
    return common::dump_json(j);
}

void read_told(const common::Json& record, Owner& owner) {
    owner.start = whole<long long>(record, "start");
    owner.boot = text(record, "boot");
    owner.pid_namespace = whole<unsigned long long>(record, "pid_namespace");
    owner.host = text(record, "host");
    owner.machine = text(record, "machine");
    owner.own_proc = true;
    if (auto it = record.find("own_proc"); it != record.end() && !it->is_null()) {
        if (!it->is_boolean()) throw common::TypeError(NOT_TOLD);
        owner.own_proc = it->get<bool>();
    }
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
