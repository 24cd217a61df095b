// Section files through the page: open and save with their lock files, the seal check and the
// recent list; template documents as the shell reads them.
#include <fstream>
#include <functional>
#include <utility>

#include <sys/stat.h>

#include "common/errors.hpp"
#include "config/config.hpp"
#include "docseal/docseal.hpp"
#include "logic/detail.hpp"
#include "tests/logic/fixture.hpp"

using namespace logictest;
using testsupport::read_bytes;
using testsupport::write_bytes;

namespace {

class Documents : public ShellTest {
protected:
    Json open(const std::string& path) { return call("load_data_from_path", Json::array({path})); }
    Json save(const std::string& content, const std::string& path) {
        return call("save_data_to_path", Json::array({content, path}));
    }
    Json save(const std::string& content, const std::string& path, const Json& password) {
        return call("save_data_to_path", Json::array({content, path, password}));
    }
    std::string text_of(const std::string& path) { return docstore::read_document(path); }
};

std::string keys(const Json& o) {
    std::string k;
    for (const auto& [key, value] : o.items()) k += (k.empty() ? "" : ",") + key;
    return k;
}

}  // namespace

TEST_F(Documents, OpenAnswersForEachKindOfPath) {
    std::string good = section("good.kvsf", R"({"pupils": [1]})");
    std::string plain = doc("plain.kvsf").string();
    write_bytes(plain, R"({"bare": true})");
    std::string empty = doc("empty.kvsf").string();
    write_bytes(empty, "");
    fs::create_directory(doc("dir.kvsf"));
    std::string held = section("held.kvsf");
    lock_by_other(held);

    struct Case {
        std::string path;
        const char* status;
        const char* keys;
        const char* message;  // null: not checked
    };
    const Case cases[] = {
        {good, "success", "status,filepath,content,config,recent", nullptr},
        {plain, "success", "status,filepath,content,config,recent", nullptr},
        {doc("missing.kvsf").string(), "not_found", "status,message,config,recent", "File not found"},
        {empty, "error", "status,message", "That file is empty."},
        {doc("dir.kvsf").string(), "error", "status,message", nullptr},
        {held, "locked", "status,message", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Json r = open(c.path);
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(keys(r), c.keys);
        if (c.message) { EXPECT_EQ(r["message"], c.message); }
    }
    EXPECT_EQ(open(plain)["content"], R"({"bare": true})");
    // Failed opens leave no lock of theirs behind, and another instance's lock is untouched.
    EXPECT_FALSE(fs::exists(empty + ".lock"));
    EXPECT_FALSE(fs::exists(doc("dir.kvsf").string() + ".lock"));
    EXPECT_FALSE(our_lock(held));
    EXPECT_TRUE(fs::exists(held + ".lock"));
    EXPECT_EQ(api().current_locked_path(), plain);
}

TEST_F(Documents, OpeningHandsTheLockOverAndAFailedOpenKeepsTheWindowsFile) {
    std::string a = section("a.kvsf"), b = section("b.kvsf");
    ASSERT_EQ(open(a)["status"], "success");
    EXPECT_TRUE(our_lock(a));
    ASSERT_EQ(open(b)["status"], "success");
    EXPECT_FALSE(fs::exists(a + ".lock"));
    EXPECT_TRUE(our_lock(b));
    EXPECT_EQ(api().current_locked_path(), b);
    EXPECT_EQ(stored_config()["recent_files"], Json({b, a}));

    // The window's own file, opened again, keeps its lock; damaged meanwhile, the failed open
    // still keeps it (the window has it open).
    EXPECT_EQ(open(b)["status"], "success");
    EXPECT_TRUE(our_lock(b));
    write_bytes(b, "\x89KVSF\r\n\x1a\nS\x01garbage");
    EXPECT_EQ(open(b)["status"], "error");
    EXPECT_TRUE(our_lock(b));
    EXPECT_EQ(api().current_locked_path(), b);

    // Missing, locked elsewhere, unreadable: the window keeps b and its lock.
    std::string held = section("held.kvsf");
    lock_by_other(held);
    EXPECT_EQ(open(held)["status"], "locked");
    EXPECT_EQ(open(doc("nope.kvsf").string())["status"], "not_found");
    EXPECT_TRUE(our_lock(b));
    EXPECT_EQ(api().current_locked_path(), b);
}

TEST_F(Documents, ATemplateOpenedAsASectionLeavesNoLockAndNoRecentEntry) {
    std::string current = section("current.kvsf");
    open(current);
    std::string tpl = doc("Form.kvsf").string();
    docstore::write_document(tpl, R"({"version": 2, "school": {"school": "Rosal ES"}, "pupils": [1], "section": {"name": "A", "midyear": true}})",
                             docstore::TEMPLATE, nullptr);
    Json r = open(tpl);
    EXPECT_EQ(keys(r), "status,filepath,content,lock,from_template");
    EXPECT_EQ(r["from_template"], true);
    EXPECT_EQ(r["content"],
              R"({"version": 2, "school": {"school": "Rosal ES"}, "app": "Kalvoro VUV Checklist", "kind": "template", "pupils": [], "section": {"name": "", "midyear": true}})");
    EXPECT_FALSE(fs::exists(tpl + ".lock"));
    EXPECT_TRUE(our_lock(current));
    EXPECT_EQ(api().current_locked_path(), current);
    EXPECT_EQ(stored_config()["recent_files"], Json({current}));
}

TEST_F(Documents, SavingWritesTheSectionAndHandsTheLockOverOnlyOnceWritten) {
    std::string a = section("a.kvsf");
    open(a);
    std::string b = doc("b.kvsf").string();
    Json r = save("not json at all", b);
    EXPECT_EQ(keys(r), "status,filepath,config,recent");
    EXPECT_EQ(text_of(b), "not json at all");
    EXPECT_EQ(docstore::document_kind(read_bytes(b)), "section");
    EXPECT_FALSE(fs::exists(a + ".lock"));
    EXPECT_TRUE(our_lock(b));
    EXPECT_EQ(api().current_locked_path(), b);
    EXPECT_EQ(r["config"]["recent_files"][0], b);

    // A save that cannot be written keeps the window's file and its lock.
    fs::create_directory(doc("ro"));
    std::string target = (doc("ro") / "c.kvsf").string();
    fs::permissions(doc("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    const std::string b_lock = read_bytes(b + ".lock");
    pid_t child = ::fork();
    if (child == 0) {
        // Without the super-user's rights the folder refuses the file.
        if (!testsupport::drop_privileges(docs_)) ::_exit(3);
        Json rr = api().save_data_to_path("{}", target);
        bool ok = rr["status"] == "error" && read_bytes(b + ".lock") == b_lock && !fs::exists(target + ".lock") &&
                  api().current_locked_path() == b;
        if (!ok) std::fprintf(stderr, "%s\n", rr.dump().c_str());
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::permissions(doc("ro"), fs::perms::owner_all);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Into a file another live instance holds: "locked", nothing written, b kept.
    std::string held = section("held.kvsf", "old");
    lock_by_other(held);
    EXPECT_EQ(save("new", held)["status"], "locked");
    EXPECT_EQ(text_of(held), "old");
    EXPECT_TRUE(our_lock(b));
    // A content that is not text is refused after the lock step, with docstore's sentence.
    Json bad = call("save_data_to_path", Json::array({42, b}));
    EXPECT_EQ(bad["status"], "error");
    EXPECT_EQ(bad["message"], "Nothing to save.");
}

TEST_F(Documents, AFileReachedThroughALinkIsOneFileWithOneLock) {
    fs::create_directory(doc("share"));
    fs::create_directory(doc("desktop"));
    const std::string real = section("share/5A.kvsf", R"({"pupils": [1]})");
    const std::string link = doc("desktop/Class 5A.kvsf").string();
    fs::create_symlink(real, link);

    EXPECT_EQ(open(link)["content"], R"({"pupils": [1]})");
    EXPECT_TRUE(our_lock(real));
    // The window's own file by its other path: the lock stays through either path's open and save.
    EXPECT_EQ(open(real)["status"], "success");
    EXPECT_TRUE(our_lock(real));
    EXPECT_EQ(save(R"({"pupils": [2]})", link)["status"], "success");
    EXPECT_TRUE(our_lock(real));
    EXPECT_EQ(api().current_locked_path(), link);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec), real);
    EXPECT_EQ(text_of(real), R"({"pupils": [2]})");
    EXPECT_EQ(save(R"({"pupils": [3]})", real)["status"], "success");
    EXPECT_TRUE(our_lock(real));
    EXPECT_EQ(fs::directory_iterator(doc("desktop"))->path(), link);
    EXPECT_EQ(std::distance(fs::directory_iterator(doc("desktop")), fs::directory_iterator()), 1);
}

// What another program or account leaves at a new name's lock file name (a folder, a pipe, a link to
// another file) holds nothing: the name is saved without a lock file, its making naming it only where
// the name is free. Nothing is written through what stands there, nor is it removed.
TEST_F(Documents, SavingWhereTheLocksNameIsTakenGoesOnWithoutALockFile) {
    fs::create_directory(doc("locks"));
    const fs::path theirs = doc("locks") / "theirs.txt";
    testsupport::write_bytes(theirs, "not a lock");
    const std::pair<const char*, std::function<void(const fs::path&)>> planted[] = {
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
        {"a pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
        {"a link to another file", [&](const fs::path& at) { fs::create_symlink(theirs, at); }},
    };
    int n = 0;
    for (const auto& [what, plant] : planted) {
        SCOPED_TRACE(what);
        const std::string path = (doc("locks") / ("d" + std::to_string(++n) + ".kvsf")).string();
        const fs::path lock = path + ".lock";
        plant(lock);
        const auto before = fs::symlink_status(lock).type();
        const Json saved = save("{}", path);
        EXPECT_EQ(saved["status"], "success") << saved.dump();
        EXPECT_EQ(text_of(path), "{}");
        EXPECT_EQ(fs::symlink_status(lock).type(), before);
    }
    EXPECT_EQ(testsupport::read_bytes(theirs), "not a lock");
}

TEST_F(Documents, TheSealCheckOfASave) {
    Json base = common::parse_json(R"({"school": {"school": "Ñ School"}, "layout": {"version": 2}, "pupils": []})");
    base["lock"] = docseal::make(base, "secret", "Ms. Cruz", true, false);
    const std::string sealed = common::dump_json(base, common::indent2_form());
    std::string path = doc("sealed.kvsf").string();

    // Unchanged sealed parts: saved exactly as sent, no password needed.
    EXPECT_EQ(save(sealed, path)["status"], "success");
    EXPECT_EQ(text_of(path), sealed);

    Json changed = base;
    changed["layout"]["page"] = {{"size", "A4-landscape"}};
    const std::string changed_text = changed.dump();
    for (const Json& pw : {Json(nullptr), Json(""), Json("wrong")}) {
        Json r = save(changed_text, path, pw);
        EXPECT_EQ(r.dump(),
                  R"({"status":"locked_design","parts":["design"],"by":"Ms. Cruz","message":"This form was locked by Ms. Cruz, and the page design has changed. Enter the template password to save it, or undo the change."})");
        EXPECT_EQ(text_of(path), sealed);
    }
    // The right password renews the seal and stores the document re-serialised, ASCII only.
    EXPECT_EQ(save(changed_text, path, "secret")["status"], "success");
    std::string stored = text_of(path);
    EXPECT_NE(stored.find("\\u00d1 School"), std::string::npos);
    EXPECT_NE(stored.find("\n  \"school\": {"), std::string::npos);
    Json back = common::parse_json(stored);
    EXPECT_TRUE(docseal::broken(back).empty());
    EXPECT_EQ(back["lock"]["salt"], base["lock"]["salt"]);
    // The password was for that save only.
    Json again = changed;
    again["layout"]["page"] = {{"size", "A4-portrait"}, {"margin", 20}};
    EXPECT_EQ(save(again.dump(), path)["status"], "locked_design");
    // An unlocked seal lets every later save through; a wrong password unlocks nothing.
    EXPECT_EQ(call("unlock_document", Json::array({again.dump(), "wrong"})), Json({{"ok", false}}));
    EXPECT_EQ(save(again.dump(), path)["status"], "locked_design");
    EXPECT_EQ(call("unlock_document", Json::array({again.dump(), "secret"})), Json({{"ok", true}}));
    EXPECT_EQ(save(again.dump(), path)["status"], "success");
    // The same salt on a seal of another password is not unlocked by it.
    Json forged = again;
    forged["lock"] = docseal::make(forged, "other password", "", true, false);
    forged["lock"]["salt"] = base["lock"]["salt"];
    forged["layout"]["page"] = {{"size", "A4-landscape"}};
    EXPECT_EQ(save(forged.dump(), path)["status"], "locked_design");
}

TEST(ShellHelpers, LockMessages) {
    struct Case {
        Json parts, by;
        const char* text;
    };
    const Case cases[] = {
        {{"design"}, "", "This form was locked, and the page design has changed."},
        {{"header"}, "Ana", "This form was locked by Ana, and the school header has changed."},
        {{"design", "header"}, nullptr, "This form was locked, and the page design and the school header has changed."},
        {{"header", "design"}, "", "This form was locked, and this template has changed."},
        {Json::array(), "x", "This form was locked by x, and this template has changed."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logic::detail::lock_message(c.parts, c.by),
                  std::string(c.text) + " Enter the template password to save it, or undo the change.");
    }
}

TEST(ShellHelpers, LooksLikeTemplateReadsTheHeadOnly) {
    testsupport::TempDir dir;
    docstore::write_document(dir / "t.bin", "{}", docstore::TEMPLATE, nullptr);
    docstore::write_document(dir / "s.bin", "{}", docstore::SECTION, nullptr);
    // A template's head followed by far more than the head: only the first 64 bytes are read.
    std::string big = read_bytes(dir / "t.bin") + std::string(1 << 20, 'x');
    write_bytes(dir / "big.bin", big);
    fs::create_directory(dir / "folder");
    EXPECT_TRUE(logic::detail::looks_like_template(dir / "t.bin"));
    EXPECT_TRUE(logic::detail::looks_like_template(dir / "big.bin"));
    EXPECT_FALSE(logic::detail::looks_like_template(dir / "s.bin"));
    EXPECT_FALSE(logic::detail::looks_like_template(dir / "missing"));
    EXPECT_FALSE(logic::detail::looks_like_template(dir / "folder"));
    // A pipe without a writer is not waited on.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(logic::detail::looks_like_template(dir / "pipe"));
}

TEST_F(Documents, TheDialogsOfSectionFiles) {
    std::string a = section("a.kvsf", "A");
    // Cancelled dialogs answer null.
    EXPECT_EQ(call("open_file_dialog"), nullptr);
    EXPECT_EQ(call("save_file_as_dialog", Json::array({"x"})), nullptr);
    window().push_open_answer(std::vector<std::string>{a});
    EXPECT_EQ(call("open_file_dialog")["content"], "A");
    auto dialogs = window().dialogs();
    EXPECT_EQ(dialogs[0].types, (window::FileTypes{"Kalvoro VUV Files (*.kvsf)", "All files (*.*)"}));
    EXPECT_EQ(dialogs[1].text, "section.kvsf");

    // The extension is added to a name without it, case-sensitively.
    window().push_save_answer(doc("Kinder A").string());
    EXPECT_EQ(call("save_file_as_dialog", Json::array({"K"}))["filepath"], doc("Kinder A.kvsf").string());
    window().push_save_answer(doc("Up.KVSF").string());
    EXPECT_EQ(call("save_file_as_dialog", Json::array({"U"}))["filepath"], doc("Up.KVSF.kvsf").string());
    // When the added extension names a file that exists, the user is asked before it is replaced.
    window().push_save_answer(doc("Kinder A").string());
    window().push_confirm_answer(false);
    EXPECT_EQ(call("save_file_as_dialog", Json::array({"other"})), nullptr);
    EXPECT_EQ(text_of(doc("Kinder A.kvsf").string()), "K");
    // A No leaves the changes unsaved, and she is told so.
    EXPECT_EQ(window().dialogs().back().kind, "info");
    EXPECT_EQ(window().dialogs().back().text,
              "File Not Saved\n\"Kinder A.kvsf\" was not replaced, so your changes are not saved yet. Choose Save As to "
              "save them under another name, or under the same name with Yes to replace the file.");
    window().push_save_answer(doc("Kinder A").string());
    window().push_confirm_answer(true);
    EXPECT_EQ(call("save_file_as_dialog", Json::array({"other"}))["status"], "success");
    EXPECT_EQ(text_of(doc("Kinder A.kvsf").string()), "other");
}

TEST_F(Documents, LoadTemplateReducesAnyDocument) {
    EXPECT_EQ(call("load_template", Json::array({doc("none.kvsft").string()})).dump(),
              R"({"status":"not_found","message":"That template has been moved or deleted."})");
    std::string arr = doc("arr.kvsft").string();
    docstore::write_document(arr, "[1, 2]", docstore::TEMPLATE, nullptr);
    EXPECT_EQ(call("load_template", Json::array({arr}))["message"], "That template could not be read.");
    std::string sec = section("s.kvsf", R"({"version": null, "app": "Other", "layout": {}, "pupils": [1], "section": {"name": "Rosal"}})");
    Json r = call("load_template", Json::array({sec}));
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["lock"], nullptr);
    Json t = common::parse_json(r["content"].get<std::string>());
    EXPECT_EQ(keys(t), "version,app,layout,kind,pupils,section");
    EXPECT_EQ(t["version"], nullptr);
    EXPECT_EQ(t["app"], "Kalvoro VUV Checklist");
    EXPECT_EQ(t["section"], Json({{"name", ""}, {"midyear", false}}));
    EXPECT_EQ(t["layout"]["version"], 2);  // repaired into the normal form
}

TEST_F(Documents, TheTemplateListNamesNotesAndClashes) {
    fs::path mine = config::templates_dir(), down = config::downloaded_templates_dir();
    docstore::write_document(down / "standard.KVSFT", R"({"note": ")" + std::string(300, 'n') + R"("})", docstore::TEMPLATE, nullptr);
    docstore::write_document(down / "B.kvsft", R"({"school": {"school": "Rosal ES"}})", docstore::TEMPLATE, nullptr);
    Json sealed = Json::object();
    sealed["note"] = "hidden";
    sealed["layout"] = Json::object();
    sealed["lock"] = docseal::make(sealed, "secret", "", true, false);
    docstore::write_document(mine / "b.kvsft", sealed.dump(), docstore::TEMPLATE, nullptr);
    write_bytes(mine / "garbage.kvsft", "garbage");
    write_bytes(mine / "catalog.json", "{}");
    docstore::write_document(mine / "STANDARD.kvsft", "{}", docstore::TEMPLATE, nullptr);

    Json list = call("list_templates");
    std::vector<std::string> names;
    for (const Json& e : list) names.push_back(e["name"].get<std::string>() + "|" + e["source"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"Standard DepEd form|shipped", "Landscape form (2 sheets)|shipped",
                                                "B|downloaded", "standard|downloaded",
                                                "STANDARD (imported)|mine", "b (imported)|mine",
                                                "garbage|mine"}));
    EXPECT_EQ(list[2]["note"], "Rosal ES");
    EXPECT_EQ(list[3]["note"], std::string(200, 'n'));
    EXPECT_EQ(list[3]["readonly"], true);
    EXPECT_EQ(list[5]["note"], "Locked form");
    EXPECT_EQ(list[5]["locked"], true);
    EXPECT_EQ(list[5]["readonly"], false);
    EXPECT_EQ(list[6]["note"], "");
    EXPECT_TRUE(list[6]["modified"].is_number());
}

// The sample class the project ships for a first look: a copy opens as a section, prints as a
// booklet and a class summary through the page's call, and its first save writes the program's
// own form, read back the same.
TEST_F(Documents, TheSampleClassOpensPrintsAndSaves) {
    const std::string path = doc_path("Kinder A.kvsf");
    fs::copy_file(fs::path(KALVORO_SOURCE_DIR) / "samples" / "Kinder A.kvsf", path);
    const Json opened = open(path);
    ASSERT_EQ(opened["status"], "success") << opened.dump();
    const Json document = common::parse_json(opened["content"].get<std::string>());
    EXPECT_EQ(document["section"]["name"], "Kinder A");
    for (const char* kind : {"booklet", "consolidated", "progress"}) {
        const Json printed = call("build_output", Json::array({kind, document}));
        EXPECT_EQ(printed["ok"], true) << kind << ": " << printed.dump().substr(0, 500);
    }
    const Json saved = save(opened["content"].get<std::string>(), path);
    ASSERT_EQ(saved["status"], "success") << saved.dump();
    EXPECT_NE(read_bytes(path).front(), '{') << "saved in the plain form";
    EXPECT_EQ(common::parse_json(text_of(path)), document);
}

// The window's file put out of its name by another program (a file renamed over it): the plain Save
// of the window's class never goes into the file at that name now, also after an open of that name
// failed, let go of the old hold and saw the new file; Save As onto the name, which asks, still
// saves there, and an open of it that succeeds makes it the window's file again.
TEST_F(Documents, TheWindowsFileReplacedAtItsNameIsNeverSavedOverAfterAFailedOpen) {
    const std::string a = section("A.kvsf", R"({"section": {"name": "Hers"}})");
    ASSERT_EQ(open(a)["status"], "success");
    struct Case {
        const char* what;
        std::string bytes;  // of the file put at the name
    };
    for (const Case& c : {Case{"not a section file", "Y is another program's file"},
                          Case{"a damaged section file", std::string("\x89KVSF\r\n\x1a\nS\x01garbage")}}) {
        SCOPED_TRACE(c.what);
        write_bytes(doc("Y.tmp"), c.bytes);
        fs::rename(doc("Y.tmp"), a);
        EXPECT_EQ(save(R"({"section": {"name": "Hers, changed"}})", a)["status"], "error");
        const Json reopened = open(a);
        EXPECT_EQ(reopened["status"], "error") << reopened.dump();
        const Json saved = save(R"({"section": {"name": "Hers, changed"}})", a);
        EXPECT_EQ(saved["status"], "error") << saved.dump();
        EXPECT_NE(saved.value("message", "").find("no longer at that name"), std::string::npos) << saved.dump();
        EXPECT_EQ(read_bytes(a), c.bytes) << "the window's class went into the file at its name";
        EXPECT_FALSE(our_lock(a)) << "the failed open kept the new file's lock";
    }
    // Her own section file at the name again: opened, it is the window's file, and saved.
    section("A.kvsf", R"({"section": {"name": "Hers again"}})");
    ASSERT_EQ(open(a)["status"], "success");
    EXPECT_EQ(save(R"({"section": {"name": "Hers, saved"}})", a)["status"], "success");
    EXPECT_EQ(text_of(a), R"({"section": {"name": "Hers, saved"}})");
}
