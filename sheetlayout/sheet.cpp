// One printed page of a form template's sheet for one pupil: its blocks in stacking order,
// each rendered by its type and placed by its own inline style, after the draft mark.
#include <algorithm>
#include <numeric>

#include "printdocs/printdocs.hpp"
#include "sheetlayout/sheetlayout.hpp"

namespace sheetlayout::detail {

namespace {

using common::member;

// A plain linear search through the table.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view v) {
    return std::find(table.begin(), table.end(), v) != table.end();
}

void collect(StaleMap* stale, const Json& b, std::vector<std::string>& report) {
    // Only runs when a stale map was asked for and some addresses matched nothing. Addresses go
    // into a set under the block id's text form, so repeated addresses collapse to one.
    if (!stale || report.empty()) return;
    auto& set = (*stale)[common::text_form(b.at("id"))];
    for (auto& address : report) set.insert(std::move(address));
}

}  // namespace

void append_sheet(std::string& out, const Json& sh, const Json& layout, const RenderContext& ctx,
                  const std::vector<std::string>& flows, std::int64_t index, std::int64_t total, StaleMap* stale,
                  const std::vector<std::string>* styles) {
    const Json& blocks = member(sh, "blocks");
    // A missing or non-list blocks member gives an empty order, so the sheet prints with only the
    // draft mark.
    std::vector<std::size_t> order(blocks.is_array() ? blocks.size() : 0);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Blocks are drawn in ascending z order. The sort is stable, so blocks with equal z keep their
    // stored order and a later one is drawn over an earlier one.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return blocks[a].at("z").get<double>() < blocks[b].at("z").get<double>();
    });

    out += "<div class=\"sheet\">";
    out += printdocs::detail::draft_mark(ctx.draft);
    for (std::size_t i : order) {
        const Json& b = blocks[i];
        const Json& show = member(b, "show");
        // With total 3, a "first" block prints only on page 0 and a "last" block only on page 2.
        if (show == "first" && index != 0) continue;
        if (show == "last" && index != total - 1) continue;

        const Json& type_value = b.at("type");
        const std::string type = common::text_form(type_value);
        out += "<div class=\"blk";
        if (type == "text") out += " free-text";
        else if (type == "image") out += " is-image";
        else if (type == "field") out += " is-field";
        out += "\" data-id=\"";
        printdocs::detail::append_e(out, b.at("id"));
        out += "\" data-type=\"";
        printdocs::detail::append_e(out, type_value);
        out += "\" style=\"";
        // Precomputed styles are indexed by stored position; a list that is too short falls back
        // to block_style for the rest.
        if (styles && i < styles->size()) out += (*styles)[i];
        else out += block_style(b);
        out += "\">";

        std::vector<std::string> report;
        // Unmatched addresses are gathered only when the caller passed a stale map.
        std::vector<std::string>* rep = stale ? &report : nullptr;
        if (type == "domainFlow") {
            static const std::string none;
            // Flow tables are looked up by the block's stored position, not its drawing order; a
            // missing entry prints no tables.
            const std::string& tables = i < flows.size() ? flows[i] : none;
            // The cell step keeps every table, so the columns can be chosen before it writes
            // the tables straight into the page.
            const std::int64_t cols = flow_columns(b, tables);
            // A column count of 0 writes the tables without a column wrapper.
            if (cols) {
                out += "<div class=\"flowcols\" style=\"column-count:";
                out += std::to_string(cols);
                out += "\">";
            }
            append_cell_html(out, tables, member(b, "cells"), rep, member(b, "merges"));
            if (cols) out += "</div>";
            collect(stale, b, report);
        } else if (type == "field") {
            // Field blocks get no cell overrides or merges, so they report no stale addresses.
            out += field(b, ctx);
        } else if (listed(CONTENT_BLOCKS, type)) {
            append_cell_html(out, content(type, ctx), member(b, "cells"), rep, member(b, "merges"));
            collect(stale, b, report);
        } else {
            // Any type not matched above is drawn as a free block with the layout.
            out += free(b, layout);
        }
        out += "</div>";
    }
    out += "</div>";
}

// Wraps append_sheet into a fresh string without precomputed styles, so each block's style is
// computed here.
std::string sheet(const Json& sh, const Json& layout, const RenderContext& ctx, const std::vector<std::string>& flows,
                  std::int64_t index, std::int64_t total, StaleMap* stale) {
    std::string out;
    append_sheet(out, sh, layout, ctx, flows, index, total, stale);
    return out;
}

}  // namespace sheetlayout::detail
