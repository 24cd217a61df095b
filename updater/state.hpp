#pragma once
// The component state shared by the updater's source files (not part of its interface).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "updater/detail.hpp"
#include "updater/workers.hpp"
#include "window/window.hpp"

namespace updater::detail {

struct Shared {
    // Guards the fields up to `allow_close`; held only for in-memory steps, never around a log
    // line, a page push, a file or the network.
    std::mutex lock;
    Json state;
    Json pending;                 // {"asset": PendingAsset or null}
    bool started = false;         // init has run its purge and check in this process
    bool downloading = false;     // a download worker runs
    bool handing_over = false;    // open_installer has handed the installer over
    std::string verified_digest;  // the listed digest of the file at installer_path
    std::function<void()> allow_close;

    std::atomic<window::Window*> window{nullptr};

    std::mutex settings_lock;  // the three settings below
    std::optional<Endpoint> endpoint;
    std::optional<std::string> public_key;
    std::string opener = "xdg-open";

    updater::Workers workers;
};

// Never destroyed: a worker may still run while the process exits.
Shared& shared();
const common::Logger& log();

Json initial_state();
Json reply_ok();
Json reply_error(const std::string& sentence);

// Runs `body` on a detached thread named `name`, counted for wait_for_workers. Every exception
// `body` lets out is logged. Throws std::system_error when no thread can be started.
void start_worker(const char* name, std::function<void()> body);

}  // namespace updater::detail
