/*
 * Builds synthetic payloads for the Office export (school header, section, periods, checklist
 * domains and fully assessed pupils) and reads back the ZIP packages the exporter writes. payload
 * calls domains and periods once and pupil for each pupil number. Every tick, score and label is
 * computed from the pupil number, the period index and the item index, so the same arguments
 * always give the same JSON. On the reading side, unzip finds the end record, walks the central
 * directory, follows each entry to its local header, inflates it with zlib and checks its CRC, and
 * part picks one entry by name. Every multi-byte field is read through le, which throws rather
 * than read past the end.
 */
#pragma once
// Payloads for the Office export tests and a small reader of the packages it writes.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "common/json.hpp"

namespace oefixture {

using common::Json;

// The seven checklist domains with their real item counts (109 items in all).
inline Json domains(int count = 7) {
    // Key and item count of each domain; domains(count) takes the first count rows in this order,
    // and item i of a domain is labelled like "Item 3 of gm".
    static const std::pair<const char*, int> table[] = {{"gm", 13}, {"fm", 11}, {"sh", 27}, {"rl", 5},
                                                         {"el", 8},  {"cg", 21}, {"se", 24}};
    Json out = Json::array();
    for (int d = 0; d < count; ++d) {
        Json items = Json::array();
        for (int i = 1; i <= table[d].second; ++i)
            items.push_back(std::string("Item ") + std::to_string(i) + " of " + table[d].first);
        out.push_back(Json{{"key", table[d].first}, {"label", std::string("Domain ") + table[d].first}, {"items", items}});
    }
    return out;
}

inline Json periods(int count = 3) {
    // One period is BoSY, two are BoSY and EoSY, three add MoSY between them.
    const Json bosy = {{"key", "bosy"}, {"label", "BoSY"}}, mosy = {{"key", "mosy"}, {"label", "MoSY"}},
               eosy = {{"key", "eosy"}, {"label", "EoSY"}};
    if (count == 1) return Json::array({bosy});
    if (count == 2) return Json::array({bosy, eosy});
    // Any count other than 1 or 2, zero included, gives all three periods.
    return Json::array({bosy, mosy, eosy});
}

// Upper bounds are inclusive: 69 is significant, 70 slight, 119 average, 120 slightlyAdv, 130 and
// above highlyAdv.
inline const char* band_of(int standard) {
    if (standard <= 69) return "significant";
    if (standard <= 79) return "slight";
    if (standard <= 119) return "average";
    if (standard <= 129) return "slightlyAdv";
    return "highlyAdv";
}

// A fully assessed pupil: every period scored, every domain ok, ticks varying by pupil.
inline Json pupil(int n, const Json& doms, const Json& pers) {
    // The last name cycles with n % 6, so pupil 1 is "Santos" and pupil 6 "Dela Cruz".
    static const char* lasts[] = {"Dela Cruz", "Santos", "Reyes", "Garcia", "Bautista", "Mendoza"};
    // The LRN appends 10000 + n, so pupil 1 gets "123456710001"; odd pupils are "M", even ones
    // "F".
    Json p = {{"lastName", lasts[n % 6]},
              {"firstName", "Pupil" + std::to_string(n)},
              {"middleName", "Sample"},
              {"lrn", "1234567" + std::to_string(10000 + n)},
              {"sex", n % 2 ? "M" : "F"}};
    Json sums = Json::object();
    Json answers = Json::object();
    int pi = 0;
    for (const Json& per : pers) {
        const std::string key = per["key"];
        Json dscores = Json::object();
        Json ticks = Json::object();
        int sum = 0;
        for (const Json& d : doms) {
            const std::string dk = d["key"];
            int items = static_cast<int>(d["items"].size());
            Json flags = Json::array();
            int raw = 0;
            for (int i = 0; i < items; ++i) {
                // An item is ticked unless 7i + 3n + 5pi is a multiple of 4, so about three in
                // four are ticked and the pattern shifts with pupil and period. For pupil 1 in the
                // first period, item 0 gives 3 (ticked) and item 3 gives 24 (not ticked).
                bool on = (i * 7 + n * 3 + pi * 5) % 4 != 0;
                flags.push_back(on);
                raw += on;
            }
            // Keeps every scaled score between 5 and 15.
            int scaled = 5 + (raw + n) % 11;
            sum += scaled;
            dscores[dk] = {{"raw", raw}, {"scaled", scaled}, {"ok", true}};
            ticks[dk] = flags;
        }
        // Gives standards from 60 to 139, so all five bands occur in a class; pupil 1 in the first
        // period gets 60 + 13 = 73, band "slight".
        int standard = 60 + (n * 13 + pi * 17) % 80;
        // The age label grows with the period index: "4.2", "5.2", "6.2".
        sums[key] = {{"ageLabel", std::to_string(4 + pi) + ".2"},
                     {"domains", dscores},
                     {"sumScaled", sum},
                     {"standard", standard},
                     {"exact", true},
                     {"interpretation", {{"key", band_of(standard)}, {"label", std::string("Band ") + band_of(standard)}}}};
        // Both the month and the day of the assessment date come from the period index, so each
        // period has its own date.
        answers[key] = {{"dateAssessed", "2024-0" + std::to_string(6 + pi) + "-1" + std::to_string(pi)}, {"items", ticks}};
        ++pi;
    }
    p["summaries"] = sums;
    p["periods"] = answers;
    return p;
}

// Pupils are numbered from 1, so pupil n sits at index n - 1 of the list.
inline Json payload(int pupils = 40, int period_count = 3, int domain_count = 7) {
    Json doms = domains(domain_count);
    Json pers = periods(period_count);
    Json list = Json::array();
    for (int n = 1; n <= pupils; ++n) list.push_back(pupil(n, doms, pers));
    return Json{{"school",
                 {{"region", "Region VII"},
                  {"division", "Cebu"},
                  {"district", "Mabini"},
                  {"school", "Mabini Elementary School"},
                  {"schoolYear", "2024-2025"},
                  {"teacher", "Juan Dela Cruz"}}},
                {"section", {{"name", "Sample Section"}}},
                {"periods", pers},
                {"domains", doms},
                {"pupils", list}};
}

// One entry of a package as its central directory gives it, with the inflated data.
struct Entry {
    // Name as stored in the central directory, bytes kept as written.
    std::string name;
    // Header fields copied from the central directory, not the local header, so tests see what a
    // directory listing shows.
    std::uint16_t made_by = 0, method = 0, time = 0, date = 0, flags = 0;
    std::uint32_t crc = 0, external = 0;
    // Decoded contents, already checked against crc.
    std::string data;
};

// Assembles n little-endian bytes starting at at, walking from the last byte down; the bytes 50 4B
// 05 06 give 0x06054b50.
inline std::uint32_t le(const std::string& b, std::size_t at, int n) {
    if (at + static_cast<std::size_t>(n) > b.size()) throw std::runtime_error("truncated package");
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// The window bits of -15 select raw deflate with no zlib header, as ZIP stores it. The output is
// sized to the length the directory gives, and one Z_FINISH call must end the stream and fill
// exactly that size, or the entry is rejected.
inline std::string inflate_raw(const std::string& in, std::size_t size) {
    std::string out(size, '\0');
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    if (rc != Z_STREAM_END || z.avail_out != 0) throw std::runtime_error("bad deflate data");
    return out;
}

// Reads the central directory (no comment, no ZIP64) and each entry's local header and data.
inline std::vector<Entry> unzip(const std::string& b) {
    // The 22-byte end record is taken to be the last bytes of the package, which holds only when
    // there is no archive comment.
    if (b.size() < 22) throw std::runtime_error("no end record");
    std::size_t end = b.size() - 22;
    if (le(b, end, 4) != 0x06054b50) throw std::runtime_error("no end record");
    // Offset 10 holds the total entry count and offset 16 the start of the central directory.
    std::size_t count = le(b, end + 10, 2), cd = le(b, end + 16, 4);
    std::vector<Entry> out;
    for (std::size_t i = 0; i < count; ++i) {
        if (le(b, cd, 4) != 0x02014b50) throw std::runtime_error("bad central header");
        Entry e;
        e.made_by = static_cast<std::uint16_t>(le(b, cd + 4, 2));
        e.flags = static_cast<std::uint16_t>(le(b, cd + 8, 2));
        e.method = static_cast<std::uint16_t>(le(b, cd + 10, 2));
        e.time = static_cast<std::uint16_t>(le(b, cd + 12, 2));
        e.date = static_cast<std::uint16_t>(le(b, cd + 14, 2));
        e.crc = le(b, cd + 16, 4);
        std::size_t csize = le(b, cd + 20, 4), usize = le(b, cd + 24, 4);
        std::size_t nlen = le(b, cd + 28, 2), xlen = le(b, cd + 30, 2), clen = le(b, cd + 32, 2);
        e.external = le(b, cd + 38, 4);
        std::size_t local = le(b, cd + 42, 4);
        e.name = b.substr(cd + 46, nlen);
        if (le(b, local, 4) != 0x04034b50) throw std::runtime_error("bad local header");
        // The data begins after the 30-byte local header and the local name and extra fields,
        // whose lengths are read here because they need not match the central ones.
        std::size_t data = local + 30 + le(b, local + 26, 2) + le(b, local + 28, 2);
        std::string raw = b.substr(data, csize);
        // Method 8 is deflate; any other method is taken as stored bytes.
        e.data = e.method == 8 ? inflate_raw(raw, usize) : raw;
        if (crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())) != e.crc)
            throw std::runtime_error("bad CRC in " + e.name);
        out.push_back(std::move(e));
        // Each central record is 46 fixed bytes followed by its name, extra field and comment.
        cd += 46 + nlen + xlen + clen;
    }
    return out;
}

// Unzips the whole package on each call and returns the first entry with that name; throws when
// none matches.
inline std::string part(const std::string& package, const std::string& name) {
    for (auto& e : unzip(package))
        if (e.name == name) return e.data;
    throw std::runtime_error("no part " + name);
}

}  // namespace oefixture
