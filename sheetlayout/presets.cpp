// The built-in designs offered as presets, their sheets as page templates, and the default
// geometry of a newly added content block.
#include <algorithm>
#include <cmath>
#include <set>

#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

// Lists key, name and note for each preset in table order, without building any design.
Json presets() {
    Json out = Json::array();
    for (const auto& p : PRESETS) {
        Json o = Json::object();
        o["key"] = p.key;
        o["name"] = p.name;
        o["note"] = p.note;
        out.push_back(std::move(o));
    }
    return out;
}

// A non-text or unknown key gives the default layout; a match builds a fresh design each call.
Json preset(const Json& key) {
    if (key.is_string())
        for (const auto& p : PRESETS)
            if (p.key == key.get_ref<const std::string&>()) return p.build();
    return default_layout();
}

// Each preset is built and normalised, and only presets whose page size equals the requested value
// exactly contribute. Each of their sheets that has blocks becomes one template with the id
// "<preset key>/<sheet key>".
Json page_templates(const Json& size) {
    Json out = Json::array();
    for (const auto& p : PRESETS) {
        Json design = normalize(p.build());
        if (design["page"]["size"] != size) continue;
        // Missing or blank assets read as an empty record, so no asset is copied.
        const Json& assets = common::is_blank(common::member(design, "assets")) ? Json::object() : design["assets"];
        for (const auto& sheet : sheets(design)) {
            const Json& blocks = sheet["blocks"];
            if (blocks.empty()) continue;
            std::vector<Json> shown;
            for (const auto& b : blocks)
                if (b["type"] == "image" && b.contains("src")) shown.push_back(b["src"]);
            Json used = Json::object();
            for (const auto& [name, uri] : assets.items())
                if (std::find(shown.begin(), shown.end(), Json(name)) != shown.end()) used[name] = uri;
            Json t = Json::object();
            t["id"] = std::string(p.key) + "/" + sheet["key"].get<std::string>();
            t["form"] = p.name;
            t["label"] = sheet["label"];
            t["sheet"] = sheet;
            t["assets"] = std::move(used);
            out.push_back(std::move(t));
        }
    }
    return out;
}

namespace detail {

namespace {

// The smaller (first on a tie) and the larger (first on a tie) of two numbers, each keeping
// its own number kind.
const Json& smaller(const Json& a, const Json& b) { return b.get<double>() < a.get<double>() ? b : a; }
const Json& larger(const Json& a, const Json& b) { return b.get<double>() > a.get<double>() ? b : a; }

}  // namespace

// Moves a block from a layout of width lw and margin lm onto a pw by ph page with margin m. A
// block whose width is within 1 of lw - 2·lm counts as full width: it takes the new content width
// and sits at x = m. Otherwise the width and height are capped and x and y are clamped into [m,
// page - m - size]. Example: x 250, w 60, pw 210, m 14 gives width 60 and x = max(min(250, 136),
// 14) = 136.
Json fit_block(const Json& b, double lw, double lm, double pw, double ph, const Json& m) {
    const double margin = m.get<double>();
    const bool full = std::fabs(b["w"].get<double>() - (lw - 2 * lm)) < 1;
    // As a Json built from a double, a full-width block's width stays a floating number.
    const Json content_w = pw - 2 * margin;
    const Json width = full ? content_w : smaller(b["w"], content_w);
    const Json height = smaller(b["h"], Json(ph - 2 * margin));
    Json e = Json::object();
    e["x"] = full ? m : larger(smaller(b["x"], Json(pw - margin - width.get<double>())), m);
    e["y"] = larger(smaller(b["y"], Json(ph - margin - height.get<double>())), m);
    e["w"] = width;
    e["h"] = height;
    return e;
}

}  // namespace detail

// Unknown or non-text sizes measure against the first MM_PAGE entry. The margin comes from the
// first preset on the asked paper, else it is 14. Each content block type except domainFlow takes
// the geometry of its first occurrence. Blocks from presets on the same paper are copied; others
// are refitted with fit_block. A style size, when present, is carried along.
Json block_defaults(const Json& size) {
    const PaperSize* target = size.is_string() ? mm_page(size.get_ref<const std::string&>()) : nullptr;
    const double pw = target ? target->width : MM_PAGE[0].width;
    const double ph = target ? target->height : MM_PAGE[0].height;

    // Designs on the asked paper first, each group in table order.
    std::vector<Json> designs;
    for (const auto& p : PRESETS) designs.push_back(normalize(p.build()));
    // Key 0 for the asked paper and 1 for the rest; the stable sort keeps PRESETS order inside
    // each group.
    std::stable_sort(designs.begin(), designs.end(), [&size](const Json& a, const Json& b) {
        return (a["page"]["size"] != size ? 1 : 0) < (b["page"]["size"] != size ? 1 : 0);
    });
    Json m = 14;
    for (const auto& d : designs)
        if (d["page"]["size"] == size) {
            m = d["page"]["margin"];
            break;
        }

    Json out = Json::object();
    for (const auto& d : designs) {
        const bool same = d["page"]["size"] == size;
        // The width and margin are those of the design's own paper, which is what fit_block needs
        // to spot full-width blocks.
        const double lw = mm_page(d["page"]["size"].get<std::string>())->width;
        const double lm = d["page"]["margin"].get<double>();
        for (const auto& sheet : sheets(d)) {
            for (const auto& b : sheet["blocks"]) {
                const Json& type = b["type"];
                const std::string& t = type.get_ref<const std::string&>();
                // Because already filled types are skipped, the earliest design in sorted order
                // decides each type.
                if (std::find(CONTENT_BLOCKS.begin(), CONTENT_BLOCKS.end(), t) == CONTENT_BLOCKS.end() ||
                    t == "domainFlow" || out.contains(t))
                    continue;
                Json e = Json::object();
                if (same) {
                    e["x"] = b["x"];
                    e["y"] = b["y"];
                    e["w"] = b["w"];
                    e["h"] = b["h"];
                } else {
                    e = detail::fit_block(b, lw, lm, pw, ph, m);
                }
                const Json& type_size = common::member(common::member(b, "style"), "size");
                if (!common::is_blank(type_size)) e["style"] = Json::object({{"size", type_size}});
                out[t] = std::move(e);
            }
        }
    }
    return out;
}

}  // namespace sheetlayout
