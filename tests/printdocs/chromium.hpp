#pragma once
// Prints printable HTML with headless Chromium, as the page's print container would hold it.
#include <string>

#include "common/json.hpp"
#include "tests/support/support.hpp"

namespace chromium {

struct Pdf {
    int pages = -1;
    double width = 0, height = 0;  // points
    std::string size_name;         // "A4" when pdfinfo recognises it
};

// The fragment inside the print container of a bare page.
inline std::string page_for(const std::string& fragment, const std::string& head = "") {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>clean</title>" + head +
           "</head><body style=\"margin:0\"><div id=\"printContainer\">" + fragment + "</div></body></html>";
}

inline std::string flags(const testsupport::TempDir& dir) {
    return "/usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
           "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
           testsupport::shell_quote((dir / "profile").string()) + " ";
}

inline Pdf print_pdf(const std::string& page) {
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "doc.html", page);
    std::string pdf = (dir / "doc.pdf").string();
    testsupport::run_command(flags(dir) + "--print-to-pdf=" + testsupport::shell_quote(pdf) +
                             " --no-pdf-header-footer " + testsupport::shell_quote("file://" + (dir / "doc.html").string()));
    Pdf out;
    auto info = testsupport::run_command("pdfinfo " + testsupport::shell_quote(pdf) + " 2>/dev/null");
    if (info.exit_code != 0) return out;
    std::string text = info.out;
    auto value = [&](const std::string& key) {
        std::size_t pos = text.find(key);
        if (pos == std::string::npos) return std::string();
        pos = text.find_first_not_of(' ', pos + key.size());
        return text.substr(pos, text.find('\n', pos) - pos);
    };
    out.pages = std::stoi(value("Pages:"));
    std::string size = value("Page size:");  // "594.96 x 841.92 pts (A4)"
    out.width = std::stod(size.substr(0, size.find(' ')));
    out.height = std::stod(size.substr(size.find(" x ") + 3));
    std::size_t paren = size.find('(');
    if (paren != std::string::npos) out.size_name = size.substr(paren + 1, size.find(')') - paren - 1);
    return out;
}

// The DOM after scripts ran, for a page that sets the fragment through innerHTML the way the
// application's page does. alert() is replaced by a mark in the title, so any handler that runs
// shows up there.
inline std::string dom_after_inner_html(const std::string& fragment) {
    std::string json = common::dump_json(common::Json(fragment));
    std::string safe;
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '<' && i + 1 < json.size() && json[i + 1] == '/') {
            safe += "<\\/";
            ++i;
        } else {
            safe += json[i];
        }
    }
    std::string page = page_for("",
                                "<script>window.alert = function () { document.title = 'SCRIPT RAN'; };"
                                "addEventListener('DOMContentLoaded', function () {"
                                "document.getElementById('printContainer').innerHTML = " +
                                    safe + "; });</script>");
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "doc.html", page);
    return testsupport::run_command(flags(dir) + "--virtual-time-budget=2000 --dump-dom " +
                                    testsupport::shell_quote("file://" + (dir / "doc.html").string()))
        .out;
}

}  // namespace chromium
