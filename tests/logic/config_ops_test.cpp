// config.json as the page sees it: the starting object, read and patch, the recent list, the
// start-up state and the home screen.
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "common/errors.hpp"
#include "config/config.hpp"
#include "tests/logic/fixture.hpp"

using namespace logictest;
using testsupport::read_bytes;
using testsupport::write_bytes;

using ConfigOps = ShellTest;

// The starting file must match, byte for byte, what Python's json.dumps writes with indent=4:
// recent_files before last_opened, four-space indents, and no trailing newline, since
// sys.stdout.write adds none.
TEST_F(ConfigOps, AFirstStartWritesTheStartingObjectAsTheReferenceDoes) {
    EXPECT_EQ(api().config_path, config::config_path());
    EXPECT_EQ(read_bytes(api().config_path),
              testsupport::python(R"(import json,sys; sys.stdout.write(json.dumps({"recent_files": [], "last_opened": None}, indent=4)))"));
}

// Covers broken JSON, an empty file, a BOM before an empty object, and an unknown key. A fresh
// Api's start-up leaves each one untouched, so start-up never rewrites a file that already exists.
TEST_F(ConfigOps, AnExistingFileValidOrNotIsLeftAsItIs) {
    for (std::string content : {std::string("{not json"), std::string(""), std::string("\xEF\xBB\xBF{}"),
                                std::string("{\"zz\": 1}")}) {
        write_bytes(api().config_path, content);
        // Constructing a second Api runs the start-up path again against the file just written.
        logic::Api again;
        EXPECT_EQ(read_bytes(api().config_path), content);
    }
}

// Key order is kept as stored. Patch keys that are new go after the stored ones, in patch order;
// keys already present keep their place and take the new value.
TEST_F(ConfigOps, ReadAndPatchKeepEveryStoredKeyInOrder) {
    write_bytes(api().config_path, R"({"zz": 1, "dark_mode": true, "recent_files": ["/a.kvsf"]})");
    EXPECT_EQ(call("read_config").dump(), R"({"zz":1,"dark_mode":true,"recent_files":["/a.kvsf"]})");
    Json merged = call("patch_config", Json::array({Json{{"dark_mode", false}, {"new", {1, 2}}}}));
    EXPECT_EQ(merged.dump(), R"({"zz":1,"dark_mode":false,"recent_files":["/a.kvsf"],"new":[1,2]})");
    EXPECT_EQ(stored_config(), merged);
    // Nested objects are replaced whole; a null patch rewrites the same content.
    call("patch_config", Json::array({Json{{"new", {{"x", 1}}}}}));
    EXPECT_EQ(call("patch_config", Json::array({nullptr}))["new"], Json({{"x", 1}}));
}

// The patch builds on the starting object that the read fell back to. The broken text is
// overwritten, not merged.
TEST_F(ConfigOps, AnUnreadableFileGivesTheStartingObjectAndThePatchReplacesIt) {
    write_bytes(api().config_path, "{broken");
    // The read failure is printed to stdout, so it is captured here to check the message.
    testing::internal::CaptureStdout();
    Json read = call("read_config");
    Json merged = call("patch_config", Json::array({Json{{"welcomed", true}}}));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read, Json({{"recent_files", Json::array()}, {"last_opened", nullptr}}));
    EXPECT_EQ(merged.dump(), R"({"recent_files":[],"last_opened":null,"welcomed":true})");
    EXPECT_EQ(stored_config(), merged);
    EXPECT_NE(out.find("Error reading config: "), std::string::npos);
    // The failure goes only to stdout; the log never mentions the config.
    EXPECT_EQ(log_text().find("config"), std::string::npos);
}

// After eleven updates (/d/0 to /d/10), the newest, /d/10, is at the front and /d/0 has dropped
// off. /d/5, /D/5 and /d//5 differ as text, so each becomes its own entry, the latest one first.
TEST_F(ConfigOps, TheRecentListMovesToTheFrontKeepsTenAndComparesExactText) {
    for (int i = 0; i < 11; ++i) call("update_recent_files", Json::array({"/d/" + std::to_string(i) + ".kvsf"}));
    Json cfg = stored_config();
    ASSERT_EQ(cfg["recent_files"].size(), 10u);
    EXPECT_EQ(cfg["recent_files"][0], "/d/10.kvsf");
    EXPECT_EQ(cfg["recent_files"][9], "/d/1.kvsf");
    EXPECT_EQ(cfg["last_opened"], "/d/10.kvsf");
    call("update_recent_files", Json::array({"/d/5.kvsf"}));
    call("update_recent_files", Json::array({"/D/5.kvsf"}));
    call("update_recent_files", Json::array({"/d//5.kvsf"}));
    cfg = stored_config();
    EXPECT_EQ(cfg["recent_files"][0], "/d//5.kvsf");
    EXPECT_EQ(cfg["recent_files"][1], "/D/5.kvsf");
    EXPECT_EQ(cfg["recent_files"][2], "/d/5.kvsf");
    // /d/5 was already listed, so it was moved rather than added a second time.
    EXPECT_EQ(std::count(cfg["recent_files"].begin(), cfg["recent_files"].end(), Json("/d/5.kvsf")), 1);
}

// save_config_file stores all twelve entries. Only list_recent trims to ten, and a removal drops
// exactly one entry, leaving eleven.
TEST_F(ConfigOps, RemovingAFileClearsLastOpenedOnlyForThatPathAndDoesNotCut) {
    Json twelve = Json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back("/r/" + std::to_string(i));
    call("save_config_file", Json::array({Json{{"recent_files", twelve}, {"last_opened", "/r/3"}}}));
    EXPECT_EQ(call("list_recent").size(), 10u);
    Json cfg = call("remove_recent_file", Json::array({"/r/0"}));
    EXPECT_EQ(cfg["recent_files"].size(), 11u);
    EXPECT_EQ(cfg["last_opened"], "/r/3");
    cfg = call("remove_recent_file", Json::array({"/r/3"}));
    EXPECT_EQ(cfg["last_opened"], nullptr);
    // A path not listed still rewrites the file, adding the key where it was missing.
    call("save_config_file", Json::array({Json{{"zz", 1}}}));
    // The reply is the whole stored object. Here it is zz followed by the recent_files key that
    // the removal added.
    EXPECT_EQ(call("remove_recent_file", Json::array({"/nowhere"})).dump(), R"({"zz":1,"recent_files":[]})");
}

// Each entry gives the path, its file name and parent folder, and, for a path that exists, its
// size and a float modified time. A folder counts as existing. A bare name has an empty folder.
TEST_F(ConfigOps, ListingRecentFilesTellsWhatExists) {
    std::string here = section("Kinder A.kvsf");
    fs::create_directory(doc("folder.kvsf"));
    call("save_config_file",
         Json::array({Json{{"recent_files", {here, "/gone/away/Old.kvsf", doc("folder.kvsf").string(), "bare"}}}}));
    Json list = call("list_recent");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["name"], "Kinder A.kvsf");
    EXPECT_EQ(list[0]["folder"], docs_.string());
    EXPECT_EQ(list[0]["exists"], true);
    EXPECT_EQ(list[0]["size"], static_cast<std::int64_t>(fs::file_size(here)));
    EXPECT_TRUE(list[0]["modified"].is_number_float());
    EXPECT_EQ(list[1].dump(),
              R"({"path":"/gone/away/Old.kvsf","name":"Old.kvsf","folder":"/gone/away","exists":false,"modified":null,"size":null})");
    EXPECT_EQ(list[2]["exists"], true);
    EXPECT_EQ(list[3]["folder"], "");
}

TEST_F(ConfigOps, ThePageAndTheConfigurationComponentNeverLoseEachOthersChanges) {
    // Two writers of one file, each a read-modify-write: the last change of each survives.
    constexpr int N = 40;
    std::thread component([] {
        for (int i = 0; i < N; ++i) config::save_user_config(Json{{"skipped_version", "1.8." + std::to_string(i)}});
    });
    std::thread page([this] {
        for (int i = 0; i < N; ++i) api().patch_config(Json{{"last_form_tab", "t" + std::to_string(i)}});
    });
    component.join();
    page.join();
    Json cfg = stored_config();
    // The last write of each thread (i = 39) survives, so neither writer stored an object read
    // before the other's change.
    EXPECT_EQ(cfg["skipped_version"], "1.8." + std::to_string(N - 1));
    EXPECT_EQ(cfg["last_form_tab"], "t" + std::to_string(N - 1));
}

// Eight threads of twenty steps each. Odd steps add ten distinct recent paths per thread, eighty
// in all. Even steps patch ten distinct keys per thread, and every one of those must survive.
TEST_F(ConfigOps, PageWritersAloneLoseNoKey) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i) {
                if (i % 2) api().update_recent_files(Json("/t" + std::to_string(t) + "/" + std::to_string(i)));
                else api().patch_config(Json{{"k" + std::to_string(t) + "_" + std::to_string(i), i}});
            }
        });
    }
    for (auto& th : threads) th.join();
    Json cfg = stored_config();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 20; i += 2) EXPECT_TRUE(cfg.contains("k" + std::to_string(t) + "_" + std::to_string(i)));
    // Eighty distinct recent paths are cut down to the ten newest.
    EXPECT_EQ(cfg["recent_files"].size(), 10u);
}

TEST_F(ConfigOps, HomeStateOnAFirstStartAndAfterTheSettings) {
    Json st = call("start_state");
    EXPECT_EQ(st["welcomed"], false);
    EXPECT_EQ(st["last_form_tab"], nullptr);
    EXPECT_EQ(st["last_template"], nullptr);
    // No shipped templates beside the test program: the presets are listed.
    ASSERT_GE(st["templates"].size(), 2u);
    EXPECT_EQ(st["templates"][0]["kind"], "preset");
    EXPECT_EQ(st["templates"][0]["ref"], "standard");

    EXPECT_EQ(call("mark_welcomed"), Json({{"ok", true}}));
    struct Case {
        Json tab;
        const char* stored;
    };
    // "INPUT", null and 3 all leave "design" stored, and the reply is still ok. Only the exact
    // lower-case tab names are stored as given.
    for (const Case& c : {Case{"input", "input"}, Case{"design", "design"}, Case{"INPUT", "design"},
                          Case{nullptr, "design"}, Case{3, "design"}}) {
        EXPECT_EQ(call("set_form_tab", Json::array({c.tab})), Json({{"ok", true}}));
        EXPECT_EQ(stored_config()["last_form_tab"], c.stored) << c.tab.dump();
    }
    call("patch_config", Json::array({Json{{"last_template", {{"kind", "preset"}, {"ref", "standard"}}}}}));
    st = call("start_state");
    EXPECT_EQ(st["welcomed"], true);
    EXPECT_EQ(st["last_form_tab"], "design");
    EXPECT_EQ(st["last_template"], Json({{"kind", "preset"}, {"ref", "standard"}}));
    // A template no longer listed is not offered; the stored value stays.
    for (Json stale : {Json{{"kind", "preset"}, {"ref", "Standard"}}, Json{{"kind", "file"}, {"ref", "/x.kvsft"}},
                       Json("text"), Json::object()}) {
        call("patch_config", Json::array({Json{{"last_template", stale}}}));
        // The start state answers null, while the stored value is kept as written. The ref is
        // compared as exact text, so "Standard" does not match "standard".
        EXPECT_EQ(call("start_state")["last_template"], nullptr) << stale.dump();
        EXPECT_EQ(stored_config()["last_template"], stale);
    }
}

TEST_F(ConfigOps, ForgettingAFileAnswersTheListAfterTheRemoval) {
    std::string a = section("a.kvsf"), b = section("b.kvsf");
    call("update_recent_files", Json::array({a}));
    call("update_recent_files", Json::array({b}));
    // The reply carries the list in the same entry form that list_recent gives. Forgetting a path
    // that is not listed returns that list unchanged.
    Json reply = call("forget_recent_file", Json::array({a}));
    EXPECT_EQ(reply["ok"], true);
    ASSERT_EQ(reply["recent"].size(), 1u);
    EXPECT_EQ(reply["recent"][0]["path"], b);
    EXPECT_EQ(call("forget_recent_file", Json::array({"/not/listed"}))["recent"], reply["recent"]);
}

TEST_F(ConfigOps, InitStateShapes) {
    Json home = call("get_init_state");
    EXPECT_EQ(home.dump(), R"({"config":{"recent_files":[],"last_opened":null},"recent":[],"current_file_path":null,"current_file_content":null,"open_home":true})");

    std::string path = section("Kinder B.kvsf", R"({"x": 1})");
    // The start-up fields are set directly, as a command-line open would leave them.
    api().init_file_path = path;
    api().init_file_content = R"({"x": 1})";
    Json sec = call("get_init_state");
    EXPECT_EQ(sec["current_file_path"], path);
    EXPECT_EQ(sec["current_file_content"], R"({"x": 1})");
    EXPECT_EQ(sec["config"]["recent_files"][0], path);
    EXPECT_EQ(sec["config"]["last_opened"], path);
    EXPECT_EQ(sec["recent"][0]["path"], path);
    EXPECT_FALSE(sec.contains("open_home"));
    EXPECT_FALSE(sec.contains("from_template"));
    // The first get_init_state also takes the file's lock and puts the file at the front of the
    // recent list and in last_opened.
    EXPECT_EQ(api().current_locked_path(), path);
    EXPECT_TRUE(our_lock(path));
    // Handed over once: a reloaded page does not take the file back from what it opened since.
    EXPECT_EQ(call("get_init_state")["open_home"], true);

    // A template start gives no file path, so the page starts a new section from the template
    // rather than opening a file.
    logic::Api fresh;
    fresh.init_template_path = "/t/Form.kvsft";
    fresh.init_file_content = R"({"kind": "template"})";
    fresh.init_from_template = true;
    Json tpl = fresh.get_init_state();
    EXPECT_EQ(tpl["current_file_path"], nullptr);
    EXPECT_EQ(tpl["from_template"], true);
    EXPECT_EQ(tpl["template_path"], "/t/Form.kvsft");
    EXPECT_FALSE(tpl.contains("open_home"));
}

// Because another process holds the lock, the start-up file is not handed over: the page is sent
// home and the recent list stays empty.
TEST_F(ConfigOps, InitStateOfAFileLockedMeanwhileAnswersHome) {
    std::string path = section("held.kvsf");
    lock_by_other(path);
    api().init_file_path = path;
    api().init_file_content = "{}";
    Json st = call("get_init_state");
    EXPECT_EQ(st["open_home"], true);
    EXPECT_EQ(stored_config()["recent_files"], Json::array());
}

namespace {

// What tells a file that was written again from one left alone.
struct FileState {
    // A rewrite through a new file changes the inode. Any write or metadata change moves ctime, so
    // equal inode, times and bytes together mean the file was not touched.
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    std::string bytes;
};

// A failed stat is reported as a test failure but still returns zeroed fields.
FileState state_of(const fs::path& path) {
    struct ::stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {st.st_ino, st.st_mtim, st.st_ctim, read_bytes(path)};
}

// Both seconds and nanoseconds are compared, so that a rewrite within the same second still shows
// as a change.
bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// Every "@A@" and "@B@" in a request's JSON text made the paths of the two sections.
Json request(std::string text, const std::string& a, const std::string& b) {
    // Three is the length of each mark. Each path goes in as raw text between the quotes, so it
    // must need no JSON escaping.
    for (auto [mark, path] : {std::pair{"@A@", &a}, std::pair{"@B@", &b}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, *path);
    }
    return common::parse_json(text);
}

}  // namespace

// patch_config with [1, 2.0] counts as no change, but [1, 2] is a change: the integer 2 and the
// float 2.0 are told apart. Updating with A, or loading A, when A is already first and last_opened
// changes nothing. B moves to the front and becomes last_opened.
TEST_F(ConfigOps, AnOperationThatChangesNothingLeavesTheFileAloneAndAChangeIsWritten) {
    const std::string a = section("a.kvsf"), b = section("b.kvsf");
    const char* stored = R"({"recent_files": ["@A@", "@B@"], "last_opened": "@A@", "welcomed": true,
                             "last_form_tab": "design", "zz": [1, 2.0]})";
    struct Case {
        const char* op;
        const char* args;
        const char* key;    // for a change: the key it makes
        const char* value;  // and its new value; null for none
    };
    const Case cases[] = {
        {"ensure_config", "[]", nullptr, nullptr},
        {"save_config_file", "[@STORED@]", nullptr, nullptr},
        {"patch_config", "[null]", nullptr, nullptr},
        {"patch_config", R"([{"welcomed": true, "zz": [1, 2.0]}])", nullptr, nullptr},
        {"update_recent_files", R"(["@A@"])", nullptr, nullptr},
        {"remove_recent_file", R"(["/not/listed"])", nullptr, nullptr},
        {"forget_recent_file", R"(["/not/listed"])", nullptr, nullptr},
        {"mark_welcomed", "[]", nullptr, nullptr},
        {"set_form_tab", R"(["design"])", nullptr, nullptr},
        {"load_data_from_path", R"(["@A@"])", nullptr, nullptr},
        {"save_data_to_path", R"(["{\"pupils\": [1]}", "@A@"])", nullptr, nullptr},
        {"patch_config", R"([{"zz": [1, 2]}])", "zz", "[1, 2]"},
        {"patch_config", R"([{"new": null}])", "new", "null"},
        {"set_form_tab", R"(["input"])", "last_form_tab", R"("input")"},
        {"update_recent_files", R"(["@B@"])", "recent_files", R"(["@B@", "@A@"])"},
        {"remove_recent_file", R"(["@B@"])", "recent_files", R"(["@A@"])"},
        {"load_data_from_path", R"(["@B@"])", "last_opened", R"("@B@")"},
        {"save_data_to_path", R"(["{\"pupils\": []}", "@B@"])", "last_opened", R"("@B@")"},
    };
    for (const Case& c : cases) {
        std::string args = c.args;
        // Eight is the length of "@STORED@". The stored object becomes the single argument of
        // save_config_file.
        if (std::size_t at = args.find("@STORED@"); at != std::string::npos) args.replace(at, 8, stored);
        SCOPED_TRACE(std::string(c.op) + " " + args);
        // Each case starts from the stored object as the program writes it.
        call("save_config_file", Json::array({request(stored, a, b)}));
        const FileState before = state_of(api().config_path);
        const Json reply = call(c.op, request(args, a, b));
        // An operation that failed could look like one that changed nothing, so any reply that has
        // a status must be a success.
        if (reply.is_object() && reply.contains("status")) {
            ASSERT_EQ(reply["status"], "success") << reply.dump();
        }
        const FileState after = state_of(api().config_path);
        // For a case that should change nothing, the inode, both times and the bytes must all be
        // as before.
        if (!c.key) {
            EXPECT_EQ(after.ino, before.ino);
            EXPECT_TRUE(same_time(after.mtime, before.mtime));
            EXPECT_TRUE(same_time(after.ctime, before.ctime));
            EXPECT_EQ(after.bytes, before.bytes);
        } else {
            EXPECT_NE(after.ino, before.ino) << "not written through a new file";
            EXPECT_EQ(stored_config()[c.key], request(c.value, a, b));
        }
    }
    // Once every case has run, no temporary file from a write through a new file may remain beside
    // config.json.
    for (const auto& entry : fs::directory_iterator(api().config_path.parent_path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << "left behind: " << entry.path();
}
