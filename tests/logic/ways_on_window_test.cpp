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
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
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
    // Asked again: what the page answered before is not taken.
    void again() {
        got_ = false;
        text_.clear();
    }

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

// How she answers the window's boxes: with the mouse, or from the keyboard.
enum class Hand { Clicks, Keys };

// The message box showing now.
GtkDialog* message_box() {
    GtkDialog* box = shown_dialog(false);
    return box && GTK_IS_MESSAGE_DIALOG(box) ? box : nullptr;
}

// A message box's title and text, as she reads them.
Json box_said(GtkDialog* box) {
    gchar* text = nullptr;
    g_object_get(box, "text", &text, nullptr);
    const char* title = gtk_window_get_title(GTK_WINDOW(box));
    Json said = {{"title", title ? title : ""}, {"text", text ? text : ""}};
    g_free(text);
    return said;
}

// The button of `box` that gives `response`, where she can see and press it.
GtkWidget* button_for(GtkDialog* box, int response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(box, response);
    return button && GTK_IS_BUTTON(button) && gtk_widget_get_mapped(button) && gtk_widget_is_sensitive(button) ? button
                                                                                                             : nullptr;
}

// A key she presses in `box`. Where no window manager gave the new box the keyboard (none runs on
// this screen), it is given first, as one would: GTK moves the focus between a box's buttons only in
// the window that has the keyboard.
void press(GtkDialog* box, guint key) {
    if (!gtk_window_is_active(GTK_WINDOW(box))) {
        GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(box));
        GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
        event->focus_change.window = GDK_WINDOW(g_object_ref(shown));
        event->focus_change.send_event = TRUE;
        event->focus_change.in = TRUE;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(shown))));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    testsupport::press_in(GTK_WIDGET(box), key);
}

// The answer `response` of `box` given by her hand: a click on its button, or Enter, which gives
// the box's default.
bool given(GtkDialog* box, int response, Hand hand) {
    if (hand == Hand::Keys) {
        press(box, GDK_KEY_Return);
        return true;
    }
    GtkWidget* button = button_for(box, response);
    if (!button) return false;
    gtk_button_clicked(GTK_BUTTON(button));
    return true;
}

// The name a sentence gives for the copy of a class: where it "is now at", or "is at".
fs::path copy_named(const std::string& text) {
    for (const std::string at : {"is now at \"", "is at \""}) {
        if (const std::size_t from = text.find(at); from != std::string::npos) {
            const std::size_t begin = from + at.size();
            return text.substr(begin, text.find('"', begin) - begin);
        }
    }
    return {};
}

// The sentence the window tells her after a call of hers: in a message box, which her hand closes,
// or in the page's reply (another than the one read before).
class Told {
public:
    explicit Told(Hand hand) : hand_(hand) {}
    bool read(Json& seen, const char* as) {
        if (GtkDialog* box = message_box()) {
            seen[as] = box_said(box);
            seen[as]["in"] = "box";
            last_ = seen[as]["text"].get<std::string>();
            return given(box, GTK_RESPONSE_OK, hand_);
        }
        if (!reply_.read()) return false;
        Json answer;
        try {
            answer = common::parse_json(reply_.text());
        } catch (...) {
        }
        if (!answer.is_object() || !answer.contains("message") || !answer["message"].is_string() ||
            answer["message"] == last_) {
            reply_.again();
            return false;
        }
        last_ = answer["message"].get<std::string>();
        seen[as] = {{"title", ""}, {"text", last_}, {"in", "page"}};
        return true;
    }
    // The copy the last sentence names.
    fs::path copy() const { return copy_named(last_); }

private:
    Hand hand_;
    PageText reply_ = PageText::of_element("reply");
    std::string last_;
};

// The Save box showing now, and what it proposes, its folder and name, in `seen`; null until the box has read its
// folder.
GtkDialog* save_box_proposal(Json& seen) {
    GtkDialog* dialog = shown_dialog(true);
    if (!dialog || gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) != GTK_FILE_CHOOSER_ACTION_SAVE) return nullptr;
    gchar* proposed = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    const bool read = proposed && folder;
    if (read) seen["proposed"] = (fs::path(folder) / proposed).string();
    g_free(proposed);
    g_free(folder);
    return read ? dialog : nullptr;
}

// In the Save box: what it proposes, kept; Save by her hand.
bool proposal_saved(Json& seen, Hand hand) {
    GtkDialog* dialog = save_box_proposal(seen);
    return dialog && given(dialog, GTK_RESPONSE_ACCEPT, hand);
}

// The question whether to replace the file, read, then Yes by her hand: a click on it, or from the
// keyboard, where the focus is on No (whose Enter keeps the file), Tab, which moves it to Yes, then
// Enter once Yes has it.
class YesToReplace {
public:
    explicit YesToReplace(Hand hand) : hand_(hand) {}
    bool answered(Json& seen) {
        GtkDialog* question = message_box();
        if (!question) return false;
        seen["replace"] = box_said(question);
        GtkWidget* yes = button_for(question, GTK_RESPONSE_YES);
        if (!yes) return false;
        if (hand_ == Hand::Clicks) return given(question, GTK_RESPONSE_YES, hand_);
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(question));
        if (focus == yes) {
            press(question, GDK_KEY_Return);
            return true;
        }
        const std::string on = !focus                 ? "nothing"
                               : GTK_IS_BUTTON(focus) ? gtk_button_get_label(GTK_BUTTON(focus))
                                                      : "the text";
        if (!moved_) {
            seen["focus first"] = on;
            press(question, GDK_KEY_Tab);
            moved_ = true;
        } else {
            seen["focus after Tab"] = on;
        }
        return false;
    }

private:
    Hand hand_;
    bool moved_ = false;
};

// A box she was not told she would meet: noted, and closed as by its window's close button.
bool unasked_box(Json& seen) {
    GtkDialog* box = message_box();
    if (!box) return false;
    seen["unasked"].push_back(box_said(box));
    gtk_dialog_response(box, GTK_RESPONSE_DELETE_EVENT);
    return true;
}

// The class file holding her class, and the page showing it open (so the save has ended); given up
// once a box she was not told of was closed.
class ClassSaved {
public:
    explicit ClassSaved(fs::path file)
        : file_(std::move(file)),
          shown_(PageText::whether("document.getElementById('file').textContent === " +
                                   common::dump_json(Json(file_.string())))) {}
    bool done(Json& seen) {
        if (unasked_box(seen)) return false;
        try {
            if (docstore::read_document(file_) != HER_CLASS) return seen.contains("unasked");
        } catch (...) {
            return seen.contains("unasked");
        }
        if (!shown_.holds()) return false;
        seen["saved"] = true;
        return true;
    }

private:
    fs::path file_;
    PageText shown_;
};

// The page's Exit, once no box stands in the way.
bool exit_page(Json& seen) { return !unasked_box(seen) && click("exit"); }

// The names the page's recent list shows.
PageText recent_in_page() {
    return PageText(
        "JSON.stringify(Array.from(document.querySelectorAll('#recent a')).map(function (a) { return a.title; }))");
}

// Whether the page's recent list shows `file`, and her click on it there.
std::string recent_entry(const fs::path& file) {
    return "Array.from(document.querySelectorAll('#recent a')).find(function (a) { return a.title === " +
           common::dump_json(Json(file.string())) + "; })";
}
bool click_recent(const fs::path& file) {
    WebKitWebView* view = page_view();
    if (!view) return false;
    webkit_web_view_evaluate_javascript(view, (recent_entry(file) + ".click()").c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return true;
}

const char* const COPY = "Class (before a save cut short).kvsf";
// What her class holds, as a sentence names it.
const std::string HER_CLASS_HOLDS = "section \"Kinder Sampaguita\", teacher not named, 1 pupil";

// Her class in `file`, given a second name, its save cut short once the file was half written, then
// both names deleted: nothing stands at the name the save went through, and only the journal the cut
// left holds her class.
void cut_then_deleted(const fs::path& file) {
    const fs::path second = file.parent_path() / "Class (second name).kvsf";
    ASSERT_NO_FATAL_FAILURE(save_cut_short(file, second, "file half written", {}));
    fs::remove(file);
    fs::remove(second);
}

// Runs the program in a child with the page beside this test program, the teacher's `steps`
// ticking on its main loop; what she saw, or where she stuck.
// `start_in`, where given, is the folder the program starts in.
Json run_program(const std::vector<std::string>& args, const std::function<std::vector<Teacher::Step>(Json&)>& steps,
                 const fs::path& start_in = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Json();
    // The page engine's processes outlive the program by a moment: waited for before its folders go.
    const testsupport::EngineOrphans orphans;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::alarm(120);
        if (!start_in.empty() && ::chdir(start_in.c_str()) != 0) ::_exit(126);
        Json seen = Json::object();
        Teacher teacher(steps(seen));
        const int reporter = out[1];
        g_timeout_add(100, &Teacher::tick, &teacher);
        teacher.report = [&seen, &teacher, reporter] {
            seen["at"] = teacher.stuck_at();
            // What stands in her way where she is stuck.
            if (GtkDialog* box = shown_dialog(false); box && GTK_IS_MESSAGE_DIALOG(box)) {
                seen["showing"] = box_said(box);
            } else {
                seen.erase("showing");
            }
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

namespace {

// The way on followed to its end: the copy she opened was the one named, the Save box proposed the class file, no box
// she did not ask for came, the copy never entered the recent list and is as it was given, and the class file holds
// its class and heads the recent list.
void ended_in_the_class_file(const Json& seen, const fs::path& file, const fs::path& copy) {
    EXPECT_EQ(seen["copy"], copy.string());
    EXPECT_EQ(seen["proposed"], file.string()) << "the Save box proposed another name";
    EXPECT_FALSE(seen.contains("unasked")) << seen["unasked"].dump();
    EXPECT_EQ(seen["recent with the copy open"], Json::array()) << "the copy is in the recent list";
    EXPECT_EQ(docstore::read_document(file), HER_CLASS);
    EXPECT_EQ(docstore::read_document(copy), HER_CLASS);
    EXPECT_EQ(seen["copy as given"], common::base64(testsupport::read_bytes(copy))) << "the copy was written";
    const Json recent_files = common::parse_json(testsupport::read_bytes(config::config_path()))["recent_files"];
    EXPECT_EQ(recent_files, Json::array({file.string()}));
}

}  // namespace

// Her class's save cut short, then both its names deleted: the program started on the missing name
// tells in a warning box, before its window opens, where her class is and the way on; she closes it
// with Enter and follows it as written, in the window: Open, the copy; the page's Save, whose box
// proposes the class file's whole name, free now; Save. The class file holds the copy's class, the
// copy is as it was, the recent list never holds the copy, and the journal went once told.
TEST(WaysOnWindow, AStartOnAMissingCutNameTellsWhereTheClassIsBeforeTheWindow) {
    testsupport::ensure_display();
    testsupport::SandboxHome home;
    testsupport::TempDir docs;
    const fs::path file = docs / "Class.kvsf", copy = docs / COPY;
    docstore::write_document(file, HER_CLASS, docstore::SECTION, nullptr);
    ASSERT_NO_FATAL_FAILURE(cut_then_deleted(file));
    PageText ready = PageText::whether("window.kalvoro && window.kalvoro.api && document.getElementById('open')");
    PageText shows_copy = PageText::whether(
        "document.getElementById('doc').value.indexOf('Her class') >= 0 && !document.getElementById('save').disabled");
    PageText recent = recent_in_page();
    ClassSaved saved(file);
    std::unique_ptr<OpenBox> open_copy;
    const Json seen = run_program({file.string()}, [&](Json& s) {
        return std::vector<Teacher::Step>{
            {"the box before the window read, closed with Enter", [&] {
                 GtkDialog* box = message_box();
                 if (!box) return false;
                 s["box"] = box_said(box);
                 s["icon"] = testsupport::icon_shown(GTK_WIDGET(box));
                 s["window first"] = page_view() != nullptr;
                 const fs::path named = copy_named(s["box"]["text"].get<std::string>());
                 s["copy"] = named.string();
                 if (!named.empty()) {
                     s["copy as given"] = common::base64(testsupport::read_bytes(named));
                     open_copy = std::make_unique<OpenBox>(named, false);
                 }
                 press(box, GDK_KEY_Return);
                 return true;
             }},
            {"the box closed", [] { return !message_box(); }},
            {"the page ready", [&] { return ready.holds(); }},
            {"the page's Open", [&] { return open_copy && click("open"); }},
            {"the copy chosen", [&] { return open_copy->answered(); }},
            {"the copy shown in the page", [&] { return shows_copy.holds(); }},
            {"the recent list read", [&] {
                 if (!recent.read()) return false;
                 s["recent with the copy open"] = common::parse_json(recent.text());
                 return true;
             }},
            {"the page's Save", [] { return click("save"); }},
            {"the Save box's proposal saved with Enter", [&] { return proposal_saved(s, Hand::Keys); }},
            {"the Save box closed", [] { return !shown_dialog(true); }},
            {"the class file saved", [&] { return saved.done(s); }},
            {"the page's Exit", [&] { return exit_page(s); }},
        };
    });
    ASSERT_TRUE(seen.is_object()) << "the program told nothing";
    ASSERT_TRUE(seen.contains("saved")) << "she got stuck: " << seen.dump().substr(0, 3000);
    EXPECT_EQ(seen["box"], (Json{{"title", "Copy Of The File Kept"},
                                 {"text", "A save of \"Class.kvsf\" was cut short, and that file is no longer at its "
                                          "name (it was moved or deleted). " +
                                              logictest::way_on(copy, HER_CLASS_HOLDS)}}));
    EXPECT_EQ(seen["icon"], "dialog-warning");
    EXPECT_EQ(seen["window first"], false) << "the window opened before the box";
    ended_in_the_class_file(seen, file, copy);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(docs.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Class.kvsf", COPY})) << "the journal stays once told";
}

// Every way on a sentence about a cut save gives, followed as written to the class file, with the
// mouse and from the keyboard. Where nothing stands at the class file's name (both its names deleted),
// she clicks it in the recent list: a box tells where her class is, "open it, then choose Save", and
// the copy's Save proposes the name, free. Where another program's file stands there, its open is
// refused, telling the copy given beside and "choose Save, then Yes to replace the file"; opened
// again, it points to that copy in the same words; the copy's Save proposes the name, and the
// program's own question whether to replace the file takes Yes. From the keyboard, Enter closes a box
// and saves in the Save box, and Yes in the question is Tab, which moves to it from No, then Enter
// (Enter alone is No). Each ends with the class file holding the copy's class, the copy as it was,
// and the recent list holding the class file and never the copy.
TEST(WaysOnWindow, EveryWayOnFollowedAsWrittenEndsInTheClassFile) {
    enum class Standing { Nothing, AnotherProgramsFile };
    struct Case {
        const char* what;
        Standing standing;
        Hand hand;
    };
    for (const Case c : {Case{"nothing at the name, with clicks", Standing::Nothing, Hand::Clicks},
                         Case{"nothing at the name, from the keyboard", Standing::Nothing, Hand::Keys},
                         Case{"another program's file at the name, with clicks", Standing::AnotherProgramsFile,
                              Hand::Clicks},
                         Case{"another program's file at the name, from the keyboard", Standing::AnotherProgramsFile,
                              Hand::Keys}}) {
        SCOPED_TRACE(c.what);
        testsupport::ensure_display();
        testsupport::SandboxHome home;
        testsupport::TempDir docs;
        const fs::path file = docs / "Class.kvsf", copy = docs / COPY;
        const std::string minutes = "Minutes of the parents' meeting, 14 June\n";
        docstore::write_document(file, HER_CLASS, docstore::SECTION, nullptr);
        if (c.standing == Standing::Nothing) {
            // She opened her class in an earlier run: it is in her recent list.
            logictest::Driver earlier({});
            ASSERT_EQ(earlier.request("load_data_from_path", {file.string()})["value"]["status"], "success");
            earlier.close_input();
            ASSERT_EQ(earlier.wait_exit(std::chrono::minutes(1)), 0);
        }
        ASSERT_NO_FATAL_FAILURE(cut_then_deleted(file));
        if (c.standing == Standing::AnotherProgramsFile) testsupport::write_bytes(file, minutes);

        PageText ready = PageText::whether("window.kalvoro && window.kalvoro.api && document.getElementById('open')");
        PageText in_recent = PageText::whether(recent_entry(file));
        PageText shows_copy = PageText::whether("document.getElementById('doc').value.indexOf('Her class') >= 0 && "
                                                "!document.getElementById('save').disabled");
        PageText recent = recent_in_page();
        OpenBox open_class(file, false), open_class_again(file, false);
        std::unique_ptr<OpenBox> open_copy;
        Told told(c.hand);
        YesToReplace yes(c.hand);
        ClassSaved saved(file);
        const Json seen = run_program({}, [&](Json& s) {
            std::vector<Teacher::Step> steps{{"the page ready", [&] { return ready.holds(); }}};
            auto then = [&](const char* what, std::function<bool()> done) { steps.push_back({what, std::move(done)}); };
            if (c.standing == Standing::Nothing) {
                then("her class in the recent list", [&] { return in_recent.holds(); });
                then("her class clicked there", [&] { return click_recent(file); });
                then("the sentence read", [&] { return told.read(s, "told"); });
            } else {
                then("the page's Open", [] { return click("open"); });
                then("the class file chosen", [&] { return open_class.answered(); });
                then("the sentence read", [&] { return told.read(s, "told"); });
                then("the box closed", [] { return !message_box(); });
                then("the page's Open again", [] { return click("open"); });
                then("the class file chosen again", [&] { return open_class_again.answered(); });
                then("the sentence read again", [&] { return told.read(s, "told again"); });
            }
            then("the box closed", [] { return !message_box(); });
            then("the page's Open of the copy", [&] {
                if (told.copy().empty()) return false;
                if (!open_copy) {
                    s["copy"] = told.copy().string();
                    s["copy as given"] = common::base64(testsupport::read_bytes(told.copy()));
                    open_copy = std::make_unique<OpenBox>(told.copy(), false);
                }
                return click("open");
            });
            then("the copy chosen", [&] { return open_copy->answered(); });
            then("the copy shown in the page", [&] { return shows_copy.holds(); });
            then("the recent list read", [&] {
                if (!recent.read()) return false;
                s["recent with the copy open"] = common::parse_json(recent.text());
                return true;
            });
            then("the page's Save", [] { return click("save"); });
            then("the Save box's proposal saved", [&] { return proposal_saved(s, c.hand); });
            then("the Save box closed", [] { return !shown_dialog(true); });
            if (c.standing == Standing::AnotherProgramsFile) {
                then("Yes to replace the file", [&] {
                    s["untouched at the question"] = testsupport::read_bytes(file) == minutes;
                    return yes.answered(s);
                });
                // A button Enter gives is pressed for a moment before it answers.
                then("the question closed", [] { return !message_box(); });
            }
            then("the class file saved", [&] { return saved.done(s); });
            then("the page's Exit", [&] { return exit_page(s); });
            return steps;
        });
        ASSERT_TRUE(seen.is_object()) << "the program told nothing";
        ASSERT_TRUE(seen.contains("saved")) << "she got stuck: " << seen.dump().substr(0, 3000);
        if (c.standing == Standing::Nothing) {
            EXPECT_EQ(seen["told"], (Json{{"title", "Copy Of The File Kept"},
                                          {"text", "A save of \"Class.kvsf\" was cut short, and that file is no longer "
                                                   "at its name (it was moved or deleted). " +
                                                       logictest::way_on(copy, HER_CLASS_HOLDS)},
                                          {"in", "box"}}));
        } else {
            // Refused as what it is, then what the cut left and the way on; opened again, the same way on.
            const std::string refused = "That file is not a Kalvoro VUV section file. ";
            EXPECT_EQ(seen["told"]["text"], refused + "A save of \"Class.kvsf\" was cut short; the file at that name "
                                                      "is not shown to be the one it wrote, so it is left as it is. " +
                                                logictest::way_on(copy, HER_CLASS_HOLDS, logictest::Replacing::Yes));
            EXPECT_EQ(seen["told again"]["text"], refused + logictest::pointer_to(copy, "Class.kvsf", HER_CLASS_HOLDS));
            EXPECT_EQ(seen["untouched at the question"], true)
                << "the file at the name was written before she chose Yes";
            EXPECT_EQ(seen["replace"], (Json{{"title", "Replace file?"},
                                             {"text", "\"Class.kvsf\" already exists in \"" + docs.path().string() +
                                                          "\". Do you want to replace it?"}}));
            if (c.hand == Hand::Keys) {
                EXPECT_EQ(seen["focus first"], "_No") << "the focus was not on No";
            }
        }
        ended_in_the_class_file(seen, file, copy);
    }
}

namespace {

// Where the page tells its last answer, as she sees it once she has scrolled to the page's end: its text, and whether
// it lies inside the window's view and on the 1366x768 screen.
PageText answer_in_sight() {
    return PageText(R"((function () {
  window.scrollTo(0, document.body.scrollHeight);
  var a = document.getElementById("answer"), r = a.getBoundingClientRect();
  var bottom = Math.min(window.innerHeight, screen.height);
  return JSON.stringify({ text: a.textContent, refused: a.className === "refused",
                          inSight: r.top >= 0 && r.bottom <= bottom && r.height > 0 });
})())");
}

// The page's answer, once it tells `expected` (the first answer that is no longer the "start here" line).
bool answer_seen(Json& seen, const char* as, PageText& answer) {
    if (!answer.read()) return false;
    Json a;
    try {
        a = common::parse_json(answer.text());
    } catch (...) {
    }
    if (!a.is_object() || a["text"].get<std::string>().starts_with("Start here")) {
        answer.again();
        return false;
    }
    seen[as] = a;
    answer.again();
    return true;
}

}  // namespace

// The stand-in page tells each answer where her eye is, at the top of the window however far she scrolled, on a
// laptop's screen: it opens on where to start; the open of a class file a cut save left torn, and a save refused
// because the file she opened is no longer at its name, tell their sentences there. Started in the folder of her
// class, the program opens it by the name relative to that folder, and Save As proposes "section.kvsf" there.
TEST(WaysOnWindow, TheStandInPageTellsEachAnswerInSight) {
    testsupport::ensure_display();
    testsupport::SandboxHome home;
    testsupport::TempDir docs;
    const fs::path torn = docs / "Torn.kvsf", file = docs / "Kinder A.kvsf";
    docstore::write_document(torn, HER_CLASS, docstore::SECTION, nullptr);
    ASSERT_NO_FATAL_FAILURE(save_cut_short(torn, docs / "Torn (second name).kvsf", "file half written", {}));
    {
        std::ofstream more(torn, std::ios::binary | std::ios::app);
        more << std::string(100, 'x');
    }
    docstore::write_document(file, HER_CLASS, docstore::SECTION, nullptr);
    PageText start = PageText::whether("window.kalvoro && window.kalvoro.api && "
                                       "document.getElementById('doc').value.indexOf('Her class') >= 0");
    PageText first = PageText::of_element("answer");
    PageText answer = answer_in_sight();
    OpenBox open_torn(torn, false);
    const Json seen = run_program(
        {"Kinder A.kvsf"},
        [&](Json& s) {
            return std::vector<Teacher::Step>{
                {"the page ready with her class", [&] { return start.holds(); }},
                {"the first line read", [&] {
                     if (!first.read()) return false;
                     s["first"] = first.text();
                     return true;
                 }},
                {"the page's Save As", [&] { return click("saveas"); }},
                {"the Save box's proposal read, then cancelled", [&] {
                     GtkDialog* dialog = save_box_proposal(s);
                     if (dialog) gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
                     return dialog != nullptr;
                 }},
                {"her class replaced at its name by another program", [&] {
                     const fs::path other = docs / "other.tmp";
                     docstore::write_document(other, R"({"section": {"name": "Another"}})", docstore::SECTION, nullptr);
                     fs::rename(other, file);
                     return true;
                 }},
                {"the page's Save", [&] { return click("save"); }},
                {"the refusal told in sight", [&] { return !unasked_box(s) && answer_seen(s, "refused", answer); }},
                {"the page's Open", [&] { return click("open"); }},
                {"the torn file chosen in the Open box", [&] { return open_torn.answered(); }},
                {"the open told in sight", [&] {
                     if (unasked_box(s)) return false;
                     if (!answer_seen(s, "torn", answer)) return false;
                     if (s["torn"]["text"] == s["refused"]["text"]) return false;
                     return true;
                 }},
                {"the page's Exit", [&] { return exit_page(s); }},
            };
        },
        docs.path());
    ASSERT_TRUE(seen.is_object()) << "the program told nothing";
    ASSERT_TRUE(seen.contains("torn")) << "she got stuck: " << seen.dump().substr(0, 2000);
    EXPECT_TRUE(seen["first"].get<std::string>().starts_with("Start here: open a form template")) << seen["first"];
    EXPECT_EQ(seen["proposed"], (docs / "section.kvsf").string());
    EXPECT_NE(seen["refused"]["text"].get<std::string>().find("no longer at that name"), std::string::npos)
        << seen["refused"];
    EXPECT_EQ(seen["refused"]["refused"], true);
    EXPECT_EQ(seen["refused"]["inSight"], true) << seen["refused"];
    EXPECT_NE(seen["torn"]["text"].get<std::string>().find("The last save of \"Torn.kvsf\" was cut short"),
              std::string::npos)
        << seen["torn"];
    EXPECT_EQ(seen["torn"]["inSight"], true) << seen["torn"];
    EXPECT_FALSE(seen.contains("unasked")) << seen["unasked"];
}
