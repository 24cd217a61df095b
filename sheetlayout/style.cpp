// The sheet stylesheet of a layout, its page rule, the inline style of a block, and the
// bundled web fonts.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

namespace detail {

// Builds the CSS that prints a sheet layout. css() checks the layout's theme and page size, then
// fills a fixed stylesheet template, splicing in embedded web fonts and a rescaled copy of the
// print stylesheet. page_css() chooses the @page rule, and block_style() turns one block into an
// inline declaration list. The rescaled copy rewrites each pt and mm length of PRINT_CSS's
// #printContainer rules as a multiple of the --blk-size custom property; the sheet sets that
// property from the theme base and a block resets it from its own numeric size. Font files are
// read once per name into a mutex-guarded cache of base64 data URIs, and css() and block_style()
// throw ValueError through not_normal when a required member is missing or of the wrong kind.
const std::filesystem::path FONT_DIR = resource_dir() / "fonts";
// Group 1 is the bare number, so "1.5pt" yields "1.5" and ".5pt" yields ".5"; MM_RE below does the
// same for millimetres.
const common::Regex PT_RE(R"((\d*\.?\d+)pt)");
const common::Regex MM_RE(R"((\d*\.?\d+)mm)");

namespace {

// "%(name)s" placeholders and "%%", as the template writes them.
const std::string SHEET_TEMPLATE = R"CSS(
<style>
%(faces)s
#printContainer { font-family: %(font)s; color: %(ink)s; }
#printContainer .sheet, #printContainer .sheet * { box-sizing: border-box; }
/* min-height and padding are RESET, not merely overridden. PRINT_CSS gives a
   sheet `min-height: 276mm; padding: 10mm` -- correct for its own flow
   renderer, wrong here twice over:
     * min-height beats height, so an A4 LANDSCAPE sheet came out 276mm tall
       instead of 210 and the form ran off the bottom of the paper;
     * padding shifts the absolute origin, so a block stored at x:14mm drew at
       24mm. A layout's coordinates are millimetres on the PAGE -- that is what
       check_fit measures against and what the designer sees on the canvas --
       so the sheet must have no padding of its own. */
#printContainer .sheet {
  width: %(pw)smm; height: %(ph)smm; min-height: 0; padding: 0;
  margin: 0 auto; position: relative;
  overflow: hidden; page-break-after: always; break-after: page;
  font-size: %(base)spt; --blk-size: %(base)spt;
}
#printContainer .sheet:last-child { page-break-after: auto; break-after: auto; }
/* A block does NOT clip. overflow:hidden here silently ate the last two
   rows of the Summary of Assessment -- the Standard Score line -- on a block
   1mm too short. A form that quietly drops a child's score is worse than an
   ugly one, so content that outgrows its box spills over the block below,
   where it is obvious and where the designer's overflow warning names it.
   The SHEET still clips, because a printed page physically cannot show more
   than a page. */
#printContainer .blk { position: absolute; }
#printContainer .blk.is-image { overflow: hidden; }
#printContainer .blk.free-text { white-space: pre-wrap; }
/* A single field sits on the BOTTOM of its box, the way a value sits on the
   line it is written on. `safe` matters: plain flex-end pushes content that
   outgrows the box out of the TOP, where scrollHeight cannot see it, and the
   designer's overflow check would call a clipped surname a fit. */
#printContainer .blk.is-field { display: flex; align-items: safe flex-end; }
#printContainer .blk .fld {
  display: block; flex: 1 1 auto; min-width: 0; line-height: 1.25;
  overflow-wrap: anywhere;
}
#printContainer .blk .fld-line {
  border-bottom: 1px solid %(rule)s; padding: 0 0.3em;
}
#printContainer .blk .fld .lrn-boxes { vertical-align: bottom; }
#printContainer .blk img { width: 100%%; height: 100%%; object-fit: contain; }
#printContainer .blk table { width: 100%%; border-collapse: collapse; }
#printContainer .blk td, #printContainer .blk th {
  border: 1px solid %(rule)s; padding: 0.6mm 1.2mm; vertical-align: middle;
}
/* ...but the interpretation block is RULED LINES, not a grid: a box for the
   score and an underline to write on, the way the printed DepEd form has it.
   The blanket rule above drew a cell around every part of it -- td.line only
   overrides border-BOTTOM, so the other three sides survived and the whole
   thing came out as a table. Reset it here, where the blanket is, rather than
   fighting it from PRINT_CSS. */
#printContainer .blk table.interp,
#printContainer .blk table.interp td { border: none; }
#printContainer .blk h1, #printContainer .blk h2 { color: %(heading)s; margin: 0; }
#printContainer .over { outline: 1.2mm solid rgba(200,30,30,.45); }
/* A multi-column flow region. Fills each column to the bottom before starting
   the next, and lets a domain table split across the break -- the printed
   Division form runs Self-Help off the foot of one column and on at the head
   of the next, with no repeated header, which is exactly what a fragmented
   table does. */
#printContainer .flowcols {
  height: 100%%; column-fill: auto; column-gap: %(gap)smm;
}
#printContainer .flowcols table.dom { break-inside: auto; margin-bottom: 3mm; }
/* Cell padding is 1.1mm/2mm, chosen for a 182mm column. In a 91mm one that is
   most of the row height, so it goes relative to the type like everything
   else -- and it must come AFTER the generated rules below in specificity,
   which the extra .flowcols class gives it. */
#printContainer .blk .flowcols table.dom th,
#printContainer .blk .flowcols table.dom td { padding: 0.2em 0.45em; }
/* The standard form's tick columns are fixed millimetre widths sized for a
   182mm-wide portrait page. In a ~92mm column those alone would be wider than
   the item text, so inside a flow region they go proportional. */
#printContainer .flowcols table.dom td.num { width: 7%%; }
#printContainer .flowcols table.dom th.per,
#printContainer .flowcols table.dom td.tick { width: 13%%; }
%(relative)s
</style>)CSS";

// Copies the template, replacing "%%" by "%" and each "%(name)s" by value(name); it assumes every
// other "%" opens a placeholder closed by ")s".
template <class Lookup>
std::string fill(std::string_view tpl, const Lookup& value) {
    std::string out;
    // The spare capacity is for the expanded font faces and generated rules, which are far longer
    // than their placeholders.
    out.reserve(tpl.size() + 4096);
    for (std::size_t i = 0; i < tpl.size(); ++i) {
        if (tpl[i] != '%') {
            out += tpl[i];
            continue;
        }
        if (tpl.compare(i, 2, "%%") == 0) {
            out += '%';
            ++i;
            continue;
        }
        std::size_t end = tpl.find(")s", i);
        // i points at "%", so the name starts two characters on, past "%(": for "%(ink)s" this
        // passes "ink".
        out += value(tpl.substr(i + 2, end - i - 2));
        // This leaves i on the "s" of ")s", and the loop's increment steps past it.
        i = end + 1;
    }
    return out;
}

// Turns a length into a factor of the block's type size: the number is divided by divisor and
// written to four decimals. Text that does not parse gives a factor of 0.
std::string calc(std::string_view number, bool negative, double divisor) {
    double k = common::parse_float(number).value_or(0.0) / divisor;
    return "calc(var(--blk-size) * " + common::fixed(negative ? -k : k, 4) + ")";
}

// Every match of `re` in `value` replaced by `to_calc`; a minus sign standing alone before
// a length joins the factor, since "-calc(...)" is no CSS value.
std::string scale(const std::string& value, const common::Regex& re,
                  std::string (*to_calc)(std::string_view, bool)) {
    std::string out;
    std::size_t copied = 0;
    for (const auto& m : re.find_all(value)) {
        std::size_t start = m.start();
        // A "-" counts as the length's sign only at the very start or after whitespace, "(", ","
        // or "/". In "1-2mm" it stays literal, while "0 -2mm" becomes "0 calc(var(--blk-size) *
        // -k)".
        bool negative = start > 0 && value[start - 1] == '-' &&
                        (start == 1 || std::string_view(" \t\n(,/").find(value[start - 2]) != std::string_view::npos);
        // Copies the text up to the match, dropping the sign character when it was folded into the
        // factor.
        out.append(value, copied, start - copied - (negative ? 1 : 0));
        out += to_calc(m.group(1), negative);
        copied = m.end();
    }
    out.append(value, copied, std::string::npos);
    return out;
}

// Re-scopes PRINT_CSS under ".blk" with its lengths made relative. For example, "#printContainer
// table.dom td { padding: 1.1mm 2mm }" becomes "#printContainer .blk table.dom td { padding:
// calc(...) calc(...); }". The extra class outranks the original selector.
std::string build_relative_sizes() {
    static const common::Regex RULE_RE(R"(([^{}]+)\{([^{}]*)\})");
    static const common::Regex COMMENT_RE(R"(/\*.*?\*/)", common::Regex::DOTALL);
    const std::string prefix = "#printContainer ";
    std::vector<std::string> lines;
    for (const auto& rule : RULE_RE.find_all(printdocs::PRINT_CSS)) {
        // Comments are blanked before splitting, so a comma inside a comment cannot split a
        // selector.
        std::string selectors = COMMENT_RE.sub(rule.group(1), " ");
        std::vector<std::string> kept;
        std::size_t pos = 0;
        // Using <= with the min() clamp still visits the last piece after the final comma; pos
        // then passes the end and the loop stops.
        while (pos <= selectors.size()) {
            std::size_t comma = std::min(selectors.find(',', pos), selectors.size());
            std::string piece = common::collapse_space(std::string_view(selectors).substr(pos, comma - pos));
            pos = comma + 1;
            // Only selectors under #printContainer are kept. Those naming .sheet are dropped
            // because the template sets the sheet's own geometry.
            if (piece.rfind(prefix, 0) == 0 && piece.find(".sheet") == std::string::npos)
                kept.push_back(piece.substr(prefix.size()));
        }
        if (kept.empty()) continue;

        std::string decls;
        std::string_view body = rule.group(2);
        pos = 0;
        while (pos <= body.size()) {
            std::size_t semi = std::min(body.find(';', pos), body.size());
            std::string_view piece = body.substr(pos, semi - pos);
            pos = semi + 1;
            std::size_t colon = piece.find(':');
            if (colon == std::string_view::npos) continue;
            std::string prop = common::strip(piece.substr(0, colon));
            std::string value = common::strip(piece.substr(colon + 1));
            // Custom properties are copied over unchanged, and empty declarations (such as the one
            // after a trailing ";") are skipped.
            if (prop.empty() || prop.rfind("--", 0) == 0 || value.empty()) continue;
            // Only one unit is rescaled per declaration: if any pt length is present, mm lengths
            // in the same value are left absolute.
            if (PT_RE.search(value)) value = scale(value, PT_RE, &pt_to_calc);
            else if (MM_RE.search(value)) value = scale(value, MM_RE, &mm_to_calc);
            if (!decls.empty()) decls += "; ";
            decls += prop + ": " + value;
        }
        if (decls.empty()) continue;
        // A rule listing several kept selectors becomes one line per selector, each with the same
        // declarations.
        for (const auto& sel : kept) lines.push_back("#printContainer .blk " + sel + " { " + decls + "; }");
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

[[noreturn]] void not_normal() { throw common::ValueError("The layout is not in its normal form."); }

// Returns the member only when obj is an object that has key; anything else throws.
const Json& need(const Json& obj, const char* key) {
    if (!obj.is_object()) not_normal();
    auto it = obj.find(key);
    if (it == obj.end()) not_normal();
    return *it;
}

double need_number(const Json& obj, const char* key) {
    const Json& v = need(obj, key);
    if (!v.is_number()) not_normal();
    return v.get<double>();
}

// A theme text inside the style element: "<" cannot open a tag there.
std::string css_text(const Json& v) {
    // "\3c " is the CSS hex escape for the same character. The trailing space ends the escape, so
    // the next character is not read as a hex digit.
    if (!v.is_string()) not_normal();
    std::string out;
    for (char c : v.get_ref<const std::string&>()) {
        if (c == '<') out += "\\3c ";
        else out += c;
    }
    return out;
}

// Replaces &, ", < and > with HTML entities. Other characters, including single quotes, pass
// through unchanged.
std::string attr_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// Digits only (at least one) once its first "." is removed.
bool plain_number(const std::string& s) {
    // Examples: "12", "10.5", ".5" and "5." pass; "1.2.3" fails (the second dot remains), as do
    // "." , "", "-3" and "12pt".
    std::string t = s;
    if (auto dot = t.find('.'); dot != std::string::npos) t.erase(dot, 1);
    if (t.empty()) return false;
    for (std::size_t i = 0; i < t.size();)
        if (!common::is_digit(common::next_code_point(t, i))) return false;
    return true;
}

// Guards font_cache, which maps a font name to its data URI, or to an empty string when the name
// is not bundled or its file could not be read. Empty results are cached too, so a failed read is
// not retried.
std::mutex font_mutex;
std::unordered_map<std::string, std::string> font_cache;

}  // namespace

// Dividing by EM_BASE or EM_MM expresses the length as a multiple of --blk-size, so it grows and
// shrinks with a block's numeric size.
std::string pt_to_calc(std::string_view number, bool negative) { return calc(number, negative, EM_BASE); }
std::string mm_to_calc(std::string_view number, bool negative) { return calc(number, negative, EM_MM); }

std::string relative_sizes() {
    // The print stylesheet is fixed while the program runs, so its scaled copy is too.
    static const std::string text = build_relative_sizes();
    return text;
}

}  // namespace detail

// Every theme value and the page size are checked before fill runs, so a malformed layout throws
// before any font file is read.
std::string css(const Json& layout) {
    using namespace detail;
    const Json& theme = need(layout, "theme");
    const Json& size = need(need(layout, "page"), "size");
    // The size must be a string that mm_page recognises; a non-string or unknown size throws.
    const PaperSize* paper = size.is_string() ? mm_page(size.get_ref<const std::string&>()) : nullptr;
    if (!paper) not_normal();
    // base sets both the sheet's font-size and its --blk-size in pt, so the generated relative
    // rules follow the theme's base size.
    const std::string base = common::float_repr(need_number(theme, "base"));
    const std::string font = css_text(need(theme, "font"));
    const std::string ink = css_text(need(theme, "ink"));
    const std::string rule = css_text(need(theme, "rule"));
    const std::string heading = css_text(need(theme, "heading"));
    return fill(SHEET_TEMPLATE, [&](std::string_view name) -> std::string {
        // The font faces are built only here, inside the lookup, when the template reaches the
        // placeholder.
        if (name == "faces") return font_face(layout);
        if (name == "font") return font;
        if (name == "ink") return ink;
        if (name == "rule") return rule;
        if (name == "heading") return heading;
        if (name == "base") return base;
        if (name == "pw") return common::general(paper->width);
        if (name == "ph") return common::general(paper->height);
        if (name == "gap") return common::general(COLUMN_GAP);
        if (name == "relative") return relative_sizes();
        // A name the template does not use becomes empty text.
        return {};
    });
}

std::string page_css(const Json& layout, const Json& paper) {
    // "printer" sets no page size, so the printer's paper is used. Every other choice prints on
    // A4.
    if (paper == "printer") return "<style>@page { margin: 0; }</style>";
    std::string orientation;
    if (paper == "portrait" || paper == "landscape") {
        orientation = paper.get<std::string>();
    } else {
        // Unless the orientation is given explicitly, it follows the layout's size: only
        // "A4-landscape" gives landscape.
        const Json& size = common::member(common::member(layout, "page"), "size");
        orientation = size == "A4-landscape" ? "landscape" : "portrait";
    }
    return "<style>@page { size: A4 " + orientation + "; margin: 0; }</style>";
}

// The block's x, y, w and h are page millimetres and are required numbers, as is z. Style entries
// are optional.
std::string block_style(const Json& b) {
    using namespace detail;
    static constexpr std::pair<const char*, const char*> STYLE_MAP[] = {
        {"font", "font-family"}, {"size", "font-size"},   {"ink", "color"},        {"fill", "background"},
        {"border", "border"},    {"align", "text-align"}, {"weight", "font-weight"}, {"radius", "border-radius"},
        {"padding", "padding"},  {"lineHeight", "line-height"}};
    std::vector<std::string> decls;
    decls.push_back("left:" + common::general(need_number(b, "x")) + "mm");
    decls.push_back("top:" + common::general(need_number(b, "y")) + "mm");
    decls.push_back("width:" + common::general(need_number(b, "w")) + "mm");
    decls.push_back("height:" + common::general(need_number(b, "h")) + "mm");
    const Json& z = need(b, "z");
    if (!z.is_number()) not_normal();
    // A fractional z goes through trunc_digits, while an integer z keeps its own text form.
    decls.push_back("z-index:" + (z.is_number_float() ? common::trunc_digits(z.get<double>()) : common::text_form(z)));

    const Json& style = common::member(b, "style");
    for (const auto& [key, prop] : STYLE_MAP) {
        const Json& v = common::member(style, key);
        if (common::is_blank(v)) continue;
        // Blank style values are skipped. Others are escaped first, which leaves digits and dots
        // unchanged, so the plain_number checks below still see the number.
        std::string value = attr_escape(common::text_form(v));
        std::string_view k = key;
        // A bare number is read as points and also resets --blk-size, so relative rules inside
        // this block scale with it. For example, size 9 emits "--blk-size:9pt;font-size:9pt",
        // while "1.2em" is passed through and leaves --blk-size inherited.
        if (k == "size" && plain_number(value)) {
            value += "pt";
            decls.push_back("--blk-size:" + value);
        } else if (k == "radius" && plain_number(value)) {
            // A bare radius such as 2 becomes "2mm". Any other value, such as "50%", is kept as
            // written.
            value += "mm";
        }
        decls.push_back(std::string(prop) + ":" + value);
    }
    if (b.contains("opacity") && !b["opacity"].is_null())
        decls.push_back("opacity:" + common::general(num(b["opacity"], 0.0, 1.0, 1.0).get<double>()));
    if (b.contains("rotate") && !common::is_blank(b["rotate"]))
        decls.push_back("transform:rotate(" + common::general(num(b["rotate"], -180, 180, 0).get<double>()) + "deg)");

    std::string out;
    // Declarations are joined with ";" and no trailing separator.
    for (std::size_t i = 0; i < decls.size(); ++i) {
        if (i) out += ';';
        out += decls[i];
    }
    return out;
}

std::string font_face(const Json& layout) {
    std::string text;
    try {
        // The whole layout is searched as compact JSON text. If serialisation throws, no faces are
        // emitted.
        text = common::dump_json(layout, common::compact_form());
    } catch (const std::exception&) {
        return {};
    }
    std::string out;
    for (const auto& font : BUNDLED_FONTS) {
        // This is a plain substring test: a bundled font's name appearing in any value of the
        // layout, not only a font setting, pulls in its face.
        if (text.find(font.name) == std::string::npos) continue;
        std::string uri = font_data(font.name);
        // A font whose file could not be read is left out, and text in it falls back to the next
        // family in the font stack.
        if (uri.empty()) continue;
        out += "@font-face{font-family:'";
        out += font.name;
        out += "';font-style:normal;font-weight:400;font-display:block;src:url(";
        out += uri;
        out += ") format('woff2');}";
    }
    return out;
}

std::string font_data(std::string_view name) {
    std::string key(name);
    {
        std::lock_guard<std::mutex> lock(detail::font_mutex);
        auto it = detail::font_cache.find(key);
        if (it != detail::font_cache.end()) return it->second;
    }
    // Read outside the lock; two first uses of one name store the same text.
    std::string uri;
    for (const auto& font : BUNDLED_FONTS) {
        // A name that is not bundled leaves uri empty; that empty result is cached like any other.
        if (font.name != name) continue;
        if (auto bytes = detail::read_whole(detail::FONT_DIR / std::string(font.file)))
            uri = "data:font/woff2;base64," + common::base64(*bytes);
        break;
    }
    std::lock_guard<std::mutex> lock(detail::font_mutex);
    // If another thread stored this name first, emplace keeps the stored value and returns it, so
    // every caller gets the same text.
    return detail::font_cache.emplace(std::move(key), std::move(uri)).first->second;
}

}  // namespace sheetlayout
