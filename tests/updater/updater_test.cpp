// The updater without a server: its state and pushes, the start, the purge, the address test, the
// asset choice, the checksum list rule and the refusals of the page operations.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "tests/support/support.hpp"
#include "tests/updater/fixture.hpp"
#include "updater/detail.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using common::Json;
using updatertest::LogFile;
using updatertest::UpdaterTest;
namespace detail = updater::detail;

namespace {

std::string config_text() { return testsupport::read_bytes(config::config_path()); }

}  // namespace

TEST_F(UpdaterTest, BeforeInitTheStateIsIdleAndChangesPushNothing) {
    EXPECT_EQ(common::dump_json(updater::get_update_state()),
              R"({"status": "idle", "current_version": "1.7.5", "latest_version": null, "asset_name": null, )"
              R"("installer_path": null, "bytes_received": 0, "bytes_total": 0, "error": null})");
    detail::set_state({{"status", "error"}, {"error", "Broken."}, {"latest_version", "1.9"}});
    EXPECT_EQ(updater::dismiss_update(), Json::parse(R"({"ok": true})"));
    Json s = updater::get_update_state();
    // Only the status changes: the sentence and the version stay for whoever looks.
    EXPECT_EQ(s["status"], "idle");
    EXPECT_EQ(s["error"], "Broken.");
    EXPECT_EQ(s["latest_version"], "1.9");
}

TEST_F(UpdaterTest, TheStateIsPushedWholeWithAsciiEscapes) {
    auto window = updatertest::make_window();
    updater::init(&window);
    detail::wait_for_workers();
    // The query reached only a closed port: skipped quietly.
    EXPECT_EQ(updatertest::statuses(window), (std::vector<std::string>{"checking", "up_to_date"}));
    EXPECT_TRUE(log_.has("INFO updater: update check skipped: "));
    EXPECT_EQ(updater::get_update_state()["latest_version"], nullptr);

    detail::set_state({{"error", "Ünï ✓ \U0001F600 \"q\""}});
    EXPECT_EQ(window.scripts().back(),
              R"(window.KalvoroUpdater && window.KalvoroUpdater.onState({"status": "up_to_date", )"
              R"("current_version": "1.7.5", "latest_version": null, "asset_name": null, "installer_path": null, )"
              R"("bytes_received": 0, "bytes_total": 0, "error": "\u00dcn\u00ef \u2713 \ud83d\ude00 \"q\""}))");
}

TEST_F(UpdaterTest, SetStateTakesKnownFieldsOnly) {
    EXPECT_THROW(detail::set_state({{"status", "idle"}, {"colour", "red"}}), common::TypeError);
    EXPECT_THROW(detail::set_state(Json::array({"idle"})), common::TypeError);
    EXPECT_EQ(updater::get_update_state()["status"], "idle");
}

TEST_F(UpdaterTest, SkipVersionStoresTheLatestVersionOnlyWhenThereIsOne) {
    detail::set_state({{"status", "available"}});
    EXPECT_EQ(updater::skip_version(), Json::parse(R"({"ok": true})"));
    EXPECT_EQ(updater::get_update_state()["status"], "idle");
    EXPECT_EQ(config::load_user_config()["skipped_version"], nullptr);

    detail::set_state({{"status", "up_to_date"}, {"latest_version", "1.8.0rc1"}});
    EXPECT_EQ(updater::skip_version(), Json::parse(R"({"ok": true})"));
    EXPECT_EQ(updater::get_update_state()["status"], "idle");
    EXPECT_EQ(Json::parse(config_text())["skipped_version"], "1.8.0rc1");
}

TEST_F(UpdaterTest, ThePurgeRemovesOnlyDownloadFolders) {
    const fs::path root = config::updates_dir();
    fs::create_directories(root / "update-1" / "deep");
    testsupport::write_bytes(root / "update-1" / "deep" / "Setup.AppImage", "old");
    testsupport::write_bytes(root / "update-2", "a file of that name");
    fs::create_directories(root / "Update-1");
    fs::create_directories(root / "keep");
    testsupport::TempDir elsewhere;
    testsupport::write_bytes(elsewhere / "precious", "x");
    fs::create_directory_symlink(elsewhere.path(), root / "update-link");

    detail::purge_old_downloads();
    EXPECT_FALSE(fs::exists(root / "update-1"));
    EXPECT_TRUE(fs::is_regular_file(root / "update-2"));
    EXPECT_TRUE(fs::is_directory(root / "Update-1"));
    EXPECT_TRUE(fs::is_directory(root / "keep"));
    EXPECT_TRUE(fs::exists(elsewhere / "precious"));
}

TEST_F(UpdaterTest, ASecondInitOnlyTakesTheNewWindow) {
    auto first = updatertest::make_window();
    updater::init(&first);
    detail::wait_for_workers();
    const fs::path left = config::updates_dir() / "update-later";
    fs::create_directories(left);

    auto second = updatertest::make_window();
    updater::init(&second);
    detail::wait_for_workers();
    EXPECT_TRUE(fs::exists(left));           // no second purge
    EXPECT_TRUE(second.scripts().empty());   // no second check
    updater::dismiss_update();
    EXPECT_EQ(updatertest::statuses(second), std::vector<std::string>{"idle"});
    EXPECT_EQ(first.scripts().size(), 2u);
}

TEST_F(UpdaterTest, AFailingInitIsLoggedAndStartsNoCheck) {
    // The per-user folder cannot be made: its place is taken by a file.
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "local", "");
    testsupport::EnvOverride local("LOCALAPPDATA", (dir / "local").string());
    auto window = updatertest::make_window();
    EXPECT_NO_THROW(updater::init(&window));
    detail::wait_for_workers();
    EXPECT_TRUE(log_.has("ERROR updater: the update check did not start: "));
    EXPECT_TRUE(window.scripts().empty());
    EXPECT_EQ(updater::get_update_state()["status"], "idle");
}

TEST_F(UpdaterTest, TheAddressTestReadsTheUrlAsLibcurlDoes) {
    detail::set_endpoint(detail::Endpoint{"api.github.com", updater::ALLOWED_ASSET_HOSTS, ""});
    struct Case {
        std::string url;
        std::string refusal;  // empty: passes
    };
    const std::string UNEXPECTED = "Update came from an unexpected host: ";
    const Case cases[] = {
        {"https://github.com/kalvoro-ecd/releases/download/v1.8.0/Setup.AppImage", ""},
        {"HTTPS://GitHub.COM/x", ""},
        {"https://user:secret@objects.githubusercontent.com:8443/x?y#z", ""},
        {"https://release-assets.githubusercontent.com/x", ""},
        {"http://github.com/x", "Update downloads must use https."},
        {"ftp://github.com/x", "Update downloads must use https."},
        {"file:///etc/passwd", "Update downloads must use https."},
        {"https://evil.example/x", UNEXPECTED + "evil.example"},
        {"https://github.com.evil.example/x", UNEXPECTED + "github.com.evil.example"},
        {"https://github.com@evil.example/x", UNEXPECTED + "evil.example"},
        // libcurl reads what stands before "@" as user information, and requests what it read.
        {"https://evil.example\\@github.com/x", ""},
        {"https://%65vil.example/x", UNEXPECTED + "evil.example"},
        {"https://github.com./x", UNEXPECTED + "github.com."},
        {"https://127.0.0.1/x", UNEXPECTED + "127.0.0.1"},
        {"https://[::1]/x", UNEXPECTED + "[::1]"},
        {"https://:443/x", UNEXPECTED + "None"},
        {"http://", "Update downloads must use https."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(detail::check_asset_url(c.url));
            continue;
        }
        try {
            detail::check_asset_url(c.url);
            ADD_FAILURE() << "passed";
        } catch (const updater::UrlRefused& e) {
            EXPECT_EQ(std::string(e.what()), c.refusal);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected error: " << e.what();
        }
    }
    for (const char* unreadable : {"not a url at all", "javascript:alert(1)", "https://a b/x"}) {
        EXPECT_THROW(detail::check_asset_url(unreadable), common::ValueError) << unreadable;
    }
    EXPECT_THROW(detail::check_asset_url(Json(7)), common::TypeError);
    EXPECT_THROW(detail::request(Json(nullptr)), common::TypeError);
}

TEST_F(UpdaterTest, TheAllowListComesFromTheBuildSettings) {
    EXPECT_EQ(updater::ALLOWED_ASSET_HOSTS,
              (std::vector<std::string>{"api.github.com", "raw.githubusercontent.com", "github.com",
                                        "objects.githubusercontent.com", "release-assets.githubusercontent.com"}));
    EXPECT_EQ(updater::USER_AGENT, "kalvoro-ecd-releases-updater/1.7.5");
    updater::Request r = detail::request("https://github.com/x");
    EXPECT_EQ(r.url, "https://github.com/x");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Accept", "application/vnd.github+json"},
                             {"User-Agent", "kalvoro-ecd-releases-updater/1.7.5"}}));
}

TEST(UpdaterAssets, TheInstallerIsChosenByPreferenceThenByOrder) {
    auto names = [](std::vector<std::string> list) {
        Json a = Json::array();
        for (auto& n : list) a.push_back(Json{{"name", n}, {"size", 1}});
        return a;
    };
    struct Case {
        std::vector<std::string> assets;
        std::vector<std::string> patterns;
        std::string chosen;  // empty: none
    };
    const Case cases[] = {
        {{"Kalvoro.deb", "Kalvoro.AppImage"}, updater::ASSET_PATTERNS, "Kalvoro.AppImage"},
        {{"a.deb", "b.deb"}, updater::ASSET_PATTERNS, "a.deb"},
        {{"KALVORO.APPIMAGE"}, updater::ASSET_PATTERNS, "KALVORO.APPIMAGE"},
        // A signature or a delta file is never taken for the installer it names.
        {{"Kalvoro.AppImage.sig", "Kalvoro.AppImage.zsync", "Kalvoro.AppImage"}, updater::ASSET_PATTERNS,
         "Kalvoro.AppImage"},
        {{"Kalvoro.AppImage.zsync", "SHA256SUMS.txt"}, updater::ASSET_PATTERNS, ""},
        {{"Setup.exe.sig", "Setup.exe", "SHA256SUMS.txt"}, {".exe"}, "Setup.exe"},
        {{"Kalvoro.pkg", "Kalvoro.dmg"}, {".dmg", ".pkg"}, "Kalvoro.dmg"},
        {{}, updater::ASSET_PATTERNS, ""},
    };
    for (const Case& c : cases) {
        Json chosen = detail::pick_asset(names(c.assets), c.patterns);
        if (c.chosen.empty()) EXPECT_TRUE(chosen.is_null()) << chosen;
        else EXPECT_EQ(chosen["name"], c.chosen);
    }
    Json odd = Json::array({Json{{"size", 3}}, Json{{"name", nullptr}}, Json{{"name", "ok.deb"}}});
    EXPECT_EQ(detail::pick_asset(odd)["name"], "ok.deb");

    Json assets = names({"Kalvoro.AppImage", "sha256sums.TXT", "SHA256SUMS.txt"});
    EXPECT_EQ(detail::find_asset(assets, "SHA256SUMS.txt")["name"], "sha256sums.TXT");
    EXPECT_TRUE(detail::find_asset(assets, "SHA256SUMS").is_null());
    EXPECT_TRUE(detail::find_asset(Json::array(), "SHA256SUMS.txt").is_null());
}

TEST(UpdaterChecksums, TheListIsReadLineByLine) {
    const std::string A(64, 'a'), B(64, 'b'), U = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    const std::string NOT_HEX(64, 'z');
    struct Case {
        std::string text;
        Json want;
    };
    const Case cases[] = {
        {A + "  Kalvoro.AppImage\n", {{"kalvoro.appimage", A}}},
        {A + " *Setup.EXE\n", {{"setup.exe", A}}},
        {A + " **build/Setup.exe", {{"setup.exe", A}}},
        {U + "  x.deb", {{"x.deb", common::lower(U)}}},
        {A + "  My Setup.exe", {{"setup.exe", A}}},
        {A + "  x.deb\n" + B + "  X.DEB\n", {{"x.deb", B}}},
        {NOT_HEX + "  x.deb", {{"x.deb", NOT_HEX}}},
        // Every line break of the reference's line splitting.
        {A + " a\r\n" + A + " b\r" + A + " c\x0b" + A + " d\x0c" + A + " e\x1c" + A + " f\xc2\x85" + A +
             " g\xe2\x80\xa8" + A + " h",
         {{"a", A}, {"b", A}, {"c", A}, {"d", A}, {"e", A}, {"f", A}, {"g", A}, {"h", A}}},
        {"\t " + A + "\t x.deb  \n", {{"x.deb", A}}},
        // Skipped: a comment, one field, a short digest, a digest of 65.
        {"# sums\n" + A + "\n" + A.substr(1) + " x.deb\n" + A + "a x.deb\n", Json::object()},
        // Bytes that are not UTF-8 stand for one replacement character each.
        {A + " \xff\xfe.deb\n", {{"\xef\xbf\xbd\xef\xbf\xbd.deb", A}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::parse_checksums(c.text), c.want) << c.text;
    }
}

TEST(UpdaterChecksums, InstallerFileNamesThatCannotBeMadeSafelyAreRefused) {
    for (std::string ok : {"Kalvoro-1.8.0-x86_64.AppImage", "Kalvoro 1.8.0.deb", "Ünï.deb"}) {
        EXPECT_NO_THROW(detail::check_file_name(ok)) << ok;
    }
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a:b.deb"),
                            std::string("a\x01.deb"), std::string("a\0b.deb", 7), std::string("a\x7f.deb"),
                            std::string("a\xc2\x85.deb"), std::string("x.deb."), std::string("x.deb "),
                            std::string("x.deb\xe3\x80\x80")}) {
        EXPECT_THROW(detail::check_file_name(bad), common::ValueError) << bad;
    }
    EXPECT_EQ(detail::last_component("dir/sub/Setup.AppImage"), "Setup.AppImage");
    EXPECT_EQ(detail::last_component("dir/"), "");
}

TEST(UpdaterVersions, KnownOrderings) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"1.7.5", "1.7.5.0", 0},     {"1.8.0rc1", "1.7.5", 1},   {"1.0.dev0", "1.0a0", -1},
        {"1.0a0", "1.0", -1},         {"1.0", "1.0.post0", -1},  {"1.0-1", "1.0.post1", 0},
        {"1.0.post1.dev2", "1.0.post1", -1},                      {"1!0.1", "2.0", 1},
        {"1.0+abc", "1.0+1", -1},     {"1.0", "1.0+0", -1},      {"1.0+1.a", "1.0+1", 1},
        {"1.0ALPHA1", "1.0a1", 0},    {"1.0c1", "1.0rc1", 0},    {"1.0preview", "1.0rc0", 0},
        {" v1.0 ", "1.0", 0},         {"1.10", "1.9", 1},        {"01.002", "1.2", 0},
        {"1.99999999999999999999999", "1.99999999999999999999998", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(detail::compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
    for (const char* bad : {"", "banana", "1.0-", "1..0", "1.0+", "+1", "1.0.x", "v", "1.0 1"}) {
        EXPECT_FALSE(detail::parse_version(bad).has_value()) << bad;
    }
    EXPECT_THROW(detail::compare_versions("banana", "1.0"), common::ValueError);
}

TEST(UpdaterSignature, Ed25519VerifiesAgainstTheKeyOnly) {
    // RFC 8032, section 7.1, test 2.
    const std::string key = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
    const std::string message = "\x72";
    std::string sig;
    const std::string sig_hex =
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
    for (std::size_t i = 0; i < sig_hex.size(); i += 2) sig += static_cast<char>(std::stoi(sig_hex.substr(i, 2), nullptr, 16));
    EXPECT_TRUE(detail::ed25519_verify(key, message, sig));
    EXPECT_FALSE(detail::ed25519_verify(key, "\x73", sig));
    std::string flipped = sig;
    flipped[10] ^= 1;
    EXPECT_FALSE(detail::ed25519_verify(key, message, flipped));
    EXPECT_FALSE(detail::ed25519_verify(key.substr(2), message, sig));
    EXPECT_FALSE(detail::ed25519_verify(key, message, sig.substr(1)));
}

TEST_F(UpdaterTest, StartDownloadRefusesUnlessAnInstallerIsOnOffer) {
    for (const char* status : {"idle", "checking", "up_to_date", "downloading", "verifying", "ready", "error"}) {
        detail::set_state({{"status", status}});
        EXPECT_EQ(updater::start_download(),
                  Json::parse(R"({"ok": false, "error": "No update is waiting to be downloaded."})"))
            << status;
    }
    // "available" without a pending asset.
    detail::set_state({{"status", "available"}});
    EXPECT_EQ(updater::start_download()["error"], "No update is waiting to be downloaded.");
    detail::wait_for_workers();
    EXPECT_EQ(updater::get_update_state()["status"], "available");
}

TEST_F(UpdaterTest, OpenInstallerRefusesWithoutAVerifiedFile) {
    const Json NOT_READY = Json::parse(R"({"ok": false, "error": "No verified installer is ready."})");
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "Setup.AppImage", "x");
    detail::set_state({{"status", "available"}, {"installer_path", (dir / "Setup.AppImage").string()}});
    EXPECT_EQ(updater::open_installer(), NOT_READY);
    detail::set_state({{"status", "ready"}, {"installer_path", nullptr}});
    EXPECT_EQ(updater::open_installer(), NOT_READY);
    detail::set_state({{"installer_path", (dir / "gone.AppImage").string()}});
    EXPECT_EQ(updater::open_installer(), NOT_READY);
    detail::set_state({{"installer_path", dir.path().string()}});
    EXPECT_EQ(updater::open_installer(), NOT_READY);
    EXPECT_EQ(updater::get_update_state()["status"], "ready");
}
