// The lock by identity: which process holds it, and which file it was made for. Both are told
// so that no other process and no other file can pass for them: a process id is reused after
// its process ends, starts again at each boot and names another process in another pid
// namespace; an inode number is given again to a file made after one was removed.
#include <charconv>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "pidlock/detail.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace pidlock::detail {

namespace {

// A lock file holds a few bytes; anything large is not one.
constexpr std::size_t MAX_LOCK_BYTES = 64 * 1024;

template <typename T>
std::optional<T> whole(const common::Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_integer()) throw common::TypeError("The lock does not name its process and its file.");
    return it->get<T>();
}

template <typename T>
common::Json or_null(const std::optional<T>& v) {
    return v ? common::Json(*v) : common::Json(nullptr);
}

// The generation number of a file whose birth time the system does not keep. Opened without
// waiting and only when it is a regular file, so a pipe or a device is never read.
std::optional<unsigned long long> generation(const fs::path& doc) {
    const int fd = ::open(doc.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct ::stat st {};
    const std::int64_t gen = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? platform::generation(fd) : -1;
    ::close(fd);
    if (gen < 0) return std::nullopt;
    return static_cast<unsigned long long>(gen);
}

}  // namespace

std::string read_lock_text(const fs::path& lock_file) {
    // Lock files are made whole by one exclusive creation, never written in place, so there is
    // no copy of an interrupted write to look for.
    std::string text = platform::read_file_head(lock_file, MAX_LOCK_BYTES + 1);
    if (text.size() > MAX_LOCK_BYTES) throw common::ValueError("That file is too large.");
    return text;
}

Owner owner_of(long long pid) {
    return Owner{pid, platform::process_start_ticks(pid), platform::boot_id(), platform::pid_namespace()};
}

bool is_this_process(const Owner& o) { return o == owner_of(platform::current_pid()); }

bool runs(const Owner& o) {
    // A record that cannot tell its process from another proves nothing.
    if (!o.start || !o.boot || !o.pid_namespace) return false;
    if (o.boot != platform::boot_id() || o.pid_namespace != platform::pid_namespace()) return false;
    if (!pid_alive(o.pid)) return false;
    return platform::process_start_ticks(o.pid) == o.start;
}

std::optional<FileIdentity> file_identity(const fs::path& doc) {
    struct ::stat st {};
    if (::stat(doc.c_str(), &st) != 0) return std::nullopt;
    FileIdentity id;
    id.device = static_cast<unsigned long long>(st.st_dev);
    id.inode = static_cast<unsigned long long>(st.st_ino);
    struct ::statx sx {};
    if (::statx(AT_FDCWD, doc.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        id.birth_ns = std::int64_t{sx.stx_btime.tv_sec} * 1000000000 + sx.stx_btime.tv_nsec;
    } else {
        id.generation = generation(doc);
    }
    return id;
}

std::string identity_lock_name(const FileIdentity& file) {
    return std::to_string(file.device) + "-" + std::to_string(file.inode) + ".lock";
}

std::string identity_content(const Owner& owner, const FileIdentity& file) {
    common::Json j = common::Json::object();
    j["pid"] = owner.pid;
    j["start"] = or_null(owner.start);
    j["boot"] = or_null(owner.boot);
    j["pid_namespace"] = or_null(owner.pid_namespace);
    j["device"] = file.device;
    j["inode"] = file.inode;
    j["birth"] = or_null(file.birth_ns);
    j["generation"] = or_null(file.generation);
    return common::dump_json(j);
}

std::pair<Owner, FileIdentity> read_identity_lock(const fs::path& lock_file) {
    const common::Json j = common::parse_json(read_lock_text(lock_file));
    if (!j.is_object()) throw common::TypeError("The lock file does not hold a JSON object.");
    const std::optional<long long> pid = whole<long long>(j, "pid");
    const std::optional<unsigned long long> device = whole<unsigned long long>(j, "device");
    const std::optional<unsigned long long> inode = whole<unsigned long long>(j, "inode");
    auto boot = j.find("boot");
    if (!pid || !device || !inode || boot == j.end() || !(boot->is_string() || boot->is_null())) {
        throw common::TypeError("The lock does not name its process and its file.");
    }
    Owner owner{*pid, whole<long long>(j, "start"),
                boot->is_string() ? std::optional<std::string>(boot->get<std::string>()) : std::nullopt,
                whole<unsigned long long>(j, "pid_namespace")};
    FileIdentity file{*device, *inode, whole<long long>(j, "birth"), whole<unsigned long long>(j, "generation")};
    return {std::move(owner), file};
}

}  // namespace pidlock::detail
