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

}  // namespace

void append_domain_table(std::string& out, const Json& pupil, const Json& domain, const Json& periods) {
    require_object(pupil, "pupil");
    require_object(domain, "domain");
    require_list(periods, "periods");
    for (const Json& period : periods) check_period(period);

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

    out += "\n<table class=\"dom\">\n  <tr>\n    <th class=\"name\" colspan=\"2\" style=\"background:";
    // The colour stands inside a style attribute: anything but a plain colour (a second
    // declaration, a url() that would make the printed page load it) gets the default.
    const Json& color = member(domain, "color");
    const std::string colour = color.is_string() ? common::strip(color.get_ref<const std::string&>()) : std::string();
    out += is_colour(colour) ? colour : std::string("#dddddd");
    out += "\" data-a=\"dom:";
    out += dk;
    out += "/name\">";
    append_e(out, member(domain, "label"));
    out += "</th>\n    ";
    for (std::size_t p = 0; p < periods.size(); ++p) {
        out += "<th class=\"per ";
        out += columns[p].tick_per;
        out += "\" data-a=\"dom:";
        out += dk;
        out += "/head:";
        out += columns[p].pk;
        out += "\">";
        append_e(out, periods[p]["label"]);
        out += "</th>";
    }
    out += "\n  </tr>\n  ";
    std::size_t i = 0;
    for (const Json& item : items) {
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
        ++i;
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

int checklist_capacity(std::size_t period_count) {
    return 34 - 5 * static_cast<int>(period_count > 2 ? period_count - 2 : 0);
}

std::size_t domain_need(const Json& domain) {
    return domain_items(domain).size() + 3;
}

void append_domain_pages(std::string& out, const Json& school, const Json& pupil, const Json& domains,
                         const Json& periods, bool is_draft) {
    require_object(school, "school");
    require_object(pupil, "pupil");
    require_list(domains, "domains");
    require_list(periods, "periods");
    const long long capacity = checklist_capacity(periods.size());
    std::vector<std::vector<const Json*>> groups;
    std::vector<const Json*> current;
    long long used = 0;
    for (const Json& domain : domains) {
        if (!domain.is_object()) throw BadValue("checklist domain", "is " + kind_name(domain) + ", not a record");
        const long long need = static_cast<long long>(domain_need(domain));
        if (!current.empty() && used + need > capacity) {
            groups.push_back(std::move(current));
            current.clear();
            used = 0;
        }
        current.push_back(&domain);
        used += need;
    }
    if (!current.empty()) groups.push_back(std::move(current));

    const std::string total = std::to_string(groups.size());
    for (std::size_t n = 0; n < groups.size(); ++n) {
        out += "\n<div class=\"sheet\">\n  ";
        out += draft_mark(is_draft);
        out += "\n  ";
        for (const Json* domain : groups[n]) append_domain_table(out, pupil, *domain, periods);
        out += "\n  ";
        out += foot(school, "Checklist page " + std::to_string(n + 1) + " of " + total, is_draft);
        out += "\n</div>";
    }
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
