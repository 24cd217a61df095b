#pragma once
// The page operations around a file the user picks: the School Form 1 register import and the
// text export. Each takes what it needs explicitly, so the bridge's dispatch only passes it on.
#include <functional>

#include "common/json.hpp"
#include "window/window.hpp"

namespace logic::register_ops {

using common::Json;

// The open dialog for a register, then `read_sf1` on the chosen file; null when cancelled.
Json read_sf1_dialog(window::Window* window);

// The register at `filepath`: the reader's answer with `filepath` and `filename` added, or
// {ok: false, message} with a sentence for the user. Failures other than the reader's own
// sentences are logged.
Json read_sf1(const Json& filepath);

// The save dialog suggesting `default_name`, then `content` written to the chosen file as
// platform::replace_file writes it: "Export Successful", or "Cancelled". A write that fails
// throws an error whose message is the system's, "[Errno 13] Permission denied: '<chosen path>'".
// When `page_gone` says the page that asked stopped meanwhile, a box tells what was saved where,
// or the error.
Json save_export_dialog(window::Window* window, const Json& content, const Json& default_name,
                        const std::function<bool()>& page_gone);

}  // namespace logic::register_ops
