#pragma once
// What the template library's tests share: a fresh component per test in a sandboxed home, the
// states pushed into a headless page, and a library served by the loopback HTTPS server.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "config/config.hpp"
#include "docstore/docstore.hpp"
#include "templatefeed/detail.hpp"
#include "templatefeed/templatefeed.hpp"
#include "tests/support/support.hpp"
#include "tests/updater/fixture.hpp"
#include "tests/updater/net_fixture.hpp"
#include "tests/updater/server.hpp"
#include "updater/detail.hpp"
#include "window/window.hpp"

namespace feedtest {

namespace fs = std::filesystem;
using common::Json;
using updatertest::sha256_hex;

// The states pushed into the page, in order.
inline std::vector<Json> pushed(const window::HeadlessWindow& window) {
    static const std::string HEAD = "window.KalvoroTemplates && window.KalvoroTemplates.onState(";
    std::vector<Json> states;
    for (const std::string& s : window.scripts()) {
        EXPECT_EQ(s.rfind(HEAD, 0), 0u) << s;
        EXPECT_EQ(s.back(), ')') << s;
        states.push_back(Json::parse(s.substr(HEAD.size(), s.size() - HEAD.size() - 1)));
    }
    return states;
}

// The pushes of the component into the page of `window`; none without a window.
inline templatefeed::PagePush into(window::HeadlessWindow* window) {
    if (!window) return {};
    return [window](const std::string& script) { window->evaluate_js(script); };
}

// The statuses pushed, one per change of status.
inline std::vector<std::string> statuses(const window::HeadlessWindow& window) {
    std::vector<std::string> out;
    for (const Json& s : pushed(window)) {
        if (out.empty() || out.back() != s["status"]) out.push_back(s["status"]);
    }
    return out;
}

// A template document with a page design, as the library serves it.
inline std::string template_bytes(const std::string& title) {
    Json doc = Json::object();
    doc["note"] = title;
    doc["layout"] = Json{{"title", title}};
    return docstore::encrypt_document(doc.dump(), docstore::TEMPLATE);
}

// A fresh component per test in a sandboxed home, whose transfers can reach nothing but a closed
// loopback port unless the test points them elsewhere.
class FeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        templatefeed::detail::reset();
        updater::detail::reset();
        updater::detail::set_endpoint(updater::detail::Endpoint{"127.0.0.1:1", {"127.0.0.1"}, ""});
        templatefeed::detail::set_library_host("127.0.0.1:1");
    }
    void TearDown() override {
        templatefeed::detail::reset();
        updater::detail::reset();
    }

    // An automatic run (through init) to its end.
    static Json auto_run(window::HeadlessWindow* window) {
        templatefeed::init(into(window));
        templatefeed::detail::wait_for_workers();
        return templatefeed::get_template_state();
    }
    // A manual run to its end.
    static Json manual_run() {
        EXPECT_EQ(templatefeed::sync_now(), Json::parse(R"({"ok": true})"));
        templatefeed::detail::wait_for_workers();
        return templatefeed::get_template_state();
    }
    // Keeps `window` for the pushes without an automatic run.
    static void quiet_init(window::HeadlessWindow* window) {
        templatefeed::set_enabled(false);
        templatefeed::init(into(window));
    }

    fs::path folder() const { return config::downloaded_templates_dir(); }

    // The names in the downloaded-templates folder, sorted.
    std::vector<std::string> folder_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder(), ec)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testsupport::SandboxHome home_;
    testsupport::EnvOverride no_proxy_{"no_proxy", "*"};
    testsupport::EnvOverride no_proxy_upper_{"NO_PROXY", "*"};
    updatertest::LogFile log_;
};

// One template of the library: where it lies, what it holds, and what the manifest says of it.
struct Item {
    std::string file;
    std::string body;
    Json entry = Json::object();  // merged over {"file", "sha256", "id", "version"}
    Json route = Json::object();  // merged over the route serving the body
};

// The library on the loopback server, at the addresses the component builds.
class LibraryTest : public FeedTest {
protected:
    void SetUp() override {
        FeedTest::SetUp();
        server_ = std::make_unique<updatertest::TestServer>(fs::path(KALVORO_TEST_DATA) / "updater" / "https_server.py",
                                                            files_.path());
        updater::detail::set_endpoint(updater::detail::Endpoint{"127.0.0.1:" + std::to_string(server_->port()),
                                                                {"127.0.0.1"}, server_->ca().string()});
        templatefeed::detail::set_library_host("127.0.0.1:" + std::to_string(server_->port()));
    }
    void TearDown() override {
        release();  // a held reply must not keep a run waiting
        FeedTest::TearDown();
        server_.reset();
    }

    // The server's path of a library address.
    static std::string path_of(const std::string& configured_url) {
        const std::string head = "https://" + std::string(config::RAW_HOST);
        EXPECT_EQ(configured_url.rfind(head, 0), 0u);
        return configured_url.substr(head.size());
    }
    static std::string manifest_path() { return path_of(config::templates_manifest_url()); }
    static std::string file_path(const std::string& file) { return path_of(config::templates_file_url(file)); }

    // Serves `items` under a manifest listing them (plus `extra_entries` as they are).
    void publish(const std::vector<Item>& items, const Json& extra_entries = Json::array(),
                 const Json& manifest_route = Json::object()) {
        Json entries = Json::array();
        Json routes = Json::object();
        int n = 0;
        for (const Item& item : items) {
            Json e = Json::object();
            e["id"] = "t" + std::to_string(++n);
            e["file"] = item.file;
            e["sha256"] = sha256_hex(item.body);
            e["version"] = 1;
            e.update(item.entry);
            entries.push_back(e);
            const fs::path body = files_ / ("body-" + std::to_string(n));
            testsupport::write_bytes(body, item.body);
            Json route = Json{{"body_file", body.string()}};
            route.update(item.route);
            routes[file_path(item.file)] = route;
        }
        for (const Json& e : extra_entries) entries.push_back(e);
        Json manifest = Json::object();
        manifest["schema"] = 1;
        manifest["templates"] = entries;
        Json route = Json{{"body", manifest.dump()}};
        route.update(manifest_route);
        routes[manifest_path()] = route;
        server_->routes(routes);
    }

    // The paths requested so far, oldest first.
    std::vector<std::string> requested() const {
        std::vector<std::string> out;
        for (const Json& q : server_->requests()) out.push_back(q["path"]);
        return out;
    }

    // Lets held replies go.
    fs::path hold() const { return files_ / "go"; }
    void release() const {
        if (!fs::exists(hold())) testsupport::write_bytes(hold(), "");
    }

    testsupport::TempDir files_;
    std::unique_ptr<updatertest::TestServer> server_;
};

}  // namespace feedtest
