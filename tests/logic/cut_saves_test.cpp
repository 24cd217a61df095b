// Saves of a section cut by killing the real driver at each step, opened again by the driver as
// the page opens them: what the next open tells is true, nothing is lost, and no cut speaks over
// newer work, also where two accounts' homes share one file.
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/logic/driver.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::Driver;
using logictest::NEW_CLASS;
using logictest::OLD_CLASS;
using logictest::put_back_told;
using logictest::unfinished_told;

namespace {


std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

using Home = logictest::Home;

class CutSaves : public ::testing::Test {
protected:
    testsupport::TempDir dir_;
    Home home_{dir_ / "first home"};
    fs::path docs_ = dir_ / "docs";
    // A class with a second name, so that every save of it goes in place.
    fs::path shared_class() {
        fs::create_directories(docs_);
        const fs::path file = docs_ / "Kinder A.kvsf";
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
        fs::create_hard_link(file, docs_ / "Kinder A (second name).kvsf");
        return file;
    }
};

bool holds(const fs::path& file, const std::string& text) {
    try {
        return docstore::read_document(file) == text;
    } catch (...) {
        return false;
    }
}

}  // namespace

TEST_F(CutSaves, ASaveCutAtEveryStepIsToldTrueAtTheNextOpen) {
    struct Step {
        const char* name;
        std::string (*told)(const std::string&, const std::string&);  // what the next open says, if anything
        bool saved;                               // the new class was whole when the program ended
    };
    const Step steps[] = {
        {"journal written", unfinished_told, false}, {"journal synced", unfinished_told, false},
        {"file emptied", put_back_told, false}, {"file half written", put_back_told, false},
        {"file written", nullptr, true},        {"journal removed", nullptr, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string("killed at ") + s.name);
        const fs::path file = shared_class();
        home_.save_killed_at(file, NEW_CLASS, s.name);
        const Home::Answer o = home_.open(file);
        ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
        EXPECT_TRUE(o.reply["content"] == (s.saved ? NEW_CLASS : OLD_CLASS)) << "neither the old nor the new class";
        EXPECT_EQ(o.told, s.told ? Json::array({s.told("Kinder A.kvsf", "")}) : Json::array());
        EXPECT_EQ(testsupport::read_bytes(docs_ / "Kinder A (second name).kvsf"), testsupport::read_bytes(file));
        // Told once; nothing of the cut, nor of either program's lock, is left beside the file.
        EXPECT_EQ(home_.open(file).told, Json::array());
        EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Kinder A.kvsf", "Kinder A (second name).kvsf"}));
        fs::remove_all(docs_);
    }
}

// The open that puts the class back is cut too, at each of its steps: the open after it finishes
// the put-back and tells what is true then.
TEST_F(CutSaves, APutBackCutAtEveryStepIsFinishedByTheNextOpen) {
    const std::pair<const char*, std::string (*)(const std::string&, const std::string&)> steps[] = {
        {"rollback begun", put_back_told},
        {"old bytes written back", put_back_told},
        {"file put back", unfinished_told},
    };
    for (const auto& [step, told] : steps) {
        SCOPED_TRACE(std::string("the put-back killed at ") + step);
        const fs::path file = shared_class();
        // Longer than the old class by far: a put-back cut before the length is cut leaves a tail.
        home_.save_killed_at(file, NEW_CLASS + std::string(2 * NEW_CLASS.size(), ' '), "file half written");
        {
            const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", step);
            const auto d = home_.start();
            d->send("load_data_from_path", {file.string()});
            EXPECT_EQ(d->wait_exit(std::chrono::minutes(2)), -1);
            ASSERT_EQ(d->ended_by, SIGKILL) << "the open was not cut short there";
        }
        const Home::Answer o = home_.open(file);
        ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
        EXPECT_TRUE(o.reply["content"] == OLD_CLASS);
        EXPECT_EQ(o.told, Json::array({told("Kinder A.kvsf", "")}));
        EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Kinder A.kvsf", "Kinder A (second name).kvsf"}));
        fs::remove_all(docs_);
    }
}

// One class file shared by two homes, each cutting a save in turn: every open puts back the class
// as it was before the save that was cut, never an older one, and nothing of a cut speaks after a
// later save.
TEST_F(CutSaves, TwoHomesCuttingOneSharedFileInTurnNeverSpeakOverNewerWork) {
    const Home second(dir_ / "second home");
    const fs::path file = shared_class();
    const std::string newer = logictest::class_of("Newer");
    home_.save_killed_at(file, NEW_CLASS, "file half written");
    // The second home opens the file: the first home's cut is put back and told there.
    Home::Answer o = second.open(file, [&](Driver& d) {
        const Json saved = d.request("save_data_to_path", {newer, file.string()})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
    });
    EXPECT_EQ(o.told, Json::array({put_back_told("Kinder A.kvsf")}));
    ASSERT_TRUE(holds(file, newer));
    second.save_killed_at(file, logictest::class_of("Newest"), "file emptied");
    // The first home opens next: the class put back is the newer one, saved whole before that cut.
    o = home_.open(file);
    ASSERT_EQ(o.reply["status"], "success");
    EXPECT_TRUE(o.reply["content"] == newer) << "an older class was put back";
    EXPECT_EQ(o.told, Json::array({put_back_told("Kinder A.kvsf")}));
    // Nothing is left to speak in the second home.
    o = second.open(file);
    EXPECT_TRUE(o.reply["content"] == newer);
    EXPECT_EQ(o.told, Json::array());
}

// A Save As over the file, with no open between: the save decides the cut before it writes, puts the
// class back, and writes nothing over a class it did not know was there; its refusal says so.
TEST_F(CutSaves, ASaveAsOverATornClassPutsItBackAndWritesNothingOverIt) {
    const fs::path file = shared_class();
    for (const char* cut : {"file emptied", "file half written"}) {
        SCOPED_TRACE(cut);
        home_.save_killed_at(file, NEW_CLASS, cut);
        const Home::Answer s = home_.save(file, logictest::class_of("Later"));
        EXPECT_EQ(s.reply["status"], "error");
        EXPECT_EQ(s.reply["message"], "The last save of \"Kinder A.kvsf\" was cut short, so the file as it was before "
                                      "that save has been put back. Your changes were not saved over it: open \"Kinder "
                                      "A.kvsf\" to see it, or choose Save As and save them under another name.");
        const Home::Answer o = home_.open(file);
        ASSERT_EQ(o.reply["status"], "success");
        EXPECT_TRUE(o.reply["content"] == OLD_CLASS);
        EXPECT_EQ(o.told, Json::array()) << "told twice";
    }
}

// A file another program wrote after the cut keeps its bytes; the class as it was before the cut
// save is given beside it, named in the refusal with the way on, and the way on ends in the class
// file: the copy opened, never remembered as a recent file, and its first save asks where,
// proposing the class file.
TEST_F(CutSaves, AFileWrittenSinceByAnotherProgramKeepsItsBytesAndTheWayOnEndsInTheClassFile) {
    const fs::path file = shared_class();
    home_.save_killed_at(file, NEW_CLASS, "file half written");
    {
        std::ofstream more(file, std::ios::binary | std::ios::app);
        more << std::string(100, 'x');
    }
    const std::string spoiled = testsupport::read_bytes(file);
    const fs::path copy = docs_ / "Kinder A (before a save cut short).kvsf";
    const Home::Answer o = home_.open(file, [&](Driver& d) {
        const Json opened = d.request("load_data_from_path", {copy.string()})["value"];
        ASSERT_EQ(opened["status"], "success");
        EXPECT_TRUE(opened["content"] == OLD_CLASS);
        EXPECT_EQ(opened["recent"].dump().find("before a save cut short"), std::string::npos) << opened["recent"].dump();
        // The page's plain Save of the copy: the Save box proposes the class file.
        d.request("driver.save_answer", {file.string()});
        const Json saved = d.request("save_data_to_path", {OLD_CLASS, copy.string()})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 300);
        EXPECT_EQ(saved["config"]["recent_files"], Json::array({file.string()}));
        const Json state = d.request("driver.state")["value"];
        Json proposed = Json::array();
        for (const Json& dlg : state["dialogs"]) {
            if (dlg["kind"] == "save") proposed.push_back(dlg["text"]);
        }
        EXPECT_EQ(proposed, Json::array({file.string()})) << "the Save box proposed another name";
    });
    EXPECT_EQ(o.reply["status"], "error");
    const std::string said = o.reply["message"].get<std::string>();
    EXPECT_NE(said.find("the file has been written since, so it is left as it is. " +
                        logictest::way_on(copy, logictest::OLD_HOLDS, logictest::Replacing::Yes)),
              std::string::npos)
        << said;
    EXPECT_TRUE(holds(file, OLD_CLASS)) << "the way on did not end in the class file";
    EXPECT_TRUE(holds(copy, OLD_CLASS));
    EXPECT_NE(spoiled, testsupport::read_bytes(file));
}

// A folder that takes no new file takes no journal and no lock file: the save is refused with why
// and the way on, and nothing is written, in either of two instances.
TEST_F(CutSaves, AFolderThatTakesNoNewFileRefusesTheSaveAndWritesNothing) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs the super-user to act as nobody";
    fs::create_directories(docs_);
    ::chmod(dir_.path().c_str(), 0755);
    for (const char* name : {"home", "local", "xdg"}) ::chown((home_.root / name).c_str(), 65534, 65534);
    ::chmod(home_.root.c_str(), 0755);
    const fs::path file = docs_ / "Kinder A.kvsf";
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
    ::chmod(file.c_str(), 0666);
    const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    const auto one = home_.start({}, nobody), two = home_.start({}, nobody);
    for (Driver* d : {one.get(), two.get()}) {
        const Json saved = d->request("save_data_to_path", {NEW_CLASS, file.string()})["value"];
        EXPECT_EQ(saved["status"], "error");
        EXPECT_EQ(saved.value("message", ""),
                  "The file could not be saved because you do not have permission to save in that folder. Choose "
                  "another folder.");
    }
    EXPECT_TRUE(holds(file, OLD_CLASS));
    EXPECT_EQ(names_in(docs_), std::set<std::string>{"Kinder A.kvsf"});
}

// The folder's sync after the new file was renamed into place fails (EIO, at the system call): the
// file holds the new class, but its name may not last, so the save is told as what it is, never as
// done; a save in place whose journal's name may not last fails and leaves the class as it was.
TEST_F(CutSaves, AFailedFolderSyncFailsTheSave) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a file with a second name, saved in place" : "a file of one name, saved by a rename");
        fs::create_directories(docs_);
        const fs::path file = docs_ / "Kinder A.kvsf", marker = dir_ / "fail now";
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
        if (linked) fs::create_hard_link(file, docs_ / "Kinder A (second name).kvsf");
        const testsupport::EnvOverride preload("LD_PRELOAD", KALVORO_FAIL_FSYNC),
            folder("KALVORO_FAIL_FSYNC_FOLDER", fs::canonical(docs_).string()),
            failing("KALVORO_FAIL_FSYNC_WHILE", marker.string());
        const auto d = home_.start();
        ASSERT_EQ(d->request("load_data_from_path", {file.string()})["value"]["status"], "success");
        testsupport::write_bytes(marker, "");
        const Json saved = d->request("save_data_to_path", {NEW_CLASS, file.string()})["value"];
        fs::remove(marker);
        EXPECT_EQ(saved["status"], "error") << saved.dump().substr(0, 300);
        EXPECT_EQ(saved.value("message", ""),
                  linked ? "The file could not be saved (Input/output error). Try again, or save it in another folder."
                         : "The changes were saved to \"Kinder A.kvsf\", but the drive did not confirm that the save "
                           "will last (Input/output error): a power cut now could undo it. Save again, or save it in "
                           "another folder.");
        EXPECT_TRUE(holds(file, linked ? OLD_CLASS : NEW_CLASS));
        // The next save, on a drive that answers again, is whole.
        EXPECT_EQ(d->request("save_data_to_path", {NEW_CLASS, file.string()})["value"]["status"], "success");
        EXPECT_TRUE(holds(file, NEW_CLASS));
        d->close_input();
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
        fs::remove_all(docs_);
    }
}

namespace {

// A save of `text` by a driver of `home` that runs to its end, without an open: the reply and what
// the boxes told.
Home::Answer saved(const Home& home, const fs::path& file, const std::string& text) {
    return home.call("save_data_to_path", {text, file.string()});
}

}  // namespace

// A file with two names in one folder: a save cut through either name is decided by an open or a
// whole save through the other, and nothing of it speaks after that, through either name. A save
// without an open tells what it decided, and writes nothing over a class it put back.
TEST_F(CutSaves, ASaveCutThroughOneNameIsDecidedThroughTheOther) {
    struct Step {
        const char* name;
        std::string (*told)(const std::string&, const std::string&);
        bool saved;
    };
    const Step steps[] = {
        {"journal synced", unfinished_told, false},
        {"file emptied", put_back_told, false},
        {"file half written", put_back_told, false},
        {"file written", nullptr, true},
    };
    const std::string newer = logictest::class_of("Newer");
    for (const bool cut_through_second : {true, false}) {
        for (const bool open_first : {true, false}) {
            for (const Step& s : steps) {
                SCOPED_TRACE(std::string("cut through the ") + (cut_through_second ? "second" : "first") + " name at " +
                             s.name + (open_first ? ", opened" : ", saved whole without an open") +
                             " through the other");
                const fs::path first = shared_class(), second = docs_ / "Kinder A (second name).kvsf";
                const fs::path cut = cut_through_second ? second : first, other = cut_through_second ? first : second;
                home_.save_killed_at(cut, NEW_CLASS, s.name);
                if (open_first) {
                    const Home::Answer o = home_.open(other);
                    ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
                    EXPECT_TRUE(o.reply["content"] == (s.saved ? NEW_CLASS : OLD_CLASS)) << "neither class";
                    EXPECT_EQ(o.told, s.told ? Json::array({s.told(cut.filename().string(), other.filename().string())})
                                             : Json::array());
                }
                const Home::Answer w = saved(home_, other, newer);
                const bool refused = !open_first && s.told == put_back_told;
                EXPECT_EQ(w.reply["status"], refused ? "error" : "success") << w.reply.dump().substr(0, 500);
                if (refused) {
                    EXPECT_TRUE(w.reply["message"].get<std::string>().starts_with(
                        "The last save of \"" + cut.filename().string() + "\" was cut short, so the file as it was "
                        "before that save has been put back. Your changes were not saved over it"))
                        << w.reply.dump();
                }
                EXPECT_EQ(w.told, !open_first && s.told == unfinished_told
                                      ? Json::array({unfinished_told(cut.filename().string(), other.filename().string())})
                                      : Json::array());
                // Nothing of the cut speaks through the name it went through, nor puts an older class back.
                const Home::Answer o = home_.open(cut);
                ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
                EXPECT_TRUE(o.reply["content"] == (refused ? OLD_CLASS : newer)) << "the newer class was not kept";
                EXPECT_EQ(o.told, Json::array());
                EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Kinder A.kvsf", "Kinder A (second name).kvsf"}));
                fs::remove_all(docs_);
            }
        }
    }
}

// What a cut save left is told truly where its file was renamed in its folder, lost its other name,
// lost the name the save went through to a new class, or left the folder for a new class to take its
// name: put back where the file is still in the folder, else given beside as a copy and told as what
// it is; never called another program's writing, and no way on puts the older class over the newer.
TEST_F(CutSaves, ATornFileRenamedLeftAloneOrGoneIsToldWhatIsTrue) {
    const std::string newer = logictest::class_of("Newer");
    const fs::path second = docs_ / "Kinder A (second name).kvsf";
    {
        SCOPED_TRACE("renamed in its folder");
        const fs::path file = shared_class(), renamed = docs_ / "Kinder A renamed.kvsf";
        home_.save_killed_at(file, NEW_CLASS, "file half written");
        fs::rename(file, renamed);
        const Home::Answer o = home_.open(renamed);
        ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
        EXPECT_TRUE(o.reply["content"] == OLD_CLASS);
        EXPECT_EQ(o.told, Json::array({put_back_told("Kinder A.kvsf", "Kinder A renamed.kvsf")}));
        // The killed program's lock file stays with the name it locked, for the next open of that name.
        EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Kinder A renamed.kvsf", "Kinder A (second name).kvsf",
                                                           "Kinder A.kvsf.lock"}));
        fs::remove_all(docs_);
    }
    {
        SCOPED_TRACE("renamed in its folder, then written through its other name by another program");
        const fs::path file = shared_class(), renamed = docs_ / "Kinder A renamed.kvsf";
        home_.save_killed_at(file, NEW_CLASS, "file half written");
        fs::rename(file, renamed);
        {
            std::ofstream more(second, std::ios::binary | std::ios::app);
            more << std::string(100, 'x');
        }
        const std::string spoiled = testsupport::read_bytes(second);
        const Home::Answer o = home_.open(second);
        EXPECT_EQ(o.reply["status"], "error");
        const fs::path copy = docs_ / "Kinder A (before a save cut short).kvsf";
        const std::string said = o.reply.value("message", "");
        // The way on proposes the name that is free now, over nothing written since.
        EXPECT_NE(said.find("A save of \"Kinder A.kvsf\" was cut short, and that file is no longer at its name (it was "
                            "moved or deleted). " + logictest::way_on(copy, logictest::OLD_HOLDS)),
                  std::string::npos)
            << said;
        EXPECT_TRUE(holds(copy, OLD_CLASS));
        EXPECT_EQ(testsupport::read_bytes(renamed), spoiled);
        fs::remove_all(docs_);
    }
    {
        SCOPED_TRACE("the name the save went through deleted: the file has one name, and cannot be read torn");
        const fs::path file = shared_class();
        home_.save_killed_at(second, NEW_CLASS, "file half written");
        fs::remove(second);
        const Home::Answer o = home_.open(file);
        ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
        EXPECT_TRUE(o.reply["content"] == OLD_CLASS);
        EXPECT_EQ(o.told, Json::array({put_back_told("Kinder A (second name).kvsf", "Kinder A.kvsf")}));
        EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Kinder A.kvsf", "Kinder A (second name).kvsf.lock"}));
        fs::remove_all(docs_);
    }
    {
        // The save at that name never writes over the only copy of the class: it gives it beside first.
        SCOPED_TRACE("that name deleted and a new class saved there");
        const fs::path file = shared_class();
        home_.save_killed_at(second, NEW_CLASS, "file half written");
        fs::remove(second);
        const fs::path copy = docs_ / "Kinder A (second name) (before a save cut short).kvsf";
        EXPECT_EQ(saved(home_, second, newer).told,
                  Json::array({"Copy Of The File Kept\nA save of \"Kinder A (second name).kvsf\" was cut short, and "
                               "that file is no longer at its name (it was moved or deleted). The file as it was before "
                               "that save is now at \"" + copy.string() + "\" (" + logictest::OLD_HOLDS + "). The file "
                               "at that name keeps what was saved there since."}));
        EXPECT_TRUE(holds(copy, OLD_CLASS));
        Home::Answer o = home_.open(second);
        EXPECT_TRUE(o.reply["content"] == newer);
        EXPECT_EQ(o.told, Json::array()) << "the program's own save was told as something else";
        o = home_.open(file);
        EXPECT_EQ(o.told, Json::array()) << "a cut told twice";
        EXPECT_EQ(names_in(docs_),
                  (std::set<std::string>{"Kinder A.kvsf", "Kinder A (second name).kvsf", copy.filename().string()}));
        fs::remove_all(docs_);
    }
    {
        SCOPED_TRACE("the file gone from the folder, and a new class saved under its name");
        fs::create_directories(docs_);
        const fs::path file = docs_ / "Kinder A.kvsf", elsewhere = dir_ / "elsewhere.kvsf";
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
        fs::create_hard_link(file, elsewhere);
        home_.save_killed_at(file, NEW_CLASS, "file half written");
        fs::remove(file);
        const Home::Answer w = saved(home_, file, newer);
        EXPECT_EQ(w.reply["status"], "success") << w.reply.dump().substr(0, 500);
        const fs::path copy = docs_ / "Kinder A (before a save cut short).kvsf";
        EXPECT_EQ(w.told, Json::array({"Copy Of The File Kept\nA save of \"Kinder A.kvsf\" was cut short, and that file "
                                       "is no longer at its name (it was moved or deleted). The file as it was before "
                                       "that save is now at \"" + copy.string() + "\" (" + logictest::OLD_HOLDS + "). "
                                       "The file at that name keeps what was saved there since."}));
        EXPECT_TRUE(holds(copy, OLD_CLASS));
        EXPECT_TRUE(holds(file, newer));
        EXPECT_EQ(home_.open(file).told, Json::array());
        EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Kinder A.kvsf", copy.filename().string()}));
        fs::remove(elsewhere);
    }
}
