#pragma once
// The loopback HTTPS server of the updater's tests and benchmark (https_server.py), run as a
// child process for the life of the object.
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/json.hpp"

namespace updatertest {

using common::Json;

class TestServer {
public:
    // Starts the server with its files in `folder`; throws std::runtime_error when it does not
    // answer with its port.
    TestServer(const std::filesystem::path& script, const std::filesystem::path& folder);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path) const;
    std::filesystem::path ca() const { return folder_ / "ca.pem"; }
    std::filesystem::path other_ca() const { return folder_ / "other-ca.pem"; }
    // Replaces the routes; the next request reads them.
    void routes(const Json& routes) const;
    // The requests so far, oldest first: {"path": ..., "headers": {...}}.
    std::vector<Json> requests() const;

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A plain listening socket on 127.0.0.1 that nobody should reach.
class Listener {
public:
    Listener();
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    int port() const { return port_; }
    // Whether any connection arrived so far.
    bool reached() const;

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace updatertest
