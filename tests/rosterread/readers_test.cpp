// The two readers on files: the seed registers of the fuzz driver (made by python3-xlwt,
// python3-openpyxl and LibreOffice) and small packages and workbooks made here byte by byte.
#include <gtest/gtest.h>

#include <gsf/gsf.h>
#include <zip.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "common/errors.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"
#include "tests/support/support.hpp"

namespace {

using namespace rosterread::detail;
using rosterread::Sf1Error;

std::string seed(const std::string& name) { return testsupport::read_bytes(std::string(ROSTER_SEEDS) + "/" + name); }

std::map<std::pair<int, int>, std::string> cells_of(const Sheet& s) {
    std::map<std::pair<int, int>, std::string> out;
    for (const auto& e : s.grid.entries()) out[{e.row, e.col}] = e.text;
    return out;
}

// The sentence of an Sf1Error, or "" when another error or none came.
template <class F>
std::string sentence(F&& f) {
    try {
        f();
    } catch (const Sf1Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

// ---------- .xlsx packages ----------

using Parts = std::vector<std::pair<std::string, std::string>>;

std::string zip_of(const Parts& parts) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    for (const auto& [name, body] : parts)
        zip_file_add(za, name.c_str(), zip_source_buffer(za, body.data(), body.size(), 0), ZIP_FL_OVERWRITE);
    zip_close(za);
    std::string out;
    zip_source_open(src);
    char buf[65536];
    for (zip_int64_t n; (n = zip_source_read(src, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

const std::string NS = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
std::string sheet_xml(const std::string& cells) { return "<worksheet" + NS + "><sheetData><row>" + cells + "</row></sheetData></worksheet>"; }
std::string workbook_xml(const std::string& name, bool date1904 = false) {
    return "<workbook" + NS + ">" + (date1904 ? "<workbookPr date1904=\"1\"/>" : "") + "<sheets><sheet name=\"" + name +
           "\" sheetId=\"1\"/></sheets></workbook>";
}

TEST(Xlsx, CellTexts) {
    std::string strings = "<sst" + NS + "><si><t>Juan</t></si><si><r><t>Dela</t></r><r><t xml:space=\"preserve\"> </t></r>"
                          "<r><t>Cruz</t></r></si></sst>";
    std::string cells =
        R"(<c r="A1" t="s"><v>1</v></c><c r="B1"><v>1.0E+2</v></c><c r="C1"><v>12345678901234567890</v></c>)"
        R"(<c r="D1"><v>abc</v></c><c r="E1" t="b"><v>1</v></c><c r="F1" t="e"><v>#DIV/0!</v></c>)"
        R"(<c r="G1" t="inlineStr"><is><t>  Juan  </t></is></c><c r="a2"><v>1</v></c><c><v>2</v></c>)"
        R"(<c r="H1"><v>1.5</v></c><c r="I1"><v>0.30000000000000004</v></c><c r="J1" t="s"><v>9</v></c>)"
        R"(<c r="K1" t="str"><v>formula text</v></c><c r="L1"><f>1+1</f></c><c r="A1" t="s"><v>0</v></c>)"
        R"(<c r="M1"><v>1.36900010001E+11</v></c><c r="N1" t="s"><v>-1</v></c><c r="O1"><v></v></c>)";
    Sheet s = parse_xlsx(zip_of({{"xl/workbook.xml", workbook_xml("Register")}, {"xl/sharedStrings.xml", strings},
                                 {"xl/worksheets/sheet1.xml", sheet_xml(cells)}}));
    EXPECT_EQ(s.name, "Register");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : s.grid.entries()) got.emplace_back(col_letter(e.col) + std::to_string(e.row), e.text);
    std::vector<std::pair<std::string, std::string>> want = {
        {"A1", "Juan"}, {"B1", "100"}, {"C1", "12345678901234567168"}, {"D1", "abc"}, {"E1", "1"},
        {"F1", "#DIV/0!"}, {"G1", "Juan"}, {"H1", "1.5"}, {"I1", "0.30000000000000004"}, {"K1", "formula text"},
        {"M1", "136900010001"}};
    EXPECT_EQ(got, want);  // A1 stored again keeps its first place
    EXPECT_EQ(cells_of(parse_xlsx(zip_of({{"xl/sharedStrings.xml", strings},
                                           {"xl/worksheets/sheet1.xml", sheet_xml(R"(<c r="A1" t="s"><v>1</v></c>)")}})))
                  .at({1, 0}),
              "Dela Cruz");
}

TEST(Xlsx, PartsAndNames) {
    // sheet10.xml sorts before sheet2.xml; the name is the first listed sheet's.
    Sheet s = parse_xlsx(zip_of({{"xl/workbook.xml", workbook_xml("First")},
                                 {"xl/worksheets/sheet2.xml", sheet_xml(R"(<c r="A1"><v>2</v></c>)")},
                                 {"xl/worksheets/sheet10.xml", sheet_xml(R"(<c r="A1"><v>10</v></c>)")}}));
    EXPECT_EQ(s.name, "First");
    EXPECT_EQ(cells_of(s).at({1, 0}), "10");
    EXPECT_EQ(cells_of(parse_xlsx(zip_of({{"xl/worksheets/sheet.xml", sheet_xml(R"(<c r="A1"><v>0</v></c>)")},
                                          {"xl/worksheets/sheet1.xml", sheet_xml(R"(<c r="A1"><v>1</v></c>)")}})))
                  .at({1, 0}),
              "0");
    // No workbook part, a broken one, no shared strings: still read.
    for (const std::string& wb : {std::string(), std::string("<workbook")}) {
        Parts parts = {{"xl/worksheets/sheet1.xml", sheet_xml(R"(<c r="A1" t="s"><v>0</v></c><c r="B1"><v>3</v></c>)")}};
        if (!wb.empty()) parts.push_back({"xl/workbook.xml", wb});
        Sheet t = parse_xlsx(zip_of(parts));
        EXPECT_EQ(t.name, "Sheet1");
        EXPECT_EQ(cells_of(t), (std::map<std::pair<int, int>, std::string>{{{1, 1}, "3"}}));
    }
    // The strict namespace is not the one the reader knows.
    Sheet strict = parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml",
                                       R"(<worksheet xmlns="http://purl.oclc.org/ooxml/spreadsheetml/main"><sheetData><row><c r="A1"><v>1</v></c></row></sheetData></worksheet>)"}}));
    EXPECT_EQ(strict.name, "Sheet1");
    EXPECT_TRUE(strict.grid.empty());
    // Prefixed elements count by their namespace, not their prefix.
    Sheet prefixed = parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml",
                                         R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData><x:row><x:c r="B2"><x:v>7</x:v></x:c><c r="C2"><v>8</v></c></x:row></x:sheetData></x:worksheet>)"}}));
    EXPECT_EQ(cells_of(prefixed), (std::map<std::pair<int, int>, std::string>{{{2, 1}, "7"}}));
    EXPECT_EQ(sentence([] { parse_xlsx(zip_of({{"xl/workbook.xml", workbook_xml("A")}})); }),
              "That workbook has no sheets in it.");
}

TEST(Xlsx, DateCells) {
    // Date formats by id and by code read as dates in the workbook's date system.
    std::string styles = "<styleSheet" + NS + R"(><numFmts count="1"><numFmt numFmtId="164" formatCode="m/d/yyyy"/></numFmts>)"
                         R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="2"/></cellXfs></styleSheet>)";
    std::string cells = R"(<c r="A1" s="1"><v>43531</v></c><c r="B1" s="2"><v>43531.75</v></c><c r="C1" s="3"><v>43531</v></c>)"
                        R"(<c r="D1" s="1"><v>0.5</v></c><c r="E1" s="9"><v>43531</v></c><c r="F1" s="2"><v>45</v></c>)";
    for (bool date1904 : {false, true}) {
        Sheet s = parse_xlsx(zip_of({{"xl/workbook.xml", workbook_xml("S", date1904)}, {"xl/styles.xml", styles},
                                     {"xl/worksheets/sheet1.xml", sheet_xml(cells)}}));
        auto c = cells_of(s);
        EXPECT_EQ(c.at({1, 0}), date1904 ? "2023-03-08" : "2019-03-07");
        EXPECT_EQ(c.at({1, 1}), date1904 ? "2023-03-08" : "2019-03-07");
        EXPECT_EQ(c.at({1, 2}), "43531");
        EXPECT_EQ(c.count({1, 3}), 0u);  // a time of day alone
        EXPECT_EQ(c.at({1, 4}), "43531");
        EXPECT_EQ(c.at({1, 5}), date1904 ? "1904-02-15" : "45");  // a serial the 1900 system cannot place
    }
}

TEST(Xlsx, Refusals) {
    const std::string good_sheet = sheet_xml(R"(<c r="A1"><v>1</v></c>)");
    EXPECT_EQ(sentence([] { parse_xlsx("not a zip at all"); }),
              "That file could not be opened as a spreadsheet: Not a zip archive.");
    EXPECT_EQ(sentence([&] { parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml", "<!DOCTYPE x [<!ENTITY a \"b\">]>" + good_sheet}})); }),
              "That file could not be opened as a spreadsheet: its part xl/worksheets/sheet1.xml declares a document "
              "type, which a workbook never does.");
    // A part that unpacks far beyond any register (a zip bomb) is refused before it is all read.
    std::string bomb = "<worksheet" + NS + "><sheetData>" + std::string(65u << 20, ' ') + "</sheetData></worksheet>";
    EXPECT_EQ(sentence([&] { parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml", bomb}})); }),
              "That file could not be opened as a spreadsheet: its part xl/worksheets/sheet1.xml unpacks to more than "
              "64 MiB, far beyond any register.");
    std::string markup = "<worksheet" + NS + ">";
    for (int i = 0; i < 4200000; ++i) markup += "<a>";
    EXPECT_EQ(sentence([&] { parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml", markup}})); }),
              "That file could not be opened as a spreadsheet: its part xl/worksheets/sheet1.xml holds more markup "
              "than any register.");
    // Damaged XML and an infinite number are general failures with their own text.
    EXPECT_EQ(sentence([] { parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml", "<worksheet><sheetData>"}})); }),
              "other: The part xl/worksheets/sheet1.xml of the workbook is not well-formed XML: Start-end tags mismatch.");
    EXPECT_EQ(sentence([] { parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml", sheet_xml(R"(<c r="A1"><v>1e400</v></c>)")}})); }),
              "other: A number in the worksheet is too large to read: '1e400'.");
    // Deep nesting is walked without recursion.
    std::string deep = "<worksheet" + NS + ">";
    for (int i = 0; i < 500000; ++i) deep += "<c>";
    deep += R"(<c r="C9"><v>5</v></c>)";
    for (int i = 0; i < 500000; ++i) deep += "</c>";
    deep += "</worksheet>";
    EXPECT_EQ(cells_of(parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml", deep}}))).at({9, 2}), "5");
    // References beyond the largest sheet give no entry.
    auto far = cells_of(parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml",
        sheet_xml(R"(<c r="XFE1"><v>1</v></c><c r="A1048577"><v>1</v></c><c r="A99999999999999999999"><v>1</v></c><c r="XFD1048576"><v>2</v></c>)")}})));
    EXPECT_TRUE(far.empty());  // the last one exists but lies beyond the rows the reading keeps
}

TEST(Xlsx, RowsBelowTheReadingCountOnlyAsPresent) {
    std::string strings = "<sst" + NS + "><si><t>Juan</t></si><si><t>  </t></si></sst>";
    Sheet s = parse_xlsx(zip_of({{"xl/sharedStrings.xml", strings},
                                 {"xl/worksheets/sheet1.xml", sheet_xml(R"(<c r="B2001" t="s"><v>0</v></c>)"
                                                                        R"(<c r="D3000" t="s"><v>1</v></c><c r="F2500"><v>4</v></c>)")}}));
    EXPECT_TRUE(s.grid.entries().empty());
    EXPECT_EQ(s.grid.columns(), (std::vector<int>{1, 5}));  // D3000's text is blank: no cell there
    EXPECT_EQ(s.grid.last_row(), 2500);
}

TEST(Xlsx, SeedRegisters) {
    auto py = cells_of(parse_xlsx(seed("register-openpyxl.xlsx")));
    EXPECT_EQ(py.at({7, 0}), "136900010001");
    EXPECT_EQ(py.at({7, 7}), "2019-01-01");  // a date cell
    EXPECT_EQ(py.at({8, 7}), "2/8/2019");    // a date typed as text
    auto lo = cells_of(parse_xlsx(seed("register-libreoffice.xlsx")));
    EXPECT_EQ(lo.at({62, 3}), "Mabini");  // formula results as stored
    EXPECT_EQ(lo.at({62, 4}), "#DIV/0!");
    EXPECT_EQ(lo.at({7, 9}), "5");
}

// ---------- .xls workbooks ----------

std::string ole_of(const std::string& stream, const char* name = "Workbook") {
    gsf_init();
    GsfOutput* mem = gsf_output_memory_new();
    GsfOutfile* ole = gsf_outfile_msole_new(mem);
    GsfOutput* child = gsf_outfile_new_child(ole, name, FALSE);
    gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
    gsf_output_close(child);
    g_object_unref(child);
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    std::string out(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem))),
                    static_cast<std::size_t>(gsf_output_size(mem)));
    g_object_unref(mem);
    return out;
}

std::string le(std::uint32_t v, int width) {
    std::string out;
    for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
    return out;
}
std::string f64(double d) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le(static_cast<std::uint32_t>(bits), 4) + le(static_cast<std::uint32_t>(bits >> 32), 4);
}
std::string rec(std::uint16_t type, const std::string& body) { return le(type, 2) + le(static_cast<std::uint32_t>(body.size()), 2) + body; }
std::string bof(std::uint16_t kind, std::uint16_t version = 0x0600) { return rec(0x0809, le(version, 2) + le(kind, 2) + std::string(12, '\0')); }
std::string cell(int row, int col, int xf) { return le(row, 2) + le(col, 2) + le(xf, 2); }

// A workbook: globals (with the given records) and one worksheet of the given cell records.
std::string workbook(const std::string& globals, const std::string& cells, const std::string& name = "SF1") {
    std::string sheet_name = le(static_cast<std::uint32_t>(name.size()), 1) + std::string(1, '\0') + name;
    std::string head = bof(0x0005) + globals;
    std::size_t offset = head.size() + 4 + 6 + sheet_name.size() + 4;  // BOUNDSHEET and EOF come first
    std::string g = head + rec(0x0085, le(static_cast<std::uint32_t>(offset), 4) + std::string(2, '\0') + sheet_name) + rec(0x000A, "");
    return g + bof(0x0010) + cells + rec(0x000A, "");
}

TEST(Xls, RecordsAndTexts) {
    // XF 0 General, XF 1 a built-in date, XF 2 a custom date format, XF 3 a custom number format.
    std::string globals = rec(0x041E, le(164, 2) + le(10, 2) + std::string(1, '\0') + "yyyy-mm-dd") +
                          rec(0x041E, le(165, 2) + le(4, 2) + std::string(1, '\0') + "0.00") +
                          rec(0x00E0, le(0, 2) + le(0, 2) + std::string(16, '\0')) +
                          rec(0x00E0, le(0, 2) + le(14, 2) + std::string(16, '\0')) +
                          rec(0x00E0, le(0, 2) + le(164, 2) + std::string(16, '\0')) +
                          rec(0x00E0, le(0, 2) + le(165, 2) + std::string(16, '\0'));
    // Shared strings: the second one goes on in a CONTINUE record and turns from one byte per
    // character to two there.
    std::string sst = rec(0x00FC, le(3, 4) + le(3, 4) + le(4, 2) + std::string(1, '\0') + "JUAN" + le(6, 2) +
                                      std::string(1, '\0') + "PE") +
                      rec(0x003C, std::string(1, '\x01') + std::string("\xD1\0A\0 \0X\0", 8)) +
                      rec(0x003C, le(0, 2) + std::string(1, '\0'));
    std::string cells =
        rec(0x00FD, cell(0, 0, 0) + le(0, 4)) + rec(0x00FD, cell(0, 1, 0) + le(1, 4)) +
        rec(0x00FD, cell(0, 2, 0) + le(2, 4)) + rec(0x00FD, cell(0, 3, 0) + le(99, 4)) +
        rec(0x0203, cell(1, 0, 0) + f64(136900010001.0)) + rec(0x0203, cell(1, 1, 1) + f64(45306)) +
        rec(0x0203, cell(1, 2, 2) + f64(45306.5)) + rec(0x0203, cell(1, 3, 3) + f64(12)) +
        rec(0x0203, cell(1, 4, 1) + f64(0.25)) + rec(0x0203, cell(1, 5, 1) + f64(45)) +
        rec(0x027E, cell(2, 0, 0) + le((1234u << 2) | 2u | 1u, 4)) +  // integer RK, divided by 100
        rec(0x00BD, le(2, 2) + le(1, 2) + le(0, 2) + le((7u << 2) | 2u, 4) + le(0, 2) + le((8u << 2) | 2u, 4) + le(2, 2)) +
        rec(0x0204, cell(3, 0, 0) + le(3, 2) + std::string(1, '\0') + "   ") +
        rec(0x0204, cell(3, 1, 0) + le(0, 2)) +
        rec(0x0204, cell(3, 2, 0) + le(2, 2) + std::string(1, '\x01') + std::string("\xC9\0X\0", 4)) +
        rec(0x0205, cell(4, 0, 0) + std::string("\x01\x00", 2)) + rec(0x0205, cell(4, 1, 0) + std::string("\x2A\x01", 2)) +
        rec(0x0006, cell(5, 0, 0) + std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0')) +
        rec(0x0207, le(6, 2) + std::string(1, '\0') + "Mabini") +
        rec(0x0006, cell(5, 1, 0) + std::string("\x02\x00\x07\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0')) +
        rec(0x0006, cell(5, 2, 0) + f64(6) + std::string(6, '\0')) +
        rec(0x0006, cell(5, 3, 0) + std::string("\x03\x00\x00\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0')) +
        rec(0x0006, cell(5, 4, 0) + std::string("\x00\x00\x00\x00\x00\x00\xFF\xFF", 8) + std::string(6, '\0')) +
        rec(0x0203, cell(5, 5, 0) + f64(9)) +  // the text result above never came
        bof(0x0020) + rec(0x0203, cell(6, 0, 0) + f64(1)) + rec(0x000A, "") +  // an embedded chart's own records
        rec(0x0203, cell(6, 1, 0) + f64(2)) + rec(0x0203, cell(2999, 4, 0) + f64(3)) +
        rec(0x0203, cell(0, 0, 0) + f64(1.5));  // the first cell again: new text, first place
    Sheet s = parse_xls(ole_of(workbook(globals + sst, cells)));
    EXPECT_EQ(s.name, "SF1");
    std::vector<std::string> got;
    for (const auto& e : s.grid.entries()) got.push_back(col_letter(e.col) + std::to_string(e.row) + "=" + std::string(e.text));
    std::vector<std::string> want = {"A1=1.5",  "B1=PE\u00d1A X", "A2=136900010001", "B2=2024-01-15", "C2=2024-01-15",
                                     "D2=12",   "E2=",            "F2=45.0",         "A3=12.34",      "B3=7",
                                     "C3=8",    "A4=",            "C4=\u00c9X",      "A5=1",          "B5=42",
                                     "A6=Mabini", "B6=7",         "C6=6",            "F6=9",          "B7=2"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.grid.columns(), (std::vector<int>{0, 1, 2, 3, 4, 5}));  // E3000 is kept as present only
    EXPECT_EQ(s.grid.last_row(), 3000);
}

TEST(Xls, Refusals) {
    const std::string open = "That file could not be opened as a spreadsheet: ";
    EXPECT_EQ(sentence([] { parse_xls("PK\x03\x04 not an OLE2 file"); }), open + "it is not an Excel workbook.");
    EXPECT_EQ(sentence([] { parse_xls(ole_of(workbook(rec(0x002F, std::string(6, '\0')), ""))); }),
              open + "it is protected with a password. Remove the password in Excel, save it and try again.");
    EXPECT_EQ(sentence([] { parse_xls(ole_of("x", "EncryptedPackage")); }),
              open + "it is protected with a password. Remove the password in Excel, save it and try again.");
    EXPECT_EQ(sentence([] { parse_xlsx(ole_of("x", "EncryptedPackage")); }),
              open + "it is protected with a password. Remove the password in Excel, save it and try again.");
    EXPECT_EQ(sentence([] { parse_xls(ole_of(bof(0x0005, 0x0500) + rec(0x000A, ""))); }),
              open + "it was saved by a version of Excel older than Excel 97. Save it as .xlsx in Excel and try again.");
    EXPECT_EQ(sentence([] { parse_xls(ole_of(bof(0x0005) + rec(0x000A, ""))); }), "That workbook has no sheets in it.");
    EXPECT_EQ(sentence([] { parse_xls(ole_of("x", "Other")); }), open + "it holds no Excel workbook.");
    // A directory whose root claims a sibling (libgsf would lose track of it) is refused first.
    std::string f = seed("register-xlwt.xls");
    std::size_t dir = (1 + (static_cast<unsigned char>(f[0x30]) | static_cast<unsigned char>(f[0x31]) << 8)) * 512;
    f.replace(dir + 0x48, 4, le(1, 4));
    EXPECT_EQ(sentence([&] { parse_xls(f); }), open + "its container is damaged.");
    // A header claiming 4096-byte sectors in a file shorter than two of them.
    std::string small = f.substr(0, 1024);
    small[0x1E] = 12;
    EXPECT_EQ(sentence([&] { parse_xls(small); }), open + "its container is damaged.");
    // Cut short anywhere: a sentence or a grid, never a crash.
    std::string whole = seed("register-libreoffice.xls");
    for (std::size_t n = 0; n < whole.size(); n += 97) sentence([&] { parse_xls(whole.substr(0, n)); });
}

TEST(Xls, SeedRegisters) {
    auto x = cells_of(parse_xls(seed("register-xlwt.xls")));
    auto x1904 = cells_of(parse_xls(seed("register-xlwt-1904.xls")));
    EXPECT_EQ(x, x1904);  // the same dates in either date system
    EXPECT_EQ(x.at({7, 0}), "136900010001");
    EXPECT_EQ(x.at({7, 7}), "2019-01-01");
    EXPECT_EQ(x.at({61, 14}), "");  // a time of day
    EXPECT_EQ(x.at({61, 13}), "");  // three spaces
    auto lo = cells_of(parse_xls(seed("register-libreoffice.xls")));
    EXPECT_EQ(lo.at({62, 3}), "Mabini");
    EXPECT_EQ(lo.at({62, 4}), "7");  // #DIV/0!
    EXPECT_EQ(lo.at({62, 5}), "1");
    EXPECT_EQ(lo.at({62, 8}), std::string(12000, 'x'));  // a text result over CONTINUE records
}

// ---------- empty files ----------

TEST(Load, EmptyFiles) {
    // An empty file is no workbook of any kind: the sentence for a file that cannot be opened.
    testsupport::TempDir dir;
    const std::string open = "That file could not be opened as a spreadsheet: ";
    const struct {
        const char* name;
        std::string sentence;
    } cases[] = {{"register.xlsx", open + "Not a zip archive."},
                 {"register.xlsm", open + "Not a zip archive."},
                 {"register.xls", open + "it is not an Excel workbook."}};
    for (const auto& c : cases) {
        testsupport::write_bytes(dir / c.name, "");
        EXPECT_EQ(sentence([&] { load((dir / c.name).string()); }), c.sentence) << c.name;
    }
    // An archive of no entries (nothing but its end record) is an archive: it just has no sheet.
    EXPECT_EQ(sentence([] { parse_xlsx(std::string("PK\x05\x06", 4) + std::string(18, '\0')); }),
              "That workbook has no sheets in it.");
}

// ---------- hostile files: bounded memory and time ----------

// What reading a file came to in a process of its own (rosterread_read_probe): its outcome (the
// learners read or the sentence), the peak memory the reading took beyond what the process had
// before, and the processor time taken.
struct Cost {
    std::string outcome;
    long peak_kib = -1;
    double seconds = -1;
};

Cost read_in_child(const std::string& path) {
    auto r = testsupport::run_command(std::string(READ_PROBE) + " " + testsupport::shell_quote(path));
    if (r.exit_code != 0 || r.out.empty()) {
        return {"the probe failed, status " + std::to_string(r.exit_code) + ": " + r.err};
    }
    common::Json j = common::parse_json(r.out);
    return {j["outcome"].get<std::string>(), j["peak_kib"].get<long>(), j["seconds"].get<double>()};
}

// The bound the reading keeps to for any file, and a generous one for the processor time it takes
// (the reading takes well under a second; a loaded machine still slows it). Gives the outcome.
std::string expect_bounded(const std::string& what, const std::string& path) {
    const std::size_t file_kib = std::filesystem::file_size(path) / 1024;
    const Cost c = read_in_child(path);
    std::cout << what << ": " << file_kib << " KiB file, " << c.outcome << ", peak memory +" << c.peak_kib / 1024
              << " MiB, " << c.seconds << " s of processor time\n";
    EXPECT_TRUE(c.outcome.rfind("learners ", 0) == 0 || c.outcome.rfind("sentence ", 0) == 0) << what << ": " << c.outcome;
    EXPECT_GE(c.peak_kib, 0) << what;
    EXPECT_LT(c.peak_kib, static_cast<long>(100 * 1024 + file_kib)) << what;
    EXPECT_LT(c.seconds, 5.0) << what;
    return c.outcome;
}

const std::string BEYOND_BUDGET =
    "sentence That file could not be opened as a spreadsheet: its cells hold more than 8 MiB of text, far beyond any register.";

TEST(Hostile, SharedStringReferencedEverywhere) {
    // A few kilobytes unpacking to one shared string of millions of characters, which the name,
    // father and mother columns of every learner row refer to.
    const std::string huge = std::string(4u << 20, 'A') + ", JUAN, " + std::string(1u << 20, 'B');
    auto register_to = [&](int last_row) {
        std::string cells;
        for (int row = 7; row <= last_row; ++row) {
            cells += "<row r=\"" + std::to_string(row) + "\">";
            for (const char* col : {"C", "AB", "AF"})
                cells += "<c r=\"" + std::string(col) + std::to_string(row) + "\" t=\"s\"><v>0</v></c>";
            cells += "</row>";
        }
        return zip_of({{"xl/sharedStrings.xml", "<sst" + NS + "><si><t>" + huge + "</t></si></sst>"},
                       {"xl/worksheets/sheet1.xml", "<worksheet" + NS + "><sheetData>" + cells + "</sheetData></worksheet>"}});
    };
    testsupport::TempDir dir;
    const auto path = dir / "register.xlsx";
    testsupport::write_bytes(path, register_to(2000));
    ASSERT_LT(std::filesystem::file_size(path), 64u << 10);
    // Every cut name kept would pass the grid's budget: refused, not read in part.
    EXPECT_EQ(expect_bounded("shared string", path.string()), BEYOND_BUDGET);
    // What is kept of each name is cut far beyond any real one.
    Sheet s = parse_xlsx(register_to(50));
    EXPECT_EQ(s.grid.find(7, 2)->size(), MAX_CELL_CHARS);
}

TEST(Hostile, MillionsOfTinySharedStrings) {
    // A hundred thousand short shared strings and more than a million empty ones: each costs a
    // few bytes, whatever the cells refer to.
    std::string strings = "<sst" + NS + ">";
    for (int i = 0; i < 100000; ++i) strings += "<si><t>LEARNER, N" + std::to_string(i) + "</t></si>";
    for (int i = 0; i < 1200000; ++i) strings += "<si/>";
    strings += "</sst>";
    std::string cells;
    for (int row = 7; row <= 2000; ++row) {
        const std::string r = std::to_string(row);
        cells += "<row r=\"" + r + "\"><c r=\"C" + r + "\" t=\"s\"><v>" + std::to_string(row * 50 - 1) +
                 "</v></c><c r=\"D" + r + "\" t=\"s\"><v>" + std::to_string(1200000 + row) + "</v></c></row>";
    }
    testsupport::TempDir dir;
    const auto path = dir / "register.xlsx";
    testsupport::write_bytes(path, zip_of({{"xl/sharedStrings.xml", strings},
                                           {"xl/worksheets/sheet1.xml",
                                            "<worksheet" + NS + "><sheetData>" + cells + "</sheetData></worksheet>"}}));
    expect_bounded("tiny shared strings", path.string());
    Sheet sheet = parse_xlsx(testsupport::read_bytes(path));
    EXPECT_EQ(sheet.grid.find(2000, 2), "LEARNER, N99999");
    EXPECT_FALSE(sheet.grid.find(2000, 3));  // an empty string, past those kept
}

TEST(Hostile, CellsInsideCells) {
    // No workbook nests cells, yet a few kilobytes can: each open cell taking every text inside it
    // again would cost the square of the nesting.
    auto repeat = [](std::string_view s, int n) {
        std::string out;
        out.reserve(s.size() * static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    const struct {
        const char* what;
        std::string cells;
    } cases[] = {
        {"1,300,000 nested cells", repeat(R"(<c r="C7">)", 1300000) + repeat("</c>", 1300000)},
        {"100,000 nested cells with an inline string",
         repeat(R"(<c r="C7" t="inlineStr"><is><t>DELA CRUZ, JUAN</t></is>)", 100000) + repeat("</c>", 100000)},
        {"a million texts in 100,000 nested cells",
         repeat(R"(<c r="C7" t="inlineStr">)", 100000) + "<is>" + repeat("<t>x</t>", 1000000) + "</is>" + repeat("</c>", 100000)},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / "register.xlsx";
        testsupport::write_bytes(path, zip_of({{"xl/worksheets/sheet1.xml", sheet_xml(c.cells)}}));
        ASSERT_LT(std::filesystem::file_size(path), 64u << 10) << c.what;
        expect_bounded(c.what, path.string());
    }
    // The outer cell is read, with the texts inside it; a cell inside it is not read as one.
    Sheet s = parse_xlsx(zip_of({{"xl/worksheets/sheet1.xml",
                                  sheet_xml(R"(<c r="A7" t="inlineStr"><is><t>DELA CRUZ</t></is><c r="B7"><v>5</v></c>)"
                                            R"(<c r="C7" t="inlineStr"><is><t>, JUAN</t></is></c></c><c r="D7"><v>6</v></c>)")}}));
    EXPECT_EQ(cells_of(s), (std::map<std::pair<int, int>, std::string>{{{7, 0}, "DELA CRUZ, JUAN"}, {{7, 3}, "6"}}));
}

TEST(Hostile, NamespacesDeclaredDeep) {
    // Every element of a deep nesting declares namespaces, which stay in scope as deep as it goes.
    std::string open;
    for (char p = 'a'; p <= 'k'; ++p) open += std::string(" xmlns:") + p + "=\"urn:" + p + "\"";
    std::string cells;
    for (int i = 0; i < 300000; ++i) cells += "<a" + open + ">";
    for (int i = 0; i < 300000; ++i) cells += "</a>";
    testsupport::TempDir dir;
    const auto path = dir / "register.xlsx";
    testsupport::write_bytes(path, zip_of({{"xl/worksheets/sheet1.xml", sheet_xml(R"(<c r="C7"><v>1</v></c>)" + cells)}}));
    ASSERT_LT(std::filesystem::file_size(path), 256u << 10);
    EXPECT_EQ(expect_bounded("namespaces declared deep", path.string()),
              "sentence That file could not be opened as a spreadsheet: its part xl/worksheets/sheet1.xml holds more "
              "markup than any register.");
}

// An SST record and its CONTINUE records holding `strings` (one byte per character), split where
// a record is full as Excel splits them: a string's characters go on in a CONTINUE record that
// starts with their option byte.
std::string sst_of(const std::vector<std::string>& strings) {
    constexpr std::size_t FULL = 8224;
    std::string out;
    std::uint16_t type = 0x00FC;
    std::string body = le(static_cast<std::uint32_t>(strings.size()), 4) + le(static_cast<std::uint32_t>(strings.size()), 4);
    auto next_record = [&](std::string start) {
        out += rec(type, body);
        type = 0x003C;
        body = std::move(start);
    };
    for (const std::string& text : strings) {
        if (body.size() + 4 > FULL) next_record("");
        body += le(static_cast<std::uint32_t>(text.size()), 2) + std::string(1, '\0');
        for (std::size_t pos = 0;;) {
            const std::size_t take = std::min(FULL - body.size(), text.size() - pos);
            body.append(text, pos, take);
            pos += take;
            if (pos == text.size()) break;
            next_record(std::string(1, '\0'));
        }
    }
    out += rec(type, body);
    return out;
}

TEST(Hostile, LongSharedStringsInEveryColumn) {
    // Twenty columns of learner rows, each cell referring to one of twenty strings of 60000
    // characters held in CONTINUE records.
    std::vector<std::string> strings;
    for (int i = 0; i < 20; ++i) strings.push_back(std::string(60000, static_cast<char>('A' + i)));
    auto register_to = [&](int end_row) {
        std::string cells;
        for (int row = 6; row < end_row; ++row)
            for (int col = 0; col < 20; ++col) cells += rec(0x00FD, cell(row, col, 0) + le(static_cast<std::uint32_t>(col), 4));
        return ole_of(workbook(sst_of(strings), cells));
    };
    testsupport::TempDir dir;
    const auto path = dir / "register.xls";
    testsupport::write_bytes(path, register_to(2000));
    EXPECT_EQ(expect_bounded("long .xls strings", path.string()), BEYOND_BUDGET);
    // The strings themselves arrive whole, then are cut like any cell's text.
    Sheet s = parse_xls(register_to(10));
    EXPECT_EQ(*s.grid.find(7, 2), std::string(MAX_CELL_CHARS, 'C'));
}

TEST(Load, ByExtension) {
    testsupport::TempDir dir;
    const std::string missing = "That file could not be opened as a spreadsheet: No such file or directory.";
    const std::string not_sheet = "That is not a spreadsheet. Choose the .xls or .xlsx register that LIS gave you.";
    for (const char* name : {"Register.XLSX", "register.xlsm", "register.Xls"})
        EXPECT_EQ(sentence([&] { load((dir / name).string()); }), missing) << name;
    for (const char* name : {"register.csv", "register.ods", "register", ".xls", "..xlsx"})
        EXPECT_EQ(sentence([&] { load((dir / name).string()); }), not_sheet) << name;
    // The content does not choose: a package named .xls goes to the legacy reader.
    testsupport::write_bytes(dir / "package.xls", seed("register-openpyxl.xlsx"));
    EXPECT_EQ(sentence([&] { load((dir / "package.xls").string()); }),
              "That file could not be opened as a spreadsheet: it is not an Excel workbook.");
    EXPECT_EQ(sentence([&] { load(dir.path().string() + "/.hidden.xlsx"); }), missing);
    std::filesystem::create_directory(dir / "folder.xlsx");
    EXPECT_EQ(sentence([&] { load((dir / "folder.xlsx").string()); }),
              "That file could not be opened as a spreadsheet: it is a folder.");
}

TEST(Read, TextPastTheBudgetIsRefusedWhole) {
    // Registers of 1,994 learners from python3-openpyxl and python3-xlwt: one whose long addresses
    // all fit, and three whose text passes the budget (each learner's own long address, one long
    // address in every row, title rows full of text). Read in part they would import part of the
    // class, or none of it.
    testsupport::TempDir dir;
    auto made = testsupport::run_command(std::string(testsupport::PYTHON) + " " +
                                         testsupport::shell_quote(std::string(ROSTER_TESTS) + "/make_wordy_register.py") +
                                         " " + testsupport::shell_quote(dir.path().string()));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (const char* ext : {".xlsx", ".xls"}) {
        common::Json r = rosterread::read((dir / ("within" + std::string(ext))).string());
        ASSERT_EQ(r["learners"].size(), 1994u) << ext;
        EXPECT_EQ(r["learners"][1993]["row"], 2000) << ext;
        EXPECT_EQ(r["learners"][1993]["lastName"], "Learner 1993") << ext;
        for (const char* kind : {"unique", "repeated", "head"}) {
            EXPECT_EQ(sentence([&] { rosterread::read((dir / (kind + std::string(ext))).string()); }),
                      "That file could not be opened as a spreadsheet: its cells hold more than 8 MiB of text, far "
                      "beyond any register.")
                << kind << ext;
        }
    }
}

TEST(Read, SeedRegistersEndToEnd) {
    testsupport::TempDir dir;
    for (const char* name : {"register-xlwt.xls", "register-openpyxl.xlsx", "register-libreoffice.xls"}) {
        testsupport::write_bytes(dir / name, seed(name));
        common::Json r = rosterread::read((dir / name).string());
        ASSERT_EQ(r["learners"].size(), 50u) << name;
        EXPECT_EQ(r["header"]["school"], "Mabini Elementary School");
        EXPECT_EQ(r["learners"][3]["firstName"], "Juan Jr.");
        EXPECT_EQ(r["learners"][1]["firstName"], "Jos\u00e9");
        EXPECT_EQ(r["learners"][0]["birthdate"], "2019-01-01") << name;
        EXPECT_EQ(r["learners"][49]["sex"], "Female");
    }
}

}  // namespace
