#pragma once
// The application shell: start-up and shut-down, the window and its splash page, and `Api`, the
// one object whose operations the page calls through the bridge.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "window/window.hpp"

namespace logic {

using common::Json;

// The bridge object. Every page operation takes its arguments as a JSON array (see `call`) and
// answers a JSON value. Operations may run at once on several threads: the window's document
// state is guarded by one mutex, and every read-modify-write of config.json holds the
// configuration component's file mutex.
class Api {
public:
    Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // The page's entry: runs the operation `name` with the positional arguments in `args` (a JSON
    // array). An unknown name, or a wrong number of arguments, fails before anything runs. The
    // window's page generation at the call's start stays with the call.
    Json call(const std::string& name, const Json& args);
    // The names the page may call, in a fixed order.
    static std::vector<std::string> operation_names();

    // The window whose dialogs and title the operations use; null until the window exists.
    void set_window(window::Window* window) { window_.store(window); }
    window::Window* window() const { return window_.load(); }

    // --- configuration and recent files ---
    Json ensure_config();
    Json read_config();
    Json save_config_file(const Json& data);
    Json patch_config(const Json& patch);
    Json update_recent_files(const Json& filepath);
    Json remove_recent_file(const Json& filepath);
    Json list_recent();
    Json get_init_state();

    // --- home screen ---
    Json start_state();
    Json mark_welcomed();
    Json set_form_tab(const Json& tab);
    Json forget_recent_file(const Json& filepath);

    // --- templates ---
    Json list_templates();
    Json describe_template(const std::filesystem::path& path, bool builtin, const std::string& source);
    Json load_template(const Json& filepath);
    // load_template's reply for the template at `path`, already mended (`mended`: the sentence
    // of docstore::recover_document), which tells that sentence with the template or its failure.
    Json template_reply(const std::string& path, const docstore::Mended& mended);
    static Json template_from(const Json& doc);

    Json save_template_dialog(const Json& content, const Json& options = nullptr);
    Json open_template_dialog();
    Json import_template_dialog();
    Json import_template(const Json& filepath);
    Json remove_template(const Json& filepath);
    Json use_template(const Json& kind, const Json& ref);
    Json template_preview(const Json& kind, const Json& ref, const Json& instrument = nullptr);

    // --- seals ---
    Json unlock_document(const Json& content, const Json& password);
    Json lock_info(const Json& content);

    // --- printing and the form designer ---
    Json build_output(const Json& kind, const Json& payload);
    Json build_preview(const Json& layout, const Json& role, const Json& instrument = nullptr,
                       const Json& scope = "#dzPaper", const Json& index = 0);
    Json preview_sheets(const Json& layout, const Json& instrument = nullptr, const Json& scope = nullptr);
    static Json printable(const Json& html, const Json& title);
    Json default_layout();
    Json layout_presets();
    Json preset_layout(const Json& key);
    Json block_defaults(const Json& size = "A4-portrait");
    Json page_templates(const Json& size = "A4-portrait");
    Json field_catalog(const Json& domains = nullptr);
    Json check_layout(const Json& layout);

    // --- Office export ---
    Json export_output(const Json& kind, const Json& fmt, const Json& payload);

    // --- help page ---
    Json get_help_file_path();
    Json open_in_default_browser();

    // --- section files ---
    Json open_file_dialog();
    Json load_data_from_path(const Json& filepath);
    Json save_file_as_dialog(const Json& content);
    Json save_data_to_path(const Json& content, const Json& filepath, const Json& password = nullptr);

    // --- window ---
    Json load_main_html();
    Json force_close();
    Json set_window_title(const Json& filename = nullptr, const Json& dirty = false);
    Json get_app_version();

    // Set by the start-up from the command line, before the window exists.
    std::optional<std::string> init_file_path;
    std::optional<std::string> init_file_content;
    std::optional<std::string> init_template_path;
    bool init_from_template = false;

    // The section file whose lock this window holds.
    std::optional<std::string> current_locked_path() const;
    void set_current_locked_path(std::optional<std::string> path);
    // Whether `path` names the window's file, which left that name (`left_its_name_`).
    bool window_file_left(const std::string& path) const;
    // Seals whose password the user gave in this run, named by their salt and hash together.
    void unlock_seal(const Json& seal);
    bool seal_unlocked(const Json& seal) const;

    std::filesystem::path config_dir;
    std::filesystem::path config_path;

    // Whether the page that made this call has gone since (its engine stopped): an answer to it
    // reaches nobody, so a file it opens or saves is not kept as the window's.
    bool calling_page_gone() const;

private:
    // The page generation of the window's page that made the call running on this thread; none
    // outside a page call (see `call`).
    std::optional<unsigned> calling_page() const;
    Json read_config_object();
    // Shows the sentence of docstore::recover_document in the window, when there is one, in a box
    // of its own; once the box is closed, what it told is forgotten.
    void tell_mended(const docstore::Mended& mended);
    // A reply whose message carries the sentence of `mended`: what it tells is forgotten once the
    // reply was handed to the page that asked; where it could not be (the page stopped meanwhile),
    // a box tells it and it is forgotten once that box is closed; before the window, the caller's
    // box tells it.
    Json reply_telling(Json reply, const docstore::Mended& mended);
    Json take_window_file(const std::string& path, const std::optional<std::string>& previous,
                          std::optional<std::string> content);
    // The open of a section file, under the document lock: the reply, and how what the mending found
    // (`mended`) is to be told once the lock is let go.
    enum class Telling { InReply, InBox, AsTemplate };
    std::pair<Json, Telling> open_section(const std::string& path, docstore::Mended& mended);
    Json save_locked(const Json& data);
    // The save dialog proposing `suggested`, then the save of the name chosen (an extension added
    // is asked about where it names a file); null when cancelled. A new file takes the rights of `rights_of` where it
    // is given (a copy kept beside its class file).
    Json save_as_chosen(const Json& content, const std::string& suggested, const Json& password,
                        const std::string& rights_of = {});
    Json save_section(const Json& content, const std::string& path, const Json& password, const std::string& rights_of);

    std::atomic<window::Window*> window_{nullptr};
    mutable std::mutex state_mutex_;  // the fields below
    std::optional<std::string> current_locked_path_;
    // The window's file where an open of its name let go of it, the file having left that name, and then failed: the
    // window still shows its class, which a plain save there would write over the file that took the name.
    std::optional<std::string> left_its_name_;
    std::set<std::pair<std::string, std::string>> unlocked_seals_;
    bool init_handed_over_ = false;
    // The page generation that last asked for the start-up state.
    std::optional<unsigned> init_state_page_;
    // Open and save of section files run one at a time.
    std::mutex document_mutex_;
};

// Loading the shell: the log file, then the page file taken into memory in encrypted form.
// Throws when the page file cannot be read; the program then does not start.
void load_shell();

// The program's entry after `load_shell`: builds the one `Api`, takes over a file named as the
// first argument (a relative one made absolute from the working folder, links not resolved),
// creates the window with the splash page and runs the event loop until the window is gone. `args` are the command-line arguments after the program's name.
void run_app(window::Gui& gui, const std::vector<std::string>& args);

// The start-up of `run_app` up to the event loop: the `Api` (kept for the whole process) and the
// window. Used by `run_app` and by the bridge driver.
Api& start_app(window::Gui& gui, const std::vector<std::string>& args);

// Makes SIGTERM, SIGHUP and SIGINT (the session ending, a shutdown, Ctrl+C) a forced close, as
// `Api::force_close` without its delay (and without telling of a print that did not reach the
// printer): every document lock of this process is released and the process ends with exit code
// 0, with no question. A signal ignored when the process started
// (`nohup`) stays ignored. A write still running ends first (platform::WritesStopped). SIGXFSZ is
// ignored, so a write past the file-size limit fails as an error. The program and the bridge
// driver call it first thing; further calls do nothing.
void close_on_signals();

// Ends the process as the window's confirmed close does: a print on its way is let reach the
// printer (up to half a minute; the user is told when it did not), writes still running end
// first, every document lock of this process is released, then the process ends with exit code 0.
// The bridge driver calls it when its input ends.
void release_and_exit();

// Called by the updater before it closes the window for an installer: the next closing request
// is granted without a question.
void allow_close_without_prompt();

// The window's closing handler: true lets the window close.
bool on_closing();

}  // namespace logic
