// The rich-text cleaner as it was before it was made fast: a test and benchmark oracle.
#pragma once

#include <string>

#include "common/json.hpp"

namespace sheetlayout::reference {

std::string sanitize_rich(const common::Json& html);

}  // namespace sheetlayout::reference
