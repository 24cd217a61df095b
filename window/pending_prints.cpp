// The prints on their way, for the exit: counted while they live, their private folders removed
// when the exit cannot wait for them any longer.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "window/gtk_window.hpp"

namespace fs = std::filesystem;

namespace window::gtk {

void PendingPrints::add() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void PendingPrints::remove() {
    {
        std::lock_guard lock(mutex_);
        --count_;
    }
    cv_.notify_all();
}

void PendingPrints::add_folder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folders_.insert(folder);
}

void PendingPrints::remove_folder(const std::string& folder) {
    std::lock_guard lock(mutex_);
    folders_.erase(folder);
}

bool PendingPrints::any() const {
    std::lock_guard lock(mutex_);
    return count_ > 0;
}

void PendingPrints::lose() {
    std::lock_guard lock(mutex_);
    ++lost_;
}

PrintsWaited PendingPrints::wait(std::chrono::milliseconds bound) {
    unsigned lost_before = 0;
    {
        std::lock_guard lock(mutex_);
        lost_before = lost_;
    }
    if (g_main_context_is_owner(g_main_context_default())) {
        // On the GUI thread, which does the printing: the loop runs while it waits.
        bool late = false;
        const guint timer = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, bound.count())),
                                          [](gpointer flag) -> gboolean {
                                              *static_cast<bool*>(flag) = true;
                                              return G_SOURCE_REMOVE;
                                          },
                                          &late);
        while (any() && !late) g_main_context_iteration(nullptr, TRUE);
        if (!late) g_source_remove(timer);
        bound = std::chrono::milliseconds(0);
    }
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, bound, [&] { return count_ == 0; })) {
        return lost_ == lost_before ? PrintsWaited::HANDED_OVER : PrintsWaited::LOST_WITH_PAGE;
    }
    // Ending without them: at least nothing of theirs stays behind.
    for (const std::string& folder : folders_) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    folders_.clear();
    return PrintsWaited::NOT_HANDED_OVER;
}

}  // namespace window::gtk
