/*
 * Encodes bytes as Base64 by appending to an existing string. base64_append sizes the output once,
 * fills it from whole three-byte groups, then pads a tail of one or two bytes with "="; base64
 * wraps it to return a fresh string.
 */
#include "common/base64.hpp"

#include <cstdint>

namespace common {

void base64_append(std::string& out, std::string_view data, bool url_safe) {
    const char* alphabet = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                    : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    // Each started group of three input bytes yields four characters, so 4 bytes take (4 + 2) / 3
    // * 4 = 8 characters; empty input adds nothing.
    out.resize(start + (data.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    char* o = out.data() + start;
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form one 24-bit value, which is read out as four 6-bit alphabet indexes.
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=".
    if (n - i == 1) {
        std::uint32_t v = std::uint32_t{p[i]} << 16;
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (n - i == 2) {
        std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        *o++ = alphabet[v >> 18];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = '=';
    }
}

std::string base64(std::string_view data, bool url_safe) {
    std::string out;
    base64_append(out, data, url_safe);
    return out;
}

}  // namespace common
