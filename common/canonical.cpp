#include "common/canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace common {

namespace {

bool is_integral(double x) { return std::isfinite(x) && x == std::trunc(x); }

// The integer of exactly an integral double, when a JSON integer can hold it.
bool to_integer(double x, Json& out) {
    // 2^63 and 2^64 are exact doubles; the comparisons are exact.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
        out = static_cast<Json::number_integer_t>(x);  // -0.0 becomes 0
        return true;
    }
    if (x >= 0 && x < 18446744073709551616.0) {
        out = static_cast<Json::number_unsigned_t>(x);
        return true;
    }
    return false;
}

// Every digit of an integral double, without sign for zero.
void write_integral(std::string& out, double x) {
    if (x == 0) {
        out += '0';
        return;
    }
    char buf[400];  // the largest double has 309 digits
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 0);
    out.append(buf, r.ptr);
}

void require_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The decoder answers U+FFFD for a byte it cannot read; a real U+FFFD takes three bytes.
        if (next_code_point(s, i) == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD")
            throw ValueError("The text is not valid UTF-8.");
    }
}

// The writer of common/json.cpp does the escaping and number forms; this walk adds the sorting
// it shares, the plain form of integral floats and the refusal of text that is not UTF-8.
struct CanonicalWriter {
    const DumpOptions options = canonical_form();
    std::string out;

    void leaf(const Json& v) { out += dump_json(v, options); }

    void text(const std::string& s) {
        require_utf8(s);
        out += dump_json(Json(s), options);
    }

    void value(const Json& v) {
        switch (v.type()) {
            case Json::value_t::number_float: {
                double x = v.get<double>();
                if (is_integral(x)) write_integral(out, x);
                else leaf(v);
                break;
            }
            case Json::value_t::string:
                require_utf8(v.get_ref<const std::string&>());
                leaf(v);
                break;
            case Json::value_t::array: {
                out += '[';
                bool first = true;
                for (const auto& item : v) {
                    if (!first) out += ',';
                    first = false;
                    value(item);
                }
                out += ']';
                break;
            }
            case Json::value_t::object: {
                std::vector<const std::pair<const std::string, Json>*> items;
                items.reserve(v.size());
                for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
                // std::string compares as unsigned bytes: UTF-8 byte order is code-point order.
                std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
                out += '{';
                bool first = true;
                for (const auto* kv : items) {
                    if (!first) out += ',';
                    first = false;
                    text(kv->first);
                    out += ':';
                    value(kv->second);
                }
                out += '}';
                break;
            }
            default:
                leaf(v);
                break;
        }
    }
};

}  // namespace

Json plain_form(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float: {
            double x = value.get<double>();
            Json n;
            if (is_integral(x) && to_integer(x, n)) return n;
            return value;
        }
        case Json::value_t::array: {
            Json out = Json::array();
            for (const auto& item : value) out.push_back(plain_form(item));
            return out;
        }
        case Json::value_t::object: {
            Json out = Json::object();
            for (const auto& kv : value.get_ref<const Json::object_t&>()) out[kv.first] = plain_form(kv.second);
            return out;
        }
        default:
            return value;
    }
}

std::string canonical_text(const Json& value) {
    CanonicalWriter w;
    w.value(value);
    return std::move(w.out);
}

}  // namespace common
