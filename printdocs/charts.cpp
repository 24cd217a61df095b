// The two SVG charts of the progress report and the primitives they share. Coordinates are
// millimetres: the viewBox equals the chart's size on paper.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>
#include <string>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"
#include "printdocs/reports.hpp"

namespace printdocs::detail {

using common::Json;
using common::member;

// Pattern definitions written into the band chart's svg: thin lines turned 45 degrees, and dots,
// each on a 1.4mm tile. A swatch given a pattern name fills with url(#name), so the names passed
// to svg_swatch must match these ids.
const std::string_view SVG_HATCH =
    "<defs>\n"
    "<pattern id=\"ecdHatchA\" width=\"1.4\" height=\"1.4\" patternUnits=\"userSpaceOnUse\"\n"
    "         patternTransform=\"rotate(45)\">\n"
    "  <line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1.4\" stroke=\"#000\" stroke-width=\"0.45\"/>\n"
    "</pattern>\n"
    "<pattern id=\"ecdHatchB\" width=\"1.4\" height=\"1.4\" patternUnits=\"userSpaceOnUse\">\n"
    "  <circle cx=\"0.7\" cy=\"0.7\" r=\"0.28\" fill=\"#000\"/>\n"
    "</pattern>\n"
    "</defs>";

// Maps the three known period keys to their bar fills. Any other key gives an empty view, which
// band_shift_chart replaces with #dddddd.
std::string_view period_fill(std::string_view key) {
    if (key == "bosy") return "#ffe14d";
    if (key == "mosy") return "#d9ead3";
    if (key == "eosy") return "#c7d9f1";
    return {};
}

// Looks a domain key up among seven keys by exact, case-sensitive match. An unknown key gives an
// empty view, and each caller supplies its own fallback: domain_move_chart uses the first two code
// points in upper case, domain_heading the escaped key.
std::string_view domain_code_of(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"gm", "GM"}, {"fm", "FM"}, {"sh", "SH"}, {"rl", "RL"}, {"el", "EL"}, {"cg", "CG"}, {"se", "SE"}};
    for (const auto& [k, code] : table)
        if (k == key) return code;
    return {};
}

namespace {

// Chart coordinates and sizes are written with two decimals, a hundredth of a millimetre.
std::string two(double x) { return common::fixed(x, 2); }

// A string value goes in as it is, without escaping; any other value goes in as its text form. It
// writes the font-size attribute, whose callers here pass numbers.
void append_plain(std::string& out, const Json& v) {
    if (v.is_string()) out += v.get_ref<const std::string&>();
    else out += common::text_form(v);
}

// The text of a label: a number written plain, anything else as its text form; escaped.
void append_label(std::string& out, const Json& s) {
    if (s.is_number()) append_escaped(out, common::text_form(s));
    else append_e(out, s);
}

// "rect" with its four geometry attributes, the first half of a bar.
void append_rect_box(std::string& out, const std::string& x, const std::string& y, const std::string& w,
                     const std::string& h) {
    // The tag is left open so the caller can add fill and stroke attributes and close it with
    // "/>".
    out += "<rect x=\"";
    out += x;
    out += "\" y=\"";
    out += y;
    out += "\" width=\"";
    out += w;
    out += "\" height=\"";
    out += h;
    out += '"';
}

// Draws a horizontal line across the plot at y, formatting y once for both ends. The base line is
// solid and 0.3 wide; the others are 0.15 wide and dashed 0.8 on, 0.8 off.
void append_gridline(std::string& out, double x0, double x1, double y, bool base) {
    std::string yy = two(y);
    out += "<line x1=\"";
    out += two(x0);
    out += "\" y1=\"";
    out += yy;
    out += "\" x2=\"";
    out += two(x1);
    out += "\" y2=\"";
    out += yy;
    out += base ? R"(" stroke="#000" stroke-width="0.3" stroke-dasharray=""/>)"
                : R"(" stroke="#000" stroke-width="0.15" stroke-dasharray="0.8 0.8"/>)";
}

}  // namespace

// Width and height carry mm units, and the viewBox repeats the same numbers, so one user unit is
// one millimetre on paper. The element is left open: the caller appends the content and "</svg>".
std::string svg_open(double w, double h) {
    std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg" width=")";
    out += common::float_repr(w);
    out += "mm\" height=\"";
    out += common::float_repr(h);
    out += "mm\" viewBox=\"0 0 ";
    out += common::float_repr(w);
    out += ' ';
    out += common::float_repr(h);
    out += "\" font-family=\"";
    out += CHART_FONT;
    out += "\" fill=\"#000\">";
    return out;
}

// Builds one text element. With halo set, a white round-joined stroke is painted beneath the
// glyphs, so a label stays readable where it crosses a bar edge or a gridline.
std::string svg_text(double x, double y, const Json& s, const Json& size, std::string_view anchor,
                     std::string_view weight, bool halo) {
    std::string out = "<text x=\"";
    out += two(x);
    out += "\" y=\"";
    out += two(y);
    out += "\" font-size=\"";
    append_plain(out, size);
    out += "\" text-anchor=\"";
    out += anchor;
    out += "\" font-weight=\"";
    out += weight;
    out += '"';
    if (halo) out += R"( paint-order="stroke" stroke="#fff" stroke-width="0.55" stroke-linejoin="round")";
    out += '>';
    append_label(out, s);
    out += "</text>";
    return out;
}

// Draws a box with the fill and a 0.2 black outline; with a pattern name, a second box on the same
// geometry lays the pattern over it at 0.45 opacity. The height is kept at least 0.001 because SVG
// does not render a rect of zero height, so a bar with a count of 0 still shows as a hairline.
std::string svg_swatch(double x, double y, double w, double h, std::string_view fill, std::string_view pattern) {
    std::string xs = two(x), ys = two(y), ws = two(w), hs = two(std::max(h, 0.001));
    std::string out;
    out.reserve(200);
    append_rect_box(out, xs, ys, ws, hs);
    out += " fill=\"";
    out += fill;
    out += R"(" stroke="#000" stroke-width="0.2"/>)";
    if (!pattern.empty()) {
        append_rect_box(out, xs, ys, ws, hs);
        out += " fill=\"url(#";
        out += pattern;
        // The custom delimiter x is needed because the text holds a closing parenthesis followed
        // by a quote, which would end a plain raw string.
        out += R"x()" opacity="0.45" stroke="#000" stroke-width="0.2"/>)x";
    }
    return out;
}

// Wraps a chart in a figure with its caption. All three arguments must be JSON text, or
// require_text throws TypeError. Title and note are escaped, inner is inserted as ready markup,
// and an empty note leaves out the note span.
std::string chart_shell(const Json& title, const Json& note, const Json& inner) {
    require_text(title, "title");
    require_text(note, "note");
    require_text(inner, "inner");
    std::string out = R"(<figure class="chart"><figcaption>)";
    append_e(out, title);
    if (!note.get_ref<const std::string&>().empty()) {
        out += R"(<span class="cap-note">)";
        append_e(out, note);
        out += "</span>";
    }
    out += "</figcaption>";
    out += inner.get_ref<const std::string&>();
    out += "</figure>";
    return out;
}

// Used when a chart has nothing to draw: the reason goes in a box CHART_W millimetres wide, so the
// figure keeps the chart's width.
std::string chart_empty(const Json& title, const Json& why) {
    require_text(title, "title");
    require_text(why, "why");
    std::string box = R"(<div class="empty" style="width:)" + common::float_repr(CHART_W) + "mm\">";
    append_e(box, why);
    box += "</div>";
    return chart_shell(title, "", box);
}

// Returns the first step at or above value, scanning in the given order. A value of 0 or less
// gives the first step, and a value past every step gives the last, so a bar may run above the
// axis. With steps 5, 10, 20, a value of 7 gives 10 and a value of 25 gives 20.
double nice_top(double value, std::span<const double> steps) {
    if (steps.empty()) throw common::ValueError("An axis needs at least one step.");
    if (value <= 0) return steps.front();
    for (double s : steps)
        if (s >= value) return s;
    return steps.back();
}

// Draws five groups of bars, one group per band in BAND_CODE order, with one bar per period
// counting the pupils that period's interpretation puts in the band. Pupils with no band, or a
// band outside the five, are not drawn; their counts per period go into the caption note.
std::string band_shift_chart(const Json& pupils, const Json& periods) {
    const BandCounts c = count_bands(pupils, periods);
    const auto& counts = c.bands;
    const std::size_t n = periods.size();
    std::vector<long long> unscored(n);
    for (std::size_t p = 0; p < n; ++p) unscored[p] = c.no_band[p] + c.other_band[p];
    long long drawn = 0, most = 0;
    // drawn totals every bar and most is the tallest; when every count is zero, the empty box is
    // drawn instead.
    for (const auto& row : counts)
        for (long long c : row) {
            drawn += c;
            most = std::max(most, c);
        }
    if (drawn == 0) return chart_empty("Where the class sits", "No pupil has an interpretation yet.");

    const double top = nice_top(static_cast<double>(most));
    // Gridlines split the axis into the first of 5, 4, 3 or 2 parts that divides top evenly: a top
    // of 20 gives 5 parts of 4, and a top of 6 gives 3 parts of 2. A top divisible by none of
    // these, such as 7, gets parts of 1; a top below 1 gets a single part.
    long long steps = 0;
    for (int d : {5, 4, 3, 2})
        if (std::fmod(top, d) == 0) {
            steps = d;
            break;
        }
    if (steps == 0) steps = static_cast<long long>(top) ? static_cast<long long>(top) : 1;

    // Plot bounds in mm: 7mm on the left hold the axis numbers, right-aligned at x 5.8, and 9.5mm
    // at the bottom hold the band codes and the legend.
    const double x0 = 7.0, x1 = CHART_W - 1.5, y1 = CHART_H - 9.5, y0 = 2.5;
    const double plot_w = x1 - x0, plot_h = y1 - y0;
    const double group_w = plot_w / 5;
    // A bar is at most 4mm wide, and narrower when n bars would not fit in the group less 2.5mm.
    // Here n is at least 1, since drawn is positive only when some period was counted. span covers
    // the bars with 0.6mm gaps: 3 bars of 4mm take 13.2mm, centred in the group by bx.
    const double bar_w = std::min(4.0, (group_w - 2.5) / static_cast<double>(n));
    const double span = bar_w * static_cast<double>(n) + 0.6 * static_cast<double>(n - 1);

    std::vector<std::string_view> fills(n), patterns(n);
    // A period whose key is not text, or is not one of the three known keys, gets #dddddd.
    // Patterns cycle with the period index modulo 3.
    for (std::size_t p = 0; p < n; ++p) {
        const Json& key = periods[p].at("key");
        std::string_view fill = key.is_string() ? period_fill(key.get_ref<const std::string&>()) : std::string_view();
        fills[p] = fill.empty() ? std::string_view("#dddddd") : fill;
        patterns[p] = SERIES_PATTERN[p % 3];
    }

    std::string out = svg_open();
    out.reserve(4096);
    // The pattern definitions go into this svg ahead of the swatches that name them.
    out += SVG_HATCH;
    // Draws steps + 1 gridlines from 0 to top, rising from y1 by plot_h / steps each; the line at
    // 0 is the base line. With top 20 and 5 parts the labels read 0, 4, 8, 12, 16 and 20, each
    // rounded half to even to a whole number.
    for (long long i = 0; i <= steps; ++i) {
        double v = top * static_cast<double>(i) / static_cast<double>(steps);
        double y = y1 - plot_h * static_cast<double>(i) / static_cast<double>(steps);
        append_gridline(out, x0, x1, y, i == 0);
        out += svg_text(5.8, y + 0.9, Json(static_cast<long long>(common::round_half_even(v))), 2.3, "end");
    }
    for (int gi = 0; gi < 5; ++gi) {
        double gx = x0 + group_w * gi;
        double bx = gx + (group_w - span) / 2;
        for (std::size_t si = 0; si < n; ++si) {
            long long count = counts[si][gi];
            // A bar's height is its count's share of top, so a count above the last step runs past
            // the top of the plot.
            double h = plot_h * static_cast<double>(count) / top;
            double x = bx + static_cast<double>(si) * (bar_w + 0.6);
            out += svg_swatch(x, y1 - h, bar_w, h, fills[si], patterns[si]);
            // The count is written 0.8mm above its bar with a halo; a zero count sits on the base
            // line.
            out += svg_text(x + bar_w / 2, y1 - h - 0.8, Json(count), 2.3, "middle", "400", true);
        }
        out += svg_text(gx + group_w / 2, y1 + 3.4, std::string(BAND_CODE[gi].code), 2.6, "middle", "700");
    }
    // The legend runs along the bottom: each period's swatch and label. The next entry moves right
    // by an estimate of the label's width, 1.55mm per code point plus 4.6mm, so a four-character
    // label moves it 10.8mm.
    double lx = 7.0;
    for (std::size_t p = 0; p < n; ++p) {
        const Json& label = periods[p].at("label");
        out += svg_swatch(lx, CHART_H - 4.2, 3, 2.4, fills[p], patterns[p]);
        out += svg_text(lx + 3.8, CHART_H - 2.2, label, 2.4, "start");
        lx += static_cast<double>(common::cp_length(label.is_string() ? label.get_ref<const std::string&>()
                                                                       : common::text_form(label))) *
                  1.55 +
              4.6;
    }
    out += "</svg>";

    // The note names each period that has unscored pupils, with their count, separated by commas:
    // "Not assessed: <label> 2, <label> 1."
    std::string note = "Pupils, by interpretation.";
    std::string missing;
    for (std::size_t p = 0; p < n; ++p) {
        if (unscored[p] == 0) continue;
        if (!missing.empty()) missing += ", ";
        const Json& label = periods[p].at("label");
        missing += label.is_string() ? label.get_ref<const std::string&>() : common::text_form(label);
        missing += ' ';
        missing += std::to_string(unscored[p]);
    }
    if (!missing.empty()) note += " Not assessed: " + missing + ".";
    return chart_shell("Where the class sits", note, out);
}


// Draws one bar per domain for the mean change in scaled score from the first period to the last;
// periods between them are not read. Gains rise above a zero line and losses hang below it, and
// each side of the axis is sized on its own.
std::string domain_move_chart(const Json& pupils, const Json& domains, const Json& periods) {
    require_list(pupils, "pupils");
    require_list(domains, "domains");
    require_list(periods, "periods");
    const std::string title = "Where the class moved";
    const Json& first_period = periods.at(0);
    const Json& last_period = periods.at(periods.size() - 1);
    const Json& first = first_period.at("key");
    const Json& last = last_period.at("key");

    // Per domain, the mean change over the pupils scored in both periods.
    std::vector<std::optional<double>> means;
    means.reserve(domains.size());
    for (const Json& entry : domains) {
        // A blank domain or pupil reads as an empty record; it counts no pupil.
        const Json& domain = common::is_blank(entry) ? empty_object() : entry;
        if (!domain.is_object()) throw BadValue("domain list", "holds " + kind_name(domain) + ", not a record");
        const Json& k = member(domain, "key");
        Exact sum;
        std::size_t count = 0;
        std::size_t number = 0;
        for (const Json& pupil : pupils) {
            // number counts every pupil, skipped or not, so an error names the pupil's 1-based
            // place in the list.
            ++number;
            try {
                const Json& record = common::is_blank(pupil) ? empty_object() : pupil_record(pupil);
                const Json& sums = record_field(record, "summaries", "summaries");
                // Follows summaries, then the period key, then "domains", then the domain key.
                // sub_record turns a missing level into an empty record, so such a pupil has no
                // "ok" and is skipped. A level that is not a record throws BadValue.
                auto score = [&](const Json& period_key) -> const Json& {
                    const Json& summary = sub_record(sums, period_key, "period summary");
                    return sub_record(record_field(summary, "domains", "domain scores"), k, "domain score");
                };
                const Json& a = score(first);
                const Json& b = score(last);
                // A pupil counts only when "ok" is set in both periods. The scaled score is then
                // required: a missing or non-number score throws BadValue under the field name
                // scaled_field builds.
                if (common::is_blank(member(a, "ok")) || common::is_blank(member(b, "ok"))) continue;
                // Whole scores add up exactly, whatever their size; the mean is rounded once.
                const Exact from = exact_of(required_number(a, "scaled", scaled_field(first_period, k)));
                const Exact to = exact_of(required_number(b, "scaled", scaled_field(last_period, k)));
                sum = sum + (to - from);
                ++count;
            } catch (const BadValue& error) {
                fail_for_pupil(error, pupil, number);
            }
        }
        // A domain with no counted pupil keeps no mean and is drawn as a dash.
        if (count) means.emplace_back(mean_of(sum, count));
        else means.emplace_back(std::nullopt);
    }
    if (std::none_of(means.begin(), means.end(), [](const auto& m) { return m.has_value(); }))
        return chart_empty(title, "No pupil has both " + label_text(first_period.at("label")) + " and " +
                                      label_text(last_period.at("label")) + " scored yet.");
    // A mean that is not a number (infinite scores cancelling out) has nothing to draw: its
    // domain gets the dash of a domain without pupils and no say in the axis.
    auto drawable = [](const std::optional<double>& m) { return m && !std::isnan(*m); };
    std::vector<double> got;
    for (const auto& m : means)
        if (drawable(m)) got.push_back(*m);

    // hi and lo bound the drawable means. Each side of zero gets an axis end from MEAN_STEPS only
    // if some mean reaches that side, so when every mean is positive there is no space below zero.
    const double hi = got.empty() ? 0.0 : *std::max_element(got.begin(), got.end());
    const double lo = got.empty() ? 0.0 : *std::min_element(got.begin(), got.end());
    const double up = hi > 0 ? nice_top(hi, MEAN_STEPS) : 0.0;
    const double down = lo < 0 ? nice_top(-lo, MEAN_STEPS) : 0.0;
    const double x0 = 7.0, x1 = CHART_W - 1.5, y0 = 3.0, y1 = CHART_H - 9.5;
    const double plot_w = x1 - x0, plot_h = y1 - y0;
    // If every mean is 0, both ends are 0; total is then 1, which puts the zero line at the top of
    // the plot with both sides of height 0.
    const double total = (up + down) != 0 ? up + down : 1.0;
    // The zero line splits the plot height in the ratio up to down. With up 4, down 2 and a 30mm
    // plot, up_h is 20mm, down_h is 10mm, and zero sits 20mm below y0.
    const double zero = y0 + plot_h * (up / total);
    const double up_h = plot_h * (up / total);
    const double down_h = plot_h * (down / total);
    const double group_w = plot_w / static_cast<double>(std::max<std::size_t>(domains.size(), 1));
    const double bar_w = std::min(5.5, group_w - 3.0);

    // Gridlines go at 0 and at each nonzero axis end, labelled with a sign. The y below puts +up
    // at zero - up_h and -down at zero + down_h.
    std::vector<std::pair<double, std::string>> lines = {{0.0, "0"}};
    if (up != 0) lines.emplace_back(up, "+" + common::general(up));
    if (down != 0) lines.emplace_back(-down, "-" + common::general(down));

    std::string out = svg_open();
    out.reserve(4096);
    for (const auto& [v, label] : lines) {
        double y = v > 0 ? zero - up_h * v / up : (v < 0 ? zero - down_h * v / down : zero);
        append_gridline(out, x0, x1, y, v == 0);
        out += svg_text(5.8, y + 0.9, label, 2.3, "end");
    }
    for (std::size_t i = 0; i < means.size(); ++i) {
        double cx = x0 + group_w * (static_cast<double>(i) + 0.5);
        // The code under a bar is the known two-letter code for the key, or else the key's first
        // two code points in upper case; a null key leaves it blank.
        const Json& key = member(domains[i], "key");
        std::string code;
        if (!key.is_null()) {
            std::string k = label_text(key);
            std::string_view known = domain_code_of(k);
            code = known.empty() ? common::upper(common::cp_cut(k, 2)) : std::string(known);
        }
        // A domain with no mean, or a NaN one, gets an em dash just above the zero line.
        if (!drawable(means[i])) {
            out += svg_text(cx, zero - 1.2, "\u2014", 2.6);
        } else {
            double m = *means[i];
            // m > 0 implies hi > 0, so up is nonzero; m < 0 implies down is nonzero. Neither
            // division is by zero.
            double h = m == 0 ? 0.0 : (m > 0 ? up_h * m / up : down_h * (-m) / down);
            // A bar past the double range (an infinite mean, or a product that overflows) ends
            // at the chart's edge, where any bar running past its axis end is cut off anyway.
            if (!std::isfinite(h)) h = m > 0 ? zero : CHART_H - zero;
            // A positive bar rises from the zero line; a negative one starts at it and hangs down.
            double top = m >= 0 ? zero - h : zero;
            out += svg_swatch(cx - bar_w / 2, top, bar_w, h, "#c7d9f1", "");
            // An infinite mean has no value to write; its label would stand off the chart.
            if (std::isfinite(m)) {
                // The value has one decimal, with a plus sign for gains; a zero mean gets no sign.
                // The label sits 0.8mm above a rising bar, or 2.4mm below a hanging one so it
                // clears the bar.
                std::string value = m > 0 ? "+" + common::fixed(m, 1) : common::fixed(m, 1);
                out += svg_text(cx, m >= 0 ? top - 0.8 : top + h + 2.4, value, 2.3, "middle", "400", true);
            }
        }
        out += svg_text(cx, y1 + 3.4, code, 2.6, "middle", "700");
    }
    out += svg_text(x0, CHART_H - 2.2, "Scaled-score points, averaged over the class", 2.3, "start");
    out += "</svg>";
    std::string note = "Mean change, " + label_text(first_period.at("label")) + " to " +
                       label_text(last_period.at("label")) + ", over pupils scored in both.";
    return chart_shell(title, note, out);
}

}  // namespace printdocs::detail
