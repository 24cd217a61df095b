// Printing and exporting through the page: the replies, titles, dialogs and files.
#include <csignal>
#include <set>

#include <sys/resource.h>
#include <sys/stat.h>

#include "common/text.hpp"
#include "officeexport/officeexport.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/logic/exports.hpp"
#include "tests/logic/fixture.hpp"
#include "tests/printdocs/fixture.hpp"

using namespace logictest;
using testsupport::read_bytes;
using testsupport::write_bytes;

namespace {

// Fixture for export_output: one shared payload, plus export_to, which queues the save dialog's
// answer on the window before the call, so the dialog the export opens finds it waiting.
class Export : public ShellTest {
protected:
    Json payload_ = printfixture::payload(3, {4, 3}, 2);
    // Passing std::nullopt as the answer stands for a dialog the user cancels; the test below
    // expects that to reply {"ok":false,"reason":"cancelled"}.
    Json export_to(const Json& kind, const Json& fmt, std::optional<std::string> answer, const Json& payload) {
        window().push_save_answer(std::move(answer));
        return call("export_output", Json::array({kind, fmt, payload}));
    }
};

}  // namespace

TEST_F(Export, RefusalsNeedNoDialog) {
    struct Case {
        Json kind, fmt, payload;
        const char* reply;
    };
    Json no_pupils = payload_;
    no_pupils["pupils"] = Json::array();
    // A null payload and an empty array both count as nothing to export. The format must match
    // exactly, so "XLSX" is refused, and a non-string format such as 3 is echoed in the message as
    // it dumps.
    const Case cases[] = {
        {"consolidated", "xlsx", nullptr, R"({"ok":false,"reason":"bad_payload","message":"There is nothing to export."})"},
        {"consolidated", "pdf", Json::array(), R"({"ok":false,"reason":"bad_payload","message":"There is nothing to export."})"},
        {"consolidated", "XLSX", payload_, R"({"ok":false,"reason":"unknown_format","message":"Cannot export as 'XLSX'."})"},
        {"consolidated", 3, payload_, R"({"ok":false,"reason":"unknown_format","message":"Cannot export as '3'."})"},
        {"consolidated", "xlsx", no_pupils, R"({"ok":false,"reason":"error","message":"There is no pupil to report on."})"},
        {"report", "xlsx", payload_, R"({"ok":false,"reason":"error","message":"Cannot export 'report' to Excel."})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("export_output", Json::array({c.kind, c.fmt, c.payload})).dump(), c.reply);
    }
    // Every case is refused before any save dialog opens, so none is recorded across all six
    // calls.
    EXPECT_TRUE(window().dialogs().empty());
    // find only proves that one such line exists. Two cases pair kind "consolidated" with format
    // "xlsx": the null payload and the empty pupil list.
    EXPECT_NE(log_text().find("ERROR ecd: export_output('consolidated', 'xlsx') failed"), std::string::npos);
}

TEST_F(Export, TheFileGoesWhereTheUserChooses) {
    // The expected bytes come straight from officeexport::build, so the saved file must match the
    // builder's output byte for byte.
    const std::string expected = officeexport::build("consolidated", "xlsx", payload_);
    // The chosen path has no extension, so the reply path and the file both gain ".xlsx", while
    // the message names only the final file name.
    Json r = export_to("consolidated", "xlsx", doc_path("Kinder A"), payload_);
    EXPECT_EQ(r.dump(), R"({"ok":true,"path":")" + doc_path("Kinder A.xlsx") + R"(","message":"Saved Kinder A.xlsx"})");
    EXPECT_EQ(read_bytes(doc("Kinder A.xlsx")), expected);
    // The last recorded dialog shows what was offered: the workbook filter, then all files, and a
    // suggested name made of export_name plus the extension.
    auto dialog = window().dialogs().back();
    EXPECT_EQ(dialog.types, (window::FileTypes{"Excel Workbook (*.xlsx)", "All files (*.*)"}));
    EXPECT_EQ(dialog.text, officeexport::export_name("consolidated", payload_) + ".xlsx");

    struct Case {
        std::string chosen, written;
    };
    // The extension check ignores case, so "B.XLSX" is kept as typed. "C.xls" is not ".xlsx", so
    // it becomes "C.xls.xlsx".
    for (const Case& c : {Case{"B.XLSX", "B.XLSX"}, Case{"C.xls", "C.xls.xlsx"}}) {
        EXPECT_EQ(export_to("consolidated", "xlsx", doc_path(c.chosen), payload_)["path"], doc_path(c.written));
    }
    // A Word export chosen with the workbook's extension gets its own.
    Json word = export_to("progress", "docx", doc_path("summary.xlsx"), payload_);
    EXPECT_EQ(word["path"], doc_path("summary.xlsx.docx"));
    EXPECT_EQ(read_bytes(doc("summary.xlsx.docx")), officeexport::build("progress", "docx", payload_));
    EXPECT_EQ(window().dialogs().back().types, (window::FileTypes{"Word Document (*.docx)", "All files (*.*)"}));
    // A cancel writes nothing.
    EXPECT_EQ(export_to("consolidated", "xlsx", std::nullopt, payload_).dump(), R"({"ok":false,"reason":"cancelled"})");
    // An added extension that names an existing file is asked about first.
    window().push_confirm_answer(false);
    write_bytes(doc("Old.xlsx"), "old export");
    EXPECT_EQ(export_to("consolidated", "xlsx", doc_path("Old"), payload_)["reason"], "cancelled");
    EXPECT_EQ(read_bytes(doc("Old.xlsx")), "old export");
    // After the No, a further info dialog tells the user that nothing was saved.
    EXPECT_EQ(window().dialogs().back().kind, "info") << "a No was not told";
    EXPECT_EQ(window().dialogs().back().text, "File Not Saved\n\"Old.xlsx\" was not replaced, so the report is not saved. "
                                              "Export it again and choose another name.");
}

// The size limit and the ignored signal are set in a forked child, so they never reach the test
// process. The child cannot report through gtest, so it folds its checks into an exit status: 3 if
// setrlimit fails, 1 if a check fails, 0 if all hold.
TEST_F(Export, AFailedWriteLeavesTheOldFileWhole) {
    write_bytes(doc("Kinder A.xlsx"), "the earlier export");
    pid_t child = ::fork();
    // ::_exit ends the child without running exit handlers or flushing stdio, so the forked copy
    // returns to none of the test program's own shutdown.
    if (child == 0) {
        // The write stops part-way at the file-size limit, as on a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limits are both 1024 bytes. With SIGXFSZ ignored, a write past the limit
        // fails with an error instead of the signal's default action ending the child.
        const rlimit small{1024, 1024};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(3);
        Json r = export_to("consolidated", "xlsx", doc_path("Kinder A.xlsx"), payload_);
        // The export must fail with reason "error", and the earlier contents must still be in
        // place when read from inside the child.
        bool ok = r["ok"] == false && r["reason"] == "error" && read_bytes(doc("Kinder A.xlsx")) == "the earlier export";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The parent requires a normal exit with status 0. On failure the raw status is printed, which
    // tells a crash or code 3 apart from a failed check.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The file is checked again from the parent, after the child has gone.
    EXPECT_EQ(read_bytes(doc("Kinder A.xlsx")), "the earlier export");
}

namespace {

// Fixture for the exporters listed by exporters(). SetUp runs the base setup first, then makes a
// desktop and a share folder inside the documents folder, so a link in one can point to a file in
// the other.
class ExportFile : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        fs::create_directory(desktop_);
        fs::create_directory(share_);
    }
    // The export with `chosen` as the save dialog's answer, answered as the bridge answers the page.
    Json export_through(const Exporter& x, const fs::path& chosen) {
        window().push_save_answer(chosen.string());
        testing::internal::CaptureStdout();  // the register export names its file there
        // Both branches reach GetCapturedStdout, so the capture ends even when the call throws an
        // exception derived from std::exception. Such an exception becomes
        // {"ok":false,"error":message}, the shape failed() is compared against.
        Json answer;
        try {
            answer = Json{{"ok", true}, {"value", call(x.method, x.args)}};
        } catch (const std::exception& e) {
            answer = Json{{"ok", false}, {"error", e.what()}};
        }
        testing::internal::GetCapturedStdout();
        return answer;
    }
    // Every name below the documents folder: a temporary file left behind shows here.
    std::set<std::string> names() const {
        std::set<std::string> out;
        // The listing includes the folders themselves, so an untouched tree reads "desktop" and
        // "share" plus any files.
        for (const auto& e : fs::recursive_directory_iterator(docs_)) {
            out.insert(e.path().lexically_relative(docs_).string());
        }
        return out;
    }
    // The stat result is not checked. Because st starts zeroed, a missing file reads as mode 0 and
    // owner 0.
    static struct stat status_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st;
    }

    // Owner given to the file in the other-user case. Only the super-user may give a file to
    // another owner, which is why that case is skipped otherwise.
    static constexpr uid_t NOBODY = 65534;
    const fs::path desktop_ = docs_ / "desktop";
    const fs::path share_ = docs_ / "share";
};

}  // namespace

// For each exporter, the earlier report sits in the share folder and is reached through an
// absolute link, a relative link or directly. Afterwards the link must still lead to the same
// target, the real file must hold the new export with its mode and owner unchanged, and no other
// name may appear.
TEST_F(ExportFile, ALinkIsFollowedAndTheFileKeepsItsModeAndOwner) {
    enum Link { NONE, ABSOLUTE, RELATIVE };
    struct Case {
        const char* what;
        Link link;
        mode_t mode;
        bool others;  // a file of another user, which only the super-user may write
    };
    const Case cases[] = {
        {"an absolute link", ABSOLUTE, 0644, false},
        {"a relative link", RELATIVE, 0644, false},
        {"a private file", NONE, 0600, false},
        {"another user's file", NONE, 0640, true},
    };
    for (const Exporter& x : exporters()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(x.method + " " + x.ext + " over " + c.what);
            if (c.others && ::geteuid() != 0) continue;
            const std::string name = "5A report" + x.ext;
            const fs::path real = share_ / name;
            write_bytes(real, "the earlier report");
            ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
            if (c.others) {
                ASSERT_EQ(::chown(real.c_str(), NOBODY, NOBODY), 0);
            }
            // A relative target resolves from the link's own folder: desktop/../share/name is
            // share/name.
            const fs::path link_to = c.link == ABSOLUTE ? real : fs::path("../share") / name;
            const fs::path chosen = c.link == NONE ? real : desktop_ / name;
            if (c.link != NONE) fs::create_symlink(link_to, chosen);

            // The reply names the path the user chose, which is the link and not the file it leads
            // to.
            EXPECT_EQ(export_through(x, chosen).dump(), x.saved(chosen.string()).dump());
            EXPECT_EQ(held(real, x), "the export");
            if (c.link != NONE) {
                EXPECT_TRUE(fs::is_symlink(fs::symlink_status(chosen)));
                std::error_code ec;
                // The link must still be a link with its original target text; the error_code
                // overload keeps a failed read from throwing.
                EXPECT_EQ(fs::read_symlink(chosen, ec), link_to);
            }
            const struct stat st = status_of(real);
            // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops
            // the file-type bits, so 0100644 for a regular file reads 0644.
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(st.st_uid, c.others ? NOBODY : ::geteuid());
            // The expected names are the two folders and the real file, plus the link when there
            // is one; a leftover temporary would add a name.
            std::set<std::string> expected{"desktop", "share", "share/" + name};
            if (c.link != NONE) expected.insert("desktop/" + name);
            EXPECT_EQ(names(), expected);
            // Without a link, chosen equals real, so the second remove finds nothing and returns
            // false without throwing.
            fs::remove(real);
            fs::remove(chosen);
        }
    }
}

// Each of three failures is run through every exporter. The error must carry the errno text and
// the quoted path the user chose, nothing may change under the documents folder, and through a
// link the earlier report must stay whole.
TEST_F(ExportFile, AFailedWriteNamesThePathTheUserChose) {
    struct Case {
        const char* what;
        const char* chosen;  // in the documents folder; {ext} stands for the export's extension
        bool disk_full;      // a file-size limit fails the write as a full disk does
        const char* error;
    };
    const Case cases[] = {
        {"a missing folder", "missing/5A report{ext}", false, "[Errno 2] No such file or directory: "},
        {"a folder of that name", "5A report{ext}", false, "[Errno 21] Is a directory: "},
        {"a full disk, through a link", "desktop/5A report{ext}", true, "[Errno 27] File too large: "},
    };
    for (const Exporter& x : exporters()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(x.method + " " + x.ext + " to " + c.what);
            std::string rel = c.chosen;
            // "{ext}" is five characters long; with an extension such as ".docx", "missing/5A
            // report{ext}" becomes "missing/5A report.docx".
            rel.replace(rel.find("{ext}"), 5, x.ext);
            const fs::path chosen = docs_ / rel, real = share_ / ("5A report" + x.ext);
            // Only the folder case has no subfolder in its path, so a directory is made where the
            // file would go.
            if (rel == "5A report" + x.ext) fs::create_directory(chosen);
            if (c.disk_full) {
                // The link sits in desktop and points by absolute path to the earlier report in
                // share.
                write_bytes(real, "the earlier report");
                fs::create_symlink(real, chosen);
            }
            // The snapshot already holds any folder or link just made, so only names the export
            // adds or removes count.
            const std::set<std::string> before = names();

            // SIGXFSZ is ignored even when no limit is lowered, and the previous handler is kept
            // so it can be put back afterwards.
            const auto handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit old{};
            ::getrlimit(RLIMIT_FSIZE, &old);
            // Only the soft limit drops to 1024 bytes; the hard limit stays, so the old soft limit
            // can be restored without privilege.
            if (c.disk_full) {
                rlimit small = old;
                small.rlim_cur = 1024;
                ::setrlimit(RLIMIT_FSIZE, &small);
            }
            // The limit and the handler are restored right after the export, so the reads and
            // clean-up below are not cut short.
            const Json answer = export_through(x, chosen);
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, handler);

            // For example, "[Errno 21] Is a directory: " is followed by the chosen path as
            // common::quoted renders it.
            EXPECT_EQ(answer.dump(), x.failed(c.error + common::quoted(chosen.string())).dump());
            EXPECT_EQ(names(), before);
            // The link is not replaced by a partial file, and the report it points to keeps its
            // old contents.
            if (c.disk_full) {
                EXPECT_TRUE(fs::is_symlink(fs::symlink_status(chosen)));
                EXPECT_EQ(held(real, x), "the earlier report");
            }
            // remove_all removes a link itself rather than its target and deletes the folder made
            // above. It removes nothing for the missing folder's path.
            fs::remove_all(chosen);
            fs::remove(real);
        }
    }
}

namespace {

using Printing = ShellTest;

}  // namespace

// build_output judges the payload before the kind, so "nonsense" with an array gives bad_payload
// rather than unknown_kind, and kinds must match exactly. Titles use the section name with spaces
// stripped, "Section" when the section is absent, and an empty name when it is blank.
TEST_F(Printing, RepliesAndTitles) {
    Json one = printfixture::payload(1, {3}, 2);
    Json two = printfixture::payload(2, {3}, 2);
    Json none = two;
    none["pupils"] = Json::array();
    Json blank_section = two;
    blank_section["section"] = {{"name", "   "}};
    Json padded = two;
    padded["section"] = {{"name", "  Kinder A  "}};
    Json no_section = two;
    no_section.erase("section");
    Json array_section = two;
    array_section["section"] = Json::array({1});
    struct Case {
        Json kind, payload;
        const char* reason;  // null: printed
        std::string text;    // the message, or the title
    };
    const Case cases[] = {
        {"booklet", nullptr, "bad_payload", "There is nothing to print."},
        {"nonsense", Json::array(), "bad_payload", "There is nothing to print."},
        {"Booklet", two, "unknown_kind", "Cannot print 'Booklet'."},
        {"booklet", none, "error", "There is no pupil to print."},
        {"consolidated", none, "error", "There is no pupil to report on."},
        {"booklet", array_section, "error", ""},
        {"booklet", two, nullptr, "VUV Checklists"},
        {"booklet", one, nullptr, printdocs::file_name_for(one["pupils"][0], one["section"])},
        {"consolidated", no_section, nullptr, "Section - Class Consolidated Summary"},
        {"consolidated", padded, nullptr, "Kinder A - Class Consolidated Summary"},
        {"consolidated", blank_section, nullptr, " - Class Consolidated Summary"},
        {"progress", two, nullptr, std::string(common::strip(two["section"]["name"].get<std::string>())) +
                                       " - BoSY to EoSY Progress Report"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind.dump() + " " + c.text);
        Json r = call("build_output", Json::array({c.kind, c.payload}));
        if (c.reason) {
            EXPECT_EQ(r["ok"], false);
            EXPECT_EQ(r["reason"], c.reason);
            // An empty text leaves the message unchecked, as for the array section, whose message
            // this test does not pin down.
            if (!c.text.empty()) { EXPECT_EQ(r["message"], c.text); }
        } else {
            EXPECT_EQ(r["ok"], true);
            EXPECT_EQ(r["title"], c.text);
            // A printed reply carries html that holds the "#printContainer" selector.
            EXPECT_NE(r["html"].get<std::string>().find("#printContainer"), std::string::npos);
        }
    }
    // A failure of a known kind is logged under that kind alone, while the refused "Booklet" is
    // not logged at all.
    EXPECT_NE(log_text().find("ERROR ecd: build_output('booklet') failed"), std::string::npos);
    EXPECT_EQ(log_text().find("build_output('Booklet')"), std::string::npos);
}

// An empty layout object counts as no template and yields the standard printdocs booklet. A preset
// layout is built by sheetlayout with that layout.
TEST_F(Printing, TheBookletFollowsTheTemplateOnlyWhenThereIsOne) {
    Json p = printfixture::payload(2, {3}, 2);
    const std::string standard = printdocs::build_booklet(p);
    p["layout"] = Json::object();
    EXPECT_EQ(call("build_output", Json::array({"booklet", p}))["html"], standard);
    p["layout"] = sheetlayout::preset("division-landscape");
    EXPECT_EQ(call("build_output", Json::array({"booklet", p}))["html"], sheetlayout::build_booklet(p, p["layout"]));
}

// Each designer call must return the layout model's own answer. An unknown preset name falls back
// to the default layout, an unknown page size yields no templates, and an omitted size takes
// "A4-portrait".
TEST_F(Printing, TheDesignersCalls) {
    EXPECT_EQ(call("default_layout"), sheetlayout::default_layout());
    EXPECT_EQ(call("layout_presets"), sheetlayout::presets());
    EXPECT_EQ(call("preset_layout", Json::array({"no such design"})), sheetlayout::default_layout());
    EXPECT_EQ(call("block_defaults"), Json({{"ok", true}, {"blocks", sheetlayout::block_defaults("A4-portrait")}}));
    EXPECT_EQ(call("page_templates", Json::array({"A3"})), Json({{"ok", true}, {"pages", Json::array()}}));
    EXPECT_EQ(call("page_templates")["pages"], sheetlayout::page_templates("A4-portrait"));
    EXPECT_EQ(call("field_catalog")["catalog"], sheetlayout::field_catalog(nullptr));

    // One block past the right edge of an A4 portrait page, by 0.4 mm and by 0.6 mm, then off
    // the top as well.
    auto with_block = [](double x, double y) {
        Json layout = sheetlayout::default_layout();
        layout["sheets"][0]["blocks"] = Json::array(
            {{{"id", "edge"}, {"type", "text"}, {"x", x}, {"y", y}, {"w", 50}, {"h", 10}, {"text", "x"}}});
        return layout;
    };
    EXPECT_EQ(call("check_layout", Json::array({with_block(160.4, 10)})), Json({{"ok", true}, {"problems", Json::array()}}));
    EXPECT_EQ(call("check_layout", Json::array({with_block(160.6, 10)}))["problems"],
              Json::array({{{"role", "cover"}, {"block", "edge"}, {"why", "runs past the right edge"}}}));
    // With y at -3, both problems are reported, and "starts off the page" is listed first.
    EXPECT_EQ(call("check_layout", Json::array({with_block(170, -3)}))["problems"],
              Json::array({{{"role", "cover"}, {"block", "edge"}, {"why", "starts off the page"}},
                           {{"role", "cover"}, {"block", "edge"}, {"why", "runs past the right edge"}}}));
    // A null layout is checked exactly as an empty array is.
    EXPECT_EQ(call("check_layout", Json::array({nullptr})), call("check_layout", Json::array({Json::array()})));
    // An explicit null reaches the layout model as null; only an omitted size takes the default.
    EXPECT_EQ(call("block_defaults", Json::array({nullptr})),
              Json({{"ok", true}, {"blocks", sheetlayout::block_defaults(nullptr)}}));
}

// Omitted, null or empty arguments take the defaults "#dzPaper" and 0 for a preview, and "#dzWrap"
// for the sheets. Values that are given pass through unchanged.
TEST_F(Printing, PreviewsTakeTheirDefaultsOnlyWhenLeftOutOrBlank) {
    const Json layout = sheetlayout::preset("division-landscape");
    const Json role = layout["sheets"][0]["key"];
    EXPECT_EQ(call("build_preview", Json::array({layout, role})),
              sheetlayout::build_preview(layout, role, nullptr, "#dzPaper", 0));
    EXPECT_EQ(call("build_preview", Json::array({layout, role, nullptr, "", nullptr})),
              sheetlayout::build_preview(layout, role, nullptr, "#dzPaper", 0));
    EXPECT_EQ(call("build_preview", Json::array({layout, role, nullptr, "#x", 2})),
              sheetlayout::build_preview(layout, role, nullptr, "#x", 2));
    EXPECT_EQ(call("preview_sheets", Json::array({layout})), sheetlayout::preview_sheets(layout, nullptr, "#dzWrap"));
    EXPECT_EQ(call("preview_sheets", Json::array({layout, nullptr, nullptr})),
              sheetlayout::preview_sheets(layout, nullptr, "#dzWrap"));
}

// A preset is previewed by name. A template file is written through docstore, then loaded and
// previewed after normalize, and a missing file answers with the loader's message.
TEST_F(Printing, TheGalleryPreviewOfATemplate) {
    EXPECT_EQ(call("template_preview", Json::array({"preset", "standard"})),
              sheetlayout::preview_pages(sheetlayout::preset("standard"), nullptr));
    std::string tpl = doc_path("Form.kvsft");
    docstore::write_document(tpl, common::dump_json(Json{{"layout", sheetlayout::preset("division-landscape")}}),
                             docstore::TEMPLATE, nullptr);
    EXPECT_EQ(call("template_preview", Json::array({"file", tpl})),
              sheetlayout::preview_pages(sheetlayout::normalize(sheetlayout::preset("division-landscape")), nullptr));
    // A template that does not load answers the loader's sentence, logging nothing.
    EXPECT_EQ(call("template_preview", Json::array({"file", doc_path("gone.kvsft")})),
              Json({{"ok", false}, {"message", "That template has been moved or deleted."}}));
    EXPECT_EQ(log_text().find("template_preview"), std::string::npos);
}
