// Pictures of the "art" folder as image data URIs, read once per name for the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

namespace detail {

// The build and the package put the asset folders beside the libraries and the program; the
// working folder stands in if the loader cannot say where this library is.
std::filesystem::path resource_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&resource_dir), &info) != 0 && info.dli_fname && *info.dli_fname) {
        std::error_code ec;
        auto lib = std::filesystem::absolute(info.dli_fname, ec);
        if (!ec) return lib.parent_path();
    }
    return std::filesystem::current_path();
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
        std::string data;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (n == 0) {
                out = std::move(data);
                break;
            }
            data.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

namespace {

std::mutex cache_mutex;
std::unordered_map<std::string, std::string> cache;

}  // namespace

const std::filesystem::path ART_DIR = resource_dir() / "art";

std::string_view art_mime(std::string_view name) {
    // The extension of the last path component; leading dots do not start one.
    auto slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos || base.find_first_not_of('.') >= dot) return "image/png";
    std::string ext = common::lower(base.substr(dot));
    for (const auto& row : ART_MIME)
        if (row.extension == ext) return row.type;
    return "image/png";
}

std::string read_art(const std::filesystem::path& dir, std::string_view name) {
    auto bytes = read_whole(dir / std::filesystem::path(std::string(name)));
    if (!bytes) return {};
    std::string uri = "data:";
    uri += art_mime(name);
    uri += ";base64,";
    common::base64_append(uri, *bytes);
    return uri;
}

}  // namespace detail

std::string art(std::string_view name) {
    std::string key(name);
    {
        std::lock_guard<std::mutex> lock(detail::cache_mutex);
        auto it = detail::cache.find(key);
        if (it != detail::cache.end()) return it->second;
    }
    // Read outside the lock; two first uses of one name store the same text.
    std::string uri = detail::read_art(detail::ART_DIR, name);
    std::lock_guard<std::mutex> lock(detail::cache_mutex);
    return detail::cache.emplace(std::move(key), std::move(uri)).first->second;
}

}  // namespace sheetlayout
