#pragma once
// Background threads that do not keep the process alive, counted so that a caller (the tests,
// a reset) can wait until none runs.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform {

class Workers {
public:
    // Runs `body` on a detached thread named `name` (its first 15 bytes). `body` must let no
    // exception out. Throws std::system_error when no thread can be started.
    void start(const char* name, std::function<void()> body);
    // Returns once no thread started here still runs.
    void wait();

private:
    void finished();
    std::mutex lock_;
    std::condition_variable done_;
    int running_ = 0;
};

}  // namespace platform
