// The bridge object: construction, the page's dispatch table and the small window operations.
#include <functional>
#include <stdexcept>
#include <utility>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "docstore/detail.hpp"
#include "logic/detail.hpp"
#include "logic/logic.hpp"
#include "logic/register_ops.hpp"
#include "pidlock/pidlock.hpp"
#include "platform/process.hpp"
#include "templatefeed/templatefeed.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;

namespace logic {

namespace {

const common::Logger LOG("ecd");

struct Operation {
    const char* name;
    std::size_t min_args;
    std::size_t max_args;
    std::function<Json(Api&, const Json&)> run;
};

// An argument the page left out reads as the operation's default.
const Json& arg(const Json& args, std::size_t i, const Json& fallback) {
    // Returns a reference, so the fallback must outlive the caller's use of it: that is why the
    // defaults in operations() are statics and not temporaries. Example: with args = ["x"],
    // arg(args, 1, NUL) yields NUL.
    return i < args.size() ? args[i] : fallback;
}

// The table is built once, on the first call, as a function-local static. Call scans it in order
// and stops at the first row whose name matches, so a repeated name would leave the later row
// unreachable.
const std::vector<Operation>& operations() {
    static const Json NUL = nullptr;
    static const Json FALSE = false;
    static const Json PORTRAIT = "A4-portrait";
    static const Json ZERO = 0;
    static const Json DZ_PAPER = "#dzPaper";
    // Each row gives the inclusive range of argument counts, checked by call before run. Run
    // indexes v directly only below min_args and reads every optional position through arg.
    static const std::vector<Operation> ops = {
        {"ensure_config", 0, 0, [](Api& a, const Json&) { return a.ensure_config(); }},
        {"read_config", 0, 0, [](Api& a, const Json&) { return a.read_config(); }},
        {"save_config_file", 1, 1, [](Api& a, const Json& v) { return a.save_config_file(v[0]); }},
        {"patch_config", 1, 1, [](Api& a, const Json& v) { return a.patch_config(v[0]); }},
        {"update_recent_files", 1, 1, [](Api& a, const Json& v) { return a.update_recent_files(v[0]); }},
        {"remove_recent_file", 1, 1, [](Api& a, const Json& v) { return a.remove_recent_file(v[0]); }},
        {"list_recent", 0, 0, [](Api& a, const Json&) { return a.list_recent(); }},
        {"get_init_state", 0, 0, [](Api& a, const Json&) { return a.get_init_state(); }},
        {"start_state", 0, 0, [](Api& a, const Json&) { return a.start_state(); }},
        {"mark_welcomed", 0, 0, [](Api& a, const Json&) { return a.mark_welcomed(); }},
        {"set_form_tab", 1, 1, [](Api& a, const Json& v) { return a.set_form_tab(v[0]); }},
        {"forget_recent_file", 1, 1, [](Api& a, const Json& v) { return a.forget_recent_file(v[0]); }},
        {"list_templates", 0, 0, [](Api& a, const Json&) { return a.list_templates(); }},
        {"load_template", 1, 1, [](Api& a, const Json& v) { return a.load_template(v[0]); }},
        {"save_template_dialog", 1, 2,
         [](Api& a, const Json& v) { return a.save_template_dialog(v[0], arg(v, 1, NUL)); }},
        {"open_template_dialog", 0, 0, [](Api& a, const Json&) { return a.open_template_dialog(); }},
        {"import_template_dialog", 0, 0, [](Api& a, const Json&) { return a.import_template_dialog(); }},
        {"import_template", 1, 1, [](Api& a, const Json& v) { return a.import_template(v[0]); }},
        {"remove_template", 1, 1, [](Api& a, const Json& v) { return a.remove_template(v[0]); }},
        {"use_template", 2, 2, [](Api& a, const Json& v) { return a.use_template(v[0], v[1]); }},
        {"template_preview", 2, 3,
         [](Api& a, const Json& v) { return a.template_preview(v[0], v[1], arg(v, 2, NUL)); }},
        {"unlock_document", 2, 2, [](Api& a, const Json& v) { return a.unlock_document(v[0], v[1]); }},
        {"lock_info", 1, 1, [](Api& a, const Json& v) { return a.lock_info(v[0]); }},
        {"build_output", 2, 2, [](Api& a, const Json& v) { return a.build_output(v[0], v[1]); }},
        {"build_preview", 2, 5,
         [](Api& a, const Json& v) {
             // Example: build_preview(x, y) runs with null, "#dzPaper" and 0 for the three
             // positions the page left out. build_preview(x, y, z) keeps z and takes the last two
             // defaults.
             return a.build_preview(v[0], v[1], arg(v, 2, NUL), arg(v, 3, DZ_PAPER), arg(v, 4, ZERO));
         }},
        {"preview_sheets", 1, 3,
         [](Api& a, const Json& v) { return a.preview_sheets(v[0], arg(v, 1, NUL), arg(v, 2, NUL)); }},
        {"default_layout", 0, 0, [](Api& a, const Json&) { return a.default_layout(); }},
        {"layout_presets", 0, 0, [](Api& a, const Json&) { return a.layout_presets(); }},
        {"preset_layout", 1, 1, [](Api& a, const Json& v) { return a.preset_layout(v[0]); }},
        {"block_defaults", 0, 1, [](Api& a, const Json& v) { return a.block_defaults(arg(v, 0, PORTRAIT)); }},
        {"page_templates", 0, 1, [](Api& a, const Json& v) { return a.page_templates(arg(v, 0, PORTRAIT)); }},
        {"field_catalog", 0, 1, [](Api& a, const Json& v) { return a.field_catalog(arg(v, 0, NUL)); }},
        {"check_layout", 1, 1, [](Api& a, const Json& v) { return a.check_layout(v[0]); }},
        {"read_sf1_dialog", 0, 0, [](Api& a, const Json&) { return register_ops::read_sf1_dialog(a.window()); }},
        {"read_sf1", 1, 1, [](Api&, const Json& v) { return register_ops::read_sf1(v[0]); }},
        {"save_export_dialog", 2, 2,
         [](Api& a, const Json& v) {
             // The callback captures the Api by reference and reads the thread-local calling page.
             // It therefore answers for this call only while this call runs, and only on the
             // thread that made it.
             return register_ops::save_export_dialog(a.window(), v[0], v[1], [&a] { return a.calling_page_gone(); });
         }},
        {"export_output", 3, 3, [](Api& a, const Json& v) { return a.export_output(v[0], v[1], v[2]); }},
        {"get_help_file_path", 0, 0, [](Api& a, const Json&) { return a.get_help_file_path(); }},
        {"open_in_default_browser", 0, 0, [](Api& a, const Json&) { return a.open_in_default_browser(); }},
        {"open_file_dialog", 0, 0, [](Api& a, const Json&) { return a.open_file_dialog(); }},
        {"load_data_from_path", 1, 1, [](Api& a, const Json& v) { return a.load_data_from_path(v[0]); }},
        {"save_file_as_dialog", 1, 1, [](Api& a, const Json& v) { return a.save_file_as_dialog(v[0]); }},
        {"save_data_to_path", 2, 3,
         [](Api& a, const Json& v) { return a.save_data_to_path(v[0], v[1], arg(v, 2, NUL)); }},
        {"load_main_html", 0, 0, [](Api& a, const Json&) { return a.load_main_html(); }},
        {"force_close", 0, 0, [](Api& a, const Json&) { return a.force_close(); }},
        {"set_window_title", 0, 2,
         [](Api& a, const Json& v) { return a.set_window_title(arg(v, 0, NUL), arg(v, 1, FALSE)); }},
        {"get_app_version", 0, 0, [](Api& a, const Json&) { return a.get_app_version(); }},
        {"get_update_state", 0, 0, [](Api&, const Json&) { return updater::get_update_state(); }},
        {"start_download", 0, 0, [](Api&, const Json&) { return updater::start_download(); }},
        {"skip_version", 0, 0, [](Api&, const Json&) { return updater::skip_version(); }},
        {"open_installer", 0, 0, [](Api&, const Json&) { return updater::open_installer(); }},
        {"dismiss_update", 0, 0, [](Api&, const Json&) { return updater::dismiss_update(); }},
        {"get_template_state", 0, 0, [](Api&, const Json&) { return templatefeed::get_template_state(); }},
        {"sync_templates", 0, 0, [](Api&, const Json&) { return templatefeed::sync_now(); }},
        {"set_templatefeed", 1, 1, [](Api&, const Json& v) { return templatefeed::set_enabled(v[0]); }},
    };
    return ops;
}

// The page generation of the page call running on this thread.
thread_local std::optional<unsigned> t_calling_page;

// Example: 1 gives "1 argument", while 0 and 2 give "0 arguments" and "2 arguments".
std::string count_words(std::size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); }

}  // namespace

// Example: status_reply("error", "X") gives {"status": "error", "message": "X"}.
Json detail::status_reply(std::string_view status, const std::string& message) {
    Json o = Json::object();
    o["status"] = status;
    o["message"] = message;
    return o;
}

// Example: ("A.", "") gives "A.", ("", "B.") gives "B.", and ("A.", "B.") gives "A. B.".
std::string detail::with_sentence(const std::string& message, const std::string& sentence) {
    if (sentence.empty()) return message;
    return message.empty() ? sentence : message + " " + sentence;
}

// The string returned lives inside filepath, so it stays valid only as long as that Json argument
// does.
const std::string& detail::path_text(const Json& filepath) {
    if (!filepath.is_string()) throw common::TypeError("The file path must be text.");
    return filepath.get_ref<const std::string&>();
}

// The two paths must be set before ensure_config, which writes the starting object to config_path
// when no file is there yet.
Api::Api() {
    config_dir = config::config_dir();
    config_path = config::config_path();
    ensure_config();
}

// Names come out in table order.
std::vector<std::string> Api::operation_names() {
    std::vector<std::string> names;
    for (const Operation& op : operations()) names.emplace_back(op.name);
    return names;
}

Json Api::call(const std::string& name, const Json& args) {
    // The list check comes before the name lookup, so a non-list argument is refused even for an
    // unknown name.
    if (!args.is_array()) throw common::TypeError("The arguments of a page call must be a list.");
    for (const Operation& op : operations()) {
        if (name != op.name) continue;
        // Example messages: "use_template() takes 2 arguments but 1 was given." and
        // "build_preview() takes from 2 to 5 arguments but 6 were given."
        if (args.size() < op.min_args || args.size() > op.max_args) {
            std::string takes = op.min_args == op.max_args
                                    ? count_words(op.min_args)
                                    : "from " + std::to_string(op.min_args) + " to " + count_words(op.max_args);
            throw common::TypeError(name + "() takes " + takes + " but " + std::to_string(args.size()) +
                                    (args.size() == 1 ? " was" : " were") + " given.");
        }
        // The window's page generation at the start of the call goes into the thread-local slot;
        // with no window the slot holds nothing. The guard's destructor puts back the previous
        // value even when run throws, so a call nested on the same thread leaves the outer call's
        // page in place.
        window::Window* w = window();
        struct CallingPage {
            std::optional<unsigned> outer;
            ~CallingPage() { t_calling_page = outer; }
        } restore{std::exchange(t_calling_page, w ? std::optional<unsigned>(w->page_generation()) : std::nullopt)};
        return op.run(*this, args);
    }
    // Reached only after every row was compared and none matched.
    throw common::ValueError("There is no page operation named " + common::quoted(name) + ".");
}

// Empty outside a page call, or when no window existed as the call began.
std::optional<unsigned> Api::calling_page() const { return t_calling_page; }

bool Api::calling_page_gone() const {
    window::Window* w = window();
    // True only when a generation was recorded and the window now reports another. Example:
    // recorded 3, window now at 4 after a reload, so the page is gone. With no recorded generation
    // or no window, this is false.
    return t_calling_page && w && w->page_generation() != *t_calling_page;
}

std::optional<std::string> Api::current_locked_path() const {
    // state_mutex_ guards current_locked_path_, left_its_name_ and unlocked_seals_. Each accessor
    // holds it only for its own read or write.
    std::lock_guard lock(state_mutex_);
    return current_locked_path_;
}

void Api::set_current_locked_path(std::optional<std::string> path) {
    std::lock_guard lock(state_mutex_);
    current_locked_path_ = std::move(path);
    // Any new path, or none, clears the mark that the window's file left its name, so that mark
    // applies only to the path it was set for.
    left_its_name_.reset();
}

bool Api::window_file_left(const std::string& path) const {
    std::lock_guard lock(state_mutex_);
    // True only when the mark is set, the window still holds that same path, and path names it by
    // name alone, in the sense of same_path.
    return left_its_name_ && current_locked_path_ == left_its_name_ && detail::same_path(*left_its_name_, path);
}

namespace {

// A seal's name: its salt and its hash, both set texts; a salt alone could be copied onto a seal
// of another password.
std::optional<std::pair<std::string, std::string>> seal_name(const Json& seal) {
    const Json& salt = common::member(seal, "salt");
    const Json& hash = common::member(seal, "hash");
    // A missing, non-text or empty salt or hash gives no name.
    if (!salt.is_string() || !hash.is_string() || salt.empty() || hash.empty()) return std::nullopt;
    return std::make_pair(salt.get<std::string>(), hash.get<std::string>());
}

}  // namespace

void Api::unlock_seal(const Json& seal) {
    // A seal with no name is ignored. Inserting a name already held changes nothing.
    if (auto name = seal_name(seal)) {
        std::lock_guard lock(state_mutex_);
        unlocked_seals_.insert(*std::move(name));
    }
}

bool Api::seal_unlocked(const Json& seal) const {
    // The name is worked out before the lock is taken, and a seal without one never counts as
    // unlocked.
    auto name = seal_name(seal);
    std::lock_guard lock(state_mutex_);
    return name && unlocked_seals_.count(*name) > 0;
}

// Only builds the path beside the program; whether the file is there is checked by
// open_in_default_browser.
Json Api::get_help_file_path() { return (detail::get_base_dir() / "help.html").string(); }

Json Api::open_in_default_browser() {
    fs::path help = get_help_file_path().get<std::string>();
    std::error_code ec;
    // With the error_code form, a failure to look at the path also counts as missing, which gives
    // the reply reason "missing".
    if (!fs::exists(help, ec)) {
        LOG.error("help file not found at " + help.string());
        return Json{{"ok", false}, {"reason", "missing"}};
    }
    try {
        if (!platform::open_uri(platform::file_uri(fs::absolute(help)))) {
            // The page is told it went; the log keeps the failure for whoever looks.
            LOG.error("the system browser did not take the help file " + help.string());
        }
    } catch (const std::exception& e) {
        LOG.exception("could not open the help file", e);
        // Only an exception gives "browser"; a refusal from open_uri still replies ok true.
        return Json{{"ok", false}, {"reason", "browser"}};
    }
    return Json{{"ok", true}};
}

Json Api::set_window_title(const Json& filename, const Json& dirty) {
    try {
        std::string title;
        // The dirty mark is added only together with a file name. Example: "Grade 5", dirty true
        // gives "• Grade 5  —  " followed by the program name and version. The name is cut to 120
        // code points.
        if (!common::is_blank(filename)) {
            if (!common::is_blank(dirty)) title += "\u2022 ";
            title += common::cp_cut(common::text_form(filename), 120);
            title += "  \u2014  ";
        }
        title += config::APP_NAME;
        title += ' ';
        title += config::APP_VERSION;
        window::Window* w = window();
        // Without a window, nothing is set and the page gets false, as it does for any exception.
        if (!w) return false;
        w->set_title(title);
        return true;
    } catch (...) {
        return false;
    }
}

Json Api::get_app_version() { return config::APP_VERSION; }

}  // namespace logic
