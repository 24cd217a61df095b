#pragma once
// Internal sheet builders of the print component, shared by its .cpp files and its tests.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "printdocs/printdocs.hpp"

namespace printdocs::detail {

// One entry of a PeriodSums list, by reference: the period and the pupil's summary for it
// (never null: a blank summary points at an empty object).
struct PeriodSum {
    const common::Json* period;
    const common::Json* summary;
};
using SumRefs = std::vector<PeriodSum>;

const common::Json& empty_object();
const common::Json& empty_list();
// Member `key` of `record` read by a JSON key: text keys look up, any other key finds nothing.
const common::Json& member_at(const common::Json& record, const common::Json& key);
// A member that must be a record (blank reads as an empty object) or a list (blank: empty list).
const common::Json& record_field(const common::Json& record, std::string_view key, const std::string& field);
const common::Json& list_field(const common::Json& record, std::string_view key, const std::string& field);

SumRefs sum_refs(const common::Json& periods, const common::Json& summaries);

std::string verdict(const common::Json& summary);
void append_interp_table(std::string& out, const SumRefs& sums);
void append_caveats(std::string& out, const SumRefs& sums);

void append_cover(std::string& out, const common::Json& school, const common::Json& pupil, bool is_draft);
std::string cover(const common::Json& school, const common::Json& pupil, bool is_draft);

void append_profile(std::string& out, const common::Json& school, const common::Json& pupil,
                    const common::Json& domains, const common::Json& summaries, const common::Json& periods,
                    bool is_draft);
std::string profile(const common::Json& school, const common::Json& pupil, const common::Json& domains,
                    const common::Json& summaries, const common::Json& periods, bool is_draft);

void append_domain_table(std::string& out, const common::Json& pupil, const common::Json& domain,
                         const common::Json& periods);

// Rows one checklist sheet holds for a number of periods, and rows a domain's table takes.
int checklist_capacity(std::size_t period_count);
std::size_t domain_need(const common::Json& domain);
void append_domain_pages(std::string& out, const common::Json& school, const common::Json& pupil,
                         const common::Json& domains, const common::Json& periods, bool is_draft);
std::string domain_pages(const common::Json& school, const common::Json& pupil, const common::Json& domains,
                         const common::Json& periods, bool is_draft);

}  // namespace printdocs::detail
