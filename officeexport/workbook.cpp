// The workbook writer: the in-memory worksheet, its SpreadsheetML text, and the .xlsx package
// around the sheets. Every text is written inline (no shared-strings table), so a sheet is
// written in one pass over its rows.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "officeexport/detail.hpp"

namespace officeexport::detail {

namespace {

constexpr std::string_view MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// The integer alternative is written as digits, the other through common::float_repr.
void append_number(std::string& out, const Number& n) {
    if (const long long* i = std::get_if<long long>(&n))
        append_int(out, *i);
    else
        out += common::float_repr(std::get<double>(n));
}

// Writes the letters of a 1-based column number in base 26 with no zero digit: 1 gives A and 26
// gives Z, while 27 decrements to 26, writes A, divides to 1, then writes A again for AA. Zero or
// less writes nothing. Letters fill the buffer from its end backwards.
void append_col(std::string& out, long long n) {
    char buf[16];
    char* p = buf + sizeof buf;
    while (n > 0) {
        --n;
        *--p = static_cast<char>('A' + n % 26);
        n /= 26;
    }
    out.append(p, buf + sizeof buf);
}

// Column letters by column number, built once per sheet for the columns its rows use.
class ColumnNames {
public:
    // Names are made on first use and kept, so a sheet's rows share one string per column. Index 0
    // names nothing; append_xml asks from 1.
    const std::string& operator[](std::size_t n) {
        while (names_.size() <= n) {
            std::string s;
            append_col(s, static_cast<long long>(names_.size()));
            names_.push_back(std::move(s));
        }
        return names_[n];
    }

private:
    std::vector<std::string> names_;
};

// Writes one cell with its reference and style number. The switch goes by the position of the
// value's alternative (empty, flag, 64-bit integer, double, text, then the wider integer), so that
// order in the value's variant must not change.
void append_cell(std::string& out, const Cell& cell, const std::string& column, std::string_view row) {
    auto open = [&](bool text) {
        out += "<c r=\"";
        out += column;
        out += row;
        out += "\" s=\"";
        append_int(out, cell.style);
        out += text ? "\" t=\"inlineStr\">" : "\">";
    };
    auto inline_text = [&](std::string_view text) {
        open(true);
        out += "<is><t xml:space=\"preserve\">";
        append_x(out, text);
        out += "</t></is></c>";
    };
    switch (cell.value.index()) {
        case 0:  // empty
            break;
        case 1:  // a flag is text: the tick, or empty text
            inline_text(std::get<bool>(cell.value) ? TICK : std::string_view());
            return;
        case 2:
            open(false);
            out += "<v>";
            append_int(out, std::get<long long>(cell.value));
            out += "</v></c>";
            return;
        case 3:
            open(false);
            out += "<v>";
            out += common::float_repr(std::get<double>(cell.value));
            out += "</v></c>";
            return;
        case 4: {
            const std::string& text = std::get<std::string>(cell.value);
            // Empty text is treated as an empty value and falls through to the bare styled cell.
            if (!text.empty()) {
                inline_text(text);
                return;
            }
            break;
        }
        default: {  // a whole number past the 64-bit range
            printdocs::detail::Exact whole;
            whole.i = std::get<__int128>(cell.value);
            open(false);
            out += "<v>";
            out += printdocs::detail::text_of(whole);
            out += "</v></c>";
            return;
        }
    }
    // An empty value: nothing in the plain style, else the styled empty cell.
    if (cell.style == S_PLAIN) return;
    out += "<c r=\"";
    out += column;
    out += row;
    out += "\" s=\"";
    append_int(out, cell.style);
    out += "\"/>";
}

}  // namespace

Cell Cell::flag(bool on, int s) {
    Cell c;
    c.value = on;
    c.style = s;
    return c;
}

// A styled cell with no value: append_cell writes it as a bare styled cell, or nothing at all in
// S_PLAIN.
Cell Cell::empty(int s) {
    Cell c;
    c.style = s;
    return c;
}

// Null leaves the value empty, flags and text are kept, every number goes through exact_of and the
// Exact overload, and arrays or records are stored as their text form.
Cell Cell::of(const Json& value, int s) {
    Cell c;
    c.style = s;
    switch (value.type()) {
        case Json::value_t::null: break;
        case Json::value_t::boolean: c.value = value.get<bool>(); break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:  // how the reader stores every non-negative integer
        case Json::value_t::number_float: return of(printdocs::detail::exact_of(value), s);
        case Json::value_t::string: c.value = value.get<std::string>(); break;
        default: c.value = common::text_form(value); break;
    }
    return c;
}

// Non-whole values become doubles; whole values within the 64-bit range become long long, and only
// larger ones keep the 128-bit integer, which append_cell writes through text_of.
Cell Cell::of(const printdocs::detail::Exact& n, int s) {
    Cell c;
    c.style = s;
    if (!n.whole)
        c.value = n.f;
    else if (n.i >= std::numeric_limits<long long>::min() && n.i <= std::numeric_limits<long long>::max())
        c.value = static_cast<long long>(n.i);
    else
        c.value = n.i;
    return c;
}

std::string col(long long n) {
    std::string out;
    append_col(out, n);
    return out;
}

// The sheet name is cut to 31 code points, the longest sheet name spreadsheet programs accept.
Sheet::Sheet(std::string_view sheet_name, std::vector<Number> column_widths, bool is_landscape)
    : name(common::cp_cut(sheet_name, 31)), widths(std::move(column_widths)), landscape(is_landscape) {}

// Returns the new row's 1-based number, the numbering that merge and the freeze pane use.
int Sheet::add(std::vector<Cell> cells, std::optional<Number> height) {
    rows.push_back(Row{std::move(cells), height});
    return static_cast<int>(rows.size());
}

int Sheet::blank(std::optional<Number> height) { return add({}, height); }

// Stores the range as text in A1 form, column then row: merge(3, 1, 3, 5) stores A3:E3.
void Sheet::merge(int r1, int c1, int r2, int c2) {
    std::string range = col(c1);
    append_int(range, r1);
    range += ':';
    append_col(range, c2);
    append_int(range, r2);
    merges.push_back(std::move(range));
}

// One text cell in the first column; with ncols above 1 it is merged across them, so ncols of 1 or
// less adds no merge.
int Sheet::banner(std::string text, int style, int ncols, std::optional<Number> height) {
    std::vector<Cell> cells;
    cells.emplace_back(std::move(text), style);
    int r = add(std::move(cells), height);
    if (ncols > 1) merge(r, 1, r, ncols);
    return r;
}

std::string Sheet::xml(bool selected) const {
    std::string out;
    append_xml(out, selected);
    return out;
}

void Sheet::append_xml(std::string& out, bool selected) const {
    // Reserve once, generously: growing a many-megabyte text copies it and touches new pages.
    std::size_t need = 1024 + widths.size() * 64 + rows.size() * 48 + merges.size() * 40;
    for (const Row& row : rows)
        for (const Cell& cell : row.cells) {
            const std::string* text = std::get_if<std::string>(&cell.value);
            // Text cells are estimated at their length plus a quarter for escaping, other cells at
            // a flat 48 bytes.
            need += text ? 72 + text->size() + text->size() / 4 : 48;
        }
    out.reserve(out.size() + need);

    out += XML_DECL;
    out += "\n<worksheet xmlns=\"";
    out += MAIN_NS;
    out += "\"><sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr><dimension ref=\"A1:";
    // The dimension uses the count of column widths, not the widest row, and is at least A1 for an
    // empty sheet.
    append_col(out, std::max<long long>(static_cast<long long>(widths.size()), 1));
    append_int(out, std::max<long long>(static_cast<long long>(rows.size()), 1));
    // Only the first sheet is selected: with several selected tabs a spreadsheet program opens
    // them grouped, and an edit on one lands on all of them.
    out += selected ? "\"/><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\" zoomScale=\"85\">"
                    : "\"/><sheetViews><sheetView workbookViewId=\"0\" zoomScale=\"85\">";
    // freeze holds the frozen row and column counts, and the scrolling pane starts one past each:
    // 5 rows and 2 columns give xSplit 2, ySplit 5 and top-left cell C6.
    if (freeze) {
        auto [fr, fc] = *freeze;
        std::string first = col(fc + 1);
        append_int(first, fr + 1);
        out += "<pane xSplit=\"";
        append_int(out, fc);
        out += "\" ySplit=\"";
        append_int(out, fr);
        out += "\" topLeftCell=\"" + first + "\" activePane=\"bottomRight\" state=\"frozen\"/>";
        out += "<selection pane=\"bottomRight\" activeCell=\"" + first + "\" sqref=\"" + first + "\"/>";
    }
    out += "</sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
    if (!widths.empty()) {
        out += "<cols>";
        long long i = 0;
        for (const Number& w : widths) {
            ++i;
            out += "<col min=\"";
            append_int(out, i);
            out += "\" max=\"";
            append_int(out, i);
            out += "\" width=\"";
            append_number(out, w);
            out += "\" customWidth=\"1\"/>";
        }
        out += "</cols>";
    }
    out += "<sheetData>";
    ColumnNames columns;
    char rbuf[16];
    long long r = 0;
    for (const Row& row : rows) {
        ++r;
        auto res = std::to_chars(rbuf, rbuf + sizeof rbuf, r);
        std::string_view rtext(rbuf, static_cast<std::size_t>(res.ptr - rbuf));
        // A height counts only when it is given and non-zero; a zero height writes no ht
        // attribute.
        bool tall = row.height && !(std::holds_alternative<long long>(*row.height)
                                        ? std::get<long long>(*row.height) == 0
                                        : std::get<double>(*row.height) == 0.0);
        // Only a row with no cells and no height is written self-closed; an empty row with a zero
        // height still gets an open and a close tag.
        if (row.cells.empty() && !row.height) {
            out += "<row r=\"";
            out += rtext;
            out += "\"/>";
            continue;
        }
        out += "<row r=\"";
        out += rtext;
        out += '"';
        if (tall) {
            out += " ht=\"";
            append_number(out, *row.height);
            out += "\" customHeight=\"1\"";
        }
        out += '>';
        std::size_t k = 0;
        // Cells are placed left to right from column A with no gaps, so the k-th cell of a row
        // always lands in column k.
        for (const Cell& cell : row.cells) append_cell(out, cell, columns[++k], rtext);
        out += "</row>";
    }
    out += "</sheetData>";
    if (!merges.empty()) {
        out += "<mergeCells count=\"";
        append_int(out, static_cast<long long>(merges.size()));
        out += "\">";
        for (const std::string& m : merges) {
            out += "<mergeCell ref=\"";
            out += m;
            out += "\"/>";
        }
        out += "</mergeCells>";
    }
    out += "<pageMargins left=\"0.3\" right=\"0.3\" top=\"0.4\" bottom=\"0.4\" header=\"0.2\" footer=\"0.2\"/>";
    // With fitToPage set in sheetPr, fitToWidth 1 and fitToHeight 0 print each sheet one page wide
    // and as many pages tall as needed.
    out += landscape ? "<pageSetup paperSize=\"9\" orientation=\"landscape\" fitToWidth=\"1\" fitToHeight=\"0\"/>"
                     : "<pageSetup paperSize=\"9\" orientation=\"portrait\" fitToWidth=\"1\" fitToHeight=\"0\"/>";
    out += "</worksheet>";
}

// Assembles the package: content types, root relationships, workbook, its relationships, styles,
// then one part per sheet. Sheet d, counted from 1, is worksheets/sheetd.xml with relationship
// rIdd and sheetId d, so these numbers must stay in step; zip packs the parts in this order.
std::string xlsx(const std::vector<Sheet>& sheets) {
    const std::size_t n = sheets.size();
    std::string types;
    types += XML_DECL;
    types += "<Types xmlns=\"";
    types += TYPES_NS;
    types += "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Override PartName=\"/xl/workbook.xml\" "
             "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    // Each worksheet part needs its own Override, since the xml Default gives only the generic
    // type.
    for (std::size_t d = 1; d <= n; ++d)
        types += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(d) +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    types += "<Override PartName=\"/xl/styles.xml\" "
             "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>";

    std::string rels;
    rels += XML_DECL;
    rels += "<Relationships xmlns=\"";
    rels += PKG_REL_NS;
    rels += "\"><Relationship Id=\"rId1\" Type=\"";
    rels += REL_NS;
    rels += "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";

    std::string book;
    book += XML_DECL;
    book += "<workbook xmlns=\"";
    book += MAIN_NS;
    book += "\" xmlns:r=\"";
    book += REL_NS;
    book += "\"><sheets>";
    for (std::size_t d = 1; d <= n; ++d) {
        book += "<sheet name=\"";
        // Sheet names are escaped, since cutting to 31 code points leaves any characters in them.
        append_x(book, sheets[d - 1].name);
        book += "\" sheetId=\"" + std::to_string(d) + "\" r:id=\"rId" + std::to_string(d) + "\"/>";
    }
    book += "</sheets></workbook>";

    std::string book_rels;
    book_rels += XML_DECL;
    book_rels += "<Relationships xmlns=\"";
    book_rels += PKG_REL_NS;
    book_rels += "\">";
    for (std::size_t d = 1; d <= n; ++d) {
        book_rels += "<Relationship Id=\"rId" + std::to_string(d) + "\" Type=\"";
        book_rels += REL_NS;
        book_rels += "/worksheet\" Target=\"worksheets/sheet" + std::to_string(d) + ".xml\"/>";
    }
    // The styles relationship takes id n+1, the first after the sheets, so it never collides with
    // a sheet's id.
    book_rels += "<Relationship Id=\"rId" + std::to_string(n + 1) + "\" Type=\"";
    book_rels += REL_NS;
    book_rels += "/styles\" Target=\"styles.xml\"/></Relationships>";

    std::vector<Part> parts;
    parts.reserve(5 + n);
    parts.push_back({"[Content_Types].xml", std::move(types)});
    parts.push_back({"_rels/.rels", std::move(rels)});
    parts.push_back({"xl/workbook.xml", std::move(book)});
    parts.push_back({"xl/_rels/workbook.xml.rels", std::move(book_rels)});
    parts.push_back({"xl/styles.xml", XLSX_STYLES});
    for (std::size_t d = 1; d <= n; ++d)
        parts.push_back({"xl/worksheets/sheet" + std::to_string(d) + ".xml", sheets[d - 1].xml(d == 1)});
    return zip(parts);
}

}  // namespace officeexport::detail
