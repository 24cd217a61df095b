// The ways on that the sentences about cut saves give, followed to their end through the bridge
// driver as the page sends its requests: the copies named are told apart, the copy the teacher
// opens ends in her class file, and a copy in the program's own folder is never saved there nor
// remembered.
#include <algorithm>
#include <chrono>
#include <set>

#include "config/config.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/platform/writes.hpp"

using namespace logictest;

namespace {

// A class that says which it is: its section, its teacher and `pupils` pupils.
std::string class_text(const std::string& section, const std::string& teacher, int pupils) {
    Json doc = {{"school", {{"teacher", teacher}}}, {"section", {{"name", section}}}, {"pupils", Json::array()}};
    for (int i = 0; i < pupils; ++i) doc["pupils"].push_back({{"firstName", section + " " + std::to_string(i)}});
    return common::dump_json(doc);
}

const std::string CLASS_A = class_text("Kinder A", "Ana Cruz", 3), CLASS_B = class_text("Kinder B", "Ben Reyes", 2);
const std::string HOLDS_A = "section \"Kinder A\", teacher \"Ana Cruz\", 3 pupils";
const std::string HOLDS_B = "section \"Kinder B\", teacher \"Ben Reyes\", 2 pupils";

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How a sentence names `copy`: the part from its quoted path to the closing parenthesis; "" when
// it is not named.
std::string naming_of(const std::string& sentence, const fs::path& copy) {
    const std::size_t at = sentence.find("\"" + copy.string() + "\" (");
    if (at == std::string::npos) return {};
    return sentence.substr(at, sentence.find(')', at) + 1 - at);
}

// The copy a sentence names as holding `holds`, as the teacher picks it.
fs::path copy_holding(const std::string& sentence, const std::string& holds) {
    const std::size_t at = sentence.find("; " + holds + ")");
    if (at == std::string::npos) return {};
    const std::size_t open = sentence.rfind(" (from a save on ", at);
    const std::size_t quote = sentence.rfind('"', open - 1);
    return sentence.substr(sentence.rfind('"', quote - 1) + 1, quote - sentence.rfind('"', quote - 1) - 1);
}

// The save dialogs the driver's window was asked, with the name each proposed.
std::vector<std::string> proposed(Driver& d) {
    std::vector<std::string> out;
    const Json state = d.request("driver.state");
    for (const Json& dlg : state["value"]["dialogs"]) {
        if (dlg["kind"] == "save") out.push_back(dlg["text"].get<std::string>());
    }
    return out;
}

// No path of the recent list, nor the one last opened, is in the program's own folder.
void expect_no_copy_remembered(const Json& reply) {
    const std::string kept = fs::weakly_canonical(config::kept_dir()).string() + "/";
    for (const Json& r : reply["recent"]) {
        EXPECT_FALSE(r["path"].get<std::string>().starts_with(kept)) << "the recent list shows the copy " << r.dump();
    }
    const Json& last = reply["config"]["last_opened"];
    EXPECT_FALSE(last.is_string() && last.get<std::string>().starts_with(kept)) << "the copy is to be reopened";
}

class WaysOn : public ::testing::Test {
protected:
    testsupport::SandboxHome home_;
    testsupport::TempDir dir_;
    testsupport::EnvOverride tz_{"TZ", "Asia/Manila"};
};

// As an ordinary user (`nobody` for the super-user, whose saves on a stick need no copy), with
// folders of that user's own.
class WaysOnAsAnOrdinaryUser : public WaysOn {
protected:
    void SetUp() override {
        if (::geteuid() != 0) return;
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv to start the driver as nobody";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        for (const char* name : {"home", "local", "xdg"}) {
            fs::create_directory(dir_ / name);
            ASSERT_EQ(::chown((dir_ / name).c_str(), NOBODY, NOBODY), 0);
        }
        runner_ = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    static constexpr uid_t NOBODY = 65534;
    std::vector<std::string> runner_;
    testsupport::EnvOverride home_dir_{"HOME", (dir_ / "home").string()};
    testsupport::EnvOverride local_{"LOCALAPPDATA", (dir_ / "local").string()};
    testsupport::EnvOverride xdg_{"XDG_CONFIG_HOME", (dir_ / "xdg").string()};
};

}  // namespace

// Two sticks with one file system used in turn at one place, each with its own class, each save cut
// once the file was emptied: the open names both copies once, newest first, each with when its save
// was and the class it holds. The teacher opens the copy of this stick's class, saves it, and is asked
// where with the class file's whole name: the class file holds that class, and neither the recent
// list nor the file to reopen is ever the copy.
TEST_F(WaysOnAsAnOrdinaryUser, CopiesOfTwoSticksAreToldApartAndTheOneOfThisClassEndsInItsFile) {
    const fs::path at = dir_ / "stick", file = at / "Class.kvsf", own = config::kept_dir();
    writes::LoopDisk first(writes::LoopDisk::Kind::ExfatFuse, fs::path(), at);
    if (!first.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << first.why;
    testsupport::write_bytes(file, docstore::encrypt_document(CLASS_A));
    ASSERT_TRUE(first.take_out()) << first.why;
    ::sync();
    writes::LoopDisk second(writes::LoopDisk::Kind::ExfatFuse, first.image, at);
    if (!second.mounted) GTEST_SKIP() << "no second stick: " << second.why;
    // The same file written over in place: the second stick's class.
    testsupport::write_bytes(file, docstore::encrypt_document(CLASS_B));
    struct Cut {
        std::int64_t from, to;
        std::vector<fs::path> copies;
    };
    auto cut = [&](Cut& c) {
        const std::vector<fs::path> before = testsupport::kept_copies(own);
        c.from = now_seconds();
        save_cut_short(file, {}, "file emptied", runner_);
        c.to = now_seconds();
        for (const fs::path& p : testsupport::kept_copies(own)) {
            if (std::find(before.begin(), before.end(), p) == before.end()) c.copies.push_back(p);
        }
        ASSERT_EQ(c.copies.size(), 1u) << "the save was not in place, or its copy is not in the program's folder";
    };
    Cut of_b, of_a;
    ASSERT_NO_FATAL_FAILURE(cut(of_b));
    ASSERT_TRUE(second.take_out()) << second.why;
    ASSERT_TRUE(first.put_in()) << first.why;
    ASSERT_NO_FATAL_FAILURE(cut(of_a));

    Driver d({}, runner_);
    ASSERT_EQ(d.started["started"], true);
    const Json refused = d.request("load_data_from_path", {file.string()})["value"];
    ASSERT_EQ(refused["status"], "error") << refused.dump();
    const std::string said = refused["message"].get<std::string>();
    ASSERT_TRUE(said.starts_with("A save of \"Class.kvsf\" was cut short, and this program cannot tell which of 2 "
                                 "copies"))
        << "the case is not made: " << said;
    // Each copy once, newest first, with a time its save may have had.
    auto named_with = [&](const Cut& c, const std::string& holds) {
        const std::string naming = naming_of(said, c.copies[0]);
        std::set<std::string> times;
        for (std::int64_t s = c.from; s <= c.to; ++s) times.insert(date_text(s));
        for (const std::string& t : times) {
            if (naming == "\"" + c.copies[0].string() + "\" (from a save on " + t + "; " + holds + ")") return true;
        }
        ADD_FAILURE() << "named as " << naming << ", its save between " << *times.begin() << " and " << *times.rbegin();
        return false;
    };
    EXPECT_TRUE(named_with(of_a, HOLDS_A));
    EXPECT_TRUE(named_with(of_b, HOLDS_B));
    EXPECT_LT(said.find(of_a.copies[0].string()), said.find(of_b.copies[0].string())) << said;
    for (const Cut* c : {&of_a, &of_b}) {
        EXPECT_EQ(said.find(c->copies[0].string()), said.rfind(c->copies[0].string())) << "named twice: " << said;
    }
    EXPECT_TRUE(said.ends_with(way_on("one of them", file))) << said;

    // Followed as written: this stick's class is the one to open.
    const fs::path chosen = copy_holding(said, HOLDS_A);
    ASSERT_EQ(chosen, of_a.copies[0]);
    d.request("driver.open_answer", Json::array({Json::array({chosen.string()})}));
    const Json opened = d.request("open_file_dialog")["value"];
    ASSERT_EQ(opened.value("status", ""), "success") << opened.dump().substr(0, 400);
    EXPECT_TRUE(opened["content"] == CLASS_A);
    expect_no_copy_remembered(opened);
    // The page's Save of the file it has open asks where, proposing the class file.
    d.request("driver.save_answer", {whole_name_in(said)});
    const Json saved = d.request("save_data_to_path", {opened["content"], opened["filepath"]})["value"];
    ASSERT_EQ(saved.value("status", ""), "success") << saved.dump().substr(0, 400);
    EXPECT_EQ(proposed(d), std::vector<std::string>{file.string()});
    EXPECT_EQ(saved["filepath"], file.string()) << "the way on ended elsewhere";
    EXPECT_EQ(docstore::read_document(file), CLASS_A);
    EXPECT_EQ(saved["recent"].size(), 1u);
    EXPECT_EQ(saved["recent"][0]["path"], file.string());
    EXPECT_EQ(saved["config"]["last_opened"], file.string());
    EXPECT_EQ(docstore::read_document(chosen), CLASS_A) << "the copy was written";
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// A copy in the program's folder whose record is gone: its save proposes the copy's own name in her
// home folder, refuses that folder again, and then saves where she chose; the copy is never written
// and never remembered.
TEST_F(WaysOn, ACopyInTheProgramsFolderIsSavedOnlyWhereSheChooses) {
    const fs::path own = config::kept_dir(), copy = own / "Kinder C.kvsf.~abcdefghijklmnop.bak";
    fs::create_directories(own);
    docstore::write_document(copy, CLASS_A, docstore::SECTION, platform::KeptFolder::none());
    const std::string copy_bytes = testsupport::read_bytes(copy);
    const fs::path home_name = fs::path(std::getenv("HOME")) / "Kinder C.kvsf";
    Driver d({});
    ASSERT_EQ(d.started["started"], true);
    const Json opened = d.request("load_data_from_path", {copy.string()})["value"];
    ASSERT_EQ(opened.value("status", ""), "success") << opened.dump().substr(0, 400);
    EXPECT_EQ(opened["recent"], Json::array());
    EXPECT_EQ(opened["config"]["last_opened"], nullptr);
    struct Row {
        const char* what;
        Json answer;       // the save dialog's answer
        Json status;       // the save's; null for none
        std::string path;  // what the window then has
    };
    const Row rows[] = {
        {"cancelled", nullptr, nullptr, copy.string()},
        {"into the program's folder again", (own / "Kinder C.kvsf").string(), "error", copy.string()},
        {"the name proposed", home_name.string(), "success", home_name.string()},
    };
    std::string current = copy.string();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        d.request("driver.save_answer", Json::array({r.answer}));
        const Json saved = d.request("save_data_to_path", {CLASS_B, current})["value"];
        if (r.status.is_null()) {
            EXPECT_TRUE(saved.is_null()) << saved.dump();
        } else {
            ASSERT_TRUE(saved.is_object()) << saved.dump();
            EXPECT_EQ(saved["status"], r.status) << saved.dump();
        }
        if (r.status == "error") {
            EXPECT_EQ(saved["message"], "The file could not be saved there because that folder holds this program's "
                                        "own copies of files. Choose another folder.");
        }
        if (r.status == "success") {
            EXPECT_EQ(saved["filepath"], r.path);
            expect_no_copy_remembered(saved);
            current = saved["filepath"];
        }
        EXPECT_EQ(proposed(d), std::vector<std::string>(&r - rows + 1, home_name.string())) << saved.dump();
        EXPECT_EQ(testsupport::read_bytes(copy), copy_bytes) << "the copy was written";
    }
    EXPECT_EQ(docstore::read_document(home_name), CLASS_B);
    EXPECT_EQ(d.request("list_recent")["value"][0]["path"], home_name.string());
    // Nothing of hers went into the program's folder.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(own)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{copy.filename().string()});
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}

// Two saves of two classes under one name, each cut short once the file was emptied and the file then
// made anew: an empty file there names both copies in one sentence, newest first with what each holds,
// and the copy of the class she wants, opened and saved as the whole name given, fills the file.
TEST_F(WaysOn, CopiesBesideAnEmptyFileAreNamedInOneSentenceAndLeadToTheFile) {
    const fs::path file = dir_ / "Kinder.kvsf", other = dir_ / "Kinder (second name).kvsf";
    std::vector<fs::path> copies;
    for (const std::string* text : {&CLASS_B, &CLASS_A}) {
        docstore::write_document(file, *text, docstore::SECTION, platform::KeptFolder::none());
        // A second name keeps the save in place, its copy beside the file.
        save_cut_short(file, other, "file emptied", {});
        for (const fs::path& c : testsupport::kept_copies(dir_.path())) {
            if (std::find(copies.begin(), copies.end(), c) == copies.end()) copies.push_back(c);
        }
        fs::remove(file);
        fs::remove(other);
    }
    ASSERT_EQ(copies.size(), 2u) << "the saves left no copies beside the file";
    testsupport::write_bytes(file, "");
    Driver d({});
    ASSERT_EQ(d.started["started"], true);
    const Json refused = d.request("load_data_from_path", {file.string()})["value"];
    ASSERT_EQ(refused.value("status", ""), "error") << refused.dump();
    const std::string said = refused["message"].get<std::string>();
    EXPECT_EQ(said, "That file is empty. Copies that earlier saves of this file may have left are at " +
                        copy_named(copies[1], HOLDS_A) + " and " + copy_named(copies[0], HOLDS_B) +
                        "; open them to see which holds your work." + way_on("one of them", file));

    const fs::path chosen = copy_holding(said, HOLDS_B);
    ASSERT_EQ(chosen, copies[0]);
    d.request("driver.open_answer", Json::array({Json::array({chosen.string()})}));
    const Json opened = d.request("open_file_dialog")["value"];
    ASSERT_EQ(opened.value("status", ""), "success") << opened.dump().substr(0, 400);
    d.request("driver.save_answer", {whole_name_in(said)});
    const Json saved = d.request("save_file_as_dialog", Json::array({opened["content"]}))["value"];
    ASSERT_EQ(saved.value("status", ""), "success") << saved.dump().substr(0, 400);
    EXPECT_EQ(saved["filepath"], file.string());
    EXPECT_EQ(docstore::read_document(file), CLASS_B);
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
}
