// Printing and the form designer: the printout of a report kind, the design previews, and the
// designer's tables and checks.
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "logic/logic.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace logic {

namespace {

const common::Logger LOG("ecd");

// Builds the refusal shape {ok: false, reason, message}, so the page can tell refusals apart by
// `reason`.
Json failure(std::string_view reason, const std::string& message) {
    Json o = Json::object();
    o["ok"] = false;
    o["reason"] = reason;
    o["message"] = message;
    return o;
}

// The designer's guarded calls: the answer under `key`, or {ok: false, message} logged.
template <typename F>
Json guarded(const char* what, const char* key, F&& body) {
    // Anything `body` throws becomes a logged failure. Unlike `failure`, that reply carries no
    // `reason` key.
    try {
        Json o = Json::object();
        o["ok"] = true;
        // `key` is set only once `body` has returned, so `ok: true` never reaches the page without
        // its answer.
        o[key] = body();
        return o;
    } catch (const std::exception& e) {
        LOG.exception(std::string(what) + " failed", e);
        return Json{{"ok", false}, {"message", e.what()}};
    }
}

}  // namespace

// No window or state is touched, so this can be static. The page gets the HTML and a title to
// print under.
Json Api::printable(const Json& html, const Json& title) {
    Json o = Json::object();
    o["ok"] = true;
    o["html"] = html;
    o["title"] = title;
    return o;
}

Json Api::build_output(const Json& kind, const Json& payload) {
    // Checked before the try, so a non-object payload is refused without logging.
    if (!payload.is_object()) return failure("bad_payload", "There is nothing to print.");
    try {
        Json section = common::member(payload, "section");
        // A blank section counts as an empty record, so its name falls back to "Section". For
        // example, a null section with kind "consolidated" gives the title "Section - Class
        // Consolidated Summary".
        if (common::is_blank(section)) section = Json::object();
        // The section is checked before the kind. A bad section with an unknown kind therefore
        // answers reason "error", not "unknown_kind".
        if (!section.is_object()) throw common::TypeError("The section is not a record.");
        const Json& name = common::member(section, "name");
        std::string section_name = common::strip(common::is_blank(name) ? std::string("Section") : common::text_form(name));
        if (kind == "booklet") {
            const Json& layout = common::member(payload, "layout");
            // A blank layout gives the fixed booklet. Any other value goes to the designer's
            // layout builder.
            std::string html = common::is_blank(layout) ? printdocs::build_booklet(payload)
                                                        : sheetlayout::build_booklet(payload, layout);
            const Json& pupils = common::member(payload, "pupils");
            std::string title = "VUV Checklists";
            // Only a single pupil gives a pupil-specific title. No pupils, or several, keep "VUV
            // Checklists".
            if (pupils.is_array() && pupils.size() == 1) title = printdocs::file_name_for(pupils[0], section);
            return printable(html, title);
        }
        if (kind == "consolidated") {
            return printable(printdocs::build_consolidated(payload), section_name + " - Class Consolidated Summary");
        }
        if (kind == "progress") {
            return printable(printdocs::build_progress(payload), section_name + " - BoSY to EoSY Progress Report");
        }
        return failure("unknown_kind", "Cannot print '" + common::text_form(kind) + "'.");
    } catch (const std::exception& e) {
        LOG.exception("build_output(" + common::repr(kind) + ") failed", e);
        return failure("error", e.what());
    }
}

Json Api::build_preview(const Json& layout, const Json& role, const Json& instrument, const Json& scope,
                        const Json& index) {
    try {
        // Blanks given explicitly by the page fall back to the same values as the declared
        // defaults.
        return sheetlayout::build_preview(layout, role, instrument, common::is_blank(scope) ? Json("#dzPaper") : scope,
                                          common::is_blank(index) ? Json(0) : index);
    } catch (const std::exception& e) {
        LOG.exception("build_preview(" + common::repr(role) + ") failed", e);
        return failure("error", e.what());
    }
}

Json Api::preview_sheets(const Json& layout, const Json& instrument, const Json& scope) {
    try {
        // A blank scope becomes "#dzWrap" here, even though the declared default is null.
        return sheetlayout::preview_sheets(layout, instrument, common::is_blank(scope) ? Json("#dzWrap") : scope);
    } catch (const std::exception& e) {
        LOG.exception("preview_sheets failed", e);
        return failure("error", e.what());
    }
}

// These three catch nothing here, so a throw from them leaves this call.
Json Api::default_layout() { return sheetlayout::default_layout(); }
Json Api::layout_presets() { return sheetlayout::presets(); }
Json Api::preset_layout(const Json& key) { return sheetlayout::preset(key); }

Json Api::block_defaults(const Json& size) {
    return guarded("block_defaults", "blocks", [&] { return sheetlayout::block_defaults(size); });
}

Json Api::page_templates(const Json& size) {
    return guarded("page_templates", "pages", [&] { return sheetlayout::page_templates(size); });
}

Json Api::field_catalog(const Json& domains) {
    return guarded("field_catalog", "catalog", [&] { return sheetlayout::field_catalog(domains); });
}

Json Api::check_layout(const Json& layout) {
    return guarded("check_layout", "problems", [&] {
        Json problems = Json::array();
        // The layout is normalized before it is checked. Each problem becomes {role, block, why},
        // and a layout with none answers an empty array under `ok: true`.
        for (const auto& p : sheetlayout::check_fit(sheetlayout::normalize(layout))) {
            problems.push_back(Json{{"role", p.sheet}, {"block", p.block}, {"why", p.message}});
        }
        return problems;
    });
}

}  // namespace logic
