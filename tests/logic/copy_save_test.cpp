// The plain Save of a copy the program kept beside a class file, through the real driver: the Save
// box proposes the class file only where no class stands there, else a free name beside it, and a
// class saved there since keeps its bytes.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/logic/driver.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::Driver;
using logictest::NEW_CLASS;
using logictest::OLD_CLASS;

namespace {

const std::string CLASS_FILE = "Kinder A.kvsf", COPY = "Kinder A (before a save cut short).kvsf";

bool holds(const fs::path& file, const std::string& text) {
    try {
        return docstore::read_document(file) == text;
    } catch (...) {
        return false;
    }
}

struct Case {
    const char* what;
    std::optional<std::string> at_class_file;  // its bytes; none: no file there
    std::vector<std::string> taken;            // names beside it that files already have
    std::string proposed;                      // the name the Save box proposes
};

// In a home and folder of its own: the copy (the old class) beside the class file as `c` has it;
// the copy opened, its plain Save proposing `c.proposed`, and saved there as proposed. Every file
// but the one proposed keeps its bytes, and the one proposed holds the copy's class.
void save_the_copy(const Case& c) {
    SCOPED_TRACE(c.what);
    const testsupport::SandboxHome home;
    const fs::path docs = home.root() / "docs";
    fs::create_directories(docs);
    docstore::write_document(docs / COPY, OLD_CLASS, docstore::SECTION, nullptr);
    if (c.at_class_file) testsupport::write_bytes(docs / CLASS_FILE, *c.at_class_file);
    for (const std::string& name : c.taken) testsupport::write_bytes(docs / name, "taken by " + name);
    std::vector<std::pair<fs::path, std::string>> kept;
    for (const auto& e : fs::directory_iterator(docs)) {
        if (e.path().filename() != c.proposed) kept.emplace_back(e.path(), testsupport::read_bytes(e.path()));
    }
    const fs::path proposed = docs / c.proposed;

    Driver d({});
    ASSERT_EQ(d.started["started"], true);
    // Opened through a name not in its normal form: the box still proposes the whole, normal name.
    const fs::path copy = docs / "." / COPY;
    const Json opened = d.request("load_data_from_path", {copy.string()})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 300);
    // The page's plain Save of the copy, twice: the box cancelled, then answered with what it proposed.
    d.request("driver.save_answer", Json::array({nullptr}));
    EXPECT_TRUE(d.request("save_data_to_path", {OLD_CLASS, copy.string()})["value"].is_null());
    Json proposals = Json::array();
    const Json state = d.request("driver.state")["value"];
    for (const Json& dlg : state["dialogs"]) {
        if (dlg["kind"] == "save") proposals.push_back(dlg["text"]);
    }
    EXPECT_EQ(proposals, Json::array({proposed.string()}));
    ASSERT_EQ(proposals.size(), 1u);
    d.request("driver.save_answer", proposals);
    const Json saved = d.request("save_data_to_path", {OLD_CLASS, copy.string()})["value"];
    EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 300);
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);

    EXPECT_TRUE(holds(proposed, OLD_CLASS)) << proposed << " does not hold the copy's class";
    for (const auto& [path, bytes] : kept) {
        EXPECT_EQ(testsupport::read_bytes(path), bytes) << path << " was written";
    }
}

}  // namespace

// A class saved at the class file's name since the copy was kept is never proposed, in any form
// that opens, so a Yes in "Replace file?" cannot put the older class over it.
TEST(CopySave, ANewerClassAtTheClassFilesNameIsNeverProposed) {
    const Case cases[] = {
        {"a newer class", docstore::encrypt_document(NEW_CLASS), {}, "Kinder A (2).kvsf"},
        {"a newer class, (2) taken", docstore::encrypt_document(NEW_CLASS), {"Kinder A (2).kvsf"},
         "Kinder A (3).kvsf"},
        {"a newer class in the plain form, (2) and (3) taken", NEW_CLASS,
         {"Kinder A (2).kvsf", "Kinder A (3).kvsf"}, "Kinder A (4).kvsf"},
        {"a template", docstore::encrypt_document(R"({"name": "Forms"})", docstore::TEMPLATE), {},
         "Kinder A (2).kvsf"},
    };
    for (const Case& c : cases) save_the_copy(c);
}

// Where no class stands at the class file's name, the copy's way back is that name, whole.
TEST(CopySave, WhereNoClassStandsAtTheClassFilesNameItIsProposed) {
    const std::string whole = docstore::encrypt_document(NEW_CLASS);
    const Case cases[] = {
        {"no file", std::nullopt, {}, CLASS_FILE},
        {"an empty file", "", {"Kinder A (2).kvsf"}, CLASS_FILE},
        {"a file that is not a class", "not a class", {}, CLASS_FILE},
        {"a torn class", whole.substr(0, whole.size() / 2), {}, CLASS_FILE},
    };
    for (const Case& c : cases) save_the_copy(c);
}
