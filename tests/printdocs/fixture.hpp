/*
 * Builds deterministic JSON print payloads for the printdocs tests: a school header, a section, a
 * domain list, pupils with per-period tick lists and summaries, and the period list. payload makes
 * the domain list once with domains and hands that same list to pupil for every pupil index. It
 * always asks pupil for three periods and removes the middle one afterwards when two are wanted.
 * Every varying value is computed from the pupil index (the seed) and the period index, so a test
 * can rebuild the same payload and predict counts, bands and sheet splits.
 */
#pragma once
// Print payloads for tests and benchmarks: a class of pupils with scored periods.
#include <string>
#include <vector>

#include "common/json.hpp"

namespace printfixture {

// Parallel to PERIOD_LABELS. pupil indexes it with p below period_count, so period_count may not
// exceed three.
inline const char* const PERIOD_KEYS[] = {"bosy", "mosy", "eosy"};
inline const char* const PERIOD_LABELS[] = {"BoSY", "MoSY", "EoSY"};
// DOMAIN_KEYS and DOMAIN_NAMES are parallel, with seven entries each, and domains indexes both
// with d % 7.
inline const char* const DOMAIN_KEYS[] = {"gm", "fm", "sh", "rl", "el", "cg", "se"};
inline const char* const DOMAIN_NAMES[] = {"Gross Motor", "Fine Motor", "Self-Help", "Receptive Language",
                                           "Expressive Language", "Cognitive", "Socio-Emotional"};
// Each row pairs an interpretation key with its printed label. pupil picks a row with (seed + p) %
// 5.
inline const char* const BANDS[][2] = {{"significant", "Suggest Significant Delay in Overall Development"},
                                       {"slight", "Suggest Slight Delay in Overall Development"},
                                       {"average", "Average Overall Development"},
                                       {"slightlyAdv", "Suggest Slightly Advanced Development"},
                                       {"highlyAdv", "Suggest Highly Advanced Development"}};

// Plain sentence text of exactly `length` characters (ASCII words, single spaces), varied by
// `seed`: realistic item texts, notes and names of a chosen length.
inline std::string sentence(std::size_t length, int seed) {
    // There are twenty-one words, matching the w % 21 below. Starting at index seed rotates which
    // word comes first.
    static const char* const words[] = {"the",    "child", "walks",   "backwards", "while",   "holding", "a",
                                        "small",  "ball",  "with",    "both",      "hands",   "and",     "names",
                                        "colours", "of",   "objects", "around",    "school",  "home",    "Maria"};
    std::string text;
    // Appends whole words until the text is at least length long. A length of 0 never enters the
    // loop and returns an empty string.
    for (std::size_t w = static_cast<std::size_t>(seed); text.size() < length; ++w) {
        if (!text.empty()) text += ' ';
        text += words[w % 21];
    }
    // Trims to exactly length, possibly mid-word. Example: length 10 with seed 0 builds "the child
    // walks", which is cut to "the child " and then ends in x below.
    text.resize(length);
    // A cut just after a word would leave a trailing space. Replacing that space keeps the length
    // and leaves no blank ending.
    if (!text.empty() && text.back() == ' ') text.back() = 'x';
    return text;
}

// Domains with the given item counts (keys and names cycle through the seven domains).
inline common::Json domains(const std::vector<int>& sizes) {
    common::Json list = common::Json::array();
    for (std::size_t d = 0; d < sizes.size(); ++d) {
        common::Json items = common::Json::array();
        // Item texts are numbered from 1 and carry the domain key, so every item in a domain reads
        // differently.
        for (int i = 0; i < sizes[d]; ++i)
            items.push_back(std::string(DOMAIN_KEYS[d % 7]) + " item " + std::to_string(i + 1) +
                            ": the child does something one can observe");
        // With more than seven sizes the keys repeat, giving two domains with the same key.
        list.push_back({{"key", DOMAIN_KEYS[d % 7]},
                        {"name", DOMAIN_NAMES[d % 7]},
                        {"label", std::string(DOMAIN_NAMES[d % 7]) + " Domain"},
                        {"color", "#cfe2f3"},
                        {"items", items}});
    }
    return list;
}

// One pupil with responses and summaries for every period; `seed` varies ticks and bands.
inline common::Json pupil(int seed, const common::Json& domains, int period_count) {
    using common::Json;
    // Several fields vary with seed. Sex alternates between odd and even seeds, handedness is left
    // on every third seed, and the lrn suffix 100 + seed % 900 stays three digits for seeds from 0
    // upwards.
    Json pupil = {{"lastName", "Dela Cruz " + std::to_string(seed)},
                  {"firstName", "Juana"},
                  {"middleName", "Sample"},
                  {"lrn", "136900010" + std::to_string(100 + seed % 900)},
                  {"sex", seed % 2 ? "Male" : "Female"},
                  {"birthdate", "2020-04-15"},
                  {"address", "Purok 3, Barangay San Isidro"},
                  {"handedness", seed % 3 ? "right" : "left"},
                  {"father", {{"name", "Jose Dela Cruz"}, {"occupation", "Farmer"}, {"education", "High School"}}},
                  {"mother", {{"name", "Maria Dela Cruz"}, {"occupation", "Vendor"}, {"education", "College"}}}};
    Json periods = Json::object(), summaries = Json::object();
    for (int p = 0; p < period_count; ++p) {
        Json items = Json::object(), scores = Json::object();
        int sum = 0;
        for (const Json& domain : domains) {
            Json flags = Json::array();
            int raw = 0;
            for (std::size_t i = 0; i < domain["items"].size(); ++i) {
                // An item is unticked when (7i + seed + 3p) % 5 is 0. Since 7 and 5 share no
                // factor, exactly one of every five consecutive items is unticked. Example: seed 0
                // in period 0 leaves items 0, 5 and 10 unticked.
                bool tick = (i * 7 + static_cast<std::size_t>(seed + p * 3)) % 5 != 0;
                flags.push_back(tick);
                raw += tick;
            }
            items[domain["key"].get<std::string>()] = flags;
            // Scaled scores run from 5 to 19. Example: raw 8 with seed 0 in period 0 gives 5 + 8 %
            // 15 = 13.
            int scaled = 5 + (raw + seed + p) % 15;
            sum += scaled;
            scores[domain["key"].get<std::string>()] = {{"raw", raw}, {"scaled", scaled}, {"ok", true}};
        }
        // The band and the standard score are chosen independently of sum, so they need not agree
        // with the domain scores. Example: seed 3 in period 1 gives band 4 (highlyAdv) and a
        // standard of 60 + 60 + 3 = 123.
        const int band = (seed + p) % 5;
        const int standard = 60 + band * 15 + (seed % 7);
        // Periods 0, 1 and 2 get months 6, 9 and 12. A one-digit month gets a leading zero so the
        // date keeps the yyyy-mm-dd shape.
        const std::string month = std::to_string(p * 3 + 6);
        const std::string date = "2025-" + std::string(month.size() == 1 ? "0" : "") + month + "-15";
        periods[PERIOD_KEYS[p]] = {{"dateAssessed", date}, {"items", items}};
        // Only pupils whose seed is a multiple of 4 get a note. standardText stays empty, so the
        // reports print the numeric standard.
        summaries[PERIOD_KEYS[p]] = {{"ok", true},
                                     {"exact", true},
                                     {"dateAssessed", date},
                                     {"ageLabel", "5 years, " + std::to_string(p * 3 + 2) + " months"},
                                     {"domains", scores},
                                     {"sumScaled", sum},
                                     {"standard", standard},
                                     {"standardText", ""},
                                     {"interpretation", {{"key", BANDS[band][0]}, {"label", BANDS[band][1]}}},
                                     {"notes", seed % 4 == 0 ? Json::array({"Assessed in Filipino."}) : Json::array()}};
    }
    pupil["periods"] = periods;
    pupil["summaries"] = summaries;
    return pupil;
}

// A whole payload: `count` pupils, domains of the given sizes and 2 or 3 periods.
inline common::Json payload(int count, const std::vector<int>& sizes, int period_count) {
    using common::Json;
    Json doms = domains(sizes);
    Json periods = Json::array();
    // Any period_count other than 3 drops index 1, leaving bosy and eosy.
    for (int p = 0; p < 3; ++p)
        if (period_count == 3 || p != 1) periods.push_back({{"key", PERIOD_KEYS[p]}, {"label", PERIOD_LABELS[p]}});
    Json pupils = Json::array();
    for (int i = 0; i < count; ++i) {
        // Always building three periods keeps the bosy and eosy values the same whether the
        // payload has two or three periods. The mosy entries are then erased only when
        // period_count is exactly 2.
        Json one = pupil(i, doms, 3);
        if (period_count == 2) {
            one["summaries"].erase("mosy");
            one["periods"].erase("mosy");
        }
        pupils.push_back(one);
    }
    // draft is false here, and tests set it themselves when they need the draft marks.
    return {{"school",
             {{"region", "Region IV-A CALABARZON"},
              {"division", "Division of Batangas"},
              {"district", "Lipa North"},
              {"school", "San Isidro Elementary School"},
              {"address", "Barangay San Isidro, Lipa City"},
              {"schoolYear", "2025-2026"},
              {"teacher", "Ana Reyes"},
              {"principal", "Roberto Santos"}}},
            {"section", {{"name", "K1 - Sampaguita"}}},
            {"domains", doms},
            {"pupils", pupils},
            {"periods", periods},
            {"draft", false}};
}

}  // namespace printfixture
