// Build tool of the packaged program: turns the plain page file into the shipped "ui2.enc", a
// Fernet token of the page key. Usage: kalvoro-page-token INPUT.html OUTPUT.enc
#include <iostream>

#include "docstore/detail.hpp"
#include "kalvoro_settings.h"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: kalvoro-page-token INPUT.html OUTPUT.enc\n";
        return 2;
    }
    try {
        std::string html = platform::read_file(argv[1], 64u * 1024u * 1024u);
        auto key = docstore::detail::fernet_key(KALVORO_PAGE_KEY);
        platform::atomic_write(argv[2], docstore::detail::fernet_encrypt(key, html), false);
    } catch (const std::exception& e) {
        std::cerr << "kalvoro-page-token: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
