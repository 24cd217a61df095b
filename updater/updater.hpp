#pragma once
// Online updates: the one release check per start, the update state pushed into the page, the
// verified download of the offered installer and the hand-over to it; and the checked https
// transfers that the template library reuses.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "window/window.hpp"

namespace updater {

using common::Json;

// Lower-case host names that every request and every redirect hop may name: the release host's
// web, API and raw-file hosts and its download hosts (build settings).
extern const std::vector<std::string> ALLOWED_ASSET_HOSTS;
// The release asset that lists the installers' SHA-256 digests.
inline constexpr std::string_view CHECKSUM_ASSET = "SHA256SUMS.txt";
// The detached Ed25519 signature of the checksum list, required when the build has an update key.
inline constexpr std::string_view SIGNATURE_ASSET = "SHA256SUMS.txt.sig";
// Installer name endings of this system, in order of preference.
extern const std::vector<std::string> ASSET_PATTERNS;
// Seconds allowed for connecting and for each wait for data; the installer itself gets 60.
inline constexpr long HTTP_TIMEOUT = 20;
inline constexpr long DOWNLOAD_TIMEOUT = 60;
// "kalvoro-ecd-releases-updater/1.7.5".
extern const std::string USER_AGENT;

// --- page operations (any thread; none waits for the network) ---

// Keeps `window` for the state pushes and the hand-over. The first call in a process also removes
// old download folders and starts the release check in the background; later calls only take the
// new window. Never throws: a failure is logged and no check starts.
void init(window::Window* window);
// A copy of the update state: status, current_version, latest_version, asset_name,
// installer_path, bytes_received, bytes_total, error.
Json get_update_state();
// Back to "idle"; a running check or download goes on. {"ok": true}.
Json dismiss_update();
// Stores the latest version as skipped_version in config.json and goes "idle". {"ok": true}.
Json skip_version();
// Starts the verified download of the offered installer on its own thread: {"ok": true}, or
// {"ok": false, "error": "No update is waiting to be downloaded."}.
Json start_download();
// Checks the verified installer again, hands it to the system's opener and quits the
// application shortly after: {"ok": true}, or {"ok": false, "error": sentence}.
Json open_installer();

// Registered by the shell at start: lets the window close without the exit question. The quit
// for an installer calls it first, then releases the document locks, destroys the window and
// ends the process 2 s after the quit began.
void set_allow_close_hook(std::function<void()> hook);

// --- checked https transfers (the template library uses them too) ---

// A refused address: not https, or a host outside the allow-list. The message is the sentence.
class UrlRefused : public common::ValueError {
public:
    using common::ValueError::ValueError;
};

// A GET request with the updater's header fields; nothing is sent until `fetch`.
struct Request {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct FetchOptions {
    long timeout = HTTP_TIMEOUT;  // seconds, for connecting and for each wait for data
    // The body may hold at most this many bytes; more fails the transfer, or with `cut` the
    // transfer just stops there and the first `max_bytes` are the body.
    std::uint64_t max_bytes = 0;
    bool cut = false;
};

// Sends `request`. The address and every redirect hop (at most 5) must pass
// `detail::check_asset_url`, tested on the address as libcurl parsed it before it is requested;
// server certificates are always verified. A final status outside 200-299 fails. Errors:
// UrlRefused for a refused address, common::ValueError with the client's text for the rest.
std::string fetch(const Request& request, const FetchOptions& options);
// The same, streaming: `on_start` gets the final reply's Content-Length (-1 when it has none)
// before the first block, `on_data` each block; either may throw to stop the transfer, and the
// exception then leaves `fetch`.
void fetch(const Request& request, long timeout, const std::function<void(std::int64_t)>& on_start,
           const std::function<void(std::string_view)>& on_data);

namespace detail {
// The GET request for `url` with "Accept: application/vnd.github+json" and the User-Agent.
// A `url` that is not text: common::TypeError.
Request request(const Json& url);
// Passes an https address on an allowed host; otherwise throws UrlRefused with "Update downloads
// must use https." or "Update came from an unexpected host: <host>". An address libcurl cannot
// parse: common::ValueError with the parser's text; not text: common::TypeError.
void check_asset_url(const Json& url);
}  // namespace detail

}  // namespace updater
