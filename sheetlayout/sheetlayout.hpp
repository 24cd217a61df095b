#pragma once
// The form layout model: the page-design record of form templates (Layout), its tables and
// limits, the built-in designs, the field catalogue, the cleaning of template markup and the
// repair of any layout into its normal form.
//
// Every function here is a function of its arguments and may run on any thread; the only
// state kept between calls is the picture cache behind `art`, which is guarded.
// Constants are ready once the library is loaded (do not read them from another static
// initialiser).
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/regex.hpp"

namespace sheetlayout {

using common::Json;

// ---- Layout record ---------------------------------------------------------------------

inline constexpr int SCHEMA = 2;

struct PaperSize {
    std::string_view key;
    double width;   // mm
    double height;  // mm
};
inline constexpr std::array<PaperSize, 2> MM_PAGE = {{{"A4-portrait", 210.0, 297.0},
                                                      {"A4-landscape", 297.0, 210.0}}};
// The paper of a key of MM_PAGE, or nullptr.
const PaperSize* mm_page(std::string_view key);

inline constexpr double MARGIN_MIN = 5.0;
inline constexpr double MARGIN_MAX = 25.0;
// Bounds of the theme's base type size in pt (SIZE_MAX itself is the C library's macro).
inline constexpr double SIZE_MIN_PT = 6.0;
inline constexpr double SIZE_MAX_PT = 13.0;

inline constexpr std::array<std::string_view, 15> CONTENT_BLOCKS = {
    "depedHeader", "coverTitle",   "coverSub",  "coverName",  "coverMeta",
    "coverSign",   "profileIdentity", "handedness", "parents", "summaryTable",
    "interpTable", "legendTable",  "caveats",   "footer",     "domainFlow"};
inline constexpr std::array<std::string_view, 4> FREE_BLOCKS = {"image", "text", "box", "line"};
inline constexpr std::array<std::string_view, 1> FIELD_BLOCKS = {"field"};

// The theme of the built-in designs: font, base, ink, rule, heading, periods, domainBands.
extern const Json DEFAULT_THEME;

inline constexpr std::array<std::string_view, 3> ROLES = {"cover", "profile", "domains"};

// Normalisation keeps the first this many sheets, and blocks of a sheet: far beyond any real
// design, and a bound on the work any template can ask for.
inline constexpr std::size_t MAX_SHEETS = 100;
inline constexpr std::size_t MAX_BLOCKS = 1000;
// Of each block it looks at the first this many cell overrides, style entries, merges and
// checklist domains (in stored order, skipped ones included), and cleans each rich text (the
// block's own and each override's) from its first MAX_RICH_SOURCE characters: again far beyond
// any real design, and a bound on the parts one block can ask to have cleaned.
inline constexpr std::size_t MAX_CELLS = 2000;           // a flow of the whole checklist has about 650 cells
inline constexpr std::size_t MAX_STYLE_ENTRIES = 200;    // the sheet prints ten style names
inline constexpr std::size_t MAX_MERGES = 64;            // as many as the layout record holds
inline constexpr std::size_t MAX_DOMAINS = 50;           // the checklist has seven domains
inline constexpr std::size_t MAX_RICH_SOURCE = 100000;   // cleaned rich text holds at most 20000

struct KeyLabel {
    std::string_view key;
    std::string_view label;
};
inline constexpr std::array<KeyLabel, 3> LEGACY_LABELS = {
    {{"cover", "Cover"}, {"profile", "Profile & Summary"}, {"domains", "Checklist"}}};

// ---- Built-in designs and pictures -------------------------------------------------------

// The standard design: the DepEd form on A4 portrait, three sheets. A new value every call.
Json default_layout();
// The A4 landscape design of two sheets with its three pictures. A new value every call.
Json division_landscape_layout();
// A picture of the "art" folder as a data URI ("" when it cannot be read), read once per name.
std::string art(std::string_view name);

// ---- Field keys and catalogue ------------------------------------------------------------

struct FieldRow {
    std::string_view key;
    std::string_view label;
    std::string_view kind;
    std::optional<std::string_view> path;  // the binding name, when the value is stored
};

inline constexpr std::array<FieldRow, 16> FIELDS_LEARNER = {{
    {"pupil.lastName", "Last name", "text", "lastName"},
    {"pupil.firstName", "First name", "text", "firstName"},
    {"pupil.middleName", "Middle name", "text", "middleName"},
    {"pupil.middleInitial", "Middle initial", "text", std::nullopt},
    {"pupil.fullName", "Full name", "name", "name"},
    {"pupil.lrn", "LRN", "lrn", "lrn"},
    {"pupil.sex", "Sex", "sex", "sex"},
    {"pupil.birthdate", "Date of birth", "date", "birthdate"},
    {"pupil.address", "Address", "text", "address"},
    {"pupil.handedness", "Handedness", "hand", "handedness"},
    {"pupil.father.name", "Father's name", "text", "father.name"},
    {"pupil.father.occupation", "Father's occupation", "text", "father.occupation"},
    {"pupil.father.education", "Father's education", "text", "father.education"},
    {"pupil.mother.name", "Mother's name", "text", "mother.name"},
    {"pupil.mother.occupation", "Mother's occupation", "text", "mother.occupation"},
    {"pupil.mother.education", "Mother's education", "text", "mother.education"},
}};

inline constexpr std::array<FieldRow, 8> FIELDS_SCHOOL = {{
    {"school.region", "Region", "text", std::nullopt},
    {"school.division", "Division", "text", std::nullopt},
    {"school.district", "District", "text", std::nullopt},
    {"school.school", "School", "text", std::nullopt},
    {"school.schoolYear", "School year", "text", std::nullopt},
    {"section.name", "Section", "text", std::nullopt},
    {"school.teacher", "Teacher", "text", std::nullopt},
    {"school.principal", "Principal", "text", std::nullopt},
}};

struct ResultRow {
    std::string_view name;
    std::string_view label;
    std::string_view kind;
};
inline constexpr std::array<ResultRow, 5> FIELDS_RESULT = {{
    {"dateAssessed", "Date assessed", "date"},
    {"age", "Pupil's age", "text"},
    {"sumScaled", "Sum of scaled scores", "number"},
    {"standard", "Standard score", "number"},
    {"interpretation", "Interpretation", "text"},
}};

inline constexpr std::array<KeyLabel, 2> FIELD_SCORES = {{{"raw", "Raw score"}, {"scaled", "Scaled score"}}};
inline constexpr std::array<KeyLabel, 3> FIELD_PERIODS = {{{"bosy", "BoSY"}, {"mosy", "MoSY"}, {"eosy", "EoSY"}}};

struct FormatOption {
    std::string_view value;
    std::string_view label;
};
struct KindFormats {
    std::string_view kind;
    std::span<const FormatOption> options;  // the first is the kind's default
};
namespace detail {
inline constexpr std::array<FormatOption, 1> FORMATS_TEXT = {{{"asis", "As typed"}}};
inline constexpr std::array<FormatOption, 1> FORMATS_NUMBER = {{{"asis", "As computed"}}};
inline constexpr std::array<FormatOption, 3> FORMATS_NAME = {{{"first-last", "Juana Sample Dela Cruz"},
                                                              {"last-first", "Dela Cruz, Juana Sample"},
                                                              {"last-first-mi", "Dela Cruz, Juana S."}}};
inline constexpr std::array<FormatOption, 3> FORMATS_DATE = {
    {{"long", "April 15, 2021"}, {"numeric", "04/15/2021"}, {"iso", "2021-04-15"}}};
inline constexpr std::array<FormatOption, 2> FORMATS_LRN = {
    {{"digits", "136900010001"}, {"boxes", "12 boxes, like the cover"}}};
inline constexpr std::array<FormatOption, 2> FORMATS_SEX = {{{"word", "Female"}, {"letter", "F"}}};
inline constexpr std::array<FormatOption, 1> FORMATS_HAND = {{{"word", "Right / Left / Not yet established"}}};
}  // namespace detail
inline constexpr std::array<KindFormats, 7> FIELD_FORMATS = {{
    {"text", detail::FORMATS_TEXT},
    {"number", detail::FORMATS_NUMBER},
    {"name", detail::FORMATS_NAME},
    {"date", detail::FORMATS_DATE},
    {"lrn", detail::FORMATS_LRN},
    {"sex", detail::FORMATS_SEX},
    {"hand", detail::FORMATS_HAND},
}};
// The formats of a kind, or nullptr for a kind FIELD_FORMATS does not list.
const KindFormats* field_formats(std::string_view kind);

inline constexpr std::array<FormatOption, 3> FIELD_CASES = {
    {{"", "As typed"}, {"upper", "UPPERCASE"}, {"title", "Title Case"}}};

// The kind (text) of a known field key; null for anything else. Never fails.
Json field_kind(const Json& key);
// The catalogue the designer lists: groups, results, scores, periods, domains, formats, cases.
// `domains` is the checklist's Domain list or null; a number or boolean (but 0 and false) is
// refused with a common::ValueError.
Json field_catalog(const Json& domains = nullptr);

// ---- Markup cleaning ---------------------------------------------------------------------

// Rich text reduced to fifteen formatting elements whose only attribute is a cleaned style;
// at most 20000 characters, valid UTF-8 (an invalid byte reads as U+FFFD). Anything but text,
// and text that cleans to blank, gives "". Cleaning the result gives it back. Never fails.
std::string sanitize_rich(const Json& html);

// ---- Normalisation -----------------------------------------------------------------------

// Any layout repaired into its normal form; null when `layout` is not a JSON object. Keeps the
// first MAX_SHEETS sheets and MAX_BLOCKS blocks of each, within the caps on a block's parts
// above; every text is valid UTF-8. The result
// normalises to itself (whole-valued reals may come back as reals: 40 as 40.0).
// Throws common::ValueError for a page, theme or theme.periods that is set but not an object,
// and for a page size that is an array or an object.
Json normalize(const Json& layout);

// The layout's own sheets array, or an empty array when it has none. A set layout that is not
// an object is refused with a common::ValueError.
const Json& sheets(const Json& layout);
// The first sheet whose key equals `key`, or null. A sheet without a key is refused.
const Json& sheet_by_key(const Json& layout, const Json& key);

// ---- Sheet stylesheet and fonts ----------------------------------------------------------

struct BundledFont {
    std::string_view name;  // font-family
    std::string_view file;  // in the fonts folder
};
inline constexpr std::array<BundledFont, 1> BUNDLED_FONTS = {{{"UnifrakturMaguntia", "UnifrakturMaguntia.woff2"}}};
inline constexpr double COLUMN_GAP = 4.0;  // mm between the columns of a checklist flow

// The sheet stylesheet of a layout in normal form: one style element (a line feed first, none
// after the closing tag). Throws common::ValueError for a layout that is not in normal form.
std::string css(const Json& layout);
// The page rule: "printer" gives a bare zero margin; "portrait"/"landscape" force the
// orientation; anything else follows the layout's paper. Never fails.
std::string page_css(const Json& layout, const Json& paper = "auto");
// The inline style of one block in normal form, safe between the double quotes of an attribute.
std::string block_style(const Json& b);
// The @font-face rules of the bundled fonts that the layout names anywhere.
std::string font_face(const Json& layout);
// The data URI of a bundled font ("" when unlisted or unreadable), read once per process.
std::string font_data(std::string_view name);

// ---- Presets, page templates and block defaults -------------------------------------------

struct Preset {
    std::string_view key;
    std::string_view name;
    std::string_view note;
    Json (*build)();
};
inline constexpr std::array<Preset, 2> PRESETS = {{
    {"standard", "Standard DepEd form",
     "A4 portrait. Cover, profile and summary, then the checklist across as many sheets as it needs.",
     &default_layout},
    {"division-landscape", "Landscape form (2 sheets)",
     "A4 landscape. Socio-Emotional beside the profile and cover on sheet one; the other six domains in three "
     "columns on sheet two.",
     &division_landscape_layout},
}};

// The built-in designs for the template chooser: key, name and note of each.
Json presets();
// The design of a preset key as its builder makes it; the standard design for any other value.
Json preset(const Json& key);
// Every sheet of the built-in designs on that paper, with the pictures it shows.
Json page_templates(const Json& size = "A4-portrait");
// Default geometry (x, y, w, h and a type size) of every content block type on that paper.
Json block_defaults(const Json& size = "A4-portrait");

// ---- Design checks ----------------------------------------------------------------------

struct LayoutProblem {
    std::string sheet;    // the sheet key, "*" for the whole layout
    std::string block;    // the block id, "" for the whole layout
    std::string message;  // a sentence for the teacher
    bool operator==(const LayoutProblem&) const = default;
};

// Blocks that start off the paper or run past its right or bottom edge (0.5 mm tolerance).
// `layout` is in normal form; null or an empty object checks the standard design.
std::vector<LayoutProblem> check_fit(const Json& layout);
// A second catch-all checklist block, and domains that no checklist block prints.
std::vector<LayoutProblem> check_domains_placed(const Json& layout, const Json& domains = nullptr);
// Field blocks with no field, or bound to a period or domain the form does not have.
std::vector<LayoutProblem> check_fields(const Json& layout, const Json& periods = nullptr,
                                        const Json& domains = nullptr);

}  // namespace sheetlayout

namespace sheetlayout::detail {

// A layout value as a number clamped to lo..hi (a bound itself when reached), or `fallback`
// unchanged when the value does not read as a number. Bounds keep their own number kind.
Json num(const Json& value, const Json& lo, const Json& hi, const Json& fallback);

// Cell addresses: an ordinal, a grid address "r<row>c<col>" or a lower-case anchor.
extern const common::Regex ADDR_RE;

// The block factory of every built and normalised block; values are stored unchanged and
// the members of `kw` are laid over the block in their order.
Json blk(const Json& bid, const Json& btype, const Json& x, const Json& y, const Json& w, const Json& h,
         const Json& z = 1, const Json& kw = Json::object());

extern const std::string_view DIVISION_DESC;

// The folder the pictures are read from: "art" beside this library.
extern const std::filesystem::path ART_DIR;

struct ArtMime {
    std::string_view extension;
    std::string_view type;
};
inline constexpr std::array<ArtMime, 5> ART_MIME = {{{".webp", "image/webp"},
                                                     {".png", "image/png"},
                                                     {".jpg", "image/jpeg"},
                                                     {".jpeg", "image/jpeg"},
                                                     {".svg", "image/svg+xml"}}};
// The media type of a picture by the extension of its name ("image/png" when unknown).
std::string_view art_mime(std::string_view name);
// Reads `name` in `dir` as a data URI, "" when the file cannot be read; no cache.
std::string read_art(const std::filesystem::path& dir, std::string_view name);

// The row of a learner or school field key, or nullptr.
const FieldRow* field_by_key(std::string_view key);
extern const common::Regex RESULT_RE;
extern const common::Regex SCORE_RE;
// The kind of a result name, or "" for a name FIELDS_RESULT does not list.
std::string_view result_kind(std::string_view name);

inline constexpr std::array<std::string_view, 15> RICH_TAGS = {
    "b", "strong", "i", "em", "u", "s", "br", "span", "div", "p", "ul", "ol", "li", "sub", "sup"};
inline constexpr std::array<std::string_view, 8> RICH_STYLES = {
    "font-size", "font-family", "font-weight", "font-style", "text-decoration", "color", "text-align",
    "line-height"};
inline constexpr std::string_view CSS_BAD = ";{}()<>\\";
extern const common::Regex TAG_RE;
extern const common::Regex STYLE_RE;

// The declarations of one quoted style attribute value that survive, joined by ";".
std::string clean_style(std::string_view raw);
// One CSS value of a cell override (or block style): white space folded, refused ("") when it
// could end the declaration or call a function, else cut to `cap` characters.
std::string css_value(const Json& value, std::optional<std::size_t> cap);
// Character references decoded as an HTML5 parser decodes them in text.
std::string html_unescape(std::string_view text);

// Theme values that end up inside a style element: a font-family list, or a colour.
bool is_font_list(std::string_view value);
bool is_colour(std::string_view value);

Json clean_blocks(const Json& blocks, double pw, double ph);
void clean_field(const Json& raw, Json& b);

// The program's resource folder: the folder that holds this library.
std::filesystem::path resource_dir();
// A whole file, or nothing on any operating-system error (a folder in its place included).
std::optional<std::string> read_whole(const std::filesystem::path& path);

// The fonts folder and the type size the print stylesheet is drawn for.
extern const std::filesystem::path FONT_DIR;
inline constexpr double EM_BASE = 9.5;
inline constexpr double EM_MM = EM_BASE * 25.4 / 72;
extern const common::Regex PT_RE;
extern const common::Regex MM_RE;
// The block-scaled rules of the print stylesheet, one rule a line.
std::string relative_sizes();
// One length of the print stylesheet as a multiple of the block's type size; `negative` when
// a minus sign stood before it.
std::string pt_to_calc(std::string_view number, bool negative = false);
std::string mm_to_calc(std::string_view number, bool negative = false);

// A block of a design on other paper (page width lw, margin lm) fitted into the content area
// of a pw x ph page with margin m; a block within 1 mm of its own content width spans the new one.
Json fit_block(const Json& b, double lw, double lm, double pw, double ph, const Json& m);

// The label of the sheet with that key (the key itself when it has none).
std::string sheet_label(const Json& layout, const Json& key);
struct FlowBlock {
    std::string sheet;  // the sheet's key
    const Json* block;  // the layout's own block
};
// Every checklist flow block of a normalised layout, in sheet and block order.
std::vector<FlowBlock> flow_blocks(const Json& layout);

}  // namespace sheetlayout::detail
