// The Office export: the whole file built in memory, then saved where the user chooses.
#include <system_error>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "logic/detail.hpp"
#include "logic/logic.hpp"
#include "officeexport/officeexport.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace logic {

namespace {

const common::Logger LOG("ecd");

// The export, answered as the page receives it.
Json export_to_file(const Api& api, const Json& kind, const Json& fmt, const Json& payload) {
    if (!payload.is_object()) {
        return Json{{"ok", false}, {"reason", "bad_payload"}, {"message", "There is nothing to export."}};
    }
    if (fmt != "xlsx" && fmt != "docx") {
        return Json{{"ok", false},
                    {"reason", "unknown_format"},
                    {"message", "Cannot export as '" + common::text_form(fmt) + "'."}};
    }
    const std::string ext = "." + fmt.get<std::string>();
    try {
        std::string bytes = officeexport::build(kind, fmt, payload);
        std::string suggested = officeexport::export_name(kind, payload) + ext;
        window::FileTypes types{fmt == "xlsx" ? "Excel Workbook (*.xlsx)" : "Word Document (*.docx)",
                                  "All files (*.*)"};
        window::Window* w = api.window();
        if (!w) throw std::runtime_error("The window is not open yet.");
        std::optional<std::string> chosen = w->save_file_dialog(types, suggested);
        if (!chosen || chosen->empty()) return Json{{"ok", false}, {"reason", "cancelled"}};
        std::string path = *chosen;
        std::string lower = common::lower(path);
        if (lower.size() < ext.size() || lower.compare(lower.size() - ext.size(), std::string::npos, ext) != 0) {
            path += ext;
            // The dialog asked about the name the user typed, not this one.
            std::error_code ec;
            const std::string name = "\"" + fs::path(path).filename().string() + "\"";
            if (fs::exists(path, ec) && !w->confirm("Replace file?", name + " already exists. Do you want to replace it?")) {
                // Told, or the export she asked for would go without a word.
                w->inform("File Not Saved", name + " was not replaced, so the report is not saved. Export it again and "
                                                   "choose another name.");
                return Json{{"ok", false}, {"reason", "cancelled"}};
            }
        }
        // Written as a section file is saved: a failed write never destroys an earlier export of
        // that name, and a report of pupils' details stays as private as the file it replaces.
        platform::replace_file(path, bytes, true);
        Json o = Json::object();
        o["ok"] = true;
        o["path"] = path;
        o["message"] = "Saved " + fs::path(path).filename().string();
        return o;
    } catch (const std::exception& e) {
        LOG.exception("export_output(" + common::repr(kind) + ", " + common::repr(fmt) + ") failed", e);
        return Json{{"ok", false}, {"reason", "error"}, {"message", common::error_text(e)}};
    }
}

}  // namespace

Json Api::export_output(const Json& kind, const Json& fmt, const Json& payload) {
    Json reply = export_to_file(*this, kind, fmt, payload);
    // The page that asked is gone: a box says what its reply would have.
    if (calling_page_gone()) {
        if (reply["ok"] == true) {
            detail::tell_saved(window(), "The report", reply["path"].get<std::string>());
        } else if (reply["reason"] != "cancelled") {
            detail::tell_not_saved(window(), reply["message"].get<std::string>());
        }
    }
    return reply;
}

}  // namespace logic
