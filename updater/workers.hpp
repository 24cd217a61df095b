#pragma once
// Background threads that do not keep the process alive, counted so that a caller (the tests, a reset) can wait until
// none runs.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

namespace updater {

class Workers {
public:
    // Runs `body` on a detached thread named `name` (its first 15 bytes). `body` must let no exception out. Throws
    // std::system_error when no thread can be started.
    void start(const char* name, std::function<void()> body) {
        {
            std::lock_guard guard(lock_);
            ++running_;
        }
        try {
            std::thread([this, name, body = std::move(body)] {
                ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
                body();
                finished();
            }).detach();
        } catch (...) {
            finished();
            throw;
        }
    }

    // Returns once no thread started here still runs.
    void wait() {
        std::unique_lock guard(lock_);
        done_.wait(guard, [this] { return running_ == 0; });
    }

private:
    // Told under the lock: a waiter that returns may end this object.
    void finished() {
        std::lock_guard guard(lock_);
        --running_;
        done_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable done_;
    int running_ = 0;
};

}  // namespace updater
