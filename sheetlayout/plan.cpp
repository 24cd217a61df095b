// The page plan: every page a pupil's booklet prints from a form template, in order.
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::detail {

namespace {

using common::member;

// Copies each domain the group points to into a new list, in group order.
Json group_json(const DomainGroup& group) {
    Json out = Json::array();
    for (const Json* d : group) out.push_back(*d);
    return out;
}

}  // namespace

// Builds the pages sheet by sheet in stored order; a sheet with no blocks gets no page. A sheet
// without a flow prints once with no group. A sheet with a flow prints once per domain group,
// unless its repeat flag is false. Page labels are set after all pages exist.
std::vector<PlanPage> plan_pages(const Json& layout, const Json& domains, std::size_t period_count) {
    const auto flows = assign_flows(layout, domains);
    const Json& theme = member(layout, "theme");
    const Json& all = sheets(layout);
    std::vector<PlanPage> plan;
    for (std::size_t s = 0; s < all.size(); ++s) {
        const Json& sh = all[s];
        const Json& blocks = member(sh, "blocks");
        if (!blocks.is_array() || blocks.empty()) continue;

        // Only the sheet's first flow block (in stored order) is paginated; its domains are
        // those of that very block, whatever id another block shares with it.
        const FlowAssignment* flow = nullptr;
        for (const auto& f : flows)
            if (f.sheet == s) {
                flow = &f;
                break;
            }
        // The no-group value (nullopt) is kept only for a sheet without a flow, or for an
        // overflowing one.
        std::vector<std::optional<DomainGroup>> groups{std::nullopt};
        Json overflow;
        if (flow) {
            const Json& b = *flow->flow;
            // A flow with no domains still gives one page, with an empty group rather than no
            // group.
            groups.assign(1, DomainGroup{});
            if (!flow->domains.empty()) {
                const Json& columns = member(b, "columns");
                auto pages = domain_pages_needed(flow->domains, period_count, member(b, "h").get<double>(),
                                                 flow_pt(b, theme), common::is_blank(columns) ? Json(1) : columns);
                // An empty split from domain_pages_needed leaves the single empty group in place.
                if (!pages.empty()) groups.assign(pages.begin(), pages.end());
            }
            const Json& repeat = member(sh, "repeat");
            // Only an explicit boolean false stops repetition. Example: 12 domains split into
            // groups of 5, 5 and 2 give holds 12, fits 5 and pages 3. The sheet then prints a
            // single page with no group, so the flow prints nothing.
            if (repeat.is_boolean() && !repeat.get<bool>() && groups.size() > 1) {
                Json pages = Json::array();
                for (const auto& g : groups) pages.push_back(group_json(*g));
                overflow = Json::object();
                overflow["blockId"] = member(b, "id");
                overflow["holds"] = flow->domains.size();
                overflow["fits"] = groups.front()->size();
                overflow["pages"] = groups.size();
                overflow["groups"] = std::move(pages);
                groups.assign(1, std::nullopt);
            }
        }
        const auto total = static_cast<std::int64_t>(groups.size());
        for (std::int64_t i = 0; i < total; ++i) {
            PlanPage page;
            page.sheet = s;
            if (flow) page.flow = flow->block;
            page.group = std::move(groups[static_cast<std::size_t>(i)]);
            page.index = i;
            page.total = total;
            // Every page of the sheet carries the same overflow value; it stays null unless
            // overflow was found.
            page.overflow = overflow;
            plan.push_back(std::move(page));
        }
    }
    // A total of 1 gives the bare label. Index 1 of a total of 3 gives "<label> page 2 of 3".
    for (auto& page : plan) {
        const std::string label = common::text_form(member(all[page.sheet], "label"));
        page.pageLabel = page.total == 1 ? label
                                         : label + " page " + std::to_string(page.index + 1) + " of " +
                                               std::to_string(page.total);
    }
    return plan;
}

}  // namespace sheetlayout::detail

namespace sheetlayout {

// A null normal form falls back to the default layout, and blank domains read as an empty list.
// Blank periods use the default period count, while a non-list throws ValueError. Each output
// entry has pageNo counted from 1 across the whole plan, and totalPages equal to the plan's
// length.
Json page_plan(const Json& layout, const Json& domains, const Json& periods) {
    Json normal = normalize(layout);
    if (normal.is_null()) normal = default_layout();
    static const Json none = Json::array();
    const Json& list = common::is_blank(domains) ? none : domains;
    const std::size_t period_count =
        common::is_blank(periods) ? printdocs::detail::default_periods().size()
                                  : (periods.is_array() ? periods.size()
                                                        : throw common::ValueError("The period list is not a list."));
    const auto pages = detail::plan_pages(normal, list, period_count);
    const Json& all = sheets(normal);
    Json out = Json::array();
    for (const auto& page : pages) {
        const Json& sh = all[page.sheet];
        Json e = Json::object();
        e["key"] = sh["key"];
        e["label"] = sh["label"];
        e["index"] = page.index;
        e["total"] = page.total;
        // The flow id is looked up by the flow block's position in the sheet's blocks; pages
        // without a flow get null.
        e["flowId"] = page.flow ? sh["blocks"][*page.flow]["id"] : Json();
        // A null group marks a page without a flow or an overflowing one; a list, which may be
        // empty, marks a paginated page.
        if (page.group) {
            Json g = Json::array();
            for (const Json* d : *page.group) g.push_back(*d);
            e["group"] = std::move(g);
        } else {
            e["group"] = nullptr;
        }
        e["overflow"] = page.overflow;
        e["pageNo"] = out.size() + 1;
        e["totalPages"] = pages.size();
        e["pageLabel"] = page.pageLabel;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace sheetlayout
