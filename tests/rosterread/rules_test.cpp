// The pure parts of the reader: column letters, cell texts, recognition, the column map, the
// name, date and address rules, the header block and the learner scan, on grids made here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "common/json.hpp"
#include "common/text.hpp"
#include "rosterread/detail.hpp"
#include "rosterread/rosterread.hpp"

namespace {

using namespace rosterread::detail;
using common::Json;
using rosterread::Sf1Error;

// A grid from (row, column letters, text) triples, stored in the order given.
struct C {
    int row;
    const char* col;
    std::string text;
};
CellGrid grid(std::initializer_list<C> cells) {
    CellGrid g;
    for (const C& c : cells) g.set(c.row, *col_index(c.col), c.text);
    return g;
}

// Indices are zero-based and the letters count in base 26 with no zero digit. For example, 27 =
// 1·26 + 1 gives A then B, so "AB", and 701 = 26·26 + 25 gives "ZZ". XFD (16383) is the last
// column accepted. The loop after the table checks that converting every index to letters and back
// returns the same index.
TEST(ColumnLetters, BothWays) {
    const std::pair<int, const char*> cases[] = {{0, "A"},   {2, "C"},    {25, "Z"},   {26, "AA"},
                                                 {27, "AB"}, {31, "AF"},  {51, "AZ"},  {52, "BA"},
                                                 {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"}};
    for (auto [index, letters] : cases) {
        EXPECT_EQ(col_letter(index), letters);
        EXPECT_EQ(col_index(letters), index);
    }
    for (int i = 0; i <= 16383; ++i) ASSERT_EQ(col_index(col_letter(i)), i);
    // Beyond the widest sheet, or not capitals: no column (and no arithmetic that could wrap).
    for (const char* bad : {"XFE", "AAAA", "ZZZZZZZZZZZZZZZZZZZZ", "a", "A1", ""}) EXPECT_FALSE(col_index(bad)) << bad;
}

// Whole values print with no decimal point, and negative zero prints as "0". A third keeps sixteen
// significant digits. Small magnitudes switch to exponent form with a two-digit exponent, and
// infinity prints as "inf".
TEST(CellText, Numbers) {
    const std::pair<double, const char*> cases[] = {
        {12.0, "12"}, {136900010001.0, "136900010001"}, {1e20, "100000000000000000000"}, {-0.0, "0"},
        {-3.0, "-3"}, {1.5, "1.5"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"}, {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"}, {std::numeric_limits<double>::infinity(), "inf"}};
    for (auto [x, text] : cases) EXPECT_EQ(number_text(x), text) << x;
}

// Serials in the 1900 system count from the workbook epoch, while the 1904 system sits 1462 days
// later, so 43466 and 43466 − 1462 name the same day. A fraction of a day is dropped. Serials that
// fall before 61 in the 1900 system, below zero, or after the last day of 9999 come back as the
// number with ".0". Zero and 0.5 give an empty text.
TEST(CellText, DateSerials) {
    struct Case {
        double serial;
        bool date1904;
        const char* text;
    };
    const Case cases[] = {
        {45306, false, "2024-01-15"},   {45306.5, false, "2024-01-15"}, {43466, false, "2019-01-01"},
        {43466 - 1462, true, "2019-01-01"}, {61, false, "1900-03-01"}, {1, true, "1904-01-02"},
        {2958465, false, "9999-12-31"}, {0.5, false, ""},               {0, false, ""},
        {0.9999999, true, "1904-01-02"} /* rounds to the next day */, {45, false, "45.0"} /* before 1 March 1900 */,
        {-1, false, "-1.0"},            {2958466, false, "2958466.0"},  {2958465, true, "2958465.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(date_text(c.serial, c.date1904), c.text) << c.serial;
}

// Built-in format ids 14–22 and 45–47 count as dates, and the ids around them do not. For codes,
// date or time letters make a date even with a locale prefix or an escaped space. Letters inside
// quotes, a colour in brackets, or an exponent E do not.
TEST(CellText, DateFormats) {
    for (int id : {14, 15, 16, 17, 18, 19, 20, 21, 22, 45, 46, 47}) EXPECT_TRUE(is_date_format_id(id)) << id;
    for (int id : {0, 1, 2, 9, 10, 11, 12, 13, 37, 44, 48, 49}) EXPECT_FALSE(is_date_format_id(id)) << id;
    for (const char* code : {"m/d/yyyy", "yyyy-mm-dd", "mm-dd-yy", "h:mm", "[$-409]d-mmm-yy;@", "dd/mm/yyyy\\ hh:mm"})
        EXPECT_TRUE(is_date_format_code(code)) << code;
    for (const char* code : {"General", "0", "0.00", "@", "#,##0", "[Red]0.00", "\"Day \"0", "0.00E+00", "_(* #,##0_)"})
        EXPECT_FALSE(is_date_format_code(code)) << code;
}

// Setting (7,2) a second time replaces its text but keeps the entry in the place it got first,
// ahead of (3,0). A grid whose only cell lies beyond the kept rows is still not empty.
TEST(Grid, KeepsFirstPlaceAndOnlyTheRowsItReads) {
    CellGrid g;
    g.set(7, 2, "first");
    g.set(3, 0, "title");
    g.set(7, 2, "second");
    g.set(5000, 40, "far below");
    ASSERT_EQ(g.entries().size(), 2u);
    EXPECT_EQ(g.entries()[0].text, "second");
    EXPECT_EQ(g.entries()[1].text, "title");
    // The far cell is not kept but still counts for the columns and the last row.
    EXPECT_FALSE(g.find(5000, 40));
    EXPECT_EQ(g.columns(), (std::vector<int>{0, 2, 40}));
    EXPECT_EQ(g.last_row(), 5000);
    EXPECT_FALSE(g.empty());
    CellGrid far_only;
    far_only.set(2500, 1, "x");
    EXPECT_FALSE(far_only.empty());
    EXPECT_TRUE(CellGrid().empty());
}

TEST(Grid, CutsEachTextAndStopsKeepingTextPastItsBudget) {
    // A cell keeps at most MAX_CELL_CHARS characters, counted as code points.
    const std::string e_acute = "\u00e9";
    const struct {
        std::string text;
        std::string kept;
    } cuts[] = {{std::string(MAX_CELL_CHARS, 'x'), std::string(MAX_CELL_CHARS, 'x')},
                {std::string(MAX_CELL_CHARS + 1, 'x'), std::string(MAX_CELL_CHARS, 'x')},
                {[&] { std::string s; for (std::size_t i = 0; i <= MAX_CELL_CHARS; ++i) s += e_acute; return s; }(),
                 [&] { std::string s; for (std::size_t i = 0; i < MAX_CELL_CHARS; ++i) s += e_acute; return s; }()}};
    for (const auto& c : cuts) {
        CellGrid g;
        g.set(7, 2, c.text);
        EXPECT_EQ(*g.find(7, 2), c.kept);
        EXPECT_EQ(cut_text(c.text), c.kept);
    }

    // A shared text is kept once: every cell refers to the same characters.
    CellGrid g;
    // keep stores a text once and returns a view of it. set_kept stores that view without copying,
    // so both cells point at the same bytes.
    std::string_view kept = *g.keep("DELA CRUZ, JUAN");
    g.set_kept(7, 2, kept);
    g.set_kept(8, 2, kept);
    EXPECT_EQ(g.find(7, 2)->data(), g.find(8, 2)->data());
    EXPECT_EQ(*g.find(8, 2), "DELA CRUZ, JUAN");

    // Each cell is charged its text and a fixed amount: once the cells hold MAX_GRID_TEXT, a new
    // cell only counts as present and an old one loses its text; the grid stays what it was.
    CellGrid full;
    const std::string long_text(MAX_CELL_CHARS, 'y');
    std::string_view shared = *full.keep(long_text);
    // Each cell costs its characters plus CELL_CHARGE, so fit is how many full-length cells the
    // budget holds before it runs out.
    const int fit = static_cast<int>(MAX_GRID_TEXT / (MAX_CELL_CHARS + CELL_CHARGE));
    for (int row = 1; row <= fit; ++row) full.set_kept(row, 0, shared);
    // This cell lies past the budget: it adds column 3 and row fit + 1 but has no entry to find.
    full.set_kept(fit + 1, 3, shared);
    full.set(1, 0, "x");
    EXPECT_EQ(full.entries().size(), static_cast<std::size_t>(fit));
    EXPECT_EQ(*full.find(fit, 0), long_text);
    EXPECT_FALSE(full.find(fit + 1, 3));
    EXPECT_EQ(*full.find(1, 0), "");
    EXPECT_EQ(full.columns(), (std::vector<int>{0, 3}));
    EXPECT_EQ(full.last_row(), fit + 1);
    EXPECT_TRUE(full.lost_text());  // the readers refuse such a grid
    EXPECT_FALSE(g.lost_text());
    // Shared texts beyond the budget are not kept at all.
    CellGrid many;
    std::size_t kept_texts = 0;
    while (many.keep(long_text)) ++kept_texts;
    EXPECT_EQ(kept_texts, MAX_GRID_TEXT / MAX_CELL_CHARS);

    // A workbook's shared strings: past MAX_POOL_STRINGS of them, only whether each is present.
    SharedPool pool;
    // Odd indices add "x" marked present and even indices add "" marked absent. That makes the
    // checks at MAX_POOL_STRINGS − 1 and − 2 fall on one present entry and one absent entry. seal
    // hands the kept texts to holder.
    for (std::size_t i = 0; i < MAX_POOL_STRINGS + 2; ++i) pool.add(i % 2 ? "x" : "", i % 2 == 1);
    CellGrid holder;
    pool.seal(holder);
    EXPECT_EQ(pool.size(), MAX_POOL_STRINGS + 2);
    EXPECT_TRUE(pool.get(1).kept);
    EXPECT_EQ(pool.get(1).text, "x");
    EXPECT_EQ(pool.get(MAX_POOL_STRINGS - 1).text, "x");
    EXPECT_EQ(pool.get(MAX_POOL_STRINGS - 2).present, false);
    EXPECT_EQ(pool.get(MAX_POOL_STRINGS + 1).present, true);
    EXPECT_FALSE(pool.get(MAX_POOL_STRINGS + 1).kept);

    // A copy is a grid of its own, with the same texts in the same order.
    CellGrid copy = g;
    // The copy holds the two set_kept cells of g. Overwriting g afterwards leaves the copy's text
    // and entry count as they were.
    g.set(7, 2, "changed");
    EXPECT_EQ(*copy.find(7, 2), "DELA CRUZ, JUAN");
    EXPECT_EQ(copy.entries().size(), 2u);
}

// TextCut takes a text in pieces through add, and result must equal stripping the whole text and
// then cutting it.
TEST(Grid, TextInPiecesIsStrippedAndCutAsAWhole) {
    // Any text, split anywhere (inside a character too), gives what stripping and cutting the
    // whole text gives.
    const std::vector<std::string> alphabet = {"a", "Z", " ", "\t", "\n", "\u00a0", "\u3000", "\u00f1", "\u20ac",
                                               "\U0001F600", "\x85", "\xC2", "\xE2\x82", "\xFF", ","};
    // A fixed seed makes any failing text repeat on the next run.
    std::mt19937 rng(7);
    auto check = [](const std::string& whole, const std::vector<std::size_t>& cuts) {
        TextCut t;
        std::size_t from = 0;
        for (std::size_t at : cuts) {
            t.add(std::string_view(whole).substr(from, at - from));
            from = at;
        }
        t.add(std::string_view(whole).substr(from));
        EXPECT_EQ(t.result(), cut_text(strip_text(whole))) << testing::PrintToString(whole);
    };
    for (int round = 0; round < 3000; ++round) {
        std::string whole;
        for (int n = static_cast<int>(rng() % 12); n > 0; --n) whole += alphabet[rng() % alphabet.size()];
        std::vector<std::size_t> cuts;
        // Every inner byte boundary becomes a cut with chance one in three, so a piece may end in
        // the middle of a multi-byte character.
        for (std::size_t i = 1; i < whole.size(); ++i)
            if (rng() % 3 == 0) cuts.push_back(i);
        check(whole, cuts);
    }
    // Around the cut: spaces, characters of several bytes, and spaces far beyond it.
    const std::string many(MAX_CELL_CHARS - 1, 'x');
    for (const std::string& tail : {std::string(" y"), std::string("\u00f1\u00f1"), std::string("y   "),
                                    std::string("y") + std::string(100000, ' '), std::string("  ") + std::string(100000, ' ') + "z"}) {
        const std::string whole = "  " + many + tail;
        check(whole, {});
        check(whole, {1, 5, whole.size() - 2});
    }
}

// flat collapses any white space, including the no-break space, to single spaces and upper-cases
// accented letters too. letters_only keeps ASCII letters only, so ñ is dropped. columns lists each
// used column once, in ascending order (H is 7). cell gives "" for a missing cell.
TEST(Helpers, FlatLettersColumns) {
    EXPECT_EQ(flat(""), "");
    EXPECT_EQ(flat("  birth\n\u00a0 date\t"), "BIRTH DATE");
    EXPECT_EQ(flat("pe\u00f1a"), "PE\u00d1A");
    EXPECT_EQ(letters_only("No. 3-B"), "NOB");
    EXPECT_EQ(letters_only("School ID:"), "SCHOOLID");
    EXPECT_EQ(letters_only("Pe\u00f1a"), "PEA");
    EXPECT_EQ(columns(grid({{1, "H", "a"}, {2, "A", "b"}, {3, "H", "c"}})), (std::vector<int>{0, 7}));
    EXPECT_EQ(cell(grid({{1, "A", "x"}}), 1, 1), "");
}

// Only rows 1 to 3 are searched: the same title in row 4 is not recognised. Text spread over cells
// in one row counts together. "SF1" is recognised but "SF-1" is not.
TEST(Recognition, TitleRows) {
    struct Case {
        CellGrid g;
        bool sf1;
    };
    const Case cases[] = {
        {grid({{1, "A", "School Form 1 (SF 1) School Register"}}), true},
        {grid({{1, "A", "school form 1 (sf 1) school register"}}), true},
        {grid({{2, "C", "SCHOOL FORM"}, {2, "D", "1"}}), true},  // split over two cells
        {grid({{3, "A", "School Form 10"}}), true},
        {grid({{1, "A", "Register (SF1)"}}), true},
        {grid({{4, "A", "School Form 1 (SF 1) School Register"}}), false},
        {grid({{1, "A", "Register (SF-1)"}}), false},
        {CellGrid(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_sf1(c.g), c.sf1);
}

// With no captions, each field keeps its standard column. In order these are lrn, name, sex,
// birth, age, house, barangay, city, province, father and mother, at A C G H J P R U W AB AF.
TEST(Recognition, ColumnMap) {
    ColumnMap empty = find_columns(CellGrid());
    EXPECT_EQ(empty.col, (std::array<int, 11>{0, 2, 6, 7, 9, 15, 17, 20, 22, 27, 31}));
    EXPECT_FALSE(empty.sex_by_caption);

    // Row 5 before row 6; one caption may serve two fields; mixed case and broken captions.
    ColumnMap m = find_columns(grid({{6, "B", "LRN"}, {5, "D", "LRN"}, {5, "E", "NAME OF BARANGAY"},
                                     {6, "F", "Sex"}, {5, "K", "Birth\nDate"}, {5, "L", "BIRTHDATE"}}));
    EXPECT_EQ(m.lrn(), 3);
    EXPECT_EQ(m.name(), 4);
    EXPECT_EQ(m.barangay(), 4);
    EXPECT_EQ(m.sex(), 5);
    EXPECT_TRUE(m.sex_by_caption);
    EXPECT_EQ(m.birth(), 10);

    EXPECT_EQ(find_columns(grid({{5, "B", "Learner's Name"}})).name(), 2);
    // The curly apostrophe is not matched, so mother stays at its standard column 31. The straight
    // apostrophe moves it to AD (29).
    EXPECT_EQ(find_columns(grid({{5, "AD", "Mother\u2019s Maiden Name"}})).mother(), 31);
    EXPECT_EQ(find_columns(grid({{5, "AD", "Mother's Maiden Name"}})).mother(), 29);
    // The mother tongue column is never the mother's, even when a later caption would do.
    EXPECT_EQ(find_columns(grid({{5, "AC", "Mother Tongue"}, {6, "AC", "MOTHERS MAIDEN NAME"},
                                 {6, "AE", "MOTHER'S MAIDEN NAME"}}))
                  .mother(),
              31);
}

// Decoration such as arrows and bars around the words does not matter. TOTAL MALE marks the end of
// the boys' block. Any other total, COMBINED, or TOTAL MALE followed by COMBINED ends the list. A
// name that begins with TOTAL and a comma, and words that merely contain TOTAL, are not markers.
TEST(Rules, Markers) {
    const std::pair<const char*, const char*> cases[] = {
        {"TOTAL MALE", "male-end"}, {"Total Male", "male-end"}, {"<=TOTAL|MALE=>", "male-end"},
        {"<=== TOTAL MALE", "male-end"}, {"TOTAL FEMALE", "end"}, {"COMBINED", "end"}, {"TOTAL", "end"},
        {"TOTAL MALE COMBINED", "end"}, {"TOTAL, JUAN", ""}, {"SUBTOTAL", ""}, {"TOTALS", ""}, {"MALE", ""}, {"", ""}};
    for (auto [name, mark] : cases) EXPECT_EQ(marker_of(name), mark) << name;
}

// Matching ignores case and a trailing period or comma. Roman numerals count, yet a lone "X" does
// not.
TEST(Rules, Suffixes) {
    for (const char* w : {"Jr.", "JR", "sr", "III,", "v", "IX"}) EXPECT_TRUE(is_suffix(w)) << w;
    for (const char* w : {"Junior", "JRS", "", "X"}) EXPECT_FALSE(is_suffix(w)) << w;
}

// All-capital input is cased word by word. The particles de and dela are lowered only after a
// given name, as "DE LA PAZ" shows. Text that already has lower-case letters comes back unchanged.
// Suffixes keep their form, and combining accents stay inside their word.
TEST(Rules, TitleCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"DELA CRUZ", "Dela Cruz"}, {"JUAN DELA CRUZ", "Juan dela Cruz"}, {"DE LA PAZ", "De La Paz"},
        {"JUAN SANTOS III", "Juan Santos III"}, {"JUAN JR.", "Juan Jr."}, {"PE\u00d1A", "Pe\u00f1a"},
        {"MA. CRISTINA", "Ma. Cristina"}, {"O'BRIEN", "O'Brien"}, {"ANNE-MARIE", "Anne-Marie"},
        {"  MARIA   SANTOS ", "Maria Santos"}, {"Juan dela Cruz", "Juan dela Cruz"},
        {"JUAN de la Cruz", "JUAN de la Cruz"}, {"PUROK 3", "Purok 3"}, {"", ""}, {"   ", ""},
        // An accented capital is part of the name, not the end of a run.
        {"JOS\u00c9", "Jos\u00e9"}, {"GARC\u00cdA", "Garc\u00eda"}, {"JOSE\u0301 MARI\u0301A", "Jose\u0301 Mari\u0301a"},
        {"\u00c9MILE", "\u00c9mile"}, {"JOHN V", "John V"}};
    for (auto [in, out] : cases) EXPECT_EQ(title_case(in), out) << in;
}

// A comma splits the text into last, first and middle. A suffix in the third part joins the first
// name. Text without a comma is only title-cased into firstName and marked unsplit, and so is the
// empty text.
TEST(Rules, SplitName) {
    struct Case {
        const char* raw;
        const char *last, *first, *middle;
        bool unsplit;
    };
    const Case cases[] = {
        {"DELA CRUZ, JUANA, SANTOS", "Dela Cruz", "Juana", "Santos", false},
        {"DELA CRUZ, JUAN, JR. SANTOS", "Dela Cruz", "Juan Jr.", "Santos", false},
        {"DELA CRUZ, JUAN, JR., SANTOS", "Dela Cruz", "Juan Jr.", "Santos", false},
        {"DELA CRUZ, JUAN, JR.", "Dela Cruz", "Juan", "Jr.", false},
        {"DELA CRUZ, JUANA", "Dela Cruz", "Juana", "", false},
        {"DELA CRUZ, JUANA,", "Dela Cruz", "Juana", "", false},
        {"JUANA DELA CRUZ", "", "Juana dela Cruz", "", true},
        {"SANTOS, JOS\u00c9, REYES", "Santos", "Jos\u00e9", "Reyes", false},
        {"", "", "", "", true},
    };
    for (const Case& c : cases) {
        NameParts p = split_name(c.raw);
        EXPECT_EQ(p.lastName, c.last) << c.raw;
        EXPECT_EQ(p.firstName, c.first) << c.raw;
        EXPECT_EQ(p.middleName, c.middle) << c.raw;
        EXPECT_EQ(p.unsplit, c.unsplit) << c.raw;
    }
}

// A comma form becomes first, middle, then last, with a suffix moved to the end. Text without a
// comma is title-cased as it stands, and commas alone give "".
TEST(Rules, Parents) {
    const std::pair<const char*, const char*> cases[] = {
        {"DELA CRUZ, JUAN JR.", "Juan dela Cruz Jr."}, {"DELA CRUZ, MARIA, SANTOS", "Maria Santos dela Cruz"},
        {"MARIA S. DELA CRUZ", "Maria S. dela Cruz"}, {", ,", ""}, {"", ""}, {"SANTOS, JR.", "Jr. Santos"}};
    for (auto [raw, name] : cases) EXPECT_EQ(parent(raw), name) << raw;
}

// Month/day/four-digit year is read with slashes or dashes in any mix, spaces around them, and
// outer white space of any kind. A text already in year-month-day form passes through unchecked.
// Impossible days, 29 February outside leap years (1900 included, 2000 not), two-digit years, year
// 0000, month names and year-first slashes all give "".
TEST(Rules, Dates) {
    const std::pair<const char*, const char*> cases[] = {
        {"3/7/2019", "2019-03-07"}, {"12-25-2018", "2018-12-25"}, {" 3 / 7 / 2019 ", "2019-03-07"},
        {"3-7/2019", "2019-03-07"}, {"2019-07-03", "2019-07-03"}, {"2019-13-45", "2019-13-45"},
        {"13/7/2019", ""}, {"2/30/2020", ""}, {"2/29/2019", ""}, {"1/1/0000", ""}, {"2/29/2020", "2020-02-29"},
        {"2/29/1900", ""}, {"2/29/2000", "2000-02-29"}, {"03/07/19", ""}, {"March 7, 2019", ""},
        {"2019/07/03", ""}, {"", ""}, {"\u00a03/7/2019\u3000", "2019-03-07"}};
    for (auto [raw, iso] : cases) EXPECT_EQ(parse_date(raw), iso) << raw;
}

// House (P), barangay (R) and province (W) are joined with commas and title-cased. The empty city
// column (U) is left out.
TEST(Rules, Address) {
    ColumnMap cols = find_columns(CellGrid());
    EXPECT_EQ(address(grid({{7, "P", "PUROK 3"}, {7, "R", "MABINI"}, {7, "W", "BATANGAS"}}), 7, cols),
              "Purok 3, Mabini, Batangas");
    EXPECT_EQ(address(CellGrid(), 7, cols), "");
}

// A register in the standard layout without captions: name in C, sex in G.
CellGrid class_register(int boys, int girls) {
    // Learners start at row 7. After the boys come their TOTAL MALE row, the girls, two closing
    // marker rows, one blank row, and a signature line.
    CellGrid g;
    g.set(1, 0, "School Form 1 (SF 1) School Register");
    int row = 7;
    for (int i = 0; i < boys; ++i, ++row) g.set(row, 2, "BOY" + std::string(1, static_cast<char>('A' + i % 26)) + ", JUAN");
    g.set(row++, 2, "<=== TOTAL MALE");
    for (int i = 0; i < girls; ++i, ++row) g.set(row, 2, "GIRL" + std::string(1, static_cast<char>('A' + i % 26)) + ", ANA");
    g.set(row++, 2, "<=== TOTAL FEMALE");
    g.set(row++, 2, "<=== COMBINED");
    g.set(row + 1, 2, "Prepared by: MARIA SANTOS");
    return g;
}

// Every sheet read here is named "SF1".
Json read_of(CellGrid g) { return read_grid(Sheet{"SF1", std::move(g)}); }

TEST(Rules, QuickWaysAgreeWithTheGeneralRules) {
    // The rules take a quick way for text in ASCII and Latin-1 letters; a no-break space at the
    // end (white space the rules remove) sends the same text the general way, by code points.
    const std::vector<std::string> words = {"DELA", "CRUZ", "JUAN", "JR.", "jr", "III", "iv", "V", "DE", "de", "Y",
                                            "VON", "MA.", "O'BRIEN", "ANNE-MARIE", "PE\u00d1A", "Pe\u00f1a", "JOS\u00c9",
                                            "\u00d1", "N\u00cd\u00d1O", "3-B", "PUROK", "TOTAL", "MALE", "x"};
    const std::vector<std::string> gaps = {" ", "  ", ",", ", ", " , ", "\t", ",,", " ,"};
    std::mt19937 rng(11);
    const std::string nbsp = "\u00a0";
    // Each round builds one to five words joined by random gaps, sometimes with a leading space or
    // a trailing gap. Appending a no-break space must not change any result.
    for (int round = 0; round < 4000; ++round) {
        std::string text = rng() % 4 == 0 ? " " : "";
        for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) {
            text += words[rng() % words.size()];
            if (n > 1) text += gaps[rng() % gaps.size()];
        }
        if (rng() % 4 == 0) text += gaps[rng() % gaps.size()];
        const std::string general = text + nbsp;
        EXPECT_EQ(title_case(text), title_case(general)) << text;
        const NameParts a = split_name(text), b = split_name(general);
        EXPECT_EQ(std::tie(a.lastName, a.firstName, a.middleName, a.unsplit),
                  std::tie(b.lastName, b.firstName, b.middleName, b.unsplit)) << text;
        EXPECT_EQ(parent(text), parent(general)) << text;
        EXPECT_EQ(marker_of(text), marker_of(general)) << text;
        EXPECT_EQ(strip_text(text), strip_text(general)) << text;
        EXPECT_EQ(collapse_text(text), collapse_text(general)) << text;
    }
    // The Latin-1 letters change case as the Unicode case mapping has them.
    for (char32_t c = 0x20; c < 0x250; ++c) {
        std::string s;
        common::append_utf8(s, c);
        s = "a" + s + "Z";
        EXPECT_EQ(upper_text(s), common::upper(s)) << static_cast<unsigned>(c);
        EXPECT_EQ(lower_text(s), common::lower(s)) << static_cast<unsigned>(c);
    }
}

TEST(Learners, BlocksInOrder) {
    // With 25 boys on rows 7–31 and their marker on row 32, girl i (from 25) is on row 8 + i, so
    // the first girl is on row 33.
    Json r = read_of(class_register(25, 25));
    const Json& ls = r["learners"];
    ASSERT_EQ(ls.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(ls[i]["sex"], i < 25 ? "Male" : "Female") << i;
        // Row 32 is the boys' summary row: the girls start below it.
        EXPECT_EQ(ls[i]["row"], static_cast<int>(i < 25 ? 7 + i : 8 + i)) << i;
    }
    EXPECT_EQ(ls[0]["lastName"], "Boya");
    EXPECT_EQ(ls[25]["firstName"], "Ana");
    EXPECT_TRUE(r["looksLikeSf1"]);
}

TEST(Learners, WhatCountsAsALearner) {
    // "1", "-" and "A." are passed over. The bare TOTAL on row 14 ends the scan, so LATE, ANA on
    // row 16 is never reached. SUBTOTAL is kept as a learner whose name did not split.
    CellGrid g = grid({{7, "C", "1"}, {8, "C", "-"}, {9, "C", "A."}, {10, "C", "\u00d1, JUAN"}, {11, "C", "LI, XU"},
                       {12, "C", "TOTAL, JUAN"}, {13, "C", "SUBTOTAL"}, {14, "C", "TOTAL"}, {16, "C", "LATE, ANA"}});
    Json ls = read_of(g)["learners"];
    ASSERT_EQ(ls.size(), 4u);
    EXPECT_EQ(ls[0]["raw"], "\u00d1, JUAN");
    EXPECT_EQ(ls[1]["raw"], "LI, XU");
    EXPECT_EQ(ls[2]["raw"], "TOTAL, JUAN");
    EXPECT_EQ(ls[3]["raw"], "SUBTOTAL");
    EXPECT_EQ(ls[3]["unsplit"], true);
}

TEST(Learners, WrittenSexAndTheBlock) {
    // With the sex caption, a written M or F wins; anything else follows the block.
    CellGrid g = grid({{5, "G", "SEX"}, {7, "C", "A, ANA"}, {7, "G", "F"}, {8, "C", "B, BEN"}, {8, "G", "MALE"},
                       {9, "C", "TOTAL MALE"}, {10, "C", "C, CARL"}, {10, "G", " m "}, {11, "C", "D, DINA"},
                       {11, "G", "MALE"}, {12, "C", "E, EVA"}});
    Json ls = read_of(g)["learners"];
    ASSERT_EQ(ls.size(), 5u);
    const char* sexes[] = {"Female", "Male", "Male", "Female", "Female"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ls[i]["sex"], sexes[i]) << i;
    // Without it the block alone decides, even over a written letter.
    CellGrid h = grid({{7, "C", "A, ANA"}, {7, "G", "F"}, {8, "C", "TOTAL MALE"}, {9, "C", "B, BEN"}, {9, "G", "M"}});
    Json hs = read_of(h)["learners"];
    EXPECT_EQ(hs[0]["sex"], "Male");
    EXPECT_EQ(hs[1]["sex"], "Female");
}

TEST(Learners, FieldsOfARow) {
    // The LRN keeps digits only, and row 8 shows that only the first twelve are kept. Age keeps
    // its number. The name's inner spaces are collapsed. An impossible birthday empties birthdate
    // but keeps birthRaw, and a missing father cell gives "".
    CellGrid g = grid({{7, "A", "1369-0001-0001"}, {7, "C", "  DELA  CRUZ, JUAN, JR., SANTOS "}, {7, "H", "3/7/2019"},
                       {7, "J", "5 yrs"}, {7, "P", "PUROK 3"}, {7, "R", "MABINI"}, {7, "W", "BATANGAS"},
                       {7, "AB", "DELA CRUZ, PEDRO"}, {7, "AF", "SANTOS, MARIA, REYES"},
                       {8, "A", "13690001000199"}, {8, "C", "REYES, ANA"}, {8, "H", "2/29/2019"}});
    Json ls = read_of(g)["learners"];
    ASSERT_EQ(ls.size(), 2u);
    Json want = Json::parse(R"({"row": 7, "raw": "DELA CRUZ, JUAN, JR., SANTOS", "lastName": "Dela Cruz",
        "firstName": "Juan Jr.", "middleName": "Santos", "unsplit": false, "sex": "Male", "lrn": "136900010001",
        "birthdate": "2019-03-07", "birthRaw": "3/7/2019", "age": "5", "address": "Purok 3, Mabini, Batangas",
        "father": "Pedro dela Cruz", "mother": "Maria Reyes Santos"})");
    EXPECT_EQ(ls[0].dump(), want.dump());
    EXPECT_EQ(ls[1]["lrn"], "136900010001");
    EXPECT_EQ(ls[1]["birthdate"], "");
    EXPECT_EQ(ls[1]["birthRaw"], "2/29/2019");
    EXPECT_EQ(ls[1]["father"], "");
}

TEST(Learners, FieldsFromFarColumnsAndASharedColumn) {
    // Captions far to the right (past column IV), and a name caption in the column the father
    // falls back to when his caption is missing: both fields read that one cell.
    CellGrid far = grid({{5, "JZ", "NAME"}, {5, "KA", "SEX"}, {6, "KB", "MOTHER'S MAIDEN NAME"},
                         {7, "JZ", "REYES, ANA"}, {7, "KA", "F"}, {7, "KB", "SANTOS, MARIA"}});
    Json a = read_of(std::move(far))["learners"];
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]["firstName"], "Ana");
    EXPECT_EQ(a[0]["sex"], "Female");
    EXPECT_EQ(a[0]["mother"], "Maria Santos");
    // With only a name caption in AB, name moves there, and father stays at its standard column
    // AB.
    CellGrid shared = grid({{5, "AB", "NAME"}, {7, "AB", "DELA CRUZ, PEDRO"}});
    Json b = read_of(std::move(shared))["learners"];
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]["lastName"], "Dela Cruz");
    EXPECT_EQ(b[0]["father"], "Pedro dela Cruz");
}

TEST(Learners, ScanStopsAndLimits) {
    // TOTAL FEMALE ends the list, so the row below it is never read.
    CellGrid g = grid({{7, "C", "A, ANA"}, {8, "C", "TOTAL FEMALE"}, {10, "C", "B, BEN"}});
    EXPECT_EQ(read_of(g)["learners"].size(), 1u);
    // Row 2000 is read and row 2001 is not. Row 5000 lies beyond the rows the grid keeps.
    CellGrid far = grid({{2000, "C", "LAST, ROW"}});
    far.set(2001, 2, "BEYOND, ROW");
    far.set(5000, 2, "FAR, BELOW");
    Json ls = read_of(std::move(far))["learners"];
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0]["row"], 2000);
}

TEST(Learners, Refusals) {
    // A grid with no cells at all is refused before any scan.
    try {
        read_of(CellGrid());
        FAIL();
    } catch (const Sf1Error& e) {
        EXPECT_STREQ(e.what(), "That spreadsheet is empty.");
    }
    try {
        // The only name sits on row 6, among the caption rows above the learners, so no learner is
        // found and the reader throws.
        read_of(grid({{1, "A", "School Form 1"}, {5, "C", "NAME"}, {6, "C", "JUAN, DELA CRUZ"}}));
        FAIL();
    } catch (const Sf1Error& e) {
        EXPECT_STREQ(e.what(), "No learners were found in that file. Is it the School Form 1 register that LIS gave you?");
    }
}

TEST(Result, KeysAndColumns) {
    Json r = read_of(grid({{7, "C", "A, ANA"}}));
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    // The key order of the result and of each learner is fixed. Without captions, every column
    // entry names the standard letter.
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "sheet", "looksLikeSf1", "header", "learners", "columns"}));
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["sheet"], "SF1");
    EXPECT_EQ(r["looksLikeSf1"], false);  // reported, never a reason to stop
    EXPECT_EQ(r["columns"].dump(), R"({"lrn":"A","name":"C","sex":"G","birth":"H","age":"J","house":"P","barangay":"R","city":"U","province":"W","father":"AB","mother":"AF"})");
    std::vector<std::string> lkeys;
    for (auto& [k, v] : r["learners"][0].items()) lkeys.push_back(k);
    EXPECT_EQ(lkeys, (std::vector<std::string>{"row", "raw", "lastName", "firstName", "middleName", "unsplit", "sex",
                                               "lrn", "birthdate", "birthRaw", "age", "address", "father", "mother"}));
}

TEST(Header, LabelsAndValues) {
    // A value is the next filled cell to the right of its label. The row 4 Grade Level is followed
    // directly by the Section label, so it finds nothing, and the grade comes from the row 5 label
    // with its value.
    CellGrid g = grid({{3, "C", "School ID"}, {3, "E", "136900"}, {3, "G", "Region"}, {3, "I", "Region IV-A"},
                       {3, "K", "Division"}, {3, "M", "Batangas"}, {3, "P", "District"}, {3, "R", "Lipa East"},
                       {4, "C", "Name of School"}, {4, "F", "Mabini Elementary School"}, {4, "K", "School Year"},
                       {4, "M", "2024 - 2025"}, {4, "P", "Grade Level"}, {5, "P", "GRADE LEVEL:"},
                       {5, "R", "Kindergarten"}, {4, "T", "Section"}, {4, "V", "Sampaguita"}});
    EXPECT_EQ(read_header(g).dump(), R"({"schoolId":"136900","region":"Region IV-A","division":"Batangas","district":"Lipa East","school":"Mabini Elementary School","schoolYear":"2024 - 2025","grade":"Kindergarten","section":"Sampaguita"})");
}

TEST(Header, BlankValuesAndLabelWords) {
    // A blank district does not take the next label; the region is never a label word.
    CellGrid g = grid({{3, "A", "School ID"}, {3, "C", "Region"}, {3, "E", "Division"}, {3, "G", "Batangas"},
                       {3, "H", "District"}, {3, "J", "School Name"}, {3, "L", "Mabini ES"}});
    Json h = read_header(g);
    EXPECT_EQ(h["district"], "");
    EXPECT_EQ(h["school"], "Mabini ES");
    EXPECT_EQ(h["region"], "");
    EXPECT_EQ(h["schoolId"], "");  // its neighbour is the next label

    // The longest text between School ID and Division wins, digits and empty cells passed over.
    CellGrid r = grid({{3, "A", "School ID"}, {3, "B", "123456"}, {3, "C", "Region"}, {3, "D", "Region IV-A"},
                       {3, "E", "IV"}, {3, "F", "Division"}});
    EXPECT_EQ(read_header(r)["region"], "Region IV-A");
    // With Division to the left of School ID, there is no span between them, so no region is
    // found.
    CellGrid l = grid({{3, "A", "Division"}, {3, "B", "Region IV-A"}, {3, "C", "School ID"}});
    EXPECT_EQ(read_header(l)["region"], "");

    // Twelve entries of the column list at most; a value further right is not found.
    CellGrid far;
    far.set(4, 0, "School Name");
    for (int c = 1; c <= 13; ++c) far.set(20, c, "x");
    far.set(4, 13, "Too Far School");
    EXPECT_EQ(read_header(far)["school"], "");
    far.set(5, 0, "SCHOOL NAME");
    far.set(5, 12, "Near Enough School");
    EXPECT_EQ(read_header(far)["school"], "Near Enough School");
}

}  // namespace
