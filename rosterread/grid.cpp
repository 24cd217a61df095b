// The cell grid, column letters, cell texts of numbers and dates, and the choice of reader.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

namespace rosterread::detail {

// Returns the text unchanged when its byte count is at most MAX_CELL_CHARS, since every character
// takes at least one byte; otherwise it walks code points until MAX_CELL_CHARS characters are
// counted and cuts there, so a multi-byte character is never split. The result views the same
// buffer as the input.
std::string_view cut_text(std::string_view text) {
    if (text.size() <= MAX_CELL_CHARS) return text;
    std::size_t pos = 0;
    for (std::size_t n = 0; n < MAX_CELL_CHARS && pos < text.size(); ++n) common::next_code_point(text, pos);
    return text.substr(0, pos);
}

namespace {

// Byte length of a UTF-8 sequence from its lead byte, e.g. 0xC3 gives 2 and 0xE2 gives 3.
// Continuation bytes and invalid leads count as 1, so a reader driven by this always moves
// forward.
std::size_t sequence_length(unsigned char b0) {
    return b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
}

}  // namespace

// Resets every field so one TextCut can be reused for the next cell.
void TextCut::clear() {
    kept_.clear();
    chars_ = 0;
    end_ = 0;
    carry_len_ = 0;
    started_ = false;
    beyond_ = false;
}

// Leading white space before the first non-space character is dropped. Once MAX_CELL_CHARS
// characters are kept, a further space is ignored, but a further non-space sets beyond_ and stops
// feed. end_ is the byte length up to the last kept non-space character, which result uses to trim
// trailing space.
void TextCut::take(std::string_view bytes, char32_t cp) {
    const bool space = cp < 0x80 ? ascii_space(static_cast<char>(cp)) : common::is_space(cp);
    if (!started_) {
        if (space) return;
        started_ = true;
    }
    if (chars_ < MAX_CELL_CHARS) {
        kept_.append(bytes);
        ++chars_;
        if (!space) end_ = kept_.size();
    } else if (!space) {
        beyond_ = true;
    }
}

// Returns how many bytes were consumed. It is less than bytes.size() only when a piece that is not
// the last ends inside a multi-byte sequence; add keeps those bytes in carry_ for the next piece.
std::size_t TextCut::feed(std::string_view bytes, bool last) {
    std::size_t i = 0;
    while (i < bytes.size() && !beyond_) {
        const unsigned char b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80 && started_ && chars_ < MAX_CELL_CHARS) {
            // A run of ASCII characters that all fit: taken at once.
            const std::size_t room = i + (MAX_CELL_CHARS - chars_);
            std::size_t j = i;
            std::size_t last_solid = 0;  // past the run's last non-space character, 0 for none
            while (j < bytes.size() && j < room && static_cast<unsigned char>(bytes[j]) < 0x80) {
                if (!ascii_space(bytes[j])) last_solid = j + 1;
                ++j;
            }
            kept_.append(bytes.substr(i, j - i));
            chars_ += j - i;
            // Trailing spaces of the run stay in kept_ but fall outside end_. For the run "ab  ",
            // j - last_solid is 2, so end_ stops before the two spaces. A last_solid of 0 can mean
            // "none" because a solid byte at index 0 makes it 1.
            if (last_solid) end_ = kept_.size() - (j - last_solid);
            i = j;
            continue;
        }
        // A single ASCII byte before any non-space character, or once the limit is reached, goes
        // through take so that the skip-leading-space and beyond_ rules apply.
        if (b0 < 0x80) {
            take(bytes.substr(i, 1), b0);
            ++i;
            continue;
        }
        if (!last && i + sequence_length(b0) > bytes.size()) return i;  // how it reads depends on what comes next
        std::size_t j = i;
        char32_t cp = common::next_code_point(bytes, j);
        take(bytes.substr(i, j - i), cp);
        i = j;
    }
    return bytes.size();
}

// Takes one cell's text in any number of pieces; result then gives the cut and trimmed whole. In
// the fast path the bytes equal the characters, so the budget check by byte count is exact.
void TextCut::add(std::string_view piece) {
    if (beyond_ || piece.empty()) return;
    if (!carry_len_ && chars_ + piece.size() <= MAX_CELL_CHARS && is_ascii(piece)) {
        // Plain ASCII that fits, as nearly every cell is: taken whole.
        std::size_t a = 0, b = piece.size();
        if (!started_)
            while (a < b && ascii_space(piece[a])) ++a;
        while (b > a && ascii_space(piece[b - 1])) --b;
        // A piece of only spaces before any text is dropped entirely.
        if (a == b && !started_) return;  // all space so far
        started_ = true;
        kept_.append(piece.substr(a));
        // chars_ counts the piece's trailing spaces too, since they are kept in case later pieces
        // add text after them.
        chars_ += piece.size() - a;
        // When the piece after the start is all spaces, b equals a and end_ stays where it was.
        if (b > a) end_ = kept_.size() - (piece.size() - b);
        return;
    }
    if (carry_len_) {
        // A character begun at the end of the last piece: read it with this piece's first bytes
        // (a character is at most four bytes long).
        char joined[7];
        // carry_len_ is at most 3, because a sequence is at most four bytes long and is only
        // carried when incomplete. Together with at most 3 bytes from the piece, the result fits
        // in joined.
        std::memcpy(joined, carry_, carry_len_);
        const std::size_t more = std::min<std::size_t>(piece.size(), 3);
        std::memcpy(joined + carry_len_, piece.data(), more);
        const std::string_view both(joined, carry_len_ + more);
        std::size_t i = 0;
        while (i < carry_len_) {
            if (i + sequence_length(static_cast<unsigned char>(both[i])) > both.size()) {
                // This piece was too short to finish it: wait for the next.
                carry_len_ = both.size() - i;
                std::memcpy(carry_, both.data() + i, carry_len_);
                return;
            }
            std::size_t j = i;
            char32_t cp = common::next_code_point(both, j);
            take(both.substr(i, j - i), cp);
            i = j;
        }
        // Drops the bytes of the piece that finished the carried character. For example, with
        // carry E2 82 and a piece starting AC, i ends at 3, so one byte is removed.
        piece.remove_prefix(i - carry_len_);
        carry_len_ = 0;
    }
    const std::size_t used = feed(piece, false);
    carry_len_ = piece.size() - used;
    std::memcpy(carry_, piece.data() + used, carry_len_);
}

std::string_view TextCut::result() {
    // Carried bytes are flushed as the last input, so an unfinished sequence at the very end is
    // still read. The view points into kept_ and holds until the next add or clear. When beyond_
    // is set, the kept part is returned untrimmed.
    if (carry_len_) feed(std::string_view(carry_, carry_len_), true);
    carry_len_ = 0;
    return beyond_ ? std::string_view(kept_) : std::string_view(kept_).substr(0, end_);
}

namespace {

std::uint64_t key_of(int row, int col) {
    // Row in the high 32 bits and column in the low 32 bits, so distinct pairs give distinct keys.
    // For example, row 2 and column 5 give 0x0000000200000005.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(row)) << 32) | static_cast<std::uint32_t>(col);
}

}  // namespace

// entries_ keeps the same order in the copy, so slots_ and slot_keys_, which hold entry positions,
// stay valid when copied as they are.
CellGrid::CellGrid(const CellGrid& other)
    : charged_(other.charged_), kept_(other.kept_), full_(other.full_), present_only_(other.present_only_),
      lost_text_(other.lost_text_), last_row_(other.last_row_), column_bits_(other.column_bits_), column_words_(other.column_words_) {
    // The texts are copied into blocks of the copy's own.
    entries_.reserve(other.entries_.size());
    for (const Entry& e : other.entries_) entries_.push_back({e.row, e.col, store(e.text)});
    slots_ = other.slots_;
    slot_keys_ = other.slot_keys_;
}

// Every cell raises last_row_, but only columns in [0, MAX_COLUMNS) enter the column set.
void CellGrid::mark(int row, int col) {
    last_row_ = std::max(last_row_, row);
    if (col >= 0 && col < MAX_COLUMNS) {
        const std::size_t word = static_cast<std::size_t>(col) / 64;
        column_bits_[word] |= 1ull << (col % 64);
        column_words_ = std::max(column_words_, word + 1);
    }
}

void CellGrid::set(int row, int col, std::string_view text) { put(row, col, text, true); }

// Stores the view as given without copying, so its bytes must outlive the grid, as those returned
// by keep and keep_pool do.
void CellGrid::set_kept(int row, int col, std::string_view kept) { put(row, col, kept, false); }

void CellGrid::set_present(int row, int col) {
    mark(row, col);
    present_only_ = true;
    // A cell without text inside the readable rows means text was lost.
    if (row <= MAX_ROWS) lost_text_ = true;
}

// Counts against kept_, a budget separate from charged_. When the budget would be exceeded,
// nothing is stored and nullopt is returned.
std::optional<std::string_view> CellGrid::keep(std::string_view text) {
    text = cut_text(text);
    if (kept_ + text.size() > MAX_GRID_TEXT) return std::nullopt;
    kept_ += text.size();
    return store(text);
}

std::string_view CellGrid::keep_pool(std::string_view texts) {
    // No budget check here; SharedPool::add already stops storing text once its pool would pass
    // MAX_GRID_TEXT.
    kept_ += texts.size();
    return store(texts);
}

void SharedPool::add(std::string_view text, bool present) {
    // After MAX_POOL_STRINGS strings, only the present flag of each later one is recorded.
    if (ends_.size() == MAX_POOL_STRINGS) {
        late_.push_back(present);
        return;
    }
    text = cut_text(text);
    std::uint32_t flags = present ? PRESENT : 0;
    if (texts_.size() + text.size() > MAX_GRID_TEXT) flags |= DROPPED;
    else texts_ += text;
    // Each entry is the end offset of its text in texts_, with the flags added. A dropped text
    // adds no bytes, so its end equals the previous end and it reads as empty.
    ends_.push_back(static_cast<std::uint32_t>(texts_.size()) | flags);
}

void SharedPool::seal(CellGrid& grid) {
    // Offsets in ends_ are relative to base_; swapping with an empty string frees the pool's
    // buffer. A text added after seal would land in texts_ and not under base_.
    base_ = grid.keep_pool(texts_);
    std::string().swap(texts_);
}

// A new cell costs CELL_CHARGE plus its text bytes. Replacing a known cell charges its new bytes
// without refunding the old ones. full_ never resets, so once one cell passes the budget, every
// later cell loses its text, however short.
void CellGrid::put(int row, int col, std::string_view text, bool copy) {
    mark(row, col);
    if (row > MAX_ROWS) {
        // Nothing below MAX_ROWS is read; the cell only counts as present.
        present_only_ = true;
        return;
    }
    text = cut_text(text);
    // The table grows before it reaches three quarters full, so probing always meets an empty
    // slot; the first put creates 256 slots. For example, with 192 entries and 256 slots, 193 × 4
    // = 772 > 768, so the table grows to 512.
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) rehash(std::max<std::size_t>(256, slots_.size() * 2));
    const std::size_t i = slot(row, col);
    const bool known = slots_[i] != 0;
    const std::size_t charge = text.size() + (known ? 0 : CELL_CHARGE);
    if (!full_ && charged_ + charge > MAX_GRID_TEXT) full_ = true;
    if (full_) {
        // Past the budget: an existing cell loses its text, a new one is only present.
        if (known) entries_[slots_[i] - 1].text = {};
        else present_only_ = true;
        lost_text_ = true;
        return;
    }
    charged_ += charge;
    if (copy) text = store(text);
    if (known) {
        entries_[slots_[i] - 1].text = text;
        return;
    }
    entries_.push_back({row, col, text});
    // Slots hold the entry index plus one, so 0 marks an empty slot.
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
    slot_keys_[i] = key_of(row, col);
}

void CellGrid::reserve(std::size_t cells) {
    // The count is capped at the most cells the budget can ever admit. The table size is the
    // smallest power of two, at least 256, that keeps the load at three quarters or below; 1000
    // cells give 2048. The table never shrinks.
    cells = std::min(cells, MAX_GRID_TEXT / CELL_CHARGE);
    entries_.reserve(cells);
    std::size_t size = 256;
    while (cells * 4 > size * 3) size *= 2;
    if (size > slots_.size()) rehash(size);
}

std::string_view CellGrid::store(std::string_view text) {
    if (text.empty()) return {};
    // Space left in the old block is abandoned. Blocks are never moved or freed while the grid
    // lives, so the returned views stay valid.
    if (text.size() > block_left_) {
        // Blocks grow with the grid; a text longer than a block gets one of its own.
        std::size_t size = std::max<std::size_t>(text.size(), std::min<std::size_t>(4096u << blocks_.size(), 1u << 20));
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        block_next_ = blocks_.back().get();
        block_left_ = size;
    }
    char* at = block_next_;
    std::memcpy(at, text.data(), text.size());
    block_next_ += text.size();
    block_left_ -= text.size();
    return {at, text.size()};
}

// The mask needs slots_ to be a power of two in size and not empty; find checks for empty before
// calling. Returns the slot holding this key, or the empty slot where it would go, by linear
// probing.
std::size_t CellGrid::slot(int row, int col) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t k = key_of(row, col);
    const std::uint64_t h = k * 0x9E3779B97F4A7C15ull;
    std::size_t i = static_cast<std::size_t>(h ^ (h >> 29) ^ (h >> 47)) & mask;
    while (slots_[i] && slot_keys_[i] != k) i = (i + 1) & mask;
    return i;
}

void CellGrid::rehash(std::size_t size) {
    slots_.assign(size, 0);
    slot_keys_.assign(size, 0);
    // Keys in entries_ are unique, so each entry lands in its own slot.
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        const std::size_t i = slot(entries_[e].row, entries_[e].col);
        slots_[i] = static_cast<std::uint32_t>(e + 1);
        slot_keys_[i] = key_of(entries_[e].row, entries_[e].col);
    }
}

std::optional<std::string_view> CellGrid::find(int row, int col) const {
    if (slots_.empty()) return std::nullopt;
    std::size_t i = slot(row, col);
    // A cell recorded only as present has no entry and gives nullopt; a known cell whose text was
    // lost over budget gives an empty view.
    if (!slots_[i]) return std::nullopt;
    return entries_[slots_[i] - 1].text;
}

std::vector<int> CellGrid::columns() const {
    std::vector<int> cols;
    for (std::size_t w = 0; w < column_words_; ++w) {
        // bits &= bits - 1 clears the lowest set bit, so columns come out in ascending order.
        for (std::uint64_t bits = column_bits_[w]; bits; bits &= bits - 1) {
            cols.push_back(static_cast<int>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
        }
    }
    return cols;
}

// Bijective base 26: 0 gives A, 25 gives Z, 26 gives AA. Tracing index 27: n = 28 gives r = 1
// ('B') and q = 1, then n = 1 gives 'A', so the result is "AB". A negative index counts as 0.
std::string col_letter(long long index) {
    std::string out;
    for (unsigned long long n = static_cast<unsigned long long>(std::max(index, 0LL)) + 1; n != 0;) {
        unsigned long long q = (n - 1) / 26, r = (n - 1) % 26;
        out.insert(out.begin(), static_cast<char>('A' + r));
        n = q;
    }
    return out;
}

std::optional<int> col_index(std::string_view letters) {
    if (letters.empty()) return std::nullopt;
    long long n = 0;
    for (char c : letters) {
        if (c < 'A' || c > 'Z') return std::nullopt;
        n = n * 26 + (c - 'A' + 1);
        // The check inside the loop stops n before it can overflow on a long run of letters. "AB"
        // gives 1, then 28, so the result is 27.
        if (n - 1 > MAX_SHEET_COL) return std::nullopt;
    }
    return static_cast<int>(n - 1);
}

std::string number_text(double x) {
    // A whole number below 1e18 in magnitude converts exactly to long long. For example, 42.0
    // prints as "42", and -0.0 prints as "0".
    if (std::isfinite(x) && x == std::trunc(x)) {
        // A whole number well inside a long long has the same digits read from it.
        if (std::fabs(x) < 1e18) {
            char buf[24];
            auto end = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(x)).ptr;
            return std::string(buf, static_cast<std::size_t>(end - buf));
        }
        return common::trunc_digits(x);
    }
    return common::float_repr(x);
}

bool is_date_format_id(int id) {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
           (id >= 50 && id <= 58) || (id >= 71 && id <= 81);
}

bool is_date_format_code(std::string_view code) {
    // Quoted text, escaped characters and [bracketed] parts (colours, conditions, locales) do
    // not count; of what is left, the date letters must outweigh the digit placeholders.
    std::u32string kept;
    // State 0 is plain text, state 1 is inside double quotes, and state 2 skips the single
    // character after \, _ or *. The characters in $-+/(): and the space are dropped.
    int state = 0;
    std::size_t pos = 0;
    while (pos < code.size()) {
        char32_t c = common::next_code_point(code, pos);
        if (state == 0) {
            if (c == U'"') state = 1;
            else if (c == U'\\' || c == U'_' || c == U'*') state = 2;
            else if (std::u32string_view(U"$-+/(): ").find(c) == std::u32string_view::npos) kept += c;
        } else if (state == 1) {
            if (c == U'"') state = 0;
        } else {
            state = 0;
        }
    }
    std::u32string s;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // An unclosed [ stays as an ordinary character.
        if (kept[i] == U'[') {
            std::size_t close = kept.find(U']', i + 1);
            if (close != std::u32string::npos) {
                i = close;
                continue;
            }
        }
        s += kept[i];
    }
    if (s == U"0.00E+00" || s == U"##0.0E+0" || s == U"General" || s == U"GENERAL" || s == U"general" ||
        s == U"@")
        return false;
    // Only the comparison matters. "yyyy-mm-dd" gives 40 against 0, so true; "0.00" gives 0
    // against 15, so false. A tie is false.
    int dates = 0, numbers = 0;
    for (char32_t c : s) {
        if (std::u32string_view(U"ymdhsYMDHS").find(c) != std::u32string_view::npos) dates += 5;
        else if (c == U'0' || c == U'#' || c == U'?') numbers += 5;
    }
    return dates > numbers;
}

std::optional<YMD> serial_date(double serial, bool date1904) {
    if (!std::isfinite(serial) || serial < 0) return std::nullopt;
    if (serial == 0) return YMD{0, 0, 0};
    const long long too_large = date1904 ? 2958466 - 1462 : 2958466;
    // Checked before the cast to long long so that a huge serial is never cast.
    if (serial >= static_cast<double>(too_large) + 1) return std::nullopt;
    long long days = static_cast<long long>(serial);
    // The fraction of a day is rounded to whole seconds; 0.99999 of a day rounds to 86400 seconds
    // and moves to the next day.
    double seconds = std::nearbyint((serial - static_cast<double>(days)) * 86400.0);
    if (seconds >= 86400) ++days;
    // Checked again, because rounding up may have reached the limit.
    if (days >= too_large) return std::nullopt;
    // A serial below one day that does not round up gives the same empty date as zero, which
    // date_text turns into "".
    if (days == 0) return YMD{0, 0, 0};
    if (days < 61 && !date1904) return std::nullopt;
    long long jdn = days + (date1904 ? 2416482 - 1 : 2415080 - 61);
    long long yreg = ((((jdn * 4 + 274277) / 146097) * 3 / 4) + jdn + 1363) * 4 + 3;
    long long mp = ((yreg % 1461) / 4) * 535 + 333;
    int d = static_cast<int>((mp % 16384) / 535) + 1;
    mp >>= 14;
    if (mp >= 10) return YMD{static_cast<int>(yreg / 1461 - 4715), static_cast<int>(mp - 9), d};
    return YMD{static_cast<int>(yreg / 1461 - 4716), static_cast<int>(mp + 3), d};
}

// Always writes four year digits and two each for month and day, so only a year from 0 to 9999
// prints as itself. For example, year 987, month 3, day 7 gives "0987-03-07".
std::string iso_date(int year, int month, int day) {
    char buf[10] = {static_cast<char>('0' + year / 1000),     static_cast<char>('0' + year / 100 % 10),
                    static_cast<char>('0' + year / 10 % 10),  static_cast<char>('0' + year % 10),
                    '-',
                    static_cast<char>('0' + month / 10),      static_cast<char>('0' + month % 10),
                    '-',
                    static_cast<char>('0' + day / 10),        static_cast<char>('0' + day % 10)};
    return std::string(buf, sizeof buf);
}

std::string date_text(double serial, bool date1904) {
    auto ymd = serial_date(serial, date1904);
    // A serial that serial_date refuses is shown as a number instead.
    if (!ymd) return common::float_repr(serial);
    if (ymd->year == 0) return "";
    return iso_date(ymd->year, ymd->month, ymd->day);
}

// Only the part after the last '/' is looked at, and its extension is compared in lower case. A
// dot counts only when it follows the first non-dot character, so ".xls" and "..xls" have no
// extension and are refused. "a/B.XLSX" goes to read_xlsx.
Sheet load(const std::string& path) {
    std::string_view name = path;
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string ext;
    std::size_t lead = name.find_first_not_of('.');
    std::size_t dot = name.rfind('.');
    if (lead != std::string_view::npos && dot != std::string_view::npos && dot > lead) {
        ext = common::lower(name.substr(dot));
    }
    if (ext == ".xls") return read_xls(path);
    if (ext == ".xlsx" || ext == ".xlsm") return read_xlsx(path);
    throw Sf1Error("That is not a spreadsheet. Choose the .xls or .xlsx register that LIS gave you.");
}

}  // namespace rosterread::detail

#include <filesystem>
#include <system_error>

#include "common/errors.hpp"
#include "platform/platform.hpp"

namespace rosterread::detail {

// Always throws; read_whole_file relies on this, having no return after its catch blocks.
void cannot_open(std::string_view why) {
    throw Sf1Error("That file could not be opened as a spreadsheet: " + std::string(why));
}

void refuse_lost_text(const CellGrid& grid) {
    if (grid.lost_text()) cannot_open("its cells hold more than 8 MiB of text, far beyond any register.");
}

// Each failure from reading becomes an Sf1Error with its own reason. A folder is recognised by its
// error code and named as such.
std::string read_whole_file(const std::string& path) {
    try {
        return platform::read_file(path, MAX_FILE_BYTES);
    } catch (const platform::NotAFileError&) {
        cannot_open("it is not a regular file.");
    } catch (const std::filesystem::filesystem_error& e) {
        std::string why = e.code().message();
        if (e.code() == std::errc::is_a_directory) why = "it is a folder";
        cannot_open(why + ".");
    } catch (const common::ValueError&) {
        cannot_open("it is larger than 64 MiB, far beyond any register.");
    }
}

}  // namespace rosterread::detail
