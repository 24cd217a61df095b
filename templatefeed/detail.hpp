#pragma once
// Internals of the template library shared by its source files and open to tests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "templatefeed/templatefeed.hpp"

namespace templatefeed::detail {

// The component's logger, "templates".
const common::Logger& log();

// --- state ---

// Merges `fields` (an object of state keys only; anything else is common::TypeError) into the
// state under the lock, then pushes the whole state to the page.
void set_state(const Json& fields);
// The same for the last change of a run: in the same step the run stops counting as in
// progress, so a request that sees the end state may start the next run at once.
void finish_run(const Json& fields);
void notify_js();

// --- catalog ---

std::filesystem::path catalog_path();
// The catalog as an object; empty when the file is missing, unreadable or holds no object.
Json read_catalog();
// Rewrites the catalog (2-space indent, ASCII) through a temporary file and one atomic replace.
// `cat` not an object: common::TypeError before anything is written; every other failure is
// logged as a warning and the old file stays.
void write_catalog(const Json& cat);

// --- the run ---

// The local file name of a manifest entry; common::ValueError with the sentence when its path
// leaves the library or gives no plain file name.
std::string safe_name(const Json& entry);
// The body of an https GET of at most `cap` bytes; refused addresses, failed transfers and a
// longer body throw.
std::string fetch(const std::string& url, std::uint64_t cap);
// Throws unless `raw` opens as a template document with a layout.
void accept(const std::string& raw, const std::string& name);
// Puts `raw` in place under `name` in the downloaded-templates folder (synced, one atomic
// replace).
void install(const std::string& name, const std::string& raw);
// One run; nothing leaves it.
void sync_worker(bool manual);

// --- manifest values ---

// How `file`, `sha256` and `min_app` read: a blank value as "", text as itself, anything else
// as its text form.
std::string text_of(const Json& value);
// The declared `size`, as a whole number in decimal digits, and whether it exceeds
// MAX_TEMPLATE_BYTES; a value that is no whole number: common::ValueError.
struct DeclaredSize {
    std::string digits;
    bool too_large = false;
};
DeclaredSize declared_size(const Json& size);
// Whether the application is older than `need` by the PEP 440 rules; a version that does not
// parse holds nothing back.
bool too_new(std::string_view need);
// Bytes as UTF-8 text, each maximal invalid sequence replaced by one U+FFFD.
std::string decode_utf8(std::string_view bytes);

// --- settings and hooks ---

// The library's address as the run requests it: the configured address, with the raw-file host
// replaced by the test hook's host when one is set.
std::string library_url(const std::string& configured);
// Test hook: serves the library from `host` ("127.0.0.1:<port>"); nothing restores the build
// setting. The updater's endpoint decides the allow-list and the trusted CA.
void set_library_host(std::optional<std::string> host);

// Test hooks: waits until no run thread is left; `reset` then restores a freshly loaded
// component (no window, initial state, no host override).
void wait_for_workers();
void reset();

}  // namespace templatefeed::detail
