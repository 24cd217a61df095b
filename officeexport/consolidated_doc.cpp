// The class consolidated summary as a landscape Word document: one row per pupil with age,
// scaled scores, sum, standard score and band code for every period, the band legend, the
// band tally, the notes and the signatures.
#include <string>
#include <vector>

#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::kind_name;
using printdocs::detail::record_field;

namespace {

// The same header and total fills as the booklet, so both documents shade their tables alike.
constexpr std::string_view HEAD = "E8EEF7";
constexpr std::string_view TOTAL = "F1F4F9";

}  // namespace

// Each period takes D + 4 columns: age, one scaled score per domain, then sum, standard score and
// band code. For example, 5 domains and 3 periods give 2 + 3 × 9 = 29 columns. Rows are built per
// pupil while band counts accumulate in the tally.
std::string consolidated_doc(const Json& payload) {
    const Json& domains = printdocs::detail::list_field(payload, "domains", "domain list");
    const Json& pupils = printdocs::detail::list_field(payload, "pupils", "pupil list");
    const Json periods = printdocs::detail::periods(payload);
    const std::size_t D = domains.size();
    const std::size_t P = periods.size();

    // keys and codes run parallel to domains. A non-record domain throws here, outside the
    // per-pupil try, so it is not attributed to any pupil.
    std::vector<Json> keys;
    std::vector<std::string> codes;
    for (const Json& domain : domains) {
        if (!domain.is_object()) throw BadValue("domain list", "holds " + kind_name(domain) + ", not a record");
        keys.push_back(member(domain, "key"));
        codes.push_back(short_code(keys.back()));
    }
    std::vector<std::string> labels;
    for (const Json& period : periods) labels.push_back(label_text(period.at("label")));

    // Relative widths follow the column order: number, name, then per period age (30), D scores
    // (22 each), sum (28), standard (34) and interpretation (40).
    std::vector<double> relative = {22, 120};
    for (std::size_t k = 0; k < P; ++k) {
        relative.push_back(30);
        relative.insert(relative.end(), D, 22);
        relative.insert(relative.end(), {28, 34, 40});
    }
    const Grid grid = fit(relative, USABLE_LANDSCAPE);

    std::vector<DocRow> rows;
    rows.reserve(2 + pupils.size());
    DocRow head1 = {{.t = "No.", .fill = HEAD, .b = true}, {.t = "Name of Pupil", .fill = HEAD, .b = true}};
    // Blank shaded cells under "No." and "Name of Pupil" keep the second header row aligned with
    // the grid.
    DocRow head2 = {{.t = "", .fill = HEAD}, {.t = "", .fill = HEAD}};
    for (const std::string& label : labels) {
        head1.push_back({.t = label, .span = static_cast<int>(D + 4), .fill = HEAD, .b = true});
        head2.push_back({.t = "Age", .fill = HEAD, .b = true, .sz = 15});
        for (const std::string& code : codes) head2.push_back({.t = code, .fill = HEAD, .b = true, .sz = 15});
        for (const char* t : {"Sum", "Std", "Interp"}) head2.push_back({.t = t, .fill = HEAD, .b = true, .sz = 15});
    }
    rows.push_back(std::move(head1));
    rows.push_back(std::move(head2));

    // Counts per period, read below as tally.bands[k][b] and tally.not_assessed[k].
    BandTally tally(P);
    std::size_t n = 0;
    // n numbers the rows from 1. It also counts records that fail, so it always equals the pupil's
    // position in the payload.
    for (const Json& pupil : pupils) {
        ++n;
        try {
            if (!pupil.is_object()) throw BadValue("record", "is " + kind_name(pupil) + ", not a record");
            DocRow row;
            row.reserve(grid.size());
            row.push_back({.t = std::to_string(n), .sz = 15});
            row.push_back({.t = printdocs::detail::last_first(pupil), .sz = 16, .align = "left"});
            const Json& sums = record_field(pupil, "summaries", "summary table");
            for (std::size_t k = 0; k < P; ++k) {
                const std::string& label = labels[k];
                const Json& s = sub_record(sums, periods[k].at("key"), label + " summary");
                const Json& age = member(s, "ageLabel");
                row.push_back({.t = common::is_blank(age) ? std::string(DASH) : label_text(age), .sz = 15});
                const Json& scores = record_field(s, "domains", label + " domain scores");
                for (std::size_t d = 0; d < D; ++d) {
                    const std::string field = label + " " + codes[d];
                    const Json& score = sub_record(scores, keys[d], field + " score");
                    // The same rule as the booklet: an unmarked score shows a dash, and only an ok
                    // score without a scaled value is an error.
                    if (common::is_blank(member(score, "ok"))) {
                        row.push_back({.t = DASH, .sz = 15});
                        continue;
                    }
                    const Json& scaled = member(score, "scaled");
                    if (scaled.is_null()) throw BadValue(field + " scaled score", "is missing");
                    row.push_back({.t = label_text(scaled), .sz = 15});
                }
                const Json& sum = member(s, "sumScaled");
                row.push_back({.t = sum.is_null() ? std::string(DASH) : label_text(sum), .fill = TOTAL, .b = true, .sz = 15});
                std::string standard = std_text(s);
                row.push_back({.t = standard.empty() ? std::string(DASH) : std::move(standard), .fill = TOTAL, .b = true, .sz = 15});
                std::string code = printdocs::detail::band_code(s);
                row.push_back({.t = code.empty() ? std::string(DASH) : std::move(code), .sz = 15});
                // The interpretation record must be present. Its key is what the tally counts for
                // period k.
                tally.count(k, member(record_field(s, "interpretation", label + " interpretation"), "key"));
            }
            rows.push_back(std::move(row));
        } catch (const BadValue& error) {
            fail_for_pupil(error, pupil, n);
        }
    }

    // A 260-unit label column plus 50 per period, scaled to half the landscape width.
    std::vector<double> tally_relative = {260};
    tally_relative.insert(tally_relative.end(), P, 50);
    const Grid tally_grid = fit(tally_relative, USABLE_LANDSCAPE / 2);
    std::vector<DocRow> tally_rows;
    DocRow head = {{.t = "Interpretation", .fill = HEAD, .b = true, .align = "left"}};
    for (const std::string& label : labels) head.push_back({.t = label, .fill = HEAD, .b = true});
    tally_rows.push_back(std::move(head));
    // One row per entry of BANDS, followed by the not-assessed row and the total row.
    for (std::size_t b = 0; b < BANDS.size(); ++b) {
        DocRow row = {{.t = band_row_label(BANDS[b]), .sz = 16, .align = "left"}};
        for (std::size_t k = 0; k < P; ++k) row.push_back({.t = std::to_string(tally.bands[k][b]), .sz = 16});
        tally_rows.push_back(std::move(row));
    }
    DocRow missing = {{.t = "Not assessed / outside the table", .sz = 16, .align = "left"}};
    DocRow totals = {{.t = "Total pupils", .fill = TOTAL, .b = true, .align = "left"}};
    for (std::size_t k = 0; k < P; ++k) {
        missing.push_back({.t = std::to_string(tally.not_assessed[k]), .sz = 16});
        // The total is the number of payload pupils and is the same for every period.
        totals.push_back({.t = std::to_string(pupils.size()), .fill = TOTAL, .b = true});
    }
    tally_rows.push_back(std::move(missing));
    tally_rows.push_back(std::move(totals));

    // Assembly order: the header, the pupil table, the band legend, a spacer, the tally table, the
    // notes and the signatures.
    std::string out = doc_header(payload, "Class Consolidated Summary");
    append_tbl(out, grid, rows, 2);
    out += doc_legend();
    append_p(out, "", {.before = 120});
    append_tbl(out, tally_grid, tally_rows);
    out += doc_notes(pupils, periods);
    out += doc_signatures(payload);
    return out;
}

}  // namespace officeexport::detail
