// The fixed content blocks of the DepEd form as a template places them, the free blocks, and
// the LRN boxes.
#include <cstring>

#include "common/text.hpp"
#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::detail {

namespace {

using common::member;
using printdocs::detail::BadValue;
using printdocs::detail::blank;

// A filled gap: the escaped, stripped value, or a no-break space.
std::string filled(const Json& v) { return blank(v, "&nbsp;"); }

// Builds the school header from fixed captions and the school's region, division, district, name
// and school year. Each school value sits in its own span that carries a data-a anchor and
// data-fixed="1", and a blank value prints as a no-break space.
void depedHeader(std::string& o, const Json& school) {
    o += R"(<div class="dep-head"><span data-a="hdr:republic">Republic of the Philippines</span><br>)"
         R"(<span data-a="hdr:deped">Department of Education</span><br><span data-a="hdr:region" data-fixed="1">)";
    o += filled(member(school, "region"));
    o += R"(</span><br><span data-a="hdr:division" data-fixed="1">)";
    o += filled(member(school, "division"));
    o += R"(</span><br><span data-a="hdr:district" data-fixed="1">District of )";
    o += filled(member(school, "district"));
    o += R"(</span><br><br><span class="sch" data-a="hdr:school" data-fixed="1">)";
    o += filled(member(school, "school"));
    o += "</span>";
    // The address line is appended as addr_line returns it, outside any anchored span.
    o += printdocs::detail::addr_line(school);
    o += R"(<br><span data-a="hdr:sy" data-fixed="1">S.Y. )";
    o += filled(member(school, "schoolYear"));
    o += "</span></div>";
}

void coverMeta(std::string& o, const Json& pupil) {
    o += R"(<div class="cover-fields"><span data-a="cov:sexCap">Sex:</span> <span class="fill">)";
    o += filled(member(pupil, "sex"));
    o += R"(</span><br><span data-a="cov:bdayCap">Birthday:</span> <span class="fill">)";
    o += printdocs::detail::long_date(member(pupil, "birthdate"));
    o += R"(</span><br><span data-a="cov:lrnCap">LRN:</span> )";
    // Twelve boxes are printed even when the pupil has no LRN, so the cover keeps its shape.
    o += lrn_boxes(pupil);
    o += "</div>";
}

// Two signature columns, the principal's and then the teacher's. Each holds the anchored, fixed
// name above a role caption.
void coverSign(std::string& o, const Json& school) {
    o += R"(<div class="sign-row"><div class="sign"><span class="who" data-a="cov:principal" data-fixed="1">)";
    o += filled(member(school, "principal"));
    o += R"(</span><span class="role" data-a="cov:principalRole">Principal</span></div><div class="sign">)"
         R"(<span class="who" data-a="cov:teacher" data-fixed="1">)";
    o += filled(member(school, "teacher"));
    o += R"(</span><span class="role" data-a="cov:teacherRole">Teacher</span></div></div>)";
}

// The profile's fill spans are marked with data-bind names such as "name" and "birthdate". The
// scratch value handed to text_names stays alive until full_name has used the result.
void profileIdentity(std::string& o, const Json& pupil) {
    Json scratch;
    o += R"(<div class="prof">Child&#39;s Name: <span class="fill" data-bind="name">)";
    o += printdocs::detail::full_name(text_names(pupil, scratch));
    o += R"(</span><br>Sex: <span class="fill short" data-bind="sex">)";
    o += filled(member(pupil, "sex"));
    o += R"(</span>&nbsp;&nbsp;Date of Birth: <span class="fill short" data-bind="birthdate">)";
    o += printdocs::detail::long_date(member(pupil, "birthdate"));
    o += R"(</span><br>Address: <span class="fill" data-bind="address">)";
    o += filled(member(pupil, "address"));
    o += "</span></div>";
}

// The handedness value is lowered and compared with "right", "left" and the empty text, so "Right"
// ticks the first box. A value whose text is empty ticks "Not yet established", and any other text
// ticks none.
void handedness(std::string& o, const Json& pupil) {
    // Any kind of value is compared by its text, so a stray number ticks nothing.
    const std::string hand = common::lower(text_of(member(pupil, "handedness")));
    // Appends one box with its data-hand value, holding a check mark only when the lowered text
    // equals that value.
    auto box = [&](std::string_view v) {
        o += R"(<span class="bx" data-hand=")";
        o += v;
        o += R"(">)";
        o += hand == v ? "&#10003;" : "&nbsp;";
        o += "</span>";
    };
    o += R"(<div class="hand"><b>Child&#39;s Handedness</b> (Check Appropriate Box)<br><span class="opt">)";
    box("right");
    o += R"(Right</span><span class="opt">)";
    box("left");
    o += R"(Left</span><span class="opt">)";
    box("");
    o += "Not yet established</span></div>";
}

// Each parent is read through record_or_empty, labelled "father" or "mother", before any markup is
// written.
void parents(std::string& o, const Json& pupil) {
    const Json& father = record_or_empty(member(pupil, "father"), "father");
    const Json& mother = record_or_empty(member(pupil, "mother"), "mother");
    struct Line {
        const char* head;
        const Json* parent;
        const char* key;
    };
    // Each head closes the previous line's fill span before opening its own, except the first,
    // which opens the div. The six heads therefore join into one run of lines, and the final
    // append closes the last span and the div.
    const Line lines[] = {
        {R"(<div class="prof">Father&#39;s Name: <span class="fill" data-bind="father.name">)", &father, "name"},
        {R"(</span><br>Occupation: <span class="fill" data-bind="father.occupation">)", &father, "occupation"},
        {R"(</span><br>Educational Attainment: <span class="fill" data-bind="father.education">)", &father, "education"},
        {R"(</span><br>Mother&#39;s Name: <span class="fill" data-bind="mother.name">)", &mother, "name"},
        {R"(</span><br>Occupation: <span class="fill" data-bind="mother.occupation">)", &mother, "occupation"},
        {R"(</span><br>Educational Attainment: <span class="fill" data-bind="mother.education">)", &mother, "education"},
    };
    for (const auto& line : lines) {
        o += line.head;
        o += filled(member(*line.parent, line.key));
    }
    o += "</span></div>";
}

// Fetches a context part through ctx_part and requires a record. Any other kind throws BadValue,
// naming the given field and the kind, so the message reads "is <kind>, not a record".
const Json& object_part(const Json* part, const char* what, const char* field) {
    const Json& v = ctx_part(part, what);
    if (!v.is_object()) throw BadValue(field, "is " + printdocs::detail::kind_name(v) + ", not a record");
    return v;
}

}  // namespace

// Keeps up to twelve digit code points of the LRN's text, each as its own UTF-8 slice, and skips
// every other character. For "123-456-789-012" all twelve digits fill the boxes; for "123" three
// boxes are filled and nine hold a no-break space.
std::string lrn_boxes(const Json& pupil) {
    const std::string text = text_of(member(pupil, "lrn"));
    std::vector<std::string_view> digits;
    // The loop has no increment of its own, because next_code_point moves i past the code point it
    // reads.
    for (std::size_t i = 0; i < text.size() && digits.size() < 12;) {
        std::size_t start = i;
        if (common::is_digit(common::next_code_point(text, i))) digits.push_back(std::string_view(text).substr(start, i - start));
    }
    std::string o = R"(<span class="lrn-boxes">)";
    for (std::size_t k = 0; k < 12; ++k) {
        o += "<b>";
        if (k < digits.size()) printdocs::detail::append_escaped(o, digits[k]);
        else o += "&nbsp;";
        o += "</b>";
        // The dash follows the sixth box, splitting the twelve into two groups of six.
        if (k == 5) o += R"(<span class="lrn-dash">-</span>)";
    }
    o += "</span>";
    return o;
}

// The school and pupil must be records, and all five parts are fetched before the type is looked
// at. A bad school or pupil therefore throws for every block type, even a fixed caption such as
// coverTitle. An unknown type yields an empty string.
std::string content(std::string_view btype, const RenderContext& ctx) {
    const Json& school = object_part(ctx.school, "school", "school header");
    const Json& pupil = object_part(ctx.pupil, "pupil", "pupil record");
    const Json& periods = ctx_part(ctx.periods, "periods");
    const Json& domains = ctx_part(ctx.domains, "domains");
    const Json& summaries = ctx_part(ctx.summaries, "summaries");

    std::string o;
    if (btype == "depedHeader") {
        depedHeader(o, school);
    } else if (btype == "coverTitle") {
        o = R"(<div class="cover-title" data-a="cov:title">KINDERGARTEN</div>)";
    } else if (btype == "coverSub") {
        o = R"(<div class="cover-sub"><span data-a="cov:sub1">Philippine Early</span><br><span data-a="cov:sub2">)"
            R"(Childhood Development</span><br><span data-a="cov:sub3">(VUV) Checklist</span></div>)";
    } else if (btype == "coverName") {
        Json scratch;
        o = R"(<div class="cover-fields"><span data-a="cov:nameCap">Name:</span> <span class="fill">)";
        o += printdocs::detail::full_name(text_names(pupil, scratch));
        o += "</span></div>";
    } else if (btype == "coverMeta") {
        coverMeta(o, pupil);
    } else if (btype == "coverSign") {
        coverSign(o, school);
    } else if (btype == "profileIdentity") {
        profileIdentity(o, pupil);
    } else if (btype == "handedness") {
        handedness(o, pupil);
    } else if (btype == "parents") {
        parents(o, pupil);
    } else if (btype == "summaryTable") {
        o = summary_table(summaries, periods, domains);
    } else if (btype == "interpTable") {
        // The sums are computed again for each block that needs them; interpTable and caveats do
        // not share them.
        o = printdocs::detail::interp_table(sums(summaries, periods));
    } else if (btype == "legendTable") {
        o = legend_table();
    } else if (btype == "caveats") {
        o = printdocs::detail::caveats(sums(summaries, periods));
    } else if (btype == "footer") {
        // The footer is the only block that uses the page label and the draft flag.
        o = printdocs::detail::foot(school, ctx.pageLabel, ctx.draft);
    }
    return o;
}

// Renders a free block: an image picked from the layout's assets, or text. A block whose type is
// missing or null throws ValueError, and any other type yields nothing.
std::string free(const Json& b, const Json& layout) {
    const Json& type = member(b, "type");
    if (type.is_null()) throw common::ValueError("A block of the layout has no type.");
    if (type == "image") {
        // Only a name can pick an asset; anything else in src shows no picture.
        const Json& src = member(b, "src");
        if (!src.is_string() && !common::is_blank(src)) return {};
        const Json& assets = member(layout, "assets");
        // The layout's assets must be a record, and the named asset must exist and not be blank;
        // otherwise no picture is shown.
        if (!assets.is_object()) return {};
        auto it = assets.find(src.is_string() ? src.get_ref<const std::string&>() : std::string());
        if (it == assets.end() || common::is_blank(*it)) return {};
        // A picture's data URI is long and has nothing to escape: look for the five
        // characters once each instead of escaping it character by character.
        if (it->is_string()) {
            const std::string& uri = it->get_ref<const std::string&>();
            bool plain = true;
            for (char c : std::string_view("&<>\"'"))
                plain = plain && std::memchr(uri.data(), c, uri.size()) == nullptr;
            if (plain) return R"(<img src=")" + uri + R"(" alt="">)";
        }
        // A URI that holds one of the five characters, or an asset that is not a string, is
        // escaped in full by e.
        return R"(<img src=")" + printdocs::detail::e(*it) + R"(" alt="">)";
    }
    if (type == "text") {
        const Json& rich = member(b, "rich");
        // A blank rich value is sanitized as an empty string. When the cleaned rich text is empty,
        // the block falls back to the plain text, escaped, or to nothing if that is blank too.
        std::string cleaned = sanitize_rich(common::is_blank(rich) ? Json("") : rich);
        // Closed where it is printed, so that its markup stays inside the block.
        if (!cleaned.empty()) return close_rich(cleaned);
        const Json& text = member(b, "text");
        return common::is_blank(text) ? std::string() : printdocs::detail::e(text);
    }
    return {};
}

}  // namespace sheetlayout::detail
