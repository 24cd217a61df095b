// The way on that a sentence about a cut save gives, followed to its end in the real window: the
// program (its shell, its GTK window and web view, the stand-in page) runs in a child of the test on
// a private 1366x768 screen. The page's own buttons are clicked in the page; the real Open, Save and
// replace boxes and any message box are answered as the teacher would, through GTK itself: keys typed
// into a file box's completing name field are not reliably taken on a screen without a window manager.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "config/config.hpp"
#include "docstore/docstore.hpp"
#include "logic/logic.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/support/support.hpp"
#include "tests/window/boxes.hpp"
#include "tests/window/display.hpp"
#include "window/window.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::save_cut_short;

namespace {

const std::string HER_CLASS = R"({"section": {"name": "Kinder Sampaguita"}, "pupils": [{"firstName": "Her class"}]})";

// The teacher at the program, one step at a time, each taken once what it waits for is there.
class Teacher {
public:
    struct Step {
        const char* what;
        std::function<bool()> done;  // true once the step is taken
    };
    explicit Teacher(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // Runs on the program's main loop; what was seen goes out through `out` as one JSON line.
    static gboolean tick(gpointer self) {
        auto* t = static_cast<Teacher*>(self);
        if (t->at_ < t->steps_.size() && t->steps_[t->at_].done()) {
            ++t->at_;
            // Told at once: the last step ends the program.
            if (t->report) t->report();
        }
        return G_SOURCE_CONTINUE;
    }
    std::function<void()> report;
    std::string stuck_at() const { return at_ < steps_.size() ? steps_[at_].what : "nothing"; }

private:
    std::vector<Step> steps_;
    std::size_t at_ = 0;
};

WebKitWebView* find_view(GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

WebKitWebView* page_view() {
    WebKitWebView* view = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l && !view; l = l->next) {
        if (!GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) view = find_view(GTK_WIDGET(l->data));
    }
    g_list_free(all);
    return view;
}

// What the page answers to `script` (the text of an element she sees, or whether something holds);
// the answer comes on a later tick.
class PageText {
public:
    explicit PageText(std::string script) : script_(std::move(script)) {}
    static PageText of_element(const std::string& id) { return PageText("document.getElementById('" + id + "').textContent"); }
    static PageText whether(const std::string& condition) { return PageText("String(!!(" + condition + "))"); }
    // Whether the condition holds now (asked again until it does).
    bool holds() {
        if (!read()) return false;
        if (text_ == "true") return true;
        got_ = false;
        return false;
    }
    bool read() {
        if (got_) return true;
        WebKitWebView* view = page_view();
        if (!view || asking_) return false;
        asking_ = true;
        webkit_web_view_evaluate_javascript(
            view, script_.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer self) {
                auto* t = static_cast<PageText*>(self);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (value) {
                    char* text = jsc_value_to_string(value);
                    t->text_ = text ? text : "";
                    t->got_ = !t->text_.empty();
                    g_free(text);
                    g_object_unref(value);
                }
                t->asking_ = false;
            },
            this);
        return false;
    }
    const std::string& text() const { return text_; }

private:
    std::string script_, text_;
    bool asking_ = false, got_ = false;
};

// Clicks the page's button `id`, as her click would.
bool click(const std::string& id) {
    WebKitWebView* view = page_view();
    if (!view) return false;
    webkit_web_view_evaluate_javascript(view, ("document.getElementById('" + id + "').click()").c_str(), -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return true;
}

// The dialog showing now, drawn on the screen, of the kind asked.
GtkDialog* shown_dialog(bool file_box) {
    GtkDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
        if (!GTK_IS_DIALOG(l->data) || !gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
        if (static_cast<bool>(GTK_IS_FILE_CHOOSER(l->data)) == file_box) found = GTK_DIALOG(l->data);
    }
    g_list_free(all);
    return found;
}

// In the Open box: the file type "All files" where asked, the folder of `path`, `path` chosen, Open.
class OpenBox {
public:
    OpenBox(fs::path path, bool all_files) : path_(std::move(path)), all_files_(all_files) {}
    bool answered() {
        GtkDialog* dialog = shown_dialog(true);
        if (!dialog) return false;
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        if (!started_) {
            started_ = true;
            if (all_files_) {
                GSList* filters = gtk_file_chooser_list_filters(chooser);
                for (GSList* f = filters; f; f = f->next) {
                    if (std::string(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data))).starts_with("All files")) {
                        gtk_file_chooser_set_filter(chooser, GTK_FILE_FILTER(f->data));
                    }
                }
                g_slist_free(filters);
            }
            gtk_file_chooser_set_current_folder(chooser, path_.parent_path().c_str());
            return false;
        }
        gchar* at = gtk_file_chooser_get_current_folder(chooser);
        const bool there = at && fs::path(at) == path_.parent_path();
        g_free(at);
        if (!there) return false;
        gchar* chosen = gtk_file_chooser_get_filename(chooser);
        const bool selected = chosen && fs::path(chosen) == path_;
        g_free(chosen);
        if (!selected) {
            gtk_file_chooser_select_filename(chooser, path_.c_str());
            return false;
        }
        gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
        return true;
    }

private:
    fs::path path_;
    bool all_files_;
    bool started_ = false;
};

// The message box showing now: its title and text, then OK (Enter gives it).
bool read_box(Json& seen, const char* as) {
    GtkDialog* box = shown_dialog(false);
    if (!box || !GTK_IS_MESSAGE_DIALOG(box)) return false;
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    const char* title = gtk_window_get_title(GTK_WINDOW(box));
    seen[as] = {{"title", title ? title : ""}, {"text", text ? text : ""}};
    g_free(text);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(box), &x, &y);
    gtk_window_get_size(GTK_WINDOW(box), &w, &h);
    seen[as]["fits"] = x >= 0 && y >= 0 && x + w <= 1366 && y + h <= 768;
    gtk_dialog_response(box, GTK_RESPONSE_OK);
    return true;
}

// In the Save box: what it proposes, then `whole` typed as the name (or the proposal kept), Save.
bool answer_save_box(Json& seen, const std::string& whole) {
    GtkDialog* dialog = shown_dialog(true);
    if (!dialog || gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) != GTK_FILE_CHOOSER_ACTION_SAVE) return false;
    gchar* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    seen["proposed"] = (fs::path(folder ? folder : "") / (proposed ? proposed : "")).string();
    g_free(proposed);
    g_free(folder);
    if (!whole.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), whole.c_str());
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
    return true;
}

// The question whether to replace the file: its text, then Yes.
bool replace(Json& seen) {
    GtkDialog* question = shown_dialog(false);
    if (!question || !GTK_IS_MESSAGE_DIALOG(question)) return false;
    gchar* text = nullptr;
    g_object_get(question, "text", &text, nullptr);
    seen["replace"] = text ? text : "";
    g_free(text);
    gtk_dialog_response(question, GTK_RESPONSE_YES);
    return true;
}

// Runs the program in a child with the page beside this test program, the teacher's `steps`
// ticking on its main loop; what she saw, or where she stuck.
Json run_program(const std::vector<std::string>& args, const std::function<std::vector<Teacher::Step>(Json&)>& steps) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Json();
    // The page engine's processes outlive the program by a moment: waited for before its folders go.
    const testsupport::EngineOrphans orphans;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::alarm(120);
        Json seen = Json::object();
        Teacher teacher(steps(seen));
        const int reporter = out[1];
        g_timeout_add(100, &Teacher::tick, &teacher);
        teacher.report = [&seen, &teacher, reporter] {
            seen["at"] = teacher.stuck_at();
            const std::string line = common::dump_json(seen) + "\n";
            (void)!::write(reporter, line.data(), line.size());
        };
        // And now and then, so a stop still tells how far she got.
        g_timeout_add(
            500,
            [](gpointer data) -> gboolean {
                static_cast<Teacher*>(data)->report();
                return G_SOURCE_CONTINUE;
            },
            &teacher);
        try {
            logic::load_shell();
            logic::run_app(window::gtk_gui(), args);
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(out[1]);
    const std::string all = testsupport::read_to_end(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) ADD_FAILURE() << "the program ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    // The last whole line is how far she got.
    std::string last;
    for (std::size_t from = 0, to; (to = all.find('\n', from)) != std::string::npos; from = to + 1) {
        if (to > from) last = all.substr(from, to - from);
    }
    try {
        return common::parse_json(last);
    } catch (...) {
        return Json();
    }
}

}  // namespace

// A save cut short, then the file written by another program, so that it cannot be opened: the
// refusal names the copy of the class as it was before that save, given beside the file, and the way
// on. She follows it as written, in the real window: Open, the copy; then the page's plain Save, which
// proposes the class file's whole name, or Save As with that name typed; Replace. The class file then holds the
// copy's class, the copy is as it was, the recent list starts with the class file and never holds
// the copy, and the program ends by the page's Exit.
TEST(WaysOnWindow, TheWayOnEndsInTheClassFile) {
    struct Case {
        const char* what;
        bool plain_save;
    };
    for (const Case c : {Case{"the copy saved as the whole name typed", false},
                         Case{"the copy saved by the page's Save, which proposes the class file", true}}) {
        SCOPED_TRACE(c.what);
        testsupport::ensure_display();
        testsupport::SandboxHome home;
        testsupport::TempDir docs;
        const fs::path file = docs / "Class.kvsf";
        docstore::write_document(file, HER_CLASS, docstore::SECTION, nullptr);
        ASSERT_NO_FATAL_FAILURE(save_cut_short(file, docs / "Class (second name).kvsf", "file half written", {}));
        {
            std::ofstream more(file, std::ios::binary | std::ios::app);
            more << std::string(100, 'x');
        }
        const fs::path expected_copy = docs / "Class (before a save cut short).kvsf";
        PageText ready = PageText::whether("window.kalvoro && window.kalvoro.api && document.getElementById('open')");
        PageText shows_copy = PageText::whether(
            "document.getElementById('doc').value.indexOf('Her class') >= 0 && !document.getElementById('save').disabled");
        OpenBox open_class(file, false);
        PageText reply = PageText::of_element("reply");
        std::unique_ptr<OpenBox> open_copy;
        const Json seen = run_program({}, [&](Json& s) {
            return std::vector<Teacher::Step>{
                {"the page ready", [&] { return ready.holds(); }},
                {"the page's Open", [&] { return click("open"); }},
                {"the class file chosen in the Open box", [&] { return open_class.answered(); }},
                {"the sentence about the cut save read, in a box or in the page", [&] {
                     if (!read_box(s, "box")) {
                         if (!reply.read()) return false;
                         Json answer;
                         try {
                             answer = common::parse_json(reply.text());
                         } catch (...) {
                             return false;
                         }
                         if (!answer.contains("message")) return false;
                         s["box"] = {{"title", ""}, {"text", answer["message"]}, {"fits", true}};
                     }
                     const std::string text = s["box"]["text"].get<std::string>();
                     const std::string at = "is now at \"";
                     const std::size_t from = text.find(at);
                     if (from == std::string::npos) return true;
                     const std::size_t begin = from + at.size();
                     const std::string copy = text.substr(begin, text.find('"', begin) - begin);
                     open_copy = std::make_unique<OpenBox>(copy, false);
                     s["copy"] = copy;
                     return true;
                 }},
                {"the page's Open again", [&] { return open_copy && click("open"); }},
                {"the copy chosen", [&] { return open_copy->answered(); }},
                {"the copy shown in the page", [&] { return shows_copy.holds(); }},
                {"the page's Save, or Save As", [&] { return click(c.plain_save ? "save" : "saveas"); }},
                {"the Save box answered", [&] {
                     return answer_save_box(s, c.plain_save ? std::string() : file.string());
                 }},
                {"the file replaced", [&] { return replace(s); }},
                {"the class file saved", [&] {
                     try {
                         if (docstore::read_document(file) != HER_CLASS) return false;
                     } catch (...) {
                         return false;
                     }
                     s["saved"] = true;
                     return true;
                 }},
                {"the page's Exit", [&] { return click("exit"); }},
            };
        });
        ASSERT_TRUE(seen.is_object()) << "the program told nothing";
        ASSERT_TRUE(seen.contains("saved")) << "she got stuck: " << seen.dump().substr(0, 2000);
        // The file cannot be opened (what was appended spoils its token): the refusal says why, then
        // what the cut save left and the way on.
        const std::string said = seen["box"]["text"].get<std::string>();
        EXPECT_NE(said.find("The last save of \"Class.kvsf\" was cut short"), std::string::npos) << said;
        EXPECT_NE(said.find("To go on from that copy, open it, choose Save, then Yes to replace the file."), std::string::npos)
            << said;
        EXPECT_EQ(seen["box"]["fits"], true) << "the box lies past the screen";
        EXPECT_EQ(seen["copy"], expected_copy.string());
        if (c.plain_save) {
            EXPECT_EQ(seen["proposed"], file.string()) << "the Save box proposed another name";
        }
        EXPECT_EQ(docstore::read_document(file), HER_CLASS);
        EXPECT_FALSE(testsupport::read_bytes(file).ends_with(std::string(100, 'x')));
        EXPECT_EQ(docstore::read_document(expected_copy), HER_CLASS) << "the copy was written";
        const Json recent = common::parse_json(testsupport::read_bytes(config::config_path()))["recent_files"];
        ASSERT_FALSE(recent.empty());
        EXPECT_EQ(recent, Json::array({file.string()})) << "the copy is in the recent list";
    }
}

// Save As over her class file, of a 200-byte name, in the real window on a laptop's screen: the
// question whether to replace it lies on the screen with the question icon; Enter there answers No,
// the file stays as it was, a box says nothing was saved, and the page's reply is null, as for a
// cancel. The whole name typed, which the window asks about, and the name without its extension,
// which the program adds and asks about itself.
TEST(WaysOnWindow, EnterInTheReplaceQuestionKeepsTheFileAndSaysSo) {
    std::string stem = "Kinder_Sampaguita_SY2024_2025";
    while (stem.size() < 195) stem += "_Grade1";
    stem.resize(195);
    const std::string name = stem + ".kvsf";
    struct Case {
        const char* what;
        bool extension_typed;
        std::string told;
    };
    const std::vector<Case> cases = {
        {"the whole name typed", true,
         "\"" + name + "\" was not replaced, so nothing was saved. To save, do it again and choose another name, "
                       "or the same name and Yes to replace the file."},
        {"the name typed without its extension", false,
         "\"" + name + "\" was not replaced, so your changes are not saved yet. Choose Save As to save them under "
                       "another name, or under the same name with Yes to replace the file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ensure_display();
        testsupport::SandboxHome home;
        testsupport::TempDir docs;
        const fs::path file = docs / name;
        docstore::write_document(file, HER_CLASS, docstore::SECTION, nullptr);
        const std::string before = testsupport::read_bytes(file);
        PageText ready = PageText::whether("window.kalvoro && window.kalvoro.api && !document.getElementById('saveas').disabled");
        PageText cancelled = PageText::whether("document.getElementById('reply').textContent === 'null'");
        auto titled = [](GtkDialog* box, const std::string& title) {
            const char* shown = box ? gtk_window_get_title(GTK_WINDOW(box)) : nullptr;
            return box && GTK_IS_MESSAGE_DIALOG(box) && shown && title == shown;
        };
        const Json seen = run_program({file.string()}, [&](Json& s) {
            return std::vector<Teacher::Step>{
                {"the page ready with her class", [&] { return ready.holds(); }},
                {"the page's Save As", [&] { return click("saveas"); }},
                {"the Save box answered",
                 [&] { return answer_save_box(s, c.extension_typed ? file.string() : (docs / stem).string()); }},
                {"Enter in the question whether to replace the file", [&] {
                     GtkDialog* question = shown_dialog(false);
                     if (!titled(question, "Replace file?")) return false;
                     s["icon"] = testsupport::icon_shown(GTK_WIDGET(question));
                     if (auto off = testsupport::off_the_screen(GTK_WINDOW(question))) s["off the screen"] = *off;
                     testsupport::press_in(GTK_WIDGET(question), GDK_KEY_Return);
                     return true;
                 }},
                {"the box that tells", [&] { return titled(shown_dialog(false), "File Not Saved") && read_box(s, "told"); }},
                {"the page's reply", [&] {
                     if (!cancelled.holds()) return false;
                     s["reply null"] = true;
                     return true;
                 }},
                {"the page's Exit", [&] { return click("exit"); }},
            };
        });
        ASSERT_TRUE(seen.is_object()) << "the program told nothing";
        ASSERT_TRUE(seen.contains("reply null")) << "she got stuck: " << seen.dump().substr(0, 2000);
        EXPECT_EQ(seen["icon"], "dialog-question");
        EXPECT_FALSE(seen.contains("off the screen")) << seen["off the screen"];
        EXPECT_EQ(seen["told"], (Json{{"title", "File Not Saved"}, {"text", c.told}, {"fits", true}}));
        EXPECT_EQ(testsupport::read_bytes(file), before) << "the file was replaced";
    }
}
