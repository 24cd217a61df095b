#pragma once
// Printable documents: the standard pupil booklet, the class consolidated summary and the
// progress report as printable HTML, plus the stylesheet, escaping, cell, name and anchor
// helpers that the form layout model, the form renderer and the Office export share.
//
// Every function is pure and may run on any thread. Records are JSON values; an argument
// documented as a JSON object or a list refuses any other kind (null included) with a
// common::TypeError naming the argument. A value inside a record that cannot be printed fails
// with a common::ValueError carrying a sentence for the user.
#include <array>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace printdocs {

// The two print stylesheets, each one complete style element framed by line breaks. Their
// rules are an interface: the layout model derives block styles from PRINT_CSS. They are
// ready once the library is loaded (do not read them from another static initialiser).
extern const std::string PRINT_CSS;
extern const std::string LANDSCAPE_CSS;

// The standard DepEd-form booklet of every pupil of the payload: PRINT_CSS, the portrait page
// rule, a title comment and each pupil's cover, profile and checklist sheets. Every sheet
// prints on one page: checklist sheets are packed by the estimated height of their items (a
// domain taller than a page runs on over the next sheets), and notes that overfill the profile
// sheet go on over a sheet of their own.
std::string build_booklet(const common::Json& payload);

// Name of one pupil's booklet, without extension: "Last First - Section - VUV Checklist",
// characters a file name may not hold replaced by "_", at most 120 characters.
std::string file_name_for(const common::Json& pupil, const common::Json& section);

// The class reports, landscape sheets of up to 20 pupil rows each; the last sheet, which also
// carries the tally or the figures and the signatures, holds at most 13. Sheets take fewer
// rows when their estimated height would not fit the page (rows of wrapped text, long
// names in the signature line). Both fail with
// "There is no pupil to report on." without pupils; the consolidated summary also with
// "The checklist could not be read." without domains.
std::string build_consolidated(const common::Json& payload);
std::string build_progress(const common::Json& payload);

}  // namespace printdocs

namespace printdocs::detail {

// The twelve English month names; index 0 is January.
inline constexpr std::array<std::string_view, 12> MONTHS = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Interpretation band keys and their two-letter codes, lowest band first.
struct BandCodeEntry {
    std::string_view key;
    std::string_view code;
};
inline constexpr std::array<BandCodeEntry, 5> BAND_CODE = {{{"significant", "SD"},
                                                            {"slight", "SL"},
                                                            {"average", "AV"},
                                                            {"slightlyAdv", "SA"},
                                                            {"highlyAdv", "HA"}}};
// The code of a band key, or empty when the key is none of the five (matched exactly).
std::string_view band_code_of(std::string_view key);

// The period list used when a payload lists none: BoSY then EoSY.
const common::Json& default_periods();

// The Period records ({key, label}) to print, never empty.
common::Json periods(const common::Json& payload);

// HTML escape of the value's text form (null gives ""); & < > " ' are replaced.
std::string e(const common::Json& value);
std::string escape(std::string_view text);
void append_e(std::string& out, const common::Json& value);
void append_escaped(std::string& out, std::string_view text);

// Escaped text trimmed of white space, or `dash` (unescaped) when nothing is left.
std::string blank(const common::Json& value, std::string_view dash = "");
// Escaped text, or `dash` when the value is null or empty text.
std::string cell(const common::Json& value, std::string_view dash = "&mdash;");
// The standard-score cell of a PeriodSummary: its standardText, else its standard.
std::string std_cell(const common::Json& summary, std::string_view dash = "&mdash;");
// The address line of a sheet head: a br and the anchored address span, or the empty span.
std::string addr_line(const common::Json& school);
// The anchor slug of a key: lower case, characters outside letters, digits, "-", "." and
// "_" become "-", dashes at the ends removed, "x" when nothing is left.
std::string akey(const common::Json& value);
// An ISO date (YYYY-MM-DD) in words ("April 15, 2021"), else the escaped text as typed.
std::string long_date(const common::Json& value);
// Escaped "First Middle Last", or "&nbsp;" when the pupil has no name.
std::string full_name(const common::Json& pupil);
// Plain (not escaped) "Last, First M." for report rows.
std::string last_first(const common::Json& pupil);
// Two-letter code of a PeriodSummary's interpretation band, or empty text (also for a blank
// summary: null or an empty object).
std::string band_code(const common::Json& summary);

// A colour that may stand in a style attribute or element: #hex (3, 4, 6 or 8 digits), a CSS
// colour name, or rgb()/rgba()/hsl()/hsla() of plain numbers. Anything else could end the
// declaration or load something (url()), so it is refused.
bool is_colour(std::string_view value);

// The watermark of a sheet printed from draft norm tables (empty when not a draft).
std::string draft_mark(bool is_draft);
// The footer line of a sheet; `page_label` is plain text and is escaped here.
std::string foot(const common::Json& school, std::string_view page_label, bool is_draft);

// A value inside a record that cannot be printed. The message is a sentence on its own
// ("The first name is a number, not text."); the builders name the pupil around the field.
class BadValue : public common::ValueError {
public:
    BadValue(std::string field, std::string problem);
    const std::string& field() const { return field_; }
    const std::string& problem() const { return problem_; }

private:
    std::string field_;
    std::string problem_;
};

// The PeriodSums list of one pupil: for each period, the pair [period, summary], the summary
// being summaries[period.key] or an empty object when that is blank.
common::Json period_sums(const common::Json& periods, const common::Json& summaries);
// The interpretation table and the notes block of a PeriodSums list.
std::string interp_table(const common::Json& sums);
std::string caveats(const common::Json& sums);
// One checklist domain's table for one pupil, with anchors and tick cells.
std::string domain_table(const common::Json& pupil, const common::Json& domain, const common::Json& periods);

// The kind of a JSON value in words, for error sentences ("a list", "text", "null").
std::string kind_name(const common::Json& value);
// Refuses an argument that is not a JSON object / list with a TypeError naming it.
void require_object(const common::Json& value, std::string_view name);
void require_list(const common::Json& value, std::string_view name);

}  // namespace printdocs::detail
