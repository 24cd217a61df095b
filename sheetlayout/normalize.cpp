// Repair of any layout into its normal form, and the accessors of a layout's sheets.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

namespace detail {

namespace {

using common::is_blank;
using common::member;
using common::text_form;

// "A, or B when empty".
const Json& or_else(const Json& a, const Json& b) { return is_blank(a) ? b : a; }

const Json& empty_object() {
    static const Json o = Json::object();
    return o;
}

bool in(std::initializer_list<std::string_view> words, const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return std::find(words.begin(), words.end(), s) != words.end();
}

// The text form of a value with invalid UTF-8 read as U+FFFD: a normalised layout holds
// only valid text.
std::string clean_text(const Json& v) { return common::valid_utf8(text_form(v)); }

// Rich text cleaned from its first MAX_RICH_SOURCE characters (invalid bytes read as U+FFFD
// count one each, as the cleaner reads them). Those characters lie within four bytes each of
// the start, so a text of any length costs no more than that.
std::string rich(std::string_view text) {
    if (text.size() <= MAX_RICH_SOURCE) return sanitize_rich(Json(std::string(text)));
    return sanitize_rich(Json(common::cp_cut(common::valid_utf8(text.substr(0, 4 * MAX_RICH_SOURCE)), MAX_RICH_SOURCE)));
}

// An object built by appending. The ordered object looks a key up by walking its keys, so
// setting keys one by one made a large style, cells or assets object quadratic.
class ObjectBuilder {
public:
    // Room for `expected` members: growing the object copies its members (their keys are const).
    explicit ObjectBuilder(std::size_t expected) { items().reserve(expected); }

    // A key set before keeps its place and takes the new value. `key` is made from `source`, a
    // key of the object being read: while every key is its source unchanged, no two can be the
    // same and none is looked up.
    void set(const std::string& source, std::string key, Json value) {
        if (index_.empty() && key == source) {
            items().emplace_back(std::move(key), std::move(value));
            return;
        }
        if (index_.empty())
            for (std::size_t i = 0; i < items().size(); ++i) index_.emplace(items()[i].first, i);
        auto [at, fresh] = index_.try_emplace(key, items().size());
        if (fresh) items().emplace_back(std::move(key), std::move(value));
        else items()[at->second].second = std::move(value);
    }
    Json take() { return std::move(out_); }

private:
    Json::object_t::Container& items() { return out_.get_ref<Json::object_t&>(); }
    Json out_ = Json::object();
    std::unordered_map<std::string, std::size_t> index_;
};

// Every text and name in the value is valid UTF-8.
bool all_valid(const Json& v) {
    if (v.is_string()) return common::is_valid_utf8(v.get_ref<const std::string&>());
    if (v.is_array()) return std::all_of(v.begin(), v.end(), all_valid);
    if (v.is_object())
        for (const auto& [k, item] : v.items())
            if (!common::is_valid_utf8(k) || !all_valid(item)) return false;
    return true;
}

// A value with every text and name made valid UTF-8.
Json repaired_text(const Json& v) {
    if (v.is_string()) return common::valid_utf8(v.get_ref<const std::string&>());
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(repaired_text(item));
        return out;
    }
    if (v.is_object()) {
        ObjectBuilder out(v.size());
        for (const auto& [k, item] : v.items()) out.set(k, common::valid_utf8(k), repaired_text(item));
        return out.take();
    }
    return v;
}

// A carried value as it stands, but with every text and name valid UTF-8.
Json valid_text(const Json& v) { return all_valid(v) ? v : repaired_text(v); }

template <std::size_t N>
bool in(const std::array<std::string_view, N>& words, const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return std::find(words.begin(), words.end(), s) != words.end();
}

// A clamped number cut toward zero to a whole number; the fallback when it is not a number.
Json whole(const Json& v) {
    if (!v.is_number()) return v;
    if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
    return v;
}

// The font list and colours of the theme go into a style element as they stand: only a
// plain font-family list and plain colour forms (printdocs::detail::is_colour) are taken.
const common::Regex FONT_LIST_RE(R"(^[\p{L}\p{N} ,'"._-]+$)");

}  // namespace

bool is_font_list(std::string_view value) { return FONT_LIST_RE.full_match(value).has_value(); }

void clean_field(const Json& raw, Json& b) {
    const Json& field = member(raw, "field");
    Json kind = field_kind(field);
    b["field"] = kind.is_null() ? Json("") : field;
    const KindFormats* formats = field_formats(kind.is_null() ? "text" : kind.get_ref<const std::string&>());
    const Json& fmt = member(raw, "format");
    bool known = false;
    if (fmt.is_string())
        for (const auto& o : formats->options) known = known || o.value == fmt.get_ref<const std::string&>();
    b["format"] = known ? fmt : Json(std::string(formats->options.front().value));
    const Json& kase = member(raw, "case");
    bool known_case = false;
    if (kase.is_string())
        for (const auto& c : FIELD_CASES) known_case = known_case || c.value == kase.get_ref<const std::string&>();
    b["case"] = known_case ? kase : Json("");
    b["underline"] = !is_blank(member(raw, "underline"));
}

namespace {

constexpr std::array<std::string_view, 12> OVERRIDE_STYLE_KEYS = {
    "fill", "ink", "size", "weight", "align", "padding", "bt", "br", "bb", "bl", "font", "style"};

Json clean_cells(const Json& cells) {
    ObjectBuilder out(std::min(cells.size(), MAX_CELLS));
    std::size_t looked = 0;
    for (const auto& [raw_addr, v] : cells.items()) {
        if (looked++ == MAX_CELLS) break;
        if (v.is_null()) continue;
        std::string addr = common::valid_utf8(raw_addr);
        if (!ADDR_RE.full_match(addr)) continue;
        if (!v.is_object()) {
            Json o = Json::object();
            o["text"] = rich(text_form(v));
            out.set(raw_addr, std::move(addr), std::move(o));
            continue;
        }
        Json o = Json::object();
        const Json& text = member(v, "text");
        if (!text.is_null()) o["text"] = text.is_string() ? rich(text.get_ref<const std::string&>()) : rich(text_form(text));
        for (auto key : OVERRIDE_STYLE_KEYS) {
            const Json& entry = member(v, key);
            if (entry.is_null() || (entry.is_string() && entry.get_ref<const std::string&>().empty())) continue;
            std::string cleaned = css_value(entry, key == "font" ? 200 : 40);
            if (!cleaned.empty()) o[std::string(key)] = std::move(cleaned);
        }
        if (!o.empty()) out.set(raw_addr, std::move(addr), std::move(o));
    }
    return out.take();
}

// A merge span as a whole number held to 1..64; nothing when it cannot be one.
std::optional<long long> span(const Json& v) {
    if (is_blank(v)) return 1;
    long long n;
    if (v.is_boolean()) {
        n = 1;  // true; false is empty
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return std::nullopt;
        // An infinite span is only out of range.
        n = d >= 64 ? 64 : d <= 1 ? 1 : static_cast<long long>(std::trunc(d));
    } else if (v.is_number_unsigned()) {
        n = v.get<unsigned long long>() > 64 ? 64 : static_cast<long long>(v.get<unsigned long long>());
    } else if (v.is_number_integer()) {
        n = v.get<long long>();
    } else if (v.is_string()) {
        auto parsed = common::parse_int(v.get_ref<const std::string&>());
        if (!parsed) return std::nullopt;
        n = *parsed;
    } else {
        return std::nullopt;
    }
    return std::clamp<long long>(n, 1, 64);
}

Json clean_merges(const Json& merges) {
    Json out = Json::array();
    std::size_t looked = 0;
    for (const auto& m : merges) {
        if (looked++ == MAX_MERGES) break;
        if (!m.is_object()) continue;
        std::string at = common::cp_cut(clean_text(or_else(member(m, "at"), Json(""))), 64);
        if (!ADDR_RE.full_match(at)) continue;
        auto cols = span(member(m, "cols"));
        auto rows = span(member(m, "rows"));
        if (!cols || !rows || (*cols == 1 && *rows == 1)) continue;
        Json o = Json::object();
        o["at"] = at;
        o["cols"] = *cols;
        o["rows"] = *rows;
        out.push_back(std::move(o));
    }
    return out;
}

// A block's style: names and values as text, each value one CSS value that cannot add a
// declaration or call a function (a refused value is dropped).
Json clean_style_object(const Json& style) {
    ObjectBuilder out(std::min(style.size(), MAX_STYLE_ENTRIES));
    std::size_t looked = 0;
    for (const auto& [k, v] : style.items()) {
        if (looked++ == MAX_STYLE_ENTRIES) break;
        if (v.is_null()) continue;
        std::string value = common::cp_cut(clean_text(v), 200);
        std::string cleaned = css_value(Json(value), 200);
        if (cleaned.empty() && !common::strip(value).empty()) continue;
        out.set(k, common::cp_cut(common::valid_utf8(k), 32), std::move(cleaned));
    }
    return out.take();
}

}  // namespace

Json clean_blocks(const Json& blocks, double pw, double ph) {
    Json out = Json::array();
    for (const auto& el : blocks) {
        if (out.size() == MAX_BLOCKS) break;
        if (!el.is_object()) continue;
        const Json& type = member(el, "type");
        if (!in(CONTENT_BLOCKS, type) && !in(FREE_BLOCKS, type) && !in(FIELD_BLOCKS, type)) continue;

        Json id = or_else(member(el, "id"), Json("b" + std::to_string(out.size())));
        Json b = blk(common::cp_cut(clean_text(id), 48), type,
                     num(member(el, "x"), -pw, pw * 2, 0),
                     num(member(el, "y"), -ph, ph * 2, 0),
                     num(member(el, "w"), 2, pw * 2, 40),
                     num(member(el, "h"), 2, ph * 2, 10),
                     whole(num(member(el, "z"), 0, 999, 1)));

        const Json& fit = member(el, "fit");
        b["fit"] = in({"shrink", "clip", "flow", "auto"}, fit) ? fit : Json("shrink");
        b["locked"] = !is_blank(member(el, "locked"));

        const Json& style = or_else(member(el, "style"), empty_object());
        if (style.is_object()) b["style"] = clean_style_object(style);

        for (const char* key : {"text", "src", "opacity", "rotate"})
            if (el.contains(key)) b[key] = valid_text(el[key]);

        const Json& cells = member(el, "cells");
        if (cells.is_object()) {
            Json c = clean_cells(cells);
            if (!c.empty()) b["cells"] = std::move(c);
        }
        const Json& merges = member(el, "merges");
        if (merges.is_array()) {
            Json m = clean_merges(merges);
            if (!m.empty()) b["merges"] = std::move(m);
        }

        const Json& show = member(el, "show");
        if (in({"all", "first", "last"}, show)) {
            b["show"] = show;
        } else {
            const Json& every = member(el, "everyPage");
            b["show"] = every.is_boolean() && !every.get<bool>() ? "first" : "all";
        }

        if (el.contains("rich")) {
            const Json& r = el["rich"];
            std::string cleaned = r.is_string() ? rich(r.get_ref<const std::string&>()) : std::string();
            if (!cleaned.empty()) b["rich"] = std::move(cleaned);
        }

        if (type == "domainFlow") {
            b["columns"] = whole(num(member(el, "columns"), 1, 4, 1));
            const Json& domains = member(el, "domains");
            Json keys = Json::array();
            if (domains.is_array()) {
                std::size_t looked = 0;
                for (const auto& d : domains) {
                    if (looked++ == MAX_DOMAINS) break;
                    if (d.is_string()) keys.push_back(common::cp_cut(common::valid_utf8(d.get_ref<const std::string&>()), 16));
                }
            }
            b["domains"] = keys.empty() ? Json("*") : std::move(keys);
        }
        if (type == "field") clean_field(el, b);
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace detail

namespace {

using common::is_blank;
using common::member;
using common::text_form;
using detail::or_else;
using detail::clean_text;

// A record part that must be an object when it is given at all.
const Json& part(const Json& v, const char* what) {
    if (is_blank(v)) return detail::empty_object();
    if (!v.is_object()) throw common::ValueError(std::string("The layout's ") + what + " is not a record.");
    return v;
}

std::string_view legacy_label(std::string_view key) {
    for (const auto& l : LEGACY_LABELS)
        if (l.key == key) return l.label;
    return {};
}

// Appends "_" to a sheet key while it is taken. Each key remembers how many "_" after it are
// known to be taken, so sheets sharing one key cost a look-up each, not one per earlier sheet.
class SheetKeys {
public:
    std::string take(const std::string& key) {
        std::size_t& known = known_[key];
        std::string k = key + std::string(known, '_');
        while (taken_.count(k)) {
            k += '_';
            ++known;
        }
        ++known;
        taken_.insert(k);
        return k;
    }

private:
    std::unordered_set<std::string> taken_;
    std::unordered_map<std::string, std::size_t> known_;
};

void normalize_theme(const Json& theme, Json& out) {
    for (const char* key : {"font", "ink", "rule", "heading", "domainBands"}) {
        const Json& v = member(theme, key);
        if (!v.is_string()) continue;
        std::string s = common::strip(common::valid_utf8(v.get_ref<const std::string&>()));
        if (s.empty()) continue;
        s = common::cp_cut(s, 120);
        std::string_view k = key;
        if (k == "font" ? !detail::is_font_list(s) : (k != "domainBands" && !printdocs::detail::is_colour(s))) continue;
        // The cut may end on a blank, which the next normalisation would trim.
        out[key] = common::rstrip(s);
    }
    out["base"] = detail::num(member(theme, "base"), SIZE_MIN_PT, SIZE_MAX_PT, 9.5);
    const Json& periods = part(member(theme, "periods"), "period colour list");
    Json& colours = out["periods"];
    for (const auto& [k, v] : periods.items()) {
        if (!colours.contains(k) || !v.is_string()) continue;
        std::string s = common::cp_cut(common::strip(common::valid_utf8(v.get_ref<const std::string&>())), 32);
        if (!s.empty() && !printdocs::detail::is_colour(s)) continue;
        colours[k] = std::move(s);
    }
}

}  // namespace

Json normalize(const Json& layout) {
    if (!layout.is_object()) return nullptr;
    Json out = default_layout();

    const Json& page = part(member(layout, "page"), "page setup");
    const Json& size = member(page, "size");
    if (size.is_array() || size.is_object()) throw common::ValueError("The layout's paper size is not a text.");
    if (size.is_string() && mm_page(size.get_ref<const std::string&>())) out["page"]["size"] = size;
    out["page"]["margin"] = detail::num(member(page, "margin"), MARGIN_MIN, MARGIN_MAX, 14.0);

    normalize_theme(part(member(layout, "theme"), "theme"), out["theme"]);

    const Json& assets = or_else(member(layout, "assets"), detail::empty_object());
    if (assets.is_object()) {
        detail::ObjectBuilder kept(assets.size());
        for (const auto& [name, v] : assets.items())
            if (v.is_string() && v.get_ref<const std::string&>().rfind("data:image/", 0) == 0)
                kept.set(name, common::cp_cut(common::valid_utf8(name), 64), common::valid_utf8(v.get_ref<const std::string&>()));
        out["assets"] = kept.take();
    }

    const PaperSize* paper = mm_page(out["page"]["size"].get_ref<const std::string&>());
    const double pw = paper->width, ph = paper->height;

    const Json& input = member(layout, "sheets");
    if (input.is_array()) {
        Json result = Json::array();
        SheetKeys keys;
        std::size_t position = 0;
        for (const auto& el : input) {
            if (result.size() == MAX_SHEETS) break;
            ++position;
            if (!el.is_object()) continue;
            std::string key = common::strip(common::cp_cut(clean_text(or_else(member(el, "key"), Json(""))), 32));
            if (key.empty()) key = "sheet" + std::to_string(position);
            key = keys.take(key);
            std::string_view legacy = legacy_label(key);
            Json label = or_else(member(el, "label"), Json(legacy.empty() ? key : std::string(legacy)));
            const Json& repeat = member(el, "repeat");
            const Json& blocks = member(el, "blocks");
            Json s = Json::object();
            s["key"] = key;
            s["label"] = common::cp_cut(clean_text(label), 60);
            s["repeat"] = !(repeat.is_boolean() && !repeat.get<bool>());
            s["blocks"] = blocks.is_array() ? detail::clean_blocks(blocks, pw, ph) : Json::array();
            result.push_back(std::move(s));
        }
        if (!result.empty()) out["sheets"] = std::move(result);
    } else if (input.is_object()) {
        Json standard = std::move(out["sheets"]);
        Json result = Json::array();
        for (std::size_t i = 0; i < ROLES.size(); ++i) {
            std::string role(ROLES[i]);
            const Json& entry = member(input, role);
            const Json& blocks = member(entry, "blocks");
            if (!blocks.is_array()) {
                result.push_back(standard[i]);
                continue;
            }
            Json cleaned = detail::clean_blocks(blocks, pw, ph);
            if (cleaned.empty() && !blocks.empty()) {
                result.push_back(standard[i]);
                continue;
            }
            Json s = Json::object();
            s["key"] = role;
            s["label"] = legacy_label(role);
            s["repeat"] = role == "domains";
            s["blocks"] = std::move(cleaned);
            result.push_back(std::move(s));
        }
        out["sheets"] = std::move(result);
    }
    return out;
}

const Json& sheets(const Json& layout) {
    static const Json none = Json::array();
    if (is_blank(layout)) return none;
    if (!layout.is_object()) throw common::ValueError("The layout is not a record.");
    const Json& s = member(layout, "sheets");
    return s.is_array() ? s : none;
}

const Json& sheet_by_key(const Json& layout, const Json& key) {
    static const Json none;
    for (const auto& s : sheets(layout)) {
        if (!s.is_object() || !s.contains("key")) throw common::ValueError("A sheet of the layout has no key.");
        if (s["key"] == key) return s;
    }
    return none;
}

}  // namespace sheetlayout
