// The booklet printed from a form template, as headless Chromium prints and shows it: one A4
// page per planned page, and a hostile template that runs nothing and asks for nothing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/printdocs/chromium.hpp"
#include "tests/printdocs/fixture.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

// Seven values passed as the second argument of printfixture::payload in the two page-count tests;
// the hostile test passes its own two-value list there instead.
const std::vector<int> DEPED = {13, 11, 27, 5, 8, 21, 24};

// A web server on the loopback interface that only writes down what it is asked for.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is left at zero, so bind takes any free port, and getsockname then
        // writes the chosen port back into addr for the next line to read.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(addr.sin_port);
        // The thread starts only after fd_ and port_ hold their final values, since serve reads
        // fd_ at once.
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stop_ first lets serve leave its loop within one 50 ms poll timeout. The descriptor
    // is closed only after join, so the thread never polls or accepts on a closed socket.
    ~Listener() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, so the test can read it while the serving thread may
    // still be appending.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Handles one connection at a time: it waits for a client, reads once up to 2048 bytes,
    // records the request line, answers 404 with an empty body and closes the connection.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout or a failed poll just goes round again, so stop_ is rechecked at least
            // every 50 ms.
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) continue;
            char buf[2048];
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            // A failed or empty read gives an empty head, which is still recorded as an empty
            // request.
            std::string head(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Keeps the bytes before the first carriage return, so "GET /control HTTP/1.1"
                // followed by headers is stored as just that line, the form the control check
                // compares. With no carriage return the whole read is kept.
                requests_.push_back(head.substr(0, head.find('\r')));
            }
            // sizeof reply - 1 leaves out the terminating NUL. MSG_NOSIGNAL keeps a peer that
            // already closed from raising SIGPIPE in the test process.
            static const char reply[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            ::close(client);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Checks a booklet twice. The HTML must hold one sheet div per pupil per planned page, and
// Chromium's PDF must have that many A4 pages in the given orientation; for 3 pupils and a 3-page
// plan both counts must be 9.
void expect_planned_a4_pages(const Json& payload, const Json& layout, bool landscape) {
    const std::string html = build_booklet(payload, layout);
    const std::size_t planned = payload["pupils"].size() * page_plan(layout, payload["domains"], payload["periods"]).size();
    std::size_t sheets = 0;
    // Counts only this exact opening text, so a sheet div written with more attributes or other
    // quoting is not counted. Searching again from at + 1 finds each match once.
    for (auto at = html.find("<div class=\"sheet\">"); at != std::string::npos; at = html.find("<div class=\"sheet\">", at + 1))
        ++sheets;
    // An ASSERT rather than an EXPECT, so a wrong sheet count stops the test before Chromium is
    // launched.
    ASSERT_EQ(sheets, planned);
    chromium::Pdf pdf = chromium::print_pdf(chromium::page_for(html));
    EXPECT_EQ(pdf.pages, static_cast<int>(planned));
    EXPECT_EQ(pdf.size_name, "A4");
    // Orientation is read from the PDF page's shape: wider than tall for landscape, taller than
    // wide for portrait.
    if (landscape)
        EXPECT_GT(pdf.width, pdf.height);
    else
        EXPECT_LT(pdf.width, pdf.height);
}

}  // namespace

// The standard design with the fixture's third argument at 2; the planned count is whatever
// page_plan gives, times 3 pupils.
TEST(TemplateBookletPrint, StandardDesignThreePupilsOnePortraitPagePerPlannedPage) {
    Json payload = printfixture::payload(3, DEPED, 2);
    expect_planned_a4_pages(payload, default_layout(), false);
}

TEST(TemplateBookletPrint, LandscapeDesignThreePupilsOneLandscapePagePerPlannedPage) {
    // Three periods: the second sheet's flow needs two pages of three columns.
    Json payload = printfixture::payload(3, DEPED, 3);
    payload["draft"] = true;
    // Pins the plan at 3 pages, so the helper below must find 3 × 3 = 9 sheets and 9 PDF pages.
    ASSERT_EQ(page_plan(division_landscape_layout(), payload["domains"], payload["periods"]).size(), 3u);
    expect_planned_a4_pages(payload, division_landscape_layout(), true);
}

// Plants markup, event handlers, CSS url() references and asset indirections in the template's
// texts, styles, ids, cells, theme and pupil name. It then checks three layers: the built HTML
// text, the DOM Chromium makes of it, and the listener's log of requests. A control at the end
// shows that the harness and listener do see a script that runs and a fetch.
TEST(TemplateBookletPrint, HostileTemplateRunsNothingAndAsksForNothing) {
    Listener server;
    const std::string url = server.base();
    Json layout = default_layout();
    // cover refers into layout, so blocks pushed through add land on the first sheet of the layout
    // that is built.
    Json& cover = layout["sheets"][0]["blocks"];
    // Every added block gets the same 100 by 30 box at 20,20, so each one sits on the page.
    auto add = [&](Json b) {
        for (const char* k : {"x", "y"}) b[k] = 20;
        b["w"] = 100;
        b["h"] = 30;
        cover.push_back(b);
    };
    add({{"id", "rich"}, {"type", "text"},
         {"rich", "<img src=\"" + url + "/rich-img\" onerror=\"alert(1)\"><script>alert(2)</script>"
                  "<iframe src=\"" + url + "/frame\"></iframe><svg onload=\"alert(3)\"></svg>"
                  "<span style=\"background:url(" + url + "/span-bg);color:red\">x</span>"
                  "<STYLE>@import url(" + url + "/import);</STYLE><a href=\"" + url + "/link\">link</a>"
                  "<p style='font-family:\"A\" onmouseover=alert(4)'>p</p><b <img src=" + url + "/b-img>b</b>"}});
    add({{"id", "plain"}, {"type", "text"}, {"text", "<img src=" + url + "/plain onerror=alert(5)>"}});
    add({{"id", "src-url"}, {"type", "image"}, {"src", url + "/src"}});
    // "evil" and "svg" are keys into the layout's assets set below. The first maps to a listener
    // URL, the second to an SVG data URI carrying a script and an external image.
    add({{"id", "src-asset"}, {"type", "image"}, {"src", "evil"}});
    add({{"id", "src-svg"}, {"type", "image"}, {"src", "svg"}});
    add({{"id", "src-list"}, {"type", "image"}, {"src", Json::array({url + "/list"})}});
    // The id itself carries a quote and a handler, to test how ids are written as attributes.
    add({{"id", "styled\" onmouseover=\"alert(6)"}, {"type", "box"},
         {"style", {{"fill", "url(" + url + "/fill)"}, {"font", "x;background-image:url(" + url + "/font)"},
                    {"border", "1px solid red\" onclick=\"alert(7)"}, {"ink", "red</style><script>alert(8)</script>"}}}});
    layout["assets"] = {{"evil", url + "/asset"},
                        {"svg", "data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' onload='alert(9)'>"
                                "<image href='" + url + "/svg-image'/><script>alert(10)</script></svg>"}};
    // head is taken after the last add, and its cells get overrides both by name and by ordinal.
    Json& head = cover[0];
    head["cells"] = {{"hdr:school", {{"text", "<img src=" + url + "/cell onerror=alert(11)><script>alert(12)</script>"},
                                     {"fill", "url(" + url + "/cell-fill)"},
                                     {"font", "\"><img src=" + url + "/cell-font onerror=alert(13)>"},
                                     {"ink", "red;background:url(" + url + "/cell-ink)"}}},
                     {"0", "<svg><script>alert(14)</script></svg><i onclick=alert(15)>i</i>"}};
    // Targets one cell of the fourth block on the second sheet by its anchor, with a size that
    // tries to append a url() declaration.
    layout["sheets"][1]["blocks"][3]["cells"] = {{"sum:head/bosy", {{"text", "<script>alert(16)</script>"}, {"size", "9;x:url(" + url + "/size)"}}}};
    layout["theme"]["font"] = "x}</style><script>alert(17)</script>";
    Json payload = printfixture::payload(1, {3, 2}, 2);
    payload["pupils"][0]["firstName"] = "<img src=" + url + "/name onerror=alert(18)>";

    const std::string html = build_booklet(payload, layout);
    // Lower-casing lets one search catch <STYLE>, <Script> or any other case mix.
    std::string low = common::lower(html);
    EXPECT_EQ(low.find("<script"), std::string::npos);
    EXPECT_EQ(low.find("<iframe"), std::string::npos);
    // Any surviving CSS reference to the listener, whether in a style attribute or a style
    // element, would contain this text.
    EXPECT_EQ(low.find("url(" + url), std::string::npos);

    std::string dom = chromium::dom_after_inner_html(html);
    // Without the container the DOM checks below would pass on nothing, so its absence stops the
    // test.
    ASSERT_NE(dom.find("id=\"printContainer\""), std::string::npos) << "Chromium gave no DOM";
    // The control at the end expects SCRIPT RAN once a handler fires, so finding clean here means
    // no handler or script ran.
    EXPECT_NE(dom.find("<title>clean</title>"), std::string::npos);
    // An empty log means nothing in the booklet made Chromium fetch from the listener.
    EXPECT_EQ(server.requests(), std::vector<std::string>{});
    // A sheet must still be inside the container, so the booklet was not simply emptied.
    EXPECT_NE(dom.find("class=\"sheet\"", dom.find("id=\"printContainer\"")), std::string::npos);
    // The only pictures are the data URI of the SVG asset, which an img shows inert.
    const std::size_t shown = dom.find("id=\"printContainer\"");
    int pictures = 0;
    // Each img after the container must begin with the 24 characters <img src="data:image/svg; on
    // a mismatch, 120 characters from that point are printed.
    for (auto at = dom.find("<img", shown); at != std::string::npos; at = dom.find("<img", at + 1), ++pictures)
        EXPECT_EQ(dom.compare(at, 24, "<img src=\"data:image/svg"), 0) << dom.substr(at, 120);
    // Exactly one img is left, the SVG data URI. The listener URLs in the rich and plain texts and
    // in the image blocks leave no img behind.
    EXPECT_EQ(pictures, 1);

    // The same harness and listener do see a handler that runs and a picture that is fetched.
    dom = chromium::dom_after_inner_html("<div class=\"sheet\"><img src=\"" + url + "/control\" onerror=\"alert(1)\"></div>");
    EXPECT_NE(dom.find("<title>SCRIPT RAN</title>"), std::string::npos);
    auto seen = server.requests();
    // Exactly one request in all, so the hostile booklet made none before the control.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "GET /control HTTP/1.1");
}
