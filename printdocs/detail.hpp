#pragma once
// Internal sheet builders of the print component, shared by its .cpp files and its tests.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "printdocs/printdocs.hpp"

namespace printdocs::detail {

// One entry of a PeriodSums list, by reference: the period and the pupil's summary for it
// (never null: a blank summary points at an empty object).
struct PeriodSum {
    const common::Json* period;
    const common::Json* summary;
};
using SumRefs = std::vector<PeriodSum>;

const common::Json& empty_object();
const common::Json& empty_list();
// Member `key` of `record` read by a JSON key: text keys look up, any other key finds nothing.
const common::Json& member_at(const common::Json& record, const common::Json& key);
// A member that must be a record (blank reads as an empty object) or a list (blank: empty list).
const common::Json& record_field(const common::Json& record, std::string_view key, const std::string& field);
const common::Json& list_field(const common::Json& record, std::string_view key, const std::string& field);

SumRefs sum_refs(const common::Json& periods, const common::Json& summaries);

std::string verdict(const common::Json& summary);
void append_interp_table(std::string& out, const SumRefs& sums);
void append_caveats(std::string& out, const SumRefs& sums);
// The notes of a PeriodSums list in print order, and a notes block of some of them (a block
// that goes on from an earlier one says so in its title).
struct NoteRef {
    const common::Json* period;
    const common::Json* note;
};
std::vector<NoteRef> note_refs(const SumRefs& sums);
void append_notes(std::string& out, std::span<const NoteRef> notes, bool continued);

void append_cover(std::string& out, const common::Json& school, const common::Json& pupil, bool is_draft);
std::string cover(const common::Json& school, const common::Json& pupil, bool is_draft);

void append_profile(std::string& out, const common::Json& school, const common::Json& pupil,
                    const common::Json& domains, const common::Json& summaries, const common::Json& periods,
                    bool is_draft);
std::string profile(const common::Json& school, const common::Json& pupil, const common::Json& domains,
                    const common::Json& summaries, const common::Json& periods, bool is_draft);

void append_domain_table(std::string& out, const common::Json& pupil, const common::Json& domain,
                         const common::Json& periods);

// Estimated size of printed text, for packing sheets so that each prints on one page. A text is
// given as written into the HTML: escaped, a character reference standing for one character.
// Widths are those of DejaVu Sans, the widest face the stylesheet's font list may end on; lines
// break only at spaces and a word wider than its box counts the lines it would take if cut; a
// box is taken to hold 97% of its width. So an estimate never gives fewer lines than a browser
// lays out.
inline constexpr double MM_PER_PT = 25.4 / 72;
// The height of a line of text without a line height of its own: 1.2 em (DejaVu Sans: 1.164)
// and a pixel, as a browser rounds the ascent and the descent each to whole pixels.
inline constexpr double NORMAL_LINE = 1.2;
inline constexpr double ONE_PX_MM = 25.4 / 96;
inline constexpr double normal_line_mm(double size_pt) { return size_pt * MM_PER_PT * NORMAL_LINE + ONE_PX_MM; }
double text_width_mm(std::string_view text, double size_pt, bool bold = false, double spacing_em = 0);
// Lines of a text in a box `width_mm` wide; `indent_mm` of the first line is already taken.
int text_lines(std::string_view text, double size_pt, double width_mm, bool bold = false, double spacing_em = 0,
               double indent_mm = 0);

// Rows one checklist sheet holds for a number of periods, and rows a domain's table takes.
int checklist_capacity(std::size_t period_count);
std::size_t domain_need(const common::Json& domain);
// Checklist sheets are packed in fifths of a one-line item row; these are a domain's, items
// whose text wraps counted with their further lines (see checklist.cpp).
struct DomainFifths {
    long long frame;                 // heading row, total row and the gap under the table
    long long continued_frame;       // the same for a part that goes on from an earlier sheet
    std::vector<long long> items;    // one entry per item
};
DomainFifths domain_fifths(const common::Json& domain, const common::Json& periods);
// The checklist sheets of every pupil of a booklet: per sheet, the domains' items [first, end)
// it holds. A part that does not start a domain's items repeats its heading, marked continued.
struct ChecklistPiece {
    const common::Json* domain;
    std::size_t first, end;
};
using ChecklistPlan = std::vector<std::vector<ChecklistPiece>>;
ChecklistPlan plan_domain_pages(const common::Json& domains, const common::Json& periods);
void append_planned_pages(std::string& out, const ChecklistPlan& plan, const common::Json& school,
                          const common::Json& pupil, const common::Json& periods, bool is_draft);
void append_domain_pages(std::string& out, const common::Json& school, const common::Json& pupil,
                         const common::Json& domains, const common::Json& periods, bool is_draft);
std::string domain_pages(const common::Json& school, const common::Json& pupil, const common::Json& domains,
                         const common::Json& periods, bool is_draft);

// A payload number held without loss, for sums and differences: whole numbers (JSON integers,
// signed or unsigned 64-bit) as a 128-bit integer so nothing wraps; a number with a decimal
// point, or a result that involves one, as a double. The Office export works its reports'
// changes out with it too, so both forms of a report agree.
struct Exact {
    bool whole = true;
    __int128 i = 0;
    double f = 0;
};
// The number as it arrived; anything but a number is refused (ValueError).
Exact exact_of(const common::Json& number);
Exact operator+(const Exact& a, const Exact& b);
Exact operator-(const Exact& a, const Exact& b);
int sign_of(const Exact& v);
// The nearest double (ties to even).
double to_double(const Exact& v);
// Digits with a minus sign when whole, else the shortest form that reads back (with ".0").
std::string text_of(const Exact& v);
// The sum over a count, as a true division: a whole sum gives the correctly rounded quotient.
double mean_of(const Exact& sum, std::size_t count);

}  // namespace printdocs::detail
