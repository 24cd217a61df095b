#pragma once
// Application constants, the machine-wide and per-user folders, the template library's
// addresses and the user configuration file config.json.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/platform.hpp"

namespace config {

using common::Json;

inline constexpr std::string_view APP_NAME = "Kalvoro VUV Checklist";
inline constexpr std::string_view APP_SLUG = "KalvoroECD";
inline constexpr std::string_view APP_VERSION = "1.7.5";
inline constexpr std::string_view FILE_EXT = ".kvsf";
inline constexpr std::string_view TEMPLATE_EXT = ".kvsft";
inline constexpr std::string_view GITHUB_REPO = "kalvoro-ecd-releases";
inline constexpr std::string_view GITHUB_TEMPLATES_REPO = "kalvoro-ecd-templates";
inline constexpr std::string_view GITHUB_TEMPLATES_BRANCH = "main";

// Build settings (see cmake/settings.cmake).
extern const std::string_view GITHUB_OWNER;
extern const std::string_view API_HOST;       // answers the latest-release query
extern const std::string_view RAW_HOST;       // serves the template library's files unchanged
extern const std::string_view DOWNLOAD_HOSTS;  // hosts that serve release assets, comma-separated

// The nine known keys of config.json with their defaults, in their order.
const Json& default_config();

std::string templates_manifest_url();
// Refuses a `rel_path` that is not text with common::TypeError.
std::string templates_file_url(const Json& rel_path);

// Folders: each call creates the folder (and its parents) when the table says so and throws
// std::filesystem::filesystem_error when it cannot.
std::filesystem::path config_dir();
std::filesystem::path config_path();
std::filesystem::path templates_dir();
std::filesystem::path downloaded_templates_dir();
std::filesystem::path shipped_templates_dir();
std::filesystem::path app_data_dir();
std::filesystem::path updates_dir();
std::filesystem::path log_path();

// The program's resource folder (assets beside the program).
std::filesystem::path resource_dir();

// Never fails: a missing or damaged file gives the defaults.
Json load_user_config();
// Merges the known keys of `patch` and writes the nine keys; refuses a `patch` that is not an
// object with common::TypeError; swallows every file error and returns what it meant to write.
Json save_user_config(const Json& patch);

// Held by every writer of config.json (this component and the page interface), so one write
// never interleaves with another.
std::mutex& config_file_mutex();

// Writes config.json's text as platform::replace_file writes it (a link followed, the file's mode
// kept, a file the user may not write refused); throws on failure and leaves the old file as it was.
// A file that already holds exactly `text` is not written at all.
void write_config_text(const std::string& text);

namespace detail {
// True when the program runs as its packaged, installed build (a build option).
extern const bool IS_FROZEN;
}  // namespace detail

}  // namespace config
