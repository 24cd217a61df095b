#pragma once
// Internal pieces of the Office export, shared by its .cpp files and its tests: the XML text
// cleaner and the package writer, the worksheet builder and the workbook package, the report
// texts, and the builders of each worksheet.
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

// ---- Worksheet builder ------------------------------------------------------------------

// One cell's value: empty, a flag, a number or text.
using CellValue = std::variant<std::monostate, bool, long long, double, std::string>;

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
// Re-raises a bad value found in one pupil's record as a sentence naming the pupil.
[[noreturn]] void fail_for_pupil(const printdocs::detail::BadValue& error, const Json& pupil, std::size_t number);

// ---- Worksheets ------------------------------------------------------------------------------

void sheet_header(Sheet& sheet, const Json& payload, std::string_view title, int ncols);
void notes_block(Sheet& sheet, const Json& pupils, const Json& periods, int ncols);

Sheet consolidated_sheet(const Json& payload);
Sheet progress_sheet(const Json& payload);
Sheet responses_sheet(const Json& payload);

}  // namespace officeexport::detail
