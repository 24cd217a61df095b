#pragma once
// Internal pieces of the Office export, shared by its .cpp files and its tests: the XML text
// cleaner and the package writer, the worksheet builder and the workbook package, the report
// texts, the builders of each worksheet, the document writer and the Word documents.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "officeexport/officeexport.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"

namespace officeexport::detail {

using common::Json;

// ---- Component tables ----------------------------------------------------------------

// The text of a ticked flag cell, and the placeholder of a missing value.
inline constexpr std::string_view TICK = "\u2713";
inline constexpr std::string_view DASH = "\u2014";

// Domain key to its two-letter column code.
struct ShortEntry {
    std::string_view key;
    std::string_view code;
};
inline constexpr std::array<ShortEntry, 7> SHORT = {
    {{"gm", "GM"}, {"fm", "FM"}, {"sh", "SH"}, {"rl", "RL"}, {"el", "EL"}, {"cg", "CG"}, {"se", "SE"}}};
// The column code of a domain key: its SHORT entry, else the key itself as text.
std::string short_code(const Json& key);

// Interpretation keys that count as a delay.
inline constexpr std::array<std::string_view, 2> DELAYED = {"significant", "slight"};
bool is_delayed(const Json& key);

// Cell style ids: the index of each cell format in XLSX_STYLES.
inline constexpr int S_PLAIN = 0;
inline constexpr int S_BOLD = 1;
inline constexpr int S_TITLE = 2;
inline constexpr int S_SMALL = 3;
inline constexpr int S_HEAD = 4;
inline constexpr int S_CELL = 5;
inline constexpr int S_TEXT = 6;
inline constexpr int S_TOTALC = 7;
inline constexpr int S_TOTALL = 8;
inline constexpr int S_NOTE = 9;
inline constexpr int S_HEADL = 10;
inline constexpr int S_SHADED = 11;

// The styles part of every workbook ("xl/styles.xml"), without a final line feed. Ready once
// the library is loaded (do not read it from another static initialiser).
extern const std::string XLSX_STYLES;

// ---- XML text and package -----------------------------------------------------------

// A number as a workbook writes it: an integer as digits, a float in its shortest form
// that reads back the same, with ".0" when whole (widths 5, heights 21, values 7.5).
using Number = std::variant<long long, double>;
std::string number_text(const Number& n);

// Text that may stand in XML character data or a double-quoted attribute: characters XML 1.0
// does not allow are dropped (controls, U+FFFE/U+FFFF, everything from U+10000 on), then
// & < > and " are escaped. Values take their text form first (null gives "").
std::string x(const Json& value);
std::string x(std::string_view text);
void append_x(std::string& out, std::string_view text);

// One named part of a package; the content is UTF-8 text or bytes, stored as given.
struct Part {
    std::string name;
    std::string content;
};
// The bytes of a ZIP archive holding the parts in this order: every entry deflated at zlib's
// default level, dated 2026-01-01 00:00, Unix mode 0600, no folder entries.
std::string zip(const std::vector<Part>& parts);

// What every package part of both formats opens with, and the namespaces they share.
inline constexpr std::string_view XML_DECL = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
inline constexpr std::string_view REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view TYPES_NS = "http://schemas.openxmlformats.org/package/2006/content-types";

// Appends the decimal digits of `n`.
void append_int(std::string& out, long long n);

// ---- Worksheet builder ------------------------------------------------------------------

// One cell's value: empty, a flag, a number or text; a whole number past the 64-bit range (a
// score that large, or a change between two such) is kept whole too.
using CellValue = std::variant<std::monostate, bool, long long, double, std::string, __int128>;

struct Cell {
    CellValue value;
    int style = S_CELL;

    Cell() = default;
    Cell(std::string text, int s = S_CELL) : value(std::move(text)), style(s) {}
    Cell(std::string_view text, int s = S_CELL) : value(std::string(text)), style(s) {}
    Cell(const char* text, int s = S_CELL) : value(std::string(text)), style(s) {}
    Cell(int n, int s = S_CELL) : value(static_cast<long long>(n)), style(s) {}
    Cell(long long n, int s = S_CELL) : value(n), style(s) {}
    Cell(double n, int s = S_CELL) : value(n), style(s) {}

    static Cell flag(bool on, int s = S_CELL);
    static Cell empty(int s = S_CELL);
    // A payload value keeping its type: null empty, numbers as numbers, flags as flags, text
    // as text, anything else as its text form.
    static Cell of(const Json& value, int s = S_CELL);
    // A worked-out number: whole stays whole, whatever its size.
    static Cell of(const printdocs::detail::Exact& n, int s = S_CELL);
};

struct Row {
    std::vector<Cell> cells;
    std::optional<Number> height;  // points
};

// Column letters of a column number counted from 1 ("A", "Z", "AA"); "" for 0 and below.
std::string col(long long n);

// One worksheet under construction. Rows are numbered from 1 in the order added.
class Sheet {
public:
    explicit Sheet(std::string_view name, std::vector<Number> widths = {}, bool landscape = true);

    std::string name;            // at most 31 characters
    std::vector<Number> widths;  // column widths, the first for column A
    bool landscape = true;
    std::vector<Row> rows;
    std::vector<std::string> merges;  // A1 ranges, in the order recorded
    std::optional<std::pair<int, int>> freeze;  // (frozen rows, frozen columns)

    int add(std::vector<Cell> cells = {}, std::optional<Number> height = std::nullopt);
    int blank(std::optional<Number> height = std::nullopt);
    void merge(int r1, int c1, int r2, int c2);
    // A row holding one cell in column A, merged over columns 1 to ncols when ncols > 1.
    int banner(std::string text, int style, int ncols, std::optional<Number> height = std::nullopt);

    // The worksheet part. `selected` marks the sheet's tab as the one the workbook opens on.
    std::string xml(bool selected = true) const;
    void append_xml(std::string& out, bool selected = true) const;
};

// The .xlsx package of the sheets, the first becoming the first tab (and the only selected one).
std::string xlsx(const std::vector<Sheet>& sheets);

// ---- Report texts -------------------------------------------------------------------------

// An ISO date (YYYY-MM-DD) written out ("March 5, 2024"), else the value's trimmed text.
std::string long_date(const Json& value);
// "First Middle Last", the empty names left out.
std::string full_name(const Json& pupil);
// The standard score as shown: standardText, else standard as text, else "".
std::string std_text(const Json& summary);
// The standard score itself when exact, else std_text or the dash.
Json std_value(const Json& summary);
// The interpretation's label, or "".
std::string interp_label(const Json& summary);
// A file name: characters other than letters, digits, blank, comma, hyphen and underscore
// become "_", trimmed, at most 120 characters; "Kalvoro VUV" when nothing is left.
std::string safe_name(std::string_view text);
// Title, place line, school line and class line of a report head.
std::array<std::string, 4> header_lines(const Json& school, const Json& section, std::string_view title);

// ---- Reading the payload ------------------------------------------------------------------

// Refuses an argument that is not text with a TypeError naming it.
void require_text(const Json& value, std::string_view name);
// A label or key as plain text (text itself, anything else its text form).
std::string label_text(const Json& value);
// The record under a JSON key (blank reads as an empty object); another kind is a bad value.
const Json& sub_record(const Json& record, const Json& key, const std::string& field);
// A text field, trimmed; blank reads as "", another kind than text is a bad value.
std::string text_field(const Json& record, std::string_view key, std::string_view field);
// Re-raises a bad value found in one pupil's record as a sentence naming the pupil.
[[noreturn]] void fail_for_pupil(const printdocs::detail::BadValue& error, const Json& pupil, std::size_t number);

// ---- Worksheets ------------------------------------------------------------------------------

void sheet_header(Sheet& sheet, const Json& payload, std::string_view title, int ncols);
void notes_block(Sheet& sheet, const Json& pupils, const Json& periods, int ncols);

Sheet consolidated_sheet(const Json& payload);
Sheet progress_sheet(const Json& payload);
Sheet responses_sheet(const Json& payload);

// ---- Figures the class reports share, sheet and document alike ---------------------------

// The five interpretation bands, lowest first, and the text of their tally rows.
struct Band {
    std::string_view key;
    std::string_view text;
};
inline constexpr std::array<Band, 5> BANDS = {{
    {"significant", "Suggest Significant Delay in Overall Development"},
    {"slight", "Suggest Slight Delay in Overall Development"},
    {"average", "Average Overall Development"},
    {"slightlyAdv", "Suggest Slightly Advanced Development"},
    {"highlyAdv", "Suggest Highly Advanced Development"},
}};
// The label of a band's tally row: "SD  —  Suggest Significant Delay in Overall Development".
std::string band_row_label(const Band& band);

// How many pupils fall in each band, per period, and how many were not assessed.
struct BandTally {
    std::vector<std::array<long long, BANDS.size()>> bands;  // per period, in BANDS order
    std::vector<long long> not_assessed;                      // per period
    explicit BandTally(std::size_t periods) : bands(periods), not_assessed(periods) {}
    // A blank key is not assessed; a key that is none of the five bands counts nowhere.
    void count(std::size_t period, const Json& key);
};

// A pupil's first period against the last: comparable when both are exact and carry a
// standard score.
struct Movement {
    bool comparable = false;
    printdocs::detail::Exact change;  // last standard - first standard, when comparable
    int direction = 0;                // the sign of the change
    std::string note;  // "moved out of delay", "moved into delay", "not comparable" or ""
};
// A standard score that is present but not a number is a bad value named by `first_label`
// or `last_label` ("EoSY standard score").
Movement compare_periods(const Json& first, const Json& last, const std::string& first_label,
                         const std::string& last_label);
// Last scaled score minus first when both domain scores are ok, else nothing. `first_field` and
// `last_field` name the scores in the sentence of a bad value ("BoSY GM").
std::optional<printdocs::detail::Exact> domain_change(const Json& first_score, const Json& last_score,
                                                      const std::string& first_field, const std::string& last_field);

struct MovementTally {
    long long improved = 0, unchanged = 0, declined = 0, moved_out = 0, moved_in = 0, not_comparable = 0;
    void count(const Movement& m);
    // The six rows of the movement table, label and count, in their order.
    std::array<std::pair<std::string_view, long long>, 6> rows() const;
};

// "Last, First M. (Label): note" for every note of every pupil, pupil by pupil and, within a
// pupil, period by period.
std::vector<std::string> note_lines(const Json& pupils, const Json& periods);

// ---- Document writer -------------------------------------------------------------------------

// The A4 page in twips, its margin on every side, and the text width of each orientation.
inline constexpr long long A4_W = 11906;
inline constexpr long long A4_H = 16838;
inline constexpr long long MARGIN = 720;
inline constexpr long long USABLE_PORTRAIT = A4_W - 2 * MARGIN;
inline constexpr long long USABLE_LANDSCAPE = A4_H - 2 * MARGIN;

// The styles part of every document ("word/styles.xml"), without a final line feed.
extern const std::string DOCX_STYLES;

// The text of a run, a paragraph or a cell. Only the empty text leaves a paragraph without a
// run: a payload value that is not text (null included) always gets one, in its text form.
struct DocText {
    std::string text;
    bool always_run = false;

    DocText() = default;
    DocText(std::string t) : text(std::move(t)) {}
    DocText(std::string_view t) : text(t) {}
    DocText(const char* t) : text(t) {}
    static DocText of(const Json& value);
};

// Paragraph properties: sizes in half-points, spacing in twips, colours as six hex digits.
struct ParaStyle {
    bool bold = false;
    bool italic = false;
    int size = 20;
    std::string_view align{};
    long long after = 0;
    long long before = 0;
    std::string_view color{};
    bool page_break = false;  // the paragraph begins a new page
};

// One table cell: centred, 9 point, one grid column, no shading unless it says otherwise.
struct DocCell {
    DocText t;
    int span = 1;
    std::string_view fill{};
    bool b = false;
    bool i = false;
    int sz = 18;
    std::string_view align = "center";
    std::string_view color{};
};
using DocRow = std::vector<DocCell>;
using Grid = std::vector<long long>;  // column widths in twips

std::string run(std::string_view text, bool bold = false, bool italic = false, int size = 20,
                std::string_view color = {});
std::string p(const DocText& text = {}, const ParaStyle& style = {});
void append_p(std::string& out, const DocText& text, const ParaStyle& style = {});
std::string tc(const DocCell& cell, long long width);
// Each cell takes the grid columns from where the previous one ended, as many as its span;
// one lying wholly past the grid takes the last column's width. The first `header_rows` rows
// repeat at the top of every page.
std::string tbl(const Grid& grid, const std::vector<DocRow>& rows, int header_rows = 1);
void append_tbl(std::string& out, const Grid& grid, const std::vector<DocRow>& rows, int header_rows = 1);
// Relative widths scaled to `total` twips: each truncated, the remainder added to the last.
Grid fit(const std::vector<double>& grid, long long total);
// The .docx package of a body with one A4 section.
std::string docx(std::string_view body, bool landscape = false);
// The same, taking over the body's buffer.
std::string docx_of(std::string&& body, bool landscape = false);

// ---- Word documents ---------------------------------------------------------------------------

std::string doc_header(const Json& payload, std::string_view title, std::string_view subtitle = {});
std::string doc_legend();
std::string doc_notes(const Json& pupils, const Json& periods);
std::string doc_signatures(const Json& payload);

std::string consolidated_doc(const Json& payload);
std::string progress_doc(const Json& payload);
std::string booklet_doc(const Json& payload);

}  // namespace officeexport::detail
