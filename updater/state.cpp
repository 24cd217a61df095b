// The update state and its push into the page, the page operations that only touch the state,
// the start with its purge of old downloads, and the release check.
#include <chrono>
#include <filesystem>
#include <thread>

#include <pthread.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "updater/detail.hpp"
#include "updater/state.hpp"

#ifndef KALVORO_UPDATE_PUBLIC_KEY
// The build-time default that update_public_key returns when no key has been set at run time.
#define KALVORO_UPDATE_PUBLIC_KEY ""
#endif

namespace fs = std::filesystem;

namespace updater {

namespace {

// The release answer is read whole, but never more than this.
constexpr std::size_t MAX_RELEASE_ANSWER = 2u * 1024u * 1024u;

// The only field names set_state accepts; any other key throws TypeError before the state changes.
const char* const STATE_KEYS[] = {"status",         "current_version", "latest_version", "asset_name",
                                  "installer_path", "bytes_received",  "bytes_total",    "error"};

// Suffix test that ignores case, so "App.APPIMAGE" matches ".AppImage".
bool ends_with_ci(const std::string& name, const std::string& tail) {
    std::string n = common::lower(name), t = common::lower(tail);
    return n.size() >= t.size() && n.compare(n.size() - t.size(), std::string::npos, t) == 0;
}

// A missing name, or one that is not text, gives an empty name.
std::string name_of(const Json& asset) {
    const Json& n = common::member(asset, "name");
    return n.is_string() ? n.get<std::string>() : std::string();
}

// The release answer as the check reads it: a tag and a list of asset objects. Any other shape
// is a failed query.
struct Release {
    std::string tag;
    Json assets = Json::array();
};

// A tag or asset list judged blank by common::is_blank keeps the default value, but one present
// with the wrong type throws; each asset must be an object whose name and download URL are null or
// text and whose size is null or a non-negative integer.
Release read_release(const Json& info) {
    if (!info.is_object()) throw common::ValueError("The release answer is not a JSON object.");
    Release r;
    const Json& tag = common::member(info, "tag_name");
    if (tag.is_string()) r.tag = tag.get<std::string>();
    else if (!common::is_blank(tag)) throw common::ValueError("The release answer's tag_name is not text.");
    const Json& assets = common::member(info, "assets");
    if (assets.is_array()) r.assets = assets;
    else if (!common::is_blank(assets)) throw common::ValueError("The release answer's assets are not a list.");
    for (const Json& a : r.assets) {
        bool ok = a.is_object();
        if (ok) {
            const Json& name = common::member(a, "name");
            const Json& url = common::member(a, "browser_download_url");
            const Json& size = common::member(a, "size");
            ok = (name.is_null() || name.is_string()) && (url.is_null() || url.is_string()) &&
                 (size.is_null() || size.is_number_unsigned() || (size.is_number_integer() && size.get<long long>() >= 0));
        }
        if (!ok) throw common::ValueError("The release answer lists an asset of an unexpected form.");
    }
    return r;
}

// Every outcome ends in a set_state call: a failed query or an unreadable tag is logged and
// reported as up_to_date, and only a release lacking its checksum asset (or its signature asset,
// when a key is set) gives an error status.
void run_check() {
    using detail::set_state;
    set_state({{"status", "checking"}, {"error", nullptr}});

    std::string url = "https://" + detail::endpoint().api_host + "/repos/" + std::string(config::GITHUB_OWNER) + "/" +
                      std::string(config::GITHUB_REPO) + "/releases/latest";
    Release release;
    try {
        // cut is false, so an answer over 2 MiB throws and the check is skipped; the JSON parse
        // has its own limits, the first being the same byte cap.
        std::string body = fetch(detail::request(url), FetchOptions{HTTP_TIMEOUT, MAX_RELEASE_ANSWER, false});
        release = read_release(common::parse_json(body, common::ParseLimits{MAX_RELEASE_ANSWER, 64}));
    } catch (const std::exception& e) {
        detail::log().info(std::string("update check skipped: ") + e.what());
        set_state({{"status", "up_to_date"}});
        return;
    }

    std::string tag = release.tag;
    // Leading v and V characters are removed, so "v1.4.0" becomes "1.4.0" and "vV2" becomes "2"; a
    // tag made only of these letters becomes empty.
    tag.erase(0, tag.find_first_not_of("vV") == std::string::npos ? tag.size() : tag.find_first_not_of("vV"));
    auto version = detail::parse_version(tag);
    if (!version) {
        detail::log().warning("unparseable release tag " + common::quoted(tag));
        set_state({{"status", "up_to_date"}});
        return;
    }
    // A release that is equal to or older than the running version is reported as up_to_date, with
    // its version still shown.
    if (detail::compare(*version, *detail::parse_version(config::APP_VERSION)) <= 0) {
        set_state({{"status", "up_to_date"}, {"latest_version", tag}});
        return;
    }
    const Json user_config = config::load_user_config();
    const Json& skipped = common::member(user_config, "skipped_version");
    // A version the user has skipped through skip_version is reported as idle instead of being
    // offered.
    if (skipped.is_string() && skipped.get_ref<const std::string&>() == tag) {
        set_state({{"status", "idle"}, {"latest_version", tag}});
        return;
    }
    Json asset = detail::pick_asset(release.assets);
    if (asset.is_null()) {
        detail::log().warning("release " + tag + " has no installer asset for this platform");
        set_state({{"status", "up_to_date"}, {"latest_version", tag}});
        return;
    }
    // The checksum asset is always required; the signature asset is also required when a public
    // key is set; if either is missing, nothing is offered.
    std::vector<std::string_view> required = {CHECKSUM_ASSET};
    if (!detail::update_public_key().empty()) required.push_back(SIGNATURE_ASSET);
    for (std::string_view file : required) {
        if (detail::find_asset(release.assets, file).is_null()) {
            detail::log().error("release " + tag + " is missing " + std::string(file) + " -- refusing to offer it");
            set_state({{"status", "error"},
                       {"latest_version", tag},
                       {"error", "Update " + tag + " could not be verified and was not downloaded."}});
            return;
        }
    }

    // The chosen asset's own fields are copied into pending along with the full asset list under
    // "release_assets", and the result is stored under the shared lock.
    Json pending = Json::object();
    pending["release_assets"] = release.assets;
    for (const auto& [key, value] : asset.items()) pending[key] = value;
    {
        std::lock_guard guard(detail::shared().lock);
        detail::shared().pending["asset"] = std::move(pending);
    }
    const Json& size = common::member(asset, "size");
    // bytes_total is taken from the asset's size when that is a number, and is 0 otherwise.
    set_state({{"status", "available"},
               {"latest_version", tag},
               {"asset_name", name_of(asset)},
               {"bytes_total", size.is_number() ? size : Json(0)},
               {"bytes_received", 0},
               {"installer_path", nullptr}});
}

}  // namespace

#if defined(_WIN32)
// Patterns are in order of preference: pick_asset tries each pattern across all assets before
// moving to the next, so on macOS a .dmg wins over a .pkg listed earlier.
const std::vector<std::string> ASSET_PATTERNS = {".exe"};
#elif defined(__APPLE__)
const std::vector<std::string> ASSET_PATTERNS = {".dmg", ".pkg"};
#else
const std::vector<std::string> ASSET_PATTERNS = {".AppImage", ".deb"};
#endif

namespace detail {

// Created on first use and never deleted, so it stays valid even during static destruction while
// workers may still be running.
Shared& shared() {
    static Shared* s = [] {
        auto* p = new Shared;
        p->state = initial_state();
        p->pending = Json::object();
        p->pending["asset"] = nullptr;
        return p;
    }();
    return *s;
}

const common::Logger& log() {
    static const common::Logger* logger = new common::Logger("updater");
    return *logger;
}

// Sets every field in STATE_KEYS, so each state pushed to the page carries all eight fields.
Json initial_state() {
    Json s = Json::object();
    s["status"] = "idle";
    s["current_version"] = config::APP_VERSION;
    s["latest_version"] = nullptr;
    s["asset_name"] = nullptr;
    s["installer_path"] = nullptr;
    s["bytes_received"] = 0;
    s["bytes_total"] = 0;
    s["error"] = nullptr;
    return s;
}

Json reply_ok() {
    Json r = Json::object();
    r["ok"] = true;
    return r;
}

Json reply_error(const std::string& sentence) {
    Json r = Json::object();
    r["ok"] = false;
    r["error"] = sentence;
    return r;
}

// An exception from body is logged under the worker's name and is not rethrown, so a failing
// worker ends after logging.
void start_worker(const char* name, std::function<void()> body) {
    shared().workers.start(name, [name, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            log().exception(std::string(name) + " failed", e);
        } catch (...) {
            log().error(std::string(name) + " failed");
        }
    });
}

void wait_for_workers() { shared().workers.wait(); }

// Workers are joined first so that none of them writes the state after it has been reset; then the
// state, the flags, the window, the run-time settings and the close hook return to their starting
// values, and opener goes back to "xdg-open".
void reset() {
    wait_for_workers();
    Shared& s = shared();
    {
        std::lock_guard guard(s.lock);
        s.state = initial_state();
        s.pending = Json::object();
        s.pending["asset"] = nullptr;
        s.started = false;
        s.downloading = false;
        s.handing_over = false;
        s.verified_digest.clear();
        s.allow_close = nullptr;
    }
    s.window.store(nullptr);
    std::lock_guard guard(s.settings_lock);
    s.endpoint.reset();
    s.public_key.reset();
    s.opener = "xdg-open";
}

// An endpoint set through set_endpoint wins; otherwise the config API host is used with
// ALLOWED_ASSET_HOSTS and no CA file. A copy is returned, so callers do not hold the lock.
Endpoint endpoint() {
    Shared& s = shared();
    {
        std::lock_guard guard(s.settings_lock);
        if (s.endpoint) return *s.endpoint;
    }
    return Endpoint{std::string(config::API_HOST), ALLOWED_ASSET_HOSTS, ""};
}

void set_endpoint(std::optional<Endpoint> e) {
    Shared& s = shared();
    std::lock_guard guard(s.settings_lock);
    s.endpoint = std::move(e);
}

std::string update_public_key() {
    Shared& s = shared();
    std::lock_guard guard(s.settings_lock);
    // A key set at run time through set_update_public_key takes precedence over the build-time
    // value.
    return s.public_key ? *s.public_key : std::string(KALVORO_UPDATE_PUBLIC_KEY);
}

void set_update_public_key(std::string hex) {
    Shared& s = shared();
    std::lock_guard guard(s.settings_lock);
    s.public_key = std::move(hex);
}

std::string opener() {
    Shared& s = shared();
    std::lock_guard guard(s.settings_lock);
    return s.opener;
}

void set_opener(std::string program) {
    Shared& s = shared();
    std::lock_guard guard(s.settings_lock);
    s.opener = std::move(program);
}

// All keys are checked before any is written, so one bad key leaves the state unchanged; notify_js
// runs after the lock is released, because it reads the state back through get_update_state, which
// takes the same lock.
void set_state(const Json& fields) {
    if (!fields.is_object()) throw common::TypeError("The update state takes named fields only.");
    for (const auto& [key, value] : fields.items()) {
        if (std::find(std::begin(STATE_KEYS), std::end(STATE_KEYS), key) == std::end(STATE_KEYS)) {
            throw common::TypeError("The update state has no field " + common::quoted(key) + ".");
        }
    }
    {
        std::lock_guard guard(shared().lock);
        for (const auto& [key, value] : fields.items()) shared().state[key] = value;
    }
    log().debug("updater state: " + common::dump_json(fields));
    notify_js();
}

void notify_js() {
    window::Window* window = shared().window.load();
    // Without a window, before init or after reset, nothing is pushed, and the state stays
    // readable through get_update_state.
    if (!window) return;
    try {
        std::string payload = common::dump_json(get_update_state(), common::compact_form());
        // The guard in the script lets a page that has no KalvoroUpdater object ignore the call.
        window->evaluate_js("window.KalvoroUpdater && window.KalvoroUpdater.onState(" + payload + ")");
    } catch (const std::exception& e) {
        log().debug(std::string("could not push updater state to the page: ") + e.what());
    } catch (...) {
        log().debug("could not push updater state to the page");
    }
}

// Returns null when assets is not an array or when no asset name ends with any of the patterns.
Json pick_asset(const Json& assets, const std::vector<std::string>& patterns) {
    if (!assets.is_array()) return nullptr;
    for (const std::string& pattern : patterns) {
        for (const Json& asset : assets) {
            if (ends_with_ci(name_of(asset), pattern)) return asset;
        }
    }
    return nullptr;
}

// Name match that ignores case; the first matching asset is returned.
Json find_asset(const Json& assets, std::string_view name) {
    if (!assets.is_array()) return nullptr;
    const std::string want = common::lower(name);
    for (const Json& asset : assets) {
        if (common::lower(name_of(asset)) == want) return asset;
    }
    return nullptr;
}

// Matching folders are collected before any removal, so the directory is not changed while it is
// being iterated; a folder that fails to delete is skipped through its error_code, and a root that
// cannot be read is only logged.
void purge_old_downloads() {
    const fs::path root = config::updates_dir();
    try {
        std::vector<fs::path> doomed;
        for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
            // A link named "update-..." is not a download folder; what it points at stays.
            if (entry.path().filename().string().rfind("update-", 0) == 0 && entry.is_directory() &&
                !entry.is_symlink()) {
                doomed.push_back(entry.path());
            }
        }
        for (const fs::path& folder : doomed) {
            std::error_code ec;
            fs::remove_all(folder, ec);
        }
    } catch (const std::exception& e) {
        log().debug(std::string("could not purge old downloads: ") + e.what());
    }
}

// run_check catches failures of the query and the parse itself; this catch covers anything thrown
// later, such as from loading the user config, and resets the status.
void check_worker() {
    try {
        run_check();
    } catch (const std::exception& e) {
        // Never left in "checking".
        log().exception("update check failed", e);
        set_state({{"status", "up_to_date"}});
    }
}

}  // namespace detail

// The window is stored on every call, but the purge and the check run only on the first call after
// start or after reset.
void init(window::Window* window) {
    detail::Shared& s = detail::shared();
    s.window.store(window);
    {
        std::lock_guard guard(s.lock);
        if (s.started) return;
        s.started = true;
    }
    try {
        detail::purge_old_downloads();
        detail::start_worker("updater-check", detail::check_worker);
    } catch (const std::exception& e) {
        detail::log().error(std::string("the update check did not start: ") + e.what());
    }
}

Json get_update_state() {
    std::lock_guard guard(detail::shared().lock);
    return detail::shared().state;
}

// Only the status changes; latest_version and the other fields keep their values.
Json dismiss_update() {
    detail::set_state({{"status", "idle"}});
    return detail::reply_ok();
}

// The latest version is read under the lock and saved after the lock is released; when no version
// is known, nothing is saved, but the status still becomes idle.
Json skip_version() {
    Json latest;
    {
        std::lock_guard guard(detail::shared().lock);
        latest = detail::shared().state["latest_version"];
    }
    if (latest.is_string() && !latest.get_ref<const std::string&>().empty()) {
        Json patch = Json::object();
        patch["skipped_version"] = latest;
        config::save_user_config(patch);
    }
    detail::set_state({{"status", "idle"}});
    return detail::reply_ok();
}

// reset clears this hook along with the rest of the shared state.
void set_allow_close_hook(std::function<void()> hook) {
    std::lock_guard guard(detail::shared().lock);
    detail::shared().allow_close = std::move(hook);
}

}  // namespace updater
