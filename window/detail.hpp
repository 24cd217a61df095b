#pragma once
// What only tests need of the window: the order in which a print's sheets come out and where they
// lie on a side, as a printer makes them. The range picks the document's sheets, which go onto
// sides so many to a side in reading order; the page set, the order and the copies then apply to
// those sides, each copy starting on a side of its own. No toolkit here: the window's drawing, the
// job sent to a printer and the tests that read a printout count alike.
#include <string_view>
#include <vector>

namespace window::detail {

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

// The places of one side: so many columns and rows, filled in reading order, on paper turned
// landscape or not.
struct SideGrid {
    int columns = 1;
    int rows = 1;
    bool landscape = false;
    int places() const { return columns * rows; }
};

// The order in which the places of a side are filled, as the dialog's "Page Ordering" names it
// and as a reader of the side sees it, its sheets upright: "lrtb" is left to right along a row,
// the rows from the top; "tbrl" down a column, the columns from the right.
enum class PlaceOrder { lrtb, lrbt, rltb, rlbt, tblr, tbrl, btlr, btrl };

// The order named by its keyword ("lrtb", as IPP's number-up-layout and GTK's settings have it);
// reading order for none or any other.
PlaceOrder place_order(std::string_view keyword);
const char* keyword(PlaceOrder order);

struct Place {
    int column = 0;
    int row = 0;
};

// Where the `k`-th sheet of a side (from 0) lies on `grid`, filled in `order`.
Place place_of(const SideGrid& grid, int k, PlaceOrder order);

// The order to ask of CUPS's filter (pdftopdf) so that a reader sees `order`: it lays landscape
// sheets several to a side turned a quarter, so that its left to right is a reader's bottom to top
// and its top to bottom a reader's left to right.
PlaceOrder printer_order(PlaceOrder order, bool sheets_landscape);

// The places for `per_side` sheets to a side (1, 2, 4, 6, 9 or 16, as the dialog offers them; any
// other number prints one to a side), the paper turned so that each place has the shape of the
// side's sheets (landscape or not) as nearly as it can: two portrait sheets stand side by side on a
// landscape side, two landscape ones one above the other on a portrait side, six likewise; four,
// nine and sixteen keep the sheets' own turn.
SideGrid side_grid(int per_side, bool sheets_landscape);

}  // namespace window::detail
