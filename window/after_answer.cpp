// What a page call's answer brings about once it reached the page, or where it did not.
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "window/window.hpp"

namespace window {

namespace {

const common::Logger LOG("window");

// The pairs the page call running on this thread attaches to; none outside a page call.
thread_local AfterAnswer* t_collecting = nullptr;

}  // namespace

bool after_answer(std::function<void()> delivered, std::function<void()> undelivered) {
    if (!t_collecting) return false;
    t_collecting->pairs_.emplace_back(std::move(delivered), std::move(undelivered));
    return true;
}

void AfterAnswer::run(bool delivered) {
    auto pairs = std::move(pairs_);
    pairs_.clear();
    for (auto& [on_delivered, on_undelivered] : pairs) {
        std::function<void()>& action = delivered ? on_delivered : on_undelivered;
        if (!action) continue;
        try {
            action();
        } catch (const std::exception& e) {
            LOG.exception("what follows a page call's answer failed", e);
        } catch (...) {
            LOG.error("what follows a page call's answer failed");
        }
    }
}

void AfterAnswer::run_apart(bool delivered) {
    if (pairs_.empty()) return;
    try {
        std::thread([after = std::move(*this), delivered]() mutable { after.run(delivered); }).detach();
    } catch (const std::system_error& e) {
        LOG.exception("what follows a page call's answer could not be started", e);
    }
    pairs_.clear();
}

AfterAnswer::Collecting::Collecting(AfterAnswer& into) : outer_(std::exchange(t_collecting, &into)) {}

AfterAnswer::Collecting::~Collecting() { t_collecting = outer_; }

}  // namespace window
