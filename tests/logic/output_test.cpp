// Printing and exporting through the page: the replies, titles, dialogs and files.
#include "officeexport/officeexport.hpp"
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
