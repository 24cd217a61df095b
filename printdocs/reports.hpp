#pragma once
// Internal builders of the two class reports (the consolidated summary and the progress
// report): their frame, the band tally and the SVG charts. Shared by their .cpp files and tests.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"

namespace printdocs::detail {

// Pupil rows per landscape sheet, and at most on a report's last sheet, which also carries
// the figures or the band tally, and the signatures.
inline constexpr std::size_t ROWS_PER_LANDSCAPE_SHEET = 20;
inline constexpr std::size_t ROWS_ON_LAST_SHEET = 13;

// Heading block, signature line and code legend of a landscape report sheet.
std::string rep_header(const common::Json& school, const common::Json& section, const common::Json& title,
                       const common::Json& subtitle = "");
std::string rep_signatures(const common::Json& school);
const std::string& code_legend();

// Pupils per interpretation band and period.
std::string band_tally(const common::Json& pupils, const common::Json& periods);

// Chart constants.
inline constexpr double CHART_W = 72.0;
inline constexpr double CHART_H = 46.0;
inline constexpr std::string_view CHART_FONT = "'Segoe UI', system-ui, sans-serif";
extern const std::string_view SVG_HATCH;
inline constexpr std::array<std::string_view, 3> SERIES_PATTERN = {"ecdHatchA", "", "ecdHatchB"};
inline constexpr std::array<double, 12> COUNT_STEPS = {1, 2, 5, 10, 15, 20, 25, 50, 100, 200, 500, 1000};
inline constexpr std::array<double, 13> MEAN_STEPS = {0.5, 1, 1.5, 2, 3, 4, 5, 6, 8, 10, 12, 15, 20};
// Bar colour of a period key, or empty for a key outside the three.
std::string_view period_fill(std::string_view key);
// Column code of a domain key ("gm" -> "GM"), or empty for a key outside the seven.
std::string_view domain_code_of(std::string_view key);

// Chart primitives. Sizes are written plain (an int as digits, a float with its decimal).
std::string svg_open(double w = CHART_W, double h = CHART_H);
std::string svg_text(double x, double y, const common::Json& s, const common::Json& size = 2.5,
                     std::string_view anchor = "middle", std::string_view weight = "400", bool halo = false);
std::string svg_swatch(double x, double y, double w, double h, std::string_view fill, std::string_view pattern);
std::string chart_shell(const common::Json& title, const common::Json& note, const common::Json& inner);
std::string chart_empty(const common::Json& title, const common::Json& why);
double nice_top(double value, std::span<const double> steps = COUNT_STEPS);

// "Where the class sits" and "Where the class moved".
std::string band_shift_chart(const common::Json& pupils, const common::Json& periods);
std::string domain_move_chart(const common::Json& pupils, const common::Json& domains, const common::Json& periods);

// The number of rows on each sheet of a landscape report: sheets of 20, the last holding at
// most 13 (a longer last run is split in two halves, the first taking the odd row).
std::vector<std::size_t> last_sheet_capped_runs(std::size_t rows);

// Estimated heights on a landscape sheet, in mm (see class_report.cpp): a report's rows are
// cut into sheets as last_sheet_capped_runs does while every sheet holds its estimate; when
// one would not, sheets take fewer rows. `top` is what every sheet carries above and below its
// rows (heading, table head, legend); `last` what only the last sheet adds.
inline constexpr double LANDSCAPE_CONTENT_MM = 210 - 16;
inline constexpr double rep_across_mm() { return 297 - 20; }
double rep_header_mm(const common::Json& school, const common::Json& section, std::string_view title,
                     std::string_view subtitle);
double rep_signatures_mm(const common::Json& school);
double legend_mm();
// A table row whose cells hold these texts: {text, size in pt, box width in mm, bold}.
struct CellText {
    std::string text;
    double size_pt;
    double width_mm;
    bool bold;
};
double rep_row_mm(const std::vector<CellText>& cells);
// A table head row of `lines` lines of 7.5pt.
double rep_head_row_mm(int lines);
std::vector<std::size_t> fitted_runs(const std::vector<double>& rows, double top, double last);
// The runs of pupil rows that become the progress report's sheets.
common::Json progress_chunks(const common::Json& rows);

// Reading a pupil's records. A record one step down the chain by a JSON key: blank reads as
// an empty object, another kind than an object cannot be read.
const common::Json& sub_record(const common::Json& record, const common::Json& key, const char* what);
// A label or key as plain (unescaped) text.
std::string label_text(const common::Json& value);
void require_text(const common::Json& value, std::string_view name);
// The column heading of a domain: its two-letter code, else its own key (escaped).
std::string domain_heading(const common::Json& domain);
// The number under `key`, which must be there ("is missing", "is text, not a number").
const common::Json& required_number(const common::Json& record, std::string_view key, const std::string& field);
// The name of a period's scaled score of a domain in error sentences ("BoSY GM scaled score").
std::string scaled_field(const common::Json& period, const common::Json& domain_key);
// A pupil's band in a period: 0 to 4 for the five bands in their order, NO_BAND when the band
// key is blank, OTHER_BAND for any other key.
inline constexpr int NO_BAND = -1;
inline constexpr int OTHER_BAND = -2;
int band_index(const common::Json& pupil, const common::Json& period_key);
// Per period (in list order), the pupils in each of the five bands and those with a blank or
// another band key.
struct BandCounts {
    std::vector<std::array<long long, 5>> bands;
    std::vector<long long> no_band, other_band;
};
BandCounts count_bands(const common::Json& pupils, const common::Json& periods);

// Re-raises a value error found in one pupil's record as a sentence naming the pupil
// (its number in the class and, when it can be read, its name).
[[noreturn]] void fail_for_pupil(const BadValue& error, const common::Json& pupil, std::size_t number);
// A pupil's record, refusing any other kind than an object.
const common::Json& pupil_record(const common::Json& pupil);

}  // namespace printdocs::detail
