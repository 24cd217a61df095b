// Register recognition, the column map and the small grid helpers.
#include <map>

#include "common/text.hpp"
#include "rosterread/detail.hpp"

namespace rosterread::detail {

namespace {

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The ASCII characters of the Unicode white-space set.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

}  // namespace

std::string strip_text(std::string_view s) {
    if (!is_ascii(s)) return common::strip(s);
    std::size_t a = 0, b = s.size();
    while (a < b && ascii_space(s[a])) ++a;
    while (b > a && ascii_space(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

std::string collapse_text(std::string_view s) {
    if (!is_ascii(s)) return common::collapse_space(s);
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

std::string upper_text(std::string_view s) {
    if (!is_ascii(s)) return common::upper(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string lower_text(std::string_view s) {
    if (!is_ascii(s)) return common::lower(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const std::string& cell(const CellGrid& grid, int row, int col) {
    static const std::string EMPTY;
    const std::string* text = grid.find(row, col);
    return text ? *text : EMPTY;
}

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
