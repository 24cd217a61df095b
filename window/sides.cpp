// The order of a print's sides and the places on each, as a printer makes them.
#include <algorithm>
#include <cstddef>
#include <utility>

#include "window/detail.hpp"

namespace window::detail {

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

std::vector<std::vector<int>> printed_sides(int sheets, const PrintChoices& choices) {
    const std::vector<int> chosen = chosen_sheets(sheets, choices.ranges);
    const std::size_t per_side = static_cast<std::size_t>(std::max(choices.per_side, 1));
    std::vector<std::vector<int>> sides;
    for (std::size_t first = 0; first < chosen.size(); first += per_side) {
        const auto begin = chosen.begin() + static_cast<std::ptrdiff_t>(first);
        sides.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(std::min(per_side, chosen.size() - first)));
    }
    if (choices.sides != SideSet::all) {
        std::vector<std::vector<int>> kept;
        for (std::size_t i = 0; i < sides.size(); ++i) {
            if ((i % 2 == 0) == (choices.sides == SideSet::odd)) kept.push_back(std::move(sides[i]));
        }
        sides.swap(kept);
    }
    if (choices.reverse) std::reverse(sides.begin(), sides.end());
    const std::size_t copies = static_cast<std::size_t>(std::max(choices.copies, 1));
    std::vector<std::vector<int>> out;
    out.reserve(sides.size() * copies);
    if (choices.collate) {
        for (std::size_t c = 0; c < copies; ++c) out.insert(out.end(), sides.begin(), sides.end());
    } else {
        for (const auto& side : sides) out.insert(out.end(), copies, side);
    }
    return out;
}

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

}  // namespace window::detail
