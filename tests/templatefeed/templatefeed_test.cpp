// The template library without a library: local names, manifest values, the state and its push,
// the switch, the catalog, and runs that cannot reach anything.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "config/config.hpp"
#include "tests/templatefeed/fixture.hpp"

namespace fs = std::filesystem;
using common::Json;
using feedtest::FeedTest;
namespace detail = templatefeed::detail;

namespace {

// Builds an entry whose only key is "file", so safe_name receives whatever JSON value a case
// supplies, including null, booleans, numbers and arrays.
Json entry_with_file(const Json& file) {
    Json e = Json::object();
    e["file"] = file;
    return e;
}

// Turns safe_name's outcome into one comparable string: the ValueError message when it refuses, or
// "accepted" when it returns. A name that should have been refused then shows up as a readable
// mismatch and does not stop the loop.
std::string refusal(const Json& entry) {
    try {
        detail::safe_name(entry);
    } catch (const common::ValueError& e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace

TEST(SafeName, TheBaseNameOfALibraryPathInTheManifestsLetterCase) {
    struct Case {
        std::string file;
        std::string name;
    };
    // Only the part after the last '/' or '\' is kept, so drive prefixes ("C:evil.kvsft" gives
    // "evil.kvsft") and server/share parts drop away. Letter case and non-ASCII bytes pass
    // unchanged. "console.kvsft" is accepted because only a whole reserved stem is refused, and a
    // bare ".kvsft" still counts as a name.
    const Case cases[] = {
        {"basic.kvsft", "basic.kvsft"},
        {"forms/Kinder A.KVSFT", "Kinder A.KVSFT"},
        {"/forms\\sub\\B.kvsft", "B.kvsft"},
        {"./a.kvsft", "a.kvsft"},
        {"x..y/a..b.kvsft", "a..b.kvsft"},
        {"...\\b.kvsft", "b.kvsft"},
        {"C:evil.kvsft", "evil.kvsft"},
        {"C:\\Windows\\y.kvsft", "y.kvsft"},
        {"\\\\server\\share\\t.kvsft", "t.kvsft"},
        {"console.kvsft", "console.kvsft"},
        {"Dulang \xC3\xB1" "ino.kvsft", "Dulang \xC3\xB1" "ino.kvsft"},
        {".kvsft", ".kvsft"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::safe_name(entry_with_file(c.file)), c.name) << c.file;
    }
}

TEST(SafeName, PathsLeavingTheLibraryOrGivingNoPlainFileNameAreRefused) {
    // In the expected messages the value is quoted in single quotes, or in double quotes when it
    // holds an apostrophe. Backslashes are doubled, control bytes appear as \x00, \n or \x7f, and
    // true is shown as True.
    const std::string ESCAPES = "manifest entry escapes the library: ";
    const std::string UNUSABLE = "manifest entry has no usable filename: ";
    struct Case {
        Json file;
        std::string message;
    };
    // Escapes are any ".." component under either separator. Unusable names are falsy values (all
    // shown as ''), other non-strings, a wrong or extra extension, a trailing separator,
    // "//server/share" with no file part, characters Windows reserves, and control bytes. Reserved
    // device stems are refused too, even with more dots or a trailing space after them
    // ("con.backup", "nul ").
    const Case cases[] = {
        {"../a.kvsft", ESCAPES + "'../a.kvsft'"},
        {"a/../b.kvsft", ESCAPES + "'a/../b.kvsft'"},
        {"..\\evil.kvsft", ESCAPES + "'..\\\\evil.kvsft'"},
        {"a\\..\\b.kvsft", ESCAPES + "'a\\\\..\\\\b.kvsft'"},
        {"forms/..", ESCAPES + "'forms/..'"},
        {"..", ESCAPES + "'..'"},
        {nullptr, UNUSABLE + "''"},
        {"", UNUSABLE + "''"},
        {false, UNUSABLE + "''"},
        {5, UNUSABLE + "'5'"},
        {true, UNUSABLE + "'True'"},
        {Json::array({"a.kvsft"}), UNUSABLE + "\"['a.kvsft']\""},
        {"readme.txt", UNUSABLE + "'readme.txt'"},
        {"a.kvsft.txt", UNUSABLE + "'a.kvsft.txt'"},
        {"forms/", UNUSABLE + "'forms/'"},
        {"//server/share.kvsft", UNUSABLE + "'//server/share.kvsft'"},
        {"it's.txt", UNUSABLE + "\"it's.txt\""},
        // Windows rules, on every system.
        {"dir/a:b.kvsft", UNUSABLE + "'dir/a:b.kvsft'"},
        {"a<b.kvsft", UNUSABLE + "'a<b.kvsft'"},
        {"a>b.kvsft", UNUSABLE + "'a>b.kvsft'"},
        {"a\"b.kvsft", UNUSABLE + "'a\"b.kvsft'"},
        {"a|b.kvsft", UNUSABLE + "'a|b.kvsft'"},
        {"a?b.kvsft", UNUSABLE + "'a?b.kvsft'"},
        {"a*b.kvsft", UNUSABLE + "'a*b.kvsft'"},
        {std::string("a\0b.kvsft", 9), UNUSABLE + "'a\\x00b.kvsft'"},
        {"a\nb.kvsft", UNUSABLE + "'a\\nb.kvsft'"},
        {"a\x7f" "b.kvsft", UNUSABLE + "'a\\x7fb.kvsft'"},
        {"CON.kvsft", UNUSABLE + "'CON.kvsft'"},
        {"con.backup.kvsft", UNUSABLE + "'con.backup.kvsft'"},
        {"nul .kvsft", UNUSABLE + "'nul .kvsft'"},
        {"forms/Lpt9.kvsft", UNUSABLE + "'forms/Lpt9.kvsft'"},
        {"COM\u00b9.kvsft", UNUSABLE + "'COM\u00b9.kvsft'"},
        {"CONOUT$.kvsft", UNUSABLE + "'CONOUT$.kvsft'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(entry_with_file(c.file)), c.message) << c.file.dump();
    }
    // An entry with no "file" key at all is refused exactly like null or empty text.
    EXPECT_EQ(refusal(Json::object()), UNUSABLE + "''");
}

TEST(ManifestValues, DeclaredSizesReadAsWholeNumbers) {
    struct Case {
        Json size;
        std::string digits;
        bool too_large;
    };
    // Falsy and empty values read as 0 and true reads as 1. Floats are cut toward zero: 8388608.9
    // gives 8388608 and -0.5 gives 0, not -1. Strings are trimmed and may carry a sign and
    // underscores ("1_024" gives 1024). 1e30 keeps the exact digits of the double. too_large is
    // set only above 8388608 and is false for the negative cases here.
    const Case cases[] = {
        {nullptr, "0", false},
        {false, "0", false},
        {true, "1", false},
        {"", "0", false},
        {Json::array(), "0", false},
        {Json::object(), "0", false},
        {8388608, "8388608", false},
        {8388609, "8388609", true},
        {-5, "-5", false},
        {8388608.9, "8388608", false},
        {8388609.0, "8388609", true},
        {-0.5, "0", false},
        {1e30, "1000000000000000019884624838656", true},
        {" +8388609\n", "8388609", true},
        {"-12", "-12", false},
        {"1_024", "1024", false},
    };
    for (const Case& c : cases) {
        detail::DeclaredSize s = detail::declared_size(c.size);
        EXPECT_EQ(s.digits, c.digits) << c.size.dump();
        EXPECT_EQ(s.too_large, c.too_large) << c.size.dump();
    }
    struct Bad {
        Json size;
        std::string message;
    };
    // Text that is not an integer after trimming, and non-empty arrays or objects, raise
    // ValueError with the value quoted. Empty ones read as 0, as the table above shows.
    const Bad bad[] = {
        {"12kb", "size '12kb' is not a whole number"},
        {"1.5", "size '1.5' is not a whole number"},
        {Json::array({1}), "size [1] is not a whole number"},
        {Json{{"n", 1}}, "size {'n': 1} is not a whole number"},
    };
    // Every value here must throw, so reaching ADD_FAILURE means declared_size accepted something
    // it should have refused.
    for (const Bad& b : bad) {
        try {
            detail::declared_size(b.size);
            ADD_FAILURE() << b.size.dump() << " was read";
        } catch (const common::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), b.message);
        }
    }
}

TEST(ManifestValues, TextsAndTheVersionAnEntryNeeds) {
    // Falsy values give "". Numbers are printed, and a float keeps its ".0". Strings come back
    // untrimmed.
    EXPECT_EQ(detail::text_of(nullptr), "");
    EXPECT_EQ(detail::text_of(0), "");
    EXPECT_EQ(detail::text_of(Json::object()), "");
    EXPECT_EQ(detail::text_of(2), "2");
    EXPECT_EQ(detail::text_of(2.0), "2.0");
    EXPECT_EQ(detail::text_of(" 1.8 "), " 1.8 ");

    struct Case {
        std::string need;
        bool too_new;
    };
    const Case cases[] = {
        {"1.7.5", false},    {"1.7.5.0", false},   {"1.7.4", false},     {"1.7.5rc1", false},
        {"1.7.6", true},     {"1.8.0rc1", true},   {"1.7.5.post1", true}, {"2", true},
        {"v1.8", true},      {"banana", false},    {"1.8 beta", false},  {"True", false},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::too_new(c.need), c.too_new) << c.need;
}

TEST(ManifestValues, InvalidUtf8BecomesOneReplacementPerMaximalSequence) {
    // R is the UTF-8 encoding of U+FFFD, the replacement character.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // A cut-off but valid prefix becomes one R: "\xE2\x82(" gives R then "(". Overlong forms,
    // surrogates and values past U+10FFFF are wrong from their first byte, so each byte gets its
    // own R: "\xED\xA0\x80" gives three.
    const Case cases[] = {
        {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xE2\x82", R},
        {"\xE2\x82(", R + "("},
        {"\xF0\x80\x80", R + R + R},
        {"\xED\xA0\x80", R + R + R},
        {"\xC0\xAF", R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},
        {"\xF0\x9F\x98", R},
        {"a\xFF" "b", "a" + R + "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::decode_utf8(c.in), c.out);
}

TEST_F(FeedTest, TheStateStartsIdleAndEveryChangeIsPushedWhole) {
    // The state starts with exactly these six keys; set_state merges the keys it is given into
    // this object.
    EXPECT_EQ(templatefeed::get_template_state(),
              Json::parse(R"({"status": "idle", "installed": 0, "updated": 0, "available": 0, "error": null,
                              "last_check": null})"));
    // Without a window the state still changes.
    detail::set_state(Json{{"available", 2}});
    EXPECT_EQ(templatefeed::get_template_state()["available"], 2);

    auto window = updatertest::make_window();
    quiet_init(&window);
    detail::set_state(Json{{"status", "done"}, {"last_check", 1765432100.25}, {"error", "Caf\xC3\xA9"}});
    // Exactly one script means nothing that happened before this set_state reached the window.
    ASSERT_EQ(window.scripts().size(), 1u);
    EXPECT_EQ(window.scripts()[0],
              "window.KalvoroTemplates && window.KalvoroTemplates.onState({\"status\": \"done\", \"installed\": 0, "
              "\"updated\": 0, \"available\": 2, \"error\": \"Caf\\u00e9\", \"last_check\": 1765432100.25})");

    // A copy: later changes do not reach it.
    Json copy = templatefeed::get_template_state();
    detail::set_state(Json{{"installed", 4}});
    EXPECT_EQ(copy["installed"], 0);

    // Both a key outside the six and an argument that is not an object raise TypeError.
    EXPECT_THROW(detail::set_state(Json{{"progress", 1}}), common::TypeError);
    EXPECT_THROW(detail::set_state(Json::array()), common::TypeError);

    // A window that is gone: the state stands.
    window.destroy();
    detail::set_state(Json{{"updated", 1}});
    EXPECT_EQ(templatefeed::get_template_state()["updated"], 1);
}

TEST_F(FeedTest, TheSwitchIsStoredByItsTruthValueAndKeepsTheOtherKeys) {
    // Saves an unrelated key first, so each round can check that set_enabled changes only the
    // templatefeed key.
    config::save_user_config(Json{{"dark_mode", true}});
    struct Case {
        Json on;
        bool enabled;
    };
    // The value is read by its truth: null, 0, 0.0, "" and [] are off, while any non-empty string
    // (even "no") or non-empty object is on.
    const Case cases[] = {{false, false}, {true, true}, {nullptr, false}, {0, false},         {0.0, false},
                          {"", false},    {"no", true}, {Json::array(), false}, {Json{{"a", 1}}, true}, {1, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(templatefeed::set_enabled(c.on), (Json{{"ok", true}, {"enabled", c.enabled}})) << c.on.dump();
        Json stored = Json::parse(testsupport::read_bytes(config::config_path()));
        EXPECT_EQ(stored["templatefeed"], c.enabled) << c.on.dump();
        EXPECT_EQ(stored["dark_mode"], true);
        // The key count stays at nine in every round, so storing the switch never adds or drops
        // other keys.
        EXPECT_EQ(stored.size(), 9u);
    }
    // Nothing started or stopped.
    EXPECT_EQ(templatefeed::get_template_state()["status"], "idle");
}

TEST_F(FeedTest, AStartWithTheSwitchOffRunsNothing) {
    templatefeed::set_enabled(false);
    auto window = updatertest::make_window();
    // With the switch off, an automatic run pushes nothing to the window and leaves only a log
    // line.
    Json s = auto_run(&window);
    EXPECT_EQ(s["status"], "idle");
    EXPECT_TRUE(window.scripts().empty());
    EXPECT_TRUE(log_.has("INFO templates: template sync is switched off"));

    // A stored value false in the truth sense counts as off; a missing key as on.
    for (const char* text : {R"({"templatefeed": 0})", R"({"templatefeed": ""})", R"({"templatefeed": []})"}) {
        // Writes the config file directly rather than through save_user_config, to test how a
        // stored value is read back.
        testsupport::write_bytes(config::config_path(), text);
        auto_run(&window);
        EXPECT_TRUE(window.scripts().empty()) << text;
    }
    // A config without the templatefeed key counts as on. The run starts, pushes checking, and
    // ends idle because the library cannot be reached.
    testsupport::write_bytes(config::config_path(), R"({"dark_mode": true})");
    EXPECT_EQ(auto_run(&window)["status"], "idle");
    EXPECT_EQ(feedtest::statuses(window), (std::vector<std::string>{"checking", "idle"}));
}

TEST_F(FeedTest, ALibraryOutOfReachEndsAManualRunInErrorAndAnAutomaticOneIdle) {
    auto window = updatertest::make_window();
    // An unreachable library ends an automatic run quietly: idle, no error, no last_check, and
    // only an INFO line in the log.
    Json s = auto_run(&window);
    EXPECT_EQ(s["status"], "idle");
    EXPECT_EQ(s["error"], nullptr);
    EXPECT_EQ(s["last_check"], nullptr);
    EXPECT_EQ(feedtest::statuses(window), (std::vector<std::string>{"checking", "idle"}));
    EXPECT_TRUE(log_.has("INFO templates: template check skipped: "));

    // The switch does not hold a manual run back.
    templatefeed::set_enabled(false);
    // manual_run still runs while the switch is off.
    s = manual_run();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], "Could not reach the template library.");
    EXPECT_EQ(feedtest::statuses(window), (std::vector<std::string>{"checking", "idle", "checking", "error"}));
    // The next run clears the error with its first push.
    manual_run();
    const std::vector<Json> states = feedtest::pushed(window);
    // Index size()-2 assumes the last run pushed two states, checking then error, so it selects
    // the checking push. That push already carries a null error.
    EXPECT_EQ(states[states.size() - 2]["status"], "checking");
    EXPECT_EQ(states[states.size() - 2]["error"], nullptr);

    // Neither wrote the catalog nor the end time.
    EXPECT_FALSE(fs::exists(detail::catalog_path()));
    EXPECT_EQ(config::load_user_config()["templates_last_check"], nullptr);
}

TEST_F(FeedTest, TheCatalogReadsAsAnObjectOrEmpty) {
    // With no catalog file, read_catalog returns an empty object and does not throw.
    EXPECT_EQ(detail::read_catalog(), Json::object());
    const fs::path path = detail::catalog_path();
    EXPECT_EQ(path, config::downloaded_templates_dir() / "catalog.json");
    // Any JSON that is not an object reads as empty, and so do broken JSON, invalid UTF-8 inside a
    // key and a leading byte-order mark.
    for (const std::string text : {"[1, 2]", "\"text\"", "null", "{broken", "{\"a\xff\": 1}", "\xEF\xBB\xBF{}"}) {
        testsupport::write_bytes(path, text);
        EXPECT_EQ(detail::read_catalog(), Json::object()) << text;
    }
    testsupport::write_bytes(path, R"({"z.kvsft": {"sha256": "ab"}, "a.kvsft": 7})");
    // The dump keeps "z.kvsft" before "a.kvsft", so key order from the file is kept rather than
    // sorted. A value that is not an object, like 7, survives reading.
    EXPECT_EQ(detail::read_catalog().dump(), R"({"z.kvsft":{"sha256":"ab"},"a.kvsft":7})");
}

TEST_F(FeedTest, TheCatalogIsWrittenIndentedAsAsciiInOneReplace) {
    Json cat = Json::object();
    // An empty catalog is written as bare "{}", with no newline.
    detail::write_catalog(cat);
    EXPECT_EQ(testsupport::read_bytes(detail::catalog_path()), "{}");

    cat["Caf\xC3\xA9.kvsft"] = Json{{"id", "t\xF0\x9F\x98\x80"}, {"version", 2.5}, {"sha256", "ab"}};
    cat["b.kvsft"] = Json{{"id", nullptr}, {"version", Json::array()}, {"sha256", "cd"}};
    detail::write_catalog(cat);
    EXPECT_EQ(testsupport::read_bytes(detail::catalog_path()),
              "{\n"
              "  \"Caf\\u00e9.kvsft\": {\n"
              "    \"id\": \"t\\ud83d\\ude00\",\n"
              "    \"version\": 2.5,\n"
              "    \"sha256\": \"ab\"\n"
              "  },\n"
              "  \"b.kvsft\": {\n"
              "    \"id\": null,\n"
              "    \"version\": [],\n"
              "    \"sha256\": \"cd\"\n"
              "  }\n"
              "}");
    // The escaped, indented text reads back equal to the object that was written.
    EXPECT_EQ(detail::read_catalog(), cat);

    // Not an object: refused before anything is written.
    EXPECT_THROW(detail::write_catalog(Json::array()), common::TypeError);
    EXPECT_EQ(detail::read_catalog(), cat);
    // Only the catalog is left in the folder.
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"catalog.json"}));
}

TEST_F(FeedTest, ACatalogThatCannotBeWrittenIsLogged) {
    // A folder where the catalog belongs: the replace fails, whoever runs the test.
    fs::create_directories(detail::catalog_path() / "inside");
    // When the replace fails, write_catalog logs a WARNING instead of throwing, and the directory
    // at the catalog path is left in place.
    detail::write_catalog(Json{{"a.kvsft", Json{{"sha256", "ab"}}}});
    EXPECT_TRUE(log_.has("WARNING templates: could not write the template catalog: "));
    EXPECT_TRUE(fs::is_directory(detail::catalog_path() / "inside"));
    // No temporary file is left behind.
    EXPECT_EQ(folder_names(), (std::vector<std::string>{"catalog.json"}));
}
