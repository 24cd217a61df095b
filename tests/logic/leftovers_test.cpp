// What killed saves and opens leave beside the files of a folder, through the real driver: the
// first save into that folder in a later run ends it (temporaries of every kind, lock files no one
// holds, a journal whose name holds no file), and leaves what a running writer or instance still
// holds.
#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "platform/temporary_names.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/logic/driver.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::Driver;
using logictest::NEW_CLASS;
using logictest::OLD_CLASS;

namespace {

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// The names in `folder` the program gives its temporaries for `base` (a file name) with `suffix`:
// the random letters of each checked as the program checks them.
std::vector<fs::path> temporaries_of(const fs::path& folder, const std::string& base, const std::string& suffix) {
    using platform::tempnames::RANDOM_LENGTH;
    std::vector<fs::path> out;
    const std::string start = base + ".~";
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.size() > start.size() + RANDOM_LENGTH && name.starts_with(start) &&
            name == platform::tempnames::temporary_name(base, name.substr(start.size(), RANDOM_LENGTH), suffix)) {
            out.push_back(e.path());
        }
    }
    return out;
}

// Untouched for two days, as what a run killed the day before yesterday left.
void age(const fs::path& file) {
    timespec then[2];
    ::clock_gettime(CLOCK_REALTIME, &then[0]);
    then[0].tv_sec -= 2 * 24 * 3600;
    then[1] = then[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), then, AT_SYMLINK_NOFOLLOW), 0) << file;
}

bool holds(const fs::path& file, const std::string& text) {
    try {
        return docstore::read_document(file) == text;
    } catch (...) {
        return false;
    }
}

class Leftovers : public ::testing::Test {
protected:
    const testsupport::SandboxHome home_;
    const fs::path docs_ = home_.root() / "docs";

    void SetUp() override { fs::create_directories(docs_); }

    // A class file, written before any driver runs.
    fs::path class_file(const std::string& name, const std::string& text = OLD_CLASS) {
        const fs::path file = docs_ / name;
        docstore::write_document(file, text, docstore::SECTION, nullptr);
        return file;
    }
    // A class with a second name, so that every save of it goes in place.
    fs::path shared_class() {
        const fs::path file = class_file("Kinder A.kvsf");
        fs::create_hard_link(file, docs_ / "Kinder A (second name).kvsf");
        return file;
    }

    // A new driver, a new run; stopped at `stop_at` the first time it gets there, where given.
    static std::unique_ptr<Driver> start(const char* stop_at = nullptr) {
        const testsupport::EnvOverride stop("KALVORO_STOP_AT_WRITE_STEP",
                                            stop_at ? std::optional<std::string>(stop_at) : std::nullopt);
        auto d = std::make_unique<Driver>(std::vector<std::string>{});
        EXPECT_EQ(d->started["started"], true);
        return d;
    }
    // A page call by a new driver killed at `step`, as a power cut would end it there.
    static void killed_at(const char* step, const std::string& method, const Json& args) {
        const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", step);
        Driver d({});
        ASSERT_EQ(d.started["started"], true);
        d.send(method, args);
        EXPECT_EQ(d.wait_exit(Driver::REPLY_BOUND), -1);
        ASSERT_EQ(d.ended_by, SIGKILL) << method << " was not cut short at " << step;
    }
    // A page call by a new driver that then ends as the page's Exit ends it: its reply and what
    // its boxes told.
    struct Called {
        Json reply;
        Json told = Json::array();
    };
    static Called call(const std::string& method, const Json& args) {
        Driver d({});
        Called c;
        c.reply = d.request(method, args)["value"];
        c.told = logictest::told_in(d);
        d.close_input();
        EXPECT_EQ(d.wait_exit(Driver::REPLY_BOUND), 0);
        return c;
    }
    // The first save into the folder of a new run: of a new class file `name`.
    Called saved_beside(const std::string& name) {
        const Called c = call("save_data_to_path", {logictest::class_of(name.c_str()), (docs_ / name).string()});
        EXPECT_EQ(c.reply["status"], "success") << c.reply.dump().substr(0, 500);
        return c;
    }
};

}  // namespace

// The journal and the lock file are whole under a temporary name before they have their own. A save in place killed
// with its journal whole but not yet named, and an open killed with its lock
// file whole but not yet named: a save there soon after leaves both (a writer may still be on its way
// where its lock cannot be seen); once they are old, the first save into the folder of a later run
// removes them, with the lock file the killed save left, and the class is as it was.
TEST_F(Leftovers, TemporariesKilledWritesLeftGoAtTheFirstSaveThereOnceOld) {
    const fs::path a = shared_class(), b = class_file("Kinder B.kvsf", NEW_CLASS);
    killed_at("journal whole", "save_data_to_path", {NEW_CLASS, a.string()});
    const std::vector<fs::path> journals = temporaries_of(docs_, "Kinder A.kvsf.journal", ".journal~");
    ASSERT_EQ(journals.size(), 1u) << "no journal temporary in " << testing::PrintToString(names_in(docs_));
    EXPECT_FALSE(fs::exists(docs_ / "Kinder A.kvsf.journal")) << "the journal had its name before it was whole";
    EXPECT_TRUE(fs::exists(docs_ / "Kinder A.kvsf.lock"));
    killed_at("lock file whole", "load_data_from_path", {b.string()});
    const std::vector<fs::path> locks = temporaries_of(docs_, "Kinder B.kvsf.lock", ".lock~");
    ASSERT_EQ(locks.size(), 1u) << "no lock file temporary in " << testing::PrintToString(names_in(docs_));
    EXPECT_FALSE(fs::exists(docs_ / "Kinder B.kvsf.lock")) << "the lock file had its name before it was whole";

    saved_beside("Kinder C.kvsf");
    for (const fs::path& left : {journals[0], locks[0]}) {
        EXPECT_TRUE(fs::exists(left)) << left.filename() << " went at once";
        age(left);
    }
    const Called c = saved_beside("Kinder D.kvsf");
    EXPECT_EQ(c.told, Json::array());
    EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Kinder A.kvsf", "Kinder A (second name).kvsf", "Kinder B.kvsf",
                                                       "Kinder C.kvsf", "Kinder D.kvsf"}));
    const Called opened = call("load_data_from_path", {a.string()});
    ASSERT_EQ(opened.reply["status"], "success") << opened.reply.dump().substr(0, 500);
    EXPECT_TRUE(opened.reply["content"] == OLD_CLASS) << "the class is not as it was";
    EXPECT_EQ(opened.told, Json::array());
    EXPECT_EQ(testsupport::read_bytes(docs_ / "Kinder A (second name).kvsf"), testsupport::read_bytes(a));
    EXPECT_TRUE(holds(b, NEW_CLASS));
}

// A journal and a lock file still being written by a running writer (held up at that step) stay,
// however old; each writer then ends its work, and nothing is left.
TEST_F(Leftovers, ATemporaryARunningWriterHoldsStaysHoweverOld) {
    const fs::path a = shared_class(), b = class_file("Kinder B.kvsf", NEW_CLASS);
    const std::string newer = logictest::class_of("Newer");
    const auto saving = start("journal whole");
    saving->send("save_data_to_path", {newer, a.string()});
    ASSERT_TRUE(saving->wait_stopped()) << "the save did not stop with its journal whole";
    const auto opening = start("lock file whole");
    opening->send("load_data_from_path", {b.string()});
    ASSERT_TRUE(opening->wait_stopped()) << "the open did not stop with its lock file whole";
    const std::vector<fs::path> journals = temporaries_of(docs_, "Kinder A.kvsf.journal", ".journal~"),
                                locks = temporaries_of(docs_, "Kinder B.kvsf.lock", ".lock~");
    ASSERT_EQ(journals.size(), 1u) << testing::PrintToString(names_in(docs_));
    ASSERT_EQ(locks.size(), 1u) << testing::PrintToString(names_in(docs_));
    age(journals[0]);
    age(locks[0]);

    EXPECT_EQ(saved_beside("Kinder C.kvsf").told, Json::array());
    EXPECT_TRUE(fs::exists(journals[0])) << "the running save's journal was removed";
    EXPECT_TRUE(fs::exists(locks[0])) << "the running open's lock file was removed";

    saving->resume();
    opening->resume();
    const Json saved = saving->reply()["value"], opened = opening->reply()["value"];
    EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
    EXPECT_EQ(opened["status"], "success") << opened.dump().substr(0, 500);
    EXPECT_TRUE(opened["content"] == NEW_CLASS);
    for (Driver* d : {saving.get(), opening.get()}) {
        d->close_input();
        EXPECT_EQ(d->wait_exit(Driver::REPLY_BOUND), 0);
    }
    EXPECT_TRUE(holds(a, newer));
    EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Kinder A.kvsf", "Kinder A (second name).kvsf", "Kinder B.kvsf",
                                                       "Kinder C.kvsf"}));
}

// Saves of new names so long that a temporary keeps only their start, each held up with its file
// whole but not yet named: no file ever had either name. Once old, the temporary of the one killed
// goes at the first save into the folder of a later run, with its lock file; the one a running save
// holds stays, and that save then ends under its name.
TEST_F(Leftovers, ATemporaryOfALongNameNeverGivenGoesOnceOld) {
    const std::string killed = std::string(235, 'K') + ".kvsf", held = std::string(235, 'H') + ".kvsf";
    killed_at("new file whole", "save_data_to_path", {OLD_CLASS, (docs_ / killed).string()});
    const auto saving = start("new file whole");
    saving->send("save_data_to_path", {NEW_CLASS, (docs_ / held).string()});
    ASSERT_TRUE(saving->wait_stopped()) << "the save did not stop with its file whole";
    std::vector<std::string> temporaries;
    for (const std::string& name : names_in(docs_)) {
        EXPECT_TRUE(name != killed && name != held) << "a long name was given before its file was whole";
        if (name.ends_with(".part")) temporaries.push_back(name);
        age(docs_ / name);
    }
    ASSERT_EQ(temporaries.size(), 2u) << testing::PrintToString(names_in(docs_));
    const std::string& held_temporary = temporaries[0][0] == 'H' ? temporaries[0] : temporaries[1];

    EXPECT_EQ(saved_beside("Kinder C.kvsf").told, Json::array());
    EXPECT_EQ(names_in(docs_), (std::set<std::string>{held_temporary, held + ".lock", "Kinder C.kvsf"}));

    saving->resume();
    const Json saved = saving->reply()["value"];
    EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
    saving->close_input();
    EXPECT_EQ(saving->wait_exit(Driver::REPLY_BOUND), 0);
    EXPECT_TRUE(holds(docs_ / held, NEW_CLASS));
    EXPECT_EQ(names_in(docs_), (std::set<std::string>{held, "Kinder C.kvsf"}));
}

// A save in place cut with its journal synced, the file then left with one name and renamed in its
// folder: the journal stays beside the name that is gone (an open of the renamed file, which has no
// other name, looks at no other journal) until the first save into the folder of a later run ends it.
// Whatever the renamed file holds (the journal's old bytes, or others written since), nothing is
// written into it, and the old class is given beside as a copy, told by that save, also where that
// save is of the renamed file itself.
TEST_F(Leftovers, AJournalBesideANameThatIsGoneEndsAtTheFirstSaveThere) {
    const fs::path copy = docs_ / "Kinder A (before a save cut short).kvsf", renamed = docs_ / "Kinder A renamed.kvsf",
                   journal = docs_ / "Kinder A.kvsf.journal", other_file = docs_ / "Kinder B.kvsf";
    const std::string other = logictest::class_of("Other"), newer = logictest::class_of("Newer");
    struct Case {
        const char* what;
        bool changed;  // the renamed file written since
        bool save_it;  // the save is of the renamed file, else of a new file beside it
    };
    const Case cases[] = {
        {"the renamed file as the cut left it, another file saved", false, false},
        {"the renamed file as the cut left it, saved itself", false, true},
        {"the renamed file written since, another file saved", true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const fs::path a = shared_class();
        killed_at("journal synced", "save_data_to_path", {NEW_CLASS, a.string()});
        ASSERT_TRUE(fs::exists(journal));
        const std::string journal_bytes = testsupport::read_bytes(journal);
        fs::remove(docs_ / "Kinder A (second name).kvsf");
        fs::rename(a, renamed);
        if (k.changed) testsupport::write_bytes(renamed, docstore::encrypt_document(other));
        const std::string at_renamed = testsupport::read_bytes(renamed);

        const Called opened = call("load_data_from_path", {renamed.string()});
        ASSERT_EQ(opened.reply["status"], "success") << opened.reply.dump().substr(0, 500);
        EXPECT_TRUE(opened.reply["content"] == (k.changed ? other : OLD_CLASS));
        EXPECT_EQ(opened.told, Json::array());
        ASSERT_TRUE(fs::exists(journal)) << "the journal went before a save into its folder";
        EXPECT_EQ(testsupport::read_bytes(journal), journal_bytes);

        const fs::path saved = k.save_it ? renamed : other_file;
        const Called c = call("save_data_to_path", {newer, saved.string()});
        EXPECT_EQ(c.reply["status"], "success") << c.reply.dump().substr(0, 500);
        EXPECT_TRUE(holds(saved, newer));
        EXPECT_FALSE(fs::exists(journal));
        std::set<std::string> names{renamed.filename().string()};
        if (!k.save_it) {
            EXPECT_EQ(testsupport::read_bytes(renamed), at_renamed) << "bytes were written into the renamed file";
            names.insert(other_file.filename().string());
        }
        EXPECT_EQ(c.told, Json::array({"Copy Of The File Kept\nA save of \"Kinder A.kvsf\" was cut short, and that "
                                       "file is no longer at its name (it was moved or deleted). The file as it was "
                                       "before that save is now at \"" + copy.string() + "\" (" +
                                       logictest::OLD_HOLDS + "). To go on from that copy, open it, then choose "
                                       "Save."}));
        EXPECT_TRUE(holds(copy, OLD_CLASS));
        names.insert(copy.filename().string());
        EXPECT_EQ(names_in(docs_), names);
        fs::remove_all(docs_);
        fs::create_directories(docs_);
    }
}

// A save held up with its journal synced while another program renames its file: the journal, beside
// a name that holds no file now, is the running save's, so the first save of another file into the
// folder leaves it and gives no copy; the save then ends in the renamed file, and nothing is left.
TEST_F(Leftovers, AJournalARunningSaveHoldsStaysThoughItsNameIsGone) {
    const fs::path a = shared_class(), renamed = docs_ / "Kinder A renamed.kvsf",
                   journal = docs_ / "Kinder A.kvsf.journal";
    const auto saving = start("journal synced");
    saving->send("save_data_to_path", {NEW_CLASS, a.string()});
    ASSERT_TRUE(saving->wait_stopped()) << "the save did not stop with its journal synced";
    ASSERT_TRUE(fs::exists(journal));
    fs::remove(docs_ / "Kinder A (second name).kvsf");
    fs::rename(a, renamed);
    age(journal);

    EXPECT_EQ(saved_beside("Kinder B.kvsf").told, Json::array());
    EXPECT_TRUE(fs::exists(journal)) << "the running save's journal was ended";
    EXPECT_FALSE(fs::exists(docs_ / "Kinder A (before a save cut short).kvsf")) << "a copy of a save still running";

    saving->resume();
    const Json saved = saving->reply()["value"];
    EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
    saving->close_input();
    EXPECT_EQ(saving->wait_exit(Driver::REPLY_BOUND), 0);
    EXPECT_TRUE(holds(renamed, NEW_CLASS));
    EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Kinder A renamed.kvsf", "Kinder B.kvsf"}));
}

// Lock files beside names that are gone: one a killed instance of this computer left, one of an
// earlier version whose process is gone, and one naming another computer go at the first save of
// another file into the folder in a later run; one a running instance holds stays.
TEST_F(Leftovers, LockFilesBesideNamesThatAreGoneEndAtTheFirstSaveThere) {
    const fs::path gone = class_file("Gone.kvsf"), held = class_file("Held.kvsf");
    pid_t dead = 0;
    {
        Driver killed({});
        ASSERT_EQ(killed.request("load_data_from_path", {gone.string()})["value"]["status"], "success");
        ASSERT_TRUE(killed.kill_and_wait_ended());
        dead = killed.pid();
    }
    ASSERT_TRUE(fs::exists(docs_ / "Gone.kvsf.lock"));
    fs::remove(gone);
    const auto holding = start();
    ASSERT_EQ(holding->request("load_data_from_path", {held.string()})["value"]["status"], "success");
    ASSERT_TRUE(fs::exists(docs_ / "Held.kvsf.lock"));
    fs::remove(held);
    const std::string far = R"({"pid": 5, "host": "another-computer"})";
    testsupport::write_bytes(docs_ / "Far.kvsf.lock", far);
    testsupport::write_bytes(docs_ / "Earlier.kvsf.lock", R"({"pid": )" + std::to_string(dead) + "}");

    EXPECT_EQ(saved_beside("Other.kvsf").told, Json::array());
    EXPECT_EQ(names_in(docs_), (std::set<std::string>{"Other.kvsf", "Held.kvsf.lock"}));
    holding->close_input();
    EXPECT_EQ(holding->wait_exit(Driver::REPLY_BOUND), 0);
}
