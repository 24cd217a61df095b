// The document writer: runs, paragraphs, table cells and tables as WordprocessingML text, the
// fitting of relative column widths to the page, and the .docx package around a body with its
// one A4 section.
#include <charconv>
#include <string>

#include "common/errors.hpp"
#include "officeexport/detail.hpp"

namespace officeexport::detail {

namespace {

constexpr std::string_view W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// The size is written as both sz and szCs, so complex-script text matches. xml:space="preserve"
// keeps leading and trailing blanks, such as the lone space of a blank signature name.
void append_run(std::string& out, std::string_view text, bool bold, bool italic, int size, std::string_view color) {
    out += "<w:r><w:rPr>";
    if (bold) out += "<w:b/>";
    if (italic) out += "<w:i/>";
    if (!color.empty()) {
        out += "<w:color w:val=\"";
        out += color;
        out += "\"/>";
    }
    out += "<w:sz w:val=\"";
    append_int(out, size);
    out += "\"/><w:szCs w:val=\"";
    append_int(out, size);
    out += "\"/></w:rPr><w:t xml:space=\"preserve\">";
    append_x(out, text);
    out += "</w:t></w:r>";
}

// The width is in twips (dxa). gridSpan is written only for spans over 1, and every cell is
// centred vertically.
void append_tc(std::string& out, const DocCell& cell, long long width) {
    out += "<w:tc><w:tcPr><w:tcW w:w=\"";
    append_int(out, width);
    out += "\" w:type=\"dxa\"/>";
    if (cell.span > 1) {
        out += "<w:gridSpan w:val=\"";
        append_int(out, cell.span);
        out += "\"/>";
    }
    if (!cell.fill.empty()) {
        out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"";
        out += cell.fill;
        out += "\"/>";
    }
    out += "<w:vAlign w:val=\"center\"/></w:tcPr>";
    append_p(out, cell.t, {.bold = cell.b, .italic = cell.i, .size = cell.sz, .align = cell.align, .color = cell.color});
    out += "</w:tc>";
}

// Sets document defaults of Calibri at 20 half-points (10 pt), no space after paragraphs and
// single line spacing (240). Every paragraph and run overrides these only where it says otherwise.
std::string styles_text() {
    std::string out;
    out += XML_DECL;
    out += "\n<w:styles xmlns:w=\"";
    out += W_NS;
    out += "\">\n<w:docDefaults>\n"
           "<w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/>"
           "<w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/></w:rPr></w:rPrDefault>\n"
           "<w:pPrDefault><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>\n"
           "</w:docDefaults>\n"
           "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
           "<w:qFormat/></w:style>\n"
           "</w:styles>";
    return out;
}

}  // namespace

const std::string DOCX_STYLES = styles_text();

// Null becomes empty text but still gets a run, as does any other non-text value. Only a text
// value that is empty leaves its paragraph without a run.
DocText DocText::of(const Json& value) {
    DocText t(value.is_null() ? std::string() : label_text(value));
    t.always_run = !value.is_string();
    return t;
}

std::string run(std::string_view text, bool bold, bool italic, int size, std::string_view color) {
    std::string out;
    append_run(out, text, bold, italic, size, color);
    return out;
}

void append_p(std::string& out, const DocText& text, const ParaStyle& s) {
    out += "<w:p>";
    // Spacing writes both before and after once either is non-zero. The pPr element is written
    // only when there is spacing or an alignment.
    const bool spacing = s.before != 0 || s.after != 0;
    if (spacing || !s.align.empty()) {
        out += "<w:pPr>";
        if (spacing) {
            out += "<w:spacing w:before=\"";
            append_int(out, s.before);
            out += "\" w:after=\"";
            append_int(out, s.after);
            out += "\"/>";
        }
        if (!s.align.empty()) {
            out += "<w:jc w:val=\"";
            out += s.align;
            out += "\"/>";
        }
        out += "</w:pPr>";
    }
    // The page break gets its own run ahead of the text, so the text starts on the new page.
    if (s.page_break) out += "<w:r><w:br w:type=\"page\"/></w:r>";
    if (!text.text.empty() || text.always_run) append_run(out, text.text, s.bold, s.italic, s.size, s.color);
    out += "</w:p>";
}

std::string p(const DocText& text, const ParaStyle& style) {
    std::string out;
    append_p(out, text, style);
    return out;
}

std::string tc(const DocCell& cell, long long width) {
    std::string out;
    append_tc(out, cell, width);
    return out;
}

// The table width is the sum of the grid. The layout is fixed, so Word keeps these widths rather
// than sizing columns to their content.
void append_tbl(std::string& out, const Grid& grid, const std::vector<DocRow>& rows, int header_rows) {
    long long total = 0;
    for (long long w : grid) total += w;
    out += "<w:tbl><w:tblPr><w:tblW w:w=\"";
    append_int(out, total);
    out += "\" w:type=\"dxa\"/><w:tblBorders>";
    for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
        out += "<w:";
        out += side;
        out += " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"9AA7B8\"/>";
    }
    out += "</w:tblBorders><w:tblLayout w:type=\"fixed\"/><w:tblCellMar><w:left w:w=\"60\" w:type=\"dxa\"/>"
           "<w:right w:w=\"60\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr><w:tblGrid>";
    for (long long w : grid) {
        out += "<w:gridCol w:w=\"";
        append_int(out, w);
        out += "\"/>";
    }
    out += "</w:tblGrid>";
    const std::size_t columns = grid.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        out += "<w:tr>";
        // Rows with an index below header_rows repeat at the top of each page; 0 or less marks
        // none.
        if (static_cast<long long>(r) < header_rows) out += "<w:trPr><w:tblHeader/></w:trPr>";
        std::size_t cursor = 0;
        for (const DocCell& cell : rows[r]) {
            // A span of 0 or less covers no columns: it gets the last column's width and does not
            // move the cursor. With grid {100, 200, 300} and two cells of span 2, the first is 300
            // wide, and the second is clipped to column 3, so it is 300 too.
            const std::size_t span = cell.span > 0 ? static_cast<std::size_t>(cell.span) : 0;
            long long width = 0;
            for (std::size_t c = cursor; c < cursor + span && c < columns; ++c) width += grid[c];
            if (width == 0) {
                // Past the end of the grid (or over zero-width columns): the last column's width.
                if (grid.empty()) throw common::ValueError("A table row has cells but the table has no columns.");
                width = grid.back();
            }
            append_tc(out, cell, width);
            cursor += span;
        }
        out += "</w:tr>";
    }
    out += "</w:tbl>";
}

std::string tbl(const Grid& grid, const std::vector<DocRow>& rows, int header_rows) {
    std::string out;
    append_tbl(out, grid, rows, header_rows);
    return out;
}

// Each width is truncated, and the shortfall goes to the last column so the sum is exactly
// `total`. For {1, 1, 1} into 1000, the scale is 333.33…, giving 333, 333 and 334.
Grid fit(const std::vector<double>& grid, long long total) {
    double sum = 0;
    for (double w : grid) sum += w;
    if (grid.empty() || sum == 0) throw common::ValueError("The column widths of a table add up to nothing.");
    const double scale = static_cast<double>(total) / sum;
    Grid out;
    out.reserve(grid.size());
    long long used = 0;
    for (double w : grid) {
        out.push_back(static_cast<long long>(w * scale));  // truncated toward zero
        used += out.back();
    }
    out.back() += total - used;
    return out;
}

// Copies the view into a string and hands it to docx_of.
std::string docx(std::string_view body, bool landscape) { return docx_of(std::string(body), landscape); }

std::string docx_of(std::string&& body, bool landscape) {
    std::string types;
    types += XML_DECL;
    types += "<Types xmlns=\"";
    types += TYPES_NS;
    types += "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Override PartName=\"/word/document.xml\" "
             "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
             "<Override PartName=\"/word/styles.xml\" "
             "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/></Types>";

    // Each relationships part holds a single relationship, rId1, to one target.
    auto relationships = [](std::string_view type, std::string_view target) {
        std::string out;
        out += XML_DECL;
        out += "<Relationships xmlns=\"";
        out += PKG_REL_NS;
        out += "\"><Relationship Id=\"rId1\" Type=\"";
        out += REL_NS;
        out += '/';
        out += type;
        out += "\" Target=\"";
        out += target;
        out += "\"/></Relationships>";
        return out;
    };

    // The document part is written around the body in its own buffer: a booklet's body runs to
    // megabytes, and a second copy of it would cost as much as writing it.
    std::string head;
    head += XML_DECL;
    head += "\n<w:document xmlns:w=\"";
    head += W_NS;
    head += "\"><w:body>";
    std::string document = std::move(body);
    document.reserve(document.size() + head.size() + 512);
    document.insert(0, head);
    // Landscape swaps page width and height and adds the orient attribute. The margin is 720 twips
    // on every side, and the header and footer sit at 360.
    document += "<w:sectPr><w:pgSz w:w=\"";
    append_int(document, landscape ? A4_H : A4_W);
    document += "\" w:h=\"";
    append_int(document, landscape ? A4_W : A4_H);
    document += landscape ? "\" w:orient=\"landscape\"/>" : "\"/>";
    document += "<w:pgMar w:top=\"";
    append_int(document, MARGIN);
    document += "\" w:right=\"";
    append_int(document, MARGIN);
    document += "\" w:bottom=\"";
    append_int(document, MARGIN);
    document += "\" w:left=\"";
    append_int(document, MARGIN);
    document += "\" w:header=\"360\" w:footer=\"360\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";

    // Parts go into the archive in this order, with the content types first.
    std::vector<Part> parts;
    parts.reserve(5);
    parts.push_back({"[Content_Types].xml", std::move(types)});
    parts.push_back({"_rels/.rels", relationships("officeDocument", "word/document.xml")});
    parts.push_back({"word/_rels/document.xml.rels", relationships("styles", "styles.xml")});
    parts.push_back({"word/styles.xml", DOCX_STYLES});
    parts.push_back({"word/document.xml", std::move(document)});
    return zip(parts);
}

}  // namespace officeexport::detail
