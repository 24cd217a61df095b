// The assessment summary blocks: the summary of assessment by period and domain, and the
// legend. The interpretation rows and the notes are printdocs' own.
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::detail {

namespace {

using common::member;
using printdocs::detail::akey;
using printdocs::detail::append_e;
using printdocs::detail::BadValue;
using printdocs::detail::cell;

// Row order gives each row its index in legend_table's data-a names, so "69 and Below" is row
// "leg:0" and "130 and above" is "leg:4".
constexpr std::pair<const char*, const char*> LEGEND[] = {
    {"69 and Below", "Suggest Significant Delay in Overall Development"},
    {"70-79", "Suggest Slight Delay in Overall Development"},
    {"80-119", "Average Overall Development"},
    {"120-129", "Suggest Slightly Advanced Development"},
    {"130 and above", "Suggest Highly Advanced Development"},
};

// Both pointers point into the caller's Json or into a static empty value, so they stay valid only
// while the arguments of summary_table live. `pk` is the period key passed through akey, and it is
// reused in every data-a name of that column.
struct Column {
    const Json* period;
    const Json* summary;
    std::string pk;
};

// A missing label throws BadValue that names the period's key, not its position in the list.
const Json& label_of(const Json& period) {
    auto it = period.find("label");
    if (it == period.end()) throw BadValue("period " + printdocs::detail::e(member(period, "key")), "has no label");
    return *it;
}

}  // namespace

// Swaps the argument order for period_sums.
Json sums(const Json& summaries, const Json& periods) { return printdocs::detail::period_sums(periods, summaries); }

// Builds the table row by row: the period heads, the date row, the age row, the domain heading
// row, one row per domain, then the sum row and the standard-score row. Each period takes two
// cells.
std::string summary_table(const Json& summaries, const Json& periods, const Json& domains) {
    // The pairs of `sums`, read in place rather than copied.
    printdocs::detail::require_list(periods, "periods");
    printdocs::detail::require_object(summaries, "summaries");
    printdocs::detail::require_list(domains, "domains");
    std::vector<Column> cols;
    cols.reserve(periods.size());
    for (const Json& period : periods) {
        // Every period is checked before any HTML is written, so a bad period throws without
        // leaving a partial table.
        if (!period.is_object())
            throw BadValue("period", "is " + printdocs::detail::kind_name(period) + ", not a record");
        auto key = period.find("key");
        if (key == period.end()) throw BadValue("period", "has no key");
        // A key that is not a string looks nothing up; this empty value goes to record_or_empty
        // instead.
        static const Json none;
        const Json& entry = key->is_string() ? member(summaries, key->get_ref<const std::string&>()) : none;
        const Json& summary = record_or_empty(entry, "summary of " + printdocs::detail::e(member(period, "label")));
        cols.push_back({&period, &summary, akey(*key)});
    }

    std::string o;
    // This is only a size guess, and the string still grows past it. For example, 10 domains and 3
    // periods give 1200 + 10 × (120 + 480) = 7200 bytes.
    o.reserve(1200 + domains.size() * (120 + 160 * cols.size()));
    o += R"(<table class="sum"><tr><th class="lbl" style="background:#fff" data-a="sum:head/corner">&nbsp;</th>)";
    for (const auto& c : cols) {
        o += R"(<th class=")";
        append_e(o, (*c.period)["key"]);
        o += R"(" colspan="2" data-a="sum:head/)";
        o += c.pk;
        o += R"(">)";
        append_e(o, label_of(*c.period));
        o += "</th>";
    }
    o += "</tr>";

    // Writes one row with the label cell "sum:<slot>/lbl" and one two-wide cell per period, named
    // "sum:<slot>/<pk>" and filled by `value_of` from that period's summary. `label` goes in
    // unescaped.
    auto label_row = [&](const char* slot, const char* label, auto value_of) {
        o += R"(<tr><th class="lbl" data-a="sum:)";
        o += slot;
        o += R"(/lbl">)";
        o += label;
        o += "</th>";
        for (const auto& c : cols) {
            o += R"(<td colspan="2" data-a="sum:)";
            o += slot;
            o += '/';
            o += c.pk;
            o += R"(">)";
            o += value_of(*c.summary);
            o += "</td>";
        }
        o += "</tr>";
    };
    label_row("date", "Date Assessed",
              [](const Json& s) { return printdocs::detail::long_date(member(s, "dateAssessed")); });
    label_row("age", "Pupil's Age", [](const Json& s) { return printdocs::detail::blank(member(s, "ageLabel")); });

    o += R"(<tr><th class="lbl" data-a="sum:domhead/lbl">Domains</th>)";
    for (const auto& c : cols) {
        // The key is escaped once here and used as the class of both the Raw and the Scaled
        // heading.
        const std::string k = printdocs::detail::e((*c.period)["key"]);
        o += R"(<th class=")" + k + R"(" data-a="sum:domhead/)" + c.pk + R"(:raw">Raw<br>Scores</th><th class=")" + k +
             R"(" data-a="sum:domhead/)" + c.pk + R"(:scaled">Scaled<br>Scores</th>)";
    }
    o += "</tr>";

    // The per-period score records are resolved once, before the domain loop, and each domain row
    // then only looks up its key in them.
    std::vector<const Json*> scores;
    scores.reserve(cols.size());
    for (const auto& c : cols)
        scores.push_back(&record_or_empty(member(*c.summary, "domains"),
                                          "domain scores of " + printdocs::detail::e(label_of(*c.period))));
    for (const Json& domain : domains) {
        if (!domain.is_object())
            throw BadValue("checklist domain", "is " + printdocs::detail::kind_name(domain) + ", not a record");
        const Json& key = member(domain, "key");
        // A key that is not a string still gets a data-a name here, but at the lookup below it
        // finds no score.
        const std::string dk = akey(key);
        o += R"(<tr><td class="dom" data-a="sum:dom:)";
        o += dk;
        o += R"(/lbl">)";
        append_e(o, member(domain, "name"));
        o += "</td>";
        for (std::size_t p = 0; p < cols.size(); ++p) {
            static const Json none;
            const Json& entry = key.is_string() ? member(*scores[p], key.get_ref<const std::string&>()) : none;
            const Json& ds = record_or_empty(entry, "score of " + printdocs::detail::e(member(domain, "name")));
            // Writes two cells per period, which matches the colspan of 2 on the heading cells.
            for (const char* which : {"raw", "scaled"}) {
                o += R"(<td data-a="sum:dom:)";
                o += dk;
                o += '/';
                o += cols[p].pk;
                o += ':';
                o += which;
                o += R"(">)";
                o += cell(member(ds, which));
                o += "</td>";
            }
        }
        o += "</tr>";
    }

    o += R"(<tr class="sum-row"><td class="dom" data-a="sum:sum/lbl">Sum of Scaled Scores</td>)";
    for (const auto& c : cols)
        o += R"(<td colspan="2" data-a="sum:sum/)" + c.pk + R"(">)" + cell(member(*c.summary, "sumScaled")) + "</td>";
    o += "</tr>";
    o += R"(<tr class="std-row"><td class="dom" data-a="sum:std/lbl">Standard Scores</td>)";
    for (const auto& c : cols)
        o += R"(<td colspan="2" data-a="sum:std/)" + c.pk + R"(">)" + printdocs::detail::std_cell(*c.summary) + "</td>";
    o += "</tr></table>";
    return o;
}

std::string legend_table() {
    std::string o = R"(<table class="legend"><tr><th style="width:34mm" data-a="leg:head/range">LEGEND</th>)"
                    R"(<th data-a="leg:head/text">INTERPRETATION</th></tr>)";
    // Numbers the rows from 0 in LEGEND order, so the data-a names follow the table order.
    int i = 0;
    for (const auto& [range, text] : LEGEND) {
        const std::string n = std::to_string(i++);
        // Both columns of the fixed table are escaped like any other text.
        o += R"(<tr><td class="range" data-a="leg:)" + n + R"(/range">)" + printdocs::detail::escape(range) +
             R"(</td><td data-a="leg:)" + n + R"(/text">)" + printdocs::detail::escape(text) + "</td></tr>";
    }
    o += "</table>";
    return o;
}

}  // namespace sheetlayout::detail
