/*
 * Reads and writes JSON for the whole program. parse_json feeds the library's event reader into
 * Builder, which caps nesting and merges duplicate keys, and dump_json walks a value with Writer
 * under one of the DumpOptions forms. The log-facing forms live here too: text_into writes a value
 * as plain text, quoted_into writes a text as an escaped literal, and repr_into chooses between
 * them, so that texts inside containers are always quoted.
 */
#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// Builds the value from the reader's events while counting nesting, so a hostile text is
// refused before it can exhaust the stack of a recursive reader or writer.
//
// The members of an open object are gathered in a plain vector and moved into the ordered
// object when it closes: the ordered object looks a key up by walking its keys, so setting
// members one by one made an object of many keys quadratic; and growing it member by member
// copied every value already in it, as its keys are const and its elements cannot be moved.
class Builder {
public:
    // A negative cap counts as zero, so enter then refuses even the outermost array or object.
    Builder(Json& root, int max_depth) : root_(root), max_depth_(std::max(max_depth, 0)) {}

    // Each handler stores a finished value through put and answers true so the reader goes on;
    // only a refused enter and parse_error answer false, which stops reading.
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(v)); }
    bool binary(Json::binary_t& v) { return put(Json::binary(v)); }  // never in a JSON text

    bool start_object(std::size_t) {
        if (!enter()) return false;
        top().object = true;
        return true;
    }
    // The key is stored with a null value, and the next put fills it in, since put always writes
    // to the last member of an open object.
    bool key(Json::string_t& k) {
        top().members.emplace_back(k, nullptr);
        return true;
    }
    bool end_object() {
        Members& m = top().members;
        // Duplicates are merged before the move, so the object never holds one key twice.
        settle_duplicates(m);
        Json value(Json::value_t::object);
        auto& items = value.get_ref<Json::object_t&>();
        items.reserve(m.size());
        // Appending to the underlying vector skips the ordered object's key lookup, which is only
        // correct because duplicates are already gone.
        for (auto& [k, v] : m) items.Json::object_t::Container::emplace_back(std::move(k), std::move(v));
        m.clear();  // keeps its room for the next object at this depth
        // Depth drops before put, so the finished object lands in the enclosing frame, or in root_
        // when it was the outermost value.
        --depth_;
        return put(std::move(value));
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        top().object = false;
        // A frame is reused by later containers at the same depth, and end_array moved its array
        // out, so it is reset to an empty array; this also makes "[]" come out as an array, not
        // null.
        top().array = Json::array();
        return true;
    }
    bool end_array() {
        Json value = std::move(top().array);
        --depth_;
        return put(std::move(value));
    }
    // Any syntax error stops reading; parse_json turns the false answer into its own sentence.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    bool too_deep() const { return too_deep_; }

private:
    using Members = std::vector<std::pair<std::string, Json>>;
    struct Frame {
        bool object = false;
        Members members;  // an object's, in the order read
        Json array;       // an array's
    };

    // Valid only while depth_ > 0: frame k - 1 serves nesting level k.
    Frame& top() { return frames_[depth_ - 1]; }

    // With max_depth 200, the 200th nested container is accepted and the 201st sets too_deep_.
    bool enter() {
        if (depth_ == static_cast<std::size_t>(max_depth_)) {
            too_deep_ = true;
            return false;
        }
        // frames_ grows only at a new deepest level, so later containers reuse vectors already
        // allocated.
        if (frames_.size() == depth_) frames_.emplace_back();
        ++depth_;
        return true;
    }

    // A value goes to the root at depth zero, to the pending member of an open object, or to the
    // end of an open array.
    bool put(Json&& v) {
        if (depth_ == 0) {
            root_ = std::move(v);
        } else if (top().object) {
            top().members.back().second = std::move(v);
        } else {
            top().array.get_ref<Json::array_t&>().push_back(std::move(v));
        }
        return true;
    }

    // A key given more than once keeps its first place and takes its last value, as the
    // reference reader has it. Small objects compare keys pairwise. Larger ones sort their
    // positions by a hash of the key and compare keys only within a run of one hash (sorted,
    // not hashed into buckets, so keys crafted to collide cost n log n, never n squared).
    static void settle_duplicates(Members& m) {
        const std::size_t n = m.size();
        if (n < 2) return;
        std::vector<bool> dropped;
        // dropped is sized only at the first duplicate, so an object without any costs no extra
        // memory and leaves at the early return below.
        auto replace = [&](std::size_t first, std::size_t later) {
            if (dropped.empty()) dropped.resize(n);
            m[first].second = std::move(m[later].second);
            dropped[later] = true;
        };
        constexpr std::size_t SMALL = 16;
        if (n <= SMALL) {
            // Each key is compared with the earlier ones from the start, so the first match is
            // always the surviving first occurrence. Keys a, b, a with values 1, 2, 3 end as a: 3,
            // b: 2.
            for (std::size_t j = 1; j < n; ++j)
                for (std::size_t i = 0; i < j; ++i)
                    if (m[i].first == m[j].first) {
                        replace(i, j);
                        break;
                    }
        } else {
            std::vector<std::pair<std::size_t, std::size_t>> order(n);  // (hash, position)
            const std::hash<std::string> hash;
            // Sorting (hash, position) pairs groups equal hashes together, in ascending position
            // within each group.
            for (std::size_t i = 0; i < n; ++i) order[i] = {hash(m[i].first), i};
            std::sort(order.begin(), order.end());
            for (std::size_t r = 0; r < n;) {
                const std::size_t s = r;
                while (r < n && order[r].first == order[s].first) ++r;
                // A hash seen only once belongs to a unique key, so its run needs no work.
                if (r - s < 2) continue;
                // Equal keys become adjacent, each run in the order read.
                std::sort(order.begin() + static_cast<std::ptrdiff_t>(s), order.begin() + static_cast<std::ptrdiff_t>(r),
                          [&m](const auto& a, const auto& b) {
                              int c = m[a.second].first.compare(m[b.second].first);
                              return c < 0 || (c == 0 && a.second < b.second);
                          });
                // first holds the earliest position of the current key within the run; each later
                // equal key, met in read order, moves its value there, so the last value read
                // wins.
                for (std::size_t q = s + 1, first = s; q < r; ++q) {
                    if (m[order[q].second].first == m[order[first].second].first)
                        replace(order[first].second, order[q].second);
                    else
                        first = q;
                }
            }
        }
        if (dropped.empty()) return;
        // Survivors are compacted in place and keep their read order.
        std::size_t w = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (dropped[i]) continue;
            if (w != i) m[w] = std::move(m[i]);
            ++w;
        }
        m.erase(m.begin() + static_cast<std::ptrdiff_t>(w), m.end());
    }

    Json& root_;
    const int max_depth_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

const char HEX[] = "0123456789abcdef";

void escape_u(std::string& out, unsigned v) {
    out += "\\u";
    out += HEX[(v >> 12) & 0xF];
    out += HEX[(v >> 8) & 0xF];
    out += HEX[(v >> 4) & 0xF];
    out += HEX[v & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // Printable ASCII other than the quote mark and the backslash is copied verbatim; anything
        // else is decoded as one code point.
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            // Copy a run of plain ASCII at once.
            std::size_t j = i + 1;
            while (j < s.size()) {
                auto c = static_cast<unsigned char>(s[j]);
                if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        // next_code_point moves i past the whole character.
        char32_t cp = next_code_point(s, i);
        switch (cp) {
            // continue resumes the for loop, not the switch.
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            default: break;
        }
        if (cp < 0x20 || (cp == 0x7F && ensure_ascii)) {
            escape_u(out, cp);
        } else if (!ensure_ascii) {
            append_utf8(out, cp);
        } else if (cp < 0x10000) {
            escape_u(out, cp);
        } else {
            char32_t v = cp - 0x10000;
            escape_u(out, 0xD800 + (v >> 10));
            escape_u(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

template <class Int>
void write_int(std::string& out, Int v) {
    // 24 bytes hold any 64-bit integer in decimal, sign included.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

struct Writer {
    const DumpOptions& o;
    std::string out;

    // Indent blanks per level: indent 4 at level 2 gives 8 blanks.
    void newline(int level) {
        out += '\n';
        out.append(static_cast<std::size_t>(level * o.indent), ' ');
    }

    void value(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::null: out += "null"; break;
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: write_int(out, v.get<Json::number_integer_t>()); break;
            case Json::value_t::number_unsigned: write_int(out, v.get<Json::number_unsigned_t>()); break;
            case Json::value_t::number_float: out += float_json(v.get<double>()); break;
            case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); break;
            case Json::value_t::array: array(v, level); break;
            case Json::value_t::object: object(v, level); break;
            default: out += "null"; break;  // binary and discarded never occur in our values
        }
    }

    void array(const Json& v, int level) {
        // Empty containers stay "[]" and "{}" even when indented, with no line break inside.
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += o.item_separator;
            first = false;
            // With indent >= 0, each item starts its own line one level deeper and the closing
            // bracket returns to the container's level; with a negative indent, only the
            // separators appear.
            if (o.indent >= 0) newline(level + 1);
            value(item, level + 1);
        }
        if (o.indent >= 0) newline(level);
        out += ']';
    }

    void member(const std::string& key, const Json& val, bool& first, int level) {
        if (!first) out += o.item_separator;
        first = false;
        if (o.indent >= 0) newline(level + 1);
        write_string(out, key, o.ensure_ascii);
        out += o.key_separator;
        value(val, level + 1);
    }

    void object(const Json& v, int level) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        // Pointers are sorted so that no member is copied; without sort_keys, the object's own
        // insertion order is kept.
        if (o.sort_keys) {
            std::vector<const std::pair<const std::string, Json>*> items;
            items.reserve(v.size());
            for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
            // UTF-8 byte order is code-point order.
            std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
            for (auto* kv : items) member(kv->first, kv->second, first, level);
        } else {
            for (const auto& kv : v.get_ref<const Json::object_t&>()) member(kv.first, kv.second, first, level);
        }
        if (o.indent >= 0) newline(level);
        out += '}';
    }
};

// Declared ahead because text_into and repr_into call each other through containers.
void repr_into(std::string& out, const Json& v);

void quoted_into(std::string& out, std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Single quotes unless the text holds a single quote and no double quote: it's becomes "it's",
    // while a text with both kinds keeps single quotes and escapes them.
    char q = (has_single && !has_double) ? '"' : '\'';
    out += q;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        // Only the chosen quote mark and the backslash get a backslash; both are ASCII, so
        // narrowing to char keeps them whole.
        if (c == static_cast<char32_t>(q) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (is_printable(c)) {
            append_utf8(out, c);
        } else if (c <= 0xFF) {
            out += "\\x";
            out += HEX[(c >> 4) & 0xF];
            out += HEX[c & 0xF];
        } else if (c <= 0xFFFF) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += HEX[(c >> sh) & 0xF];
        } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += HEX[(c >> sh) & 0xF];
        }
    }
    out += q;
}

void text_into(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: out += "None"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
        case Json::value_t::number_integer: write_int(out, v.get<Json::number_integer_t>()); break;
        case Json::value_t::number_unsigned: write_int(out, v.get<Json::number_unsigned_t>()); break;
        case Json::value_t::number_float: out += float_repr(v.get<double>()); break;
        // A text at the top level is written unquoted; inside containers, repr_into quotes it.
        case Json::value_t::string: out += v.get_ref<const std::string&>(); break;
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                repr_into(out, item);
            }
            out += ']';
            break;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& kv : v.get_ref<const Json::object_t&>()) {
                if (!first) out += ", ";
                first = false;
                quoted_into(out, kv.first);
                out += ": ";
                repr_into(out, kv.second);
            }
            out += '}';
            break;
        }
        // Binary and discarded values add nothing.
        default: break;
    }
}

void repr_into(std::string& out, const Json& v) {
    if (v.is_string()) quoted_into(out, v.get_ref<const std::string&>());
    else text_into(out, v);
}

}  // namespace

Json parse_json(std::string_view text, const ParseLimits& limits) {
    // The size cap is checked before the text is scanned at all.
    if (text.size() > limits.max_bytes) throw ValueError("The data is too large to read.");
    // The reader takes a NUL byte for the end of the input and would drop what follows; JSON
    // has no place for a raw NUL, so one anywhere is an error.
    if ((text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
        throw ValueError("The data is not valid JSON.");
    Json root;
    Builder sax(root, limits.max_depth);
    bool ok = false;
    try {
        // Strict mode makes data after the value an error, and the final false keeps comments from
        // being skipped.
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    // The depth check comes first because a refused nesting also makes the reader answer false,
    // and its message is more exact.
    if (sax.too_deep()) throw ValueError("The data is nested too deeply to read.");
    if (!ok) throw ValueError("The data is not valid JSON.");
    return root;
}

// Fields in order: indent, item separator, key separator, sort keys, ensure ASCII.
DumpOptions config_form() { return DumpOptions{4, ",", ": ", false, true}; }
DumpOptions compact_form() { return DumpOptions{-1, ", ", ": ", false, true}; }
DumpOptions canonical_form() { return DumpOptions{-1, ",", ":", true, false}; }
DumpOptions indent2_form() { return DumpOptions{2, ",", ": ", false, true}; }

std::string dump_json(const Json& value, const DumpOptions& options) {
    Writer w{options, {}};
    w.value(value, 0);
    return std::move(w.out);
}

// -0.0 is blank too, as it equals 0.0; binary and discarded values count as blank through the
// default.
bool is_blank(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !v.get<bool>();
        case Json::value_t::number_integer: return v.get<Json::number_integer_t>() == 0;
        case Json::value_t::number_unsigned: return v.get<Json::number_unsigned_t>() == 0;
        case Json::value_t::number_float: return v.get<double>() == 0.0;
        case Json::value_t::string: return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return v.empty();
        default: return true;
    }
}

const Json& member(const Json& obj, std::string_view key) {
    // A missing member returns a reference to this one function-local static, so it outlives obj
    // but is not part of it.
    static const Json null_value;
    if (!obj.is_object()) return null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

std::string text_form(const Json& value) {
    std::string out;
    text_into(out, value);
    return out;
}

std::string repr(const Json& value) {
    std::string out;
    repr_into(out, value);
    return out;
}

std::string quoted(std::string_view text) {
    std::string out;
    quoted_into(out, text);
    return out;
}

}  // namespace common
