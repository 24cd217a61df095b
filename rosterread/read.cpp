// Reading a register: the header block, the learner rows and the result.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "common/text.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

namespace rosterread {

namespace detail {

namespace {

// Every label of the header block: a cell that is one of them is never a value.
constexpr std::string_view HEADER_LABELS[] = {"SCHOOLID", "REGION", "DIVISION", "DISTRICT", "SCHOOLNAME",
                                              "NAMEOFSCHOOL", "SCHOOLYEAR", "GRADELEVEL", "SECTION"};

bool is_header_label(std::string_view key) {
    return std::find(std::begin(HEADER_LABELS), std::end(HEADER_LABELS), key) != std::end(HEADER_LABELS);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t pos = 0; pos < s.size();)
        if (!common::is_digit(common::next_code_point(s, pos))) return false;
    return true;
}

// The label keys (`letters_only`) of the header rows' cells, per row and column position,
// made once for every label that is looked for.
struct HeaderKeys {
    std::array<std::vector<std::string>, HEADER_BLOCK_ROWS.size()> rows;
    HeaderKeys(const CellGrid& grid, const std::vector<int>& cols) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            rows[r].reserve(cols.size());
            for (int col : cols) rows[r].push_back(letters_only(cell(grid, HEADER_BLOCK_ROWS[r], col)));
        }
    }
};

// The value right of the first cell labelled with one of `wants`, in the header rows in order.
std::string labelled(const CellGrid& grid, const std::vector<int>& cols, const HeaderKeys& keys,
                     std::initializer_list<std::string_view> wants) {
    for (std::size_t r = 0; r < HEADER_BLOCK_ROWS.size(); ++r) {
        const int row = HEADER_BLOCK_ROWS[r];
        const std::vector<std::string>& row_keys = keys.rows[r];
        std::size_t i = 0;
        for (; i < cols.size(); ++i) {
            if (std::find(wants.begin(), wants.end(), row_keys[i]) != wants.end()) break;
        }
        if (i == cols.size()) continue;
        for (std::size_t j = i + 1; j < cols.size() && j <= i + 12; ++j) {
            std::string_view value = cell(grid, row, cols[j]);
            if (value.empty()) continue;
            // A blank value: the next label is not it.
            if (is_header_label(row_keys[j])) break;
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

std::string ascii_digits(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c >= '0' && c <= '9') out += c;
    return out;
}

}  // namespace

std::string region(const CellGrid& grid, const std::vector<int>& cols) {
    std::optional<std::size_t> school_id, division;
    for (std::size_t i = 0; i < cols.size(); ++i) {
        std::string key = letters_only(cell(grid, 3, cols[i]));
        if (key == "SCHOOLID") school_id = i;
        if (key == "DIVISION") division = i;
    }
    if (!school_id || !division || *division <= *school_id) return "";
    std::string_view best;
    std::size_t best_len = 0;
    for (std::size_t i = *school_id + 1; i < *division; ++i) {
        std::string_view text = cell(grid, 3, cols[i]);
        if (text.empty() || all_digits(text) || is_header_label(letters_only(text))) continue;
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
    h["schoolId"] = labelled(grid, cols, keys, {"SCHOOLID"});
    h["region"] = region(grid, cols);
    h["division"] = labelled(grid, cols, keys, {"DIVISION"});
    h["district"] = labelled(grid, cols, keys, {"DISTRICT"});
    h["school"] = labelled(grid, cols, keys, {"SCHOOLNAME", "NAMEOFSCHOOL"});
    h["schoolYear"] = labelled(grid, cols, keys, {"SCHOOLYEAR"});
    h["grade"] = labelled(grid, cols, keys, {"GRADELEVEL"});
    h["section"] = labelled(grid, cols, keys, {"SECTION"});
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
    // The learner fields of every row, gathered in one pass over the cells.
    std::vector<std::array<std::string_view, FIELD_COUNT>> rows(last >= FIRST_ROW ? static_cast<std::size_t>(last - FIRST_ROW + 1) : 0);
    for (const CellGrid::Entry& e : grid.entries()) {
        if (e.row < FIRST_ROW || e.row > last) continue;
        for (std::size_t f = 0; f < FIELD_COUNT; ++f)
            if (cols.col[f] == e.col) rows[static_cast<std::size_t>(e.row - FIRST_ROW)][f] = e.text;
    }
    learners.get_ref<Json::array_t&>().reserve(rows.size());
    // Barangay, city and province, and often the parents, repeat from row to row: each text is
    // recased once.
    std::unordered_map<std::string_view, std::string> recased, parents;
    auto recase = [&](std::string_view text) -> const std::string& {
        auto [it, fresh] = recased.try_emplace(text);
        if (fresh) it->second = title_case(text);
        return it->second;
    };
    auto parent_of = [&](std::string_view text) -> const std::string& {
        auto [it, fresh] = parents.try_emplace(text);
        if (fresh) it->second = parent(text);
        return it->second;
    };
    auto address_of = [&](std::initializer_list<std::string_view> cells) {
        // As `address` joins them.
        std::string out;
        bool first = true;
        for (std::string_view text : cells) {
            if (text.empty()) continue;
            if (!first) out += ", ";
            out += recase(text);
            first = false;
        }
        return out;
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
        std::string written = cols.sex_by_caption ? flat(field[SEX]) : "";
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
        fields.emplace_back("sex", written == "M" ? "Male" : written == "F" ? "Female" : girls ? "Female" : "Male");
        fields.emplace_back("lrn", ascii_digits(field[LRN]).substr(0, 12));
        fields.emplace_back("birthdate", parse_date(birth));
        fields.emplace_back("birthRaw", std::string(birth));
        fields.emplace_back("age", ascii_digits(field[AGE]));
        fields.emplace_back("address", address_of({field[HOUSE], field[BARANGAY], field[CITY], field[PROVINCE]}));
        fields.emplace_back("father", parent_of(field[FATHER]));
        fields.emplace_back("mother", parent_of(field[MOTHER]));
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
