// The lock file beside a document: who holds it and where, never seen half-written or unlocked.
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "pidlock/detail.hpp"
#include "platform/file_io.hpp"

namespace fs = std::filesystem;

namespace pidlock::detail {

namespace {

// A lock file holds a few bytes; anything larger is not one.
constexpr std::size_t MAX_LOCK_BYTES = 4096;

}  // namespace

std::string lock_content(long long pid, const std::optional<std::string>& host) {
    common::Json j = common::Json::object();
    j["pid"] = pid;
    if (host) j["host"] = *host;
    return common::dump_json(j);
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
    Record r{pid->get<long long>(), std::nullopt};
    if (const auto host = j.find("host"); host != j.end()) {
        if (!host->is_string()) throw common::ValueError("The lock file names no computer.");
        r.host = host->get<std::string>();
    }
    return r;
}

}  // namespace pidlock::detail
