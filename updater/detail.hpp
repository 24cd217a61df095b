#pragma once
// Internals of the updater shared by its source files and open to tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater.hpp"

namespace updater::detail {

// --- versions (PEP 440) ---

// A parsed version. Numbers are kept as digit texts without leading zeros, so any length
// compares exactly.
struct Version {
    std::string epoch;                 // "0" when absent
    std::vector<std::string> release;  // trailing zeros already removed
    bool has_pre = false;
    std::string pre_letter;  // "a", "b" or "rc" (other spellings normalised)
    std::string pre_number;
    bool has_post = false;
    std::string post_number;
    bool has_dev = false;
    std::string dev_number;
    bool has_local = false;
    std::vector<std::string> local;  // lower-case parts; all-digit parts without leading zeros
};

// Nothing when `text` is no PEP 440 version.
std::optional<Version> parse_version(std::string_view text);
// -1, 0 or 1 by PEP 440 order.
int compare(const Version& a, const Version& b);
// Throws common::ValueError "Invalid version: '...'." when either side is no version.
int compare_versions(std::string_view a, std::string_view b);

// --- release answer and assets ---

// The installer for this system: for each of `patterns` in order, the first asset whose name
// ends with it, letter case ignored; null when none.
Json pick_asset(const Json& assets, const std::vector<std::string>& patterns = ASSET_PATTERNS);
// The first asset whose name equals `name`, letter case ignored; null when none.
Json find_asset(const Json& assets, std::string_view name);

// The checksum map of a checksum list: lower-case file name (last path component) to lower-case
// digest; lines that are not "<64 characters> <name>" are skipped.
Json parse_checksums(std::string_view body);
// The text after the last "/".
std::string last_component(std::string_view name);
// Refuses (common::ValueError) an installer file name that is empty, holds a control character
// or ":", or ends in a dot or a blank.
void check_file_name(std::string_view name);

// --- state ---

// Merges `fields` (an object of UpdateState keys only; anything else is common::TypeError) into
// the state under the lock, then pushes the whole state to the page.
void set_state(const Json& fields);
void notify_js();
// The release check, body of the thread "updater-check".
void check_worker();
// Removes every folder "update-*" of the updates folder; throws only when that folder cannot be
// obtained.
void purge_old_downloads();
// The checksum map of the release, verified by the update key when the build has one. `version`
// names the update in the refusal "Update <version> could not be verified and was not
// downloaded.".
Json fetch_checksums(const Json& assets, const std::string& version);
// The download, body of the thread "updater-download".
void download_worker(const Json& asset, const std::string& version);
// The quit for an installer, run 1.5 s after the hand-over.
void quit_app();
// SHA-256 of a file in lower-case hexadecimal; throws std::filesystem::filesystem_error.
std::string file_sha256(const std::string& path);
// Whether `signature` is a valid Ed25519 signature of `message` by the 32-byte key given as 64
// hexadecimal digits.
bool ed25519_verify(std::string_view public_key_hex, std::string_view message, std::string_view signature);

// --- settings and hooks ---

// Where the transfers go and whom they trust. The shipped program uses the build settings; tests
// point everything at a loopback server with a CA of their own.
struct Endpoint {
    std::string api_host;                // host[:port] answering the release query
    std::vector<std::string> hosts;      // the allow-list
    std::string ca_file;                 // PEM bundle trusted instead of the system's ("" = system)
};
// The endpoint in force.
Endpoint endpoint();
// Test hook: replaces the endpoint; nothing (std::nullopt) restores the build settings.
void set_endpoint(std::optional<Endpoint> e);
// The update key (64 hexadecimal digits, or empty: no signature required).
std::string update_public_key();
// Test hook: replaces the build setting of the update key.
void set_update_public_key(std::string hex);
// The program that opens the installer ("xdg-open"); tests give their own.
std::string opener();
void set_opener(std::string program);

// Test hooks: waits until no check or download thread runs; `reset` then restores the state of a
// freshly loaded component (no window, no hook, not initialised).
void wait_for_workers();
void reset();

}  // namespace updater::detail
