// The GTK window with its real web view: the page's bridge, the network block, navigation,
// the window services and the dialogs. One window per test; a watchdog closes it after five
// minutes so a fault fails the test instead of hanging it.
#include <gtk/gtk.h>

#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "tests/window/boxes.hpp"
#include "tests/window/display.hpp"
#include "tests/window/page_window.hpp"
#include "tests/support/support.hpp"
#include "window/window.hpp"

namespace fs = std::filesystem;
using common::Json;
using testsupport::icon_shown;
using testsupport::off_the_screen;
using testsupport::press_in;

namespace {

// Only for a hang, as the window's watchdog: a wait inside a test, ending before the watchdog.
constexpr auto PATIENCE = std::chrono::seconds(120);

// The page's script runs inside `async function main()`; `report(...)` records its arguments in
// the test and the page's end (or failure) closes the window.
std::string test_page(const std::string& body, const std::string& markup = "") {
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body>)" + markup + R"(<script>
const report = (...a) => kalvoro.api.report(...a);
const sleep = ms => new Promise(r => setTimeout(r, ms));
async function main() {
)" + body + R"(
}
main().catch(e => report('page error', String(e && e.message || e))).finally(() => kalvoro.api.done());
</script></body></html>)";
}

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

GtkWindow* app_window() {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        if (!GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
    }
    g_list_free(all);
    return found;
}

GtkDialog* open_dialog() {
    GtkDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
    }
    g_list_free(all);
    return found;
}

class GtkWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::ensure_display();
        gui_ = &window::gtk_gui();
    }

    // Opens the window on `html` and runs it until it is gone. `handler` answers every operation
    // but "report" and "done".
    void run(const std::string& html, std::vector<std::string> methods, window::BridgeHandler handler = {},
             window::WindowEvents events = {}) {
        window::WindowOptions options;
        options.title = "Kalvoro VUV Checklist 1.7.5";
        options.html = html;
        options.width = 640;
        options.height = 480;
        options.storage_dir = storage_.path() / "webview";
        options.methods = std::move(methods);
        ASSERT_TRUE(page_.run(*gui_, options, handler, events)) << "the page did not finish in time";
    }

    std::vector<Json> reports() const { return page_.reports(); }

    // The report whose first element is `tag`, without the tag.
    Json report(const std::string& tag) const {
        for (const Json& r : reports()) {
            if (!r.empty() && r[0] == tag) return Json(r.begin() + 1, r.end());
        }
        ADD_FAILURE() << "no report " << tag << " in " << Json(reports()).dump();
        return Json::array();
    }

    testsupport::SandboxHome home_;
    testsupport::TempDir storage_;
    window::Gui* gui_ = nullptr;
    testsupport::PageWindow page_;
    const std::thread::id main_thread_ = std::this_thread::get_id();
};

TEST_F(GtkWindowTest, BridgeCarriesArgumentsAnswersAndErrorsOnWorkerThreads) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> echoed;
    std::vector<std::thread::id> threads;
    bool quick_seen = false;

    auto handler = [&](const std::string& name, const Json& args) -> Json {
        std::unique_lock lock(m);
        threads.push_back(std::this_thread::get_id());
        if (name == "echo") {
            echoed.push_back(args);
            return Json{{"args", args}};
        }
        if (name == "fail") throw common::ValueError("The section file could not be read.");
        if (name == "slow") {
            // Answers only once "quick" has run: calls must not wait for one another.
            bool ok = cv.wait_for(lock, PATIENCE, [&] { return quick_seen; });
            return ok ? "slow after quick" : "slow alone";
        }
        if (name == "quick") {
            quick_seen = true;
            cv.notify_all();
            return "quick";
        }
        return nullptr;
    };

    run(test_page(R"(
let readyEvents = 0;
window.addEventListener('kalvoroready', () => readyEvents++);
const answers = [];
answers.push(await kalvoro.api.echo(1, null));
answers.push(await kalvoro.api.echo(1));
answers.push(await kalvoro.api.echo());
answers.push(await kalvoro.api.echo(undefined, 'x'));
answers.push(await kalvoro.api.echo({a: [1.5, 'ñ €', true], b: null, c: -7}));
await report('answers', answers);
try {
  await kalvoro.api.fail(1);
  await report('fail', 'resolved');
} catch (e) {
  await report('fail', e instanceof Error, e.message);
}
await report('parallel', await Promise.all([kalvoro.api.slow(), kalvoro.api.quick()]));
const direct = JSON.parse(await window.webkit.messageHandlers.kalvoro.postMessage({method: 'echo', args: '[2]'}));
await report('direct', direct);
await sleep(0);
await report('handle', typeof window.kalvoro, window.kalvoro.ready, Object.keys(window.kalvoro.api).sort(), readyEvents);
)"),
        {"echo", "fail", "slow", "quick"}, handler);

    Json expected_args = Json::array({Json::array({1, nullptr}), Json::array({1}), Json::array(),
                                      Json::array({nullptr, "x"}),
                                      Json::array({Json{{"a", Json::array({1.5, "ñ €", true})}, {"b", nullptr}, {"c", -7}}})});
    EXPECT_EQ(Json(echoed), expected_args);
    Json answers = report("answers")[0];
    ASSERT_EQ(answers.size(), 5u);
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], Json({{"args", expected_args[i]}}));
    EXPECT_TRUE(answers[4]["args"][0]["a"][0].is_number_float());
    EXPECT_TRUE(answers[4]["args"][0]["c"].is_number_integer());

    EXPECT_EQ(report("fail"), Json::array({true, "The section file could not be read."}));
    EXPECT_EQ(report("parallel"), Json::array({Json::array({"slow after quick", "quick"})}));
    // A message that bypasses the page's handle is refused and reaches no operation.
    EXPECT_EQ(report("direct"),
              Json::array({Json{{"ok", false}, {"error", "This page may not call the application."}}}));
    EXPECT_EQ(echoed.size(), 5u);
    EXPECT_EQ(report("handle"),
              Json::array({"object", true, Json::array({"done", "echo", "fail", "quick", "report", "slow"}), 1}));

    ASSERT_FALSE(threads.empty());
    for (auto id : threads) EXPECT_NE(id, main_thread_);
}

// The engine reads answers in a context for script values that it renews after ten idle seconds
// (a long print, say). Answers that come later than that, short and long ones, arrive intact, and
// so do the same answers again in the renewed context. An answer built in the context of its call
// left freed strings behind in the engine, which it freed a second time later on (run under
// valgrind to see them).
TEST_F(GtkWindowTest, AnswersLaterThanTheEnginesIdleLimitArrive) {
    const std::string long_text = std::string(70000, 'k') + "\u00e9nd";
    auto handler = [&](const std::string& name, const Json& args) -> Json {
        // Held past the engine's idle limit: a longer hold only makes the renewal surer.
        if (args.at(0) == "late") std::this_thread::sleep_for(std::chrono::seconds(12));
        if (name == "long_answer") return Json{{"text", long_text}};
        return Json{{"text", "an answer"}};
    };
    run(test_page(R"(
for (const when of ['late', 'now', 'now', 'late', 'now']) {
  const [brief, full] = await Promise.all([kalvoro.api.short_answer(when), kalvoro.api.long_answer(when)]);
  await report(when, brief, full.text.length, full.text.slice(-4));
}
)"),
        {"short_answer", "long_answer"}, handler);
    const Json expected = Json::array({Json{{"text", "an answer"}}, long_text.size() - 1, "k\u00e9nd"});
    ASSERT_EQ(reports().size(), 5u) << Json(reports()).dump();
    for (const Json& r : reports()) EXPECT_EQ(Json(r.begin() + 1, r.end()), expected) << r.dump();
}

TEST_F(GtkWindowTest, PageWrittenOverTheSplashKeepsTheBridge) {
    const std::string page = R"(<!doctype html><html><body><script>
let events = 0;
window.addEventListener('kalvoroready', async () => {
  events++;
  await kalvoro.api.report('ready', typeof window.kalvoro, window.kalvoro.ready, events);
  await kalvoro.api.report('echo', await kalvoro.api.echo('after'));
  await sleep(300);
  await kalvoro.api.report('events', events, document.getElementById('splash') !== null);
  await kalvoro.api.done();
});
const sleep = ms => new Promise(r => setTimeout(r, ms));
</script></body></html>)";
    const std::string splash = R"(<!doctype html><html><body><p id="splash">Starting</p><script>
async function start() {
  const text = await kalvoro.api.page();
  document.open();
  document.write(text);
  document.close();
}
if (window.kalvoro) start(); else window.addEventListener('kalvoroready', start);
</script></body></html>)";

    int loaded = 0;
    bool loaded_on_main = false;
    window::WindowEvents events;
    events.on_loaded = [&] {
        ++loaded;
        loaded_on_main = std::this_thread::get_id() == main_thread_;
    };
    run(splash, {"page", "echo"},
        [&](const std::string& name, const Json& args) -> Json { return name == "page" ? Json(page) : args; }, events);

    EXPECT_EQ(report("ready"), Json::array({"object", true, 1}));
    EXPECT_EQ(report("echo"), Json::array({Json::array({"after"})}));
    EXPECT_EQ(report("events"), Json::array({1, false}));
    // Writing the page over the splash is no second load.
    EXPECT_EQ(loaded, 1);
    EXPECT_TRUE(loaded_on_main);
}

// A local listener that counts the connections it is offered.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on the loopback interface");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) {
                    int c = ::accept(fd_, nullptr, nullptr);
                    if (c >= 0) {
                        ++connections_;
                        ::close(c);
                    }
                }
            }
        });
    }
    ~Listener() {
        stop();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Every connection offered so far: a connection is complete in the backlog before anyone
    // accepts it, so those not yet taken are counted without waiting for them.
    int connections() {
        stop();
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            ++connections_;
            ::close(c);
        }
        return connections_;
    }

private:
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST_F(GtkWindowTest, PageReachesNoNetwork) {
    Listener listener;
    const std::string origin = "http://127.0.0.1:" + std::to_string(listener.port());
    std::string body = R"(
const origin = 'ORIGIN';
let fetched;
try { await fetch(origin + '/'); fetched = 'answered'; } catch (e) { fetched = 'failed'; }
await report('fetch', fetched);
const img = await new Promise(done => {
  const i = new Image();
  i.onload = () => done('loaded');
  i.onerror = () => done('failed');
  i.src = origin + '/script.png';
});
await report('img', img);
const ws = await new Promise(done => {
  const s = new WebSocket(origin.replace('http', 'ws') + '/socket');
  s.onopen = () => done('open');
  s.onerror = () => done('failed');
});
await report('ws', ws);
const frame = document.createElement('iframe');
frame.src = origin + '/frame';
document.body.appendChild(frame);
location.href = origin + '/away';
await sleep(500);
await report('location', location.href);
)";
    std::string markup = R"HTML(<img src="ORIGIN/markup.png"><div style="background:url(ORIGIN/style.png)">x</div>)HTML";
    run(test_page(replace_all(body, "ORIGIN", origin), replace_all(markup, "ORIGIN", origin)), {});

    EXPECT_EQ(report("fetch"), Json::array({"failed"}));
    EXPECT_EQ(report("img"), Json::array({"failed"}));
    EXPECT_EQ(report("ws"), Json::array({"failed"}));
    EXPECT_EQ(report("location"), Json::array({"kalvoro://app/"}));
    EXPECT_EQ(listener.connections(), 0);
}

// The system's browser, replaced by a script that writes down what it was asked to open. GLib
// reads the user's folders once per process, so the handler goes where it looks.
class FakeBrowser {
public:
    explicit FakeBrowser(const fs::path& root) : out_(root / "opened.txt") {
        fs::path script = root / "browser.sh";
        testsupport::write_bytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + out_.string() + "'\n");
        fs::permissions(script, fs::perms::owner_all);
        fs::path apps = fs::path(g_get_user_data_dir()) / "applications";
        fs::create_directories(apps);
        testsupport::write_bytes(apps / "kalvoro-test-browser.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script.string() +
                                     " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                                     "x-scheme-handler/mailto;\n");
        fs::create_directories(g_get_user_config_dir());
        testsupport::write_bytes(fs::path(g_get_user_config_dir()) / "mimeapps.list",
                                 "[Default Applications]\n"
                                 "x-scheme-handler/http=kalvoro-test-browser.desktop\n"
                                 "x-scheme-handler/https=kalvoro-test-browser.desktop\n"
                                 "x-scheme-handler/mailto=kalvoro-test-browser.desktop\n");
    }

    // The URIs opened so far, once there are `count` of them (or, after a fault, a long while).
    std::vector<std::string> opened(std::size_t count) const {
        auto until = std::chrono::steady_clock::now() + PATIENCE;
        std::vector<std::string> lines;
        do {
            lines.clear();
            std::ifstream in(out_);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < until);
        return lines;
    }

private:
    fs::path out_;
};

// Real mouse clicks (through the X server's test extension), so the page sees a user's gesture.
struct Mouse {
    std::mutex mutex;
    std::vector<std::pair<int, int>> clicks;  // points in the window, waiting for the GUI thread

    static gboolean tick(gpointer self) {
        auto* m = static_cast<Mouse*>(self);
        std::vector<std::pair<int, int>> clicks;
        {
            std::lock_guard lock(m->mutex);
            clicks.swap(m->clicks);
        }
        GtkWindow* window = app_window();
        if (clicks.empty() || !window) return G_SOURCE_CONTINUE;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        int x0 = 0, y0 = 0;
        gdk_window_get_origin(gdk, &x0, &y0);
        for (auto [x, y] : clicks) testsupport::click_on_screen(x0 + x, y0 + y);
        return G_SOURCE_CONTINUE;
    }
};

TEST_F(GtkWindowTest, OutsideLinksOpenInTheSystemBrowserAndThePageStays) {
    if (fs::path(g_get_user_config_dir()) != fs::path(std::getenv("XDG_CONFIG_HOME"))) {
        GTEST_SKIP() << "needs a process of its own, as CTest runs it: GLib keeps the first test's folders";
    }
    FakeBrowser browser(home_.root());
    Mouse mouse;
    guint ticker = g_timeout_add(50, &Mouse::tick, &mouse);
    auto handler = [&](const std::string& name, const Json& args) -> Json {
        if (name == "opened") return browser.opened(args[0].get<std::size_t>()).size();
        std::lock_guard lock(mouse.mutex);
        mouse.clicks.emplace_back(args[0].get<int>(), args[1].get<int>());
        return nullptr;
    };
    // One step at a time, each once the last has reached the browser: a click that comes while
    // the page is not yet drawn, or after the window has gone, would be lost. Two frames drawn
    // mean the view is on the screen with its links laid out.
    run(test_page(R"(
await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
await kalvoro.api.click(20, 20);
await kalvoro.api.opened(1);
await kalvoro.api.click(20, 80);
await kalvoro.api.opened(2);
location.href = 'https://example.org/scripted';
document.getElementById('out').click();
await kalvoro.api.opened(3);
await report('location', location.href);
)",
                  R"HTML(<style>a { position: absolute; left: 0; width: 200px; height: 40px; display: block; }</style>
<a id="out" style="top: 0" href="https://example.org/forms?a=1&amp;b=%C3%B1">forms</a>
<a id="mail" style="top: 60px" href="mailto:teacher@example.org" target="_blank">mail</a>)HTML"),
        {"click", "opened"}, handler);
    g_source_remove(ticker);

    EXPECT_EQ(report("location"), Json::array({"kalvoro://app/"}));
    // A followed link and a link to a new window go to the system; a script's own move to the
    // outside is only refused.
    EXPECT_EQ(browser.opened(3), (std::vector<std::string>{"https://example.org/forms?a=1&b=%C3%B1",
                                                           "mailto:teacher@example.org",
                                                           "https://example.org/forms?a=1&b=%C3%B1"}));
}

TEST_F(GtkWindowTest, TitleScriptAndCloseRequests) {
    std::atomic<bool> allow_close{false};
    std::vector<std::string> titles_at_close;  // main thread only
    std::vector<bool> closing_on_main;
    std::string title_after_loaded;
    std::thread worker;
    std::mutex m;
    Json from_js;
    bool kept_alive = false;

    window::WindowEvents events;
    events.on_loaded = [&] {
        // On the GUI thread a service runs at once.
        page_.window()->set_title("Loaded");
        title_after_loaded = gtk_window_get_title(app_window());
        // As the window manager's close button does.
        gtk_window_close(app_window());
        worker = std::thread([&] {
            page_.window()->set_title("Set from a worker");
            page_.window()->evaluate_js("kalvoro.api.from_js(document.body.dataset.mark, 1 + 1)");
        });
    };
    events.on_closing = [&] {
        titles_at_close.push_back(gtk_window_get_title(app_window()));
        closing_on_main.push_back(std::this_thread::get_id() == main_thread_);
        return allow_close.load();
    };
    auto handler = [&](const std::string&, const Json& args) -> Json {
        {
            std::lock_guard lock(m);
            from_js = args;
        }
        page_.window()->destroy();  // refused by on_closing: the window stays
        page_.window()->set_title("Kept");
        kept_alive = true;
        allow_close = true;
        page_.window()->destroy();
        return nullptr;
    };
    run(R"(<!doctype html><html><body data-mark="from the page"></body></html>)", {"from_js"}, handler, events);
    worker.join();

    EXPECT_EQ(title_after_loaded, "Loaded");
    EXPECT_EQ(from_js, Json::array({"from the page", 2}));
    EXPECT_TRUE(kept_alive);
    EXPECT_EQ(titles_at_close, (std::vector<std::string>{"Loaded", "Set from a worker", "Kept"}));
    EXPECT_EQ(closing_on_main, (std::vector<bool>{true, true, true}));

    EXPECT_THROW(page_.window()->set_title("late"), std::runtime_error);
    EXPECT_THROW(page_.window()->evaluate_js("1"), std::runtime_error);
    EXPECT_THROW(page_.window()->confirm("Exit Application", "Are you sure you want to exit?"), std::runtime_error);
    EXPECT_THROW(page_.window()->destroy(), std::runtime_error);
    std::thread late([&] { EXPECT_THROW(page_.window()->set_title("late"), std::runtime_error); });
    late.join();
}

// Answers the dialogs that open, one step per tick, and records what they showed.
struct DialogDesk {
    struct Seen {
        std::string kind;  // "question", "open", "save"
        std::string title;
        std::string text;
        std::vector<std::string> filters;
        bool multiple = false;
        bool overwrite_check = false;
        std::string current_name;
        bool caseless = false;  // the first filter accepts the extension in capitals
    };
    std::vector<int> responses;       // in order, one per dialog
    std::vector<std::string> choose;  // files the open dialog selects (several: all of the folder)
    fs::path folder;                  // where every file dialog is taken
    std::vector<Seen> seen;

    static gboolean tick(gpointer self) {
        auto* d = static_cast<DialogDesk*>(self);
        GtkDialog* dialog = open_dialog();
        if (!dialog) return G_SOURCE_CONTINUE;
        // A mark on the dialog itself: the next dialog may well get the address of the last.
        if (!g_object_get_data(G_OBJECT(dialog), "desk-seen")) {
            g_object_set_data(G_OBJECT(dialog), "desk-seen", dialog);
            d->record(dialog);
            if (GTK_IS_FILE_CHOOSER(dialog)) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), d->folder.c_str());
        }
        if (d->seen.size() > d->responses.size()) return G_SOURCE_CONTINUE;
        int response = d->responses[d->seen.size() - 1];
        if (GTK_IS_FILE_CHOOSER(dialog) && response == GTK_RESPONSE_ACCEPT) {
            // The chooser moves to a folder and reads it in the background: answer once it is
            // there, and when opening, once the files are selected.
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            gchar* at = gtk_file_chooser_get_current_folder(chooser);
            bool there = at && fs::path(at) == d->folder;
            g_free(at);
            if (!there) return G_SOURCE_CONTINUE;
            if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_OPEN) {
                GSList* names = gtk_file_chooser_get_filenames(chooser);
                std::size_t n = g_slist_length(names);
                g_slist_free_full(names, g_free);
                if (n < d->choose.size()) {
                    if (d->choose.size() == 1) gtk_file_chooser_select_filename(chooser, (d->folder / d->choose[0]).c_str());
                    else gtk_file_chooser_select_all(chooser);
                    return G_SOURCE_CONTINUE;
                }
            }
        }
        gtk_dialog_response(dialog, response);
        return G_SOURCE_CONTINUE;
    }

    void record(GtkDialog* dialog) {
        Seen s;
        const char* title = gtk_window_get_title(GTK_WINDOW(dialog));
        s.title = title ? title : "";
        if (GTK_IS_MESSAGE_DIALOG(dialog)) {
            GtkMessageType type;
            gchar* text = nullptr;
            g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
            s.kind = type == GTK_MESSAGE_QUESTION ? "question" : type == GTK_MESSAGE_ERROR ? "error" : "other";
            s.text = text ? text : "";
            g_free(text);
        } else if (GTK_IS_FILE_CHOOSER(dialog)) {
            auto* chooser = GTK_FILE_CHOOSER(dialog);
            bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
            s.kind = save ? "save" : "open";
            s.multiple = gtk_file_chooser_get_select_multiple(chooser);
            s.overwrite_check = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
            if (save) {
                gchar* name = gtk_file_chooser_get_current_name(chooser);
                s.current_name = name ? name : "";
                g_free(name);
            }
            GSList* filters = gtk_file_chooser_list_filters(chooser);
            for (GSList* f = filters; f; f = f->next) s.filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
            if (filters) {
                GtkFileFilterInfo upper{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, "KINDER-A.KVSF", nullptr};
                GtkFileFilterInfo other{GTK_FILE_FILTER_DISPLAY_NAME, nullptr, nullptr, "notes.txt", nullptr};
                auto* first = GTK_FILE_FILTER(filters->data);
                s.caseless = gtk_file_filter_filter(first, &upper) && !gtk_file_filter_filter(first, &other);
            }
            g_slist_free(filters);
        }
        seen.push_back(s);
    }
};

TEST_F(GtkWindowTest, DialogsRunOnTheGuiThreadAndAnswer) {
    fs::path folder = storage_.path() / "files";
    fs::create_directories(folder);
    testsupport::write_bytes(folder / "a.kvsf", "a");
    testsupport::write_bytes(folder / "b.kvsf", "b");

    DialogDesk desk;
    desk.folder = folder;
    desk.choose = {"a.kvsf", "b.kvsf"};
    desk.responses = {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL, GTK_RESPONSE_ACCEPT};
    guint ticker = g_timeout_add(50, &DialogDesk::tick, &desk);

    Json results;
    std::string bad_type_error;
    auto handler = [&](const std::string&, const Json&) -> Json {
        const window::FileTypes section_types{"Kalvoro VUV Files (*.kvsf)", "Templates (*.kvsft;*.json)"};
        results.push_back(page_.window()->confirm("Exit Application", "Are you sure you want to exit?"));
        results.push_back(page_.window()->confirm("Replace", "Replace the file?"));
        auto opened = page_.window()->open_file_dialog(section_types, true);
        results.push_back(opened ? Json(*opened) : Json());
        auto cancelled = page_.window()->open_file_dialog(section_types, false);
        results.push_back(cancelled ? Json(*cancelled) : Json());
        auto saved = page_.window()->save_file_dialog({"Word Document (*.docx)"}, "Kinder-A - Progress.docx");
        results.push_back(saved ? Json(*saved) : Json());
        try {
            page_.window()->open_file_dialog({"No pattern at all"}, false);
        } catch (const common::ValueError& e) {
            bad_type_error = e.what();
        }
        return nullptr;
    };
    run(test_page("await kalvoro.api.dialogs();"), {"dialogs"}, handler);
    g_source_remove(ticker);

    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], true);
    EXPECT_EQ(results[1], false);
    EXPECT_EQ(results[2], Json::array({(folder / "a.kvsf").string(), (folder / "b.kvsf").string()}));
    EXPECT_TRUE(results[3].is_null());
    EXPECT_EQ(results[4], (folder / "Kinder-A - Progress.docx").string());
    EXPECT_EQ(bad_type_error, "The file type 'No pattern at all' names no pattern in parentheses.");

    ASSERT_EQ(desk.seen.size(), 5u);
    EXPECT_EQ(desk.seen[0].kind, "question");
    EXPECT_EQ(desk.seen[0].title, "Exit Application");
    EXPECT_EQ(desk.seen[0].text, "Are you sure you want to exit?");
    EXPECT_EQ(desk.seen[2].kind, "open");
    EXPECT_TRUE(desk.seen[2].multiple);
    EXPECT_FALSE(desk.seen[3].multiple);
    EXPECT_EQ(desk.seen[2].filters,
              (std::vector<std::string>{"Kalvoro VUV Files (*.kvsf)", "Templates (*.kvsft;*.json)"}));
    EXPECT_TRUE(desk.seen[2].caseless);
    EXPECT_EQ(desk.seen[4].kind, "save");
    // The window asks before a file is replaced, in a box of its own that fits the screen.
    EXPECT_FALSE(desk.seen[4].overwrite_check);
    EXPECT_EQ(desk.seen[4].current_name, "Kinder-A - Progress.docx");
    EXPECT_EQ(desk.seen[4].filters, (std::vector<std::string>{"Word Document (*.docx)"}));
}

TEST_F(GtkWindowTest, ErrorBoxBeforeTheWindow) {
    DialogDesk desk;
    desk.responses = {GTK_RESPONSE_OK};
    guint ticker = g_timeout_add(50, &DialogDesk::tick, &desk);
    gui_->error_box("File In Use", "Kinder-A.kvsf is open on another computer.\n\nThe file will not be opened.");
    g_source_remove(ticker);

    ASSERT_EQ(desk.seen.size(), 1u);
    EXPECT_EQ(desk.seen[0].kind, "error");
    EXPECT_EQ(desk.seen[0].title, "File In Use");
    EXPECT_EQ(desk.seen[0].text, "Kinder-A.kvsf is open on another computer.\n\nThe file will not be opened.");

    std::thread other([&] { EXPECT_THROW(gui_->error_box("x", "y"), std::runtime_error); });
    other.join();
}

// A whole path typed as the save dialog's name, into a folder whose name has a space, is the
// answer, wherever the dialog started: typed over the whole name (Control+A first), and over the
// part that the dialog selects as it opens, the name without its extension.
TEST_F(GtkWindowTest, TheSaveDialogAnswersAWholePathTypedAsTheName) {
    const fs::path folder = storage_.path() / "Class folder";
    fs::create_directories(folder);
    const fs::path wanted = folder / "Kinder A.kvsf";
    struct Typing {
        bool over_all;  // Control+A first
        std::string keys;
    };
    // Types into each save dialog once its name field has the keyboard, and notes what the field
    // showed as it opened.
    struct Keyboard {
        std::vector<Typing> typings;
        std::size_t typed = 0;
        Json opened = Json::array();
        static gboolean tick(gpointer self) {
            auto* k = static_cast<Keyboard*>(self);
            GtkDialog* dialog = open_dialog();
            if (!dialog || !GTK_IS_FILE_CHOOSER(dialog) || g_object_get_data(G_OBJECT(dialog), "typed")) {
                return G_SOURCE_CONTINUE;
            }
            GtkWidget* field = gtk_window_get_focus(GTK_WINDOW(dialog));
            if (!field || !GTK_IS_ENTRY(field)) return G_SOURCE_CONTINUE;
            // Keys go to the window that has the keyboard: without a window manager, the one
            // that takes it.
            if (!gtk_window_has_toplevel_focus(GTK_WINDOW(dialog))) {
                if (!g_object_get_data(G_OBJECT(dialog), "presented")) {
                    g_object_set_data(G_OBJECT(dialog), "presented", dialog);
                    gtk_window_present(GTK_WINDOW(dialog));
                }
                return G_SOURCE_CONTINUE;
            }
            g_object_set_data(G_OBJECT(dialog), "typed", dialog);
            int from = 0, to = 0;
            gtk_editable_get_selection_bounds(GTK_EDITABLE(field), &from, &to);
            k->opened.push_back(Json::array({gtk_entry_get_text(GTK_ENTRY(field)), from, to}));
            if (k->typed == k->typings.size()) return G_SOURCE_CONTINUE;
            const Typing& t = k->typings[k->typed++];
            if (t.over_all) testsupport::press_on_screen(GDK_KEY_a, true);
            testsupport::type_on_screen(t.keys);
            testsupport::press_on_screen(GDK_KEY_Return);
            return G_SOURCE_CONTINUE;
        }
    } keyboard;
    keyboard.typings = {{true, wanted.string()}, {false, (folder / "Kinder A").string()}};
    guint ticker = g_timeout_add(50, &Keyboard::tick, &keyboard);
    std::vector<std::optional<std::string>> answers;
    auto handler = [&](const std::string&, const Json&) -> Json {
        for (std::size_t i = 0; i < keyboard.typings.size(); ++i) {
            answers.push_back(page_.window()->save_file_dialog({"Kalvoro VUV Files (*.kvsf)"}, "section.kvsf"));
        }
        return nullptr;
    };
    run(test_page("await kalvoro.api.save();"), {"save"}, handler);
    g_source_remove(ticker);

    // Each opened on the suggested name, all but its extension selected.
    const Json as_opened = Json::array({"section.kvsf", 0, 7});
    EXPECT_EQ(keyboard.opened, Json::array({as_opened, as_opened}));
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>(2, wanted.string())));
}

// The processes this one started, and theirs, with their names.
std::vector<std::pair<pid_t, std::string>> descendants() {
    std::map<pid_t, std::vector<pid_t>> children;
    std::map<pid_t, std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        const pid_t pid = std::stoi(name);
        // ") S ppid ..."
        children[std::stoi(stat.substr(stat.find(' ', close + 2) + 1))].push_back(pid);
        names[pid] = stat.substr(open + 1, close - open - 1);
    }
    std::vector<std::pair<pid_t, std::string>> out;
    std::vector<pid_t> parents{::getpid()};
    while (!parents.empty()) {
        const pid_t p = parents.back();
        parents.pop_back();
        for (pid_t child : children[p]) {
            out.emplace_back(child, names[child]);
            parents.push_back(child);
        }
    }
    return out;
}

// Ends the page's engine as a crash would.
void kill_engine() {
    for (const auto& [pid, name] : descendants()) {
        if (name.starts_with("WebKitWebProces")) ::kill(pid, SIGKILL);
    }
}

// Calls `fn` with every message box as it shows.
class MessageBoxes {
public:
    explicit MessageBoxes(std::function<void(GtkMessageDialog*)> fn) : fn_(std::move(fn)) {
        signal_ = g_signal_lookup("map", GTK_TYPE_WIDGET);
        hook_ = g_signal_add_emission_hook(signal_, 0, &MessageBoxes::mapped, this, nullptr);
    }
    ~MessageBoxes() { g_signal_remove_emission_hook(signal_, hook_); }

private:
    static gboolean mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer self) {
        GObject* widget = static_cast<GObject*>(g_value_get_object(&values[0]));
        if (GTK_IS_MESSAGE_DIALOG(widget)) static_cast<MessageBoxes*>(self)->fn_(GTK_MESSAGE_DIALOG(widget));
        return TRUE;
    }
    std::function<void(GtkMessageDialog*)> fn_;
    guint signal_ = 0;
    gulong hook_ = 0;
};

// Runs `fn` on the GUI thread once it has nothing else to do.
void on_idle(std::function<void()> fn) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer f) -> gboolean {
            (*static_cast<std::function<void()>*>(f))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer f) { delete static_cast<std::function<void()>*>(f); });
}

const char* message_type_name(GtkMessageType type) {
    switch (type) {
        case GTK_MESSAGE_ERROR: return "error";
        case GTK_MESSAGE_INFO: return "info";
        case GTK_MESSAGE_WARNING: return "warning";
        case GTK_MESSAGE_QUESTION: return "question";
        default: return "other";
    }
}

// What the user had selected elsewhere, for a middle click to paste.
constexpr const char* USERS_SELECTION = "the user's own selection";

// What a message box shows as it opens (its icon, its title, which button has the focus, whether
// its text can be and is selected, whether the user's selection elsewhere is still there, and
// where it lies when not wholly on the screen), what the user gets of its text: `path` selected in
// it and copied with Control+C, as after a click into it, and the answer that `key` (an Enter)
// then gives, pressed with the focus still in the text.
Json box_seen(GtkMessageDialog* box, const std::string& path, guint key) {
    GtkClipboard* primary = gtk_clipboard_get(GDK_SELECTION_PRIMARY);
    gchar* primary_text = gtk_clipboard_wait_for_text(primary);
    const bool selection_kept = primary_text && std::string(primary_text) == USERS_SELECTION;
    g_free(primary_text);
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(box, "message-type", &type, nullptr);
    const char* title = gtk_window_get_title(GTK_WINDOW(box));
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(box));
    // The focus: the answer of its button, or what else has it.
    const Json focused = focus && GTK_IS_BUTTON(focus)
                             ? Json(gtk_dialog_get_response_for_widget(GTK_DIALOG(box), focus))
                             : Json(focus ? G_OBJECT_TYPE_NAME(focus) : "nothing");
    Json seen = {{"title", title ? title : ""},
                 {"type", message_type_name(type)},
                 {"icon", icon_shown(GTK_WIDGET(box))},
                 {"focus", focused}};
    if (auto off = off_the_screen(GTK_WINDOW(box))) seen["off the screen"] = *off;
    bool selectable = true, selected = false;
    GtkLabel* with_path = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(box)));
    for (GList* c = children; c; c = c->next) {
        if (!GTK_IS_LABEL(c->data)) continue;
        GtkLabel* label = GTK_LABEL(c->data);
        int from = 0, to = 0;
        selectable = selectable && gtk_label_get_selectable(label);
        selected = selected || gtk_label_get_selection_bounds(label, &from, &to);
        const std::string text = gtk_label_get_text(label);
        if (gtk_widget_get_visible(GTK_WIDGET(label)) && text.find(path) != std::string::npos) with_path = label;
    }
    g_list_free(children);
    seen["selectable"] = selectable;
    seen["selected as it opens"] = selected;
    seen["user's selection kept"] = selection_kept;
    std::string copied;
    if (with_path) {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, "", 0);
        const std::string text = gtk_label_get_text(with_path);
        const char* start = text.c_str() + text.find(path);
        gtk_widget_grab_focus(GTK_WIDGET(with_path));
        gtk_label_select_region(with_path, static_cast<int>(g_utf8_pointer_to_offset(text.c_str(), start)),
                                static_cast<int>(g_utf8_pointer_to_offset(text.c_str(), start + path.size())));
        gtk_bindings_activate(G_OBJECT(with_path), GDK_KEY_c, GDK_CONTROL_MASK);
        gchar* got = gtk_clipboard_wait_for_text(clipboard);
        copied = got ? got : "";
        g_free(got);
    }
    seen["copied"] = copied;
    gtk_clipboard_set_text(primary, USERS_SELECTION, -1);
    // The answer, seen as the box gives it, before any handler of the box's own (which may destroy it).
    struct Answer {
        GtkMessageDialog* box;
        int response = GTK_RESPONSE_NONE;
    } answer{box};
    const guint response_signal = g_signal_lookup("response", GTK_TYPE_DIALOG);
    const gulong hook = g_signal_add_emission_hook(
        response_signal, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer to) -> gboolean {
            auto* a = static_cast<Answer*>(to);
            if (g_value_get_object(&values[0]) == a->box) a->response = g_value_get_int(&values[1]);
            return TRUE;
        },
        &answer, nullptr);
    press_in(GTK_WIDGET(box), key);
    // A button answers a moment after the key that activates it, once it has shown itself pressed
    // (a quarter of a second); the bound only stops a hang, within the window's watchdog for all boxes.
    bool hung = false;
    const guint patience = g_timeout_add_seconds(
        20,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &hung);
    while (answer.response == GTK_RESPONSE_NONE && !hung) g_main_context_iteration(nullptr, TRUE);
    if (!hung) g_source_remove(patience);
    g_signal_remove_emission_hook(response_signal, hook);
    seen["Enter answered"] = answer.response;
    // One that Enter left open goes all the same, so that the test ends.
    if (answer.response == GTK_RESPONSE_NONE) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
    return seen;
}

// The screen every box must fit: a small laptop's, as the tests' own display has it.
const std::pair<int, int> LAPTOP{1366, 768};
std::pair<int, int> screen_size() {
    GdkRectangle screen{0, 0, 0, 0};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    return {screen.width, screen.height};
}

// A file name of 200 bytes, ".kvsf" included, nowhere a line could break at a word.
std::string long_name(const std::string& start) {
    std::string name = start + "_Grade1_Sampaguita_SY2024_2025";
    while (name.size() < 195) name += "_KinderA";
    name.resize(195);
    return name + ".kvsf";
}

// On a small laptop's screen the Open and Save boxes lie wholly on it, their name field and
// buttons in reach, also with a whole path proposed as the name, and a name of 200 bytes in a long
// path; each is seen once drawn.
TEST_F(GtkWindowTest, TheFileBoxesLieWhollyOnALaptopsScreen) {
    struct Seen {
        std::vector<std::string> off;  // where each box lay, when not wholly on the screen
        std::size_t boxes = 0;
    } seen;
    auto tick = [](gpointer data) -> gboolean {
        auto* s = static_cast<Seen*>(data);
        GtkDialog* dialog = open_dialog();
        if (!dialog || !GTK_IS_FILE_CHOOSER(dialog) || !gtk_widget_get_mapped(GTK_WIDGET(dialog))) return G_SOURCE_CONTINUE;
        // Judged once it was drawn at the size it keeps.
        GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(dialog));
        if (!shown || !gdk_window_is_viewable(shown) || g_object_get_data(G_OBJECT(dialog), "judged")) {
            if (shown && gdk_window_is_viewable(shown)) gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
            return G_SOURCE_CONTINUE;
        }
        g_object_set_data(G_OBJECT(dialog), "judged", dialog);
        ++s->boxes;
        if (auto off = off_the_screen(GTK_WINDOW(dialog))) s->off.push_back(gtk_window_get_title(GTK_WINDOW(dialog)) + std::string(": ") + *off);
        return G_SOURCE_CONTINUE;
    };
    guint ticker = g_timeout_add(100, tick, &seen);
    auto handler = [&](const std::string&, const Json&) -> Json {
        const window::FileTypes types{"Kalvoro VUV Files (*.kvsf)", "All files (*.*)"};
        page_.window()->open_file_dialog(types, false);
        for (const fs::path& name : {storage_.path() / "a folder of the teacher" / "Kinder A.kvsf",
                                     storage_.path() / "Kindergarten Sampaguita and Rosal sections, school year 2024 to 2025" /
                                         long_name("Kinder")}) {
            page_.window()->save_file_dialog(types, name.string());
        }
        return nullptr;
    };
    run(test_page("await kalvoro.api.dialogs();"), {"dialogs"}, handler);
    g_source_remove(ticker);
    ASSERT_EQ(screen_size(), LAPTOP) << "not a laptop's screen";
    EXPECT_EQ(seen.boxes, 3u);
    EXPECT_TRUE(seen.off.empty()) << Json(seen.off).dump();
}

// Every message box, before the window and in it: an error tells with the error icon, a box that
// only informs with the information icon, one that warns with the warning icon; its text can be
// selected and copied (a path in it), and it opens with the focus on its button, none of its text
// selected, and the user's selection elsewhere (which a text that takes the focus as the box opens
// takes over) still there; a question shows the question icon. On a small laptop's screen, each
// lies wholly on it with a file name of 200 bytes without a space in its text, and with a text many
// times the screen's height; Enter with the focus in the text, after the user selected in it,
// answers as the focused button would.
TEST_F(GtkWindowTest, MessageBoxesShowTheirKindAndLetTheUserCopyTheirText) {
    ASSERT_EQ(screen_size(), LAPTOP) << "not a laptop's screen";
    struct Case {
        std::string box;
        const char* type;
        const char* icon;
        int focus;  // the button's answer
        guint enter;
        int sentences = 1;  // times its text says the sentence
    };
    // A question opens on its No, as GTK has it: Enter does not replace a file.
    const std::vector<Case> cases = {
        {"error_box", "error", "dialog-error", GTK_RESPONSE_OK, GDK_KEY_Return},
        {"info_box", "info", "dialog-information", GTK_RESPONSE_OK, GDK_KEY_KP_Enter},
        {"warn_box", "warning", "dialog-warning", GTK_RESPONSE_OK, GDK_KEY_Return, 12},
        {"tell", "error", "dialog-error", GTK_RESPONSE_OK, GDK_KEY_KP_Enter},
        {"inform", "info", "dialog-information", GTK_RESPONSE_OK, GDK_KEY_Return},
        {"warn", "warning", "dialog-warning", GTK_RESPONSE_OK, GDK_KEY_KP_Enter},
        {"confirm", "question", "dialog-question", GTK_RESPONSE_NO, GDK_KEY_Return},
        {"tell_with_stop", "error", "dialog-error", GTK_RESPONSE_OK, GDK_KEY_Return, 12},
    };
    auto path_in = [&](const std::string& box) { return (storage_.path() / "Class folder" / long_name(box)).string(); };
    auto text_of = [&](const std::string& box) {
        const std::string path = path_in(box);
        std::string text;
        for (const Case& c : cases) {
            if (c.box != box) continue;
            for (int i = 0; i < c.sentences; ++i) {
                text += std::string(text.empty() ? "" : " ") + "The last save of \"" +
                        fs::path(path).filename().string() +
                        "\" was cut short, and this program cannot tell what it left in the file, so the file "
                        "is left as it is. The file as it was before that save is kept at \"" +
                        path + ".~abcdefghijklmnop.bak\". To go on from that copy, choose Open, set the file "
                        "type to \"All files\" and open it, then choose Save As, type the whole name \"" +
                        path + "\" and replace the file.";
            }
        }
        return text;
    };

    std::mutex m;
    std::condition_variable cv;
    std::map<std::string, Json> seen;  // by title
    MessageBoxes watch([&](GtkMessageDialog* box) {
        // Looked at once it has opened and given the focus.
        g_object_ref(box);
        on_idle([&, box] {
            const char* title = gtk_window_get_title(GTK_WINDOW(box));
            const std::string name = title ? title : "";
            auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& c) { return c.box == name; });
            Json one = box_seen(box, path_in(name), c == cases.end() ? GDK_KEY_Return : c->enter);
            g_object_unref(box);
            std::lock_guard lock(m);
            seen[name] = std::move(one);
            cv.notify_all();
        });
    });

    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), USERS_SELECTION, -1);
    gui_->error_box("error_box", text_of("error_box"));
    gui_->info_box("info_box", text_of("info_box"));
    gui_->warn_box("warn_box", text_of("warn_box"));
    bool confirmed = true;
    auto handler = [&](const std::string&, const Json&) -> Json {
        window::Window* w = page_.window();
        w->tell_with_stop(text_of("tell_with_stop"));
        {
            // The stop's box does not wait for the user: answered before the next box covers it.
            std::unique_lock lock(m);
            cv.wait_for(lock, PATIENCE, [&] { return seen.count("tell_with_stop") > 0; });
        }
        w->tell("tell", text_of("tell"));
        w->inform("inform", text_of("inform"));
        w->warn("warn", text_of("warn"));
        confirmed = w->confirm("confirm", text_of("confirm"));
        std::unique_lock lock(m);
        cv.wait_for(lock, PATIENCE, [&] { return seen.size() == cases.size(); });
        return nullptr;
    };
    window::WindowOptions options;
    options.title = "Kalvoro VUV Checklist 1.7.5";
    options.html = test_page("await kalvoro.api.boxes();");
    options.width = 640;
    options.height = 480;
    options.storage_dir = storage_.path() / "webview";
    options.methods = {"boxes"};
    options.page_stopped_title = "tell_with_stop";
    options.page_stopped_text = "The page stopped.";
    ASSERT_TRUE(page_.run(*gui_, options, handler)) << "the page did not finish in time";

    std::map<std::string, Json> expected;
    for (const Case& c : cases) {
        expected[c.box] = {{"title", c.box},
                           {"type", c.type},
                           {"icon", c.icon},
                           {"focus", c.focus},
                           {"selectable", true},
                           {"selected as it opens", false},
                           {"user's selection kept", true},
                           {"copied", path_in(c.box)},
                           {"Enter answered", c.focus}};
    }
    std::lock_guard lock(m);
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(confirmed) << "Enter answered the question with Yes";
}

// Saving over a file of a 200-byte name in a long path, on a small laptop's screen: the question
// whether to replace it lies wholly on the screen with the question icon and its buttons, and opens
// on No. Enter there keeps the file, and a box that lies on the screen too tells that nothing was
// saved; the save answers as cancelled. Yes gives the file to replace.
TEST_F(GtkWindowTest, TheReplaceQuestionFitsTheScreenAndEnterKeepsTheFile) {
    const std::string name = long_name("Class");
    const fs::path folder = storage_.path() / "Class folder" / "Kindergarten Sampaguita and Rosal sections, school year 2024 to 2025";
    fs::create_directories(folder);
    const fs::path file = folder / name;
    testsupport::write_bytes(file, "her class");

    // Each Save box taken to the folder and answered with the name it proposes.
    auto save_box = [](gpointer data) -> gboolean {
        const fs::path& into = *static_cast<const fs::path*>(data);
        GtkDialog* dialog = open_dialog();
        if (!dialog || !GTK_IS_FILE_CHOOSER(dialog)) return G_SOURCE_CONTINUE;
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gchar* at = gtk_file_chooser_get_current_folder(chooser);
        const bool there = at && fs::path(at) == into;
        g_free(at);
        if (there) {
            // The box's name field took the selection: the user's own is set again after it.
            gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), USERS_SELECTION, -1);
            gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
        } else if (!g_object_get_data(G_OBJECT(dialog), "taken")) {
            g_object_set_data(G_OBJECT(dialog), "taken", dialog);
            gtk_file_chooser_set_current_folder(chooser, into.c_str());
        }
        return G_SOURCE_CONTINUE;
    };
    guint ticker = g_timeout_add(50, save_box, const_cast<fs::path*>(&folder));

    std::mutex m;
    std::vector<Json> seen;
    std::atomic<bool> yes = false;  // the question answered with a click on Yes, not with Enter
    MessageBoxes watch([&](GtkMessageDialog* box) {
        g_object_ref(box);
        on_idle([&, box] {
            Json one;
            gchar* text = nullptr;
            g_object_get(box, "text", &text, nullptr);
            const std::string said = text ? text : "";
            g_free(text);
            if (yes) {
                one = {{"title", gtk_window_get_title(GTK_WINDOW(box))}, {"clicked", "Yes"}};
                gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(box), GTK_RESPONSE_YES)));
            } else {
                one = box_seen(box, name, GDK_KEY_Return);
                one["text"] = said;
            }
            g_object_unref(box);
            std::lock_guard lock(m);
            seen.push_back(std::move(one));
        });
    });
    std::vector<std::optional<std::string>> answers;
    auto handler = [&](const std::string&, const Json&) -> Json {
        answers.push_back(page_.window()->save_file_dialog({"Kalvoro VUV Files (*.kvsf)"}, name));
        yes = true;
        answers.push_back(page_.window()->save_file_dialog({"Kalvoro VUV Files (*.kvsf)"}, name));
        return nullptr;
    };
    run(test_page("await kalvoro.api.save();"), {"save"}, handler);
    g_source_remove(ticker);

    ASSERT_EQ(screen_size(), LAPTOP) << "not a laptop's screen";
    auto opened = [&](const char* title, const std::string& text, const char* type, const char* icon, int button) {
        return Json{{"title", title},
                    {"type", type},
                    {"icon", icon},
                    {"focus", button},
                    {"selectable", true},
                    {"selected as it opens", false},
                    {"user's selection kept", true},
                    {"copied", name},
                    {"Enter answered", button},
                    {"text", text}};
    };
    const std::string quoted = "\"" + name + "\"";
    std::lock_guard lock(m);
    EXPECT_EQ(Json(seen), Json::array({opened("Replace file?",
                                              quoted + " already exists in \"" + folder.string() +
                                                  "\". Do you want to replace it?",
                                              "question", "dialog-question", GTK_RESPONSE_NO),
                                       opened("File Not Saved",
                                              quoted + " was not replaced, so nothing was saved. To save, do it "
                                                       "again and choose another name, or the same name and Yes to "
                                                       "replace the file.",
                                              "info", "dialog-information", GTK_RESPONSE_OK),
                                       Json{{"title", "Replace file?"}, {"clicked", "Yes"}}}));
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, file.string()}));
    EXPECT_EQ(testsupport::read_bytes(file), "her class");
}

// A page whose engine ends at every load: loaded again twice with one message box, then not
// again but with one box offering a choice; trying again loads it once more, and exit is the
// window's exit event.
TEST_F(GtkWindowTest, APageWhoseEngineKeepsStoppingIsNotLoadedAgainUntilAsked) {
    struct Box {
        std::string title, text, buttons;
        unsigned loads;
    };
    std::vector<Box> boxes;
    std::atomic<unsigned> loads{0};
    std::vector<unsigned> generations;
    int exits = 0;
    MessageBoxes watch([&](GtkMessageDialog* box) {
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        std::string buttons;
        for (int response : {1, 2, int(GTK_RESPONSE_OK)}) {
            if (GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(box), response)) {
                buttons += std::string(buttons.empty() ? "" : "|") + gtk_button_get_label(GTK_BUTTON(b));
            }
        }
        boxes.push_back({gtk_window_get_title(GTK_WINDOW(box)), text ? text : "", buttons, loads.load()});
        g_free(text);
        // Once shown, the choice: try again the first time, then exit.
        if (!buttons.starts_with("_Try")) return;
        const bool first = std::count_if(boxes.begin(), boxes.end(),
                                         [](const Box& b) { return b.buttons.starts_with("_Try"); }) == 1;
        g_object_set_data(G_OBJECT(box), "choice", GINT_TO_POINTER(first ? 1 : 2));
        g_idle_add(
            [](gpointer data) -> gboolean {
                gtk_dialog_response(GTK_DIALOG(data), GPOINTER_TO_INT(g_object_get_data(G_OBJECT(data), "choice")));
                g_object_unref(data);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(box));
    });
    window::WindowEvents events;
    events.on_exit = [&] {
        ++exits;
        gtk_widget_destroy(GTK_WIDGET(app_window()));
    };
    window::WindowOptions options;
    options.title = "Kalvoro VUV Checklist 1.7.5";
    options.html = R"(<!doctype html><html><body><script>
function start() { kalvoro.api.loaded(); }
if (window.kalvoro) start(); else addEventListener('kalvoroready', start);
</script></body></html>)";
    options.width = 640;
    options.height = 480;
    options.storage_dir = storage_.path() / "webview";
    options.methods = {"loaded"};
    options.page_stopped_title = "Stopped";
    options.page_stopped_text = "The page stopped and is loaded again.";
    options.page_halted_title = "Keeps Stopping";
    options.page_halted_text = "The page keeps stopping.";
    std::mutex m;
    auto handler = [&](const std::string&, const Json&) -> Json {
        std::lock_guard lock(m);
        ++loads;
        generations.push_back(page_.window()->page_generation());
        kill_engine();
        return nullptr;
    };
    ASSERT_TRUE(page_.run(*gui_, options, handler, events)) << "the window did not end in time";

    EXPECT_EQ(loads, 4u);
    EXPECT_EQ(generations, (std::vector<unsigned>{0, 1, 2, 3}));
    EXPECT_EQ(exits, 1);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].title, "Stopped");
    EXPECT_EQ(boxes[0].text, "The page stopped and is loaded again.");
    EXPECT_EQ(boxes[0].buttons, g_dgettext("gtk30", "_OK"));
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(boxes[i].title, "Keeps Stopping");
        EXPECT_EQ(boxes[i].text, "The page keeps stopping.");
        EXPECT_EQ(boxes[i].buttons, "_Try Again|_Exit");
    }
    EXPECT_EQ(boxes[1].loads, 3u);
    EXPECT_EQ(boxes[2].loads, 4u);
}

// A save dialog answered after the page's engine stopped writes the file the user chose (the back
// end does so): the box that tells of the stop, which says the changes could not be kept, then says
// where they went, while it shows and again once it has been closed.
TEST_F(GtkWindowTest, TheStopsBoxSaysWhereChangesSavedAfterTheStopWent) {
    const fs::path folder = storage_.path() / "files";
    fs::create_directories(folder);
    // The save dialog shows: the engine is killed. The stop's box shows: the dialog is answered,
    // once it shows the folder. Each text the stop's boxes show is recorded; the box goes when told.
    struct Desk {
        fs::path folder;
        GtkFileChooser* chooser = nullptr;
        bool stop_seen = false, answered = false;
        std::vector<std::string> texts;
        static gboolean tick(gpointer self) {
            auto* d = static_cast<Desk*>(self);
            GtkDialog* dialog = open_dialog();
            if (!d->chooser && dialog && GTK_IS_FILE_CHOOSER(dialog)) {
                d->chooser = GTK_FILE_CHOOSER(dialog);
                gtk_file_chooser_set_current_folder(d->chooser, d->folder.c_str());
                kill_engine();
            }
            if (!d->chooser || !d->stop_seen || d->answered) return G_SOURCE_CONTINUE;
            gchar* at = gtk_file_chooser_get_current_folder(d->chooser);
            const bool there = at && fs::path(at) == d->folder;
            g_free(at);
            if (!there) return G_SOURCE_CONTINUE;
            gtk_file_chooser_set_current_name(d->chooser, "Kinder B.kvsf");
            d->answered = true;
            gtk_dialog_response(GTK_DIALOG(d->chooser), GTK_RESPONSE_ACCEPT);
            return G_SOURCE_CONTINUE;
        }
    } desk;
    desk.folder = folder;
    MessageBoxes watch([&](GtkMessageDialog* box) {
        gchar* text = nullptr;
        g_object_get(box, "text", &text, nullptr);
        desk.texts.push_back(text ? text : "");
        g_free(text);
        desk.stop_seen = true;
        g_signal_connect(box, "notify::text", G_CALLBACK(+[](GObject* changed, GParamSpec*, gpointer data) {
                             gchar* now = nullptr;
                             g_object_get(changed, "text", &now, nullptr);
                             static_cast<Desk*>(data)->texts.push_back(now ? now : "");
                             g_free(now);
                         }),
                         &desk);
    });
    guint ticker = g_timeout_add(50, &Desk::tick, &desk);
    std::atomic<bool> first{true};
    std::promise<void> saved;
    std::optional<std::string> chosen;
    auto handler = [&](const std::string& name, const Json&) -> Json {
        if (name == "first") return first.exchange(false);
        if (name == "save") {
            window::Window* w = page_.window();
            chosen = w->save_file_dialog({"Kalvoro VUV Files (*.kvsf)"}, "Kinder A.kvsf");
            w->tell_with_stop("Saved to \"" + chosen.value_or("") + "\".");
            // The box closed: told again in a box of its own.
            std::promise<void> closed;
            g_idle_add(
                [](gpointer done) -> gboolean {
                    if (GtkDialog* box = open_dialog()) gtk_dialog_response(box, GTK_RESPONSE_OK);
                    static_cast<std::promise<void>*>(done)->set_value();
                    return G_SOURCE_REMOVE;
                },
                &closed);
            closed.get_future().wait();
            w->tell_with_stop("And more.");
            saved.set_value();
        } else if (name == "again") {
            saved.get_future().wait();
        }
        return nullptr;
    };
    window::WindowOptions options;
    options.title = "Kalvoro VUV Checklist 1.7.5";
    options.html = test_page("if (await kalvoro.api.first()) await kalvoro.api.save(); else await kalvoro.api.again();");
    options.width = 640;
    options.height = 480;
    options.storage_dir = storage_.path() / "webview";
    options.methods = {"first", "save", "again"};
    options.page_stopped_title = "Stopped";
    options.page_stopped_text = "The page stopped. Changes could not be kept.";
    const bool finished = page_.run(*gui_, options, handler);
    g_source_remove(ticker);
    ASSERT_TRUE(finished) << "the page did not finish in time";

    ASSERT_TRUE(chosen.has_value()) << "the save dialog was not answered";
    EXPECT_EQ(*chosen, (folder / "Kinder B.kvsf").string());
    const std::string told = "The page stopped. Changes could not be kept. Saved to \"" + *chosen + "\".";
    EXPECT_EQ(desk.texts, (std::vector<std::string>{"The page stopped. Changes could not be kept.", told,
                                                    "The page stopped. Changes could not be kept. And more."}));
}

// What a call's answer brings about (window::after_answer): once the answer went to the page that
// asked, and only then, its "delivered" side runs, off the GUI thread (it waits here for the page to
// show that it has the answer, which a wait on the GUI thread would keep from coming); an answer to
// a page whose engine stopped meanwhile runs the other side, which may show a box and wait for it.
TEST_F(GtkWindowTest, WhatAnAnswerBringsAboutRunsOnceItWasHandedOverOrCouldNotBe) {
    std::mutex m;
    std::condition_variable cv;
    bool got = false;
    std::vector<std::string> seen;
    auto note = [&](const std::string& what) {
        std::lock_guard lock(m);
        seen.push_back(what + (std::this_thread::get_id() == main_thread_ ? " on the GUI thread" : ""));
        cv.notify_all();
    };
    MessageBoxes watch([](GtkMessageDialog* box) {
        g_idle_add(
            [](gpointer data) -> gboolean {
                gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_OK);
                g_object_unref(data);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(box));
    });
    std::atomic<bool> first{true};
    auto handler = [&](const std::string& name, const Json&) -> Json {
        if (name == "first") return first.exchange(false);
        if (name == "tell") {
            window::after_answer(
                [&] {
                    std::unique_lock lock(m);
                    const bool shown = cv.wait_for(lock, PATIENCE, [&] { return got; });
                    lock.unlock();
                    note(shown ? "delivered, then shown" : "delivered, never shown");
                },
                [&] { note("tell not delivered"); });
            note("tell answered");
            return "the sentence";
        }
        if (name == "got") {
            std::lock_guard lock(m);
            got = true;
            cv.notify_all();
            return nullptr;
        }
        if (name == "stopping") {
            window::after_answer([&] { note("stopping delivered"); },
                                 [&] {
                                     page_.window()->inform("Put back", "the sentence");
                                     note("not delivered, told in a box");
                                 });
            // Answered once the window knows the page is gone.
            const unsigned asked = page_.window()->page_generation();
            kill_engine();
            const auto until = std::chrono::steady_clock::now() + PATIENCE;
            while (page_.window()->page_generation() == asked && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return nullptr;
        }
        // "settled", from the page loaded again: once both have run.
        std::unique_lock lock(m);
        cv.wait_for(lock, PATIENCE, [&] { return seen.size() >= 3; });
        return nullptr;
    };
    run(test_page(R"(
if (await kalvoro.api.first()) {
  await report('answer', await kalvoro.api.tell());
  await kalvoro.api.got();
  await kalvoro.api.stopping();
  await report('stopping answered');
} else {
  await kalvoro.api.settled();
}
)"),
        {"first", "tell", "got", "stopping", "settled"}, handler);
    EXPECT_EQ(report("answer"), Json::array({"the sentence"}));
    std::lock_guard lock(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"tell answered", "delivered, then shown", "not delivered, told in a box"}));
}

// Where there is no GPU, the software GL driver runs neither here nor in the page's processes.
TEST_F(GtkWindowTest, WithoutAGpuNoProcessRunsSoftwareGl) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().starts_with("renderD")) GTEST_SKIP() << "the machine has a GPU";
    }
    Json threads = Json::array();
    auto handler = [&](const std::string&, const Json&) -> Json {
        std::vector<std::pair<pid_t, std::string>> all = descendants();
        all.emplace_back(::getpid(), "this process");
        for (const auto& [pid, name] : all) {
            std::error_code missing;
            for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", missing)) {
                std::ifstream in(task.path() / "comm");
                std::string comm;
                std::getline(in, comm);
                if (comm.starts_with("llvmpipe")) threads.push_back(name + ": " + comm);
            }
        }
        return nullptr;
    };
    // Painted twice over, so that whatever paints has started.
    run(test_page("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));\n"
                  "await kalvoro.api.threads();"),
        {"threads"}, handler);
    EXPECT_EQ(reports(), std::vector<Json>{});
    EXPECT_EQ(threads, Json::array());
}

TEST(GtkGui, WithoutADisplayItRefusesToStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            try {
                window::gtk_gui();
            } catch (const std::runtime_error&) {
                std::_Exit(0);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
