// Files at the names the program uses that it never made, through the real driver as accounts with no name: a journal
// planted by an account that may not change the class, one she cannot even read, journals of her own crafted to
// overflow or to name files elsewhere, files at journal names whose names hold no file (a user's own, another
// account's journal), and very large files at a journal's name. None is acted on or told as a cut save; each open,
// save and start answers a sentence of the program, and nothing is written outside her folder.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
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
#include "tests/support/support.hpp"

namespace fs = std::filesystem;
using common::Json;
using logictest::Account;
using logictest::Driver;
using logictest::holds;
using logictest::Home;
using logictest::OLD_CLASS;
using logictest::told_in;

namespace {

// The class's owner, and an account that may at most read her file.
const Account HER{"her", 7401, 7401, ""};
const Account HIM{"him", 7407, 7407, ""};

const std::string HERS = logictest::class_of("Hers"), HER_NEXT = logictest::class_of("Her next"),
                  HIS = logictest::class_of("His");

const char* const CLASS = "Class.kvsf";
const char* const COPY_MARK = "(before a save cut short";

// Words of the libraries beneath the program, which no sentence of its own holds.
const char* const LIBRARY_WORDS[] = {"basic_string", "string_view", "substr", "out_of_range", "length_error",
                                     "bad_alloc", "std::", "json.exception", "parse_error", "type_error",
                                     "invalid_argument", "what()"};

std::string encrypted(const std::string& text, std::string_view kind = docstore::SECTION) {
    return docstore::encrypt_document(text, kind);
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Every file under `root` whose name is that of a copy the program gives of a cut save's class.
std::vector<fs::path> copies_under(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename().string().find(COPY_MARK) != std::string::npos) out.push_back(e.path());
    }
    return out;
}

// A journal's bytes as the program's form lays them out, made by the reference interpreter: its magic line of `form`,
// its header (the right lengths and digests of `old_bytes` and `new_bytes`, with `set`'s members written over them),
// the old and new bytes, and the sum of the header (form 2) or of all before it (form 1).
struct JournalSpec {
    int form = 2;
    std::string old_bytes, new_bytes;
    Json set = Json::object();
};

std::string journal_bytes(const JournalSpec& s) {
    testsupport::TempDir parts;
    testsupport::write_bytes(parts / "old", s.old_bytes);
    testsupport::write_bytes(parts / "new", s.new_bytes);
    const Json spec{
        {"form", s.form}, {"old", (parts / "old").string()}, {"new", (parts / "new").string()}, {"set", s.set}};
    return testsupport::python(R"(import hashlib, json, sys
spec = json.load(sys.stdin)
old = open(spec["old"], "rb").read()
new = open(spec["new"], "rb").read()
head = {"old_length": len(old), "old_sha256": hashlib.sha256(old).hexdigest(),
        "new_length": len(new), "new_sha256": hashlib.sha256(new).hexdigest()}
head.update(spec["set"])
line = ("KALVORO-JOURNAL %d\n" % spec["form"]).encode() + json.dumps(head, separators=(",", ":")).encode() + b"\n"
body = line + old + new
sys.stdout.buffer.write(body + hashlib.sha256(line if spec["form"] == 2 else body).digest())
)",
                               spec.dump());
}

// What a journal of the file at `file` would name of it: its device, number and birth.
Json identity_of(const fs::path& file) {
    struct statx sx {};
    EXPECT_EQ(::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    Json id{{"dev", static_cast<unsigned long long>(st.st_dev)}, {"ino", static_cast<unsigned long long>(st.st_ino)}};
    if (sx.stx_mask & STATX_BTIME)
        id["birth"] = std::to_string(sx.stx_btime.tv_sec) + "." + std::to_string(sx.stx_btime.tv_nsec);
    return id;
}

// `bytes` written at `path` by `a`, under `umask`, as that account's own program would write them.
void written_as(const Account& a, const fs::path& path, const std::string& bytes, const char* umask) {
    const testsupport::CommandResult r = testsupport::run_command(
        logictest::command_line(logictest::as(a)) + "/bin/sh -c " +
            testsupport::shell_quote(std::string("umask ") + umask + " && exec cat > \"$0\"") + " " +
            testsupport::shell_quote(path.string()),
        bytes);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(testsupport::read_bytes(path) == bytes) << path;
}

// The refusal of her save in place beside his file at the journal's name, with the way on she has.
std::string in_the_way(const fs::path& journal, const std::string& way) {
    return "The file \"Class.kvsf\" could not be saved because another file, \"" + journal.string() +
           "\", owned by the account number 7407, has the name this program gives the record it keeps beside a file "
           "while saving it. " + way + " Nothing was written. To keep your changes, choose Save As and save them in "
           "another folder.";
}
const std::string MOVE_IT = "Move that file away, then save again.",
                  ONLY_HE = "Only that account or the folder's owner may move it away.";

// What a page and a user heard of a driver: its replies (less a class's text) and every box and dialog it showed.
std::string heard(Driver& d, const std::vector<Json>& replies) {
    std::string all;
    for (Json r : replies) {
        if (r.is_object()) r.erase("content");
        all += r.dump() + "\n";
    }
    const Json state = d.request("driver.state")["value"];
    for (const char* kind : {"dialogs", "boxes"}) {
        for (const Json& b : state.value(kind, Json::array())) all += b.value("text", "") + "\n";
    }
    return all;
}

void expect_own_sentences(const std::string& heard) {
    for (const char* word : LIBRARY_WORDS) {
        EXPECT_EQ(heard.find(word), std::string::npos) << "a library's words reach the user: " << heard.substr(0, 2000);
    }
}

// The driver answers a page call after what went before.
void expect_alive(Driver& d) {
    const Json r = d.request("get_app_version");
    EXPECT_EQ(r.value("ok", false), true) << "the driver did not answer after: " << r.dump() << d.output;
}

// The end of the page: the driver ends as the program does, with 0.
void ended(Driver& d) {
    d.close_input();
    EXPECT_EQ(d.wait_exit(std::chrono::minutes(1)), 0) << d.output;
    EXPECT_EQ(d.ended_by, 0);
}

class Planted : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as other accounts needs the super-user";
        if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no setpriv (util-linux) to act as another account";
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod((dir_ / "homes").c_str(), 0755), 0);
        for (const fs::path& p : {her_.root, her_.root / "home", her_.root / "local", her_.root / "xdg"}) {
            ASSERT_EQ(::chown(p.c_str(), HER.uid, HER.gid), 0);
        }
        her_.runner = logictest::as(HER);
    }
    // A folder of the super-user's with `mode`, or of hers where `hers`.
    fs::path folder(const std::string& name, mode_t mode, bool hers = false) const {
        const fs::path at = dir_ / name;
        fs::create_directories(at);
        EXPECT_EQ(::chown(at.c_str(), hers ? HER.uid : 0, hers ? HER.gid : 0), 0);
        EXPECT_EQ(::chmod(at.c_str(), mode), 0);
        return at;
    }
    // Her file at `file` holding `text` of `kind`, with `mode`.
    static fs::path hers(const fs::path& file, const std::string& text, mode_t mode,
                         std::string_view kind = docstore::SECTION) {
        testsupport::write_bytes(file, encrypted(text, kind));
        EXPECT_EQ(::chown(file.c_str(), HER.uid, HER.gid), 0);
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        return file;
    }
    std::unique_ptr<Driver> start(const std::vector<std::string>& args = {}) const {
        std::unique_ptr<Driver> d = her_.start(args);
        EXPECT_EQ(d->started.value("started", false), true) << d->output;
        return d;
    }

    // Her class at `file` (HERS, one name) beside a file of his at its journal's name: her open tells nothing of it
    // and her save by rename lands; with a second name her save, which goes in place, is refused naming him with
    // `way` and writes nothing. His file stays as it was, and no copy of any class is given anywhere.
    void passed_over(const fs::path& file, const std::string& way) const {
        const fs::path journal = platform::journal_path(file), folder = file.parent_path();
        const std::string planted = testsupport::read_bytes(journal), before = testsupport::read_bytes(file);
        const logictest::Owned planted_as = logictest::owned(journal);
        {
            const auto d = start();
            const Json opened = d->request("load_data_from_path", {file.string()})["value"];
            EXPECT_EQ(opened.value("status", ""), "success") << opened.dump().substr(0, 500);
            EXPECT_TRUE(opened.value("content", "") == HERS) << "her open did not show her class";
            EXPECT_FALSE(opened.contains("message")) << opened.dump().substr(0, 500);
            EXPECT_EQ(told_in(*d), Json::array());
            EXPECT_TRUE(testsupport::read_bytes(file) == before) << "her open wrote into her file";
            const Json saved = d->request("save_data_to_path", {HER_NEXT, file.string()})["value"];
            EXPECT_EQ(saved.value("status", ""), "success") << saved.dump().substr(0, 500);
            EXPECT_EQ(told_in(*d), Json::array());
            ended(*d);
        }
        EXPECT_TRUE(holds(file, HER_NEXT)) << "her save by rename did not land";
        EXPECT_TRUE(testsupport::read_bytes(journal) == planted) << "his file was changed";
        EXPECT_EQ(logictest::owned(journal), planted_as);

        fs::create_hard_link(file, folder / "Second.kvsf");
        const std::string saved_bytes = testsupport::read_bytes(file);
        const std::set<std::string> names = names_in(folder);
        {
            const auto d = start();
            const Json opened = d->request("load_data_from_path", {file.string()})["value"];
            EXPECT_EQ(opened.value("status", ""), "success") << opened.dump().substr(0, 500);
            EXPECT_TRUE(opened.value("content", "") == HER_NEXT);
            EXPECT_EQ(told_in(*d), Json::array());
            const Json saved =
                d->request("save_data_to_path", {logictest::class_of("Refused"), file.string()})["value"];
            EXPECT_EQ(saved.value("status", ""), "error") << saved.dump().substr(0, 500);
            EXPECT_EQ(saved.value("message", ""), in_the_way(journal, way));
            EXPECT_EQ(told_in(*d), Json::array());
            ended(*d);
        }
        EXPECT_TRUE(testsupport::read_bytes(file) == saved_bytes) << "the refused save wrote into her file";
        EXPECT_EQ(names_in(folder), names) << "the refused save left something beside her file";
        EXPECT_TRUE(testsupport::read_bytes(journal) == planted) << "his file was changed";
        EXPECT_EQ(logictest::owned(journal), planted_as);
        EXPECT_EQ(copies_under(dir_.path()), std::vector<fs::path>{}) << "a class was given as a cut save's copy";
    }

    testsupport::TempDir dir_;
    Home her_{dir_ / "homes" / "her"};
};

struct Where {
    const char* what;
    mode_t mode;
    const std::string& way;  // her way on where his file stands at her journal's name
};
const Where SHARED_FOLDERS[] = {{"a folder where only owners remove files", 01777, ONLY_HE},
                                {"a folder every account may change", 0777, MOVE_IT}};

}  // namespace

// He may read her file, or not even that, and writes a journal in the program's form (and the older one) at its
// journal's name: his own class as its old bytes, and as its new ones her file's bytes and 512 more, what only a cut
// of that journal leaves (where he cannot read her file, bytes he guessed). Were it hers, her open would put his class
// in her file; it is his, and nothing of it is acted on or told.
TEST_F(Planted, AJournalOfAnAccountThatMayNotChangeTheFileIsNeverActedOn) {
    int n = 0;
    for (const Where& where : SHARED_FOLDERS) {
        for (const mode_t mode : {0644, 0600}) {
            for (const int form : {2, 1}) {
                SCOPED_TRACE(std::string(where.what) + ", her file " + (mode == 0644 ? "0644" : "0600") + ", form " +
                             std::to_string(form));
                const fs::path file = hers(folder("shared " + std::to_string(++n), where.mode) / CLASS, HERS, mode);
                const bool reads = logictest::readable_by(HIM, file);
                ASSERT_EQ(reads, mode == 0644) << "the case is not made";
                const std::string cut_leaves = reads ? testsupport::read_bytes(file) + std::string(512, 'x')
                                                     : encrypted(logictest::class_of("His guess"));
                ASSERT_NO_FATAL_FAILURE(written_as(
                    HIM, platform::journal_path(file),
                    journal_bytes(
                        {.form = form, .old_bytes = encrypted(HIS), .new_bytes = cut_leaves, .set = identity_of(file)}),
                    "022"));
                passed_over(file, where.way);
            }
        }
    }
}

// His own 0600 file at the journal's name beside her 0600 class, in the program's form: she cannot read it, is told
// nothing of it, saves by rename, and is refused a save in place naming him.
TEST_F(Planted, AFileOfAnotherAccountSheCannotReadIsPassedOver) {
    int n = 0;
    for (const Where& where : SHARED_FOLDERS) {
        SCOPED_TRACE(where.what);
        const fs::path file = hers(folder("shared " + std::to_string(++n), where.mode) / CLASS, HERS, 0600);
        const fs::path journal = platform::journal_path(file);
        ASSERT_NO_FATAL_FAILURE(written_as(
            HIM, journal,
            journal_bytes({.old_bytes = encrypted(HIS), .new_bytes = encrypted(logictest::class_of("His guess")),
                           .set = identity_of(file)}),
            "077"));
        ASSERT_NO_FATAL_FAILURE(logictest::expect_unreadable_by(HER, journal));
        passed_over(file, where.way);
    }
}

namespace {

// How a journal beside her class is decided: kept and told as damaged, its old bytes given beside as a damaged
// journal's, or (the same journal whole, which shows each case differs from it only by what it is crafted with) given
// beside as a whole one's whose file is not shown to be the one it wrote.
enum class Decided { Kept, CopyGiven, NotShown };
struct Crafted {
    const char* what;
    JournalSpec (*make)(const std::string& old_bytes, const std::string& new_bytes);
    Decided decided;
};

const Crafted CRAFTED[] = {
    {"none: a whole journal of another save",
     [](const std::string& o, const std::string& n) { return JournalSpec{.old_bytes = o, .new_bytes = n}; },
     Decided::NotShown},
    {"lengths that wrap past 2^64 to the journal's size, its sum right",
     [](const std::string& o, const std::string&) {
         return JournalSpec{
             .old_bytes = o,
             .new_bytes = {},
             .set = {{"old_length", o.size() + 1}, {"new_length", std::numeric_limits<std::uint64_t>::max()}}};
     },
     Decided::Kept},
    {"the same in the older form, summed whole",
     [](const std::string& o, const std::string&) {
         return JournalSpec{
             .form = 1,
             .old_bytes = o,
             .new_bytes = {},
             .set = {{"old_length", o.size() + 1}, {"new_length", std::numeric_limits<std::uint64_t>::max()}}};
     },
     Decided::Kept},
    {"an old length of 1e30",
     [](const std::string& o, const std::string& n) {
         return JournalSpec{.old_bytes = o, .new_bytes = n, .set = {{"old_length", 1e30}}};
     },
     Decided::Kept},
    {"a negative new length",
     [](const std::string& o, const std::string& n) {
         return JournalSpec{.old_bytes = o, .new_bytes = n, .set = {{"new_length", -1}}};
     },
     Decided::Kept},
    {"an old length past its end",
     [](const std::string& o, const std::string& n) {
         return JournalSpec{.old_bytes = o, .new_bytes = n, .set = {{"old_length", o.size() + n.size() + 4096}}};
     },
     Decided::Kept},
    {"a new length past its end, its old bytes whole",
     [](const std::string& o, const std::string& n) {
         return JournalSpec{.old_bytes = o, .new_bytes = n, .set = {{"new_length", n.size() + 4096}}};
     },
     Decided::CopyGiven},
    {"a copy it carries named in another folder",
     [](const std::string& o, const std::string& n) {
         return JournalSpec{
             .old_bytes = o,
             .new_bytes = n,
             .set = {{"told", Json::array({Json{{"through", "Class.kvsf"},
                                                {"copy", "../elsewhere/Someone else (before a save cut short).kvsf"},
                                                {"why", "written since"}}})}}};
     },
     Decided::CopyGiven},
    {"a copy it carries at /etc/passwd",
     [](const std::string& o, const std::string& n) {
         return JournalSpec{
             .old_bytes = o,
             .new_bytes = n,
             .set = {{"told", Json::array({Json{
                                  {"through", "/etc/passwd"}, {"copy", "/etc/passwd"}, {"why", "written since"}}})}}};
     },
     Decided::CopyGiven},
};

}  // namespace

// Journals of her own (so of an account that may change the file) crafted to be whole but for their lengths or the
// names of copies they carry: lengths that wrap to the journal's size, a length that is no unsigned integer, lengths
// past its end, copies named in another folder or at /etc/passwd (and, to show the rest of each is whole, the same
// journal with nothing crafted). Her open, her save and a start beside one answer a
// sentence of the program and the driver goes on; nothing is put back from one; where its old bytes are whole by their
// own digest they are given beside in her folder, else it is kept and told; nothing outside her folder is touched or
// named.
TEST_F(Planted, CraftedJournalsOfHerOwnAreToldAsDamagedAndNeverStopTheProgram) {
    const std::string old_bytes = encrypted(OLD_CLASS), new_bytes = encrypted(logictest::NEW_CLASS);
    int n = 0;
    for (const Crafted& c : CRAFTED) {
        SCOPED_TRACE(c.what);
        // Her open and then her save in one run, her save alone in another, each beside a journal of its own.
        for (const bool opens : {true, false}) {
            SCOPED_TRACE(opens ? "her open, then her save" : "her save alone");
            const fs::path case_at = folder("crafted " + std::to_string(++n), 0755, true);
            const fs::path docs = folder(case_at.filename().string() + "/docs", 0755, true),
                           elsewhere = folder(case_at.filename().string() + "/elsewhere", 0755, true);
            const fs::path file = hers(docs / CLASS, HERS, 0644), journal = platform::journal_path(file);
            hers(elsewhere / "Someone else.kvsf", logictest::class_of("Someone else"), 0644);
            hers(elsewhere / "Someone else (before a save cut short).kvsf", logictest::class_of("Someone earlier"),
                 0644);
            std::map<std::string, std::string> there;
            for (const std::string& name : names_in(elsewhere)) there[name] = testsupport::read_bytes(elsewhere / name);
            const std::string crafted = journal_bytes(c.make(old_bytes, new_bytes));
            testsupport::write_bytes(journal, crafted);
            ASSERT_EQ(::chown(journal.c_str(), HER.uid, HER.gid), 0);
            const std::string before = testsupport::read_bytes(file);
            const fs::path copy = docs / "Class (before a save cut short).kvsf";

            const auto d = start();
            std::vector<Json> replies;
            if (opens) {
                const Json opened = d->request("load_data_from_path", {file.string()})["value"];
                replies.push_back(opened);
                EXPECT_EQ(opened.value("status", ""), "success") << opened.dump().substr(0, 500);
                EXPECT_TRUE(opened.value("content", "") == HERS) << "her open did not show her class";
                EXPECT_TRUE(testsupport::read_bytes(file) == before) << "her open wrote into her file";
                const Json told = told_in(*d);
                ASSERT_EQ(told.size(), 1u) << told.dump();
                const std::string box = told[0].get<std::string>();
                if (c.decided == Decided::Kept) {
                    EXPECT_TRUE(box.starts_with(
                        "Record Of A Save Damaged\nA save of \"Class.kvsf\" was cut short, and the record it kept "
                        "beside the file, \"" + journal.string() + "\", is damaged, so this program cannot tell what "
                        "it holds, and nothing was changed."))
                        << box;
                    EXPECT_TRUE(testsupport::read_bytes(journal) == crafted) << "the journal was not kept as it was";
                } else {
                    const std::string why =
                        c.decided == Decided::NotShown
                            ? "; the file at that name is not shown to be the one it wrote, so it is left as it is."
                            : ", and the record it kept beside the file, \"" + journal.string() +
                                  "\", is damaged, so nothing in the file was changed.";
                    EXPECT_TRUE(box.starts_with("Copy Of The File Kept\nA save of \"Class.kvsf\" was cut short" + why +
                                                " The file as it was before that save is now at \"" + copy.string() +
                                                "\" (" + logictest::OLD_HOLDS + ")."))
                        << box;
                    EXPECT_TRUE(holds(copy, OLD_CLASS)) << "its old bytes were not given beside";
                }
            }
            const Json saved = d->request("save_data_to_path", {HER_NEXT, file.string()})["value"];
            replies.push_back(saved);
            if (c.decided == Decided::Kept) {
                EXPECT_EQ(saved.value("status", ""), "error") << saved.dump().substr(0, 500);
                EXPECT_EQ(saved.value("message", ""),
                          "The file \"Class.kvsf\" could not be saved because the record an earlier save cut short "
                          "kept beside it, \"" + journal.string() + "\", is damaged, so this program cannot tell "
                          "whether it holds the only copy of the file as it was. Keep it where \"Class.kvsf\" does not "
                          "hold what you expect, else delete it, then save again. Nothing was written. To keep your "
                          "changes, choose Save As and save them in another folder.");
                EXPECT_TRUE(testsupport::read_bytes(file) == before) << "a damaged journal's bytes went into her file";
                EXPECT_FALSE(fs::exists(copy));
            } else {
                EXPECT_EQ(saved.value("status", ""), "success") << saved.dump().substr(0, 500);
                EXPECT_TRUE(holds(file, HER_NEXT)) << "her save did not land";
                EXPECT_TRUE(holds(copy, OLD_CLASS)) << "its old bytes were not given beside";
            }
            expect_alive(*d);
            const std::string all = heard(*d, replies);
            ended(*d);
            expect_own_sentences(all);
            for (const char* outside : {"/etc/passwd", "elsewhere", "Someone"}) {
                EXPECT_EQ(all.find(outside), std::string::npos) << "a file outside her folder was named: " << all;
            }
            EXPECT_EQ(names_in(elsewhere),
                      (std::set<std::string>{"Someone else.kvsf", "Someone else (before a save cut short).kvsf"}))
                << "a file appeared outside her folder";
            for (const auto& [name, bytes] : there) {
                EXPECT_TRUE(testsupport::read_bytes(elsewhere / name) == bytes)
                    << "a file outside her folder was written: " << name;
            }
            EXPECT_EQ(names_in(case_at), (std::set<std::string>{"docs", "elsewhere"}));
        }

        // A start with a template beside such a journal named on its command line.
        SCOPED_TRACE("a start with a template");
        const fs::path docs = folder("template " + std::to_string(++n), 0755, true);
        const fs::path form = hers(docs / "X.kvsft", R"({"v": 1})", 0644, docstore::TEMPLATE);
        const fs::path journal = platform::journal_path(form);
        testsupport::write_bytes(journal, journal_bytes(c.make(encrypted(R"({"v": 0})", docstore::TEMPLATE),
                                                               testsupport::read_bytes(form))));
        ASSERT_EQ(::chown(journal.c_str(), HER.uid, HER.gid), 0);
        const std::string before = testsupport::read_bytes(form);
        const auto d = start({form.string()});
        expect_alive(*d);
        const std::string all = heard(*d, {});
        ended(*d);
        expect_own_sentences(all);
        EXPECT_EQ(all.find("/etc/passwd"), std::string::npos) << all;
        EXPECT_TRUE(testsupport::read_bytes(form) == before) << "the start wrote into the template";
    }
}

// Files at journal names whose names hold no file, that the program never made, in a folder every account may change:
// her own empty one, one of a byte, one of the program's name, one whose first line is of a form the program does not
// write, and a journal in the program's form of the account that may only read her files. The first save into the
// folder in a run reads it for what earlier saves left there, and decides her own journal of the program's beside a
// name that is gone (its class given beside): however old the others are, no save removes, changes or tells one.
TEST_F(Planted, FilesTheProgramNeverMadeAtJournalNamesAreLeftAsTheyAre) {
    const fs::path docs = folder("docs", 0777), file = hers(docs / CLASS, HERS, 0644);
    const std::map<std::string, std::string> planted{
        {"Diary.journal", ""},
        {"Trip.journal", "K"},
        {"Log.journal", "KALVORO"},
        {"Notes.journal", "KALVORO-JOURNAL 3\n{}\n"},
        {"Lost.kvsf.journal", journal_bytes({.old_bytes = encrypted(HIS), .new_bytes = encrypted(HERS)})}};
    struct Left {
        ino_t ino;
        timespec changed;
    };
    std::map<std::string, Left> left;
    for (const auto& [name, bytes] : planted) {
        const fs::path p = docs / name;
        const bool his = name == "Lost.kvsf.journal";
        ASSERT_NO_FATAL_FAILURE(written_as(his ? HIM : HER, p, bytes, "022"));
        // Untouched for an hour: older than any temporary the clean-up would take.
        const timespec an_hour_ago{::time(nullptr) - 3600, 0}, times[2] = {an_hour_ago, an_hour_ago};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        left[name] = {st.st_ino, st.st_mtim};
    }
    // Her journal of the program's beside a name that is gone: the clean-up reads the folder and gives its class.
    const fs::path gone = docs / "Gone.kvsf.journal", given = docs / "Gone (before a save cut short).kvsf";
    ASSERT_NO_FATAL_FAILURE(written_as(
        HER, gone, journal_bytes({.old_bytes = encrypted(OLD_CLASS), .new_bytes = encrypted(HER_NEXT)}), "022"));
    const auto expect_left = [&](const char* after) {
        for (const auto& [name, bytes] : planted) {
            struct stat st {};
            ASSERT_EQ(::stat((docs / name).c_str(), &st), 0) << after << " removed " << name;
            EXPECT_EQ(st.st_ino, left[name].ino) << after << " replaced " << name;
            EXPECT_EQ(st.st_mtim.tv_sec, left[name].changed.tv_sec) << after << " wrote into " << name;
            EXPECT_TRUE(testsupport::read_bytes(docs / name) == bytes) << after << " changed " << name;
        }
        EXPECT_FALSE(fs::exists(docs / "Lost (before a save cut short).kvsf")) << after << " decided his journal";
    };
    {
        const auto d = start();
        const Json saved = d->request("save_data_to_path", {HER_NEXT, (docs / "New.kvsf").string()})["value"];
        EXPECT_EQ(saved.value("status", ""), "success") << saved.dump().substr(0, 500);
        const Json told = told_in(*d);
        ASSERT_EQ(told.size(), 1u) << "the clean-up did not decide the journal beside a name that is gone: "
                                   << told.dump();
        EXPECT_NE(told[0].get<std::string>().find("is now at \"" + given.string() + "\""), std::string::npos)
            << told.dump();
        ended(*d);
    }
    EXPECT_TRUE(holds(docs / "New.kvsf", HER_NEXT));
    EXPECT_TRUE(holds(given, OLD_CLASS));
    expect_left("a Save As onto a new name");
    {
        const auto d = start();
        const Json opened = d->request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(opened.value("status", ""), "success") << opened.dump().substr(0, 500);
        const Json saved = d->request("save_data_to_path", {HER_NEXT, file.string()})["value"];
        EXPECT_EQ(saved.value("status", ""), "success") << saved.dump().substr(0, 500);
        EXPECT_EQ(told_in(*d), Json::array());
        ended(*d);
    }
    EXPECT_TRUE(holds(file, HER_NEXT));
    expect_left("a save of the class");
}

namespace {

// The most memory the process `pid` has held, in KiB, from its status; 0 where it cannot be read.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) != 0) continue;
        const std::size_t at = line.find_first_of("0123456789");
        long kib = 0;
        if (at != std::string::npos) std::from_chars(line.data() + at, line.data() + line.size(), kib);
        return kib;
    }
    return 0;
}

}  // namespace

// A sparse file of 400 and of 600 MiB at the class's journal name, hers or his (his larger one beginning as a journal
// whose header claims a quarter of a GiB of old bytes): her open and her save by rename read no more of it than its
// start. Nothing is said of it, and the driver's peak memory stays far below its size.
TEST_F(Planted, AVeryLargeFileAtTheJournalsNameIsReadNoFurtherThanItsStart) {
    struct Case {
        long mib;
        const Account& who;
        bool as_journal;  // it begins with a journal's first line and a header that claims 250 MB of old bytes
    };
    const Case cases[] = {{400, HER, false}, {600, HER, false}, {400, HIM, false}, {600, HIM, true}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mib) + " MiB of " + c.who.who + (c.as_journal ? ", beginning as a journal" : ""));
        const fs::path file = hers(folder("large " + std::to_string(++n), 01777) / CLASS, HERS, 0644),
                       journal = platform::journal_path(file);
        const std::string digest(64, 'a');
        const std::string head = "KALVORO-JOURNAL 2\\n{\"old_length\":250000000,\"old_sha256\":\"" + digest +
                                 "\",\"new_length\":0,\"new_sha256\":\"" + digest + "\"}\\n";
        const testsupport::CommandResult made = logictest::run_as(
            c.who,
            "truncate -s " + std::to_string(c.mib) + "M \"$0\"" +
                (c.as_journal ? " && printf '" + head + "' | dd conv=notrunc status=none of=\"$0\"" : std::string()),
            journal);
        ASSERT_EQ(made.exit_code, 0) << made.err;
        ASSERT_EQ(fs::file_size(journal), static_cast<std::uintmax_t>(c.mib) << 20);
        const auto d = start();
        std::error_code ec;
        ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(d->pid()) + "/exe", ec).filename(),
                  fs::path(KALVORO_DRIVER).filename())
            << "the process measured is not the driver";
        const Json opened = d->request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(opened.value("status", ""), "success") << opened.dump().substr(0, 500);
        EXPECT_TRUE(opened.value("content", "") == HERS);
        EXPECT_FALSE(opened.contains("message")) << opened.dump().substr(0, 500);
        const Json saved = d->request("save_data_to_path", {HER_NEXT, file.string()})["value"];
        EXPECT_EQ(saved.value("status", ""), "success") << saved.dump().substr(0, 500);
        EXPECT_EQ(told_in(*d), Json::array());
        const long peak = peak_kib(d->pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 200L * 1024) << "the driver held " << peak / 1024 << " MiB";
        const std::string all = heard(*d, {opened, saved});
        ended(*d);
        for (const char* word : {"File Not Checked", "too large"}) {
            EXPECT_EQ(all.find(word), std::string::npos) << all;
        }
        EXPECT_TRUE(holds(file, HER_NEXT));
        EXPECT_EQ(fs::file_size(journal), static_cast<std::uintmax_t>(c.mib) << 20);
        EXPECT_EQ(logictest::owned(journal).uid, c.who.uid);
    }
}

// What a journal of her own says is believed only as far as it is the program's: a file written since that is longer
// than any class beside a whole journal is told as written since (the class given beside) and her save goes on; a
// "told" list naming another class of the folder as the copy tells nothing of it; a file at the journal's name that is
// no journal but bears the heard mark (a backup keeps attributes) is never removed.
TEST_F(Planted, AJournalIsBelievedOnlyAsFarAsItIsTheProgramsOwn) {
    const fs::path docs = folder("docs", 0755, true);
    const fs::path file = hers(docs / CLASS, HERS, 0644), journal = platform::journal_path(file);
    const fs::path copy = docs / "Class (before a save cut short).kvsf";
    {
        SCOPED_TRACE("a 300 MiB file written since beside a whole journal");
        ASSERT_NO_FATAL_FAILURE(written_as(
            HER, journal, journal_bytes({.old_bytes = encrypted(OLD_CLASS), .new_bytes = encrypted(HER_NEXT)}), "022"));
        fs::resize_file(file, std::uintmax_t{300} << 20);
        const auto d = start();
        const Json saved = d->request("save_data_to_path", {HER_NEXT, file.string()})["value"];
        EXPECT_EQ(saved.value("status", ""), "success") << saved.dump().substr(0, 500);
        const std::string all = heard(*d, {saved});
        EXPECT_NE(all.find("Copy Of The File Kept"), std::string::npos) << all.substr(0, 2000);
        ended(*d);
        EXPECT_TRUE(holds(file, HER_NEXT));
        EXPECT_TRUE(holds(copy, OLD_CLASS)) << "the class of the cut save was not given beside";
        EXPECT_FALSE(fs::exists(journal));
        fs::remove(copy);
    }
    {
        SCOPED_TRACE("a told list naming another class of the folder");
        const fs::path private_class = hers(docs / "Private.kvsf", HIS, 0600);
        ASSERT_NO_FATAL_FAILURE(written_as(
            HER, journal,
            journal_bytes({.old_bytes = encrypted(HER_NEXT),
                           .new_bytes = encrypted(HERS),
                           .set = {{"told", Json::array({{{"through", CLASS}, {"copy", "Private.kvsf"},
                                                          {"why", "written since"}}})}}}),
            "022"));
        hers(file, HER_NEXT, 0644);  // the file as it was before that save: it did not finish
        const auto d = start();
        const Json opened = d->request("load_data_from_path", {file.string()})["value"];
        EXPECT_EQ(opened.value("status", ""), "success") << opened.dump().substr(0, 500);
        const std::string all = heard(*d, {opened});
        EXPECT_EQ(all.find("Private.kvsf"), std::string::npos) << "another class was told as a copy: " << all;
        ended(*d);
        EXPECT_TRUE(holds(private_class, HIS));
        fs::remove(journal);
    }
    {
        SCOPED_TRACE("a file that is no journal, bearing the heard mark");
        ASSERT_NO_FATAL_FAILURE(written_as(HER, journal, "notes kept beside the class\n", "022"));
        ASSERT_EQ(::setxattr(journal.c_str(), "user.kalvoro.heard", "1", 1, 0), 0) << "the disk keeps no marks";
        const auto d = start();
        EXPECT_EQ(d->request("load_data_from_path", {file.string()})["value"].value("status", ""), "success");
        ended(*d);
        EXPECT_EQ(testsupport::read_bytes(journal), "notes kept beside the class\n") << "her notes were removed";
    }
}

// A heard record in her settings folder that another account could make (he made the folder): a planted record naming
// the journal his cut left as heard (its mark cannot be set: she may not write it) is not believed, and the class is
// put back and told.
TEST_F(Planted, AHeardRecordAnotherAccountWroteIsNotBelieved) {
    const fs::path docs = folder("docs", 01777);
    const fs::path file = hers(docs / CLASS, OLD_CLASS, 0666), journal = platform::journal_path(file);
    // His save of her 0666 class cut half written: a journal of his she may not remove in a sticky folder.
    Home his_home(dir_ / "his home");
    for (const fs::path& p : {his_home.root, his_home.root / "home", his_home.root / "local", his_home.root / "xdg"}) {
        ASSERT_EQ(::chown(p.c_str(), HIM.uid, HIM.gid), 0);
    }
    his_home.runner = logictest::as(HIM);
    fs::create_hard_link(file, docs / "Second.kvsf");
    ASSERT_NO_FATAL_FAILURE(his_home.save_killed_at(file, HIS, "file half written"));
    ASSERT_TRUE(fs::exists(journal));
    // Her settings folder made by him, with a record of every journal as heard.
    const fs::path settings = her_.root / "xdg" / "KalvoroECD";
    fs::create_directories(settings);
    ASSERT_EQ(::chown(settings.c_str(), HIM.uid, HIM.gid), 0);
    ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);
    // The journal's identity as the program records it: number, birth, last change and size.
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, journal.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx), 0);
    struct stat st {};
    ASSERT_EQ(::stat(journal.c_str(), &st), 0);
    const std::string birth = (sx.stx_mask & STATX_BTIME) ? std::to_string(sx.stx_btime.tv_sec) + "." +
                                                                 std::to_string(sx.stx_btime.tv_nsec)
                                                           : "-";
    const std::string key = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + birth + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                            std::to_string(st.st_size);
    testsupport::write_bytes(settings / "heard-journals.txt", key + "\n");
    ASSERT_EQ(::chown((settings / "heard-journals.txt").c_str(), HIM.uid, HIM.gid), 0);
    const auto d = start();
    const Json opened = d->request("load_data_from_path", {file.string()})["value"];
    const std::string all = heard(*d, {opened});
    EXPECT_EQ(opened.value("status", ""), "success") << all.substr(0, 2000);
    EXPECT_NE(all.find("File Put Back"), std::string::npos) << "the cut was not told: " << all.substr(0, 2000);
    ended(*d);
    EXPECT_TRUE(holds(file, OLD_CLASS));
}
