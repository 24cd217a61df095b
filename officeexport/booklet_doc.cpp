// The pupil booklet as a portrait Word document: for every pupil the header block, the
// profile, the summary of assessment, the legend, the notes, one checklist table per domain on
// a page of its own, and the signatures.
#include <string>
#include <vector>

#include "common/text.hpp"
#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::kind_name;
using printdocs::detail::record_field;

namespace {

// Hex RGB colours shared by the tables and paragraphs below: HEAD shades header cells, TOTAL
// shades total rows, and GREY and AMBER colour the secondary header lines and the draft notice.
// DOT is the middle-dot separator placed between region and division and between school year and
// section name.
constexpr std::string_view HEAD = "E8EEF7";
constexpr std::string_view TOTAL = "F1F4F9";
constexpr std::string_view GREY = "5A6B80";
constexpr std::string_view AMBER = "9A6B00";
constexpr std::string_view DOT = " \u00b7 ";

// One line of the legend table: the score range shown in the left column and its wording in the
// right.
struct LegendRow {
    std::string_view range;
    std::string_view text;
};
// The five score bands, printed in this order beneath one header row, so the legend table has six
// rows.
constexpr LegendRow LEGEND[] = {
    {"69 and below", "Suggest Significant Delay in Overall Development"},
    {"70 - 79", "Suggest Slight Delay in Overall Development"},
    {"80 - 119", "Average Overall Development"},
    {"120 - 129", "Suggest Slightly Advanced Development"},
    {"130 and above", "Suggest Highly Advanced Development"},
};

// The value as stored, in its text form, or one blank when it is empty, so that the cell still
// holds a line of text.
std::string or_blank(const Json& value) { return common::is_blank(value) ? std::string(" ") : label_text(value); }
// The overload for text that is already built: an empty string becomes one blank. For example, a
// parent with neither occupation nor education gives "" from joined, and the cell receives " ".
std::string or_blank(std::string text) { return text.empty() ? std::string(" ") : text; }

// Skips empty parts, so the separator only falls between parts that have text. For example, {"A",
// "B"} with " / " gives "A / B", {"", "B"} gives "B", and all-empty input gives "".
std::string joined(std::initializer_list<std::string> parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// A blank value gives "Not yet established", and any non-text value throws BadValue. Text is
// lowered first, so "RIGHT" gives "Right". Any other text falls back to "Not yet established"
// rather than failing.
std::string handedness(const Json& pupil) {
    const Json& value = member(pupil, "handedness");
    if (common::is_blank(value)) return "Not yet established";
    if (!value.is_string()) throw BadValue("handedness", "is " + kind_name(value) + ", not text");
    const std::string hand = common::lower(value.get_ref<const std::string&>());
    if (hand == "right") return "Right";
    if (hand == "left") return "Left";
    return "Not yet established";
}

// The tick flags of one domain in one period; an empty step gives no flags.
const Json& ticks(const Json& answers, const Json& period, const std::string& label, const Json& domain_key,
                  const std::string& code) {
    // The path is answers, then the period's key record, then its "items" record, then the domain
    // key. A blank entry returns the shared empty list, so callers see no ticks and a total of
    // zero. A non-list throws, and the error names the period label and the domain code.
    const Json& responses = sub_record(answers, period.at("key"), label + " response record");
    const Json& items = record_field(responses, "items", label + " tick table");
    const Json& flags = printdocs::detail::member_at(items, domain_key);
    if (common::is_blank(flags)) return printdocs::detail::empty_list();
    if (!flags.is_array()) throw BadValue(label + " " + code + " responses", "are " + kind_name(flags) + ", not a list");
    return flags;
}

// Holds references into the payload and to booklet_doc's local periods copy, so it must not
// outlive that call. labels is indexed like periods, and codes like domains. The grids and the
// three text fragments are built once and reused for every pupil.
struct Context {
    const Json& school;
    const Json& domains;
    const Json& periods;
    std::vector<std::string> labels;
    std::vector<std::string> codes;  // for sentences naming a domain
    Grid profile_grid, summary_grid, legend_grid, checklist_grid, signature_grid;
    std::string head;        // header block and draft notice: the same for every pupil
    std::string legend;      // spacer and legend table
    std::string signatures;  // spacing and signature table
};

// record_field fetches the father and mother records, labelled for error messages. Their
// occupation and education are joined with " / ", and a blank name or blank work becomes " ". Each
// entry becomes a two-cell row: a shaded bold label and a left-aligned value. The row count always
// matches the two columns of profile_grid.
void append_profile(std::string& out, const Context& c, const Json& pupil) {
    append_p(out, "Pupil's Socio-Demographic Profile", {.bold = true, .size = 22, .after = 60});
    auto parent = [&](const char* key, const char* who) {
        const Json& record = record_field(pupil, key, who);
        std::string work = joined({text_field(record, "occupation", std::string(who) + "'s occupation"),
                                   text_field(record, "education", std::string(who) + "'s education")},
                                  " / ");
        return std::make_pair(or_blank(member(record, "name")), or_blank(std::move(work)));
    };
    auto [father, father_work] = parent("father", "father");
    auto [mother, mother_work] = parent("mother", "mother");
    const std::pair<std::string_view, std::string> entries[] = {
        {"Child's Name", or_blank(full_name(pupil))},
        {"LRN", or_blank(member(pupil, "lrn"))},
        {"Sex", or_blank(member(pupil, "sex"))},
        {"Date of Birth", or_blank(long_date(member(pupil, "birthdate")))},
        {"Address", or_blank(member(pupil, "address"))},
        {"Child's Handedness", handedness(pupil)},
        {"Father's Name", std::move(father)},
        {"Occupation / Educational Attainment", std::move(father_work)},
        {"Mother's Name", std::move(mother)},
        {"Occupation / Educational Attainment", std::move(mother_work)},
    };
    std::vector<DocRow> rows;
    rows.reserve(std::size(entries));
    for (const auto& [label, value] : entries)
        rows.push_back({{.t = label, .fill = HEAD, .b = true, .align = "left"}, {.t = value, .align = "left"}});
    append_tbl(out, c.profile_grid, rows, 0);
}

// summaries must be indexed like c.labels, one entry per period. Each period takes two columns,
// Raw and Scaled, and the date, age and total cells span both. A row is therefore 1 + 2P cells
// wide, matching summary_grid. The reserve covers four header rows, one row per domain and three
// total rows.
void append_summary(std::string& out, const Context& c, const std::vector<const Json*>& summaries) {
    append_p(out, "Summary of Assessment", {.bold = true, .size = 22, .after = 60, .before = 200});
    const std::size_t P = summaries.size();
    std::vector<DocRow> rows;
    rows.reserve(7 + c.domains.size());

    DocRow labels = {{.t = "", .fill = HEAD}};
    DocRow heads = {{.t = "Domains", .fill = HEAD, .b = true, .align = "left"}};
    DocRow dates = {{.t = "Date Assessed", .align = "left"}};
    DocRow ages = {{.t = "Pupil's Age", .align = "left"}};
    for (std::size_t k = 0; k < P; ++k) {
        const Json& s = *summaries[k];
        labels.push_back({.t = c.labels[k], .span = 2, .fill = HEAD, .b = true});
        heads.push_back({.t = "Raw", .fill = HEAD, .b = true, .sz = 16});
        heads.push_back({.t = "Scaled", .fill = HEAD, .b = true, .sz = 16});
        dates.push_back({.t = or_blank(long_date(member(s, "dateAssessed"))), .span = 2, .sz = 16});
        ages.push_back({.t = or_blank(member(s, "ageLabel")), .span = 2, .sz = 16});
    }
    rows.push_back(std::move(labels));
    rows.push_back(std::move(heads));
    rows.push_back(std::move(dates));
    rows.push_back(std::move(ages));

    for (std::size_t d = 0; d < c.domains.size(); ++d) {
        const Json& domain = c.domains[d];
        const Json& name = member(domain, "name");
        DocRow row = {{.t = common::is_blank(name) ? std::string() : label_text(name), .sz = 16, .align = "left"}};
        for (std::size_t k = 0; k < P; ++k) {
            const std::string field = c.labels[k] + " " + c.codes[d];
            const Json& scores = record_field(*summaries[k], "domains", c.labels[k] + " domain scores");
            const Json& score = sub_record(scores, member(domain, "key"), field + " score");
            const Json& raw = member(score, "raw");
            // A null raw score shows a dash. Any other raw value is printed even when the score is
            // not marked ok.
            row.push_back({.t = raw.is_null() ? std::string(DASH) : label_text(raw), .sz = 16});
            // When "ok" is blank the scaled cell is a dash and scaled is never read. Only an ok
            // score with a null scaled value is an error.
            if (common::is_blank(member(score, "ok"))) {
                row.push_back({.t = DASH, .sz = 16});
                continue;
            }
            const Json& scaled = member(score, "scaled");
            if (scaled.is_null()) throw BadValue(field + " scaled score", "is missing");
            row.push_back({.t = label_text(scaled), .sz = 16});
        }
        rows.push_back(std::move(row));
    }

    DocRow sums = {{.t = "Sum of Scaled Scores", .fill = TOTAL, .b = true, .align = "left"}};
    DocRow standards = {{.t = "Standard Score", .fill = TOTAL, .b = true, .align = "left"}};
    DocRow interps = {{.t = "Interpretation", .fill = TOTAL, .b = true, .align = "left"}};
    for (std::size_t k = 0; k < P; ++k) {
        const Json& s = *summaries[k];
        const Json& sum = member(s, "sumScaled");
        sums.push_back({.t = sum.is_null() ? std::string(DASH) : label_text(sum), .span = 2, .fill = TOTAL, .b = true});
        std::string standard = std_text(s);
        standards.push_back(
            {.t = standard.empty() ? std::string(DASH) : std::move(standard), .span = 2, .fill = TOTAL, .b = true});
        std::string interp = interp_label(s);
        interps.push_back({.t = interp.empty() ? std::string(DASH) : std::move(interp), .span = 2, .fill = TOTAL, .sz = 15});
    }
    rows.push_back(std::move(sums));
    rows.push_back(std::move(standards));
    rows.push_back(std::move(interps));
    append_tbl(out, c.summary_grid, rows, 2);
}

// Notes from every period are collected first, so the heading is written only when at least one
// note exists. Each line is prefixed with its period label, such as "<label>: <note>".
void append_notes(std::string& out, const Context& c, const std::vector<const Json*>& summaries) {
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < summaries.size(); ++k) {
        const Json& notes = printdocs::detail::list_field(*summaries[k], "notes", c.labels[k] + " notes");
        for (const Json& note : notes) lines.push_back(c.labels[k] + ": " + label_text(note));
    }
    if (lines.empty()) return;
    append_p(out, "Notes on this assessment", {.bold = true, .size = 18, .after = 40, .before = 160});
    for (std::string& line : lines) append_p(out, std::move(line), {.size = 16, .after = 20});
}

// For each domain, the tick list of every period is resolved before any rows are built. flags
// holds pointers into the payload or to the shared empty list. Item rows hold the 1-based number,
// the item text and one tick cell per period, giving 2 + P cells to match checklist_grid.
void append_checklists(std::string& out, const Context& c, const Json& pupil) {
    const Json& answers = record_field(pupil, "periods", "responses");
    const std::size_t P = c.periods.size();
    std::vector<const Json*> flags(P);
    std::vector<DocRow> rows;
    for (std::size_t d = 0; d < c.domains.size(); ++d) {
        const Json& domain = c.domains[d];
        const Json& key = member(domain, "key");
        for (std::size_t k = 0; k < P; ++k) flags[k] = &ticks(answers, c.periods[k], c.labels[k], key, c.codes[d]);
        const Json& items = printdocs::detail::list_field(domain, "items", "item list of " + c.codes[d]);

        rows.clear();
        rows.reserve(items.size() + 2);
        const Json& label = member(domain, "label");
        const Json& name = member(domain, "name");
        // The domain's label is preferred as the table title. The name is used only when the label
        // is blank, and an empty title is used when both are blank.
        const Json& title = !common::is_blank(label) ? label : name;
        DocRow head = {{.t = common::is_blank(title) ? std::string() : label_text(title), .span = 2, .fill = HEAD,
                        .b = true, .align = "left"}};
        for (std::size_t k = 0; k < P; ++k) head.push_back({.t = c.labels[k], .fill = HEAD, .b = true});
        rows.push_back(std::move(head));
        for (std::size_t i = 0; i < items.size(); ++i) {
            DocRow row;
            row.reserve(2 + P);
            row.push_back({.t = std::to_string(i + 1), .sz = 15});
            row.push_back({.t = DocText::of(items[i]), .sz = 16, .align = "left"});
            for (std::size_t k = 0; k < P; ++k) {
                const Json& list = *flags[k];
                // A list shorter than the item list leaves the remaining items unticked instead of
                // reading past its end.
                const bool ticked = i < list.size() && !common::is_blank(list[i]);
                row.push_back({.t = ticked ? TICK : std::string_view(), .b = true});
            }
            rows.push_back(std::move(row));
        }
        DocRow total = {{.t = "Total Score", .span = 2, .fill = TOTAL, .b = true, .align = "left"}};
        for (std::size_t k = 0; k < P; ++k) {
            std::size_t count = 0;
            // The total counts every non-blank flag in the period's list.
            for (const Json& flag : *flags[k]) count += !common::is_blank(flag);
            total.push_back({.t = std::to_string(count), .fill = TOTAL, .b = true});
        }
        rows.push_back(std::move(total));

        // The page break comes before each domain table, so every checklist starts on a page of
        // its own.
        append_p(out, "", {.page_break = true});
        append_tbl(out, c.checklist_grid, rows, 1);
    }
}

}  // namespace

// Builds everything shared first: labels, codes, grids, the header, the legend and the signatures.
// It then writes each pupil's booklet in turn. periods is held by value because Context keeps a
// reference to it. Widths are relative and fit scales them to W. For example, two periods give
// summary {110, 45, 45, 45, 45} and checklist {18, 240, 34, 34}.
std::string booklet_doc(const Json& payload) {
    const Json& school = record_field(payload, "school", "school header");
    const Json& section = record_field(payload, "section", "section");
    const Json& domains = printdocs::detail::list_field(payload, "domains", "domain list");
    const Json& pupils = printdocs::detail::list_field(payload, "pupils", "pupil list");
    const Json periods = printdocs::detail::periods(payload);
    const std::size_t P = periods.size();
    const long long W = USABLE_PORTRAIT;

    // Aggregate order must follow Context's members: three payload references, then labels, codes,
    // five grids and three strings.
    Context c{school, domains, periods, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    for (const Json& period : periods) c.labels.push_back(label_text(period.at("label")));
    // number counts domains from 1 for the error text. A non-record domain fails the whole export
    // before any pupil is written.
    std::size_t number = 0;
    for (const Json& domain : domains) {
        ++number;
        if (!domain.is_object())
            throw BadValue("checklist domain " + std::to_string(number), "is " + kind_name(domain) + ", not a record");
        c.codes.push_back(short_code(member(domain, "key")));
    }

    std::vector<double> summary = {110};
    std::vector<double> checklist = {18, 240};
    for (std::size_t k = 0; k < P; ++k) {
        summary.insert(summary.end(), {45, 45});
        checklist.push_back(34);
    }
    c.profile_grid = fit({90, 210}, W);
    c.summary_grid = fit(summary, W);
    c.legend_grid = fit({60, 240}, W);
    c.checklist_grid = fit(checklist, W);
    // {1, 1} gives two equal columns, one for the teacher and one for the principal.
    c.signature_grid = fit({1, 1}, W);

    // What every pupil's booklet repeats: the header block, the legend and the signatures.
    append_p(c.head,
             joined({text_field(school, "region", "region"), text_field(school, "division", "division")}, DOT),
             {.size = 17, .align = "center", .color = GREY});
    append_p(c.head, text_field(school, "school", "school name"), {.bold = true, .size = 19, .align = "center"});
    append_p(c.head, "VUV CHECKLIST \u00b7 KINDERGARTEN", {.bold = true, .size = 26, .align = "center", .before = 100});
    append_p(c.head,
             "S.Y. " + text_field(school, "schoolYear", "school year") + std::string(DOT) +
                 text_field(section, "name", "section name"),
             {.size = 17, .align = "center", .after = 160, .color = GREY});
    // The draft notice is added only when the payload's "draft" member is not blank. It is part of
    // the shared header, so every booklet carries it.
    if (!common::is_blank(member(payload, "draft")))
        append_p(c.head, "DRAFT NORM TABLES - not an official record.",
                 {.bold = true, .size = 17, .align = "center", .after = 120, .color = AMBER});

    append_p(c.legend, "", {.before = 120});
    std::vector<DocRow> legend = {{{.t = "LEGEND", .fill = HEAD, .b = true},
                                   {.t = "INTERPRETATION", .fill = HEAD, .b = true, .align = "left"}}};
    for (const LegendRow& row : LEGEND)
        legend.push_back({{.t = row.range, .sz = 16}, {.t = row.text, .sz = 16, .align = "left"}});
    append_tbl(c.legend, c.legend_grid, legend, 1);

    // A blank name becomes " ", so the signature row still holds a line of text above the role
    // captions.
    auto signature = [&](std::string_view key, std::string_view field) { return or_blank(text_field(school, key, field)); };
    append_p(c.signatures, "");
    append_p(c.signatures, "");
    append_tbl(c.signatures, c.signature_grid,
               {{{.t = signature("teacher", "teacher's name"), .b = true},
                 {.t = signature("principal", "principal's name"), .b = true}},
                {{.t = "Teacher", .sz = 16, .color = GREY}, {.t = "Principal", .sz = 16, .color = GREY}}},
               0);

    std::string out;
    // Reused for every pupil. All P slots are overwritten before append_summary reads them.
    std::vector<const Json*> summaries(P);
    number = 0;
    for (const Json& pupil : pupils) {
        ++number;
        // Any BadValue raised while building this pupil's booklet is handed to fail_for_pupil,
        // together with the pupil record and its 1-based position.
        try {
            if (!pupil.is_object()) throw BadValue("record", "is " + kind_name(pupil) + ", not a record");
            // Every pupil after the first starts on a new page. The checklists add their own
            // breaks inside the booklet.
            if (number > 1) append_p(out, "", {.page_break = true});
            out += c.head;
            append_profile(out, c, pupil);
            const Json& sums = record_field(pupil, "summaries", "summary table");
            for (std::size_t k = 0; k < P; ++k)
                summaries[k] = &sub_record(sums, periods[k].at("key"), c.labels[k] + " summary");
            append_summary(out, c, summaries);
            out += c.legend;
            append_notes(out, c, summaries);
            append_checklists(out, c, pupil);
            out += c.signatures;
        } catch (const BadValue& error) {
            fail_for_pupil(error, pupil, number);
        }
        // Booklets are alike in size: one allocation for the rest of the class.
        if (number == 1) out.reserve(out.size() * pupils.size() + out.size() / 4);
    }
    return out;
}

}  // namespace officeexport::detail
