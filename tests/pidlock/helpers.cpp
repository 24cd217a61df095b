/*
 * Starts and reaps child processes for the tests. A Child forks and runs a function, and sends its
 * text back on one pipe. It then blocks reading a second pipe until the parent closes its end, so
 * the child lives as long as the parent allows. A Sleeper forks and execs a sleep program,
 * switching ids first where asked, and learns of any failure through a close-on-exec pipe. A
 * shared set of parent pipe ends lets each new child close the ends it inherited.
 */
#include "tests/pidlock/helpers.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>

#include <fcntl.h>

#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>


namespace fs = std::filesystem;

namespace pidlocktest {

namespace {

// Parent-side pipe ends of every live child; a new child closes them, or an older child would
// never see its pipe close.
std::set<int>& parent_fds() {
    static std::set<int> fds;
    return fds;
}

// Setting fd to -1 makes a second call a no-op, which finish and kill rely on.
void close_fd(int& fd) {
    if (fd < 0) return;
    ::close(fd);
    parent_fds().erase(fd);
    fd = -1;
}

}  // namespace

Child::Child(const std::function<std::string()>& body) {
    int report[2], finish[2];
    if (::pipe(report) != 0 || ::pipe(finish) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        // Without this, an inherited copy of an older child's finish end would keep that child's
        // pipe open after its parent closes it.
        for (int fd : parent_fds()) ::close(fd);
        ::close(report[0]);
        ::close(finish[1]);
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("exception: ") + e.what();
        }
        ssize_t ignored = ::write(report[1], out.data(), out.size());
        (void)ignored;
        ::close(report[1]);
        char c;
        // Returns 0 once every write end of finish is closed, letting the child exit.
        while (::read(finish[0], &c, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(finish[0]);
    report_fd_ = report[0];
    finish_fd_ = finish[1];
    parent_fds().insert(report_fd_);
    parent_fds().insert(finish_fd_);
}

Child::~Child() { finish(); }

std::string Child::report() {
    if (report_fd_ < 0) return {};
    std::string out = testsupport::read_to_end(report_fd_);
    close_fd(report_fd_);
    return out;
}

void Child::finish() {
    // Draining the report first lets a child blocked writing a long text finish before waitpid
    // waits on it.
    if (report_fd_ >= 0) report();
    close_fd(finish_fd_);
    if (pid_ > 0) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void Child::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    close_fd(report_fd_);
    close_fd(finish_fd_);
}

Sleeper::Sleeper(const fs::path& program, const std::string& name, const std::optional<RunsAs>& as) {
    const std::string first = name.empty() ? program.string() : name;
    // The write end closes at the exec; until then the child is still a copy of this program.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        for (int fd : parent_fds()) ::close(fd);
        ::close(started[0]);
        char* const argv[] = {const_cast<char*>(first.c_str()), const_cast<char*>("600"), nullptr};
        if (!as || (::setgroups(as->groups.size(), as->groups.data()) == 0 && ::setresgid(as->gid, as->gid, as->gid) == 0 &&
                    ::setresuid(as->uid, as->uid, as->uid) == 0)) {
            ::execv(program.c_str(), argv);
        }
        const int err = errno;
        ssize_t ignored = ::write(started[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(started[1]);
    int err = 0;
    ssize_t n;
    // Reads 0 bytes when the exec succeeds, since the write end closes then; otherwise it reads
    // the errno the child sent.
    while ((n = ::read(started[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    if (pid_ < 0 || n != 0) {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("could not run " + program.string() + ": " + std::strerror(err));
    }
}

Sleeper::~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// The child exits at once and is reaped, so its pid names no live process unless the system reuses
// it.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace pidlocktest
