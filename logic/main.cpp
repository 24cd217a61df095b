// The program: loads the shell (log, page file) and runs the application in its window.
#include <iostream>

#include "logic/logic.hpp"
#include "window/window.hpp"

int main(int argc, char** argv) {
    logic::close_on_signals();
    try {
        logic::load_shell();
    } catch (const std::exception& e) {
        // Without its page the program cannot start.
        std::cerr << "Kalvoro VUV Checklist cannot start: " << e.what() << std::endl;
        return 1;
    }
    try {
        logic::run_app(window::gtk_gui(), std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "Kalvoro VUV Checklist stopped: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
