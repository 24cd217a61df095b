// Template documents: saved from the open document (with an optional seal), opened, imported into
// the user's templates folder, removed and used; and the seal operations of the page.
#include <system_error>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "docseal/docseal.hpp"
#include "docstore/docstore.hpp"
#include "logic/detail.hpp"
#include "logic/logic.hpp"
#include "platform/platform.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace fs = std::filesystem;

namespace logic {

namespace {

// One logger name, "ecd", is shared with the other logic files; every failure caught below is
// logged through it with its exception.
const common::Logger LOG("ecd");

// The dialog filter: template files by their extension first, then any file.
window::FileTypes template_types() {
    return {"Kalvoro VUV Templates (*" + std::string(config::TEMPLATE_EXT) + ")", "All files (*.*)"};
}

// Throws when no window has been set on the Api yet. save_template catches this and answers the
// page with the message; the dialog operations below let it propagate.
window::Window& window_of(const Api& api) {
    window::Window* w = api.window();
    if (!w) throw std::runtime_error("The window is not open yet.");
    return *w;
}

// Only `s` is lowered, so `tail` matches only when it is given in lower case. A string shorter
// than `tail` never matches.
bool ends_with_ci(const std::string& s, std::string_view tail) {
    std::string lower = common::lower(s);
    return lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), std::string::npos, tail) == 0;
}

// The text of an option that reads as not given when missing, null or empty.
std::string option_text(const Json& options, const char* key) {
    // A string option is kept exactly as given. A blank value becomes the empty string, which
    // callers read as not given. Any other value, such as a number, is turned into its text form.
    const Json& v = common::member(options, key);
    return v.is_string() ? v.get<std::string>() : (common::is_blank(v) ? std::string() : common::text_form(v));
}

// A key that is present counts as set unless its value is blank. A key that is absent takes
// `fallback`.
bool option_flag(const Json& options, const char* key, bool fallback) {
    return options.contains(key) ? !common::is_blank(options[key]) : fallback;
}

}  // namespace

namespace detail {

// The suggested file name comes from doc.school.school, or "VUV Checklist" when that is blank.
// Each character outside letters, digits, space, '-', '_' and ',' becomes '_'. For example, "St.
// Mary's" becomes "St_ Mary_s template" followed by the extension.
std::string template_file_name(const Json& doc) {
    const Json& school = common::member(doc, "school");
    const Json& name = school.is_object() ? common::member(school, "school") : Json(nullptr);
    std::string source = common::is_blank(name) ? std::string("VUV Checklist") : common::text_form(name);
    std::string safe;
    for (char32_t c : common::to_u32(source)) {
        if (common::is_alnum(c) || c == U' ' || c == U'-' || c == U'_' || c == U',') {
            common::append_utf8(safe, c);
        } else {
            safe += '_';
        }
    }
    // The name is stripped before it is cut to 80 code points. A name that was only spaces ends up
    // empty and falls back to "VUV Checklist".
    safe = common::cp_cut(common::strip(safe), 80);
    if (safe.empty()) safe = "VUV Checklist";
    return safe + " template" + std::string(config::TEMPLATE_EXT);
}

}  // namespace detail

namespace {

// The template's Save As, answered as the page receives it.
Json save_template(const Api& api, const Json& content, const Json& options) {
    // Every failure, including a missing window, is answered as {status: "error", message}. A
    // dialog the user closes is answered as {status: "cancelled"}.
    try {
        std::optional<Json> doc;
        // Only JSON text that parses to an object counts as a document. Any other input is
        // "nothing to save".
        if (content.is_string()) {
            Json parsed = common::parse_json(content.get_ref<const std::string&>());
            if (parsed.is_object()) doc = std::move(parsed);
        }
        if (!doc) return detail::status_reply("error", "There is nothing to save.");
        Json t = Api::template_from(*doc);
        const Json opts = options.is_object() ? options : Json::object();
        const std::string password = option_text(opts, "password");
        const Json& old_seal = common::member(*doc, "lock");
        // A sealed document's seal may only be dropped or replaced by whoever can open it: in this
        // run (unlocked) or with its password given now. Anyone else's new password is refused,
        // not ignored: a kept old seal would leave them believing the new one guards the form.
        const bool sealed_by_another = docseal::is_locked(*doc) && !api.seal_unlocked(old_seal);
        // With a password, the new seal is made before the old seal is checked. So a LockError
        // from docseal::make answers first, with its own message.
        if (!password.empty()) {
            bool design = option_flag(opts, "design", true);
            bool header = option_flag(opts, "header", false);
            // A seal must lock the design, the header, or both. The design is locked unless the
            // page says otherwise; the header is not.
            if (!design && !header) return detail::status_reply("error", "Choose at least one thing to lock.");
            try {
                t["lock"] = docseal::make(t, password, option_text(opts, "by"), design, header);
            } catch (const docseal::LockError& e) {
                return detail::status_reply("error", e.what());
            }
            if (sealed_by_another && !docseal::verify(old_seal, password)) {
                return detail::status_reply("error", "This form is locked by its author. Unlock it with its password "
                                                     "first, or save without a new password.");
            }
        } else if (!sealed_by_another) {
            t.erase("lock");
        }
        const std::string suggested = detail::template_file_name(*doc);
        window::Window& w = window_of(api);
        std::optional<std::string> chosen = w.save_file_dialog(template_types(), suggested);
        // An empty path from the dialog counts as a cancel, just like closing the dialog.
        if (!chosen || chosen->empty()) return Json{{"status", "cancelled"}};
        if (!common::is_valid_utf8(*chosen)) return detail::status_reply("error", detail::NAME_CANNOT_SAVE);
        std::string path = *chosen;
        // The extension is added when missing, compared without regard to case. For example,
        // "Grade1" becomes "Grade1" followed by TEMPLATE_EXT.
        if (!ends_with_ci(path, config::TEMPLATE_EXT)) {
            path += config::TEMPLATE_EXT;
            // The dialog asked about the name the user typed, not this one.
            std::error_code ec;
            const std::string name = "\"" + fs::path(path).filename().string() + "\"";
            // An error while checking existence reads as "no such file", so no question is asked.
            if (fs::exists(path, ec) && !w.confirm("Replace file?", name + " already exists. Do you want to replace it?")) {
                // Told, or the save she asked for would go without a word.
                w.inform("File Not Saved", name + " was not replaced, so the template is not saved. Save it again and "
                                                  "choose another name.");
                return Json{{"status", "cancelled"}};
            }
        }
        detail::tell_in_box(&w, docstore::write_document(path, common::dump_json(t, common::indent2_form()),
                                                        docstore::TEMPLATE, nullptr));
        Json o = Json::object();
        o["status"] = "success";
        o["filepath"] = path;
        // `locked` tells the page whether the saved template carries a non-blank seal.
        o["locked"] = !common::is_blank(common::member(t, "lock"));
        o["message"] = "Saved " + fs::path(path).filename().string();
        return o;
    } catch (const std::exception& e) {
        LOG.exception("save_template_dialog failed", e);
        return detail::status_reply("error", e.what());
    }
}

}  // namespace

Json Api::save_template_dialog(const Json& content, const Json& options) {
    Json reply = save_template(*this, content, options);
    // The page that asked is gone: a box says what its reply would have.
    if (calling_page_gone()) {
        const Json& status = common::member(reply, "status");
        if (status == "success") {
            detail::tell_saved(window(), "The template", reply["filepath"].get<std::string>());
        } else if (status == "error") {
            detail::tell_not_saved(window(), reply["message"].get<std::string>());
        }
    }
    return reply;
}

Json Api::open_template_dialog() {
    auto chosen = window_of(*this).open_file_dialog(template_types(), false);
    // Only the first chosen path is used. Null means the dialog was cancelled or gave an empty
    // path.
    if (!chosen || chosen->empty() || chosen->front().empty()) return nullptr;
    return load_template(chosen->front());
}

Json Api::import_template_dialog() {
    auto chosen = window_of(*this).open_file_dialog(template_types(), false);
    if (!chosen || chosen->empty() || chosen->front().empty()) return nullptr;
    return import_template(chosen->front());
}

Json Api::import_template(const Json& filepath) {
    // The file must load as a template before anything is copied; a failed load is returned
    // unchanged.
    Json loaded = load_template(filepath);
    if (loaded["status"] != "success") return loaded;
    const fs::path source = filepath.get<std::string>();
    std::string name = source.filename().string();
    if (!ends_with_ci(name, config::TEMPLATE_EXT)) name += config::TEMPLATE_EXT;
    const fs::path folder = config::templates_dir();
    const std::string stem = detail::file_stem(name);
    // `ext` is whatever part of `name` follows the stem that file_stem gives.
    const std::string ext = name.substr(stem.size());
    const fs::path source_abs = fs::absolute(source);
    fs::path target = folder / name;
    std::error_code ec;
    // The loop tries the plain name first, then " (2)", " (3)" and so on. It stops at a free name,
    // or at the chosen file itself when it already lies in the folder. An existence check that
    // errors counts the name as free.
    for (long long n = 2; fs::exists(target, ec) && fs::absolute(target) != source_abs; ++n) {
        target = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    }
    // Copying is skipped when the source already is the target; the reply still succeeds and names
    // it.
    if (fs::absolute(target) != source_abs) {
        bool read = false;
        try {
            // The read is capped at 64 MiB.
            std::string bytes = platform::read_file(source, 64u * 1024u * 1024u);
            read = true;
            // A failed copy leaves nothing half-written behind.
            platform::atomic_write(target, bytes, true);
        } catch (const std::filesystem::filesystem_error& e) {
            // Named as the user knows the files: the one chosen, or the copy's own name, never
            // a temporary one.
            const std::filesystem::filesystem_error named(e.what(), read ? target : source, e.code());
            return detail::status_reply("error", std::string("That template could not be added: ") +
                                                     common::error_text(named));
        } catch (const std::exception& e) {
            return detail::status_reply("error", std::string("That template could not be added: ") + e.what());
        }
    }
    Json o = Json::object();
    o["status"] = "success";
    o["filepath"] = target.string();
    o["name"] = detail::file_stem(target.filename().string());
    // The reply carries the refreshed template list so the page can redraw its list at once.
    o["templates"] = list_templates();
    return o;
}

Json Api::remove_template(const Json& filepath) {
    // Only the last part of the given path is used. For example, "../x" and "/any/where/x" both
    // mean x inside the templates folder. A non-string value gives an empty name and removes
    // nothing.
    std::string text = filepath.is_string() ? filepath.get<std::string>() : std::string();
    std::string last = fs::path(text).filename().string();
    const fs::path folder = config::templates_dir();
    fs::path target = folder / last;
    // Only a file of the user's own folder, never a folder and never anything outside it.
    if (!last.empty() && last != "." && last != "..") {
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link is not a regular file here and is
        // left alone, as is a folder. Both still answer success.
        const fs::file_status status = fs::symlink_status(target, ec);
        if (fs::is_regular_file(status)) {
            // A file that is already gone makes remove return false with no error code, which
            // counts as success.
            if (!fs::remove(target, ec) && ec) return detail::status_reply("error", ec.message());
        } else if (!fs::exists(status)) {
            // A name that is not UTF-8 text reads, changed, as this one: that file stays, and
            // saying it was removed would be untrue.
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                if (!common::is_valid_utf8(name) && common::valid_utf8(name) == last) {
                    return detail::status_reply("error", detail::NAME_CANNOT_OPEN);
                }
            }
        }
    }
    Json o = Json::object();
    o["status"] = "success";
    o["templates"] = list_templates();
    return o;
}

// A preset builds a fresh version-1 document with an empty school and section and the preset's
// layout. It is sent as compact JSON with no file path and no seal. Any other kind is loaded from
// `ref` as a template file.
Json Api::use_template(const Json& kind, const Json& ref) {
    Json reply;
    if (kind == "preset") {
        Json d = Json::object();
        d["version"] = 1;
        d["app"] = config::APP_VERSION;
        d["school"] = Json::object();
        d["section"] = Json::object();
        d["layout"] = sheetlayout::preset(ref.is_string() ? ref.get<std::string>() : common::text_form(ref));
        reply = Json::object();
        reply["status"] = "success";
        reply["filepath"] = nullptr;
        reply["content"] = common::dump_json(d, common::compact_form());
        reply["lock"] = nullptr;
    } else {
        reply = load_template(ref);
    }
    // Only a successful use is remembered in the config, with `kind` and `ref` stored exactly as
    // given.
    if (reply["status"] == "success") patch_config(Json{{"last_template", {{"kind", kind}, {"ref", ref}}}});
    return reply;
}

// A template's layout comes from parsing the loaded content and taking its "layout" member. A load
// failure with a blank message is answered as "Unreadable.".
Json Api::template_preview(const Json& kind, const Json& ref, const Json& instrument) {
    try {
        Json layout;
        if (kind == "preset") {
            layout = sheetlayout::preset(ref);
        } else {
            Json loaded = load_template(ref);
            if (loaded["status"] != "success") {
                const Json& m = common::member(loaded, "message");
                return Json{{"ok", false},
                            {"message", common::is_blank(m) ? Json("Unreadable.") : m}};
            }
            Json doc = common::parse_json(loaded["content"].get<std::string>());
            layout = common::member(doc, "layout");
        }
        return sheetlayout::preview_pages(layout, instrument);
    } catch (const std::exception& e) {
        LOG.exception("template_preview(" + common::repr(ref) + ") failed", e);
        return Json{{"ok", false}, {"message", e.what()}};
    }
}

Json Api::unlock_document(const Json& content, const Json& password) {
    try {
        if (!content.is_string()) return Json{{"ok", false}};
        Json doc = common::parse_json(content.get_ref<const std::string&>());
        if (!doc.is_object()) return Json{{"ok", false}};
        Json seal = common::member(doc, "lock");
        // A document with no seal is checked against an empty object, so verify always receives an
        // object.
        if (common::is_blank(seal)) seal = Json::object();
        // A password that is not a string is checked as the empty string.
        std::string pw = password.is_string() ? password.get<std::string>() : std::string();
        bool ok = docseal::verify(seal, pw);
        // Only a seal that verified is handed to unlock_seal.
        if (ok) unlock_seal(seal);
        return Json{{"ok", ok}};
    } catch (const std::exception& e) {
        LOG.exception("unlock_document failed", e);
        return Json{{"ok", false}};
    }
}

Json Api::lock_info(const Json& content) {
    try {
        if (!content.is_string()) return nullptr;
        Json doc = common::parse_json(content.get_ref<const std::string&>());
        // Null for anything that is not a JSON object, whether it is not a string, not an object,
        // or fails to parse. Otherwise, docseal's description of the document's seal.
        return doc.is_object() ? docseal::describe(doc) : Json(nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace logic
