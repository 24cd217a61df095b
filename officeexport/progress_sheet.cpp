// The progress worksheet: each pupil's standard score and band per period, the change between
// the first and the last period of the list, the change of each domain's scaled score, a note
// on movement into or out of the delay range, then the movement tally and the notes.
#include <string>
#include <vector>

#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::kind_name;
using printdocs::detail::record_field;

// The columns are No., Name, LRN, two per period, Change, one per domain, and Note. So ncols is 5
// + 2P + D. For P = 3 and D = 5 that gives 16.
Sheet progress_sheet(const Json& payload) {
    const Json& domains = printdocs::detail::list_field(payload, "domains", "domain list");
    const Json& pupils = printdocs::detail::list_field(payload, "pupils", "pupil list");
    const Json periods = printdocs::detail::periods(payload);
    const Json& first_period = periods.front();
    const Json& last_period = periods.back();
    const std::string first_label = label_text(first_period.at("label"));
    const std::string last_label = label_text(last_period.at("label"));
    const std::string range = first_label + " to " + last_label;
    const int D = static_cast<int>(domains.size());
    const int P = static_cast<int>(periods.size());
    const int ncols = 5 + 2 * P + D;

    std::vector<Json> keys;
    std::vector<std::string> codes;
    for (const Json& domain : domains) {
        if (!domain.is_object()) throw BadValue("domain list", "holds " + kind_name(domain) + ", not a record");
        keys.push_back(member(domain, "key"));
        codes.push_back(short_code(keys.back()));
    }

    // The widths list follows the same column order, so it must change together with ncols and the
    // row layout below.
    std::vector<Number> widths = {5LL, 30LL, 15LL};
    for (int p = 0; p < P; ++p) widths.insert(widths.end(), {10LL, 9LL});
    widths.push_back(11LL);
    widths.insert(widths.end(), static_cast<std::size_t>(D), 5LL);
    widths.push_back(22LL);
    Sheet sheet("Progress", std::move(widths));
    sheet_header(sheet, payload, range + " Progress Report", ncols);

    // Empty HEAD cells fill the places that the merges below cover. This keeps every header row as
    // wide as the body rows.
    std::vector<Cell> head1 = {Cell("No.", S_HEAD), Cell("Name of Pupil", S_HEAD), Cell("LRN", S_HEAD)};
    std::vector<Cell> head2(3, Cell("", S_HEAD));
    for (const Json& period : periods) {
        head1.push_back(Cell::of(period.at("label"), S_HEAD));
        head1.emplace_back("", S_HEAD);
        head2.insert(head2.end(), {Cell("Std", S_HEAD), Cell("Interp", S_HEAD)});
    }
    head1.emplace_back("Change in Standard", S_HEAD);
    head1.emplace_back("Change in scaled score, by domain", S_HEAD);
    if (D > 1) head1.insert(head1.end(), static_cast<std::size_t>(D - 1), Cell("", S_HEAD));
    head1.emplace_back("Note", S_HEAD);
    head2.emplace_back("", S_HEAD);
    for (const std::string& code : codes) head2.emplace_back(code, S_HEAD);
    head2.emplace_back("", S_HEAD);
    const int r = sheet.add(std::move(head1), 16LL);
    sheet.add(std::move(head2), 26LL);
    // c is the Change column. For P = 3 it is 10. Periods take columns 4 + 2p to 5 + 2p, so the
    // first period merges columns 4 and 5. No., Name, LRN, Change and Note each merge down across
    // both header rows. The domain heading merges across c + 1 to c + D, and Note ends at column
    // ncols.
    const int c = 4 + 2 * P;
    for (int k = 1; k <= 3; ++k) sheet.merge(r, k, r + 1, k);
    for (int p = 0; p < P; ++p) sheet.merge(r, 4 + 2 * p, r, 5 + 2 * p);
    sheet.merge(r, c, r + 1, c);
    sheet.merge(r, c + 1, r, c + D);
    sheet.merge(r, c + D + 1, r + 1, c + D + 1);
    sheet.freeze = std::make_pair(r + 1, 2);

    MovementTally tally;
    std::size_t n = 0;
    for (const Json& pupil : pupils) {
        ++n;
        try {
            if (!pupil.is_object()) throw BadValue("record", "is " + kind_name(pupil) + ", not a record");
            const Json& sums = record_field(pupil, "summaries", "summary table");
            const Json& first = sub_record(sums, first_period.at("key"), first_label + " summary");
            const Json& last = sub_record(sums, last_period.at("key"), last_label + " summary");
            Movement movement = compare_periods(first, last, first_label, last_label);
            tally.count(movement);

            std::vector<Cell> row;
            row.reserve(static_cast<std::size_t>(ncols));
            // The No. column is the pupil's position in the list. A non-record pupil is refused
            // through fail_for_pupil rather than skipped.
            row.emplace_back(static_cast<long long>(n), S_CELL);
            row.emplace_back(printdocs::detail::last_first(pupil), S_TEXT);
            const Json& lrn = member(pupil, "lrn");
            row.push_back(common::is_blank(lrn) ? Cell::empty(S_CELL) : Cell::of(lrn, S_CELL));
            for (const Json& period : periods) {
                const Json& s = sub_record(sums, period.at("key"), label_text(period.at("label")) + " summary");
                // std_value is written through Cell::of, so standard scores stay numbers in the
                // sheet rather than text.
                row.push_back(Cell::of(std_value(s), S_CELL));
                std::string code = printdocs::detail::band_code(s);
                row.emplace_back(code.empty() ? std::string(DASH) : std::move(code), S_CELL);
            }
            // The change goes in as a number, shaded. A pupil who is not comparable gets DASH
            // instead.
            row.push_back(movement.comparable ? Cell::of(movement.change, S_SHADED) : Cell(DASH, S_SHADED));
            const Json& first_scores = record_field(first, "domains", first_label + " domain scores");
            const Json& last_scores = record_field(last, "domains", last_label + " domain scores");
            for (int d = 0; d < D; ++d) {
                const Json& key = keys[static_cast<std::size_t>(d)];
                const std::string& code = codes[static_cast<std::size_t>(d)];
                const Json& a = sub_record(first_scores, key, first_label + " " + code + " score");
                const Json& b = sub_record(last_scores, key, last_label + " " + code + " score");
                auto change = domain_change(a, b, first_label + " " + code, last_label + " " + code);
                // A domain change missing because either "ok" is blank shows as DASH. Otherwise it
                // is written as a number.
                row.push_back(change ? Cell::of(*change, S_CELL) : Cell(DASH, S_CELL));
            }
            row.emplace_back(std::move(movement.note), S_TEXT);
            sheet.add(std::move(row));
        } catch (const BadValue& error) {
            fail_for_pupil(error, pupil, n);
        }
    }

    sheet.blank();
    // Each movement row puts its text in column 1 with four empty cells of the same style, merges
    // columns 1 to 5, and puts its value in column 6.
    auto movement_row = [&](std::string text, int style, Cell value) {
        std::vector<Cell> row;
        row.emplace_back(std::move(text), style);
        row.insert(row.end(), 4, Cell("", style));
        row.push_back(std::move(value));
        int t = sheet.add(std::move(row));
        sheet.merge(t, 1, t, 5);
    };
    movement_row("Movement, " + range, S_HEAD, Cell("Pupils", S_HEAD));
    for (const auto& [label, count] : tally.rows()) movement_row(std::string(label), S_TEXT, Cell(count, S_CELL));
    // The total is the length of the pupil list.
    movement_row("Total pupils", S_TOTALL, Cell(static_cast<long long>(pupils.size()), S_TOTALC));

    notes_block(sheet, pupils, periods, ncols);
    return sheet;
}

}  // namespace officeexport::detail
