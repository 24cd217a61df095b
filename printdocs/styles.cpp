// The two print stylesheets. Every rule is flat and scoped under the print container, with
// font sizes in points and box lengths in millimetres: the layout model re-reads PRINT_CSS
// to style template blocks, so keep that shape when adding a rule.
#include "printdocs/printdocs.hpp"

namespace printdocs {

// The portrait stylesheet. Each sheet is 190mm wide and at least 276mm tall, with a page break
// after every sheet except the last. The sheet is positioned so that the draft mark (inset 0,
// ignoring the pointer) and the footer (6mm from the bottom) can sit absolutely on it. The interp
// classes (head, cap, lab, bx, line, sig) and .caveats match the markup in results.cpp. td.bx at
// width 1% with nowrap shrinks its column to the box, which is at least 22mm wide. Each line
// span's bottom border draws the rule. The .compact rules outrank the base rules by selector
// weight, not by their order.
const std::string PRINT_CSS = R"CSS(
<style>
/* container and sheet */
#printContainer { font-family: 'Segoe UI', system-ui, sans-serif; color: #000; }
#printContainer .sheet, #printContainer .sheet * { box-sizing: border-box; }
#printContainer .sheet { width: 190mm; min-height: 276mm; margin: 0 auto; padding: 10mm 10mm; page-break-after: always; break-after: page; position: relative; }
#printContainer .sheet:last-child { page-break-after: auto; break-after: auto; }
/* draft mark */
#printContainer .draft-mark { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; pointer-events: none; z-index: 10; }
#printContainer .draft-mark span { transform: rotate(-32deg); font-size: 46px; font-weight: 800; color: rgba(200, 30, 30, .16); letter-spacing: .06em; text-align: center; line-height: 1.3; }
/* cover sheet; the address stays inline under the school's name */
#printContainer .dep-head { text-align: center; font-size: 11.5pt; line-height: 1.5; }
#printContainer .dep-head .sch { font-weight: 700; text-transform: uppercase; border-bottom: 1px solid #000; display: inline-block; min-width: 78mm; padding: 0 4mm; }
#printContainer .dep-head .addr { font-size: 10pt; }
#printContainer .cover-title { text-align: center; font-size: 40pt; font-weight: 800; letter-spacing: .01em; margin: 9mm 0 2mm; }
#printContainer .cover-sub { text-align: center; font-size: 17pt; font-weight: 700; line-height: 1.3; color: #1a4fa0; margin-bottom: 8mm; }
#printContainer .cover-fields { font-size: 12pt; line-height: 2.4; margin: 6mm 0; }
#printContainer .cover-fields .fill { display: inline-block; border-bottom: 1px solid #000; min-width: 105mm; padding-left: 2mm; font-weight: 600; }
#printContainer .lrn-boxes { display: inline-flex; gap: 1.2mm; vertical-align: middle; }
#printContainer .lrn-boxes b { width: 6.5mm; height: 8mm; border: 1px solid #000; display: inline-flex; align-items: center; justify-content: center; font-size: 11pt; font-weight: 600; }
#printContainer .lrn-dash { padding: 0 1.5mm; font-weight: 700; }
#printContainer .cover-note { border: 1.5px solid #2e9e4f; border-radius: 3mm; padding: 4mm 5mm; font-size: 10.5pt; line-height: 1.55; margin: 8mm 0; }
#printContainer .sign-row { display: flex; justify-content: space-between; margin-top: 14mm; font-size: 10.5pt; }
#printContainer .sign { text-align: center; min-width: 62mm; }
#printContainer .sign .who { font-weight: 700; text-transform: uppercase; border-bottom: 1px solid #000; display: block; padding-bottom: 1mm; min-height: 6mm; }
#printContainer .sign .role { font-size: 9.5pt; }
/* profile */
#printContainer h2.page-title { text-align: center; font-size: 12.5pt; font-weight: 700; margin: 0 0 3mm; text-transform: uppercase; letter-spacing: .02em; }
#printContainer .prof { font-size: 10.5pt; line-height: 1.7; }
#printContainer .prof .fill { display: inline-block; border-bottom: 1px solid #000; min-width: 62mm; padding-left: 2mm; font-weight: 600; }
#printContainer .prof .fill.short { min-width: 34mm; }
#printContainer .hand { margin: 1.5mm 0 2.5mm; font-size: 10.5pt; }
#printContainer .hand .opt { margin-right: 7mm; }
#printContainer .hand .bx { display: inline-block; width: 4mm; height: 4mm; border: 1px solid #000; margin-right: 1.5mm; vertical-align: -0.5mm; text-align: center; line-height: 3.6mm; font-size: 9pt; font-weight: 700; }
/* summary of assessment */
#printContainer table.sum { border-collapse: collapse; width: 100%; font-size: 9.5pt; margin-top: 2mm; }
#printContainer table.sum th, #printContainer table.sum td { border: 1px solid #000; padding: 0.7mm 2mm; text-align: center; }
#printContainer table.sum td.dom { text-align: left; font-weight: 600; }
#printContainer table.sum th.lbl { background: #ffff99; text-align: left; font-weight: 700; }
#printContainer table.sum th.bosy { background: #ffe14d; }
#printContainer table.sum th.mosy { background: #d9ead3; }
#printContainer table.sum th.eosy { background: #c7d9f1; }
#printContainer table.sum tr.sum-row td { background: #f9d5e8; font-weight: 700; }
#printContainer table.sum tr.std-row td { background: #b9e3ee; font-weight: 700; }
/* interpretation table; rules are drawn under the spans so neighbouring lines keep a gap */
#printContainer table.interp { border-collapse: collapse; width: 100%; font-size: 10.5pt; }
#printContainer .sheet > table.interp { margin-top: 4mm; }
#printContainer table.interp td { padding: 0 0 0.5mm; vertical-align: bottom; }
#printContainer table.interp td.lab { width: 13mm; font-weight: 600; }
#printContainer table.interp td.bx { width: 1%; white-space: nowrap; text-align: center; font-weight: 700; padding-right: 2mm; }
#printContainer table.interp td.bx span { display: inline-block; min-width: 22mm; height: 6mm; line-height: 6mm; border: 1px solid #000; padding: 0 1.5mm; white-space: nowrap; }
#printContainer table.interp td.line { padding: 0 3mm 0.5mm 1mm; }
#printContainer table.interp td.line span { display: block; border-bottom: 1px solid #000; min-height: 4mm; }
#printContainer table.interp td.sig { width: 52mm; }
#printContainer table.interp td.cap { font-size: 8pt; text-align: center; padding: 0 2mm 0.4mm; border: none; vertical-align: bottom; font-weight: 400; }
#printContainer table.interp tr.head td { padding-bottom: 0.4mm; }
/* profile sheet with three or more periods: wins back the third period's height */
#printContainer .sheet.compact .prof { line-height: 1.6; }
#printContainer .sheet.compact table.sum th, #printContainer .sheet.compact table.sum td { padding: 0.45mm 1.5mm; }
#printContainer .sheet.compact table.interp td.cap { padding-bottom: 0.8mm; }
#printContainer .sheet.compact table.interp td { padding-bottom: 0.3mm; }
#printContainer .sheet.compact .caveats { font-size: 7pt; padding: 1.2mm 2mm; }
/* notes on the assessment */
#printContainer .caveats { margin-top: 2.5mm; padding: 1.5mm 2.5mm; border: 0.6px solid #000; border-left: 1.2mm solid #000; font-size: 7.5pt; line-height: 1.35; }
#printContainer .caveats b { display: block; margin-bottom: 0.5mm; }
#printContainer .caveats p { margin: 0 0 0.5mm; }
#printContainer .caveats p:last-child { margin-bottom: 0; }
/* legend */
#printContainer table.legend { border-collapse: collapse; width: 100%; font-size: 8.5pt; margin-top: 2.5mm; }
#printContainer table.legend th, #printContainer table.legend td { border: 1px solid #000; padding: 0.7mm 2.5mm; }
#printContainer table.legend th { background: #f0f0f0; font-weight: 700; text-align: center; }
#printContainer table.legend td.range { text-align: center; width: 34mm; }
/* checklist domain tables */
#printContainer table.dom { border-collapse: collapse; width: 100%; font-size: 9.5pt; margin-bottom: 6mm; }
#printContainer table.dom th, #printContainer table.dom td { border: 1px solid #000; padding: 1.1mm 2mm; }
#printContainer table.dom th.name { text-align: left; font-size: 11pt; font-weight: 800; letter-spacing: .02em; }
#printContainer table.dom th.per { width: 15mm; text-align: center; font-size: 9.5pt; font-weight: 800; }
#printContainer table.dom th.per.bosy { background: #ffe14d; }
#printContainer table.dom th.per.mosy { background: #d9ead3; }
#printContainer table.dom th.per.eosy { background: #fff9c4; }
#printContainer table.dom td.num { width: 8mm; text-align: center; font-weight: 600; }
#printContainer table.dom td.tick { width: 15mm; text-align: center; font-size: 11pt; font-weight: 700; }
#printContainer table.dom tr.total td { background: #d0d0d0; font-weight: 800; }
/* sheet footer */
#printContainer .foot { position: absolute; bottom: 6mm; left: 10mm; right: 10mm; font-size: 8pt; color: #555; display: flex; justify-content: space-between; }
</style>
)CSS";

// The landscape stylesheet. Its @page rule is not scoped, so it sets A4 landscape with no margin
// for the whole printed document wherever this style is included. .sheet.land outweighs .sheet, so
// when both stylesheets are present its width (297mm), minimum height (210mm) and padding replace
// the portrait ones. The remaining rules style the report header, the .rep tables, the code
// legend, the band tally and the charts (laid side by side in .rep-figs), and the signature line.
// A long name in td.nm stays on one line and is clipped at 44mm.
const std::string LANDSCAPE_CSS = R"CSS(
<style>
@page { size: A4 landscape; margin: 0; }
#printContainer .sheet.land { width: 297mm; min-height: 210mm; padding: 8mm 10mm; }
/* report header */
#printContainer .rep-head { margin-bottom: 4mm; }
#printContainer .rep-head .who { text-align: center; font-size: 9.5pt; line-height: 1.4; }
#printContainer .rep-head h2 { text-align: center; font-size: 13pt; font-weight: 800; margin: 2mm 0 1mm; text-transform: uppercase; letter-spacing: .02em; }
#printContainer .rep-head .sub { text-align: center; font-size: 9pt; }
/* report tables */
#printContainer table.rep { border-collapse: collapse; width: 100%; font-size: 8pt; }
#printContainer table.rep th, #printContainer table.rep td { border: 0.6px solid #000; padding: 0.7mm 1mm; text-align: center; }
#printContainer table.rep th { font-weight: 700; font-size: 7.5pt; line-height: 1.15; }
#printContainer table.rep th.per-bosy { background: #ffe14d; }
#printContainer table.rep th.per-mosy { background: #d9ead3; }
#printContainer table.rep th.per-eosy { background: #c7d9f1; }
#printContainer table.rep td.nm { text-align: left; white-space: nowrap; overflow: hidden; max-width: 44mm; }
#printContainer table.rep td.no { width: 7mm; }
#printContainer table.rep td.sum, #printContainer table.rep th.sum { background: #fbe6f1; font-weight: 700; }
#printContainer table.rep td.std, #printContainer table.rep th.std { background: #d6eef5; font-weight: 700; }
#printContainer table.rep td.qual { font-size: 7pt; }
#printContainer table.rep tr.tally td { background: #efefef; font-weight: 700; }
#printContainer table.rep td.up { color: #000; font-weight: 700; }
#printContainer table.rep td.down { color: #000; font-weight: 700; }
/* code legend */
#printContainer .rep-legend { margin-top: 3mm; font-size: 7.5pt; line-height: 1.5; display: flex; gap: 6mm; flex-wrap: wrap; }
#printContainer .rep-legend b { font-weight: 700; }
/* band tally */
#printContainer table.tally { border-collapse: collapse; font-size: 8.5pt; margin-top: 4mm; }
#printContainer table.tally th, #printContainer table.tally td { border: 0.6px solid #000; padding: 1mm 3mm; text-align: center; }
#printContainer table.tally th { background: #efefef; font-weight: 700; }
#printContainer table.tally td.band { text-align: left; }
/* tally and charts side by side */
#printContainer .rep-figs { display: flex; gap: 5mm; align-items: flex-start; }
#printContainer .rep-figs table.tally { flex: none; }
#printContainer figure.chart { margin: 4mm 0 0; flex: none; }
#printContainer figure.chart figcaption { font-size: 8pt; font-weight: 700; margin-bottom: 1mm; }
#printContainer figure.chart .cap-note { display: block; font-weight: 400; font-size: 7pt; color: #333; }
#printContainer figure.chart svg { display: block; }
#printContainer figure.chart .empty { font-size: 7.5pt; color: #333; border: 0.6px dashed #999; padding: 6mm 3mm; text-align: center; }
/* signature line */
#printContainer .sign-line { margin-top: 8mm; display: flex; justify-content: space-between; font-size: 9pt; }
#printContainer .sign-line .s { text-align: center; min-width: 70mm; }
#printContainer .sign-line .s span { display: block; border-bottom: 0.6px solid #000; font-weight: 700; text-transform: uppercase; padding-bottom: 1mm; min-height: 5.5mm; }
</style>
)CSS";

}  // namespace printdocs
