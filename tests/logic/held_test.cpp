// What a save writes into, and who may read what the program makes beside a file, through the real driver as numeric
// accounts: a save writes only into the file it holds; a lock file keeps a file shut only where its process could
// write it; a journal, a copy and a copy's new file let in no one the class file shuts out, also where its owner, group
// or access list cannot be carried (a user namespace, ramfs) and whatever the umask.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "docstore/docstore.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "tests/logic/accounts.hpp"
#include "tests/logic/bridge_driver.hpp"
#include "tests/logic/driver.hpp"
#include "tests/pidlock/helpers.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::Account;
using logictest::Driver;
using logictest::NEW_CLASS;
using logictest::OLD_CLASS;

namespace {

constexpr gid_t CLASS_GROUP = 7400;
const Account TEACHER{"the owner", 7401, CLASS_GROUP, ""};
const Account COLLEAGUE{"the colleague", 7402, 7402, "7400"};
const Account VISITOR{"7403", 7403, 7403, ""};
const Account GROUP_MEMBER{"a member of the class's group", 7406, 7406, "7400"};
const Account INTRUDER{"an account with no right", 7407, 7407, ""};
const Account* const EVERYONE[] = {&TEACHER, &COLLEAGUE, &VISITOR, &GROUP_MEMBER, &INTRUDER};

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Who `a` runs as, as a login gives it: its ids and groups.
pidlocktest::RunsAs runs_as(const Account& a) {
    pidlocktest::RunsAs as{a.uid, a.gid, {}};
    for (const char* g = a.groups; *g;) {
        char* end = nullptr;
        as.groups.push_back(static_cast<gid_t>(std::strtoul(g, &end, 10)));
        g = *end ? end + 1 : end;
    }
    return as;
}

class Held : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as other accounts and their groups needs the super-user";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv (util-linux) to act as another account";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    }
    // The folder `at`, of `mode` (the umask aside), of the super-user.
    static fs::path folder(const fs::path& at, mode_t mode) {
        fs::create_directories(at);
        EXPECT_EQ(::chmod(at.c_str(), mode), 0);
        return at;
    }
    // A class file holding OLD_CLASS, the owner's, of the class's group and `mode`, with the access list `acl` if any.
    static fs::path section(const fs::path& file, mode_t mode, const char* acl = nullptr) {
        docstore::write_document(file, OLD_CLASS, docstore::SECTION, nullptr);
        EXPECT_EQ(::chown(file.c_str(), TEACHER.uid, CLASS_GROUP), 0);
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        if (acl) {
            const int err = logictest::set_access_list(file, acl);
            EXPECT_EQ(err, 0) << "the disk refused the access list: " << std::generic_category().message(err);
        }
        return file;
    }
    // A driver of `a`'s in a home of its own, started as `a` (by `runner` where one is given), with umask 022, which
    // would let every account read what it makes.
    std::unique_ptr<Driver> start(const Account& a, std::vector<std::string> runner = {}) const {
        const fs::path home = dir_ / "homes" / std::to_string(a.uid);
        for (const char* name : {"home", "local", "xdg"}) {
            fs::create_directories(home / name);
            EXPECT_EQ(::chown((home / name).c_str(), a.uid, a.gid), 0);
        }
        if (runner.empty()) runner = logictest::as(a);
        std::string line = "umask 022 && exec ";
        for (const std::string& w : runner) line += testsupport::shell_quote(w) + " ";
        const testsupport::EnvOverride h("HOME", (home / "home").string()), l("LOCALAPPDATA", (home / "local").string()),
            x("XDG_CONFIG_HOME", (home / "xdg").string());
        return std::make_unique<Driver>(std::vector<std::string>{},
                                        std::vector<std::string>{"/bin/sh", "-c", line + "\"$0\" \"$@\""});
    }
    // A save of `text` over `file` by a driver of `a`'s, killed at `step`.
    void save_killed_at(const Account& a, const fs::path& file, const std::string& text, const char* step,
                        const std::vector<std::string>& runner = {}) const {
        const testsupport::EnvOverride kill("KALVORO_KILL_AT_WRITE_STEP", step);
        const std::unique_ptr<Driver> d = start(a, runner);
        ASSERT_EQ(d->started["started"], true) << d->output;
        d->send("save_data_to_path", {text, file.string()});
        EXPECT_EQ(d->wait_exit(std::chrono::minutes(2)), -1);
        ASSERT_EQ(d->ended_by, SIGKILL) << "the save was not cut short at " << step << "; " << d->output;
    }
    // The driver ended as the page's Exit ends it.
    static void exit(Driver& d) {
        d.close_input();
        EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0);
    }
    // `made` lets in no one `of` shuts out, and not `shut`, whom `of` shuts out.
    static void readers_never_wider(const fs::path& of, const fs::path& made, const Account& shut) {
        EXPECT_FALSE(logictest::readable_by(shut, made)) << made << " lets in " << shut.who << ", whom the file shuts out";
        for (const Account* a : EVERYONE) {
            if (!logictest::readable_by(*a, of)) {
                EXPECT_FALSE(logictest::readable_by(*a, made)) << made << " lets in " << a->uid << ", whom the file shuts out";
            }
        }
    }
    // The accounts that may read `file` are `readers`, and no other: what the case needs.
    static void readers_are(const fs::path& file, const std::set<const Account*>& readers) {
        for (const Account* a : EVERYONE) {
            ASSERT_EQ(logictest::readable_by(*a, file), readers.count(a) == 1) << a->uid << " on " << file;
        }
    }
    // What an account with no right puts at the name of her file once he moved it aside.
    struct Swap {
        const char* what;
        const char* swap;             // a shell script run by him, $0 the class file's name
        const char* his;              // where his file is then
        std::set<std::string> left;   // what stands beside Moved.kvsf and her Save As's file at the end
    };
    void swapped_away(const Swap& c, const fs::path& at) const;
    testsupport::TempDir dir_;
};

const std::string HERS = logictest::class_of("Hers");

}  // namespace

// Her driver holds her 0600 class in a folder every account may change; an account with no right moves it aside to
// Moved.kvsf and puts at its name what `c` says. Her Save writes into no file and says why: his file keeps his bytes
// (none of her class reaches him), the moved file keeps her class, and her Save As onto a name she chooses saves her
// changes there, beside which nothing else is left.
void Held::swapped_away(const Swap& c, const fs::path& at) const {
    SCOPED_TRACE(c.what);
    folder(at, 0777);
    const fs::path file = section(at / "Class.kvsf", 0600), his = at / "His.kvsf";
    const std::string his_bytes = docstore::encrypt_document(logictest::class_of("His"));
    testsupport::write_bytes(his, his_bytes);
    ASSERT_EQ(::chown(his.c_str(), INTRUDER.uid, INTRUDER.gid), 0);
    ASSERT_EQ(::chmod(his.c_str(), 0666), 0);
    const auto his_kept = [&] {
        if (!c.his) return;
        const std::string now = testsupport::read_bytes(at / c.his);
        EXPECT_TRUE(now == his_bytes) << "his file was written into (" << now.size() << " bytes"
                                      << (logictest::holds(at / c.his, HERS) ? ", her class)" : ")");
    };

    const std::unique_ptr<Driver> d = start(TEACHER);
    const Json opened = d->request("load_data_from_path", {file.string()})["value"];
    ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 500);
    ASSERT_TRUE(opened["content"] == OLD_CLASS);
    const testsupport::CommandResult swapped =
        logictest::run_as(INTRUDER, std::string("mv \"$0\" \"${0%/*}/Moved.kvsf\" && ") + c.swap, file);
    ASSERT_EQ(swapped.exit_code, 0) << swapped.err;

    const Json saved = d->request("save_data_to_path", {HERS, file.string()})["value"];
    EXPECT_EQ(saved["status"], "error") << saved.dump().substr(0, 500);
    EXPECT_EQ(saved.value("message", ""),
              "The file \"Class.kvsf\" could not be saved because the file you opened is no longer at that name: it "
              "was moved, or another file was put in its place. Nothing was written. To keep your changes, choose "
              "Save As and save them under a name you choose.");
    his_kept();
    EXPECT_TRUE(logictest::holds(at / "Moved.kvsf", OLD_CLASS));
    EXPECT_EQ(logictest::owned(at / "Moved.kvsf"), (logictest::Owned{TEACHER.uid, CLASS_GROUP, 0600}));

    const fs::path chosen = at / "Kept.kvsf";
    d->request("driver.save_answer", {chosen.string()});
    const Json kept = d->request("save_file_as_dialog", {HERS})["value"];
    EXPECT_EQ(kept["status"], "success") << kept.dump().substr(0, 500);
    exit(*d);
    EXPECT_TRUE(logictest::holds(chosen, HERS)) << "her changes are not where she saved them";
    his_kept();
    EXPECT_TRUE(logictest::holds(at / "Moved.kvsf", OLD_CLASS));
    std::set<std::string> left = c.left;
    left.insert({"Moved.kvsf", "Kept.kvsf"});
    EXPECT_EQ(names_in(at), left) << "something else was written beside them";
}

TEST_F(Held, ASaveOfAFileMovedAwayWritesIntoNoFileAndSaveAsKeepsHerChanges) {
    const Swap cases[] = {
        {"his own file put at its name", "mv \"${0%/*}/His.kvsf\" \"$0\"", "Class.kvsf", {"Class.kvsf"}},
        {"nothing put at its name", ":", "His.kvsf", {"His.kvsf"}},
        {"a symbolic link to his own file put at its name", "ln -s \"${0%/*}/His.kvsf\" \"$0\"", "His.kvsf",
         {"Class.kvsf", "His.kvsf"}},
    };
    int n = 0;
    for (const Swap& c : cases) ASSERT_NO_FATAL_FAILURE(swapped_away(c, dir_ / ("swapped " + std::to_string(++n))));
}

// A copy of sleep named as the driver runs as another account, and his lock file beside her class names it (this
// kernel, this pid namespace). No one holds that lock file, so it keeps nothing shut, whether or not that account may
// write her class: her open and save succeed, the lock file taken over where the folder lets her replace it, else left
// to him while her own kernel lock holds the file.
TEST_F(Held, ALockFileOfAnotherAccountsProcessKeepsNoFileShut) {
    const fs::path program = folder(dir_ / "program", 0755) / fs::path(KALVORO_DRIVER).filename();
    fs::copy_file("/usr/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    struct Case {
        const char* what;
        mode_t folder;
        const Account& runs_it;  // who runs the named process and owns the lock file
        mode_t mode;             // the class file's
        bool may_write;          // whether that account may write the class
    };
    const Case cases[] = {
        {"an account with no right, in a sticky folder", 01777, INTRUDER, 0644, false},
        {"an account with no right, in a folder every account may change", 0777, INTRUDER, 0644, false},
        {"the colleague who may write it, in a sticky folder", 01777, COLLEAGUE, 0664, true},
        {"the colleague who may write it, in a folder every account may change", 0777, COLLEAGUE, 0664, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path at = folder(dir_ / ("lock " + std::to_string(++n)), c.folder), file = section(at / "Class.kvsf", c.mode);
        const std::string lock = file.string() + ".lock";
        ASSERT_EQ(logictest::run_as(c.runs_it, "exec 3<>\"$0\"", file).exit_code == 0, c.may_write) << "the case is not made";
        // A copy of sleep named as the driver, so that /proc tells the same program name for both.
        const pidlocktest::Sleeper named(program, program.string(), runs_as(c.runs_it));
        const std::string record = platform::lock_content(named.pid(), platform::host_name());
        const testsupport::CommandResult wrote = testsupport::run_command(
            logictest::command_line(logictest::as(c.runs_it)) + "/bin/sh -c 'umask 0 && cat > \"$0\"' " +
                testsupport::shell_quote(lock),
            record);
        ASSERT_EQ(wrote.exit_code, 0) << wrote.err;

        const std::unique_ptr<Driver> d = start(TEACHER);
        ASSERT_EQ(d->started["started"], true) << d->output;
        const Json opened = d->request("load_data_from_path", {file.string()})["value"];
        ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 500);
        EXPECT_TRUE(opened["content"] == OLD_CLASS);
        if (c.folder & S_ISVTX) {
            EXPECT_EQ(testsupport::read_bytes(lock), record) << "his lock file, which she may not replace, was written";
            EXPECT_EQ(logictest::owned(lock).uid, c.runs_it.uid);
        } else {
            EXPECT_EQ(testsupport::read_bytes(lock), platform::lock_content(d->pid(), platform::host_name()))
                << "the stale lock file was not taken over";
        }
        const Json saved = d->request("save_data_to_path", {HERS, file.string()})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
        exit(*d);
        EXPECT_TRUE(logictest::holds(file, HERS));
    }
}

// Saved from a user namespace (its accounts unmapped, so no owner, group or access list can be given) by 7403, whom
// the 0604 class's access list lets write it, and cut with the journal whole: the journal and the copy the next open
// gives let in no one the file shuts out (narrower than the file's: the owner herself is not let in, and is told who
// may decide it). The file: the owner and 7403 read it, and 7407 as any other account; the colleague and 7406, of its
// group, are shut out by its mode.
TEST_F(Held, AJournalAndACopyMadeInAUserNamespaceLetInNoOneTheFileShutsOut) {
    const fs::path at = folder(dir_ / "namespace", 0777);
    const testsupport::CommandResult probe = logictest::run_as(VISITOR, "exec /usr/bin/unshare -U -r /bin/true", at);
    if (probe.exit_code != 0) GTEST_SKIP() << "the kernel refuses an unprivileged user namespace: " << probe.err;
    std::vector<std::string> in_namespace = logictest::as(VISITOR);
    in_namespace.insert(in_namespace.end(), {"/usr/bin/unshare", "-U", "-r"});
    const fs::path file = section(at / "Class.kvsf", 0604, "u::rw-,u:7403:rw-,g::---,m::rw-,o::r--"),
                   journal = platform::journal_path(file);
    ASSERT_EQ(::link(file.c_str(), (at / "Second.kvsf").c_str()), 0);  // so that the save goes in place
    ASSERT_NO_FATAL_FAILURE(readers_are(file, {&TEACHER, &VISITOR, &INTRUDER}));

    ASSERT_NO_FATAL_FAILURE(save_killed_at(VISITOR, file, NEW_CLASS, "journal synced", in_namespace));
    ASSERT_TRUE(fs::exists(journal)) << "the save did not go in place";
    readers_never_wider(file, journal, GROUP_MEMBER);

    // Written since by another program. The owner may not read the narrowed journal: her open writes nothing and names
    // 7403, whose open in the namespace gives the class beside.
    testsupport::write_bytes(file, "written by another program");
    const std::unique_ptr<Driver> owners = start(TEACHER);
    const Json refused = owners->request("load_data_from_path", {file.string()})["value"];
    exit(*owners);
    EXPECT_EQ(refused["status"], "error") << refused.dump().substr(0, 500);
    EXPECT_NE(refused.value("message", "").find("The account number 7403, which owns it, can decide it"), std::string::npos)
        << refused.dump().substr(0, 500);
    const fs::path copy = at / "Class (before a save cut short).kvsf";
    EXPECT_FALSE(fs::exists(copy));
    const std::unique_ptr<Driver> d = start(VISITOR, in_namespace);
    const Json opened = d->request("load_data_from_path", {file.string()})["value"];
    exit(*d);
    EXPECT_NE(opened.value("message", "").find("is now at \"" + copy.string() + "\""), std::string::npos)
        << opened.dump().substr(0, 500);
    ASSERT_TRUE(logictest::holds(copy, OLD_CLASS));
    readers_never_wider(file, copy, GROUP_MEMBER);
    EXPECT_EQ(testsupport::read_bytes(file), "written by another program");
}

// On a disk that keeps no access lists, 7403 saves the 0606 class (others may write it) and is cut with the journal
// whole: the journal lets in no one the file shuts out. The file: the owner, 7403 and 7407 read it; the colleague and
// 7406, of its group, are shut out by its mode.
TEST_F(Held, OnADiskWithoutAccessListsAJournalLetsInNoOneTheFileShutsOut) {
    const logictest::DiskWithoutAccessLists disk(dir_ / "ramfs");
    if (!disk.why.empty()) GTEST_SKIP() << disk.why;
    const fs::path at = folder(disk.at / "class", 0777), file = section(at / "Class.kvsf", 0606),
                   journal = platform::journal_path(file);
    ASSERT_NO_FATAL_FAILURE(readers_are(file, {&TEACHER, &VISITOR, &INTRUDER}));
    ASSERT_NO_FATAL_FAILURE(save_killed_at(VISITOR, file, NEW_CLASS, "journal synced"));
    ASSERT_TRUE(fs::exists(journal)) << "the save did not go in place";
    readers_never_wider(file, journal, GROUP_MEMBER);
}

// Her private class, which its access list lets the colleague read and write, has a second name; her save is cut with
// the file half written and another program writes the file; her open gives the copy, and she saves a new class at the
// class file's name. The copy, and the copy saved where its Save proposes and to a name she types, are read by her and
// the colleague and by no one else, though her driver's umask (022) would let every account read a new file.
TEST_F(Held, AClassSavedFromACopyHasTheClassFilesReadersNotTheUmasks) {
    const fs::path at = folder(dir_ / "hers", 0755);
    ASSERT_EQ(::chown(at.c_str(), TEACHER.uid, TEACHER.gid), 0);
    const fs::path file = section(at / "Class.kvsf", 0600, "u::rw-,u:7402:rw-,g::---,m::rw-,o::---"),
                   copy = at / "Class (before a save cut short).kvsf";
    ASSERT_EQ(::link(file.c_str(), (at / "Second.kvsf").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(readers_are(file, {&TEACHER, &COLLEAGUE}));
    ASSERT_NO_FATAL_FAILURE(save_killed_at(TEACHER, file, NEW_CLASS, "file half written"));
    testsupport::write_bytes(file, "written by another program");

    const std::unique_ptr<Driver> d = start(TEACHER);
    const Json opened = d->request("load_data_from_path", {file.string()})["value"];
    EXPECT_NE(opened.value("message", "").find("is now at \"" + copy.string() + "\""), std::string::npos)
        << opened.dump().substr(0, 500);
    ASSERT_TRUE(logictest::holds(copy, OLD_CLASS));
    // Read by her and the colleague, as the class file is, and by no one it shuts out.
    const auto read_as_the_class = [](const fs::path& made) {
        EXPECT_TRUE(logictest::readable_by(TEACHER, made)) << made;
        EXPECT_TRUE(logictest::readable_by(COLLEAGUE, made)) << made;
        logictest::expect_unreadable_by(GROUP_MEMBER, made);
        logictest::expect_unreadable_by(INTRUDER, made);
    };
    read_as_the_class(copy);
    const Json saved = d->request("save_data_to_path", {HERS, file.string()})["value"];
    EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
    exit(*d);
    ASSERT_TRUE(logictest::holds(file, HERS));

    struct Case {
        const char* what;
        std::string name;       // what she answers the Save box
        std::string proposed;   // what the box proposes: the first free name, the class file's name being taken
    };
    const Case cases[] = {{"where its Save proposes", "Class (2).kvsf", "Class (2).kvsf"},
                          {"to a name she types", "Typed.kvsf", "Class (3).kvsf"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path made = at / c.name;
        const std::unique_ptr<Driver> her = start(TEACHER);
        const Json reopened = her->request("load_data_from_path", {copy.string()})["value"];
        ASSERT_EQ(reopened["status"], "success") << reopened.dump().substr(0, 500);
        her->request("driver.save_answer", {made.string()});
        const Json kept = her->request("save_data_to_path", {OLD_CLASS, copy.string()})["value"];
        EXPECT_EQ(kept["status"], "success") << kept.dump().substr(0, 500);
        Json proposed = Json::array();
        const Json state = her->request("driver.state")["value"];
        for (const Json& dlg : state["dialogs"]) {
            if (dlg["kind"] == "save") proposed.push_back(dlg["text"]);
        }
        EXPECT_EQ(proposed, Json::array({(at / c.proposed).string()}));
        exit(*her);
        ASSERT_TRUE(logictest::holds(made, OLD_CLASS));
        read_as_the_class(made);
    }
    EXPECT_TRUE(logictest::holds(file, HERS)) << "the class saved since was written over";
}

namespace {

// A process of `a`'s that holds a lock on `path` (a read or write lock on one byte) until it is ended: made by it
// first, naming pid 1, where `make` says so.
class LockHolder {
public:
    LockHolder(const Account& a, const fs::path& path, bool write, int byte, bool make) {
        const char* script = R"(import fcntl, os, struct, sys
path, write, byte, make = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3]), sys.argv[4] == "1"
if make:
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
    os.write(fd, b'{"pid": 1}')
else:
    fd = os.open(path, os.O_RDWR if write else os.O_RDONLY)
fcntl.fcntl(fd, 37, struct.pack("hhqqi4x", fcntl.F_WRLCK if write else fcntl.F_RDLCK, 0, byte, 1, 0))
print("held", flush=True)
sys.stdin.read()
)";
        std::vector<std::string> words = logictest::as(a);
        for (const std::string w : {"/usr/bin/python3", "-c", script, path.c_str(), write ? "1" : "0"}) words.push_back(w);
        words.push_back(std::to_string(byte));
        words.push_back(make ? "1" : "0");
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        std::string line;
        char c = 0;
        while (line.size() < 5) {
            const ssize_t n = ::read(out[0], &c, 1);
            if (n == 1) line += c;
            else if (n == 0 || errno != EINTR) break;
        }
        held = line == "held\n";
        ::close(out[0]);
    }
    ~LockHolder() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held = false;

private:
    pid_t pid_ = -1;
    int to_ = -1;
};

}  // namespace

// Only a holder who may write the file keeps it shut. An account with no right holds a lock on her class's lock file
// (one he made naming pid 1, in a folder every account may add to; or one her killed instance left in her own folder,
// which he may only read, with a read lock on its first byte or past it), or one on a new name's: her open and her save
// go on while his process runs, and what he holds is never written into.
TEST_F(Held, ALockOfAnAccountThatMayNotWriteTheFileKeepsNoneShut) {
    struct Case {
        const char* what;
        mode_t folder;
        bool left_by_her;  // the lock file is one her killed instance left, else he makes it
        bool write;        // his lock's kind
        int byte;
        bool new_name;
    };
    const Case cases[] = {
        {"a lock file he made and holds, in a sticky folder", 01777, false, true, 0, false},
        {"a lock file he made and holds, in a folder every account may change", 0777, false, true, 0, false},
        {"a read lock on the first byte of the lock file her killed instance left", 0755, true, false, 0, false},
        {"a read lock past the first byte of it", 0755, true, false, 100, false},
        {"a lock file of a new name he made and holds, in a sticky folder", 01777, false, true, 0, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path at = folder(dir_ / ("held " + std::to_string(++n)), c.folder);
        if (c.left_by_her) {
            ASSERT_EQ(::chown(at.c_str(), TEACHER.uid, TEACHER.gid), 0);
        }
        const fs::path file = c.new_name ? at / "New.kvsf" : section(at / "Class.kvsf", 0600);
        const fs::path lock = file.string() + ".lock";
        if (c.left_by_her) {
            const std::unique_ptr<Driver> killed = start(TEACHER);
            ASSERT_EQ(killed->request("load_data_from_path", {file.string()})["value"]["status"], "success");
            ::kill(killed->pid(), SIGKILL);
            killed->wait_exit(std::chrono::minutes(1));
            ASSERT_TRUE(fs::exists(lock)) << "the killed instance left no lock file";
        }
        const LockHolder his(INTRUDER, lock, c.write, c.byte, !c.left_by_her);
        ASSERT_TRUE(his.held) << "the case is not made";
        const std::string before = testsupport::read_bytes(lock);

        const std::unique_ptr<Driver> d = start(TEACHER);
        ASSERT_EQ(d->started["started"], true) << d->output;
        if (!c.new_name) {
            const Json opened = d->request("load_data_from_path", {file.string()})["value"];
            ASSERT_EQ(opened["status"], "success") << opened.dump().substr(0, 500);
            EXPECT_TRUE(opened["content"] == OLD_CLASS);
        }
        const Json saved = d->request("save_data_to_path", {HERS, file.string()})["value"];
        EXPECT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
        exit(*d);
        EXPECT_TRUE(logictest::holds(file, HERS));
        if (!c.left_by_her) {
            EXPECT_EQ(testsupport::read_bytes(lock), before) << "his lock file was written into";
        }
    }
}

// Her 0660 class, whose access list lets the colleague write it, opened and saved under another name through the page's
// save to a new path, with her driver's umask 022: the new class is read by no one the class file shuts out, and its
// access list is a valid one. A class not opened from a file takes the umask, as before.
TEST_F(Held, AClassSavedUnderAnotherNameHasTheReadersOfTheFileItCameFrom) {
    const fs::path at = folder(dir_ / "docs", 0777);
    const fs::path file = section(at / "Class.kvsf", 0660, "u::rw-,u:7402:rw-,g::rw-,m::rw-,o::---");
    const fs::path other = at / "Another name.kvsf", fresh = at / "Fresh.kvsf";
    {
        const std::unique_ptr<Driver> d = start(TEACHER);
        ASSERT_EQ(d->request("load_data_from_path", {file.string()})["value"]["status"], "success");
        const Json saved = d->request("save_data_to_path", {HERS, other.string()})["value"];
        ASSERT_EQ(saved["status"], "success") << saved.dump().substr(0, 500);
        exit(*d);
    }
    EXPECT_TRUE(logictest::holds(other, HERS));
    readers_never_wider(file, other, INTRUDER);
    EXPECT_TRUE(logictest::readable_by(COLLEAGUE, other));
    acl_t acl = ::acl_get_file(other.c_str(), ACL_TYPE_ACCESS);
    ASSERT_TRUE(acl);
    EXPECT_EQ(::acl_valid(acl), 0) << "an access list that is not valid";
    ::acl_free(acl);
    {
        const std::unique_ptr<Driver> d = start(TEACHER);
        EXPECT_EQ(d->request("save_data_to_path", {HERS, fresh.string()})["value"]["status"], "success");
        exit(*d);
    }
    EXPECT_TRUE(logictest::readable_by(INTRUDER, fresh)) << "a new class did not take the umask";
}
