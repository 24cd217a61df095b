/*
 * Counts detached threads so that wait can block until none runs: start raises the count before
 * the thread exists, and each thread, or a failed start, lowers it and wakes waiters.
 */
#include "platform/workers.hpp"

#include <string>
#include <thread>

#include <pthread.h>

namespace platform {

void Workers::finished() {
    {
        std::lock_guard guard(lock_);
        --running_;
    }
    done_.notify_all();
}

void Workers::start(const char* name, std::function<void()> body) {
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
        // No thread was made, so its count is taken back before the error goes on.
        finished();
        throw;
    }
}

void Workers::wait() {
    std::unique_lock guard(lock_);
    done_.wait(guard, [this] { return running_ == 0; });
}

}  // namespace platform
