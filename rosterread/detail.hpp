#pragma once
// Internals of the register reader, open to tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace rosterread::detail {

using common::Json;

// Layout of the register.
inline constexpr int FIRST_ROW = 7;
inline constexpr int MAX_ROWS = 2000;
inline constexpr std::array<int, 3> HEADER_BLOCK_ROWS = {3, 4, 5};
inline constexpr std::array<int, 2> HEADER_ROWS = {5, 6};
inline constexpr std::size_t FIELD_COUNT = 11;
inline constexpr std::array<std::string_view, FIELD_COUNT> FIELD_KEYS = {
    "lrn", "name", "sex", "birth", "age", "house", "barangay", "city", "province", "father", "mother"};
inline constexpr std::array<std::string_view, FIELD_COUNT> FALLBACK = {
    "A", "C", "G", "H", "J", "P", "R", "U", "W", "AB", "AF"};

// Bounds on outside input, far beyond any real register.
inline constexpr std::size_t MAX_FILE_BYTES = 64u << 20;      // the file as a whole
inline constexpr std::size_t MAX_ENTRY_BYTES = 64u << 20;     // one unpacked part of a package
inline constexpr std::size_t MAX_UNPACKED_BYTES = 128u << 20; // every part read, together
inline constexpr std::size_t MAX_XML_MARKUP = 4u << 20;       // tags and attributes in one XML part
inline constexpr int MAX_SHEET_ROW = 1048576;                 // the largest row a sheet can have
inline constexpr int MAX_SHEET_COL = 16383;                   // XFD

// The cell texts of one worksheet keyed by (row from 1, column from 0), in the order first
// stored. Texts are kept only for the rows the reading looks at (up to MAX_ROWS); a cell further
// down still counts for the grid's columns, its emptiness and its last row.
class CellGrid {
public:
    struct Entry {
        int row;
        int col;
        std::string text;
    };
    // Stores a text; a key stored again takes the new text and keeps its first place.
    void set(int row, int col, std::string text);
    void reserve(std::size_t n) { entries_.reserve(n); }
    // The text at a key, or null.
    const std::string* find(int row, int col) const;
    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty() && far_columns_.empty(); }
    int last_row() const;
    // The distinct columns of every cell, ascending.
    std::vector<int> columns() const;

private:
    static std::uint64_t key(int row, int col) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32) |
               static_cast<std::uint32_t>(col);
    }
    // The slot of a key in the open-addressing index: its own, or the empty one it would take.
    std::size_t slot(std::uint64_t k) const;
    void grow();
    std::vector<Entry> entries_;
    // Entry number + 1 per slot (0: empty), the keys beside them; a power of two long.
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> slot_keys_;
    std::set<int> far_columns_;
    int far_last_row_ = 0;
};

// A reader's result: the sheet's name and its grid.
struct Sheet {
    std::string name;
    CellGrid grid;
};

// Column letters, bijective base 26: 0 is A, 25 Z, 26 AA, 16383 XFD.
std::string col_letter(long long index);
// Capital letters to a column index; nothing when they are not capitals or lie beyond XFD.
std::optional<int> col_index(std::string_view letters);

// The text of a number cell: a whole number as its digits (no point, no exponent), else the
// shortest round-trip form.
std::string number_text(double x);

// Whether a number format shows a date or a time (the built-in date formats by id, any other by
// its format code).
bool is_date_format_id(int id);
bool is_date_format_code(std::string_view code);
// A date serial of the 1900 (`date1904` false) or 1904 date system to year, month, day; year 0
// for a time of day without a date. Nothing for a serial the date systems cannot place
// (negative, the 1900 system's first 60 days, beyond 9999).
struct YMD {
    int year, month, day;
};
std::optional<YMD> serial_date(double serial, bool date1904);
// "YYYY-MM-DD" of a calendar date (year 1 to 9999).
std::string iso_date(int year, int month, int day);
// The text of a date cell: "YYYY-MM-DD", "" for a time of day, the serial itself when refused.
std::string date_text(double serial, bool date1904);

// The whole file, bounded by MAX_FILE_BYTES; a file that cannot be read is refused with the
// sentence for a file that cannot be opened.
std::string read_whole_file(const std::string& path);
// Throws the sentence for a file that cannot be opened, `why` after its colon.
[[noreturn]] void cannot_open(std::string_view why);
// Whether the bytes are an OLE2 container holding an encrypted Office package (a password-
// protected .xlsx is stored that way).
bool is_encrypted_package(std::string_view data);

Sheet read_xls(const std::string& path);
Sheet read_xlsx(const std::string& path);
// The same on the file's bytes.
Sheet parse_xls(const std::string& data);
Sheet parse_xlsx(const std::string& data);
// By the file's extension.
Sheet load(const std::string& path);

// Recognition and column map.
struct ColumnMap {
    std::array<int, FIELD_COUNT> col{};
    bool sex_by_caption = false;
    int lrn() const { return col[0]; }
    int name() const { return col[1]; }
    int sex() const { return col[2]; }
    int birth() const { return col[3]; }
    int age() const { return col[4]; }
    int house() const { return col[5]; }
    int barangay() const { return col[6]; }
    int city() const { return col[7]; }
    int province() const { return col[8]; }
    int father() const { return col[9]; }
    int mother() const { return col[10]; }
};
const std::string& cell(const CellGrid& grid, int row, int col);
std::string flat(std::string_view text);
std::string letters_only(std::string_view text);
std::vector<int> columns(const CellGrid& grid);
bool is_sf1(const CellGrid& grid);
ColumnMap find_columns(const CellGrid& grid);

// The common text helpers with a short way for plain ASCII, which nearly every register text is;
// any other text goes to the common helpers as it is.
std::string strip_text(std::string_view s);
std::string collapse_text(std::string_view s);
std::string upper_text(std::string_view s);
std::string lower_text(std::string_view s);

// Name, date and address rules.
std::string marker_of(std::string_view name);  // "", "male-end" or "end"
bool is_suffix(std::string_view word);
std::string title_case(std::string_view text);
struct NameParts {
    std::string lastName, firstName, middleName;
    bool unsplit = true;
};
NameParts split_name(std::string_view raw);
std::string parent(std::string_view raw);
std::string parse_date(std::string_view raw);
std::string address(const CellGrid& grid, int row, const ColumnMap& cols);

// The header block.
Json read_header(const CellGrid& grid);
std::string region(const CellGrid& grid, const std::vector<int>& cols);
// Reading a grid that a reader made (what `read` does after loading).
Json read_grid(const Sheet& sheet);

}  // namespace rosterread::detail
