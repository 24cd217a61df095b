// A section file two accounts share, and what a colleague's save cut short leaves for the file's
// owner: a journal that lets the owner in and no one the file shuts out, where the disk keeps access
// lists; a refusal that says who left it, where the disk keeps none; a lock file the owner may read
// whatever the colleague's umask.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "platform/platform.hpp"
#include "tests/logic/accounts.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/logic/driver.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::Driver;
using logictest::NEW_CLASS;
using logictest::OLD_CLASS;

namespace {

using namespace logictest;

class SharedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as other accounts and their groups needs the super-user";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv (util-linux) to act as another account";
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                         fs::perms::group_read | fs::perms::group_exec);
        staff_ = shared_folder(dir_ / "staff");
    }
    // A folder the accounts share through a group, without the setgid bit: what each makes there is
    // of its own primary group.
    static fs::path shared_folder(const fs::path& at) {
        fs::create_directories(at);
        EXPECT_EQ(::chown(at.c_str(), 0, STAFF), 0);
        EXPECT_EQ(::chmod(at.c_str(), 0770), 0);
        return at;
    }
    // A section holding OLD_CLASS, of the owner, `group` and `mode`.
    static fs::path section(const fs::path& file, gid_t group, mode_t mode) {
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
        EXPECT_EQ(::chown(file.c_str(), OWNER.uid, group), 0);
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        return file;
    }
    // A driver of `a`'s, in a home of its own, started by `runner` (as `a` where none is given), with the colleague's
    // row in the account database it reads: what her groups let her do is judged from there.
    std::unique_ptr<Driver> start(const Account& a, const std::vector<std::string>& runner = {}) const {
        const fs::path home = dir_ / "homes" / a.who;
        for (const char* name : {"home", "local", "xdg"}) {
            fs::create_directories(home / name);
            EXPECT_EQ(::chown((home / name).c_str(), a.uid, a.gid), 0);
        }
        const testsupport::EnvOverride h("HOME", (home / "home").string()), l("LOCALAPPDATA", (home / "local").string()),
            x("XDG_CONFIG_HOME", (home / "xdg").string());
        return std::make_unique<Driver>(std::vector<std::string>{}, db_.runner(runner.empty() ? as(a) : runner));
    }
    // The colleague's save of NEW_CLASS over `file`, killed with the file half written (or at `step`).
    void cut_by_colleague(const fs::path& file, const char* step = "file half written", const Account& a = COLLEAGUE) const {
        const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", step);
        const std::unique_ptr<Driver> d = start(a);
        ASSERT_EQ(d->started["started"], true) << d->output;
        d->send("save_data_to_path", {NEW_CLASS, file.string()});
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(2)), -1);
        ASSERT_EQ(d->ended_by, SIGKILL) << "the colleague's save was not cut short";
    }
    struct Opened {
        Json reply;
        Json told = Json::array();
    };
    // An open of `file` by a driver of `a`'s: the reply and the boxes that told something; `then`
    // runs while the driver still holds the file. The driver is ended as the page's Exit ends it.
    Opened open_as(const Account& a, const fs::path& file, const std::function<void(Driver&)>& then = {}) const {
        const std::unique_ptr<Driver> d = start(a);
        Opened o;
        o.reply = d->request("load_data_from_path", {file.string()})["value"];
        o.told = logictest::told_in(*d);
        if (then) then(*d);
        d->close_input();
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
        return o;
    }
    testsupport::TempDir dir_;
    AccountDatabase db_{dir_.path(), {COLLEAGUE}};
    fs::path staff_;
};

}  // namespace

// The colleague may write the file through its access list, or the owner is outside its group, in a
// group's folder or in one every account may write: the save cut short leaves a journal that the
// owner may read and write, whose old class her next open puts back, told once, and that an account
// of the colleague's primary group may not read while the file is torn.
TEST_F(SharedFiles, AColleaguesCutSaveIsPutBackByTheOwnerAndReadByNoOneTheFileShutsOut) {
    struct Case {
        const char* what;
        const char* name;
        gid_t group;
        mode_t mode;
        const char* access_list;
    };
    const Case cases[] = {
        {"a colleague let in by the file's access list", "Kinder L.kvsf", OWNER.gid, 0600,
         "u::rw-,u:5102:rw-,g::---,m::rw-,o::---"},
        {"an owner outside the file's group", "Kinder G.kvsf", SECTION_GROUP, 0660, nullptr},
    };
    const std::string newer = logictest::class_of("Newer");
    const fs::path everyone = dir_ / "everyone";
    fs::create_directory(everyone);
    ASSERT_EQ(::chmod(everyone.c_str(), 01777), 0);
    const std::pair<const char*, fs::path> folders[] = {{"in a group's folder", staff_},
                                                        {"in a folder every account may write (sticky)", everyone}};
    for (const auto& [where, folder] : folders) for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", " + where);
        const fs::path file = section(folder / c.name, c.group, c.mode), journal = platform::journal_path(file);
        if (c.access_list) {
            const int err = set_access_list(file, c.access_list);
            if (err == ENOTSUP) GTEST_SKIP() << "the temporary folder's disk keeps no access lists";
            ASSERT_EQ(err, 0) << std::generic_category().message(err);
        }
        const Owned before = owned(file);
        cut_by_colleague(file);
        ASSERT_TRUE(fs::exists(journal));
        ASSERT_FALSE(holds(file, OLD_CLASS) || holds(file, NEW_CLASS)) << "the cut left no torn file";

        const testsupport::CommandResult owners = run_as(OWNER, "exec 3<>\"$0\"", journal);
        EXPECT_EQ(owners.exit_code, 0) << "the owner may not read and write the journal: " << owners.err;
        expect_unreadable_by(THIRD, journal);

        const Opened o = open_as(OWNER, file);
        ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
        EXPECT_TRUE(o.reply["content"] == OLD_CLASS) << "the old class was not put back";
        EXPECT_EQ(titles(o.told), Json::array({"File Put Back"})) << o.told.dump();
        EXPECT_TRUE(holds(file, OLD_CLASS));
        EXPECT_EQ(owned(file), before);

        // Told once: her next open tells nothing, and nothing of the cut speaks to the colleague after
        // it. Where only owners remove files, the colleague's journal stays, marked as heard, until her
        // next open there ends it: a save in place (the owner cannot give a new file the file's group,
        // and an access list stays with the file itself) is refused until then, naming her, and whole
        // after it.
        const bool waits = folder == everyone;
        const Opened next = open_as(OWNER, file, [&](Driver& d) {
            const Json saved = d.request("save_data_to_path", {newer, file.string()})["value"];
            EXPECT_EQ(saved["status"], waits ? "error" : "success") << saved.dump().substr(0, 500);
            if (waits) {
                EXPECT_EQ(saved["message"], "The file \"" + std::string(c.name) + "\" could not be saved because what "
                          "an earlier save of it cut short left beside it, \"" + journal.string() + "\", belongs to the "
                          "account \"colleague\", and only that account or the folder's owner may remove it there; it "
                          "goes at that account's next open of \"" + c.name + "\". Nothing was written. To keep your "
                          "changes, choose Save As and save them in another folder.");
            }
        });
        EXPECT_EQ(next.told, Json::array());
        const Opened theirs = open_as(COLLEAGUE, file);
        EXPECT_TRUE(theirs.reply["content"] == (waits ? OLD_CLASS : newer));
        EXPECT_EQ(theirs.told, Json::array());
        if (waits) {
            EXPECT_FALSE(fs::exists(journal)) << "her open did not end her journal";
            const Opened again = open_as(OWNER, file, [&](Driver& d) {
                EXPECT_EQ(d.request("save_data_to_path", {newer, file.string()})["value"]["status"], "success");
            });
            EXPECT_EQ(again.told, Json::array());
        }
        EXPECT_TRUE(holds(file, newer));
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_FALSE(fs::exists(folder / (fs::path(c.name).stem().string() + " (before a save cut short).kvsf")));
    }
}

// On a disk that keeps no access lists the journal cannot let in an owner outside the file's group:
// her open is refused, naming the file, the journal and the account that left it; the file stays as
// it is until the colleague's next open puts the class back.
TEST_F(SharedFiles, WhereTheDiskKeepsNoAccessListsTheOwnerIsToldWhoLeftTheJournal) {
    const DiskWithoutAccessLists disk(dir_ / "disk");
    if (!disk.why.empty()) GTEST_SKIP() << disk.why;
    const fs::path file = section(shared_folder(disk.at / "staff") / "Kinder N.kvsf", SECTION_GROUP, 0660),
                   journal = platform::journal_path(file);
    cut_by_colleague(file);
    ASSERT_TRUE(fs::exists(journal));
    const std::string torn = testsupport::read_bytes(file);

    const Opened refused = open_as(OWNER, file);
    EXPECT_EQ(refused.reply["status"], "error") << refused.reply.dump().substr(0, 500);
    std::string said = refused.reply.value("message", "");
    for (const Json& t : refused.told) said += "\n" + t.get<std::string>();
    EXPECT_NE(said.find("\"Kinder N.kvsf\""), std::string::npos) << said;
    EXPECT_NE(said.find("Kinder N.kvsf.journal"), std::string::npos) << said;
    EXPECT_NE(said.find("\"colleague\""), std::string::npos) << "the account that left the journal is not named: " << said;
    EXPECT_EQ(said.find("edited outside the app"), std::string::npos) << said;
    EXPECT_EQ(testsupport::read_bytes(file), torn);
    EXPECT_TRUE(fs::exists(journal));

    const Opened o = open_as(COLLEAGUE, file);
    ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
    EXPECT_TRUE(o.reply["content"] == OLD_CLASS) << "the old class was not put back";
    EXPECT_EQ(titles(o.told), Json::array({"File Put Back"})) << o.told.dump();
    EXPECT_TRUE(holds(file, OLD_CLASS));
    EXPECT_FALSE(fs::exists(journal));
}

// A colleague whose umask lets no one else read what she makes opens the owner's group-writable file
// and is killed: the lock file she left is one the owner may read and judge stale.
TEST_F(SharedFiles, AColleaguesLockFileUnderUmask077IsReadByTheOwner) {
    const fs::path file = section(staff_ / "Kinder U.kvsf", STAFF, 0660), lock = file.string() + ".lock";
    const std::unique_ptr<Driver> colleague =
        start(COLLEAGUE, {"/bin/sh", "-c", "umask 077 && exec " + command_line(as(COLLEAGUE)) + "\"$0\" \"$@\""});
    ASSERT_EQ(colleague->started["started"], true) << colleague->output;
    {
        std::ifstream status("/proc/" + std::to_string(colleague->pid()) + "/status");
        std::string line;
        while (std::getline(status, line) && line.rfind("Umask:", 0) != 0) {
        }
        ASSERT_EQ(line, "Umask:\t0077") << "the colleague's driver does not run with umask 077";
    }
    const Json opened = colleague->request("load_data_from_path", {file.string()})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 500);
    ASSERT_TRUE(fs::exists(lock));
    const pid_t gone = colleague->pid();
    ASSERT_TRUE(colleague->kill_and_wait_ended()) << "the killed driver did not end";

    const Owned left = owned(lock);
    EXPECT_EQ(left.uid, COLLEAGUE.uid);
    EXPECT_EQ(left.mode, 0644u) << left;
    const testsupport::CommandResult read = run_as(OWNER, "exec cat \"$0\" >/dev/null", lock);
    EXPECT_EQ(read.exit_code, 0) << "the owner may not read the lock file: " << read.err;

    // While she holds it, another account is shut out, and not told of the colleague who has gone.
    const Opened o = open_as(OWNER, file, [&](Driver&) {
        const Json shut = start(THIRD)->request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(shut["status"], "locked") << shut.dump().substr(0, 500);
        EXPECT_EQ(shut.value("message", "").find(std::to_string(gone)), std::string::npos) << shut.dump();
    });
    EXPECT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
    EXPECT_EQ(o.reply.value("message", "").find("kept shut by the lock file"), std::string::npos);
    EXPECT_TRUE(o.reply["content"] == OLD_CLASS);
    EXPECT_EQ(o.told, Json::array());
}


// A colleague's save cut short leaves a journal, and the owner's next open, the file written since by
// another program, gives the class beside as a copy: where a folder's default access list lets in an
// account the private file does not, and where the file's mode shuts out its own group, neither is
// read by an account the file shuts out, and both by the owner.
TEST_F(SharedFiles, JournalsAndCopiesLetInNoOneTheFileShutsOut) {
    struct Case {
        const char* what;
        const char* folder_default;  // the folder's default access list, if any
        gid_t group;
        mode_t mode;
        const char* access_list;  // the file's, if any
        const Account& shut_out;
        bool other_reads;  // the file lets every other account read it
        const Account& saver;
    };
    const Case cases[] = {
        {"a folder's default list lets in an account the private file does not",
         "u::rwx,u:5107:rw-,g::rwx,m::rwx,o::rwx", STAFF, 0660, "u::rw-,g::rw-,o::---", STRANGER, false, COLLEAGUE},
        {"the same, saved by the super-user", "u::rwx,u:5107:rw-,g::rwx,m::rwx,o::rwx", STAFF, 0660,
         "u::rw-,g::rw-,o::---", STRANGER, false, ROOT},
        {"the file's mode shuts out its own group", nullptr, SHUT_GROUP, 0604, "u::rw-,u:5102:rw-,g::---,m::rw-,o::r--",
         MEMBER, true, COLLEAGUE},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / ("shared " + std::to_string(++n));
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        if (c.folder_default) {
            const int err = set_access_list(folder, c.folder_default, ACL_TYPE_DEFAULT);
            if (err == ENOTSUP) GTEST_SKIP() << "the temporary folder's disk keeps no access lists";
            ASSERT_EQ(err, 0) << std::generic_category().message(err);
        }
        const fs::path file = section(folder / "Kinder P.kvsf", c.group, c.mode), journal = platform::journal_path(file);
        ASSERT_EQ(set_access_list(file, c.access_list), 0);
        ASSERT_TRUE(readable_by(COLLEAGUE, file));
        ASSERT_FALSE(readable_by(c.shut_out, file)) << "the case is not made";
        if (&c.saver == &ROOT) {
            ASSERT_EQ(::link(file.c_str(), (folder / "Second.kvsf").c_str()), 0);  // so that it saves in place
        }
        cut_by_colleague(file, "journal synced", c.saver);
        ASSERT_TRUE(fs::exists(journal)) << "the save did not go in place";
        EXPECT_FALSE(readable_by(c.shut_out, journal)) << "the journal lets in an account the file shuts out";
        EXPECT_EQ(readable_by(STRANGER, journal), c.other_reads);
        EXPECT_TRUE(readable_by(OWNER, journal));
        // Written since by another program: the owner's open gives the class beside.
        testsupport::write_bytes(file, "written by another program");
        const Opened o = open_as(OWNER, file);
        const fs::path copy = folder / "Kinder P (before a save cut short).kvsf";
        EXPECT_NE(o.reply.value("message", "").find("is now at \"" + copy.string() + "\""), std::string::npos)
            << o.reply.dump().substr(0, 500);
        ASSERT_TRUE(holds(copy, OLD_CLASS));
        EXPECT_FALSE(readable_by(c.shut_out, copy)) << "the copy lets in an account the file shuts out";
        EXPECT_EQ(readable_by(STRANGER, copy), c.other_reads);
        EXPECT_TRUE(readable_by(OWNER, copy));
    }
}

// An account with no right to the file plants an empty file at the journal's name. In a folder where
// only owners remove files the colleague's save, which goes in place, cannot end it: it is refused,
// naming the file and its owner, and nothing is written into it. Where she may remove it, it goes and
// her save is whole; the planted file, kept by another name of its own, stays empty.
TEST_F(SharedFiles, AFilePlantedAtTheJournalsNameIsNeverWrittenInto) {
    for (const bool sticky : {true, false}) {
        SCOPED_TRACE(sticky ? "a folder where only owners remove files" : "a folder every account may change");
        const fs::path folder = dir_ / (sticky ? "sticky" : "open");
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), sticky ? 01777 : 0777), 0);
        const fs::path file = section(folder / "Kinder Q.kvsf", STAFF, 0660), journal = platform::journal_path(file);
        const testsupport::CommandResult planted =
            run_as(STRANGER, "umask 0 && : > \"$0.journal\" && ln \"$0.journal\" \"$0.kept\"", file);
        ASSERT_EQ(planted.exit_code, 0) << planted.err;
        const std::unique_ptr<Driver> d = start(COLLEAGUE);
        const Json saved = d->request("save_data_to_path", {NEW_CLASS, file.string()})["value"];
        d->close_input();
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
        if (sticky) {
            EXPECT_EQ(saved["status"], "error");
            EXPECT_EQ(saved.value("message", ""),
                      "The file \"Kinder Q.kvsf\" could not be saved because another file, \"" + journal.string() +
                          "\", owned by the account number 5107, has the name this program gives the record it keeps "
                          "beside a file while saving it. Only that account or the folder's owner may move it away. "
                          "Nothing was written. To keep your changes, choose Save As and save them in another folder.");
            EXPECT_TRUE(holds(file, OLD_CLASS));
        } else {
            EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
            EXPECT_TRUE(holds(file, NEW_CLASS));
            EXPECT_FALSE(fs::exists(journal));
        }
        EXPECT_EQ(testsupport::read_bytes(folder / "Kinder Q.kvsf.kept"), "") << "the planted file was written into";
    }
}

// The owner's save of a file with a second name, in a folder where only owners remove files, cut once
// it emptied the file. The colleague's Save As onto it puts the class back and writes nothing over it,
// saying so (not that nothing was written); her opens after it tell nothing more; her save in place is
// refused while the owner's journal stays, naming the owner, never "another file"; the owner's next
// open ends it, and the colleague's save is whole.
TEST_F(SharedFiles, AnOwnersCutIsToldToTheColleagueOnceAndHerJournalIsNeverAnotherFile) {
    const fs::path folder = dir_ / "everyone";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const fs::path file = section(folder / "C.kvsf", STAFF, 0666), journal = platform::journal_path(file);
    ASSERT_EQ(::link(file.c_str(), (folder / "D.kvsf").c_str()), 0);
    ASSERT_EQ(::lchown((folder / "D.kvsf").c_str(), OWNER.uid, STAFF), 0);
    cut_by_colleague(file, "file emptied", OWNER);
    ASSERT_TRUE(fs::exists(journal));
    const std::string newer = logictest::class_of("Hers");
    const std::unique_ptr<Driver> d = start(COLLEAGUE);
    const Json first = d->request("save_data_to_path", {newer, file.string()})["value"];
    d->close_input();
    EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
    EXPECT_EQ(first["status"], "error");
    EXPECT_EQ(first.value("message", ""), "The last save of \"C.kvsf\" was cut short, so the file as it was before that "
                                          "save has been put back. Your changes were not saved over it: open \"C.kvsf\" "
                                          "to see it, or choose Save As and save them under another name.");
    EXPECT_TRUE(holds(file, OLD_CLASS));
    const Opened o = open_as(COLLEAGUE, file, [&](Driver& her) {
        const Json saved = her.request("save_data_to_path", {newer, file.string()})["value"];
        EXPECT_EQ(saved["status"], "error");
        EXPECT_EQ(saved.value("message", ""),
                  "The file \"C.kvsf\" could not be saved because what an earlier save of it cut short left beside it, \"" +
                      journal.string() + "\", belongs to the account number 5101, and only that account or the folder's "
                      "owner may remove it there; it goes at that account's next open of \"C.kvsf\". Nothing was written. "
                      "To keep your changes, choose Save As and save them in another folder.");
    });
    EXPECT_EQ(o.reply["status"], "success");
    EXPECT_EQ(o.told, Json::array()) << "told again";
    EXPECT_TRUE(fs::exists(journal));
    const Opened owners = open_as(OWNER, file);
    EXPECT_EQ(owners.told, Json::array()) << "told again";
    EXPECT_FALSE(fs::exists(journal)) << "the owner's open did not end her journal";
    const Opened hers = open_as(COLLEAGUE, file, [&](Driver& her) {
        EXPECT_EQ(her.request("save_data_to_path", {newer, file.string()})["value"]["status"], "success");
    });
    EXPECT_EQ(hers.told, Json::array());
    EXPECT_TRUE(holds(file, newer));
}

// A save she may not make is refused with the sentence that names what shuts her out: the file, its
// folder, or both. The file stays as it was, and nothing is left beside it.
TEST_F(SharedFiles, ARefusedSaveNamesWhatShutsHerOut) {
    const std::string file_shut = "The file could not be saved because you do not have permission to change it. "
                                  "Choose another name or folder.",
                      folder_shut = "The file could not be saved because you do not have permission to save in that "
                                    "folder. Choose another folder.",
                      both_shut = "The file could not be saved because you do not have permission to change it or to "
                                  "save in that folder. Choose another folder.";
    struct Case {
        const char* what;
        const Account* owner;  // of the file there; none for a new name
        mode_t mode, folder;
        const std::string& said;
    };
    const Case cases[] = {
        {"another account's 0600 file in a folder she may write", &OWNER, 0600, 0770, file_shut},
        {"another account's 0000 file in a folder she may write", &OWNER, 0000, 0770, file_shut},
        {"another account's 0200 file in a folder she may write", &OWNER, 0200, 0770, file_shut},
        {"her own 0400 file in a folder she may write", &COLLEAGUE, 0400, 0770, file_shut},
        {"her own 0600 file in a folder she may not write", &COLLEAGUE, 0600, 0750, folder_shut},
        {"a new name in a folder she may not write", nullptr, 0, 0750, folder_shut},
        {"another account's 0600 file in a folder she may not write", &OWNER, 0600, 0750, both_shut},
    };
    const fs::path file = staff_ / "Kinder R.kvsf";
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(staff_)) out.insert(e.path().filename().string());
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner) {
            section(file, c.owner->gid, c.mode);
            ASSERT_EQ(::chown(file.c_str(), c.owner->uid, c.owner->gid), 0);
        }
        ASSERT_EQ(::chmod(staff_.c_str(), c.folder), 0);
        const std::unique_ptr<Driver> d = start(COLLEAGUE);
        const Json saved = d->request("save_data_to_path", {NEW_CLASS, file.string()})["value"];
        EXPECT_EQ(saved["status"], "error") << saved.dump().substr(0, 500);
        EXPECT_EQ(saved.value("message", ""), c.said);
        d->close_input();
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
        ASSERT_EQ(::chmod(staff_.c_str(), 0770), 0);
        if (!c.owner) {
            EXPECT_EQ(names(), std::set<std::string>{});
            continue;
        }
        EXPECT_EQ(names(), std::set<std::string>{file.filename().string()});
        EXPECT_TRUE(holds(file, OLD_CLASS));
        EXPECT_EQ(owned(file), (Owned{c.owner->uid, c.owner->gid, c.mode}));
        fs::remove(file);
    }
}

// A journal whose group is the one that may write the file, made by an account outside that group: in a folder elsewhere
// on the disk that gives every new file that group, he cuts a save of his own class there and moves its journal beside
// her class. Whether or not the account database has a row for him, her open and her save never act on it: her class
// stays, no copy of his is given, nothing is told, and his journal stays where he put it.
TEST_F(SharedFiles, AJournalGivenTheWritingGroupByAFolderIsNeverTrusted) {
    const fs::path everyone = dir_ / "everyone", given = dir_ / "given";
    fs::create_directory(everyone);
    ASSERT_EQ(::chmod(everyone.c_str(), 01777), 0);
    fs::create_directory(given);
    ASSERT_EQ(::chown(given.c_str(), 0, STAFF), 0);
    ASSERT_EQ(::chmod(given.c_str(), 02777), 0);
    const std::string his = logictest::class_of("His"), newer = logictest::class_of("Newer");
    fs::create_directory(dir_ / "his row");
    const AccountDatabase with_his_row(dir_ / "his row", {STRANGER});
    struct Case {
        const char* what;
        std::vector<std::string> owner_runner;
    };
    const Case cases[] = {{"no row for him in the account database", {}},
                          {"a row for him that lists no such group", with_his_row.runner(as(OWNER))}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = section(everyone / "Class.kvsf", STAFF, 0664), journal = platform::journal_path(file);
        const fs::path his_file = given / "Class.kvsf";
        docstore::write_document(his_file, his, docstore::SECTION, nullptr);
        ASSERT_EQ(::chown(his_file.c_str(), STRANGER.uid, STAFF), 0);
        ASSERT_EQ(::chmod(his_file.c_str(), 0664), 0);
        fs::create_hard_link(his_file, given / "Second.kvsf");  // so that his save goes in place
        cut_by_colleague(his_file, "file half written", STRANGER);
        ASSERT_EQ(owned(platform::journal_path(his_file)).gid, STAFF) << "the case is not made";
        const std::string moved = "exec mv \"$0\" " + testsupport::shell_quote(journal.string());
        ASSERT_EQ(run_as(STRANGER, moved, platform::journal_path(his_file)).exit_code, 0);
        ASSERT_TRUE(fs::exists(journal));
        const std::string planted = testsupport::read_bytes(journal);

        const std::unique_ptr<Driver> d = start(OWNER, c.owner_runner);
        const Json opened = d->request("load_data_from_path", {file.string()})["value"];
        ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 500);
        EXPECT_TRUE(opened["content"] == OLD_CLASS) << "her class was not what she opened";
        EXPECT_EQ(told_in(*d), Json::array());
        const Json saved = d->request("save_data_to_path", {newer, file.string()})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
        EXPECT_EQ(told_in(*d), Json::array());
        d->close_input();
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
        EXPECT_TRUE(holds(file, newer));
        EXPECT_FALSE(fs::exists(everyone / "Class (before a save cut short).kvsf")) << "his class was given as hers";
        EXPECT_EQ(testsupport::read_bytes(journal), planted) << "his journal was acted on";
        fs::remove(journal);
        fs::remove(file);
        for (const auto& e : fs::directory_iterator(given)) fs::remove(e.path());
    }
}

// An account with no row in the account database that may write her file only as "other" cuts its save: its own next
// open decides its own journal, from what the kernel lets it do now. The file torn: put back. The file then replaced
// at its name by another account's file: the class is given beside and told.
TEST_F(SharedFiles, AnAccountWithNoRowDecidesItsOwnJournal) {
    const fs::path everyone = dir_ / "everyone";
    fs::create_directory(everyone);
    ASSERT_EQ(::chmod(everyone.c_str(), 01777), 0);
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "her file replaced by another account's" : "her file torn");
        const fs::path file = section(everyone / "Class.kvsf", OWNER.gid, 0606), journal = platform::journal_path(file);
        ASSERT_TRUE(readable_by(THIRD, file));
        cut_by_colleague(file, "file half written", THIRD);
        ASSERT_TRUE(fs::exists(journal)) << "the save did not go in place";
        EXPECT_EQ(owned(journal).uid, THIRD.uid);
        const fs::path copy = everyone / "Class (before a save cut short).kvsf";
        if (replaced) {
            fs::remove(file);
            testsupport::write_bytes(file, "a file of another account's");
            ASSERT_EQ(::chown(file.c_str(), STRANGER.uid, STRANGER.gid), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
        }
        const Opened o = open_as(THIRD, file);
        if (replaced) {
            EXPECT_NE(o.reply.value("message", "").find("is now at \"" + copy.string() + "\""), std::string::npos)
                << o.reply.dump().substr(0, 500);
            EXPECT_TRUE(holds(copy, OLD_CLASS)) << "her class was not given beside";
            EXPECT_EQ(testsupport::read_bytes(file), "a file of another account's");
        } else {
            ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
            EXPECT_TRUE(o.reply["content"] == OLD_CLASS) << "her class was not put back";
            EXPECT_EQ(titles(o.told), Json::array({"File Put Back"})) << o.told.dump();
            EXPECT_TRUE(holds(file, OLD_CLASS));
        }
        EXPECT_FALSE(fs::exists(journal));
        fs::remove(file);
        fs::remove(copy);
    }
}

// A torn file beside a journal the owner's open does not act on: the refusal tells the record as what it is, the
// account that owns it and whose open decides it, never only that the file cannot be opened nor "move that file away".
// An account with no row in the account database that wrote her 0606 class as "other": its open decides it where it
// may still change the file. The colleague, whose access-list entry was removed since: given the right again.
TEST_F(SharedFiles, ARecordTheOwnersOpenDoesNotActOnIsToldAsWhatItIs) {
    const fs::path everyone = dir_ / "everyone";
    fs::create_directory(everyone);
    ASSERT_EQ(::chmod(everyone.c_str(), 01777), 0);
    struct Case {
        const char* what;
        const Account& cut_by;
        mode_t mode;
        const char* access_list;  // the file's while the save is cut, if any; removed after
        std::string told;
    };
    const Case cases[] = {
        {"an account with no row, writing as other", THIRD, 0606, nullptr,
         "that account's next open of \"Class.kvsf\" decides it where it may still change the file; else, once given "
         "that right again."},
        {"the colleague, her entry removed since", COLLEAGUE, 0600, "u::rw-,u:5102:rw-,g::---,m::rw-,o::---",
         "That account may no longer open \"Class.kvsf\": given the right to change the file again, its next open "
         "decides it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = section(everyone / "Class.kvsf", OWNER.gid, c.mode), journal = platform::journal_path(file);
        if (c.access_list) {
            const int err = set_access_list(file, c.access_list);
            if (err == ENOTSUP) GTEST_SKIP() << "the temporary folder's disk keeps no access lists";
        }
        cut_by_colleague(file, "file half written", c.cut_by);
        ASSERT_TRUE(fs::exists(journal)) << "the save did not go in place";
        if (c.access_list) {
            ASSERT_EQ(set_access_list(file, "u::rw-,g::---,o::---"), 0);
        }
        const Opened o = open_as(OWNER, file);
        EXPECT_EQ(o.reply["status"], "error");
        const std::string said = o.reply.value("message", "");
        EXPECT_NE(said.find("\"" + journal.string() + "\", owned by the account "), std::string::npos) << said;
        EXPECT_NE(said.find(c.told), std::string::npos) << said;
        EXPECT_EQ(said.find("Move that file away"), std::string::npos) << said;
        EXPECT_TRUE(fs::exists(journal));
        fs::remove(journal);
        fs::remove(file);
    }
    // Its own open puts its class back.
    const fs::path file = section(everyone / "Class.kvsf", OWNER.gid, 0606);
    cut_by_colleague(file, "file half written", THIRD);
    const Opened o = open_as(THIRD, file);
    ASSERT_EQ(o.reply["status"], "success") << o.reply.dump().substr(0, 500);
    EXPECT_TRUE(holds(file, OLD_CLASS));
}

// The colleague's save cut once it emptied the file; the emptied file removed; the owner saves a new class at that name:
// her save tells the colleague's record beside it and whose open decides it, and the colleague's own open gives her
// class beside and tells it.
TEST_F(SharedFiles, ASaveAtANameWhoseFileIsGoneTellsAColleaguesRecordWhichHerOpenGives) {
    const fs::path file = section(staff_ / "Kinder E.kvsf", STAFF, 0660), journal = platform::journal_path(file);
    fs::create_hard_link(file, staff_ / "Second.kvsf");  // so that her save goes in place
    cut_by_colleague(file, "file emptied");
    ASSERT_TRUE(fs::exists(journal));
    fs::remove(file);
    fs::remove(staff_ / "Second.kvsf");
    const std::string newer = logictest::class_of("Newer");
    const std::unique_ptr<Driver> d = start(OWNER);
    const Json saved = d->request("save_data_to_path", {newer, file.string()})["value"];
    std::string said = saved.value("message", "");
    for (const Json& t : logictest::told_in(*d)) said += "\n" + t.get<std::string>();
    d->close_input();
    EXPECT_EQ(d->wait_exit(std::chrono::minutes(1)), 0);
    EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
    EXPECT_NE(said.find("\"" + journal.string() + "\", owned by the account \"colleague\""), std::string::npos)
        << "the record was not told: " << said;
    EXPECT_NE(said.find("that account's next open of \"Kinder E.kvsf\" gives the file as it was"), std::string::npos)
        << said;
    EXPECT_TRUE(holds(file, newer));
    const fs::path copy = staff_ / "Kinder E (before a save cut short).kvsf";
    const Opened o = open_as(COLLEAGUE, file);
    std::string hers = o.reply.value("message", "");
    for (const Json& t : o.told) hers += "\n" + t.get<std::string>();
    EXPECT_NE(hers.find("is now at \"" + copy.string() + "\""), std::string::npos) << hers;
    EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the colleague's class was not given beside";
    EXPECT_TRUE(holds(file, newer));
}

// The colleague's save of a class others may write (0666) cut with its journal whole; the owner then shuts others out
// (0660) and another program writes the file: the copy her open gives has the class file's readers, not the
// journal's, so an account the file shuts out cannot read it.
TEST_F(SharedFiles, ACopyHasTheClassFilesReadersWhateverTheJournals) {
    const fs::path folder = dir_ / "open";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const fs::path file = section(folder / "Kinder W.kvsf", STAFF, 0666), journal = platform::journal_path(file);
    fs::create_hard_link(file, folder / "Second.kvsf");
    cut_by_colleague(file, "journal synced");
    ASSERT_TRUE(fs::exists(journal));
    ASSERT_TRUE(readable_by(STRANGER, journal)) << "the case is not made";
    ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "written by another program", 26), 26);
        ::close(fd);
    }
    const Opened o = open_as(OWNER, file);
    const fs::path copy = folder / "Kinder W (before a save cut short).kvsf";
    ASSERT_TRUE(holds(copy, OLD_CLASS)) << o.reply.dump().substr(0, 500);
    EXPECT_FALSE(readable_by(STRANGER, copy)) << "the copy lets in an account the class file shuts out";
    EXPECT_TRUE(readable_by(OWNER, copy));
}
