// The class consolidated summary worksheet: one row per pupil with age, scaled scores, sum,
// standard score and interpretation for every period, then the band tally and the notes.
#include <array>
#include <string>
#include <vector>

#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::kind_name;
using printdocs::detail::record_field;

// Each pupil becomes one row, and that row is added only after every period has been read without
// a bad value. Pupil errors are re-raised with the pupil's name and number, so the first bad
// record ends the whole sheet.
Sheet consolidated_sheet(const Json& payload) {
    const Json& domains = printdocs::detail::list_field(payload, "domains", "domain list");
    const Json& pupils = printdocs::detail::list_field(payload, "pupils", "pupil list");
    const Json periods = printdocs::detail::periods(payload);
    const int D = static_cast<int>(domains.size());
    const int P = static_cast<int>(periods.size());
    // Each period's block is Age, one column per domain, then Sum, Std and Interpretation. With 7
    // domains and 3 periods, span is 11 and ncols is 4 + 33 = 37.
    const int span = D + 4;
    const int ncols = 4 + P * span;

    std::vector<Json> keys;
    std::vector<std::string> codes;
    // Domain keys and codes are read once so every pupil row can index them. A domain that is not
    // a record throws outside the per-pupil catch, so it fails the sheet without naming a pupil.
    for (const Json& domain : domains) {
        if (!domain.is_object()) throw BadValue("domain list", "holds " + kind_name(domain) + ", not a record");
        keys.push_back(member(domain, "key"));
        codes.push_back(short_code(keys.back()));
    }
    std::vector<std::string> labels;
    // Period labels are kept as text for the error field names built below, such as "BoSY GM
    // score".
    for (const Json& period : periods) labels.push_back(label_text(period.at("label")));

    // The four fixed columns are No., Name, LRN and Sex. Each period then pushes widths in its
    // block's order: 9 for Age, 5 per domain, then 7, 10 and 34.
    std::vector<Number> widths = {5LL, 30LL, 15LL, 6LL};
    for (int p = 0; p < P; ++p) {
        widths.push_back(9LL);
        widths.insert(widths.end(), static_cast<std::size_t>(D), 5LL);
        widths.insert(widths.end(), {7LL, 10LL, 34LL});
    }
    Sheet sheet("Consolidated", std::move(widths));
    // The report head takes the first rows, so `r` below is the row after it, not row 1.
    sheet_header(sheet, payload, "Class Consolidated Summary", ncols);

    std::vector<Cell> head1 = {Cell("No.", S_HEAD), Cell("Name of Pupil", S_HEAD), Cell("LRN", S_HEAD),
                               Cell("Sex", S_HEAD)};
    std::vector<Cell> head2(4, Cell("", S_HEAD));
    for (const Json& period : periods) {
        head1.push_back(Cell::of(period.at("label"), S_HEAD));
        // The period label goes in the first cell of its block, followed by D + 3 blank cells, so
        // the top header row has exactly `span` cells per period for the merge.
        head1.insert(head1.end(), static_cast<std::size_t>(D + 3), Cell("", S_HEAD));
        head2.emplace_back("Age", S_HEAD);
        for (const std::string& code : codes) head2.emplace_back(code, S_HEAD);
        head2.insert(head2.end(), {Cell("Sum", S_HEAD), Cell("Std", S_HEAD), Cell("Interpretation", S_HEAD)});
    }
    const int r = sheet.add(std::move(head1), 16LL);
    sheet.add(std::move(head2), 28LL);
    // No., Name, LRN and Sex are merged down both header rows. Each period label is merged across
    // its block: with span 11, the first period covers columns 5–15 and the second covers 16–26.
    for (int c = 1; c <= 4; ++c) sheet.merge(r, c, r + 1, c);
    for (int p = 0, c = 5; p < P; ++p, c += span) sheet.merge(r, c, r, c + span - 1);
    // Rows are counted from 1, so freezing r + 1 rows keeps the report head and both header rows
    // in view. Freezing 2 columns keeps No. and Name visible.
    sheet.freeze = std::make_pair(r + 1, 2);

    BandTally tally(static_cast<std::size_t>(P));
    std::size_t n = 0;
    for (const Json& pupil : pupils) {
        // `n` is the pupil's 1-based position in the list, used both in the No. column and in the
        // error sentence.
        ++n;
        try {
            if (!pupil.is_object()) throw BadValue("record", "is " + kind_name(pupil) + ", not a record");
            std::vector<Cell> row;
            row.reserve(static_cast<std::size_t>(ncols));
            row.emplace_back(static_cast<long long>(n), S_CELL);
            row.emplace_back(printdocs::detail::last_first(pupil), S_TEXT);
            for (const char* key : {"lrn", "sex"}) {
                const Json& v = member(pupil, key);
                row.push_back(common::is_blank(v) ? Cell::empty(S_CELL) : Cell::of(v, S_CELL));
            }
            const Json& sums = record_field(pupil, "summaries", "summary table");
            for (int p = 0; p < P; ++p) {
                const std::string& label = labels[static_cast<std::size_t>(p)];
                // A blank period entry reads as an empty record here, so the cells below take
                // their missing-value forms.
                const Json& s = sub_record(sums, periods[static_cast<std::size_t>(p)].at("key"), label + " summary");
                const Json& age = member(s, "ageLabel");
                row.push_back(common::is_blank(age) ? Cell(DASH, S_CELL) : Cell::of(age, S_CELL));
                const Json& scores = record_field(s, "domains", label + " domain scores");
                for (int d = 0; d < D; ++d) {
                    const std::string field = label + " " + codes[static_cast<std::size_t>(d)];
                    const Json& score = sub_record(scores, keys[static_cast<std::size_t>(d)], field + " score");
                    // A domain score with a blank "ok" shows the dash. One marked ok must carry a
                    // scaled score, or the whole pupil is a bad value.
                    if (common::is_blank(member(score, "ok"))) {
                        row.emplace_back(DASH, S_CELL);
                        continue;
                    }
                    const Json& scaled = member(score, "scaled");
                    if (scaled.is_null()) throw BadValue(field + " scaled score", "is missing");
                    row.push_back(Cell::of(scaled, S_CELL));
                }
                const Json& sum = member(s, "sumScaled");
                // Sum and Std are shaded. A null sum shows the dash, and std_value supplies its
                // own dash.
                row.push_back(sum.is_null() ? Cell(DASH, S_SHADED) : Cell::of(sum, S_SHADED));
                row.push_back(Cell::of(std_value(s), S_SHADED));
                std::string interp = interp_label(s);
                row.emplace_back(interp.empty() ? std::string(DASH) : std::move(interp), S_TEXT);

                // Counting happens as each period is read. A blank interpretation key counts as
                // not assessed, and an unknown key counts in no band.
                tally.count(static_cast<std::size_t>(p),
                            member(record_field(s, "interpretation", label + " interpretation"), "key"));
            }
            sheet.add(std::move(row));
        } catch (const BadValue& error) {
            fail_for_pupil(error, pupil, n);
        }
    }

    sheet.blank();
    // Puts the label in column A, with three blank cells in the same style so the merge over
    // columns 1–4 looks uniform. The values then fill columns 5 onward, one per period rather than
    // one per period block.
    auto tally_row = [&](Cell label, std::vector<Cell> values) {
        std::vector<Cell> row;
        const int style = label.style;
        row.push_back(std::move(label));
        row.insert(row.end(), 3, Cell("", style));
        for (Cell& v : values) row.push_back(std::move(v));
        int t = sheet.add(std::move(row));
        sheet.merge(t, 1, t, 4);
    };
    std::vector<Cell> heads;
    for (const Json& period : periods) heads.push_back(Cell::of(period.at("label"), S_HEAD));
    tally_row(Cell("How many pupils fall in each band", S_HEAD), std::move(heads));
    // One row per band, lowest band first, with that band's count for each period.
    for (std::size_t b = 0; b < BANDS.size(); ++b) {
        std::vector<Cell> counts;
        for (int p = 0; p < P; ++p) counts.emplace_back(tally.bands[static_cast<std::size_t>(p)][b], S_CELL);
        tally_row(Cell(band_row_label(BANDS[b]), S_TEXT), std::move(counts));
    }
    std::vector<Cell> missing, totals;
    for (int p = 0; p < P; ++p) {
        missing.emplace_back(tally.not_assessed[static_cast<std::size_t>(p)], S_CELL);
        // The total is the full pupil count for every period. Bands plus not assessed can fall
        // short of it when a pupil's key names no band.
        totals.emplace_back(static_cast<long long>(pupils.size()), S_TOTALC);
    }
    tally_row(Cell("Not assessed / outside the table", S_TEXT), std::move(missing));
    tally_row(Cell("Total pupils", S_TOTALL), std::move(totals));

    // The notes come after the tally, under the same column count.
    notes_block(sheet, pupils, periods, ncols);
    return sheet;
}

}  // namespace officeexport::detail
