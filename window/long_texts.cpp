// The transport of an answer's long texts: beside its JSON text, not inside it.
#include <cstddef>
#include <string>

#include "window/gtk_window.hpp"

namespace window::gtk {

namespace {

// Texts from this length on cross beside the answer's JSON text, as engine strings of their own
// made by a plain copy of their ASCII characters, with a small JSON text of the runs of other
// characters and where they go: a printout of megabytes is then neither escaped here, nor widened
// to two bytes a character on its way, nor scanned by the page's JSON.parse. A text with many such
// runs stays in the JSON text.
constexpr std::size_t LONG_TEXT = 64 * 1024;
constexpr std::size_t BYTES_PER_OTHER_RUN = 256;

}  // namespace

// Takes the long texts out of `value` into `call` (a null stays in their place), keeping only their
// ASCII bytes, and adds [path, parts] for each to `places`: the path goes from the top of the
// answer through keys and indices, and the parts are the lengths of the ASCII runs and, between
// them, the runs of other characters. Bytes from 0x80 on never belong to an ASCII character, so
// each other run holds whole multi-byte sequences and goes through the JSON writer as it would
// inside the whole text.
void take_long_texts(Json& value, Json& path, Json& places, PageCall& call) {
    if (value.is_string()) {
        std::string& text = value.get_ref<std::string&>();
        if (text.size() < LONG_TEXT) return;
        Json parts = Json::array();
        std::size_t others = 0;
        for (std::size_t at = 0;;) {
            std::size_t end = at;
            while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
            parts.push_back(end - at);
            if (end == text.size()) break;
            at = end;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
            parts.push_back(text.substr(at, end - at));
            if (++others > text.size() / BYTES_PER_OTHER_RUN) return;
            at = end;
        }
        // Keeps the ASCII runs only, in place.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (static_cast<unsigned char>(text[i]) < 0x80) text[kept++] = text[i];
        }
        text.resize(kept);
        places.push_back(Json::array({path, std::move(parts)}));
        call.long_texts.push_back(std::move(text));
        value = nullptr;
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            path.push_back(it.key());
            take_long_texts(it.value(), path, places, call);
            path.erase(path.size() - 1);
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            path.push_back(i);
            take_long_texts(value[i], path, places, call);
            path.erase(path.size() - 1);
        }
    }
}

}  // namespace window::gtk
