// The lock file beside a document: who holds it and where, never seen half-written or unlocked.
#include <cerrno>
#include <system_error>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "pidlock/detail.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "platform/temporary_names.hpp"

namespace pidlock::detail {

namespace {

// A lock file holds a few bytes; anything larger is not one.
constexpr std::size_t MAX_LOCK_BYTES = 4096;
[[maybe_unused]] const bool g_judge_set = (platform::tempnames::set_stale_lock_judge(&stale_lock_file), true);

// Whether its pid is another running instance of this program here: a process of this kernel and pid namespace, not
// ended, whose program has this one's name, or whose program cannot be seen.
bool names_an_instance(const Record& r) {
    if (r.pid == platform::current_pid() || !names_a_process_here(r)) return false;
    const std::optional<std::string> program = platform::program_of(r.pid);
    return !program || program == platform::program_of(platform::current_pid());
}

}  // namespace

std::string lock_content(const Record& r) {
    common::Json j = common::Json::object();
    j["pid"] = r.pid;
    if (r.host) j["host"] = *r.host;
    if (r.kernel) j["kernel"] = *r.kernel;
    if (r.pid_namespace) j["pid_namespace"] = *r.pid_namespace;
    return common::dump_json(j);
}

std::string lock_content(long long pid, const std::optional<std::string>& host) {
    return lock_content({pid, host, platform::kernel_id(), platform::pid_namespace()});
}

Record read_record(int fd) {
    const std::optional<std::string> text = platform::fileio::read_all(fd, MAX_LOCK_BYTES);
    if (!text && errno == EFBIG) throw common::ValueError("The lock file is too large.");
    if (!text) throw std::system_error(errno, std::generic_category());
    const common::Json j = common::parse_json(*text);
    const auto pid = j.is_object() ? j.find("pid") : j.end();
    if (!j.is_object() || pid == j.end() || !pid->is_number_integer() || pid->get<long long>() <= 0) {
        throw common::ValueError("The lock file names no process.");
    }
    Record r{pid->get<long long>(), {}, {}, {}};
    for (const auto& [key, value] : j.items()) {
        const bool named = key == "host" || key == "kernel", number = key == "pid_namespace";
        if ((named && !value.is_string()) || (number && !value.is_number_unsigned())) {
            throw common::ValueError("The lock file names no computer.");
        }
        if (named) (key == "host" ? r.host : r.kernel) = value.get<std::string>();
        if (number) r.pid_namespace = value.get<unsigned long long>();
    }
    return r;
}

bool of_this_computer(const Record& r) {
    return (r.kernel && r.kernel == platform::kernel_id()) || (r.host && r.host == platform::host_name());
}

bool names_a_process_here(const Record& r) {
    return r.kernel && r.kernel == platform::kernel_id() && r.pid_namespace &&
           r.pid_namespace == platform::pid_namespace() && platform::process_alive(r.pid);
}

bool stale(const Record& r, bool local) {
    // An old one names no computer: its process, unless it is this one.
    if (!r.host && !r.kernel) return r.pid == platform::current_pid() || !platform::process_alive(r.pid);
    return !names_an_instance(r) && (local || of_this_computer(r) || (!r.host && !platform::process_alive(r.pid)));
}

bool stale_lock_file(int fd) noexcept {
    try {
        return stale(read_record(fd), platform::on_local_disk(fd));
    } catch (...) {
        return false;
    }
}

}  // namespace pidlock::detail
