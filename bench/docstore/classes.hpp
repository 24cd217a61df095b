#pragma once
// A section of the benchmarks: `pupils` pupils with the ticks of three assessment periods; `turn`
// moves the ticks, so the classes of two turns differ in most of them.
#include <string>

#include "common/json.hpp"

namespace benchclasses {

inline std::string class_text(int pupils, int turn = 0) {
    using common::Json;
    Json doc = Json::object();
    doc["version"] = 2;
    doc["school"] = {{"name", "Paaralang Elementarya ng Bi\xc3\xb1" "an"}, {"schoolYear", "2026-2027"}};
    doc["section"] = {{"name", "Sampaguita"}, {"midyear", false}};
    Json list = Json::array();
    for (int i = 0; i < pupils; ++i) {
        Json pupil = {{"firstName", "Pupil " + std::to_string(i)},
                      {"lastName", "Dela Cruz"},
                      {"lrn", std::to_string(100000000000 + i)},
                      {"sex", i % 2 ? "M" : "F"}};
        for (const char* period : {"bosy", "mosy", "eosy"}) {
            Json ticks = Json::array();
            for (int k = 0; k < 70; ++k) ticks.push_back((i + k + turn) % 3 != 0);
            pupil[period] = std::move(ticks);
        }
        list.push_back(std::move(pupil));
    }
    doc["pupils"] = std::move(list);
    return common::dump_json(doc);
}

}  // namespace benchclasses
