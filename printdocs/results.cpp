// The assessment result blocks under a pupil's summary: the interpretation table and the
// notes on the assessment.
#include <string>

#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"

namespace printdocs::detail {

using common::Json;
using common::member;

namespace {

// Normalises a summary: a blank one becomes the object that empty_object() returns, so later
// member lookups see a record with no fields. Any other value that is not an object is refused
// with BadValue.
const Json& summary_or_empty(const Json& summary) {
    if (common::is_blank(summary)) return empty_object();
    if (!summary.is_object())
        throw BadValue("assessment summary", "is " + kind_name(summary) + ", not a record");
    return summary;
}

// Returns the period's "label" member by reference, even when that member is itself blank. A
// period that is not an object, or has no "label" key, is refused, and the message names the
// period by its "key" member.
const Json& label_of(const Json& period) {
    if (!period.is_object()) throw BadValue("period", "is " + kind_name(period) + ", not a record");
    auto it = period.find("label");
    if (it == period.end()) throw BadValue("period " + e(member(period, "key")), "has no label");
    return *it;
}

// A PeriodSums list given as JSON: each entry a pair [period, summary].
SumRefs refs_of(const Json& sums) {
    require_list(sums, "sums");
    SumRefs refs;
    refs.reserve(sums.size());
    for (const Json& pair : sums) {
        // An entry such as [period, summary, extra], or one that is not an array, is refused
        // before anything is stored.
        if (!pair.is_array() || pair.size() != 2)
            throw BadValue("period and summary pair", "must hold exactly two members");
        // The pointers refer into `sums`, so the refs stay valid only while `sums` lives
        // unchanged. The period itself is not checked here; label_of checks it when a block is
        // written.
        refs.push_back({&pair[0], &summary_or_empty(pair[1])});
    }
    return refs;
}

}  // namespace

// Pairs each period, in list order, with the summary stored under its "key" in `summaries`. The
// pointers refer into both inputs, so both must outlive the result.
SumRefs sum_refs(const Json& periods, const Json& summaries) {
    SumRefs refs;
    refs.reserve(periods.size());
    for (const Json& period : periods) {
        if (!period.is_object()) throw BadValue("period", "is " + kind_name(period) + ", not a record");
        if (!period.contains("key")) throw BadValue("period", "has no key");
        const Json& summary = member_at(summaries, period["key"]);
        // This check duplicates the one in summary_or_empty, but the message here names the
        // period's label.
        if (!common::is_blank(summary) && !summary.is_object())
            throw BadValue("summary of " + e(member(period, "label")),
                           "is " + kind_name(summary) + ", not a record");
        refs.push_back({&period, &summary_or_empty(summary)});
    }
    return refs;
}

// Copies the pairs into the JSON form that refs_of reads back, with a blank summary replaced by
// the empty object. For example, periods [{"key":"bosy",…}] with summaries {} give
// [[{"key":"bosy",…}, {}]].
Json period_sums(const Json& periods, const Json& summaries) {
    require_list(periods, "periods");
    require_object(summaries, "summaries");
    Json out = Json::array();
    for (const auto& ref : sum_refs(periods, summaries)) out.push_back(Json::array({*ref.period, *ref.summary}));
    return out;
}

// Gives the escaped interpretation label. It gives "&nbsp;" when the interpretation or its label
// is blank, so the ruled span always holds something.
std::string verdict(const Json& summary) {
    require_object(summary, "summary");
    const Json& interp = member(summary, "interpretation");
    if (common::is_blank(interp)) return "&nbsp;";
    if (!interp.is_object()) throw BadValue("interpretation", "is " + kind_name(interp) + ", not a record");
    const Json& label = member(interp, "label");
    if (common::is_blank(label)) return "&nbsp;";
    return e(label);
}

// Writes a header row of captions, then one row per period: the period's label with a colon, its
// boxed standard cell, its verdict on a ruled line, and an empty signature line. Each cell's
// data-a is "int:" plus akey of the period key plus the part. If akey gives "bosy", the row's
// cells are int:bosy/lab, int:bosy/bx, int:bosy/line and int:bosy/sig.
void append_interp_table(std::string& out, const SumRefs& sums) {
    out += R"(<table class="interp"><tr class="head"><td data-a="int:head/0"></td><td data-a="int:head/1"></td>)"
           R"(<td class="cap" data-a="int:head/2">Interpretation</td>)"
           R"(<td class="cap sig" data-a="int:head/3">Parents&#39; Signature</td></tr>)";
    for (const auto& [period, summary] : sums) {
        std::string k = akey(member(*period, "key"));
        const Json& label = label_of(*period);
        out += R"(<tr><td class="lab" data-a="int:)";
        out += k;
        out += R"(/lab">)";
        append_e(out, label);
        out += R"(:</td><td class="bx" data-a="int:)";
        out += k;
        out += R"(/bx"><span>)";
        out += std_cell(*summary, "&nbsp;");
        out += R"(</span></td><td class="line" data-a="int:)";
        out += k;
        out += R"(/line"><span>)";
        out += verdict(*summary);
        out += R"(</span></td><td class="line sig" data-a="int:)";
        out += k;
        out += R"(/sig"><span>&nbsp;</span></td></tr>)";
    }
    out += "</table>";
}

// Flattens every period's notes into one list, in period order, with each note tied to its period.
std::vector<NoteRef> note_refs(const SumRefs& sums) {
    std::vector<NoteRef> notes;
    for (const auto& [period, summary] : sums) {
        const Json& list = list_field(*summary, "notes", "list of notes");
        // The label is checked only when the period has notes, because append_notes prints it
        // before each note. A period without a label passes here if it has no notes.
        if (!list.empty()) label_of(*period);
        for (const Json& note : list) notes.push_back({period, &note});
    }
    return notes;
}

// Writes nothing for an empty span. `continued` chooses the heading with "(continued)", so a
// caller can split one note list across boxes. Each note becomes a paragraph of the form "Label:
// note", with both parts escaped.
void append_notes(std::string& out, std::span<const NoteRef> notes, bool continued) {
    if (notes.empty()) return;
    out += continued ? R"(<div class="caveats"><b>Notes on this assessment (continued)</b>)"
                     : R"(<div class="caveats"><b>Notes on this assessment</b>)";
    for (const NoteRef& ref : notes) {
        out += R"(<p><b style="display:inline">)";
        append_e(out, label_of(*ref.period));
        out += ":</b> ";
        append_e(out, *ref.note);
        out += "</p>";
    }
    out += "</div>";
}

// The whole note list goes in a single box with the plain heading.
void append_caveats(std::string& out, const SumRefs& sums) { append_notes(out, note_refs(sums), false); }

std::string interp_table(const Json& sums) {
    SumRefs refs = refs_of(sums);
    std::string out;
    // This is a capacity guess only, 400 bytes plus 400 per period: three periods reserve 1600.
    out.reserve(400 + 400 * refs.size());
    append_interp_table(out, refs);
    return out;
}

// Gives an empty string when no period has notes.
std::string caveats(const Json& sums) {
    SumRefs refs = refs_of(sums);
    std::string out;
    append_caveats(out, refs);
    return out;
}

}  // namespace printdocs::detail
