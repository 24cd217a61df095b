// The checklist flow: which domains each flow block prints, its type size, how many rows one
// page of it holds, and its columns.
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "common/numbers.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::detail {

namespace {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::kind_name;

constexpr double ROW_MM = 7.764705882352941;  // one checklist row at 9.5 pt with two periods (264/34)
constexpr double ROW_PT = 9.5;
// Each period beyond two makes a row 12% taller.
constexpr double GROWTH_PER_PERIOD = 0.12;
constexpr std::size_t ROWS_PER_DOMAIN = 3;  // heading, period heads and total besides the items
// The lowest page capacity in rows, whatever the box height works out to.
constexpr std::int64_t MIN_CAPACITY = 6;
// The lower bound flow_pt applies to a flow block's own size.
constexpr double FLOW_PT_MIN = 4.0;

// A count of columns as a whole number, at least 1.
std::int64_t whole_columns(const Json& v) {
    // "3" gives 3 and 2.7 gives 2. Unparseable text, a boolean, null or NaN gives 1. Large values
    // are capped at 1e6 before the cast so it cannot overflow.
    double d = 1;
    if (v.is_number()) d = v.get<double>();
    else if (v.is_string()) d = static_cast<double>(common::parse_int(v.get_ref<const std::string&>()).value_or(1));
    if (!(d >= 1)) return 1;
    return static_cast<std::int64_t>(std::min(d, 1e6));
}

const Json& domain_list(const Json& domains) {
    static const Json empty = Json::array();
    // A blank checklist yields the shared empty list. A non-list, or any element that is not a
    // record, throws.
    if (common::is_blank(domains)) return empty;
    if (!domains.is_array()) throw BadValue("checklist", "is " + kind_name(domains) + ", not a list");
    for (const Json& d : domains)
        if (!d.is_object()) throw BadValue("checklist domain", "is " + kind_name(d) + ", not a record");
    return domains;
}

}  // namespace

std::vector<FlowAssignment> assign_flows(const Json& layout, const Json& domains) {
    const Json& list = domain_list(domains);
    // Keys are assigned, not inserted, so when two domains share a key the later one is the one
    // found. Only string keys are indexed.
    std::unordered_map<std::string, const Json*> index;
    for (const Json& d : list) {
        const Json& key = member(d, "key");
        if (key.is_string()) index[key.get<std::string>()] = &d;
    }

    std::vector<FlowAssignment> flows;
    const Json& all = sheets(layout);
    // Flow blocks are gathered in sheet order, then block order; this order decides which block
    // claims a shared domain first. FlowAssignment keeps pointers into `layout` and `domains`,
    // which must outlive the result.
    for (std::size_t s = 0; s < all.size(); ++s) {
        const Json& blocks = member(all[s], "blocks");
        if (!blocks.is_array()) continue;
        for (std::size_t b = 0; b < blocks.size(); ++b)
            if (member(blocks[b], "type") == "domainFlow") flows.push_back({s, b, &blocks[b], {}});
    }

    std::unordered_set<std::string> claimed;
    for (auto& f : flows) {
        const Json& keys = member(*f.flow, "domains");
        if (!keys.is_array()) continue;
        for (const Json& k : keys) {
            if (!k.is_string()) continue;
            auto it = index.find(k.get_ref<const std::string&>());
            // A domain already claimed by an earlier block is skipped; an unknown key is ignored.
            if (it != index.end() && !claimed.count(it->first)) f.domains.push_back(it->second);
        }
        // Claimed only now: a key listed twice in one block prints twice there.
        for (const Json* d : f.domains) claimed.insert(member(*d, "key").get<std::string>());
    }
    bool first = true;
    for (auto& f : flows) {
        // Blocks without a key list (such as "*") take what is left. Only the first of them gets
        // the unclaimed domains, in checklist order, including domains without a string key; the
        // later ones get none.
        if (member(*f.flow, "domains").is_array()) continue;
        if (first)
            for (const Json& d : list) {
                const Json& key = member(d, "key");
                if (!key.is_string() || !claimed.count(key.get_ref<const std::string&>())) f.domains.push_back(&d);
            }
        first = false;
    }
    return flows;
}

std::vector<DomainGroup> domain_pages_needed(const DomainGroup& domains, std::size_t period_count, double box_h_mm,
                                             double base_pt, const Json& columns) {
    const double extra = period_count > 2 ? static_cast<double>(period_count - 2) : 0.0;
    // At base_pt 9.5 with two periods a row is ROW_MM tall. With four periods it is about 9.628
    // mm, so a 266 mm box holds trunc(27.6) = 27 rows per column.
    const double per_row = base_pt / ROW_PT * ROW_MM * (extra * GROWTH_PER_PERIOD + 1.0);
    const double rows_d = std::trunc(box_h_mm / per_row);
    // An infinite quotient, as from a zero per_row, is held to 1e9 before the cast.
    const std::int64_t rows = static_cast<std::int64_t>(std::clamp(rows_d, -1e9, 1e9));
    const std::int64_t capacity = std::max(MIN_CAPACITY, rows * whole_columns(columns));

    std::vector<DomainGroup> pages;
    DomainGroup current;
    std::int64_t used = 0;
    for (const Json* d : domains) {
        const Json& items = member(*d, "items");
        if (!common::is_blank(items) && !items.is_array())
            throw BadValue("item list of domain " + printdocs::detail::e(member(*d, "key")),
                           "is " + kind_name(items) + ", not a list");
        // Each domain needs its items plus ROWS_PER_DOMAIN rows; a blank item list counts as zero
        // items.
        const std::int64_t need = static_cast<std::int64_t>((items.is_array() ? items.size() : 0) + ROWS_PER_DOMAIN);
        // Domains are packed greedily and never split. A domain larger than the capacity still
        // goes alone onto its own page, because an empty page always takes the next domain.
        if (!current.empty() && used + need > capacity) {
            pages.push_back(std::move(current));
            current.clear();
            used = 0;
        }
        current.push_back(d);
        used += need;
    }
    if (!current.empty()) pages.push_back(std::move(current));
    return pages;
}

std::int64_t flow_columns(const Json& b, std::string_view html) {
    const Json& columns = member(b, "columns");
    const std::int64_t cols = common::is_blank(columns) ? 1 : whole_columns(columns);
    static constexpr std::string_view TABLE = "<table class=\"dom\"";
    const std::size_t first = html.find(TABLE);
    // Columns are used only when more than one is set and the HTML holds at least two domain
    // tables. Returning 0 leaves a single table unwrapped.
    if (cols <= 1 || first == std::string_view::npos || html.find(TABLE, first + 1) == std::string_view::npos) return 0;
    return cols;
}

std::string flow_wrap(const Json& b, std::string html) {
    const std::int64_t cols = flow_columns(b, html);
    if (cols == 0) return html;
    return "<div class=\"flowcols\" style=\"column-count:" + std::to_string(cols) + "\">" + html + "</div>";
}

}  // namespace sheetlayout::detail

namespace sheetlayout {

Json assign_domains(const Json& layout, const Json& domains) {
    auto flows = detail::assign_flows(layout, domains);
    Json out = Json::object();
    // Flows with listed keys are written first and "*" flows second, so if two flows share an id,
    // the "*" flow's list replaces the other. Ids are keyed by their text form.
    for (bool listed : {true, false})
        for (const auto& f : flows) {
            if (common::member(*f.flow, "domains").is_array() != listed) continue;
            Json picked = Json::array();
            for (const Json* d : f.domains) picked.push_back(*d);
            out[common::text_form(common::member(*f.flow, "id"))] = std::move(picked);
        }
    return out;
}

double flow_pt(const Json& block, const Json& theme) {
    const Json& base = common::member(theme, "base");
    // The block's size is clamped to FLOW_PT_MIN..SIZE_MAX_PT. An unreadable size yields the
    // theme's base unclamped, and the error below is reached only when that base is not a number
    // either.
    const Json size = detail::num(common::member(common::member(block, "style"), "size"), detail::FLOW_PT_MIN, SIZE_MAX_PT, base);
    if (size.is_number()) return size.get<double>();
    if (base.is_number()) return base.get<double>();
    throw common::ValueError("The layout's theme has no base type size.");
}

}  // namespace sheetlayout
