// Printing and exporting through the page: the replies, titles, dialogs and files.
#include "common/text.hpp"
#include "officeexport/officeexport.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/logic/fixture.hpp"
#include "tests/printdocs/fixture.hpp"

using namespace logictest;
using testsupport::read_bytes;
using testsupport::write_bytes;

namespace {

class Export : public ShellTest {
protected:
    Json payload_ = printfixture::payload(3, {4, 3}, 2);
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
    EXPECT_TRUE(window().dialogs().empty());
    EXPECT_NE(log_text().find("ERROR ecd: export_output('consolidated', 'xlsx') failed"), std::string::npos);
}

TEST_F(Export, TheFileGoesWhereTheUserChooses) {
    const std::string expected = officeexport::build("consolidated", "xlsx", payload_);
    Json r = export_to("consolidated", "xlsx", doc_path("Kinder A"), payload_);
    EXPECT_EQ(r.dump(), R"({"ok":true,"path":")" + doc_path("Kinder A.xlsx") + R"(","message":"Saved Kinder A.xlsx"})");
    EXPECT_EQ(read_bytes(doc("Kinder A.xlsx")), expected);
    auto dialog = window().dialogs().back();
    EXPECT_EQ(dialog.types, (platform::FileTypes{"Excel Workbook (*.xlsx)", "All files (*.*)"}));
    EXPECT_EQ(dialog.text, officeexport::export_name("consolidated", payload_) + ".xlsx");

    struct Case {
        std::string chosen, written;
    };
    for (const Case& c : {Case{"B.XLSX", "B.XLSX"}, Case{"C.xls", "C.xls.xlsx"}}) {
        EXPECT_EQ(export_to("consolidated", "xlsx", doc_path(c.chosen), payload_)["path"], doc_path(c.written));
    }
    // A Word export chosen with the workbook's extension gets its own.
    Json word = export_to("progress", "docx", doc_path("summary.xlsx"), payload_);
    EXPECT_EQ(word["path"], doc_path("summary.xlsx.docx"));
    EXPECT_EQ(read_bytes(doc("summary.xlsx.docx")), officeexport::build("progress", "docx", payload_));
    EXPECT_EQ(window().dialogs().back().types, (platform::FileTypes{"Word Document (*.docx)", "All files (*.*)"}));
    // A cancel writes nothing.
    EXPECT_EQ(export_to("consolidated", "xlsx", std::nullopt, payload_).dump(), R"({"ok":false,"reason":"cancelled"})");
    // An added extension that names an existing file is asked about first.
    window().push_confirm_answer(false);
    write_bytes(doc("Old.xlsx"), "old export");
    EXPECT_EQ(export_to("consolidated", "xlsx", doc_path("Old"), payload_)["reason"], "cancelled");
    EXPECT_EQ(read_bytes(doc("Old.xlsx")), "old export");
}

TEST_F(Export, AFailedWriteLeavesTheOldFileWhole) {
    write_bytes(doc("Kinder A.xlsx"), "the earlier export");
    fs::permissions(docs_, fs::perms::owner_read | fs::perms::owner_exec);
    pid_t child = ::fork();
    if (child == 0) {
        if (!testsupport::drop_privileges(docs_)) ::_exit(3);
        Json r = export_to("consolidated", "xlsx", doc_path("Kinder A.xlsx"), payload_);
        bool ok = r["ok"] == false && r["reason"] == "error" && read_bytes(doc("Kinder A.xlsx")) == "the earlier export";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::permissions(docs_, fs::perms::owner_all);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_bytes(doc("Kinder A.xlsx")), "the earlier export");
}

namespace {

using Printing = ShellTest;

}  // namespace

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
            if (!c.text.empty()) { EXPECT_EQ(r["message"], c.text); }
        } else {
            EXPECT_EQ(r["ok"], true);
            EXPECT_EQ(r["title"], c.text);
            EXPECT_NE(r["html"].get<std::string>().find("#printContainer"), std::string::npos);
        }
    }
    EXPECT_NE(log_text().find("ERROR ecd: build_output('booklet') failed"), std::string::npos);
    EXPECT_EQ(log_text().find("build_output('Booklet')"), std::string::npos);
}

TEST_F(Printing, TheBookletFollowsTheTemplateOnlyWhenThereIsOne) {
    Json p = printfixture::payload(2, {3}, 2);
    const std::string standard = printdocs::build_booklet(p);
    p["layout"] = Json::object();
    EXPECT_EQ(call("build_output", Json::array({"booklet", p}))["html"], standard);
    p["layout"] = sheetlayout::preset("division-landscape");
    EXPECT_EQ(call("build_output", Json::array({"booklet", p}))["html"], sheetlayout::build_booklet(p, p["layout"]));
}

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
    EXPECT_EQ(call("check_layout", Json::array({with_block(170, -3)}))["problems"],
              Json::array({{{"role", "cover"}, {"block", "edge"}, {"why", "starts off the page"}},
                           {{"role", "cover"}, {"block", "edge"}, {"why", "runs past the right edge"}}}));
    EXPECT_EQ(call("check_layout", Json::array({nullptr})), call("check_layout", Json::array({Json::array()})));
    // An explicit null reaches the layout model as null; only an omitted size takes the default.
    EXPECT_EQ(call("block_defaults", Json::array({nullptr})),
              Json({{"ok", true}, {"blocks", sheetlayout::block_defaults(nullptr)}}));
}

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

TEST_F(Printing, TheGalleryPreviewOfATemplate) {
    EXPECT_EQ(call("template_preview", Json::array({"preset", "standard"})),
              sheetlayout::preview_pages(sheetlayout::preset("standard"), nullptr));
    std::string tpl = doc_path("Form.kvsft");
    docstore::write_document(tpl, common::dump_json(Json{{"layout", sheetlayout::preset("division-landscape")}}),
                             docstore::TEMPLATE);
    EXPECT_EQ(call("template_preview", Json::array({"file", tpl})),
              sheetlayout::preview_pages(sheetlayout::normalize(sheetlayout::preset("division-landscape")), nullptr));
    // A template that does not load answers the loader's sentence, logging nothing.
    EXPECT_EQ(call("template_preview", Json::array({"file", doc_path("gone.kvsft")})),
              Json({{"ok", false}, {"message", "That template has been moved or deleted."}}));
    EXPECT_EQ(log_text().find("template_preview"), std::string::npos);
}
