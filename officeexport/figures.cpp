// The figures both forms of the class reports compute the same way, worksheet and Word
// document alike: the band tally, the first-to-last comparison with its movement note and
// tally, and the note lines.
#include <string>
#include <vector>

#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::Exact;
using printdocs::detail::exact_of;
using printdocs::detail::kind_name;
using printdocs::detail::record_field;

namespace {

// Returns the member only when it holds a number. A null value is reported as missing, and any
// other kind is reported by its kind name. The field text names the value in the message, for
// example "Term 1 standard score".
const Json& required_number(const Json& record, std::string_view key, const std::string& field) {
    const Json& v = member(record, key);
    if (v.is_number()) return v;
    if (v.is_null()) throw BadValue(field, "is missing");
    throw BadValue(field, "is " + kind_name(v) + ", not a number");
}

// b - a: two whole numbers give a whole number (5, not 5.0), exactly, however they are stored
// (the JSON reader keeps every non-negative integer unsigned); anything else is a float.
Exact difference(const Json& b, const Json& a) { return exact_of(b) - exact_of(a); }

}  // namespace

// Builds the band code of the key, two spaces, DASH, two spaces, then the band's text.
std::string band_row_label(const Band& band) {
    std::string text(printdocs::detail::band_code_of(band.key));
    text += "  ";
    text += DASH;
    text += "  ";
    text += band.text;
    return text;
}

// A blank key counts the pupil as not assessed in that period. A key that is not text is ignored.
// A text key adds one to every band whose key equals it, so an unknown text counts nowhere. The
// period must be a valid index into both not_assessed and bands.
void BandTally::count(std::size_t period, const Json& key) {
    if (common::is_blank(key)) {
        ++not_assessed[period];
        return;
    }
    if (!key.is_string()) return;
    for (std::size_t b = 0; b < BANDS.size(); ++b)
        if (BANDS[b].key == key.get_ref<const std::string&>()) ++bands[period][b];
}

// Both periods need a non-blank "exact" and a non-null "standard". Otherwise the note is "not
// comparable" and change and direction keep their defaults. The interpretation records are read
// only for comparable pupils, so an unscored pupil is never refused for lacking them.
Movement compare_periods(const Json& first, const Json& last, const std::string& first_label,
                         const std::string& last_label) {
    Movement m;
    m.comparable = !common::is_blank(member(first, "exact")) && !common::is_blank(member(last, "exact")) &&
                   !member(first, "standard").is_null() && !member(last, "standard").is_null();
    if (!m.comparable) {
        m.note = "not comparable";
        return m;
    }
    // The change is last minus first, because difference takes (b, a). For example, a first
    // standard score of 95 and a last of 102 give 7, and direction becomes positive.
    m.change = difference(required_number(last, "standard", last_label + " standard score"),
                          required_number(first, "standard", first_label + " standard score"));
    m.direction = printdocs::detail::sign_of(m.change);
    // A note is set only when the delay status differs between the two periods. When both are in
    // delay, or neither is, the note stays at its default.
    const Json& from = member(record_field(first, "interpretation", first_label + " interpretation"), "key");
    const Json& to = member(record_field(last, "interpretation", last_label + " interpretation"), "key");
    if (is_delayed(from) && !is_delayed(to))
        m.note = "moved out of delay";
    else if (!is_delayed(from) && is_delayed(to))
        m.note = "moved into delay";
    return m;
}

// Gives no change when either score's "ok" is blank. Otherwise it gives the last scaled score
// minus the first, so scaled scores of 8 and then 11 give 3.
std::optional<Exact> domain_change(const Json& first_score, const Json& last_score, const std::string& first_field,
                                   const std::string& last_field) {
    if (common::is_blank(member(first_score, "ok")) || common::is_blank(member(last_score, "ok"))) return std::nullopt;
    return difference(required_number(last_score, "scaled", last_field + " scaled score"),
                      required_number(first_score, "scaled", first_field + " scaled score"));
}

void MovementTally::count(const Movement& m) {
    if (!m.comparable) {
        ++not_comparable;
        return;
    }
    if (m.direction > 0)
        ++improved;
    else if (m.direction < 0)
        ++declined;
    else
        ++unchanged;
    // These counts match the note text word for word, so they must stay in step with the strings
    // written by compare_periods.
    if (m.note == "moved out of delay") ++moved_out;
    if (m.note == "moved into delay") ++moved_in;
}

// The row order is fixed here, and both the worksheet and the Word movement tables print it as
// given.
std::array<std::pair<std::string_view, long long>, 6> MovementTally::rows() const {
    return {{{"Standard score improved", improved},
             {"Standard score unchanged", unchanged},
             {"Standard score declined", declined},
             {"Moved OUT OF the delay range", moved_out},
             {"Moved INTO the delay range", moved_in},
             {"Not comparable (a period is unscored)", not_comparable}}};
}

// n counts every entry, blank ones too, so the position passed to fail_for_pupil matches the
// pupil's place in the list. A line reads name, period label in brackets, then the note. The name
// is looked up only for periods that have notes.
std::vector<std::string> note_lines(const Json& pupils, const Json& periods) {
    std::vector<std::string> notes;
    std::size_t n = 0;
    for (const Json& pupil : pupils) {
        ++n;
        if (common::is_blank(pupil)) continue;
        try {
            if (!pupil.is_object()) throw BadValue("record", "is " + kind_name(pupil) + ", not a record");
            const Json& sums = record_field(pupil, "summaries", "summary table");
            for (const Json& period : periods) {
                const std::string label = label_text(period.at("label"));
                const Json& summary = sub_record(sums, period.at("key"), label + " summary");
                const Json& list = printdocs::detail::list_field(summary, "notes", label + " notes");
                if (list.empty()) continue;
                const std::string who = printdocs::detail::last_first(pupil);
                for (const Json& note : list) notes.push_back(who + " (" + label + "): " + label_text(note));
            }
        } catch (const BadValue& error) {
            fail_for_pupil(error, pupil, n);
        }
    }
    return notes;
}

}  // namespace officeexport::detail
