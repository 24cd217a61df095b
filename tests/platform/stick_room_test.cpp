// A save in place on an exFAT stick through FUSE (no unnamed files, no rename that keeps a name, no
// hard links) with room for one journal and a half: the journal is written once, at its name.
#include <cerrno>
#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/detail.hpp"
#include "platform/journal.hpp"
#include "platform/platform.hpp"
#include "tests/platform/writes.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

// A class of `pupils` pupils with their ticks of three periods, `tick` marking each, as a whole file
// of the tests' kind.
std::string class_of(int pupils, const std::string& tick) {
    std::string text = R"({"section": "Kinder A", "teacher": "Ms. Reyes", "pupils": [)";
    for (int i = 0; i < pupils; ++i) {
        text += (i ? ", " : "") + std::string(R"({"firstName": "Pupil )") + std::to_string(i) +
                R"(", "lastName": "Dela Cruz", "ticks": [)";
        for (int period = 0; period < 3; ++period) {
            text += (period ? ", " : "") + std::string("\"");
            for (int item = 0; item < 40; ++item) text += tick;
            text += "\"";
        }
        text += "]}";
    }
    return writes::sealed(text + "]}");
}

// The free room of the file system that holds `folder`, in bytes.
unsigned long long free_room(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return 0;
    return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
}

// What a write in a child of the writer's rights answered, and the steps it passed.
struct Written {
    std::string answer;  // "saved", or what failed
    std::vector<std::string> steps;
};

std::string g_steps;

// replace_file of `data` over `file` in a child with the writer's rights, given a minute.
Written written_as(const writes::Writer& w, const fs::path& file, const std::string& data) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {"no pipe", {}};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::close(out[0]);
        std::string report;
        if (::setgroups(0, nullptr) != 0 || ::setgid(w.gid) != 0 || ::setuid(w.uid) != 0) {
            report = "could not act as " + std::string(w.name);
        } else {
            platform::detail::set_write_step_hook([](const char* at) { g_steps += std::string(at) + "\n"; });
            try {
                platform::replace_file(file, data, true);
                report = "saved";
            } catch (const std::exception& e) {
                report = e.what();
            }
        }
        report += "\n" + g_steps;
        for (std::string_view left = report; !left.empty();) {
            const ssize_t n = ::write(out[1], left.data(), left.size());
            if (n <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        ::_exit(0);
    }
    ::close(out[1]);
    const std::string report = pid > 0 ? testsupport::read_to_end(out[0]) : "";
    ::close(out[0]);
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Written got;
    std::size_t at = report.find('\n');
    got.answer = report.substr(0, at);
    while (at != std::string::npos && at + 1 < report.size()) {
        const std::size_t next = report.find('\n', at + 1);
        got.steps.push_back(report.substr(at + 1, next - at - 1));
        at = next;
    }
    if (!WIFEXITED(status)) got.answer = "the writer was ended (wait status " + std::to_string(status) + ")";
    return got;
}

}  // namespace

// On a stick with room for one journal and a half, a class of 200 pupils saved in place (by an
// account that cannot give a new file the old one's owner) is saved whole, and nothing of the save is
// left beside it; also where an earlier save was cut with its journal whole at its name, or while it
// was writing it there, which the save ends first.
TEST(StickRoom, ASaveInPlaceFitsWhereOneJournalAndAHalfFit) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user to mount a stick";
    enum class Cut { None, JournalWhole, JournalHalfWritten };
    const std::pair<Cut, const char*> cases[] = {
        {Cut::None, "nothing cut before"},
        {Cut::JournalWhole, "a save cut before with its journal whole at its name"},
        {Cut::JournalHalfWritten, "a save cut before while it wrote its journal at its name"},
    };
    const std::string old_class = class_of(200, "o"), new_class = class_of(200, "x-");
    ASSERT_GT(new_class.size(), old_class.size());
    // The journal: its header, the old bytes, the new bytes and its sum.
    const unsigned long long journal = old_class.size() + new_class.size() + 300, wanted = journal * 3 / 2;
    for (const auto& [cut, what] : cases) {
        SCOPED_TRACE(what);
        const writes::LoopDisk stick(writes::LoopDisk::Kind::ExfatFuse);
        if (!stick.mounted) GTEST_SKIP() << "no exFAT stick through FUSE: " << stick.why;
        const fs::path file = stick.mount / "Kinder A.kvsf", filler = stick.mount / "filler",
                       at_its_name = platform::journal_path(file);
        testsupport::write_bytes(file, old_class);
        const unsigned long long room = free_room(stick.mount);
        ASSERT_GT(room, wanted);
        {
            std::ofstream fill(filler, std::ios::binary);
            const std::string block(1 << 16, '\0');
            for (unsigned long long left = room - wanted; left > 0;) {
                const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(left, block.size()));
                fill.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
            ASSERT_TRUE(fill.flush()) << "the filler could not be written";
        }
        const unsigned long long left = free_room(stick.mount);
        ASSERT_GE(left, journal + (new_class.size() - old_class.size())) << "no room for the save at all";
        ASSERT_LT(left, 2 * journal) << "room for a journal written twice: the stick shows nothing";
        if (cut != Cut::None) {
            ASSERT_TRUE(writes::killed_at("journal whole", writes::ORDINARY, file, new_class));
            ASSERT_TRUE(fs::exists(at_its_name));
            // A cut in the middle of its writing leaves the start of it.
            if (cut == Cut::JournalHalfWritten) fs::resize_file(at_its_name, fs::file_size(at_its_name) / 2);
        }

        const Written w = written_as(writes::ORDINARY, file, new_class);
        EXPECT_EQ(w.answer, "saved") << "with " << left << " bytes free for a journal of about " << journal;
        const std::set<std::string> steps(w.steps.begin(), w.steps.end());
        EXPECT_TRUE(steps.contains("journal written") && steps.contains("journal removed"))
            << "the save did not go in place: " << testing::PrintToString(w.steps);
        EXPECT_TRUE(testsupport::read_bytes(file) == new_class) << "the file does not hold the new class";
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(stick.mount)) names.insert(e.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"Kinder A.kvsf", "filler"}));
    }
}
