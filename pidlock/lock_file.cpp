// The lock file beside a document: who holds it and where, never seen half-written or unlocked.
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "pidlock/detail.hpp"
#include "platform/file_io.hpp"
#include "platform/file_lock.hpp"
#include "platform/temporary_names.hpp"

namespace fs = std::filesystem;

namespace pidlock::detail {

namespace {

// A lock file holds a few bytes; anything larger is not one.
constexpr std::size_t MAX_LOCK_BYTES = 4096;

// The suffix of a lock being written where the folder makes no unnamed files.
constexpr std::string_view WRITING_SUFFIX = ".lock~";

[[noreturn]] void fail(const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(errno, std::generic_category()));
}

void make_whole(int fd, std::string_view content, const fs::path& path) {
    if (!platform::fileio::write_all_at(fd, content, 0) || ::fsync(fd) != 0) fail("cannot write file", path);
    if (!platform::lock_whole(fd, true)) fail("cannot lock file", path);
}

platform::Fd named(platform::Fd fd, const fs::path& path) {
    if (!platform::fileio::sync_folder(path.parent_path())) fail("cannot sync folder", path.parent_path());
    return fd;
}

}  // namespace

std::string lock_content(long long pid, const std::optional<std::string>& host) {
    common::Json j = common::Json::object();
    j["pid"] = pid;
    if (host) j["host"] = *host;
    return common::dump_json(j);
}

Record read_record(int fd) {
    std::string text(MAX_LOCK_BYTES + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > MAX_LOCK_BYTES) throw common::ValueError("The lock file is too large.");
    text.resize(got);
    const common::Json j = common::parse_json(text);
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

platform::Fd publish(const fs::path& path, std::string_view content) {
    const fs::path folder = path.parent_path();
    platform::Fd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644));
    if (fd) {
        make_whole(fd.get(), content, path);
        if (platform::fileio::name_unnamed(fd.get(), path)) return named(std::move(fd), path);
        // Without /proc and the right to link by the descriptor: the named way below.
        if (errno != ENOENT && errno != EPERM) fail("cannot create file", path);
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail("cannot create file", path);
    }
    platform::tempnames::remove_stale_temporaries(path, WRITING_SUFFIX);
    fs::path made;
    fd = platform::Fd(platform::tempnames::create_temporary(folder, path, WRITING_SUFFIX, 0644, made));
    if (!fd) fail("cannot create file", path);
    struct Removed {
        const fs::path& p;
        ~Removed() { ::unlink(p.c_str()); }
    } removed{made};
    make_whole(fd.get(), content, path);
    if (::link(made.c_str(), path.c_str()) == 0) return named(std::move(fd), path);
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) fail("cannot create file", path);
    // A file system without hard links (a FAT stick): a move that never replaces.
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        return named(std::move(fd), path);
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) fail("cannot create file", path);
    // Where it moves no such way either, made at its name: locked before a byte is in it.
    fd = platform::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) fail("cannot create file", path);
    try {
        if (!platform::lock_whole(fd.get(), true)) fail("cannot lock file", path);
        make_whole(fd.get(), content, path);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    return named(std::move(fd), path);
}

}  // namespace pidlock::detail
