#pragma once
// The School Form 1 register reader: the pupil register that LIS issues (.xls, .xlsx or .xlsm)
// read into a school header and a list of learners.
#include <stdexcept>
#include <string>

#include "common/json.hpp"

namespace rosterread {

using common::Json;

// A failure the user is meant to read: its message is one complete sentence.
class Sf1Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the register at `path`: {ok, sheet, looksLikeSf1, header, learners, columns}. Throws
// Sf1Error with a sentence for the user; a damaged part of a workbook throws another error with
// its own text. Pure: writes nothing, keeps nothing, may run on any thread.
Json read(const std::string& path);

}  // namespace rosterread
