// The main of the window test programs: a temporary folder of the program's own, TMPDIR while it
// runs, and GLib criticals that fail the program. With KALVORO_PRINT_TESTS, the print
// tests' environment (one home and one private CUPS server for the whole program) is set up
// before the first test.
#include "tests/support/support.hpp"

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

// A folder of the program's own becomes TMPDIR, for this process and every process it starts.
std::string private_temporary_folder() {
    std::string pattern = (fs::temp_directory_path() / "kvtests-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    // As a folder of the system's: cupsd's helpers run as another user.
    ::chmod(pattern.c_str(), 0755);
    // Removed when the program ends, however it ends: a spooled print holds pupils' names.
    testsupport::remove_when_this_process_ends(pattern);
    ::setenv("TMPDIR", pattern.c_str(), 1);
    return pattern;
}

}  // namespace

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
