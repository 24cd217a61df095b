/*
 * Sets up each shell test with a sandboxed home, a temporary documents folder, a log at test.log
 * in that home, and a `logic::Api` wired to a headless window. Calls made through `call` go to the
 * window, whose callback hands them on to `api_->call`. `lock_by_other` forks one idle child and
 * writes lock files that name it. It holds each of those files locked through descriptors kept in
 * `held_by_other_`. `TearDown` releases the pid locks, ends logging, then kills and reaps that
 * child.
 */
#pragma once
// A sandboxed user (HOME, LOCALAPPDATA, XDG_CONFIG_HOME in a temporary folder), a folder for
// documents and an `Api` on a headless window.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "docstore/docstore.hpp"
#include "logic/logic.hpp"
#include "pidlock/detail.hpp"
#include "pidlock/pidlock.hpp"
#include "platform/file_lock.hpp"
#include "tests/support/support.hpp"
#include "window/window.hpp"

namespace logictest {

namespace fs = std::filesystem;
using common::Json;

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        common::log_setup(home_.root() / "test.log");
        api_ = std::make_unique<logic::Api>();
        // The callback reads `api_` each time it is called, so `api_` must exist before the window
        // is made. `set_window` then lets the Api reach the window in turn.
        window_ = &static_cast<window::HeadlessWindow&>(gui_.create_window(
            {}, [this](const std::string& n, const Json& a) { return api_->call(n, a); }, {}));
        api_->set_window(window_);
    }
    void TearDown() override {
        pidlock::release_all();
        common::log_shutdown();
        // `other_` stays -1 unless `lock_by_other` forked. The child is waited for after the kill,
        // so it does not linger as a zombie.
        if (other_ > 0) {
            ::kill(other_, SIGKILL);
            ::waitpid(other_, nullptr, 0);
        }
    }

    logic::Api& api() { return *api_; }
    window::HeadlessWindow& window() { return *window_; }
    Json call(const std::string& name, const Json& args = Json::array()) { return window_->call(name, args); }

    fs::path doc(const std::string& name) const { return docs_ / name; }
    std::string doc_path(const std::string& name) const { return (docs_ / name).string(); }
    // A section file holding `text`.
    std::string section(const std::string& name, const std::string& text = R"({"pupils": []})") {
        docstore::write_document(doc(name), text, docstore::SECTION, nullptr);
        return doc(name).string();
    }
    std::string log_text() const { return testsupport::read_bytes(home_.root() / "test.log"); }
    Json stored_config() const { return common::parse_json(testsupport::read_bytes(api_->config_path)); }

    // A lock file naming another instance that runs (a copy of this program that waits, bounded,
    // until the test ends), held locked as an instance holds it.
    void lock_by_other(const std::string& path) {
        // A test has only one child; later calls reuse its pid for each further lock file.
        if (other_ < 0) {
            other_ = ::fork();
            if (other_ == 0) {
                ::alarm(600);
                for (;;) ::pause();
            }
            ASSERT_GT(other_, 0) << "fork failed";
        }
        // `O_TRUNC` removes any earlier record, so the file holds only this content.
        platform::Fd fd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        const std::string content = platform::lock_content(other_, platform::host_name());
        ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ASSERT_TRUE(platform::lock_span(fd.get(), platform::Span::Holder, platform::Access::Write));
        // The descriptor is kept so the lock lasts until the fixture is destroyed.
        held_by_other_.push_back(std::move(fd));
    }
    // The id of that instance.
    pid_t other_instance() const { return other_; }
    // This is true only when the bytes equal exactly this process's record, so a file naming
    // `other_` fails.
    static bool our_lock(const std::string& path) {
        return fs::exists(path + ".lock") && testsupport::read_bytes(path + ".lock") ==
                                                 platform::lock_content(::getpid(), platform::host_name());
    }

    testsupport::SandboxHome home_;
    testsupport::TempDir docs_dir_;
    // This works because `docs_dir_` is declared, and so constructed, before `docs_`.
    fs::path docs_ = docs_dir_.path();
    window::HeadlessGui gui_;
    std::unique_ptr<logic::Api> api_;
    window::HeadlessWindow* window_ = nullptr;
    pid_t other_ = -1;
    std::vector<platform::Fd> held_by_other_;
};

}  // namespace logictest
