#pragma once
// Child processes for the lock tests.
#include <filesystem>
#include <functional>
#include <string>

#include <sys/types.h>

#include "tests/support/support.hpp"

namespace pidlocktest {

// A child process running `body`, whose text comes back through a pipe. The child stays until
// `finish()` (or the destructor) lets it end, so its lock stays live meanwhile.
class Child {
public:
    explicit Child(const std::function<std::string()>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // What the child reported (waits for it).
    std::string report();
    // Lets the child end and reaps it.
    void finish();
    // Kills the child at once and reaps it.
    void kill();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int report_fd_ = -1;
    int finish_fd_ = -1;
};

// A `sleep` run from `program` (the system's, or a copy of it under another name) with `name` as
// its first argument (by default the program's path), bounded by its own time, killed and reaped
// with the object. The constructor returns once the program runs.
class Sleeper {
public:
    explicit Sleeper(const std::filesystem::path& program = "/usr/bin/sleep", const std::string& name = "");
    ~Sleeper();
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The id of a process that has ended and been reaped.
pid_t dead_pid();

}  // namespace pidlocktest
