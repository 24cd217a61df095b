// Rich text from a template, as headless Chromium reads the printed booklet and the previews:
// its markup stays inside its block, whatever closing tags it holds or leaves out.
#include <gtest/gtest.h>

#include <random>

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
                                               testsupport::shell_quote("file://" + (dir / "doc.html").string()) +
                                               " 2>/dev/null")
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
