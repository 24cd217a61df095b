// Rich text from a template, as headless Chromium reads the printed booklet and the previews:
// its markup stays inside its block, whatever closing tags it holds or leaves out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "sheetlayout/sheetlayout.hpp"
#include "tests/printdocs/chromium.hpp"
#include "tests/printdocs/fixture.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

// The page's own script that reads the DOM Chromium built and writes its verdict into the
// title. The HTML under test comes after it, parsed as part of the document (a stricter test
// than innerHTML, which cannot close anything above the element it fills).
const char* const CHECK_JS = R"js(
addEventListener('DOMContentLoaded', function () {
  var fails = [];
  var note = function (why) { if (fails.length < 8) fails.push(why); };
  var box = document.getElementById(@BOX@), item = document.getElementById('item');
  if (box.parentElement !== item) note('the container left its list item');
  if (document.getElementById('after').parentElement !== item) note('the text after the container moved');
  var holders = document.querySelectorAll('.holder');
  holders.forEach(function (h) { if (h !== box && h.parentElement !== box) note('a page holder left the container'); });
  var sheets = document.querySelectorAll('.sheet');
  if (sheets.length !== @EXPECTED@) note('sheets ' + sheets.length);
  sheets.forEach(function (s) { if (!s.parentElement.classList.contains('holder')) note('a sheet left its holder'); });
  document.querySelectorAll('.blk').forEach(function (b) {
    if (!b.parentElement.classList.contains('sheet')) note('block ' + b.dataset.id + ' left its sheet');
    if (getComputedStyle(b).position !== 'absolute') note('block ' + b.dataset.id + ' lost its stylesheet');
  });
  var marks = @MARKS@, seen = {};
  if (marks) document.querySelectorAll('i').forEach(function (i) {
    var b = i.closest('.blk'), id = b ? b.dataset.id : '';
    if (marks[id] !== i.textContent || i.parentElement.tagName !== 'B') note('italic text ' + i.textContent + ' in block ' + id);
    else seen[id] = (seen[id] || 0) + 1;
  });
  Object.keys(marks || {}).forEach(function (id) {
    var n = document.querySelectorAll('.blk[data-id="' + id + '"]').length;
    if ((seen[id] || 0) !== n) note('block ' + id + ' shows its bold italic text ' + (seen[id] || 0) + ' of ' + n + ' times');
  });
  document.querySelectorAll('.blk[data-id="stray"], .blk[data-id="item"]').forEach(function (b) {
    if (b.innerHTML !== @TEXTS@[b.dataset.id]) note('block ' + b.dataset.id + ' holds ' + b.innerHTML);
  });
  @EXTRA@
  document.title = fails.length ? 'FAIL ' + fails.join('; ') : 'PASS';
});
)js";

// The verdict of CHECK_JS on `box` (the element with id `box_id` that holds the pages) inside a
// list item, as a gallery of thumbnails might hold it. `marks`: block id to the one bold italic
// text it shows (null: italics are not looked at); `texts`: block id to its whole printed content.
// `extra`: more checks, run before the verdict is written.
std::string verdict(const std::string& box_id, const std::string& box, std::size_t sheets, const Json& marks,
                    const Json& texts, const std::string& extra = "") {
    std::string js = CHECK_JS;
    auto put = [&](const std::string& name, const std::string& value) { js.replace(js.find(name), name.size(), value); };
    put("@BOX@", Json(box_id).dump());
    put("@EXPECTED@", std::to_string(sheets));
    put("@MARKS@", marks.dump());
    put("@TEXTS@", texts.dump());
    put("@EXTRA@", extra);
    const std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>no verdict</title><script>" + js +
                             "</script></head><body><ul><li id=\"item\">" + box +
                             "<div id=\"after\">after</div></li></ul></body></html>";
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "doc.html", page);
    std::string dom = testsupport::run_command(chromium::flags(dir) + "--dump-dom " +
                                               testsupport::shell_quote("file://" + (dir / "doc.html").string()))
                          .out;
    const std::size_t open = dom.find("<title>"), close = dom.find("</title>");
    if (open == std::string::npos || close == std::string::npos) return "no DOM from Chromium";
    return dom.substr(open + 7, close - open - 7);
}

std::size_t count(const std::string& html, const std::string& what) {
    std::size_t n = 0;
    for (auto at = html.find(what); at != std::string::npos; at = html.find(what, at + 1)) ++n;
    return n;
}

struct Hostile {
    Json layout;
    Json marks;  // block id -> its bold italic text
    Json texts;  // block id -> what the block holds once printed
};

// The standard design with hostile rich text drawn before everything else on the cover, and
// hostile cell texts in a header line and a summary table cell; read from JSON text, as the
// page sends a layout.
Hostile hostile_template() {
    Json layout = default_layout();
    Json& cover = layout["sheets"][0]["blocks"];
    const Json added = common::parse_json(R"([
        {"id": "stray", "type": "text", "x": 20, "y": 150, "w": 80, "h": 10, "rich": "</div></div></div></div>"},
        {"id": "bi", "type": "text", "x": 20, "y": 162, "w": 80, "h": 10, "rich": "<b><i>bold italic"},
        {"id": "item", "type": "text", "x": 20, "y": 174, "w": 80, "h": 10, "rich": "<li>listed"}])");
    cover.insert(cover.begin(), added.begin(), added.end());
    Json& head = cover[added.size()];
    head["cells"] = common::parse_json(R"({"hdr:school": "</span></div></div></div><b><i>cell italic"})");
    Json marks = {{"bi", "bold italic"}, {head["id"].get<std::string>(), "cell italic"}};
    for (Json& b : layout["sheets"][1]["blocks"])
        if (b["type"] == "summaryTable") {
            b["cells"] = common::parse_json(R"({"sum:head/bosy": {"text": "</div></div></div><b><i>table italic"}})");
            marks[b["id"].get<std::string>()] = "table italic";
        }
    return {common::parse_json(common::dump_json(layout)), marks, {{"stray", ""}, {"item", "listed"}}};
}

}  // namespace

TEST(RichTextPrint, HostileRichTextStaysInItsBlockInTheBookletAndEveryPreview) {
    const Hostile h = hostile_template();
    ASSERT_EQ(h.marks.size(), 3u);
    Json payload = printfixture::payload(2, {3, 2}, 2);

    const std::string booklet = build_booklet(payload, h.layout);
    const std::size_t printed = count(booklet, "<div class=\"sheet\">");
    ASSERT_GT(printed, 2u);
    EXPECT_EQ(verdict("printContainer", "<div id=\"printContainer\" class=\"holder\">" + booklet + "</div>", printed,
                      h.marks, h.texts),
              "PASS")
        << "booklet";

    const Json canvas = build_preview(h.layout, "cover");
    ASSERT_EQ(canvas["role"], "cover");
    EXPECT_EQ(verdict("dzPaper", "<div id=\"dzPaper\" class=\"holder\">" + canvas["html"].get<std::string>() + "</div>", 1,
                      h.marks, h.texts),
              "PASS")
        << "designer canvas";

    const Json overview = preview_sheets(h.layout);
    std::string box = "<div id=\"dzWrap\">" + overview["style"].get<std::string>();
    for (const Json& page : overview["pages"]) box += "<div class=\"holder\">" + page["html"].get<std::string>() + "</div>";
    EXPECT_EQ(verdict("dzWrap", box + "</div>", overview["pages"].size(), h.marks, h.texts), "PASS")
        << "designer sheet previews";

    const Json gallery = preview_pages(h.layout, nullptr, ".tpl-page");
    ASSERT_EQ(gallery["pages"].size(), 2u);
    box = "<div id=\"gallery\">" + gallery["style"].get<std::string>();
    for (const Json& page : gallery["pages"])
        box += "<div class=\"tpl-page " + gallery["cls"].get<std::string>() + " holder\">" +
               page["html"].get<std::string>() + "</div>";
    EXPECT_EQ(verdict("gallery", box + "</div>", 2, h.marks, h.texts), "PASS") << "gallery preview";
}

TEST(RichTextPrint, RandomMarkupStaysInItsBlock) {
    // Texts made of the kept elements' tags, opened and closed in any order and any case, each
    // printed in its own block of one sheet; an end mark after each must land in its block
    // with nothing wrapped around it.
    const char* pieces[] = {"<b>", "</b>", "<i>", "</i>", "<strong>", "</em>", "<u>", "<s>", "</s>", "<span>",
                            "</span>", "<div>", "</div>", "</DIV>", "<p>", "</p>", "<ul>", "</ul>", "<ol>", "</ol>",
                            "<li>", "</li>", "<LI>", "<sub>", "</sup>", "<br>", "</br>", "<br/>",
                            "<p style=\"color:red\">", "t", "t", " ", "&lt;/div&gt;"};
    std::mt19937 rng(4242);
    const int blocks = 400;
    std::string sheet = "<div class=\"sheet\">";
    for (int n = 0; n < blocks; ++n) {
        std::string rich;
        for (int k = 1 + static_cast<int>(rng() % 12); k > 0; --k) rich += pieces[rng() % std::size(pieces)];
        sheet += "<div class=\"blk\" data-id=\"r" + std::to_string(n) + "\">" + detail::printed_rich(rich) +
                 "<span class=\"end\">M</span></div>";
    }
    sheet += "</div>";
    // One more check: the end mark of every block.
    const std::string ends = R"js(
  var ends = document.querySelectorAll('.end');
  if (ends.length !== )js" + std::to_string(blocks) + R"js() note('end marks ' + ends.length);
  ends.forEach(function (e) {
    if (!e.parentElement.classList.contains('blk') || e.innerHTML !== 'M' || e.parentElement.lastChild !== e)
      note('the end mark of a block sits in ' + e.parentElement.tagName + ' and holds ' + e.innerHTML);
  });)js";
    EXPECT_EQ(verdict("box", "<div id=\"box\" class=\"holder\"><style>.blk{position:absolute}</style>" + sheet + "</div>",
                      1, nullptr, Json::object(), ends),
              "PASS");
}

namespace {

// ---- Rich text in anchored lines, text blocks and table cells ----

// The printed-text balancing as it was before it followed a paragraph closed by a block, list or
// list item: the reference for texts it printed right.
bool tag_name_char(char c) {
    return c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string close_rich_before(std::string_view html) {
    static const std::set<std::string, std::less<>> VOID = {"area", "base", "br",   "col",   "embed",  "hr",    "img",
                                                            "input", "link", "meta", "param", "source", "track", "wbr"};
    std::vector<std::string> open;  // innermost last
    std::map<std::string, std::size_t, std::less<>> opened;  // how many of each name are open
    std::vector<std::size_t> lists;                           // places of the open li, ul and ol
    std::string out;
    std::size_t copied = 0;
    auto write_to = [&](std::size_t end) {
        out.append(html, copied, end - copied);
        copied = end;
    };
    auto listing = [](std::string_view name) { return name == "li" || name == "ul" || name == "ol"; };
    auto push = [&](std::string name) {
        ++opened[name];
        if (listing(name)) lists.push_back(open.size());
        open.push_back(std::move(name));
    };
    auto pop = [&] {
        --opened[open.back()];
        if (listing(open.back())) lists.pop_back();
        open.pop_back();
    };
    auto is_open = [&](std::string_view name) {
        auto it = opened.find(name);
        return it != opened.end() && it->second > 0;
    };
    auto close_down_to = [&](std::size_t depth) {
        while (open.size() > depth) {
            out += "</";
            out += open.back();
            out += '>';
            pop();
        }
    };
    for (std::size_t lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
        std::size_t i = lt + 1;
        const bool closing = i < html.size() && html[i] == '/';
        if (closing) ++i;
        if (i >= html.size() || !((html[i] | 0x20) >= 'a' && (html[i] | 0x20) <= 'z')) continue;
        std::size_t n = i;
        while (n < html.size() && tag_name_char(html[n])) ++n;
        const std::size_t gt = html.find('>', n);
        if (gt == std::string_view::npos) break;
        const std::string name = lower(html.substr(i, n - i));
        if (VOID.count(name)) {
            lt = gt;
            continue;
        }
        write_to(lt);
        if (closing) {
            if (!is_open(name)) {
                copied = gt + 1;  // closes nothing in the text: dropped
            } else {
                auto it = std::find(open.rbegin(), open.rend(), name);
                close_down_to(static_cast<std::size_t>(open.rend() - it));
                write_to(gt + 1);
                pop();
            }
        } else if (name == "li") {
            if (lists.empty()) {
                copied = gt + 1;  // a list item outside any list would look for one outside the text
            } else {
                if (open[lists.back()] == "li") close_down_to(lists.back());
                write_to(gt + 1);
                push(name);
            }
        } else {
            push(name);
        }
        lt = gt;
    }
    write_to(html.size());
    close_down_to(0);
    return out;
}

// Where a text is printed: a block type and the anchors its overrides name (none: the text is
// a text block's own rich text). hdr:sy and sum:std/lbl are left as they are, to show that
// nothing of the texts reached them.
struct Place {
    const char* type;
    std::vector<const char*> anchors;
};
const Place PLACES[] = {
    {"depedHeader",
     {"hdr:school", "hdr:republic", "hdr:deped", "hdr:region", "hdr:division", "hdr:district", "hdr:address"}},
    {"coverTitle", {"cov:title"}},
    {"text", {nullptr}},
    {"summaryTable", {"sum:date/lbl", "sum:head/corner", "sum:age/lbl", "sum:domhead/lbl", "sum:sum/lbl"}},
};

// The standard design with every text printed in each place, each ending in its own mark
// "@@k@@"; read from JSON text, as the page sends a layout. `want` gets mark -> [block id,
// anchor]. New blocks go onto the cover and the profile sheet, which print once a pupil.
Json texts_everywhere(const std::vector<std::string>& texts, Json& want) {
    Json layout = default_layout();
    std::size_t mark = 0, made = 0;
    for (const Place& place : PLACES) {
        std::size_t used = place.anchors.size();
        for (const std::string& text : texts) {
            if (used == place.anchors.size()) {
                Json& blocks = layout["sheets"][made++ % 2]["blocks"];
                blocks.push_back({{"id", "t" + std::to_string(made)}, {"type", place.type}, {"x", 10}, {"y", 10},
                                  {"w", 120}, {"h", 30}});
                used = 0;
            }
            Json& b = layout["sheets"][(made - 1) % 2]["blocks"].back();
            const std::string marked = text + "@@" + std::to_string(mark) + "@@";
            const char* anchor = place.anchors[used++];
            if (anchor) b["cells"][anchor] = marked;
            else b["rich"] = marked;
            want[std::to_string(mark++)] = {b["id"], anchor ? anchor : ""};
        }
    }
    return common::parse_json(common::dump_json(layout));
}

// The DOM check of texts_everywhere: every mark shows `times` times, each inside its block and
// its line or cell; lines and cells stay where they were, and the lines left alone hold their
// own text only.
std::string in_their_lines(const Json& want, std::size_t times) {
    std::string js = R"js(
  var want = @WANT@, found = {};
  var walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (var t = walk.nextNode(); t; t = walk.nextNode()) {
    var re = /@@(\d+)@@/g, m;
    while ((m = re.exec(t.data))) {
      var k = m[1], w = want[k], el = t.parentElement, blk = el.closest('.blk');
      found[k] = (found[k] || 0) + 1;
      if (!w || !blk || blk.dataset.id !== w[0]) { note('text ' + k + ' is outside its block'); continue; }
      var line = el.closest('[data-a]');
      if (w[1] && (!line || line.getAttribute('data-a') !== w[1] || !blk.contains(line)))
        note('text ' + k + ' is outside its line ' + w[1] + ': in ' + el.outerHTML.slice(0, 80));
    }
  }
  Object.keys(want).forEach(function (k) { if ((found[k] || 0) !== @TIMES@) note('text ' + k + ' shows ' + (found[k] || 0) + ' times'); });
  document.querySelectorAll('.dep-head').forEach(function (h) {
    h.childNodes.forEach(function (c) {
      if (!(c.nodeName === 'BR' || (c.nodeName === 'SPAN' && c.hasAttribute('data-a'))))
        note('a header holds ' + (c.outerHTML || c.data).slice(0, 80));
    });
    if (!h.parentElement.classList.contains('blk')) note('a header left its block');
  });
  document.querySelectorAll('.cover-title').forEach(function (d) {
    if (d.parentElement.children.length !== 1 || !d.parentElement.classList.contains('blk'))
      note('a title line is not alone in its block');
  });
  document.querySelectorAll('td[data-a], th[data-a]').forEach(function (c) {
    if (c.parentElement.tagName !== 'TR') note('a cell left its row');
  });
  document.querySelectorAll('[data-a="hdr:sy"], [data-a="sum:std/lbl"]').forEach(function (c) {
    if (c.children.length) note(c.getAttribute('data-a') + ' holds ' + c.innerHTML.slice(0, 80));
  });)js";
    auto put = [&](const std::string& name, const std::string& value) { js.replace(js.find(name), name.size(), value); };
    put("@WANT@", want.dump());
    put("@TIMES@", std::to_string(times));
    return js;
}

// Overrides whose paragraph a browser closes by itself where a block, list or list item starts,
// so that a closing tag of an element inside the paragraph would close the line around it.
const char* const ESCAPING[] = {
    "<p><span><p>x</p></span>ESCAPED",
    "<P><SPAN><P>x</P></SPAN>ESCAPED",
    "<p style=\"color:red\"><span style=\"font-weight:bold\"><p>x</p></span>ESCAPED",
    "<p><span><div>x</div></span>ESCAPED",
    "<p><span><ul><li>x</li></ul></span>ESCAPED",
    "<p><span><ol><li>x<li>y</ol></span>ESCAPED",
    "<p><span><dl><dt>x<dd>y</dl></span>ESCAPED",
    "<p><span><span><p>x</p></span></span>ESCAPED",
    "<p><span>a<p>b<span><p>c</p></span></span>ESCAPED",
    "<p><b><span><i><p>x</i></span></b>ESCAPED",
    "<p><u><span><s><div>x</div></s></span></u>ESCAPED",
    "<p><font color=\"red\"><span><p>x</p></span></font>ESCAPED",
    "<p><em><strong><sub><span><ul><li>x</ul></span></sub></strong></em>ESCAPED",
    "<p><sup><span><h1>x</h1><p>y</span></sup>ESCAPED",
    "<p><span><p>x</p></span></span></span></div>ESCAPED",
    "<ul><li><p><span><ol><li>x</ol></span></li></ul>ESCAPED",
};

}  // namespace

TEST(RichTextPrint, ParagraphsABrowserClosesKeepTheirTextInItsLineInTheBookletAndEveryPreview) {
    const std::vector<std::string> texts(std::begin(ESCAPING), std::end(ESCAPING));
    Json want = Json::object();
    const Json layout = texts_everywhere(texts, want);
    ASSERT_EQ(want.size(), 4 * texts.size());
    const std::string check = in_their_lines(want, 1);
    Json payload = printfixture::payload(1, {3, 2}, 2);

    const std::string booklet = build_booklet(payload, layout);
    const std::size_t printed = count(booklet, "<div class=\"sheet\">");
    ASSERT_GT(printed, 2u);
    EXPECT_EQ(verdict("printContainer", "<div id=\"printContainer\" class=\"holder\">" + booklet + "</div>", printed,
                      nullptr, Json::object(), check),
              "PASS")
        << "booklet";

    // The designer's canvas shows one sheet: each of the two, in turn.
    std::size_t shown = 0;
    for (const char* role : {"cover", "profile"}) {
        const Json canvas = build_preview(layout, role);
        ASSERT_EQ(canvas["role"], role);
        Json on_sheet = Json::object();
        const std::string html = canvas["html"].get<std::string>();
        for (const auto& [mark, where] : want.items())
            if (html.find("data-id=\"" + where[0].get<std::string>() + "\"") != std::string::npos) on_sheet[mark] = where;
        shown += on_sheet.size();
        EXPECT_EQ(verdict("dzPaper", "<div id=\"dzPaper\" class=\"holder\">" + html + "</div>", 1, nullptr,
                          Json::object(), in_their_lines(on_sheet, 1)),
                  "PASS")
            << "designer canvas, " << role;
    }
    EXPECT_EQ(shown, want.size());

    const Json overview = preview_sheets(layout);
    std::string box = "<div id=\"dzWrap\">" + overview["style"].get<std::string>();
    for (const Json& page : overview["pages"]) box += "<div class=\"holder\">" + page["html"].get<std::string>() + "</div>";
    EXPECT_EQ(verdict("dzWrap", box + "</div>", overview["pages"].size(), nullptr, Json::object(), check), "PASS")
        << "designer sheet previews";

    const Json gallery = preview_pages(layout, nullptr, ".tpl-page");
    ASSERT_EQ(gallery["pages"].size(), 2u);
    box = "<div id=\"gallery\">" + gallery["style"].get<std::string>();
    for (const Json& page : gallery["pages"])
        box += "<div class=\"tpl-page " + gallery["cls"].get<std::string>() + " holder\">" +
               page["html"].get<std::string>() + "</div>";
    EXPECT_EQ(verdict("gallery", box + "</div>", 2, nullptr, Json::object(), check), "PASS") << "gallery preview";
}

namespace {

// Hostile rich text: the kept elements' tags and a few the cleaner drops, opened and closed in
// any order and any case, paragraphs and inline elements more often than the rest.
std::vector<std::string> hostile_texts(std::size_t n, unsigned seed) {
    const char* pieces[] = {"<p>", "<p>", "<P>", "</p>", "<span>", "<span>", "<SPAN>", "</span>", "</span>", "</Span>",
                            "<div>", "</div>", "<ul>", "</ul>", "<ol>", "</ol>", "<li>", "<li>", "</li>", "<b>",
                            "</b>", "<i>", "</i>", "<u>", "</u>", "<s>", "<em>", "</em>", "<strong>", "</strong>",
                            "<sub>", "</sub>", "<sup>", "</sup>", "<br>", "</br>", "<dl>", "<dt>", "<dd>", "</dl>",
                            "<font color=\"red\">", "</font>", "<h1>", "</h1>", "<table>", "<td>",
                            "<p style=\"text-align:center\">", "<span style=\"color:red\">", "x", "y", " "};
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (std::size_t k = 0; k < n; ++k) {
        std::string rich;
        for (int m = 1 + static_cast<int>(rng() % 14); m > 0; --m) rich += pieces[rng() % std::size(pieces)];
        out.push_back(rich);
    }
    return out;
}

// Rich text whose tags nest as the content rules of HTML allow: a paragraph holds only inline
// elements and text.
struct Nested {
    std::mt19937 rng;
    int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
    std::string inline_run(int depth) {
        const char* tags[] = {"b", "i", "span", "u", "s", "em", "strong", "sub", "sup", "SPAN"};
        std::string out;
        for (int k = 1 + pick(3); k > 0; --k) {
            int what = depth > 3 ? pick(2) : pick(5);
            if (what == 0) out += "text";
            else if (what == 1) out += "<br>";
            else {
                const char* tag = tags[pick(std::size(tags))];
                out += std::string("<") + tag + (pick(4) == 0 ? " style=\"color:red\">" : ">") + inline_run(depth + 1) +
                       "</" + tag + ">";
            }
        }
        return out;
    }
    std::string flow(int depth) {
        std::string out;
        for (int k = 1 + pick(3); k > 0; --k) {
            switch (depth > 3 ? pick(2) : pick(5)) {
                case 0: out += inline_run(depth); break;
                case 1: out += "<p>" + inline_run(depth) + "</p>"; break;
                case 2: out += "<div>" + flow(depth + 1) + "</div>"; break;
                default: {
                    const char* list = pick(2) ? "ul" : "ol";
                    out += std::string("<") + list + ">";
                    for (int i = 1 + pick(3); i > 0; --i) out += "<li>" + flow(depth + 1) + "</li>";
                    out += std::string("</") + list + ">";
                }
            }
        }
        return out;
    }
};

}  // namespace

TEST(RichTextPrint, ThousandsOfHostileTextsStayInTheirLinesInOneBooklet) {
    // Each text in a span line, a div line, a text block and a table cell: 3,200 printed texts
    // on the two sheets, read by one Chromium run.
    const std::vector<std::string> texts = hostile_texts(800, 20261214);
    Json want = Json::object();
    const Json layout = texts_everywhere(texts, want);
    ASSERT_EQ(want.size(), 3200u);
    const std::string booklet = build_booklet(printfixture::payload(1, {3, 2}, 2), layout);
    const std::size_t printed = count(booklet, "<div class=\"sheet\">");
    EXPECT_EQ(verdict("printContainer", "<div id=\"printContainer\" class=\"holder\">" + booklet + "</div>", printed,
                      nullptr, Json::object(), in_their_lines(want, 1)),
              "PASS");
}

TEST(RichTextPrint, PrintedTextStaysInItsElementAsTheParsingRulesOfHtmlRead) {
    // A second reading by the tree-building rules of the HTML standard written out in Python
    // (reference_tree.py): every printed text, in an anchored span line, a div line, a text
    // block and a table cell, keeps all it makes inside that element and leaves the parser as
    // it found it. Texts the rules read without an error or an implied closing print as they
    // are, as they did before.
    const std::vector<std::string> hostile = hostile_texts(5000, 1214);
    Nested nested{std::mt19937(7)};
    std::vector<std::string> texts = hostile;
    for (int k = 0; k < 1500; ++k) texts.push_back(nested.flow(0));
    const char* contexts[] = {"span", "div", "block", "td"};
    Json cases = Json::array();
    for (const std::string& text : texts) {
        const std::string printed = detail::printed_rich(text);
        for (const char* context : contexts) cases.push_back({{"text", printed}, {"context", context}});
        cases.push_back({{"text", sanitize_rich(text)}, {"context", "span"}});
        cases.push_back({{"text", close_rich_before(sanitize_rich(text))}, {"context", "span"}});
    }
    const std::string dir = std::string(KALVORO_TEST_DATA) + "/sheetlayout/";
    const Json answers = Json::parse(testsupport::python(
        "import sys; sys.path.insert(0, " + Json(dir).dump() + "); import reference_tree; reference_tree.main()",
        cases.dump()));
    ASSERT_EQ(answers.size(), cases.size());

    int outside = 0, balanced = 0, escaped_before = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const Json* a = &answers[6 * k];
        const Json* c = &cases[6 * k];
        for (std::size_t i = 0; i < 4; ++i)
            if (!a[i]["inside"].get<bool>() && ++outside <= 5)
                ADD_FAILURE() << common::dump_json(Json(texts[k])) << " in " << c[i]["context"] << " prints as "
                              << c[i]["text"] << ": " << a[i]["why"];
        const std::string cleaned = c[4]["text"].get<std::string>();
        if (a[4]["balanced"].get<bool>()) {
            ++balanced;
            EXPECT_EQ(c[0]["text"].get<std::string>(), cleaned);
            EXPECT_EQ(c[5]["text"].get<std::string>(), cleaned);
        } else {
            EXPECT_LT(k, hostile.size()) << "a nested text the parser reads with an error: " << cleaned;
        }
        escaped_before += !a[5]["inside"].get<bool>();
    }
    EXPECT_EQ(outside, 0);
    // The hostile texts reach the fault, and the nested ones the texts that must not change.
    EXPECT_GT(escaped_before, 20);
    EXPECT_GT(balanced, 1500);
}

TEST(RichTextPrint, TheParsingReferenceBuildsTheTreeChromiumBuilds) {
    // The reference of the test above, held against Chromium's own reading: hostile texts as
    // cleaned (many of them leave their element) and as printed, in every context, each in a
    // template of one page, whose content Chromium serialises.
    const std::vector<std::string> hostile = hostile_texts(400, 99);
    const char* contexts[] = {"span", "div", "block", "td"};
    Json cases = Json::array();
    for (std::size_t k = 0; k < hostile.size(); ++k) {
        cases.push_back({{"text", sanitize_rich(hostile[k])}, {"context", contexts[k % 4]}});
        cases.push_back({{"text", detail::printed_rich(hostile[k])}, {"context", contexts[(k + 1) % 4]}});
    }
    const std::string dir = std::string(KALVORO_TEST_DATA) + "/sheetlayout/";
    const Json trees = Json::parse(testsupport::python(
        "import sys; sys.path.insert(0, " + Json(dir).dump() + "); import reference_tree; reference_tree.main_tree()",
        cases.dump()));
    ASSERT_EQ(trees.size(), cases.size());

    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>no verdict</title></head><body>";
    for (const Json& t : trees) page += "<template>" + t["page"].get<std::string>() + "</template>";
    page += "<script>document.title = JSON.stringify(Array.from(document.querySelectorAll('template'), function (t) {"
            "  var cell = t.content.querySelector('td'); return cell ? cell.innerHTML : t.innerHTML; }));</script>"
            "</body></html>";
    testsupport::TempDir tmp;
    testsupport::write_bytes(tmp / "doc.html", page);
    const std::string dom = testsupport::run_command(chromium::flags(tmp) + "--dump-dom " +
                                                     testsupport::shell_quote("file://" + (tmp / "doc.html").string()))
                                .out;
    const std::size_t open = dom.find("<title>"), close = dom.find("</title>");
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << "no DOM from Chromium";
    // The title's text comes back with "&", "<" and ">" escaped.
    std::string title = dom.substr(open + 7, close - open - 7);
    for (auto [from, to] : {std::pair<const char*, const char*>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
        for (auto at = title.find(from); at != std::string::npos; at = title.find(from, at + 1))
            title.replace(at, std::strlen(from), to);
    const Json chromium_trees = Json::parse(title);
    ASSERT_EQ(chromium_trees.size(), trees.size());
    int differ = 0;
    for (std::size_t k = 0; k < trees.size(); ++k)
        if (trees[k]["tree"] != chromium_trees[k] && ++differ <= 5)
            ADD_FAILURE() << cases[k].dump() << "\nreference: " << trees[k]["tree"] << "\nChromium:  " << chromium_trees[k];
    EXPECT_EQ(differ, 0);
}
