// The legacy reader (.xls): the OLE2 container through libgsf, the BIFF8 records by our own reader.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <gsf/gsf.h>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

namespace rosterread::detail {

namespace {

constexpr std::string_view OLE_MAGIC("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

// Record types.
enum : std::uint16_t {
    R_FORMULA = 0x0006, R_EOF = 0x000A, R_DATEMODE = 0x0022, R_FILEPASS = 0x002F, R_CONTINUE = 0x003C,
    R_BOUNDSHEET = 0x0085, R_MULRK = 0x00BD, R_RSTRING = 0x00D6, R_XF = 0x00E0, R_SST = 0x00FC,
    R_LABELSST = 0x00FD, R_NUMBER = 0x0203, R_LABEL = 0x0204, R_BOOLERR = 0x0205, R_STRING = 0x0207,
    R_ARRAY = 0x0221, R_TABLEOP = 0x0236, R_RK = 0x027E, R_FORMAT = 0x041E, R_SHRFMLA = 0x04BC,
    R_BOF = 0x0809,
};

template <class T>
struct GUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

void init_gsf() {
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

// The container's child stream named `name` (letter case aside), or null.
GsfInput* child_named(GsfInfile* dir, std::string_view name) {
    int n = gsf_infile_num_children(dir);
    for (int i = 0; i < n; ++i) {
        const char* child = gsf_infile_name_by_index(dir, i);
        if (child && name.size() == std::strlen(child) &&
            g_ascii_strncasecmp(child, name.data(), name.size()) == 0)
            return gsf_infile_child_by_index(dir, i);
    }
    return nullptr;
}

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
double f64(const unsigned char* p) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

double rk_value(std::uint32_t rk) {
    double d;
    if (rk & 2) {
        d = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&d, &bits, sizeof d);
    }
    return (rk & 1) ? d / 100.0 : d;
}

// One record of the stream.
struct Record {
    std::uint16_t type;
    const unsigned char* data;
    std::size_t size;
};

// The stream read record by record; a record cut short by the end of the stream ends it.
class Records {
public:
    Records(std::string_view stream, std::size_t pos) : s_(stream), pos_(pos) {}
    bool next(Record& r) {
        if (pos_ > s_.size() || s_.size() - pos_ < 4) return false;
        auto p = reinterpret_cast<const unsigned char*>(s_.data()) + pos_;
        std::size_t len = u16(p + 2);
        if (s_.size() - pos_ - 4 < len) return false;
        r = {u16(p), p + 4, len};
        pos_ += 4 + len;
        return true;
    }
    // The record after the current one, without moving.
    bool peek(Record& r) const {
        Records copy = *this;
        return copy.next(r);
    }

private:
    std::string_view s_;
    std::size_t pos_;
};

void append_utf16(std::string& out, const unsigned char* p, std::size_t units, char16_t& pending) {
    for (std::size_t i = 0; i < units; ++i) {
        char16_t u = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (pending) {
            if (u >= 0xDC00 && u <= 0xDFFF) {
                common::append_utf8(out, 0x10000 + ((static_cast<char32_t>(pending) - 0xD800) << 10) + (u - 0xDC00));
                pending = 0;
                continue;
            }
            common::append_utf8(out, 0xFFFD);
            pending = 0;
        }
        if (u >= 0xD800 && u <= 0xDBFF) pending = u;
        else if (u >= 0xDC00 && u <= 0xDFFF) common::append_utf8(out, 0xFFFD);
        else common::append_utf8(out, u);
    }
}

void append_latin1(std::string& out, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        // Runs of ASCII as they are.
        std::size_t j = i;
        while (j < n && p[j] < 0x80) ++j;
        out.append(reinterpret_cast<const char*>(p + i), j - i);
        if (j < n) common::append_utf8(out, p[j++]);
        i = j;
    }
}

// A string of a cell record (LABEL, RSTRING): characters beyond the record's end are dropped.
std::string record_string(const Record& r, std::size_t pos) {
    std::string out;
    if (r.size < pos + 2) return out;
    std::size_t n = u16(r.data + pos);
    if (n == 0 || r.size < pos + 3) return out;
    unsigned flags = r.data[pos + 2];
    pos += 3;
    if (flags & 0x08) pos += 2;
    if (flags & 0x04) pos += 4;
    if (pos > r.size) return out;
    char16_t pending = 0;
    if (flags & 0x01) {
        append_utf16(out, r.data + pos, std::min(n, (r.size - pos) / 2), pending);
        if (pending) common::append_utf8(out, 0xFFFD);
    } else {
        append_latin1(out, r.data + pos, std::min(n, r.size - pos));
    }
    return out;
}

// A record with its CONTINUE records: bytes read across their borders, and characters read with
// the option byte that starts each CONTINUE inside a string.
class Continued {
public:
    void add(const Record& r) { parts_.push_back(r); }
    bool at_end() {
        settle();
        return part_ >= parts_.size();
    }
    bool byte(unsigned& b) {
        settle();
        if (part_ >= parts_.size()) return false;
        b = parts_[part_].data[pos_++];
        return true;
    }
    bool u16v(std::uint32_t& v) { return uint(v, 2); }
    bool u32v(std::uint32_t& v) { return uint(v, 4); }
    void skip(std::size_t n) {
        while (n > 0) {
            settle();
            if (part_ >= parts_.size()) return;
            std::size_t take = std::min(n, parts_[part_].size - pos_);
            pos_ += take;
            n -= take;
        }
    }
    // `n` characters, or only their count when `out` is null. False when the data ran out.
    bool chars(std::size_t n, bool wide, std::string* out) {
        char16_t pending = 0;
        while (n > 0) {
            if (part_ >= parts_.size()) return false;
            if (pos_ >= parts_[part_].size) {
                // The string goes on in the next CONTINUE, whose first byte tells its width.
                ++part_;
                pos_ = 0;
                if (part_ >= parts_.size() || parts_[part_].size == 0) return false;
                wide = parts_[part_].data[pos_++] & 1;
                continue;
            }
            const Record& r = parts_[part_];
            std::size_t take = std::min(n, (r.size - pos_) / (wide ? 2 : 1));
            if (take == 0) {
                pos_ = r.size;  // half a character is all that is left of this record
                continue;
            }
            if (out) {
                if (wide) append_utf16(*out, r.data + pos_, take, pending);
                else append_latin1(*out, r.data + pos_, take);
            }
            pos_ += take * (wide ? 2 : 1);
            n -= take;
        }
        if (pending && out) common::append_utf8(*out, 0xFFFD);
        return true;
    }

private:
    void settle() {
        while (part_ < parts_.size() && pos_ >= parts_[part_].size) {
            ++part_;
            pos_ = 0;
        }
    }
    bool uint(std::uint32_t& v, int bytes) {
        v = 0;
        for (int i = 0; i < bytes; ++i) {
            unsigned b;
            if (!byte(b)) return false;
            v |= static_cast<std::uint32_t>(b) << (8 * i);
        }
        return true;
    }
    std::vector<Record> parts_;
    std::size_t part_ = 0;
    std::size_t pos_ = 0;
};

// The shared strings: per string its text with whitespace removed at both ends, present when
// the string has any character at all, kept in the grid.
SharedPool read_sst(Continued& c, CellGrid& grid) {
    SharedPool sst;
    std::uint32_t total, unique;
    if (c.u32v(total) && c.u32v(unique)) {
        std::string text, room;
        for (std::uint32_t i = 0; i < unique && !c.at_end(); ++i) {
            std::uint32_t n, runs = 0, ext = 0;
            unsigned flags;
            if (!c.u16v(n) || !c.byte(flags)) break;
            if ((flags & 0x08) && !c.u16v(runs)) break;
            if ((flags & 0x04) && !c.u32v(ext)) break;
            text.clear();
            if (!c.chars(n, flags & 1, &text)) break;
            c.skip(static_cast<std::size_t>(runs) * 4);
            c.skip(ext);
            sst.add(stripped(text, room), n > 0);
        }
    }
    sst.seal(grid);
    return sst;
}

// A cell of the sheet as the records give it.
struct RawCell {
    enum Kind : std::uint8_t { NUMBER, TEXT, SST, BOOLEAN, ERROR };
    std::uint32_t key = 0;  // row << 16 | column, both from 0
    Kind kind = NUMBER;
    bool blank = false;  // a text of no characters at all
    std::uint16_t xf = 0;
    std::uint32_t index = 0;  // the shared string, the boolean or error code, or the text's place
    double number = 0;

    static RawCell of(Kind kind, std::uint16_t xf, double number = 0, std::uint32_t index = 0) {
        RawCell c;
        c.kind = kind;
        c.xf = xf;
        c.index = index;
        c.number = number;
        return c;
    }
};

// The cells of the rows the reading looks at, at most this many (each costs the grid at least
// CELL_CHARGE): beyond, a cell only counts as present.
constexpr std::size_t MAX_RAW_CELLS = MAX_GRID_TEXT / CELL_CHARGE;

struct Globals {
    std::optional<bool> date1904 = false;  // nothing for a date mode the date systems do not know
    std::vector<bool> xf_date;
    std::vector<std::uint32_t> sheet_offsets;
    std::vector<std::string> sheet_names;
    Continued sst;
};

// A look at the container's directory before libgsf reads it: libgsf walks the directory tree
// recursively and keeps no memory of entries it drops, so a tree that loops, shares entries or
// runs very deep is refused here.
void check_container(std::string_view data) {
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() < 512 || data.substr(0, OLE_MAGIC.size()) != OLE_MAGIC) return;  // libgsf says no
    const unsigned shift = u16(b + 0x1E);
    if (shift != 9 && shift != 12) cannot_open("its container is damaged.");
    const std::size_t ss = std::size_t{1} << shift;
    if (data.size() < 2 * ss) cannot_open("its container is damaged.");
    const std::size_t sectors = data.size() / ss - 1;  // whole sectors after the header's
    auto sector = [&](std::uint32_t n) -> const unsigned char* {
        return n < sectors ? b + (static_cast<std::size_t>(n) + 1) * ss : nullptr;
    };
    const std::size_t per = ss / 4;

    // The FAT's own sectors: 109 in the header, then the chain of DIFAT sectors.
    std::vector<std::uint32_t> fat;
    for (int i = 0; i < 109; ++i) fat.push_back(u32(b + 0x4C + 4 * i));
    std::uint32_t difat = u32(b + 0x44);
    for (std::size_t hops = 0; difat < 0xFFFFFFFAu; ++hops) {
        const unsigned char* s = sector(difat);
        if (!s || hops > sectors) cannot_open("its container is damaged.");
        for (std::size_t i = 0; i + 1 < per; ++i) fat.push_back(u32(s + 4 * i));
        difat = u32(s + ss - 4);
    }
    auto next = [&](std::uint32_t n) -> std::uint32_t {
        std::size_t fs = n / per;
        if (fs >= fat.size()) return 0xFFFFFFFFu;
        const unsigned char* s = sector(fat[fs]);
        return s ? u32(s + 4 * (n % per)) : 0xFFFFFFFFu;
    };

    // The directory's sectors, each once.
    std::vector<const unsigned char*> dir;
    std::vector<bool> seen(sectors, false);
    for (std::uint32_t n = u32(b + 0x30); n != 0xFFFFFFFEu;) {
        const unsigned char* s = sector(n);
        if (!s || seen[n]) cannot_open("its container is damaged.");
        seen[n] = true;
        dir.push_back(s);
        n = next(n);
    }
    const std::size_t entries = dir.size() * (ss / 128);
    auto entry = [&](std::uint32_t e) { return dir[e / (ss / 128)] + 128 * (e % (ss / 128)); };
    if (entries == 0) cannot_open("its container is damaged.");
    const unsigned char* root = entry(0);
    if (root[0x42] != 5 || u32(root + 0x44) != 0xFFFFFFFFu || u32(root + 0x48) != 0xFFFFFFFFu) {
        cannot_open("its container is damaged.");
    }

    // The tree below the root: every entry once, real kinds only, no path longer than any
    // balanced tree of that many entries could have.
    std::vector<bool> visited(entries, false);
    visited[0] = true;
    std::vector<std::pair<std::uint32_t, int>> stack{{u32(root + 0x4C), 1}};
    while (!stack.empty()) {
        auto [e, depth] = stack.back();
        stack.pop_back();
        if (e == 0xFFFFFFFFu) continue;
        if (e >= entries || visited[e] || depth > 256) cannot_open("its container is damaged.");
        visited[e] = true;
        const unsigned char* d = entry(e);
        if (d[0x42] != 1 && d[0x42] != 2) cannot_open("its container is damaged.");
        if (u16(d + 0x40) > 64) cannot_open("its container is damaged.");
        if (d[0x42] == 2 && (u32(d + 0x78) > data.size() ||
                             (u32(d + 0x78) >= u32(b + 0x38) && u32(d + 0x74) >= sectors && u32(d + 0x78) > 0))) {
            cannot_open("its container is damaged.");
        }
        stack.push_back({u32(d + 0x44), depth + 1});
        stack.push_back({u32(d + 0x48), depth + 1});
        if (d[0x42] == 1) stack.push_back({u32(d + 0x4C), depth + 1});
    }
}

std::string stream_of(const std::string& data) {
    check_container(data);
    init_gsf();
    GPtr<GsfInput> input(gsf_input_memory_new(reinterpret_cast<const guint8*>(data.data()),
                                              static_cast<gsf_off_t>(data.size()), FALSE));
    if (!input) cannot_open("it could not be read.");
    GError* err = nullptr;
    GPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &err));
    if (!ole) {
        if (err) g_error_free(err);
        cannot_open("it is not an Excel workbook.");
    }
    GPtr<GsfInput> stream(child_named(ole.get(), "Workbook"));
    if (!stream) stream.reset(child_named(ole.get(), "Book"));
    if (!stream) {
        GPtr<GsfInput> encrypted(child_named(ole.get(), "EncryptedPackage"));
        if (encrypted) cannot_open("it is protected with a password. Remove the password in Excel, save it and try again.");
        cannot_open("it holds no Excel workbook.");
    }
    gsf_off_t size = gsf_input_size(stream.get());
    if (size < 0 || static_cast<std::uint64_t>(size) > MAX_FILE_BYTES) cannot_open("its workbook stream is damaged.");
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        std::size_t chunk = std::min<std::size_t>(out.size() - got, 1u << 16);
        if (!gsf_input_read(stream.get(), chunk, reinterpret_cast<guint8*>(out.data() + got))) {
            cannot_open("its workbook stream is damaged.");
        }
        got += chunk;
    }
    return out;
}

Globals read_globals(std::string_view stream) {
    Records recs(stream, 0);
    Record r;
    if (!recs.next(r) || r.type != R_BOF || r.size < 4) cannot_open("it is not an Excel workbook.");
    if (u16(r.data) != 0x0600) {
        cannot_open("it was saved by a version of Excel older than Excel 97. Save it as .xlsx in Excel and try again.");
    }
    Globals g;
    std::map<std::uint16_t, bool> custom_formats;
    std::vector<std::uint16_t> xf_formats;
    while (recs.next(r)) {
        if (r.type == R_EOF) break;
        switch (r.type) {
            case R_FILEPASS:
                cannot_open("it is protected with a password. Remove the password in Excel, save it and try again.");
            case R_DATEMODE:
                if (r.size >= 2) {
                    std::uint16_t mode = u16(r.data);
                    g.date1904 = mode <= 1 ? std::optional<bool>(mode == 1) : std::nullopt;
                }
                break;
            case R_FORMAT:
                if (r.size >= 2) custom_formats[u16(r.data)] = is_date_format_code(record_string(r, 2));
                break;
            case R_XF:
                if (r.size >= 4) xf_formats.push_back(u16(r.data + 2));
                break;
            case R_SST: {
                g.sst.add(r);
                Record more;
                while (recs.peek(more) && more.type == R_CONTINUE) {
                    recs.next(more);
                    g.sst.add(more);
                }
                break;
            }
            case R_BOUNDSHEET:
                // Worksheets only: charts, macro sheets and modules are not sheets of cells.
                if (r.size >= 8 && r.data[5] == 0) {
                    g.sheet_offsets.push_back(u32(r.data));
                    std::string name;
                    std::size_t n = r.data[6];
                    if (r.data[7] & 1) {
                        char16_t pending = 0;
                        append_utf16(name, r.data + 8, std::min(n, (r.size - 8) / 2), pending);
                    } else {
                        append_latin1(name, r.data + 8, std::min(n, r.size - 8));
                    }
                    g.sheet_names.push_back(std::move(name));
                }
                break;
            default:
                break;
        }
    }
    for (std::uint16_t f : xf_formats) {
        auto it = custom_formats.find(f);
        g.xf_date.push_back(it != custom_formats.end() ? it->second : is_date_format_id(f));
    }
    return g;
}

}  // namespace

bool is_encrypted_package(std::string_view data) {
    if (data.substr(0, OLE_MAGIC.size()) != OLE_MAGIC) return false;
    try {
        check_container(data);
    } catch (const Sf1Error&) {
        return false;
    }
    init_gsf();
    GPtr<GsfInput> input(gsf_input_memory_new(reinterpret_cast<const guint8*>(data.data()),
                                              static_cast<gsf_off_t>(data.size()), FALSE));
    if (!input) return false;
    GError* err = nullptr;
    GPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &err));
    if (err) g_error_free(err);
    if (!ole) return false;
    GPtr<GsfInput> encrypted(child_named(ole.get(), "EncryptedPackage"));
    return encrypted != nullptr;
}

namespace {

Sheet parse_stream(const std::string& stream);

}  // namespace

Sheet read_xls(const std::string& path) {
    // The file is let go once its workbook stream is out.
    std::string stream = stream_of(read_whole_file(path));
    return parse_stream(stream);
}

Sheet parse_xls(const std::string& data) { return parse_stream(stream_of(data)); }

namespace {

Sheet parse_stream(const std::string& stream) {
    Globals g = read_globals(stream);
    if (g.sheet_offsets.empty()) throw Sf1Error("That workbook has no sheets in it.");

    Sheet out;
    out.name = g.sheet_names.front();
    Records recs(stream, g.sheet_offsets.front());
    Record r;
    if (!recs.next(r) || r.type != R_BOF) cannot_open("its first sheet is damaged.");
    const SharedPool sst = read_sst(g.sst, out.grid);

    std::vector<RawCell> kept;  // in file order
    // The texts of text cells, kept in the grid with whitespace removed at both ends (nothing
    // once its kept texts are full).
    std::vector<std::optional<std::string_view>> texts;
    std::string room;  // for a text whose white space is beyond ASCII
    // A cell record takes at least 10 bytes.
    kept.reserve(std::min((stream.size() - std::min<std::size_t>(stream.size(), g.sheet_offsets.front())) / 10, MAX_RAW_CELLS));
    auto present = [&](const RawCell& c) {
        if (c.kind == RawCell::SST) return c.index < sst.size() && sst.get(c.index).present;
        return c.kind != RawCell::TEXT || !c.blank;
    };
    // The cell's parts come one by one and are written in place (a cell built apart and copied
    // in costs more than the rest of its record's reading).
    auto put = [&](int row, int col, RawCell::Kind kind, std::uint16_t xf, double number,
                   std::uint32_t index = 0, bool blank = false) {
        if (row + 1 > MAX_ROWS || kept.size() >= MAX_RAW_CELLS) {
            // Only whether the cell holds something matters down there (or past the budget).
            RawCell c = RawCell::of(kind, xf, number, index);
            c.blank = blank;
            if (present(c)) out.grid.set_present(row + 1, col);
            return;
        }
        RawCell& c = kept.emplace_back();
        c.key = static_cast<std::uint32_t>(row) << 16 | static_cast<std::uint32_t>(col);
        c.kind = kind;
        c.blank = blank;
        c.xf = xf;
        c.index = index;
        c.number = number;
    };
    auto put_text = [&](int row, int col, std::uint16_t xf, const std::string& text) {
        const auto index = static_cast<std::uint32_t>(texts.size());
        // A text further down than the reading looks is not kept: it would only spend the budget.
        texts.push_back(text.empty() || row + 1 > MAX_ROWS ? std::nullopt : out.grid.keep(stripped(text, room)));
        put(row, col, RawCell::TEXT, xf, 0, index, text.empty());
    };

    int depth = 1;  // an embedded chart brings its own BOF ... EOF
    std::optional<std::tuple<int, int, std::uint16_t>> string_formula;
    while (recs.next(r)) {
        if (string_formula && r.type != R_STRING && r.type != R_SHRFMLA && r.type != R_ARRAY &&
            r.type != R_TABLEOP) {
            string_formula.reset();  // its result never came
        }
        if (r.type == R_BOF) {
            ++depth;
            continue;
        }
        if (r.type == R_EOF) {
            if (--depth == 0) break;
            continue;
        }
        if (depth != 1) continue;
        const unsigned char* d = r.data;
        switch (r.type) {
            case R_NUMBER:
                if (r.size >= 14) put(u16(d), u16(d + 2), RawCell::NUMBER, u16(d + 4), f64(d + 6));
                break;
            case R_RK:
                if (r.size >= 10) put(u16(d), u16(d + 2), RawCell::NUMBER, u16(d + 4), rk_value(u32(d + 6)));
                break;
            case R_MULRK:
                if (r.size >= 6) {
                    int row = u16(d), first = u16(d + 2), last = u16(d + r.size - 2);
                    std::size_t pairs = (r.size - 6) / 6;
                    for (std::size_t i = 0; i < pairs && first + static_cast<int>(i) <= last; ++i) {
                        const unsigned char* p = d + 4 + 6 * i;
                        put(row, first + static_cast<int>(i), RawCell::NUMBER, u16(p), rk_value(u32(p + 2)));
                    }
                }
                break;
            case R_LABEL:
            case R_RSTRING:
                if (r.size >= 6) put_text(u16(d), u16(d + 2), u16(d + 4), record_string(r, 6));
                break;
            case R_LABELSST:
                if (r.size >= 10) put(u16(d), u16(d + 2), RawCell::SST, u16(d + 4), 0, u32(d + 6));
                break;
            case R_BOOLERR:
                if (r.size >= 8) {
                    put(u16(d), u16(d + 2), d[7] ? RawCell::ERROR : RawCell::BOOLEAN, u16(d + 4), 0, d[6]);
                }
                break;
            case R_FORMULA:
                if (r.size >= 20) {
                    int row = u16(d), col = u16(d + 2);
                    std::uint16_t xf = u16(d + 4);
                    const unsigned char* res = d + 6;
                    if (res[6] != 0xFF || res[7] != 0xFF) {
                        put(row, col, RawCell::NUMBER, xf, f64(res));
                    } else if (res[0] == 0) {
                        string_formula.emplace(row, col, xf);  // the text is in the STRING record next
                    } else if (res[0] == 1) {
                        put(row, col, RawCell::BOOLEAN, xf, 0, res[2]);
                    } else if (res[0] == 2) {
                        put(row, col, RawCell::ERROR, xf, 0, res[2]);
                    } else if (res[0] == 3) {
                        put_text(row, col, xf, {});
                    }
                }
                break;
            case R_STRING:
                if (string_formula) {
                    auto [row, col, xf] = *string_formula;
                    string_formula.reset();
                    Continued c;
                    c.add(r);
                    Record more;
                    while (recs.peek(more) && more.type == R_CONTINUE) {
                        recs.next(more);
                        c.add(more);
                    }
                    std::string text;
                    std::uint32_t n = 0;
                    unsigned flags = 0;
                    if (c.u16v(n) && n > 0 && c.byte(flags)) c.chars(n, flags & 1, &text);
                    put_text(row, col, xf, text);
                }
                break;
            default:
                break;
        }
    }

    // Row by row, left to right; of a cell stored twice the later one counts.
    auto by_key = [](const RawCell& a, const RawCell& b) { return a.key < b.key; };
    if (!std::is_sorted(kept.begin(), kept.end(), by_key)) std::stable_sort(kept.begin(), kept.end(), by_key);
    out.grid.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i + 1 < kept.size() && kept[i + 1].key == kept[i].key) continue;
        const RawCell& c = kept[i];
        const int row = static_cast<int>(c.key >> 16) + 1, col = static_cast<int>(c.key & 0xFFFF);
        if (!present(c)) continue;
        switch (c.kind) {
            case RawCell::TEXT:
                if (texts[c.index]) out.grid.set_kept(row, col, *texts[c.index]);
                else out.grid.set_present(row, col);
                break;
            case RawCell::SST: {
                const SharedPool::Item item = sst.get(c.index);
                if (item.kept) out.grid.set_kept(row, col, item.text);
                else out.grid.set_present(row, col);
                break;
            }
            case RawCell::NUMBER: {
                bool dated = c.xf < g.xf_date.size() && g.xf_date[c.xf];
                std::string text;
                if (!dated) text = number_text(c.number);
                else if (g.date1904) text = date_text(c.number, *g.date1904);
                else text = common::float_repr(c.number);
                out.grid.set(row, col, stripped(text, room));
                break;
            }
            case RawCell::BOOLEAN:
            case RawCell::ERROR: {
                char digits[12];
                auto end = std::to_chars(digits, digits + sizeof digits, c.index).ptr;
                out.grid.set(row, col, std::string_view(digits, static_cast<std::size_t>(end - digits)));
                break;
            }
        }
    }
    refuse_lost_text(out.grid);
    return out;
}

}  // namespace

}  // namespace rosterread::detail
