// The shell: the command-line file at start-up, the window's title, the page file, the splash,
// the closing handshake and the page's dispatch.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "common/errors.hpp"
#include "config/config.hpp"
#include "docseal/docseal.hpp"
#include "docstore/detail.hpp"
#include "logic/detail.hpp"
#include "tests/logic/exports.hpp"
#include "tests/logic/fixture.hpp"
#include "tests/platform/writes.hpp"

using namespace logictest;
using testsupport::read_bytes;
using testsupport::write_bytes;

namespace {

using Shell = ShellTest;

struct Started {
    std::vector<window::HeadlessGui::Box> boxes;
    std::string out;
    logic::Api* api;
};

Started start(window::HeadlessGui& gui, std::vector<std::string> args) {
    testing::internal::CaptureStdout();
    logic::Api& api = logic::start_app(gui, args);
    std::string out = testing::internal::GetCapturedStdout();
    return {gui.boxes(), out, &api};
}

}  // namespace

TEST_F(Shell, TheCommandLineFileAtStartUp) {
    std::string good = section("Kinder A.kvsf", R"({"pupils": []})");
    std::string damaged = doc("damaged.kvsf").string();
    write_bytes(damaged, "\x89KVSF\r\n\x1a\nS\x01not a token");
    std::string held = section("held.kvsf");
    lock_by_other(held);
    std::string tpl = doc("Form.KVSFT").string();
    docstore::write_document(tpl, R"({"layout": {}})", docstore::TEMPLATE, nullptr);
    std::string tpl_by_content = doc("form.bin").string();
    docstore::write_document(tpl_by_content, R"({"school": {}})", docstore::TEMPLATE, nullptr);
    std::string bad_tpl = doc("bad.kvsft").string();
    write_bytes(bad_tpl, "");
    std::string other = doc("notes.txt").string();
    write_bytes(other, "hello");
    fs::create_directory(doc("nolocks"));
    std::string unlockable = (doc("nolocks") / "u.kvsf").string();
    docstore::write_document(unlockable, "U", docstore::SECTION, nullptr);
    fs::create_directory(unlockable + ".lock");

    struct Case {
        std::string arg;
        const char* box_title;  // null: no message box
        std::string box_text;
        const char* kind;       // "section", "template" or "none"
        const char* out;        // the start of standard output
    };
    const Case cases[] = {
        {doc("missing.kvsf").string(), nullptr, "", "none", ""},
        {other, nullptr, "", "none", ""},
        {good, nullptr, "", "section", "Opening file from arguments: "},
        // What stands at the lock's name is no lock file: the file's own lock holds it.
        {unlockable, nullptr, "", "section", "Opening file from arguments: "},
        {tpl, nullptr, "", "template", ""},
        {tpl_by_content, nullptr, "", "template", ""},
        {bad_tpl, "Cannot open this template", "That file is empty.", "none", ""},
        {held, "File In Use", "", "none", ""},
        {damaged, "Cannot open this file", "", "none", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        window::HeadlessGui gui;
        Started s = start(gui, {c.arg, "ignored"});
        if (c.box_title) {
            ASSERT_EQ(s.boxes.size(), 1u);
            EXPECT_EQ(s.boxes[0].title, c.box_title);
            if (!c.box_text.empty()) { EXPECT_EQ(s.boxes[0].text, c.box_text); }
        } else {
            EXPECT_TRUE(s.boxes.empty());
        }
        EXPECT_EQ(s.out.rfind(c.out, 0), 0u) << s.out;
        std::string kind = s.api->init_from_template ? "template" : s.api->init_file_path ? "section" : "none";
        EXPECT_EQ(kind, c.kind);
        if (kind == "section") { EXPECT_EQ(s.api->current_locked_path(), c.arg); }
        if (kind == "template") { EXPECT_EQ(s.api->init_template_path, c.arg); }
        EXPECT_EQ(gui.window()->title(), "Kalvoro VUV Checklist 1.7.5");
    }
    // The lock's sentence, a blank line, then the refusal.
    window::HeadlessGui gui;
    Started s = start(gui, {held});
    EXPECT_EQ(s.boxes[0].text, "\"held.kvsf\" is already open in another instance of Kalvoro VUV Checklist (PID " +
                                   std::to_string(other_instance()) + ").\n\nThe file will not be opened.");
    EXPECT_FALSE(our_lock(held));
    EXPECT_TRUE(fs::exists(held + ".lock"));
    // A damaged file's lock, just taken, is given back; a good file keeps its lock.
    EXPECT_FALSE(fs::exists(damaged + ".lock"));
    EXPECT_TRUE(our_lock(good));
    EXPECT_EQ(log_text().find("ERROR ecd"), std::string::npos) << log_text();
}

TEST_F(Shell, TheWindowIsMadeAsTheApplicationNeedsIt) {
    window::HeadlessGui gui;
    logic::start_app(gui, {});
    const window::WindowOptions& o = gui.window()->options();
    EXPECT_EQ(o.title, "Kalvoro VUV Checklist 1.7.5");
    EXPECT_EQ(o.width, 1200);
    EXPECT_EQ(o.height, 900);
    EXPECT_TRUE(o.resizable);
    EXPECT_EQ(o.storage_dir, config::app_data_dir() / "webview");
    EXPECT_EQ(o.html, logic::detail::skeleton_html());
    EXPECT_EQ(o.methods, logic::Api::operation_names());
    EXPECT_EQ(o.page_halted_title, "The Page Keeps Stopping");
    EXPECT_EQ(o.page_halted_text,
              "The page has stopped working several times within a minute, so it has not been loaded again. Changes "
              "made since the last save could not be kept.\n\nTry again, or exit the application?");
    EXPECT_EQ(gui.window()->call("get_app_version"), "1.7.5");
}

TEST(Splash, CarriesTheMarkAndItsScript) {
    const std::string& html = logic::detail::skeleton_html();
    EXPECT_EQ(html.find("__MARK__"), std::string::npos);
    EXPECT_NE(html.find("data:image/png;base64," + logic::detail::skeleton_mark() + "\""), std::string::npos);
    EXPECT_EQ(logic::detail::skeleton_mark().rfind("iVBORw0KGgo", 0), 0u);  // a PNG
    for (const char* part : {"SPLASH_MIN_MS = 2200", "load_main_html()", "document.write(html)", "#1b4fa0",
                             "radial-gradient(120% 120% at 50% 0%, #2f6fd0 0%, #17408c 70%)",
                             "cubic-bezier(.45, 0, .55, 1)", "Philippine Early Childhood Development Checklist"}) {
        EXPECT_NE(html.find(part), std::string::npos) << part;
    }
    // No outside resource: nothing but the inline mark is fetched.
    EXPECT_EQ(html.find("http"), std::string::npos);
    EXPECT_EQ(html.find(" src=\"data:"), html.find(" src="));
}

TEST_F(Shell, ThePageFileIsKeptEncryptedAndDecryptedPerCall) {
    const std::string page = "<html>P\u00e1gina</html>";
    auto key = docstore::detail::fernet_key(logic::detail::page_key());
    logic::detail::set_page_token(docstore::detail::fernet_encrypt(key, page));
    EXPECT_EQ(call("load_main_html"), page);
    EXPECT_EQ(call("load_main_html"), page);
    // Another key's token, or a damaged one, fails the page's call.
    auto other = docstore::detail::fernet_key("Pm9yXxSbmhnmYBMj7Iuc4BdCDf0bS7Lh2fzwSKfcCUE=");
    logic::detail::set_page_token(docstore::detail::fernet_encrypt(other, page));
    EXPECT_THROW(call("load_main_html"), common::ValueError);
    logic::detail::set_page_token(docstore::detail::fernet_encrypt(key, "\xff\xfe"));
    EXPECT_THROW(call("load_main_html"), common::ValueError);
}

TEST_F(Shell, WindowTitles) {
    struct Case {
        Json args;
        const char* title;
    };
    const Case cases[] = {
        {Json::array(), "Kalvoro VUV Checklist 1.7.5"},
        {{"Kinder-A.kvsf", true}, "\u2022 Kinder-A.kvsf  \u2014  Kalvoro VUV Checklist 1.7.5"},
        {{"Kinder-A.kvsf"}, "Kinder-A.kvsf  \u2014  Kalvoro VUV Checklist 1.7.5"},
        {{"Kinder-A.kvsf", false}, "Kinder-A.kvsf  \u2014  Kalvoro VUV Checklist 1.7.5"},
        {{nullptr, true}, "Kalvoro VUV Checklist 1.7.5"},
        {{"", true}, "Kalvoro VUV Checklist 1.7.5"},
        {{7.0, 1}, "\u2022 7.0  \u2014  Kalvoro VUV Checklist 1.7.5"},
        {{std::string(130, 'x'), true}, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("set_window_title", c.args), true) << c.args.dump();
        if (c.title) { EXPECT_EQ(window().title(), c.title); }
    }
    EXPECT_EQ(window().title(), "\u2022 " + std::string(120, 'x') + "  \u2014  Kalvoro VUV Checklist 1.7.5");
    EXPECT_THROW(call("set_window_title", Json::array({"a", true, 3})), common::TypeError);
    // No window: false, nothing logged.
    logic::Api bare;
    EXPECT_EQ(bare.set_window_title("x", false), false);
}

TEST_F(Shell, TheDispatchRefusesUnknownNamesAndWrongArgumentCounts) {
    EXPECT_EQ(call("get_app_version"), "1.7.5");
    EXPECT_THROW(call("no_such_thing"), common::ValueError);
    EXPECT_THROW(call("__init__"), common::ValueError);
    try {
        call("get_app_version", Json::array({1}));
        FAIL();
    } catch (const common::TypeError& e) {
        EXPECT_STREQ(e.what(), "get_app_version() takes 0 arguments but 1 was given.");
    }
    EXPECT_THROW(call("load_data_from_path"), common::TypeError);
    EXPECT_THROW(call("save_data_to_path", Json::array({"a"})), common::TypeError);
    EXPECT_THROW(call("save_data_to_path", Json::array({"a", "b", nullptr, 4})), common::TypeError);
    // Nothing ran: no recent entry was touched.
    EXPECT_EQ(stored_config()["recent_files"], Json::array());
}

TEST_F(Shell, TheHelpPage) {
    EXPECT_EQ(call("get_help_file_path"), (logic::detail::get_base_dir() / "help.html").string());
    // No help file is shipped beside the test program.
    EXPECT_EQ(call("open_in_default_browser"), Json({{"ok", false}, {"reason", "missing"}}));
    EXPECT_NE(log_text().find("ERROR ecd: help file not found at " + (logic::detail::get_base_dir() / "help.html").string()),
              std::string::npos);
}

TEST_F(Shell, ClosingAsksOnceAndEndsOnYes) {
    std::vector<int> exits;
    std::mutex m;
    std::condition_variable cv;
    logic::detail::set_exit_function([&](int code) {
        std::lock_guard lock(m);
        exits.push_back(code);
        cv.notify_all();
    });
    logic::detail::reset_closing_flags();
    window::HeadlessGui gui;
    logic::start_app(gui, {});
    window::HeadlessWindow& w = *gui.window();
    auto wait_idle = [] {
        for (int i = 0; i < 500 && logic::detail::close_in_progress(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };

    // No: the close is cancelled and the next request asks again.
    EXPECT_FALSE(w.request_close());
    wait_idle();
    EXPECT_FALSE(logic::detail::close_in_progress());
    EXPECT_FALSE(w.request_close());
    wait_idle();
    auto dialogs = w.dialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].text, "Exit Application\nAre you sure you want to exit?");

    // Yes: every lock of this process is released, then the process ends with 0.
    std::string path = section("open.kvsf");
    ASSERT_EQ(pidlock::acquire(path).first, "ok");
    w.push_confirm_answer(true);
    EXPECT_FALSE(w.request_close());
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !exits.empty(); }));
    }
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_FALSE(fs::exists(path + ".lock"));

    // While the updater installs, the window closes without a question.
    logic::detail::reset_closing_flags();
    logic::allow_close_without_prompt();
    std::size_t asked = w.dialogs().size();
    EXPECT_TRUE(logic::on_closing());
    EXPECT_EQ(w.dialogs().size(), asked);
    logic::detail::reset_closing_flags();
    logic::detail::set_exit_function(nullptr);
}

TEST_F(Shell, ASecondRequestWhileTheQuestionIsOpenIsRefused) {
    logic::detail::reset_closing_flags();
    std::vector<int> exits;
    logic::detail::set_exit_function([&](int code) { exits.push_back(code); });
    // A window whose question stays open until released.
    struct SlowWindow : window::HeadlessWindow {
        using HeadlessWindow::HeadlessWindow;
        std::atomic<int> asked{0};
        std::atomic<bool> release{false};
        bool confirm(const std::string&, const std::string&) override {
            ++asked;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            throw std::runtime_error("the dialog failed");
        }
    } slow({}, nullptr, {});
    window::HeadlessGui gui;
    logic::Api& started = logic::start_app(gui, {});
    started.set_window(&slow);
    EXPECT_FALSE(logic::on_closing());
    EXPECT_FALSE(logic::on_closing());
    EXPECT_FALSE(logic::on_closing());
    slow.release = true;
    for (int i = 0; i < 500 && logic::detail::close_in_progress(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(slow.asked, 1);
    // A failing dialog neither ends the program nor leaves the flag stuck.
    EXPECT_FALSE(logic::detail::close_in_progress());
    EXPECT_TRUE(exits.empty());
    EXPECT_NE(log_text().find("the dialog failed"), std::string::npos);
    logic::detail::set_exit_function(nullptr);
}

namespace {

// Every way the program ends on purpose, each with and without a print on its way: the question
// says whether a print is going, and the print is waited for before the locks go and the process
// ends; a print that never reaches the printer is told before the end, with why.
TEST_F(Shell, TheExitWaitsForAPrintOnItsWay) {
    struct Print {
        const char* name;
        bool going;
        window::PrintsWaited outcome;
        const char* told;  // the box's text; null: none
    };
    const Print prints[] = {
        {"no print", false, window::PrintsWaited::HANDED_OVER, nullptr},
        {"a print handed over", true, window::PrintsWaited::HANDED_OVER, nullptr},
        {"a print stuck on its way", true, window::PrintsWaited::NOT_HANDED_OVER,
         "The print did not reach the printer and will not be printed. Print it again once the printer is working."},
        {"a print lost with the page", true, window::PrintsWaited::LOST_WITH_PAGE,
         "The page stopped working before the print reached the printer, so it was not printed. Print it again after "
         "starting the application again."},
    };
    struct Ending {
        const char* name;
        std::function<void()> start;
    };
    const Ending endings[] = {
        {"the window's close, answered yes", [] { logic::on_closing(); }},
        {"the page's forced close", [this] { call("force_close"); }},
        {"a signal or the driver's end", [] { logic::release_and_exit(); }},
    };
    for (const Ending& ending : endings) {
        for (const Print& print : prints) {
            const bool printing = print.going;
            SCOPED_TRACE(std::string(ending.name) + ", " + print.name);
            struct Exit {
                std::mutex m;
                std::condition_variable cv;
                std::vector<int> codes;
                std::size_t waits_before = 0, dialogs_before = 0;
                bool locked_before = false;
            } exit;
            const std::string path = section("open.kvsf");
            ASSERT_EQ(pidlock::acquire(path).first, "ok");
            window::HeadlessGui gui;
            logic::start_app(gui, {});
            window::HeadlessWindow& w = *gui.window();
            w.set_print_on_its_way(printing, print.outcome);
            w.push_confirm_answer(true);
            logic::detail::reset_closing_flags();
            logic::detail::set_exit_function([&](int code) {
                std::lock_guard lock(exit.m);
                exit.codes.push_back(code);
                exit.waits_before = w.print_waits().size();
                exit.dialogs_before = w.dialogs().size();
                exit.locked_before = fs::exists(path + ".lock");
                exit.cv.notify_all();
            });
            ending.start();
            {
                std::unique_lock lock(exit.m);
                ASSERT_TRUE(exit.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !exit.codes.empty(); }));
            }
            EXPECT_EQ(exit.codes, std::vector<int>{0});
            EXPECT_EQ(exit.waits_before, 1u);
            EXPECT_EQ(w.print_waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(30)});
            EXPECT_FALSE(exit.locked_before);
            std::vector<std::string> dialogs;
            for (const auto& d : w.dialogs()) dialogs.push_back(d.kind + ": " + d.text);
            std::vector<std::string> expected;
            if (std::string(ending.name).starts_with("the window's close")) {
                expected.push_back(printing ? "confirm: Exit Application\nA print is still on its way to the printer. "
                                              "Exit once it has been handed over?"
                                            : "confirm: Exit Application\nAre you sure you want to exit?");
            }
            if (print.told) expected.push_back(std::string("message: Printing failed\n") + print.told);
            EXPECT_EQ(dialogs, expected);
            // Told before the end.
            EXPECT_EQ(exit.dialogs_before, expected.size());
            logic::detail::set_exit_function(nullptr);
        }
    }
    logic::detail::reset_closing_flags();
}

// A window whose page's engine stops while one of its file dialogs is open.
struct StoppingWindow : window::HeadlessWindow {
    using HeadlessWindow::HeadlessWindow;
    std::optional<std::vector<std::string>> open_file_dialog(const window::FileTypes& types, bool many) override {
        page_stopped();
        return HeadlessWindow::open_file_dialog(types, many);
    }
    std::optional<std::string> save_file_dialog(const window::FileTypes& types, const std::string& name) override {
        page_stopped();
        return HeadlessWindow::save_file_dialog(types, name);
    }
};

// The page stops while its Open box is up, over a section whose save was cut short: the file is
// put back all the same, a box tells it since no page will, and once told it is not told again.
TEST_F(Shell, APutBackForAPageThatStoppedIsToldInABox) {
    const std::string file = section("Kinder P.kvsf", R"({"pupils": ["old"]})");
    fs::create_hard_link(file, file + " (second name)");
    ASSERT_TRUE(writes::killed_at("file half written", writes::ROOT, file));
    StoppingWindow w({}, [this](const std::string& n, const Json& a) { return api().call(n, a); }, {});
    api().set_window(&w);
    w.push_open_answer(std::vector<std::string>{file});
    EXPECT_EQ(w.call("open_file_dialog")["message"], logic::detail::PAGE_GONE);
    EXPECT_EQ(docstore::read_document(file), R"({"pupils": ["old"]})");
    std::vector<std::string> informed;
    for (const auto& d : w.dialogs()) {
        if (d.kind == "info") informed.push_back(d.text);
    }
    EXPECT_EQ(informed, std::vector<std::string>{
                            "File Put Back\nThe last save of \"Kinder P.kvsf\" was cut short, so the file as it was "
                            "before that save has been put back. The changes made in that save are not in it."});
    // Heard once: the next open says nothing of it.
    window::HeadlessWindow live({}, [this](const std::string& n, const Json& a) { return api().call(n, a); }, {});
    api().set_window(&live);
    EXPECT_EQ(live.call("load_data_from_path", {file})["status"], "success");
    EXPECT_TRUE(live.dialogs().empty());
    EXPECT_FALSE(fs::exists(platform::journal_path(file)));
}

// A put-back that a refusal tells is forgotten once the refusal was handed to the page, not while the
// call still runs: a page that stopped in between would never show it.
TEST_F(Shell, APutBackToldInARefusalIsForgottenOnceTheRefusalIsHandedOver) {
    struct Case {
        const char* what;
        std::string file;
        const char* method;
        const char* status;
    };
    const std::string no_object = doc("Form Q.kvsft").string();
    docstore::write_document(no_object, "[1]", docstore::TEMPLATE, nullptr);
    const Case cases[] = {
        {"a template that is no object", no_object, "load_template", "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_hard_link(c.file, c.file + " (second name)");
        ASSERT_TRUE(writes::killed_at("file half written", writes::ROOT, c.file));
        bool kept_at_answer = false;
        window::HeadlessWindow w({},
                                 [&](const std::string& n, const Json& a) {
                                     Json answer = api().call(n, a);
                                     kept_at_answer = fs::exists(platform::journal_path(c.file));
                                     return answer;
                                 },
                                 {});
        api().set_window(&w);
        const Json refused = w.call(c.method, {c.file});
        EXPECT_EQ(refused["status"], c.status);
        const std::string name = fs::path(c.file).filename().string();
        EXPECT_TRUE(refused["message"].get<std::string>().ends_with(
            "The last save of \"" + name + "\" was cut short, so the file as it was before that save has been put "
            "back. The changes made in that save are not in it."))
            << refused.dump();
        EXPECT_TRUE(kept_at_answer) << "forgotten before the refusal was handed over";
        EXPECT_FALSE(fs::exists(platform::journal_path(c.file))) << "kept though the refusal was handed over";
        EXPECT_TRUE(w.dialogs().empty()) << "told in a box too";
        api().set_window(&window());
    }
}

// The page comes back after its engine stopped: it shows the window's file as last saved, with
// its lock; a file that a dialog of the page that went chose is not kept.
TEST_F(Shell, APageLoadedAgainShowsTheWindowsFileAsLastSaved) {
    const std::string first = section("Kinder A.kvsf", R"({"pupils": [1]})");
    const std::string second = section("Kinder B.kvsf", R"({"pupils": [2]})");
    window::HeadlessGui gui;
    logic::Api& started = *start(gui, {first}).api;
    window::HeadlessWindow& w = *gui.window();
    auto init = [&] { return w.call("get_init_state"); };
    EXPECT_EQ(init()["current_file_path"], first);
    EXPECT_EQ(init()["open_home"], true);

    // Opened and saved since; the engine stops; the page that comes back shows that file as saved.
    ASSERT_EQ(w.call("load_data_from_path", {second})["status"], "success");
    ASSERT_EQ(w.call("save_data_to_path", {R"({"pupils": [2, 3]})", second})["status"], "success");
    EXPECT_FALSE(fs::exists(first + ".lock"));
    w.page_stopped();
    Json again = init();
    EXPECT_EQ(again["current_file_path"], second);
    EXPECT_EQ(again["current_file_content"], R"({"pupils": [2, 3]})");
    EXPECT_EQ(again["config"], started.read_config());
    EXPECT_TRUE(our_lock(second));
    EXPECT_EQ(started.current_locked_path(), second);
    // Asked again, the same page gets the home screen, as the first page does.
    EXPECT_EQ(init()["open_home"], true);
    EXPECT_TRUE(our_lock(second));

    // A file the window cannot read any more: nothing open, no lock, the title without a file.
    w.call("set_window_title", {"Kinder B.kvsf"});
    testsupport::write_bytes(second, "damaged");
    w.page_stopped();
    EXPECT_EQ(init()["open_home"], true);
    EXPECT_FALSE(fs::exists(second + ".lock"));
    EXPECT_EQ(started.current_locked_path(), std::nullopt);
    EXPECT_EQ(w.title(), "Kalvoro VUV Checklist 1.7.5");
}

TEST_F(Shell, AFileDialogOfAPageThatStoppedLeavesNoLockAndNoFile) {
    const std::string mine = section("mine.kvsf");
    const std::string chosen = section("chosen.kvsf", R"({"pupils": ["old"]})");
    StoppingWindow w({}, [this](const std::string& n, const Json& a) { return api().call(n, a); }, {});
    api().set_window(&w);
    ASSERT_EQ(w.call("load_data_from_path", {mine})["status"], "success");

    w.push_open_answer(std::vector<std::string>{chosen});
    Json opened = w.call("open_file_dialog");
    EXPECT_EQ(opened["status"], "error");
    EXPECT_EQ(opened["message"], logic::detail::PAGE_GONE);
    EXPECT_FALSE(fs::exists(chosen + ".lock"));
    // The window's own file, chosen in the dialog, keeps its lock.
    w.push_open_answer(std::vector<std::string>{mine});
    EXPECT_EQ(w.call("open_file_dialog")["status"], "error");
    EXPECT_TRUE(our_lock(mine));

    // What was saved stays saved, and the box that tells of the stop says where; the window keeps
    // its file.
    w.push_save_answer(chosen);
    Json saved = w.call("save_file_as_dialog", {R"({"pupils": ["new"]})"});
    EXPECT_EQ(saved["status"], "error");
    EXPECT_EQ(docstore::read_document(chosen), R"({"pupils": ["new"]})");
    ASSERT_FALSE(w.dialogs().empty());
    EXPECT_EQ(w.dialogs().back().kind, "stop");
    EXPECT_EQ(w.dialogs().back().text, "The changes were saved to \"" + chosen + "\": open that file to go on with them.");
    EXPECT_FALSE(fs::exists(chosen + ".lock"));
    EXPECT_EQ(api().current_locked_path(), mine);
    EXPECT_TRUE(our_lock(mine));
    // The window's own file, chosen in the save dialog: the page loaded since shows it as it was,
    // so it stays so, and the user is told.
    const std::string before = docstore::read_document(mine);
    w.push_save_answer(mine);
    Json refused = w.call("save_file_as_dialog", {R"({"pupils": ["gone"]})"});
    EXPECT_EQ(refused["status"], "error");
    EXPECT_EQ(refused["message"], logic::detail::NOT_SAVED_PAGE_GONE);
    EXPECT_EQ(docstore::read_document(mine), before);
    EXPECT_TRUE(our_lock(mine));
    EXPECT_EQ(api().current_locked_path(), mine);
    ASSERT_FALSE(w.dialogs().empty());
    EXPECT_EQ(w.dialogs().back().kind, "message");
    EXPECT_EQ(w.dialogs().back().text, std::string("File Not Saved\n") + logic::detail::NOT_SAVED_PAGE_GONE);
    // The same file reached by another name (a second hard link in another folder) is the same.
    const fs::path other = doc("shared") / "mine (link).kvsf";
    fs::create_directory(other.parent_path());
    fs::create_hard_link(mine, other);
    const std::size_t boxes = w.dialogs().size();
    w.push_save_answer(other.string());
    Json refused_by_link = w.call("save_file_as_dialog", {R"({"pupils": ["gone"]})"});
    EXPECT_EQ(refused_by_link["message"], logic::detail::NOT_SAVED_PAGE_GONE);
    EXPECT_EQ(docstore::read_document(mine), before);
    ASSERT_GT(w.dialogs().size(), boxes);
    EXPECT_EQ(w.dialogs().back().text, std::string("File Not Saved\n") + logic::detail::NOT_SAVED_PAGE_GONE)
        << "the refusal was not told";
    EXPECT_FALSE(fs::exists(other.string() + ".lock"));
    EXPECT_TRUE(our_lock(mine));
    EXPECT_EQ(api().current_locked_path(), mine);
    fs::remove_all(other.parent_path());
    // Calls of the page loaded since take the file as before.
    EXPECT_EQ(w.call("load_data_from_path", {chosen})["status"], "success");
    EXPECT_TRUE(our_lock(chosen));
    EXPECT_FALSE(fs::exists(mine + ".lock"));
}

// A folder that takes no new file, not even from the super-user: a read-only mount of itself, else
// an immutable folder; without root, a folder without write permission. `sentence` is what a save
// into it is refused with; `unavailable` says why there is none.
struct RefusingFolder {
    fs::path at;
    std::string sentence, unavailable, undo;
    explicit RefusingFolder(fs::path folder) : at(std::move(folder)) {
        fs::create_directory(at);
        const std::string q = testsupport::shell_quote(at.string());
        if (::geteuid() != 0) {
            fs::permissions(at, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
            sentence = NO_PERMISSION;
            return;
        }
        auto mount = testsupport::run_command("(mount --bind " + q + " " + q + " && mount -o remount,bind,ro " + q + " " +
                                              q + ") 2>&1");
        if (mount.exit_code == 0) {
            undo = "umount " + q;
            sentence = "The file could not be saved because that drive is read-only. Choose another drive or folder.";
            return;
        }
        testsupport::run_command("umount " + q + " 2>/dev/null");
        auto chattr = testsupport::run_command("(chattr +i " + q + ") 2>&1");
        if (chattr.exit_code == 0) {
            undo = "chattr -i " + q;
            sentence = NO_PERMISSION;
            return;
        }
        auto trimmed = [](std::string s) {
            while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
            return s;
        };
        unavailable = "no folder here refuses the super-user's writes: mount said \"" + trimmed(mount.out) +
                      "\", chattr said \"" + trimmed(chattr.out) + "\"";
    }
    ~RefusingFolder() {
        if (!undo.empty() && testsupport::run_command(undo + " 2>&1").exit_code != 0) {
            ADD_FAILURE() << "\"" << undo << "\" failed: the folder " << at << " stays behind";
        }
        std::error_code ec;
        fs::permissions(at, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    static constexpr const char* NO_PERMISSION =
        "The file could not be saved because you do not have permission to save in that folder. Choose another "
        "folder.";
};

// A Save As answered after the page's engine stopped, that does not save: the page that would show
// why is gone, so one box says it with the page's sentence, and nothing is written.
TEST_F(Shell, ASaveAsOfAPageThatStoppedThatIsNotSavedIsTold) {
    const std::string mine = section("mine.kvsf");
    StoppingWindow w({}, [this](const std::string& n, const Json& a) { return api().call(n, a); }, {});
    api().set_window(&w);
    ASSERT_EQ(w.call("load_data_from_path", {mine})["status"], "success");

    const std::string held = section("held.kvsf", R"({"pupils": ["theirs"]})");
    lock_by_other(held);
    const std::string held_lock = testsupport::read_bytes(held + ".lock");
    RefusingFolder refusing(doc("stick"));
    Json sealed = common::parse_json(R"({"layout": {"version": 2}, "pupils": []})");
    sealed["lock"] = docseal::make(sealed, "secret", "Ms. Cruz", true, false);
    Json redesigned = sealed;
    redesigned["layout"]["page"] = {{"size", "A4-landscape"}};

    struct Case {
        const char* name;
        std::string chosen, content;
        const char* status;
        std::string sentence;
    };
    std::vector<Case> cases = {
        {"a file another instance holds", held, R"({"pupils": ["mine"]})", "locked",
         "\"held.kvsf\" is already open in another instance of Kalvoro VUV Checklist (PID " +
             std::to_string(other_instance()) + ")."},
        {"a sealed design changed", doc_path("sealed.kvsf"), redesigned.dump(), "locked_design",
         "This form was locked by Ms. Cruz, and the page design has changed. Enter the template password to save "
         "it, or undo the change."},
        {"a name that is not text", doc_path("\xff.kvsf"), R"({"pupils": []})", "error",
         logic::detail::NAME_CANNOT_SAVE},
    };
    if (refusing.unavailable.empty()) {
        cases.push_back({"a folder that refuses writes", (refusing.at / "rescued.kvsf").string(), R"({"pupils": []})",
                         "error", refusing.sentence});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = w.dialogs().size();
        w.push_save_answer(c.chosen);
        Json reply = w.call("save_file_as_dialog", {c.content});
        EXPECT_EQ(reply["status"], c.status);
        EXPECT_EQ(reply["message"], c.sentence);
        std::vector<std::string> told;
        const auto dialogs = w.dialogs();
        for (std::size_t i = before; i < dialogs.size(); ++i) told.push_back(dialogs[i].kind + ": " + dialogs[i].text);
        EXPECT_EQ(told, (std::vector<std::string>{"save: section.kvsf", "message: File Not Saved\n" + c.sentence}));
        EXPECT_FALSE(our_lock(c.chosen));
        EXPECT_EQ(api().current_locked_path(), mine);
        EXPECT_TRUE(our_lock(mine));
    }
    // Nothing written: the held file and its lock as they were, nothing in the folder, no other file.
    EXPECT_EQ(docstore::read_document(held), R"({"pupils": ["theirs"]})");
    EXPECT_EQ(testsupport::read_bytes(held + ".lock"), held_lock);
    EXPECT_TRUE(fs::is_empty(refusing.at));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(docs_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"held.kvsf", "held.kvsf.lock", "mine.kvsf", "mine.kvsf.lock", "stick"}));
    if (!refusing.unavailable.empty()) GTEST_SKIP() << "the save into a folder that refuses writes: " << refusing.unavailable;
}

// The page's other saves through a dialog, a template's Save As and the three exports, answered
// after the page's engine stopped: the reply is the one a live page gets, and one box tells what
// that reply would have shown, where the file went or why it was not saved.
TEST_F(Shell, TheOtherSavesOfAPageThatStoppedAreTold) {
    struct Save {
        std::string method;
        Json args;  // as the bridge reads them from the page's JSON text
        std::string ext;
        std::string saved_as;  // how the box names the file
    };
    std::vector<Save> saves = {
        {"save_template_dialog",
         common::parse_json(R"(["{\"school\": {\"school\": \"Rosal ES\"}, \"layout\": {\"version\": 2}}", {}])"),
         ".kvsft", "The template"},
    };
    for (const Exporter& x : exporters()) {
        saves.push_back({x.method, common::parse_json(x.args.dump()), x.ext,
                         x.method == "export_output" ? "The report" : "The export"});
    }
    RefusingFolder refusing(doc("stick"));
    std::vector<fs::path> places = {doc("reports")};
    fs::create_directory(places[0]);
    if (refusing.unavailable.empty()) places.push_back(refusing.at);

    StoppingWindow stopping({}, [this](const std::string& n, const Json& a) { return api().call(n, a); }, {});
    // The bridge's answer, and the boxes shown: every dialog but the save dialog itself.
    auto save_through = [&](window::HeadlessWindow& w, const Save& s, const std::string& chosen) {
        api().set_window(&w);
        const std::size_t before = w.dialogs().size();
        w.push_save_answer(chosen);
        Json answer;
        try {
            answer = Json{{"ok", true}, {"value", w.call(s.method, s.args)}};
        } catch (const std::exception& e) {
            answer = Json{{"ok", false}, {"error", e.what()}};
        }
        std::vector<std::string> boxes;
        const auto dialogs = w.dialogs();
        for (std::size_t i = before; i < dialogs.size(); ++i) {
            if (dialogs[i].kind != "save") boxes.push_back(dialogs[i].kind + ": " + dialogs[i].text);
        }
        return std::make_pair(answer, boxes);
    };
    for (const Save& s : saves) {
        for (const fs::path& place : places) {
            const bool refused = place == refusing.at;
            const std::string chosen = (place / ("Kinder A" + s.ext)).string();
            SCOPED_TRACE(s.method + " " + s.args.dump().substr(0, 60) + " into " + place.string());

            const auto [live, live_boxes] = save_through(window(), s, chosen);
            EXPECT_EQ(live_boxes, std::vector<std::string>{});
            EXPECT_EQ(fs::exists(chosen), !refused);
            // Made again after the stop, or not at all.
            if (!refused) fs::remove(chosen);

            const auto [after_stop, boxes] = save_through(stopping, s, chosen);
            EXPECT_EQ(after_stop.dump(), live.dump()) << "the reply is not the live page's";
            EXPECT_EQ(fs::exists(chosen), !refused);
            const Json& value = common::member(after_stop, "value");
            const bool saved = value == "Export Successful" || common::member(value, "ok") == true ||
                               common::member(value, "status") == "success";
            EXPECT_EQ(saved, !refused);
            std::string box;
            if (saved) {
                box = "stop: " + s.saved_as + " was saved to \"" + chosen + "\".";
            } else {
                const Json& sentence = after_stop["ok"] == true ? value["message"] : after_stop["error"];
                ASSERT_TRUE(sentence.is_string() && !sentence.empty()) << after_stop.dump();
                box = "message: File Not Saved\n" + sentence.get<std::string>();
                // A template is written as a section file is, and refused with the same sentence.
                if (s.method == "save_template_dialog") { EXPECT_EQ(sentence, refusing.sentence); }
            }
            EXPECT_EQ(boxes, std::vector<std::string>{box});
        }
    }
    api().set_window(&window());
    if (!refusing.unavailable.empty()) {
        GTEST_SKIP() << "the saves into a folder that refuses writes: " << refusing.unavailable;
    }
    EXPECT_TRUE(fs::is_empty(refusing.at));
}

}  // namespace
