// Password seals: making, proving, renewing and testing them, and the canonical bytes they
// are computed over.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/canonical.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "docseal/detail.hpp"
#include "docseal/docseal.hpp"
#include "sheetlayout/sheetlayout.hpp"

using common::Json;
using Parts = std::vector<std::string>;

namespace {

const std::string PW = "sampaguita";

// A version 2 document whose school holds all eight header fields plus an unsealed "note", with a
// layout of one text block and one domain flow; each call returns a new copy that tests may
// change.
Json base_doc() {
    return common::parse_json(R"J({
      "version": 2,
      "school": {"region": "Region IV-A", "division": "Laguna", "district": "Calamba East",
                 "school": "Sto. Ni\u00f1o Elementary School", "address": "Brgy. Real", "schoolYear": "2026-2027",
                 "teacher": "Ma. Reyes", "principal": "J. Santos", "note": "not sealed"},
      "section": {"name": "Sampaguita", "midyear": false},
      "pupils": [{"firstName": "Ana", "lastName": "Cruz"}],
      "layout": {"version": 2, "page": {"size": "A4-portrait", "margin": 12},
                 "sheets": [{"key": "cover", "label": "Cover", "blocks": [
                   {"id": "t1", "type": "text", "x": 20, "y": 30.5, "w": 100, "h": 12, "z": 999, "rotate": 12,
                    "opacity": 0.5, "text": "Paaralang Ni\u00f1o\nline two"},
                   {"id": "d", "type": "domainFlow", "x": 14, "y": 50, "w": 182, "h": 200, "columns": 2,
                    "domains": ["gm", "fm"]}]}]}
    })J");
}

// One document sealed over both parts, made once: each derivation takes a good part of a second.
const Json& sealed_doc() {
    // Built on first use; the blanks around the sealer's name are trimmed when stored, as the
    // summary "by" shows.
    static const Json doc = [] {
        Json d = base_doc();
        d["lock"] = docseal::make(d, PW, "  Ma. Reyes\t", true, true);
        return d;
    }();
    return doc;
}

// Returns a reference into the first block of the first sheet, so changes made through it change
// the document.
Json& text_block(Json& doc) { return doc["layout"]["sheets"][0]["blocks"][0]; }
// Seals the document's current content again, so the changes made so far become the new baseline.
void reseal_in_place(Json& doc) { doc["lock"] = docseal::reseal(doc, doc["lock"]); }
// Moving x from 20 to 21 changes only the design part.
void move_block(Json& doc) { text_block(doc)["x"] = 21; }
// Changing one character of the school name changes only the header part.
void rename_school(Json& doc) { doc["school"]["school"] = "Sto. Nino Elementary School"; }

// A summary in the shape describe returns.
Json summary(bool design, bool header, const std::string& by) {
    return Json{{"design", design}, {"header", header}, {"by", by}};
}

struct Row {
    const char* name;
    std::function<void(Json&)> change;  // applied to a copy of the sealed document
    Parts broken;
    bool password_opens = true;         // whether the right password still proves the record
    std::optional<Json> described = std::nullopt;  // the summary when not the original one
};

// Each row changes a copy of the sealed document and names the parts broken reports. check without
// a password must agree with it; with the right password the parts clear, unless the row says the
// password no longer proves the record; describe must give the row's summary or the original one.
TEST(Seals, BrokenCheckAndDescribeOverOneTable) {
    const Json original = summary(true, true, "Ma. Reyes");
    // Changes outside the sealed content break nothing: pupils, section, the unsealed school key,
    // whatever the layout repair undoes, and 12.0 for 12. A malformed record breaks nothing either
    // (unreadable hash, seal or version, or version 3 with both parts, which has no header list),
    // and one bad seal also drops an earlier find. Versions are read loosely, so " +2 " and 2.9
    // both count as 2.
    const std::vector<Row> rows = {
        {"untouched", [](Json&) {}, {}},
        {"pupils and section changed", [](Json& d) { d["pupils"].push_back({{"firstName", "Ben"}}); d["section"]["name"] = "Ilang-ilang"; }, {}},
        {"unsealed school key changed", [](Json& d) { d["school"]["note"] = "other"; }, {}},
        {"block moved", move_block, {"design"}},
        {"school renamed", rename_school, {"header"}},
        {"both changed", [](Json& d) { move_block(d); rename_school(d); }, {"design", "header"}},
        {"address changed under version 2", [](Json& d) { d["school"]["address"] = "Brgy. Uno"; }, {"header"}},
        {"address changed under version 1 (no v)",
         [](Json& d) { d["lock"].erase("v"); reseal_in_place(d); d["school"]["address"] = "Brgy. Uno"; }, {}},
        {"version as text with blanks and sign", [](Json& d) { d["lock"]["v"] = " +2 "; }, {}},
        {"version 2.9 cut to 2", [](Json& d) { d["lock"]["v"] = 2.9; }, {}},
        {"version text that is no integer", [](Json& d) { d["lock"]["v"] = "two"; move_block(d); }, {}},
        {"version 3 over both parts: no header fields", [](Json& d) { d["lock"]["v"] = 3; move_block(d); }, {}},
        {"version 3 over the design alone",
         [](Json& d) { d["lock"]["v"] = 3; d["lock"]["header"] = false; reseal_in_place(d); move_block(d); },
         {"design"}, true, summary(true, false, "Ma. Reyes")},
        {"schoolYear from one number to another",
         [](Json& d) { d["school"]["schoolYear"] = 2026; reseal_in_place(d); d["school"]["schoolYear"] = 2027; }, {}},
        {"schoolYear from a number to text",
         [](Json& d) { d["school"]["schoolYear"] = 2026; reseal_in_place(d); d["school"]["schoolYear"] = "2026"; },
         {"header"}},
        {"changes the layout repair removes",
         [](Json& d) { text_block(d)["z"] = 5000; text_block(d)["junk"] = true; d["layout"]["sheets"].push_back(7); }, {}},
        {"12.0 where 12 was", [](Json& d) { text_block(d)["rotate"] = 12.0; }, {}},
        {"one non-object layout for another",
         [](Json& d) { d["layout"] = "old"; reseal_in_place(d); d["layout"] = Json::array({1, 2}); }, {}},
        {"layout replaced by a non-object", [](Json& d) { d["layout"] = "gone"; }, {"design"}},
        {"hash that is not hex", [](Json& d) { d["lock"]["hash"] = "not hex"; move_block(d); }, {}, false},
        {"hash missing", [](Json& d) { d["lock"].erase("hash"); move_block(d); }, {}, false},
        {"upper-case hash still keys the seals",
         [](Json& d) { d["lock"]["hash"] = common::upper(d["lock"]["hash"].get<std::string>()); }, {}, false},
        {"salt changed: seals match, the password no longer proves",
         [](Json& d) { d["lock"]["salt"] = std::string(32, '0'); move_block(d); }, {"design"}, false},
        {"flagged part with no stored seal", [](Json& d) { d["lock"]["seals"].erase("header"); rename_school(d); }, {}},
        {"upper-case copy of a right seal",
         [](Json& d) { auto& s = d["lock"]["seals"]["design"]; s = common::upper(s.get<std::string>()); }, {"design"}},
        {"stored seal that is not text", [](Json& d) { d["lock"]["seals"]["header"] = 5; }, {}},
        {"stored seal with a non-ASCII character",
         [](Json& d) { d["lock"]["seals"]["header"] = "\xc3\xa9" + std::string(62, 'a'); }, {}},
        {"an earlier find is dropped when a later seal fails",
         [](Json& d) { move_block(d); d["lock"]["seals"]["header"] = nullptr; }, {}},
        {"seals as a list naming a part", [](Json& d) { d["lock"]["seals"] = Json::array({"design"}); move_block(d); }, {}},
        {"seals as text naming a part", [](Json& d) { d["lock"]["seals"] = "design header"; move_block(d); }, {}},
        {"seals as text naming no part", [](Json& d) { d["lock"]["seals"] = "other"; move_block(d); }, {}},
        {"design flag cleared", [](Json& d) { d["lock"]["design"] = false; move_block(d); }, {},
         true, summary(false, true, "Ma. Reyes")},
        {"no sealer's name", [](Json& d) { d["lock"].erase("by"); }, {}, true, summary(true, true, "")},
        {"sealer's name of another type kept", [](Json& d) { d["lock"]["by"] = 7; }, {}, true,
         Json{{"design", true}, {"header", true}, {"by", 7}}},
        {"no lock", [](Json& d) { d.erase("lock"); move_block(d); }, {}, true, Json()},
        {"empty seals", [](Json& d) { d["lock"]["seals"] = Json::object(); move_block(d); }, {}, true, Json()},
        {"lock that is not an object", [](Json& d) { d["lock"] = "sealed"; move_block(d); }, {}, true, Json()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row starts from a new copy of the cached document, so no row sees another row's
        // change.
        Json doc = sealed_doc();
        row.change(doc);
        const Parts parts = docseal::broken(doc);
        EXPECT_EQ(parts, row.broken);
        // Without a password, check pairs "nothing broken" with the same list.
        EXPECT_EQ(docseal::check(doc), std::make_pair(row.broken.empty(), row.broken));
        if (!row.broken.empty()) {
            // With the right password a broken record clears to nothing; if the salt no longer
            // proves it, check still fails and keeps the list.
            const Parts after = row.password_opens ? Parts{} : row.broken;
            EXPECT_EQ(docseal::check(doc, PW), std::make_pair(row.password_opens, after));
        }
        // Rows without a summary of their own expect the original one.
        EXPECT_EQ(docseal::describe(doc), row.described.value_or(original));
    }
}

// The seal travels inside the document text: read back, its numbers come out as the reader
// stores them (non-negative integers unsigned).
TEST(Seals, ASealSurvivesTheDocumentText) {
    // After the round trip, v is stored as an unsigned integer and must still be read as version
    // 2.
    Json doc = common::parse_json(common::dump_json(sealed_doc(), common::indent2_form()));
    ASSERT_TRUE(doc["lock"]["v"].is_number_unsigned());
    EXPECT_EQ(docseal::broken(doc), Parts{});
    EXPECT_EQ(docseal::describe(doc), summary(true, true, "Ma. Reyes"));
    move_block(doc);
    rename_school(doc);
    EXPECT_EQ(docseal::broken(doc), (Parts{"design", "header"}));
    // The right password accepts the changed content even though both parts are broken.
    EXPECT_EQ(docseal::check(doc, PW), std::make_pair(true, Parts{}));
    doc["lock"] = docseal::reseal(doc, doc["lock"]);
    // The renewed seals must still hold after one more round trip through text.
    doc = common::parse_json(common::dump_json(doc));
    EXPECT_EQ(docseal::broken(doc), Parts{});
}

TEST(Seals, AWrongPasswordOpensNothing) {
    Json doc = sealed_doc();
    move_block(doc);
    // The password is compared exactly: a capital first letter proves nothing, and the moved block
    // stays broken.
    EXPECT_EQ(docseal::check(doc, "Sampaguita"), std::make_pair(false, Parts{"design"}));
}

TEST(Seals, EmptyAndNonObjectDocuments) {
    // Null, an empty object, false, 0 and "" all count as no document: not locked, nothing broken,
    // no summary.
    for (const Json& empty : {Json(), Json::object(), Json(false), Json(0), Json("")}) {
        EXPECT_FALSE(docseal::is_locked(empty));
        EXPECT_EQ(docseal::broken(empty), Parts{});
        EXPECT_EQ(docseal::check(empty), std::make_pair(true, Parts{}));
        EXPECT_EQ(docseal::describe(empty), Json());
    }
    // A non-empty array or a non-empty string is refused with invalid_argument, while describe
    // just returns null for it.
    EXPECT_THROW(docseal::is_locked(Json::array({1})), std::invalid_argument);
    EXPECT_THROW(docseal::broken(Json("doc")), std::invalid_argument);
    EXPECT_EQ(docseal::describe(Json::array({1})), Json());
}

TEST(Seals, FaultsThatAreNotAMalformedSealReachTheCaller) {
    Json doc = sealed_doc();
    // A numeric or boolean seals value throws a TypeError to the caller, unlike the list and text
    // forms, which the table treats as malformed seals.
    doc["lock"]["seals"] = 5;
    EXPECT_THROW(docseal::broken(doc), common::TypeError);
    doc["lock"]["seals"] = true;
    EXPECT_THROW(docseal::broken(doc), common::TypeError);

    doc = sealed_doc();
    doc["school"] = Json::array({"Sto. Nino"});
    // A school that is an array cannot form the header body, so broken and reseal both throw.
    EXPECT_THROW(docseal::broken(doc), std::invalid_argument);
    EXPECT_THROW(docseal::reseal(doc, doc["lock"]), std::invalid_argument);
    // Without a header field list the version fails first, which is a malformed seal.
    doc["lock"]["v"] = 3;
    EXPECT_EQ(docseal::broken(doc), Parts{});
}

TEST(Seals, DescribeReadsARecordOrItsDocument) {
    const Json& doc = sealed_doc();
    // describe takes either the lock record itself or the document that holds it.
    EXPECT_EQ(docseal::describe(doc["lock"]), docseal::describe(doc));
    EXPECT_EQ(docseal::describe(doc), summary(true, true, "Ma. Reyes"));
    EXPECT_TRUE(docseal::is_locked(doc));
    // An object with a `lock` key is always read as a document.
    EXPECT_EQ(docseal::describe(Json{{"lock", nullptr}, {"seals", {{"design", "x"}}}}), Json());
}

TEST(Make, WritesTheRecordInItsOrder) {
    const Json& lock = sealed_doc()["lock"];
    std::vector<std::string> keys;
    for (const auto& kv : lock.items()) keys.push_back(kv.key());
    // make writes its keys in this fixed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "design", "header", "by", "salt", "hash", "seals"}));
    EXPECT_EQ(lock["v"], 2);
    EXPECT_TRUE(lock["v"].is_number_integer());
    EXPECT_EQ(lock["by"], "Ma. Reyes");
    const auto lower_hex = [](const Json& s, std::size_t n) {
        return s.is_string() && s.get<std::string>().size() == n &&
               s.get<std::string>().find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    // The salt is 16 bytes and the hash 32 bytes, both as lower-case hex.
    EXPECT_TRUE(lower_hex(lock["salt"], 32));
    EXPECT_TRUE(lower_hex(lock["hash"], 64));
    EXPECT_EQ(lock["seals"].size(), 2u);
    // The design seal comes before the header seal.
    EXPECT_EQ(lock["seals"].begin().key(), "design");
    EXPECT_TRUE(lower_hex(lock["seals"]["design"], 64));
    EXPECT_TRUE(lower_hex(lock["seals"]["header"], 64));
    EXPECT_FALSE(base_doc().contains("lock"));
}

TEST(Make, RefusesShortPasswordsAndEmptyChoices) {
    const Json doc = base_doc();
    struct Refusal {
        std::string password;
        bool design, header;
        const char* sentence;
    };
    const std::vector<Refusal> refusals = {
        {"abc", true, false, "Choose a password of at least 4 characters."},
        {"", true, true, "Choose a password of at least 4 characters."},
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", true, false,  // 3 characters, 12 bytes
         "Choose a password of at least 4 characters."},
        {"abc", false, false, "Choose a password of at least 4 characters."},
        {"abcd", false, false, "Nothing was chosen to lock."},
    };
    // The password rule is checked before the choice rule, so "abc" with nothing chosen reports
    // the password sentence.
    for (const auto& r : refusals) {
        try {
            docseal::make(doc, r.password, "", r.design, r.header);
            ADD_FAILURE() << "accepted " << r.password;
        } catch (const docseal::LockError& e) {
            EXPECT_STREQ(e.what(), r.sentence);
        }
    }
    EXPECT_THROW(docseal::make(Json::array(), "abcd"), std::invalid_argument);
    // make refuses a null document when the header is chosen, even though a null document counts
    // as unlocked everywhere else.
    EXPECT_THROW(docseal::make(Json(), "abcd", "", false, true), std::invalid_argument);
}

TEST(Make, AcceptsFourCharactersAndShapesTheSealersName) {
    const Json doc = base_doc();
    const std::string letters130(130, 'x');
    const std::string space_at_120 = std::string(119, 'y') + " " + std::string(10, 'z');
    struct Accepted {
        std::string password, by;
        bool design, header;
        std::string stored_by;
    };
    // The name has Unicode blanks trimmed from both ends and is then cut to 120 code points, so a
    // blank at position 120 is kept as the last character.
    const std::vector<Accepted> cases = {
        {"abcd", " \t Ma. Reyes \n", true, false, "Ma. Reyes"},
        {"    ", letters130, true, false, std::string(120, 'x')},
        {"\xc3\xb1\xc3\xa4\xc3\xb6\xc3\xbc", space_at_120, true, false, std::string(119, 'y') + " "},
        {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "", false, true, ""},
        {"abcd", "\xe3\x80\x80\xc2\xa0Gng. Cruz\xe2\x80\xa8", true, true, "Gng. Cruz"},
    };
    for (const auto& c : cases) {
        const Json lock = docseal::make(doc, c.password, c.by, c.design, c.header);
        EXPECT_EQ(lock["by"], c.stored_by);
        EXPECT_EQ(lock["design"], c.design);
        EXPECT_EQ(lock["header"], c.header);
        std::vector<std::string> sealed;
        for (const auto& kv : lock["seals"].items()) sealed.push_back(kv.key());
        Parts expected;
        if (c.design) expected.push_back("design");
        if (c.header) expected.push_back("header");
        // Seals are made only for the chosen parts, with design first.
        EXPECT_EQ(sealed, expected);
        EXPECT_TRUE(docseal::verify(lock, c.password));
        Json sealed_doc = doc;
        sealed_doc["lock"] = lock;
        EXPECT_EQ(docseal::broken(sealed_doc), Parts{});
    }
}

TEST(Make, TwoSealsOfOneDocumentShareNothing) {
    const Json doc = base_doc();
    const Json a = docseal::make(doc, PW, "", true, true);
    const Json& b = sealed_doc()["lock"];
    // Each make draws a new salt, so the same password and document give a different hash and
    // different seals.
    EXPECT_NE(a["salt"], b["salt"]);
    EXPECT_NE(a["hash"], b["hash"]);
    EXPECT_NE(a["seals"]["design"], b["seals"]["design"]);
    EXPECT_NE(a["seals"]["header"], b["seals"]["header"]);
}

TEST(Verify, ProvesOnlyTheRightPassword) {
    const Json& lock = sealed_doc()["lock"];
    EXPECT_TRUE(docseal::verify(lock, PW));
    EXPECT_FALSE(docseal::verify(lock, "Sampaguita"));
    EXPECT_FALSE(docseal::verify(lock, ""));

    Json upper = lock;
    upper["hash"] = common::upper(lock["hash"].get<std::string>());
    // verify refuses an upper-cased hash, even though the table shows that such a hash still keys
    // the seals.
    EXPECT_FALSE(docseal::verify(upper, PW));

    for (const char* key : {"salt", "hash"}) {
        Json missing = lock;
        missing.erase(key);
        // A missing salt or hash and an empty one both give false rather than an error.
        EXPECT_FALSE(docseal::verify(missing, PW)) << key;
        missing[key] = "";
        EXPECT_FALSE(docseal::verify(missing, PW)) << key;
    }
    for (const Json& not_a_record : {Json(), Json::array({lock}), Json("lock")})
        EXPECT_FALSE(docseal::verify(not_a_record, PW));

    Json bad_salt = lock;
    bad_salt["salt"] = "0g";
    // A salt that is not hex gives false, not an exception.
    EXPECT_FALSE(docseal::verify(bad_salt, PW));
    // A password that is not valid UTF-8 gives false rather than throwing.
    EXPECT_FALSE(docseal::verify(lock, "samp\xed\xa0\x80guita"));  // not UTF-8
}

TEST(Verify, ChecksNoPasswordLengthAndPassesWrongTypesOn) {
    const Json salt = "00112233445566778899aabbccddeeff";
    // derive produces the hash text for a password and salt; verify applies no length rule, so
    // three characters prove.
    Json lock = {{"salt", salt}, {"hash", docseal::detail::derive("abc", salt)}, {"seals", {{"design", ""}}}};
    EXPECT_TRUE(docseal::verify(lock, "abc"));
    // Blanks before a pair of salt digits are skipped.
    lock["salt"] = " 0011 2233\t4455667788\n99aabbccddeeff ";
    EXPECT_TRUE(docseal::verify(lock, "abc"));

    Json wrong = lock;
    wrong["salt"] = 5;
    // A salt or hash of the wrong type, or non-ASCII hash text, throws TypeError, while malformed
    // hex text only returns false.
    EXPECT_THROW(docseal::verify(wrong, "abc"), common::TypeError);
    wrong = lock;
    wrong["hash"] = Json::array({"x"});
    EXPECT_THROW(docseal::verify(wrong, "abc"), common::TypeError);
    wrong["hash"] = "\xc3\xa9";
    EXPECT_THROW(docseal::verify(wrong, "abc"), common::TypeError);
}

TEST(Reseal, RenewsTheSealsAndKeepsEverythingElse) {
    Json doc = sealed_doc();
    doc["lock"]["note"] = "kept";
    move_block(doc);
    rename_school(doc);
    ASSERT_EQ(docseal::broken(doc), (Parts{"design", "header"}));
    const Json before = doc["lock"];
    reseal_in_place(doc);
    EXPECT_EQ(docseal::broken(doc), Parts{});
    // Every field except seals keeps its value, including the extra "note" key.
    for (const char* key : {"v", "design", "header", "by", "salt", "hash", "note"}) EXPECT_EQ(doc["lock"][key], before[key]);
    std::vector<std::string> keys;
    for (const auto& kv : doc["lock"].items()) keys.push_back(kv.key());
    // The renewed seals keep their place in the key order, before "note".
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "design", "header", "by", "salt", "hash", "seals", "note"}));
    EXPECT_TRUE(docseal::verify(doc["lock"], PW));

    // A flagged part without a stored seal gets one; a cleared flag loses its seal.
    Json lock = sealed_doc()["lock"];
    lock["seals"] = {{"other", "x"}};
    lock["design"] = 0;
    const Json renewed = docseal::reseal(sealed_doc(), lock);
    // The falsy flag 0 drops the design seal, the unknown "other" seal is removed, and the header
    // gets a seal equal to the original one because the school is unchanged.
    EXPECT_EQ(renewed["seals"], Json({{"header", sealed_doc()["lock"]["seals"]["header"]}}));
}

TEST(Reseal, AVersionOneRecordStaysVersionOne) {
    Json doc = sealed_doc();
    doc["lock"].erase("v");
    reseal_in_place(doc);
    // Resealing does not add v, so the record is still version 1.
    EXPECT_FALSE(doc["lock"].contains("v"));
    doc["school"]["address"] = "elsewhere";
    // The version 1 header has seven fields and no address, so a new address breaks nothing, while
    // a new teacher breaks the header.
    EXPECT_EQ(docseal::broken(doc), Parts{});
    doc["school"]["teacher"] = "someone else";
    EXPECT_EQ(docseal::broken(doc), Parts{"header"});
}

TEST(Reseal, FailsOnAMalformedRecordWithoutTellingItsSecrets) {
    const Json& doc = sealed_doc();
    Json lock = doc["lock"];
    lock["hash"] = "zz-secret-hash";
    try {
        docseal::reseal(doc, lock);
        ADD_FAILURE() << "resealed a record whose hash is not hex";
    } catch (const common::ValueError& e) {
        // The error text must not contain the stored hash value.
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
    lock.erase("hash");
    // A missing hash is reported as MissingKey, a record that is not an object as TypeError, and
    // an array version as TypeError.
    EXPECT_THROW(docseal::reseal(doc, lock), docseal::detail::MissingKey);
    EXPECT_THROW(docseal::reseal(doc, Json::array()), common::TypeError);
    lock = doc["lock"];
    lock["v"] = Json::array({2});
    EXPECT_THROW(docseal::reseal(doc, lock), common::TypeError);
}

TEST(Canonical, HeaderBodiesByteForByte) {
    // Keys are sorted and separators compact, so "v" comes after "school"; every absent field
    // becomes "".
    const std::string v2_empty =
        R"({"school":{"address":"","district":"","division":"","principal":"","region":"","school":"","schoolYear":"","teacher":""},"v":2})";
    // Null, an empty object, "" and false as school all give the all-empty body.
    for (const Json& school : {Json(), Json::object(), Json(""), Json(false)}) {
        Json doc = {{"school", school}};
        EXPECT_EQ(docseal::detail::canonical(doc, "header", 2), v2_empty);
    }
    EXPECT_EQ(docseal::detail::canonical(Json::object(), "header", 2), v2_empty);
    EXPECT_EQ(docseal::detail::canonical(Json::object(), "header", 1),
              R"({"school":{"district":"","division":"","principal":"","region":"","school":"","schoolYear":"","teacher":""},"v":1})");
    const Json doc = {{"school", {{"school", "Ni\xc3\xb1o\n\"A\""}, {"region", 4}, {"teacher", nullptr},
                                  {"district", Json::array({"x"})}, {"address", "Purok\x01"}, {"extra", "x"}}}};
    EXPECT_EQ(docseal::detail::canonical(doc, "header", 2),
              "{\"school\":{\"address\":\"Purok\\u0001\",\"district\":\"\",\"division\":\"\",\"principal\":\"\","
              "\"region\":\"\",\"school\":\"Ni\xc3\xb1o\\n\\\"A\\\"\",\"schoolYear\":\"\",\"teacher\":\"\"},\"v\":2}");
    // Version 3 has no header field list.
    EXPECT_THROW(docseal::detail::canonical(Json::object(), "header", 3), docseal::detail::MissingKey);
    // A non-empty string as school is refused, and text that is not valid UTF-8 is a ValueError.
    EXPECT_THROW(docseal::detail::canonical(Json{{"school", "x"}}, "header", 2), std::invalid_argument);
    EXPECT_THROW(docseal::detail::canonical(Json{{"school", {{"school", "\xed\xa0\x80"}}}}, "header", 2),
                 common::ValueError);
}

TEST(Canonical, DesignBodiesGoThroughTheLayoutRepair) {
    for (const Json& layout : {Json(), Json("x"), Json::array({Json::object()}), Json(12)}) {
        // Any layout that is not an object, an array included, is sealed as null.
        EXPECT_EQ(docseal::detail::canonical(Json{{"layout", layout}}, "design", 2), R"({"layout":null,"v":2})");
    }
    // The design body takes any version number, 7 here, without checking it.
    EXPECT_EQ(docseal::detail::canonical(Json::object(), "design", 7), R"({"layout":null,"v":7})");
    const Json doc = base_doc();
    EXPECT_EQ(docseal::detail::canonical_layout(doc), sheetlayout::normalize(doc["layout"]));
    // The body is the repaired layout passed through plain, followed by v.
    EXPECT_EQ(docseal::detail::canonical(doc, "design", 2),
              R"({"layout":)" + common::canonical_text(docseal::detail::plain(sheetlayout::normalize(doc["layout"]))) +
                  R"(,"v":2})");
    // A layout the repair refuses is sealed as stored.
    Json bad = {{"layout", {{"page", "A4"}, {"rotate", 3.0}}}};
    EXPECT_THROW(sheetlayout::normalize(bad["layout"]), common::ValueError);
    EXPECT_EQ(docseal::detail::canonical_layout(bad), bad["layout"]);
    // plain still writes the float 3.0 as the integer 3 in a layout sealed as stored.
    EXPECT_EQ(docseal::detail::canonical(bad, "design", 2), R"({"layout":{"page":"A4","rotate":3},"v":2})");
}

TEST(Canonical, LayoutsThatNormaliseAlikeSealAlike) {
    const Json lock = sealed_doc()["lock"];
    const Json doc = base_doc();
    // Computes one part's seal keyed by the cached lock's hash, without storing it.
    const auto seal = [&](const Json& d, const char* part) { return docseal::detail::seal(d, lock, part); };

    Json repaired = doc;
    repaired["layout"] = sheetlayout::normalize(doc["layout"]);
    Json spelled = doc;  // the same design written differently
    text_block(spelled)["x"] = 20.0;
    text_block(spelled)["w"] = "100";
    text_block(spelled)["rotate"] = 12.0;
    spelled["layout"]["page"]["margin"] = 12.0;
    spelled["layout"]["sheets"][0]["blocks"][1]["domains"] = Json::array({"gm", "fm", 3});
    // Each spelling difference is removed by the repair, so both seals match the original.
    for (const Json* same : {&repaired, &spelled}) {
        EXPECT_EQ(seal(*same, "design"), seal(doc, "design"));
        EXPECT_EQ(seal(*same, "header"), seal(doc, "header"));
    }

    Json moved = doc;
    move_block(moved);
    // Each part's seal depends only on its own content: a moved block changes only the design
    // seal, and a renamed school only the header seal.
    EXPECT_NE(seal(moved, "design"), seal(doc, "design"));
    EXPECT_EQ(seal(moved, "header"), seal(doc, "header"));
    Json retitled = doc;
    rename_school(retitled);
    EXPECT_EQ(seal(retitled, "design"), seal(doc, "design"));
    EXPECT_NE(seal(retitled, "header"), seal(doc, "header"));
}

TEST(Detail, SealVersionOfEachKindOfValue) {
    struct Case {
        Json v;
        long long version;
    };
    // No v, and the falsy 0, false and "", read as version 1, as does true; floats are cut toward
    // zero, so 2.9 gives 2, -2.9 gives -2 and 0.5 gives 0; text is trimmed and may carry a sign or
    // an underscore between digits, so "1_0" gives 10.
    const std::vector<Case> cases = {{Json(), 1},    {0, 1},         {false, 1},      {"", 1},  {true, 1},
                                     {2, 2},         {-4, -4},       {2.9, 2},        {-2.9, -2}, {"  7 ", 7},
                                     {"-3", -3},     {"1_0", 10},    {"\xd9\xa2", 2}, {0.5, 0}};
    for (const auto& c : cases) {
        Json lock = Json::object();
        if (!c.v.is_null()) lock["v"] = c.v;
        EXPECT_EQ(docseal::detail::seal_version(lock), c.version) << c.v.dump();
    }
    // A parsed 2 is stored unsigned and must still read as 2.
    EXPECT_EQ(docseal::detail::seal_version(common::parse_json(R"({"v": 2})")), 2);
    // Decimal text, words, a hex prefix and numbers too large for long long are ValueErrors.
    for (const Json& bad : {Json("2.0"), Json("two"), Json("0x2"), Json(1e30), Json(18446744073709551615ULL)})
        EXPECT_THROW(docseal::detail::seal_version(Json{{"v", bad}}), common::ValueError) << bad.dump();
    // An array or an object is a TypeError.
    for (const Json& wrong : {Json::array({1}), Json{{"n", 1}}})
        EXPECT_THROW(docseal::detail::seal_version(Json{{"v", wrong}}), common::TypeError) << wrong.dump();
}

}  // namespace
