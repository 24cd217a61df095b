// The cell grid, column letters, cell texts of numbers and dates, and the choice of reader.
#include <algorithm>
#include <cmath>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

namespace rosterread::detail {

void CellGrid::set(int row, int col, std::string text) {
    if (row > MAX_ROWS) {
        // Nothing below MAX_ROWS is read; the cell only counts as present.
        far_columns_.insert(col);
        far_last_row_ = std::max(far_last_row_, row);
        return;
    }
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t k = key(row, col);
    std::size_t i = slot(k);
    if (slots_[i]) {
        entries_[slots_[i] - 1].text = std::move(text);
        return;
    }
    entries_.push_back({row, col, std::move(text)});
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
    slot_keys_[i] = k;
}

std::size_t CellGrid::slot(std::uint64_t k) const {
    const std::size_t mask = slots_.size() - 1;
    std::uint64_t h = k * 0x9E3779B97F4A7C15ull;
    std::size_t i = static_cast<std::size_t>(h ^ (h >> 29) ^ (h >> 47)) & mask;
    while (slots_[i] && slot_keys_[i] != k) i = (i + 1) & mask;
    return i;
}

void CellGrid::grow() {
    std::size_t size = std::max<std::size_t>(64, slots_.size() * 2);
    slots_.assign(size, 0);
    slot_keys_.assign(size, 0);
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        std::uint64_t k = key(entries_[e].row, entries_[e].col);
        std::size_t i = slot(k);
        slots_[i] = static_cast<std::uint32_t>(e + 1);
        slot_keys_[i] = k;
    }
}

const std::string* CellGrid::find(int row, int col) const {
    if (slots_.empty()) return nullptr;
    std::size_t i = slot(key(row, col));
    return slots_[i] ? &entries_[slots_[i] - 1].text : nullptr;
}

int CellGrid::last_row() const {
    int last = far_last_row_;
    for (const Entry& e : entries_) last = std::max(last, e.row);
    return last;
}

std::vector<int> CellGrid::columns() const {
    std::set<int> cols = far_columns_;
    for (const Entry& e : entries_) cols.insert(e.col);
    return {cols.begin(), cols.end()};
}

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
        if (n - 1 > MAX_SHEET_COL) return std::nullopt;
    }
    return static_cast<int>(n - 1);
}

std::string number_text(double x) {
    if (std::isfinite(x) && x == std::trunc(x)) return common::trunc_digits(x);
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
    if (serial >= static_cast<double>(too_large) + 1) return std::nullopt;
    long long days = static_cast<long long>(serial);
    double seconds = std::nearbyint((serial - static_cast<double>(days)) * 86400.0);
    if (seconds >= 86400) ++days;
    if (days >= too_large) return std::nullopt;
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
    if (!ymd) return common::float_repr(serial);
    if (ymd->year == 0) return "";
    return iso_date(ymd->year, ymd->month, ymd->day);
}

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

void cannot_open(std::string_view why) {
    throw Sf1Error("That file could not be opened as a spreadsheet: " + std::string(why));
}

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
