// The shell as a process of its own (the bridge driver: the program's start-up on the headless
// window layer): how it ends, and two instances with one section file.
#include <chrono>
#include <cstdio>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/logic/fixture.hpp"

using namespace logictest;

namespace {

// A running driver with its standard input and output as pipes.
class Driver {
public:
    explicit Driver(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> argv{const_cast<char*>(KALVORO_DRIVER)};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(KALVORO_DRIVER, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
        started = read_line();
    }
    ~Driver() {
        if (to_) std::fclose(to_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_) std::fclose(from_);
    }
    Json request(const std::string& method, const Json& args = Json::array()) {
        std::string line = Json{{"method", method}, {"args", args}}.dump() + "\n";
        std::fputs(line.c_str(), to_);
        std::fflush(to_);
        return read_line();
    }
    // Waits up to `limit` for the process to end; its exit code, or -1.
    int wait_exit(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(5000);
        }
        return -1;
    }
    Json started;

private:
    // The next reply; the shell's own lines on standard output ("Opening file from arguments: ")
    // are kept aside.
    Json read_line() {
        for (;;) {
            std::string line;
            int c;
            while ((c = std::fgetc(from_)) != EOF && c != '\n') line += static_cast<char>(c);
            if (line.empty() && c == EOF) return nullptr;
            if (!line.empty() && line[0] == '{') return common::parse_json(line);
            output += line + "\n";
        }
    }

public:
    std::string output;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

class Processes : public ::testing::Test {
protected:
    testsupport::SandboxHome home_;
    testsupport::TempDir docs_;
};

}  // namespace

TEST_F(Processes, ForceCloseEndsTheProcessAndReleasesItsLocks) {
    std::string path = (docs_ / "Kinder A.kvsf").string();
    docstore::write_document(path, "{}");
    Driver d({path});
    ASSERT_EQ(d.started["started"], true);
    EXPECT_TRUE(d.started["boxes"].empty());
    EXPECT_EQ(d.output, "Opening file from arguments: " + path + "\n");
    EXPECT_TRUE(fs::exists(path + ".lock"));
    EXPECT_EQ(d.request("get_init_state")["value"]["current_file_path"], path);
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(d.request("force_close").dump(), R"({"ok":true,"value":null})");
    int code = d.wait_exit(std::chrono::milliseconds(3000));
    auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(code, 0);
    EXPECT_GE(took, std::chrono::milliseconds(140));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_FALSE(fs::exists(path + ".lock"));
}

TEST_F(Processes, ASecondInstanceFindsTheFileInUseAndStartsWithout) {
    std::string path = (docs_ / "Kinder B.kvsf").string();
    docstore::write_document(path, R"({"pupils": []})");
    Driver first({path});
    ASSERT_EQ(first.started["started"], true);
    std::string lock_before = testsupport::read_bytes(path + ".lock");

    Driver second({path});
    const Json& boxes = second.started["boxes"];
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]["title"], "File In Use");
    std::string text = boxes[0]["text"].get<std::string>();
    EXPECT_EQ(text.rfind("\"Kinder B.kvsf\" is already open in another instance of Kalvoro VUV Checklist (PID ", 0), 0u);
    EXPECT_NE(text.find(").\n\nThe file will not be opened."), std::string::npos);
    EXPECT_EQ(second.request("get_init_state")["value"]["open_home"], true);
    EXPECT_EQ(second.request("load_data_from_path", {path})["value"]["status"], "locked");
    EXPECT_EQ(testsupport::read_bytes(path + ".lock"), lock_before);

    // Closing the first with "yes" frees the file for the second.
    first.request("driver.confirm", {true});
    first.request("driver.close");
    EXPECT_EQ(first.wait_exit(std::chrono::milliseconds(3000)), 0);
    EXPECT_FALSE(fs::exists(path + ".lock"));
    EXPECT_EQ(second.request("load_data_from_path", {path})["value"]["status"], "success");
}
