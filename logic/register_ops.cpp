// The register import and the text export.
#include "logic/register_ops.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "logic/detail.hpp"
#include "platform/platform.hpp"
#include "rosterread/rosterread.hpp"

namespace logic::register_ops {

namespace {

const common::Logger LOG("ecd");

window::Window& window_of(window::Window* window) {
    if (!window) throw std::runtime_error("The window is not open yet.");
    return *window;
}

bool ends_with(const std::string& s, std::string_view end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

Json read_sf1_dialog(window::Window* window) {
    auto chosen = window_of(window).open_file_dialog({"DepEd School Form 1 (*.xls;*.xlsx)", "All files (*.*)"}, false);
    if (!chosen || chosen->empty() || chosen->front().empty()) return nullptr;
    return read_sf1(chosen->front());
}

Json read_sf1(const Json& filepath) {
    try {
        if (!filepath.is_string()) throw common::TypeError("The register's path must be text.");
        const std::string& path = filepath.get_ref<const std::string&>();
        Json result = rosterread::read(path);
        result["filepath"] = path;
        std::size_t slash = path.rfind('/');
        result["filename"] = slash == std::string::npos ? path : path.substr(slash + 1);
        return result;
    } catch (const rosterread::Sf1Error& e) {
        // The reader's own sentence for the user: nothing to log.
        return Json{{"ok", false}, {"message", e.what()}};
    } catch (const std::exception& e) {
        LOG.exception("read_sf1(" + common::repr(filepath) + ") failed", e);
        return Json{{"ok", false}, {"message", std::string("That register could not be read: ") + e.what()}};
    }
}

namespace {

// The export's dialog and write: the chosen path, or nothing when cancelled.
std::optional<std::string> export_text(window::Window* window, const Json& content, const Json& default_name) {
    if (!default_name.is_string()) throw common::TypeError("The suggested file name must be text.");
    if (!content.is_string()) throw common::TypeError("The export must be text.");
    const std::string& name = default_name.get_ref<const std::string&>();
    std::string line = "Filename is : " + name + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);

    window::FileTypes types;
    if (ends_with(name, ".xls")) types = {"Excel Files (*.xls)"};
    else if (ends_with(name, ".csv")) types = {"CSV Files (*.csv)", "All files (*.*)"};
    else types = {"All files (*.*)"};
    auto chosen = window_of(window).save_file_dialog(types, name);
    if (!chosen || chosen->empty()) return std::nullopt;
    // As chosen, no extension added; written as a section file is saved, so the old file stays
    // whole until the new one is complete.
    try {
        platform::replace_file(*chosen, content.get_ref<const std::string&>(), true);
    } catch (const std::filesystem::filesystem_error& e) {
        throw std::runtime_error(common::error_text(e));
    }
    return chosen;
}

}  // namespace

Json save_export_dialog(window::Window* window, const Json& content, const Json& default_name,
                        const std::function<bool()>& page_gone) {
    std::optional<std::string> saved;
    try {
        saved = export_text(window, content, default_name);
    } catch (const std::exception& e) {
        // The page that asked is gone: a box says what its refusal would have.
        if (page_gone && page_gone()) detail::tell_not_saved(window, e.what());
        throw;
    }
    if (!saved) return "Cancelled";
    if (page_gone && page_gone()) detail::tell_saved(window, "The export", *saved);
    return "Export Successful";
}

}  // namespace logic::register_ops
