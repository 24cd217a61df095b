/*
 * Works out which sheets of a document are printed and in what order, as a list of sides, each
 * holding the sheet numbers printed on it. chosen_sheets turns the ranges into a sorted,
 * duplicate-free list of sheet numbers. printed_sides cuts that list into groups of per_side
 * sheets, then keeps only the odd or even sides, then reverses, then repeats for copies. Because
 * of that order, odd and even are counted on the grouped sides, before any reversal.
 */
#include "platform/print_sides.hpp"

#include <algorithm>
#include <cstddef>

namespace platform {

std::vector<int> chosen_sheets(int sheets, const std::vector<SheetRange>& ranges) {
    // With no ranges every flag starts true; otherwise all start false. A negative count gives an
    // empty vector.
    std::vector<bool> picked(static_cast<std::size_t>(std::max(sheets, 0)), ranges.empty());
    for (const SheetRange& r : ranges) {
        // Each range is clipped to 0..sheets-1. A reversed or out-of-range span never enters the
        // loop, and overlaps only set a flag twice, so each sheet comes out once.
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
    // The last side may hold fewer sheets: 5 sheets at 2 per side gives {0,1}, {2,3}, {4}.
    for (std::size_t first = 0; first < chosen.size(); first += per_side) {
        const auto begin = chosen.begin() + static_cast<std::ptrdiff_t>(first);
        sides.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(std::min(per_side, chosen.size() - first)));
    }
    if (choices.sides != SideSet::all) {
        std::vector<std::vector<int>> kept;
        for (std::size_t i = 0; i < sides.size(); ++i) {
            // Index 0 counts as the first, odd side, so odd keeps i = 0, 2, 4 and even keeps 1, 3.
            if ((i % 2 == 0) == (choices.sides == SideSet::odd)) kept.push_back(std::move(sides[i]));
        }
        sides.swap(kept);
    }
    if (choices.reverse) std::reverse(sides.begin(), sides.end());
    const std::size_t copies = static_cast<std::size_t>(std::max(choices.copies, 1));
    std::vector<std::vector<int>> out;
    out.reserve(sides.size() * copies);
    if (choices.collate) {
        // Collated, 2 copies of sides A and B give A B A B; the other branch gives A A B B.
        for (std::size_t c = 0; c < copies; ++c) out.insert(out.end(), sides.begin(), sides.end());
    } else {
        for (const auto& side : sides) out.insert(out.end(), copies, side);
    }
    return out;
}

}  // namespace platform
