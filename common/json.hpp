#pragma once
// The JSON value type and the value rules every component shares.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

using Json = nlohmann::ordered_json;

// Reading caps: input from files and the network is bounded in size and nesting.
struct ParseLimits {
    std::size_t max_bytes = 64u * 1024u * 1024u;
    int max_depth = 200;
};

// Parses one JSON text. Refuses a leading byte-order mark, invalid UTF-8, trailing data (a
// NUL byte included), text over the size cap and nesting over the depth cap, with a ValueError
// carrying a sentence. Objects keep the order of their keys; a key given twice keeps its first
// place and takes its last value. The work grows with the length of the text (and by n log n
// with the keys of one object), whatever its shape.
Json parse_json(std::string_view text, const ParseLimits& limits = {});

// Writer options, named after the reference writer's parameters.
struct DumpOptions {
    int indent = -1;                  // < 0: one line; otherwise blanks per level
    std::string item_separator = ", ";
    std::string key_separator = ": ";
    bool sort_keys = false;           // by code point, at every level
    bool ensure_ascii = true;         // non-ASCII as \uXXXX escapes (surrogate pairs beyond the BMP)
};

// The four forms the system writes.
DumpOptions config_form();     // indent 4, "," and ": ", ASCII escapes (config.json)
DumpOptions compact_form();    // one line, ", " and ": ", ASCII escapes
DumpOptions canonical_form();  // one line, "," and ":", sorted keys, non-ASCII as itself
DumpOptions indent2_form();    // indent 2, "," and ": ", ASCII escapes

std::string dump_json(const Json& value, const DumpOptions& options = compact_form());

// Blank: absent, null, false, 0, 0.0, "", [] and {}.
bool is_blank(const Json& value);

// The member `key` of an object; a shared null when `obj` is not an object or lacks the key,
// so "absent" and "null" read alike.
const Json& member(const Json& obj, std::string_view key);

// The text form of a value: text unchanged, ints as digits, floats in the shortest
// round-trip form (7.0, 1e-05, 1e+16), True/False/None, containers as their quoted form.
std::string text_form(const Json& value);

// The quoted form of a value: a text as a full quoted literal (single quotes unless it holds
// a single quote and no double quote; control and other unprintable characters escaped),
// so outside text can never forge a line in the log. Other values as text_form, with texts
// inside containers quoted.
std::string repr(const Json& value);
std::string quoted(std::string_view text);

}  // namespace common
