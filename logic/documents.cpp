// Section files (open and save, with their lock files and seal check) and template documents as
// the shell reads them.
#include <algorithm>
#include <charconv>
#include <system_error>

#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "docseal/docseal.hpp"
#include "docstore/docstore.hpp"
#include "logic/detail.hpp"
#include "logic/logic.hpp"
#include "pidlock/pidlock.hpp"
#include "platform/platform.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace fs = std::filesystem;

namespace logic {

namespace {

const common::Logger LOG("ecd");

bool path_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::path(path), ec);
}

// The document in a text, or nothing when the text is not a JSON object.
std::optional<Json> parse_object(const Json& content) {
    if (!content.is_string()) return std::nullopt;
    try {
        Json doc = common::parse_json(content.get_ref<const std::string&>());
        if (doc.is_object()) return doc;
    } catch (const common::ValueError&) {
    }
    return std::nullopt;
}

}  // namespace

std::string detail::file_stem(const std::string& name) {
    std::size_t lead = name.find_first_not_of('.');
    if (lead == std::string::npos) return name;
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < lead) return name;
    return name.substr(0, dot);
}

namespace {

bool has_template_ext(const std::string& name) {
    std::string lower = common::lower(name);
    return lower.size() >= config::TEMPLATE_EXT.size() &&
           lower.compare(lower.size() - config::TEMPLATE_EXT.size(), std::string::npos, config::TEMPLATE_EXT) == 0;
}

// The names of a folder's template files in code-point order; none when it cannot be listed.
std::vector<std::string> template_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // A name that is not UTF-8 text would reach the page changed and name no file: not listed.
        if (has_template_ext(name) && common::is_valid_utf8(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

namespace detail {

bool looks_like_template(const fs::path& path) {
    // Only a regular file's first bytes: a pipe would wait for a writer, and the kind is in the head.
    try {
        return docstore::document_kind(platform::read_file_head(path, 64)) == docstore::TEMPLATE;
    } catch (const std::exception&) {
        return false;
    }
}

std::string lock_message(const Json& parts, const Json& by) {
    std::string object = "this template";
    if (parts == Json::array({"design"})) {
        object = "the page design";
    } else if (parts == Json::array({"header"})) {
        object = "the school header";
    } else if (parts == Json::array({"design", "header"})) {
        object = "the page design and the school header";
    }
    std::string sealer;
    if (by.is_string() && !by.get_ref<const std::string&>().empty()) sealer = " by " + by.get<std::string>();
    return "This form was locked" + sealer + ", and " + object +
           " has changed. Enter the template password to save it, or undo the change.";
}

std::string not_opened(const std::string& message, bool document_error, const docstore::Mended& mended) {
    if (document_error && mended.explains) return mended.told;
    return with_sentence(message, mended.told);
}

std::string not_locked(const std::string& path, const std::string& reason) {
    // The system's refusal ("[Errno N] ..."), said as a save's refusal is: the lock file is the
    // save's first write there.
    int err = 0;
    if (reason.starts_with("[Errno ")) {
        const char* from = reason.data() + 7;
        std::from_chars(from, reason.data() + reason.size(), err);
    }
    if (err > 0) return docstore::save_failure(std::error_code(err, std::generic_category()), path);
    return "The file \"" + fs::path(path).filename().string() + "\" could not be saved because this program could not "
           "take its lock (" + reason + "), and it writes no file without one. Nothing was written. To keep your "
           "changes, choose Save As and save them in a folder you may write.";
}

bool is_kept_copy(const std::string& path) { return platform::file_of_copy(path).has_value(); }

namespace {

// Whether a file stands at `path` that opens as a document (a class, or a template).
bool opens_as_document(const fs::path& path) {
    try {
        docstore::read_any(path);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::string proposed_name(const std::string& copy) {
    std::error_code ec;
    const fs::path of = *platform::file_of_copy(copy);
    const fs::path whole = fs::absolute(of, ec);
    // Its folder as the kernel resolves it: a ".." after a link never names another folder's file.
    const fs::path folder = fs::weakly_canonical(ec ? of.parent_path() : whole.parent_path(), ec);
    const fs::path name = ec ? of.lexically_normal() : folder / of.filename();
    // A class saved there since the copy was kept would be lost to a Yes in "Replace file?", which
    // says only that the file exists: the copy goes beside it, under a name no file has. A file a
    // journal stands beside holds what that journal decides, a class too, whatever it reads now.
    if (!opens_as_document(name) && !platform::journal_beside(name)) return name.string();
    const std::string stem = name.stem().string(), ext = name.extension().string();
    for (unsigned n = 2;; ++n) {
        fs::path beside = name.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        // A name that cannot be looked at is proposed too: the save tells why it cannot be written.
        if (!fs::exists(fs::symlink_status(beside, ec))) return beside.string();
    }
}

namespace {

// `work` under this process's lock on the section at `path` (null where it holds none).
template <class Work>
auto under_lock(const std::string& path, Work work) {
    const std::shared_ptr<platform::SharedLock> lock = pidlock::lock_of(path);
    if (!lock) return work(nullptr);
    std::lock_guard guard(lock->mutex);
    return work(&lock->file);
}

}  // namespace

docstore::Mended mend_locked(const std::string& path) {
    return under_lock(path, [&](platform::LockedFile* locked) { return docstore::recover_document(path, locked); });
}

std::pair<std::string, std::string> read_locked(const std::string& path, docstore::Mended& mended) {
    return under_lock(path, [&](platform::LockedFile* locked) { return docstore::read_recovered(path, locked, mended); });
}

void tell_in_box(window::Window* w, const docstore::Mended& mended) {
    const std::string& sentence = mended.told;
    if (sentence.empty()) return;
    LOG.info(sentence);
    if (!w) return;
    try {
        switch (mended.tone) {
            case docstore::Mended::Tone::Informs:
                w->inform(mended.title, sentence);
                break;
            case docstore::Mended::Tone::Warns:
                w->warn(mended.title, sentence);
                break;
            case docstore::Mended::Tone::Errs:
                w->tell(mended.title, sentence);
                break;
        }
        docstore::told(mended);
    } catch (const std::exception& e) {
        // Untold: the next open tells it again.
        LOG.exception("telling what a save cut short left failed", e);
    }
}

bool same_file(const std::string& a, const std::string& b) {
    // One file by every name: a hard link too.
    std::error_code ec;
    return (fs::equivalent(fs::path(a), fs::path(b), ec) && !ec) || same_path(a, b);
}

bool same_path(const std::string& a, const std::string& b) {
    auto norm = [](const std::string& p) {
        std::error_code ec;
        fs::path abs = fs::absolute(fs::path(p), ec);
        if (ec) abs = fs::path(p);
        // ".." after a link is the kernel's to follow, as the lock, the read and the write follow it.
        std::string s = abs.string();
        while (s.size() > 1 && s.back() == '/') s.pop_back();
        // A link and the file it leads to are one file, with one lock.
        try {
            return platform::resolve_links(s).string();
        } catch (const std::exception&) {
            return s;
        }
    };
    return norm(a) == norm(b);
}

}  // namespace detail

// --- templates ---

Json Api::template_from(const Json& doc) {
    Json t = Json::object();
    for (const char* key : {"version", "app", "school", "layout", "lock"}) {
        if (doc.contains(key)) t[key] = doc[key];
    }
    t["version"] = doc.contains("version") ? doc["version"] : Json(1);
    t["app"] = config::APP_NAME;
    t["kind"] = "template";
    t["pupils"] = Json::array();
    const Json& section = common::member(doc, "section");
    Json s = Json::object();
    s["name"] = "";
    s["midyear"] = !common::is_blank(section.is_object() ? common::member(section, "midyear") : Json(nullptr));
    t["section"] = std::move(s);
    return t;
}

Json Api::load_template(const Json& filepath) {
    const std::string& path = detail::path_text(filepath);
    if (!common::is_valid_utf8(path)) return detail::status_reply("error", detail::NAME_CANNOT_OPEN);
    if (!path_exists(path)) return detail::status_reply("not_found", "That template has been moved or deleted.");
    // A save of the template cut short is mended before it is read.
    docstore::Mended mended;
    try {
        mended = docstore::recover_document(path, nullptr);
    } catch (const docstore::DocumentError& e) {
        return detail::status_reply("error", e.what());
    }
    return template_reply(path, mended);
}

Json Api::template_reply(const std::string& path, const docstore::Mended& mended) {
    std::string text;
    try {
        text = docstore::read_any(path).second;
    } catch (const docstore::DocumentError& e) {
        return reply_telling(detail::status_reply("error", detail::not_opened(e.what(), true, mended)), mended);
    } catch (const std::exception& e) {
        LOG.exception("load_template(" + common::quoted(path) + ") failed", e);
        return reply_telling(detail::status_reply("error", detail::not_opened(e.what(), false, mended)), mended);
    }
    std::optional<Json> doc = parse_object(Json(std::move(text)));
    if (!doc) {
        // Not a template after all: the refusal says what the mending did to the file, as a
        // refusal of a file that cannot be read does.
        return reply_telling(
            detail::status_reply("error", detail::not_opened("That template could not be read.", false, mended)),
            mended);
    }
    tell_mended(mended);
    Json t = template_from(*doc);
    if (t.contains("layout") && t["layout"].is_object()) {
        try {
            t["layout"] = sheetlayout::normalize(t["layout"]);
        } catch (const std::exception& e) {
            LOG.exception("could not normalise the layout in " + common::quoted(path), e);
        }
    }
    Json o = Json::object();
    o["status"] = "success";
    o["filepath"] = path;
    o["content"] = common::dump_json(t, common::compact_form());
    o["lock"] = docseal::describe(t);
    return o;
}

Json Api::describe_template(const fs::path& path, bool builtin, const std::string& source) {
    Json e = Json::object();
    e["kind"] = "file";
    e["ref"] = path.string();
    e["name"] = detail::file_stem(path.filename().string());
    e["note"] = "";
    e["builtin"] = builtin;
    e["source"] = source;
    e["readonly"] = builtin || source == "downloaded";
    e["exists"] = true;
    e["modified"] = nullptr;
    e["locked"] = false;
    struct ::stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        e["modified"] = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    } else {
        e["exists"] = false;
    }
    try {
        Json doc = common::parse_json(docstore::read_any(path).second);
        if (!doc.is_object()) return e;
        const Json& note = common::member(doc, "note");
        if (!common::is_blank(note)) e["note"] = common::cp_cut(common::text_form(note), 200);
        Json seal = docseal::describe(doc);
        if (!seal.is_null()) {
            e["locked"] = true;
            const Json& by = common::member(seal, "by");
            e["note"] = (by.is_string() && !by.get_ref<const std::string&>().empty())
                            ? "Locked by " + by.get<std::string>()
                            : std::string("Locked form");
        }
        const Json& school = common::member(doc, "school");
        if (!school.is_null() && !school.is_object()) return e;
        const Json& name = common::member(school, "school");
        if (!common::is_blank(name) && e["note"] == "") e["note"] = name;
    } catch (const std::exception&) {
        // An unreadable file is listed by its name alone.
    }
    return e;
}

Json Api::list_templates() {
    Json list = Json::array();
    std::set<std::string> clash;
    fs::path shipped = config::shipped_templates_dir();
    for (const std::string& name : template_names(shipped)) {
        Json e = describe_template(shipped / name, true, "shipped");
        clash.insert(common::lower(e["name"].get<std::string>()));
        list.push_back(std::move(e));
    }
    if (list.empty()) {
        for (const Json& p : sheetlayout::presets()) {
            Json e = Json::object();
            e["kind"] = "preset";
            e["ref"] = p["key"];
            e["name"] = p["name"];
            e["note"] = p["note"];
            e["builtin"] = true;
            e["source"] = "shipped";
            e["readonly"] = true;
            e["exists"] = true;
            e["modified"] = nullptr;
            e["locked"] = false;
            list.push_back(std::move(e));
        }
    }
    auto add_folder = [&](const fs::path& folder, const std::string& source, const char* suffix, bool remember) {
        for (const std::string& name : template_names(folder)) {
            Json e = describe_template(folder / name, false, source);
            std::string lower = common::lower(e["name"].get<std::string>());
            if (clash.count(lower)) {
                e["name"] = e["name"].get<std::string>() + suffix;
                lower = common::lower(e["name"].get<std::string>());
            }
            if (remember) clash.insert(lower);
            list.push_back(std::move(e));
        }
    };
    add_folder(config::downloaded_templates_dir(), "downloaded", " (downloaded)", true);
    add_folder(config::templates_dir(), "mine", " (imported)", false);
    return list;
}

// --- section files ---

void Api::tell_mended(const docstore::Mended& mended) { detail::tell_in_box(window(), mended); }

Json Api::reply_telling(Json reply, const docstore::Mended& mended) {
    if (mended.told.empty()) return reply;
    if (calling_page_gone()) {
        tell_mended(mended);
    } else if (window()) {
        // Heard once the reply is in the page that asked; a page that stops before that never
        // shows it, so a box tells it then. Where neither happens, the next open tells it again.
        window::after_answer([mended] { docstore::told(mended); }, [this, mended] { tell_mended(mended); });
    }
    // Before the window, the caller's box tells it.
    return reply;
}

// The window takes `path` as its file once it was read or written: the previous file's lock
// goes, the path moves to the front of the recent list, and the success reply is made.
Json Api::take_window_file(const std::string& path, const std::optional<std::string>& previous,
                           std::optional<std::string> content) {
    if (previous) pidlock::release(*previous);
    set_current_locked_path(path);
    Json cfg = update_recent_files(path);
    Json o = Json::object();
    o["status"] = "success";
    o["filepath"] = path;
    if (content) o["content"] = std::move(*content);
    o["config"] = std::move(cfg);
    o["recent"] = list_recent();
    return o;
}

Json Api::load_data_from_path(const Json& filepath) {
    const std::string& path = detail::path_text(filepath);
    if (!common::is_valid_utf8(path)) return detail::status_reply("error", detail::NAME_CANNOT_OPEN);
    if (!path_exists(path)) {
        // A save of it cut short before it went tells where its class is.
        tell_mended(docstore::recover_document(path, nullptr));
        Json cfg = remove_recent_file(path);
        Json o = detail::status_reply("not_found", "File not found");
        o["config"] = std::move(cfg);
        o["recent"] = list_recent();
        return o;
    }
    // A save of the file cut short is mended under the file's lock before anything reads it; the
    // user is told once the file is open, or with the reason it is not.
    docstore::Mended mended;
    auto [reply, telling] = open_section(path, mended);
    switch (telling) {
        case Telling::InReply:
            return reply_telling(std::move(reply), mended);
        case Telling::InBox:
            tell_mended(mended);
            return reply;
        case Telling::AsTemplate:
            break;
    }
    // Mended already, under the lock the section open took.
    reply = template_reply(path, mended);
    if (reply["status"] == "success") reply["from_template"] = true;
    return reply;
}

std::pair<Json, Api::Telling> Api::open_section(const std::string& path, docstore::Mended& mended) {
    std::lock_guard doc_lock(document_mutex_);
    try {
        const std::optional<std::string> current = current_locked_path();
        // The file at the name now is opened: one held by it that is no longer there is let go first.
        const bool let_go = pidlock::moved_away(path) || window_file_left(path);
        if (let_go) pidlock::release(path);
        // Where that was the window's file and the open goes no further, the window keeps its class but no file: a
        // plain save of it must not go into the file at that name now.
        struct LeftItsName {
            Api& api;
            bool left;
            ~LeftItsName() {
                if (!left) return;
                std::lock_guard lock(api.state_mutex_);
                api.left_its_name_ = api.current_locked_path_;
            }
        } left_its_name{*this, let_go && current && detail::same_path(*current, path)};
        auto [status, message] = pidlock::acquire(path);
        if (status != pidlock::LockResult::OK) {
            return {detail::status_reply(status == pidlock::LockResult::LOCKED ? "locked" : "error",
                                         message.value_or("")),
                    Telling::InReply};
        }
        // The window's own file was locked before this call; only a lock taken here is ours to
        // give back when the open goes no further.
        const bool taken_here = let_go || !current || !detail::same_path(*current, path);
        struct GivenBack {
            const std::string& path;
            bool give = true;
            ~GivenBack() {
                if (give) pidlock::release(path);
            }
        } lock_taken{path, taken_here};
        try {
            mended = detail::mend_locked(path);
        } catch (const docstore::DocumentError& e) {
            return {detail::status_reply("error", e.what()), Telling::InReply};
        }
        std::pair<std::string, std::string> read;
        try {
            read = detail::read_locked(path, mended);
        } catch (const std::exception& e) {
            const bool unreadable = dynamic_cast<const docstore::DocumentError*>(&e) != nullptr;
            // A record beside it that this account does not act on is told as what it is.
            const std::string refused = detail::not_opened(common::error_text(e), unreadable, mended);
            return {detail::status_reply("error", detail::with_sentence(refused, docstore::record_beside(path))),
                    Telling::InReply};
        }
        if (read.first == docstore::TEMPLATE) {
            // Told with the template, whose reply says what was done to the file.
            return {Json(), Telling::AsTemplate};
        }
        // The page that would have shown the file is gone, but what was done to the file is told.
        if (calling_page_gone()) return {detail::status_reply("error", detail::PAGE_GONE), Telling::InBox};
        lock_taken.give = false;
        left_its_name.left = false;
        return {take_window_file(path, taken_here && !let_go ? current : std::nullopt, std::move(read.second)),
                Telling::InBox};
    } catch (const std::exception& e) {
        return {detail::status_reply("error", detail::with_sentence(common::error_text(e), mended.told)),
                Telling::InReply};
    }
}

Json Api::save_data_to_path(const Json& content, const Json& filepath, const Json& password) {
    const std::string& path = detail::path_text(filepath);
    // A copy the program gave beside a file is not saved over itself: its first save asks where,
    // proposing the file it was kept of where no class stands there, and keeps the copy's rights.
    if (detail::is_kept_copy(path)) return save_as_chosen(content, detail::proposed_name(path), password, path);
    if (window_file_left(path)) {
        const std::string refused = docstore::not_held(path);
        if (calling_page_gone()) detail::tell_not_saved(window(), refused);
        return detail::status_reply("error", refused);
    }
    return save_section(content, path, password, {});
}

Json Api::save_section(const Json& content, const std::string& path, const Json& password, const std::string& rights_of) {
    std::unique_lock doc_lock(document_mutex_);
    try {
        std::optional<std::string> text;
        if (content.is_string()) text = content.get<std::string>();
        if (std::optional<Json> doc = parse_object(content); doc && docseal::is_locked(*doc)) {
            const Json seal = (*doc)["lock"];
            Json parts = docseal::broken(*doc);
            if (!parts.empty()) {
                bool allowed = seal_unlocked(seal);
                if (!allowed) {
                    std::string pw = password.is_string() ? password.get<std::string>() : std::string();
                    allowed = docseal::verify(seal, pw);
                }
                if (!allowed) {
                    const Json& by = common::member(seal, "by");
                    Json o = Json::object();
                    o["status"] = "locked_design";
                    o["parts"] = parts;
                    o["by"] = (by.is_string() && !by.get_ref<const std::string&>().empty()) ? by : Json("");
                    o["message"] = detail::lock_message(parts, by);
                    if (calling_page_gone()) {
                        doc_lock.unlock();
                        detail::tell_not_saved(window(), o["message"].get<std::string>());
                    }
                    return o;
                }
                (*doc)["lock"] = docseal::reseal(*doc, seal);
                text = common::dump_json(*doc, common::indent2_form());
            }
        }
        // The file held by this name is the one saved: a name that now leads to another file (or none) is not it.
        if (pidlock::moved_away(path)) {
            const std::string refused = docstore::not_held(path);
            if (calling_page_gone()) {
                doc_lock.unlock();
                detail::tell_not_saved(window(), refused);
            }
            return detail::status_reply("error", refused);
        }
        auto [status, message] = pidlock::acquire(path);
        if (status == pidlock::LockResult::LOCKED) {
            if (calling_page_gone()) {
                doc_lock.unlock();
                detail::tell_not_saved(window(), message.value_or(""));
            }
            return detail::status_reply("locked", message.value_or(""));
        }
        if (status != pidlock::LockResult::OK) {
            // No file is written without its lock.
            const std::string refused = detail::not_locked(path, message.value_or(""));
            if (calling_page_gone()) {
                doc_lock.unlock();
                detail::tell_not_saved(window(), refused);
            }
            return detail::status_reply("error", refused);
        }
        std::optional<std::string> current = current_locked_path();
        // A lock file is one a name: another name of the window's file got one of its own here.
        bool taken_here = !current || !detail::same_path(*current, path);
        if (current && detail::same_file(*current, path) && calling_page_gone()) {
            if (taken_here) pidlock::release(path);
            doc_lock.unlock();
            detail::tell_not_saved(window(), detail::NOT_SAVED_PAGE_GONE);
            return detail::status_reply("error", detail::NOT_SAVED_PAGE_GONE);
        }
        docstore::Mended given;
        try {
            const std::shared_ptr<platform::SharedLock> lock = pidlock::lock_of(path);
            if (!lock) throw docstore::DocumentError(detail::not_locked(path, "it is not held"));
            std::lock_guard write_lock(lock->mutex);
            // A class the window opened from a file and saves under another name is read by no one that file shuts
            // out: a new file there takes its rights (a copy's are its class file's).
            const fs::path rights = !rights_of.empty()                          ? fs::path(rights_of)
                                    : current && !detail::same_file(*current, path) ? fs::path(*current)
                                                                                    : fs::path();
            given = docstore::write_document(path, text, docstore::SECTION, &lock->file, rights.empty() ? nullptr : &rights);
        } catch (...) {
            // The window keeps its file and that file's lock when the new file was not written.
            if (taken_here) pidlock::release(path);
            throw;
        }
        // What earlier saves cut short left and this save gave beside the file is told once it is saved.
        struct Told {
            Api& api;
            std::unique_lock<std::mutex>& lock;
            const docstore::Mended& given;
            ~Told() {
                if (given.told.empty()) return;
                if (lock.owns_lock()) lock.unlock();
                api.tell_mended(given);
            }
        } told{*this, doc_lock, given};
        // What the user saved stays saved; only the window does not take the file.
        if (calling_page_gone()) {
            if (taken_here) pidlock::release(path);
            // The box that tells of the stop says the changes could not be kept: it says where they went.
            try {
                if (window::Window* w = window()) {
                    w->tell_with_stop("The changes were saved to \"" + path + "\": open that file to go on with them.");
                }
            } catch (const std::exception& e) {
                LOG.exception("where the changes went could not be told", e);
            }
            return detail::status_reply("error", detail::PAGE_GONE);
        }
        return take_window_file(path, taken_here ? current : std::nullopt, std::nullopt);
    } catch (const std::exception& e) {
        if (calling_page_gone()) {
            if (doc_lock.owns_lock()) doc_lock.unlock();
            detail::tell_not_saved(window(), e.what());
        }
        return detail::status_reply("error", e.what());
    }
}

namespace {

window::FileTypes section_types() {
    return {std::string(detail::SECTION_TYPES[0]), std::string(detail::SECTION_TYPES[1])};
}

}  // namespace

Json Api::open_file_dialog() {
    window::Window* w = window();
    if (!w) throw std::runtime_error("The window is not open yet.");
    auto chosen = w->open_file_dialog(section_types(), false);
    if (!chosen || chosen->empty() || chosen->front().empty()) return nullptr;
    return load_data_from_path(chosen->front());
}

Json Api::save_file_as_dialog(const Json& content) { return save_as_chosen(content, "section.kvsf", nullptr); }

Json Api::save_as_chosen(const Json& content, const std::string& suggested, const Json& password,
                         const std::string& rights_of) {
    window::Window* w = window();
    if (!w) throw std::runtime_error("The window is not open yet.");
    auto chosen = w->save_file_dialog(section_types(), suggested);
    if (!chosen || chosen->empty()) return nullptr;
    if (!common::is_valid_utf8(*chosen)) {
        if (calling_page_gone()) detail::tell_not_saved(w, detail::NAME_CANNOT_SAVE);
        return detail::status_reply("error", detail::NAME_CANNOT_SAVE);
    }
    std::string path = *chosen;
    const std::string ext(config::FILE_EXT);
    if (path.size() < ext.size() || path.compare(path.size() - ext.size(), std::string::npos, ext) != 0) {
        path += ext;
        // The dialog asked about the name the user typed, not this one.
        if (path_exists(path)) {
            std::string name = fs::path(path).filename().string();
            if (!w->confirm("Replace file?", "\"" + name + "\" already exists. Do you want to replace it?")) {
                // Told, or the save she asked for would go without a word.
                w->inform("File Not Saved", "\"" + name + "\" was not replaced, so your changes are not saved yet. "
                                            "Choose Save As to save them under another name, or under the same "
                                            "name with Yes to replace the file.");
                return nullptr;
            }
        }
    }
    if (detail::is_kept_copy(path)) return save_as_chosen(content, detail::proposed_name(path), password, path);
    // The name chosen is saved as it stands now: a file held by it that is no longer there is let go first.
    if (pidlock::moved_away(path)) pidlock::release(path);
    return save_section(content, path, password, rights_of);
}

}  // namespace logic
