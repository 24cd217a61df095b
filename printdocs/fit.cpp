// Estimated size of printed text, so that sheets can be packed to print on one page each.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "printdocs/detail.hpp"

namespace printdocs::detail {

namespace {

// Advance widths of DejaVu Sans and DejaVu Sans Bold for U+0020 to U+007E, in thousandths of an
// em, rounded up. It is the widest of the faces the stylesheet's list may end on ('Segoe UI',
// then system-ui, then sans-serif: DejaVu Sans on Debian, narrower faces elsewhere).
constexpr unsigned short REGULAR[95] = {
    318, 401, 460, 838, 637, 951, 780, 275, 391, 391, 500, 838, 318, 361, 318, 337,
    637, 637, 637, 637, 637, 637, 637, 637, 637, 637, 337, 337, 838, 838, 838, 531,
    1000, 712, 686, 699, 770, 632, 576, 775, 752, 295, 295, 656, 558, 863, 748, 788,
    603, 788, 695, 635, 594, 732, 685, 989, 686, 611, 686, 391, 337, 391, 838, 500,
    500, 613, 635, 550, 635, 616, 345, 635, 634, 278, 278, 580, 278, 975, 634, 612,
    635, 635, 394, 521, 393, 634, 592, 818, 592, 592, 525, 637, 337, 637, 838};
constexpr unsigned short BOLD[95] = {
    349, 457, 521, 838, 696, 1002, 873, 307, 457, 457, 523, 838, 380, 415, 380, 366,
    696, 696, 696, 696, 696, 696, 696, 696, 696, 696, 400, 400, 838, 838, 838, 581,
    1000, 774, 763, 734, 831, 684, 684, 821, 837, 373, 373, 775, 638, 996, 837, 851,
    733, 851, 770, 676, 705, 812, 774, 1103, 771, 725, 726, 457, 366, 457, 838, 500,
    500, 675, 716, 593, 716, 679, 405, 716, 712, 343, 343, 665, 343, 1042, 712, 687,
    716, 716, 494, 596, 478, 712, 652, 924, 645, 652, 582, 712, 366, 712, 838};

// Any other character counts as one em (bold: 1.1), at least as wide as Latin, Greek or
// Cyrillic letters and as the full-width ideographs; combining marks take no room.
double em_of(char32_t c, bool bold) {
    if (c >= 0x20 && c < 0x7F) return (bold ? BOLD : REGULAR)[c - 0x20] / 1000.0;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0.0;
    if (c == 0xA0) return (bold ? BOLD : REGULAR)[0] / 1000.0;
    if ((c >= 0x300 && c < 0x370) || (c >= 0x1AB0 && c < 0x1B00) || (c >= 0x1DC0 && c < 0x1E00) ||
        (c >= 0x20D0 && c < 0x2100) || (c >= 0xFE20 && c < 0xFE30) || (c >= 0x200B && c < 0x2010))
        return 0.0;
    return bold ? 1.1 : 1.0;
}

// A character reference ("&amp;", "&#9650;") at `pos`, which stands for one character: its
// width in em, with `pos` moved past it; nothing when the text there is no reference.
std::optional<double> reference_em(std::string_view text, std::size_t& pos, bool bold) {
    std::size_t end = pos + 1;
    while (end < text.size() && end - pos <= 10 &&
           (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '#'))
        ++end;
    if (end >= text.size() || text[end] != ';' || end == pos + 1) return std::nullopt;
    const std::string_view name = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    char32_t c = 0;
    if (name == "amp") c = U'&';
    else if (name == "lt") c = U'<';
    else if (name == "gt") c = U'>';
    else if (name == "quot") c = U'"';
    else if (name == "#x27" || name == "#39") c = U'\'';
    else if (name == "nbsp") c = 0xA0;
    return c ? em_of(c, bold) : (bold ? 1.1 : 1.0);
}

// HTML collapses these into one space, where a line may break.
bool collapsible(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f'; }

// The part of a box's width that text is taken to fill: rounding in the browser's layout and
// kerning of other faces never cost more than this.
constexpr double USABLE = 0.97;

}  // namespace

double text_width_mm(std::string_view text, double size_pt, bool bold, double spacing_em) {
    double em = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '&')
            if (auto ref = reference_em(text, pos, bold)) {
                em += *ref + spacing_em;
                continue;
            }
        char32_t c = common::next_code_point(text, pos);
        em += em_of(c, bold) + spacing_em;
    }
    return em * size_pt * MM_PER_PT;
}

int text_lines(std::string_view text, double size_pt, double width_mm, bool bold, double spacing_em, double indent_mm) {
    const double limit = std::max(width_mm * USABLE, 0.5);
    const double space = (em_of(U' ', bold) + spacing_em) * size_pt * MM_PER_PT;
    int lines = 1;
    double used = indent_mm;
    bool word_on_line = false;
    auto place = [&](double word) {
        if (word_on_line || used > 0) {
            const double need = (word_on_line ? space : 0.0) + word;
            if (used + need <= limit) {
                used += need;
                word_on_line = true;
                return;
            }
            ++lines;
        }
        // A word wider than a whole line: a browser lets it stick out, the estimate cuts it.
        const double whole = std::max(1.0, std::ceil(word / limit));
        lines += static_cast<int>(whole) - 1;
        used = word - (whole - 1) * limit;
        word_on_line = true;
    };
    double word = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '&')
            if (auto ref = reference_em(text, pos, bold)) {
                word += (*ref + spacing_em) * size_pt * MM_PER_PT;
                in_word = true;
                continue;
            }
        char32_t c = common::next_code_point(text, pos);
        if (collapsible(c)) {
            if (in_word) place(word);
            word = 0;
            in_word = false;
            continue;
        }
        word += (em_of(c, bold) + spacing_em) * size_pt * MM_PER_PT;
        in_word = true;
    }
    if (in_word) place(word);
    return lines;
}

}  // namespace printdocs::detail
