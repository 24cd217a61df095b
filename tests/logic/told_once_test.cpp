// Every cut save is told where its class is, once, through the real driver: a copy given is told also
// where the save that gave it is cut after; a journal that gave its copy never acts on the file again;
// an open of a name that is missing or empty tells where the class of a journal beside it is; a Save
// As onto a torn class puts it back and writes nothing over it; a copy's Save never proposes it.
#include <chrono>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/logic/driver.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::class_of;
using logictest::Home;
using logictest::OLD_CLASS;
using logictest::OLD_HOLDS;

namespace {

const char* const COPY = "Class (before a save cut short).kvsf";

bool holds(const fs::path& file, const std::string& text) {
    try {
        return docstore::read_document(file) == text;
    } catch (...) {
        return false;
    }
}

// All a page heard of a call: the reply's sentence and every box.
std::string said(const Home::Answer& a) {
    std::string all = a.reply.is_object() ? a.reply.value("message", "") : "";
    for (const Json& t : a.told) all += "\n" + t.get<std::string>();
    return all;
}
bool says(const Home::Answer& a, const std::string& part) { return said(a).find(part) != std::string::npos; }

// Another program writes `bytes` into the file in place, as an editor that ignores the journal does.
void written_by_another_program(const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// What the Save boxes a driver showed proposed, in order.
Json save_proposals(logictest::Driver& d) {
    Json proposals = Json::array();
    const Json state = d.request("driver.state")["value"];
    for (const Json& dlg : state["dialogs"]) {
        if (dlg["kind"] == "save") proposals.push_back(dlg["text"]);
    }
    return proposals;
}

class ToldOnce : public ::testing::Test {
protected:
    testsupport::TempDir dir_;
    Home home_{dir_ / "home"};
    fs::path docs_ = dir_ / "docs";
    // `name` in the docs folder holding `text`, with a second name `link`, so that a save of it goes in place.
    fs::path linked(const char* name, const char* link, const std::string& text = OLD_CLASS) {
        fs::create_directories(docs_);
        const fs::path file = docs_ / name;
        docstore::write_document(file, text, docstore::SECTION, nullptr);
        fs::create_hard_link(file, docs_ / link);
        return file;
    }
    fs::path copy() const { return docs_ / COPY; }
    // Class.kvsf with a second name: a save cut once its journal is whole; another program writes `theirs` over the
    // file; a second save gives the class from before the first beside it as the copy, and is cut half written.
    fs::path two_cuts(const std::string& theirs) {
        const fs::path file = linked("Class.kvsf", "Link.kvsf");
        home_.save_killed_at(file, logictest::NEW_CLASS, "journal synced");
        written_by_another_program(file, theirs);
        home_.save_killed_at(file, class_of("Second"), "file half written");
        return file;
    }
};

}  // namespace

// A save cut once its journal is whole; another program writes the file; a second save gives the class
// from before the first beside it as a copy and is cut half written. The open after tells both what
// the second cut left and where the copy is; nothing is told again.
TEST_F(ToldOnce, ACopyGivenByASaveCutAfterIsToldAtTheNextOpen) {
    const std::string theirs = "written by another program";
    const fs::path file = two_cuts(theirs);
    ASSERT_TRUE(holds(copy(), OLD_CLASS)) << "the second save gave no copy before it wrote";
    const Home::Answer o = home_.open(file);
    // Each cut told in words true of it: the later one put back, the earlier one's copy named as the earlier's.
    EXPECT_TRUE(says(o, "The last save of \"Class.kvsf\" was cut short, so the file as it was before that save has been "
                        "put back."))
        << said(o);
    EXPECT_TRUE(says(o, "An earlier save of \"Class.kvsf\" was cut short, and the file was written after it. The file "
                        "as it was before that earlier save is now at \"" + copy().string() + "\" (" + OLD_HOLDS + ")."))
        << "the copy is never told: " << said(o);
    EXPECT_FALSE(says(o, "left as it is")) << "a file the same open put back told as left as it is: " << said(o);
    EXPECT_EQ(testsupport::read_bytes(file), theirs) << "the second cut was not put back";
    // The file, no class, points to the copy at each open; nothing else is told again.
    const Home::Answer again = home_.open(file);
    EXPECT_TRUE(says(again, logictest::pointer_to(copy(), "Class.kvsf"))) << said(again);
    EXPECT_EQ(logictest::besides_pointer(said(again), copy(), "Class.kvsf").find("cut short"), std::string::npos)
        << "told twice: " << said(again);
    EXPECT_FALSE(fs::exists(platform::journal_path(file)));
    EXPECT_TRUE(holds(copy(), OLD_CLASS));
}

// B.kvsf and C.kvsf are one file. A save through B cut once its journal is whole; another program
// writes the file; a save through C gives B's class beside and is cut with its new bytes whole; a save
// through C is cut once it emptied the file. B's journal, which gave its copy, never acts again: the
// open of B puts back what C's last cut left, names the copy, and says nothing untrue of B.
TEST_F(ToldOnce, AJournalThatGaveItsCopyNeverActsAgain) {
    const fs::path b = linked("B.kvsf", "C.kvsf"), c = docs_ / "C.kvsf";
    const std::string first = class_of("First through C");
    ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(b, logictest::NEW_CLASS, "journal synced"));
    ASSERT_NO_FATAL_FAILURE(written_by_another_program(b, "7 bytes"));
    ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(c, first, "file written"));
    ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(c, class_of("Second through C"), "file emptied"));
    const fs::path b_copy = docs_ / "B (before a save cut short).kvsf";
    ASSERT_TRUE(holds(b_copy, OLD_CLASS));
    const Home::Answer o = home_.open(b);
    ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
    EXPECT_TRUE(o.reply["content"] == first) << "not the class saved whole through C";
    EXPECT_TRUE(says(o, "The last save of \"C.kvsf\" was cut short, so the file as it was before that save has been "
                        "put back through the name \"B.kvsf\".")) << said(o);
    EXPECT_TRUE(says(o, "is now at \"" + b_copy.string() + "\"")) << said(o);
    EXPECT_FALSE(says(o, "The last save of \"B.kvsf\" was cut short, so")) << "B's journal acted again: " << said(o);
    for (const fs::path& name : {b, c}) {
        const Home::Answer again = home_.open(name);
        EXPECT_FALSE(says(again, "cut short")) << "told twice: " << said(again);
        EXPECT_TRUE(again.reply["content"] == first);
    }
}

// A save cut once it emptied the file; then both of the file's names are deleted. Opening the name
// from the recent list answers "not found", and tells where the class is.
TEST_F(ToldOnce, AnOpenOfANameThatIsGoneTellsWhereItsClassIs) {
    const fs::path file = linked("Class.kvsf", "Link.kvsf");
    ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, logictest::NEW_CLASS, "file emptied"));
    fs::remove(file);
    fs::remove(docs_ / "Link.kvsf");
    const Home::Answer o = home_.open(file);
    EXPECT_EQ(o.reply["status"], "not_found");
    EXPECT_TRUE(says(o, "A save of \"Class.kvsf\" was cut short, and that file is no longer at its name (it was moved or "
                        "deleted). The file as it was before that save is now at \"" + copy().string() + "\" (" +
                        OLD_HOLDS + ")."))
        << said(o);
    EXPECT_TRUE(holds(copy(), OLD_CLASS));
    EXPECT_FALSE(fs::exists(platform::journal_path(file)));
    EXPECT_FALSE(says(home_.open(file), "cut short")) << "told twice";
}

// A save cut once it emptied the file; the emptied file renamed in its folder, an empty file left at
// its name. Neither empty file proves the journal its own: the open of the renamed one tells where
// the class is, given beside; nothing is written into either.
TEST_F(ToldOnce, AnEmptiedFileRenamedIsToldWhereItsClassIs) {
    const fs::path file = linked("Class.kvsf", "Link.kvsf"), renamed = docs_ / "Renamed.kvsf";
    ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, logictest::NEW_CLASS, "file emptied"));
    fs::rename(file, renamed);
    testsupport::write_bytes(file, "");
    const Home::Answer o = home_.open(renamed);
    EXPECT_EQ(o.reply["status"], "error");
    EXPECT_TRUE(says(o, "That file is empty.")) << said(o);
    EXPECT_TRUE(says(o, "A save of \"Class.kvsf\" was cut short; the file at that name is not shown to be the one it "
                        "wrote, so it is left as it is. The file as it was before that save is now at \"" +
                        copy().string() + "\" (" + OLD_HOLDS + ")."))
        << said(o);
    EXPECT_TRUE(holds(copy(), OLD_CLASS));
    EXPECT_EQ(testsupport::read_bytes(file), "");
    EXPECT_EQ(testsupport::read_bytes(renamed), "");
    const Home::Answer again = home_.open(file);
    EXPECT_TRUE(says(again, logictest::pointer_to(copy(), "Class.kvsf"))) << said(again);
    EXPECT_EQ(logictest::besides_pointer(said(again), copy(), "Class.kvsf").find("cut short"), std::string::npos)
        << "told twice: " << said(again);
}

// The copy kept beside a class file, opened; the class file torn by a later save cut short, which
// its journal puts back. The copy's Save never proposes the class file, and the torn class survives.
TEST_F(ToldOnce, ACopysSaveNeverProposesATornClassItsJournalHolds) {
    const std::string third = class_of("Third");
    const fs::path file = linked("Class.kvsf", "Link.kvsf", third);
    docstore::write_document(copy(), OLD_CLASS, docstore::SECTION, nullptr);
    ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, class_of("Fourth"), "file half written"));
    ASSERT_FALSE(holds(file, third)) << "the cut left no torn file";
    const auto d = home_.start();
    ASSERT_EQ(d->started["started"], true);
    ASSERT_EQ(d->request("load_data_from_path", {copy().string()})["value"]["status"], "success");
    d->request("driver.save_answer", Json::array({nullptr}));
    EXPECT_TRUE(d->request("save_data_to_path", {OLD_CLASS, copy().string()})["value"].is_null());
    EXPECT_EQ(save_proposals(*d), Json::array({(docs_ / "Class (2).kvsf").string()}));
    d->close_input();
    EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
    const Home::Answer o = home_.open(file);
    EXPECT_TRUE(o.reply["content"] == third) << "the torn class was lost";
    EXPECT_EQ(o.told, Json::array({logictest::put_back_told("Class.kvsf")}));
}

// The copy opened through a link and "..": its Save proposes the class file of the folder the kernel
// reached, never the class at the path read as text.
TEST_F(ToldOnce, ACopyOpenedThroughALinkAndDotDotProposesTheClassFileOfItsOwnFolder) {
    const fs::path real = docs_ / "deep", deep = real / "A";
    fs::create_directories(deep);
    fs::create_directory_symlink(deep, docs_ / "L");
    docstore::write_document(docs_ / "Class.kvsf", class_of("Another class"), docstore::SECTION, nullptr);
    docstore::write_document(real / COPY, OLD_CLASS, docstore::SECTION, nullptr);
    const fs::path odd = docs_ / "L" / ".." / COPY;
    const auto d = home_.start();
    ASSERT_EQ(d->started["started"], true);
    ASSERT_EQ(d->request("load_data_from_path", {odd.string()})["value"]["status"], "success");
    d->request("driver.save_answer", Json::array({nullptr}));
    EXPECT_TRUE(d->request("save_data_to_path", {OLD_CLASS, odd.string()})["value"].is_null());
    EXPECT_EQ(save_proposals(*d), Json::array({(fs::canonical(real) / "Class.kvsf").string()}));
    d->close_input();
    EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
}

// A name too long for the journal beside it: a save in place is refused, saying why and how long a
// name may be; nothing is written.
TEST_F(ToldOnce, ANameTooLongForItsJournalIsRefusedSayingHowLongANameMayBe) {
    const std::string name = std::string(244, 'k') + ".kvsf";  // 249 bytes
    const fs::path file = linked(name.c_str(), "Link.kvsf");
    const std::string before = testsupport::read_bytes(file);
    const Home::Answer s = home_.save(file, logictest::NEW_CLASS);
    EXPECT_EQ(s.reply["status"], "error");
    EXPECT_EQ(s.reply["message"], "The file \"" + name + "\" could not be saved because its name is too long for a save "
                                  "in place, which keeps a record beside the file under its name with \".journal\" "
                                  "after it: here a file saved in place may have a name of at most 247 bytes. Nothing "
                                  "was written. Choose Save As and give it a shorter name.");
    EXPECT_EQ(testsupport::read_bytes(file), before);
    // Through its shorter name the same file saves.
    EXPECT_EQ(home_.save(docs_ / "Link.kvsf", logictest::NEW_CLASS).reply["status"], "success");
}

// A name with room for its journal's but not for its copy's, cut half written and then written by another program:
// the copy takes a name that fits (its stem cut short before a character, the mark kept), told as always; its Save
// proposes the class file; and the next save of the class lands.
TEST_F(ToldOnce, ALongNameGetsACopyNameThatFits) {
    for (const std::size_t length : {230u, 240u, 247u}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        std::string stem = "Kinder ";
        while (stem.size() < length - 5) stem += "\xC3\xA9";  // é, two bytes
        stem.resize(length - 5);
        if ((static_cast<unsigned char>(stem.back()) & 0xE0) == 0xC0) stem.back() = 'x';  // no half character
        const std::string name = stem + ".kvsf";
        const fs::path file = linked(name.c_str(), "Link.kvsf");
        ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, logictest::NEW_CLASS, "file half written"));
        ASSERT_NO_FATAL_FAILURE(written_by_another_program(file, "written by another program"));

        const Home::Answer o = home_.open(file);
        const std::string all = said(o), at = "is now at \"";
        const std::size_t from = all.find(at);
        ASSERT_NE(from, std::string::npos) << all;
        const fs::path copy = all.substr(from + at.size(), all.find('"', from + at.size()) - from - at.size());
        EXPECT_EQ(copy.parent_path(), docs_);
        EXPECT_LE(copy.filename().string().size(), 255u);
        EXPECT_TRUE(common::is_valid_utf8(copy.filename().string())) << "a character cut in half";
        EXPECT_NE(copy.filename().string().find(" (before a save cut short).kvsf"), std::string::npos) << copy;
        EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the copy does not hold the class";

        const auto d = home_.start();
        ASSERT_EQ(d->request("load_data_from_path", {copy.string()})["value"]["status"], "success");
        d->request("driver.save_answer", Json::array({nullptr}));
        EXPECT_TRUE(d->request("save_data_to_path", {OLD_CLASS, copy.string()})["value"].is_null());
        EXPECT_EQ(save_proposals(*d), Json::array({file.string()}));
        d->close_input();
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);

        const std::string newer = class_of("Newer");
        EXPECT_EQ(home_.save(file, newer).reply["status"], "success");
        EXPECT_TRUE(holds(file, newer));
        fs::remove_all(docs_);
    }
}

// The same two cuts, then a save onto the class (no open before it): it is refused at the put-back, and the refusal
// names the copy the journal it put back carried, which no later sentence would name.
TEST_F(ToldOnce, ASaveRefusedAtAPutBackNamesTheCopyTheSameDecisionCarried) {
    const std::string theirs = "written by another program";
    const fs::path file = two_cuts(theirs);
    const Home::Answer s = home_.save(file, class_of("Third"));
    EXPECT_EQ(s.reply["status"], "error");
    EXPECT_TRUE(says(s, "has been put back. Your changes were not saved over it")) << said(s);
    EXPECT_TRUE(says(s, "is now at \"" + copy().string() + "\"")) << "the copy carried is not named: " << said(s);
    EXPECT_EQ(testsupport::read_bytes(file), theirs);
    EXPECT_TRUE(holds(copy(), OLD_CLASS));
}
