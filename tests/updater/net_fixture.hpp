/*
 * Serves a latest-release answer, an installer and a checksum list from a loopback HTTPS test
 * server, and points the updater's endpoint at that server with the server's own CA. A test fills
 * in a Release and calls publish, which turns it into the server's route table. check then runs
 * init to the end of the release query, and download runs start_download to its end; each returns
 * the resulting state. The installer body is written to a file in files_ that the installer route
 * serves, and download_folders lists the "update-" folders a download left behind.
 */
#pragma once
// A release on the loopback HTTPS server: the latest-release answer, the installer and its
// checksum list, published through the server's routes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <openssl/evp.h>

#include "config/config.hpp"
#include "tests/support/support.hpp"
#include "tests/updater/fixture.hpp"
#include "tests/updater/server.hpp"

namespace updatertest {

// Hashes with OpenSSL's one-shot EVP_Digest and writes each byte as two lowercase hex digits, high
// nibble first. For SHA-256 the result is 64 characters.
inline std::string sha256_hex(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
    static const char HEX[] = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        s += HEX[out[i] >> 4];
        s += HEX[out[i] & 0xF];
    }
    return s;
}

// A seeded mt19937 gives the same bytes on every run, so two Releases built the same way carry an
// identical installer.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

inline std::string release_path() {
    return "/repos/" + std::string(config::GITHUB_OWNER) + "/" + std::string(config::GITHUB_REPO) + "/releases/latest";
}

// The parts of one release, changed by each test before `publish`.
struct Release {
    std::string tag = "v1.8.0";
    std::string installer_name = "Kalvoro-1.8.0-x86_64.AppImage";
    // 307217 bytes, the same in every Release because the seed is fixed at 7.
    std::string installer = random_bytes(300 * 1024 + 17, 7);
    bool with_size = true;
    bool with_sums = true;
    std::string sums;  // empty: one correct line for the installer
    // publish applies these with update, so a key such as status or cut_after adds to or replaces
    // body_file.
    Json installer_route = Json::object();  // merged over the installer's route
    Json sums_route = Json::object();
    Json extra_assets = Json::array();
    Json extra_routes = Json::object();
};

class NetTest : public UpdaterTest {
protected:
    void SetUp() override {
        UpdaterTest::SetUp();
        server_ = std::make_unique<TestServer>(std::filesystem::path(KALVORO_TEST_DATA) / "updater" / "https_server.py",
                                               files_.path());
        point_at(server_->ca().string());
    }
    void TearDown() override {
        UpdaterTest::TearDown();
        server_.reset();
    }

    void point_at(const std::string& ca) {
        updater::detail::set_endpoint(
            updater::detail::Endpoint{"127.0.0.1:" + std::to_string(server_->port()), {"127.0.0.1"}, ca});
    }

    // A negative size leaves out the "size" key entirely, which is what with_size = false relies
    // on.
    Json asset(const std::string& name, const std::string& path, std::int64_t size) const {
        Json a = Json::object();
        a["name"] = name;
        a["browser_download_url"] = server_->url(path);
        if (size >= 0) a["size"] = size;
        return a;
    }

    void publish(const Release& r) {
        const std::filesystem::path file = files_ / "installer.bin";
        testsupport::write_bytes(file, r.installer);
        Json assets = Json::array();
        assets.push_back(asset(r.installer_name, "/dl/installer", r.with_size ? static_cast<std::int64_t>(r.installer.size()) : -1));
        // The checksum asset always announces size 100, whatever its body's length.
        if (r.with_sums) assets.push_back(asset("SHA256SUMS.txt", "/dl/sums", 100));
        for (const Json& a : r.extra_assets) assets.push_back(a);
        Json routes = Json::object();
        routes[release_path()] = Json{{"body", Json{{"tag_name", r.tag}, {"name", "Release"}, {"assets", assets}}.dump()}};
        Json installer_route = Json{{"body_file", file.string()}};
        installer_route.update(r.installer_route);
        routes["/dl/installer"] = installer_route;
        // The default list is one line, "<hex>  <name>\n", with two spaces between digest and
        // name.
        Json sums_route = Json{{"body", r.sums.empty() ? sha256_hex(r.installer) + "  " + r.installer_name + "\n" : r.sums}};
        sums_route.update(r.sums_route);
        routes["/dl/sums"] = sums_route;
        // extra_routes is merged last, so it can also replace any of the three routes above.
        routes.update(r.extra_routes);
        server_->routes(routes);
    }

    // init, then the check to its end.
    Json check(window::HeadlessWindow& window) {
        updater::init(&window);
        updater::detail::wait_for_workers();
        return updater::get_update_state();
    }

    Json download() {
        Json reply = updater::start_download();
        EXPECT_EQ(reply, Json::parse(R"({"ok": true})"));
        updater::detail::wait_for_workers();
        return updater::get_update_state();
    }

    std::vector<std::filesystem::path> download_folders() const {
        std::vector<std::filesystem::path> out;
        std::error_code ec;
        // The error_code overload makes a missing updates_dir give an empty list instead of
        // throwing.
        for (const auto& e : std::filesystem::directory_iterator(config::updates_dir(), ec)) {
            if (e.path().filename().string().rfind("update-", 0) == 0) out.push_back(e.path());
        }
        return out;
    }

    testsupport::TempDir files_;
    std::unique_ptr<TestServer> server_;
};

}  // namespace updatertest
