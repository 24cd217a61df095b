/*
 * Turns an exception into the words shown to the user and written to the log. error_type_name
 * demangles the dynamic type's name and trims it to the bare class name; error_text gives system
 * errors their code, message and quoted path, and passes any other error's message through
 * unchanged.
 */
#include "common/errors.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

#include <cxxabi.h>

#include "common/json.hpp"

namespace common {

std::string error_type_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    // The runtime allocates the demangled buffer with malloc, so std::free releases it; when
    // demangling fails, the mangled name is used as is.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
    // Template arguments are cut first, so a "::" inside them cannot move the scope trim below.
    if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

std::string error_text(const std::exception& e) {
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    if (!se) return e.what();
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, se->code().value()).ptr;
    std::string s = "[Errno " + std::string(digits, end) + "] " + se->code().message();
    if (const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e); fe && !fe->path1().empty()) {
        s += ": " + common::quoted(fe->path1().string());
    }
    return s;
}

}  // namespace common
