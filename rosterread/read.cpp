// Reading a register: the header block, the learner rows and the result.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <memory_resource>

#include "common/text.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

namespace rosterread {

namespace detail {

namespace {

// Every label of the header block: a cell that is one of them is never a value.
constexpr std::string_view HEADER_LABELS[] = {"SCHOOLID", "REGION", "DIVISION", "DISTRICT", "SCHOOLNAME",
                                              "NAMEOFSCHOOL", "SCHOOLYEAR", "GRADELEVEL", "SECTION"};

enum Label : signed char { NO_LABEL = -1, SCHOOL_ID, REGION, DIVISION, DISTRICT, SCHOOL_NAME, NAME_OF_SCHOOL, SCHOOL_YEAR,
                           GRADE_LEVEL, SECTION };

// The header label a cell's text is (its `letters_only` key is), or NO_LABEL.
Label label_of(std::string_view text) {
    auto index = [](std::string_view key) {
        auto at = std::find(std::begin(HEADER_LABELS), std::end(HEADER_LABELS), key);
        return at == std::end(HEADER_LABELS) ? NO_LABEL : static_cast<Label>(at - std::begin(HEADER_LABELS));
    };
    if (!is_ascii(text)) return index(letters_only(text));
    // ASCII: its letters in capitals, without a copy of a text longer than any label.
    char key[12];
    std::size_t n = 0;
    for (char c : text) {
        if (static_cast<unsigned char>((c | 0x20) - 'a') >= 26) continue;
        if (n == sizeof key) return NO_LABEL;
        key[n++] = static_cast<char>(c & ~0x20);
    }
    return index(std::string_view(key, n));
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t pos = 0; pos < s.size();)
        if (!common::is_digit(common::next_code_point(s, pos))) return false;
    return true;
}

// The labels of the header rows' cells, per row and column position, found once for every
// label that is looked for.
struct HeaderKeys {
    // Kept on the stack while they fit, as the heap's upkeep of blocks that size costs more.
    std::array<std::byte, 4096> room;
    std::pmr::monotonic_buffer_resource arena{room.data(), room.size()};
    std::array<std::pmr::vector<Label>, HEADER_BLOCK_ROWS.size()> rows{
        std::pmr::vector<Label>(&arena), std::pmr::vector<Label>(&arena), std::pmr::vector<Label>(&arena)};
    HeaderKeys(const CellGrid& grid, const std::vector<int>& cols) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            rows[r].reserve(cols.size());
            for (int col : cols) rows[r].push_back(label_of(cell(grid, HEADER_BLOCK_ROWS[r], col)));
        }
    }
};

// The value right of the first cell labelled with one of `wants`, in the header rows in order.
std::string labelled(const CellGrid& grid, const std::vector<int>& cols, const HeaderKeys& keys,
                     std::initializer_list<Label> wants) {
    for (std::size_t r = 0; r < HEADER_BLOCK_ROWS.size(); ++r) {
        const int row = HEADER_BLOCK_ROWS[r];
        const std::pmr::vector<Label>& row_keys = keys.rows[r];
        std::size_t i = 0;
        for (; i < cols.size(); ++i) {
            if (std::find(wants.begin(), wants.end(), row_keys[i]) != wants.end()) break;
        }
        if (i == cols.size()) continue;
        for (std::size_t j = i + 1; j < cols.size() && j <= i + 12; ++j) {
            std::string_view value = cell(grid, row, cols[j]);
            if (value.empty()) continue;
            // A blank value: the next label is not it.
            if (row_keys[j] != NO_LABEL) break;
            return std::string(value);
        }
    }
    return "";
}

// Two consecutive letters of a name.
bool has_name_letters(std::string_view s) {
    if (is_ascii(s)) {
        bool prev = false;
        for (char c : s) {
            bool now = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            if (now && prev) return true;
            prev = now;
        }
        return false;
    }
    auto letter = [](char32_t c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == U'\u00D1' || c == U'\u00F1';
    };
    bool prev = false;
    for (std::size_t pos = 0; pos < s.size();) {
        bool now = letter(common::next_code_point(s, pos));
        if (now && prev) return true;
        prev = now;
    }
    return false;
}

// The ASCII digits of `s` in order, the first `max` of them.
std::string ascii_digits(std::string_view s, std::size_t max = std::string::npos) {
    std::string out;
    for (char c : s) {
        if (c < '0' || c > '9') continue;
        if (out.size() == max) break;
        out += c;
    }
    return out;
}

// The sex a row writes: 'M', 'F' or nothing, as its flattened text reads.
char written_sex(std::string_view text) {
    if (!is_ascii(text)) {
        const std::string s = flat(text);
        return s == "M" ? 'M' : s == "F" ? 'F' : '\0';
    }
    const std::string_view letter = ascii_trim(text);
    if (letter.size() != 1) return '\0';
    const char c = static_cast<char>(letter[0] & ~0x20);
    return c == 'M' || c == 'F' ? c : '\0';
}

}  // namespace

std::string region(const CellGrid& grid, const std::vector<int>& cols) {
    std::optional<std::size_t> school_id, division;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        const Label key = label_of(cell(grid, 3, cols[i]));
        if (key == SCHOOL_ID) school_id = i;
        if (key == DIVISION) division = i;
    }
    if (!school_id || !division || *division <= *school_id) return "";
    std::string_view best;
    std::size_t best_len = 0;
    for (std::size_t i = *school_id + 1; i < *division; ++i) {
        std::string_view text = cell(grid, 3, cols[i]);
        if (text.empty() || all_digits(text) || label_of(text) != NO_LABEL) continue;
        std::size_t len = common::cp_length(text);
        if (len > best_len) {
            best = text;
            best_len = len;
        }
    }
    return std::string(best);
}

Json read_header(const CellGrid& grid) {
    const std::vector<int> cols = columns(grid);
    const HeaderKeys keys(grid, cols);
    Json h = Json::object();
    h["schoolId"] = labelled(grid, cols, keys, {SCHOOL_ID});
    h["region"] = region(grid, cols);
    h["division"] = labelled(grid, cols, keys, {DIVISION});
    h["district"] = labelled(grid, cols, keys, {DISTRICT});
    h["school"] = labelled(grid, cols, keys, {SCHOOL_NAME, NAME_OF_SCHOOL});
    h["schoolYear"] = labelled(grid, cols, keys, {SCHOOL_YEAR});
    h["grade"] = labelled(grid, cols, keys, {GRADE_LEVEL});
    h["section"] = labelled(grid, cols, keys, {SECTION});
    return h;
}

Json read_grid(const Sheet& sheet) {
    const CellGrid& grid = sheet.grid;
    if (grid.empty()) throw Sf1Error("That spreadsheet is empty.");
    const ColumnMap cols = find_columns(grid);
    Json header = read_header(grid);

    Json learners = Json::array();
    bool girls = false;
    const int last = std::min(MAX_ROWS, grid.last_row());
    // The learner fields of every row, gathered in one pass over the cells (in room on the stack
    // for a register of a class, as the heap's upkeep of a large block costs more than the rest).
    std::array<std::byte, 16384> room;
    std::pmr::monotonic_buffer_resource arena(room.data(), room.size());
    std::pmr::vector<std::array<std::string_view, FIELD_COUNT>> rows(
        last >= FIRST_ROW ? static_cast<std::size_t>(last - FIRST_ROW + 1) : 0, &arena);
    // The fields each column holds (two fields can share a column), for the columns up to 255;
    // one further out is looked for among the fields.
    std::array<std::uint16_t, 256> fields_of{};
    for (std::size_t f = 0; f < FIELD_COUNT; ++f)
        if (cols.col[f] >= 0 && cols.col[f] < 256) fields_of[static_cast<std::size_t>(cols.col[f])] |= 1u << f;
    for (const CellGrid::Entry& e : grid.entries()) {
        if (e.row < FIRST_ROW || e.row > last) continue;
        std::uint32_t mask = 0;
        if (e.col >= 0 && e.col < 256) {
            mask = fields_of[static_cast<std::size_t>(e.col)];
        } else {
            for (std::size_t f = 0; f < FIELD_COUNT; ++f)
                if (cols.col[f] == e.col) mask |= 1u << f;
        }
        for (; mask; mask &= mask - 1) rows[static_cast<std::size_t>(e.row - FIRST_ROW)][std::countr_zero(mask)] = e.text;
    }
    learners.get_ref<Json::array_t&>().reserve(rows.size());
    // Barangay, city and province repeat from row to row: each address field remembers the last
    // few texts it recased.
    struct Recased {
        std::string_view text;
        std::string value;
    };
    std::array<std::array<Recased, 4>, 4> recent{};
    std::array<std::size_t, 4> next_slot{};
    auto remembered = [&](std::size_t f, std::string_view text) -> const std::string& {
        auto& seen = recent[f];
        auto hit = std::find_if(seen.begin(), seen.end(), [&](const Recased& r) { return r.text.data() && r.text == text; });
        if (hit == seen.end()) {
            hit = seen.begin() + static_cast<std::ptrdiff_t>(next_slot[f]++ % seen.size());
            *hit = {text, title_case(text)};
        }
        return hit->value;
    };
    for (int r = FIRST_ROW; r <= last; ++r) {
        const auto& field = rows[static_cast<std::size_t>(r - FIRST_ROW)];
        enum { LRN, NAME, SEX, BIRTH, AGE, HOUSE, BARANGAY, CITY, PROVINCE, FATHER, MOTHER };
        std::string_view name = field[NAME];
        std::string mark = marker_of(name);
        if (mark == "male-end") {
            girls = true;
            continue;
        }
        if (mark == "end") break;
        if (!has_name_letters(name)) continue;
        const char written = cols.sex_by_caption ? written_sex(field[SEX]) : '\0';
        NameParts parts = split_name(name);
        std::string_view birth = field[BIRTH];

        Json l = Json::object();
        // The keys are distinct and come in their order: appended without the map's look-up.
        auto& fields = static_cast<Json::object_t::Container&>(l.get_ref<Json::object_t&>());
        fields.reserve(14);
        fields.emplace_back("row", r);
        fields.emplace_back("raw", collapse_text(name));
        fields.emplace_back("lastName", std::move(parts.lastName));
        fields.emplace_back("firstName", std::move(parts.firstName));
        fields.emplace_back("middleName", std::move(parts.middleName));
        fields.emplace_back("unsplit", parts.unsplit);
        fields.emplace_back("sex", written == 'M' ? "Male" : written == 'F' ? "Female" : girls ? "Female" : "Male");
        fields.emplace_back("lrn", ascii_digits(field[LRN], 12));
        fields.emplace_back("birthdate", parse_date(birth));
        fields.emplace_back("birthRaw", std::string(birth));
        fields.emplace_back("age", ascii_digits(field[AGE]));
        fields.emplace_back("address", join_address({field[HOUSE], field[BARANGAY], field[CITY], field[PROVINCE]}, remembered));
        fields.emplace_back("father", parent(field[FATHER]));
        fields.emplace_back("mother", parent(field[MOTHER]));
        learners.push_back(std::move(l));
    }
    if (learners.empty()) {
        throw Sf1Error("No learners were found in that file. Is it the School Form 1 register that LIS gave you?");
    }

    Json columns_used = Json::object();
    for (std::size_t f = 0; f < FIELD_COUNT; ++f) columns_used[std::string(FIELD_KEYS[f])] = col_letter(cols.col[f]);

    Json out = Json::object();
    out["ok"] = true;
    out["sheet"] = sheet.name;
    out["looksLikeSf1"] = is_sf1(grid);
    out["header"] = std::move(header);
    out["learners"] = std::move(learners);
    out["columns"] = std::move(columns_used);
    return out;
}

}  // namespace detail

Json read(const std::string& path) { return detail::read_grid(detail::load(path)); }

}  // namespace rosterread
