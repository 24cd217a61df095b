#pragma once
// The canonical JSON text that keyed digests are computed over, and the plain form of a value
// it is written from. Other programs compute the same digests, so every byte counts.
#include <string>

#include "common/json.hpp"

namespace common {

// The plain form of a value, at every level: an integral float becomes the integer of exactly
// that value (3.0 becomes 3, -0.0 becomes 0); every other value stays. An integral float beyond
// the 64-bit integer range stays a float, as no integer type here holds it; canonical_text
// writes it with all its digits all the same.
Json plain_form(const Json& value);

// The canonical text of the plain form of a value: keys sorted by code point at every level,
// "," and ":" with no blanks, texts as themselves except the quote mark, the backslash and
// U+0000-U+001F (\b \f \n \r \t, the others as \u00xx), integers and integral floats with all
// their digits, other floats in their shortest round-trip form (NaN, Infinity, -Infinity).
// A text that is not valid UTF-8 (an unpaired surrogate among others) is refused with a
// ValueError.
std::string canonical_text(const Json& value);

}  // namespace common
