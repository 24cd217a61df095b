// Register recognition, the column map and the small grid helpers.
#include <cstring>
#include <map>
#include <optional>

#include "common/text.hpp"
#include "rosterread/detail.hpp"

namespace rosterread::detail {

bool is_ascii(std::string_view s) {
    // Eight bytes at a time: no byte has its top bit set.
    std::size_t i = 0;
    std::uint64_t any = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        any |= w;
    }
    for (; i < s.size(); ++i) any |= static_cast<unsigned char>(s[i]);
    return (any & 0x8080808080808080ull) == 0;
}

bool ascii_spaces_only(std::string_view s) {
    if (is_ascii(s)) return true;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        if (common::is_space(common::next_code_point(s, i))) return false;
    }
    return true;
}

std::string_view stripped(std::string_view s, std::string& room) {
    if (!ascii_spaces_only(s)) return room = common::strip(s);
    return ascii_trim(s);
}

std::string strip_text(std::string_view s) {
    std::string room;
    return std::string(stripped(s, room));
}

std::string collapse_text(std::string_view s) {
    if (!ascii_spaces_only(s)) return common::collapse_space(s);
    // Most texts are already collapsed: single spaces between words, none at either end.
    bool collapsed = s.empty() || (s.front() != ' ' && s.back() != ' ');
    for (std::size_t i = 0; collapsed && i < s.size(); ++i)
        collapsed = !ascii_space(s[i]) || (s[i] == ' ' && s[i + 1] != ' ');
    if (collapsed) return std::string(s);
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    for (char c : s) {
        if (ascii_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

namespace {

// The case of ASCII and of the Latin-1 letters U+00C0 to U+00FE (Ñ, É and the like, common in
// Filipino names) is a fixed offset, as the Unicode case mapping has it; anything else (ß, ÿ, µ
// and every other script) goes to the common helpers. Nothing when the text has such a
// character. `to_upper` picks the direction.
std::optional<std::string> latin1_case(std::string_view s, bool to_upper) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x80) {
            if (static_cast<unsigned>(c - (to_upper ? 'a' : 'A')) < 26) out[i] = static_cast<char>(c ^ 0x20);
            continue;
        }
        // U+00C0 to U+00FF are C3 80 to C3 BF in UTF-8.
        if (c != 0xC3 || i + 1 == out.size()) return std::nullopt;
        const unsigned char d = static_cast<unsigned char>(out[i + 1]);
        if (d < 0x80 || d > 0xBE || d == 0x97 || d == 0x9F || d == 0xB7) return std::nullopt;
        const bool upper = d < 0xA0;  // U+00C0 to U+00DE
        if (upper != to_upper) out[i + 1] = static_cast<char>(d ^ 0x20);
        ++i;
    }
    return out;
}

}  // namespace

std::string upper_text(std::string_view s) {
    if (!is_ascii(s)) {
        if (auto out = latin1_case(s, true)) return std::move(*out);
        return common::upper(s);
    }
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower_text(std::string_view s) {
    if (!is_ascii(s)) {
        if (auto out = latin1_case(s, false)) return std::move(*out);
        return common::lower(s);
    }
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view cell(const CellGrid& grid, int row, int col) { return grid.find(row, col).value_or(std::string_view()); }

std::string flat(std::string_view text) {
    if (text.empty()) return {};
    return upper_text(collapse_text(text));
}

std::string letters_only(std::string_view text) {
    std::string out;
    for (char c : upper_text(text))
        if (c >= 'A' && c <= 'Z') out += c;
    return out;
}

std::vector<int> columns(const CellGrid& grid) { return grid.columns(); }

bool is_sf1(const CellGrid& grid) {
    std::string joined;
    bool first = true;
    for (const CellGrid::Entry& e : grid.entries()) {
        if (e.row > 3) continue;
        if (!first) joined += ' ';
        joined += e.text;
        first = false;
    }
    std::string title = flat(joined);
    return title.find("SCHOOL FORM 1") != std::string::npos || title.find("(SF 1)") != std::string::npos ||
           title.find("(SF1)") != std::string::npos;
}

namespace {

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

ColumnMap find_columns(const CellGrid& grid) {
    std::array<std::optional<int>, FIELD_COUNT> found;
    const std::vector<int> cols = grid.columns();
    for (int row : HEADER_ROWS) {
        for (int col : cols) {
            std::string caption = flat(cell(grid, row, col));
            if (caption.empty()) continue;
            const bool tests[FIELD_COUNT] = {
                has(caption, "LRN"),
                starts(caption, "NAME"),
                starts(caption, "SEX"),
                has(caption, "BIRTH DATE"),
                starts(caption, "AGE"),
                has(caption, "HOUSE") || has(caption, "PUROK"),
                has(caption, "BARANGAY"),
                has(caption, "MUNICIPALITY"),
                has(caption, "PROVINCE"),
                starts(caption, "FATHER"),
                starts(caption, "MOTHER'S MAIDEN") || starts(caption, "MOTHERS MAIDEN"),
            };
            for (std::size_t f = 0; f < FIELD_COUNT; ++f)
                if (!found[f] && tests[f]) found[f] = col;
        }
    }
    // The mother tongue column sits beside the parents and must not be taken for the mother.
    constexpr std::size_t MOTHER = 10;
    if (found[MOTHER] && has(flat(cell(grid, HEADER_ROWS[0], *found[MOTHER])), "TONGUE")) found[MOTHER].reset();

    ColumnMap map;
    for (std::size_t f = 0; f < FIELD_COUNT; ++f) map.col[f] = found[f] ? *found[f] : *col_index(FALLBACK[f]);
    map.sex_by_caption = found[2].has_value();
    return map;
}

}  // namespace rosterread::detail
