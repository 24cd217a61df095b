// Checklist sheets: one domain's table with its ticks, totals and anchors, and the packing of
// a pupil's domain tables onto portrait sheets.
#include <algorithm>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"

namespace printdocs::detail {

using common::Json;
using common::member;

namespace {

// The flag list of one domain in one period: pupil.periods[period].items[domain].
const Json& flags_of(const Json& pupil_periods, const Json& period, const Json& domain_key) {
    const Json& label = member(period, "label");
    const Json& responses = member_at(pupil_periods, period["key"]);
    if (common::is_blank(responses)) return empty_list();
    if (!responses.is_object())
        throw BadValue(e(label) + " responses", "are " + kind_name(responses) + ", not a record");
    const Json& items = record_field(responses, "items", e(label) + " responses");
    const Json& flags = member_at(items, domain_key);
    if (common::is_blank(flags)) return empty_list();
    if (!flags.is_array())
        throw BadValue(e(label) + " responses of domain " + e(domain_key), "are " + kind_name(flags) + ", not a list");
    return flags;
}

void check_period(const Json& period) {
    if (!period.is_object()) throw BadValue("period", "is " + kind_name(period) + ", not a record");
    if (!period.contains("key")) throw BadValue("period", "has no key");
    if (!period.contains("label")) throw BadValue("period " + e(period["key"]), "has no label");
}

const Json& domain_items(const Json& domain) {
    return list_field(domain, "items", "item list of domain " + e(member(domain, "key")));
}

// Items [first, end) of a domain's table. A part after the first repeats the heading row,
// marked as continued and without anchors (each cell keeps one anchor); only the part that
// ends the list has the total row.
void append_table_part(std::string& out, const Json& pupil, const Json& domain, const Json& periods,
                       std::size_t first, std::size_t end) {
    const Json& key = member(domain, "key");
    const std::string dk = akey(key);
    const std::string tick_key = e(key);
    const Json& items = domain_items(domain);
    const Json& pupil_periods = record_field(pupil, "periods", "responses");

    struct Column {
        std::string pk;        // anchor slug of the period key
        std::string tick_per;  // escaped period key for data-tick
        const Json* flags;
    };
    std::vector<Column> columns;
    columns.reserve(periods.size());
    for (const Json& period : periods)
        columns.push_back({akey(period["key"]), e(period["key"]), &flags_of(pupil_periods, period, key)});

    const bool continued = first > 0;
    out += "\n<table class=\"dom\">\n  <tr>\n    <th class=\"name\" colspan=\"2\" style=\"background:";
    // The colour stands inside a style attribute: anything but a plain colour (a second
    // declaration, a url() that would make the printed page load it) gets the default.
    const Json& color = member(domain, "color");
    const std::string colour = color.is_string() ? common::strip(color.get_ref<const std::string&>()) : std::string();
    out += is_colour(colour) ? colour : std::string("#dddddd");
    if (continued) {
        out += "\">";
        append_e(out, member(domain, "label"));
        out += " (continued)</th>\n    ";
    } else {
        out += "\" data-a=\"dom:";
        out += dk;
        out += "/name\">";
        append_e(out, member(domain, "label"));
        out += "</th>\n    ";
    }
    for (std::size_t p = 0; p < periods.size(); ++p) {
        out += "<th class=\"per ";
        out += columns[p].tick_per;
        if (!continued) {
            out += "\" data-a=\"dom:";
            out += dk;
            out += "/head:";
            out += columns[p].pk;
        }
        out += "\">";
        append_e(out, periods[p]["label"]);
        out += "</th>";
    }
    out += "\n  </tr>\n  ";
    for (std::size_t i = first; i < end; ++i) {
        const Json& item = items[i];
        const std::string idx = std::to_string(i);
        out += "<tr><td class=\"num\" data-a=\"dom:";
        out += dk;
        out += '/';
        out += idx;
        out += "/n\">";
        out += std::to_string(i + 1);
        out += "</td><td data-a=\"dom:";
        out += dk;
        out += '/';
        out += idx;
        out += "/t\">";
        append_e(out, item);
        out += "</td>";
        for (const auto& col : columns) {
            out += "<td class=\"tick\" data-tick=\"";
            out += tick_key;
            out += ':';
            out += idx;
            out += ':';
            out += col.tick_per;
            out += "\" data-a=\"dom:";
            out += dk;
            out += '/';
            out += idx;
            out += ':';
            out += col.pk;
            out += "\">";
            const Json& flags = *col.flags;
            out += (i < flags.size() && !common::is_blank(flags[i])) ? "&#10003;" : "&nbsp;";
            out += "</td>";
        }
        out += "</tr>";
    }
    if (end < items.size()) {
        out += "\n</table>";
        return;
    }
    out += "\n  <tr class=\"total\"><td colspan=\"2\" data-a=\"dom:";
    out += dk;
    out += "/total\">Total Score</td>";
    for (const auto& col : columns) {
        out += "<td class=\"tick\" data-a=\"dom:";
        out += dk;
        out += "/total:";
        out += col.pk;
        out += "\">";
        out += std::to_string(std::count_if(col.flags->begin(), col.flags->end(),
                                            [](const Json& f) { return !common::is_blank(f); }));
        out += "</td>";
    }
    out += "</tr>\n</table>";
}

}  // namespace

void append_domain_table(std::string& out, const Json& pupil, const Json& domain, const Json& periods) {
    require_object(pupil, "pupil");
    require_object(domain, "domain");
    require_list(periods, "periods");
    for (const Json& period : periods) check_period(period);
    append_table_part(out, pupil, domain, periods, 0, domain_items(domain).size());
}

int checklist_capacity(std::size_t period_count) {
    return 34 - 5 * static_cast<int>(period_count > 2 ? period_count - 2 : 0);
}

std::size_t domain_need(const Json& domain) {
    return domain_items(domain).size() + 3;
}

// Packing. The sheet's capacity counts one-line item rows, whose height the 11pt tick sets:
// a line of 11pt (4.9mm), 2.2mm of padding and the rule, 7.4mm. A further line of 9.5pt item
// text adds at most 4.3mm, under three fifths of a row; a further line of the 11pt heading
// at most 4.9mm, under four fifths. Counting in fifths keeps data whose items take one line
// each packed exactly by its item count.
namespace {

constexpr long long FIFTHS = 5;
constexpr long long ITEM_LINE = 3;
constexpr long long HEADING_LINE = 4;
// A domain alone on a sheet may take more than the shared capacity: the 297mm page holds
// 277mm of tables under the sheet's padding, 37 rows of 7.4mm. Past that it goes on over the
// following sheets.
constexpr long long SHEET_ROWS = 37;

// Widths on a 190mm sheet with 10mm padding: the number column is 8mm and each period's tick
// column 15mm; cells have 2mm of padding on each side.
double item_text_mm(std::size_t periods) { return std::max(170.0 - 8.0 - 15.0 * static_cast<double>(periods), 10.0) - 4.0; }
double heading_text_mm(std::size_t periods) { return std::max(170.0 - 15.0 * static_cast<double>(periods), 10.0) - 4.0; }

}  // namespace

DomainFifths domain_fifths(const Json& domain, const Json& periods) {
    require_object(domain, "domain");
    require_list(periods, "periods");
    const Json& items = domain_items(domain);
    const std::string label = e(member(domain, "label"));
    int heading = text_lines(label, 11, heading_text_mm(periods.size()), true, 0.02);
    int continued = text_lines(label + " (continued)", 11, heading_text_mm(periods.size()), true, 0.02);
    for (const Json& period : periods)
        if (period.is_object()) {
            const int lines = text_lines(e(member(period, "label")), 9.5, 11, true);
            heading = std::max(heading, lines);
            continued = std::max(continued, lines);
        }
    DomainFifths out{3 * FIFTHS + HEADING_LINE * (heading - 1), 3 * FIFTHS + HEADING_LINE * (continued - 1), {}};
    out.items.reserve(items.size());
    const double width = item_text_mm(periods.size());
    for (const Json& item : items) out.items.push_back(FIFTHS + ITEM_LINE * (text_lines(e(item), 9.5, width) - 1));
    return out;
}

ChecklistPlan plan_domain_pages(const Json& domains, const Json& periods) {
    require_list(domains, "domains");
    require_list(periods, "periods");
    const long long capacity = checklist_capacity(periods.size()) * FIFTHS;
    const long long sheet = SHEET_ROWS * FIFTHS;
    ChecklistPlan groups;
    std::vector<ChecklistPiece> current;
    long long used = 0;
    auto close_sheet = [&] {
        groups.push_back(std::move(current));
        current.clear();
        used = 0;
    };
    for (const Json& domain : domains) {
        if (!domain.is_object()) throw BadValue("checklist domain", "is " + kind_name(domain) + ", not a record");
        const DomainFifths size = domain_fifths(domain, periods);
        long long need = size.frame;
        for (long long item : size.items) need += item;
        const std::size_t count = size.items.size();
        if (need <= sheet || count <= 1) {
            // Shared sheets hold what the capacity allows; the first table of a sheet always goes on it.
            if (!current.empty() && used + need > capacity) close_sheet();
            current.push_back({&domain, 0, count});
            used += need;
            continue;
        }
        // Too tall for any sheet: its items run on over as few fresh sheets as hold them.
        if (!current.empty()) close_sheet();
        for (std::size_t first = 0; first < count;) {
            long long part = first == 0 ? size.frame : size.continued_frame;
            std::size_t end = first;
            while (end < count && (end == first || part + size.items[end] <= sheet)) part += size.items[end++];
            current.push_back({&domain, first, end});
            used = part;
            if (end < count) close_sheet();
            first = end;
        }
    }
    if (!current.empty()) groups.push_back(std::move(current));
    if (!groups.empty())
        for (const Json& period : periods) check_period(period);
    return groups;
}

void append_planned_pages(std::string& out, const ChecklistPlan& plan, const Json& school, const Json& pupil,
                          const Json& periods, bool is_draft) {
    require_object(school, "school");
    require_object(pupil, "pupil");
    const std::string total = std::to_string(plan.size());
    for (std::size_t n = 0; n < plan.size(); ++n) {
        out += "\n<div class=\"sheet\">\n  ";
        out += draft_mark(is_draft);
        out += "\n  ";
        for (const ChecklistPiece& piece : plan[n])
            append_table_part(out, pupil, *piece.domain, periods, piece.first, piece.end);
        out += "\n  ";
        out += foot(school, "Checklist page " + std::to_string(n + 1) + " of " + total, is_draft);
        out += "\n</div>";
    }
}

void append_domain_pages(std::string& out, const Json& school, const Json& pupil, const Json& domains,
                         const Json& periods, bool is_draft) {
    require_object(school, "school");
    require_object(pupil, "pupil");
    append_planned_pages(out, plan_domain_pages(domains, periods), school, pupil, periods, is_draft);
}

std::string domain_pages(const Json& school, const Json& pupil, const Json& domains, const Json& periods,
                         bool is_draft) {
    std::string out;
    append_domain_pages(out, school, pupil, domains, periods, is_draft);
    return out;
}

std::string domain_table(const Json& pupil, const Json& domain, const Json& periods) {
    std::string out;
    append_domain_table(out, pupil, domain, periods);
    return out;
}

}  // namespace printdocs::detail
