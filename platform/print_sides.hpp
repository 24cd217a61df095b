#pragma once
// The order in which a print's sheets come out, as a printer orders them: the range picks the
// document's sheets, which go onto sides so many to a side in reading order; the page set, the
// order and the copies then apply to those sides, each copy starting on a side of its own. No
// toolkit here: the window's drawing and the job sent to a printer count alike.
#include <vector>

namespace platform {

// Sheets of the document, numbered from 0, both ends included.
struct SheetRange {
    int first = 0;
    int last = 0;
};

enum class SideSet { all, odd, even };

// What the print dialog asks besides the paper and the scale.
struct PrintChoices {
    std::vector<SheetRange> ranges;  // none: every sheet
    int per_side = 1;                // sheets on one side
    SideSet sides = SideSet::all;    // the odd sides are the first, the third...
    bool reverse = false;            // the last side first
    int copies = 1;
    bool collate = false;  // every side of a copy before the next copy; else each side so many times
};

// The sheets of a document of `sheets` sheets that `ranges` pick (none: every sheet), in the
// document's order and each once, as a printer takes a range; numbers beyond the document pick
// nothing.
std::vector<int> chosen_sheets(int sheets, const std::vector<SheetRange>& ranges);

// The sides in the order they come out, each the sheets on it in reading order. Empty when the
// choices pick no sheet of the document.
std::vector<std::vector<int>> printed_sides(int sheets, const PrintChoices& choices);

}  // namespace platform
