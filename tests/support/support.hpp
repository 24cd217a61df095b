#pragma once
// Helpers for tests: temporary folders, environment overrides and the Python oracle.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/json.hpp"

namespace testsupport {

// The reference interpreter (Debian's, with python3-cryptography, openpyxl, docx ...).
inline constexpr const char* PYTHON = "/usr/bin/python3";

// A fresh folder under the system's temporary folder, removed with everything in it: by its end, or,
// where the test process ends first (killed, aborted, timed out), once that process has ended.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Removes `path` (a file or folder this test process made) once the process has ended, however it
// ends, and every process given to remove_only_after with it: a process outside the test's tree
// (a test runner ends a timed-out test with its children) waits for that, unmounts what tests
// mounted inside, and removes it. What a test removes itself is simply gone by then.
void remove_when_this_process_ends(const std::filesystem::path& path);
void remove_only_after(pid_t pid);

// Sets (or, with nullopt, unsets) an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(std::string name, std::optional<std::string> value);
    ~EnvOverride();
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points HOME, LOCALAPPDATA and XDG_CONFIG_HOME into a temporary folder, so no test touches
// the real user folders.
class SandboxHome {
public:
    SandboxHome();
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    TempDir dir_;
    EnvOverride home_, local_, xdg_;
};

struct CommandResult {
    int exit_code = -1;  // -1 when it did not exit by itself
    std::string out;
    std::string err;
    bool timed_out = false;
};

// How long an outside program a test starts may run: room for headless Chromium or LibreOffice
// on a machine loaded several times over, and well inside CTest's ten minutes a test.
inline constexpr std::chrono::seconds COMMAND_LIMIT{180};

// Runs a command line through the shell in a process group of its own, with `input` as standard
// input and standard output and error captured. What it leaves running when it ends is ended.
// When it runs past `limit`, it is killed with every process of its group and the current test
// fails with a message that names it and shows the end of its output.
CommandResult run_command(const std::string& command_line, const std::string& input = "",
                          std::chrono::seconds limit = COMMAND_LIMIT);

// Runs a Python snippet under the reference interpreter with `input` as standard input and
// returns its standard output; fails the current test when it exits non-zero.
std::string python(const std::string& code, const std::string& input = "");

// Quotes one word for the shell.
std::string shell_quote(const std::string& s);

// In a child process: gives up the super-user's rights (which ignore file modes and may signal
// anyone), making `tree` the unprivileged user's first. False when that fails.
bool drop_privileges(const std::filesystem::path& tree);

// For a test that runs the windowed program as a child process and opens no window itself:
// while it lives, processes the program leaves behind come to this process, and when it goes it
// waits for the page engine's processes among them to end. They outlive the program by a moment
// and would otherwise write into the test's folder after it was removed.
class EngineOrphans {
public:
    EngineOrphans();
    ~EngineOrphans();
    EngineOrphans(const EngineOrphans&) = delete;
    EngineOrphans& operator=(const EngineOrphans&) = delete;
};

std::string read_bytes(const std::filesystem::path& p);
// What `fd` (a pipe's end) gives until its end or an error.
std::string read_to_end(int fd);
void write_bytes(const std::filesystem::path& p, const std::string& data);

}  // namespace testsupport
