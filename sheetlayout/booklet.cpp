// The booklet printed from a form template: every planned page for every pupil, after the
// print stylesheet, the layout's stylesheet, the page rule and a title comment.
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

namespace {

using common::member;
using printdocs::detail::BadValue;

// True when any block on any sheet of the layout has the type depedHeader.
bool prints_header(const Json& layout) {
    for (const Json& sh : sheets(layout))
        for (const Json& b : member(sh, "blocks"))
            if (member(b, "type") == "depedHeader") return true;
    return false;
}

// The message counts from one, so index 0 reads "Pupil 1 of the list is …".
void check_pupil(const Json& pupil, std::size_t index) {
    if (!pupil.is_object())
        throw common::ValueError("Pupil " + std::to_string(index + 1) + " of the list is " +
                                 printdocs::detail::kind_name(pupil) + ", not a record.");
}

}  // namespace

std::string build_booklet(const Json& payload, const Json& layout_in) {
    using namespace detail;
    // A layout that normalizes to null is replaced by the default layout.
    Json layout = normalize(layout_in);
    if (layout.is_null()) layout = default_layout();
    const Payload p = read_payload(payload);
    const Json& pupils = *p.pupils;
    const Json& domains = *p.domains;
    // The school's own values are the school's fault, not a pupil's: read them before any pupil.
    if (prints_header(layout)) printdocs::detail::addr_line(*p.school);

    const auto flows = assign_flows(layout, domains);
    const auto plan = plan_pages(layout, domains, p.periods.size());
    const Json& all = sheets(layout);
    // A block's place and look are the same for every pupil.
    std::vector<std::vector<std::string>> styles;
    for (const Json& sh : all) {
        styles.emplace_back();
        for (const Json& b : member(sh, "blocks")) styles.back().push_back(block_style(b));
    }

    std::string title;
    // A single pupil is checked first and titles the booklet by its file name. A list is titled by
    // the escaped section name, or "Section", followed by " - VUV Checklists".
    if (pupils.size() == 1) {
        check_pupil(pupils[0], 0);
        Json scratch;
        title = printdocs::file_name_for(text_names(pupils[0], scratch), *p.section);
    } else {
        const Json& name = member(*p.section, "name");
        title = common::is_blank(name) ? std::string("Section") : printdocs::detail::e(name);
        title += " - VUV Checklists";
    }

    // The count, each domain's items plus 3, only sizes the reservation. For example, two domains
    // of 10 items over 2 periods give 26 items, which adds 26 × (360 + 320) = 17,680 bytes per
    // pupil on top of 9,000 per planned page.
    std::size_t items = 0;
    for (const Json& d : domains) items += member(d, "items").size() + 3;
    std::string out;
    out.reserve(printdocs::PRINT_CSS.size() + 64 * 1024 +
                pupils.size() * plan.size() * 9000 + pupils.size() * items * (360 + 160 * p.periods.size()));
    out += printdocs::PRINT_CSS;
    out += css(layout);
    out += page_css(layout, member(payload, "paper"));
    out += "<!-- ";
    out += title;
    out += " -->";

    // The made cache is indexed by each domain's offset from the first element. Every group
    // pointer must therefore point into this same domains array.
    const Json* first_domain = domains.empty() ? nullptr : &domains[0];
    for (std::size_t i = 0; i < pupils.size(); ++i) {
        const Json& pupil = pupils[i];
        check_pupil(pupil, i);
        try {
            RenderContext ctx;
            ctx.school = p.school;
            ctx.section = p.section;
            ctx.pupil = &pupil;
            ctx.periods = &p.periods;
            ctx.domains = &domains;
            ctx.summaries = &record_or_empty(member(pupil, "summaries"), "assessment results");
            ctx.draft = p.draft;

            // Each domain's table for this pupil, made once however many pages show it.
            std::vector<std::optional<std::string>> made(domains.size());
            // Renders a group's domain tables in order and caches each one on first use for the
            // current pupil.
            auto tables = [&](const DomainGroup& group) {
                std::string html;
                for (const Json* d : group) {
                    auto& t = made[static_cast<std::size_t>(d - first_domain)];
                    if (!t) t = printdocs::detail::domain_table(pupil, *d, p.periods);
                    html += *t;
                }
                return html;
            };

            // Each planned page gets one table string per block of its sheet, filled only for that
            // sheet's flow blocks. The block that this page flows gets the page's own group, or
            // nothing when the page has no group. Every other flow on the sheet shows all its
            // domains.
            for (const auto& page : plan) {
                const Json& sh = all[page.sheet];
                ctx.pageLabel = page.pageLabel;
                std::vector<std::string> flow_tables(member(sh, "blocks").size());
                for (const auto& f : flows) {
                    if (f.sheet != page.sheet) continue;
                    if (page.flow && *page.flow == f.block)
                        flow_tables[f.block] = page.group ? tables(*page.group) : std::string();
                    else
                        flow_tables[f.block] = tables(f.domains);
                }
                append_sheet(out, sh, layout, ctx, flow_tables, page.index, page.total, nullptr, &styles[page.sheet]);
            }
        } catch (const BadValue& bad) {
            // Any BadValue raised while rendering this pupil is rethrown as a ValueError that
            // names the field, the pupil and the problem.
            throw common::ValueError("The " + bad.field() + " of " + pupil_words(pupils, i) + " " + bad.problem() + ".");
        }
    }
    return out;
}

}  // namespace sheetlayout
