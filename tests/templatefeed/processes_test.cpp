// Two instances of the program syncing into the same folder, as child processes.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/templatefeed/fixture.hpp"

namespace fs = std::filesystem;
using common::Json;
using feedtest::Item;
using feedtest::LibraryTest;
using feedtest::template_bytes;
using updatertest::sha256_hex;
namespace detail = templatefeed::detail;

namespace {

// A child process running `body`, whose answer (one line) the parent reads.
class Child {
public:
    explicit Child(const std::function<std::string()>& body) {
        int channel[2];
        if (::pipe(channel) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(channel[0]);
            ::alarm(120);
            std::string answer;
            try {
                answer = body();
            } catch (const std::exception& e) {
                answer = std::string("failed: ") + e.what();
            }
            answer += "\n";
            bool written = ::write(channel[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
            ::_exit(written ? 0 : 1);
        }
        ::close(channel[1]);
        fd_ = channel[0];
    }
    ~Child() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The child's answer, once it has ended.
    std::string answer() {
        std::string line;
        char c = 0;
        while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with " << status;
        return line;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

std::string automatic_then_manual() {
    templatefeed::init(nullptr);
    detail::wait_for_workers();
    Json states = Json::array({templatefeed::get_template_state()});
    if (templatefeed::sync_now()["ok"] != true) return "refused";
    detail::wait_for_workers();
    states.push_back(templatefeed::get_template_state());
    return states.dump();
}

std::string manual() {
    if (templatefeed::sync_now()["ok"] != true) return "refused";
    detail::wait_for_workers();
    return templatefeed::get_template_state().dump();
}

}  // namespace

class TwoInstances : public LibraryTest {
protected:
    // Every file the manifest names is in the folder with the manifest's digest, the catalog
    // agrees, and no temporary file is left.
    void expect_whole(const std::vector<Item>& items) {
        const Json catalog = detail::read_catalog();
        for (const Item& item : items) {
            const fs::path file = folder() / item.file;
            ASSERT_TRUE(fs::exists(file)) << item.file;
            EXPECT_EQ(sha256_hex(testsupport::read_bytes(file)), sha256_hex(item.body)) << item.file;
            EXPECT_EQ(catalog[item.file]["sha256"], sha256_hex(item.body)) << item.file;
        }
        for (const std::string& name : folder_names()) {
            EXPECT_TRUE(name.rfind(".verify-", 0) != 0 && name.find(".part") == std::string::npos) << name;
        }
    }
};

TEST_F(TwoInstances, TheSecondInstanceLeavesTheFolderToTheFirst) {
    std::vector<Item> items = {{"a.kvsft", template_bytes("A")}, {"b.kvsft", template_bytes("B")},
                               {"c.kvsft", template_bytes("C")}};
    // The first instance is held on its second template, in the middle of its run.
    items[1].route = Json{{"wait_for", hold().string()}};
    publish(items);

    Child first([] {
        templatefeed::init(nullptr);
        detail::wait_for_workers();
        return templatefeed::get_template_state().dump();
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto requested_b = [&] {
        for (const std::string& p : requested()) {
            if (p == file_path("b.kvsft")) return true;
        }
        return false;
    };
    while (!requested_b() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(requested_b());

    // Meanwhile the second instance starts: its automatic run ends "idle", a manual one is
    // refused as busy, and neither asks the library for anything.
    const std::size_t before = requested().size();
    Json second = Json::parse(Child(automatic_then_manual).answer());
    EXPECT_EQ(second[0]["status"], "idle");
    EXPECT_EQ(second[0]["error"], nullptr);
    EXPECT_EQ(second[1]["status"], "error");
    EXPECT_EQ(second[1]["error"], "Already checking for new forms.");
    EXPECT_EQ(requested().size(), before);
    EXPECT_TRUE(log_.has(
        "INFO templates: template check skipped: another instance of the program is syncing the templates"));

    release();
    Json done = Json::parse(first.answer());
    EXPECT_EQ(done["status"], "done");
    EXPECT_EQ(done["installed"], 3);
    expect_whole(items);

    // Once the first is done, the folder is free again.
    Json after = Json::parse(Child(manual).answer());
    EXPECT_EQ(after["status"], "done");
    EXPECT_EQ(after["installed"], 0);
}

TEST_F(TwoInstances, RunsStartedTogetherOnlyEverInstallVerifiedFiles) {
    for (int round = 0; round < 4; ++round) {
        // New versions of every template each round, so every run has work to do.
        std::vector<Item> items;
        for (const char* name : {"a.kvsft", "b.kvsft", "c.kvsft", "d.kvsft"}) {
            items.push_back({name, template_bytes(std::string(name) + " " + std::to_string(round))});
        }
        publish(items);
        Child one(manual), two(manual);
        Json a = Json::parse(one.answer());
        Json b = Json::parse(two.answer());
        // Both end; whichever found the folder taken says so.
        for (const Json& s : {a, b}) {
            EXPECT_TRUE(s["status"] == "done" || s["error"] == "Already checking for new forms.") << s.dump();
        }
        expect_whole(items);
    }
}
