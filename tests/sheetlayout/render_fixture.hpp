/*
 * Builds JSON fixtures for the sheet-layout tests: block makes one block record, everything_layout
 * assembles a five-sheet template from such blocks, and odd_payload edits a generated class
 * payload into edge values. The tests feed everything_layout and an instrument to the preview
 * functions and to build_booklet and compare the results, so changing a block here changes what
 * those comparisons cover. odd_payload starts from printfixture::payload and then overwrites
 * single fields of four pupils, the school and the section.
 */
#pragma once
// Layouts and payloads for the form renderer's tests and benchmark.
#include <string>

#include "common/json.hpp"
#include "tests/printdocs/fixture.hpp"

namespace renderfixture {

using common::Json;

// A one-pixel PNG, as normalisation keeps image assets.
inline const char* const PIXEL =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

// Copies each extra key over the base record, so extra can also replace id, type or position. For
// example, {"x", 5} moves the block to x 5.
inline Json block(const char* id, const char* type, double x, double y, double w, double h, Json extra = Json::object()) {
    Json b = {{"id", id}, {"type", type}, {"x", x}, {"y", y}, {"w", w}, {"h", h}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
}

// A template that uses every kind of block: content blocks with cell overrides and merges,
// free blocks, data fields of every key family, blocks shown on the first or last page only,
// two checklist flows on one sheet sharing an id, a flow that overflows a sheet that does not
// repeat, and a sheet without blocks.
inline Json everything_layout() {
    // Each row is a field key, a format and a letter case. The final row with an empty key gives a
    // field block that has no field chosen.
    Json fields = Json::array();
    const char* keys[][3] = {
        {"pupil.lastName", "", "upper"},          {"pupil.firstName", "", "title"},
        {"pupil.middleInitial", "", ""},          {"pupil.fullName", "last-first-mi", ""},
        {"pupil.fullName", "last-first", "title"}, {"pupil.lrn", "boxes", ""},
        {"pupil.lrn", "digits", ""},              {"pupil.sex", "letter", ""},
        {"pupil.birthdate", "numeric", ""},       {"pupil.birthdate", "long", "upper"},
        {"pupil.handedness", "", ""},             {"pupil.father.name", "", "title"},
        {"pupil.mother.education", "", ""},       {"pupil.address", "", ""},
        {"school.schoolYear", "", ""},            {"school.school", "", ""},
        {"section.name", "", "upper"},            {"result.bosy.standard", "", ""},
        {"result.eosy.dateAssessed", "iso", ""},  {"result.mosy.interpretation", "", ""},
        {"result.eosy.age", "", ""},              {"result.bosy.sumScaled", "", ""},
        {"result.eosy.domain.gm.raw", "", ""},    {"result.bosy.domain.se.scaled", "", ""},
        {"result.bosy.domain.zz.raw", "", ""},    {"", "", ""}};
    int n = 0;
    for (const auto& k : keys) {
        // Lays out 26 fields in four columns 50 mm apart and rows 12 mm apart from y 200. For
        // example, f5 lands at x 55, y 212 and f25 at x 55, y 272. Every third field (n % 3 == 0)
        // is underlined.
        Json f = block(("f" + std::to_string(n)).c_str(), "field", 5 + (n % 4) * 50, 200 + (n / 4) * 12, 45, 10,
                       {{"field", k[0]}, {"format", k[1]}, {"case", k[2]}, {"underline", n % 3 == 0}});
        fields.push_back(f);
        ++n;
    }

    // Cover blocks mix named and "rNcM" cell overrides, an override for a header cell that does
    // not exist, and a merge. Images use a known asset, an unknown one, a number and a list as
    // src. Text blocks carry markup with scripts, event attributes and unclosed tags.
    Json front = Json::array({
        block("head", "depedHeader", 25, 10, 160, 50,
              {{"cells", {{"hdr:school", {{"fill", "#eef"}, {"ink", "#003"}, {"weight", "700"}}},
                          {"r3c0", {{"text", "<i>District</i> <script>x()</script>"}}},
                          {"hdr:nowhere", {{"fill", "#fff"}}}}},
               {"merges", Json::array({{{"at", "hdr:sy"}, {"cols", 2}, {"rows", 1}}})}}),
        block("title", "coverTitle", 15, 62, 180, 20, {{"z", 3}, {"cells", {{"0", "Kinder <b>Two</b>"}}}}),
        block("sub", "coverSub", 15, 84, 180, 20, {{"z", 2}}),
        block("name", "coverName", 25, 106, 160, 12),
        block("meta", "coverMeta", 25, 120, 160, 30, {{"cells", {{"r2c0", {{"size", "12pt"}}}, {"1", {{"size", "9"}}}}}}),
        block("sign", "coverSign", 25, 152, 160, 20),
        block("pic", "image", 5, 5, 20, 20, {{"src", "logo"}}),
        block("pic-missing", "image", 5, 30, 20, 20, {{"src", "nothing"}}),
        block("pic-number", "image", 5, 55, 20, 20, {{"src", 5}}),
        block("pic-list", "image", 5, 80, 20, 20, {{"src", Json::array({"logo"})}}),
        block("note", "text", 150, 5, 50, 20,
              {{"rich", "<b onclick=\"alert(1)\">Bold</b> <span style=\"color:red; background:url(x)\">red</span>"
                        "<script>alert(2)</script>"},
               {"style", {{"size", "8"}, {"align", "center"}}}}),
        block("plain", "text", 150, 27, 50, 20, {{"text", "a < b & c\n\"quoted\" 'single'"}}),
        block("unclosed", "text", 150, 49, 50, 10, {{"rich", "</div></div><ul><li><b><i>open<li>next</p>"}}),
        block("frame", "box", 2, 2, 206, 293, {{"z", 0}, {"style", {{"border", "1px solid #000"}}}}),
        block("rule", "line", 10, 180, 190, 1),
    });
    // Fields are appended after the cover blocks, so they come last in this sheet's block order.
    for (auto& f : fields) front.push_back(f);

    // The summary table carries overrides addressed by name, by row and column, and by a bare
    // number, including one far outside the table (r9c9). Its merges include two that overlap on
    // row 0 and one at r40c0 beyond the table.
    Json profile = Json::array({
        block("id", "profileIdentity", 14, 12, 182, 29),
        block("hand", "handedness", 14, 42, 182, 16),
        block("par", "parents", 14, 59, 182, 41),
        block("sum", "summaryTable", 14, 101, 182, 88,
              {{"cells",
                {{"sum:head/bosy", {{"fill", "#ff0"}, {"bt", "2px solid #000"}, {"font", "Georgia, 'Times New Roman'"}}},
                 {"r1c1", {{"text", "when?"}, {"align", "right"}}},
                 {"sum:std/lbl", {{"text", ""}}},
                 {"r9c9", {{"ink", "red"}}},
                 {"sum:date/lbl", {{"ink", "blue"}}},
                 {"7", {{"ink", "green"}}},
                 {"sum:sum/lbl", {{"padding", "1mm 2mm"}, {"style", "italic"}, {"bb", "1px dashed #333"}}}}},
               {"merges", Json::array({{{"at", "sum:domhead/lbl"}, {"cols", 1}, {"rows", 2}},
                                       {{"at", "r0c1"}, {"cols", 2}, {"rows", 1}},
                                       {{"at", "r0c2"}, {"cols", 2}, {"rows", 1}},
                                       {{"at", "r40c0"}, {"cols", 2}, {"rows", 2}}})}}),
        block("int", "interpTable", 14, 190, 182, 39, {{"cells", {{"int:head/2", {{"text", "Meaning"}}}}}}),
        block("leg", "legendTable", 14, 230, 182, 38,
              {{"merges", Json::array({{{"at", "leg:0/range"}, {"cols", 2}, {"rows", 1}}})},
               {"cells", {{"leg:0/text", {{"text", "covered"}}}}}}),
        block("cav", "caveats", 14, 269, 182, 13),
        block("foot", "footer", 14, 284, 182, 8),
    });

    // Both flows use the id "flow". The first lists no domains and is drawn above the second by z.
    // The second names "se" twice and the unknown "zz". The footer shows on the last page only,
    // and the text block on the first page only.
    Json check = Json::array({
        block("flow", "domainFlow", 14, 14, 120, 180,
              {{"columns", 2}, {"z", 2},
               {"cells", {{"dom:gm/name", {{"fill", "#cfc"}}}, {"r0c0", {{"text", "lost to the anchor"}}}}},
               {"merges", Json::array({{{"at", "dom:fm/total"}, {"cols", 3}, {"rows", 1}}})}}),
        block("flow", "domainFlow", 140, 14, 60, 180, {{"domains", Json::array({"se", "zz", "se"})}, {"z", 1}}),
        block("page-foot", "footer", 14, 284, 182, 8, {{"show", "last"}}),
        block("first-only", "text", 14, 5, 60, 6, {{"text", "first page"}, {"show", "first"}}),
        block("d", "field", 150, 200, 40, 8, {{"field", "result.eosy.standard"}}),
    });

    // The 40 mm tight flow sits on a sheet that does not repeat, so it overflows. "also" lists no
    // domains.
    Json over = Json::array({
        block("tight", "domainFlow", 10, 10, 90, 40, {{"domains", Json::array({"gm", "fm"})}}),
        block("also", "domainFlow", 110, 10, 90, 40),
        block("over-foot", "footer", 14, 284, 182, 8),
    });

    // The image blocks' src "logo" resolves through assets to PIXEL. The "blank" sheet has no
    // repeat key, so normalisation decides it.
    return {{"page", {{"size", "A4-portrait"}, {"margin", 10}}},
            {"theme", {{"base", 9}}},
            {"assets", {{"logo", PIXEL}}},
            {"sheets", Json::array({{{"key", "front"}, {"label", "Front"}, {"repeat", false}, {"blocks", front}},
                                    {{"key", "prof"}, {"label", "Profile"}, {"repeat", false}, {"blocks", profile}},
                                    {{"key", "blank"}, {"label", "Nothing"}, {"blocks", Json::array()}},
                                    {{"key", "check"}, {"label", "Checklist"}, {"repeat", true}, {"blocks", check}},
                                    {{"key", "over"}, {"label", "Squeezed"}, {"repeat", false}, {"blocks", over}}})}};
}

// Pupils whose values test the edges: markup and quotes, numbers where text belongs, missing
// records, standard-score texts, notes.
inline Json odd_payload(int period_count) {
    // Pupils 0 to 3 are edited below, so the generated payload must hold at least four pupils.
    Json p = printfixture::payload(4, {13, 11, 27, 5, 8, 21, 24}, period_count);
    Json& pupils = p["pupils"];
    pupils[0]["firstName"] = "<b>Jo</b> & \"Jr\"";
    pupils[0]["address"] = "  Purok 'Uno'  ";
    pupils[0]["lrn"] = "1369-0001-0001-99";
    pupils[0]["handedness"] = "RIGHT";
    // Numbers stand where text is expected, a record is removed, and another is set to null.
    pupils[1]["lastName"] = 12345;
    pupils[1]["middleName"] = 7.5;
    pupils[1]["handedness"] = 3;
    pupils[1]["lrn"] = 136900010001;
    pupils[1]["sex"] = "female";
    pupils[1].erase("father");
    pupils[1]["mother"] = nullptr;
    pupils[2].erase("summaries");
    pupils[2]["birthdate"] = "June 2019";
    pupils[2]["handedness"] = "";
    // Pupil 3 gets a non-numeric standard text, notes containing angle brackets, and a raw score
    // of 0.
    pupils[3]["summaries"]["eosy"]["standardText"] = "below 37";
    pupils[3]["summaries"]["bosy"]["notes"] = Json::array({"Assessed <twice>.", "Second note"});
    pupils[3]["summaries"]["bosy"]["domains"]["gm"]["raw"] = 0;
    pupils[3]["birthdate"] = "2019-13-01";
    // School and section texts carry quotes, ampersands and angle brackets, and the school address
    // is only spaces.
    p["school"]["school"] = "San Isidro & Sons \"Elementary\"";
    p["school"]["address"] = "   ";
    p["section"]["name"] = "K1 <Rosal> & Co";
    return p;
}

}  // namespace renderfixture
