#pragma once
// What the updater's tests share: a fresh component per test, the log as text, and the states
// pushed into a headless page.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "tests/support/support.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"
#include "window/window.hpp"

namespace updatertest {

using common::Json;

// The application's log, written into a temporary file for the life of the object.
class LogFile {
public:
    LogFile() { common::log_setup(dir_ / "app.log"); }
    ~LogFile() { common::log_shutdown(); }
    std::string text() const { return testsupport::read_bytes(dir_ / "app.log"); }
    bool has(const std::string& text_part) const { return text().find(text_part) != std::string::npos; }

private:
    testsupport::TempDir dir_;
};

inline window::HeadlessWindow make_window() { return window::HeadlessWindow(window::WindowOptions{}, {}, {}); }

// The states pushed into the page, in order.
inline std::vector<Json> pushed(const window::HeadlessWindow& window) {
    static const std::string HEAD = "window.KalvoroUpdater && window.KalvoroUpdater.onState(";
    std::vector<Json> states;
    for (const std::string& s : window.scripts()) {
        EXPECT_EQ(s.rfind(HEAD, 0), 0u) << s;
        EXPECT_EQ(s.back(), ')') << s;
        states.push_back(Json::parse(s.substr(HEAD.size(), s.size() - HEAD.size() - 1)));
    }
    return states;
}

inline std::vector<std::string> statuses(const window::HeadlessWindow& window) {
    std::vector<std::string> out;
    for (const Json& s : pushed(window)) {
        if (out.empty() || out.back() != s["status"]) out.push_back(s["status"]);
    }
    return out;
}

// A freshly loaded updater per test, in a sandboxed home, whose release query can reach nothing
// but a closed loopback port unless the test points it elsewhere.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        updater::detail::reset();
        updater::detail::set_endpoint(updater::detail::Endpoint{"127.0.0.1:1", {"127.0.0.1"}, ""});
    }
    void TearDown() override { updater::detail::reset(); }

    testsupport::SandboxHome home_;
    // A proxy of the machine never sees the loopback server.
    testsupport::EnvOverride no_proxy_{"no_proxy", "*"};
    testsupport::EnvOverride no_proxy_upper_{"NO_PROXY", "*"};
    LogFile log_;
};

}  // namespace updatertest
