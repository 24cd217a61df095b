#include "tests/support/support.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <vector>

#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace testsupport {

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() /
                     ("kvtest-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Undo read-only modes that tests set, so the tree can go.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

EnvOverride::EnvOverride(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

EnvOverride::~EnvOverride() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

SandboxHome::SandboxHome()
    : dir_(),
      home_("HOME", (dir_.path() / "home").string()),
      local_("LOCALAPPDATA", (dir_.path() / "local").string()),
      xdg_("XDG_CONFIG_HOME", (dir_.path() / "xdg").string()) {
    fs::create_directories(dir_.path() / "home");
}

bool drop_privileges(const fs::path& tree) {
    if (::geteuid() != 0) return true;
    const uid_t nobody = 65534;
    for (fs::path p = tree; !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (p == fs::temp_directory_path()) break;
        if (::chown(p.c_str(), nobody, nobody) != 0) return false;
    }
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
        if (::chown(entry.path().c_str(), nobody, nobody) != 0) return false;
    }
    return ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
}

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += "'";
    return out;
}

std::vector<fs::path> kept_copies(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".~") != std::string::npos && name.ends_with(".bak")) out.push_back(it->path());
    }
    return out;
}

std::string read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_bytes(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

CommandResult run_command(const std::string& command_line, const std::string& input) {
    TempDir io;
    fs::path in = io / "in", out = io / "out";
    write_bytes(in, input);
    std::string cmd = "(" + command_line + ") <" + shell_quote(in.string()) + " >" + shell_quote(out.string());
    int status = std::system(cmd.c_str());
    CommandResult r;
    r.exit_code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    r.out = read_bytes(out);
    return r;
}

std::string python(const std::string& code, const std::string& input) {
    TempDir dir;
    fs::path script = dir / "oracle.py";
    write_bytes(script, code);
    CommandResult r = run_command(std::string(PYTHON) + " " + shell_quote(script.string()), input);
    EXPECT_EQ(r.exit_code, 0) << "python oracle failed:\n" << code;
    return r.out;
}

EngineOrphans::EngineOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

EngineOrphans::~EngineOrphans() {
    std::vector<pid_t> engines;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid ..."
        const std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        if (comm.rfind("WebKit", 0) != 0) continue;
        if (std::atol(stat.c_str() + close + 4) == static_cast<long>(::getpid())) engines.push_back(std::stoi(name));
    }
    // They end by themselves once the program that started them is gone.
    for (pid_t pid : engines) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace testsupport
