// The export entry: the choice of format, the payload checks, the two sheets of each workbook
// kind packed into one .xlsx, and the body of each Word kind on its page.
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "officeexport/detail.hpp"
#include "printdocs/detail.hpp"

namespace officeexport {

using common::Json;

namespace {

// The payload checks both formats make before looking at the kind.
void require_report_payload(const Json& payload) {
    if (common::is_blank(common::member(payload, "pupils")))
        throw common::ValueError("There is no pupil to report on.");
    if (common::is_blank(common::member(payload, "domains")))
        throw common::ValueError("The checklist could not be read.");
}

}  // namespace

std::string build_workbook(const Json& kind, const Json& payload) {
    detail::require_text(kind, "kind");
    printdocs::detail::require_object(payload, "payload");
    require_report_payload(payload);
    const std::string& k = kind.get_ref<const std::string&>();
    std::vector<detail::Sheet> sheets;
    if (k == "consolidated" || k == "booklet")
        sheets.push_back(detail::consolidated_sheet(payload));
    else if (k == "progress")
        sheets.push_back(detail::progress_sheet(payload));
    else
        throw common::ValueError("Cannot export '" + k + "' to Excel.");
    sheets.push_back(detail::responses_sheet(payload));
    return detail::xlsx(sheets);
}

std::string build_document(const Json& kind, const Json& payload) {
    detail::require_text(kind, "kind");
    printdocs::detail::require_object(payload, "payload");
    require_report_payload(payload);
    const std::string& k = kind.get_ref<const std::string&>();
    if (k == "booklet") return detail::docx_of(detail::booklet_doc(payload), false);
    if (k == "consolidated") return detail::docx_of(detail::consolidated_doc(payload), true);
    if (k == "progress") return detail::docx_of(detail::progress_doc(payload), true);
    throw common::ValueError("Cannot export '" + k + "' to Word.");
}

std::string build(const Json& kind, const Json& fmt, const Json& payload) {
    detail::require_text(kind, "kind");
    detail::require_text(fmt, "fmt");
    printdocs::detail::require_object(payload, "payload");
    const std::string& f = fmt.get_ref<const std::string&>();
    if (f == "xlsx") return build_workbook(kind, payload);
    if (f == "docx") return build_document(kind, payload);
    throw common::ValueError("Unknown export format '" + f + "'.");
}

}  // namespace officeexport
