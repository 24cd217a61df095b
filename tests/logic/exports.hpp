#pragma once
// The page's three exports (the Excel and Word reports and the register's text) as one table,
// with the bridge's answers to them, so that each case of a file written runs through all three.
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "officeexport/officeexport.hpp"
#include "tests/printdocs/fixture.hpp"
#include "tests/support/support.hpp"

namespace logictest {

struct Exporter {
    std::string method;
    common::Json args;
    std::string ext;    // the chosen file's extension, kept by every export as it is
    std::string bytes;  // what the chosen file holds afterwards
    bool replies;       // a failure comes back in the reply, not as a refusal of the call

    // The bridge's answer to an export written to `chosen`.
    common::Json saved(const std::string& chosen) const {
        using common::Json;
        if (!replies) return Json{{"ok", true}, {"value", "Export Successful"}};
        const std::string name = std::filesystem::path(chosen).filename().string();
        return Json{{"ok", true}, {"value", {{"ok", true}, {"path", chosen}, {"message", "Saved " + name}}}};
    }
    // The bridge's answer to an export whose write failed with `message`.
    common::Json failed(const std::string& message) const {
        using common::Json;
        if (!replies) return Json{{"ok", false}, {"error", message}};
        return Json{{"ok", true}, {"value", {{"ok", false}, {"reason", "error"}, {"message", message}}}};
    }
};

inline std::vector<Exporter> exporters() {
    using common::Json;
    const Json payload = printfixture::payload(3, {4, 3}, 2);
    // Longer than a kilobyte, as the two reports are.
    std::string csv = "LRN,Name\n";
    for (int i = 10; i < 100; ++i) csv += "1369000100" + std::to_string(i) + ",Pe\u00f1a, Jos\u00e9\n";
    return {
        {"export_output", Json::array({"consolidated", "xlsx", payload}), ".xlsx",
         officeexport::build("consolidated", "xlsx", payload), true},
        {"export_output", Json::array({"progress", "docx", payload}), ".docx",
         officeexport::build("progress", "docx", payload), true},
        {"save_export_dialog", Json::array({csv, "class.csv"}), ".csv", csv, false},
    };
}

// What the file at `p` holds, in short: "the export" for `x`'s bytes, which are too long to show.
inline std::string held(const std::filesystem::path& p, const Exporter& x) {
    const std::string bytes = testsupport::read_bytes(p);
    if (bytes == x.bytes) return "the export";
    return bytes.size() > 100 ? std::to_string(bytes.size()) + " other bytes" : bytes;
}

}  // namespace logictest
