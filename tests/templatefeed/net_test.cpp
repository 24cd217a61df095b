// Sync runs against the library on a loopback HTTPS server with a CA of the test's own.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "config/config.hpp"
#include "docstore/detail.hpp"
#include "tests/templatefeed/fixture.hpp"

namespace fs = std::filesystem;
using common::Json;
using feedtest::Item;
using feedtest::LibraryTest;
using feedtest::template_bytes;
using updatertest::sha256_hex;
namespace detail = templatefeed::detail;

namespace {

const char UNREACHABLE[] = "Could not reach the template library.";

// Names of the folder that a run leaves only while it works.
bool is_temporary(const std::string& name) {
    return name.rfind(".verify-", 0) == 0 || name.find(".part") != std::string::npos;
}

// A legacy template document of exactly `size` bytes: magic, line ends, then the token, which
// the reader finds after any number of line ends.
std::string template_of_size(std::size_t size) {
    const std::string magic(docstore::LEGACY_MAGIC_TEMPLATE);
    std::string pad(size * 3 / 4 - 200, 'x');
    for (;;) {
        Json doc = Json::object();
        doc["layout"] = Json::object();
        doc["pad"] = pad;
        const auto key = docstore::detail::fernet_key(docstore::detail::document_key());
        const std::string token = docstore::detail::fernet_encrypt(key, doc.dump());
        if (magic.size() + token.size() <= size) {
            return magic + std::string(size - magic.size() - token.size(), '\n') + token;
        }
        pad.resize(pad.size() - 16);
    }
}

}  // namespace

TEST_F(LibraryTest, ThreeTemplatesAreInstalledAndASecondRunOnlyReadsTheManifest) {
    std::vector<Item> items = {
        {"forms/Kinder Booklet.kvsft", template_bytes("Booklet")},
        {"forms\\Progress.KVSFT", template_bytes("Progress")},
        {"Summary.kvsft", template_bytes("Summary")},
    };
    items[0].entry = Json{{"id", "Pag-aaral \xE2\x80\x93 Unang Markahan"}, {"version", "2.1"}};
    items[1].entry = Json{{"sha256", common::upper(sha256_hex(items[1].body))}, {"min_app", " 1.7.5 "}};
    items[2].entry = Json{{"size", static_cast<long long>(items[2].body.size())}, {"version", nullptr}};
    publish(items, Json::array({"not an entry", 7, nullptr}));

    auto window = updatertest::make_window();
    Json s = auto_run(&window);
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(s["installed"], 3);
    EXPECT_EQ(s["updated"], 0);
    EXPECT_EQ(s["available"], 6);
    EXPECT_EQ(s["error"], nullptr);
    ASSERT_TRUE(s["last_check"].is_number_float());
    EXPECT_EQ(feedtest::statuses(window), (std::vector<std::string>{"checking", "syncing", "done"}));
    // One push per installed template, with the counts so far.
    std::vector<int> counts;
    for (const Json& p : feedtest::pushed(window)) {
        if (p["status"] == "syncing") counts.push_back(p["installed"]);
    }
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 3}));

    // The files, byte for byte, under their base names in the manifest's letter case.
    EXPECT_EQ(testsupport::read_bytes(folder() / "Kinder Booklet.kvsft"), items[0].body);
    EXPECT_EQ(testsupport::read_bytes(folder() / "Progress.KVSFT"), items[1].body);
    EXPECT_EQ(testsupport::read_bytes(folder() / "Summary.kvsft"), items[2].body);
    for (const std::string& name : folder_names()) EXPECT_FALSE(is_temporary(name)) << name;

    // The catalog, as the reference writer writes it: 2-space indent, ASCII only.
    const std::string catalog = testsupport::read_bytes(detail::catalog_path());
    Json expected = Json::object();
    expected["Kinder Booklet.kvsft"] =
        Json{{"id", items[0].entry["id"]}, {"version", "2.1"}, {"sha256", sha256_hex(items[0].body)}};
    expected["Progress.KVSFT"] = Json{{"id", "t2"}, {"version", 1}, {"sha256", sha256_hex(items[1].body)}};
    expected["Summary.kvsft"] = Json{{"id", "t3"}, {"version", nullptr}, {"sha256", sha256_hex(items[2].body)}};
    EXPECT_EQ(catalog,
              testsupport::python("import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2))",
                                  expected.dump()));
    for (char c : catalog) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
    EXPECT_EQ(Json::parse(catalog), expected);

    // The end time went into config.json as well.
    EXPECT_EQ(config::load_user_config()["templates_last_check"], s["last_check"]);
    EXPECT_TRUE(log_.has("INFO templates: template Kinder Booklet.kvsft added (" +
                         sha256_hex(items[0].body).substr(0, 16) + ")"));

    // Every request went out with the updater's header fields, the backslashes percent-encoded.
    const std::vector<std::string> first = requested();
    EXPECT_EQ(first, (std::vector<std::string>{manifest_path(), file_path("forms/Kinder Booklet.kvsft"),
                                                file_path("forms\\Progress.KVSFT"), file_path("Summary.kvsft")}));
    EXPECT_NE(first[2].find("forms%5CProgress.KVSFT"), std::string::npos);
    for (const Json& q : server_->requests()) EXPECT_EQ(q["headers"]["User-Agent"], updater::USER_AGENT);

    // Again: up to date, so only the manifest is fetched; the state keeps the last run's
    // available count and end time until the new manifest is read.
    Json again = manual_run();
    EXPECT_EQ(again["status"], "done");
    EXPECT_EQ(again["installed"], 0);
    EXPECT_EQ(again["updated"], 0);
    EXPECT_GT(again["last_check"].get<double>(), s["last_check"].get<double>());
    EXPECT_EQ(requested().size(), first.size() + 1);
    EXPECT_EQ(requested().back(), manifest_path());
    std::vector<Json> states = feedtest::pushed(window);
    const Json& checking = states[states.size() - 3];
    EXPECT_EQ(checking["status"], "checking");
    EXPECT_EQ(checking["available"], 6);
    EXPECT_EQ(checking["last_check"], s["last_check"]);
    EXPECT_EQ(testsupport::read_bytes(detail::catalog_path()), catalog);
}

TEST_F(LibraryTest, FilesAndCatalogDecideWhatIsFetchedAgain) {
    std::vector<Item> items = {{"a.kvsft", template_bytes("A")}, {"b.kvsft", template_bytes("B")},
                               {"c.kvsft", template_bytes("C")}, {"d.kvsft", template_bytes("D")}};
    publish(items);
    ASSERT_EQ(manual_run()["installed"], 4);

    // a: deleted though the catalog knows it; b: catalog entry of another shape; c: another
    // digest in the catalog; d: up to date.
    fs::remove(folder() / "a.kvsft");
    Json cat = detail::read_catalog();
    cat["b.kvsft"] = "not an entry";
    cat["c.kvsft"]["sha256"] = std::string(64, '0');
    detail::write_catalog(cat);
    const std::size_t before = requested().size();
    Json s = manual_run();
    EXPECT_EQ(s["installed"], 1);
    EXPECT_EQ(s["updated"], 2);
    EXPECT_EQ(requested().size(), before + 4);
    EXPECT_EQ(detail::read_catalog()["b.kvsft"]["sha256"], sha256_hex(items[1].body));
    EXPECT_TRUE(log_.has("INFO templates: template a.kvsft added"));
    EXPECT_TRUE(log_.has("INFO templates: template c.kvsft replaced"));

    // A template the manifest no longer lists keeps its file and its entry, and a new one comes
    // last in the catalog.
    publish({items[1], {"e.kvsft", template_bytes("E")}});
    s = manual_run();
    EXPECT_EQ(s["installed"], 1);
    EXPECT_EQ(s["available"], 2);
    EXPECT_TRUE(fs::exists(folder() / "a.kvsft"));
    std::vector<std::string> keys;
    const Json after = detail::read_catalog();
    for (const auto& [key, value] : after.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a.kvsft", "b.kvsft", "c.kvsft", "d.kvsft", "e.kvsft"}));
}

TEST_F(LibraryTest, EntriesThatFailAreLoggedAndSkippedWithoutAFileLeft) {
    const std::string good = template_bytes("Good");
    const std::string section = docstore::encrypt_document(R"({"layout": {}})", docstore::SECTION);
    const std::string plain = R"({"layout": {}})";
    const std::string no_layout = docstore::encrypt_document(R"({"layout": []})", docstore::TEMPLATE);
    const std::string big(templatefeed::MAX_TEMPLATE_BYTES + 1, 'x');
    std::vector<Item> items = {
        {"..\\evil.kvsft", good},
        {"notes.txt", good},
        {"new.kvsft", good, Json{{"min_app", "9.0"}, {"sha256", nullptr}}},
        {"nodigest.kvsft", good, Json{{"sha256", "abc"}}},
        {"huge.kvsft", good, Json{{"size", "8388609"}}},
        {"badsize.kvsft", good, Json{{"size", "12kb"}}},
        {"wrong.kvsft", good, Json{{"sha256", std::string(64, 'a')}}},
        {"section.kvsft", section},
        {"plain.kvsft", plain},
        {"nolayout.kvsft", no_layout},
        {"big.kvsft", big, Json{{"size", 10}}},
        // Sent on to a host off the allow-list.
        {"away.kvsft", good, Json::object(),
         Json{{"status", 302}, {"location", server_->url("/x").replace(8, 9, "localhost")}}},
        {"missing.kvsft", good, Json::object(), Json{{"status", 404}}},
        {"ok.kvsft", good},
    };
    publish(items);
    auto window = updatertest::make_window();
    quiet_init(&window);
    Json s = manual_run();
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(s["error"], nullptr);
    EXPECT_EQ(s["installed"], 1);
    EXPECT_EQ(folder_names(), (std::vector<std::string>{".templatefeed.lock", "catalog.json", "ok.kvsft"}));
    EXPECT_EQ(detail::read_catalog().size(), 1u);

    const std::string SKIPPED = "ERROR templates: template entry skipped: ";
    const std::vector<std::string> lines = {
        SKIPPED + "manifest entry escapes the library: '..\\\\evil.kvsft'",
        SKIPPED + "manifest entry has no usable filename: 'notes.txt'",
        "INFO templates: new.kvsft needs app 9.0, this is 1.7.5 -- left alone",
        SKIPPED + "entry 'nodigest.kvsft' has no sha256",
        SKIPPED + "entry 'huge.kvsft' is too large (8388609 bytes)",
        SKIPPED + "size '12kb' is not a whole number",
        SKIPPED + "wrong.kvsft did not match its manifest hash",
        SKIPPED + "not a template file (kind=section)",
        SKIPPED + "not a template file (kind=plain)",
        SKIPPED + "template carries no layout",
        SKIPPED + server_->url(file_path("big.kvsft")) + " is larger than expected and was not read.",
        SKIPPED + "Update came from an unexpected host: localhost",
        SKIPPED + "HTTP Error 404.",
    };
    for (const std::string& line : lines) EXPECT_TRUE(log_.has(line)) << line;
    EXPECT_FALSE(log_.has("new.kvsft has no sha256"));

    // Refused before any download: the escaping, unnamed, too new, undigested and too large
    // entries; nothing went to the host off the list.
    std::vector<std::string> paths = requested();
    for (const char* file :
         {"evil.kvsft", "notes.txt", "new.kvsft", "nodigest.kvsft", "huge.kvsft", "badsize.kvsft", "/x"}) {
        for (const std::string& p : paths) EXPECT_EQ(p.find(file), std::string::npos) << p;
    }
    // Nothing was written outside the folder.
    std::vector<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(home_.root())) {
        if (e.is_regular_file() && e.path().parent_path() != folder()) outside.push_back(e.path().string());
    }
    EXPECT_EQ(outside, (std::vector<std::string>{config::config_path().string()}));
}

TEST_F(LibraryTest, AManifestOverOneMebibyteIsNotRead) {
    publish({{"a.kvsft", template_bytes("A")}});
    // The same manifest padded with blanks to the cap, then one byte more.
    Json routes = Json::object();
    std::string manifest = Json{{"templates", Json::array({Json{{"file", "a.kvsft"},
                                                                {"sha256", sha256_hex(template_bytes("A"))}}})}}
                               .dump();
    const fs::path body = files_ / "manifest";
    testsupport::write_bytes(body, manifest + std::string(templatefeed::MAX_MANIFEST_BYTES - manifest.size() + 1, ' '));
    Json route = Json{{"body_file", body.string()}};
    auto serve = [&] {
        Json r = Json::parse(testsupport::read_bytes(files_ / "routes.json"));
        r[manifest_path()] = route;
        server_->routes(r);
    };
    serve();

    auto window = updatertest::make_window();
    Json s = auto_run(&window);
    EXPECT_EQ(s["status"], "idle");
    EXPECT_EQ(s["error"], nullptr);
    EXPECT_TRUE(log_.has("INFO templates: template check skipped: " + server_->url(manifest_path()) +
                         " is larger than expected and was not read."));
    s = manual_run();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], UNREACHABLE);
    EXPECT_EQ(feedtest::statuses(window), (std::vector<std::string>{"checking", "idle", "checking", "error"}));
    EXPECT_FALSE(fs::exists(detail::catalog_path()));

    // Exactly the cap is read.
    testsupport::write_bytes(body, manifest + std::string(templatefeed::MAX_MANIFEST_BYTES - manifest.size(), ' '));
    s = manual_run();
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(s["installed"], 0);  // the digest of another document: skipped
}

TEST_F(LibraryTest, AManifestWithoutATemplateListFailsTheRun) {
    struct Case {
        std::string body;
        std::string log;
    };
    const Case cases[] = {
        {R"({"templates": {"a": 1}})", "manifest has no template list"},
        {R"({"files": []})", "manifest has no template list"},
        {R"({"templates": null})", "manifest has no template list"},
        {R"([{"file": "a.kvsft"}])", "the manifest is not a JSON object"},
        {"\xEF\xBB\xBF{\"templates\": []}", ""},
        {"{\"templates\": [", ""},
    };
    for (const Case& c : cases) {
        const fs::path body = files_ / "manifest";
        testsupport::write_bytes(body, c.body);
        server_->routes(Json{{manifest_path(), Json{{"body_file", body.string()}}}});
        EXPECT_EQ(manual_run()["status"], "error") << c.body;
        EXPECT_EQ(auto_run(nullptr)["status"], "idle") << c.body;
        if (!c.log.empty()) {
            EXPECT_TRUE(log_.has("INFO templates: template check skipped: " + c.log)) << c.body;
        }
    }
    EXPECT_FALSE(fs::exists(detail::catalog_path()));
    EXPECT_EQ(config::load_user_config()["templates_last_check"], nullptr);

    // An empty list is a run that installs nothing but still records its end.
    server_->routes(Json{{manifest_path(), Json{{"body", R"({"templates": []})"}}}});
    auto window = updatertest::make_window();
    Json s = auto_run(&window);
    EXPECT_EQ(feedtest::statuses(window), (std::vector<std::string>{"checking", "syncing", "done"}));
    EXPECT_EQ(s["available"], 0);
    EXPECT_EQ(testsupport::read_bytes(detail::catalog_path()), "{}");
    EXPECT_EQ(config::load_user_config()["templates_last_check"], s["last_check"]);
}

TEST_F(LibraryTest, ARunStopsDownloadingOnceItsBudgetIsSpent) {
    const std::string body = template_of_size(templatefeed::MAX_TEMPLATE_BYTES);
    ASSERT_EQ(body.size(), templatefeed::MAX_TEMPLATE_BYTES);
    std::vector<Item> items;
    for (const char* name : {"a.kvsft", "b.kvsft", "c.kvsft", "d.kvsft", "e.kvsft"}) items.push_back({name, body});
    publish(items);
    Json s = manual_run();
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(s["installed"], 4);
    EXPECT_EQ(requested().size(), 5u);  // the manifest and four templates
    EXPECT_TRUE(log_.has("WARNING templates: sync budget spent; 'e.kvsft' left for next time"));
    EXPECT_FALSE(fs::exists(folder() / "e.kvsft"));
    EXPECT_EQ(testsupport::read_bytes(folder() / "d.kvsft"), body);
    // The next run fetches what was left.
    s = manual_run();
    EXPECT_EQ(s["installed"], 1);
    EXPECT_EQ(requested().back(), file_path("e.kvsft"));
}

TEST_F(LibraryTest, OneRunAtATime) {
    publish({{"a.kvsft", template_bytes("A")}}, Json::array(), Json{{"wait_for", hold().string()}});
    auto window = updatertest::make_window();
    templatefeed::init(feedtest::into(&window));
    // Started but not yet past its manifest: a request, and a second start, are refused.
    EXPECT_EQ(templatefeed::sync_now(), Json::parse(R"({"ok": false, "error": "Already checking for new forms."})"));
    templatefeed::init(feedtest::into(&window));
    while (requested().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(templatefeed::get_template_state()["status"], "checking");
    EXPECT_EQ(templatefeed::sync_now()["ok"], false);
    release();
    detail::wait_for_workers();
    EXPECT_EQ(templatefeed::get_template_state()["status"], "done");
    EXPECT_EQ(requested().size(), 2u);
    EXPECT_TRUE(log_.has("INFO templates: template sync is already running; no second run started"));

    // init and sync_now at the same moment, many times: one run each time.
    fs::remove(hold());
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> ready{0};
        Json reply;
        std::thread a([&] {
            ++ready;
            while (ready < 2) {
            }
            templatefeed::init(feedtest::into(&window));
        });
        std::thread b([&] {
            ++ready;
            while (ready < 2) {
            }
            reply = templatefeed::sync_now();
        });
        a.join();
        b.join();
        // Whichever came first started the run; sync_now answered accordingly.
        EXPECT_TRUE(reply == Json::parse(R"({"ok": true})") || reply["error"] == "Already checking for new forms.");
        release();
        detail::wait_for_workers();
        fs::remove(hold());
    }
    std::size_t checking = 0;
    for (const Json& p : feedtest::pushed(window)) checking += p["status"] == "checking" ? 1 : 0;
    EXPECT_EQ(checking, 21u);
    EXPECT_EQ(requested().size(), 2u + 20u);  // one manifest per round; the file is up to date
    release();
}

// A page that asks for another run as soon as it is shown the end of one, and looks on until
// that run is past its start.
class EagerPage : public window::HeadlessWindow {
public:
    EagerPage() : window::HeadlessWindow(window::WindowOptions{}, {}, {}) {}
    void evaluate_js(const std::string& script) override {
        window::HeadlessWindow::evaluate_js(script);
        if (script.find("\"done\"") == std::string::npos || asked_.exchange(true)) return;
        Json reply = templatefeed::sync_now();
        {
            std::lock_guard guard(mutex_);
            reply_ = std::move(reply);
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (templatefeed::get_template_state()["status"] != "syncing" &&
               templatefeed::get_template_state()["status"] != "error" && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    Json reply() const {
        std::lock_guard guard(mutex_);
        return reply_;
    }

private:
    std::atomic<bool> asked_{false};
    mutable std::mutex mutex_;
    Json reply_;
};

TEST_F(LibraryTest, ARunAskedForOnSeeingTheEndOfTheLastOneGoesAhead) {
    publish({{"a.kvsft", template_bytes("A")}});
    EagerPage page;
    templatefeed::init(feedtest::into(&page));
    // The second run starts while the first one's thread is still in its last push.
    while (page.reply().is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    detail::wait_for_workers();
    EXPECT_EQ(page.reply(), Json::parse(R"({"ok": true})"));
    EXPECT_EQ(feedtest::statuses(page),
              (std::vector<std::string>{"checking", "syncing", "done", "checking", "syncing", "done"}));
}

TEST_F(LibraryTest, TheSwitchOffIsStoredAndTheNextStartRunsNoSync) {
    publish({{"a.kvsft", template_bytes("A")}});
    EXPECT_EQ(templatefeed::set_enabled(false), Json::parse(R"({"ok": true, "enabled": false})"));
    EXPECT_EQ(Json::parse(testsupport::read_bytes(config::config_path()))["templatefeed"], false);

    // The next start of the program.
    detail::reset();
    detail::set_library_host("127.0.0.1:" + std::to_string(server_->port()));
    auto window = updatertest::make_window();
    EXPECT_EQ(auto_run(&window)["status"], "idle");
    EXPECT_TRUE(window.scripts().empty());
    EXPECT_TRUE(requested().empty());
    EXPECT_TRUE(log_.has("INFO templates: template sync is switched off"));

    // On again: the start after that syncs.
    EXPECT_EQ(templatefeed::set_enabled(true)["enabled"], true);
    detail::reset();
    detail::set_library_host("127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(auto_run(&window)["installed"], 1);
}
