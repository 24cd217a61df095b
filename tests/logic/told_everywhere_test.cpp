// A cut save is told once, wherever and by whomever it is heard, through the real driver: a copy a journal
// carries is told once whatever step a later save is cut at, on a lasting disk and on a stick; a cut over an
// empty file is told though there is nothing to give back; a colleague who may not mark what she heard is
// not told it again; a refusal never promises the open of an account that may no longer open the file; and
// the program started on a missing name tells where its class went.
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "tests/logic/accounts.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/logic/driver.hpp"
#include "tests/platform/writes.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::Account;
using logictest::class_of;
using logictest::COLLEAGUE;
using logictest::Home;
using logictest::NEW_CLASS;
using logictest::OLD_CLASS;
using logictest::OLD_HOLDS;
using logictest::OWNER;

namespace {

const char* const COPY = "Class (before a save cut short).kvsf";
const char* const COPY_MARK = " (before a save cut short";
// Every step a save in place may be cut at, in order.
const char* const STEPS[] = {"journal whole", "journal written", "journal synced", "file emptied",
                             "file half written", "file written", "journal removed"};
const Account NOBODY{"nobody", 65534, 65534, ""};

// All a page heard of a call: the reply's sentence and every box.
std::string said(const Home::Answer& a) {
    std::string all = a.reply.is_object() ? a.reply.value("message", "") : "";
    for (const Json& t : a.told) all += "\n" + t.get<std::string>();
    return all;
}

std::size_t count_of(const std::string& in, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = in.find(part); at != std::string::npos; at = in.find(part, at + part.size())) ++n;
    return n;
}

// The copies given beside the files of `folder`.
std::vector<fs::path> copies_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().find(COPY_MARK) != std::string::npos) out.push_back(e.path());
    }
    return out;
}

// What an open of `file` told besides the pointers of an empty or torn file to the copies beside it (whatever
// they hold), which it repeats at each open until they go.
std::string besides_pointers(std::string heard, const fs::path& file) {
    const std::string way = " To go on from that copy, open it, choose Save, then Yes to replace the file.";
    for (const fs::path& copy : copies_in(file.parent_path())) {
        const std::string from = logictest::pointer_to(copy, file.filename().string());
        const std::string head = from.substr(0, from.find(" ("));
        const std::size_t at = heard.find(head), held = heard.find(").", at);
        if (at == std::string::npos || held == std::string::npos) continue;
        // A copy that is no class is named without a way on.
        const std::size_t to = heard.compare(held + 2, way.size(), way) == 0 ? held + 2 + way.size() : held + 2;
        heard.erase(at, to - at);
    }
    return heard;
}

// Another program writes `bytes` over the file in place, as an editor that ignores the journal does.
void written_by_another_program(const fs::path& file, const std::string& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A home of `a`'s own, its drivers started as `a`.
Home home_of(const fs::path& at, const Account& a) {
    Home h(at);
    for (const char* name : {"home", "local", "xdg"}) EXPECT_EQ(::chown((at / name).c_str(), a.uid, a.gid), 0);
    h.runner = logictest::as(a);
    return h;
}

// The file `name` in `folder` holding the class `text` (nothing where it is empty), with a second name `link`
// where one is given, so that a save of it goes in place.
fs::path class_file(const fs::path& folder, const char* name, const std::string& text, const char* link = nullptr) {
    fs::create_directories(folder);
    const fs::path file = folder / name;
    if (text.empty()) {
        testsupport::write_bytes(file, "");
    } else {
        docstore::write_document(file, text, docstore::SECTION, nullptr);
    }
    if (link) fs::create_hard_link(file, folder / link);
    return file;
}

// What the drivers of `home` logged: each box a driver shows is logged first, so a driver killed after it
// showed one leaves it there.
std::string log_of(const Home& home) {
    const fs::path log = home.root / "local" / "KalvoroECD" / "updater.log";
    return fs::exists(log) ? testsupport::read_bytes(log) : std::string();
}

bool has_mark(const fs::path& journal) { return ::getxattr(journal.c_str(), "user.kalvoro.heard", nullptr, 0) >= 0; }

class ToldEverywhere : public ::testing::Test {
protected:
    // Other accounts reach the homes and folders made here.
    void open_to_others() { ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0); }
    void needs_accounts() {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as other accounts needs the super-user";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv (util-linux) to act as another account";
        open_to_others();
    }
    // A folder every account may write, where only owners remove files, owned by `owner`.
    fs::path sticky_folder(const fs::path& at, uid_t owner = 0) const {
        fs::create_directories(at);
        EXPECT_EQ(::chown(at.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(at.c_str(), 01777), 0);
        return at;
    }
    void shut_out_after_her_cut(const std::function<void(const Home::Answer&, const fs::path&)>& refused);
    testsupport::TempDir dir_;
};

// A carried copy's row: the save that gives it cut at `second`, the next save at `third`.
struct CarriedRow {
    const char* second;
    const char* third;
};

// Saves of `file` by `home`: one cut with its journal whole; another program writes 7 bytes over the file; one
// that gives the class from before the first beside as the copy, cut at `second`; the next cut at `third`. All
// that is told after that names the copy once, in a box the cut save showed before it was killed or at the open
// after it; the open after that tells nothing more of it. The copy holds the old class, and what the file last
// held whole is in the file or in a copy beside it.
void carried_copy_told_once(const Home& home, const fs::path& file, const CarriedRow& r) {
    const fs::path folder = file.parent_path(), copy = folder / COPY;
    const std::string seven = "7 bytes", second = class_of("Second"), third = class_of("Third");
    ASSERT_NO_FATAL_FAILURE(home.save_killed_at(file, NEW_CLASS, "journal synced"));
    ASSERT_TRUE(fs::exists(platform::journal_path(file))) << "no journal: the save did not go in place";
    ASSERT_NO_FATAL_FAILURE(written_by_another_program(file, seven));
    ASSERT_NO_FATAL_FAILURE(home.save_killed_at(file, second, r.second));
    ASSERT_TRUE(logictest::holds(copy, OLD_CLASS)) << "the save gave no copy before it wrote";
    // The copy stays untold in the journal of the cut save.
    ASSERT_TRUE(fs::exists(platform::journal_path(file))) << "the journal that carries the copy went untold";
    const std::string before = log_of(home);
    ASSERT_NO_FATAL_FAILURE(home.save_killed_at(file, third, r.third));
    const std::string after = log_of(home);
    ASSERT_TRUE(after.starts_with(before)) << "the log was not kept";
    const std::string shown = after.substr(before.size());
    const Home::Answer first = home.open(file), next = home.open(file);
    // Named by the save that gave it, or as an earlier save's by a later journal that carried it.
    const std::string at = " is now at \"" + copy.string() + "\" (" + OLD_HOLDS + ").";
    const std::string named = "The file as it was before that save" + at,
                      earlier = "The file as it was before that earlier save" + at;
    EXPECT_EQ(count_of(shown, named) + count_of(said(first), named) + count_of(shown, earlier) +
                  count_of(said(first), earlier),
              1u)
        << "the copy is not told once: shown by the cut save: " << shown << "\nthen at the open: " << said(first);
    const std::string again = besides_pointers(said(next), file);
    EXPECT_EQ(again.find("cut short"), std::string::npos) << "told again: " << said(next);
    EXPECT_TRUE(logictest::holds(copy, OLD_CLASS)) << "the copy of the old class changed";
    // Nothing saved whole is lost: in the file, or in a copy given beside it.
    const bool third_whole = std::string_view(r.third) == "file written" || std::string_view(r.third) == "journal removed";
    bool kept = false;
    std::vector<fs::path> places = copies_in(folder);
    places.push_back(file);
    for (const fs::path& p : places) {
        if (third_whole) {
            kept = kept || logictest::holds(p, third);
        } else if (std::string_view(r.second) == "file written") {
            kept = kept || logictest::holds(p, second);
        } else {
            kept = kept || testsupport::read_bytes(p) == seven;
        }
    }
    EXPECT_TRUE(kept) << "what the file held whole before the last cut is lost";
}

}  // namespace

// A class with two names; a save cut with its journal whole; another program writes the file; a save gives the
// class from before the first beside as the copy and is cut (with its new bytes whole, or its journal just
// named): its journal carries the copy. The next save is cut at each step in turn: the copy is told once.
TEST_F(ToldEverywhere, ACarriedCopyIsToldOnceWhateverStepTheNextSaveIsCutAt) {
    const Home home(dir_ / "home");
    int n = 0;
    for (const char* second : {"file written", "journal written"}) {
        for (const char* third : STEPS) {
            SCOPED_TRACE(std::string("the copy's save cut at ") + second + ", the next at " + third);
            const fs::path file = class_file(dir_ / ("docs " + std::to_string(++n)), "Class.kvsf", OLD_CLASS, "Link.kvsf");
            ASSERT_NO_FATAL_FAILURE(carried_copy_told_once(home, file, {second, third}));
        }
    }
}

// The same on an exFAT stick through FUSE, where a file has one name and its number lasts only while the stick is
// in: an ordinary user's save of the mounter's file goes in place.
TEST_F(ToldEverywhere, OnAStickACarriedCopyIsToldOnceWhateverStepTheNextSaveIsCutAt) {
    needs_accounts();
    if (IsSkipped()) return;
    writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
    if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
    const Home home = home_of(dir_ / "home", NOBODY);
    ASSERT_EQ(::chmod(home.root.c_str(), 0755), 0);
    std::vector<CarriedRow> rows;
    for (const char* third : STEPS) rows.push_back({"file written", third});
    // Emptied, the file proves nothing on a stick: the next cut gives a copy of its own beside the carried one.
    for (const char* third : {"file emptied", "journal removed"}) rows.push_back({"journal written", third});
    int n = 0;
    for (const CarriedRow& r : rows) {
        SCOPED_TRACE(std::string("the copy's save cut at ") + r.second + ", the next at " + r.third);
        const fs::path file = class_file(stick.mount / ("docs " + std::to_string(++n)), "Class.kvsf", OLD_CLASS);
        ASSERT_NO_FATAL_FAILURE(carried_copy_told_once(home, file, r));
    }
}

// A class saved into an empty file with a second name, cut half written; another program writes the file. The
// next open tells that the file held nothing before that save, once, and gives no copy: there is no class to give.
TEST_F(ToldEverywhere, AnEmptyFilesCutSaveWrittenSinceIsToldOnceWithNoCopy) {
    struct Row {
        const char* what;
        std::string bytes;  // what the other program writes
        bool opens;         // as a class
    };
    const Row rows[] = {
        {"bytes that are no class", "written by another program", false},
        {"a class of its own", docstore::encrypt_document(class_of("Theirs")), true},
    };
    const Home home(dir_ / "home");
    const std::string told = "A save of \"Class.kvsf\" was cut short. The file held nothing before that save, so there is "
                             "no earlier file to give back; it is left as it is.";
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("the other program writes ") + r.what);
        const fs::path folder = dir_ / ("docs " + std::to_string(++n)), file = class_file(folder, "Class.kvsf", "", "Link.kvsf");
        ASSERT_NO_FATAL_FAILURE(home.save_killed_at(file, NEW_CLASS, "file half written"));
        ASSERT_TRUE(fs::exists(platform::journal_path(file))) << "no journal: the save did not go in place";
        ASSERT_NO_FATAL_FAILURE(written_by_another_program(file, r.bytes));
        const Home::Answer o = home.open(file);
        EXPECT_EQ(o.reply["status"], r.opens ? "success" : "error") << o.reply.dump().substr(0, 500);
        EXPECT_EQ(count_of(said(o), told), 1u) << said(o);
        if (r.opens) {
            EXPECT_EQ(logictest::titles(o.told), Json::array({"Last Save Cut Short"})) << o.told.dump();
        }
        EXPECT_EQ(testsupport::read_bytes(file), r.bytes) << "the other program's bytes were changed";
        EXPECT_EQ(copies_in(folder), std::vector<fs::path>{}) << "a copy of nothing was given";
        EXPECT_FALSE(fs::exists(platform::journal_path(file)));
        for (const fs::path& name : {file, folder / "Link.kvsf"}) {
            const Home::Answer again = home.open(name);
            EXPECT_EQ(said(again).find("cut short"), std::string::npos) << "told again: " << said(again);
        }
    }
}

namespace {

// The owner's save of her 0644 file (with a second name) in `folder`, where only owners remove files, cut with
// its journal whole. A colleague who may read the file, not write it, opens it: she is told the save did not
// finish, once, though she may neither remove the journal nor mark it; the journal stays for the owner, whose
// open ends it. The owner's next cut leaves another journal, told to the colleague again.
void colleague_told_once(const fs::path& folder, const Home& owner, const Home& colleague) {
    const fs::path file = class_file(folder, "Class.kvsf", OLD_CLASS, "Link.kvsf"), journal = platform::journal_path(file);
    ASSERT_EQ(::chown(file.c_str(), OWNER.uid, OWNER.gid), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_TRUE(logictest::readable_by(COLLEAGUE, file));
    for (int cut = 1; cut <= 2; ++cut) {
        SCOPED_TRACE(cut == 1 ? "the owner's first cut" : "the owner's next cut");
        ASSERT_NO_FATAL_FAILURE(owner.save_killed_at(file, NEW_CLASS, "journal synced"));
        ASSERT_TRUE(fs::exists(journal));
        const Home::Answer heard = colleague.open(file);
        EXPECT_EQ(heard.reply["status"], "success") << heard.reply.dump().substr(0, 500);
        EXPECT_TRUE(heard.reply["content"] == OLD_CLASS);
        EXPECT_EQ(heard.told, Json::array({logictest::unfinished_told("Class.kvsf")})) << said(heard);
        for (const fs::path& name : {file, folder / "Link.kvsf"}) {
            const Home::Answer later = colleague.open(name);
            EXPECT_EQ(later.reply["status"], "success") << later.reply.dump().substr(0, 500);
            EXPECT_EQ(said(later), "") << "told again through " << name.filename();
        }
        EXPECT_TRUE(fs::exists(journal)) << "the owner's journal went, though the colleague may not remove it";
        EXPECT_FALSE(has_mark(journal)) << "marked by an account that may not write it";
        const Home::Answer owners = owner.open(file);
        EXPECT_TRUE(owners.reply["content"] == OLD_CLASS);
        EXPECT_FALSE(fs::exists(journal)) << "the owner's open did not end her journal";
        EXPECT_EQ(said(owner.open(file)), "") << "told the owner again";
    }
}

}  // namespace

TEST_F(ToldEverywhere, AColleagueWhoMayNotMarkWhatSheHeardIsToldItOnce) {
    needs_accounts();
    if (IsSkipped()) return;
    const Home owner = home_of(dir_ / "homes" / "owner", OWNER), colleague = home_of(dir_ / "homes" / "colleague", COLLEAGUE);
    colleague_told_once(sticky_folder(dir_ / "everyone"), owner, colleague);
}

// The same on a disk that keeps no extended attributes (ramfs), where even the owner could not mark her journal.
TEST_F(ToldEverywhere, OnADiskWithoutMarksAColleagueIsToldOnce) {
    needs_accounts();
    if (IsSkipped()) return;
    const logictest::DiskWithoutAccessLists ram(dir_ / "ram");
    if (!ram.why.empty()) GTEST_SKIP() << ram.why;
    ASSERT_EQ(::chmod(ram.at.c_str(), 0755), 0);
    const Home owner = home_of(dir_ / "homes" / "owner", OWNER), colleague = home_of(dir_ / "homes" / "colleague", COLLEAGUE);
    colleague_told_once(sticky_folder(ram.at / "everyone"), owner, colleague);
}

// In a folder where only owners remove files, owned by an account of its own, the colleague (let in by the
// file's access list) cuts a save of the owner's file with two names; the owner's open puts it back, told, and
// the colleague's journal stays, marked as heard and not told again. The colleague is then shut out of the file:
// the owner's save in place is refused, and writes nothing. `refused` checks the refusal.
void ToldEverywhere::shut_out_after_her_cut(const std::function<void(const Home::Answer&, const fs::path&)>& refused) {
    const fs::path folder = sticky_folder(dir_ / "everyone", logictest::STRANGER.uid);
    const fs::path file = class_file(folder, "Class.kvsf", OLD_CLASS, "Link.kvsf"), journal = platform::journal_path(file);
    ASSERT_EQ(::chown(file.c_str(), OWNER.uid, OWNER.gid), 0);
    const int err = logictest::set_access_list(file, "u::rw-,u:5102:rw-,g::---,m::rw-,o::---");
    if (err == ENOTSUP) GTEST_SKIP() << "the temporary folder's disk keeps no access lists";
    ASSERT_EQ(err, 0) << std::generic_category().message(err);
    const Home owner = home_of(dir_ / "homes" / "owner", OWNER), colleague = home_of(dir_ / "homes" / "colleague", COLLEAGUE);
    ASSERT_NO_FATAL_FAILURE(colleague.save_killed_at(file, NEW_CLASS, "file half written"));
    ASSERT_TRUE(fs::exists(journal));
    const Home::Answer o = owner.open(file);
    EXPECT_TRUE(o.reply["content"] == OLD_CLASS) << o.reply.dump().substr(0, 500);
    EXPECT_EQ(o.told, Json::array({logictest::put_back_told("Class.kvsf")}));
    ASSERT_TRUE(fs::exists(journal)) << "the colleague's journal went: the case is not made";
    EXPECT_TRUE(has_mark(journal)) << "not marked as heard";
    EXPECT_EQ(said(owner.open(file)), "") << "told again";

    ASSERT_EQ(logictest::set_access_list(file, "u::rw-,g::---,o::---"), 0);
    ASSERT_FALSE(logictest::readable_by(COLLEAGUE, file)) << "the colleague is not shut out: the case is not made";
    const Home::Answer s = owner.save(file, class_of("Newer"));
    EXPECT_EQ(s.reply["status"], "error") << s.reply.dump().substr(0, 500);
    EXPECT_TRUE(logictest::holds(file, OLD_CLASS)) << "written into";
    EXPECT_TRUE(fs::exists(journal));
    refused(s, journal);
}

// Shut out, she may no longer change the file, so her journal is no longer one the program can tell from a planted
// file: the refusal calls it another file, and names who may move it away (she, or the folder's owner), never her
// next open.
TEST_F(ToldEverywhere, ARefusalNeverPromisesTheOpenOfAnAccountShutOut) {
    needs_accounts();
    if (IsSkipped()) return;
    shut_out_after_her_cut([](const Home::Answer& s, const fs::path& journal) {
        EXPECT_EQ(s.reply.value("message", ""),
                  "The file \"Class.kvsf\" could not be saved because another file, \"" + journal.string() + "\", owned "
                  "by the account number 5102, has the name this program gives the record it keeps beside a file while "
                  "saving it. Only that account or the folder's owner may move it away. Nothing was written. To keep "
                  "your changes, choose Save As and save them in another folder.");
        EXPECT_EQ(said(s).find("next open"), std::string::npos) << "promises the open of an account shut out: " << said(s);
    });
}

// A class with two names, a save cut once it emptied the file, both names deleted: the program started on the
// missing name tells, before its window, where the class went and how to go on, and the journal goes once told.
// Started on a missing name with no journal beside it, it says nothing.
TEST_F(ToldEverywhere, AStartOnAMissingCutNameTellsWhereItsClassWent) {
    const fs::path folder = dir_ / "docs", file = class_file(folder, "Class.kvsf", OLD_CLASS, "Link.kvsf"), copy = folder / COPY;
    const Home home(dir_ / "home");
    ASSERT_NO_FATAL_FAILURE(home.save_killed_at(file, NEW_CLASS, "file emptied"));
    fs::remove(file);
    fs::remove(folder / "Link.kvsf");
    const auto boxes = [&](const fs::path& named) {
        const auto d = home.start({named.string()});
        const Json started = d->started;
        d->close_input();
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
        EXPECT_EQ(started["started"], true) << started.dump();
        return started.contains("boxes") ? started["boxes"] : Json::array();
    };
    const Json first = boxes(file);
    ASSERT_EQ(first.size(), 1u) << first.dump();
    EXPECT_EQ(first[0]["title"], "Copy Of The File Kept");
    EXPECT_EQ(first[0]["kind"], "warning");
    EXPECT_EQ(first[0]["text"], "A save of \"Class.kvsf\" was cut short, and that file is no longer at its name (it was "
                                "moved or deleted). The file as it was before that save is now at \"" + copy.string() +
                                "\" (" + OLD_HOLDS + "). To go on from that copy, open it, then choose Save.");
    EXPECT_TRUE(logictest::holds(copy, OLD_CLASS));
    EXPECT_FALSE(fs::exists(platform::journal_path(file))) << "the journal stays once told";
    EXPECT_EQ(boxes(file), Json::array()) << "told again";
    EXPECT_EQ(boxes(folder / "Never.kvsf"), Json::array());
}
