#include "config/config.hpp"

#include <atomic>
#include <string>

#include <unistd.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "kalvoro_settings.h"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace config {

const std::string_view GITHUB_OWNER = KALVORO_GITHUB_OWNER;
const std::string_view API_HOST = KALVORO_API_HOST;
const std::string_view RAW_HOST = KALVORO_RAW_HOST;
const std::string_view DOWNLOAD_HOSTS = KALVORO_DOWNLOAD_HOSTS;

namespace detail {
const bool IS_FROZEN = KALVORO_FROZEN != 0;
}  // namespace detail

namespace {

// Made durably: a folder lost to a power cut would take the program's records of the files it
// keeps safe with it.
fs::path made(const fs::path& p) {
    platform::make_folders(p);
    return p;
}

std::string library_base() {
    std::string base = "https://";
    base += RAW_HOST;
    base += '/';
    base += GITHUB_OWNER;
    base += '/';
    base += GITHUB_TEMPLATES_REPO;
    base += '/';
    base += GITHUB_TEMPLATES_BRANCH;
    return base;
}

bool url_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~' || c == '/';
}

// The known keys of `source`, put over `cfg` in the order `source` lists them.
void merge_known(Json& cfg, const Json& source) {
    const Json& defaults = default_config();
    for (const auto& [key, value] : source.items()) {
        if (defaults.contains(key)) cfg[key] = value;
    }
}

}  // namespace

const Json& default_config() {
    static const Json defaults = [] {
        Json d = Json::object();
        d["recent_files"] = Json::array();
        d["last_opened"] = nullptr;
        d["skipped_version"] = nullptr;
        d["dark_mode"] = false;
        d["last_template"] = nullptr;
        d["welcomed"] = false;
        d["templatefeed"] = true;
        d["templates_last_check"] = nullptr;
        d["last_form_tab"] = nullptr;
        return d;
    }();
    return defaults;
}

std::string templates_manifest_url() { return library_base() + "/manifest.json"; }

std::string templates_file_url(const Json& rel_path) {
    if (!rel_path.is_string()) throw common::TypeError("rel_path must be text.");
    const std::string& rel = rel_path.get_ref<const std::string&>();
    std::size_t start = rel.find_first_not_of('/');
    std::string out = library_base() + "/";
    static const char HEX[] = "0123456789ABCDEF";
    for (std::size_t i = (start == std::string::npos ? rel.size() : start); i < rel.size(); ++i) {
        auto c = static_cast<unsigned char>(rel[i]);
        if (url_safe(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

fs::path config_dir() {
#ifdef _WIN32
    return made(fs::path("C:\\Users\\Public") / std::string(APP_SLUG));
#else
    auto xdg = platform::env("XDG_CONFIG_HOME");
    fs::path base = (xdg && !xdg->empty()) ? fs::path(*xdg) : platform::home_dir() / ".config";
    return made(base / std::string(APP_SLUG));
#endif
}

fs::path config_path() { return config_dir() / "config.json"; }
fs::path templates_dir() { return made(config_dir() / "Templates"); }
fs::path downloaded_templates_dir() { return made(config_dir() / "Downloaded"); }
fs::path resource_dir() { return platform::program_dir(); }
fs::path shipped_templates_dir() { return resource_dir() / "templates"; }

namespace {

fs::path app_data_base() {
    auto local = platform::env("LOCALAPPDATA");
    fs::path base = (local && !local->empty()) ? fs::path(*local) : platform::home_dir();
    return base / std::string(APP_SLUG);
}

}  // namespace

fs::path app_data_dir() { return made(app_data_base()); }

fs::path updates_dir() { return made(app_data_dir() / "updates"); }
fs::path log_path() { return app_data_dir() / "updater.log"; }

std::mutex& config_file_mutex() {
    static std::mutex m;
    return m;
}

Json load_user_config() {
    Json cfg = default_config();
    try {
        std::string text = platform::read_mended_untold(config_path(), 16u * 1024u * 1024u);
        Json data = common::parse_json(text);
        if (data.is_object()) merge_known(cfg, data);
    } catch (...) {
        // A missing or damaged file reads as the defaults.
    }
    return cfg;
}

void write_config_text(const std::string& text) {
    const fs::path path = config_path();
    // Every open and save of a section writes the recent list back, mostly unchanged: bytes the
    // file already holds are not written again (nor synced twice). Read mended, so a write of it
    // cut short is put back first and never taken for the new bytes; one byte over the new text
    // is enough to tell a longer file apart. A file that cannot be read is written as before.
    try {
        if (platform::read_mended_untold(path, text.size() + 1) == text) return;
    } catch (const std::exception&) {
    }
    // Every write has its own temporary file, so two instances never share one; a config.json
    // kept elsewhere through a link, or made private, stays so.
    platform::replace_file(path, text, true, nullptr, ".tmp");
}

Json save_user_config(const Json& patch) {
    if (!patch.is_object()) throw common::TypeError("patch must be a JSON object.");
    std::lock_guard<std::mutex> lock(config_file_mutex());
    Json cfg = load_user_config();
    merge_known(cfg, patch);
    try {
        write_config_text(common::dump_json(cfg, common::config_form()));
    } catch (...) {
        // A failed save reports nothing; the old file stays as it was.
    }
    return cfg;
}

}  // namespace config
