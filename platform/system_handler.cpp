// A file or link handed to the system's handler.
#include <filesystem>
#include <string>

#include <gio/gio.h>

#include "platform/process.hpp"

namespace platform {

// A file URI has no current folder, so a relative path is first made absolute against this
// process's current one.
std::string file_uri(const std::filesystem::path& path) {
    const std::filesystem::path full = path.is_absolute() ? path : std::filesystem::absolute(path);
    // Escapes every reserved byte except '/', so a name holding spaces or '#' stays one path while
    // its folders stay apart.
    gchar* escaped = g_uri_escape_string(full.c_str(), "/", FALSE);
    const std::string uri = "file://" + std::string(escaped);
    g_free(escaped);
    return uri;
}

bool open_uri(const std::string& uri) {
    return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr) != FALSE;
}

}  // namespace platform
