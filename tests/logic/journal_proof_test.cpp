// What a cut save's journal may act on, through the real driver: only a file that its bytes prove, or
// its identity at its own name, to be the one the save wrote. An empty file, a name or a number given
// again proves nothing: nothing is written into such a file, and the class as it was before the cut
// save is given beside it as a copy and told as what it is. After each change every name of the file
// is opened and saved: no class is lost and nothing told is untrue.
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/logic/driver.hpp"
#include "tests/platform/writes.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::class_of;
using logictest::Driver;
using logictest::NEW_CLASS;
using logictest::OLD_CLASS;
using logictest::OLD_HOLDS;
using logictest::put_back_told;

namespace {

constexpr uid_t NOBODY = 65534;
constexpr long EXT_MAGIC = 0xEF53;  // ext2, ext3 and ext4 alike
const char* const COPY = "Class (before a save cut short).kvsf";

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

bool holds(const fs::path& file, const std::string& text) {
    try {
        return docstore::read_document(file) == text;
    } catch (...) {
        return false;
    }
}

std::optional<ino_t> number_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_ino;
}

// The identity the journal at `journal` names, from its header line; nothing where it names none.
std::optional<std::pair<unsigned long long, unsigned long long>> named_in(const fs::path& journal) {
    const std::string bytes = testsupport::read_bytes(journal);
    const std::size_t from = bytes.find('\n'), to = bytes.find('\n', from + 1);
    if (from == std::string::npos || to == std::string::npos) return std::nullopt;
    try {
        const Json head = common::parse_json(bytes.substr(from + 1, to - from - 1));
        return std::pair{head.at("dev").get<unsigned long long>(), head.at("ino").get<unsigned long long>()};
    } catch (...) {
        return std::nullopt;
    }
}

using Home = logictest::Home;

// All a page heard of a call: the reply's sentence and every box.
std::string said(const Home::Answer& a) {
    std::string all = a.reply.is_object() ? a.reply.value("message", "") : "";
    for (const Json& t : a.told) all += "\n" + t.get<std::string>();
    return all;
}
bool says(const Home::Answer& a, const std::string& part) { return said(a).find(part) != std::string::npos; }

// What is told where the file at the cut save's name is not shown to be the one it wrote, and where
// nothing stands at that name: the copy named with what it holds.
std::string not_shown(const std::string& name, const fs::path& copy) {
    return "A save of \"" + name + "\" was cut short; the file at that name is not shown to be the one it wrote, so "
           "it is left as it is. The file as it was before that save is now at \"" + copy.string() + "\" (" +
           OLD_HOLDS + ").";
}
std::string no_longer_there(const std::string& name, const fs::path& copy) {
    return "A save of \"" + name + "\" was cut short, and that file is no longer at its name (it was moved or "
           "deleted). The file as it was before that save is now at \"" + copy.string() + "\" (" + OLD_HOLDS + ").";
}
// The way on from the copy: its Save proposes the cut name, which asks to replace a file standing there.
std::string way_on(logictest::Replacing replacing = logictest::Replacing::Yes) {
    return replacing == logictest::Replacing::Yes ? " To go on from that copy, open it, choose Save, then Yes to replace "
                                                    "the file."
                                                  : " To go on from that copy, open it, then choose Save.";
}
std::string pointer(const std::string& name, const fs::path& copy) { return logictest::pointer_to(copy, name); }

// The one box that tells of the copy given beside Class.kvsf, whose file opens as a class: no way
// on that would put the older class over it.
void copy_told(const Json& told, const fs::path& copy) {
    ASSERT_EQ(told.size(), 1u) << "the copy given was not told: " << told.dump();
    const std::string box = told[0].get<std::string>();
    EXPECT_TRUE(box.starts_with("Copy Of The File Kept\n" + not_shown("Class.kvsf", copy))) << box;
    EXPECT_EQ(box.find("To go on from that copy"), std::string::npos) << "a way on over a class: " << box;
}

// The one box that tells of the put-back of a save through `saved`, done through the name `opened`:
// the sentence names both, and says it was put back through the second.
void put_back_through_told(const Json& told, const std::string& saved, const std::string& opened) {
    ASSERT_EQ(told.size(), 1u) << told.dump();
    const std::string box = told[0].get<std::string>();
    EXPECT_TRUE(box.starts_with("File Put Back\nThe last save of \"" + saved + "\" was cut short")) << box;
    const std::size_t through = box.find("put back through ");
    EXPECT_TRUE(through != std::string::npos && box.find("\"" + opened + "\"", through) < box.find(". ", through))
        << box;
    EXPECT_TRUE(box.ends_with(". The changes made in that save are not in it.")) << box;
}

// Files that no journal is proven to belong to, and the bytes each held: none may change.
class Bystanders {
public:
    void watch(const fs::path& p) { seen_.emplace_back(p, testsupport::read_bytes(p)); }
    void check(const char* after) const {
        for (const auto& [p, bytes] : seen_) {
            const std::string now = testsupport::read_bytes(p);
            EXPECT_TRUE(now == bytes) << after << " wrote into " << p << ", which no journal is proven to belong to ("
                                      << bytes.size() << " bytes then, " << now.size() << " now)";
        }
    }
    void forget(const fs::path& p) {
        std::erase_if(seen_, [&](const auto& s) { return s.first == p; });
    }

private:
    std::vector<std::pair<fs::path, std::string>> seen_;
};

// Every name in turn opened, then saved with a class of its own: nothing more of the cut is told,
// every save is whole, and the old class stays in `copy` (where one was given) throughout.
void each_name_opened_and_saved(const Home& home, const std::vector<fs::path>& names, const fs::path& copy) {
    for (const fs::path& name : names) {
        SCOPED_TRACE("opened through " + name.filename().string());
        const Home::Answer o = home.open(name);
        // An empty or torn file points to its copy at every open; nothing else of the cut is told again.
        std::string heard = said(o);
        if (!copy.empty()) {
            const std::string again = pointer(name.filename().string(), copy);
            if (const std::size_t at = heard.find(again); at != std::string::npos) heard.erase(at, again.size());
        }
        EXPECT_EQ(heard.find("cut short"), std::string::npos) << "a cut told again, or told of the wrong file: " << said(o);
    }
    for (const fs::path& name : names) {
        SCOPED_TRACE("saved through " + name.filename().string());
        const std::string text = class_of(name.stem().c_str());
        const Home::Answer s = home.save(name, text);
        EXPECT_EQ(s.reply["status"], "success") << s.reply.dump().substr(0, 500);
        EXPECT_EQ(s.told, Json::array());
        EXPECT_TRUE(holds(name, text));
    }
    if (!copy.empty()) {
        EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the copy of the old class changed";
    }
}

// An empty file at `name`, with the number `ino`: a file system gives a freed number to a file it
// makes next in that folder, so files are made until one gets it (those that did not are removed).
bool empty_file_numbered(const fs::path& name, ino_t ino) {
    std::vector<fs::path> aside;
    bool got = false;
    for (int i = 0; i < 20000 && !got; ++i) {
        const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) break;
        struct stat st {};
        got = ::fstat(fd, &st) == 0 && st.st_ino == ino;
        ::close(fd);
        if (!got) {
            aside.push_back(name.parent_path() / ("made first " + std::to_string(i)));
            fs::rename(name, aside.back());
        }
    }
    for (const fs::path& p : aside) fs::remove(p);
    if (!got) fs::remove(name);
    return got;
}

class JournalProof : public ::testing::Test {
protected:
    testsupport::TempDir dir_;
    Home home_{dir_ / "home"};
    // Saves by an ordinary user, the stick's files being the mounter's: a save goes in place.
    void save_as_an_ordinary_user() {
        home_.runner = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        ::chmod(dir_.path().c_str(), 0755);
        ::chmod(home_.root.c_str(), 0755);
        for (const char* name : {"home", "local", "xdg"}) ASSERT_EQ(::chown((home_.root / name).c_str(), NOBODY, NOBODY), 0);
    }
    // A class at `folder`/Class.kvsf with a second name, Link.kvsf, so that a save of it goes in place.
    static fs::path linked_class(const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path file = folder / "Class.kvsf";
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
        fs::create_hard_link(file, folder / "Link.kvsf");
        return file;
    }
};

}  // namespace

// A save through Class.kvsf cut short; Class.kvsf renamed in its folder (the file keeps its second
// name), and another program leaves an empty file (or one of zeros, or one with a second name of its
// own, so that a save of it goes in place) at Class.kvsf. A Save As onto Class.kvsf, or an open of
// it: such a file proves nothing, so nothing is written into it nor into the file the save wrote. Cut
// once that file was emptied, nothing proves which file the journal is, and the old class is given
// beside as the copy and told. Cut half written, the renamed file's bytes prove it: the old class is
// put back there when it is opened, or given beside as the copy and told; and the Save As is whole.
TEST_F(JournalProof, AnEmptyFileAtTheCutNameProvesNothingAndNoClassIsLost) {
    struct Row {
        bool zeros;   // the file left at the name holds zeros, else nothing
        bool spare;   // it has a second name, Spare.kvsf
        bool saving;  // a Save As onto the name, else an open of it
    };
    const Row rows[] = {
        {false, false, true}, {true, false, true}, {false, true, true}, {false, false, false}, {true, false, false},
    };
    const std::string newer = class_of("Newer");
    for (const char* step : {"file emptied", "file half written"}) {
        const bool torn = std::string_view(step) == "file half written";
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string("cut at ") + step + (r.zeros ? ", a file of zeros" : ", an empty file") +
                         (r.spare ? " with a second name" : "") +
                         (r.saving ? " at the name, then a Save As onto it" : " at the name, then an open"));
            const fs::path docs = dir_ / "docs", file = linked_class(docs), link = docs / "Link.kvsf",
                           renamed = docs / "Renamed.kvsf", spare = docs / "Spare.kvsf", copy = docs / COPY;
            ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, NEW_CLASS, step));
            ASSERT_TRUE(fs::exists(platform::journal_path(file))) << "no journal: the save did not go in place";
            fs::rename(file, renamed);
            testsupport::write_bytes(file, r.zeros ? std::string(4096, '\0') : std::string());
            if (r.spare) fs::create_hard_link(file, spare);
            Bystanders others;
            others.watch(renamed);
            Home::Answer a;
            if (r.saving) {
                a = home_.save(file, newer);
                EXPECT_EQ(a.reply["status"], "success") << a.reply.dump().substr(0, 500);
                EXPECT_TRUE(holds(file, newer));
            } else {
                others.watch(file);
                a = home_.open(file);
                EXPECT_EQ(a.reply["status"], "error") << a.reply.dump().substr(0, 500);
                EXPECT_FALSE(says(a, "put back")) << said(a);
            }
            others.check(r.saving ? "the Save As" : "the open");
            // The copy, where one is given, is told by what gave it; where none is, the file the cut
            // left is put back when it is opened.
            if (!torn || fs::exists(copy)) {
                EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the old class is lost";
                if (r.saving) {
                    copy_told(a.told, copy);
                } else {
                    EXPECT_TRUE(says(a, not_shown("Class.kvsf", copy) + way_on())) << said(a);
                }
            } else {
                EXPECT_FALSE(says(a, "cut short")) << "told of another file's cut: " << said(a);
                const Home::Answer o = home_.open(renamed);
                EXPECT_TRUE(o.reply["content"] == OLD_CLASS) << "the old class is lost: " << o.reply.dump().substr(0, 300);
                put_back_through_told(o.told, "Class.kvsf", "Renamed.kvsf");
            }
            EXPECT_EQ(number_of(link), number_of(renamed));
            std::vector<fs::path> names = {file, renamed, link};
            std::set<std::string> left = {"Class.kvsf", "Renamed.kvsf", "Link.kvsf"};
            if (fs::exists(copy)) left.insert(COPY);
            if (r.spare) {
                names.push_back(spare);
                left.insert("Spare.kvsf");
            }
            each_name_opened_and_saved(home_, names, fs::exists(copy) ? copy : fs::path());
            EXPECT_EQ(names_in(docs), left);
            fs::remove_all(docs);
        }
    }
}

namespace {

// A folder on ext4, where a freed number is given to the next file made beside it: the temporary
// folder where it is ext4, else a small ext4 disk of the test's own (also where another program
// took the number in the temporary folder first). `scenario` answers false where the number it
// needed could not be had.
void on_ext4(const fs::path& temporary, const std::function<bool(const fs::path&)>& scenario) {
    struct statfs sf {};
    if (::statfs(temporary.c_str(), &sf) == 0 && sf.f_type == EXT_MAGIC) {
        const fs::path folder = temporary / "on ext4";
        fs::create_directories(folder);
        const bool made = scenario(folder);
        fs::remove_all(folder);
        if (made || ::testing::Test::HasFatalFailure()) return;
    }
    writes::LoopDisk disk(writes::LoopDisk::Kind::Ext4);
    if (!disk.mounted) GTEST_SKIP() << "the temporary folder gives no freed number again, and no ext4 disk: " << disk.why;
    ASSERT_TRUE(scenario(disk.mount / "docs")) << "the freed number was not given again on a disk of the test's own";
}

}  // namespace

// A one-name class saved in place (its second name removed after the cut) is cut short and deleted;
// an empty Other.kvsf takes its freed number. Opening Other.kvsf, or a Save As onto it, never fills it
// with the old class nor calls it put back: the number proves nothing, so the old class is given
// beside and told.
TEST_F(JournalProof, AFreedNumberGivenToAnEmptyFileProvesNothing) {
    const std::string newer = class_of("Newer");
    for (const char* step : {"file emptied", "file half written"}) {
        for (const bool saving : {false, true}) {
            SCOPED_TRACE(std::string("cut at ") + step + (saving ? ", then a Save As onto Other.kvsf" : ", then an open"));
            on_ext4(dir_.path(), [&](const fs::path& docs) {
                const fs::path file = linked_class(docs), other = docs / "Other.kvsf", copy = docs / COPY;
                home_.save_killed_at(file, NEW_CLASS, step);
                if (::testing::Test::HasFatalFailure()) return true;
                fs::remove(docs / "Link.kvsf");
                const ino_t freed = *number_of(file);
                fs::remove(file);
                if (!empty_file_numbered(other, freed)) return false;
                const auto named = named_in(platform::journal_path(file));
                if (named) {
                    EXPECT_EQ(named->second, freed) << "the journal names another number: the case is not made";
                }
                if (saving) {
                    const Home::Answer s = home_.save(other, newer);
                    EXPECT_EQ(s.reply["status"], "success") << s.reply.dump().substr(0, 500);
                    EXPECT_EQ(s.told, Json::array({"Copy Of The File Kept\n" + no_longer_there("Class.kvsf", copy) +
                                                   way_on(logictest::Replacing::No)}));
                    EXPECT_TRUE(holds(other, newer));
                } else {
                    const Home::Answer o = home_.open(other);
                    EXPECT_EQ(testsupport::read_bytes(other), "") << "the open filled Other.kvsf";
                    EXPECT_FALSE(says(o, "put back")) << said(o);
                    EXPECT_TRUE(says(o, no_longer_there("Class.kvsf", copy))) << said(o);
                    EXPECT_FALSE(says(home_.open(other), "cut short")) << "told twice";
                    EXPECT_EQ(number_of(other), freed);
                }
                EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the old class is lost";
                each_name_opened_and_saved(home_, {other}, copy);
                EXPECT_EQ(names_in(docs), (std::set<std::string>{"Other.kvsf", COPY}));
                return true;
            });
            if (HasFatalFailure() || IsSkipped()) return;
        }
    }
}

// The file of a save cut half written is replaced at its name by another program (a rename over it,
// the new file with a second name, Spare.kvsf), and its freed number taken by a new class beside it.
// Class.kvsf's next open tells the copy it gives (not silence), and the next save through Class.kvsf
// is not refused for the journal in the way; with no open first, that save gives and tells the copy.
TEST_F(JournalProof, AFileReplacedAtItsNameWhoseNumberANewClassTookIsToldAndSaved) {
    const std::string replaced = class_of("Replaced"), beside = class_of("Beside"), newest = class_of("Newest");
    for (const bool open_first : {true, false}) {
        SCOPED_TRACE(open_first ? "opened, then saved" : "saved with no open first");
        on_ext4(dir_.path(), [&](const fs::path& docs) {
            const fs::path file = linked_class(docs), spare = docs / "Spare.kvsf", next = docs / "Beside.kvsf",
                           copy = docs / COPY, made = docs / "made by another program";
            home_.save_killed_at(file, NEW_CLASS, "file half written");
            if (::testing::Test::HasFatalFailure()) return true;
            fs::remove(docs / "Link.kvsf");
            const ino_t freed = *number_of(file);
            testsupport::write_bytes(made, docstore::encrypt_document(replaced));
            fs::create_hard_link(made, spare);
            fs::rename(made, file);
            if (!empty_file_numbered(next, freed)) return false;
            testsupport::write_bytes(next, docstore::encrypt_document(beside));
            Bystanders others;
            others.watch(next);
            if (open_first) {
                const Home::Answer o = home_.open(file);
                EXPECT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
                EXPECT_TRUE(o.reply["content"] == replaced) << "not the class the other program put there";
                copy_told(o.told, copy);
                others.check("the open");
                EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the old class is lost";
            }
            const Home::Answer s = home_.save(file, newest);
            EXPECT_EQ(s.reply["status"], "success") << s.reply.dump().substr(0, 500);
            EXPECT_FALSE(says(s, "another file has the name")) << said(s);
            if (open_first) {
                EXPECT_EQ(s.told, Json::array());
            } else {
                copy_told(s.told, copy);
            }
            EXPECT_TRUE(holds(file, newest));
            EXPECT_TRUE(holds(spare, newest));
            EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the old class is lost";
            others.check("the save");
            each_name_opened_and_saved(home_, {file, spare, next}, copy);
            EXPECT_EQ(names_in(docs), (std::set<std::string>{"Class.kvsf", "Spare.kvsf", "Beside.kvsf", COPY}));
            return true;
        });
        if (HasFatalFailure() || IsSkipped()) return;
    }
}

// A stick through FUSE (exFAT, whose numbers are given anew at each mount, in the order files are
// looked up): a save cut short beside an empty Other.kvsf, the stick taken out and put in again, and
// Other.kvsf looked up first, so that it has the number the journal names. Other.kvsf, opened or
// saved, is never filled with the old class, and its save writes nothing into Class.kvsf; Class.kvsf
// is put back where its bytes prove the cut, and where it is empty it is left and the old class given
// beside and told, once: by the open of the empty Other.kvsf where that comes first.
TEST_F(JournalProof, OnAStickPutInAgainOnlyTheBytesProveWhichFileACutLeft) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs the super-user to mount a stick and setpriv to save on it as an ordinary user";
    }
    ASSERT_NO_FATAL_FAILURE(save_as_an_ordinary_user());
    const std::string newer = class_of("Newer");
    for (const char* step : {"file emptied", "file half written"}) {
        for (const bool saving : {false, true}) {
            SCOPED_TRACE(std::string("cut at ") + step + (saving ? ", Other.kvsf saved" : ", Other.kvsf opened"));
            writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
            if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
            const fs::path file = stick.mount / "Class.kvsf", other = stick.mount / "Other.kvsf",
                           copy = stick.mount / COPY;
            docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
            testsupport::write_bytes(other, "");
            // Numbered anew, Class.kvsf first.
            ASSERT_TRUE(stick.mount_again()) << stick.why;
            const std::optional<ino_t> class_number = number_of(file);
            ASSERT_TRUE(class_number && number_of(other));
            ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, NEW_CLASS, step));
            ASSERT_TRUE(fs::exists(platform::journal_path(file))) << "no journal: the save did not go in place";
            const auto named = named_in(platform::journal_path(file));
            const bool emptied = std::string_view(step) == "file emptied";
            ASSERT_TRUE(emptied == testsupport::read_bytes(file).empty()) << "the cut did not leave what the case needs";
            ASSERT_TRUE(stick.mount_again()) << stick.why;
            EXPECT_EQ(number_of(other), class_number) << "Other.kvsf did not get Class.kvsf's number: the case is not made";
            if (named) {
                EXPECT_EQ(named->second, *number_of(other)) << "the journal names another number";
            }
            Bystanders others;
            if (saving) {
                others.watch(file);
                const Home::Answer s = home_.save(other, newer);
                EXPECT_EQ(s.reply["status"], "success") << s.reply.dump().substr(0, 500);
                EXPECT_FALSE(says(s, "cut short")) << "the journal is Class.kvsf's: " << said(s);
                EXPECT_TRUE(holds(other, newer));
                others.check("the save of Other.kvsf");
                others.forget(file);
            } else {
                others.watch(other);
                const Home::Answer o = home_.open(other);
                // An empty file's open decides a journal no file of the folder is proven to belong to,
                // and tells where its class is; a torn Class.kvsf is proven its.
                if (emptied) {
                    EXPECT_TRUE(says(o, not_shown("Class.kvsf", copy) + way_on())) << said(o);
                } else {
                    EXPECT_FALSE(says(o, "cut short")) << "the journal is Class.kvsf's: " << said(o);
                }
                others.check("the open of Other.kvsf");
            }
            const Home::Answer c = home_.open(file);
            if (emptied) {
                EXPECT_EQ(c.reply["status"], "error") << c.reply.dump().substr(0, 500);
                if (saving) {
                    EXPECT_TRUE(says(c, not_shown("Class.kvsf", copy) + way_on())) << said(c);
                } else {
                    // Told at the open of Other.kvsf; the empty Class.kvsf points to its copy.
                    EXPECT_TRUE(says(c, pointer("Class.kvsf", copy))) << said(c);
                    EXPECT_FALSE(says(c, not_shown("Class.kvsf", copy))) << "told twice: " << said(c);
                }
                EXPECT_EQ(testsupport::read_bytes(file), "") << "the open wrote into a file it has no proof of";
                EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the old class is lost";
            } else {
                EXPECT_EQ(c.reply["status"], "success") << c.reply.dump().substr(0, 500);
                EXPECT_TRUE(c.reply["content"] == OLD_CLASS);
                EXPECT_EQ(c.told, Json::array({put_back_told("Class.kvsf")}));
            }
            others.check("the open of Class.kvsf");
            each_name_opened_and_saved(home_, {file, other}, emptied ? copy : fs::path());
            EXPECT_EQ(names_in(stick.mount), emptied ? (std::set<std::string>{"Class.kvsf", "Other.kvsf", COPY})
                                                     : (std::set<std::string>{"Class.kvsf", "Other.kvsf"}));
        }
    }
}

// A save through one name put back through another, opened there: the sentence names the name the
// save went through and the one it was put back through; told once, by every name.
TEST_F(JournalProof, APutBackThroughAnotherNameNamesBoth) {
    struct Row {
        const char* through;  // the save's name
        const char* opened;   // the name the put-back goes through
        bool renamed;         // the name the save went through was renamed to `opened`
    };
    const Row rows[] = {
        {"Link.kvsf", "Class.kvsf", false},
        {"Class.kvsf", "Link.kvsf", false},
        {"Class.kvsf", "Renamed.kvsf", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("cut through ") + r.through + ", opened through " + r.opened);
        const fs::path docs = dir_ / "docs";
        linked_class(docs);
        ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(docs / r.through, NEW_CLASS, "file half written"));
        if (r.renamed) fs::rename(docs / r.through, docs / r.opened);
        const Home::Answer o = home_.open(docs / r.opened);
        ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
        EXPECT_TRUE(o.reply["content"] == OLD_CLASS);
        put_back_through_told(o.told, r.through, r.opened);
        const std::vector<fs::path> names = {docs / r.opened, docs / (r.renamed ? "Link.kvsf" : r.through)};
        each_name_opened_and_saved(home_, names, {});
        // The killed program's lock file goes with the first save there, also beside a name now gone.
        EXPECT_EQ(names_in(docs), (std::set<std::string>{r.renamed ? "Renamed.kvsf" : "Class.kvsf", "Link.kvsf"}));
        fs::remove_all(docs);
    }
}


// A save cut once the file was emptied, so that nothing proves which file it was: a Save As onto
// Class.kvsf gives the old class beside as the copy, then fails (a file size limit
// lets the copy be written, not the larger new class) or is killed once its new file is whole: the
// copy it gave is told, in the refusal or at the next open or save there, though the journal that
// would have told it is gone. Where Class.kvsf holds an empty file, and where nothing stands there.
TEST_F(JournalProof, ASaveThatEndsAfterGivingTheCopyStillTellsIt) {
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit to limit the size of the files the driver writes";
    struct Row {
        bool gone;    // nothing stands at the cut name, else an empty file
        bool killed;  // the save is killed once its new file is whole, else it fails
    };
    const std::string larger = class_of("Larger") + std::string(100000, ' ');
    for (const Row r : {Row{false, false}, Row{true, false}, Row{true, true}}) {
        SCOPED_TRACE(std::string(r.gone ? "nothing at the cut name" : "an empty file at the cut name") +
                     (r.killed ? ", the save killed" : ", the save failing"));
        const fs::path docs = dir_ / "docs", file = linked_class(docs), copy = docs / COPY;
        // Emptied: no file of the folder holds what the cut left, so the journal is given as the copy.
        ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, NEW_CLASS, "file emptied"));
        if (r.gone) {
            fs::remove(file);
        } else {
            fs::rename(file, docs / "Renamed.kvsf");
            testsupport::write_bytes(file, "");
        }
        const std::string told = r.gone ? no_longer_there("Class.kvsf", copy) : not_shown("Class.kvsf", copy);
        std::string heard;
        if (r.killed) {
            ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, larger, "new file whole"));
            const Home::Answer o = home_.open(file), s = home_.save(file, NEW_CLASS);
            heard = said(o) + "\n" + said(s);
        } else {
            home_.runner = {"/usr/bin/prlimit",
                            "--fsize=" + std::to_string(docstore::encrypt_document(OLD_CLASS).size() + 5000)};
            const Home::Answer s = home_.save(file, larger);
            home_.runner = {};
            ASSERT_EQ(s.reply["status"], "error") << "the limit let the save through: the case is not made";
            heard = said(s);
        }
        EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the old class is lost";
        EXPECT_NE(heard.find(told), std::string::npos) << "the copy given is never told: " << heard;
        fs::remove_all(docs);
    }
}



// A save cut once it emptied the file; both of its names deleted; another program makes an empty file
// at the cut name itself, which takes the freed number. A number the disk gives again is not the
// file's identity (its birth differs): nothing is put back into the new file, and the old class is
// given beside and told, by its open or by a Save As onto it.
TEST_F(JournalProof, AFreedNumberAtTheCutNameItselfIsNoIdentity) {
    const std::string newer = class_of("Newer");
    for (const bool saving : {false, true}) {
        SCOPED_TRACE(saving ? "a Save As onto the cut name" : "an open of the cut name");
        on_ext4(dir_.path(), [&](const fs::path& docs) {
            const fs::path file = linked_class(docs), copy = docs / COPY;
            home_.save_killed_at(file, NEW_CLASS, "file emptied");
            if (::testing::Test::HasFatalFailure()) return true;
            const ino_t freed = *number_of(file);
            fs::remove(docs / "Link.kvsf");
            fs::remove(file);
            if (!empty_file_numbered(file, freed)) return false;
            if (saving) {
                const Home::Answer s = home_.save(file, newer);
                EXPECT_EQ(s.reply["status"], "success") << s.reply.dump().substr(0, 500);
                EXPECT_TRUE(says(s, not_shown("Class.kvsf", copy) + " The file at that name keeps what was saved there "
                                                                    "since.")) << said(s);
                EXPECT_TRUE(holds(file, newer));
            } else {
                const Home::Answer o = home_.open(file);
                EXPECT_EQ(o.reply["status"], "error");
                EXPECT_FALSE(says(o, "put back")) << said(o);
                EXPECT_TRUE(says(o, not_shown("Class.kvsf", copy) + way_on())) << said(o);
                EXPECT_EQ(testsupport::read_bytes(file), "") << "the open filled a new file with the old class";
            }
            EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the old class is lost";
            each_name_opened_and_saved(home_, {file}, copy);
            return true;
        });
        if (HasFatalFailure() || IsSkipped()) return;
    }
}

// On a stick, whose numbers do not last, a save cut once it emptied the file, beside a backup the
// teacher made of the class. The journal is not ended in silence: the open of the empty file gives the
// old class beside it and says so, and nothing is written into either file.
TEST_F(JournalProof, OnAStickAnEmptiedFileBesideABackupIsToldWhereItsClassIs) {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
        GTEST_SKIP() << "needs the super-user to mount a stick and setpriv to save on it as an ordinary user";
    }
    ASSERT_NO_FATAL_FAILURE(save_as_an_ordinary_user());
    writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
    if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
    const fs::path file = stick.mount / "Class.kvsf", backup = stick.mount / "Class backup.kvsf", copy = stick.mount / COPY;
    docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
    testsupport::write_bytes(backup, testsupport::read_bytes(file));
    ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, NEW_CLASS, "file emptied"));
    ASSERT_TRUE(fs::exists(platform::journal_path(file))) << "no journal: the save did not go in place";
    ASSERT_TRUE(stick.mount_again()) << stick.why;
    const Home::Answer o = home_.open(file);
    EXPECT_EQ(o.reply["status"], "error");
    EXPECT_TRUE(says(o, not_shown("Class.kvsf", copy) + way_on())) << said(o);
    EXPECT_EQ(testsupport::read_bytes(file), "");
    EXPECT_TRUE(holds(backup, OLD_CLASS));
    EXPECT_TRUE(holds(copy, OLD_CLASS));
    EXPECT_FALSE(says(home_.open(file), not_shown("Class.kvsf", copy))) << "told twice";
    EXPECT_EQ(names_in(stick.mount), (std::set<std::string>{"Class.kvsf", "Class backup.kvsf", COPY}));
}

// A stick pulled while the journal was written leaves its name holding its start only: nothing, 10 bytes, a cut
// first line, or its first line and part of its bytes. The file was not touched yet and is whole: the next open
// opens it (told "did not finish" where the journal's first line shows the file as it was), and the next save lands,
// leaving no journal. On an exFAT stick through FUSE, put in again, and on the temporary folder's disk.
TEST_F(JournalProof, AJournalCutAsItWasWrittenNeverBlocksASave) {
    const std::string newer = class_of("Newer");
    struct Cut {
        const char* what;
        std::function<std::size_t(const std::string&)> keep;  // of the whole journal's bytes
        bool told;
    };
    const Cut cuts[] = {
        {"nothing", [](const std::string&) { return std::size_t{0}; }, false},
        {"10 bytes", [](const std::string&) { return std::size_t{10}; }, false},
        {"a cut first line", [](const std::string& j) { return j.find('\n', 20) - 40; }, false},
        {"its first line and part of its bytes", [](const std::string& j) { return j.find('\n', 20) + 1000; }, true},
    };
    for (const bool stick_disk : {false, true}) {
        std::unique_ptr<writes::LoopDisk> stick;
        fs::path folder = dir_ / "docs";
        if (stick_disk) {
            stick = std::make_unique<writes::LoopDisk>(writes::LoopDisk::Kind::ExfatFuse);
            if (!stick->mounted) {
                std::cout << "no exFAT stick through FUSE here: " << stick->why << "\n";
                continue;
            }
            folder = stick->mount;
            // The stick's files are the mounter's: an ordinary user's save goes in place.
            if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) continue;
            ASSERT_NO_FATAL_FAILURE(save_as_an_ordinary_user());
        }
        for (const Cut& c : cuts) {
            SCOPED_TRACE(std::string(stick_disk ? "on a stick, " : "") + c.what);
            const fs::path file = stick_disk ? folder / "Class.kvsf" : linked_class(folder);
            if (stick_disk) docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
            const fs::path journal = platform::journal_path(file);
            ASSERT_NO_FATAL_FAILURE(home_.save_killed_at(file, NEW_CLASS, "journal synced"));
            ASSERT_TRUE(fs::exists(journal)) << "no journal: the save did not go in place";
            const std::string whole = testsupport::read_bytes(journal);
            fs::resize_file(journal, c.keep(whole));
            if (stick) {
                ASSERT_TRUE(stick->mount_again()) << stick->why;
            }
            ASSERT_TRUE(holds(file, OLD_CLASS)) << "the case is not made";

            const Home::Answer o = home_.open(file);
            ASSERT_EQ(o.reply["status"], "success") << said(o);
            EXPECT_TRUE(o.reply["content"] == OLD_CLASS);
            EXPECT_EQ(o.told, c.told ? Json::array({logictest::unfinished_told("Class.kvsf")}) : Json::array()) << said(o);
            const Home::Answer s = home_.save(file, newer);
            EXPECT_EQ(s.reply["status"], "success") << said(s);
            EXPECT_EQ(s.told, Json::array()) << said(s);
            EXPECT_TRUE(holds(file, newer));
            EXPECT_FALSE(fs::exists(journal));
            for (const auto& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
        }
    }
}
