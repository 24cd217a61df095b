/*
 * Locks chosen parts of a document with a password and later detects changes to them. make derives
 * a PBKDF2 hash from the password and a random salt, stores both in a record, then computes an
 * HMAC-SHA256 seal per flagged part over canonical JSON bytes, keyed by that stored hash's bytes.
 * Because the key lives in the record, reseal and broken recompute seals without the password, and
 * verify alone re-derives the hash. check joins the two: a document passes when nothing is broken
 * or the password matches. The record's hash must be present before any seal is computed.
 */
#include "docseal/docseal.hpp"

#include <cmath>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/canonical.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "docseal/detail.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace docseal {

using common::is_blank;
using common::member;

namespace {

// Error texts describe the fault only: a salt, hash or password never appears in them.

const char HEX[] = "0123456789abcdef";

// High nibble first, lower-case digits: the byte 0xAB becomes "ab".
std::string to_hex(const unsigned char* data, std::size_t n) {
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out += HEX[data[i] >> 4];
        out += HEX[data[i] & 0xF];
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Throws TypeError rather than returning false, so broken() reads a stored digest that is not
// ASCII text as a malformed record and answers [].
const std::string& digest_text(const Json& value) {
    if (!value.is_string()) throw common::TypeError("A stored digest is not text.");
    const auto& s = value.get_ref<const std::string&>();
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) throw common::TypeError("A stored digest holds a non-ASCII character.");
    return s;
}

// Equal texts, compared in time that depends on their lengths only.
bool same_digest(const std::string& a, const std::string& b) {
    // The size test comes first because CRYPTO_memcmp compares exactly a.size() bytes of both
    // buffers.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void require_document(const Json& doc) {
    if (!doc.is_object()) throw std::invalid_argument("The document is not a JSON object.");
}

// v is inside the sealed bytes, so the same layout seals differently under different versions.
Json design_body(const Json& doc, long long v) {
    Json body = Json::object();
    body["layout"] = detail::canonical_layout(doc);
    body["v"] = v;
    return body;
}

std::span<const std::string_view> header_fields(long long v) {
    for (const auto& [version, fields] : detail::HEADER_FIELDS_BY_V)
        if (version == v) return fields;
    // Only versions 1 and 2 have lists. Any other version, such as 3, fails here with MissingKey.
    throw detail::MissingKey("The seal version has no list of header fields.");
}

Json header_body(const Json& doc, long long v) {
    auto fields = header_fields(v);
    const Json& stored = member(doc, "school");
    if (!is_blank(stored) && !stored.is_object())
        throw std::invalid_argument("The school header is not a JSON object.");
    Json school = Json::object();
    for (std::string_view name : fields) {
        const Json& value = member(stored, name);
        // A field that is not text is sealed as "", so a number and an absent field seal alike.
        // Keys outside the version's list are never sealed, so editing them breaks nothing.
        school[std::string(name)] = value.is_string() ? value : Json("");
    }
    Json body = Json::object();
    body["school"] = std::move(school);
    body["v"] = v;
    return body;
}

// Whether a flagged part is among a record's seals, the way the record's type allows asking.
bool has_part(const Json& seals, std::string_view part) {
    if (seals.is_object()) return seals.contains(part);
    if (seals.is_array()) {
        for (const auto& item : seals)
            if (item.is_string() && item.get_ref<const std::string&>() == part) return true;
        return false;
    }
    // For a text, the test is a substring search: seals "design,header" counts as holding
    // "header".
    if (seals.is_string()) return seals.get_ref<const std::string&>().find(part) != std::string::npos;
    throw common::TypeError("The record's seals cannot be searched by part name.");
}

const Json& stored_seal(const Json& seals, std::string_view part) {
    if (!seals.is_object()) throw common::TypeError("The record's seals cannot be looked up by part name.");
    // Callers reach this only after has_part has found the part, so the key exists whenever seals
    // is an object.
    return seals.find(part).value();
}

}  // namespace

namespace detail {

// Worked cases: 2.9 gives 2, "2" gives 2, true gives 1, and null or a missing v gives 1.
long long seal_version(const Json& lock) {
    const Json& v = member(lock, "v");
    if (is_blank(v)) return 1;
    switch (v.type()) {
        case Json::value_t::boolean: return 1;
        case Json::value_t::number_integer: return v.get<long long>();
        case Json::value_t::number_unsigned: {  // how the reader stores every non-negative integer
            auto n = v.get<Json::number_unsigned_t>();
            if (n > static_cast<Json::number_unsigned_t>(std::numeric_limits<long long>::max()))
                throw common::ValueError("The seal version is out of range.");
            return static_cast<long long>(n);
        }
        case Json::value_t::number_float: {
            double x = std::trunc(v.get<double>());
            // The range is checked before the cast, because converting a double outside ±2^63 to
            // long long is undefined behaviour. NaN fails both comparisons and is refused as well.
            if (!(x >= -9223372036854775808.0 && x < 9223372036854775808.0))
                throw common::ValueError("The seal version is out of range.");
            return static_cast<long long>(x);
        }
        case Json::value_t::string: {
            auto n = common::parse_int(v.get_ref<const std::string&>());
            if (!n) throw common::ValueError("The seal version is not a whole number.");
            return *n;
        }
        default: throw common::TypeError("The seal version is neither a number nor text.");
    }
}

// " ab CD" gives the two bytes 0xAB and 0xCD. White space is skipped only before a pair, so "a b"
// throws, and so does an odd number of digits.
std::string hex_bytes(const Json& text) {
    if (!text.is_string()) throw common::TypeError("A hex value is not text.");
    const auto& s = text.get_ref<const std::string&>();
    std::string out;
    out.reserve(s.size() / 2);
    std::size_t i = 0;
    while (true) {
        while (i < s.size() && is_ascii_space(s[i])) ++i;
        if (i == s.size()) break;
        int hi = hex_digit(s[i]);
        int lo = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
        if (hi < 0 || lo < 0) throw common::ValueError("A hex value is malformed.");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::string derive(std::string_view password, const Json& salt_hex) {
    const std::string salt = hex_bytes(salt_hex);
    // A U+FFFD that is really encoded in the password is accepted. Only bytes that next_code_point
    // reads as invalid throw, and verify turns that ValueError into false.
    for (std::size_t i = 0; i < password.size();) {
        std::size_t start = i;
        if (common::next_code_point(password, i) == 0xFFFD && password.substr(start, i - start) != "\xEF\xBF\xBD")
            throw common::ValueError("The password is not valid UTF-8 text.");
    }
    unsigned char key[32];
    // A null pointer is refused for an empty password; any address does for zero bytes.
    const char* pw = password.empty() ? "" : password.data();
    const auto* salt_bytes = reinterpret_cast<const unsigned char*>(salt.empty() ? "" : salt.data());
    // A 32-byte key from 200000 rounds, returned as 64 hex digits. The salt is the decoded bytes
    // of the hex text, not the text itself.
    if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), salt_bytes, static_cast<int>(salt.size()), ROUNDS,
                          EVP_sha256(), sizeof key, key) != 1)
        throw std::runtime_error("The password could not be derived.");
    std::string out = to_hex(key, sizeof key);
    // Wipes the raw key from the stack; only its hex copy leaves the function.
    OPENSSL_cleanse(key, sizeof key);
    return out;
}

Json canonical_layout(const Json& doc) {
    const Json& layout = member(doc, "layout");
    if (!layout.is_object()) return nullptr;
    try {
        return sheetlayout::normalize(layout);
    } catch (const std::exception&) {
        // A layout the model cannot repair is sealed as stored.
        return layout;
    }
}

Json plain(const Json& value) { return common::plain_form(value); }

std::string canonical(const Json& doc, std::string_view part, long long v) {
    require_document(doc);
    // The canonical text writes the plain form itself, so the layout is not copied once more.
    return common::canonical_text(part == "design" ? design_body(doc, v) : header_body(doc, v));
}

// The errors come in this order: TypeError for a non-object record, MissingKey for no hash,
// ValueError or TypeError from the hex and version reads, then MissingKey or invalid_argument from
// canonical. Sealing needs only the stored hash, never the password.
std::string seal(const Json& doc, const Json& lock, std::string_view part) {
    if (!lock.is_object()) throw common::TypeError("The seal record is not a JSON object.");
    if (!lock.contains("hash")) throw MissingKey("The seal record has no hash.");
    const std::string key = hex_bytes(lock["hash"]);
    const long long v = seal_version(lock);
    const std::string data = canonical(doc, part, v);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    const unsigned char dummy = 0;  // HMAC wants an address even for an empty key
    if (!HMAC(EVP_sha256(), key.empty() ? &dummy : reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &mac_len))
        throw std::runtime_error("The seal could not be computed.");
    return to_hex(mac, mac_len);
}

Json seals(const Json& doc, const Json& lock) {
    Json out = Json::object();
    // A part is sealed only when its flag in the record is not blank, so a record with design
    // false and header true gets a seals object with only "header".
    for (std::string_view part : PARTS)
        if (!is_blank(member(lock, part))) out[std::string(part)] = seal(doc, lock, part);
    return out;
}

}  // namespace detail

SealRecord make(const Json& doc, std::string_view password, std::string_view by, bool design, bool header) {
    // The length is counted in code points, so "äöüß" passes with 4 even though it is 8 bytes.
    if (common::cp_length(password) < 4) throw LockError("Choose a password of at least 4 characters.");
    if (!design && !header) throw LockError("Nothing was chosen to lock.");
    // Every seal reads the document; refuse a wrong one before the slow derivation.
    require_document(doc);
    unsigned char salt[detail::SALT_BYTES];
    if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("The system's random source failed.");
    Json record = Json::object();
    record["v"] = detail::VERSION;
    record["design"] = design;
    record["header"] = header;
    // The name is stripped of white space and cut to BY_MAX code points.
    record["by"] = common::cp_cut(common::strip(by), detail::BY_MAX);
    record["salt"] = to_hex(salt, sizeof salt);
    // The hash must be set before detail::seals runs, because seal reads record["hash"] as its
    // key.
    record["hash"] = detail::derive(password, record["salt"]);
    record["seals"] = detail::seals(doc, record);
    return record;
}

bool verify(const Json& lock, std::string_view password) {
    // A non-object record, a blank salt or hash, or an empty password gives false without the slow
    // derivation.
    if (!lock.is_object() || is_blank(member(lock, "salt")) || is_blank(member(lock, "hash"))) return false;
    if (password.empty()) return false;
    std::string derived;
    try {
        derived = detail::derive(password, lock["salt"]);
    } catch (const common::ValueError&) {
        return false;
    }
    // A stored hash that is not ASCII text throws TypeError from digest_text here rather than
    // returning false.
    return same_digest(derived, digest_text(lock["hash"]));
}

SealRecord reseal(const Json& doc, const Json& lock) {
    if (!lock.is_object()) throw common::TypeError("The seal record is not a JSON object.");
    Json copy = lock;
    // Salt, hash, flags and version are kept, and only the seals are recomputed over the current
    // document, so this works without the password.
    copy["seals"] = detail::seals(doc, copy);
    return copy;
}

bool is_locked(const Json& doc) {
    if (is_blank(doc)) return false;
    // A non-blank document that is not an object throws std::invalid_argument.
    require_document(doc);
    const Json& lock = member(doc, "lock");
    return lock.is_object() && !is_blank(member(lock, "seals"));
}

std::vector<std::string> broken(const Json& doc) {
    if (!is_locked(doc)) return {};
    const Json& lock = doc["lock"];
    const Json& seals = lock["seals"];
    std::vector<std::string> parts;
    for (std::string_view part : PARTS) {
        // A part whose flag is blank, or that is absent from the seals, is skipped rather than
        // reported.
        if (is_blank(member(lock, part)) || !has_part(seals, part)) continue;
        try {
            const std::string fresh = detail::seal(doc, lock, part);
            if (!same_digest(fresh, digest_text(stored_seal(seals, part)))) parts.emplace_back(part);
        } catch (const common::ValueError&) {
            // A malformed value, type or key anywhere abandons the whole check with [], even after
            // earlier parts were found broken. std::invalid_argument, such as a school header that
            // is not an object, is not caught and propagates.
            return {};
        } catch (const common::TypeError&) {
            return {};
        } catch (const detail::MissingKey&) {
            return {};
        }
    }
    return parts;
}

std::pair<bool, std::vector<std::string>> check(const Json& doc, std::string_view password) {
    auto parts = broken(doc);
    if (parts.empty()) return {true, {}};
    // The password is consulted only when some part is broken; a correct one accepts the changes
    // and clears the list.
    if (!password.empty() && verify(member(doc, "lock"), password)) return {true, {}};
    return {false, std::move(parts)};
}

SealSummary describe(const Json& doc_or_lock) {
    // Takes either a whole document or its lock record alone. A document without "lock" is treated
    // as the record itself.
    const Json& lock = doc_or_lock.is_object() && doc_or_lock.contains("lock") ? doc_or_lock["lock"] : doc_or_lock;
    if (!lock.is_object() || is_blank(member(lock, "seals"))) return nullptr;
    const Json& by = member(lock, "by");
    return Json{{"design", !is_blank(member(lock, "design"))},
                {"header", !is_blank(member(lock, "header"))},
                {"by", is_blank(by) ? Json("") : by}};
}

}  // namespace docseal
