#pragma once
// Section saves cut short through the bridge driver, and what it then tells.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "tests/logic/driver.hpp"
#include "tests/support/support.hpp"

namespace logictest {

namespace fs = std::filesystem;
using common::Json;

// A section of some size, so that half of it is a torn file.
inline std::string class_of(const char* who) {
    std::string text = R"({"pupils": [)";
    for (int i = 0; i < 2000; ++i) {
        text += (i ? "," : "") + std::string(R"({"firstName": ")") + who + " " + std::to_string(i) + "\"}";
    }
    return text + "]}";
}

inline const std::string OLD_CLASS = class_of("Old"), NEW_CLASS = class_of("New");

// A section with a second name `other` (none where it is empty), its save of NEW_CLASS cut short at
// `step` by the driver started with `runner`. The lock file the killed driver left names this
// computer, and its kernel lock went with it: the next open takes it over.
inline void save_cut_short(const fs::path& file, const fs::path& other, const char* step,
                    const std::vector<std::string>& runner) {
    if (!other.empty()) fs::create_hard_link(file, other);
    const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", step);
    Driver d({}, runner);
    ASSERT_EQ(d.started["started"], true);
    d.send("save_data_to_path", {NEW_CLASS, file.string()});
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(2)), -1);
    ASSERT_EQ(d.ended_by, SIGKILL) << "the save was not cut short at " << step;
}

// What the box that tells of a put-back, and of a save that did not finish, says of `name`: its
// title, then its sentence.
// `opened` the name it was decided through, where that is not the name the save went through.
inline std::string put_back_told(const std::string& name, const std::string& opened = "") {
    return "File Put Back\nThe last save of \"" + name +
           "\" was cut short, so the file as it was before that save has been put back" +
           (opened.empty() ? "" : " through the name \"" + opened + "\"") + ". The changes made in that save are not in it.";
}
inline std::string unfinished_told(const std::string& name, const std::string& opened = "") {
    return "Last Save Not Finished\nThe last save of \"" + name + "\" did not finish; the file" +
           (opened.empty() ? "" : ", opened as \"" + opened + "\",") + " is as it was before that save.";
}

// The message boxes the headless window showed (those that warn too), those that only inform among
// them.
inline Json told_in(Driver& d) {
    Json told = Json::array();
    const Json state = d.request("driver.state")["value"];
    for (const Json& dlg : state["dialogs"]) {
        if (dlg["kind"] == "message" || dlg["kind"] == "info" || dlg["kind"] == "warning") told.push_back(dlg["text"]);
    }
    return told;
}

// A home of its own (HOME, LOCALAPPDATA, XDG_CONFIG_HOME): a driver started in it is another
// account's program as far as the program's own folders go. Its drivers start through `runner`
// (another account, a limit) unless a start names one.
struct Home {
    explicit Home(const fs::path& at) : root(at) {
        for (const char* name : {"home", "local", "xdg"}) fs::create_directories(at / name);
    }
    std::unique_ptr<Driver> start(const std::vector<std::string>& args = {}, const std::vector<std::string>& with = {}) const {
        const testsupport::EnvOverride home("HOME", (root / "home").string()),
            local("LOCALAPPDATA", (root / "local").string()), xdg("XDG_CONFIG_HOME", (root / "xdg").string());
        return std::make_unique<Driver>(args, with.empty() ? runner : with);
    }
    // A save of `text` through `file` by a driver of this home, killed at `step`.
    void save_killed_at(const fs::path& file, const std::string& text, const char* step) const {
        const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", step);
        const auto d = start();
        ASSERT_EQ(d->started["started"], true);
        d->send("save_data_to_path", {text, file.string()});
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(2)), -1);
        ASSERT_EQ(d->ended_by, SIGKILL) << "the save was not cut short at " << step;
    }
    // The reply to one page call and the boxes that told something; `then` runs before the driver
    // is ended as the page's Exit ends it.
    struct Answer {
        Json reply;
        Json told = Json::array();
    };
    Answer call(const std::string& method, const Json& args, const std::function<void(Driver&)>& then = {}) const {
        const auto d = start();
        Answer a;
        a.reply = d->request(method, args)["value"];
        a.told = told_in(*d);
        if (then) then(*d);
        d->close_input();
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
        return a;
    }
    Answer open(const fs::path& file, const std::function<void(Driver&)>& then = {}) const {
        return call("load_data_from_path", {file.string()}, then);
    }
    // A Save As onto `file`, with no open before it.
    Answer save(const fs::path& file, const std::string& text) const {
        return call("save_data_to_path", {text, file.string()});
    }
    fs::path root;
    std::vector<std::string> runner;
};

// The way on from the copy given beside a file (its old class), as the sentence of a file written
// since by another program ends: the copy's Save proposes the class file's whole name, which asks to
// replace the file that stands there (`replacing`), if one does.
enum class Replacing { No, Yes };
inline std::string way_on(const fs::path& copy, const std::string& holds, Replacing replacing = Replacing::No) {
    return "The file as it was before that save is now at \"" + copy.string() + "\" (" + holds +
           "). To go on from that copy, open it, " +
           (replacing == Replacing::Yes ? "choose Save, then Yes to replace the file." : "then choose Save.");
}

// What the test classes hold, as a sentence names it.
inline const std::string OLD_HOLDS = "section without a name, teacher not named, 2000 pupils";

// What the open of an empty or torn file `name` says of the copy of its class beside it, at every open until it goes.
inline std::string pointer_to(const fs::path& copy, const std::string& name, const std::string& holds = OLD_HOLDS) {
    return "The file as it was before a save of \"" + name + "\" was cut short is at \"" + copy.string() + "\" (" + holds +
           "). To go on from that copy, open it, choose Save, then Yes to replace the file.";
}
// `heard` without that pointer: what else it tells.
inline std::string besides_pointer(std::string heard, const fs::path& copy, const std::string& name) {
    const std::string pointer = pointer_to(copy, name);
    if (const std::size_t at = heard.find(pointer); at != std::string::npos) heard.erase(at, pointer.size());
    return heard;
}
}  // namespace logictest
