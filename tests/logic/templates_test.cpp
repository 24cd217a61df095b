// Template documents through the page: saving with or without a seal, opening, importing,
// removing, using; unlocking seals.
#include <cstdio>

#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "docseal/docseal.hpp"
#include "logic/detail.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/logic/fixture.hpp"

using namespace logictest;
using testsupport::read_bytes;
using testsupport::write_bytes;

namespace {

// Holds the helpers that every template test here uses, on top of the page shell that call(),
// window(), doc_path() and the temporary folders come from.
class Templates : public ShellTest {
protected:
    // Queues the path the save dialog will answer, or nothing for a cancelled dialog, before the
    // call that shows it. The document goes over as JSON text, the way the page hands it over.
    Json save_tpl(const Json& doc, const Json& options, std::optional<std::string> answer) {
        window().push_save_answer(std::move(answer));
        return call("save_template_dialog", Json::array({doc.dump(), options}));
    }
    // Builds a small form with a school, a layout, one pupil and a section, then seals it over
    // that content. The arguments are the password, the sealer's name and whether design and
    // header are locked, here both, as lock_info later reports them.
    Json sealed_doc(const std::string& password) {
        Json d = common::parse_json(R"({"version": 3, "school": {"school": "Rosal ES"}, "layout": {"version": 2},
                                        "pupils": [{"lastName": "Cruz"}], "section": {"name": "A", "midyear": 1}})");
        d["lock"] = docseal::make(d, password, "Ms. Cruz", true, true);
        return d;
    }
};

}  // namespace

// Each case maps a document to the file name the save dialog offers. A dot or slash becomes "_",
// and so does a tab. Letters, spaces, hyphens, underscores and commas stay, and outer spaces are
// trimmed. A blank, empty, missing or null school falls back to "VUV Checklist".
TEST(TemplateNames, FromTheSchoolsName) {
    struct Case {
        const char* doc;
        std::string name;
    };
    const Case cases[] = {
        {R"({"school": {"school": "Sto. Niño Elementary School"}})", "Sto_ Niño Elementary School template.kvsft"},
        {R"({"school": {"school": "   "}})", "VUV Checklist template.kvsft"},
        {R"({"school": {"school": ""}})", "VUV Checklist template.kvsft"},
        {R"({})", "VUV Checklist template.kvsft"},
        {R"({"school": null})", "VUV Checklist template.kvsft"},
        {R"({"school": {"school": "/"}})", "_ template.kvsft"},
        {R"({"school": {"school": "A-B_C, D\tE"}})", "A-B_C, D_E template.kvsft"},
        {R"({"school": {"school": "  x  "}})", "x template.kvsft"},
    };
    // The document text is printed with a failure so the failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(logic::detail::template_file_name(common::parse_json(c.doc)), c.name) << c.doc;
    Json long_name = {{"school", {{"school", std::string(100, 'a')}}}};
    // A name of 100 letters keeps only its first 80 before " template.kvsft".
    EXPECT_EQ(logic::detail::template_file_name(long_name), std::string(80, 'a') + " template.kvsft");
}

TEST_F(Templates, ASavedTemplateKeepsDesignHeaderAndNothingElse) {
    Json doc = common::parse_json(R"({"school": {"school": "Sto. Niño Elementary School"}, "pupils": [{"lastName": "Cruz"}],
                                      "layout": {"version": 2}, "section": {"name": "Rosal", "midyear": true}, "extra": 1})");
    // No options means no password, so the reply says unlocked. The reply's message uses the
    // chosen file's name.
    Json r = save_tpl(doc, nullptr, doc_path("Out.kvsft"));
    // The name the dialog offers comes from the school, not from the path it later answers.
    EXPECT_EQ(window().dialogs().back().text, "Sto_ Niño Elementary School template.kvsft");
    EXPECT_EQ(window().dialogs().back().types,
              (window::FileTypes{"Kalvoro VUV Templates (*.kvsft)", "All files (*.*)"}));
    EXPECT_EQ(r.dump(), R"({"status":"success","filepath":")" + doc_path("Out.kvsft") +
                            R"(","locked":false,"message":"Saved Out.kvsft"})");
    // The raw bytes are read first so that the stored kind can be checked before decrypting.
    std::string raw = read_bytes(doc_path("Out.kvsft"));
    EXPECT_EQ(docstore::document_kind(raw), "template");
    // The stored text is exact. It uses a two-space indent, keeps school and layout, and adds
    // version, app and kind. Pupils are emptied, and the section name is cleared while midyear
    // stays. "extra" is dropped, and the ñ is written as an escape.
    EXPECT_EQ(docstore::decrypt_document(raw),
              "{\n  \"school\": {\n    \"school\": \"Sto. Ni\\u00f1o Elementary School\"\n  },\n  \"layout\": {\n"
              "    \"version\": 2\n  },\n  \"version\": 1,\n  \"app\": \"Kalvoro VUV Checklist\",\n  \"kind\": \"template\",\n"
              "  \"pupils\": [],\n  \"section\": {\n    \"name\": \"\",\n    \"midyear\": true\n  }\n}");
    // load_template hands the content back as text, so it is parsed again to compare fields.
    Json back = call("load_template", Json::array({doc_path("Out.kvsft")}));
    Json t = common::parse_json(back["content"].get<std::string>());
    EXPECT_EQ(t["pupils"], Json::array());
    EXPECT_EQ(t["section"], Json({{"name", ""}, {"midyear", true}}));
}

// An upper-case ".KVSFT" is kept as chosen. No extension gets ".kvsft", and another extension such
// as ".kvsf" gets ".kvsft" added after it.
TEST_F(Templates, TheExtensionOfTheChosenPath) {
    struct Case {
        std::string chosen, written;
    };
    const Case cases[] = {
        {doc_path("A.KVSFT"), doc_path("A.KVSFT")},
        {doc_path("B"), doc_path("B.kvsft")},
        {doc_path("C.kvsf"), doc_path("C.kvsf.kvsft")},
    };
    for (const Case& c : cases) EXPECT_EQ(save_tpl(Json::object(), nullptr, c.chosen)["filepath"], c.written);
    // A cancelled dialog gives only the cancelled status, with no path or message.
    EXPECT_EQ(save_tpl(Json::object(), nullptr, std::nullopt), Json({{"status", "cancelled"}}));
    // The appended extension names an existing file: asked first.
    window().push_confirm_answer(false);
    // "B" becomes "B.kvsft", which the case above already wrote. The queued No to the replace
    // question makes the save a cancel.
    EXPECT_EQ(save_tpl(Json{{"x", 1}}, nullptr, doc_path("B")), Json({{"status", "cancelled"}}));
    // The earlier template stays in place, so the "x" key of this one never reached the disk.
    EXPECT_EQ(docstore::read_document(doc_path("B.kvsft")).find("\"x\""), std::string::npos);
    // After a No the user gets an info dialog that names the kept file.
    EXPECT_EQ(window().dialogs().back().kind, "info") << "a No was not told";
    EXPECT_EQ(window().dialogs().back().text, "File Not Saved\n\"B.kvsft\" was not replaced, so the template is not "
                                              "saved. Save it again and choose another name.");
}

// The content 42 is not text, and "[1]" parses to an array, so both give nothing to save. Three
// characters is too short for a password. With design false and header null, nothing is left to
// lock.
TEST_F(Templates, RefusalsComeBeforeTheDialog) {
    struct Case {
        Json content, options;
        const char* message;
    };
    const Case cases[] = {
        {42, nullptr, "There is nothing to save."},
        {"[1]", nullptr, "There is nothing to save."},
        {"{}", {{"password", "abc"}}, "Choose a password of at least 4 characters."},
        {"{}", {{"password", "abcd"}, {"design", false}, {"header", nullptr}}, "Choose at least one thing to lock."},
    };
    for (const Case& c : cases) {
        Json r = call("save_template_dialog", Json::array({c.content, c.options}));
        EXPECT_EQ(r, Json({{"status", "error"}, {"message", c.message}})) << c.options.dump();
    }
    // Every refusal above comes before any dialog is shown.
    EXPECT_TRUE(window().dialogs().empty());
    // Text that is not JSON fails with the reader's sentence, logged.
    EXPECT_EQ(call("save_template_dialog", Json::array({"{oops"}))["status"], "error");
    // Unlike the refusals, text that cannot be parsed is logged as a failure of the call.
    EXPECT_NE(log_text().find("ERROR ecd: save_template_dialog failed"), std::string::npos);
}

TEST_F(Templates, ASealedDocumentsSealSurvivesUnlessItsOwnerSaves) {
    Json doc = sealed_doc("secret");
    const Json old = doc["lock"];
    // Reads a saved template through docstore and returns its lock field, which is null when the
    // template has no seal.
    auto saved_lock = [&](const std::string& name) {
        return common::parse_json(docstore::read_document(doc_path(name)))["lock"];
    };
    // Without the password the seal goes with the template unchanged, and still asks.
    EXPECT_EQ(save_tpl(doc, nullptr, doc_path("keep.kvsft"))["locked"], true);
    // With no password given, the lock is copied as it was. It still checks against the original
    // password.
    EXPECT_EQ(saved_lock("keep.kvsft"), old);
    EXPECT_TRUE(docseal::verify(saved_lock("keep.kvsft"), "secret"));
    // Its own password may seal anew (a new salt) ...
    EXPECT_EQ(save_tpl(doc, {{"password", "secret"}, {"by", "Mr. Lim"}}, doc_path("new.kvsft"))["locked"], true);
    // Sealing again with the right password gives a new salt, and the sealer's name comes from the
    // options.
    EXPECT_NE(saved_lock("new.kvsft")["salt"], old["salt"]);
    EXPECT_EQ(saved_lock("new.kvsft")["by"], "Mr. Lim");
    // ... and once unlocked in this run, a save without a password drops it, and another
    // password replaces it.
    EXPECT_EQ(call("unlock_document", Json::array({doc.dump(), "secret"})), Json({{"ok", true}}));
    // Once the same document was unlocked in this run, an empty password counts as none and the
    // seal is dropped.
    EXPECT_EQ(save_tpl(doc, {{"password", ""}}, doc_path("open.kvsft"))["locked"], false);
    EXPECT_EQ(saved_lock("open.kvsft"), nullptr);
    // A different password replaces the seal. The old password then no longer checks.
    EXPECT_EQ(save_tpl(doc, {{"password", "another"}}, doc_path("other.kvsft"))["locked"], true);
    EXPECT_TRUE(docseal::verify(saved_lock("other.kvsft"), "another"));
    EXPECT_FALSE(docseal::verify(saved_lock("other.kvsft"), "secret"));
}

TEST_F(Templates, ANewPasswordOnAFormLockedByItsAuthorIsRefusedBeforeTheDialog) {
    // The page hands over the open document as text; this one is sealed and not unlocked.
    const std::string content = sealed_doc("secret").dump();
    // The refusal given when a sealed form, not unlocked, is asked for a password other than its
    // own.
    const char* refused =
        "This form is locked by its author. Unlock it with its password first, or save without a new password.";
    struct Case {
        Json options;
        const char* message;
    };
    const Case cases[] = {
        {{{"password", "intruder"}}, refused},
        {{{"password", "intruder"}, {"design", false}, {"header", true}, {"by", "Mr. Lim"}}, refused},
        {{{"password", "Secret"}}, refused},
        // The request's own faults are told first.
        {{{"password", "abc"}}, "Choose a password of at least 4 characters."},
        {{{"password", "abcd"}, {"design", false}, {"header", false}}, "Choose at least one thing to lock."},
    };
    // "Secret" is refused like any wrong password, so the check is case-sensitive. A short
    // password and nothing to lock are still reported before the seal is judged.
    for (const Case& c : cases) {
        // Were the dialog shown, it would answer this path.
        window().push_save_answer(doc_path("refused.kvsft"));
        EXPECT_EQ(call("save_template_dialog", Json::array({content, c.options})),
                  Json({{"status", "error"}, {"message", c.message}}))
            << c.options.dump();
    }
    EXPECT_TRUE(window().dialogs().empty());
    EXPECT_TRUE(fs::is_empty(docs_));
    // These refusals are answers to the user, not failures, so none of them is logged.
    EXPECT_EQ(log_text().find("save_template_dialog failed"), std::string::npos);
}

TEST_F(Templates, UnlockAndLockInfo) {
    Json doc = sealed_doc("secret");
    Json header_only = Json::object();
    header_only["school"] = {{"school", "X"}};
    // Seals only the header, with an empty sealer name, to give lock_info a mixed case.
    header_only["lock"] = docseal::make(header_only, "pass1", "", false, true);
    struct Case {
        Json content, password;
        bool ok;
    };
    // Only the right password opens the seal. A wrong, empty or null password fails. So do a
    // document with no lock, an array, a malformed seal and content that is not text, all without
    // a log entry.
    const Case cases[] = {
        {doc.dump(), "secret", true},   {doc.dump(), "wrong", false},    {doc.dump(), "", false},
        {doc.dump(), nullptr, false},   {"{}", "secret", false},         {"[1]", "secret", false},
        {R"({"lock": {"seals": {"design": "x"}}})", "secret", false}, {42, "secret", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(call("unlock_document", Json::array({c.content, c.password}))["ok"], c.ok) << c.content.dump();
    }
    EXPECT_EQ(log_text().find("unlock_document failed"), std::string::npos);
    // Only text that cannot be parsed is logged as a failure.
    EXPECT_EQ(call("unlock_document", Json::array({"{not json", "secret"}))["ok"], false);
    EXPECT_NE(log_text().find("ERROR ecd: unlock_document failed"), std::string::npos);
    // The password given never appears in the log.
    EXPECT_EQ(log_text().find("secret"), std::string::npos);

    // lock_info lists which parts are sealed and by whom. An unsealed document, unparseable text
    // or an array gives null.
    EXPECT_EQ(call("lock_info", Json::array({header_only.dump()})), Json({{"design", false}, {"header", true}, {"by", ""}}));
    EXPECT_EQ(call("lock_info", Json::array({"{}"})), nullptr);
    EXPECT_EQ(call("lock_info", Json::array({"{not json"})), nullptr);
    EXPECT_EQ(call("lock_info", Json::array({"[1]"})), nullptr);
}

TEST_F(Templates, ImportingNamesTheCopyAndNeverHalfWritesIt) {
    fs::path mine = config::templates_dir();
    // Writes a template into the documents folder and returns its path.
    auto tpl = [&](const std::string& name, const std::string& text) {
        docstore::write_document(doc(name), text, docstore::TEMPLATE, nullptr);
        return doc_path(name);
    };
    std::string form = tpl("Form.kvsft", R"({"v": 1})");
    // Repeated imports of one file get " (2)", " (3)" before the extension. The copy has the same
    // bytes, and the reply lists the templates.
    EXPECT_EQ(call("import_template", Json::array({form}))["name"], "Form");
    EXPECT_EQ(call("import_template", Json::array({form}))["name"], "Form (2)");
    Json third = call("import_template", Json::array({form}));
    EXPECT_EQ(third["name"], "Form (3)");
    EXPECT_EQ(third["filepath"], (mine / "Form (3).kvsft").string());
    EXPECT_EQ(read_bytes(mine / "Form (3).kvsft"), read_bytes(form));
    ASSERT_TRUE(third["templates"].is_array());

    std::string upper = tpl("Up.KVSFT", "{}");
    call("import_template", Json::array({upper}));
    // The number goes before the extension, and the extension keeps its upper case.
    EXPECT_EQ(call("import_template", Json::array({upper}))["filepath"], (mine / "Up (2).KVSFT").string());
    std::string sec = section("Kinder.kvsf", "{}");
    // A section file is imported with ".kvsft" added after its own extension.
    EXPECT_EQ(call("import_template", Json::array({sec}))["filepath"], (mine / "Kinder.kvsf.kvsft").string());
    // A file already in the folder is its own copy.
    EXPECT_EQ(call("import_template", Json::array({(mine / "Form.kvsft").string()}))["filepath"],
              (mine / "Form.kvsft").string());
    // Importing a file already in the folder returns that file and makes no numbered copy.
    EXPECT_FALSE(fs::exists(mine / "Form (4).kvsft"));
    EXPECT_EQ(call("import_template", Json::array({doc_path("gone.kvsft")})),
              Json({{"status", "not_found"}, {"message", "That template has been moved or deleted."}}));
    // No file whose name holds ".part" is left behind by any of the imports.
    for (const auto& e : fs::directory_iterator(mine)) {
        EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    }
}

TEST_F(Templates, RemovalStaysInsideTheUsersFolder) {
    fs::path mine = config::templates_dir();
    docstore::write_document(mine / "Form.kvsft", "{}", docstore::TEMPLATE, nullptr);
    docstore::write_document(config::downloaded_templates_dir() / "Form.kvsft", "{}", docstore::TEMPLATE, nullptr);
    fs::create_directory(mine / "Folder.kvsft");
    std::string outside = section("outside.kvsft");
    // Given a path in the downloaded folder, the file of that name in the user's own folder is
    // removed, and the downloaded one stays.
    Json r = call("remove_template", Json::array({(config::downloaded_templates_dir() / "Form.kvsft").string()}));
    EXPECT_EQ(r["status"], "success");
    EXPECT_FALSE(fs::exists(mine / "Form.kvsft"));
    EXPECT_TRUE(fs::exists(config::downloaded_templates_dir() / "Form.kvsft"));
    // Each of these names, once resolved in the user's folder, names no removable template: an
    // escaping path, a file elsewhere, a folder, null, ".." or a missing file. Each still reports
    // success.
    for (const Json& p : {Json("../../" + outside), Json(outside), Json("Folder.kvsft"), Json(nullptr), Json(".."),
                          Json("nothing.kvsft")}) {
        EXPECT_EQ(call("remove_template", Json::array({p}))["status"], "success") << p.dump();
    }
    // None of the calls above touched a file outside, the folder or the user's folder itself.
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_directory(mine / "Folder.kvsft"));
    EXPECT_TRUE(fs::is_directory(mine));
}

TEST_F(Templates, ANameThatIsNotUtf8IsNeverListedAndNeverReportedRemoved) {
    // A Latin-1 name put into the user's folder by hand, beside a usable one.
    fs::path mine = config::templates_dir();
    const std::string latin1 = "Pe\xf1" "a.kvsft";
    docstore::write_document(mine / latin1, "{}", docstore::TEMPLATE, nullptr);
    docstore::write_document(mine / "Cruz.kvsft", "{}", docstore::TEMPLATE, nullptr);
    std::vector<std::string> listed;
    // Only entries from the user's own folder are gathered. Other sources may list templates too.
    for (const Json& e : call("list_templates", Json::array())) {
        if (e["source"] == "mine") listed.push_back(e["name"].get<std::string>());
    }
    // The Latin-1 name is left out of the list, and only the usable one shows.
    EXPECT_EQ(listed, std::vector<std::string>{"Cruz"});
    // The page can only name it as the JSON writer shows it: that removal did not happen.
    Json r = call("remove_template", Json::array({(mine / common::valid_utf8(latin1)).string()}));
    // Removal by the name as the page would see it reports an error, and the real file stays.
    EXPECT_EQ(r["status"], "error");
    EXPECT_EQ(r["message"], logic::detail::NAME_CANNOT_OPEN);
    EXPECT_TRUE(fs::exists(mine / latin1));
}

TEST_F(Templates, AnImportThatCannotBeWrittenNamesTheCopyNotATemporaryFile) {
    const std::string source = section("Form.kvsft");
    docstore::write_document(source, "{}", docstore::TEMPLATE, nullptr);
    fs::path mine = config::templates_dir();
    fs::create_directories(mine);
    // A folder the user may not add to: an ordinary user's copy cannot be made there.
    fs::permissions(mine, fs::perms::owner_read | fs::perms::owner_exec);
    // The child drops its privileges, so the parent keeps its rights to restore the folder
    // afterwards.
    pid_t child = ::fork();
    if (child == 0) {
        // Exit code 3 means the privileges could not be dropped, which keeps it apart from a wrong
        // reply (1).
        if (!testsupport::drop_privileges(mine)) ::_exit(3);
        Json r = call("import_template", Json::array({source}));
        // The message names the final copy inside the folder, not a temporary file.
        const std::string expected =
            "That template could not be added: [Errno 13] Permission denied: " + common::quoted((mine / "Form.kvsft").string());
        const bool ok = r["status"] == "error" && r["message"] == expected;
        // The actual reply goes to standard error so that a failure can be read.
        if (!ok) std::fprintf(stderr, "%s\n", r.dump().c_str());
        ::_exit(ok ? 0 : 1);
    }
    // The child reports only through its exit status, since _exit skips the test framework in the
    // child.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Owner rights come back before the check, so the folder can be cleaned even if the check
    // fails.
    fs::permissions(mine, fs::perms::owner_all);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(Templates, UsingATemplateRemembersIt) {
    // A preset has no file and no seal. Its content carries keys in the order version, app,
    // school, section, layout, and its layout is the preset's own.
    Json r = call("use_template", Json::array({"preset", "division-landscape"}));
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["filepath"], nullptr);
    EXPECT_EQ(r["lock"], nullptr);
    Json d = common::parse_json(r["content"].get<std::string>());
    std::string keys;
    for (const auto& [k, v] : d.items()) keys += k + ",";
    EXPECT_EQ(keys, "version,app,school,section,layout,");
    EXPECT_EQ(d["app"], "1.7.5");
    EXPECT_EQ(d["layout"], sheetlayout::preset("division-landscape"));
    // The preset used is stored in the configuration as the last template.
    EXPECT_EQ(stored_config()["last_template"], Json({{"kind", "preset"}, {"ref", "division-landscape"}}));
    // A template file that is gone gives not_found and leaves the remembered template as it was.
    EXPECT_EQ(call("use_template", Json::array({"file", doc_path("gone.kvsft")}))["status"], "not_found");
    EXPECT_EQ(stored_config()["last_template"], Json({{"kind", "preset"}, {"ref", "division-landscape"}}));
}
