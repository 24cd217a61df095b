#include "tests/support/support.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The reaper's input: lines "p <pid>" (a process to wait for too) and "f <path>" (what to remove),
// then the end of file once every process that holds its write end has ended. Mount points in
// /proc/self/mounts escape blanks, which our folders' names never hold. `tail --pid` waits for a
// process that is not its child.
constexpr const char* REAPER = R"(nl='
'
while IFS= read -r line; do
  case $line in
    'p '*) pids="$pids ${line#p }" ;;
    'f '*) paths="$paths${line#f }$nl" ;;
  esac
done
for pid in $pids; do tail --pid="$pid" -f /dev/null; done
printf '%s' "$paths" | while IFS= read -r f; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  for m in $(awk -v d="$f/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts); do umount -l "$m"; done
  chmod -R u+rwx -- "$f" 2>/dev/null
  rm -rf -- "$f"
done)";

std::mutex g_reaper_mutex;
int g_reaper = -1;  // the write end of its input

// A shell in a session of its own, no child of this process: only this process's end (and its
// forked children's) ends its input.
void start_reaper() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Where this process adopts orphans, the shell would stay its child when the middle one ends.
    int subreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
    if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        ::dup2(fds[0], 0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // Nothing else of the test's stays open in it: a pipe a test waits on must end with the test.
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        ::execl("/bin/sh", "sh", "-c", REAPER, "reaper", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    g_reaper = child > 0 ? fds[1] : (::close(fds[1]), -1);
}

void tell_reaper(const std::string& line) {
    const std::lock_guard<std::mutex> lock(g_reaper_mutex);
    if (g_reaper < 0) start_reaper();
    if (g_reaper >= 0 && ::write(g_reaper, line.data(), line.size()) < 0) return;
}

}  // namespace

void remove_when_this_process_ends(const fs::path& path) { tell_reaper("f " + path.string() + "\n"); }

void remove_only_after(pid_t pid) { tell_reaper("p " + std::to_string(pid) + "\n"); }

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path p = fs::temp_directory_path() /
                     ("kvtest-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(p, ec)) {
            path_ = p;
            remove_when_this_process_ends(path_);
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

std::string read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string read_to_end(int fd) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
}

void write_bytes(const fs::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

namespace {

// The last `keep` bytes of `text`, for a message.
std::string tail(const std::string& text, std::size_t keep = 3000) {
    if (text.empty()) return "(nothing)\n";
    std::string out = text.size() > keep ? "[...]" + text.substr(text.size() - keep) : text;
    if (out.back() != '\n') out += '\n';
    return out;
}

// The program a command line starts: its first word (quoted or not) without the folder.
std::string program_of(const std::string& command_line) {
    std::size_t start = command_line.find_first_not_of(" (");
    if (start == std::string::npos) return command_line;
    std::size_t end = std::string::npos;
    if (command_line[start] == '\'') end = command_line.find('\'', ++start);
    else end = command_line.find_first_of(" ;&|)<>", start);
    const std::string word = command_line.substr(start, end == std::string::npos ? end : end - start);
    const std::size_t slash = word.rfind('/');
    return slash == std::string::npos ? word : word.substr(slash + 1);
}

// Whether a process of group `group` still runs; one that has ended waits only to be reaped.
bool group_runs(pid_t group) {
    if (::kill(-group, 0) != 0) return false;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "pid (comm) state ppid pgrp ..."
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        const char state = stat[close + 2];
        std::size_t at = stat.find(' ', close + 4);
        if (at == std::string::npos) continue;
        pid_t pgrp = 0;
        std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), pgrp);
        if (pgrp == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

// Kills what is left of process group `group` and waits until none of it runs. Those that are
// this process's children (orphans come here when it reaps them) are reaped.
void end_group(pid_t group) {
    ::kill(-group, SIGKILL);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        while (::waitpid(-group, nullptr, WNOHANG) > 0) {
        }
        if (!group_runs(group) || std::chrono::steady_clock::now() > until) return;
        // A killed process goes within moments.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

CommandResult run_command(const std::string& command_line, const std::string& input, std::chrono::seconds limit) {
    TempDir io;
    const fs::path in = io / "in", out = io / "out", err = io / "err";
    write_bytes(in, input);
    // Everything the child needs is made before the fork: the test process may have threads.
    const int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const char* argv[] = {"/bin/sh", "-c", command_line.c_str(), nullptr};
    CommandResult r;
    const pid_t pid = (in_fd < 0 || out_fd < 0 || err_fd < 0) ? -1 : ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) ::close(fd);
    }
    if (pid < 0) {
        ADD_FAILURE() << "cannot start " << program_of(command_line) << ": " << std::strerror(errno);
        return r;
    }
    ::setpgid(pid, pid);  // as the child does, whichever comes first
    // Through syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) ADD_FAILURE() << "cannot watch " << program_of(command_line) << ": " << std::strerror(errno);
    bool ended = false;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended && pidfd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pidfd, POLLIN, 0};
        ended = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000))) > 0;
    }
    if (pidfd >= 0) ::close(pidfd);
    r.timed_out = !ended && pidfd >= 0;
    if (!ended) ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What it left running would go on writing into the test's folders.
    end_group(pid);
    if (ended && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = read_bytes(out);
    r.err = read_bytes(err);
    if (r.timed_out) {
        ADD_FAILURE() << program_of(command_line) << " did not end within " << limit.count()
                      << " s and was stopped, with every process it started.\nThe command: " << command_line
                      << "\nThe end of its output:\n"
                      << tail(r.out) << "The end of its error output:\n"
                      << tail(r.err);
    }
    return r;
}

std::string python(const std::string& code, const std::string& input) {
    TempDir dir;
    fs::path script = dir / "oracle.py";
    write_bytes(script, code);
    CommandResult r = run_command(std::string(PYTHON) + " " + shell_quote(script.string()), input);
    EXPECT_EQ(r.exit_code, 0) << "python oracle failed:\n" << code << "\nIts error output:\n" << tail(r.err);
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
