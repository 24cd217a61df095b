#pragma once
// Internals of the seals, open to tests: the constants, the error kinds of a malformed record,
// the password derivation and the canonical bytes each seal is computed over.
#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace docseal::detail {

using common::Json;

inline constexpr long long VERSION = 2;    // the seal version make writes
inline constexpr int ROUNDS = 200000;      // PBKDF2-HMAC-SHA256 iterations
inline constexpr std::size_t SALT_BYTES = 16;
inline constexpr std::size_t BY_MAX = 120;  // characters kept of the sealer's name

// The school header keys each seal version covers; version 2 added the address.
inline constexpr std::string_view HEADER_FIELDS_V1[] = {"region",     "division", "district", "school",
                                                        "schoolYear", "teacher",  "principal"};
inline constexpr std::string_view HEADER_FIELDS_V2[] = {"region",  "division",  "district", "school", "schoolYear",
                                                        "teacher", "principal", "address"};
inline constexpr std::array<std::pair<long long, std::span<const std::string_view>>, 2> HEADER_FIELDS_BY_V{
    {{1, HEADER_FIELDS_V1}, {2, HEADER_FIELDS_V2}}};

// The three kinds of fault in a malformed record, which broken() answers [] for:
// a bad value (common::ValueError: malformed hex, a version text that is no integer, text that
// is not UTF-8), a missing key (below: no `hash`, a version without a header field list) and a
// wrong type (common::TypeError: a salt, hash or stored seal that is not text, a digest text
// that is not ASCII, a `seals` that cannot be looked up by part name, a version of another type).
// A document of the wrong shape raises std::invalid_argument, which is none of them.
class MissingKey : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The seal version of a record: an empty `v` is 1, true is 1, a float is cut toward zero, a text
// must read as a decimal integer.
long long seal_version(const Json& lock);

// The bytes of a hex text: pairs of digits in either case, ASCII white space before a pair skipped.
std::string hex_bytes(const Json& text);

// PBKDF2-HMAC-SHA256 of the password's UTF-8 with the salt's bytes, as 64 lower-case hex digits.
std::string derive(std::string_view password, const Json& salt_hex);

// The design part before its plain form: the document's layout normalised, the stored layout
// when normalising fails, null when the layout is not an object.
Json canonical_layout(const Json& doc);

// The plain form: integral floats as integers, at every level.
Json plain(const Json& value);

// The canonical bytes of a part ("design", or the header for any other name) at version `v`.
std::string canonical(const Json& doc, std::string_view part, long long v);

// HMAC-SHA256 of a part's canonical bytes under the bytes of `lock`'s hash, as 64 lower-case hex
// digits.
std::string seal(const Json& doc, const Json& lock, std::string_view part);

// The `seals` object of a record: one seal per part whose flag is set, in part order.
Json seals(const Json& doc, const Json& lock);

}  // namespace docseal::detail
