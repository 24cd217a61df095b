// The Office Open XML reader (.xlsx, .xlsm): the package through libzip, its parts through the
// XML scanner (xml.cpp), which builds no tree: what a part gives is taken as the scanner passes.
#include <algorithm>
#include <charconv>
#include <exception>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <zip.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

namespace rosterread::detail {

namespace {

// The open package; closed on every way out.
class Package {
public:
    explicit Package(const std::string& data) {
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
        if (src) {
            za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
            if (!za_) zip_source_free(src);
        }
        if (!za_) {
            std::string why = zip_error_strerror(&err);
            zip_error_fini(&err);
            if (is_encrypted_package(data)) {
                cannot_open("it is protected with a password. Remove the password in Excel, save it and try again.");
            }
            cannot_open(why + ".");
        }
        zip_error_fini(&err);
        zip_int64_t n = zip_get_num_entries(za_, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), 0);
            if (name) entries_.try_emplace(name, static_cast<zip_uint64_t>(i));
        }
    }
    ~Package() {
        if (za_) zip_discard(za_);
    }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    bool has(const std::string& name) const { return entries_.count(name) > 0; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, index] : entries_) out.push_back(name);
        return out;
    }

    // The unpacked bytes of an entry. Sizes beyond the caps are refused whatever the package
    // claims; a damaged entry is a general failure.
    std::string read(const std::string& name) {
        zip_uint64_t index = entries_.at(name);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > MAX_ENTRY_BYTES) {
            too_big(name);
        }
        zip_file_t* f = zip_fopen_index(za_, index, 0);
        if (!f) damaged(name, zip_error_strerror(zip_get_error(za_)));
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
        std::string out;
        // Room for the whole part as the package states it (a lie costs only untouched memory,
        // and growth takes over past it), and for the end marks the XML scanner adds.
        if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, MAX_ENTRY_BYTES)) + 8);
        char buf[65536];
        for (;;) {
            zip_int64_t got = zip_fread(f, buf, sizeof buf);
            if (got < 0) damaged(name, zip_error_strerror(zip_file_get_error(f)));
            if (got == 0) break;
            out.append(buf, static_cast<std::size_t>(got));
            if (out.size() > MAX_ENTRY_BYTES) too_big(name);
            if (unpacked_ + out.size() > MAX_UNPACKED_BYTES) {
                cannot_open("its parts unpack to more than 128 MiB, far beyond any register.");
            }
        }
        unpacked_ += out.size();
        return out;
    }

private:
    [[noreturn]] static void too_big(const std::string& name) {
        cannot_open("its part " + name + " unpacks to more than 64 MiB, far beyond any register.");
    }
    [[noreturn]] static void damaged(const std::string& name, const char* why) {
        throw common::ValueError("The part " + name + " of the workbook is damaged: " + why + ".");
    }

    zip_t* za_ = nullptr;
    std::unordered_map<std::string, zip_uint64_t> entries_;
    std::size_t unpacked_ = 0;
};

// How many '<' and '=' the text holds, eight bytes at a time.
std::size_t markup_count(std::string_view text) {
    constexpr std::uint64_t ONES = 0x0101010101010101ull, LOW7 = 0x7F7F7F7F7F7F7F7Full;
    auto equal_bytes = [](std::uint64_t w, unsigned char c) {
        const std::uint64_t x = w ^ (ONES * c);  // a zero byte where w holds c
        const std::uint64_t zero = ~(((x & LOW7) + LOW7) | x | LOW7) >> 7;  // 1 in each such byte
        return static_cast<std::size_t>((zero * ONES) >> 56);                // their sum
    };
    std::size_t n = 0, i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        n += equal_bytes(w, '<') + equal_bytes(w, '=');
    }
    for (; i < text.size(); ++i) n += (text[i] == '<') + (text[i] == '=');
    return n;
}

// The bytes of one XML part, refused before any reading when they hold more markup than any
// register (or, in another encoding, unpack beyond the entry limit).
XmlScanner open_part(Package& pkg, const std::string& name, std::size_t* tags = nullptr) {
    std::string text = pkg.read(name);
    const std::size_t markup = markup_count(text);
    if (tags) *tags = markup;
    if (markup > MAX_XML_MARKUP) cannot_open("its part " + name + " holds more markup than any register.");
    std::optional<std::string> utf8 = xml_as_utf8(std::move(text), MAX_ENTRY_BYTES);
    if (!utf8) cannot_open("its part " + name + " unpacks to more than 64 MiB, far beyond any register.");
    // Declarations stay with the scanner as deep as their elements nest.
    std::size_t declarations = 0;
    for (std::size_t at = utf8->find("xmlns"); at != std::string::npos; at = utf8->find("xmlns", at + 5)) {
        if (++declarations > MAX_XML_DECLARATIONS) cannot_open("its part " + name + " holds more markup than any register.");
    }
    return XmlScanner(std::move(*utf8));
}

// Reads one XML part, giving `handle` the events inside its document element (elements after it
// are read, not handed on). The whole part is read before anything else counts: XML that is not
// well-formed is a general failure, then a document type is refused, then what `handle` threw.
// `markup`, when given, learns how much markup the part holds before any event.
template <class Handle>
void scan_part(Package& pkg, const std::string& name, Handle&& handle, std::size_t* markup = nullptr) {
    XmlScanner x = open_part(pkg, name, markup);
    std::exception_ptr failed;
    bool inside = false, done = false;
    try {
        for (XmlScanner::Event e; (e = x.next()) != XmlScanner::DONE;) {
            if (e == XmlScanner::START && x.depth() == 1 && !done) inside = true;
            if (inside && !failed) {
                try {
                    handle(x, e);
                } catch (...) {
                    failed = std::current_exception();
                }
            }
            if (e == XmlScanner::END && x.depth() == 1 && inside) {
                inside = false;
                done = true;
            }
        }
    } catch (const XmlError& err) {
        throw common::ValueError("The part " + name + " of the workbook is not well-formed XML: " + err.what() + ".");
    }
    if (x.saw_doctype()) cannot_open("its part " + name + " declares a document type, which a workbook never does.");
    if (failed) std::rethrow_exception(failed);
}

// Follows which element's leading character data (before its first child element) is being
// read: only one at a time, as a child element ends it.
struct Lead {
    std::size_t depth = 0;  // 0: none
    void start() { depth = 0; }
    void end(std::size_t d) {
        if (d == depth) depth = 0;
    }
    bool takes(const XmlScanner& x) const { return depth != 0 && x.depth() == depth; }
};

// The shared strings: per item its text with whitespace removed at both ends (present when
// that is not empty), kept in the grid.
SharedPool read_shared_strings(Package& pkg, CellGrid& grid) {
    SharedPool out;
    const std::string name = "xl/sharedStrings.xml";
    if (!pkg.has(name)) return out;
    TextCut text;
    bool in_item = false;
    Lead lead;
    scan_part(pkg, name, [&](const XmlScanner& x, XmlScanner::Event e) {
        if (e == XmlScanner::START) {
            lead.start();
            if (x.depth() == 2) {
                in_item = x.is_main("si");
                if (in_item) text.clear();
            } else if (in_item && x.is_main("t")) {
                lead.depth = x.depth();
            }
        } else if (e == XmlScanner::TEXT) {
            if (lead.takes(x)) text.add(x.text());
        } else if (e == XmlScanner::END) {
            lead.end(x.depth());
            if (x.depth() == 2 && in_item) {
                in_item = false;
                std::string_view t = text.result();
                out.add(t, !t.empty());
            }
        }
    });
    out.seal(grid);
    return out;
}

struct Workbook {
    std::string sheet_name = "Sheet1";
    bool date1904 = false;
};

bool truthy(std::string_view v) { return v == "1" || v == "true"; }

// The first sheet's name and the date system; anything wrong with the part leaves the defaults.
Workbook read_workbook(Package& pkg) {
    Workbook wb;
    const std::string name = "xl/workbook.xml";
    if (!pkg.has(name)) return wb;
    try {
        bool named = false, in_sheets = false, taken = false;
        scan_part(pkg, name, [&](const XmlScanner& x, XmlScanner::Event e) {
            if (e == XmlScanner::START && x.depth() == 2) {
                in_sheets = false;
                if (x.is_main("workbookPr")) {
                    wb.date1904 = truthy(x.attribute("date1904"));
                } else if (!named && x.is_main("sheets")) {
                    named = in_sheets = true;
                }
            } else if (e == XmlScanner::START && x.depth() == 3 && in_sheets && !taken && x.is_main("sheet")) {
                taken = true;
                std::string_view sheet = x.attribute("name");
                if (!sheet.empty()) wb.sheet_name = sheet;
            }
        });
    } catch (const std::exception&) {
        // The name is a nicety: without it the sheet is still read.
        wb = Workbook{};
    }
    return wb;
}

// Whether each cell style shows dates; anything wrong with the part leaves every style a number.
std::vector<bool> read_date_styles(Package& pkg) {
    std::vector<bool> dated;
    const std::string name = "xl/styles.xml";
    if (!pkg.has(name)) return dated;
    try {
        std::unordered_map<long long, bool> custom;
        bool in_formats = false, in_xfs = false, xfs_seen = false;
        scan_part(pkg, name, [&](const XmlScanner& x, XmlScanner::Event e) {
            if (e != XmlScanner::START) return;
            if (x.depth() == 2) {
                in_formats = x.is_main("numFmts");
                in_xfs = !in_formats && !xfs_seen && x.is_main("cellXfs");
                xfs_seen = xfs_seen || in_xfs;
            } else if (x.depth() == 3 && in_formats && x.is_main("numFmt")) {
                auto id = common::parse_int(x.attribute("numFmtId"));
                if (id) custom[*id] = is_date_format_code(x.attribute("formatCode"));
            } else if (x.depth() == 3 && in_xfs && x.is_main("xf")) {
                auto id = common::parse_int(x.attribute("numFmtId")).value_or(0);
                auto it = custom.find(id);
                dated.push_back(it != custom.end() ? it->second
                                                   : id >= 0 && id < 200 && is_date_format_id(static_cast<int>(id)));
            }
        });
    } catch (const std::exception&) {
        dated.clear();
    }
    return dated;
}

// "A1" to (row, column); nothing for a reference that is not capitals then digits, or that lies
// beyond the largest sheet.
std::optional<std::pair<int, int>> parse_ref(std::string_view ref) {
    std::size_t letters = 0;
    while (letters < ref.size() && ref[letters] >= 'A' && ref[letters] <= 'Z') ++letters;
    if (letters == 0 || letters == ref.size()) return std::nullopt;
    long long row = 0;
    for (std::size_t i = letters; i < ref.size(); ++i) {
        if (ref[i] < '0' || ref[i] > '9') return std::nullopt;
        row = row * 10 + (ref[i] - '0');
        if (row > MAX_SHEET_ROW) return std::nullopt;
    }
    auto col = col_index(ref.substr(0, letters));
    if (!col) return std::nullopt;
    return std::pair<int, int>{static_cast<int>(row), *col};
}

// A whole number as the common reader reads it; plain digits are read here.
std::optional<long long> read_index(std::string_view v) {
    if (!v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long long n = 0;
        for (char c : v) n = n * 10 + (c - '0');
        return n;
    }
    return common::parse_int(v);
}

// A decimal as the common reader reads it; a plain decimal ([-]digits[.digits][e[+-]digits],
// which both read alike, correctly rounded) is read here.
std::optional<double> read_number(std::string_view v) {
    std::size_t i = 0;
    auto digits = [&] {
        std::size_t from = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
        return i > from;
    };
    if (i < v.size() && v[i] == '-') ++i;
    bool plain = digits();
    if (plain && i < v.size() && v[i] == '.') {
        ++i;
        plain = digits();
    }
    if (plain && i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        plain = digits();
    }
    if (plain && i == v.size()) {
        double x;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
        if (ec == std::errc() && end == v.data() + v.size()) return x;
    }
    return common::parse_float(v);
}

// The `c` element being read.
struct OpenCell {
    std::size_t depth = 0;  // 0: none
    int row = 0, col = 0;
    std::string_view type;
    std::string_view style;
    bool inline_string = false;
    bool v_seen = false;    // its first `v` child was found
    bool v_text = false;    // that `v` gave character data
    std::string_view v;     // the `v` text while in one piece
    std::string v_joined;   // or joined
    TextCut inline_text;

    void reset() {
        v_seen = v_text = false;
        v = {};
        v_joined.clear();
        inline_text.clear();
    }
};

}  // namespace

Sheet read_xlsx(const std::string& path) { return parse_xlsx(read_whole_file(path)); }

Sheet parse_xlsx(const std::string& data) {
    if (data.empty()) {
        // An empty file is no archive (libzip would take it for an empty one).
        zip_error_t err;
        zip_error_init_with_code(&err, ZIP_ER_NOZIP);
        std::string why = zip_error_strerror(&err);
        zip_error_fini(&err);
        cannot_open(why + ".");
    }
    Package pkg(data);

    std::vector<std::string> sheets;
    for (const std::string& name : pkg.names()) {
        if (name.size() >= 23 && name.compare(0, 19, "xl/worksheets/sheet") == 0 &&
            name.compare(name.size() - 4, 4, ".xml") == 0)
            sheets.push_back(name);
    }
    if (sheets.empty()) throw Sf1Error("That workbook has no sheets in it.");
    std::sort(sheets.begin(), sheets.end());

    Sheet out;
    Workbook wb = read_workbook(pkg);
    std::vector<bool> dated = read_date_styles(pkg);
    const SharedPool strings = read_shared_strings(pkg, out.grid);
    out.name = wb.sheet_name;

    // A cell inside a cell, which no workbook writes, is not read as a cell of its own (its
    // texts still count for the cell around it): each open cell would take every text inside it
    // again, the square of the nesting.
    OpenCell cell;
    Lead lead;
    enum { NONE, V, T } lead_kind = NONE;

    auto emit = [&](const OpenCell& c, bool shared, std::optional<std::string_view> kept, std::string_view own) {
        if (!shared) out.grid.set(c.row, c.col, own);
        else if (kept) out.grid.set_kept(c.row, c.col, *kept);
        else out.grid.set_present(c.row, c.col);
    };
    auto finish = [&](OpenCell& c) {
        if (c.inline_string) {
            std::string_view t = c.inline_text.result();
            if (!t.empty()) emit(c, false, std::nullopt, t);
            return;
        }
        if (!c.v_seen) return;
        std::string_view value = c.v_joined.empty() ? c.v : std::string_view(c.v_joined);
        if (value.empty()) return;
        if (c.type == "s") {
            auto index = read_index(value);
            if (!index || *index < 0 || static_cast<unsigned long long>(*index) >= strings.size()) return;
            const SharedPool::Item item = strings.get(static_cast<std::size_t>(*index));
            if (item.present) emit(c, true, item.kept ? std::optional(item.text) : std::nullopt, {});
            return;
        }
        std::string number;
        if (c.type.empty() || c.type == "n") {
            if (auto x = read_number(value); x && !std::isnan(*x)) {
                if (std::isinf(*x)) {
                    throw common::ValueError("A number in the worksheet is too large to read: " + common::quoted(value) + ".");
                }
                auto style = c.style.empty() ? std::optional<long long>(0) : read_index(c.style);
                long long s = style.value_or(0);
                bool is_date = s >= 0 && static_cast<unsigned long long>(s) < dated.size() && dated[static_cast<std::size_t>(s)];
                if (is_date && serial_date(*x, wb.date1904)) {
                    number = date_text(*x, wb.date1904);
                    value = number;
                } else if (*x == std::trunc(*x)) {
                    number = number_text(*x);
                    value = number;
                }
            }
        }
        if (value.size() <= MAX_CELL_CHARS) {
            std::string room;
            const std::string_view t = stripped(value, room);
            if (!t.empty()) emit(c, false, std::nullopt, t);
        } else {
            TextCut cut;
            cut.add(value);
            std::string_view t = cut.result();
            if (!t.empty()) emit(c, false, std::nullopt, t);
        }
    };

    std::size_t markup = 0;
    bool reserved = false;
    scan_part(pkg, sheets.front(), [&](const XmlScanner& x, XmlScanner::Event e) {
        if (!reserved) {
            // A cell takes at least four marks ("<c", "=", "<v", "</v", "</c" and the like).
            out.grid.reserve(markup / 4);
            reserved = true;
        }
        switch (e) {
            case XmlScanner::START: {
                lead.start();
                lead_kind = NONE;
                const std::size_t depth = x.depth();
                if (x.is_main("c")) {
                    if (cell.depth) break;
                    auto ref = parse_ref(x.attribute("r"));
                    if (ref) {
                        std::string_view type = x.attribute("t");
                        cell.reset();
                        cell.depth = depth;
                        cell.row = ref->first;
                        cell.col = ref->second;
                        cell.type = type;
                        cell.style = x.attribute("s");
                        cell.inline_string = type == "inlineStr";
                    }
                } else if (cell.depth && x.is_main("v") && depth == cell.depth + 1 && !cell.v_seen && !cell.inline_string) {
                    cell.v_seen = true;
                    lead.depth = depth;
                    lead_kind = V;
                } else if (cell.inline_string && x.is_main("t")) {
                    lead.depth = depth;
                    lead_kind = T;
                }
                break;
            }
            case XmlScanner::TEXT:
                if (!lead.takes(x)) break;
                if (lead_kind == V) {
                    if (!cell.v_text) {
                        cell.v = x.text();
                        cell.v_text = true;
                    } else {
                        if (cell.v_joined.empty()) cell.v_joined = cell.v;
                        cell.v_joined += x.text();
                    }
                } else {
                    cell.inline_text.add(x.text());
                }
                break;
            case XmlScanner::END:
                lead.end(x.depth());
                if (cell.depth == x.depth() && x.is_main("c")) {
                    finish(cell);
                    cell.depth = 0;
                }
                break;
            case XmlScanner::DONE:
                break;
        }
    }, &markup);
    refuse_lost_text(out.grid);
    return out;
}

}  // namespace rosterread::detail
