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
// Cleaned rich text made to stay inside the element it is printed into: closing tags that
// close nothing in it are dropped, a list item outside a list is dropped, what a browser
// closes by itself (a paragraph where a block, list or list item starts, a list item at the
// next one) is closed where it does, and what it leaves open is closed at its end. Text whose
// tags nest as a browser reads them stays as it is, byte for byte.
std::string close_rich(std::string_view cleaned);
// Rich text as a sheet prints it: sanitize_rich, then close_rich.
std::string printed_rich(const Json& rich);

// Theme values that end up inside a style element: a font-family list, or a colour
// (printdocs::detail::is_colour).
bool is_font_list(std::string_view value);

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

// ==== Form rendering: cells, blocks, the checklist flow, the page plan, sheets, booklet ====
#include <cstdint>
#include <map>
#include <set>

namespace sheetlayout {

// One pupil's data for the page being drawn. The records are the caller's own (not copied)
// and must outlive the context; a record left null makes the renderers that read it fail.
struct RenderContext {
    const Json* school = nullptr;     // SchoolHeader (a JSON object)
    const Json* section = nullptr;    // SectionInfo (a JSON object)
    const Json* pupil = nullptr;      // Pupil
    const Json* periods = nullptr;    // the Period list, as printdocs reads a payload's periods
    const Json* domains = nullptr;    // the Domain list
    const Json* summaries = nullptr;  // the pupil's summaries by period key (a JSON object)
    bool draft = false;
    std::string pageLabel;
};

// A block's rendered HTML with a template's cell overrides and merges laid over it; every
// table cell (or, without table rows, every outermost anchored span or div) is numbered with
// data-cell and data-rc. Addresses that apply to nothing are appended to `report` when given.
std::string cell_html(std::string_view inner, const Json& overrides = nullptr,
                      std::vector<std::string>* report = nullptr, const Json& merges = nullptr);

// Which domains each checklist flow block prints, by block id: the blocks that list domains
// first, then the catch-all ones. Blocks sharing an id share one entry (the later one's); the
// renderers themselves assign by the block's place, so shared ids lose no table.
Json assign_domains(const Json& layout, const Json& domains);
// The type size of a flow block in points: its style size held to 4..13, else the theme base.
double flow_pt(const Json& block, const Json& theme);
// Every page a pupil's booklet prints from `layout` (normalised first): PlanEntry records.
Json page_plan(const Json& layout, const Json& domains = nullptr, const Json& periods = nullptr);
// The booklet of every pupil of `payload` printed in the design `layout` (the standard design
// when that is not a JSON object). Fails with "There is no pupil to print." before
// "The checklist could not be read."; a record of the wrong kind fails with a sentence.
std::string build_booklet(const Json& payload, const Json& layout);

}  // namespace sheetlayout

namespace sheetlayout::detail {

// ---- cell scanning ----
// One scanned table cell or anchored line; the views point into the scanned text.
struct ScannedCell {
    std::int64_t ord = 0, row = 0, col = 0;
    int cs = 1, rs = 1, cs0 = 1, rs0 = 1;
    bool drop = false;
    std::string_view tag, attrs, body, anchor;
    std::size_t lo = 0, hi = 0;  // byte range of the whole element
};
// `anchors` false leaves every anchor empty, for a caller that has no address to look up.
std::vector<ScannedCell> scan_cells(std::string_view inner, bool anchors = true);
std::vector<ScannedCell> scan_lines(std::string_view inner);
std::pair<int, int> spans_of(std::string_view attrs);
std::string set_span(std::string_view attrs, std::string_view name, std::optional<std::int64_t> n);
std::string merge_style(std::string_view attrs, const std::vector<std::string>& css);

// ---- cell overrides and merges ----
struct Resolved {
    const Json* override = nullptr;
    std::string address;
};
Resolved resolve_cell(const ScannedCell& rec, const Json& overrides);
void apply_merges(std::vector<ScannedCell>& recs, const Json& merges, std::vector<std::string>* report = nullptr);
std::vector<std::string> cell_css(const Json& got);
// cell_html written at the end of `out`.
void append_cell_html(std::string& out, std::string_view inner, const Json& overrides = nullptr,
                      std::vector<std::string>* report = nullptr, const Json& merges = nullptr);

// ---- reading records ----
// A member that must be a record when it is given: blank reads as an empty object, another
// kind fails with a printdocs::detail::BadValue about `field`.
const Json& record_or_empty(const Json& value, const std::string& field);
// The text of a value: its text form, "" when it is blank.
std::string text_of(const Json& value);
// A part of the render context that must be there.
const Json& ctx_part(const Json* part, const char* what);

// A print payload as the template booklet reads it (the records point into the payload).
struct Payload {
    const Json* school = nullptr;   // an object, empty when not given
    const Json* section = nullptr;  // likewise
    const Json* pupils = nullptr;   // a non-empty list
    const Json* domains = nullptr;  // a non-empty list of records whose items are lists
    bool draft = false;
    Json periods;                   // printdocs' reading of the payload's periods
};
// Refuses a payload without pupils, then one without domains, then records of another kind.
Payload read_payload(const Json& payload);
// "pupil 2 (Dela Cruz, Juana S.)", for sentences about one pupil's values.
std::string pupil_words(const Json& pupils, std::size_t index);

// ---- content, free, field and summary blocks ----
std::string content(std::string_view btype, const RenderContext& ctx);
std::string lrn_boxes(const Json& pupil);
std::string free(const Json& b, const Json& layout);
std::string field(const Json& b, const RenderContext& ctx);
std::optional<std::string> field_text(std::string_view key, std::string_view fmt, const RenderContext& ctx);
std::string date_text(const Json& value, std::string_view fmt);
std::string name_text(const Json& pupil, std::string_view fmt);
std::string cased(std::string_view text, std::string_view kase);
Json sums(const Json& summaries, const Json& periods);
std::string summary_table(const Json& summaries, const Json& periods, const Json& domains);
std::string legend_table();
// The pupil itself, or a copy in `scratch` whose name parts of another kind than text are
// given as their text form.
const Json& text_names(const Json& pupil, Json& scratch);

// ---- checklist flow ----
using DomainGroup = std::vector<const Json*>;
// A flow block by its place in the layout, with the domains it prints.
struct FlowAssignment {
    std::size_t sheet = 0;  // index in the layout's sheets
    std::size_t block = 0;  // index in that sheet's blocks
    const Json* flow = nullptr;
    DomainGroup domains;
};
std::vector<FlowAssignment> assign_flows(const Json& layout, const Json& domains);
std::vector<DomainGroup> domain_pages_needed(const DomainGroup& domains, std::size_t period_count, double box_h_mm,
                                             double base_pt, const Json& columns = 1);
std::string flow_wrap(const Json& b, std::string html);
// The column count `flow_wrap` sets for these tables, or 0 when it leaves them as they are.
std::int64_t flow_columns(const Json& b, std::string_view html);

// ---- page plan ----
struct PlanPage {
    std::size_t sheet = 0;                 // index in the layout's sheets
    std::optional<std::size_t> flow;       // index of the paginated flow block in that sheet
    std::optional<DomainGroup> group;      // none: no flow block, or its flow overflows
    std::int64_t index = 0, total = 1;
    std::string pageLabel;
    Json overflow;                         // FlowOverflow or null
};
// The plan of a layout in normal form; the groups point into `domains`.
std::vector<PlanPage> plan_pages(const Json& layout, const Json& domains, std::size_t period_count);

// ---- sheets ----
// Stale cell addresses per block id.
using StaleMap = std::map<std::string, std::set<std::string>>;
// One printed page of sheet `sh`. `flows[i]` is the domain tables of the flow block stored at
// position i of the sheet (missing or empty: none).
std::string sheet(const Json& sh, const Json& layout, const RenderContext& ctx,
                  const std::vector<std::string>& flows = {}, std::int64_t index = 0, std::int64_t total = 1,
                  StaleMap* stale = nullptr);
// The same at the end of `out`; `styles`, when given, holds each block's block_style already.
void append_sheet(std::string& out, const Json& sh, const Json& layout, const RenderContext& ctx,
                  const std::vector<std::string>& flows = {}, std::int64_t index = 0, std::int64_t total = 1,
                  StaleMap* stale = nullptr, const std::vector<std::string>* styles = nullptr);

}  // namespace sheetlayout::detail

// ==== Previews: the sample pupil, the template gallery and the form designer ====

namespace sheetlayout {

// The print payload of the previews: the instrument's checklist, periods, school header and
// draft flag, with its pupil when that is a record whose periods are a record (ticks padded or
// cut to the items, nothing scored), else a made-up pupil from fixed tables. Any value is taken
// as the instrument; a real pupil's period entry of another kind than a record fails.
Json sample_payload(const Json& instrument);

// The first `limit` pages of a layout on the sample pupil, for the template gallery: the page
// size in mm, one stylesheet whose print-container rules are rewritten to `scope` plus the
// class `cls` (made from the unscoped stylesheet's SHA-1, so it follows the layout only), and
// each page's sheet element. The instrument's pupil and section are never shown.
Json preview_pages(const Json& layout, const Json& instrument = nullptr, const Json& scope = ".tpl-page",
                   const Json& limit = 2);
// Every page of a layout on the preview pupil, for the designer's sheet overview, with the
// design problems, the domains of each flow block, the overflowing flows and the cell
// addresses that match nothing.
Json preview_sheets(const Json& layout, const Json& instrument = nullptr, const Json& scope = "#dzWrap");
// One page of the sheet `role` (page `index`, counted from 0) for the designer's canvas; a page
// that does not exist falls back to the sheet's first page, then to the layout's first page.
Json build_preview(const Json& layout, const Json& role, const Json& instrument = nullptr,
                   const Json& scope = "#dzPaper", const Json& index = 0);

}  // namespace sheetlayout

namespace sheetlayout::detail {

// One row of the made-up pupil's results per period key.
struct SamplePeriod {
    std::string_view key;
    double fraction;  // share of the items ticked
    std::string_view date;
    std::string_view age;
    std::int64_t standard;
    std::string_view interpretation;
};
inline constexpr std::array<SamplePeriod, 3> SAMPLE_PERIOD = {{
    {"bosy", 0.58, "2026-06-20", "5 yrs 2 mos", 92, "Average Overall Development"},
    {"mosy", 0.75, "2026-11-10", "5 yrs 7 mos", 103, "Average Overall Development"},
    {"eosy", 0.91, "2027-03-20", "5 yrs 11 mos", 121, "Suggest Slightly Advanced Development"},
}};
inline constexpr SamplePeriod SAMPLE_FALLBACK = {"", 0.7, "2026-06-20", "5 yrs 2 mos", 100,
                                                 "Average Overall Development"};
inline constexpr std::array<std::string_view, 8> SCHOOL_KEYS = {
    "region", "division", "district", "school", "address", "schoolYear", "teacher", "principal"};
inline constexpr std::size_t SCHOOL_TEXT_MAX = 240;
inline constexpr std::string_view SAMPLE_NOTE = "This is a sample pupil. Nothing here is a real record.";
// The made-up pupil's identity, and the checklist used when the instrument brings none.
extern const Json SAMPLE_PUPIL;
extern const Json SAMPLE_DOMAINS;

// The made-up pupil for these domains and periods (every period with a key).
Json sample_pupil(const Json& domains, const Json& periods);
// The name a key takes as a member name, as the JSON writer writes a mapping's keys.
std::string key_text(const Json& key);
// int() of a value: whole numbers, numbers cut toward zero, booleans, texts of a whole number.
std::int64_t int_of(const Json& value, std::string_view what);

}  // namespace sheetlayout::detail
