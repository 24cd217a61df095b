#include "tests/updater/server.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace updatertest {

TestServer::TestServer(const fs::path& script, const fs::path& folder) : folder_(folder) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::string python = "/usr/bin/python3", s = script.string(), f = folder.string();
        char* argv[] = {python.data(), s.data(), f.data(), nullptr};
        ::execv(python.c_str(), argv);
        ::_exit(127);
    }
    ::close(out[1]);
    // Its port comes once it listens; the limit only stops a hang (its errors go to ours).
    constexpr int START_MS = 120000;
    std::string line;
    bool ended = false;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos) {
        const int ready = ::poll(&p, 1, START_MS);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[64];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            break;
        }
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int port = 0;
    for (char c : line) {
        if (c < '0' || c > '9') break;
        port = port * 10 + (c - '0');
    }
    if (port <= 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("the test server (python3 " + script.filename().string() + ") " +
                                 (ended ? "ended on start-up" : "gave no port within two minutes") +
                                 (line.empty() ? std::string() : ", writing: " + line));
    }
    port_ = port;
}

TestServer::~TestServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

std::string TestServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void TestServer::routes(const Json& routes) const {
    fs::path tmp = folder_ / "routes.json.tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << routes.dump();
    }
    fs::rename(tmp, folder_ / "routes.json");
}

std::vector<Json> TestServer::requests() const {
    std::vector<Json> out;
    std::ifstream f(folder_ / "requests.jsonl");
    std::string line;
    while (std::getline(f, line)) {
        if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
}

Listener::Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

bool Listener::reached() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
        ::close(c);
        return true;
    }
    return false;
}

}  // namespace updatertest
