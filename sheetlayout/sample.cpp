// The print payload of the previews: the page's checklist on a real pupil, or on a made-up
// pupil whose ticks and results follow fixed tables, so one instrument always previews alike.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::detail {

namespace {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::kind_name;

// Builds one parent record with the three text members that the learner field keys read as
// father.* and mother.*.
Json parent(const char* name, const char* occupation, const char* education) {
    return Json{{"name", name}, {"occupation", occupation}, {"education", education}};
}

// Holds only the made-up pupil's identity. It runs once, when SAMPLE_PUPIL is built at load;
// sample_pupil adds the periods and summaries to a copy of it.
Json make_sample_pupil() {
    Json p = Json::object();
    p["lrn"] = "136900010001";
    p["lastName"] = "Dela Cruz";
    p["firstName"] = "Juana";
    p["middleName"] = "Sample";
    p["sex"] = "Female";
    p["birthdate"] = "2021-04-15";
    p["address"] = "Purok 3, Barangay Mabini";
    p["handedness"] = "right";
    p["father"] = parent("Juan Dela Cruz", "Magsasaka", "High School Graduate");
    p["mother"] = parent("Maria S. Dela Cruz", "Tindera", "College Graduate");
    return p;
}

// Item texts run "Sample item 1" up to "Sample item <count>"; a count of 0 or less gives an empty
// list.
Json sample_domain(const char* key, const char* name, const char* label, const char* color, int count) {
    Json items = Json::array();
    for (int i = 1; i <= count; ++i) items.push_back("Sample item " + std::to_string(i));
    Json d = Json::object();
    d["key"] = key;
    d["name"] = name;
    d["label"] = label;
    d["color"] = color;
    d["items"] = std::move(items);
    return d;
}

// Looks up a text key in SAMPLE_PERIOD. A key that is not text, or is not listed there, gets
// SAMPLE_FALLBACK, whose fraction is 0.7.
const SamplePeriod& period_row(const Json& key) {
    if (key.is_string())
        for (const auto& row : SAMPLE_PERIOD)
            if (key.get_ref<const std::string&>() == row.key) return row;
    return SAMPLE_FALLBACK;
}

// How many items a domain has; a set item list of another kind cannot be printed.
std::size_t item_count(const Json& domain) {
    const Json& items = member(domain, "items");
    // Blank items count as zero, so such a domain prints no ticks rather than failing.
    if (common::is_blank(items)) return 0;
    if (!items.is_array())
        throw BadValue("item list of domain " + printdocs::detail::e(member(domain, "key")),
                       "is " + kind_name(items) + ", not a list");
    return items.size();
}

// Ties go to the even number, on the binary product (4.5 ticks is 4, 10.5 is 10).
std::int64_t rounded(double x) { return static_cast<std::int64_t>(common::round_half_even(x)); }

// A record inside the real pupil that padding writes into: absent or null becomes an empty
// record, another kind cannot be padded.
Json& record_in(Json& parent, const std::string& key, const std::string& field) {
    // A missing key is created here as null and becomes an empty record on the next line, so
    // padding can write into it.
    Json& v = parent[key];
    if (v.is_null()) v = Json::object();
    if (!v.is_object()) throw BadValue(field, "is " + kind_name(v) + ", not a record");
    return v;
}

}  // namespace

const Json SAMPLE_PUPIL = make_sample_pupil();
// The fallback checklist has two domains, one of 13 items and one of 11.
const Json SAMPLE_DOMAINS =
    Json::array({sample_domain("gm", "Gross-Motor", "GROSS MOTOR DOMAIN", "#8DC63F", 13),
                 sample_domain("fm", "Fine Motor", "FINE MOTOR DOMAIN", "#29ABE2", 11)});

// Text keys are returned unchanged; other scalars use their JSON form, so 3 gives "3", true gives
// "true" and null gives "null". A list or record key is refused.
std::string key_text(const Json& key) {
    if (key.is_string()) return key.get<std::string>();
    if (key.is_structured()) throw common::TypeError("A key of the checklist is " + kind_name(key) + ", not text.");
    return common::dump_json(key);
}

std::int64_t int_of(const Json& value, std::string_view what) {
    // As a double this rounds up to 2^63, so any truncated value at or above it clamps to the
    // int64 maximum on the lines below.
    constexpr double LIMIT = 9223372036854775807.0;
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    // Unsigned values above the int64 maximum clamp to that maximum instead of wrapping.
    if (value.is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(),
                                                                 std::numeric_limits<std::int64_t>::max()));
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. Infinity stays infinite after trunc
        // and NaN stays NaN, so both fail the finiteness check.
        const double d = std::trunc(value.get<double>());
        if (!std::isfinite(d)) throw common::ValueError("The " + std::string(what) + " is not a whole number.");
        if (d >= LIMIT) return std::numeric_limits<std::int64_t>::max();
        if (d <= -LIMIT) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) {
        if (auto n = common::parse_int(value.get_ref<const std::string&>())) return *n;
        throw common::ValueError("The " + std::string(what) + " " + common::repr(value) + " is not a whole number.");
    }
    throw common::TypeError("The " + std::string(what) + " is " + kind_name(value) + ", not a whole number.");
}

Json sample_pupil(const Json& domains, const Json& periods) {
    Json pupil = SAMPLE_PUPIL;
    pupil["periods"] = Json::object();
    pupil["summaries"] = Json::object();
    Json& by_period = pupil["periods"];
    Json& summaries = pupil["summaries"];

    // Every domain's key and item count are read before any period is built, so a domain with a
    // bad item list fails the whole call at once.
    std::vector<std::string> domain_keys;
    std::vector<std::size_t> counts;
    for (const Json& d : domains) {
        domain_keys.push_back(key_text(member(d, "key")));
        counts.push_back(item_count(d));
    }

    bool first = true;
    for (const Json& period : periods) {
        const Json& key = member(period, "key");
        const SamplePeriod& row = period_row(key);
        // Worked values: bosy 4+12×0.58=10.96 gives 11, mosy gives 13, eosy 14.92 gives 15, and
        // the fallback 12.4 gives 12.
        const std::int64_t base = rounded(4 + 12 * row.fraction);
        Json items = Json::object();
        Json scores = Json::object();
        std::int64_t sum = 0;
        for (std::size_t di = 0; di < domain_keys.size(); ++di) {
            const std::size_t n = counts[di];
            // For example, at bosy a 13-item domain gets 7.54, which is 8 ticks, and an 11-item
            // domain gets 6.38, which is 6.
            const std::int64_t k = rounded(static_cast<double>(n) * row.fraction);
            Json ticks = Json::array();
            // The first k items are ticked and the rest are left unticked.
            for (std::size_t i = 0; i < n; ++i) ticks.push_back(static_cast<std::int64_t>(i) < k);
            // Scaled scores cycle base-1, base, base+1 over the domains in order, held to 1..19.
            // At bosy the two sample domains get 10 and 11, so sumScaled is 21.
            const std::int64_t scaled = std::clamp<std::int64_t>(base + static_cast<std::int64_t>(di % 3) - 1, 1, 19);
            items[domain_keys[di]] = std::move(ticks);
            scores[domain_keys[di]] = Json{{"raw", k}, {"scaled", scaled}};
            sum += scaled;
        }
        // Periods whose keys have the same text form share one member, and the later period
        // overwrites the earlier one.
        const std::string pk = key_text(key);
        Json entry = Json::object();
        entry["dateAssessed"] = row.date;
        entry["items"] = std::move(items);
        by_period[pk] = std::move(entry);

        Json s = Json::object();
        s["ok"] = true;
        s["dateAssessed"] = row.date;
        s["ageLabel"] = row.age;
        s["domains"] = std::move(scores);
        s["sumScaled"] = sum;
        // The standard score and interpretation come from the fixed row, not from sum, so they do
        // not change with the checklist.
        s["standard"] = row.standard;
        s["standardText"] = std::to_string(row.standard);
        s["interpretation"] = Json{{"label", row.interpretation}};
        // Only the first period in list order carries the sample note.
        s["notes"] = first ? Json::array({SAMPLE_NOTE}) : Json::array();
        summaries[pk] = std::move(s);
        first = false;
    }
    return pupil;
}

}  // namespace sheetlayout::detail

namespace sheetlayout {

Json sample_payload(const Json& instrument) {
    using namespace detail;
    static const Json empty = Json::object();
    // Any non-object instrument is read as an empty one.
    const Json& inst = instrument.is_object() ? instrument : empty;

    Json domains = Json::array();
    const Json& given = member(inst, "domains");
    // Only record entries are kept; when none remain, the two sample domains are used.
    if (given.is_array())
        for (const Json& d : given)
            if (d.is_object()) domains.push_back(d);
    if (domains.empty()) domains = SAMPLE_DOMAINS;

    Json periods = printdocs::detail::periods(inst);

    Json school = Json::object();
    const Json& src = member(inst, "school");
    for (std::string_view k : SCHOOL_KEYS) {
        const Json& v = member(src, k);
        // Each of the eight school keys is always set: text is cut by cp_cut to SCHOOL_TEXT_MAX,
        // and any other kind becomes "".
        school[std::string(k)] = v.is_string() ? common::cp_cut(v.get_ref<const std::string&>(), SCHOOL_TEXT_MAX)
                                               : std::string();
    }

    Json pupil;
    Json section;
    const Json& real = member(inst, "pupil");
    // The real pupil is used only when it is a record whose periods are a record; otherwise the
    // made-up pupil is built.
    if (real.is_object() && member(real, "periods").is_object()) {
        pupil = real;
        // A blank summaries member becomes an empty record, so nothing is scored for the real
        // pupil.
        if (common::is_blank(member(pupil, "summaries"))) pupil["summaries"] = Json::object();
        Json& by_period = pupil["periods"];
        for (const Json& period : periods) {
            const Json& label = member(period, "label");
            const std::string field = printdocs::detail::e(label) + " responses of the pupil";
            // Missing period entries and item lists are created. An existing value of another kind
            // fails with a sentence naming the period's label.
            Json& entry = record_in(by_period, key_text(member(period, "key")), field);
            Json& items = record_in(entry, "items", "item list of the " + field);
            for (const Json& d : domains) {
                const std::size_t n = item_count(d);
                Json& ticks = items[key_text(member(d, "key"))];
                // Ticks are fitted to the item count: a non-list becomes empty, 15 ticks on 13
                // items are cut to 13, and 10 ticks get three false appended.
                if (!ticks.is_array()) ticks = Json::array();
                if (ticks.size() > n) ticks.erase(ticks.begin() + static_cast<std::ptrdiff_t>(n), ticks.end());
                while (ticks.size() < n) ticks.push_back(false);
            }
        }
        const Json& given_section = member(inst, "section");
        const Json& name = member(given_section, "name");
        // The given section is kept only when its name is non-empty text; otherwise the name
        // prints blank.
        section = name.is_string() && !name.get_ref<const std::string&>().empty() ? given_section
                                                                                  : Json{{"name", ""}};
    } else {
        pupil = sample_pupil(domains, periods);
        section = Json{{"name", "Sample Section"}};
    }

    Json out = Json::object();
    out["school"] = std::move(school);
    out["section"] = std::move(section);
    // Any draft value that is not blank turns the draft mark on.
    out["draft"] = !common::is_blank(member(inst, "draft"));
    out["periods"] = std::move(periods);
    out["domains"] = std::move(domains);
    out["pupils"] = Json::array({std::move(pupil)});
    return out;
}

}  // namespace sheetlayout
