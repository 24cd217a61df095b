// The page's view of config.json: read whole, written back whole with every key it holds, and
// the recent list and home screen kept in it.
#include <iostream>
#include <system_error>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "docstore/docstore.hpp"
#include "logic/detail.hpp"
#include "logic/logic.hpp"
#include "pidlock/pidlock.hpp"
#include "platform/platform.hpp"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace logic {

namespace {

const common::Logger LOG("ecd");

constexpr std::size_t CONFIG_CAP = 16u * 1024u * 1024u;
constexpr std::size_t RECENT_MAX = 10;

Json starting_object() {
    Json o = Json::object();
    o["recent_files"] = Json::array();
    o["last_opened"] = nullptr;
    return o;
}

// The stored recent list; a value that is not a list counts as none.
Json recent_list(const Json& cfg) {
    const Json& r = common::member(cfg, "recent_files");
    return r.is_array() ? r : Json::array();
}

void erase_first(Json& list, const std::string& path) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->is_string() && it->get_ref<const std::string&>() == path) {
            list.erase(it);
            return;
        }
    }
}

// The last component of a path and what stands before it, as the page shows them.
std::pair<std::string, std::string> split_path(const std::string& p) {
    std::size_t i = p.rfind('/');
    std::size_t cut = (i == std::string::npos) ? 0 : i + 1;
    std::string head = p.substr(0, cut);
    std::string name = p.substr(cut);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
        head.erase(head.find_last_not_of('/') + 1);
    }
    return {name, head};
}

double mtime_seconds(const struct ::stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

Json Api::ensure_config() {
    std::lock_guard lock(config::config_file_mutex());
    std::error_code ec;
    if (!fs::exists(config_path, ec)) {
        save_locked(starting_object());
    }
    return nullptr;
}

Json Api::read_config() {
    try {
        return common::parse_json(platform::read_mended_untold(config_path, CONFIG_CAP, config::config_kept_folder()));
    } catch (const std::exception& e) {
        std::cout << "Error reading config: " << e.what() << std::endl;
        return starting_object();
    }
}

// The stored configuration as an object to change: a stored value that is not an object reads
// as the starting object, so a hand-damaged file never blocks the recent list.
Json Api::read_config_object() {
    Json cfg = read_config();
    return cfg.is_object() ? cfg : starting_object();
}

// Writes config.json; the caller holds the configuration file mutex.
Json Api::save_locked(const Json& data) {
    try {
        config::write_config_text(common::dump_json(data, common::config_form()));
    } catch (const std::exception& e) {
        std::cout << "Error saving config: " << e.what() << std::endl;
    }
    return nullptr;
}

Json Api::save_config_file(const Json& data) {
    std::lock_guard lock(config::config_file_mutex());
    return save_locked(data);
}

Json Api::patch_config(const Json& patch) {
    if (!patch.is_null() && !patch.is_object()) throw common::TypeError("The patch must be an object.");
    std::lock_guard lock(config::config_file_mutex());
    Json cfg = read_config_object();
    if (patch.is_object()) {
        for (const auto& [key, value] : patch.items()) cfg[key] = value;
    }
    save_locked(cfg);
    return cfg;
}

Json Api::update_recent_files(const Json& filepath) {
    const std::string& path = detail::path_text(filepath);
    std::lock_guard lock(config::config_file_mutex());
    Json cfg = read_config_object();
    // A copy in the program's own folder is no file of hers to come back to.
    if (detail::in_kept_folder(path)) return cfg;
    Json recent = recent_list(cfg);
    erase_first(recent, path);
    recent.insert(recent.begin(), path);
    while (recent.size() > RECENT_MAX) recent.erase(recent.end() - 1);
    cfg["recent_files"] = std::move(recent);
    cfg["last_opened"] = path;
    save_locked(cfg);
    return cfg;
}

Json Api::remove_recent_file(const Json& filepath) {
    const std::string& path = detail::path_text(filepath);
    std::lock_guard lock(config::config_file_mutex());
    Json cfg = read_config_object();
    Json recent = recent_list(cfg);
    erase_first(recent, path);
    const Json& last = common::member(cfg, "last_opened");
    if (last.is_string() && last.get_ref<const std::string&>() == path) cfg["last_opened"] = nullptr;
    cfg["recent_files"] = std::move(recent);
    save_locked(cfg);
    return cfg;
}

Json Api::list_recent() {
    Json cfg = read_config_object();
    Json out = Json::array();
    std::size_t n = 0;
    for (const Json& entry : recent_list(cfg)) {
        if (n++ == RECENT_MAX) break;
        // A hand-written entry that is not a path names no file.
        if (!entry.is_string()) continue;
        const std::string& path = entry.get_ref<const std::string&>();
        auto [name, folder] = split_path(path);
        Json item = Json::object();
        item["path"] = path;
        item["name"] = name;
        item["folder"] = folder;
        item["exists"] = false;
        item["modified"] = nullptr;
        item["size"] = nullptr;
        struct ::stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            item["exists"] = true;
            item["modified"] = mtime_seconds(st);
            item["size"] = static_cast<std::int64_t>(st.st_size);
        }
        out.push_back(std::move(item));
    }
    return out;
}

Json Api::get_init_state() {
    Json cfg = read_config();
    auto shape = [&](Json config, Json path, Json content) {
        Json o = Json::object();
        o["config"] = std::move(config);
        o["recent"] = list_recent();
        o["current_file_path"] = std::move(path);
        o["current_file_content"] = std::move(content);
        return o;
    };
    if (init_from_template && init_file_content && !init_file_content->empty()) {
        Json o = shape(cfg, nullptr, *init_file_content);
        o["from_template"] = true;
        o["template_path"] = init_template_path ? Json(*init_template_path) : Json(nullptr);
        return o;
    }
    if (init_file_path && !init_file_path->empty() && init_file_content && !init_file_content->empty()) {
        std::unique_lock doc(document_mutex_);
        bool first;
        {
            std::lock_guard lock(state_mutex_);
            first = !init_handed_over_;
        }
        // The command-line file is handed over once: a later call (a reloaded page) must not
        // take it back from whatever the window has opened since.
        if (first && pidlock::acquire(*init_file_path).first == pidlock::LockResult::OK) {
            {
                std::lock_guard lock(state_mutex_);
                init_handed_over_ = true;
                init_state_page_ = calling_page();
                current_locked_path_ = *init_file_path;
            }
            doc.unlock();
            update_recent_files(*init_file_path);
            return shape(read_config(), *init_file_path, *init_file_content);
        }
    }
    // A page loaded again after its engine stopped shows the window's file as it was last saved,
    // as the first page shows the command-line file; the lock is already this process's. Asked
    // again, the same page gets the home screen, as the first page does.
    const std::optional<unsigned> page = calling_page();
    bool reloaded;
    {
        std::lock_guard lock(state_mutex_);
        reloaded = page && *page > 0 && init_state_page_ != page;
        if (page) init_state_page_ = page;
    }
    if (reloaded) {
        std::unique_lock doc(document_mutex_);
        if (std::optional<std::string> path = current_locked_path()) {
            bool ours = false;
            try {
                ours = pidlock::acquire(*path).first == pidlock::LockResult::OK;
                if (ours) {
                    std::string text = docstore::read_document(*path);
                    doc.unlock();
                    return shape(cfg, *path, std::move(text));
                }
            } catch (const std::exception& e) {
                LOG.exception("opening " + common::quoted(*path) + " again for the reloaded page failed", e);
            }
            // The file is gone from the window, with its lock and its name in the title.
            try {
                if (ours) pidlock::release(*path);
            } catch (const std::exception& e) {
                LOG.exception("releasing the lock of " + common::quoted(*path) + " failed", e);
            }
            set_current_locked_path(std::nullopt);
            doc.unlock();
            set_window_title();
        }
    }
    Json o = shape(cfg, nullptr, nullptr);
    o["open_home"] = true;
    return o;
}

Json Api::start_state() {
    Json cfg = read_config_object();
    const Json& stored = common::member(cfg, "last_template");
    Json templates = list_templates();
    // Only a template that is still listed is offered again; the stored value stays as it is.
    Json last = nullptr;
    if (stored.is_object() && !stored.empty()) {
        for (const Json& t : templates) {
            if (common::member(t, "kind") == common::member(stored, "kind") &&
                common::member(t, "ref") == common::member(stored, "ref")) {
                last = stored;
                break;
            }
        }
    }
    Json o = Json::object();
    o["recent"] = list_recent();
    o["templates"] = std::move(templates);
    o["last_template"] = std::move(last);
    o["welcomed"] = !common::is_blank(common::member(cfg, "welcomed"));
    o["last_form_tab"] = common::member(cfg, "last_form_tab");
    return o;
}

Json Api::mark_welcomed() {
    patch_config(Json{{"welcomed", true}});
    return Json{{"ok", true}};
}

Json Api::set_form_tab(const Json& tab) {
    std::string value = (tab.is_string() && tab.get_ref<const std::string&>() == "input") ? "input" : "design";
    patch_config(Json{{"last_form_tab", value}});
    return Json{{"ok", true}};
}

Json Api::forget_recent_file(const Json& filepath) {
    remove_recent_file(filepath);
    Json o = Json::object();
    o["ok"] = true;
    o["recent"] = list_recent();
    return o;
}

}  // namespace logic
