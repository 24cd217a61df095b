// Sheets that fit their page: realistic data that always printed on one page per sheet keeps
// exactly the text it had, byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "printdocs/printdocs.hpp"
#include "tests/printdocs/fixture.hpp"

using common::Json;

namespace {

// FNV-1a, 64 bits: a stable fingerprint of a whole printed text.
std::uint64_t fingerprint(const std::string& text) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

Json with_items(Json payload, std::size_t length) {
    for (Json& domain : payload["domains"]) {
        int i = 0;
        for (Json& item : domain["items"]) item = printfixture::sentence(length, i++);
    }
    // The pupils' ticks were made for the same domains, so they still line up.
    return payload;
}

Json with_notes(Json payload, int per_period, std::size_t length) {
    int seed = 0;
    for (Json& pupil : payload["pupils"])
        for (auto& [key, summary] : pupil["summaries"].items()) {
            summary["notes"] = Json::array();
            for (int n = 0; n < per_period; ++n) summary["notes"].push_back(printfixture::sentence(length, seed++));
        }
    return payload;
}

// The class of the report print tests: long names, long age labels, seven domains, a draft.
Json report_class(int pupils, int periods) {
    Json payload = printfixture::payload(pupils, {10, 10, 10, 10, 10, 10, 10}, periods);
    payload["draft"] = true;
    for (Json& p : payload["pupils"]) {
        p["lastName"] = "Dela Cruz-Villanueva " + p["lastName"].get<std::string>();
        p["firstName"] = "Maria Angelica Josefina";
        for (auto& [key, summary] : p["summaries"].items()) summary["ageLabel"] = "5 yrs 11 mos";
    }
    return payload;
}

const std::vector<int> DEPED = {13, 11, 27, 5, 8, 21, 24};

}  // namespace

// Fingerprints of what the builders printed before sheets were packed by estimated height.
// Every one of these documents prints one page per sheet (the print tests check the same data).
TEST(FittingSheets, PrintExactlyAsBefore) {
    Json full = printfixture::payload(1, {26, 24, 26, 23, 26, 21, 10}, 3);
    full["draft"] = true;
    full["pupils"][0]["summaries"]["mosy"]["notes"] = {"The child was assessed in two sittings.",
                                                        "The norm tables for this age are a draft."};
    full["pupils"][0]["summaries"]["eosy"]["standardText"] = "below 37";
    const struct {
        const char* name;
        Json payload;
        std::uint64_t expected;
    } booklets[] = {
        {"2 pupils, 3 domains", printfixture::payload(2, {13, 11, 27}, 2), 0xe3c9f5025d8d1a35ull},
        {"3 periods", printfixture::payload(1, {13, 11, 27}, 3), 0x7322272af6f1d896ull},
        {"full three-period sheets", full, 0xfc028e9d0d18dfb9ull},
        {"60-character items", with_items(printfixture::payload(3, DEPED, 2), 60), 0x89afbb859baaa5d5ull},
        {"50-character items, 3 periods", with_items(printfixture::payload(2, DEPED, 3), 50), 0xcba862a848efc889ull},
        {"a 31-item domain filling its sheet", printfixture::payload(1, {12, 31, 3}, 2), 0xbf3bd4206ff4d2dfull},
        {"two 90-character notes a period", with_notes(printfixture::payload(2, DEPED, 2), 2, 90), 0x81b51ec3f23e443cull},
        {"a 120-character note a period, 3 periods", with_notes(printfixture::payload(1, DEPED, 3), 1, 120), 0x71c8c13b9bfe99a2ull},
    };
    for (const auto& c : booklets) EXPECT_EQ(fingerprint(printdocs::build_booklet(c.payload)), c.expected) << c.name;

    // Per class size: consolidated and progress with two periods, then both with three.
    const std::pair<int, std::array<std::uint64_t, 4>> reports[] = {
        {1, {0x8379e5e801e444c6ull, 0x3408f78a84360d06ull, 0xe3063f4660e2edb7ull, 0x1bd0f9c7482b8045ull}},
        {13, {0x8bdb947a9f5d886full, 0xb0d0776bebe0d84bull, 0x60617ef89d0e6f3eull, 0x69b0892818668abbull}},
        {16, {0x1d87f3c164c9695dull, 0x268a083db789273dull, 0x8b77ced4463acce7ull, 0x506e87fd25a8ad2cull}},
        {20, {0x670a6a3ef0c1ee23ull, 0xd3d3cf9c01275e9full, 0xcd15a2e1d3c5f3c1ull, 0x8eccbdf504d78865ull}},
        {21, {0x64205ba7b7ea838full, 0xdf76462432fccc04ull, 0x4dd92c3ff0155723ull, 0xe35a907e618ebf65ull}},
        {33, {0x3492ee442a4d6cc7ull, 0xffb6fe87b49c17edull, 0x85f23694d041ca08ull, 0x21c1395f5fdb0055ull}},
        {40, {0x2c167aa0a0dfa9d9ull, 0xde1a2fa292e95c14ull, 0x7885816cf016bce4ull, 0xffd677b0bd0db378ull}},
        {41, {0x77da4279f6bf9f81ull, 0x96ddf465ae06b0b3ull, 0x8108b1337362a102ull, 0x0a28c43e17905595ull}},
    };
    for (const auto& [pupils, expected] : reports)
        for (int periods : {2, 3}) {
            Json payload = report_class(pupils, periods);
            std::size_t at = periods == 2 ? 0 : 2;
            EXPECT_EQ(fingerprint(printdocs::build_consolidated(payload)), expected[at]) << pupils << " pupils, " << periods;
            EXPECT_EQ(fingerprint(printdocs::build_progress(payload)), expected[at + 1]) << pupils << " pupils, " << periods;
        }
}
