// The progress report as a landscape Word document: each pupil's standard score and band per
// period, the change between the first and the last period of the list, the change of each
// domain's scaled score and the movement note; then the legend, the movement table, the notes
// and the signatures.
#include <string>
#include <vector>

#include "common/numbers.hpp"
#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::Exact;
using printdocs::detail::kind_name;
using printdocs::detail::record_field;
using printdocs::detail::sign_of;
using printdocs::detail::text_of;

namespace {

// HEAD fills the header cells and the movement table's heading row. TOTAL fills the change column
// and the total row.
constexpr std::string_view HEAD = "E8EEF7";
constexpr std::string_view TOTAL = "F1F4F9";

// "%d" of a number: a float is truncated toward zero.
std::string whole(const Exact& n) { return n.whole ? text_of(n) : common::trunc_digits(n.f); }

// A rise reads "▲ +N". A fall reads "▼" followed by the number, which already carries its minus
// sign, so -4 gives "▼ -4". Zero reads "no change", and a missing comparison reads DASH. Floats
// are truncated by whole, so 2.7 shows as "+2".
std::string change_text(const Movement& m) {
    if (!m.comparable) return std::string(DASH);
    if (m.direction > 0) return "\u25b2 +" + whole(m.change);
    if (m.direction < 0) return "\u25bc " + whole(m.change);
    return "no change";
}

// Only a positive change passes through whole and gets a leading "+". Zero and negative changes go
// through text_of without truncation.
std::string domain_change_text(const std::optional<Exact>& change) {
    if (!change) return std::string(DASH);
    return sign_of(*change) > 0 ? "+" + whole(*change) : text_of(*change);
}

}  // namespace

// periods() is used with front() and back(), so it must hold at least one period. With a single
// period, first and last are the same record, and every comparable pupil shows "no change".
std::string progress_doc(const Json& payload) {
    const Json& domains = printdocs::detail::list_field(payload, "domains", "domain list");
    const Json& pupils = printdocs::detail::list_field(payload, "pupils", "pupil list");
    const Json periods = printdocs::detail::periods(payload);
    const Json& first_period = periods.front();
    const Json& last_period = periods.back();
    const std::string first_label = label_text(first_period.at("label"));
    const std::string last_label = label_text(last_period.at("label"));
    const std::string range = first_label + " to " + last_label;
    const std::size_t D = domains.size();
    const std::size_t P = periods.size();

    std::vector<Json> keys;
    std::vector<std::string> codes;
    for (const Json& domain : domains) {
        // Each domain must be a record. Its key is kept to look up scores, and its short code is
        // kept for the header cells and for field names in error messages.
        if (!domain.is_object()) throw BadValue("domain list", "holds " + kind_name(domain) + ", not a record");
        keys.push_back(member(domain, "key"));
        codes.push_back(short_code(keys.back()));
    }
    std::vector<std::string> labels;
    for (const Json& period : periods) labels.push_back(label_text(period.at("label")));

    // The relative widths run: No. 22, name 120, 34 and 28 for each period, change 42, 22 per
    // domain, note 60. fit scales them to the usable landscape width. For P = 3 and D = 5 that
    // makes 14 columns. Every body row must produce exactly this many cells.
    std::vector<double> relative = {22, 120};
    for (std::size_t k = 0; k < P; ++k) relative.insert(relative.end(), {34, 28});
    relative.push_back(42);
    relative.insert(relative.end(), D, 22);
    relative.push_back(60);
    const Grid grid = fit(relative, USABLE_LANDSCAPE);

    std::vector<DocRow> rows;
    rows.reserve(2 + pupils.size());
    // In the first header row, each period label spans its Std and Interp columns, and the domain
    // heading spans all D domain columns. The second row puts blank HEAD cells under No., Name,
    // the change column and Note, so the two rows line up.
    const DocCell blank = {.t = "", .fill = HEAD};
    DocRow head1 = {{.t = "No.", .fill = HEAD, .b = true}, {.t = "Name of Pupil", .fill = HEAD, .b = true}};
    DocRow head2 = {blank, blank};
    for (const std::string& label : labels) {
        head1.push_back({.t = label, .span = 2, .fill = HEAD, .b = true});
        head2.push_back({.t = "Std", .fill = HEAD, .b = true, .sz = 15});
        head2.push_back({.t = "Interp", .fill = HEAD, .b = true, .sz = 15});
    }
    head1.push_back({.t = "Change in Standard", .fill = HEAD, .b = true, .sz = 15});
    head1.push_back({.t = "Change in scaled score, by domain", .span = static_cast<int>(D), .fill = HEAD, .b = true, .sz = 15});
    head1.push_back({.t = "Note", .fill = HEAD, .b = true, .sz = 15});
    head2.push_back(blank);
    for (const std::string& code : codes) head2.push_back({.t = code, .fill = HEAD, .b = true, .sz = 15});
    head2.push_back(blank);
    rows.push_back(std::move(head1));
    rows.push_back(std::move(head2));

    MovementTally tally;
    std::size_t n = 0;
    // Each pupil's first and last summaries are compared, then the row is built from left to
    // right. It follows the column order of the grid, and a BadValue from any lookup goes to
    // fail_for_pupil with the pupil's position.
    for (const Json& pupil : pupils) {
        ++n;
        try {
            if (!pupil.is_object()) throw BadValue("record", "is " + kind_name(pupil) + ", not a record");
            const Json& sums = record_field(pupil, "summaries", "summary table");
            const Json& first = sub_record(sums, first_period.at("key"), first_label + " summary");
            const Json& last = sub_record(sums, last_period.at("key"), last_label + " summary");
            Movement movement = compare_periods(first, last, first_label, last_label);
            tally.count(movement);

            DocRow row;
            row.reserve(grid.size());
            row.push_back({.t = std::to_string(n), .sz = 15});
            row.push_back({.t = printdocs::detail::last_first(pupil), .sz = 16, .align = "left"});
            for (std::size_t k = 0; k < P; ++k) {
                const Json& s = sub_record(sums, periods[k].at("key"), labels[k] + " summary");
                // An empty standard-score text or band code is shown as DASH, so no cell is left
                // empty.
                std::string standard = std_text(s);
                row.push_back({.t = standard.empty() ? std::string(DASH) : std::move(standard), .sz = 15});
                std::string code = printdocs::detail::band_code(s);
                row.push_back({.t = code.empty() ? std::string(DASH) : std::move(code), .sz = 15});
            }
            row.push_back({.t = change_text(movement), .fill = TOTAL, .b = true, .sz = 15});
            // Domain changes are computed for every pupil, comparable or not. They depend only on
            // each domain score's own "ok" flag.
            const Json& first_scores = record_field(first, "domains", first_label + " domain scores");
            const Json& last_scores = record_field(last, "domains", last_label + " domain scores");
            for (std::size_t d = 0; d < D; ++d) {
                const Json& a = sub_record(first_scores, keys[d], first_label + " " + codes[d] + " score");
                const Json& b = sub_record(last_scores, keys[d], last_label + " " + codes[d] + " score");
                auto change = domain_change(a, b, first_label + " " + codes[d], last_label + " " + codes[d]);
                row.push_back({.t = domain_change_text(change), .sz = 15});
            }
            row.push_back({.t = std::move(movement.note), .sz = 15});
            rows.push_back(std::move(row));
        } catch (const BadValue& error) {
            fail_for_pupil(error, pupil, n);
        }
    }

    // The movement table has a heading row, the six tally rows, and a total. The total is the full
    // length of the pupil list, not a sum of the tally.
    std::vector<DocRow> movement_rows;
    movement_rows.push_back({{.t = "Movement, " + range, .fill = HEAD, .b = true, .align = "left"},
                             {.t = "Pupils", .fill = HEAD, .b = true}});
    for (const auto& [label, count] : tally.rows())
        movement_rows.push_back({{.t = label, .sz = 16, .align = "left"}, {.t = std::to_string(count), .sz = 16}});
    movement_rows.push_back({{.t = "Total pupils", .fill = TOTAL, .b = true, .align = "left"},
                             {.t = std::to_string(pupils.size()), .fill = TOTAL, .b = true}});

    // The parts are appended in reading order: header, main table, legend, a spacer paragraph, the
    // movement table at half the usable width in a 260:50 ratio, the notes, then the signatures.
    std::string out = doc_header(payload, range + " Progress Report");
    append_tbl(out, grid, rows, 2);
    out += doc_legend();
    append_p(out, "", {.before = 120});
    append_tbl(out, fit({260, 50}, USABLE_LANDSCAPE / 2), movement_rows);
    out += doc_notes(pupils, periods);
    out += doc_signatures(payload);
    return out;
}

}  // namespace officeexport::detail
