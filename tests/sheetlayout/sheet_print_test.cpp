// Sheets styled by the layout's stylesheet, laid out and printed by headless Chromium.
#include <gtest/gtest.h>

#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/support/support.hpp"

using common::Json;
using namespace sheetlayout;
using testsupport::shell_quote;

namespace {

std::string chromium(const testsupport::TempDir& dir) {
    return "/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
           "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
           shell_quote((dir / "profile").string()) + " ";
}

// The page as the template booklet joins it: the print stylesheet, the sheet stylesheet and
// the page rule, then one empty sheet per sheet of the layout, each with one placed block.
std::string page_for(const Json& layout, const std::string& script = "") {
    std::string sheets_html;
    for (const auto& s : sheets(layout)) {
        const Json& b = s["blocks"][0];
        sheets_html += "<div class=\"sheet\"><div class=\"blk\" style=\"" + block_style(b) + "\"></div></div>";
    }
    return "<!doctype html><html><head><meta charset=\"utf-8\">" + printdocs::PRINT_CSS + css(layout) +
           page_css(layout) + script + "</head><body style=\"margin:0\"><div id=\"printContainer\">" + sheets_html +
           "</div></body></html>";
}

struct PdfInfo {
    int pages = -1;
    std::string size;  // "841.89 x 595.276 pts (A4)"
};

PdfInfo print(const std::string& html) {
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "doc.html", html);
    std::string pdf = (dir / "doc.pdf").string();
    testsupport::run_command(chromium(dir) + "--print-to-pdf=" + shell_quote(pdf) + " --no-pdf-header-footer " +
                             shell_quote("file://" + (dir / "doc.html").string()));
    auto info = testsupport::run_command("pdfinfo " + shell_quote(pdf) + " 2>/dev/null");
    PdfInfo out;
    if (info.exit_code != 0) return out;
    auto value = [&](const std::string& key) {
        std::size_t pos = info.out.find(key);
        if (pos == std::string::npos) return std::string();
        pos = info.out.find_first_not_of(' ', pos + key.size());
        return info.out.substr(pos, info.out.find('\n', pos) - pos);
    };
    out.pages = std::stoi(value("Pages:"));
    out.size = value("Page size:");
    return out;
}

TEST(SheetPrint, EverySheetIsOnePageOfItsPaper) {
    PdfInfo landscape = print(page_for(normalize(division_landscape_layout())));
    EXPECT_EQ(landscape.pages, 2);
    EXPECT_EQ(landscape.size, "841.92 x 594.96 pts (A4)");
}

TEST(SheetPrint, SheetsMeasureThePageAndBlocksSitInMillimetresFromItsCorner) {
    // Writes each sheet's size and its block's offset (in CSS px, 96 per inch) into the DOM.
    const std::string script =
        "<script>addEventListener('load', function () {"
        "var out = [];"
        "document.querySelectorAll('#printContainer .sheet').forEach(function (s) {"
        "  var r = s.getBoundingClientRect(), b = s.firstChild.getBoundingClientRect();"
        "  out.push([r.width, r.height, b.left - r.left, b.top - r.top, b.width].map(function (v) {"
        "    return (v * 25.4 / 96).toFixed(1); }).join(' '));"
        "});"
        "var p = document.createElement('pre'); p.id = 'measure'; p.textContent = out.join(';');"
        "document.body.appendChild(p); });</script>";
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "doc.html", page_for(normalize(default_layout()), script));
    std::string dom = testsupport::run_command(chromium(dir) + "--virtual-time-budget=2000 --dump-dom " +
                                               shell_quote("file://" + (dir / "doc.html").string()))
                          .out;
    auto at = dom.find("<pre id=\"measure\">");
    ASSERT_NE(at, std::string::npos) << dom.substr(0, 400);
    std::string measured = dom.substr(at + 18, dom.find("</pre>", at) - at - 18);
    // Sheets of 210 x 297 mm; the first blocks at (25, 14), (14, 12) and (14, 14), 160, 182 and 182 wide.
    EXPECT_EQ(measured, "210.0 297.0 25.0 14.0 160.0;210.0 297.0 14.0 12.0 182.0;210.0 297.0 14.0 14.0 182.0");
}

}  // namespace
