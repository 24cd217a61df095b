#pragma once
// The bridge driver as a process of its own, one JSON request per line, for tests of several
// instances at once.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"

namespace logictest {

using common::Json;

// A running driver with its standard input and output as pipes; `runner`, when given, is the
// command that starts it (as another user).
class Driver {
public:
    // How long a reply may take on a machine loaded several times over.
    static constexpr std::chrono::minutes REPLY_BOUND{3};

    explicit Driver(const std::vector<std::string>& args, const std::vector<std::string>& runner = {},
                    const std::string& program = KALVORO_DRIVER) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            // A reply written to a test that stopped reading ends the driver, as it ends a program.
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<char*> argv;
            for (const auto& a : runner) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(const_cast<char*>(program.c_str()));
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = out[0];
        started = read_line();
    }
    ~Driver() {
        if (to_) std::fclose(to_);
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    // The end of the driver's input, as when the page goes away.
    void close_input() {
        std::fclose(to_);
        to_ = nullptr;
    }
    // The end of its output: no reply reaches the test any more.
    void close_output() {
        ::close(from_);
        from_ = -1;
    }
    Json request(const std::string& method, const Json& args = Json::array()) {
        std::string line = Json{{"method", method}, {"args", args}}.dump() + "\n";
        std::fputs(line.c_str(), to_);
        std::fflush(to_);
        return read_line();
    }
    // The reply to a request sent before.
    Json reply() { return read_line(); }
    // Sends a request without waiting for its reply.
    void send(const std::string& method, const Json& args) {
        std::string line = Json{{"method", method}, {"args", args}}.dump() + "\n";
        std::fputs(line.c_str(), to_);
        std::fflush(to_);
    }
    void signal(int signo) { ::kill(pid_, signo); }
    // Waits up to `limit` for the process to end; its exit code, or -1.
    int wait_exit(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                if (WIFSIGNALED(status)) ended_by = WTERMSIG(status);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            ::usleep(5000);
        }
        return -1;
    }
    bool ended() const { return reaped_; }
    // Waits, within the bound, until the driver stopped itself at a step (KALVORO_STOP_AT_WRITE_STEP);
    // false where it ended or went on.
    bool wait_stopped(std::chrono::milliseconds limit = REPLY_BOUND) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
            if (got == pid_ && WIFSTOPPED(status)) return true;
            if (got == pid_) {
                reaped_ = true;
                return false;
            }
            ::usleep(5000);
        }
        return false;
    }
    // Lets a driver that stopped itself go on.
    void resume() { ::kill(pid_, SIGCONT); }
    // Kills the driver as a power cut would and waits, within the bound, until it and every
    // process it runs under or started have ended. Their output closes a moment before they have,
    // and a lock is not another's to take until then.
    bool kill_and_wait_ended() {
        std::vector<int> watched;
        for (const pid_t p : below(pid_)) {
            const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p, 0));
            if (fd >= 0) watched.push_back(fd);
        }
        ::kill(pid_, SIGKILL);
        const bool reaped = wait_exit(REPLY_BOUND) != -1 || reaped_;
        bool all = reaped;
        const auto until = std::chrono::steady_clock::now() + REPLY_BOUND;
        for (const int fd : watched) {
            for (;;) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                pollfd exited{fd, POLLIN, 0};
                const int n = left.count() > 0 ? ::poll(&exited, 1, static_cast<int>(left.count())) : 0;
                if (n < 0 && errno == EINTR) continue;
                all = all && n == 1;
                break;
            }
            ::close(fd);
        }
        return all;
    }
    pid_t pid() const { return pid_; }
    // Waits, within the bound, until nothing is left that could write to the driver's output:
    // the driver and whatever it started have gone.
    bool wait_output_closed() {
        const auto until = std::chrono::steady_clock::now() + REPLY_BOUND;
        for (;;) {
            const ssize_t n = read_some(until);
            if (n <= 0) return n == 0;
        }
    }
    Json started;
    int ended_by = 0;  // the signal that ended the driver

private:
    // Every process started under `root`, however deep.
    static std::vector<pid_t> below(pid_t root) {
        std::vector<pid_t> found;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(root) + "/task", ec), end;
             !ec && it != end; it.increment(ec)) {
            std::ifstream children(it->path() / "children");
            for (pid_t child; children >> child;) {
                found.push_back(child);
                for (const pid_t deeper : below(child)) found.push_back(deeper);
            }
        }
        return found;
    }
    // The next reply; the shell's own lines on standard output ("Opening file from arguments: ")
    // are kept aside. A driver that answers nothing within the bound fails the test and is ended.
    Json read_line() {
        const auto until = std::chrono::steady_clock::now() + REPLY_BOUND;
        for (;;) {
            std::size_t end;
            while ((end = pending_.find('\n')) == std::string::npos) {
                const ssize_t n = read_some(until);
                if (n < 0) {
                    ADD_FAILURE() << "kalvoro-bridge-driver gave no reply within "
                                  << std::chrono::duration_cast<std::chrono::seconds>(REPLY_BOUND).count()
                                  << " s; its output so far: " << output << pending_;
                    ::kill(pid_, SIGKILL);
                    return nullptr;
                }
                if (n == 0) {
                    if (pending_.empty()) return nullptr;
                    pending_ += '\n';
                }
            }
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line[0] == '{') return common::parse_json(line);
            output += line + "\n";
        }
    }
    // One read of the driver's output into `pending_`: the bytes read, 0 at its end, -1 when
    // nothing came before `until`.
    ssize_t read_some(std::chrono::steady_clock::time_point until) {
        char buf[65536];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0) return -1;
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return -1;
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;
            pending_.append(buf, static_cast<std::size_t>(n));
            return n;
        }
    }

public:
    std::string output;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    FILE* to_ = nullptr;
    int from_ = -1;
    std::string pending_;
};

}  // namespace logictest
