// Fernet tokens against the published vectors (kept in vectors/, their source in SOURCE.md
// there), and token decoding against the reference implementation (python3-cryptography) as
// the oracle.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/detail.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "tests/support/support.hpp"

using namespace docstore;
using common::Json;

namespace {

// Loads one JSON vector file from the test data folder, passing 1 << 20 as read_file's size limit.
Json vectors(const std::string& name) {
    return common::parse_json(
        platform::read_file(std::string(KALVORO_TEST_DATA) + "/docstore/vectors/" + name, 1 << 20));
}

// Seconds since the epoch of an RFC 3339 time such as "1985-10-26T01:20:01-07:00".
std::int64_t rfc3339(const std::string& s) {
    // Fields are read at fixed offsets, so the text must have the exact shape of the example: a
    // four-digit year, two-digit parts and a numeric offset whose sign is at index 19. A "Z" zone
    // or fractional seconds do not fit this layout.
    auto num = [&](std::size_t pos, std::size_t len) { return std::stoll(s.substr(pos, len)); };
    std::int64_t y = num(0, 4), m = num(5, 2), d = num(8, 2);
    // Days from 1970-01-01 (civil calendar).
    y -= m <= 2;
    // An era is a 400-year cycle of 146097 days; subtracting 399 first makes the division round
    // down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the year counted from 1 March: for October, (153 * 7 + 2) / 5 = 214, so 26 October
    // gives 214 + 25 = 239.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Subtracting 719468 makes 1970-01-01 day zero; 1985-10-26 comes out as day 5777.
    const std::int64_t days = era * 146097 + doe - 719468;
    std::int64_t secs = days * 86400 + num(11, 2) * 3600 + num(14, 2) * 60 + num(17, 2);
    std::int64_t offset = num(20, 2) * 3600 + num(23, 2) * 60;
    // A "-07:00" time is behind UTC, so its offset is added. For 1985-10-26T01:20:00-07:00 this
    // gives 5777 * 86400 + 4800 = 499137600, plus 25200, which is 499162800.
    return s[19] == '-' ? secs + offset : secs - offset;
}

// Hex turns any bytes, newlines and \x80 included, into one ASCII line, which the Python helpers
// read back with bytes.fromhex one line at a time.
std::string to_hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

TEST(Fernet, PublishedVectors) {
    // The date parser is checked first, because every vector's time passes through it.
    ASSERT_EQ(rfc3339("1985-10-26T01:20:00-07:00"), 499162800);
    int checked = 0;
    for (const Json& v : vectors("generate.json")) {
        unsigned char iv[16];
        // The vector gives the IV as an array of byte values; fixing it lets the new token be
        // compared byte for byte.
        for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(v["iv"][i].get<int>());
        std::string token;
        detail::fernet_encrypt_to(token, detail::fernet_key(v["secret"].get<std::string>()),
                                  v["src"].get<std::string>(),
                                  static_cast<std::uint64_t>(rfc3339(v["now"].get<std::string>())), iv);
        EXPECT_EQ(token, v["token"].get<std::string>());
        ++checked;
    }
    for (const Json& v : vectors("verify.json")) {
        // The vector's time-to-live and its "now" are handed to the decoder, so the check does not
        // depend on the real clock.
        detail::FernetTtl ttl{v["ttl_sec"].get<std::int64_t>(), rfc3339(v["now"].get<std::string>())};
        EXPECT_EQ(detail::fernet_decrypt(detail::fernet_key(v["secret"].get<std::string>()),
                                         v["token"].get<std::string>(), ttl),
                  v["src"].get<std::string>());
        ++checked;
    }
    for (const Json& v : vectors("invalid.json")) {
        detail::FernetTtl ttl{v["ttl_sec"].get<std::int64_t>(), rfc3339(v["now"].get<std::string>())};
        EXPECT_THROW(detail::fernet_decrypt(detail::fernet_key(v["secret"].get<std::string>()),
                                            v["token"].get<std::string>(), ttl),
                     detail::InvalidToken)
            << v["desc"];
        ++checked;
    }
    // The three files hold 10 entries in all, so a vector file that reads as empty or short fails
    // here instead of passing with fewer checks.
    EXPECT_EQ(checked, 10);
}

TEST(Fernet, DocumentTokensIgnoreTime) {
    // Without a time-to-live neither age nor a time far ahead matters.
    auto key = detail::fernet_key(detail::document_key());
    const unsigned char iv[16] = {};
    for (std::uint64_t when : {std::uint64_t{0}, std::uint64_t{4102444800}, ~std::uint64_t{0}}) {
        std::string token;
        detail::fernet_encrypt_to(token, key, "{}", when, iv);
        // open_token takes no time, so tokens stamped at zero, at a far time ahead and at the
        // largest 64-bit value all decode.
        EXPECT_EQ(detail::open_token(token), "{}");
    }
}

TEST(Fernet, Base64DecodingMatchesTheReference) {
    // Random texts over the alphabet, its padding, the standard letters and characters outside
    // it, plus cases picked by hand.
    std::vector<std::string> inputs = {"", "=", "==", "QQ", "QQ=", "QQ==", "QQ===", "QUI", "QUI=", "QUJD",
                                       "Q", "QUJDR", "Q=Q=", "QQ=QQ=", "QQ==QUJD", "Q Q\n==", "QQ=\x80=",
                                       "-_-_", "+/+/", "!!!!", "QUJD====", "=QUJD", "Q===", "QU=J=D"};
    // A fixed seed gives the same 600 random inputs on every run, so any mismatch can be
    // reproduced.
    std::mt19937 rng(20261214);
    const std::string alphabet = "ABCZabcz019-_+/=!. \n\r\x80\xff";
    for (int i = 0; i < 600; ++i) {
        std::string s;
        // Lengths 0 to 13 cover each remainder modulo 4 several times.
        std::size_t len = rng() % 14;
        for (std::size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
        inputs.push_back(s);
    }
    std::string input;
    for (const auto& s : inputs) input += to_hex(s) + "\n";
    std::string out = testsupport::python(R"(
import base64, binascii, sys
for line in sys.stdin.read().split("\n")[:-1]:
    try:
        print(base64.urlsafe_b64decode(bytes.fromhex(line)).hex())
    except binascii.Error:
        print("error")
)",
                                          input);
    std::size_t pos = 0;
    for (const auto& s : inputs) {
        std::size_t nl = out.find('\n', pos);
        // The script prints exactly one line per input, so a missing line means it stopped early.
        ASSERT_NE(nl, std::string::npos);
        std::string expected = out.substr(pos, nl - pos);
        pos = nl + 1;
        auto got = detail::urlsafe_b64decode(s);
        // A failed decode is compared as the word "error", which is what the script prints for
        // binascii.Error.
        EXPECT_EQ(got ? to_hex(*got) : "error", expected) << "input hex " << to_hex(s);
    }
}

TEST(Fernet, TokenToleranceMatchesTheReference) {
    const std::string key = detail::document_key();
    // Encrypted output starts with an 11-byte head (SIG, the kind letter, byte 0x01); dropping it
    // leaves the bare Fernet token.
    const std::string token = encrypt_document("{\"k\": 1}").substr(11);
    std::vector<std::string> variants;
    variants.push_back(token);
    std::string lines;
    // Splits the token into 20-character lines, each ending in CRLF.
    for (std::size_t i = 0; i < token.size(); i += 20) lines += token.substr(i, 20) + "\r\n";
    variants.push_back(lines);                       // line-wrapped
    variants.push_back(token + "trailing junk");     // after the padding
    variants.push_back(" \t" + token);               // leading blanks
    variants.push_back(token.substr(0, token.size() - 2));  // padding dropped
    variants.push_back(token + "==");                // extra padding
    std::string standard = token;
    // Swaps each URL-safe letter for its standard-alphabet counterpart.
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    variants.push_back(standard);                    // standard alphabet letters
    std::string with_bytes = token;
    // Inserts three bytes above 0x7F at offset 10.
    with_bytes.insert(10, "\xc3\xa9\x80");
    variants.push_back(with_bytes);                  // non-ASCII bytes inside
    variants.push_back(token.substr(0, 40));         // cut short
    variants.push_back(token.substr(1));             // one character lost
    // The script's first input line is the key; each later line is one hex variant, so its n-th
    // output line answers the n-th variant.
    std::string input = key + "\n";
    for (const auto& v : variants) input += to_hex(v) + "\n";
    std::string out = testsupport::python(R"(
import sys
from cryptography.fernet import Fernet, InvalidToken
lines = sys.stdin.read().split("\n")
f = Fernet(lines[0].encode())
for line in lines[1:-1]:
    try:
        print(f.decrypt(bytes.fromhex(line)).hex())
    except InvalidToken:
        print("invalid")
)",
                                          input);
    std::size_t pos = 0;
    for (const auto& v : variants) {
        std::size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string expected = out.substr(pos, nl - pos);
        pos = nl + 1;
        std::string got;
        try {
            // A section head is put back in front of each variant, so decrypt_document sees the
            // same token the reference got. Any DocumentError counts as "invalid", the reference's
            // answer for InvalidToken.
            got = to_hex(decrypt_document(std::string(SIG) + "S\x01" + v));
        } catch (const DocumentError&) {
            got = "invalid";
        }
        EXPECT_EQ(got, expected) << "variant hex " << to_hex(v);
    }
}
