/*
 * Checks the user settings store against a Python reference that writes the nine default keys,
 * updated with a patch and dumped with four-space indentation. Every test first builds a
 * testsupport::SandboxHome, and the expected paths show config_path, config_dir and the folder
 * helpers resolving under its root, in its "xdg", "local" and "home" subfolders. A save takes a
 * JSON object patch, keeps only known keys in the default table's order and returns the merged
 * object. The tests then compare written bytes, permission bits, inode and leftover folder entries
 * to show that a save either replaces the file whole or leaves it exactly as it was. The last
 * tests cover folder resolution from environment variables and percent-encoding of template
 * library addresses.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "config/config.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using testsupport::read_bytes;
using testsupport::write_bytes;

namespace {

// The reference for the saved file: the default table, updated with the JSON object read from
// stdin (empty input adds nothing), dumped with indent=4; json.dumps escapes non-ASCII by default,
// which the escaping test relies on.
const char* DEFAULTS_PY = R"PY(
import json, sys
d = {"recent_files": [], "last_opened": None, "skipped_version": None, "dark_mode": False,
     "last_template": None, "welcomed": False, "templatefeed": True, "templates_last_check": None,
     "last_form_tab": None}
d.update(json.loads(sys.stdin.read() or "{}"))
sys.stdout.write(json.dumps(d, indent=4))
)PY";

}  // namespace

TEST(UserConfig, FreshSaveWritesTheNineDefaultsAsTheReferenceDoes) {
    testsupport::SandboxHome home;
    // The sandbox starts with no settings file, so the load below shows that the defaults come
    // from the table and not from disk.
    EXPECT_FALSE(fs::exists(config::config_path()));
    EXPECT_EQ(config::load_user_config(), config::default_config());
    // Even an empty patch creates the file when none exists yet.
    Json saved = config::save_user_config(Json::object());
    EXPECT_EQ(saved, config::default_config());
    EXPECT_EQ(read_bytes(config::config_path()), testsupport::python(DEFAULTS_PY));
    EXPECT_EQ(config::config_path().parent_path(), home.root() / "xdg" / "KalvoroECD");
}

TEST(UserConfig, DamagedFilesReadAsDefaults) {
    testsupport::SandboxHome home;
    const std::string damaged[] = {"[1, 2]", "42", "\"text\"", "{not json", "{\"dark_mode\": \"\xff\xfe\"}",
                                   "\xEF\xBB\xBF{\"dark_mode\": true}", "", "null"};
    // Each content is one way a file can fail to be a usable object: a wrong top-level type,
    // broken JSON, bytes that are not UTF-8, stray bytes before the brace, or nothing at all; each
    // must read as the full defaults.
    for (const auto& content : damaged) {
        write_bytes(config::config_path(), content);
        EXPECT_EQ(config::load_user_config(), config::default_config()) << common::quoted(content);
    }
}

TEST(UserConfig, ForeignKeysDroppedWrongTypesKept) {
    testsupport::SandboxHome home;
    // Unknown keys are dropped on load, but a known key keeps whatever type the file gave it, so
    // "welcomed": "yes" stays a string.
    write_bytes(config::config_path(),
                R"({"zzz": 1, "welcomed": "yes", "dark_mode": true, "recent_files": "not a list"})");
    Json cfg = config::load_user_config();
    EXPECT_FALSE(cfg.contains("zzz"));
    EXPECT_EQ(cfg["welcomed"], "yes");
    EXPECT_EQ(cfg["dark_mode"], true);
    EXPECT_EQ(cfg["recent_files"], "not a list");
    // Known keys keep their table order whatever the file's order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : cfg.items()) keys.push_back(k);
    std::vector<std::string> expected;
    for (const auto& [k, v] : config::default_config().items()) expected.push_back(k);
    EXPECT_EQ(keys, expected);

    // "other" is not a known key, so it is missing from both the returned object and the file.
    Json saved = config::save_user_config({{"skipped_version", "1.8.0"}, {"other", 5}});
    EXPECT_EQ(saved["skipped_version"], "1.8.0");
    EXPECT_FALSE(saved.contains("other"));
    EXPECT_EQ(config::load_user_config(), saved);
    // Passing the returned object through the reference must reproduce the file byte for byte,
    // which pins key order, indentation and escaping at once.
    EXPECT_EQ(read_bytes(config::config_path()),
              testsupport::python(DEFAULTS_PY, common::dump_json(saved)));
}

TEST(UserConfig, NonAsciiPathsAreEscapedAndReadBack) {
    testsupport::SandboxHome home;
    std::string path = "/home/guro/Ni\xC3\xB1o \xF0\x9F\x98\x80/K1-Sampaguita.kvsf";
    config::save_user_config({{"recent_files", {path}}, {"last_opened", path}});
    std::string text = read_bytes(config::config_path());
    // The emoji outside the Basic Multilingual Plane is written as a UTF-16 surrogate pair, as
    // json.dumps does, and no byte of the file may be 0x80 or above.
    EXPECT_NE(text.find("Ni\\u00f1o \\ud83d\\ude00"), std::string::npos) << text;
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    // Reading back must undo the escapes and give the original UTF-8 path.
    EXPECT_EQ(config::load_user_config()["last_opened"], path);
}

TEST(UserConfig, RefusesAPatchThatIsNotAnObject) {
    testsupport::SandboxHome home;
    for (const Json& bad : {Json(nullptr), Json::array(), Json("x"), Json(1)})
        EXPECT_THROW(config::save_user_config(bad), common::TypeError);
    // A refused patch throws before anything touches the disk, so no settings file appears.
    EXPECT_FALSE(fs::exists(config::config_path()));
}

TEST(UserConfig, AFailedWriteLeavesTheOldFileWhole) {
    testsupport::SandboxHome home;
    // The first save succeeds with no limit in force, so a file of more than 2000 bytes exists
    // before the limit is lowered.
    Json first = config::save_user_config({{"recent_files", {std::string(2000, 'a')}}});
    std::string before = read_bytes(config::config_path());

    // A file-size limit below the new text makes the write fail part-way.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // Only the soft limit is lowered, so restoring the old soft limit afterwards stays within the
    // hard limit.
    small.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    Json result = config::save_user_config({{"recent_files", {std::string(4000, 'b')}}});
    // Limit and handler are restored before any expectation runs, so later tests are not limited.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result["recent_files"][0], std::string(4000, 'b'));  // returned as merged, reported nothing
    // The old bytes must survive whole.
    EXPECT_EQ(read_bytes(config::config_path()), before);
    // Only config.json may remain in the folder, so a partly written temporary must have been
    // removed.
    for (const auto& entry : fs::directory_iterator(config::config_dir()))
        EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
}

TEST(UserConfig, ALinkIsFollowedAndTheFileKeepsItsMode) {
    enum Link { NONE, ABSOLUTE, RELATIVE };
    struct Case {
        const char* what;
        Link link;
        mode_t mode;
    };
    // The settings path is an absolute link, a relative link, or a plain file with private
    // permissions.
    const Case cases[] = {
        {"an absolute link into a dotfiles folder", ABSOLUTE, 0644},
        {"a relative link into a dotfiles folder", RELATIVE, 0644},
        {"a private file", NONE, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::SandboxHome home;
        const fs::path at = config::config_path();
        const fs::path dotfiles = home.root() / "dotfiles";
        fs::create_directory(dotfiles);
        const fs::path real = c.link == NONE ? at : dotfiles / "config.json";
        // The relative target climbs the two folders of the settings path under the sandbox root
        // and then enters dotfiles.
        const fs::path link_to = c.link == ABSOLUTE ? real : fs::path("../../dotfiles/config.json");
        write_bytes(real, "{}");
        ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        if (c.link != NONE) fs::create_symlink(link_to, at);

        config::save_user_config({{"dark_mode", true}});
        // The save must land in the link's target, while the link stays a link holding the same
        // target text.
        EXPECT_EQ(read_bytes(real), testsupport::python(DEFAULTS_PY, R"({"dark_mode": true})"));
        if (c.link != NONE) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
            std::error_code ec;
            EXPECT_EQ(fs::read_symlink(at, ec), link_to);
        }
        struct stat st {};
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        // The target keeps its permission bits, so 0644 stays 0644 and 0600 stays 0600.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // Both folders are checked, because a save through a link could leave a temporary next to
        // either the link or its target.
        for (const fs::path& folder : {at.parent_path(), dotfiles}) {
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
        }
    }
}

TEST(UserConfig, AFileTheUserMayNotWriteIsKeptAndNothingIsReported) {
    testsupport::SandboxHome home;
    config::save_user_config({{"welcomed", true}});
    const std::string before = read_bytes(config::config_path());
    // A read-only file that only an ordinary user is stopped from writing.
    ASSERT_EQ(::chmod(config::config_path().c_str(), 0444), 0);
    // As an ordinary user: the super-user writes any file whatever its mode.
    pid_t child = ::fork();
    if (child == 0) {
        // Exit code 3 means the sandbox could not switch users, 1 that the save threw, and 2 that
        // the returned object was wrong.
        if (!testsupport::drop_privileges(home.root())) ::_exit(3);
        try {
            // The result must still merge the patch onto what is on disk, since "welcomed" comes
            // from the earlier save, even though nothing can be written.
            Json saved = config::save_user_config({{"dark_mode", true}});
            ::_exit(saved["dark_mode"] == true && saved["welcomed"] == true ? 0 : 2);
        } catch (...) {
            ::_exit(1);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The bytes, the 0444 mode and the folder contents must all be exactly as before the failed
    // save.
    EXPECT_EQ(read_bytes(config::config_path()), before);
    struct stat st {};
    ASSERT_EQ(::stat(config::config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    for (const auto& entry : fs::directory_iterator(config::config_dir()))
        EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
}

TEST(UserConfig, ASaveThatChangesNothingLeavesTheFileAlone) {
    testsupport::SandboxHome home;
    config::save_user_config({{"skipped_version", "1.8.0"}, {"welcomed", true}});
    struct stat before {};
    ASSERT_EQ(::stat(config::config_path().c_str(), &before), 0);
    const std::string bytes = read_bytes(config::config_path());
    struct Case {
        Json patch;
        bool changes;
    };
    // An empty patch, an unchanged value and an unknown key must not rewrite; only the new version
    // does. The rewriting case comes last, because every case compares against the stat taken
    // before the loop.
    for (const Case& c : {Case{Json::object(), false}, Case{{{"skipped_version", "1.8.0"}}, false},
                          Case{{{"not_a_key", 1}}, false}, Case{{{"skipped_version", "1.8.1"}}, true}}) {
        SCOPED_TRACE(c.patch.dump());
        config::save_user_config(c.patch);
        struct stat after {};
        ASSERT_EQ(::stat(config::config_path().c_str(), &after), 0);
        // A rewrite shows as a new inode, so unchanged saves must keep the inode, the bytes and
        // the modification time to the nanosecond.
        EXPECT_EQ(after.st_ino != before.st_ino, c.changes);
        EXPECT_EQ(read_bytes(config::config_path()) != bytes, c.changes);
        if (!c.changes) {
            EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
    }
}

TEST(UserConfig, ConcurrentSavesLoseNoUpdate) {
    testsupport::SandboxHome home;
    const char* keys[] = {"skipped_version", "last_opened", "last_form_tab", "templates_last_check"};
    std::vector<std::thread> threads;
    // Each thread writes its own key 41 times (0 to 40); if a save merged onto a stale copy, some
    // other thread's final value would be lost.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i <= 40; ++i) config::save_user_config({{keys[t], i}});
        });
    for (auto& th : threads) th.join();
    Json cfg = config::load_user_config();
    // Every key must end at its thread's last value, 40.
    for (const char* k : keys) EXPECT_EQ(cfg[k], 40) << k;
}

TEST(Folders, PerUserBaseAndCreation) {
    testsupport::SandboxHome home;
    EXPECT_EQ(config::app_data_dir(), home.root() / "local" / "KalvoroECD");
    {
        // An empty LOCALAPPDATA is treated like a missing one, so the data folder moves under the
        // sandbox's home.
        testsupport::EnvOverride empty("LOCALAPPDATA", std::string());
        EXPECT_EQ(config::app_data_dir(), home.root() / "home" / "KalvoroECD");
    }
    {
        // With XDG_CONFIG_HOME unset, the settings folder falls back to .config under home.
        testsupport::EnvOverride unset("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(config::config_dir(), home.root() / "home" / ".config" / "KalvoroECD");
    }
    struct Case {
        fs::path (*fn)();
        fs::path expected;
        bool is_dir;
    };
    const Case cases[] = {
        {config::templates_dir, home.root() / "xdg/KalvoroECD/Templates", true},
        {config::downloaded_templates_dir, home.root() / "xdg/KalvoroECD/Downloaded", true},
        {config::updates_dir, home.root() / "local/KalvoroECD/updates", true},
        {config::log_path, home.root() / "local/KalvoroECD/updater.log", false},
    };
    // Each helper returns its path and creates what it needs: the folder itself for the three
    // folder helpers, only the parent folder for log_path.
    for (const auto& c : cases) {
        EXPECT_EQ(c.fn(), c.expected);
        // Calling a second time must not fail on the folder the first call made.
        EXPECT_EQ(c.fn(), c.expected);  // a second call accepts the existing folder
        EXPECT_EQ(fs::is_directory(c.expected), c.is_dir) << c.expected;
        EXPECT_TRUE(fs::is_directory(c.expected.parent_path()));
    }
    // Only the last path component of the shipped templates folder is fixed.
    EXPECT_EQ(config::shipped_templates_dir().filename(), "templates");
}

TEST(Folders, AFileInTheWayIsAnError) {
    testsupport::SandboxHome home;
    fs::create_directories(home.root() / "local");
    write_bytes(home.root() / "local" / "KalvoroECD", "not a folder");
    // A plain file standing where the data folder should be makes app_data_dir throw rather than
    // return the path.
    EXPECT_THROW(config::app_data_dir(), fs::filesystem_error);
}

TEST(LibraryAddresses, PathsArePercentEncoded) {
    const std::string base = "https://" + std::string(config::RAW_HOST) + "/" + std::string(config::GITHUB_OWNER) +
                             "/kalvoro-ecd-templates/main";
    EXPECT_EQ(config::templates_manifest_url(), base + "/manifest.json");
    struct Case {
        const char* rel;
        std::string expected;
    };
    // Leading slashes collapse into one separator and a space becomes %20; an empty path gives a
    // trailing slash; the unreserved "~_.-" and the "/" stay as they are; each UTF-8 byte and each
    // of "?&#%" is percent-encoded.
    const Case cases[] = {
        {"///Division/K1 form.kvsft", base + "/Division/K1%20form.kvsft"},
        {"", base + "/"},
        {"a/b~c_d.e-f", base + "/a/b~c_d.e-f"},
        {"Ni\xC3\xB1o?&#%.kvsft", base + "/Ni%C3%B1o%3F%26%23%25.kvsft"},
    };
    for (const auto& c : cases) EXPECT_EQ(config::templates_file_url(c.rel), c.expected) << c.rel;
    // A non-string relative path is a type error, not an empty path.
    EXPECT_THROW(config::templates_file_url(nullptr), common::TypeError);
    EXPECT_THROW(config::templates_file_url(7), common::TypeError);
}
