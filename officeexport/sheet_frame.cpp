// The rows every report worksheet shares: the head (title, place, school and class lines, the
// draft warning) and the notes block at its foot.
#include <string>

#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::record_field;

namespace {

constexpr std::string_view DRAFT_WARNING =
    "DRAFT NORM TABLES - the scores below are placeholders, not the official DepEd conversion tables. "
    "Not for submission.";

}  // namespace

// Every head has the title row, 21 points high and merged over ncols; of the remaining head lines
// only the non-empty ones get a row, so a school with no region, division or district writes no
// place row. A non-blank draft member adds the warning row, and one empty row always closes the
// head.
void sheet_header(Sheet& sheet, const Json& payload, std::string_view title, int ncols) {
    const Json& school = record_field(payload, "school", "school header");
    const Json& section = record_field(payload, "section", "section");
    auto lines = header_lines(school, section, title);
    sheet.banner(lines[0], S_TITLE, ncols, 21LL);
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty()) sheet.banner(lines[i], S_SMALL, ncols);
    if (!common::is_blank(member(payload, "draft"))) sheet.banner(std::string(DRAFT_WARNING), S_NOTE, ncols);
    sheet.blank();
}

void notes_block(Sheet& sheet, const Json& pupils, const Json& periods, int ncols) {
    std::vector<std::string> notes = note_lines(pupils, periods);
    // With no notes nothing is written, not even the spacer row or the heading.
    if (notes.empty()) return;
    sheet.blank();
    sheet.banner("Notes on this assessment", S_BOLD, ncols);
    // Note rows merge over at most twelve columns: ncols 20 merges A to L, ncols 8 merges A to H.
    const int span = std::min(ncols, 12);
    for (std::string& text : notes) {
        std::vector<Cell> cells;
        cells.emplace_back(std::move(text), S_NOTE);
        int r = sheet.add(std::move(cells));
        sheet.merge(r, 1, r, span);
    }
}

}  // namespace officeexport::detail
