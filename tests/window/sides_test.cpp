// The order of a print's sides as a printer makes it: the range picks sheets, sheets go onto sides
// in reading order, and the page set, the order and the copies apply to whole sides; and the places
// of the sheets on a side.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "window/detail.hpp"

namespace {

using window::detail::PrintChoices;
using window::detail::SheetRange;
using window::detail::SideSet;

// Sheets counted from 1 as the dialog shows them: "7 | 5,6 | 3,4 | 1,2".
std::string shown(const std::vector<std::vector<int>>& sides) {
    std::string out;
    for (const auto& side : sides) {
        if (!out.empty()) out += " | ";
        for (std::size_t i = 0; i < side.size(); ++i) out += (i ? "," : "") + std::to_string(side[i] + 1);
    }
    return out;
}

// "1,3-4" as the dialog's Pages field gives it, counted from 0.
std::vector<SheetRange> ranges(const std::vector<std::pair<int, int>>& from_one) {
    std::vector<SheetRange> out;
    for (auto [first, last] : from_one) out.push_back({first - 1, last - 1});
    return out;
}

struct SidesCase {
    const char* name;
    int sheets;
    PrintChoices choices;
    const char* sides;
};

PrintChoices choose(int per_side, SideSet set = SideSet::all, bool reverse = false, int copies = 1, bool collate = false,
                    std::vector<SheetRange> picked = {}) {
    PrintChoices c;
    c.ranges = std::move(picked);
    c.per_side = per_side;
    c.sides = set;
    c.reverse = reverse;
    c.copies = copies;
    c.collate = collate;
    return c;
}

TEST(PrintSides, ChoicesApplyToSidesAsAPrinterAppliesThem) {
    const SidesCase cases[] = {
        {"every sheet once", 4, choose(1), "1 | 2 | 3 | 4"},
        {"reverse, one per side", 4, choose(1, SideSet::all, true), "4 | 3 | 2 | 1"},
        {"reverse, two per side", 7, choose(2, SideSet::all, true), "7 | 5,6 | 3,4 | 1,2"},
        {"reverse, four per side, one side", 4, choose(4, SideSet::all, true), "1,2,3,4"},
        {"reverse, four per side", 6, choose(4, SideSet::all, true), "5,6 | 1,2,3,4"},
        {"two copies collated, two per side", 3, choose(2, SideSet::all, false, 2, true), "1,2 | 3 | 1,2 | 3"},
        {"two copies uncollated, two per side", 4, choose(2, SideSet::all, false, 2, false), "1,2 | 1,2 | 3,4 | 3,4"},
        {"two copies uncollated", 3, choose(1, SideSet::all, false, 2, false), "1 | 1 | 2 | 2 | 3 | 3"},
        {"odd sides, two per side", 8, choose(2, SideSet::odd), "1,2 | 5,6"},
        {"even sides, two per side", 7, choose(2, SideSet::even), "3,4 | 7"},
        {"odd sides", 5, choose(1, SideSet::odd), "1 | 3 | 5"},
        {"even sides of one", 1, choose(1, SideSet::even), ""},
        {"odd, reversed, three copies collated", 5, choose(1, SideSet::odd, true, 3, true),
         "5 | 3 | 1 | 5 | 3 | 1 | 5 | 3 | 1"},
        {"reversed, two copies uncollated, two per side", 3, choose(2, SideSet::all, true, 2, false), "3 | 3 | 1,2 | 1,2"},
        {"a range", 4, choose(1, SideSet::all, false, 1, false, ranges({{2, 3}})), "2 | 3"},
        {"a range of parts, two per side", 5, choose(2, SideSet::all, false, 1, false, ranges({{1, 1}, {3, 4}})),
         "1,3 | 4"},
        {"ranges out of order and overlapping", 7, choose(1, SideSet::all, false, 1, false, ranges({{4, 5}, {1, 2}, {2, 2}})),
         "1 | 2 | 4 | 5"},
        {"a range partly past the end, reversed", 7, choose(1, SideSet::all, true, 1, false, ranges({{6, 9}})), "7 | 6"},
        {"a range past the end", 7, choose(2, SideSet::all, false, 2, true, ranges({{20, 30}})), ""},
        {"a range, two per side, odd sides, reversed", 9,
         choose(2, SideSet::odd, true, 1, false, ranges({{2, 9}})), "6,7 | 2,3"},
        {"six per side, two copies collated", 8, choose(6, SideSet::all, false, 2, true),
         "1,2,3,4,5,6 | 7,8 | 1,2,3,4,5,6 | 7,8"},
        {"no sheets", 0, choose(2, SideSet::all, false, 2, true), ""},
    };
    for (const SidesCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(window::detail::printed_sides(c.sheets, c.choices)), c.sides);
    }
}

TEST(PrintSides, ARangePicksTheDocumentsSheetsInOrderOnce) {
    EXPECT_EQ(window::detail::chosen_sheets(5, {}), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(window::detail::chosen_sheets(5, ranges({{1, 1}, {3, 4}})), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(window::detail::chosen_sheets(7, ranges({{5, 6}, {2, 5}})), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(window::detail::chosen_sheets(7, ranges({{6, 30}})), (std::vector<int>{5, 6}));
    EXPECT_EQ(window::detail::chosen_sheets(7, ranges({{20, 30}})), std::vector<int>());
    EXPECT_EQ(window::detail::chosen_sheets(3, {{-4, 0}}), std::vector<int>{0});
}

// Columns by rows, and the side's turn, for each number of sheets to a side the dialog offers and
// for portrait and landscape sheets: each place as near the sheets' own shape as the grid allows.
TEST(PrintSides, SheetsToASideLieOnAGridTurnedToTheirShape) {
    struct GridCase {
        int per_side;
        bool sheets_landscape;
        int columns, rows;
        bool side_landscape;
    };
    const GridCase cases[] = {
        {1, false, 1, 1, false}, {1, true, 1, 1, true},    {2, false, 2, 1, true},  {2, true, 1, 2, false},
        {4, false, 2, 2, false}, {4, true, 2, 2, true},    {6, false, 3, 2, true},  {6, true, 2, 3, false},
        {9, false, 3, 3, false}, {9, true, 3, 3, true},    {16, false, 4, 4, false}, {16, true, 4, 4, true},
        // Numbers the dialog does not offer print one to a side.
        {3, false, 1, 1, false}, {0, true, 1, 1, true},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.per_side) + (c.sheets_landscape ? " landscape" : " portrait") + " sheets");
        const window::detail::SideGrid grid = window::detail::side_grid(c.per_side, c.sheets_landscape);
        EXPECT_EQ(grid.columns, c.columns);
        EXPECT_EQ(grid.rows, c.rows);
        EXPECT_EQ(grid.landscape, c.side_landscape);
    }
}

// The sheets of a full side as a reader reads them, row by row from the top, each row from the left:
// "2,1,4,3" for four to a side filled right to left.
std::string read_side(int per_side, bool sheets_landscape, window::detail::PlaceOrder order) {
    const window::detail::SideGrid grid = window::detail::side_grid(per_side, sheets_landscape);
    std::vector<int> at(static_cast<std::size_t>(grid.places()), 0);
    for (int k = 0; k < grid.places(); ++k) {
        const window::detail::Place p = window::detail::place_of(grid, k, order);
        at[static_cast<std::size_t>(p.row * grid.columns + p.column)] = k + 1;
    }
    std::string out;
    for (int sheet : at) out += (out.empty() ? "" : ",") + std::to_string(sheet);
    return out;
}

// Each of the dialog's eight orders fills a side's places as its name says, on grids of rows and of
// columns alike; where a grid has one row (or column) the order along it alone counts.
TEST(PrintSides, APagesOrderFillsTheSidesPlacesAsItsNameSays) {
    using window::detail::PlaceOrder;
    struct OrderCase {
        int per_side;
        bool sheets_landscape;
        PlaceOrder order;
        const char* read;
    };
    const OrderCase cases[] = {
        // Two portrait sheets side by side.
        {2, false, PlaceOrder::lrtb, "1,2"}, {2, false, PlaceOrder::rltb, "2,1"}, {2, false, PlaceOrder::lrbt, "1,2"},
        {2, false, PlaceOrder::tbrl, "2,1"},
        // Two landscape sheets one above the other.
        {2, true, PlaceOrder::lrtb, "1,2"}, {2, true, PlaceOrder::lrbt, "2,1"}, {2, true, PlaceOrder::rltb, "1,2"},
        {2, true, PlaceOrder::btlr, "2,1"},
        {4, false, PlaceOrder::lrtb, "1,2,3,4"}, {4, false, PlaceOrder::lrbt, "3,4,1,2"},
        {4, false, PlaceOrder::rltb, "2,1,4,3"}, {4, false, PlaceOrder::rlbt, "4,3,2,1"},
        {4, false, PlaceOrder::tblr, "1,3,2,4"}, {4, false, PlaceOrder::tbrl, "3,1,4,2"},
        {4, false, PlaceOrder::btlr, "2,4,1,3"}, {4, false, PlaceOrder::btrl, "4,2,3,1"},
        {4, true, PlaceOrder::tbrl, "3,1,4,2"},
        // Three columns of two rows, and two columns of three.
        {6, false, PlaceOrder::rltb, "3,2,1,6,5,4"}, {6, false, PlaceOrder::tblr, "1,3,5,2,4,6"},
        {6, false, PlaceOrder::btrl, "6,4,2,5,3,1"}, {6, true, PlaceOrder::tblr, "1,4,2,5,3,6"},
        {6, true, PlaceOrder::lrbt, "5,6,3,4,1,2"},
        {9, false, PlaceOrder::tbrl, "7,4,1,8,5,2,9,6,3"},
        {16, true, PlaceOrder::btlr, "4,8,12,16,3,7,11,15,2,6,10,14,1,5,9,13"},
        {1, false, PlaceOrder::rlbt, "1"},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.per_side) + (c.sheets_landscape ? " landscape " : " portrait ") +
                     window::detail::keyword(c.order));
        EXPECT_EQ(read_side(c.per_side, c.sheets_landscape, c.order), c.read);
    }
}

// CUPS's filter lays landscape sheets several to a side turned a quarter: the order it is asked is
// the reader's turned with them (as found by printing each order through pdftopdf); portrait sheets
// keep theirs. The keywords name the orders both ways.
TEST(PrintSides, APrinterIsAskedTheOrderTurnedWithLandscapeSheets) {
    using window::detail::PlaceOrder;
    const std::pair<const char*, const char*> turned[] = {
        {"lrtb", "btlr"}, {"lrbt", "btrl"}, {"rltb", "tblr"}, {"rlbt", "tbrl"},
        {"tblr", "lrbt"}, {"tbrl", "lrtb"}, {"btlr", "rlbt"}, {"btrl", "rltb"},
    };
    for (const auto& [reader, printer] : turned) {
        SCOPED_TRACE(reader);
        const PlaceOrder order = window::detail::place_order(reader);
        EXPECT_STREQ(window::detail::keyword(order), reader);
        EXPECT_STREQ(window::detail::keyword(window::detail::printer_order(order, true)), printer);
        EXPECT_EQ(window::detail::printer_order(order, false), order);
    }
    EXPECT_EQ(window::detail::place_order(""), PlaceOrder::lrtb);
    EXPECT_EQ(window::detail::place_order("upside"), PlaceOrder::lrtb);
}

}  // namespace
