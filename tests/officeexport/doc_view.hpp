/*
 * Parses the WordprocessingML the writer produces back into plain structs, so tests compare texts,
 * widths and formatting instead of markup. blocks takes a bare body fragment or a whole document
 * part and walks the body's direct children. It turns each paragraph and table into a Block
 * through read_paragraph and read_table, and tables then picks out just the tables. A table cell
 * is read by running read_paragraph on its first paragraph, so cells and paragraphs report
 * formatting the same way. Absent elements read back as empty strings or zero.
 */
#pragma once
// A reader of the WordprocessingML the document writer produces: the body as a list of
// paragraphs and tables, each table with its grid and its cells, for tests that look at what
// a document holds rather than at its markup.
#include <stdexcept>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace docview {

// One table cell: its own width, span and fill, plus the text and formatting of its first
// paragraph.
struct Cell {
    std::string text;
    bool has_run = false;
    long long width = 0;
    // Stays 1 when the cell has no gridSpan.
    int span = 1;
    std::string fill;
    bool bold = false;
    int size = 0;
    std::string align;
    std::string color;
};

struct Table {
    // Grid column widths in order; width is the table's declared total.
    std::vector<long long> grid;
    long long width = 0;
    // Counts rows marked as repeating header rows (tblHeader), wherever they sit.
    int header_rows = 0;
    std::vector<std::vector<Cell>> rows;

    // Texts of one row; at() throws for a row past the end.
    std::vector<std::string> texts(std::size_t row) const {
        std::vector<std::string> out;
        for (const Cell& c : rows.at(row)) out.push_back(c.text);
        return out;
    }
};

// Either a paragraph or a table; is_table says which fields apply.
struct Block {
    bool is_table = false;
    // A paragraph:
    std::string text;
    bool has_run = false;
    bool page_break = false;
    bool bold = false;
    int size = 0;
    long long before = 0, after = 0;
    std::string align, color;
    // A table:
    Table table;
};

// Alignment and spacing come from pPr. The text joins every run, while bold, size and color are
// those of the last text run. A run holding a break sets page_break and is skipped, so a
// break-only paragraph keeps has_run false.
inline void read_paragraph(const pugi::xml_node& p, Block& b) {
    pugi::xml_node ppr = p.child("w:pPr");
    b.align = ppr.child("w:jc").attribute("w:val").value();
    b.before = ppr.child("w:spacing").attribute("w:before").as_llong();
    b.after = ppr.child("w:spacing").attribute("w:after").as_llong();
    for (pugi::xml_node r : p.children("w:r")) {
        if (r.child("w:br")) {
            b.page_break = std::string(r.child("w:br").attribute("w:type").value()) == "page";
            continue;
        }
        b.has_run = true;
        pugi::xml_node rpr = r.child("w:rPr");
        b.bold = bool(rpr.child("w:b"));
        b.size = rpr.child("w:sz").attribute("w:val").as_int();
        b.color = rpr.child("w:color").attribute("w:val").value();
        b.text += r.child("w:t").text().get();
    }
}

inline Table read_table(const pugi::xml_node& t) {
    Table out;
    out.width = t.child("w:tblPr").child("w:tblW").attribute("w:w").as_llong();
    for (pugi::xml_node g : t.child("w:tblGrid").children("w:gridCol")) out.grid.push_back(g.attribute("w:w").as_llong());
    for (pugi::xml_node tr : t.children("w:tr")) {
        if (tr.child("w:trPr").child("w:tblHeader")) ++out.header_rows;
        std::vector<Cell> row;
        for (pugi::xml_node tc : tr.children("w:tc")) {
            Cell c;
            pugi::xml_node pr = tc.child("w:tcPr");
            c.width = pr.child("w:tcW").attribute("w:w").as_llong();
            c.span = pr.child("w:gridSpan") ? pr.child("w:gridSpan").attribute("w:val").as_int() : 1;
            c.fill = pr.child("w:shd").attribute("w:fill").value();
            Block para;
            // Only the cell's first paragraph is read.
            read_paragraph(tc.child("w:p"), para);
            c.text = para.text;
            c.has_run = para.has_run;
            c.bold = para.bold;
            c.size = para.size;
            c.align = para.align;
            c.color = para.color;
            row.push_back(std::move(c));
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

// The blocks of a body fragment, or of a whole document part.
inline std::vector<Block> blocks(const std::string& xml) {
    pugi::xml_document doc;
    // A fragment has no single root, so it is wrapped in <root> unless it starts with an XML
    // declaration. parse_ws_pcdata keeps whitespace-only text such as a " " cell.
    std::string text = xml.rfind("<?xml", 0) == 0 ? xml : "<root>" + xml + "</root>";
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata)) throw std::runtime_error("not well-formed XML");
    // A whole part is read from w:document/w:body, a fragment from the wrapper.
    pugi::xml_node body = doc.child("w:document") ? doc.child("w:document").child("w:body") : doc.child("root");
    std::vector<Block> out;
    for (pugi::xml_node n : body.children()) {
        Block b;
        if (std::string(n.name()) == "w:tbl") {
            b.is_table = true;
            b.table = read_table(n);
        } else if (std::string(n.name()) == "w:p") {
            read_paragraph(n, b);
        } else {
            continue;  // the section properties
        }
        out.push_back(std::move(b));
    }
    return out;
}

// Copies of the tables, in body order.
inline std::vector<Table> tables(const std::vector<Block>& bs) {
    std::vector<Table> out;
    for (const Block& b : bs)
        if (b.is_table) out.push_back(b.table);
    return out;
}

}  // namespace docview
