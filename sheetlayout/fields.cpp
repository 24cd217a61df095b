// Field keys, their kinds and display formats, and the designer's field catalogue.
#include <unordered_map>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout {

namespace detail {

namespace {

// emplace keeps the first row for a key, so a learner row shadows a school row that has the same
// key. The views refer to the rows' own key storage.
std::unordered_map<std::string_view, const FieldRow*> make_field_index() {
    std::unordered_map<std::string_view, const FieldRow*> index;
    for (const auto& row : FIELDS_LEARNER) index.emplace(row.key, &row);
    for (const auto& row : FIELDS_SCHOOL) index.emplace(row.key, &row);
    return index;
}

const std::unordered_map<std::string_view, const FieldRow*> FIELD_INDEX = make_field_index();

}  // namespace

// RESULT_RE captures the period and the result name. SCORE_RE captures the period, a domain key of
// 1 to 16 characters, and raw or scaled. For example, "result.mosy.domain.gm.scaled" gives period
// "mosy" and domain "gm".
const common::Regex RESULT_RE(R"(^result\.(bosy|mosy|eosy)\.(dateAssessed|age|sumScaled|standard|interpretation)$)");
const common::Regex SCORE_RE(R"(^result\.(bosy|mosy|eosy)\.domain\.([A-Za-z0-9_-]{1,16})\.(raw|scaled)$)");

const FieldRow* field_by_key(std::string_view key) {
    auto it = FIELD_INDEX.find(key);
    return it == FIELD_INDEX.end() ? nullptr : it->second;
}

// A linear scan of the result rows; an unknown name gives an empty view.
std::string_view result_kind(std::string_view name) {
    for (const auto& row : FIELDS_RESULT)
        if (row.name == name) return row.kind;
    return {};
}

}  // namespace detail

// Returns null when no format set is listed for the kind.
const KindFormats* field_formats(std::string_view kind) {
    for (const auto& f : FIELD_FORMATS)
        if (f.kind == kind) return &f;
    return nullptr;
}

// A key that is not text is looked up as empty text. Catalogue keys are tried first, then the
// result pattern, which gives that result's kind (for example "result.bosy.age" gives the kind of
// "age"), then the score pattern, which gives "number". Anything else yields null.
Json field_kind(const Json& key) {
    std::string_view k = key.is_string() ? std::string_view(key.get_ref<const std::string&>()) : std::string_view();
    if (const FieldRow* row = detail::field_by_key(k)) return std::string(row->kind);
    // The whole key must match, to its last character; invalid UTF-8 (which the patterns
    // cannot read) matches neither.
    const std::string text = common::valid_utf8(k);
    if (auto m = detail::RESULT_RE.full_match(text)) return std::string(detail::result_kind(m->group(2)));
    if (detail::SCORE_RE.full_match(text)) return "number";
    return nullptr;
}

namespace {

Json field_entries(std::span<const FieldRow> rows) {
    Json out = Json::array();
    for (const auto& row : rows) {
        Json f = Json::object();
        f["key"] = row.key;
        f["label"] = row.label;
        f["kind"] = row.kind;
        // A field is marked typeable exactly when its row has a path.
        f["typeable"] = row.path.has_value();
        out.push_back(std::move(f));
    }
    return out;
}

// key_name lets a caller pick the name of the key member; by default it is "key".
template <class Rows>
Json key_labels(const Rows& rows, const char* key_name = "key") {
    Json out = Json::array();
    for (const auto& row : rows) {
        Json o = Json::object();
        o[key_name] = row.key;
        o["label"] = row.label;
        out.push_back(std::move(o));
    }
    return out;
}

Json options(std::span<const FormatOption> rows) {
    Json out = Json::array();
    for (const auto& row : rows) {
        Json o = Json::object();
        o["value"] = row.value;
        o["label"] = row.label;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace

// The catalogue holds the learner and school field groups, result names with their kinds, score
// and period labels, the form's domains, the format options for each kind, and the case options.
Json field_catalog(const Json& domains) {
    Json cat = Json::object();

    Json pupil = Json::object();
    pupil["key"] = "pupil";
    pupil["label"] = "Learner";
    pupil["fields"] = field_entries(FIELDS_LEARNER);
    Json school = Json::object();
    school["key"] = "school";
    school["label"] = "School & section";
    school["fields"] = field_entries(FIELDS_SCHOOL);
    cat["groups"] = Json::array({std::move(pupil), std::move(school)});

    Json results = Json::array();
    for (const auto& row : FIELDS_RESULT) {
        Json o = Json::object();
        o["key"] = row.name;
        o["label"] = row.label;
        o["kind"] = row.kind;
        results.push_back(std::move(o));
    }
    cat["results"] = std::move(results);
    cat["scores"] = key_labels(FIELD_SCORES);
    cat["periods"] = key_labels(FIELD_PERIODS);

    Json listed = Json::array();
    // A number or boolean that is_blank accepts lists no domains; any other one throws a
    // ValueError.
    if (domains.is_number() || domains.is_boolean()) {
        if (!common::is_blank(domains)) throw common::ValueError("The domain list is not a list.");
    } else if (domains.is_array()) {
        // Text and objects hold no domain records; anything else lists nothing either.
        for (const auto& d : domains) {
            if (!d.is_object()) continue;
            const Json& key = common::member(d, "key");
            if (!key.is_string()) continue;
            const Json& name = common::member(d, "name");
            Json o = Json::object();
            o["key"] = key;
            // A blank name falls back to the domain's key, so every listed entry has something to
            // show.
            o["name"] = common::is_blank(name) ? key : name;
            listed.push_back(std::move(o));
        }
    }
    cat["domains"] = std::move(listed);

    Json formats = Json::object();
    // Entries are keyed by kind, so a later row with the same kind replaces an earlier one.
    for (const auto& f : FIELD_FORMATS) formats[std::string(f.kind)] = options(f.options);
    cat["formats"] = std::move(formats);
    cat["cases"] = options(FIELD_CASES);
    return cat;
}

}  // namespace sheetlayout
