// The standard DepEd-form pupil booklet of a class: every pupil's cover, profile and summary
// sheet and checklist sheets, in one printable text.
#include <string>

#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"

namespace printdocs::detail {

using common::Json;
using common::member;

namespace {

std::string pupil_words(const Json& pupils, std::size_t index) {
    std::string words = "pupil " + std::to_string(index + 1);
    const Json& pupil = pupils[index];
    if (!pupil.is_object()) return words;
    try {
        std::string name = last_first(pupil);
        if (!name.empty()) words += " (" + name + ")";
    } catch (const BadValue&) {
        // A name that cannot be read is what the sentence is about; the number is enough.
    }
    return words;
}

common::ValueError about_pupil(const BadValue& bad, const Json& pupils, std::size_t index) {
    return common::ValueError("The " + bad.field() + " of " + pupil_words(pupils, index) + " " + bad.problem() + ".");
}

void check_pupil(const Json& pupil, std::size_t index) {
    if (!pupil.is_object())
        throw common::ValueError("Pupil " + std::to_string(index + 1) + " of the list is " + kind_name(pupil) +
                                 ", not a record.");
}

void check_domains(const Json& domains) {
    std::size_t n = 0;
    for (const Json& domain : domains) {
        ++n;
        if (!domain.is_object())
            throw BadValue("checklist domain " + std::to_string(n), "is " + kind_name(domain) + ", not a record");
        domain_need(domain);
    }
}

}  // namespace

}  // namespace printdocs::detail

namespace printdocs {

using common::Json;
using common::member;

std::string build_booklet(const Json& payload) {
    using namespace detail;
    require_object(payload, "payload");
    if (common::is_blank(member(payload, "pupils"))) throw common::ValueError("There is no pupil to print.");
    if (common::is_blank(member(payload, "domains"))) throw common::ValueError("The checklist could not be read.");
    const Json& school = record_field(payload, "school", "school header");
    const Json& section = record_field(payload, "section", "section");
    const Json& pupils = list_field(payload, "pupils", "pupil list");
    const Json& domains = list_field(payload, "domains", "checklist");
    const bool is_draft = !common::is_blank(member(payload, "draft"));
    const Json periods = detail::periods(payload);
    check_domains(domains);
    // The sheets depend on the checklist and the periods only: planned once for every pupil.
    const ChecklistPlan plan = plan_domain_pages(domains, periods);

    std::size_t items = 0;
    for (const Json& domain : domains) items += domain_need(domain);
    std::string out;
    out.reserve(PRINT_CSS.size() + 256 + pupils.size() * (12000 + items * (200 + 120 * periods.size())));
    out += PRINT_CSS;
    out += "<style>@page { size: A4 portrait; margin: 0; }</style><!-- ";
    if (pupils.size() == 1) {
        try {
            check_pupil(pupils[0], 0);
            out += file_name_for(pupils[0], section);
        } catch (const BadValue& bad) {
            throw about_pupil(bad, pupils, 0);
        }
    } else {
        const Json& name = member(section, "name");
        if (common::is_blank(name))
            out += "Section";
        else
            append_e(out, name);
        out += " - VUV Checklists";
    }
    out += " -->";

    for (std::size_t i = 0; i < pupils.size(); ++i) {
        const Json& pupil = pupils[i];
        check_pupil(pupil, i);
        // The cover reads the school's address first; a bad one is the school's fault, not the pupil's.
        if (i == 0) addr_line(school);
        try {
            const Json& summaries = record_field(pupil, "summaries", "assessment results");
            append_cover(out, school, pupil, is_draft);
            append_profile(out, school, pupil, domains, summaries, periods, is_draft);
            append_planned_pages(out, plan, school, pupil, periods, is_draft);
        } catch (const BadValue& bad) {
            throw about_pupil(bad, pupils, i);
        }
    }
    return out;
}

}  // namespace printdocs
