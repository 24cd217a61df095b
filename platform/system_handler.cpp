// A file or link handed to the system's handler.
#include <filesystem>
#include <string>

#include <gio/gio.h>

#include "platform/process.hpp"

namespace platform {

std::string file_uri(const std::filesystem::path& path) {
    static const char HEX[] = "0123456789ABCDEF";
    const std::filesystem::path full = path.is_absolute() ? path : std::filesystem::absolute(path);
    std::string out = "file://";
    for (char ch : full.native()) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += ch;
        } else {
            out += {'%', HEX[c >> 4], HEX[c & 0xF]};
        }
    }
    return out;
}

bool open_uri(const std::string& uri) {
    return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr) != FALSE;
}

}  // namespace platform
