#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace common {

namespace {

// Builds the DOM like nlohmann's own parser while counting nesting, so a hostile text is
// refused before it can exhaust the stack of a recursive reader or writer.
class DepthCappedSax {
public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
    DepthCappedSax(Json& root, int max_depth) : dom_(root, true), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& s) { return dom_.number_float(v, s); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
    bool key(Json::string_t& v) { return dom_.key(v); }
    bool end_object() { --depth_; return dom_.end_object(); }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() { --depth_; return dom_.end_array(); }
    bool parse_error(std::size_t pos, const std::string& tok, const nlohmann::detail::exception& ex) {
        return dom_.parse_error(pos, tok, ex);
    }
    bool too_deep() const { return too_deep_; }

private:
    bool enter() {
        if (++depth_ > max_depth_) {
            too_deep_ = true;
            return false;
        }
        return true;
    }
    Dom dom_;
    int max_depth_;
    int depth_ = 0;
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
        char32_t cp = next_code_point(s, i);
        switch (cp) {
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
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

struct Writer {
    const DumpOptions& o;
    std::string out;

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
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += o.item_separator;
            first = false;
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

void repr_into(std::string& out, const Json& v);

void quoted_into(std::string& out, std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    char q = (has_single && !has_double) ? '"' : '\'';
    out += q;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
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
        default: break;
    }
}

void repr_into(std::string& out, const Json& v) {
    if (v.is_string()) quoted_into(out, v.get_ref<const std::string&>());
    else text_into(out, v);
}

}  // namespace

Json parse_json(std::string_view text, const ParseLimits& limits) {
    if (text.size() > limits.max_bytes) throw ValueError("The data is too large to read.");
    // The reader takes a NUL byte for the end of the input and would drop what follows; JSON
    // has no place for a raw NUL, so one anywhere is an error.
    if ((text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos)
        throw ValueError("The data is not valid JSON.");
    Json root;
    DepthCappedSax sax(root, limits.max_depth);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception&) {
        ok = false;
    }
    if (sax.too_deep()) throw ValueError("The data is nested too deeply to read.");
    if (!ok) throw ValueError("The data is not valid JSON.");
    return root;
}

DumpOptions config_form() { return DumpOptions{4, ",", ": ", false, true}; }
DumpOptions compact_form() { return DumpOptions{-1, ", ", ": ", false, true}; }
DumpOptions canonical_form() { return DumpOptions{-1, ",", ":", true, false}; }
DumpOptions indent2_form() { return DumpOptions{2, ",", ": ", false, true}; }

std::string dump_json(const Json& value, const DumpOptions& options) {
    Writer w{options, {}};
    w.value(value, 0);
    return std::move(w.out);
}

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
