#pragma once
// A test body in a child process: for what needs its own rights, mounts or limits, and for a
// call that might never return.
#include <cerrno>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

namespace docstoretest {

// Runs `body` in a child and answers its exit code: 98 when it threw, -1 when a signal ended
// it. A child still running after `limit_seconds` is ended by SIGALRM, so a call that waits
// forever fails the test instead of stopping the suite.
inline int in_child(const std::function<int()>& body, unsigned limit_seconds = 120) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        ::alarm(limit_seconds);
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace docstoretest
