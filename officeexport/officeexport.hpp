#pragma once
// Office export: the class reports as Excel workbooks and Word documents, and the pupil booklet
// as a Word document, built wholly in memory by the component's own Office Open XML writers.
//
// Every function is pure and may run on any thread. Arguments arrive as the page sent them:
// a kind or format that is not text, or a payload that is not a JSON object (null included),
// is refused with a common::TypeError naming the argument. Everything else that stops an
// export is a common::ValueError whose message is one sentence for the user. Packages are
// reproducible: the same request always gives the same bytes.
#include <string>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace officeexport {

// The bytes of the Office file of a report: `fmt` "xlsx" gives build_workbook's workbook,
// "docx" build_document's document.
// Refusals, in this order: argument types, an unknown format ("Unknown export format 'csv'."),
// then the payload and kind checks of the chosen builder.
std::string build(const common::Json& kind, const common::Json& fmt, const common::Json& payload);

// The .xlsx package of a report kind: "consolidated" and "booklet" give the sheets
// "Consolidated" and "Item responses", "progress" gives "Progress" and "Item responses".
// Fails with "There is no pupil to report on.", then "The checklist could not be read.",
// then "Cannot export 'kind' to Excel.".
std::string build_workbook(const common::Json& kind, const common::Json& payload);

// The .docx package of a report kind: "booklet" gives every pupil's booklet on A4 portrait
// pages, "consolidated" and "progress" the class report on A4 landscape pages. Fails with
// "There is no pupil to report on.", then "The checklist could not be read.", then
// "Cannot export 'kind' to Word.".
std::string build_document(const common::Json& kind, const common::Json& payload);

// The file name to propose for an export, without extension ("Kinder A - Class Consolidated
// Summary"); never empty.
std::string export_name(const common::Json& kind, const common::Json& payload);

}  // namespace officeexport
