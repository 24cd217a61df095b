// The layout record's tables, the number clamp, the block factory and the built-in designs.
#include <cmath>

#include "common/numbers.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

namespace {

Json make_default_theme() {
    Json t = Json::object();
    t["font"] = "'Segoe UI', system-ui, sans-serif";
    t["base"] = 9.5;
    t["ink"] = "#000000";
    t["rule"] = "#333333";
    t["heading"] = "#000000";
    // normalize_theme keeps only period colours whose keys are already present here, so these
    // three keys are the only period colours a normalised layout carries.
    Json periods = Json::object();
    periods["bosy"] = "#FFF200";
    periods["mosy"] = "#D9EAD3";
    periods["eosy"] = "#C7D9F1";
    t["periods"] = std::move(periods);
    // normalize_theme takes any non-blank domainBands text without the colour check.
    t["domainBands"] = "instrument";
    return t;
}

}  // namespace

const Json DEFAULT_THEME = make_default_theme();

// A linear search; unknown keys give nullptr. normalize stores only sizes found here and then
// dereferences the result without a check.
const PaperSize* mm_page(std::string_view key) {
    for (const auto& p : MM_PAGE)
        if (p.key == key) return &p;
    return nullptr;
}

namespace detail {

// Accepts all-digit addresses, "r<n>c<n>", or a lowercase letter followed by up to 47 characters
// from [a-z0-9:_/.-], giving at most 48 characters.
const common::Regex ADDR_RE(R"(^(\d+|r\d+c\d+|[a-z][a-z0-9:_/.-]{0,47})$)");

const std::string_view DIVISION_DESC =
    "The Philippine VUV Checklist is an essential screening tool in diagnosing needs and determining "
    "developmental status of individual children which in turn is critical to effective planning and "
    "implementation of the kindergarten curriculum.";

// Numbers, booleans (as 1 or 0) and parseable text are read as doubles; anything else, or NaN,
// returns `fallback` unclamped and of any type. lo and hi must hold numbers, since get<double> is
// called on them.
Json num(const Json& value, const Json& lo, const Json& hi, const Json& fallback) {
    double v;
    switch (value.type()) {
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: v = value.get<double>(); break;
        case Json::value_t::boolean: v = value.get<bool>() ? 1.0 : 0.0; break;
        case Json::value_t::string: {
            auto parsed = common::parse_float(value.get_ref<const std::string&>());
            if (!parsed) return fallback;
            v = *parsed;
            break;
        }
        default: return fallback;
    }
    if (std::isnan(v)) return fallback;
    // An infinite or overflowing value is just out of range: it takes the bound.
    Json r = v < hi.get<double>() ? Json(v) : hi;
    // With lo 2 and hi 40: "12.5" gives 12.5, 500 gives the bound 40, and -inf gives 2. hi is
    // applied before lo, so if lo exceeds hi, lo is returned.
    return r.get<double>() > lo.get<double>() ? r : lo;
}

Json blk(const Json& bid, const Json& btype, const Json& x, const Json& y, const Json& w, const Json& h,
         const Json& z, const Json& kw) {
    Json b = Json::object();
    b["id"] = bid;
    b["type"] = btype;
    b["x"] = x;
    b["y"] = y;
    b["w"] = w;
    b["h"] = h;
    b["z"] = z;
    b["style"] = Json::object();
    b["fit"] = "shrink";
    b["locked"] = false;
    b["show"] = "all";
    // A domainFlow starts with one column and "*", which assign_flows reads as every domain not
    // claimed by a listed block.
    if (btype.is_string() && btype.get_ref<const std::string&>() == "domainFlow") {
        b["columns"] = 1;
        b["domains"] = "*";
    }
    // kw members are written last, so they override any default set above, including id and type.
    if (kw.is_object())
        for (const auto& [k, v] : kw.items()) b[k] = v;
    return b;
}

}  // namespace detail

namespace {

using detail::blk;

Json sheet(std::string_view key, std::string_view label, bool repeat, Json blocks) {
    Json s = Json::object();
    s["key"] = key;
    s["label"] = label;
    s["repeat"] = repeat;
    s["blocks"] = std::move(blocks);
    return s;
}

// A style object from name/value pairs, in their order.
Json style(std::initializer_list<std::pair<const char*, const char*>> entries) {
    Json s = Json::object();
    for (const auto& [k, v] : entries) s[k] = v;
    return s;
}

Json kw(std::initializer_list<std::pair<const char*, Json>> entries) {
    Json o = Json::object();
    // A key given twice keeps its later value.
    for (const auto& [k, v] : entries) o[k] = v;
    return o;
}

}  // namespace

// Three sheets, with only the checklist sheet repeating. Block positions are in the same units as
// the paper's width and height, which clean_blocks uses as its bounds.
Json default_layout() {
    Json cover = Json::array({
        blk("c-head", "depedHeader", 25, 14, 160, 57),
        blk("c-title", "coverTitle", 15, 68, 180, 31),
        blk("c-sub", "coverSub", 15, 101, 180, 33),
        blk("c-name", "coverName", 25, 146, 160, 24),
        blk("c-meta", "coverMeta", 25, 174, 160, 45),
        blk("c-sign", "coverSign", 25, 240, 160, 33),
        blk("c-foot", "footer", 14, 284, 182, 8),
    });
    Json profile = Json::array({
        blk("p-id", "profileIdentity", 14, 12, 182, 29),
        blk("p-hand", "handedness", 14, 42, 182, 16),
        blk("p-par", "parents", 14, 59, 182, 41),
        blk("p-sum", "summaryTable", 14, 101, 182, 88),
        blk("p-int", "interpTable", 14, 190, 182, 39),
        blk("p-leg", "legendTable", 14, 230, 182, 38),
        blk("p-cav", "caveats", 14, 269, 182, 13),
        blk("p-foot", "footer", 14, 284, 182, 8),
    });
    // The single flow keeps blk's "*", so this block prints every domain.
    Json domains = Json::array({
        blk("d-flow", "domainFlow", 14, 14, 182, 266, 1, kw({{"fit", "flow"}})),
        blk("d-foot", "footer", 14, 284, 182, 8),
    });
    Json l = Json::object();
    l["version"] = SCHEMA;
    l["page"] = kw({{"size", "A4-portrait"}, {"margin", 14.0}});
    l["theme"] = DEFAULT_THEME;
    l["assets"] = Json::object();
    l["sheets"] = Json::array({sheet("cover", "Cover", false, std::move(cover)),
                               sheet("profile", "Profile & Summary", false, std::move(profile)),
                               sheet("domains", "Checklist", true, std::move(domains))});
    return l;
}

Json division_landscape_layout() {
    Json theme = DEFAULT_THEME;
    theme["base"] = 7.5;
    // Three columns of 91 mm between the 7 mm margins, 5 mm apart.
    const double col1 = 7.0, col2 = 103.0, col3 = 199.0, colw = 91.0;
    const double head_x = col3 + (colw - 47) / 2;  // 221.0: the header centred between the logos
    const double logo_x = col3 + colw - 20;         // 270.0: the school logo against the right edge

    auto with_style = [](Json s, Json extra = Json::object()) {
        Json o = Json::object();
        o["style"] = std::move(s);
        for (const auto& [k, v] : extra.items()) o[k] = v;
        return o;
    };
    auto heading = [](const char* text) {
        Json o = Json::object();
        o["style"] = style({{"align", "center"}, {"weight", "700"}, {"size", "8"}});
        o["text"] = text;
        return o;
    };

    // This flow lists only "se", so assign_flows gives it that domain and the checklist sheet's
    // "*" flow prints the rest without repeating it.
    Json cover = Json::array({
        blk("f-se", "domainFlow", col1, 6, colw, 192, 1,
            with_style(style({{"size", "6.5"}}),
                       kw({{"fit", "flow"}, {"columns", 1}, {"domains", Json::array({"se"})}}))),
        blk("p-head", "text", col2, 6, colw, 5, 1, heading("PUPIL'S SOCIO-DEMOGRAPHIC PROFILE")),
        blk("p-id", "profileIdentity", col2, 11.5, colw, 16, 1, with_style(style({{"size", "6.5"}}))),
        blk("p-hand", "handedness", col2, 28, colw, 9, 1, with_style(style({{"size", "6.5"}}))),
        blk("p-par", "parents", col2, 37.5, colw, 28, 1, with_style(style({{"size", "6.5"}}))),
        blk("s-head", "text", col2, 66, colw, 5, 1, heading("SUMMARY OF ASSESSMENT")),
        blk("p-sum", "summaryTable", col2, 71.5, colw, 68, 1, with_style(style({{"size", "6"}}))),
        blk("p-int", "interpTable", col2, 140, colw, 22, 1, with_style(style({{"size", "6"}}))),
        blk("p-leg", "legendTable", col2, 162.5, colw, 37, 1, with_style(style({{"size", "6"}}))),
        blk("c-dep", "image", col3, 7, 20, 11, 1, kw({{"src", "deped-logo"}})),
        blk("c-head", "depedHeader", head_x, 6, 47, 33, 1, with_style(style({{"size", "5.5"}}))),
        blk("c-sch", "image", logo_x, 6.5, 20, 12, 1, kw({{"src", "school-logo"}})),
        blk("c-title", "coverTitle", col3, 37, colw, 17, 1, with_style(style({{"size", "5.5"}}))),
        blk("c-sub", "coverSub", col3, 54.5, colw, 21, 1, with_style(style({{"size", "6.5"}}))),
        blk("c-art", "image", col3, 77, colw, 33, 1, kw({{"src", "cover-art"}})),
        blk("c-name", "coverName", col3, 112, colw, 13, 1, with_style(style({{"size", "7"}}))),
        blk("c-meta", "coverMeta", col3, 125.5, colw, 28, 1, with_style(style({{"size", "7"}}))),
        blk("c-desc", "text", col3, 155, colw, 24, 1,
            with_style(style({{"align", "justify"},
                              {"size", "7"},
                              {"border", "1px solid #1f7a1f"},
                              {"padding", "2mm"},
                              {"lineHeight", "1.35"}}),
                       kw({{"text", std::string(detail::DIVISION_DESC)}}))),
        blk("c-sign", "coverSign", col3, 180, colw, 22, 1, with_style(style({{"size", "6"}}))),
    });
    // Its width is 283 = 3 × 91 + 2 × 5, spanning all three columns; flow_wrap splits it into 3
    // CSS columns once it holds two or more domain tables.
    Json domains = Json::array({
        blk("d-flow", "domainFlow", col1, 6, 283.0, 192, 1,
            with_style(style({{"size", "6.5"}}), kw({{"fit", "flow"}, {"columns", 3}}))),
    });

    // These keys match the src values of the three image blocks on the cover sheet.
    Json assets = Json::object();
    assets["cover-art"] = art("ecd-front.webp");
    assets["deped-logo"] = art("deped-logo.webp");
    assets["school-logo"] = art("school-logo.webp");

    Json l = Json::object();
    l["version"] = SCHEMA;
    l["page"] = kw({{"size", "A4-landscape"}, {"margin", 7.0}});
    l["theme"] = std::move(theme);
    l["assets"] = std::move(assets);
    l["sheets"] = Json::array({sheet("cover", "Cover", false, std::move(cover)),
                               sheet("domains", "Checklist", true, std::move(domains))});
    return l;
}

}  // namespace sheetlayout
