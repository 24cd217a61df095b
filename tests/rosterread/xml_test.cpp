// The XML scanner of the .xlsx reader against pugixml reading the same document into a tree: the
// same elements (names, attributes, the character data before each element's first child), the
// same document type, or the same fault. Hand-made documents for each rule, real workbook parts,
// then many mutations of them.
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <zip.h>

#include <random>

#include "common/text.hpp"
#include "rosterread/detail.hpp"
#include "tests/support/support.hpp"

namespace {

using rosterread::detail::XmlError;
using rosterread::detail::XmlScanner;

// One element as both readers give it, in document order.
struct Element {
    // Counted from 1 for a root element in both readers, so a child of the root has depth 2.
    std::size_t depth;
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string lead;  // the character data before its first child element
    bool operator==(const Element&) const = default;
};

// A faulty reading carries only the fault text: both readers leave elements empty and doctype
// false when they fail, so two readings can match on the fault alone.
struct Reading {
    std::string fault;  // the description of the fault, or ""
    std::vector<Element> elements;
    bool doctype = false;
    bool operator==(const Reading&) const = default;
};

// Lets gtest print a Reading when an EXPECT_EQ fails, with each element indented by its depth.
std::ostream& operator<<(std::ostream& os, const Reading& r) {
    os << "fault '" << r.fault << "' doctype " << r.doctype << "\n";
    for (const Element& e : r.elements) {
        os << std::string(e.depth, ' ') << e.name;
        for (const auto& [n, v] : e.attributes) os << " " << n << "='" << v << "'";
        os << " lead '" << e.lead << "'\n";
    }
    return os;
}

// The text is taken by value because load_buffer_inplace parses inside the buffer and writes into
// it. parse_ws_pcdata keeps whitespace-only text, so "<a> </a>" has the lead " ". parse_doctype
// keeps the doctype as a node.
Reading with_pugixml(std::string text) {
    Reading r;
    pugi::xml_document doc;
    pugi::xml_parse_result ok = doc.load_buffer_inplace(text.data(), text.size(),
                                                        pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype);
    if (!ok) {
        r.fault = ok.description();
        return r;
    }
    // Only top-level nodes are checked, since a document type declaration can stand only before
    // the root.
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype) r.doctype = true;
    // Every element, depth first, without recursion.
    std::vector<std::pair<pugi::xml_node, std::size_t>> stack;
    // Siblings go on the stack last to first, so popping yields them in document order.
    for (pugi::xml_node n = doc.last_child(); n; n = n.previous_sibling())
        if (n.type() == pugi::node_element) stack.push_back({n, 1});
    while (!stack.empty()) {
        auto [n, depth] = stack.back();
        stack.pop_back();
        Element e{depth, n.name(), {}, {}};
        for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) e.attributes.emplace_back(a.name(), a.value());
        // Lead text stops at the first element child, and text and CDATA pieces are joined. For
        // "<a>1<![CDATA[2]]>3<b/>4</a>" the lead of a is "123", and the "4" after b is dropped.
        for (pugi::xml_node c = n.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling())
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) e.lead += c.value();
        r.elements.push_back(std::move(e));
        // Children are pushed in reverse for the same reason as the roots, so each subtree is
        // emitted whole before its next sibling.
        for (pugi::xml_node c = n.last_child(); c; c = c.previous_sibling())
            if (c.type() == pugi::node_element) stack.push_back({c, depth + 1});
    }
    return r;
}

// Rebuilds the same Reading from the scanner's event stream, using a stack of open elements in
// place of a tree.
Reading with_scanner(std::string text) {
    Reading r;
    try {
        XmlScanner x(*rosterread::detail::xml_as_utf8(std::move(text), std::size_t(1) << 30));
        // Each entry indexes r.elements. Its partner flag in leading stays true until that
        // element's first child starts.
        std::vector<std::size_t> open;  // elements still taking lead text
        std::vector<bool> leading;
        for (XmlScanner::Event e; (e = x.next()) != XmlScanner::DONE;) {
            if (e == XmlScanner::START) {
                // A child's START closes its parent's lead, matching the tree walk, which stops at
                // the first element child.
                if (!leading.empty()) leading.back() = false;
                Element el{x.depth(), std::string(x.name()), {}, {}};
                for (const auto& a : x.attributes()) el.attributes.emplace_back(a.name, a.value);
                open.push_back(r.elements.size());
                leading.push_back(true);
                r.elements.push_back(std::move(el));
            } else if (e == XmlScanner::TEXT) {
                if (leading.back()) r.elements[open.back()].lead += x.text();
            } else if (e == XmlScanner::END) {
                open.pop_back();
                leading.pop_back();
            }
        }
        r.doctype = x.saw_doctype();
    } catch (const XmlError& err) {
        // Partial elements read before the fault are dropped, because pugixml returns none on
        // failure. The message is then compared verbatim, so the scanner's error text must equal
        // pugixml's description for the same document.
        r = Reading{};
        r.fault = err.what();
    }
    return r;
}

// The SpreadsheetML main namespace, used by the namespaced cases and by the mutation pieces.
const std::string MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// Documents for each rule of the grammar, well-formed or not.
const std::vector<std::string> CASES = {
    "",
    " ",
    "<",
    "<a",
    "<a>",
    "<a/>",
    "<a/",
    "<a></a>",
    "<a></a",
    "<a></b>",
    "<a></ab>",
    "<ab></a>",
    "<a></a >",
    "<a></a\n\t>",
    "<a></a x>",
    "</a>",
    "<a>x<",
    "<a>x<b",
    "<a><",
    "<a></a><",
    "<a></a>tail",
    "lead<a></a>",
    "<a></a><b/>",
    "<a><b><c/></b></a>",
    "<a>1<b>2</b>3</a>",
    "<a> </a>",
    "<a>\r\n\r x\ry\r\n</a>",
    "<a x='1' y=\"2\"/>",
    "<a x = '1'/>",
    "<a x='1'y='2'/>",
    "<a x='1'/ >",
    "<a x=1/>",
    "<a x/>",
    "<a x='1/>",
    "<a 1='x'/>",
    "<a x='1' x='2'/>",
    "<a x='a\tb\nc\r\nd\re'/>",
    "<a x='&#9;&#10;&#13;'/>",
    "<a x='<>&quot;&apos;'/>",
    "<a x=\"'\" y='\"'/>",
    "<a>&lt;&gt;&amp;&apos;&quot;</a>",
    "<a>&#65;&#x42;&#x63;&#X44;</a>",
    "<a>&#;&#x;&#12a;&#xZ;&unknown;&amp</a>",
    "<a>&am&amp;&lt&lt;&q&quot;&ap&apos;&g&gt;</a>",
    "<a>&#0;after</a>",
    "<a>x&#0;y<b/>z</a>",
    "<a x='1&#0;2'/>",
    "<a>&#4294967296;&#x100000041;</a>",
    "<a>&#xD800;&#x110000;&#xFFFFFFFF;&#128512;</a>",
    "<a>&#12345678901234567890;</a>",
    "<a><![CDATA[x]]></a>",
    "<a><![CDATA[<b>&amp;\r\n]]]></a>",
    "<a><![CDATA[x]]</a>",
    "<a><![CDATA[x",
    "<a><![CDAT[x]]></a>",
    "<a>1<![CDATA[2]]>3<b/>4</a>",
    "<![CDATA[x]]><a/>",
    "<a><!-- c --></a>",
    "<a>1<!--2-->3</a>",
    "<a><!-- c -></a>",
    "<a><!- c --></a>",
    "<a><!-->--></a>",
    "<a><!--",
    "<a><!-",
    "<a><!",
    "<a><!x></a>",
    "<?xml version='1.0'?><a/>",
    "<?xml version='1.0' encoding='UTF-8' standalone='yes'?>\n<a/>",
    "<?xml?><a/>",
    "<?xml <a/>",
    "<?1?><a/>",
    "<a><?pi x?></a>",
    "<a><?pi x</a>",
    "<a/><?",
    "<a/><?x",
    "<!DOCTYPE a><a/>",
    "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
    "<!DOCTYPE a [<!ELEMENT a (#PCDATA)><!-- > --><?x > ?>]><a/>",
    "<!DOCTYPE a [<![IGNORE[ <!DOCTYPE ]]> ]]>]><a/>",
    "<!DOCTYPE a [<!ENTITY e 'x>]><a/>",
    "<!DOCTYPE a [<b>]><a/>",
    "<!DOCTYPE a",
    "<a><!DOCTYPE b></a>",
    "<!DOCTYP a><a/>",
    "<!DOCTYPE>",
    "<!DOCTYPE a>",
    "\xEF\xBB\xBF<a>bom</a>",
    "\xEF\xBB\xBF",
    "<a>\xC3\xB1\xFF\xFE</a>",
    "<\xC3\xB1 \xC3\xA9='x'/>",
    "<a:b xmlns:a='u'/>",
    "<a>x\0y</a>",
    "<a>x</a>\0<b",
    "<a/\0>",
    "<a x='1'\0",
    std::string("<a>\0</a>", 8),
    std::string("<a></a\0>", 8),
    "<a>" + std::string(3000, ' ') + "<b/></a>",
    // Namespaces, as the workbook parts use them.
    "<worksheet xmlns='" + MAIN + "'><sheetData><row><c r='A1' t='s'><v>0</v></c></row></sheetData></worksheet>",
    "<x:worksheet xmlns:x='" + MAIN + "'><x:c r='B2'><x:v>7</x:v></x:c><c r='C2'><v>8</v></c></x:worksheet>",
    "<sst xmlns='" + MAIN + "'><si><r><t>Dela</t></r><r><t xml:space='preserve'> </t></r><r><t>Cruz</t></r></si></sst>",
};

// The same documents in the other encodings a part may use.
std::vector<std::string> encoded(const std::string& utf8) {
    // Each case becomes six byte strings: UTF-16LE, UTF-16BE and UTF-32LE, each with its byte
    // order mark; a Latin-1 document with an encoding declaration; UTF-16LE without a mark; and
    // UTF-16BE without a mark plus one stray byte that makes its length odd.
    std::u32string u = common::to_u32(utf8);
    std::string le16 = "\xFF\xFE", be16 = "\xFE\xFF", le32("\xFF\xFE\0\0", 4), latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?>";
    for (char32_t c : u) {
        auto unit16 = [&](std::uint16_t v) {
            le16 += static_cast<char>(v & 0xFF);
            le16 += static_cast<char>(v >> 8);
            be16 += static_cast<char>(v >> 8);
            be16 += static_cast<char>(v & 0xFF);
        };
        // Code points above the basic plane become a surrogate pair. For U+1F600, 0x1F600 -
        // 0x10000 = 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (c >= 0x10000) {
            unit16(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
            unit16(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            unit16(static_cast<std::uint16_t>(c));
        }
        for (int i = 0; i < 4; ++i) le32 += static_cast<char>((c >> (8 * i)) & 0xFF);
        // Characters beyond Latin-1 cannot be written in it and become '?'.
        latin1 += c < 0x100 ? static_cast<char>(c) : '?';
    }
    return {le16, be16, le32, latin1, le16.substr(2), be16.substr(2) + "\x01"};
}

TEST(XmlScanner, ReadsWhatTheTreeLibraryReads) {
    for (const std::string& doc : CASES) EXPECT_EQ(with_scanner(doc), with_pugixml(doc)) << testing::PrintToString(doc);
    // Re-encodes the shared-strings case and a document with multi-byte UTF-8, one of them above
    // the basic plane, so the surrogate and '?' paths run.
    for (const std::string& doc : {CASES.back(), std::string("<a x='\xC3\xA9'>\xC3\xB1 \xF0\x9F\x98\x80</a>")}) {
        for (const std::string& other : encoded(doc))
            EXPECT_EQ(with_scanner(other), with_pugixml(other)) << testing::PrintToString(other);
    }
}

// The XML parts of a workbook saved by LibreOffice or openpyxl.
std::vector<std::string> real_parts() {
    // Collects every entry whose name ends in ".xml" from both seed workbooks under ROSTER_SEEDS,
    // so ".rels" parts are not included.
    std::vector<std::string> parts;
    for (const char* seed : {"register-libreoffice.xlsx", "register-openpyxl.xlsx"}) {
        const std::string pkg = testsupport::read_bytes(std::string(ROSTER_SEEDS) + "/" + seed);
        zip_error_t err;
        zip_error_init(&err);
        // freep is 0, so libzip does not free pkg; pkg outlives the archive, which is discarded
        // before the next loop pass.
        zip_source_t* src = zip_source_buffer_create(pkg.data(), pkg.size(), 0, &err);
        zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
        for (zip_int64_t i = 0; za && i < zip_get_num_entries(za, 0); ++i) {
            zip_stat_t st;
            zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
            zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
            // Sized from the stat's uncompressed size so one zip_fread can fill it.
            std::string body(static_cast<std::size_t>(st.size), '\0');
            zip_fread(f, body.data(), st.size);
            zip_fclose(f);
            if (std::string_view(st.name).ends_with(".xml")) parts.push_back(std::move(body));
        }
        if (za) zip_discard(za);
        zip_error_fini(&err);
    }
    return parts;
}

TEST(XmlScanner, RealPartsReadAlike) {
    const std::vector<std::string> parts = real_parts();
    // A floor on the count, so a missing or unreadable seed cannot pass with nothing compared.
    ASSERT_GE(parts.size(), 10u);
    for (const std::string& part : parts) {
        Reading r = with_scanner(part);
        EXPECT_EQ(r, with_pugixml(part));
        // Beyond agreeing with pugixml, every real part must read without a fault.
        EXPECT_EQ(r.fault, "");
    }
}

TEST(XmlScanner, MutatedDocumentsReadAlike) {
    // Mutations of the cases, and of pieces of real parts, at random with a fixed seed: cut,
    // bytes changed, markup inserted, pieces removed.
    std::vector<std::string> pool = CASES;
    // Only the first 3000 bytes of each part are kept, which usually cuts through an open element
    // and leaves an unfinished document.
    for (const std::string& part : real_parts()) pool.push_back(part.substr(0, 3000));
    const std::vector<std::string> pieces = {"<", ">", "/", "</a>", "<a>", "<b x='1'>", "'", "\"", "=", "&", "&amp;",
                                             "&#", ";", "<!--", "-->", "<![CDATA[", "]]>", "<?", "?>", "<!DOCTYPE a>",
                                             " ", "\r", "\n", std::string(1, '\0'), "xmlns='" + MAIN + "'", ":"};
    // A fixed seed makes every round the same on each run, so a failing document can be
    // reproduced.
    std::mt19937_64 rng(20261214);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string doc = pool[pick(pool.size())];
        // One to three mutations per round; at ranges over 0..size, so insertion and cutting can
        // also happen at the very end.
        for (int k = 1 + static_cast<int>(pick(3)); k > 0; --k) {
            const std::size_t at = doc.empty() ? 0 : pick(doc.size() + 1);
            switch (pick(4)) {
                case 0: doc.insert(at, pieces[pick(pieces.size())]); break;
                // Overwrites one byte with the low 8 bits of a random draw, which can produce
                // invalid UTF-8 or a NUL.
                case 1: if (at < doc.size()) doc[at] = static_cast<char>(rng()); break;
                case 2: doc.resize(at); break;
                // erase clamps the count at the end, so removing up to 4 bytes near the tail is
                // well defined.
                default: if (at < doc.size()) doc.erase(at, 1 + pick(4)); break;
            }
        }
        // ASSERT stops at the first mismatch and prints the document, so later rounds do not build
        // on a broken state.
        ASSERT_EQ(with_scanner(doc), with_pugixml(doc)) << testing::PrintToString(doc);
        ++compared;
        // Mutants join the pool until it holds 400 documents, so later rounds can mutate earlier
        // mutants.
        if (pool.size() < 400) pool.push_back(doc);
    }
    EXPECT_EQ(compared, 20000);
}

}  // namespace
