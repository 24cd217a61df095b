// Reading the print payload and the records of a render context: absent and empty read
// alike, a record of another kind is refused with a sentence.
#include "common/text.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::detail {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::kind_name;

// Returns the input itself when it is a record, so the result lives as long as the input. A blank
// input returns one shared static empty record, which keeps a stored pointer to the result valid.
// Any other kind throws BadValue, whose sentence names the field and the kind found.
const Json& record_or_empty(const Json& value, const std::string& field) {
    static const Json empty = Json::object();
    if (common::is_blank(value)) return empty;
    if (!value.is_object()) throw BadValue(field, "is " + kind_name(value) + ", not a record");
    return value;
}

// Blank values give an empty string, so absent and empty read alike here as well; anything else
// goes through text_form.
std::string text_of(const Json& value) { return common::is_blank(value) ? std::string() : common::text_form(value); }

// A null part of the render context throws a ValueError naming the missing part; otherwise it
// returns the part it points to.
const Json& ctx_part(const Json* part, const char* what) {
    if (!part) throw common::ValueError(std::string("The page to draw has no ") + what + ".");
    return *part;
}

// Copies the pupil into scratch only when a name field holds a non-text, non-blank value, and
// turns each such field into its text form. Otherwise it returns the pupil uncopied. The result
// may refer to scratch, so scratch must outlive its use. A non-record pupil is returned as it is.
const Json& text_names(const Json& pupil, Json& scratch) {
    static constexpr const char* NAMES[] = {"firstName", "middleName", "lastName"};
    if (!pupil.is_object()) return pupil;
    bool odd = false;
    for (const char* k : NAMES) {
        const Json& v = member(pupil, k);
        odd = odd || (!v.is_string() && !common::is_blank(v));
    }
    if (!odd) return pupil;
    scratch = pupil;
    for (const char* k : NAMES) {
        const Json& v = member(pupil, k);
        if (!v.is_string() && !common::is_blank(v)) scratch[k] = common::text_form(v);
    }
    return scratch;
}

// Checks run in this order: a record, then that pupils and domains are present, then their kinds.
// The pointers in the result point into the payload (or at the shared empty record), so the
// payload must outlive the result.
Payload read_payload(const Json& payload) {
    printdocs::detail::require_object(payload, "payload");
    if (common::is_blank(member(payload, "pupils"))) throw common::ValueError("There is no pupil to print.");
    if (common::is_blank(member(payload, "domains"))) throw common::ValueError("The checklist could not be read.");
    Payload p;
    p.school = &record_or_empty(member(payload, "school"), "school header");
    p.section = &record_or_empty(member(payload, "section"), "section");
    p.pupils = &member(payload, "pupils");
    if (!p.pupils->is_array()) throw BadValue("pupil list", "is " + kind_name(*p.pupils) + ", not a list");
    p.domains = &member(payload, "domains");
    if (!p.domains->is_array()) throw BadValue("checklist", "is " + kind_name(*p.domains) + ", not a list");
    // The count is 1-based, so an error names the first domain as "checklist domain 1".
    std::size_t n = 0;
    for (const Json& domain : *p.domains) {
        ++n;
        if (!domain.is_object())
            throw BadValue("checklist domain " + std::to_string(n), "is " + kind_name(domain) + ", not a record");
        const Json& items = member(domain, "items");
        if (!common::is_blank(items) && !items.is_array())
            throw BadValue("item list of checklist domain " + std::to_string(n), "is " + kind_name(items) + ", not a list");
    }
    // Any draft value that is_blank does not treat as blank turns draft on.
    p.draft = !common::is_blank(member(payload, "draft"));
    p.periods = printdocs::detail::periods(payload);
    return p;
}

// Index 0 gives "pupil 1"; a readable name is added after it, as in "pupil 1 (name)". The index
// must lie within the list.
std::string pupil_words(const Json& pupils, std::size_t index) {
    std::string words = "pupil " + std::to_string(index + 1);
    const Json& pupil = pupils[index];
    if (!pupil.is_object()) return words;
    Json scratch;
    try {
        std::string name = printdocs::detail::last_first(text_names(pupil, scratch));
        if (!name.empty()) words += " (" + name + ")";
    } catch (const BadValue&) {
        // The number alone names the pupil.
    }
    return words;
}

}  // namespace sheetlayout::detail
