// Cleaning of template markup: rich text, style attributes and single CSS values.
#include <gtest/gtest.h>

#include <random>

#include "common/text.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/sheetlayout/richtext_reference.hpp"
#include "tests/support/support.hpp"

using common::Json;
using namespace sheetlayout;

namespace {

TEST(SanitizeRich, KeepsFormattingAndDropsEverythingElse) {
    const std::pair<const char*, const char*> cases[] = {
        // Styles: accepted properties only, no functions, no quotes outside font names.
        {R"~(<p style="color: red; background: url(x)">Hi</p>)~", R"~(<p style="color:red">Hi</p>)~"},
        {R"~(<span style='font-family: "Segoe UI", Arial'>t</span>)~",
         R"~(<span style="font-family:&#x27;Segoe UI&#x27;, Arial">t</span>)~"},
        {R"~(<span style="font-family: 'Arial'">t</span>)~", R"~(<span style="font-family:&#x27;Arial">t</span>)~"},
        {R"~(<span style="color: rgb(1,2,3)">t</span>)~", "<span>t</span>"},
        {R"~(<span style="color: 'red'">t</span>)~", "<span>t</span>"},
        {R"~(<span style=color:red>t</span>)~", "<span>t</span>"},
        {R"~(<span style="color: &#114;ed">t</span>)~", R"~(<span style="color:red">t</span>)~"},
        {R"~(<span STYLE = "  COLOR :  dark   red ;;nope;text-align:center">t</span>)~",
         R"~(<span style="color:dark red;text-align:center">t</span>)~"},
        // Tags: listed names only, lower case, no other attribute.
        {R"~(<B class="x" id="y">bold</B>)~", "<b>bold</b>"},
        {"a<br/>b<br />c", "a<br>b<br>c"},
        {R"~(</b style="color:red">)~", "</b>"},
        {"<b-x>t", "<b>t"},
        {R"~(<font color="red">t</font>)~", "t"},
        {R"~(<a href="javascript:alert(1)">t</a>)~", "t"},
        {R"~(<link href="x.css">t)~", "t"},
        {"</div>", "</div>"},
        {R"~(<p onclick="go()" style="color:red">t</p>)~", R"~(<p style="color:red">t</p>)~"},
        // Elements removed with their content.
        {"x<script>alert(1)</script>y", "xy"},
        {"x<STYLE>p{color:red}</STYLE>y", "xy"},
        {"x<script src=a>y", "xy"},
        {"x< script >a</ script >y<script>b</script>z", "xyz"},
        {"<svg onload=alert(1)><circle/></svg>ok", "ok"},
        {"<svg/onload=alert(1)>ok", "ok"},
        {R"~(<img src=x onerror="alert(1)">ok)~", "ok"},
        {"<iframe src=x></iframe><object>o</object><embed src=x>ok", "ok"},
        // Text and stray angle brackets.
        {"a < b", "a &lt; b"},
        {"x<b", "x&lt;b"},
        {"< b >t", "<b>t"},
        {"<<font>b>", "&lt;b>"},
        {"<scr<script>ipt>alert(1)", "alert(1)"},  // the joined tag is still dropped
        {"<!-- c -->text", "text"},
        {"<!-- c text", "&lt;!-- c text"},
        {"<!-->x", "&lt;!-->x"},
        {"&lt;&amp;&nbsp;", "&lt;&amp;&nbsp;"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_rich(in), out) << in;
    for (const Json& none : {Json(nullptr), Json(5), Json("   "), Json::object()}) EXPECT_EQ(sanitize_rich(none), "");
}

TEST(SanitizeRich, StyleKeepsEightDeclarationsOfEightyCharacters) {
    std::string decls;
    for (int i = 0; i < 10; ++i) decls += "color:c" + std::to_string(i) + ";";
    std::string out = sanitize_rich("<span style=\"" + decls + "\">t</span>");
    EXPECT_EQ(out, "<span style=\"color:c0;color:c1;color:c2;color:c3;color:c4;color:c5;color:c6;color:c7\">t</span>");
    out = sanitize_rich("<span style=\"font-size:" + std::string(100, '9') + "\">t</span>");
    EXPECT_EQ(out, "<span style=\"font-size:" + std::string(80, '9') + "\">t</span>");
}

TEST(SanitizeRich, CleansItsOwnResultToItself) {
    // Text left blank once the tags are gone cleaned to blank, which the next cleaning turned
    // into ""; a style value cut on a blank lost the blank the next time.
    const std::pair<std::string, std::string> cases[] = {
        {"<x> ", ""},
        {"<!-- c -->\u3000", ""},
        {"<font> </font>\t", ""},
        {std::string(19999, ' ') + R"~(<span style="color:red">x</span>)~", ""},
        {"<span style=\"font-size: " + std::string(79, '9') + " x\">t</span>",
         "<span style=\"font-size:" + std::string(79, '9') + "\">t</span>"},
        {" <b> </b> ", " <b> </b> "},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitize_rich(in), out) << in;
        EXPECT_EQ(sanitize_rich(out), out) << in;
    }
}

TEST(SanitizeRich, CutsAtTwentyThousandCharactersAndNeverHalfATag) {
    EXPECT_EQ(sanitize_rich(std::string(30000, 'a')), std::string(20000, 'a'));
    std::string in = std::string(19990, 'a') + R"~(<span style="color:red">x</span>)~";
    EXPECT_EQ(sanitize_rich(in), std::string(19990, 'a'));
    // Characters, not bytes.
    std::string wide;
    for (int i = 0; i < 20005; ++i) wide += "\xc3\xa9";
    EXPECT_EQ(sanitize_rich(wide), wide.substr(0, 40000));
}

TEST(SanitizeRich, StaysFastOnHostileText) {
    // Many openings without a closing tag or a ">".
    std::string in;
    for (int i = 0; i < 20000; ++i) in += "<script<!--<b";
    std::string out = sanitize_rich(in);
    EXPECT_EQ(out.find('<'), std::string::npos);
}

TEST(CssValue, FoldsRefusesAndCuts) {
    struct Case {
        Json value;
        std::optional<std::size_t> cap;
        const char* expected;
    } cases[] = {
        {" 12pt ", 40, "12pt"},
        {12, 40, "12"},
        {12.0, 40, "12.0"},
        {"1px \t solid\n red", 40, "1px solid red"},
        {"'Segoe UI', serif", 200, "'Segoe UI', serif"},
        {"red;x:y", 40, ""},
        {"URL", 40, ""},
        {"Expression", 40, ""},
        {"Hurlington", 200, ""},
        {"a{b}", 40, ""},
        {"calc(1px)", 40, ""},
        {"<b>", 40, ""},
        {"\\72 ed", 40, ""},
        {std::string(50, 'x'), 40, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {std::string(50, 'x'), std::nullopt, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::css_value(c.value, c.cap), c.expected) << c.value;
    EXPECT_EQ(detail::css_value(std::string(50, 'x'), 200).size(), 50u);
    // A cut that ends on a blank drops it, so a cleaned value cleans to itself.
    EXPECT_EQ(detail::css_value(std::string(39, 'x') + " \t y", 40), std::string(39, 'x'));
    // Invalid UTF-8 reads as U+FFFD.
    EXPECT_EQ(detail::css_value("red\xff", 40), "red\xef\xbf\xbd");
}

TEST(HtmlUnescape, DecodesAsTheReferenceDecoder) {
    Json inputs = Json::array({"&amp;", "&lt", "&notit;", "&notin;", "&notin", "&#128;", "&#x110000;", "&#0;",
                               "&#xD800;", "&#65", "&#x41;x", "&AMP", "&ampx", "&abcdefgh;", "&#99999999999999999999;",
                               "&#1;", "&#x0B;", "&;", "&", "&&amp;", "&nbsp;\xc3\xa9&eacute", "&\xc3\xa9t;",
                               "&#x7f;", "&#X26;", "&acE;", "&ThickSpace;", "&Eacuteb", "&#x;", "&#;", "&lt;&gt;&quot;",
                               "&" + std::string(40, 'a') + ";", "&amp&amp;", "&#x1F600;", "&#65533;&#xFFFE;"});
    std::string expected = testsupport::python(
        "import html,json,sys\n"
        "sys.stdout.write(json.dumps([html.unescape(s) for s in json.loads(sys.stdin.read())]))\n",
        inputs.dump());
    Json got = Json::array();
    for (const auto& s : inputs) got.push_back(detail::html_unescape(s.get<std::string>()));
    EXPECT_EQ(got, Json::parse(expected));
}

}  // namespace

namespace {

// The cleaning steps written out with the reference's own regular expressions, as an oracle.
std::string reference_sanitizer() {
    return testsupport::read_bytes(std::string(KALVORO_TEST_DATA) + "/sheetlayout/reference_sanitize.py") +
           "import json, sys\n"
           "sys.stdout.write(json.dumps([sanitize(s) for s in json.loads(sys.stdin.read())]))\n";
}

TEST(SanitizeRich, AgreesWithTheReferencePatternsOnRandomMarkup) {
    // Pieces that meet the patterns' edges: white space of several kinds between "<" and a
    // name, names in other cases (long s, Kelvin sign, dotted I), word boundaries, comments,
    // quotes and character references inside styles.
    const char* pieces[] = {"<", ">", "/", " ", "\t", "\n", "\xc2\xa0", "\xe3\x80\x80", "\x1c", "\xe1\xa0\x8e",
                            "script", "SCRIPT", "\xc5\xbf" "cript", "style", "StYlE", "svg", "link", "lin\xe2\x84\xaa",
                            "\xc4\xb0" "frame", "iframe", "object", "embed", "b", "B", "span", "p", "div", "font",
                            "_", "1", "\xc3\xa9", "-->", "<!--", "x", "=", "\"", "'", ";", ":",
                            " style=\"color: red; font-family: 'A B'\"", " style='font-family: \"Segoe UI\", x'",
                            " STYLE = \"color:&#114;ed;text-align:center\"", "&amp;", "&lt", "&#x3c;", "color:",
                            "url(x)", "\\", "{", "}"};
    std::mt19937 rng(7);
    Json inputs = Json::array();
    for (int n = 0; n < 3000; ++n) {
        std::string s;
        int len = 1 + static_cast<int>(rng() % 24);
        for (int k = 0; k < len; ++k) s += pieces[rng() % std::size(pieces)];
        inputs.push_back(s);
    }
    Json expected = Json::parse(testsupport::python(reference_sanitizer(), inputs.dump()));
    ASSERT_EQ(expected.size(), inputs.size());
    int differ = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string got = sanitize_rich(inputs[i]);
        if (got != expected[i] && ++differ <= 5) ADD_FAILURE() << inputs[i] << "\n got " << got << "\nwant " << expected[i];
        if (sanitize_rich(got) != got && ++differ <= 5) ADD_FAILURE() << inputs[i] << "\n cleans to itself? " << got;
    }
    EXPECT_EQ(differ, 0);
}

TEST(SanitizeRich, ReadsInvalidUtf8AsTheJsonWriterWritesIt) {
    // It passed invalid UTF-8 on, and failed on it inside a tag (the style pattern cannot read it).
    EXPECT_EQ(sanitize_rich("a\xff<b>"), "a\xef\xbf\xbd<b>");
    EXPECT_EQ(sanitize_rich("<span \xff style=\"color:red\xe2\x82\">t"),
              "<span style=\"color:red\xef\xbf\xbd\xef\xbf\xbd\">t");
    // Against the reference on the text as the writer writes it, each invalid byte as U+FFFD.
    const char* pieces[] = {"<", ">", "/", " ", "b", "span", "script", "x", "\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80",
                            "\xc0\xaf", "\xf4\x90\x80\x80", "\xc3\xa9", " style=\"color: red", "\"", "<!--", "-->"};
    std::mt19937 rng(11);
    Json inputs = Json::array();
    for (int n = 0; n < 1000; ++n) {
        std::string s;
        for (int k = 1 + static_cast<int>(rng() % 16); k > 0; --k) s += pieces[rng() % std::size(pieces)];
        inputs.push_back(s);
    }
    Json expected = Json::parse(testsupport::python(reference_sanitizer(), common::dump_json(inputs)));
    int differ = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string got;
        EXPECT_NO_THROW(got = sanitize_rich(inputs[i])) << common::dump_json(inputs[i]);
        if ((got != expected[i] || common::valid_utf8(got) != got) && ++differ <= 5)
            ADD_FAILURE() << common::dump_json(inputs[i]) << "\n got " << common::dump_json(got) << "\nwant " << expected[i];
    }
    EXPECT_EQ(differ, 0);
}

TEST(SanitizeRich, NeverFailsAndStaysLinearOnLongRuns) {
    // Long white space after "<" once made the tag pattern backtrack until the regex engine
    // gave up; a text full of tags, or a style full of references, was searched from the
    // start at every one.
    const std::string spaces(200000, ' ');
    EXPECT_EQ(sanitize_rich("<" + spaces + "!>"), "&lt;" + spaces.substr(0, 19996));
    EXPECT_EQ(sanitize_rich("a<" + spaces + "/" + spaces + "b>"), "a</b>");
    std::string many;
    for (int i = 0; i < 300000; ++i) many += "<i>";
    EXPECT_EQ(sanitize_rich(many), many.substr(0, 19998));
    std::string scripts;
    for (int i = 0; i < 100000; ++i) scripts += "<script>x</script>y";
    EXPECT_EQ(sanitize_rich(scripts), std::string(20000, 'y'));
    std::string refs;
    for (int i = 0; i < 200000; ++i) refs += "&abcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(detail::html_unescape(refs), refs);
    EXPECT_EQ(sanitize_rich("<b style=\"color:" + refs + "(x)\">t</b>"), "<b>t</b>");
}

TEST(SanitizeRich, AgreesWithTheOneScanPerElementCleanerOnTagHeavyText) {
    // The cleaner visits only the tags of dropped elements, finds again the ones a removal
    // makes by joining the text around it, and stops at the length it keeps: the cleaner that
    // scanned the whole text per element and kind is the oracle. The pieces are mostly tags
    // and broken tags of the dropped elements, so removals join text often.
    const char* pieces[] = {"<", "<", "<", ">", ">", "/", " ", "\t", "\xc2\xa0", "\xe3\x80\x80", "x", "_", "1",
                            "\xc3\xa9", "s", "S", "\xc5\xbf", "scr", "ipt", "ipt>", "script", "SCRIPT", "style",
                            "sty", "le>", "iframe", "\xc4\xb0" "frame", "object", "embed", "svg", "link",
                            "lin\xe2\x84\xaa", "<script>", "</script>", "<style>", "</ style >", "<svg/>", "</svg>",
                            "<link href=x>", "<iframe", "</iframe>", "<object>", "</object >", "<embed>", "</embed>",
                            "< /", "<b>", "</b>", "<span style=\"color:red\">", "<p>", "<!--", "-->", "b", "p"};
    std::mt19937 rng(20261214);
    int differ = 0;
    for (int n = 0; n < 100000; ++n) {
        std::string s;
        // Now and then a text long enough to be cut.
        int len = n % 1000 == 999 ? 6000 : 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < len; ++k) s += pieces[rng() % std::size(pieces)];
        std::string got = sanitize_rich(s), want = reference::sanitize_rich(s);
        if (got != want && ++differ <= 5) ADD_FAILURE() << common::dump_json(s) << "\n got " << got << "\nwant " << want;
    }
    EXPECT_EQ(differ, 0);
}

}  // namespace

TEST(PrintedRich, StaysInsideTheElementItIsPrintedInto) {
    const std::pair<const char*, const char*> cases[] = {
        // Closing tags that close nothing in the text are dropped.
        {"</div></div></div></div>", ""},
        {"a</b>c</span></p>", "ac"},
        {"</div>x<b>y</b></ul>", "x<b>y</b>"},
        // What the text leaves open is closed at its end, innermost first.
        {"<b><i>bold italic", "<b><i>bold italic</i></b>"},
        {"<div style=\"text-align:center\"><p>a", "<div style=\"text-align:center\"><p>a</p></div>"},
        // A closing tag closes what was opened after its element, as a browser does.
        {"<b><span>x</b>y</span>", "<b><span>x</span></b>y"},
        {"<div><p>a</div>b</p>", "<div><p>a</p></div>b"},
        {"<b><i>x</b>y</i>", "<b><i>x</i></b>y"},
        // A list item closes the open list item it meets before a list; outside a list it
        // would look for one outside the text, so it is dropped (its content stays).
        {"<ul><li>a<li>b</ul>", "<ul><li>a</li><li>b</li></ul>"},
        {"<ul><li><div><li>x</li></div></li></ul>", "<ul><li><div></div></li><li>x</li></ul>"},
        {"<ul><li><ul><li>a</li></ul><li>b</li></ul>", "<ul><li><ul><li>a</li></ul></li><li>b</li></ul>"},
        {"<li>x</li>", "x"},
        {"<ol><li>a</li></ol><li>b", "<ol><li>a</li></ol>b"},
        // A paragraph, block, list or list item closes an open paragraph and what is open in
        // it, as a browser does; closing tags of what it closed then close nothing.
        {"<p><span><p>x</p></span>ESCAPED", "<p><span></span></p><p>x</p>ESCAPED"},
        {"<p>a<div>b</div></p>c", "<p>a</p><div>b</div>c"},
        {"<p><b>a<ul><li>b</li></ul></b>c</p>", "<p><b>a</b></p><ul><li>b</li></ul>c"},
        {"<P><I>a<Ol><li>b", "<p><i>a</i></p><ol><li>b</li></ol>"},
        {"<ul><li><p><span>a<li>b</ul>", "<ul><li><p><span>a</span></p></li><li>b</li></ul>"},
        {"<ul><p>a<li>b</li></ul>", "<ul><p>a</p><li>b</li></ul>"},
        {"<div><p>a<p>b</div>", "<div><p>a</p><p>b</p></div>"},
        {"<p>a<li>b</p>", "<p>ab</p>"},
        // Line breaks have no closing tag, and "</br>" is a break too: neither is touched.
        {"a<br>b</br>c<br style=\"color:red\"><b>d", "a<br>b</br>c<br style=\"color:red\"><b>d</b>"},
        // Names in any case.
        {"<B>x</b></SPAN><Sup>2", "<b>x</b><sup>2</sup>"},
        // Escaped markup is text.
        {"&lt;/div&gt;<i>&lt;b&gt;", "&lt;/div&gt;<i>&lt;b&gt;</i>"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(detail::printed_rich(in), out) << in;
        EXPECT_EQ(detail::printed_rich(out), out) << in;
    }
    EXPECT_EQ(detail::printed_rich(nullptr), "");

    // Text whose tags already nest prints as the cleaner leaves it, byte for byte.
    const char* nested[] = {
        "plain text",
        "<b>Bold</b> <span style=\"color:red\">red</span>",
        "<p style=\"text-align:center;font-size:14pt\">Title<br>second line</p><p>x</p>",
        "<div><ul><li>a</li><li><b><i>b</i></b><ol><li>c</li></ol></li></ul></div>",
        "H<sub>2</sub>O<sup>2</sup> <u><s><em><strong>all</strong></em></s></u>",
        "<div>a<br>b</div><div><br></div>",
        "<ul><li><p>a</p><div><p>b</p></div></li></ul><p><span><b>c</b></span></p><div><p>d</p></div>",
    };
    for (const char* in : nested) {
        ASSERT_EQ(sanitize_rich(in), in);
        EXPECT_EQ(detail::printed_rich(in), in);
    }

    // Deep nesting with many stray closing tags.
    std::string deep, want;
    for (int n = 0; n < 3000; ++n) deep += "<span>";
    want = deep + "x";
    for (int n = 0; n < 2000; ++n) deep += "</b>";
    deep += "x";
    for (int n = 0; n < 3000; ++n) want += "</span>";
    EXPECT_EQ(detail::close_rich(deep), want);

    // The closing tags come after a cut at the cleaner's length limit.
    const std::string cut = detail::printed_rich("<b>" + std::string(30000, 'a'));
    EXPECT_EQ(cut, "<b>" + std::string(19997, 'a') + "</b>");
}

TEST(PrintedRich, CloseRichReadsNamesInAnyCase) {
    EXPECT_EQ(detail::close_rich("<B>x</b></SPAN>"), "<B>x</b>");
    EXPECT_EQ(detail::close_rich("<SPAN><b>x</SPAN>"), "<SPAN><b>x</b></SPAN>");
    EXPECT_EQ(detail::close_rich("<UL><LI>a<Li>b"), "<UL><LI>a</li><Li>b</li></ul>");
    EXPECT_EQ(detail::close_rich("a</BR>b"), "a</BR>b");
    EXPECT_EQ(detail::close_rich("<P><SPAN><DIV>x</SPAN>"), "<P><SPAN></span></p><DIV>x</div>");
}
