#pragma once
// Internals of the document locks, open to tests.
#include <string>
#include <vector>

namespace pidlock::detail {

// The documents this process holds, by the paths the kernel resolves.
std::vector<std::string> held();

}  // namespace pidlock::detail
