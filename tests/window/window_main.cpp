// The main of the window test programs: see program.hpp. With KALVORO_PRINT_TESTS, the print
// tests' environment (one home and one private CUPS server for the whole program) is set up
// before the first test.
#include "tests/window/program.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#ifdef KALVORO_PRINT_TESTS
#include "tests/window/cups_server.hpp"
#endif

namespace fs = std::filesystem;

namespace {

int reaper = -1;  // the write end of the reaper's pipe

// A shell outside the program's process tree (a test runner ends a timed-out test with its
// children) that waits for the program's end (end of file on its input), then for each process
// whose number the program wrote there, and removes the folder, read-only mounts of tests first.
// `tail --pid` waits for a process that is not its child.
constexpr const char* REAPER = R"(while read -r pid; do pids="$pids $pid"; done
for pid in $pids; do tail --pid="$pid" -f /dev/null; done
for m in $(awk -v d="$1/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts); do umount -l "$m"; done
chmod -R u+rwx -- "$1" 2>/dev/null
rm -rf -- "$1")";

void start_reaper(const std::string& folder) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(fds[0], 0);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execl("/bin/sh", "sh", "-c", REAPER, "reaper", folder.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    reaper = fds[1];
}

// A folder of the program's own becomes TMPDIR, for this process and every process it starts.
std::string private_temporary_folder() {
    std::string pattern = (fs::temp_directory_path() / "kvtests-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    // As a folder of the system's: cupsd's helpers run as another user.
    ::chmod(pattern.c_str(), 0755);
    start_reaper(pattern);
    ::setenv("TMPDIR", pattern.c_str(), 1);
    return pattern;
}

}  // namespace

namespace testsupport {

void remove_temporary_folder_after(pid_t pid) {
    if (reaper < 0) return;
    const std::string line = std::to_string(pid) + "\n";
    if (::write(reaper, line.data(), line.size()) < 0) return;
}

}  // namespace testsupport

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

    // GLib read G_DEBUG as it loaded; the processes this one starts read it from here.
    if (!std::getenv("G_DEBUG")) {
        ::setenv("G_DEBUG", "fatal-criticals", 1);
        const GLogLevelFlags fatal = g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK));
        g_log_set_always_fatal(GLogLevelFlags(fatal | G_LOG_LEVEL_CRITICAL));
    }
    const std::string folder = private_temporary_folder();
    if (folder.empty()) {
        std::fprintf(stderr, "cannot make a temporary folder for the program\n");
        return 1;
    }
#ifdef KALVORO_PRINT_TESTS
    ::testing::AddGlobalTestEnvironment(testsupport::print_environment());
#endif
    const int result = RUN_ALL_TESTS();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(folder, ec);
    return result;
}
