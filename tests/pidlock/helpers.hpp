#pragma once
// Child processes for the lock tests.
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <vector>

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

// Who a process runs as: its ids and groups, set before the exec as a login gives them.
struct RunsAs {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// A `sleep` run from `program` (the system's, or a copy of it under another name) with `name` as
// its first argument (by default the program's path), as `as` where given, bounded by its own time,
// killed and reaped with the object. The constructor returns once the program runs.
class Sleeper {
public:
    explicit Sleeper(const std::filesystem::path& program = "/usr/bin/sleep", const std::string& name = "",
                     const std::optional<RunsAs>& as = std::nullopt);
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
