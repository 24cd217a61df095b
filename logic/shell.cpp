// Start-up and shut-down: the log, the page file, the splash page, the window and every way the
// application ends.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "docstore/detail.hpp"
#include "docstore/docstore.hpp"
#include "kalvoro_settings.h"
#include "logic/detail.hpp"
#include "logic/logic.hpp"
#include "pidlock/pidlock.hpp"
#include "platform/platform.hpp"
#include "templatefeed/templatefeed.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;

namespace logic {

namespace {

const common::Logger LOG("ecd");

// The application mark, made from art/mark.svg at build time.
const unsigned char MARK_PNG[] = {
#include "mark_png.inc"
};

const char SPLASH_HTML[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kalvoro VUV Checklist</title>
<style>
html, body { margin: 0; height: 100%; overflow: hidden; }
body {
  display: flex; align-items: center; justify-content: center;
  background-color: #1b4fa0;
  background-image: radial-gradient(120% 120% at 50% 0%, #2f6fd0 0%, #17408c 70%);
  color: #fff; font-family: "Segoe UI", system-ui, sans-serif;
  -webkit-user-select: none; user-select: none; cursor: default;
}
.col { display: flex; flex-direction: column; align-items: center; animation: rise 0.45s ease-out both; }
@keyframes rise { from { opacity: 0; transform: translateY(10px); } to { opacity: 1; transform: none; } }
.mark { width: 96px; height: 96px; margin-bottom: 22px; filter: drop-shadow(0 6px 18px rgba(0, 0, 0, 0.35)); }
h1 { margin: 0; font-size: 25px; font-weight: 650; letter-spacing: -0.01em; }
.sub { margin-top: 6px; font-size: 13px; font-weight: 400; color: rgba(255, 255, 255, 0.72); }
.bar { margin-top: 30px; width: 210px; height: 3px; border-radius: 2px; background: rgba(255, 255, 255, 0.22); overflow: hidden; }
.bar i { display: block; width: 40%; height: 100%; border-radius: 2px; background: #fff;
  animation: slide 1.15s cubic-bezier(.45, 0, .55, 1) infinite; }
@keyframes slide { from { transform: translateX(-105%); } to { transform: translateX(360%); } }
.note { margin-top: 16px; font-size: 11.5px; letter-spacing: 0.06em; text-transform: uppercase; color: rgba(255, 255, 255, 0.55); }
</style>
</head>
<body>
<div class="col">
<img class="mark" alt="" src="data:image/png;base64,__MARK__">
<h1>Kalvoro VUV Checklist</h1>
<div class="sub">Philippine Early Childhood Development Checklist</div>
<div class="bar"><i></i></div>
<div class="note">Starting&hellip;</div>
</div>
<script>
(function () {
  var SPLASH_MIN_MS = 2200;
  var splashShownAt = Date.now();
  var started = false;
  function start() {
    if (started) return;
    started = true;
    window.kalvoro.api.load_main_html().then(function (html) {
      var left = SPLASH_MIN_MS - (Date.now() - splashShownAt);
      function show() { document.open(); document.write(html); document.close(); }
      if (left > 0) setTimeout(show, left); else show();
    });
  }
  if (window.kalvoro && window.kalvoro.api) start();
  else window.addEventListener("kalvoroready", start);
})();
</script>
</body>
</html>
)html";

std::atomic<bool> g_close_in_progress{false};
std::atomic<bool> g_updater_installing{false};
std::mutex g_exit_mutex;
std::function<void(int)> g_exit_fn;

std::mutex g_page_mutex;
std::string g_page_token;

std::unique_ptr<Api> g_api;

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), std::string::npos, tail) == 0;
}

// How long the exit waits for a print on its way to reach the printer.
constexpr std::chrono::seconds PRINT_HANDOVER_BOUND{30};

constexpr const char* PRINT_NOT_HANDED_OVER =
    "The print did not reach the printer and will not be printed. Print it again once the printer is "
    "working.";
// The printer was never asked: the page's engine stopped while it made the print.
constexpr const char* PRINT_LOST_WITH_PAGE =
    "The page stopped working before the print reached the printer, so it was not printed. Print it again "
    "after starting the application again.";

// Lets a print on its way reach the printer before the process ends; its files go either way.
// The user hears of a print that did not, unless the program ends on a signal, which waits for
// nobody.
void wait_for_prints(bool tell) {
    try {
        window::Window* w = g_api ? g_api->window() : nullptr;
        const window::PrintsWaited waited =
            w ? w->wait_for_prints(PRINT_HANDOVER_BOUND) : window::PrintsWaited::HANDED_OVER;
        if (waited == window::PrintsWaited::NOT_HANDED_OVER) {
            LOG.warning("a print was still on its way at the exit and has not reached the printer");
            if (tell) w->tell("Printing failed", PRINT_NOT_HANDED_OVER);
        } else if (waited == window::PrintsWaited::LOST_WITH_PAGE) {
            LOG.warning("a print went with the page's engine at the exit and has not reached the printer");
            if (tell) w->tell("Printing failed", PRINT_LOST_WITH_PAGE);
        }
    } catch (const std::exception& e) {
        LOG.exception("waiting for the prints at the exit failed", e);
    } catch (...) {
    }
}

void end_program(bool tell);

void release_all_quietly() {
    try {
        pidlock::release_all();
    } catch (const std::exception& e) {
        LOG.exception("releasing the document locks failed", e);
    }
}

// The signals that end the program: the session ending or a shutdown, the terminal closing, Ctrl+C.
constexpr std::pair<int, const char*> END_SIGNALS[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}};

// The handler only writes the signal's number into this pipe; a thread of its own reads it and
// does the closing, which no signal handler may do.
int g_signal_pipe[2] = {-1, -1};

void on_end_signal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    // The pipe does not block: when it is full, a wake-up is already waiting in it.
    ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

void watch_end_signals() {
    try {
        unsigned char byte = 0;
        ssize_t n;
        do {
            n = ::read(g_signal_pipe[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) return;
        for (const auto& [signo, name] : END_SIGNALS) {
            if (signo == byte) LOG.info(std::string(name) + " received: closing without a question");
        }
        end_program(false);
    } catch (const std::exception& e) {
        LOG.exception("closing on a signal failed", e);
    } catch (...) {
    }
}

// Asks whether to exit, on a thread of its own so the closing handler returns at once.
void confirm_exit() {
    bool yes = false;
    try {
        window::Window* w = g_api ? g_api->window() : nullptr;
        if (w) {
            yes = w->confirm("Exit Application", w->print_on_its_way()
                                                     ? "A print is still on its way to the printer. Exit once it "
                                                       "has been handed over?"
                                                     : "Are you sure you want to exit?");
        }
    } catch (const std::exception& e) {
        LOG.exception("the exit question could not be asked", e);
    } catch (...) {
    }
    if (yes) release_and_exit();
    g_close_in_progress = false;
}

// A box before the window that tells `text`, which carries what the mending found: once it is
// closed, that is forgotten.
void box_telling(window::Gui& gui, const std::string& title, const std::string& text, const docstore::Mended& mended) {
    gui.error_box(title, text);
    docstore::told(mended);
}

// What the mending found, in a box of its own before the window.
void tell_mended_at_start(window::Gui& gui, const docstore::Mended& mended) {
    if (mended.told.empty()) return;
    switch (mended.tone) {
        case docstore::Mended::Tone::Informs:
            gui.info_box(mended.title, mended.told);
            break;
        case docstore::Mended::Tone::Warns:
            gui.warn_box(mended.title, mended.told);
            break;
        case docstore::Mended::Tone::Errs:
            gui.error_box(mended.title, mended.told);
            break;
    }
    docstore::told(mended);
}

// A template named on the command line, already mended: read as it is now, its sentence told once.
void open_template_at_start(window::Gui& gui, Api& api, const std::string& path, const docstore::Mended& mended) {
    Json reply = common::is_valid_utf8(path) ? api.template_reply(path, mended) : api.load_template(path);
    if (reply["status"] == "success") {
        tell_mended_at_start(gui, mended);
        api.init_template_path = path;
        api.init_file_content = reply["content"].get<std::string>();
        api.init_from_template = true;
        return;
    }
    const Json& m = common::member(reply, "message");
    std::string text = (m.is_string() && !m.get_ref<const std::string&>().empty())
                           ? m.get<std::string>()
                           : std::string("That template could not be opened.");
    // The reply's sentence already tells what the mending found (a put-back, a copy kept).
    box_telling(gui, "Cannot open this template", text, mended);
}

// A section named on the command line: its lock taken, then what a cut save left decided under it
// (into `mended`), and its text read for the window's first page; every refusal says what the
// mending found too. True where the file is a template after all: its lock is given back, and it is
// opened as one.
bool open_section_at_start(window::Gui& gui, Api& api, const std::string& path, docstore::Mended& mended) {
    try {
        auto [status, message] = pidlock::acquire(path);
        if (status == pidlock::LockResult::LOCKED) {
            gui.error_box("File In Use", message.value_or("") + "\n\nThe file will not be opened.");
            return false;
        }
        if (status != pidlock::LockResult::OK) {
            gui.error_box("Cannot open this file", message.value_or(""));
            return false;
        }
        try {
            mended = detail::mend_locked(path);
        } catch (const docstore::DocumentError& e) {
            pidlock::release(path);
            gui.error_box("Cannot open this file", e.what());
            return false;
        }
        // Its kind shows only once what a cut save tore is put back.
        if (detail::looks_like_template(path)) {
            pidlock::release(path);
            return true;
        }
        std::string text;
        try {
            text = detail::read_locked(path, mended).second;
        } catch (const docstore::DocumentError& e) {
            pidlock::release(path);
            box_telling(gui, "Cannot open this file", detail::not_opened(e.what(), true, mended), mended);
            return false;
        } catch (...) {
            // An open that fails keeps no lock, whatever the failure.
            pidlock::release(path);
            throw;
        }
        tell_mended_at_start(gui, mended);
        api.init_file_path = path;
        api.init_file_content = std::move(text);
        api.set_current_locked_path(path);
        std::cout << "Opening file from arguments: " << path << std::endl;
    } catch (const std::exception& e) {
        LOG.exception("opening " + common::quoted(path) + " from the command line failed", e);
        std::cout << "Error loading file from args: " << e.what() << std::endl;
        if (!mended.told.empty()) {
            box_telling(gui, "Cannot open this file", detail::not_opened(e.what(), false, mended), mended);
        }
    }
    return false;
}

void open_from_command_line(window::Gui& gui, Api& api, const std::string& path) {
    std::error_code ec;
    if (!fs::exists(fs::path(path), ec)) {
        // A save of it cut short before it went tells where its class is, as the page's open does; else nothing.
        if (common::is_valid_utf8(path)) tell_mended_at_start(gui, docstore::recover_document(path, nullptr));
        return;
    }
    std::string lower = common::lower(path);
    const bool template_file = ends_with(lower, config::TEMPLATE_EXT), section_file = ends_with(lower, config::FILE_EXT);
    docstore::Mended mended;
    // A section is mended under its own lock, taken first.
    if (section_file && common::is_valid_utf8(path)) {
        if (open_section_at_start(gui, api, path, mended)) open_template_at_start(gui, api, path, mended);
        return;
    }
    // A save of the file cut short is mended before anything reads it, also for a template by
    // another name, whose kind shows only in bytes a cut save may have torn; there is no window
    // yet, so the user is told in a box of its own.
    if (common::is_valid_utf8(path)) {
        try {
            mended = docstore::recover_document(path, nullptr);
        } catch (const docstore::DocumentError& e) {
            const bool as_template = template_file || detail::looks_like_template(path);
            if (as_template || section_file) {
                gui.error_box(as_template ? "Cannot open this template" : "Cannot open this file", e.what());
            }
            return;
        }
    }
    if (template_file || detail::looks_like_template(path)) {
        open_template_at_start(gui, api, path, mended);
    } else if (!section_file) {
        // Neither kind is opened, but what the mending did to the file is told.
        tell_mended_at_start(gui, mended);
    } else if (!common::is_valid_utf8(path)) {
        gui.error_box("Cannot open this file", detail::NAME_CANNOT_OPEN);
    }
}

// A path named on the command line, absolute: a relative one joined to the working folder as the
// system names it, so that the lock, the window's file and the recent list never hold a name
// that means another file once the program runs elsewhere. Links are not resolved; only "." and
// empty parts are dropped, as ".." after a link is not the folder it seems.
std::string absolute_argument(const std::string& arg) {
    if (arg.empty() || arg.front() == '/') return arg;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return arg;
    std::string out = cwd.string();
    std::size_t at = 0;
    while (at <= arg.size()) {
        std::size_t slash = arg.find('/', at);
        if (slash == std::string::npos) slash = arg.size();
        const std::string_view part(arg.data() + at, slash - at);
        if (!part.empty() && part != ".") {
            if (out.empty() || out.back() != '/') out += '/';
            out += part;
        }
        at = slash + 1;
    }
    // A trailing slash says the name is a folder's: kept, so opening it fails as it should.
    if (arg.back() == '/' && out.back() != '/') out += '/';
    return out;
}

}  // namespace

namespace detail {

fs::path get_base_dir() { return config::resource_dir(); }

const std::string& skeleton_mark() {
    static const std::string mark =
        common::base64(std::string_view(reinterpret_cast<const char*>(MARK_PNG), sizeof MARK_PNG));
    return mark;
}

const std::string& skeleton_html() {
    static const std::string html = [] {
        std::string s = SPLASH_HTML;
        for (std::size_t at = s.find("__MARK__"); at != std::string::npos; at = s.find("__MARK__", at)) {
            s.replace(at, 8, skeleton_mark());
            at += skeleton_mark().size();
        }
        return s;
    }();
    return html;
}

std::string page_key() { return KALVORO_PAGE_KEY; }

void set_page_token(std::string token) {
    std::lock_guard lock(g_page_mutex);
    g_page_token = std::move(token);
}

bool close_in_progress() { return g_close_in_progress; }
bool updater_installing() { return g_updater_installing; }
void reset_closing_flags() {
    g_close_in_progress = false;
    g_updater_installing = false;
}

void set_exit_function(std::function<void(int)> exit_fn) {
    std::lock_guard lock(g_exit_mutex);
    g_exit_fn = std::move(exit_fn);
}

void exit_process(int code) {
    std::function<void(int)> fn;
    {
        std::lock_guard lock(g_exit_mutex);
        fn = g_exit_fn;
    }
    if (fn) {
        fn(code);
        return;
    }
    platform::exit_now(code);
}

}  // namespace detail

void load_shell() {
    common::log_setup(config::log_path());
    fs::path base = detail::get_base_dir();
    if (config::detail::IS_FROZEN) {
        detail::set_page_token(platform::read_file(base / "ui2.enc", 64u * 1024u * 1024u));
    } else {
        std::string html = platform::read_file(base / "ui2.production.html", 64u * 1024u * 1024u);
        detail::set_page_token(
            docstore::detail::fernet_encrypt(docstore::detail::fernet_key(detail::page_key()), html));
    }
}

Json Api::load_main_html() {
    std::string token;
    {
        std::lock_guard lock(g_page_mutex);
        token = g_page_token;
    }
    std::string html;
    try {
        html = docstore::detail::fernet_decrypt(docstore::detail::fernet_key(detail::page_key()), token);
    } catch (const std::exception&) {
        throw common::ValueError("The page file could not be decrypted.");
    }
    if (!common::is_valid_utf8(html)) throw common::ValueError("The page file is not UTF-8 text.");
    return html;
}

Json Api::force_close() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        release_and_exit();
    }).detach();
    return nullptr;
}

void release_and_exit() { end_program(true); }

namespace {

void end_program(bool tell) {
    wait_for_prints(tell);
    // A save, an export or a config.json write running now ends first, whole, before its lock
    // goes; none starts after.
    const platform::WritesStopped stopped;
    release_all_quietly();
    detail::exit_process(0);
}

}  // namespace

void close_on_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A write past the file-size limit fails with EFBIG and is reported like any failed
        // write, instead of ending the program with a temporary file left.
        ::signal(SIGXFSZ, SIG_IGN);
        // Without the pipe and its thread the signals keep their default action, which ends the
        // program too, only without releasing the locks.
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
        try {
            std::thread(watch_end_signals).detach();
        } catch (const std::exception&) {
            return;
        }
        struct sigaction action {};
        action.sa_handler = on_end_signal;
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const auto& entry : END_SIGNALS) {
            // A signal ignored from the start stays ignored, as `nohup` asks of SIGHUP.
            struct sigaction before {};
            if (::sigaction(entry.first, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
            ::sigaction(entry.first, &action, nullptr);
        }
    });
}

void allow_close_without_prompt() { g_updater_installing = true; }

bool on_closing() {
    if (g_updater_installing) return true;
    bool expected = false;
    if (!g_close_in_progress.compare_exchange_strong(expected, true)) return false;
    try {
        std::thread(confirm_exit).detach();
    } catch (...) {
        g_close_in_progress = false;
    }
    return false;
}

Api& start_app(window::Gui& gui, const std::vector<std::string>& args) {
    g_api = std::make_unique<Api>();
    Api& api = *g_api;
    // Saves cut short that this account heard of but could neither end nor mark are not told to it again.
    try {
        platform::remember_heard_by(detail::heard_in(config::app_data_dir() / "heard-journals.txt"));
    } catch (const std::exception& e) {
        LOG.exception("the record of what was told cannot be kept", e);
    }
    if (!args.empty()) open_from_command_line(gui, api, absolute_argument(args.front()));

    window::WindowOptions options;
    options.title = std::string(config::APP_NAME) + " " + std::string(config::APP_VERSION);
    options.html = detail::skeleton_html();
    options.storage_dir = config::app_data_dir() / "webview";
    options.debug = !config::detail::IS_FROZEN;
    options.methods = Api::operation_names();
    options.page_stopped_title = std::string(config::APP_NAME);
    options.page_stopped_text =
        "The page stopped working and has been loaded again. Changes made since the last save could not be "
        "kept.";
    options.page_halted_title = "The Page Keeps Stopping";
    options.page_halted_text =
        "The page has stopped working several times within a minute, so it has not been loaded again. Changes "
        "made since the last save could not be kept.\n\nTry again, or exit the application?";
    window::WindowEvents events;
    events.on_closing = on_closing;
    // Off the GUI thread: the exit waits for prints that need it.
    events.on_exit = [] {
        try {
            std::thread(release_and_exit).detach();
        } catch (const std::exception& e) {
            LOG.exception("the exit could not be started", e);
        }
    };
    Api* target = &api;
    updater::set_allow_close_hook(allow_close_without_prompt);
    // The background services start once per process, whatever number of loaded events the
    // window raises.
    events.on_loaded = [target] {
        static std::atomic<bool> first{true};
        if (first.exchange(false)) {
            updater::init(target->window());
            window::Window* w = target->window();
            templatefeed::init(w ? templatefeed::PagePush([w](const std::string& script) { w->evaluate_js(script); })
                                 : templatefeed::PagePush());
        }
    };
    window::Window& window = gui.create_window(
        options, [target](const std::string& name, const Json& args) { return target->call(name, args); },
        std::move(events));
    api.set_window(&window);
    return api;
}

void run_app(window::Gui& gui, const std::vector<std::string>& args) {
    start_app(gui, args);
    gui.run();
}

}  // namespace logic
