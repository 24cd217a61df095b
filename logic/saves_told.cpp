// Saves asked for by a page that stopped while they ran: the reply goes to a page that is gone, so
// the user learns from a box whether the file was saved, and where, or why not.
#include "common/log.hpp"
#include "logic/detail.hpp"
#include "window/window.hpp"

namespace logic {

namespace {

const common::Logger LOG("ecd");

}  // namespace

void detail::tell_not_saved(window::Window* w, const std::string& sentence) {
    try {
        if (w) w->tell("File Not Saved", sentence);
    } catch (const std::exception& e) {
        LOG.exception("the refused save could not be told", e);
    }
}

void detail::tell_saved(window::Window* w, const std::string& what, const std::string& path) {
    // The box that tells of the stop says changes could not be kept: it says where this file went.
    try {
        if (w) w->tell_with_stop(what + " was saved to \"" + path + "\".");
    } catch (const std::exception& e) {
        LOG.exception("where the saved file went could not be told", e);
    }
}

}  // namespace logic
