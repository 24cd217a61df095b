// The item responses worksheet: one row per pupil and period with the date, the age, each
// domain's raw score and 1 or 0 for every checklist item, then a legend of the item codes.
#include <string>
#include <vector>

#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::kind_name;
using printdocs::detail::list_field;
using printdocs::detail::record_field;

// Domains are read first, so that the header, the legend and each row agree. Item codes are the
// domain code followed by a 1-based number, such as the code followed by "1", "2", and so on. Each
// domain's item count sets exactly how many flag columns it gets.
Sheet responses_sheet(const Json& payload) {
    const Json& domains = list_field(payload, "domains", "domain list");
    const Json& pupils = list_field(payload, "pupils", "pupil list");
    const Json periods = printdocs::detail::periods(payload);

    struct Domain {
        Json key;
        std::string code;
        std::size_t items;
    };
    std::vector<Domain> doms;
    std::vector<std::pair<std::string, std::string>> legend;  // item code, item text
    for (const Json& domain : domains) {
        if (!domain.is_object()) throw BadValue("domain list", "holds " + kind_name(domain) + ", not a record");
        Domain d{member(domain, "key"), short_code(member(domain, "key")), 0};
        const Json& items = list_field(domain, "items", "item list of domain " + d.code);
        d.items = items.size();
        std::size_t i = 0;
        for (const Json& item : items) legend.emplace_back(d.code + std::to_string(++i), label_text(item));
        doms.push_back(std::move(d));
    }
    // There is one column each for name, LRN, period, date and age, then one raw-score column per
    // domain, then one column per item: 5 + D + N in all.
    const int D = static_cast<int>(doms.size());
    const int N = static_cast<int>(legend.size());

    std::vector<Number> widths = {24LL, 15LL, 8LL, 10LL, 7LL};
    widths.insert(widths.end(), static_cast<std::size_t>(D), 6LL);
    widths.insert(widths.end(), static_cast<std::size_t>(N), 4LL);
    Sheet sheet("Item responses", std::move(widths));
    // The sheet header spans the table width, but never more than 20 columns.
    sheet_header(sheet, payload, "Item responses", std::min(5 + D + N, 20));

    std::vector<Cell> head = {Cell("Name of Pupil", S_HEAD), Cell("LRN", S_HEAD), Cell("Period", S_HEAD),
                              Cell("Date Assessed", S_HEAD), Cell("Age", S_HEAD)};
    head.reserve(static_cast<std::size_t>(5 + D + N));
    for (const Domain& d : doms) head.emplace_back(d.code + " raw", S_HEAD);
    for (const auto& [code, text] : legend) head.emplace_back(code, S_HEAD);
    const int r = sheet.add(std::move(head), 30LL);
    sheet.freeze = std::make_pair(r, 1);

    std::size_t n = 0;
    for (const Json& pupil : pupils) {
        ++n;
        try {
            if (!pupil.is_object()) throw BadValue("record", "is " + kind_name(pupil) + ", not a record");
            const std::string name = printdocs::detail::last_first(pupil);
            const Json& lrn = member(pupil, "lrn");
            const Json& sums = record_field(pupil, "summaries", "summary table");
            const Json& answers = record_field(pupil, "periods", "responses table");
            // Each pupil gets one row per period. A missing summary or responses record raises a
            // BadValue, which fail_for_pupil receives with the pupil's position.
            for (const Json& period : periods) {
                const std::string label = label_text(period.at("label"));
                const Json& summary = sub_record(sums, period.at("key"), label + " summary");
                const Json& responses = sub_record(answers, period.at("key"), label + " responses");
                const Json& ticks = record_field(responses, "items", label + " item responses");

                std::vector<Cell> row;
                row.reserve(static_cast<std::size_t>(5 + D + N));
                row.emplace_back(name, S_TEXT);
                row.push_back(common::is_blank(lrn) ? Cell::empty(S_CELL) : Cell::of(lrn, S_CELL));
                row.push_back(Cell::of(period.at("label"), S_CELL));
                // An empty date or a blank age shows as DASH.
                std::string date = long_date(member(responses, "dateAssessed"));
                row.emplace_back(date.empty() ? std::string(DASH) : std::move(date), S_CELL);
                const Json& age = member(summary, "ageLabel");
                row.push_back(common::is_blank(age) ? Cell(DASH, S_CELL) : Cell::of(age, S_CELL));

                const Json& scores = record_field(summary, "domains", label + " domain scores");
                for (const Domain& d : doms) {
                    const Json& raw = member(sub_record(scores, d.key, label + " " + d.code + " score"), "raw");
                    // A null raw score is written as 0.
                    row.push_back(raw.is_null() ? Cell(0, S_SHADED) : Cell::of(raw, S_SHADED));
                }
                // Blank flags give 0 for every item of the domain, and flags that are not a list
                // are refused. A short list gives 0 for the items past its end, and entries past
                // the item count are never read. For example, three entries for a four-item domain
                // give a 0 for the fourth item.
                for (const Domain& d : doms) {
                    const Json& flags = printdocs::detail::member_at(ticks, d.key);
                    const Json* list = nullptr;
                    if (!common::is_blank(flags)) {
                        if (!flags.is_array())
                            throw BadValue(label + " " + d.code + " responses", "are " + kind_name(flags) + ", not a list");
                        list = &flags;
                    }
                    for (std::size_t i = 0; i < d.items; ++i) {
                        bool set = list && i < list->size() && !common::is_blank((*list)[i]);
                        row.emplace_back(set ? 1 : 0, S_CELL);
                    }
                }
                sheet.add(std::move(row));
            }
        } catch (const BadValue& error) {
            fail_for_pupil(error, pupil, n);
        }
    }

    // The legend follows a blank row: a bold banner over 6 columns, then each item code with its
    // text merged across columns 2 to 6. The legend entries are moved out here, so the vector is
    // not read again afterwards.
    sheet.blank();
    sheet.banner("What each column code means", S_BOLD, 6);
    for (auto& [code, text] : legend) {
        int row = sheet.add({Cell(std::move(code), S_CELL), Cell(std::move(text), S_TEXT)});
        sheet.merge(row, 2, row, 6);
    }
    return sheet;
}

}  // namespace officeexport::detail
