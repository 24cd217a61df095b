// The booklet's cover sheet: DepEd header, title, the pupil's identity with the LRN in
// boxes, the note on the checklist, the signatures and the footer.
#include <string>

#include "common/text.hpp"
#include "printdocs/detail.hpp"
#include "printdocs/printdocs.hpp"

namespace printdocs::detail {

using common::Json;
using common::member;

namespace {

// The LRN's digits (any script's decimal or digit characters), at most 12, as code points.
std::vector<std::string> lrn_digits(const Json& lrn) {
    // Each entry is one digit's bytes, so a digit encoded in several UTF-8 bytes still fills a
    // single box.
    std::vector<std::string> digits;
    // A blank LRN yields no digits, and every one of the twelve boxes below then prints a space.
    if (common::is_blank(lrn)) return digits;
    std::string text = common::text_form(lrn);
    std::size_t pos = 0;
    // Anything that is not a digit, such as a dash or a space, is skipped. Reading stops once 12
    // digits are kept, so "1234-5678-9012-34" keeps the first twelve digits and drops "34".
    while (pos < text.size() && digits.size() < 12) {
        std::size_t begin = pos;
        // next_code_point moves pos past the whole character, and the substring from begin to pos
        // keeps exactly that character.
        char32_t c = common::next_code_point(text, pos);
        if (common::is_digit(c)) digits.push_back(text.substr(begin, pos - begin));
    }
    return digits;
}

}  // namespace

// Both records are checked before any HTML is appended. The sheet is then written top to bottom in
// one pass into out.
void append_cover(std::string& out, const Json& school, const Json& pupil, bool is_draft) {
    require_object(school, "school");
    require_object(pupil, "pupil");
    // A blank school field prints as a non-breaking space, so its line keeps its place on the
    // sheet.
    auto fill = [&](const char* key) { return blank(member(school, key), "&nbsp;"); };

    out += "\n<div class=\"sheet\">\n  ";
    out += draft_mark(is_draft);
    out += "\n  <div class=\"dep-head\">"
           "\n    <span data-a=\"hdr:republic\">Republic of the Philippines</span><br>"
           "\n    <span data-a=\"hdr:deped\">Department of Education</span><br>"
           "\n    <span data-a=\"hdr:region\" data-fixed=\"1\">";
    out += fill("region");
    out += "</span><br>\n    <span data-a=\"hdr:division\" data-fixed=\"1\">";
    out += fill("division");
    out += "</span><br>\n    <span data-a=\"hdr:district\" data-fixed=\"1\">District of ";
    out += fill("district");
    out += "</span><br><br>\n    <span class=\"sch\" data-a=\"hdr:school\" data-fixed=\"1\">";
    out += fill("school");
    out += "</span>\n    ";
    out += addr_line(school);
    out += "<br>\n    <span data-a=\"hdr:sy\" data-fixed=\"1\">S.Y. ";
    out += fill("schoolYear");
    out += "</span>\n  </div>\n"
           "\n  <div class=\"cover-title\" data-a=\"cov:title\">KINDERGARTEN</div>"
           "\n  <div class=\"cover-sub\"><span data-a=\"cov:sub1\">Philippine Early</span><br>"
           "<span data-a=\"cov:sub2\">Childhood Development</span><br>"
           "<span data-a=\"cov:sub3\">(VUV) Checklist</span></div>\n"
           "\n  <div class=\"cover-fields\">"
           "\n    <span data-a=\"cov:nameCap\">Name:</span> <span class=\"fill\">";
    out += full_name(pupil);
    out += "</span><br>\n    <span data-a=\"cov:sexCap\">Sex:</span> <span class=\"fill\">";
    out += blank(member(pupil, "sex"), "&nbsp;");
    out += "</span><br>\n    <span data-a=\"cov:bdayCap\">Birthday:</span> <span class=\"fill\">";
    out += long_date(member(pupil, "birthdate"));
    out += "</span><br>\n    <span data-a=\"cov:lrnCap\">LRN:</span> <span class=\"lrn-boxes\">";
    std::vector<std::string> digits = lrn_digits(member(pupil, "lrn"));
    // Exactly twelve boxes are always written, whatever the LRN's length. With seven digits, boxes
    // 0 to 6 hold digits and boxes 7 to 11 hold spaces.
    for (std::size_t k = 0; k < 12; ++k) {
        out += "<b>";
        if (k < digits.size())
            append_escaped(out, digits[k]);
        else
            out += "&nbsp;";
        out += "</b>";
        // The dash follows the sixth box, so the boxes print as two groups of six.
        if (k == 5) out += "<span class=\"lrn-dash\">-</span>";
    }
    out += "</span>\n  </div>\n"
           "\n  <div class=\"cover-note\">"
           "\n    The Philippine VUV Checklist is an essential screening tool in diagnosing needs and"
           "\n    determining developmental status of individual children which in turn is critical to"
           "\n    effective planning and implementation of the kindergarten curriculum."
           "\n  </div>\n"
           "\n  <div class=\"sign-row\">"
           "\n    <div class=\"sign\"><span class=\"who\" data-a=\"cov:principal\" data-fixed=\"1\">";
    out += fill("principal");
    out += "</span><span class=\"role\" data-a=\"cov:principalRole\">Principal</span></div>"
           "\n    <div class=\"sign\"><span class=\"who\" data-a=\"cov:teacher\" data-fixed=\"1\">";
    out += fill("teacher");
    out += "</span><span class=\"role\" data-a=\"cov:teacherRole\">Teacher</span></div>"
           "\n  </div>\n  ";
    // The footer takes the same draft flag as the mark at the top of the sheet.
    out += foot(school, "Cover", is_draft);
    out += "\n</div>";
}

std::string cover(const Json& school, const Json& pupil, bool is_draft) {
    std::string out;
    // This is only a capacity hint: a longer sheet simply grows the string.
    out.reserve(4096);
    append_cover(out, school, pupil, is_draft);
    return out;
}

}  // namespace printdocs::detail
