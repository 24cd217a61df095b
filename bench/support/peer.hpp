#pragma once
// Running a benchmark's peer program (a Python script timing the same work) and reading the JSON
// it prints.
#include <cstdio>
#include <exception>
#include <string>

#include "common/json.hpp"

namespace benchsupport {

// The JSON the command prints on standard output, or null when it cannot run or prints none.
inline common::Json run_peer(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    try {
        return common::parse_json(out);
    } catch (const std::exception&) {
        return common::Json();
    }
}

}  // namespace benchsupport
