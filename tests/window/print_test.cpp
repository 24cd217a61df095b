// Printing from the real window: the page's window.print() goes out on the paper, orientation and
// margins of the printed document's @page rules, at full scale, one sheet a page and text at its own
// size, both into a PDF file (read back with pdfinfo and pdftotext) and into the print dialog the
// user sees.
#include <gtk/gtk.h>
#include <cairo-pdf.h>

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <iterator>
#include <ostream>
#include <cstdlib>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <tuple>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logic/logic.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/printdocs/chromium.hpp"
#include "tests/printdocs/fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/window/cups_server.hpp"
#include "tests/window/display.hpp"
#include "tests/window/page_window.hpp"
#include "tests/window/print_dialog.hpp"
#include "window/detail.hpp"
#include "window/window.hpp"

namespace fs = std::filesystem;
using common::Json;

namespace {

// Reads the events of the inotify `watch` on the temporary folder until one names a print's
// folder ("kalvoro-print-..."), or none comes for `limit_ms`; closes the watch. Whether one came.
bool print_folder_seen(int watch, int limit_ms) {
    bool seen = false;
    while (!seen) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, limit_ms) <= 0) break;
        alignas(inotify_event) char events[4096];
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if (e->len > 0 && std::string_view(e->name).starts_with("kalvoro-print-")) seen = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    return seen;
}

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
        gui_ = &window::gtk_gui();
        // GTK's recent files keep the first home they see, and the print dialog writes them.
        fs::create_directories(fs::path(std::getenv("HOME")) / ".local" / "share");
        page_.set_watchdog(WATCHDOG_SECONDS);
        temporary_before_ = temporary_files();
        // The pointer out of the way, in the screen's corner: a dialog that shows under it starts
        // its tooltips' timers, which GTK runs on after the dialog has gone.
        GdkDisplay* display = gdk_display_get_default();
        GdkRectangle area;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, 0), &area);
        gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), gdk_display_get_default_screen(display),
                        area.x + area.width - 1, area.y + area.height - 1);
    }

    // A print leaves nothing in the temporary folder (the program's own, window_main.cpp): its
    // folder goes once the print is handed over, which may be just after the page goes on. The
    // tests' own folders ("kvtest-") are not looked at: the web view's storage process writes into
    // an earlier test's folder after its window has gone; the program removes them at its end.
    void TearDown() override {
        wait_for_print_folders_to_go();
        std::vector<std::string> left;
        const auto before = temporary_before_;
        std::error_code ec;
        for (const std::string& name : temporary_files()) {
            if (std::binary_search(before.begin(), before.end(), name) || name.rfind("kvtest-", 0) == 0) continue;
            left.push_back(name);
            for (auto it = fs::recursive_directory_iterator(fs::temp_directory_path() / name, ec);
                 !ec && it != fs::recursive_directory_iterator() && left.size() < 20; it.increment(ec)) {
                left.push_back(it->path().string());
            }
        }
        EXPECT_EQ(left, std::vector<std::string>()) << "left in the temporary folder " << fs::temp_directory_path();
    }

    static std::vector<std::string> temporary_files() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    static std::vector<std::string> print_folders() {
        std::vector<std::string> out;
        for (const std::string& name : temporary_files()) {
            if (name.rfind("kalvoro-print-", 0) == 0) out.push_back(name);
        }
        return out;
    }

    static void wait_for_print_folders_to_go() {
        const fs::path tmp = fs::temp_directory_path();
        int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, tmp.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!print_folders().empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{watch, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            alignas(inotify_event) char events[4096];
            if (::read(watch, events, sizeof events) < 0) break;
        }
        ::close(watch);
        const auto folders = print_folders();
        EXPECT_TRUE(folders.empty()) << "a print's folder was left in the temporary folder: " << folders.front();
    }

    // Opens the window on `html` and runs it until the page calls "done". `handler` answers every
    // other operation but "report".
    void run(const std::string& html, std::vector<std::string> methods, window::BridgeHandler handler) {
        window::WindowOptions options;
        options.title = "Kalvoro VUV Checklist 1.7.5";
        options.html = html;
        options.width = 900;
        options.height = 700;
        options.storage_dir = storage_.path() / "webview";
        options.methods = std::move(methods);
        ASSERT_TRUE(page_.run(*gui_, options, handler)) << "the page did not finish in time";
    }

    // The watchdog of a window, well within the test runner's limit (600 s), so that a hang ends
    // with the driver's account of what it waited for; the waits inside a print are shorter.
    static constexpr unsigned WATCHDOG_SECONDS = 420;
    static constexpr int FILE_WAIT_SECONDS = 240;

    std::vector<Json> reports() const { return page_.reports(); }

    // One printout: built by the page interface's build_output from `payload` (through the page, as
    // JSON text) when `kind` is set, else `markup` as it is; the page places it in its print
    // container and prints it into `<name>.pdf`.
    struct Job {
        std::string name;
        std::string kind;
        Json payload;
        std::string markup;
        // "direct": the window's own print into a file; "file" and "printer": the page's
        // window.print() through the print dialog, to "Print to File" and to the private CUPS queue
        // ("no-driver": its queue without a driver file; "printing": its queue that prints, the
        // printout being what the printer is sent);
        // "look": the dialog read as it comes up and cancelled ("look-file": with "Print to File"
        // chosen first).
        std::string via = "direct";
    };
    // What is set in the dialog for each job, by the job's name; the page's title while it prints.
    struct Dialog {
        std::map<std::string, testsupport::PrintOptions> options;
        std::string title;
    };
    struct Printed {
        int sheets = -1;       // .sheet elements in the print container
        double line = 0;       // the CSS width (px) of the element #line, when there is one
        fs::path pdf;
        int cups_job = 0;      // the private queue's job
    };

    // Prints every job in one window `width` pixels wide.
    std::map<std::string, Printed> print_all(const std::vector<Job>& jobs, int width = 900, const Dialog& dialog = {}) {
        if (!api_) api_ = std::make_unique<logic::Api>();
        Json list = Json::array();
        for (const Job& job : jobs) {
            list.push_back({{"name", job.name},
                            {"kind", job.kind},
                            {"payload", job.kind.empty() ? "" : common::dump_json(job.payload)},
                            {"markup", job.markup},
                            {"via", job.via},
                            {"title", dialog.title}});
        }
        // A page loaded again after its engine stopped gets no jobs: the print that stopped it and
        // those after it are missing.
        const std::string page = std::string(PAGE_HEAD) + R"(<script>
async function main() {
  const jobs = JSON.parse(await kalvoro.api.jobs());
  for (const job of jobs) {
    let html = job.markup;
    if (job.kind) {
      const r = await kalvoro.api.build_output(job.kind, JSON.parse(job.payload));
      if (!r.ok) throw new Error(r.message);
      html = r.html;
    }
    if (job.title) document.title = job.title;
    const box = document.getElementById('printContainer');
    box.innerHTML = html;
    const line = document.getElementById('line');
    const printed = {name: job.name, sheets: box.querySelectorAll('.sheet').length,
                     line: line ? line.getBoundingClientRect().width : null};
    if (job.via === 'direct') {
      await kalvoro.api.print_pdf(job.name);
    } else {
      await kalvoro.api.dialog_target(job.name, job.via);
      window.print();
      await kalvoro.api.printed(job.name, job.via);
    }
    await kalvoro.api.report(printed);
  }
}
const begin = () => main().catch(e => kalvoro.api.report('page error', String(e && e.message || e)))
                          .finally(() => kalvoro.api.done());
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', begin); else begin();
</script></body></html>)";
        bool jobs_given = false;
        // Readable once the page's engine has stopped: the waits for a print end.
        const int stopped = ::eventfd(0, EFD_CLOEXEC);
        auto handler = [&](const std::string& name, const Json& args) -> Json {
            if (name == "jobs") return common::dump_json(std::exchange(jobs_given, true) ? Json::array() : list);
            if (name == "build_output") return api_->build_output(args.at(0), args.at(1));
            if (name == "print_pdf") {
                page_.window()->print_to_pdf(out_.path() / (args.at(0).get<std::string>() + ".pdf"));
                return nullptr;
            }
            if (name == "dialog_target") {
                const std::string job_name = args.at(0).get<std::string>();
                const fs::path file = out_.path() / (job_name + ".pdf");
                const auto set = dialog.options.find(job_name);
                const testsupport::PrintOptions options = set != dialog.options.end() ? set->second : testsupport::PrintOptions{};
                if (args.at(1) == "file") {
                    written_.emplace(out_.path());
                    dialogs_->print_to(testsupport::PrintDialogDriver::file_printer(), file, options);
                } else if (args.at(1) == "printer" || args.at(1) == "no-driver" || args.at(1) == "printing") {
                    dialogs_->print_to(queue_of(args.at(1).get<std::string>()), {}, options);
                } else {
                    testsupport::PrintDialogDriver::Target look;
                    look.look = true;
                    if (args.at(1) == "look-file") look.printer = testsupport::PrintDialogDriver::file_printer();
                    dialogs_->print_to(std::move(look));
                }
                return nullptr;
            }
            if (name == "printed") {
                const std::string file = args.at(0).get<std::string>() + ".pdf";
                if (args.at(1) == "file") {
                    EXPECT_TRUE(written_->wait_for(file, FILE_WAIT_SECONDS, stopped)) << file << " was not written";
                } else if (args.at(1) == "printing" && cups()) {
                    if (auto printout = cups()->wait_for_printout(std::chrono::seconds(FILE_WAIT_SECONDS), stopped)) {
                        testsupport::write_bytes(out_.path() / file, printout->pdf);
                        std::lock_guard lock(cups_jobs_mutex_);
                        cups_jobs_[args.at(0).get<std::string>()] = printout->id;
                    }
                } else if ((args.at(1) == "printer" || args.at(1) == "no-driver") && cups()) {
                    if (auto job = cups()->wait_for_job(std::chrono::seconds(FILE_WAIT_SECONDS), stopped,
                                                        queue_of(args.at(1).get<std::string>()));
                        job && !job->documents.empty()) {
                        fs::copy_file(job->documents.front(), out_.path() / file);
                        std::lock_guard lock(cups_jobs_mutex_);
                        cups_jobs_[args.at(0).get<std::string>()] = job->id;
                    }
                }
                return nullptr;
            }
            return nullptr;
        };
        window::WindowOptions options;
        options.title = "Kalvoro VUV Checklist 1.7.5";
        options.html = page;
        options.width = width;
        options.height = 700;
        options.storage_dir = storage_.path() / "webview";
        options.methods = {"jobs", "build_output", "print_pdf", "dialog_target", "printed"};
        std::map<std::string, Printed> printed;
        testsupport::PrintDialogDriver dialogs;
        dialogs_ = &dialogs;
        const std::size_t before = page_.reports().size();
        int loads = 0;
        window::WindowEvents events;
        events.on_loaded = [&loads, stopped] {
            const std::uint64_t one = 1;
            if (++loads > 1 && ::write(stopped, &one, sizeof one) < 0) ADD_FAILURE() << "eventfd";
        };
        if (!page_.run(*gui_, options, handler, events)) {
            testsupport::PrivateCups* cups = testsupport::PrivateCups::program();
            ADD_FAILURE() << "the page did not finish in time; " << dialogs.account()
                          << "\nthe private CUPS server's log:\n" << (cups ? cups->log_tail() : "");
        }
        EXPECT_EQ(loads, 1) << "the page's engine stopped";
        ::close(stopped);
        seen_boxes_ = dialogs.message_boxes();
        seen_views_ = dialogs.views();
        const auto all = page_.reports();
        for (std::size_t i = before; i < all.size(); ++i) {
            const Json& r = all[i].at(0);
            if (!r.is_object()) {
                ADD_FAILURE() << all[i].dump();
                continue;
            }
            Printed p;
            p.sheets = r.at("sheets").get<int>();
            if (r.at("line").is_number()) p.line = r.at("line").get<double>();
            p.pdf = out_.path() / (r.at("name").get<std::string>() + ".pdf");
            if (cups_jobs_.count(r.at("name").get<std::string>())) p.cups_job = cups_jobs_[r.at("name").get<std::string>()];
            printed[r.at("name").get<std::string>()] = p;
        }
        dialogs_ = nullptr;
        not_offered_.clear();
        for (const std::string& problem : dialogs.problems()) {
            if (problem.rfind("not offered: ", 0) == 0) not_offered_.push_back(problem);
            else ADD_FAILURE() << problem;
        }
        EXPECT_EQ(printed.size(), jobs.size());
        return printed;
    }

    static std::string queue_of(const std::string& via) {
        return via == "no-driver" ? testsupport::PrivateCups::NO_DRIVER
                                  : via == "printing" ? testsupport::PrivateCups::PRINTING : testsupport::PrivateCups::QUEUE;
    }

    // The program's private CUPS server and home (window_main.cpp): libcups keeps the first server
    // it was given, GTK the first home it sees.
    static testsupport::PrivateCups* cups() { return testsupport::PrivateCups::program(); }

    testsupport::TempDir storage_;
    testsupport::TempDir out_;
    window::Gui* gui_ = nullptr;
    testsupport::PageWindow page_;
    std::unique_ptr<logic::Api> api_;
    testsupport::PrintDialogDriver* dialogs_ = nullptr;
    std::optional<testsupport::FolderWatch> written_;
    std::mutex cups_jobs_mutex_;
    std::map<std::string, int> cups_jobs_;
    std::vector<testsupport::MessageBox> seen_boxes_;   // of the last print_all
    std::vector<testsupport::DialogView> seen_views_;   // of the last print_all
    std::vector<std::string> not_offered_;              // options the dialog did not offer, of the last print_all
    std::vector<std::string> temporary_before_;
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

// The offers of the dialogs that show; each is cancelled at once, unless a driver answers them.
struct Offers {
    std::vector<Offer> offers;
    bool cancel = true;
};

gboolean on_map(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
    GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
    if (!g_type_is_a(G_OBJECT_TYPE(widget), g_type_from_name("GtkPrintUnixDialog"))) return TRUE;
    auto* seen = static_cast<Offers*>(data);
    std::vector<Offer>* offers = &seen->offers;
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
    if (!seen->cancel) return TRUE;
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

    // Each offer is read as the dialog shows; the user cancels once the dialog has its printer's
    // details (GTK's dialog cancelled before then reaches into its printer list as it goes).
    Offers seen;
    seen.cancel = false;
    testsupport::PrintDialogDriver driver;
    driver.look_at_every_dialog();
    gulong hook = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, &seen, nullptr);
    run(with(page, "MARKUPS", script_literal(common::dump_json(markups))), {}, {});
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook);
    for (const std::string& problem : driver.problems()) ADD_FAILURE() << problem;
    const std::vector<Offer>& offers = seen.offers;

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


// A class as a teacher has it: the checklist's seven domains at their real lengths, three periods.
Json teacher_payload(int pupils) { return printfixture::payload(pupils, {13, 11, 27, 5, 8, 21, 24}, 3); }

// Every page of `pdf` is A4 in the orientation asked, and there is one for each sheet.
void expect_sheets_on_pages(const fs::path& pdf, int sheets, bool landscape) {
    SCOPED_TRACE(pdf.filename().string());
    EXPECT_GE(sheets, 1);
    PdfPages pages = read_pdf(pdf);
    EXPECT_EQ(pages.count, sheets);
    int wrong = 0;
    for (const PdfPage& page : pages.pages) {
        const double width = landscape ? 841.89 : 595.28, height = landscape ? 595.28 : 841.89;
        if (page.name != "A4" || std::abs(page.width - width) > 1.0 || std::abs(page.height - height) > 1.0) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "pages not on A4 " << (landscape ? "landscape" : "portrait");
}

// The booklet of a built-in design set to one paper of the layout model, for one pupil and for a
// class: the sheets are exactly as large as the paper, one to a page.
class DesignPrintTest : public PrintTest,
                        public ::testing::WithParamInterface<std::tuple<std::string_view, std::string_view>> {};

TEST_P(DesignPrintTest, BookletGoesOutOneSheetPerPageOnTheDesignsPaper) {
    const auto [preset, size] = GetParam();
    Json layout = sheetlayout::preset(std::string(preset));
    layout["page"]["size"] = std::string(size);
    std::vector<Job> jobs;
    for (int pupils : {1, 25}) {
        Json payload = teacher_payload(pupils);
        payload["layout"] = layout;
        jobs.push_back({"booklet-" + std::to_string(pupils), "booklet", payload, ""});
    }
    const bool landscape = sheetlayout::mm_page(size)->width > sheetlayout::mm_page(size)->height;
    for (const auto& [name, printed] : print_all(jobs)) expect_sheets_on_pages(printed.pdf, printed.sheets, landscape);
}

std::vector<std::tuple<std::string_view, std::string_view>> designs_on_papers() {
    std::vector<std::tuple<std::string_view, std::string_view>> out;
    for (const auto& preset : sheetlayout::PRESETS) {
        for (const auto& paper : sheetlayout::MM_PAGE) out.emplace_back(preset.key, paper.key);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(BuiltInDesigns, DesignPrintTest, ::testing::ValuesIn(designs_on_papers()),
                         [](const auto& info) {
                             std::string name = std::string(std::get<0>(info.param)) + "_on_" +
                                                std::string(std::get<1>(info.param));
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
                             }
                             return name;
                         });

TEST_F(PrintTest, StandardBookletAndClassReportsGoOutOneSheetPerPage) {
    struct Expect {
        Job job;
        bool landscape;
    };
    const std::vector<Expect> expects = {
        {{"booklet-1", "booklet", teacher_payload(1), ""}, false},
        {{"booklet-25", "booklet", teacher_payload(25), ""}, false},
        {{"consolidated", "consolidated", teacher_payload(25), ""}, true},
        {{"progress", "progress", teacher_payload(25), ""}, true},
    };
    std::vector<Job> jobs;
    for (const Expect& e : expects) jobs.push_back(e.job);
    auto printed = print_all(jobs);
    for (const Expect& e : expects) {
        ASSERT_TRUE(printed.count(e.job.name)) << e.job.name;
        expect_sheets_on_pages(printed[e.job.name].pdf, printed[e.job.name].sheets, e.landscape);
    }
}

// Where pdftotext puts the words of a PDF's first page: [xMin, xMax] in points of each word.
std::map<std::string, std::pair<double, double>> word_boxes(const fs::path& pdf) {
    auto out = testsupport::run_command("pdftotext -bbox -f 1 -l 1 " + testsupport::shell_quote(pdf.string()) +
                                        " - 2>&1");
    std::map<std::string, std::pair<double, double>> words;
    const std::string& text = out.out;
    for (std::size_t at = text.find("<word "); at != std::string::npos; at = text.find("<word ", at + 1)) {
        auto attribute = [&](const std::string& name) {
            std::size_t start = text.find(name + "=\"", at) + name.size() + 2;
            return number(std::string_view(text).substr(start, text.find('"', start) - start));
        };
        std::size_t open = text.find('>', at) + 1;
        words[text.substr(open, text.find('<', open) - open)] = {attribute("xMin"), attribute("xMax")};
    }
    return words;
}

// A line of 12 pt text prints as wide as the page lays it out (0.75 pt a CSS pixel), whether the
// document is narrower than the paper or as wide, in a narrow and a wide window, and starts at the
// page's left margin.
TEST_F(PrintTest, TextPrintsAtItsOwnSize) {
    const std::string line = R"(<p style="margin: 0"><span id="line" style="font: 12pt 'DejaVu Sans'; white-space: nowrap">)"
                             R"(Kalvoro measuring line ends</span></p>)";
    struct Case {
        std::string name, markup;
        double left;  // pt
    };
    const std::vector<Case> cases = {
        {"narrow-landscape", "<style>@page { size: A4 landscape; margin: 0 }</style>" + line, 0},
        {"narrow-portrait", "<style>@page { size: A4 portrait; margin: 0 }</style>" + line, 0},
        {"full-width", "<style>@page { size: A4 portrait; margin: 0 }</style><div style=\"width: 210mm\">" + line + "</div>",
         0},
        {"full-width-landscape",
         "<style>@page { size: A4 landscape; margin: 0 }</style><div style=\"width: 297mm\">" + line + "</div>", 0},
        {"side-margins", "<style>@page { size: A4 portrait; margin: 0.25in 1in }</style>" + line, 72},
        {"side-margins-full-width",
         "<style>@page { size: A4 portrait; margin: 0.25in 1in }</style><div style=\"width: calc(210mm - 2in)\">" +
             line + "</div>",
         72},
    };
    for (int width : {900, 1600}) {
        std::vector<Job> jobs;
        for (const Case& c : cases) jobs.push_back({c.name + "-" + std::to_string(width), "", nullptr, c.markup});
        auto printed = print_all(jobs, width);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " in a window " + std::to_string(width) + " pixels wide");
            const Printed& p = printed[c.name + "-" + std::to_string(width)];
            ASSERT_GT(p.line, 100);
            auto words = word_boxes(p.pdf);
            ASSERT_TRUE(words.count("Kalvoro") && words.count("ends")) << p.pdf;
            const double printed_width = words["ends"].second - words["Kalvoro"].first;
            EXPECT_NEAR(printed_width / (p.line * 0.75), 1.0, 0.01) << printed_width << " pt for " << p.line << " px";
            EXPECT_NEAR(words["Kalvoro"].first, c.left, 1.0);
        }
    }
}

// The engine holds a print back while the page still loads (here a picture the page adds as it
// prints) and prints once it has loaded: the print goes into the file, and a later print that the
// page does not make still answers at once.
TEST_F(PrintTest, APrintHeldBackWhileThePageLoadsGoesOutOnceItHasLoaded) {
    const std::string page = std::string(PAGE_HEAD) + R"(<script>
async function main() {
  document.getElementById('printContainer').innerHTML =
    '<style>@page { size: A4 portrait; margin: 0 }</style><div class="sheet">A sheet with a picture</div>';
  const enginePrint = window.print;
  window.print = () => {
    const picture = new Image();
    picture.src = 'data:image/svg+xml,' + encodeURIComponent(
      '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40" fill="#1b4fa0"/></svg>');
    document.querySelector('#printContainer .sheet').appendChild(picture);
    return enginePrint.call(window);
  };
  await kalvoro.api.report('held', await kalvoro.api.print_pdf('held').then(() => 'printed', e => e.message));
  window.print = () => {};
  await kalvoro.api.report('none', await kalvoro.api.print_pdf('none').then(() => 'printed', e => e.message));
}
main().catch(e => kalvoro.api.report('page error', String(e && e.message || e))).finally(() => kalvoro.api.done());
</script></body></html>)";
    auto handler = [&](const std::string& name, const Json& args) -> Json {
        if (name == "print_pdf") page_.window()->print_to_pdf(out_.path() / (args.at(0).get<std::string>() + ".pdf"));
        return nullptr;
    };
    // A print dialog would hold the page in its print until answered: it is cancelled here.
    Offers dialogs;
    gulong hook = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, &dialogs, nullptr);
    run(page, {"print_pdf"}, handler);
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook);
    EXPECT_EQ(dialogs.offers.size(), 0u);
    EXPECT_EQ(Json(reports()), Json::array({Json::array({"held", "printed"}),
                                            Json::array({"none", "The page did not print."})}));
    EXPECT_EQ(read_pdf(out_.path() / "held.pdf").count, 1);
    EXPECT_FALSE(fs::exists(out_.path() / "none.pdf"));
}

// The page's engine processes that are this process's children.
std::vector<pid_t> engine_processes();

// A print into a file that the page asked for and the engine had not begun ends when the engine
// stops, with that reason; the page loaded again prints into a file of its own.
TEST_F(PrintTest, AFilePrintNotBegunEndsWithTheEnginesStop) {
    // The first page hands over its paper, so the print is asked for, and its engine never gets
    // to print: it is killed while the page's script runs on.
    const std::string page = std::string(PAGE_HEAD) + R"(<script>
async function main() {
  document.getElementById('printContainer').innerHTML =
    '<style>@page { size: A4 portrait; margin: 0 }</style><div class="sheet">A sheet</div>';
  if (await kalvoro.api.first()) {
    document.documentElement.getBoundingClientRect = () => {
      kalvoro.api.kill();
      for (;;) {}
    };
    await kalvoro.api.print_pdf('stopped');
  } else {
    await kalvoro.api.print_pdf('again');
  }
}
main().catch(e => kalvoro.api.report('page error', String(e && e.message || e))).finally(() => kalvoro.api.done());
</script></body></html>)";
    std::atomic<bool> first{true};
    std::mutex m;
    std::map<std::string, std::string> outcomes;
    auto handler = [&](const std::string& name, const Json& args) -> Json {
        if (name == "first") return first.exchange(false);
        if (name == "kill") {
            for (pid_t engine : engine_processes()) ::kill(engine, SIGKILL);
            return nullptr;
        }
        if (name != "print_pdf") return nullptr;
        const std::string file = args.at(0).get<std::string>();
        std::string outcome = "printed";
        try {
            page_.window()->print_to_pdf(out_.path() / (file + ".pdf"));
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        std::lock_guard lock(m);
        outcomes[file] = outcome;
        return nullptr;
    };
    // A print dialog would hold the page in its print until answered: it is cancelled here.
    Offers dialogs;
    gulong hook = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, on_map, &dialogs, nullptr);
    run(page, {"first", "kill", "print_pdf"}, handler);
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook);
    EXPECT_EQ(dialogs.offers.size(), 0u);
    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                            {"stopped", "The page could not be printed: the page's engine stopped."},
                            {"again", "printed"}}));
    EXPECT_FALSE(fs::exists(out_.path() / "stopped.pdf"));
    EXPECT_EQ(read_pdf(out_.path() / "again.pdf").count, 1);
}

// ---- What every page carries ------------------------------------------------------------------

// The words of each page of a PDF, sorted, with typographic ligatures read as their letters: two
// engines print the same page with words in another order and with other ligatures.
std::vector<std::vector<std::string>> page_words(const fs::path& pdf) {
    auto out = testsupport::run_command("pdftotext -enc UTF-8 " + testsupport::shell_quote(pdf.string()) + " - 2>&1");
    EXPECT_EQ(out.exit_code, 0) << out.out;
    static const std::pair<std::string_view, std::string_view> LIGATURES[] = {
        {"\uFB00", "ff"}, {"\uFB01", "fi"}, {"\uFB02", "fl"}, {"\uFB03", "ffi"},
        {"\uFB04", "ffl"}, {"\uFB05", "st"}, {"\uFB06", "st"}};
    std::string text = out.out;
    for (const auto& [ligature, letters] : LIGATURES) {
        for (std::size_t at = text.find(ligature); at != std::string::npos; at = text.find(ligature, at)) {
            text.replace(at, ligature.size(), letters);
        }
    }
    std::vector<std::vector<std::string>> pages(1);
    std::string word;
    auto end_word = [&] {
        if (!word.empty()) pages.back().push_back(std::move(word));
        word.clear();
    };
    for (char c : text) {
        if (c == '\f') {
            end_word();
            pages.emplace_back();
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            end_word();
        } else {
            word += c;
        }
    }
    end_word();
    if (pages.back().empty()) pages.pop_back();  // after the last page's form feed
    for (auto& page : pages) std::sort(page.begin(), page.end());
    return pages;
}

// Words of `a` that `b` lacks (both sorted), the first few.
std::string missing_words(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> missing;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
    std::string out;
    for (std::size_t i = 0; i < missing.size() && i < 12; ++i) out += " " + missing[i];
    return std::to_string(missing.size()) + (missing.empty() ? "" : ":" + out);
}

// Every page of `printed` carries the words of the same page of `reference`, and no other.
void expect_same_words(const fs::path& printed, const fs::path& reference) {
    SCOPED_TRACE(printed.filename().string() + " against " + reference.filename().string());
    const auto ours = page_words(printed), theirs = page_words(reference);
    EXPECT_EQ(ours.size(), theirs.size()) << "pages";
    int differing = 0;
    std::string first;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i) {
        if (ours[i] == theirs[i]) continue;
        if (differing++ == 0) {
            first = "page " + std::to_string(i + 1) + ": " + std::to_string(ours[i].size()) + " words against " +
                    std::to_string(theirs[i].size()) + "; missing " + missing_words(theirs[i], ours[i]) +
                    "; extra " + missing_words(ours[i], theirs[i]);
        }
    }
    EXPECT_EQ(differing, 0) << "pages whose words differ, the first " << first;
}

// Headless Chromium's print of printable HTML in a bare print container.
void chromium_print(const std::string& html, const fs::path& pdf) {
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "doc.html", chromium::page_for(html));
    auto run = testsupport::run_command(chromium::flags(dir) + "--print-to-pdf=" + testsupport::shell_quote(pdf.string()) +
                                        " --no-pdf-header-footer " +
                                        testsupport::shell_quote("file://" + (dir / "doc.html").string()) + " 2>&1");
    ASSERT_TRUE(fs::exists(pdf)) << run.out;
}

// A document a teacher prints: its kind and payload, and whether its sheets are landscape.
struct Document {
    std::string name;
    std::string kind;
    Json payload;
    bool landscape = false;
};

void PrintTo(const Document& d, std::ostream* os) { *os << d.name; }

// The standard design with its checklist flowing in two columns.
Json two_column_standard() {
    Json layout = sheetlayout::preset("standard");
    for (Json& sheet : layout["sheets"]) {
        for (Json& block : sheet["blocks"]) {
            if (block.value("type", "") == "domainFlow") block["columns"] = 2;
        }
    }
    return layout;
}

std::vector<Document> documents() {
    std::vector<Document> out;
    for (int pupils : {1, 25}) {
        const std::string n = std::to_string(pupils);
        for (const auto& preset : sheetlayout::PRESETS) {
            Json payload = teacher_payload(pupils);
            payload["layout"] = sheetlayout::preset(std::string(preset.key));
            const std::string size = payload["layout"]["page"]["size"].get<std::string>();
            out.push_back({std::string(preset.key) + "-" + n, "booklet", payload,
                           sheetlayout::mm_page(size)->width > sheetlayout::mm_page(size)->height});
        }
        // Items as short as the checklist's shortest, so that the two columns hold their rows in
        // any engine's type metrics: a flow that overflows its block differs between engines.
        Json two = teacher_payload(pupils);
        for (Json& domain : two["domains"]) {
            for (Json& item : domain["items"]) item = item.get<std::string>().substr(0, item.get<std::string>().find(':'));
        }
        two["layout"] = two_column_standard();
        out.push_back({"standard-two-columns-" + n, "booklet", two, false});
        out.push_back({"no-design-" + n, "booklet", teacher_payload(pupils), false});
    }
    out.push_back({"consolidated", "consolidated", teacher_payload(25), true});
    out.push_back({"progress", "progress", teacher_payload(25), true});
    return out;
}

// Each document is printed by the window directly and through the print dialog to "Print to
// File", and every page of both has the words of Chromium's print of the same HTML, on A4 in the
// document's orientation.
class WordsTest : public PrintTest, public ::testing::WithParamInterface<Document> {};

TEST_P(WordsTest, EveryPageCarriesTheWordsOfChromiumsPrint) {
    const Document& doc = GetParam();
    if (!api_) api_ = std::make_unique<logic::Api>();
    // As the bridge hands it over: read from JSON text.
    const Json built = api_->build_output(doc.kind, common::parse_json(common::dump_json(doc.payload)));
    ASSERT_EQ(built.at("ok"), true) << built.dump();
    chromium_print(built.at("html").get<std::string>(), out_.path() / "chromium.pdf");

    auto printed = print_all({{"direct", doc.kind, doc.payload, "", "direct"}, {"dialog", doc.kind, doc.payload, "", "file"}});
    for (const char* via : {"direct", "dialog"}) {
        ASSERT_TRUE(printed.count(via)) << via;
        expect_sheets_on_pages(printed[via].pdf, printed[via].sheets, doc.landscape);
        expect_same_words(printed[via].pdf, out_.path() / "chromium.pdf");
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, WordsTest, ::testing::ValuesIn(documents()), [](const auto& info) {
    std::string name = info.param.name;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

// Through the print dialog to a CUPS printer, the job the printer receives carries on every page
// the words of the window's direct print of the same document, on A4 in its orientation.
TEST_F(PrintTest, ThePrinterReceivesEveryPageAsTheWindowPrintsIt) {
    // The class reports and both designs' booklets for one pupil.
    const std::set<std::string> wanted = {"consolidated", "progress", "standard-1", "division-landscape-1"};
    std::vector<Document> docs;
    for (const Document& d : documents()) {
        if (wanted.count(d.name)) docs.push_back(d);
    }
    ASSERT_NE(cups(), nullptr);
    ASSERT_EQ(docs.size(), wanted.size());
    std::vector<Job> jobs;
    for (const Document& d : docs) {
        jobs.push_back({d.name + "-direct", d.kind, d.payload, "", "direct"});
        jobs.push_back({d.name + "-cups", d.kind, d.payload, "", "printer"});
    }
    auto printed = print_all(jobs);
    for (const Document& d : docs) {
        SCOPED_TRACE(d.name);
        ASSERT_TRUE(printed.count(d.name + "-cups"));
        const Printed& cups_print = printed[d.name + "-cups"];
        ASSERT_TRUE(fs::exists(cups_print.pdf)) << "nothing reached the printer; " << cups()->log_tail();
        expect_sheets_on_pages(cups_print.pdf, cups_print.sheets, d.landscape);
        expect_same_words(cups_print.pdf, printed[d.name + "-direct"].pdf);
    }
}

// On screen the column flows show every row, in the designer's canvas, its sheet overview and the
// booklet in the print container: each row is where a click at its middle lands.
TEST_F(PrintTest, ColumnFlowsShowEveryRowOnScreen) {
    if (!api_) api_ = std::make_unique<logic::Api>();
    Json payload = teacher_payload(1);
    payload["layout"] = sheetlayout::preset("division-landscape");
    const std::string page = std::string(PAGE_HEAD) + R"(<div id="dzWrap"></div><div id="dzPaper"></div><script>
const payload = JSON.parse(PAYLOAD);
const shown = id => {
  const rows = Array.from(document.querySelectorAll('#' + id + ' .flowcols tr'));
  let hit = 0;
  for (const row of rows) {
    row.scrollIntoView({block: 'center', inline: 'center'});
    const box = row.getClientRects()[0];
    const at = box && document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    if (at && row.contains(at)) hit++;
  }
  return [id, rows.length, hit];
};
async function main() {
  const sheets = await kalvoro.api.preview_sheets(payload.layout);
  document.getElementById('dzWrap').innerHTML = sheets.style + sheets.pages.map(p => p.html).join('');
  const flowSheet = sheets.pages.find(p => p.html.includes('flowcols'));
  const canvas = await kalvoro.api.build_preview(payload.layout, flowSheet.key);
  document.getElementById('dzPaper').innerHTML = canvas.html;
  const booklet = await kalvoro.api.build_output('booklet', payload);
  document.getElementById('printContainer').innerHTML = booklet.html;
  for (const id of ['dzWrap', 'dzPaper', 'printContainer']) await kalvoro.api.report(shown(id));
}
main().catch(e => kalvoro.api.report('page error', String(e && e.message || e))).finally(() => kalvoro.api.done());
</script></body></html>)";
    auto handler = [&](const std::string& name, const Json& args) -> Json {
        if (name == "preview_sheets") return api_->preview_sheets(args.at(0));
        if (name == "build_preview") return api_->build_preview(args.at(0), args.at(1));
        if (name == "build_output") return api_->build_output(args.at(0), args.at(1));
        return nullptr;
    };
    run(with(page, "PAYLOAD", script_literal(common::dump_json(payload))), {"preview_sheets", "build_preview", "build_output"},
        handler);
    ASSERT_EQ(reports().size(), 3u) << Json(reports()).dump();
    for (const Json& r : reports()) {
        const Json& counts = r.at(0);
        SCOPED_TRACE(counts.dump());
        EXPECT_GT(counts.at(1).get<int>(), 20);
        EXPECT_EQ(counts.at(2), counts.at(1));
    }
}

// ---- What the print dialog offers ---------------------------------------------------------------

// Four A4 sheets, each with words of its own, and a title as a section's booklet has.
const char* const SHEETS_TITLE = "Kinder A booklet";
std::string four_sheets() {
    std::string out = "<style>@page { size: A4 portrait; margin: 0 } .sheet { height: 285mm; padding: 20mm; "
                      "box-sizing: border-box; break-after: page; font: 14pt 'DejaVu Sans' } "
                      ".sheet:last-child { break-after: auto }</style>";
    const char* const NAMES[] = {"one", "two", "three", "four"};
    for (int i = 0; i < 4; ++i) {
        out += std::string("<div class=\"sheet\"><h1>Sheet ") + NAMES[i] + "</h1><p>";
        for (int w = 0; w < 12; ++w) out += "pupil" + std::to_string(i + 1) + "word" + std::to_string(w) + " ";
        out += "</p></div>";
    }
    return out;
}

// A page as it comes out: its words (sorted) and its paper in points.
struct OutPage {
    std::vector<std::string> words;
    double width = 0, height = 0;
};

std::vector<OutPage> pages_of(const fs::path& pdf) {
    const auto words = page_words(pdf);
    const PdfPages sizes = read_pdf(pdf);
    std::vector<OutPage> out;
    for (std::size_t i = 0; i < sizes.pages.size(); ++i) {
        out.push_back({i < words.size() ? words[i] : std::vector<std::string>{}, sizes.pages[i].width,
                       sizes.pages[i].height});
    }
    return out;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A job attribute by any of its names (CUPS keeps the PPD's options under their own names).
std::string attribute(const std::map<std::string, std::string>& job, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (auto it = job.find(name); it != job.end()) return it->second;
    }
    return {};
}

// The paper (points, portrait) a media or page size name stands for; 0 x 0 for none known.
std::pair<double, double> paper_of(const std::string& name) {
    const std::string n = lower(name);
    if (n.find("letter") != std::string::npos) return {612, 792};
    if (n.find("a4") != std::string::npos) return {595.28, 841.89};
    return {0, 0};
}

// What the printer prints of a job held by the queue, as CUPS's PDF filter does it: the pages of
// the spooled document in `page-ranges` and `page-set`, so many to a side (`number-up`), the
// other way round (`outputorder`), then `copies` of it all collated or of each page in turn, on
// the job's media. What the printer would print wrongly goes into `wrong`.
std::vector<OutPage> printed_by_queue(const std::vector<OutPage>& spooled, const std::map<std::string, std::string>& job,
                                      std::vector<std::string>& wrong) {
    std::vector<int> chosen;  // page numbers from 1
    std::vector<std::pair<int, int>> ranges;
    const std::string range_text = attribute(job, {"page-ranges"});
    for (std::size_t at = 0; at < range_text.size();) {
        std::size_t end = range_text.find(',', at);
        if (end == std::string::npos) end = range_text.size();
        const std::string one = range_text.substr(at, end - at);
        const std::size_t dash = one.find('-');
        const int first = static_cast<int>(number(one.substr(0, dash)));
        ranges.emplace_back(first, dash == std::string::npos ? first : static_cast<int>(number(one.substr(dash + 1))));
        at = end + 1;
    }
    const std::string page_set = lower(attribute(job, {"page-set"}));
    for (int page = 1; page <= static_cast<int>(spooled.size()); ++page) {
        const bool in_range = ranges.empty() || std::any_of(ranges.begin(), ranges.end(), [&](const auto& r) {
                                  return page >= r.first && page <= r.second;
                              });
        if (!in_range || (page_set == "odd" && page % 2 == 0) || (page_set == "even" && page % 2 == 1)) continue;
        chosen.push_back(page);
    }
    const std::string media = attribute(job, {"media", "PageSize", "media-col"});
    auto [media_width, media_height] = paper_of(media);
    const bool fit = lower(attribute(job, {"fit-to-page"})) == "true" || lower(attribute(job, {"print-scaling"})) == "fit";
    const std::string number_up = attribute(job, {"number-up"});
    const int up = number_up.empty() ? 1 : std::max(1, static_cast<int>(number(number_up)));
    std::vector<OutPage> sides;
    for (std::size_t i = 0; i < chosen.size(); i += static_cast<std::size_t>(up)) {
        OutPage side;
        for (std::size_t k = i; k < chosen.size() && k < i + static_cast<std::size_t>(up); ++k) {
            const OutPage& page = spooled[static_cast<std::size_t>(chosen[k] - 1)];
            side.words.insert(side.words.end(), page.words.begin(), page.words.end());
            if (k == i) {
                side.width = page.width;
                side.height = page.height;
            }
        }
        std::sort(side.words.begin(), side.words.end());
        if (media_width > 0) {
            const bool turned = side.width > side.height;
            const double w = turned ? media_height : media_width, h = turned ? media_width : media_height;
            if (up == 1 && !fit && (std::abs(w - side.width) > 2 || std::abs(h - side.height) > 2)) {
                wrong.push_back("a page of " + std::to_string(side.width) + " x " + std::to_string(side.height) +
                                " pt goes unscaled onto " + media);
            }
            side.width = w;
            side.height = h;
        }
        sides.push_back(std::move(side));
    }
    const std::string order = lower(attribute(job, {"outputorder", "OutputOrder"}));
    if (order == "reverse") std::reverse(sides.begin(), sides.end());
    const std::string copies_text = attribute(job, {"copies"});
    const int copies = copies_text.empty() ? 1 : static_cast<int>(number(copies_text));
    const std::string handling = attribute(job, {"multiple-document-handling"});
    const std::string collate = lower(attribute(job, {"Collate", "collate"}));
    const bool collated = handling == "separate-documents-collated-copies" || collate == "true";
    std::vector<OutPage> out;
    if (collated) {
        for (int c = 0; c < copies; ++c) out.insert(out.end(), sides.begin(), sides.end());
    } else {
        for (const OutPage& side : sides) out.insert(out.end(), static_cast<std::size_t>(copies), side);
    }
    return out;
}

// One row of the dialog's options: what is set, and which pages of the window's direct print
// each printed page carries, in order.
struct OptionCase {
    std::string name;
    testsupport::PrintOptions options;
    std::vector<std::vector<int>> sheets;
    bool letter = false;           // one US Letter page per sheet, scaled to fit
    bool any_orientation = false;  // pages per side may turn the paper
};

std::vector<OptionCase> option_cases() {
    testsupport::PrintOptions collated, uncollated, range, reverse, odd, letter, two_up;
    collated.copies = uncollated.copies = 2;
    collated.collate = true;
    uncollated.collate = false;
    range.ranges = "2-3";
    reverse.reverse = true;
    odd.page_set = "odd";
    letter.paper = "na_letter";
    two_up.number_up = 2;
    testsupport::PrintOptions plain;
    // Pages per side last: on an engine that falls over on them, the rows before still show.
    return {
        {"defaults", plain, {{1}, {2}, {3}, {4}}},
        {"two_copies_collated", collated, {{1}, {2}, {3}, {4}, {1}, {2}, {3}, {4}}},
        {"two_copies_uncollated", uncollated, {{1}, {1}, {2}, {2}, {3}, {3}, {4}, {4}}},
        {"pages_2_to_3", range, {{2}, {3}}},
        {"reverse", reverse, {{4}, {3}, {2}, {1}}},
        {"odd_sheets_only", odd, {{1}, {3}}},
        {"us_letter", letter, {{1}, {2}, {3}, {4}}, true},
        {"two_pages_per_side", two_up, {{1, 2}, {3, 4}}, false, true},
    };
}

void expect_printout(const std::vector<OutPage>& got, const OptionCase& c,
                     const std::vector<std::vector<std::string>>& reference) {
    ASSERT_EQ(got.size(), c.sheets.size()) << "pages";
    int differing = 0, off_paper = 0;
    std::string first, first_paper;
    for (std::size_t i = 0; i < got.size(); ++i) {
        std::vector<std::string> want;
        for (int sheet : c.sheets[i]) want.insert(want.end(), reference[sheet - 1].begin(), reference[sheet - 1].end());
        std::sort(want.begin(), want.end());
        if (got[i].words != want && differing++ == 0) {
            first = "page " + std::to_string(i + 1) + ": missing " + missing_words(want, got[i].words) + "; extra " +
                    missing_words(got[i].words, want);
        }
        const double width = c.letter ? 612 : 595.28, height = c.letter ? 792 : 841.89;
        const bool portrait = std::abs(got[i].width - width) <= 1 && std::abs(got[i].height - height) <= 1;
        const bool turned = std::abs(got[i].width - height) <= 1 && std::abs(got[i].height - width) <= 1;
        if (!portrait && !(c.any_orientation && turned) && off_paper++ == 0) {
            first_paper = "page " + std::to_string(i + 1) + " is " + std::to_string(got[i].width) + " x " +
                          std::to_string(got[i].height) + " pt";
        }
    }
    EXPECT_EQ(differing, 0) << "pages whose words differ from the direct print's, the first " << first;
    EXPECT_EQ(off_paper, 0) << "pages not on " << (c.letter ? "US Letter" : "A4") << " portrait, the first "
                            << first_paper;
}

std::string dump_attributes(const std::map<std::string, std::string>& job) {
    std::string out;
    for (const char* name : {"copies", "page-ranges", "number-up", "number-up-layout", "multiple-document-handling", "Collate", "collate",
                             "outputorder", "OutputOrder", "page-set", "media", "PageSize", "fit-to-page",
                             "print-scaling", "orientation-requested"}) {
        if (auto it = job.find(name); it != job.end()) out += " " + it->first + "=" + it->second;
    }
    return out;
}

// The page's window.print() through the dialog, every option set in the dialog's widgets, to "Print
// to File" and to the private CUPS queue: each printout carries what the option says, exactly
// once, against the window's direct print of the same document. For the queue, what the printer
// prints is made from the spooled document and the job's attributes as the queue holds them, so
// that an option both in the document and on the job shows twice.
TEST_F(PrintTest, EveryOptionOfTheDialogPrintsAsAskedExactlyOnce) {
    ASSERT_NE(cups(), nullptr);
    const std::vector<OptionCase> cases = option_cases();
    std::vector<Job> jobs = {{"direct", "", nullptr, four_sheets(), "direct"}};
    Dialog dialog{{}, SHEETS_TITLE};
    for (const OptionCase& c : cases) {
        for (const char* via : {"file", "printer"}) {
            jobs.push_back({c.name + "-" + via, "", nullptr, four_sheets(), via});
            dialog.options[jobs.back().name] = c.options;
        }
    }
    auto printed = print_all(jobs, 900, dialog);
    ASSERT_TRUE(printed.count("direct"));
    const auto reference = page_words(printed["direct"].pdf);
    ASSERT_EQ(reference.size(), 4u) << "the direct print's pages";
    for (const OptionCase& c : cases) {
        for (const std::string via : {"file", "printer"}) {
            const std::string name = c.name + "-" + via;
            SCOPED_TRACE(name);
            const auto not_offered = std::find_if(not_offered_.begin(), not_offered_.end(), [&](const std::string& n) {
                return n.find(via == "file" ? testsupport::PrintDialogDriver::file_printer()
                                            : std::string(testsupport::PrivateCups::QUEUE)) != std::string::npos;
            });
            if (c.options.number_up > 0 && not_offered != not_offered_.end()) {
                // Not offering pages per side where nothing does them soundly is a right answer.
                std::cout << name << ": " << *not_offered << "\n";
                continue;
            }
            if (!printed.count(name) || !fs::exists(printed[name].pdf)) {
                ADD_FAILURE() << "nothing was printed";
                continue;
            }
            if (via == "file") {
                expect_printout(pages_of(printed[name].pdf), c, reference);
                continue;
            }
            std::map<std::string, std::string> job;
            try {
                job = cups()->job_attributes(printed[name].cups_job);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            SCOPED_TRACE("the job holds" + dump_attributes(job) + "; the spooled document has " +
                         std::to_string(read_pdf(printed[name].pdf).count) + " pages");
            std::vector<std::string> wrong;
            expect_printout(printed_by_queue(pages_of(printed[name].pdf), job, wrong), c, reference);
            EXPECT_EQ(wrong, std::vector<std::string>());
        }
    }
}

// Sheets of A4, as many as asked, each with a heading and words of its own ("pupil3word7" on sheet 3)
// in a block `top` mm from its top, 70 mm wide and centred.
std::string numbered_sheets(int count, int top = 20) {
    std::string out = "<style>@page { size: A4 portrait; margin: 0 } .sheet { height: 285mm; padding: 20mm; "
                      "box-sizing: border-box; break-after: page; font: 14pt 'DejaVu Sans' } "
                      ".sheet:last-child { break-after: auto } .sheet p { width: 70mm; margin: " +
                      std::to_string(top) + "mm auto 0 }</style>";
    for (int i = 1; i <= count; ++i) {
        out += "<div class=\"sheet\"><h1>Sheet " + std::to_string(i) + "</h1><p>";
        for (int w = 0; w < 8; ++w) out += "pupil" + std::to_string(i) + "word" + std::to_string(w) + " ";
        out += "</p></div>";
    }
    return out;
}

// A word of a page and its box, in points from the page's top left, as pdftotext finds them.
struct PlacedWord {
    std::string text;
    double left = 0, top = 0, right = 0, bottom = 0;
};
struct PlacedPage {
    double width = 0, height = 0;
    std::vector<PlacedWord> words;
};

std::vector<PlacedPage> placed_words(const fs::path& pdf) {
    auto out = testsupport::run_command("pdftotext -bbox -enc UTF-8 " + testsupport::shell_quote(pdf.string()) + " - 2>&1");
    EXPECT_EQ(out.exit_code, 0) << out.out;
    auto value = [](const std::string& tag, const std::string& name) {
        const std::size_t at = tag.find(" " + name + "=\"");
        return at == std::string::npos ? 0.0 : number(std::string_view(tag).substr(at + name.size() + 3));
    };
    std::vector<PlacedPage> pages;
    for (std::size_t at = out.out.find('<'); at != std::string::npos; at = out.out.find('<', at + 1)) {
        const std::size_t close = out.out.find('>', at);
        if (close == std::string::npos) break;
        const std::string tag = out.out.substr(at, close - at);
        if (tag.rfind("<page ", 0) == 0) {
            pages.push_back({value(tag, "width"), value(tag, "height"), {}});
        } else if (tag.rfind("<word ", 0) == 0 && !pages.empty()) {
            const std::size_t end = out.out.find("</word>", close);
            pages.back().words.push_back({out.out.substr(close + 1, end - close - 1), value(tag, "xMin"), value(tag, "yMin"),
                                          value(tag, "xMax"), value(tag, "yMax")});
        }
    }
    return pages;
}

// The sheet a word of numbered_sheets belongs to ("pupil12word3": 12), or 0.
int sheet_of(const std::string& word) {
    if (word.rfind("pupil", 0) != 0) return 0;
    const std::size_t end = word.find("word", 5);
    return end == std::string::npos ? 0 : static_cast<int>(number(std::string_view(word).substr(5, end - 5)));
}

// The sides of a printout of numbered_sheets as "7 | 5,6 | 3,4 | 1,2": on each side, place by place
// in reading order, the sheet whose words are all there and alone ("_" for an empty place before
// a full one, "?" and what is there for anything else). The places are the side order's grid for
// the side's turn.
std::string sides_of(const fs::path& pdf, int per_side) {
    std::string out;
    for (const PlacedPage& page : placed_words(pdf)) {
        window::detail::SideGrid grid = window::detail::side_grid(per_side, false);
        if (grid.landscape != (page.width > page.height)) grid = window::detail::side_grid(per_side, true);
        const int cols = grid.columns, rows = grid.rows;
        std::vector<std::map<int, int>> places(static_cast<std::size_t>(grid.places()));  // sheet: words
        for (const PlacedWord& w : page.words) {
            if (const int sheet = sheet_of(w.text)) {
                const int col = std::clamp(static_cast<int>((w.left + w.right) / 2 / page.width * cols), 0, cols - 1);
                const int row = std::clamp(static_cast<int>((w.top + w.bottom) / 2 / page.height * rows), 0, rows - 1);
                ++places[static_cast<std::size_t>(row * cols + col)][sheet];
            }
        }
        std::vector<std::string> shown;
        for (const auto& place : places) {
            if (place.empty()) {
                shown.push_back("_");
            } else if (place.size() == 1 && place.begin()->second == 8) {
                shown.push_back(std::to_string(place.begin()->first));
            } else {
                std::string odd = "?";
                for (const auto& [sheet, words] : place) odd += std::to_string(sheet) + "x" + std::to_string(words) + " ";
                shown.push_back(odd);
            }
        }
        while (!shown.empty() && shown.back() == "_") shown.pop_back();
        std::string side;
        for (const std::string& place : shown) side += (side.empty() ? "" : ",") + place;
        out += (out.empty() ? "" : " | ") + side;
    }
    return out;
}

// The dialog's choices together, through "Print to File": the range picks sheets, the sheets go
// onto sides in reading order, and the page set, the order and the copies apply to whole sides, as
// a printer applies them. Each side is read place by place, in order.
TEST_F(PrintTest, CombinedChoicesComeOutSideBySideAsAPrinterMakesThem) {
    struct Combined {
        std::string name;
        int sheets;
        testsupport::PrintOptions options;
        std::string sides;
    };
    std::vector<Combined> cases(6);
    cases[0] = {"reverse_two_per_side", 7, {}, "7 | 5,6 | 3,4 | 1,2"};
    cases[0].options.reverse = true;
    cases[0].options.number_up = 2;
    cases[1] = {"collated_two_per_side", 3, {}, "1,2 | 3 | 1,2 | 3"};
    cases[1].options.copies = 2;
    cases[1].options.collate = true;
    cases[1].options.number_up = 2;
    cases[2] = {"uncollated_two_per_side", 4, {}, "1,2 | 1,2 | 3,4 | 3,4"};
    cases[2].options.copies = 2;
    cases[2].options.collate = false;
    cases[2].options.number_up = 2;
    cases[3] = {"odd_sides_two_per_side", 8, {}, "1,2 | 5,6"};
    cases[3].options.page_set = "odd";
    cases[3].options.number_up = 2;
    cases[4] = {"reverse_four_per_side", 6, {}, "5,6 | 1,2,3,4"};
    cases[4].options.reverse = true;
    cases[4].options.number_up = 4;
    cases[5] = {"range_reversed_two_per_side", 6, {}, "5 | 2,3"};
    cases[5].options.ranges = "2-3,5";
    cases[5].options.reverse = true;
    cases[5].options.number_up = 2;
    std::vector<Job> jobs;
    Dialog dialog{{}, SHEETS_TITLE};
    for (const Combined& c : cases) {
        jobs.push_back({c.name, "", nullptr, numbered_sheets(c.sheets), "file"});
        dialog.options[c.name] = c.options;
    }
    auto printed = print_all(jobs, 900, dialog);
    EXPECT_EQ(not_offered_, std::vector<std::string>());
    for (const Combined& c : cases) {
        SCOPED_TRACE(c.name);
        if (!printed.count(c.name) || !fs::exists(printed[c.name].pdf)) {
            ADD_FAILURE() << "nothing was printed";
            continue;
        }
        EXPECT_EQ(sides_of(printed[c.name].pdf, c.options.number_up), c.sides);
    }
}

// A scale draws each sheet so many times its fitted size about the centre of its place, above
// 100 % as below and with pages per side as with one: every word of the window's direct print is
// there, that much larger or smaller, as far from its place's centre times that much.
TEST_F(PrintTest, AScaleDrawsEachSheetLargerOrSmallerAboutItsPlace) {
    testsupport::PrintOptions larger, smaller;
    larger.scale = 150;
    smaller.scale = 50;
    smaller.number_up = 2;
    // The words in the middle of each sheet, so that half as large again they stay on the paper.
    const std::string sheets = numbered_sheets(2, 95);
    auto printed = print_all({{"direct", "", nullptr, sheets, "direct"},
                              {"larger", "", nullptr, sheets, "file"},
                              {"smaller_two_per_side", "", nullptr, sheets, "file"}},
                             900, Dialog{{{"larger", larger}, {"smaller_two_per_side", smaller}}, SHEETS_TITLE});
    ASSERT_TRUE(printed.count("direct"));
    const auto direct = placed_words(printed["direct"].pdf);
    ASSERT_EQ(direct.size(), 2u);
    struct Expected {
        std::string name;
        std::size_t pages;
        double factor;  // the fitted size times the scale
        double place_width, place_height;
    };
    // Two A4 sheets side by side on landscape A4 fit at 0.7071.
    const double a4_w = 595.28, a4_h = 841.89;
    const Expected expected[] = {{"larger", 2, 1.5, a4_w, a4_h},
                                 {"smaller_two_per_side", 1, 0.5 * std::min(a4_h / 2 / a4_w, a4_w / a4_h), a4_h / 2, a4_w}};
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(printed.count(e.name) && fs::exists(printed[e.name].pdf)) << "nothing was printed";
        const auto got = placed_words(printed[e.name].pdf);
        ASSERT_EQ(got.size(), e.pages);
        int checked = 0, wrong = 0;
        std::string first;
        for (std::size_t sheet = 0; sheet < direct.size(); ++sheet) {
            const PlacedPage& page = got[e.pages == 1 ? 0 : sheet];
            const double place_x = (e.pages == 1 ? static_cast<double>(sheet) + 0.5 : 0.5) * e.place_width;
            const double place_y = e.place_height / 2;
            for (const PlacedWord& w : direct[sheet].words) {
                if (!sheet_of(w.text)) continue;
                const auto found = std::find_if(page.words.begin(), page.words.end(),
                                                [&](const PlacedWord& p) { return p.text == w.text; });
                ++checked;
                const double want_x = place_x + e.factor * ((w.left + w.right) / 2 - direct[sheet].width / 2);
                const double want_y = place_y + e.factor * ((w.top + w.bottom) / 2 - direct[sheet].height / 2);
                const double want_h = e.factor * (w.bottom - w.top);
                const bool right = found != page.words.end() &&
                                   std::abs((found->left + found->right) / 2 - want_x) < 1.5 &&
                                   std::abs((found->top + found->bottom) / 2 - want_y) < 1.5 &&
                                   std::abs((found->bottom - found->top) - want_h) < 0.03 * want_h + 0.2;
                if (!right && wrong++ == 0) {
                    first = w.text + (found == page.words.end()
                                          ? std::string(" is missing")
                                          : " is at " + std::to_string((found->left + found->right) / 2) + ", " +
                                                std::to_string((found->top + found->bottom) / 2) + " and " +
                                                std::to_string(found->bottom - found->top) + " pt tall");
                    first += "; wanted at " + std::to_string(want_x) + ", " + std::to_string(want_y) + " and " +
                             std::to_string(want_h) + " pt tall";
                }
            }
        }
        EXPECT_EQ(checked, 16);
        EXPECT_EQ(wrong, 0) << "words not where the scale puts them, the first: " << first;
    }
}

// Sheets, each with a mark in its middle: "markNa markNb" on one line, for the sheet N.
std::string marked_sheets(int count, bool landscape) {
    std::string out = std::string("<style>@page { size: A4 ") + (landscape ? "landscape" : "portrait") +
                      "; margin: 0 } .sheet { height: " + (landscape ? "195mm" : "280mm") +
                      "; position: relative; break-after: page; font: 14pt 'DejaVu Sans' } "
                      ".sheet:last-child { break-after: auto } "
                      ".mark { position: absolute; top: 45%; left: 0; right: 0; margin: 0; text-align: center }</style>";
    for (int n = 1; n <= count; ++n) {
        const std::string mark = "mark" + std::to_string(n);
        out += "<div class=\"sheet\"><p class=\"mark\">" + mark + "a " + mark + "b</p></div>";
    }
    return out;
}

// The sheets on each side of a printout as a reader reads them, whichever way the side is turned:
// along the line of each sheet's mark, then row by row down; with the length of each mark (from
// the middle of its first word to the middle of its second, in points).
struct Side {
    std::vector<int> sheets;
    std::vector<double> marks;
};

std::vector<Side> sides_as_read(const fs::path& pdf) {
    auto out = testsupport::run_command("timeout 60 pdftotext -bbox " + testsupport::shell_quote(pdf.string()) + " - 2>&1");
    EXPECT_EQ(out.exit_code, 0) << "pdftotext on " << pdf << ":\n" << out.out;
    const std::string& text = out.out;
    std::vector<Side> sides;
    struct Mark {
        double ax = 0, ay = 0, bx = 0, by = 0;
        int parts = 0;
    };
    std::map<int, Mark> marks;
    auto end_page = [&] {
        struct Placed {
            int sheet;
            double along, down, length;
        };
        std::vector<Placed> placed;
        for (const auto& [sheet, m] : marks) {
            if (m.parts != 3) continue;
            const double dx = m.bx - m.ax, dy = m.by - m.ay, length = std::hypot(dx, dy);
            if (length <= 0) continue;
            // The line's direction, and down the page from it (y grows downwards).
            const double ux = dx / length, uy = dy / length;
            placed.push_back({sheet, m.ax * ux + m.ay * uy, -m.ax * uy + m.ay * ux, length});
        }
        std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
            if (std::abs(a.down - b.down) > 5) return a.down < b.down;
            return a.along < b.along;
        });
        Side side;
        for (const Placed& p : placed) {
            side.sheets.push_back(p.sheet);
            side.marks.push_back(p.length);
        }
        sides.push_back(std::move(side));
        marks.clear();
    };
    for (std::size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        if (text.compare(at, 6, "</page") == 0) {
            end_page();
            continue;
        }
        if (text.compare(at, 6, "<word ") != 0) continue;
        auto attribute = [&](const std::string& name) {
            std::size_t start = text.find(name + "=\"", at) + name.size() + 2;
            return number(std::string_view(text).substr(start, text.find('"', start) - start));
        };
        const std::size_t open = text.find('>', at) + 1;
        const std::string word = text.substr(open, text.find('<', open) - open);
        if (word.size() < 6 || word.rfind("mark", 0) != 0) continue;
        const int sheet = static_cast<int>(number(std::string_view(word).substr(4, word.size() - 5)));
        const double x = (attribute("xMin") + attribute("xMax")) / 2, y = (attribute("yMin") + attribute("yMax")) / 2;
        Mark& m = marks[sheet];
        if (word.back() == 'a') {
            m.ax = x;
            m.ay = y;
            m.parts |= 1;
        } else if (word.back() == 'b') {
            m.bx = x;
            m.by = y;
            m.parts |= 2;
        }
    }
    return sides;
}

std::string shown(const std::vector<std::vector<int>>& sides) {
    std::string out;
    for (const auto& side : sides) {
        out += out.empty() ? "" : " | ";
        for (std::size_t i = 0; i < side.size(); ++i) out += (i ? "," : "") + std::to_string(side[i]);
    }
    return out;
}

// Through the dialog to a queue that prints as a printer that takes PDF does (CUPS's own filters
// making the job's options): what the printer is sent carries the sheets the dialog chose, on each
// side as a reader reads them, at the scale chosen. "Pages" counts the document's sheets, whatever
// the pages per side; landscape sheets several to a side read in order. A queue without a driver
// file is told the order out as well.
TEST_F(PrintTest, APrinterPrintsTheSheetsChosenInTheirOrderAndScale) {
    ASSERT_NE(cups(), nullptr);
    struct Row {
        std::string name;
        testsupport::PrintOptions options;
        bool landscape;
        std::vector<std::vector<int>> sides;
        double scale;  // of each sheet, against its own size
    };
    testsupport::PrintOptions ranges, range_two_up, reverse_two_up, two_up, four_up, half, larger;
    ranges.ranges = "1,3-4";
    range_two_up.ranges = "2-5";
    range_two_up.number_up = 2;
    reverse_two_up.reverse = true;
    reverse_two_up.number_up = 2;
    two_up.number_up = 2;
    four_up.number_up = 4;
    half.scale = 50;
    larger.scale = 150;
    larger.ranges = "2";
    testsupport::PrintOptions four_up_turned = four_up, four_up_upright = four_up;
    four_up_turned.orientation = "landscape";
    four_up_upright.orientation = "portrait";
    const std::vector<Row> rows = {
        {"several_ranges", ranges, false, {{1}, {3}, {4}}, 1.0},
        {"range_two_up", range_two_up, false, {{2, 3}, {4, 5}}, 0},
        {"reverse_two_up", reverse_two_up, false, {{7}, {5, 6}, {3, 4}, {1, 2}}, 0},
        {"landscape_two_up", two_up, true, {{1, 2}, {3, 4}, {5, 6}, {7}}, 0},
        {"landscape_four_up", four_up, true, {{1, 2, 3, 4}, {5, 6, 7}}, 0},
        // Sheets with a turn of their own: the dialog offers no other, and they keep theirs.
        {"four_up_on_landscape_paper", four_up_turned, false, {{1, 2, 3, 4}, {5, 6, 7}}, 0},
        {"landscape_four_up_on_portrait_paper", four_up_upright, true, {{1, 2, 3, 4}, {5, 6, 7}}, 0},
        {"half_scale", half, false, {{1}, {2}, {3}, {4}, {5}, {6}, {7}}, 0.5},
        {"larger_scale", larger, false, {{2}}, 1.5},
    };
    std::vector<Job> jobs = {{"direct", "", nullptr, marked_sheets(7, false), "direct"}};
    Dialog dialog{{}, SHEETS_TITLE};
    for (const Row& r : rows) {
        jobs.push_back({r.name, "", nullptr, marked_sheets(7, r.landscape), "printing"});
        dialog.options[r.name] = r.options;
    }
    testsupport::PrintOptions reverse;
    reverse.reverse = true;
    jobs.push_back({"no_driver_reverse", "", nullptr, marked_sheets(3, false), "no-driver"});
    dialog.options["no_driver_reverse"] = reverse;
    auto printed = print_all(jobs, 900, dialog);
    EXPECT_EQ(not_offered_, (std::vector<std::string>{
                                std::string("not offered: landscape orientation, for ") + testsupport::PrivateCups::PRINTING,
                                std::string("not offered: portrait orientation, for ") + testsupport::PrivateCups::PRINTING}));

    const std::vector<Side> direct = sides_as_read(printed["direct"].pdf);
    ASSERT_EQ(direct.size(), 7u) << "the direct print's sides";
    ASSERT_EQ(direct[0].marks.size(), 1u);
    const double mark = direct[0].marks[0];
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!printed.count(r.name) || !fs::exists(printed[r.name].pdf)) {
            ADD_FAILURE() << "nothing was printed";
            continue;
        }
        std::map<std::string, std::string> job;
        try {
            job = cups()->job_attributes(printed[r.name].cups_job);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        SCOPED_TRACE("the job holds" + dump_attributes(job));
        const std::vector<Side> got = sides_as_read(printed[r.name].pdf);
        std::vector<std::vector<int>> sheets;
        for (const Side& side : got) sheets.push_back(side.sheets);
        EXPECT_EQ(shown(sheets), shown(r.sides)) << "the sheets on the sides, as read";
        if (r.scale > 0) {
            for (const Side& side : got) {
                for (double length : side.marks) EXPECT_NEAR(length / mark, r.scale, 0.02) << "a sheet's scale";
            }
        }
    }
    ASSERT_TRUE(printed.count("no_driver_reverse"));
    std::map<std::string, std::string> job;
    ASSERT_NO_THROW(job = cups()->job_attributes(printed["no_driver_reverse"].cups_job));
    EXPECT_EQ(lower(attribute(job, {"OutputOrder", "outputorder", "output-order"})), "reverse") << dump_attributes(job);
}

// Sides as read, sheets counted from 1: "2,1 | 4,3".
std::string shown_sides(const std::vector<Side>& sides) {
    std::vector<std::vector<int>> sheets;
    for (const Side& side : sides) sheets.push_back(side.sheets);
    return shown(sheets);
}

// The dialog's "Page Ordering" for several sheets to a side, through the dialog to "Print to File"
// and to a queue that prints through CUPS's filters: both give the same sides, each filled in the
// order chosen as a reader holding its sheets upright reads it, landscape sheets as portrait ones.
TEST_F(PrintTest, PagesPerSideComeInTheOrderChosenOnAFileAsOnAPrinter) {
    ASSERT_NE(cups(), nullptr);
    struct Row {
        std::string name;
        bool landscape;
        int per_side;
        std::string ordering;
        std::string sides;        // as read, row by row from the top
        std::string plain_sides;  // the same in reading order, which the choice must change
    };
    const std::vector<Row> rows = {
        {"two_up_right_to_left", false, 2, "rltb", "2,1 | 4,3", "1,2 | 3,4"},
        {"landscape_two_up_bottom_to_top", true, 2, "lrbt", "2,1 | 4,3", "1,2 | 3,4"},
        {"four_up_top_to_bottom", false, 4, "tblr", "1,3,2,4", "1,2,3,4"},
        {"four_up_right_to_left_bottom_to_top", false, 4, "rlbt", "4,3,2,1", "1,2,3,4"},
        {"landscape_four_up_top_to_bottom", true, 4, "tblr", "1,3,2,4", "1,2,3,4"},
        {"landscape_four_up_right_to_left", true, 4, "rltb", "2,1,4,3", "1,2,3,4"},
        {"six_up_bottom_to_top_right_to_left", false, 6, "btrl", "6,4,2,5,3,1", "1,2,3,4,5,6"},
        {"landscape_six_up_bottom_to_top_right_to_left", true, 6, "btrl", "6,3,5,2,4,1", "1,2,3,4,5,6"},
    };
    std::vector<Job> jobs;
    Dialog dialog{{}, SHEETS_TITLE};
    for (const Row& r : rows) {
        testsupport::PrintOptions options;
        options.number_up = r.per_side;
        options.page_ordering = r.ordering;
        const int sheets = r.per_side == 2 ? 4 : r.per_side;
        for (const char* via : {"file", "printing"}) {
            jobs.push_back({r.name + "-" + via, "", nullptr, marked_sheets(sheets, r.landscape), via});
            dialog.options[jobs.back().name] = options;
        }
    }
    auto printed = print_all(jobs, 900, dialog);
    EXPECT_EQ(not_offered_, std::vector<std::string>());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::map<std::string, std::string> got;
        for (const std::string via : {"file", "printing"}) {
            const std::string name = r.name + "-" + via;
            if (!printed.count(name) || !fs::exists(printed[name].pdf)) {
                ADD_FAILURE() << "nothing was printed to the " << via;
                continue;
            }
            got[via] = shown_sides(sides_as_read(printed[name].pdf));
        }
        std::string job;
        if (printed.count(r.name + "-printing")) {
            try {
                job = dump_attributes(cups()->job_attributes(printed[r.name + "-printing"].cups_job));
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
        EXPECT_EQ(got["file"], r.sides) << "to the file";
        EXPECT_EQ(got["printing"], r.sides) << "to the printer; the job holds" << job;
        EXPECT_EQ(got["file"], got["printing"]) << "the file and the printer differ";
        EXPECT_NE(got["file"], r.plain_sides) << "the order chosen changed nothing";
    }
}

// Sheets with marks as marked_sheets has them, but no page rule: the engine lays them out on the
// paper as the dialog turns it.
std::string unruled_sheets(int count) {
    std::string out = "<style>.sheet { height: 120mm; position: relative; break-after: page; font: 14pt 'DejaVu Sans' } "
                      ".sheet:last-child { break-after: auto } "
                      ".mark { position: absolute; top: 45%; left: 0; right: 0; margin: 0; text-align: center }</style>";
    for (int n = 1; n <= count; ++n) {
        const std::string mark = "mark" + std::to_string(n);
        out += "<div class=\"sheet\"><p class=\"mark\">" + mark + "a " + mark + "b</p></div>";
    }
    return out;
}

// Whether each side of a printout of marked sheets, held so that its marks read from left to right,
// is wider than tall: a printer's paper goes through upright, its landscape sides turned on it.
std::vector<bool> landscape_as_read(const fs::path& pdf) {
    std::vector<bool> out;
    for (const PlacedPage& page : placed_words(pdf)) {
        const PlacedWord *a = nullptr, *b = nullptr;
        for (const PlacedWord& w : page.words) {
            if (w.text == "mark1a" || w.text == "mark2a") a = &w;
            if (w.text == "mark1b" || w.text == "mark2b") b = &w;
        }
        if (!a || !b) continue;
        const double dx = (b->left + b->right - a->left - a->right) / 2, dy = (b->top + b->bottom - a->top - a->bottom) / 2;
        const bool along = std::abs(dx) >= std::abs(dy);
        out.push_back(along == (page.width > page.height));
    }
    return out;
}

// The dialog's orientation, to a file and to a queue that prints: a document without a page rule
// is laid out on the paper as turned there, so Landscape gives landscape sides, on both alike; a
// document whose page rule gives its sheets a turn of their own is not offered one (a turn chosen
// would only shrink its sheets or turn them back), and prints as it does by default.
TEST_F(PrintTest, LandscapeTurnsThePaperOfADocumentWithoutATurnOfItsOwn) {
    ASSERT_NE(cups(), nullptr);
    struct Row {
        std::string name;
        std::string markup;
        std::string orientation;
        bool landscape;  // the sides that come out
    };
    const std::vector<Row> rows = {
        {"unruled_default", unruled_sheets(2), "", false},
        {"unruled_landscape", unruled_sheets(2), "landscape", true},
        {"own_turn_landscape", marked_sheets(2, false), "landscape", false},
        {"own_landscape_turn_portrait", marked_sheets(2, true), "portrait", true},
    };
    std::vector<Job> jobs;
    Dialog dialog{{}, SHEETS_TITLE};
    for (const Row& r : rows) {
        testsupport::PrintOptions options;
        options.orientation = r.orientation;
        for (const char* via : {"file", "printing"}) {
            jobs.push_back({r.name + "-" + via, "", nullptr, r.markup, via});
            dialog.options[jobs.back().name] = options;
        }
    }
    auto printed = print_all(jobs, 900, dialog);
    const std::string file = testsupport::PrintDialogDriver::file_printer(), queue = testsupport::PrivateCups::PRINTING;
    EXPECT_EQ(not_offered_, (std::vector<std::string>{"not offered: landscape orientation, for " + file,
                                                      "not offered: landscape orientation, for " + queue,
                                                      "not offered: portrait orientation, for " + file,
                                                      "not offered: portrait orientation, for " + queue}));
    for (const Row& r : rows) {
        for (const std::string via : {"file", "printing"}) {
            const std::string name = r.name + "-" + via;
            SCOPED_TRACE(name);
            if (!printed.count(name) || !fs::exists(printed[name].pdf)) {
                ADD_FAILURE() << "nothing was printed";
                continue;
            }
            EXPECT_EQ(shown_sides(sides_as_read(printed[name].pdf)), "1 | 2");
            EXPECT_EQ(landscape_as_read(printed[name].pdf), std::vector<bool>(2, r.landscape)) << "the sides' turn, as read";
            const PdfPages pages = read_pdf(printed[name].pdf);
            ASSERT_EQ(pages.pages.size(), 2u);
            for (const PdfPage& page : pages.pages) EXPECT_NEAR(std::max(page.width, page.height), 842, 1) << "A4";
        }
    }
}

// The teacher's printer, copies, collation and paper stay chosen for the next print while the
// program runs; what is chosen for one document (the pages, which sides, their order, so many to a
// side, the scale) starts afresh. "Print to File" proposes a file named after the document, every
// character of its title kept, in the folder last printed into.
TEST_F(PrintTest, TheNextDialogKeepsTheTeachersChoicesAndNamesTheFileAfterTheDocument) {
    ASSERT_NE(cups(), nullptr);
    const std::string title = "Sto. Ni\u00f1o";
    testsupport::PrintOptions chosen;
    chosen.copies = 2;
    chosen.collate = false;
    chosen.paper = "na_letter";
    chosen.ranges = "1-3";
    chosen.page_set = "odd";
    chosen.reverse = true;
    chosen.number_up = 2;
    chosen.scale = 80;
    std::vector<Job> jobs;
    for (const auto& [name, via] : {std::pair{"proposed", "look-file"}, {"to-queue", "printer"}, {"after-queue", "look"},
                                    {"to-file", "file"}, {"after-file", "look"}}) {
        jobs.push_back({name, "", nullptr, four_sheets(), via});
    }
    print_all(jobs, 900, Dialog{{{"to-queue", chosen}, {"to-file", chosen}}, title});
    ASSERT_EQ(seen_views_.size(), 3u);
    EXPECT_EQ(fs::path(seen_views_[0].output_file).filename().string(), title + ".pdf") << seen_views_[0].output_file;
    EXPECT_EQ(seen_views_[2].output_file, (out_.path() / (title + ".pdf")).string());
    const std::string remembered[] = {testsupport::PrivateCups::QUEUE, testsupport::PrintDialogDriver::file_printer()};
    for (int i = 0; i < 2; ++i) {
        const testsupport::DialogView& view = seen_views_[static_cast<std::size_t>(i) + 1];
        SCOPED_TRACE("after a print to " + remembered[i]);
        EXPECT_EQ(view.printer, remembered[i]);
        EXPECT_EQ(view.copies, 2);
        EXPECT_FALSE(view.collate);
        EXPECT_EQ(view.paper, "na_letter");
        EXPECT_TRUE(view.all_pages);
        EXPECT_EQ(view.page_set, "all");
        EXPECT_FALSE(view.reverse);
        EXPECT_EQ(view.number_up, "1");
        EXPECT_EQ(view.scale, 100);
    }
}

// The page's engine processes that are this process's children.
std::vector<pid_t> engine_processes() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = testsupport::read_bytes(entry.path() / "stat");
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // "pid (comm) state ppid ..."; the name is cut to 15 characters.
        const std::string comm = stat.substr(open + 1, close - open - 1);
        const int parent = static_cast<int>(number(std::string_view(stat).substr(close + 4)));
        if (comm.rfind("WebKitWebProces", 0) == 0 && parent == ::getpid()) out.push_back(std::stoi(name));
    }
    return out;
}

// A print that fails is told in one message box of the window, naming what failed: "Print to File"
// into a folder the user may not write (with the file and the system's reason), a queue that
// refuses the job (naming the printer), "Print to File" over a good file on a full drive (which
// keeps the good file), pages the document does not have, pages chosen backwards ("3-2", which the
// dialog reads as page 3 alone; nothing printed, on either destination); a print that goes with the
// page's engine (it stops during the print, or while the dialog is open) in the box that tells of
// the stop.
TEST_F(PrintTest, APrintThatFailsIsToldInTheWindow) {
    ASSERT_NE(cups(), nullptr);
    // A folder the user may not write. The super-user writes any folder whatever its mode; a
    // read-only mount of it refuses him too.
    const fs::path locked = out_.path() / "locked";
    fs::create_directories(locked);
    std::string reason = "Permission denied";
    bool mounted = false;
    if (::geteuid() == 0) {
        const std::string at = testsupport::shell_quote(locked.string());
        auto mount = testsupport::run_command("mount --bind " + at + " " + at + " && mount -o remount,bind,ro " + at +
                                              " " + at + " 2>&1");
        ASSERT_EQ(mount.exit_code, 0) << "cannot make a read-only folder: " << mount.out;
        mounted = true;
        reason = "Read-only file system";
    } else {
        fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    }
    struct Unmount {
        fs::path at;
        bool on;
        ~Unmount() {
            if (on) testsupport::run_command("umount " + testsupport::shell_quote(at.string()));
        }
    } unmount{locked, mounted};

    struct Failure {
        std::string name;
        testsupport::PrintDialogDriver::Target target;
        std::string markup;
        std::string title = "Printing failed";
        std::vector<std::string> told;  // what the box's text holds
        std::vector<std::string> before;  // the texts of the boxes that show first, with the same title
    };
    // A drive with no room left, holding a good PDF that the print is to replace. Only the
    // super-user mounts one.
    const fs::path full = out_.path() / "full";
    fs::create_directories(full);
    const fs::path kept = full / (std::string(SHEETS_TITLE) + ".pdf");
    std::string kept_bytes;
    bool full_mounted = false;
    if (::geteuid() == 0) {
        auto mount = testsupport::run_command("mount -t tmpfs -o size=512k tmpfs " + testsupport::shell_quote(full.string()) +
                                              " 2>&1");
        ASSERT_EQ(mount.exit_code, 0) << "cannot make a small drive: " << mount.out;
        full_mounted = true;
        cairo_surface_t* pdf = cairo_pdf_surface_create(kept.c_str(), 595.28, 841.89);
        cairo_t* cr = cairo_create(pdf);
        cairo_show_page(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(pdf);
        kept_bytes = testsupport::read_bytes(kept);
        ASSERT_EQ(read_pdf(kept).count, 1);
        // The rest of the drive filled.
        const int filler = ::open((full / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'x');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        const int err = errno;
        ::close(filler);
        ASSERT_EQ(err, ENOSPC);
    }
    struct UnmountFull {
        fs::path at;
        bool on;
        ~UnmountFull() {
            if (on) testsupport::run_command("umount " + testsupport::shell_quote(at.string()));
        }
    } unmount_full{full, full_mounted};

    const fs::path unwritable = locked / (std::string(SHEETS_TITLE) + ".pdf");
    const fs::path beyond = out_.path() / "beyond.pdf";
    const std::string stop_sentence = "The page stopped and was loaded again.";
    std::vector<Failure> failures(3);
    failures[0].name = "a folder the user may not write";
    failures[0].target.printer = testsupport::PrintDialogDriver::file_printer();
    failures[0].target.file = unwritable;
    failures[0].markup = four_sheets();
    failures[0].told = {unwritable.string(), reason};
    failures[1].name = "a queue that refuses jobs";
    failures[1].target.printer = testsupport::PrivateCups::QUEUE;
    // The dialog offers only a queue that takes jobs: it stops taking them as Print is pressed.
    failures[1].target.before_print = [] { testsupport::PrivateCups::program()->accept_jobs(false); };
    failures[1].markup = four_sheets();
    failures[1].told = {testsupport::PrivateCups::QUEUE};
    // Pages of which the document has none.
    Failure range;
    range.name = "pages the document does not have";
    range.target.printer = testsupport::PrintDialogDriver::file_printer();
    range.target.file = beyond;
    range.target.options.ranges = "20-30";
    range.markup = four_sheets();
    range.told = {"20-30", "4 pages"};
    failures.insert(failures.begin() + 2, range);
    // A range that runs backwards, which the dialog reads as its first page alone.
    const fs::path backward_file = out_.path() / "backward.pdf";
    for (const std::string& printer : {testsupport::PrintDialogDriver::file_printer(), std::string(testsupport::PrivateCups::QUEUE)}) {
        Failure backward;
        backward.name = "pages that run backwards, to " + printer;
        backward.target.printer = printer;
        if (printer != testsupport::PrivateCups::QUEUE) backward.target.file = backward_file;
        backward.target.options.ranges = "1,3-2";
        backward.markup = four_sheets();
        backward.told = {"(1,3-2) run backwards", "(1,2-3)"};
        failures.insert(failures.begin() + 2, backward);
    }
    if (full_mounted) {
        Failure no_room;
        no_room.name = "a full drive, over a good file";
        no_room.target.printer = testsupport::PrintDialogDriver::file_printer();
        no_room.target.file = kept;
        no_room.target.replace = true;
        no_room.markup = four_sheets();
        no_room.told = {kept.string(), "No space left on device"};
        failures.insert(failures.begin() + 2, no_room);
    }
    Failure& stopped = failures.back();
    stopped.name = "the page's engine stopped during the print";
    stopped.target.printer = testsupport::PrintDialogDriver::file_printer();
    stopped.target.file = out_.path() / "class booklet.pdf";
    // Killed as soon as the print has begun, on a class's booklet long enough to be still printing.
    stopped.target.after_print = [] {
        g_idle_add(
            [](gpointer) -> gboolean {
                for (pid_t engine : engine_processes()) ::kill(engine, SIGKILL);
                return G_SOURCE_REMOVE;
            },
            nullptr);
    };
    stopped.markup = printdocs::build_booklet(teacher_payload(45));
    stopped.title = "The page stopped";
    stopped.told = {"The page could not be printed. " + stop_sentence};
    Failure dialog_open;
    dialog_open.name = "the page's engine stopped while the dialog was open";
    dialog_open.target.printer = testsupport::PrintDialogDriver::file_printer();
    dialog_open.target.file = out_.path() / "never.pdf";
    dialog_open.target.before_print = [] {
        for (pid_t engine : engine_processes()) ::kill(engine, SIGKILL);
    };
    dialog_open.target.print_after_box = "The page stopped";
    dialog_open.markup = four_sheets();
    dialog_open.title = "The page stopped";
    dialog_open.before = {stop_sentence};
    dialog_open.told = {"The page could not be printed. " + stop_sentence};
    failures.push_back(dialog_open);

    // The page asks for each print in turn, so that a page loaded again after its engine stopped
    // goes on with the next; each print is over once its message box has shown.
    const std::string page = std::string(PAGE_HEAD) + R"(<script>
async function main() {
  document.title = TITLE;
  for (;;) {
    const markup = await kalvoro.api.next();
    if (markup === null) break;
    document.getElementById('printContainer').innerHTML = markup;
    window.print();
  }
}
const begin = () => main().catch(e => kalvoro.api.report('page error', String(e && e.message || e)))
                          .finally(() => kalvoro.api.done());
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', begin); else begin();
</script></body></html>)";
    testsupport::PrintDialogDriver dialogs;
    std::size_t next = 0;
    std::mutex turn;  // the page loaded again asks while the stopped one's last call still waits
    auto handler = [&](const std::string& name, const Json&) -> Json {
        if (name != "next") return nullptr;
        std::lock_guard lock(turn);
        if (next > 0) {
            // The boxes of the prints so far have shown.
            std::map<std::string, std::size_t> boxes;
            for (std::size_t i = 0; i < next; ++i) boxes[failures[i].title] += failures[i].before.size() + 1;
            for (const auto& [title, count] : boxes) dialogs.wait_for_message_boxes(title, count, 60);
            if (next == 2) testsupport::PrivateCups::program()->accept_jobs(true);
        }
        if (next == failures.size()) return nullptr;
        dialogs.print_to(failures[next].target);
        return failures[next++].markup;
    };
    window::WindowOptions options;
    options.title = "Kalvoro VUV Checklist 1.7.5";
    options.html = with(page, "TITLE", script_literal(SHEETS_TITLE));
    options.width = 900;
    options.height = 700;
    options.storage_dir = storage_.path() / "webview";
    options.methods = {"next"};
    options.page_stopped_title = "The page stopped";
    options.page_stopped_text = "The page stopped and was loaded again.";
    cups()->skip_jobs();
    const bool finished = page_.run(*gui_, options, handler);
    EXPECT_TRUE(finished) << "the page did not finish in time; " << dialogs.account();
    for (const std::string& problem : dialogs.problems()) ADD_FAILURE() << problem;

    // Each failure's boxes in turn, and no other.
    const std::vector<testsupport::MessageBox> told = dialogs.message_boxes();
    std::size_t at = 0;
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.name);
        for (std::size_t k = 0; k <= failure.before.size(); ++k, ++at) {
            ASSERT_LT(at, told.size()) << dialogs.account() << "\nthe private CUPS server's log:\n" << cups()->log_tail();
            SCOPED_TRACE(told[at].title + ": " + told[at].text);
            EXPECT_EQ(told[at].title, failure.title);
            if (k < failure.before.size()) {
                EXPECT_EQ(told[at].text, failure.before[k]);
                continue;
            }
            EXPECT_EQ(told[at].parent, options.title) << "the box is not the window's";
            for (const std::string& part : failure.told) EXPECT_NE(told[at].text.find(part), std::string::npos) << part;
        }
    }
    EXPECT_EQ(at, told.size()) << "more boxes than failures: " << told.back().title << ": " << told.back().text;
    EXPECT_FALSE(fs::exists(unwritable));
    EXPECT_FALSE(fs::exists(beyond));
    EXPECT_FALSE(fs::exists(backward_file));
    if (full_mounted) {
        // The good file as it was, and nothing else left beside it.
        EXPECT_TRUE(testsupport::read_bytes(kept) == kept_bytes) << "the file that was there was changed";
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(full)) names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{kept.filename().string(), "filler"}));
    }
    EXPECT_FALSE(fs::exists(failures.back().target.file));
    EXPECT_TRUE(cups()->skip_jobs().empty()) << "the queue that refused jobs holds one";
}


// A print server that takes the connection and answers nothing (a stuck or far-away one) holds
// neither the window nor the exit blind: the window answers while the print waits for it, the
// exit's wait says that it waits and runs out, and the print goes out once the server answers.
TEST_F(PrintTest, AStuckPrintServerHoldsNeitherTheWindowNorTheExit) {
    ASSERT_NE(cups(), nullptr);
    struct Release {
        ~Release() { testsupport::PrivateCups::program()->hold(false); }
    } release;
    const std::string page = std::string(PAGE_HEAD) + R"(<script>
async function main() {
  document.title = TITLE;
  document.getElementById('printContainer').innerHTML = MARKUP;
  await kalvoro.api.target();
  window.print();
  await kalvoro.api.stuck();
}
main().catch(e => kalvoro.api.report('page error', String(e && e.message || e))).finally(() => kalvoro.api.done());
</script></body></html>)";
    testsupport::PrintDialogDriver dialogs;
    const std::string title = "Kalvoro VUV Checklist 1.7.5";
    std::vector<testsupport::MessageBox> while_held;
    std::optional<testsupport::SpooledJob> job;
    // Whether the window answered once the print was being handed over: its folder goes as the
    // engine's file has been read, just before the printer is asked about.
    std::future<bool> answered;
    auto probe = [&] {
        const int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, fs::temp_directory_path().c_str(), IN_DELETE) < 0) {
            ADD_FAILURE() << "inotify";
            return std::async(std::launch::deferred, [] { return false; });
        }
        return std::async(std::launch::async, [this, watch, title] {
            const bool gone = print_folder_seen(watch, 60000);
            if (!gone) {
                ADD_FAILURE() << "the print's folder did not go";
                return false;
            }
            auto title_set = std::async(std::launch::async, [this, title] { page_.window()->set_title(title); });
            return title_set.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        });
    };
    auto handler = [&](const std::string& name, const Json&) -> Json {
        if (name == "target") {
            testsupport::PrintDialogDriver::Target target;
            target.printer = testsupport::PrivateCups::QUEUE;
            target.after_print = [&] {
                testsupport::PrivateCups::program()->hold(true);
                answered = probe();
            };
            dialogs.print_to(std::move(target));
        } else if (name == "stuck") {
            EXPECT_TRUE(answered.get()) << "the window did not answer while the print server was stuck";
            window::Window* window = page_.window();
            auto waited = std::async(std::launch::async, [&] { return window->wait_for_prints(std::chrono::seconds(1)); });
            if (waited.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
                EXPECT_EQ(waited.get(), window::PrintsWaited::NOT_HANDED_OVER)
                    << "a print to a server that answers nothing was not told as still on its way";
            } else {
                ADD_FAILURE() << "the exit's wait for the print did not end";
            }
            while_held = dialogs.message_boxes();
            cups()->hold(false);
            EXPECT_EQ(window->wait_for_prints(std::chrono::seconds(120)), window::PrintsWaited::HANDED_OVER)
                << "the print did not go out";
            job = cups()->wait_for_job(std::chrono::seconds(60));
        }
        return nullptr;
    };
    window::WindowOptions options;
    options.title = title;
    options.html = with(with(page, "TITLE", script_literal(SHEETS_TITLE)), "MARKUP", script_literal(four_sheets()));
    options.width = 900;
    options.height = 700;
    options.storage_dir = storage_.path() / "webview";
    options.methods = {"target", "stuck"};
    cups()->skip_jobs();
    EXPECT_TRUE(page_.run(*gui_, options, handler)) << "the page did not finish in time; " << dialogs.account();
    for (const std::string& problem : dialogs.problems()) ADD_FAILURE() << problem;
    ASSERT_EQ(while_held.size(), 1u) << dialogs.account();
    EXPECT_EQ(while_held[0].title, title);
    EXPECT_EQ(while_held[0].parent, title);
    EXPECT_EQ(while_held[0].text,
              "A print is on its way to the printer. The application ends once it has been handed over.");
    ASSERT_TRUE(job.has_value()) << cups()->log_tail();
    EXPECT_EQ(job->documents.size(), 1u);
}

// A print still being made when the exit waits for it, lost because the page's engine stops
// during that wait, is not handed over: the exit hears that it went with the page, to tell the
// user so, instead of ending as if it had gone out. The engine is held (SIGSTOP) as soon as the print's folder is made, so that
// the print is still being made while the exit says that it waits; then it is killed.
TEST_F(PrintTest, APrintLostWithTheEngineWhileTheExitWaitsIsNotHandedOver) {
    ASSERT_NE(cups(), nullptr);
    const std::string page = std::string(PAGE_HEAD) + R"(<script>
async function main() {
  document.title = TITLE;
  if (!(await kalvoro.api.first())) return;
  document.getElementById('printContainer').innerHTML = MARKUP;
  await kalvoro.api.target();
  window.print();
}
main().catch(e => kalvoro.api.report('page error', String(e && e.message || e))).finally(() => kalvoro.api.done());
</script></body></html>)";
    testsupport::PrintDialogDriver dialogs;
    const std::string title = "Kalvoro VUV Checklist 1.7.5";
    std::atomic<bool> first{true};
    std::future<window::PrintsWaited> handed_over;
    auto exit_waits = [&](int watch) {
        const bool made = print_folder_seen(watch, 120000);
        if (!made) {
            ADD_FAILURE() << "the print's folder was not made";
            return window::PrintsWaited::HANDED_OVER;
        }
        const std::vector<pid_t> engines = engine_processes();
        for (pid_t engine : engines) ::kill(engine, SIGSTOP);
        auto stop = std::async(std::launch::async, [&] {
            if (!dialogs.wait_for_message_boxes(title, 1, 120)) ADD_FAILURE() << "the exit did not say that it waits";
            for (pid_t engine : engines) ::kill(engine, SIGKILL);
        });
        const window::PrintsWaited answer = page_.window()->wait_for_prints(std::chrono::seconds(120));
        stop.wait();
        return answer;
    };
    auto handler = [&](const std::string& name, const Json&) -> Json {
        if (name == "first") return first.exchange(false);
        if (name == "target") {
            const int watch = ::inotify_init1(IN_CLOEXEC);
            if (watch < 0 || ::inotify_add_watch(watch, fs::temp_directory_path().c_str(), IN_CREATE) < 0) {
                ADD_FAILURE() << "inotify";
                return nullptr;
            }
            handed_over = std::async(std::launch::async, exit_waits, watch);
            dialogs.print_to(testsupport::PrivateCups::QUEUE);
        }
        return nullptr;
    };
    window::WindowOptions options;
    options.title = title;
    options.html = with(with(page, "TITLE", script_literal(SHEETS_TITLE)), "MARKUP", script_literal(four_sheets()));
    options.width = 900;
    options.height = 700;
    options.storage_dir = storage_.path() / "webview";
    options.methods = {"first", "target"};
    options.page_stopped_title = "The page stopped";
    options.page_stopped_text = "The page stopped and was loaded again.";
    cups()->skip_jobs();
    EXPECT_TRUE(page_.run(*gui_, options, handler)) << "the page did not finish in time; " << dialogs.account();
    for (const std::string& problem : dialogs.problems()) ADD_FAILURE() << problem;
    ASSERT_TRUE(handed_over.valid()) << "the page did not print";
    ASSERT_EQ(handed_over.wait_for(std::chrono::seconds(180)), std::future_status::ready) << "the exit's wait did not end";
    EXPECT_EQ(handed_over.get(), window::PrintsWaited::LOST_WITH_PAGE)
        << "a print lost with the page's engine was not told as lost with it";
    const auto boxes = dialogs.message_boxes();
    const bool told = std::any_of(boxes.begin(), boxes.end(), [](const testsupport::MessageBox& box) {
        return box.title == "The page stopped" && box.text.rfind("The page could not be printed.", 0) == 0;
    });
    EXPECT_TRUE(told) << dialogs.account();
}

}  // namespace
