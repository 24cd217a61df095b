#pragma once
// Base64 with "=" padding and no line breaks: the standard alphabet, or the URL-safe one
// ("-" and "_" in place of "+" and "/").
#include <string>
#include <string_view>

namespace common {

void base64_append(std::string& out, std::string_view data, bool url_safe = false);
std::string base64(std::string_view data, bool url_safe = false);

}  // namespace common
