#pragma once
// The template library: keeps the downloaded-templates folder in step with the online library of
// form templates, one verified file at a time, and pushes its state into the page.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace templatefeed {

using common::Json;

// The record of installed library templates, in the downloaded-templates folder.
inline constexpr std::string_view CATALOG_NAME = "catalog.json";
// Largest manifest a run reads, largest template it downloads, and the bytes of templates after
// which a run starts no further download.
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr std::uint64_t MAX_TEMPLATE_BYTES = 8388608;
inline constexpr std::uint64_t MAX_SYNC_BYTES = 33554432;

// Runs a script in the page: the window's, given by the program (the window's evaluate_js, which
// throws once the window is gone).
using PagePush = std::function<void(const std::string& script)>;

// Keeps `push` (empty turns the pushes off) and, unless the switch in config.json is off or a
// run is already in progress, starts one automatic run in the background. Never throws.
void init(PagePush push);
// A copy of the state: status, installed, updated, available, error, last_check.
Json get_template_state();
// Starts a manual run: {"ok": true}, or {"ok": false, "error": "Already checking for new
// forms."} while a run is in progress.
Json sync_now();
// Stores the truth value of `on` as the switch of the automatic run:
// {"ok": true, "enabled": <bool>}. Nothing starts or stops.
Json set_enabled(const Json& on);

}  // namespace templatefeed
