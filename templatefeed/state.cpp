// The template library's state and its push into the page, the switch, the catalog, and the two
// ways a run starts.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "platform/platform.hpp"
#include "templatefeed/detail.hpp"
#include "updater/workers.hpp"

namespace fs = std::filesystem;

namespace templatefeed {

namespace {

constexpr const char* BUSY = "Already checking for new forms.";
// A catalog holds one short entry per installed template; far below this.
constexpr std::size_t MAX_CATALOG_BYTES = 16u * 1024u * 1024u;

const char* const STATE_KEYS[] = {"status", "installed", "updated", "available", "error", "last_check"};

Json initial_state() {
    Json s = Json::object();
    s["status"] = "idle";
    s["installed"] = 0;
    s["updated"] = 0;
    s["available"] = 0;
    s["error"] = nullptr;
    s["last_check"] = nullptr;
    return s;
}

struct Shared {
    // Guards `state` and `running`; never held around a log line, a push, a file or the network.
    std::mutex lock;
    Json state = initial_state();
    // A run has been started and has not reached its last state change. Unlike `status`, it is
    // set before the run's thread exists, so no second run slips in before the first says
    // "checking".
    bool running = false;

    std::mutex push_lock;
    PagePush push;

    std::mutex settings_lock;
    std::optional<std::string> library_host;

    updater::Workers workers;
};

// Never destroyed: a run may still be going while the process exits.
Shared& shared() {
    static Shared* s = new Shared;
    return *s;
}

void check_fields(const Json& fields) {
    if (!fields.is_object()) throw common::TypeError("The template state takes named fields only.");
    for (const auto& [key, value] : fields.items()) {
        if (std::find(std::begin(STATE_KEYS), std::end(STATE_KEYS), key) == std::end(STATE_KEYS)) {
            throw common::TypeError("The template state has no field " + common::quoted(key) + ".");
        }
    }
}

void merge_and_push(const Json& fields, bool last) {
    check_fields(fields);
    {
        std::lock_guard guard(shared().lock);
        for (const auto& [key, value] : fields.items()) shared().state[key] = value;
        if (last) shared().running = false;
    }
    detail::log().debug("template state: " + common::dump_json(fields));
    detail::notify_js();
}

Json reply(bool ok) {
    Json r = Json::object();
    r["ok"] = ok;
    if (!ok) r["error"] = BUSY;
    return r;
}

// Runs the run on a detached thread named `name`, counted for wait_for_workers. Throws
// std::system_error when no thread can be started.
void start_run(const char* name, bool manual) {
    shared().workers.start(name, [manual] { detail::sync_worker(manual); });  // lets nothing out
}

// Claims the one run of the process; false when a run is in progress.
bool claim(bool look_at_status) {
    std::lock_guard guard(shared().lock);
    const Json& status = shared().state["status"];
    if (shared().running || (look_at_status && (status == "checking" || status == "syncing"))) return false;
    shared().running = true;
    return true;
}

void unclaim() {
    std::lock_guard guard(shared().lock);
    shared().running = false;
}

}  // namespace

namespace detail {

const common::Logger& log() {
    static const common::Logger* logger = new common::Logger("templates");
    return *logger;
}

void set_state(const Json& fields) { merge_and_push(fields, false); }

void finish_run(const Json& fields) { merge_and_push(fields, true); }

void notify_js() {
    PagePush push;
    {
        std::lock_guard guard(shared().push_lock);
        push = shared().push;
    }
    if (!push) return;
    try {
        std::string payload = common::dump_json(get_template_state(), common::compact_form());
        push("window.KalvoroTemplates && window.KalvoroTemplates.onState(" + payload + ")");
    } catch (const std::exception& e) {
        log().debug(std::string("could not push template state to the page: ") + e.what());
    } catch (...) {
        log().debug("could not push template state to the page");
    }
}

fs::path catalog_path() { return config::downloaded_templates_dir() / std::string(CATALOG_NAME); }

Json read_catalog() {
    try {
        Json cat = common::parse_json(platform::read_file(catalog_path(), MAX_CATALOG_BYTES),
                                      common::ParseLimits{MAX_CATALOG_BYTES, 200});
        if (cat.is_object()) return cat;
    } catch (...) {
        // Missing, unreadable or damaged: an empty catalog, rewritten whole by the next run.
    }
    return Json::object();
}

void write_catalog(const Json& cat) {
    if (!cat.is_object()) throw common::TypeError("The template catalog must be a JSON object.");
    try {
        // A temporary file of this write alone, so two writers never mix their bytes.
        platform::atomic_write(catalog_path(), common::dump_json(cat, common::indent2_form()), false, ".part");
    } catch (const std::exception& e) {
        log().warning(std::string("could not write the template catalog: ") + e.what());
    }
}

std::string library_url(const std::string& configured) {
    std::optional<std::string> host;
    {
        std::lock_guard guard(shared().settings_lock);
        host = shared().library_host;
    }
    const std::string prefix = "https://" + std::string(config::RAW_HOST) + "/";
    if (!host || configured.rfind(prefix, 0) != 0) return configured;
    return "https://" + *host + "/" + configured.substr(prefix.size());
}

void set_library_host(std::optional<std::string> host) {
    std::lock_guard guard(shared().settings_lock);
    shared().library_host = std::move(host);
}

void wait_for_workers() { shared().workers.wait(); }

void reset() {
    wait_for_workers();
    Shared& s = shared();
    {
        std::lock_guard guard(s.lock);
        s.state = initial_state();
        s.running = false;
    }
    {
        std::lock_guard guard(s.push_lock);
        s.push = nullptr;
    }
    set_library_host(std::nullopt);
}

}  // namespace detail

void init(PagePush push) {
    Shared& s = shared();
    {
        std::lock_guard guard(s.push_lock);
        s.push = std::move(push);
    }
    try {
        const Json cfg = config::load_user_config();
        if (common::is_blank(common::member(cfg, "templatefeed"))) {
            detail::log().info("template sync is switched off");
            return;
        }
        if (!claim(false)) {
            detail::log().info("template sync is already running; no second run started");
            return;
        }
        try {
            start_run("templatefeed", false);
        } catch (...) {
            unclaim();
            throw;
        }
    } catch (const std::exception& e) {
        detail::log().error(std::string("the template sync did not start: ") + e.what());
    }
}

Json get_template_state() {
    std::lock_guard guard(shared().lock);
    return shared().state;
}

Json sync_now() {
    if (!claim(true)) return reply(false);
    try {
        start_run("templatefeed-manual", true);
    } catch (...) {
        unclaim();
        throw;
    }
    return reply(true);
}

Json set_enabled(const Json& on) {
    const bool enabled = !common::is_blank(on);
    Json patch = Json::object();
    patch["templatefeed"] = enabled;
    config::save_user_config(patch);
    Json r = Json::object();
    r["ok"] = true;
    r["enabled"] = enabled;
    return r;
}

}  // namespace templatefeed
