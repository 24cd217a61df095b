// The order of a print's sides and the places on each, as a printer makes them.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "window/detail.hpp"

namespace window::detail {

// Picks every sheet when no range is given, since each flag starts as ranges.empty(). Ranges are
// clipped to 0..sheets-1 and may overlap, so the result is ascending with no duplicates: 5 sheets
// with ranges 1–2 and 2–7 give 1, 2, 3, 4.
std::vector<int> chosen_sheets(int sheets, const std::vector<SheetRange>& ranges) {
    std::vector<bool> picked(static_cast<std::size_t>(std::max(sheets, 0)), ranges.empty());
    for (const SheetRange& r : ranges) {
        for (int s = std::max(r.first, 0); s <= std::min(r.last, sheets - 1); ++s) picked[static_cast<std::size_t>(s)] = true;
    }
    std::vector<int> out;
    for (int s = 0; s < sheets; ++s) {
        if (picked[static_cast<std::size_t>(s)]) out.push_back(s);
    }
    return out;
}

// Works in a printer's order: sheets are grouped into sides first, then the odd or even set is
// taken, then the order is reversed, then copies are made, always of whole sides.
std::vector<std::vector<int>> printed_sides(int sheets, const PrintChoices& choices) {
    const std::vector<int> chosen = chosen_sheets(sheets, choices.ranges);
    const std::size_t per_side = static_cast<std::size_t>(std::max(choices.per_side, 1));
    std::vector<std::vector<int>> sides;
    // The last side may hold fewer sheets: 5 sheets at 2 per side give {0,1}, {2,3}, {4}.
    for (std::size_t first = 0; first < chosen.size(); first += per_side) {
        const auto begin = chosen.begin() + static_cast<std::ptrdiff_t>(first);
        sides.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(std::min(per_side, chosen.size() - first)));
    }
    if (choices.sides != SideSet::all) {
        std::vector<std::vector<int>> kept;
        // Side 0 is the first side and counts as odd, so the odd set keeps indices 0, 2, 4 and so
        // on.
        for (std::size_t i = 0; i < sides.size(); ++i) {
            if ((i % 2 == 0) == (choices.sides == SideSet::odd)) kept.push_back(std::move(sides[i]));
        }
        sides.swap(kept);
    }
    if (choices.reverse) std::reverse(sides.begin(), sides.end());
    const std::size_t copies = static_cast<std::size_t>(std::max(choices.copies, 1));
    std::vector<std::vector<int>> out;
    out.reserve(sides.size() * copies);
    // With sides A and B and 2 copies, collation gives A B A B; without it, A A B B.
    if (choices.collate) {
        for (std::size_t c = 0; c < copies; ++c) out.insert(out.end(), sides.begin(), sides.end());
    } else {
        for (const auto& side : sides) out.insert(out.end(), copies, side);
    }
    return out;
}

// Only 2 and 6 per side give a grid with other columns than rows, and then the side turns against
// the sheets. Two portrait sheets give a landscape side of 2 columns and 1 row; two landscape
// sheets give 1 column and 2 rows.
SideGrid side_grid(int per_side, bool sheets_landscape) {
    // Columns and rows on a portrait side.
    SideGrid grid;
    switch (per_side) {
        case 2: grid = {1, 2}; break;
        case 4: grid = {2, 2}; break;
        case 6: grid = {2, 3}; break;
        case 9: grid = {3, 3}; break;
        case 16: grid = {4, 4}; break;
        default: break;
    }
    grid.landscape = sheets_landscape;
    // A grid of other columns than rows has places of the other shape than its side's.
    if (grid.columns != grid.rows) {
        grid.landscape = !sheets_landscape;
        if (grid.landscape) std::swap(grid.columns, grid.rows);
    }
    return grid;
}

namespace {

constexpr const char* KEYWORDS[] = {"lrtb", "lrbt", "rltb", "rlbt", "tblr", "tbrl", "btlr", "btrl"};

}  // namespace

// The index in KEYWORDS is taken as the PlaceOrder value, so the two must list the orders alike;
// an unknown keyword reads as lrtb.
PlaceOrder place_order(std::string_view keyword) {
    for (std::size_t i = 0; i < std::size(KEYWORDS); ++i) {
        if (keyword == KEYWORDS[i]) return static_cast<PlaceOrder>(i);
    }
    return PlaceOrder::lrtb;
}

const char* keyword(PlaceOrder order) { return KEYWORDS[static_cast<std::size_t>(order)]; }

// For 3 columns, 2 rows, "rlbt" and k 4: the walk goes along rows, so first is 1 and second is 1;
// both directions are mirrored, giving column 1 and row 0.
Place place_of(const SideGrid& grid, int k, PlaceOrder order) {
    const std::string_view name = keyword(order);
    const bool by_rows = name[0] == 'l' || name[0] == 'r';
    // Along the first direction first; the second moves on once a row (or column) is full.
    const int along = by_rows ? grid.columns : grid.rows;
    const int first = k % std::max(along, 1), second = k / std::max(along, 1);
    const bool rightwards = name.find("lr") != std::string_view::npos;
    const bool downwards = name.find("tb") != std::string_view::npos;
    const int column = by_rows ? first : second, row = by_rows ? second : first;
    return {rightwards ? column : grid.columns - 1 - column, downwards ? row : grid.rows - 1 - row};
}

// For landscape sheets each direction turns a quarter: lr becomes bt, rl becomes tb, tb becomes lr
// and bt becomes rl, so lrtb becomes btlr.
PlaceOrder printer_order(PlaceOrder order, bool sheets_landscape) {
    if (!sheets_landscape) return order;
    std::string turned;
    const std::string_view name = keyword(order);
    for (std::size_t i = 0; i < name.size(); i += 2) {
        const std::string_view pair = name.substr(i, 2);
        turned += pair == "lr" ? "bt" : pair == "rl" ? "tb" : pair == "tb" ? "lr" : "rl";
    }
    return place_order(turned);
}

}  // namespace window::detail
