#pragma once
// Internals of the register reader, open to tests.
#include <array>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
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
inline constexpr std::size_t MAX_XML_DECLARATIONS = 65536;    // namespace declarations in one XML part
inline constexpr int MAX_SHEET_ROW = 1048576;                 // the largest row a sheet can have
inline constexpr int MAX_SHEET_COL = 16383;                   // XFD
inline constexpr std::size_t MAX_CELL_CHARS = 32767;          // a cell's text: Excel's own limit
// The text a grid keeps, counted once per cell that holds it (a shared text counts for every
// cell that refers to it), with a fixed charge per cell: what the reading does afterwards and
// the size of its result are bounded by it.
inline constexpr std::size_t MAX_GRID_TEXT = 8u << 20;
inline constexpr std::size_t CELL_CHARGE = 32;

// The cell texts of one worksheet keyed by (row from 1, column from 0), in the order first
// stored. Texts are kept only for the rows the reading looks at (up to MAX_ROWS); a cell further
// down still counts for the grid's columns, its emptiness and its last row. A text is cut to
// MAX_CELL_CHARS characters; once the cells hold MAX_GRID_TEXT, a further cell counts only as
// present, like one far down, and the grid knows that it lost a text the reading needs.
class CellGrid {
public:
    static constexpr int MAX_COLUMNS = 65536;  // an .xls column is 16 bits wide
    struct Entry {
        int row;
        int col;
        std::string_view text;
    };
    CellGrid() = default;
    CellGrid(CellGrid&&) noexcept = default;
    CellGrid& operator=(CellGrid&&) noexcept = default;
    CellGrid(const CellGrid& other);
    CellGrid& operator=(const CellGrid& other) {
        if (this != &other) *this = CellGrid(other);
        return *this;
    }

    // Stores a copy of a text; a key stored again takes the new text and keeps its first place.
    void set(int row, int col, std::string_view text);
    // Keeps a text that many cells share (a shared string), once, without charging it to any
    // cell; nothing when the kept texts already reach MAX_GRID_TEXT.
    std::optional<std::string_view> keep(std::string_view text);
    // Keeps a pool of texts (already cut, within MAX_GRID_TEXT together with the kept texts), once.
    std::string_view keep_pool(std::string_view texts);
    // Stores a kept text by reference, as `set` does.
    void set_kept(int row, int col, std::string_view kept);
    // Counts a cell as present without keeping its text.
    void set_present(int row, int col);
    // Room for this many cells.
    void reserve(std::size_t cells);

    // The text at a key, or nothing.
    std::optional<std::string_view> find(int row, int col) const;
    const std::vector<Entry>& entries() const { return entries_; }
    // Whether a cell of the rows the reading looks at is kept without its text (past the budget).
    bool lost_text() const { return lost_text_; }
    bool empty() const { return entries_.empty() && !present_only_; }
    int last_row() const { return last_row_; }
    // The distinct columns of every cell, ascending.
    std::vector<int> columns() const;

private:
    void mark(int row, int col);
    void put(int row, int col, std::string_view text, bool copy);
    std::string_view store(std::string_view text);
    // The slot of a key in the open-addressing index: its own, or the empty one it would take.
    std::size_t slot(int row, int col) const;
    void rehash(std::size_t size);

    std::vector<Entry> entries_;
    // Entry number + 1 per slot (0: empty) and the key beside it; a power of two long, at most
    // three quarters full.
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint64_t> slot_keys_;
    // The texts, in blocks that never move (entries point into them).
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t block_left_ = 0;
    char* block_next_ = nullptr;
    std::size_t charged_ = 0;  // text and cells charged against MAX_GRID_TEXT
    std::size_t kept_ = 0;     // shared texts kept
    bool full_ = false;
    bool present_only_ = false;
    bool lost_text_ = false;
    int last_row_ = 0;
    std::array<std::uint64_t, MAX_COLUMNS / 64> column_bits_{};
    std::size_t column_words_ = 0;  // the words of column_bits_ in use
};

// A workbook's shared strings, kept once: their texts (whitespace removed at both ends, cut)
// one after another, MAX_GRID_TEXT of them at most; a string past that counts as present
// without its text. Four bytes per string besides its text, and past MAX_POOL_STRINGS strings
// (far beyond any register) one bit: whether it is present.
inline constexpr std::size_t MAX_POOL_STRINGS = 1u << 20;
class SharedPool {
public:
    struct Item {
        bool present;
        bool kept;              // whether its text was kept
        std::string_view text;  // its text, when kept
    };
    void add(std::string_view text, bool present);
    // Hands the texts to the grid, which keeps them as long as it lives.
    void seal(CellGrid& grid);
    std::size_t size() const { return ends_.size() + late_.size(); }
    // Inline: it is asked once per cell, and a call returns the item through memory.
    Item get(std::size_t i) const {
        if (i >= ends_.size()) return {late_[i - ends_.size()], false, {}};
        const std::uint32_t e = ends_[i];
        if (e & DROPPED) return {(e & PRESENT) != 0, false, {}};
        const std::uint32_t start = i ? ends_[i - 1] & END : 0;
        return {(e & PRESENT) != 0, true, base_.substr(start, (e & END) - start)};
    }

private:
    static constexpr std::uint32_t PRESENT = 1u << 31, DROPPED = 1u << 30, END = DROPPED - 1;
    std::string texts_;
    std::vector<std::uint32_t> ends_;  // where each text ends in the pool, with the flags above
    std::vector<bool> late_;           // past MAX_POOL_STRINGS: whether each is present
    std::string_view base_;
};

// A text cut to MAX_CELL_CHARS characters (code points as common::next_code_point reads them).
std::string_view cut_text(std::string_view text);

// A text that comes in pieces, with whitespace removed at both ends and cut as `cut_text` cuts,
// keeping no more of it than that: what strip_text and cut_text of the whole would give.
class TextCut {
public:
    void clear();
    void add(std::string_view piece);
    // The text so far; `add` must not follow.
    std::string_view result();

private:
    void take(std::string_view bytes, char32_t cp);
    std::size_t feed(std::string_view bytes, bool last);
    std::string kept_;
    std::size_t chars_ = 0;
    std::size_t end_ = 0;  // past the last non-space character kept
    char carry_[4];
    std::size_t carry_len_ = 0;
    bool started_ = false;
    bool beyond_ = false;  // a non-space character came after MAX_CELL_CHARS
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
// A reader's grid that lost a text the reading needs is refused: a register read in part would
// import part of the class.
void refuse_lost_text(const CellGrid& grid);
// Whether the bytes are an OLE2 container holding an encrypted Office package (a password-
// protected .xlsx is stored that way).
bool is_encrypted_package(std::string_view data);

// A fault that makes an XML part not well-formed; the message is the XML library's own text.
class XmlError : public std::runtime_error {
public:
    enum Status {
        UNRECOGNIZED_TAG, BAD_PI, BAD_COMMENT, BAD_CDATA, BAD_DOCTYPE, BAD_START_ELEMENT, BAD_ATTRIBUTE,
        BAD_END_ELEMENT, END_ELEMENT_MISMATCH, NO_DOCUMENT_ELEMENT,
    };
    explicit XmlError(Status s);
    Status status;
};

// An XML part in UTF-8: a part in UTF-16 or UTF-32 (by its byte-order mark or its first
// character) or in ISO-8859-1 (by its declaration) converted, anything else as it is. Nothing
// when the converted text would pass `limit` bytes.
std::optional<std::string> xml_as_utf8(std::string text, std::size_t limit);

// A pull reader of one XML part in UTF-8 (see xml.cpp). Texts, names and values are views into
// the reader's own copy of the part, valid while it lives.
class XmlScanner {
public:
    enum Event { START, END, TEXT, DONE };
    struct Attribute {
        std::string_view name, value;
    };
    explicit XmlScanner(std::string text);
    XmlScanner(const XmlScanner&) = delete;
    XmlScanner& operator=(const XmlScanner&) = delete;

    // The next event; an element written as <x/> gives START then END. Throws XmlError.
    Event next();
    // START and END: the element's qualified name, whether it is `local` in the SpreadsheetML
    // main namespace (its own declarations in scope), and its depth (the document element is 1).
    std::string_view name() const { return name_; }
    bool is_main(std::string_view local) const;
    // TEXT: the depth of the element the text is in.
    std::size_t depth() const { return depth_; }
    // START: the attributes in document order; the first of a name, "" when there is none.
    const std::vector<Attribute>& attributes() const { return attrs_; }
    std::string_view attribute(std::string_view name) const;
    // TEXT: decoded character data (or a CDATA section) up to the next markup.
    std::string_view text() const { return text_; }
    // Whether the document declared a document type.
    bool saw_doctype() const { return doctype_; }

private:
    // Twelve bytes: a part may nest elements a million deep.
    struct Open {
        std::uint32_t name;  // where the name starts in the part
        std::uint32_t len;
        std::uint32_t local : 31;  // where the local name starts
        std::uint32_t main : 1;
    };
    struct Binding {
        std::string_view prefix, uri;
        std::uint32_t depth, prev;
    };
    static constexpr std::uint32_t NONE = ~0u;
    [[noreturn]] static void fail(XmlError::Status s);
    bool ends_with(char c, char e) const;
    std::string_view uri(std::string_view prefix) const;
    void bind(std::string_view prefix, std::string_view value);
    void unbind_to(std::uint32_t depth);
    void open_element(const char* name, std::size_t len);
    void close_element();
    char* escape(char* s, char*& out);
    std::string_view pcdata();
    bool attribute_value(char quote, std::string_view& value);
    void skip_space();
    bool start_tag();
    void end_tag();
    void question();
    void doctype_primitive();
    void doctype_ignore();
    void doctype_group();
    bool exclamation();

    std::string buf_;
    char* s_ = nullptr;
    char endch_ = '\0';
    char* cut_at_ = nullptr;
    bool close_pending_ = false;
    bool after_text_ = false;
    bool saw_element_ = false;
    bool doctype_ = false;
    std::vector<Open> stack_;
    std::vector<Binding> bindings_;
    std::unordered_map<std::string_view, std::uint32_t> top_;
    std::uint32_t default_top_ = NONE;
    std::string_view default_uri_;
    bool default_main_ = false;
    std::string_view name_, local_, text_;
    bool main_ = false;
    std::size_t depth_ = 0;
    std::vector<Attribute> attrs_;
};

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
std::string_view cell(const CellGrid& grid, int row, int col);
std::string flat(std::string_view text);
std::string letters_only(std::string_view text);
std::vector<int> columns(const CellGrid& grid);
bool is_sf1(const CellGrid& grid);
ColumnMap find_columns(const CellGrid& grid);

// The common text helpers with a short way for plain ASCII, which nearly every register text is;
// any other text goes to the common helpers as it is.
bool is_ascii(std::string_view s);
// Whether the only white space the text may hold is ASCII (any other character is not white
// space): then the ASCII rules for spaces give what the Unicode ones give.
bool ascii_spaces_only(std::string_view s);
// The ASCII characters of the Unicode white-space set.
inline bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
// `s` without the ASCII white space at either end.
inline std::string_view ascii_trim(std::string_view s) {
    while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
    return s;
}
std::string strip_text(std::string_view s);
// strip_text without a copy where it can: a view into `s`, or into `room` when it needed one.
std::string_view stripped(std::string_view s, std::string& room);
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
// An address of a row's house, barangay, city and province texts: those that are not empty,
// each made by `recase` (title_case, or one that remembers), joined with ", ".
template <class Recase>
std::string join_address(const std::array<std::string_view, 4>& cells, Recase&& recase) {
    std::string out;
    std::size_t size = 0;
    for (std::string_view text : cells) size += text.size() + 2;
    out.reserve(size);
    bool first = true;
    for (std::size_t f = 0; f < cells.size(); ++f) {
        if (cells[f].empty()) continue;
        if (!first) out += ", ";  // also after a part that recased to nothing
        first = false;
        out += recase(f, cells[f]);
    }
    return out;
}

// The header block.
Json read_header(const CellGrid& grid);
std::string region(const CellGrid& grid, const std::vector<int>& cols);
// Reading a grid that a reader made (what `read` does after loading).
Json read_grid(const Sheet& sheet);

}  // namespace rosterread::detail
