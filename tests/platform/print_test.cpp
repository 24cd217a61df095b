// Printing from the real window: the page's window.print() goes out on the paper, orientation and
// margins of the printed document's @page rules, at full scale, both into a PDF file (read back with
// pdfinfo) and into the print dialog the user sees.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "printdocs/printdocs.hpp"
#include "platform/window.hpp"
#include "tests/platform/display.hpp"
#include "tests/platform/page_window.hpp"
#include "tests/printdocs/fixture.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using platform::Json;

namespace {

// The page around the printout, as the application's page has it: its own controls, hidden when
// printing, and the print container the printout goes into.
const char* const PAGE_HEAD = R"(<!doctype html><html><head><meta charset="utf-8"><style>
body { font-family: sans-serif; margin: 0; background: #f4f4f4; }
header { background: #1b4fa0; color: #fff; padding: 8px 16px; }
#printContainer { margin: 0 20px 20px; background: #fff; }
@media print {
  header, main { display: none; }
  body { background: #fff; }
  #printContainer { margin: 0; }
}
</style></head><body><header><h1>Kalvoro VUV Checklist</h1></header><main><p>Print and export</p></main>
<div id="printContainer"></div>)";

// A JSON text as a script literal inside a page.
std::string script_literal(const std::string& text) {
    std::string out;
    for (char c : common::dump_json(Json(text))) {
        if (c == '/') out += "\\/";  // no "</script>" inside
        else out += c;
    }
    return out;
}

std::string with(std::string text, const std::string& placeholder, const std::string& value) {
    return text.replace(text.find(placeholder), placeholder.size(), value);
}

// The text of one line of pdfinfo's output after its label, or "" when missing.
std::string pdfinfo_value(const std::string& info, const std::string& label) {
    std::size_t at = info.find(label);
    if (at == std::string::npos) return {};
    at = info.find_first_not_of(' ', at + label.size());
    return info.substr(at, info.find('\n', at) - at);
}

struct PdfPage {
    double width = 0, height = 0;  // points
    std::string name;              // "A4" when pdfinfo recognises the size
};

struct PdfPages {
    int count = -1;
    std::vector<PdfPage> pages;
};

double number(std::string_view text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// "841.89 x 595.28 pts (A4)"; cairo's PDF pages are whole points: "842 x 595 pts (A4)".
PdfPage page_size(const std::string& text) {
    PdfPage page;
    std::size_t x = text.find(" x "), pts = text.find(" pts");
    if (x == std::string::npos || pts == std::string::npos) return page;
    page.width = number(std::string_view(text).substr(0, x));
    page.height = number(std::string_view(text).substr(x + 3, pts - x - 3));
    std::size_t open = text.find('(', pts);
    if (open != std::string::npos) page.name = text.substr(open + 1, text.find(')', open) - open - 1);
    return page;
}

PdfPages read_pdf(const fs::path& pdf) {
    PdfPages out;
    auto info = testsupport::run_command("pdfinfo " + testsupport::shell_quote(pdf.string()) + " 2>&1");
    EXPECT_EQ(info.exit_code, 0) << info.out;
    if (info.exit_code != 0) return out;
    out.count = static_cast<int>(number(pdfinfo_value(info.out, "Pages:")));
    auto pages = testsupport::run_command("pdfinfo -f 1 -l " + std::to_string(out.count) + " " +
                                          testsupport::shell_quote(pdf.string()) + " 2>&1");
    for (int p = 1; p <= out.count; ++p) {
        std::string label = "Page " + std::string(p < 10 ? "   " : p < 100 ? "  " : " ") + std::to_string(p) + " size:";
        out.pages.push_back(page_size(pdfinfo_value(pages.out, label)));
    }
    return out;
}

class PrintTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::ensure_display();
        gui_ = &platform::gtk_gui();
        // GTK's recent files keep the first home they see, and the print dialog writes them.
        fs::create_directories(fs::path(std::getenv("HOME")) / ".local" / "share");
    }

    // Opens the window on `html` and runs it until the page calls "done". `handler` answers every
    // other operation but "report".
    void run(const std::string& html, std::vector<std::string> methods, platform::BridgeHandler handler) {
        platform::WindowOptions options;
        options.title = "Kalvoro VUV Checklist 1.7.5";
        options.html = html;
        options.width = 900;
        options.height = 700;
        options.storage_dir = storage_.path() / "webview";
        options.methods = std::move(methods);
        ASSERT_TRUE(page_.run(*gui_, options, handler)) << "the page did not finish in time";
    }

    std::vector<Json> reports() const { return page_.reports(); }

    // One home for every test here: GTK keeps the first it sees.
    static void SetUpTestSuite() { home_ = new testsupport::SandboxHome(); }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    static inline testsupport::SandboxHome* home_ = nullptr;
    testsupport::TempDir storage_;
    platform::Gui* gui_ = nullptr;
    testsupport::PageWindow page_;
};

// A class over three periods; of 25 pupils the consolidated summary takes two landscape sheets.
Json class_payload(int pupils) { return printfixture::payload(pupils, {10, 10, 10, 10, 10, 10, 10}, 3); }

// The page is written over a splash as the application's is; it asks the bridge for each printout,
// places it in its print container and prints it through the window into a PDF file.
TEST_F(PrintTest, PrintoutsGoOutOnTheirOwnPaperOneSheetPerPage) {
    const std::string page = std::string(PAGE_HEAD) + R"(<script>
const jobs = JSON.parse(JOBS);
async function main() {
  for (const [kind, payloadText] of jobs) {
    const r = await kalvoro.api.build_output(kind, JSON.parse(payloadText));
    document.title = r.title;
    document.getElementById('printContainer').innerHTML = r.html;
    const sheets = document.getElementById('printContainer').querySelectorAll('.sheet').length;
    await kalvoro.api.print_pdf(kind);
    await kalvoro.api.report(kind, sheets);
  }
  // A page that does not print gives no file and no wait.
  window.print = () => {};
  await kalvoro.api.report('no print', await kalvoro.api.print_pdf('none').then(() => 'printed', e => e.message));
}
// The splash's globals stay in the window: no name of the splash's own here.
const begin = () => main().catch(e => kalvoro.api.report('page error', String(e && e.message || e)))
                          .finally(() => kalvoro.api.done());
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', begin); else begin();
</script></body></html>)";
    const std::string splash = R"(<!doctype html><html><body><p>Starting</p><script>
async function start() {
  const text = await kalvoro.api.page();
  document.open();
  document.write(text);
  document.close();
}
if (window.kalvoro) start(); else window.addEventListener('kalvoroready', start);
</script></body></html>)";

    // The payloads travel as JSON text, as the page holds its document.
    Json jobs = Json::array({Json::array({"consolidated", common::dump_json(class_payload(25))}),
                             Json::array({"booklet", common::dump_json(class_payload(1))})});
    testsupport::TempDir out;
    auto handler = [&](const std::string& name, const Json& args) -> Json {
        if (name == "page") return with(page, "JOBS", script_literal(common::dump_json(jobs)));
        if (name == "build_output") {
            const std::string kind = args.at(0).get<std::string>();
            std::string html = kind == "booklet" ? printdocs::build_booklet(args.at(1))
                                                 : printdocs::build_consolidated(args.at(1));
            return {{"ok", true}, {"html", html}, {"title", kind}};
        }
        if (name == "print_pdf") {
            page_.window()->print_to_pdf(out / (args.at(0).get<std::string>() + ".pdf"));
            return nullptr;
        }
        return nullptr;
    };
    run(splash, {"page", "build_output", "print_pdf"}, handler);

    // A4 is 595.28 x 841.89 points.
    struct Expect {
        std::string kind;
        double width, height;
    };
    EXPECT_EQ(reports().back(), Json::array({"no print", "The page did not print."}));
    EXPECT_FALSE(fs::exists(out / "none.pdf"));
    for (const Expect& e : {Expect{"consolidated", 841.89, 595.28}, Expect{"booklet", 595.28, 841.89}}) {
        SCOPED_TRACE(e.kind);
        Json sheets;
        for (const Json& r : reports()) {
            if (r.at(0) == e.kind) sheets = r.at(1);
            if (r.at(0) == "page error") ADD_FAILURE() << r.dump();
        }
        ASSERT_TRUE(sheets.is_number_integer()) << Json(reports()).dump();
        // Several sheets, so that a page break in the wrong place would show.
        EXPECT_GE(sheets.get<int>(), 2);
        PdfPages pdf = read_pdf(out / (e.kind + ".pdf"));
        EXPECT_EQ(pdf.count, sheets.get<int>());
        for (const PdfPage& page : pdf.pages) {
            EXPECT_EQ(page.name, "A4");
            EXPECT_NEAR(page.width, e.width, 1.0);
            EXPECT_NEAR(page.height, e.height, 1.0);
        }
    }
}

// What the print dialog offers for a document, read from the dialog when it shows.
struct Offer {
    std::string paper;  // GTK's paper name
    double width = 0, height = 0;  // mm, of the paper as named (portrait)
    GtkPageOrientation orientation = GTK_PAGE_ORIENTATION_PORTRAIT;
    double margins[4] = {0, 0, 0, 0};  // top, right, bottom, left in mm
    double scale = 0;
};

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
    if (!g_type_is_a(G_OBJECT_TYPE(widget), g_type_from_name("GtkPrintUnixDialog"))) return TRUE;
    auto* offers = static_cast<std::vector<Offer>*>(data);
    GtkPageSetup* setup = nullptr;
    GtkPrintSettings* settings = nullptr;
    g_object_get(widget, "page-setup", &setup, "print-settings", &settings, nullptr);
    Offer o;
    if (setup) {
        GtkPaperSize* paper = gtk_page_setup_get_paper_size(setup);
        o.paper = gtk_paper_size_get_name(paper);
        o.width = gtk_paper_size_get_width(paper, GTK_UNIT_MM);
        o.height = gtk_paper_size_get_height(paper, GTK_UNIT_MM);
        o.orientation = gtk_page_setup_get_orientation(setup);
        o.margins[0] = gtk_page_setup_get_top_margin(setup, GTK_UNIT_MM);
        o.margins[1] = gtk_page_setup_get_right_margin(setup, GTK_UNIT_MM);
        o.margins[2] = gtk_page_setup_get_bottom_margin(setup, GTK_UNIT_MM);
        o.margins[3] = gtk_page_setup_get_left_margin(setup, GTK_UNIT_MM);
        g_object_unref(setup);
    }
    if (settings) {
        o.scale = gtk_print_settings_get_scale(settings);
        g_object_unref(settings);
    }
    offers->push_back(o);
    // The user cancels: the page's window.print() returns and the page goes on.
    g_idle_add(
        [](gpointer dialog) -> gboolean {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            g_object_unref(dialog);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(widget));
    return TRUE;
}

TEST_F(PrintTest, DialogOffersThePaperTheDocumentAsksFor) {
    struct Case {
        std::string name;
        std::string markup;  // what the page places in its print container
        std::string paper;
        double width, height;
        GtkPageOrientation orientation;
        double margins[4];
    };
    const std::string consolidated = printdocs::build_consolidated(class_payload(3));
    const std::string booklet = printdocs::build_booklet(class_payload(1));
    const auto L = GTK_PAGE_ORIENTATION_LANDSCAPE, P = GTK_PAGE_ORIENTATION_PORTRAIT;
    GtkPaperSize* fallback = gtk_paper_size_new(nullptr);
    const std::string default_paper = gtk_paper_size_get_name(fallback);
    const double default_width = gtk_paper_size_get_width(fallback, GTK_UNIT_MM);
    const double default_height = gtk_paper_size_get_height(fallback, GTK_UNIT_MM);
    gtk_paper_size_free(fallback);
    GtkPageSetup* plain = gtk_page_setup_new();
    const double default_margins[4] = {gtk_page_setup_get_top_margin(plain, GTK_UNIT_MM),
                                       gtk_page_setup_get_right_margin(plain, GTK_UNIT_MM),
                                       gtk_page_setup_get_bottom_margin(plain, GTK_UNIT_MM),
                                       gtk_page_setup_get_left_margin(plain, GTK_UNIT_MM)};
    g_object_unref(plain);
    auto sheet = [](const std::string& css) { return "<style>" + css + "</style><div class=\"sheet\">A sheet</div>"; };

    const std::vector<Case> cases = {
        {"consolidated summary", consolidated, "iso_a4", 210, 297, L, {0, 0, 0, 0}},
        {"booklet", booklet, "iso_a4", 210, 297, P, {0, 0, 0, 0}},
        {"letter inside a print media rule", sheet("@media print { @page { size: letter; margin: 10mm 5mm } }"),
         "na_letter", 215.9, 279.4, P, {10, 5, 10, 5}},
        {"lengths, margins in inches", sheet("@page { size: 297mm 210mm; margin: 0.5in }"), "iso_a4", 210, 297, L,
         {12.7, 12.7, 12.7, 12.7}},
        {"first-page rule left out, later rule wins",
         sheet("@page :first { size: A3 } @page { size: A4 } @page { size: A5 landscape; margin-left: 1cm }"),
         "iso_a5", 148, 210, L, {0, 0, 0, 10}},
        {"screen-only rule left out", sheet("@media screen { @page { size: A3 landscape } } @page { margin: 0 }"),
         default_paper, default_width, default_height, P, {0, 0, 0, 0}},
        {"orientation only", sheet("@page { size: landscape; margin: 2mm }"), default_paper, default_width,
         default_height, L, {2, 2, 2, 2}},
        {"a size no paper has", sheet("@page { size: 100mm 150mm; margin: 0 }"), "custom-page", 100, 150, P,
         {0, 0, 0, 0}},
        {"no page rule: the dialog's defaults", sheet("div { color: #000 }"), default_paper, default_width,
         default_height, P, {default_margins[0], default_margins[1], default_margins[2], default_margins[3]}},
    };

    Json markups = Json::array();
    for (const Case& c : cases) markups.push_back(c.markup);
    const std::string page = std::string(PAGE_HEAD) + R"(<script>
const markups = JSON.parse(MARKUPS);
async function main() {
  for (const markup of markups) {
    document.getElementById('printContainer').innerHTML = markup;
    window.print();
    await kalvoro.api.report('printed');
  }
}
main().catch(e => kalvoro.api.report('page error', String(e && e.message || e))).finally(() => kalvoro.api.done());
</script></body></html>)";

    std::vector<Offer> offers;
    gulong hook = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, &offers, nullptr);
    run(with(page, "MARKUPS", script_literal(common::dump_json(markups))), {}, {});
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook);

    EXPECT_EQ(reports().size(), cases.size()) << Json(reports()).dump();
    ASSERT_EQ(offers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Offer& o = offers[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(o.paper, c.paper);
        EXPECT_NEAR(o.width, c.width, 0.05);
        EXPECT_NEAR(o.height, c.height, 0.05);
        EXPECT_EQ(o.orientation, c.orientation);
        for (int side = 0; side < 4; ++side) EXPECT_NEAR(o.margins[side], c.margins[side], 0.01) << "side " << side;
        EXPECT_EQ(o.scale, 100.0);
    }
}

}  // namespace
