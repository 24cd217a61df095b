// The release check and the verified download against a loopback HTTPS server with a CA of the
// test's own.
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "tests/updater/net_fixture.hpp"

namespace fs = std::filesystem;
using common::Json;
using updatertest::NetTest;
using updatertest::Release;
namespace detail = updater::detail;

namespace {

// The one sentence the page shows for a failed transfer; the specific cause goes only to the log.
const char NOT_DOWNLOADED[] = "The update could not be downloaded.";

}  // namespace

TEST_F(NetTest, ANewerReleaseIsOfferedDownloadedAndVerified) {
    Release r;
    publish(r);
    auto window = updatertest::make_window();
    Json s = check(window);
    EXPECT_EQ(s["status"], "available");
    EXPECT_EQ(s["latest_version"], "1.8.0");
    EXPECT_EQ(s["asset_name"], r.installer_name);
    // bytes_total comes from the size the release asset declares.
    EXPECT_EQ(s["bytes_total"], r.installer.size());
    EXPECT_EQ(updatertest::statuses(window), (std::vector<std::string>{"checking", "available"}));

    s = download();
    EXPECT_EQ(updatertest::statuses(window),
              (std::vector<std::string>{"checking", "available", "downloading", "verifying", "ready"}));
    EXPECT_EQ(s["status"], "ready");
    EXPECT_EQ(s["error"], nullptr);
    const fs::path installer = s["installer_path"].get<std::string>();
    EXPECT_EQ(installer.filename(), r.installer_name);
    EXPECT_EQ(installer.parent_path().parent_path(), config::updates_dir());
    EXPECT_EQ(installer.parent_path().filename().string().rfind("update-", 0), 0u);
    EXPECT_EQ(updatertest::sha256_hex(testsupport::read_bytes(installer)), updatertest::sha256_hex(r.installer));
    struct stat st {};
    ASSERT_EQ(::stat(installer.parent_path().c_str(), &st), 0);
    // The download folder is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Progress never claims more than arrived.
    for (const Json& p : updatertest::pushed(window)) EXPECT_LE(p["bytes_received"], p["bytes_total"]);
    EXPECT_TRUE(log_.has("INFO updater: update Kalvoro-1.8.0-x86_64.AppImage verified (" +
                         updatertest::sha256_hex(r.installer).substr(0, 16) + ")"));

    // Every request carried the updater's header fields.
    std::vector<std::string> paths;
    for (const Json& q : server_->requests()) {
        paths.push_back(q["path"]);
        EXPECT_EQ(q["headers"]["User-Agent"], "kalvoro-ecd-releases-updater/1.7.5");
        EXPECT_EQ(q["headers"]["Accept"], "application/vnd.github+json");
    }
    // The checksum list is fetched before the installer. A missing or unusable list therefore
    // stops the download before any installer bytes arrive, as the cases in
    // FailedDownloadsLeaveNothingBehind show.
    EXPECT_EQ(paths, (std::vector<std::string>{updatertest::release_path(), "/dl/sums", "/dl/installer"}));

    // One download per offer.
    EXPECT_EQ(updater::start_download()["error"], "No update is waiting to be downloaded.");
}

TEST_F(NetTest, TagsAreComparedByPep440) {
    struct Case {
        std::string tag;
        Json skipped;
        std::string status;
        Json latest;
        std::string log;
    };
    // An unparseable tag ends up_to_date with a null latest_version and a WARNING. A
    // skipped_version equal to the tag gives idle. A skip of "1.8" does not cover tag "1.8.0" and
    // leaves it available, so the skip is matched as text rather than by version.
    const Case cases[] = {
        {"1.7.5.0", nullptr, "up_to_date", "1.7.5.0", ""},
        {"v1.7.4", nullptr, "up_to_date", "1.7.4", ""},
        {"1.8.0rc1", nullptr, "available", "1.8.0rc1", ""},
        {"vV1.8.0", nullptr, "available", "1.8.0", ""},
        {"banana", nullptr, "up_to_date", nullptr, "WARNING updater: unparseable release tag 'banana'"},
        {"", nullptr, "up_to_date", nullptr, "WARNING updater: unparseable release tag ''"},
        {"v1.8.0", "1.8.0", "idle", "1.8.0", ""},
        {"1.8.0", "1.8", "available", "1.8.0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // Each case re-points the endpoint after reset, as SetUp does, before checking with a
        // fresh updater.
        detail::reset();
        point_at(server_->ca().string());
        config::save_user_config(Json{{"skipped_version", c.skipped}});
        Release r;
        r.tag = c.tag;
        publish(r);
        auto window = updatertest::make_window();
        Json s = check(window);
        EXPECT_EQ(s["status"], c.status);
        EXPECT_EQ(s["latest_version"], c.latest);
        if (!c.log.empty()) {
            EXPECT_TRUE(log_.has(c.log));
        }
    }
}

TEST_F(NetTest, ReleasesThatCannotBeOfferedSafely) {
    auto window = updatertest::make_window();
    Release r;
    // A release with no SHA256SUMS.txt asset is refused at check time. It ends in error with its
    // version named, and start_download has nothing to start.
    r.with_sums = false;
    publish(r);
    Json s = check(window);
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["latest_version"], "1.8.0");
    EXPECT_EQ(s["error"], "Update 1.8.0 could not be verified and was not downloaded.");
    EXPECT_TRUE(log_.has("ERROR updater: release 1.8.0 is missing SHA256SUMS.txt -- refusing to offer it"));
    EXPECT_EQ(updater::start_download()["error"], "No update is waiting to be downloaded.");

    detail::reset();
    point_at(server_->ca().string());
    Release other;
    // An installer name for another platform leaves the release unoffered: up_to_date plus a
    // warning, not an error.
    other.installer_name = "Kalvoro-1.8.0-setup.exe";
    publish(other);
    s = check(window);
    EXPECT_EQ(s["status"], "up_to_date");
    EXPECT_EQ(s["latest_version"], "1.8.0");
    EXPECT_TRUE(log_.has("WARNING updater: release 1.8.0 has no installer asset for this platform"));
}

TEST_F(NetTest, AnswersThatAreNotAReleaseCountAsAFailedQuery) {
    // A 2 MiB padded answer whose tag would otherwise be newer still ends as a failed query.
    const std::string big = "{\"tag_name\": \"1.8.0\", \"pad\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}";
    const Json answers[] = {
        Json{{"body", "[]"}},
        Json{{"body", R"({"tag_name": 5})"}},
        Json{{"body", R"({"tag_name": "1.8.0", "assets": "x"})"}},
        Json{{"body", R"({"tag_name": "1.8.0", "assets": [1]})"}},
        Json{{"body", R"({"tag_name": "1.8.0", "assets": [{"name": 5}]})"}},
        Json{{"body", R"({"tag_name": "1.8.0", "assets": [{"name": "a.deb", "size": "big"}]})"}},
        Json{{"body", "not json"}},
        Json{{"body", big}},
        Json{{"status", 404}, {"body", R"({"message": "Not Found"})"}},
        Json{{"status", 302}, {"location", "https://127.0.0.1:1/elsewhere"}},
    };
    for (const Json& answer : answers) {
        SCOPED_TRACE(answer.dump().substr(0, 120));
        detail::reset();
        point_at(server_->ca().string());
        server_->routes(Json{{updatertest::release_path(), answer}});
        auto window = updatertest::make_window();
        Json s = check(window);
        // Every unusable answer ends up_to_date with a null latest_version, never in error.
        EXPECT_EQ(s["status"], "up_to_date");
        EXPECT_EQ(s["latest_version"], nullptr);
    }
    EXPECT_TRUE(log_.has("INFO updater: update check skipped: HTTP Error 404."));
    EXPECT_TRUE(log_.has("INFO updater: update check skipped: The release answer is not a JSON object."));
}

TEST_F(NetTest, CertificatesAreAlwaysVerified) {
    Release r;
    publish(r);
    // A CA that signed nothing here, then the system's own store: both refuse the server.
    for (std::string ca : {server_->other_ca().string(), std::string()}) {
        SCOPED_TRACE(ca);
        detail::reset();
        point_at(ca);
        auto window = updatertest::make_window();
        Json s = check(window);
        EXPECT_EQ(s["status"], "up_to_date");
        EXPECT_EQ(s["latest_version"], nullptr);
    }
    EXPECT_TRUE(log_.has("INFO updater: update check skipped: SSL certificate problem: unable to get local issuer certificate"));
    // No request was logged, so the refusals happened during the TLS handshake, before any HTTP
    // was sent.
    EXPECT_TRUE(server_->requests().empty());

    detail::reset();
    point_at(server_->ca().string());
    auto window = updatertest::make_window();
    EXPECT_EQ(check(window)["status"], "available");
}

TEST_F(NetTest, ARefusedInstallerRedirectIsNotFollowedAndReadsAsAFailedDownload) {
    // The page gets the download sentence; the log keeps where the redirect led.
    updatertest::Listener elsewhere;
    const std::string port = std::to_string(elsewhere.port());
    const struct {
        std::string location, cause;
    } cases[] = {
        {"https://localhost:" + port + "/x", "Update came from an unexpected host: localhost"},
        {"http://127.0.0.1:" + port + "/x", "Update downloads must use https."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        detail::reset();
        point_at(server_->ca().string());
        Release r;
        r.installer_route = Json{{"status", 302}, {"location", c.location}};
        publish(r);
        auto window = updatertest::make_window();
        ASSERT_EQ(check(window)["status"], "available");
        Json s = download();
        EXPECT_EQ(s["status"], "error");
        EXPECT_EQ(s["error"], NOT_DOWNLOADED);
        EXPECT_FALSE(elsewhere.reached());
        EXPECT_TRUE(download_folders().empty());
        // The page shows only NOT_DOWNLOADED; the log names the host or scheme rule that failed.
        EXPECT_TRUE(log_.has("ERROR updater: update download failed: " + c.cause));
    }
}

TEST_F(NetTest, RedirectsMustStayOnHttpsAndAreFewerThanSix) {
    // The checksum list sent to plain http: refused before anything is written.
    Release r;
    // A 301 from the checksum route to plain http on the same server.
    r.sums_route = Json{{"status", 301}, {"location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/dl/sums"}};
    publish(r);
    auto window = updatertest::make_window();
    ASSERT_EQ(check(window)["status"], "available");
    Json s = download();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], "Update downloads must use https.");
    EXPECT_TRUE(log_.has("ERROR updater: pre-download verification failed: Update downloads must use https."));
    // The refusal comes before any download folder is made, so updates_dir stays empty.
    EXPECT_TRUE(fs::is_empty(config::updates_dir()));

    // Five hops on allowed addresses are followed; a sixth is not.
    for (int hops : {5, 6}) {
        SCOPED_TRACE(hops);
        detail::reset();
        point_at(server_->ca().string());
        Release chain;
        // The installer route redirects to /hop1, and each /hop i then points to /hop i+1 until
        // the last one serves the body. With hops = 5 that makes 1 + 4 = 5 redirects and the
        // download succeeds; with hops = 6 it makes 6 and fails.
        chain.installer_route = Json{{"status", 307}, {"location", server_->url("/hop1")}};
        for (int i = 1; i < hops; ++i) {
            chain.extra_routes["/hop" + std::to_string(i)] =
                Json{{"status", i % 2 ? 302 : 308}, {"location", "/hop" + std::to_string(i + 1)}};
        }
        chain.extra_routes["/hop" + std::to_string(hops)] = Json{{"body_file", (files_ / "installer.bin").string()}};
        publish(chain);
        auto w = updatertest::make_window();
        ASSERT_EQ(check(w)["status"], "available");
        s = download();
        if (hops == 5) {
            EXPECT_EQ(s["status"], "ready");
        } else {
            EXPECT_EQ(s["error"], NOT_DOWNLOADED);
            EXPECT_TRUE(log_.has("ERROR updater: update download failed: Maximum (5) redirects followed."));
        }
    }
}

TEST_F(NetTest, FailedDownloadsLeaveNothingBehind) {
    const std::string other_digest = updatertest::sha256_hex("something else");
    struct Case {
        std::string what;
        std::function<void(Release&)> change;
        std::string error;
        std::string log;
    };
    const Case cases[] = {
        {"digest mismatch", [&](Release& r) { r.sums = other_digest + " *Kalvoro-1.8.0-x86_64.AppImage\n"; },
         "The downloaded update did not match its checksum and was deleted.",
         "ERROR updater: checksum mismatch for Kalvoro-1.8.0-x86_64.AppImage: expected " + other_digest + " got "},
        {"transfer broken off", [](Release& r) { r.installer_route = Json{{"cut_after", 100000}}; }, NOT_DOWNLOADED,
         "ERROR updater: update download failed: "},
        {"server failure", [](Release& r) { r.installer_route = Json{{"status", 500}}; }, NOT_DOWNLOADED,
         "ERROR updater: update download failed: HTTP Error 500."},
        {"not listed", [](Release& r) { r.sums = std::string(64, 'a') + "  Other.AppImage\n"; },
         "This update is not listed in its own checksum file.",
         "ERROR updater: pre-download verification failed: This update is not listed in its own checksum file."},
        {"unreadable list", [](Release& r) { r.sums = "nothing to see\n"; },
         "This update has an unreadable checksum file.", ""},
        {"checksum list missing", [](Release& r) { r.sums_route = Json{{"status", 404}}; }, "HTTP Error 404.", ""},
        {"unsafe file name",
         [](Release& r) {
             // The list names the colon-bearing file correctly, so the refusal comes only when the
             // file is to be created.
             r.installer_name = "Kalvoro:1.8.0.AppImage";
             r.sums = updatertest::sha256_hex(r.installer) + "  Kalvoro:1.8.0.AppImage\n";
         },
         NOT_DOWNLOADED, "ERROR updater: update download failed: The installer's name 'Kalvoro:1.8.0.AppImage'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        detail::reset();
        point_at(server_->ca().string());
        Release r;
        c.change(r);
        publish(r);
        auto window = updatertest::make_window();
        ASSERT_EQ(check(window)["status"], "available");
        Json s = download();
        EXPECT_EQ(s["status"], "error");
        EXPECT_EQ(s["error"], c.error);
        EXPECT_EQ(s["installer_path"], nullptr);
        // No case, whichever step failed, leaves an "update-" folder behind.
        EXPECT_TRUE(download_folders().empty());
        if (!c.log.empty()) {
            EXPECT_TRUE(log_.has(c.log)) << log_.text();
        }
    }
}

TEST_F(NetTest, AnInstallerMayNotGrowPastItsAnnouncedSize) {
    // No Content-Length: the listed size is the cap.
    Release r;
    // The server sends no Content-Length, so only the declared asset size can bound the download.
    r.installer_route = Json{{"no_length", true}};
    publish(r);
    Json routes = Json::parse(testsupport::read_bytes(files_ / "routes.json"));
    Json info = Json::parse(routes[updatertest::release_path()]["body"].get<std::string>());
    // Rewrites the declared size down to 1000, so the 307217-byte installer overruns it.
    info["assets"][0]["size"] = 1000;
    routes[updatertest::release_path()]["body"] = info.dump();
    server_->routes(routes);
    auto window = updatertest::make_window();
    ASSERT_EQ(check(window)["bytes_total"], 1000);
    Json s = download();
    EXPECT_EQ(s["error"], NOT_DOWNLOADED);
    EXPECT_TRUE(log_.has("ERROR updater: update download failed: The installer is larger than announced."));
    EXPECT_TRUE(download_folders().empty());
}

TEST_F(NetTest, WithoutAnySizeTheProgressShowsWhatArrived) {
    Release r;
    r.with_size = false;
    r.installer_route = Json{{"no_length", true}};
    publish(r);
    auto window = updatertest::make_window();
    ASSERT_EQ(check(window)["bytes_total"], 0);
    Json s = download();
    ASSERT_EQ(s["status"], "ready");
    EXPECT_EQ(updatertest::sha256_hex(testsupport::read_bytes(s["installer_path"].get<std::string>())),
              updatertest::sha256_hex(r.installer));
    int progress = 0;
    for (const Json& p : updatertest::pushed(window)) {
        // Skips pushes from other statuses and the push made before any bytes arrived.
        if (p["status"] != "downloading" || p["bytes_received"] == 0) continue;
        ++progress;
        // When no size is known, each progress push reports the bytes received as the total as
        // well.
        EXPECT_EQ(p["bytes_total"], p["bytes_received"]);
    }
    EXPECT_GE(progress, 1);
}

TEST_F(NetTest, ASecondStartWhileOneRunsIsIgnored) {
    Release r;
    publish(r);
    auto window = updatertest::make_window();
    ASSERT_EQ(check(window)["status"], "available");
    EXPECT_EQ(updater::start_download(), Json::parse(R"({"ok": true})"));
    // The first start already left the offered state, so the second is refused at once and only
    // one folder is made.
    EXPECT_EQ(updater::start_download()["error"], "No update is waiting to be downloaded.");
    detail::wait_for_workers();
    EXPECT_EQ(updater::get_update_state()["status"], "ready");
    EXPECT_EQ(download_folders().size(), 1u);
}

TEST_F(NetTest, AFolderThatCannotBeMadeEndsInError) {
    Release r;
    publish(r);
    auto window = updatertest::make_window();
    ASSERT_EQ(check(window)["status"], "available");
    const fs::path updates = config::updates_dir();
    fs::remove_all(updates);
    // A plain file where the updates folder belongs makes folder creation fail.
    testsupport::write_bytes(updates, "not a folder");
    Json s = download();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], NOT_DOWNLOADED);
    EXPECT_TRUE(log_.has("ERROR updater: update download failed: "));
}

TEST_F(NetTest, WithAnUpdateKeyTheChecksumListMustBeSigned) {
    // A key pair of the test's own; the signature is over the exact bytes of the list.
    Release r;
    const std::string sums = updatertest::sha256_hex(r.installer) + "  " + r.installer_name + "\n";
    testsupport::write_bytes(files_ / "sums", sums);
    // The script makes two Ed25519 key pairs, signs the list with each, and prints the good public
    // key as 64 hex characters.
    const std::string out = testsupport::python(
        "import sys\n"
        "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "data = open(sys.argv[1] if len(sys.argv) > 1 else '" + (files_ / "sums").string() + "', 'rb').read()\n"
        "good, bad = Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate()\n"
        "open('" + (files_ / "good.sig").string() + "', 'wb').write(good.sign(data))\n"
        "open('" + (files_ / "bad.sig").string() + "', 'wb').write(bad.sign(data))\n"
        "print(good.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())\n");
    const std::string key = out.substr(0, 64);
    ASSERT_EQ(key.size(), 64u);

    struct Case {
        std::string signature;  // file name, or empty: no signature asset
        std::string check_status;
        std::string final_status;
    };
    // A good signature gives a ready download. A wrong one passes the check but fails the
    // download. A missing signature asset is refused already at check time.
    const Case cases[] = {{"good.sig", "available", "ready"}, {"bad.sig", "available", "error"}, {"", "error", "error"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        detail::reset();
        point_at(server_->ca().string());
        detail::set_update_public_key(key);
        Release signed_release;
        signed_release.installer = r.installer;
        signed_release.sums = sums;
        if (!c.signature.empty()) {
            // The declared size of 64 matches the length of an Ed25519 signature.
            signed_release.extra_assets.push_back(asset("SHA256SUMS.txt.sig", "/dl/sig", 64));
            signed_release.extra_routes["/dl/sig"] = Json{{"body_file", (files_ / c.signature).string()}};
        }
        publish(signed_release);
        auto window = updatertest::make_window();
        Json s = check(window);
        EXPECT_EQ(s["status"], c.check_status);
        if (c.check_status == "available") s = download();
        EXPECT_EQ(s["status"], c.final_status);
        if (c.final_status == "error") {
            EXPECT_EQ(s["error"], "Update 1.8.0 could not be verified and was not downloaded.");
            EXPECT_TRUE(download_folders().empty());
        }
    }
}

TEST_F(NetTest, TheInstallerIsCheckedAgainBeforeItIsOpened) {
    Release r;
    publish(r);
    auto window = updatertest::make_window();
    ASSERT_EQ(check(window)["status"], "available");
    Json s = download();
    ASSERT_EQ(s["status"], "ready");
    const std::string path = s["installer_path"];
    // The file is changed after verification but before it is opened.
    testsupport::write_bytes(path, r.installer + "tampered");
    EXPECT_EQ(updater::open_installer(),
              Json::parse(R"({"ok": false, "error": "The installer changed after it was verified and was not opened."})"));
    EXPECT_TRUE(log_.has("ERROR updater: installer " + path + " changed after it was verified"));
    fs::remove(path);
    // After the refused open no installer counts as verified, even though the status still reads
    // ready.
    EXPECT_EQ(updater::open_installer()["error"], "No verified installer is ready.");
    EXPECT_EQ(updater::get_update_state()["status"], "ready");
}
