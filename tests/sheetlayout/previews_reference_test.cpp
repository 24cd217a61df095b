// The gallery preview's class beside Python's hashlib: "tplp" and the first ten hex digits of
// the SHA-1 of the unscoped stylesheet, the same for every instrument of one layout.
#include <gtest/gtest.h>

#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"
#include "tests/support/support.hpp"

using common::Json;
using namespace sheetlayout;

TEST(PreviewPagesReference, ClassIsTheSha1OfTheUnscopedStylesheet) {
    Json labelled = default_layout();
    labelled["theme"]["font"] = "Georgia, 'Times New Roman'";
    labelled["sheets"][0]["label"] = "Pabalat — ñ";
    Json styles = Json::array();
    Json classes = Json::array();
    for (const Json& layout : {default_layout(), division_landscape_layout(), labelled}) {
        const Json got = preview_pages(layout, {{"domains", Json::array({{{"key", "x"}, {"items", {"a"}}}})}});
        EXPECT_EQ(preview_pages(layout)["cls"], got["cls"]);
        styles.push_back(printdocs::PRINT_CSS + css(normalize(layout)));
        classes.push_back(got["cls"]);
    }
    const std::string out = testsupport::python(
        "import hashlib, json, sys\n"
        "print(json.dumps(['tplp' + hashlib.sha1(s.encode('utf-8')).hexdigest()[:10] for s in json.load(sys.stdin)]))\n",
        styles.dump());
    EXPECT_EQ(Json::parse(out), classes);
}
