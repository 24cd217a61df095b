// The progress report: how every pupil moved from the first to the last period, with the
// movement tally, the two charts and the rows cut across landscape sheets.
#include <string>
#include <vector>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"
#include "printdocs/reports.hpp"

namespace printdocs::detail {

// Returns the row count of each sheet in order. Full sheets take 20 rows; a last run over 13 is
// split in two, the first half taking the odd row. For 38 rows the loop gives {20, 18} and the
// split makes {20, 9, 9}; 35 rows give {20, 8, 7}. For 17 rows it gives {17}, then {9, 8}. For 0
// rows it returns {0}, so there is still one empty sheet.
std::vector<std::size_t> last_sheet_capped_runs(std::size_t rows) {
    if (rows <= ROWS_ON_LAST_SHEET) return {rows};
    std::vector<std::size_t> runs;
    for (std::size_t i = 0; i < rows; i += ROWS_PER_LANDSCAPE_SHEET)
        runs.push_back(std::min(ROWS_PER_LANDSCAPE_SHEET, rows - i));
    // The last sheet also carries the figures or the tally: split a long last run in two.
    if (std::size_t last = runs.back(); last > ROWS_ON_LAST_SHEET) {
        // Rounding up here and down on the next line keeps the two halves summing to the old last
        // run.
        runs.back() = (last + 1) / 2;
        runs.push_back(last / 2);
    }
    return runs;
}

// Cuts the JSON array of rows into one array per run, in order. The runs sum to rows.size(), so
// the iterator stops exactly at end(). An empty list yields a single empty chunk.
common::Json progress_chunks(const common::Json& rows) {
    require_list(rows, "rows");
    common::Json runs = common::Json::array();
    auto it = rows.begin();
    for (std::size_t size : last_sheet_capped_runs(rows.size())) {
        runs.push_back(common::Json(it, it + static_cast<std::ptrdiff_t>(size)));
        it += static_cast<std::ptrdiff_t>(size);
    }
    return runs;
}

}  // namespace printdocs::detail

namespace printdocs {

namespace {

using common::Json;
using common::member;
using namespace detail;

// b - a, exact when both are whole (any two JSON integers), else a float that prints with a
// decimal point.
Exact difference(const Json& b, const Json& a) { return exact_of(b) - exact_of(a); }

// Only the string keys "significant" and "slight" count as delayed. A null, blank or non-string
// key counts as not delayed, so a missing first interpretation followed by a delayed one is
// tallied as moving in.
bool delayed(const Json& key) {
    return key.is_string() && (key.get_ref<const std::string&>() == "significant" ||
                               key.get_ref<const std::string&>() == "slight");
}

// One set of counters per report. Each built row adds exactly one to improved, same, declined or
// incomparable, and at most one to moved_out or moved_in, and only when comparable.
struct Counters {
    long long improved = 0, same = 0, declined = 0, moved_out = 0, moved_in = 0, incomparable = 0;
};

// The pupil's row; `height` gets its estimate. A cell's text has its column's width (Std 12mm,
// change 16mm, note 22mm, a domain 9mm, 7.5mm with three or more periods), widened as the
// table spreads its columns over the sheet, less 1mm of padding on each side.
std::string pupil_row(const Json& pupil, std::size_t n, const Json& periods, const Json& domains,
                      Counters& c, double& height) {
    std::vector<CellText> texts;
    // Must match the `wide` test in build_progress, which draws the head with the same widths.
    const bool wide = periods.size() < 3;
    // Sums the nominal column widths: number 7, name 44 or 38, 22 per period (Std 12 plus Interp
    // 10), change 16, the domains and the note 22. With two periods and seven domains that is
    // 7+44+44+16+63+22 = 196mm.
    const double columns = 7 + (wide ? 44 : 38) + 22 * static_cast<double>(periods.size()) + 16 +
                           (wide ? 9 : 7.5) * static_cast<double>(domains.size()) + 22;
    // Over 277mm across, that 196mm gives a scale of about 1.413, so box(12) is about 14.96mm. The
    // max keeps columns from ever shrinking below their nominal widths.
    const double scale = std::max(1.0, rep_across_mm() / columns);
    auto box = [scale](double mm) { return mm * scale - 2; };
    const double dom_box = box(wide ? 9 : 7.5);
    const Json& first_period = periods.front();
    const Json& last_period = periods.back();
    const Json& sums = record_field(pupil_record(pupil), "summaries", "summaries");
    const Json& first = sub_record(sums, first_period.at("key"), "period summary");
    const Json& last = sub_record(sums, last_period.at("key"), "period summary");
    // The score change and delay movement need both periods flagged exact and both standard scores
    // present. Otherwise the pupil counts as not comparable, but the domain cells below are still
    // filled from their own flags.
    const bool comparable = !common::is_blank(member(first, "exact")) && !common::is_blank(member(last, "exact")) &&
                            !member(first, "standard").is_null() && !member(last, "standard").is_null();
    std::string arrow, note;
    if (comparable) {
        // A failed read here ends the row; build_progress turns a BadValue into a sentence naming
        // the pupil.
        const Json& a = required_number(first, "standard", label_text(first_period.at("label")) + " standard score");
        const Json& b = required_number(last, "standard", label_text(last_period.at("label")) + " standard score");
        const Exact delta = difference(b, a);
        // &#9650; and &#9660; are the up and down triangles. A first score of 85 and a last of 92
        // give delta 7, "&#9650; +7" and one more improved pupil.
        if (sign_of(delta) > 0) {
            ++c.improved;
            arrow = "&#9650; +" + text_of(delta);
        } else if (sign_of(delta) < 0) {
            ++c.declined;
            arrow = "&#9660; " + text_of(delta);
        } else {
            ++c.same;
            arrow = "no change";
        }
        const Json& from = member(record_field(first, "interpretation", "interpretation"), "key");
        const Json& to = member(record_field(last, "interpretation", "interpretation"), "key");
        // A note appears only when the delay state changes. Staying delayed, or staying out of
        // delay, leaves the note empty.
        if (delayed(from) && !delayed(to)) {
            ++c.moved_out;
            note = "moved out of delay";
        } else if (!delayed(from) && delayed(to)) {
            ++c.moved_in;
            note = "moved into delay";
        }
    } else {
        ++c.incomparable;
        arrow = "&mdash;";
        note = "not comparable";
    }

    std::string out;
    out.reserve(300 + periods.size() * 60 + domains.size() * 20);
    out += "<tr><td class=\"no\">" + std::to_string(n) + "</td><td class=\"nm\">";
    std::string name = escape(last_first(pupil));
    // A blank name becomes a non-breaking space so the cell is not empty.
    out += name.empty() ? std::string("&nbsp;") : name;
    out += "</td>";
    // Each period writes two cells, the standard score and its band code (an em dash when there is
    // none). Only the standard text goes into `texts` for the height estimate.
    for (const Json& period : periods) {
        const Json& s = sub_record(sums, period.at("key"), "period summary");
        std::string code = band_code(s);
        const std::string standard = std_cell(s);
        texts.push_back({standard, 7, box(12), true});
        out += "<td class=\"std qual\">" + standard + "</td><td class=\"qual\">" +
               (code.empty() ? std::string("&mdash;") : code) + "</td>";
    }
    texts.push_back({arrow, 8, box(16), true});
    // The note is measured and written in the same escaped form, so the estimate sees the text
    // that prints.
    texts.push_back({escape(note), 7, box(22), false});
    out += "<td class=\"sum\">" + arrow + "</td>";
    const Json& first_scores = record_field(first, "domains", "domain scores");
    const Json& last_scores = record_field(last, "domains", "domain scores");
    for (const Json& domain : domains) {
        const Json& key = member(domain, "key");
        const Json& a = sub_record(first_scores, key, "domain score");
        const Json& b = sub_record(last_scores, key, "domain score");
        // A domain change is shown only when both periods flag that domain's score ok. Otherwise
        // the cell is an em dash and is left out of the height estimate.
        if (!common::is_blank(member(a, "ok")) && !common::is_blank(member(b, "ok"))) {
            const Exact change = difference(required_number(b, "scaled", scaled_field(last_period, key)),
                                            required_number(a, "scaled", scaled_field(first_period, key)));
            // Only a positive change gets a "+"; a zero change prints with no sign.
            const std::string text = std::string(sign_of(change) > 0 ? "+" : "") + text_of(change);
            texts.push_back({text, 8, dom_box, false});
            out += "<td>" + text + "</td>";
        } else {
            out += "<td>&mdash;</td>";
        }
    }
    out += "<td class=\"qual\">" + escape(note) + "</td></tr>";
    height = rep_row_mm(texts);
    return out;
}

// The last sheet's figures: the movement tally beside the two charts, whichever is taller.
double figures_mm(const Json& periods, const std::string& move_label) {
    // One tally row: an 8.5pt line, 2mm of padding and a rule line.
    const double row = normal_line_mm(8.5) + 2 + 0.6 * ONE_PX_MM;
    // The title may wrap within 90mm. Seven rows follow it: the six counts and the total.
    const double tally = 4 + (text_lines("Movement, " + escape(move_label), 8.5, 90, true) + 7) * row;
    // A chart: its margin, the title, the note in 7pt over its 72mm, a 1mm gap and the drawing.
    std::string sits = "Pupils, by interpretation. Not assessed:";
    // Each period is sized with a five-digit count, so the note's estimate covers any count up to
    // that width.
    for (const Json& period : periods) sits += " " + escape(label_text(period.at("label"))) + " 99999,";
    const std::string moved = "Mean change, " + escape(move_label) + ", over pupils scored in both.";
    // Both charts are sized with the note that wraps to more lines.
    const int note = std::max(text_lines(sits, 7, CHART_W), text_lines(moved, 7, CHART_W));
    const double chart = 4 + normal_line_mm(8) + note * normal_line_mm(7) + 1 + CHART_H;
    return std::max(tally, chart);
}

}  // namespace

// Builds every pupil row first, collecting the counters and each row's estimated height. It then
// builds the tally, the charts and the shared table head, fits the rows into sheets by height, and
// writes the sheets. The figures and signatures go on the last sheet only.
std::string build_progress(const Json& payload) {
    require_object(payload, "payload");
    const Json& pupils = list_field(payload, "pupils", "pupil list");
    // An empty pupil list throws before any period or domain is read.
    if (pupils.empty()) throw common::ValueError("There is no pupil to report on.");
    const Json& school_v = member(payload, "school");
    // A blank school or section is read as an empty object, so later member reads still work.
    const Json& school = common::is_blank(school_v) ? empty_object() : school_v;
    const Json& section_v = member(payload, "section");
    const Json& section = common::is_blank(section_v) ? empty_object() : section_v;
    const Json& domains = list_field(payload, "domains", "domain list");
    const bool draft = !common::is_blank(member(payload, "draft"));
    const Json periods = detail::periods(payload);

    std::vector<std::string> heads;
    for (const Json& domain : domains) heads.push_back(domain_heading(domain));

    Counters c;
    Json rows = Json::array();
    std::vector<double> heights;
    std::size_t n = 0;
    // n counts from 1 in list order. It is both the No. column and the number fail_for_pupil uses
    // to name the pupil.
    for (const Json& pupil : pupils) {
        ++n;
        try {
            double height = 0;
            rows.push_back(pupil_row(pupil, n, periods, domains, c, height));
            heights.push_back(height);
        } catch (const BadValue& error) {
            // fail_for_pupil never returns, so one bad record fails the whole report and rows stay
            // paired with heights.
            fail_for_pupil(error, pupil, n);
        }
    }
    // For example "BoSY to EoSY". With a single period it names that period twice.
    const std::string move_label =
        label_text(periods.front().at("label")) + " to " + label_text(periods.back().at("label"));
    // Both charts are built once and appended only to the last sheet.
    const std::string figures = band_shift_chart(pupils, periods) + domain_move_chart(pupils, domains, periods);

    std::string tally = "\n  <table class=\"tally\">\n    <tr><th style=\"width:96mm\">Movement, ";
    append_escaped(tally, move_label);
    tally += "</th><th style=\"width:24mm\">Pupils</th></tr>";
    const std::pair<const char*, long long> lines[] = {
        {"Standard score improved", c.improved},
        {"Standard score unchanged", c.same},
        {"Standard score declined", c.declined},
        {"Moved <b>out of</b> the delay range", c.moved_out},
        {"Moved <b>into</b> the delay range", c.moved_in},
        {"Not comparable (a period is unscored)", c.incomparable},
    };
    for (const auto& [text, count] : lines)
        tally += "\n    <tr><td class=\"band\">" + std::string(text) + "</td><td>" + std::to_string(count) + "</td></tr>";
    // The total is the pupil count. It equals the sum of the first four counts, since each row
    // adds one to exactly one of them.
    tally += "\n    <tr><td class=\"band\"><b>Total pupils</b></td><td><b>" + std::to_string(pupils.size()) +
             "</b></td></tr>\n  </table>";

    // The table head is the same on every sheet.
    const bool wide = periods.size() < 3;
    const std::string dom_w = wide ? "9mm" : "7.5mm";
    std::string thead = "\n  <table class=\"rep\">\n    <thead>\n      <tr>\n        <th rowspan=\"2\" class=\"no\">No.</th>"
                        "\n        <th rowspan=\"2\" style=\"width:";
    thead += wide ? "44mm" : "38mm";
    thead += "\">Name of Pupil</th>\n        ";
    std::vector<std::string> classes;
    for (const Json& period : periods) {
        // The per-period class is put on both head rows, so a period's label cell and its
        // Std/Interp cells share styling.
        classes.push_back("per-" + e(period.at("key")));
        thead += "<th colspan=\"2\" class=\"" + classes.back() + "\">";
        append_e(thead, period.at("label"));
        thead += "</th>";
    }
    thead += "\n        <th rowspan=\"2\" class=\"sum\" style=\"width:16mm\">Change in<br>Standard</th>";
    thead += "\n        <th colspan=\"" + std::to_string(domains.size()) + "\">Change in scaled score, by domain</th>";
    thead += "\n        <th rowspan=\"2\" style=\"width:22mm\">Note</th>\n      </tr>\n      <tr>\n        ";
    for (const auto& cls : classes)
        thead += "<th class=\"" + cls + "\" style=\"width:12mm\">Std</th><th class=\"" + cls +
                 "\" style=\"width:10mm\">Interp</th>";
    thead += "\n        ";
    for (const auto& head : heads) thead += "<th style=\"width:" + dom_w + "\">" + head + "</th>";
    thead += "\n      </tr>\n    </thead>\n    <tbody>";

    // Every sheet: heading, the table head (the change heading over its domain columns, at
    // least the two lines of "Change in / Standard"), legend.
    const double dom_mm = wide ? 9 : 7.5;
    // The head is at least the two lines of "Change in / Standard".
    int head_lines = 2;
    // The domain heading wraps within the domains' combined width less padding: seven wide domains
    // give 63 - 2 = 61mm.
    head_lines = std::max(head_lines, text_lines("Change in scaled score, by domain", 7.5,
                                                 dom_mm * static_cast<double>(domains.size()) - 2, true));
    for (const Json& period : periods) head_lines = std::max(head_lines, text_lines(e(period.at("label")), 7.5, 20, true));
    // The subtitle is measured as "Page 99 of 99", a two-digit page count, so every sheet's
    // heading fits the same frame.
    const double frame = rep_header_mm(school, section, move_label + " Progress Report", "Page 99 of 99") +
                         rep_head_row_mm(head_lines) + rep_head_row_mm(1) + legend_mm();
    // The last sheet must also hold the tally or charts, whichever is taller, plus the signatures.
    const std::vector<std::size_t> runs = fitted_runs(heights, frame, figures_mm(periods, move_label) + rep_signatures_mm(school));
    Json chunks = Json::array();
    std::size_t at = 0;
    for (std::size_t size : runs) {
        // Each run takes the next `size` rows in order.
        chunks.push_back(Json(rows.begin() + static_cast<std::ptrdiff_t>(at), rows.begin() + static_cast<std::ptrdiff_t>(at + size)));
        at += size;
    }
    const std::size_t sheets = chunks.size();
    std::string out;
    out.reserve(PRINT_CSS.size() + LANDSCAPE_CSS.size() + sheets * (thead.size() + 3000) + rows.size() * 400 +
                figures.size() + tally.size());
    out += PRINT_CSS;
    out += LANDSCAPE_CSS;
    for (std::size_t idx = 0; idx < sheets; ++idx) {
        const bool last = idx + 1 == sheets;
        out += "\n<div class=\"sheet land\">\n  ";
        out += draft_mark(draft);
        out += "\n  ";
        out += rep_header(school, section, move_label + " Progress Report",
                          sheets > 1 ? "Page " + std::to_string(idx + 1) + " of " + std::to_string(sheets) : "");
        out += thead;
        // Each row was stored as a JSON string by pupil_row's return, so get_ref reads it without
        // conversion.
        for (const Json& row : chunks[idx]) out += row.get_ref<const std::string&>();
        out += "</tbody>\n  </table>\n  ";
        out += code_legend();
        out += "\n  ";
        if (last) {
            out += "<div class=\"rep-figs\">";
            out += tally;
            out += figures;
            out += "</div>";
        }
        out += "\n  ";
        if (last) out += rep_signatures(school);
        out += "\n  ";
        // The footer carries the sheet number, for example "Progress 2/3".
        out += foot(school, "Progress " + std::to_string(idx + 1) + "/" + std::to_string(sheets), draft);
        out += "\n</div>";
    }
    return out;
}

}  // namespace printdocs
