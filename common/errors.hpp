#pragma once
// Error types shared by every component. Messages are one complete sentence for the user.
#include <exception>
#include <stdexcept>
#include <string>

namespace common {

// A value that cannot be used: the general error of components without a type of their own.
class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An argument of the wrong kind (a list where an object belongs, null where text belongs).
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The unqualified class name of an exception ("ValueError", "DocumentError", "out_of_range"),
// written where a traceback would stand in the log.
std::string error_type_name(const std::exception& e);

// The text of an error for the user: a system error in the form "[Errno 13] Permission denied:
// '/path'" (the path, when it names one, quoted), anything else its own message.
std::string error_text(const std::exception& e);

}  // namespace common
