// Field keys, their kinds, and the designer's field catalogue.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "sheetlayout/sheetlayout.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

// Each pair holds a key and the kind field_kind must return for it, with null meaning unknown. The
// cases show that the fixed pupil, section and school keys and the per-period result keys are
// matched with exact case. Domain score keys take a segment of up to 16 characters, so 16 'd's
// pass and 17 fail. An empty segment, a space, a control character or broken UTF-8 in a key makes
// it unknown, and so does any input that is not a string (null, a number, an array).
TEST(FieldKind, KnowsEveryListedAndPatternedKey) {
    const std::pair<Json, Json> cases[] = {
        {"pupil.fullName", "name"},
        {"pupil.middleInitial", "text"},
        {"pupil.lrn", "lrn"},
        {"pupil.handedness", "hand"},
        {"pupil.birthdate", "date"},
        {"pupil.mother.education", "text"},
        {"section.name", "text"},
        {"school.principal", "text"},
        {"result.eosy.dateAssessed", "date"},
        {"result.bosy.age", "text"},
        {"result.mosy.standard", "number"},
        {"result.bosy.interpretation", "text"},
        {"result.bosy.domain.gm.raw", "number"},
        {"result.eosy.domain.se.scaled", "number"},
        {"result.eosy.domain.A_b-9.raw", "number"},
        {"result.eosy.domain." + std::string(16, 'd') + ".raw", "number"},
        // Unknown keys
        {"school.address", nullptr},
        {"pupil.father", nullptr},
        {"Pupil.lastName", nullptr},
        {"result.BOSY.age", nullptr},
        {"result.bosy.standardText", nullptr},
        {"result.bosy.domain.gm.total", nullptr},
        {"result.bosy.domain..raw", nullptr},
        {"result.bosy.domain." + std::string(17, 'd') + ".raw", nullptr},
        {"result.bosy.domain.g m.raw", nullptr},
        {"result.bosy.age\n", nullptr},
        {"result.bosy.age\xff", nullptr},  // invalid UTF-8: unknown, not a failure
        {"result.bosy.domain.g\xc3.raw", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
        {5, nullptr},
        {Json::array({"pupil.lrn"}), nullptr},
    };
    // Streaming the key into the message shows which case failed, because the loop otherwise
    // reports only the two kinds that were compared.
    for (const auto& [key, kind] : cases) EXPECT_EQ(field_kind(key), kind) << key;
}

// field_catalog with no domains gives an empty "domains" array and three periods. The learner
// group has 16 fields, with the typeable flag differing between neighbours. The school group has 8
// fields and none of them is typeable. Dumping whole entries pins down the key order and spelling,
// not just the values.
TEST(FieldCatalog, ListsGroupsResultsFormatsAndCases) {
    Json cat = field_catalog();
    std::vector<std::string> keys;
    // The expected order is not alphabetical, so this passes only if the Json type keeps object
    // keys in the order they were inserted.
    for (const auto& [k, v] : cat.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"groups", "results", "scores", "periods", "domains", "formats", "cases"}));
    EXPECT_EQ(cat["domains"], Json::array());
    EXPECT_EQ(cat["periods"].size(), 3u);
    EXPECT_EQ(cat["periods"][2].dump(), R"~({"key":"eosy","label":"EoSY"})~");

    const Json& pupil = cat["groups"][0];
    EXPECT_EQ(pupil["key"], "pupil");
    EXPECT_EQ(pupil["label"], "Learner");
    ASSERT_EQ(pupil["fields"].size(), 16u);
    EXPECT_EQ(pupil["fields"][3].dump(),
              R"~({"key":"pupil.middleInitial","label":"Middle initial","kind":"text","typeable":false})~");
    EXPECT_EQ(pupil["fields"][4]["typeable"], true);
    const Json& school = cat["groups"][1];
    EXPECT_EQ(school["label"], "School & section");
    ASSERT_EQ(school["fields"].size(), 8u);
    for (const auto& f : school["fields"]) EXPECT_EQ(f["typeable"], false);
    EXPECT_EQ(school["fields"][5]["key"], "section.name");

    EXPECT_EQ(cat["results"][0].dump(), R"~({"key":"dateAssessed","label":"Date assessed","kind":"date"})~");
    EXPECT_EQ(cat["scores"].dump(), R"~([{"key":"raw","label":"Raw score"},{"key":"scaled","label":"Scaled score"}])~");
    std::vector<std::string> kinds;
    // The format kinds are compared in iteration order too, so their insertion order is part of
    // the catalogue's contract.
    for (const auto& [k, v] : cat["formats"].items()) kinds.push_back(k);
    EXPECT_EQ(kinds, (std::vector<std::string>{"text", "number", "name", "date", "lrn", "sex", "hand"}));
    EXPECT_EQ(cat["formats"]["name"][2].dump(), R"~({"value":"last-first-mi","label":"Dela Cruz, Juana S."})~");
    EXPECT_EQ(cat["cases"].dump(),
              R"~([{"value":"","label":"As typed"},{"value":"upper","label":"UPPERCASE"},)~"
              R"~({"value":"title","label":"Title Case"}])~");
}

// The expected result shows how domain entries are chosen. Objects with a string key are kept in
// input order, including a repeated "gm" and a key with a dot and a space. An empty or missing
// name is replaced by the key. Bare strings, objects without a key and objects with a numeric key
// are dropped.
TEST(FieldCatalog, ListsUsableDomainsInTheirOrder) {
    Json domains = Json::parse(R"~([{"key": "gm", "name": "Gross-Motor"}, {"key": "fm", "name": ""}, "x",
                                   {"name": "Fine Motor"}, {"key": 5}, {"key": "a.b c"}, {"key": "gm"}])~");
    EXPECT_EQ(field_catalog(domains)["domains"].dump(),
              R"~([{"key":"gm","name":"Gross-Motor"},{"key":"fm","name":"fm"},{"key":"a.b c","name":"a.b c"},)~"
              R"~({"key":"gm","name":"gm"}])~");
    // Null, false, 0, an empty string, a bare string and a single object all give an empty domain
    // list rather than an error.
    for (const Json& none : {Json(nullptr), Json(false), Json(0), Json(""), Json("gm"), Json::object({{"key", "gm"}})})
        EXPECT_EQ(field_catalog(none)["domains"], Json::array()) << none;
    // The numbers and booleans here are refused with ValueError, while 0 and false above are
    // accepted as "no domains".
    EXPECT_THROW(field_catalog(3), common::ValueError);
    EXPECT_THROW(field_catalog(true), common::ValueError);
    // A domain key that no score key can carry is listed, but a field bound to it is unknown.
    EXPECT_EQ(field_kind("result.bosy.domain.a.b c.raw"), nullptr);
}

}  // namespace
