// A standalone fuzz driver for the two register readers (g++ has no libFuzzer). It mutates the
// seed registers with a fixed-seed generator: truncation, bit flips, odd values, spliced chunks,
// and mutations that know the formats: deep and huge XML, document types, odd cell references
// and values, zip bombs and lying ZIP sizes for .xlsx; BIFF records with lying lengths, counts,
// offsets and CONTINUE splits, and OLE2 containers with looping sector and directory chains for
// .xls. Every input goes through the whole reading (grid, recognition, learners); an exception
// is a refusal and fine, anything else (a sanitizer report, a hang, a blown memory budget) is a
// finding and ends the run with the input saved beside the working folder.
//
//   fuzz_rosterread xls|xlsx CPU_SECONDS SEED_DIR [PRNG_SEED]
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gsf/gsf.h>
#include <zip.h>
#include <zlib.h>

#include "rosterread/detail.hpp"

namespace fs = std::filesystem;
using Bytes = std::string;

namespace {

// The input under test, saved when something goes wrong.
Bytes g_current;
// Relative path, so findings land in the working directory; main sets a name per reader before any
// input runs.
const char* g_crash_name = "fuzz-finding.bin";
constexpr unsigned INPUT_SECONDS = 30;      // one input may take this long (under the sanitizers)
constexpr long MAX_RSS_KB = 3L << 20;       // 3 GiB
// The budget is looked at between inputs: a run that ends further past it holds an input (made
// and read) that costs too much, and the suite's short runs would overrun their time.
constexpr double OVERRUN_SECONDS = 7;

// Uses only open, write and close, which are async-signal-safe, because it runs from the signal
// handler and the sanitizer death callback; the loop resumes after short writes and stops on an
// error.
void save_current() {
    int fd = ::open(g_crash_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    std::size_t off = 0;
    while (off < g_current.size()) {
        ssize_t n = ::write(fd, g_current.data() + off, g_current.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Saves the current input and reports on standard error, using write only, before ending the
// process.
extern "C" void on_signal(int sig) {
    save_current();
    const char msg[] = "\nFINDING: the input took too long or crashed; saved\n";
    if (::write(2, msg, sizeof msg - 1) < 0) {
    }
    std::signal(sig, SIG_DFL);
    // With the default action restored, raising again ends the process by the signal instead of
    // returning into faulting code; a per-input timeout (SIGALRM) is turned into SIGABRT.
    std::raise(sig == SIGALRM ? SIGABRT : sig);
}

}  // namespace

// From the sanitizer runtime when there is one.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

// Seeded once in main; every random choice in the mutators draws from it.
std::mt19937_64 rng;
// Uniform over 0..n-1, and 0 for n == 0, so callers may pass the size of an empty buffer.
std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
// pick(100) is 0..99, so chance(30) is true for 30 of the 100 values.
bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

// Values written over fields, attributes and counts by the mutations below.
const std::uint32_t INTERESTING[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                     0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFDu, 0xFFFFFFFCu, 0xFFFFFFFFu, 2000, 2001,
                                     65535, 1048576, 1048577};

// Little-endian write of the low width bytes of v; bytes past the end are dropped, so a write near
// the end is clipped and never grows the buffer. For example, v = 0x1234 with width 2 writes 0x34
// then 0x12.
void put_le(Bytes& b, std::size_t at, std::uint32_t v, int width) {
    for (int i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
// Builds the value from the highest byte down and reads missing bytes as zero, so reading near the
// end gives a partial value instead of going out of bounds.
std::uint32_t get_le(const Bytes& b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at + i < b.size() ? b[at + i] : 0);
    return v;
}

// Format-blind mutations.
void mutate_bytes(Bytes& b, const std::vector<Bytes>& pool) {
    // One to four rounds, each applying one of seven mutations.
    int rounds = 1 + static_cast<int>(pick(4));
    for (int r = 0; r < rounds; ++r) {
        switch (pick(7)) {
            case 0:
                // Truncates to a random length below the current size, possibly zero.
                if (!b.empty()) b.resize(pick(b.size()));
                break;
            case 1:
                for (int i = 1 + static_cast<int>(pick(8)); i > 0 && !b.empty(); --i)
                    b[pick(b.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 2:
                // Writes 1, 2 or 4 bytes (1 << pick(3)) of an interesting value at a random
                // offset, clipped at the end.
                if (!b.empty()) put_le(b, pick(b.size()), INTERESTING[pick(std::size(INTERESTING))], 1 << pick(3));
                break;
            case 3: {  // a chunk repeated
                if (b.empty()) break;
                // len runs from 1 to the bytes left after at, capped at 4096, so the chunk always
                // lies inside the buffer.
                std::size_t at = pick(b.size()), len = 1 + pick(std::min<std::size_t>(b.size() - at, 4096));
                Bytes chunk = b.substr(at, len);
                // Inserted one to eight times at independent places; pick(size + 1) allows the
                // very end.
                for (int i = 1 + static_cast<int>(pick(8)); i > 0; --i) b.insert(pick(b.size() + 1), chunk);
                break;
            }
            case 4: {  // a chunk removed
                if (b.empty()) break;
                std::size_t at = pick(b.size());
                // Same bounds as above: at least one byte and never past the end.
                b.erase(at, 1 + pick(std::min<std::size_t>(b.size() - at, 4096)));
                break;
            }
            case 5: {  // random bytes
                // One to 64 random bytes.
                Bytes junk(1 + pick(64), '\0');
                for (char& c : junk) c = static_cast<char>(pick(256));
                b.insert(pick(b.size() + 1), junk);
                break;
            }
            case 6: {  // spliced with another seed
                // pool is never empty here: main exits before the loop when no seed was read.
                const Bytes& other = pool[pick(pool.size())];
                if (other.empty() || b.empty()) break;
                std::size_t at = pick(other.size());
                // A random prefix of this input followed by a random slice of the other seed, so
                // the result may shrink or grow.
                b = b.substr(0, pick(b.size())) + other.substr(at, pick(other.size() - at));
                break;
            }
        }
    }
}

// ---------- .xlsx ----------

using Entries = std::vector<std::pair<std::string, Bytes>>;

// Reads every entry of an in-memory archive into name and body pairs. Entries that will not open
// are skipped, and an archive that cannot be opened gives an empty list.
Entries unzip(const Bytes& data) {
    Entries out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (!za) {
        // When opening fails, the archive has not taken the source, so it is freed here.
        if (src) zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f) continue;
        Bytes body;
        char buf[65536];
        // Reads 64 KiB at a time until zip_fread returns 0 or an error.
        for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) body.append(buf, static_cast<std::size_t>(n));
        zip_fclose(f);
        out.emplace_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0), std::move(body));
    }
    // Closes the read-only archive without writing anything.
    zip_discard(za);
    return out;
}

// Writes the entries into a new in-memory archive, stored or deflated, and returns its bytes.
// zip_source_keep adds a reference so the source outlives zip_close, and the written archive is
// then read back from it.
Bytes rezip(const Entries& entries, bool store) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(src);
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    for (const auto& [name, body] : entries) {
        // The source refers to body's bytes without freeing them; entries outlives the zip_close
        // that reads them.
        zip_source_t* s = zip_source_buffer(za, body.data(), body.size(), 0);
        zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE);
        // A failed add leaves the source unadopted, so it is freed and the entry left out.
        if (idx < 0) {
            zip_source_free(s);
            continue;
        }
        // The last argument is the compression level; 1 keeps deflating fast.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
    }
    zip_close(za);
    Bytes out;
    if (zip_source_open(src) == 0) {
        char buf[65536];
        for (zip_int64_t n; (n = zip_source_read(src, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        zip_source_close(src);
    }
    // Drops the reference kept above.
    zip_source_free(src);
    return out;
}

// Reserves once, so even large repeats allocate a single time.
Bytes repeat(std::string_view s, std::size_t n) {
    Bytes out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Cell references that are empty, lower case, at or past the sheet limits, overlong or malformed.
const char* const ODD_REFS[] = {"", "a1", "A0", "XFD1048576", "XFE1", "A1048577", "ZZZZZZZZZZZZ1",
                                "A99999999999999999999999", "AAAA1", "A1 ", "1A", "A-1", "A2001", "A2000"};
// Texts for <v>: out-of-range and special floats, huge integers, padded and non-decimal text, the
// empty string, a non-ASCII character and some plain numbers.
const char* const ODD_VALUES[] = {"1e400", "-1e400", "nan", "inf", "-0", "1E+308", "99999999999999999999",
                                  "4294967296", "-1", "  12  ", "0x10", "1_000", "", "\xC3\xA9", "60", "61",
                                  "2958465", "2958466", "0.5", "1e-320", "abc"};
// Values for the t attribute, the empty one included.
const char* const ODD_TYPES[] = {"s", "n", "b", "e", "str", "inlineStr", "d", ""};

// Replaces the value of a random `attr="..."` occurrence.
void swap_attr(Bytes& xml, std::string_view attr, const std::string& value) {
    // Replaces the quoted value of one randomly chosen occurrence of attr="; with no occurrence
    // the text is unchanged.
    std::string key = std::string(attr) + "=\"";
    std::vector<std::size_t> at;
    // Positions are capped at 100000, which bounds the scan on inputs that earlier mutations blew
    // up.
    for (std::size_t p = xml.find(key); p != Bytes::npos && at.size() < 100000; p = xml.find(key, p + 1)) at.push_back(p);
    if (at.empty()) return;
    std::size_t start = at[pick(at.size())] + key.size();
    // Without a closing quote nothing is replaced.
    std::size_t end = xml.find('"', start);
    if (end != Bytes::npos) xml.replace(start, end - start, value);
}

// Replaces the text between a random <tag> and the next </tag>, so <v>12</v> can become
// <v>nan</v>. Only start tags written with no attributes match.
void swap_element_text(Bytes& xml, std::string_view tag, const std::string& value) {
    std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
    std::vector<std::size_t> at;
    for (std::size_t p = xml.find(open); p != Bytes::npos && at.size() < 100000; p = xml.find(open, p + 1)) at.push_back(p);
    if (at.empty()) return;
    std::size_t start = at[pick(at.size())] + open.size();
    std::size_t end = xml.find(close, start);
    if (end != Bytes::npos) xml.replace(start, end - start, value);
}

// After the root element's start tag.
std::size_t inside_root(const Bytes& xml) {
    // Skips declarations, comments and doctypes (anything starting <? or <!) to reach the root
    // start tag, and returns the offset just past its '>'. With no element it returns 0 (insert at
    // the start), and with no '>' it returns the end.
    std::size_t p = xml.find('<');
    while (p != Bytes::npos && (xml.compare(p, 2, "<?") == 0 || xml.compare(p, 2, "<!") == 0)) p = xml.find('<', p + 1);
    if (p == Bytes::npos) return 0;
    std::size_t end = xml.find('>', p);
    return end == Bytes::npos ? xml.size() : end + 1;
}

void mutate_xml(Bytes& xml) {
    switch (pick(10)) {
        case 0: {  // deep nesting
            // 1000 to 300999 nested c elements, opened then closed, placed just inside the root.
            std::size_t depth = 1000 + pick(300000);
            xml.insert(inside_root(xml), repeat("<c>", depth) + repeat("</c>", depth));
            break;
        }
        case 1:  // a document type: entities that grow
            // Inserted at the first '<', or at 0 when no element was found. Each entity level is
            // ten of the one before, so b expands to 100 characters and c to 1000; x is an
            // external entity.
            xml.insert(inside_root(xml) > 0 ? xml.find('<') : 0,
                       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY x SYSTEM \"file:///etc/passwd\">]>");
            break;
        case 2:
            swap_attr(xml, "r", ODD_REFS[pick(std::size(ODD_REFS))]);
            break;
        case 3:
            swap_element_text(xml, "v", ODD_VALUES[pick(std::size(ODD_VALUES))]);
            break;
        case 4:
            swap_attr(xml, "t", ODD_TYPES[pick(std::size(ODD_TYPES))]);
            break;
        case 5:
            // The s attribute set to the decimal text of an interesting value.
            swap_attr(xml, "s", std::to_string(INTERESTING[pick(std::size(INTERESTING))]));
            break;
        case 6: {  // many cells, some far down the sheet
            std::string cells;
            // One to 50000 shared-string cells in one added row. Column numbers 0..39 go to
            // col_letter; rows fall within 3000 half the time and otherwise anywhere up to
            // 1048576; values run 0..199.
            std::size_t n = 1 + pick(50000);
            for (std::size_t i = 0; i < n; ++i)
                cells += "<c r=\"" + rosterread::detail::col_letter(static_cast<long long>(pick(40))) +
                         std::to_string(1 + pick(chance(50) ? 3000 : 1048576)) + "\" t=\"s\"><v>" +
                         std::to_string(pick(200)) + "</v></c>";
            xml.insert(inside_root(xml), "<row>" + cells + "</row>");
            break;
        }
        case 7:  // namespaces declared and redeclared
            // A prefixed cell in the spreadsheet namespace holding an inline string, with an
            // unprefixed t inside it and a c after it, both in another namespace.
            xml.insert(inside_root(xml),
                       "<x:c xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" r=\"B7\" "
                       "t=\"inlineStr\"><x:is><x:t>NS, TEST</x:t><t xmlns=\"urn:other\">no</t></x:is></x:c>"
                       "<c xmlns=\"urn:other\" r=\"C8\"><v>9</v></c>");
            break;
        case 8: {  // a long text
            // Up to 200000 copies of a 16-character text, so about 3.2 MB in one inline string.
            std::string t = repeat("DELA CRUZ, JUAN ", 1 + pick(200000));
            xml.insert(inside_root(xml), "<c r=\"C9\" t=\"inlineStr\"><is><t>" + t + "</t></is></c>");
            break;
        }
        case 9:
            // Falls back to the blind mutations, splicing only with the part itself.
            mutate_bytes(xml, {xml});
            break;
    }
}

// A piece of a raw deflate stream that refers to nothing before it and ends on a byte boundary
// (a full flush), so that pieces can follow one another; `last` ends the stream.
Bytes deflate_piece(const Bytes& text, bool last) {
    // Level 1 and windowBits -15 give a raw deflate stream with no zlib header. Output is sized to
    // deflateBound plus slack so a single deflate call completes; the unused tail is trimmed.
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, text.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

// A package entry as it is written: its name, compression method (0 stored, 8 deflated), its
// bytes as stored, and the checksum and size of what they unpack to.
struct RawEntry {
    std::string name;
    std::uint16_t method;
    Bytes data;
    uLong crc;
    std::size_t size;
};

// Method 0: the data is the body itself, so checksum and size are taken from the body.
RawEntry stored(const std::string& name, const Bytes& body) {
    return {name, 0, body, crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())), body.size()};
}

// An entry unpacking to `head`, `unit` `times` over and `tail`, made from one deflated copy of
// each: a bomb of hundreds of megabytes costs the deflating of one unit.
RawEntry repeated(const std::string& name, const Bytes& head, const Bytes& unit, std::size_t times, const Bytes& tail) {
    // The checksum comes without unpacking anything: crc32_combine extends the running CRC by the
    // unit's CRC over unit.size() bytes once per copy, which equals the CRC of the whole
    // concatenation.
    auto crc_of = [](const Bytes& b) { return crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())); };
    RawEntry e{name, 8, deflate_piece(head, false), crc_of(head), head.size()};
    const Bytes packed = deflate_piece(unit, false);
    const uLong unit_crc = crc_of(unit);
    for (std::size_t i = 0; i < times; ++i) {
        e.data += packed;
        e.crc = crc32_combine(e.crc, unit_crc, static_cast<z_off_t>(unit.size()));
    }
    // The tail is still a flushed piece, and an empty finishing piece then closes the stream.
    e.data += deflate_piece(tail, false) + deflate_piece({}, true);
    e.crc = crc32_combine(e.crc, crc_of(tail), static_cast<z_off_t>(tail.size()));
    // In bombs, 22-byte cells times 47662 give a unit of 1048564 bytes, and 200 copies plus head
    // and tail give about 210 MB, which still fits the 32-bit size fields.
    e.size = head.size() + unit.size() * times + tail.size();
    return e;
}

// A ZIP archive of the entries, written here (libzip would deflate a bomb in full).
Bytes zip_raw(const std::vector<RawEntry>& entries) {
    // Writes each local header and its data, then the central directory, then the end record. The
    // flags are 0, so there are no data descriptors and no ZIP64, and every size and offset must
    // fit in 32 bits.
    Bytes out, central;
    auto le = [](Bytes& b, std::uint32_t v, int width) {
        for (int i = 0; i < width; ++i) b += static_cast<char>(v >> (8 * i));
    };
    for (const RawEntry& e : entries) {
        // Where this entry's local header starts, recorded in its central entry.
        const auto offset = static_cast<std::uint32_t>(out.size());
        // Fields shared by both headers, in order from the version needed to the extra-field
        // length; the central header adds the comment length, disk, attributes and offset after
        // them.
        auto common = [&](Bytes& b) {
            le(b, 20, 2);  // version needed
            le(b, 0, 2);   // flags
            le(b, e.method, 2);
            le(b, 0, 2);     // time
            le(b, 0x21, 2);  // date: 1 January 1980
            le(b, static_cast<std::uint32_t>(e.crc), 4);
            le(b, static_cast<std::uint32_t>(e.data.size()), 4);
            le(b, static_cast<std::uint32_t>(e.size), 4);
            le(b, static_cast<std::uint32_t>(e.name.size()), 2);
            le(b, 0, 2);  // extra field
        };
        out += "PK\x03\x04";
        common(out);
        out += e.name + e.data;
        central += "PK\x01\x02";
        le(central, 20, 2);  // made by
        common(central);
        le(central, 0, 2);  // comment
        le(central, 0, 2);  // disk
        le(central, 0, 2);  // internal attributes
        le(central, 0, 4);  // external attributes
        le(central, offset, 4);
        central += e.name;
    }
    // Start of the central directory, recorded in the end record.
    const auto at = static_cast<std::uint32_t>(out.size());
    out += central + "PK\x05\x06";
    // Disk numbers, the entry count on this disk and in total, the central directory size and
    // offset, and an empty comment.
    le(out, 0, 2);
    le(out, 0, 2);
    le(out, static_cast<std::uint32_t>(entries.size()), 2);
    le(out, static_cast<std::uint32_t>(entries.size()), 2);
    le(out, static_cast<std::uint32_t>(central.size()), 4);
    le(out, at, 4);
    le(out, 0, 2);
    return out;
}

// Zip files whose one part unpacks far beyond the caps (made once).
const std::vector<Bytes>& bombs(const Entries& base) {
    // Built on the first call from the entries given then and kept in a static; later calls return
    // the same archives whatever they are passed.
    static std::vector<Bytes> made;
    if (!made.empty()) return made;
    // (1 << 20) / 22 = 47662 copies of a 22-byte cell, just under 1 MiB per unit.
    const Bytes cells = repeat("<c r=\"A1\"><v>1</v></c>", (1u << 20) / 22);
    // One archive per listed part: that part becomes the repeated worksheet body, and every other
    // base entry is kept stored.
    for (const char* part : {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/workbook.xml", "xl/styles.xml"}) {
        std::vector<RawEntry> e;
        for (const auto& [name, body] : base)
            if (name != part) e.push_back(stored(name, body));
        e.push_back(repeated(part, "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>",
                             cells, 200, "</sheetData></worksheet>"));
        made.push_back(zip_raw(e));
    }
    // Many small parts that together pass the total cap.
    std::vector<RawEntry> e;
    for (const auto& [name, body] : base) e.push_back(stored(name, body));
    // Five parts of 40 copies of 1 MiB of spaces, 40 MiB each and 200 MiB together.
    for (int i = 0; i < 5; ++i) e.push_back(repeated("xl/worksheets/sheet" + std::to_string(i) + ".xml", "", Bytes(1u << 20, ' '), 40, ""));
    made.push_back(zip_raw(e));
    return made;
}

// Sizes in the local and central headers that lie.
void lie_about_sizes(Bytes& zip) {
    // Finds every central and local header by its signature, picks one, and overwrites one 4-byte
    // field with an interesting value.
    std::vector<std::size_t> at;
    for (std::size_t p = zip.find("PK\x01\x02"); p != Bytes::npos; p = zip.find("PK\x01\x02", p + 1)) at.push_back(p);
    for (std::size_t p = zip.find("PK\x03\x04"); p != Bytes::npos; p = zip.find("PK\x03\x04", p + 1)) at.push_back(p);
    if (at.empty()) return;
    std::size_t h = at[pick(at.size())];
    bool central = zip.compare(h, 4, "PK\x01\x02") == 0;
    // These offsets from the header start are the packed and unpacked size fields in the ZIP
    // layout: 20 and 24 in a central header, 18 and 22 in a local one.
    std::size_t field = central ? (chance(50) ? 24 : 20) : (chance(50) ? 22 : 18);
    put_le(zip, h + field, INTERESTING[pick(std::size(INTERESTING))], 4);
}

// Each seed is unzipped once and cached by its address. The pool is not changed after main fills
// it, so the addresses stay valid; each call mutates a copy of the cached entries.
Bytes make_xlsx(const Bytes& seed, const std::vector<Bytes>& pool) {
    static std::map<const Bytes*, Entries> cache;
    auto [it, fresh] = cache.try_emplace(&seed);
    if (fresh) it->second = unzip(seed);
    Entries e = it->second;
    // kind 0..99 picks the mutation: 0 to 2 returns a bomb, up to 69 mutates parts, 70 to 79 drops
    // or renames a part, 80 to 82 adds empty parts, and the rest keeps the entries. When there are
    // no entries, a kind below 3 falls to the part mutations, which then do nothing.
    int kind = static_cast<int>(pick(100));
    if (kind < 3 && !e.empty()) {
        const auto& b = bombs(e);
        Bytes out = b[pick(b.size())];
        if (chance(30)) lie_about_sizes(out);
        return out;
    }
    if (kind < 70) {
        for (int i = 1 + static_cast<int>(pick(3)); i > 0 && !e.empty(); --i) {
            auto& [name, body] = e[pick(e.size())];
            // Names ending in .xml get the XML-aware mutations; every other part gets the blind
            // ones.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) mutate_xml(body);
            else mutate_bytes(body, pool);
        }
    } else if (kind < 80 && !e.empty()) {  // parts dropped or renamed
        std::size_t i = pick(e.size());
        if (chance(50)) e.erase(e.begin() + static_cast<long>(i));
        else e[i].first = chance(50) ? "xl/worksheets/sheet10.xml" : "xl/worksheets/sheet" + std::to_string(pick(3)) + ".xml";
    } else if (kind < 83) {  // many parts
        // 1000 to 20999 empty entries.
        for (std::size_t i = 0, n = 1000 + pick(20000); i < n; ++i) e.emplace_back("x/" + std::to_string(i), "");
    }
    // Rezipped stored 30% of the time and deflated otherwise.
    Bytes out = rezip(e, chance(30));
    if (chance(25)) lie_about_sizes(out);
    if (chance(25)) mutate_bytes(out, pool);
    return out;
}

// ---------- .xls ----------

template <class T>
void unref(T* p) {
    // g_object_unref with null skipped.
    if (p) g_object_unref(p);
}

// Copies the stream named Workbook out of an OLE2 container. A container that cannot be read, or
// one without that stream, gives an empty string. FALSE makes the memory input leave file's bytes
// unfreed.
Bytes workbook_stream(const Bytes& file) {
    GsfInput* in = gsf_input_memory_new(reinterpret_cast<const guint8*>(file.data()), static_cast<gsf_off_t>(file.size()), FALSE);
    GsfInfile* ole = gsf_infile_msole_new(in, nullptr);
    Bytes out;
    if (ole) {
        GsfInput* s = gsf_infile_child_by_name(ole, "Workbook");
        if (s) {
            out.resize(static_cast<std::size_t>(gsf_input_size(s)));
            gsf_input_read(s, out.size(), reinterpret_cast<guint8*>(out.data()));
            unref(s);
        }
        unref(ole);
    }
    unref(in);
    return out;
}

// Builds a new container: extra_streams one-byte streams named S0, S1 and so on, then one stream
// named Workbook or EncryptedPackage holding stream.
Bytes make_ole(const Bytes& stream, bool with_encrypted, std::size_t extra_streams = 0) {
    GsfOutput* mem = gsf_output_memory_new();
    GsfOutfile* ole = gsf_outfile_msole_new(mem);
    for (std::size_t i = 0; i < extra_streams; ++i) {
        GsfOutput* c = gsf_outfile_new_child(ole, ("S" + std::to_string(i)).c_str(), FALSE);
        gsf_output_write(c, 1, reinterpret_cast<const guint8*>("x"));
        gsf_output_close(c);
        unref(c);
    }
    GsfOutput* child = gsf_outfile_new_child(ole, with_encrypted ? "EncryptedPackage" : "Workbook", FALSE);
    gsf_output_write(child, stream.size(), reinterpret_cast<const guint8*>(stream.data()));
    gsf_output_close(child);
    unref(child);
    // Closing the outfile writes the container's tables into mem, and the bytes are copied out
    // before mem is released.
    gsf_output_close(GSF_OUTPUT(ole));
    unref(ole);
    Bytes out(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem))),
              static_cast<std::size_t>(gsf_output_size(mem)));
    unref(mem);
    return out;
}

// A BIFF record: its 16-bit type and its body, without the 4-byte header.
struct Rec {
    std::uint16_t type;
    Bytes body;
};

// Splits a stream by 4-byte headers (type, then length, both 16-bit little-endian). It stops at
// the first record that would run past the end and drops it along with whatever follows.
std::vector<Rec> records(const Bytes& s) {
    std::vector<Rec> out;
    for (std::size_t p = 0; p + 4 <= s.size();) {
        std::size_t len = get_le(s, p + 2, 2);
        if (p + 4 + len > s.size()) break;
        out.push_back({static_cast<std::uint16_t>(get_le(s, p, 2)), s.substr(p + 4, len)});
        p += 4 + len;
    }
    return out;
}

// Inverse of records. The length field has 16 bits, so a body over 65535 bytes is cut to 65535 and
// the header stays consistent with it.
Bytes join_records(const std::vector<Rec>& recs) {
    Bytes out;
    for (const Rec& r : recs) {
        Bytes h(4, '\0');
        put_le(h, 0, r.type, 2);
        put_le(h, 2, static_cast<std::uint32_t>(std::min<std::size_t>(r.body.size(), 0xFFFF)), 2);
        out += h + r.body.substr(0, 0xFFFF);
    }
    return out;
}

// Applies one of ten record-level mutations; an empty list is left as it is.
void mutate_records(std::vector<Rec>& recs, const std::vector<Bytes>& pool) {
    if (recs.empty()) return;
    switch (pick(10)) {
        case 0: {  // a field of a record
            Rec& r = recs[pick(recs.size())];
            if (!r.body.empty()) put_le(r.body, pick(r.body.size()), INTERESTING[pick(std::size(INTERESTING))], 1 << pick(3));
            break;
        }
        case 1: {  // the SST's counts and string headers
            for (Rec& r : recs)
                if (r.type == 0x00FC && r.body.size() >= 8) {
                    // An interesting value over the first or second 32-bit count of each SST
                    // record.
                    put_le(r.body, chance(50) ? 0 : 4, INTERESTING[pick(std::size(INTERESTING))], 4);
                    // Sometimes 0xFFFF at a random place after the counts, where the string
                    // headers sit.
                    if (chance(50) && r.body.size() > 11) put_le(r.body, 8 + pick(r.body.size() - 8), 0xFFFF, 2);
                }
            break;
        }
        case 2: {  // a record split into CONTINUE records at random places
            std::size_t i = pick(recs.size());
            Rec r = recs[i];
            if (r.body.size() < 2) break;
            std::size_t cut = 1 + pick(r.body.size() - 1);
            // The tail becomes a CONTINUE record of the rest, sometimes led by an extra 0 or 1
            // byte. With a 10-byte body and cut 4, the original keeps 4 bytes and the tail gets 6,
            // or 7.
            Rec tail{0x003C, (chance(50) ? Bytes(1, static_cast<char>(pick(2))) : Bytes()) + r.body.substr(cut)};
            recs[i].body.resize(cut);
            recs.insert(recs.begin() + static_cast<long>(i) + 1, tail);
            break;
        }
        case 3: {  // a record repeated many times (a few megabytes of them: a large record repeated
                   // 20,000 times took seconds to write into its container)
            std::size_t i = pick(recs.size());
            // 1 to 20000 copies, capped at about 4 MiB with headers. A 96-byte body allows 41943
            // copies, so 20000 stands; a 1000-byte body is capped at 4177.
            const std::size_t times = std::min<std::size_t>(1 + pick(20000), std::max<std::size_t>(1, (4u << 20) / (recs[i].body.size() + 4)));
            std::vector<Rec> copies(times, recs[i]);
            if (chance(50))
                for (std::size_t k = 0; k < copies.size(); ++k)
                    if (copies[k].body.size() >= 2) put_le(copies[k].body, 0, static_cast<std::uint32_t>(k * 7 % 65536), 2);
            recs.insert(recs.begin() + static_cast<long>(i), copies.begin(), copies.end());
            break;
        }
        case 4:  // records removed
            recs.erase(recs.begin() + static_cast<long>(pick(recs.size())));
            break;
        case 5: {  // the sheet's offset
            for (Rec& r : recs)
                if (r.type == 0x0085 && r.body.size() >= 4)
                    put_le(r.body, 0, chance(50) ? INTERESTING[pick(std::size(INTERESTING))] : static_cast<std::uint32_t>(pick(40000)), 4);
            break;
        }
        case 6: {  // records the reader treats specially
            static const std::uint16_t TYPES[] = {0x002F, 0x0809, 0x000A, 0x0022, 0x041E, 0x00E0, 0x0006,
                                                  0x0207, 0x00BD, 0x00FD, 0x0204, 0x00D6, 0x0205, 0x027E};
            // A record of a listed type with 0 to 39 bytes, each byte 0xFF half the time and
            // random otherwise, inserted anywhere.
            Rec r{TYPES[pick(std::size(TYPES))], Bytes(pick(40), '\0')};
            for (char& c : r.body) c = static_cast<char>(chance(50) ? 0xFF : pick(256));
            recs.insert(recs.begin() + static_cast<long>(pick(recs.size() + 1)), r);
            break;
        }
        case 7: {  // a formula whose text result never comes, or comes in a long chain
            // 22 zero bytes with values below 3000 at offset 0 and below 40 at offset 2, and
            // 0xFFFF at offset 12.
            Rec f{0x0006, Bytes(22, '\0')};
            put_le(f.body, 0, static_cast<std::uint32_t>(pick(3000)), 2);
            put_le(f.body, 2, static_cast<std::uint32_t>(pick(40)), 2);
            put_le(f.body, 12, 0xFFFF, 2);
            // With two or more records the formula never goes before the first one.
            std::size_t at = recs.size() > 1 ? 1 + pick(recs.size() - 1) : 0;
            std::vector<Rec> add{f};
            if (chance(70)) {
                // 70% of the time a 0x0207 record with 8000 bytes of text follows, then up to 199
                // CONTINUE records of 8001 bytes each, about 1.6 MB.
                Rec s{0x0207, Bytes("\xFF\xFF\x01", 3) + Bytes(8000, 'A')};
                add.push_back(s);
                for (std::size_t k = pick(200); k > 0; --k) add.push_back({0x003C, Bytes(1, static_cast<char>(pick(2))) + Bytes(8000, 'B')});
            }
            recs.insert(recs.begin() + static_cast<long>(at), add.begin(), add.end());
            break;
        }
        case 8: {  // MULRK spans that lie
            for (Rec& r : recs)
                if (r.type == 0x00BD && r.body.size() >= 6) put_le(r.body, r.body.size() - 2, 0xFFFF, 2);
            break;
        }
        case 9: {
            // Round trip through raw bytes for the blind mutations; records then drops whatever no
            // longer parses at the end.
            Bytes joined = join_records(recs);
            mutate_bytes(joined, pool);
            recs = records(joined);
            break;
        }
    }
}

// Sector chains and directory links of the container that loop or point far away.
void mutate_ole(Bytes& f) {
    // Files under 1024 bytes are left alone. Sectors are taken as 512 bytes, with sector n at 512
    // + 512n.
    if (f.size() < 1024) return;
    const std::size_t sector = 512;
    auto sector_at = [&](std::uint32_t n) { return 512 + static_cast<std::size_t>(n) * sector; };
    // First FAT and directory sector numbers, read from header offsets 0x4C and 0x30.
    std::uint32_t fat0 = get_le(f, 0x4C, 4), dir0 = get_le(f, 0x30, 4);
    switch (pick(8)) {
        case 0: {  // a FAT entry pointing at itself or back
            std::size_t base = sector_at(fat0);
            if (base + sector > f.size()) break;
            std::uint32_t n = static_cast<std::uint32_t>(pick(sector / 4));
            // Entry n of the first FAT sector becomes n itself or some value up to n, so the chain
            // loops.
            put_le(f, base + 4 * n, chance(50) ? n : static_cast<std::uint32_t>(pick(n + 1)), 4);
            break;
        }
        case 1: {  // every FAT entry looping
            std::size_t base = sector_at(fat0);
            for (std::uint32_t n = 0; n < sector / 4 && base + 4 * n + 4 <= f.size(); ++n)
                if (chance(30)) put_le(f, base + 4 * n, n == 0 ? 0 : n - 1, 4);
            break;
        }
        case 2: {  // directory entries whose links make cycles or long chains
            std::size_t base = sector_at(dir0);
            for (int k = chance(50) ? 1 : 4; k > 0; --k) {
                std::size_t e = base + 128 * pick(4);
                if (e + 128 > f.size()) break;
                // One or four of the first four directory entries get a random value at 0x44, 0x48
                // or 0x4C. Values below 4 point among those entries, and values below 20000 point
                // far past them.
                put_le(f, e + 0x44 + 4 * pick(3), static_cast<std::uint32_t>(pick(chance(50) ? 4 : 20000)), 4);
            }
            break;
        }
        case 3: {  // a stream's size or first sector
            // One of directory entries 1 to 3 gets an interesting value at 0x78 or 0x74.
            std::size_t e = sector_at(dir0) + 128 * (1 + pick(3));
            if (e + 128 > f.size()) break;
            put_le(f, e + (chance(50) ? 0x78 : 0x74), INTERESTING[pick(std::size(INTERESTING))], 4);
            break;
        }
        case 4:  // the header's counts and starts
            put_le(f, 0x2C + 4 * pick(8), INTERESTING[pick(std::size(INTERESTING))], 4);
            break;
        case 5:  // the sector sizes
            // A 2-byte value below 32 at 0x1E or 0x20.
            put_le(f, 0x1E + 2 * pick(2), static_cast<std::uint32_t>(pick(32)), 2);
            break;
        case 6:  // DIFAT entries
            put_le(f, 0x4C + 4 * pick(109), INTERESTING[pick(std::size(INTERESTING))], 4);
            break;
        case 7:  // the mini stream cut-off
            put_le(f, 0x38, INTERESTING[pick(std::size(INTERESTING))], 4);
            break;
    }
}

// Caches each seed's Workbook stream by address, as make_xlsx does. kind below 20 applies one to
// three container mutations to the seed, 20 to 29 applies blind byte mutations, and the rest
// mutates the seed's records one to three times and packs them into a new container.
Bytes make_xls(const Bytes& seed, const std::vector<Bytes>& pool) {
    static std::map<const Bytes*, Bytes> streams;
    auto [it, fresh] = streams.try_emplace(&seed);
    if (fresh) it->second = workbook_stream(seed);
    int kind = static_cast<int>(pick(100));
    if (kind < 20) {
        Bytes out = seed;
        for (int i = 1 + static_cast<int>(pick(3)); i > 0; --i) mutate_ole(out);
        return out;
    }
    if (kind < 30) {
        Bytes out = seed;
        mutate_bytes(out, pool);
        return out;
    }
    std::vector<Rec> recs = records(it->second);
    for (int i = 1 + static_cast<int>(pick(3)); i > 0; --i) mutate_records(recs, pool);
    // Sometimes a directory of thousands of entries, whose links the container mutations then bend.
    Bytes out = make_ole(join_records(recs), chance(2), chance(3) ? pick(5000) : 0);
    if (chance(20)) mutate_ole(out);
    return out;
}

// User plus system CPU time of the process; the budget is counted in CPU time, not wall time.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ru_maxrss is the peak resident size, in kilobytes on Linux, and never falls, so once over the
// cap every later check is over too.
long max_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s xls|xlsx CPU_SECONDS SEED_DIR [PRNG_SEED]\n", argv[0]);
        return 2;
    }
    const std::string reader = argv[1];
    const double budget = std::stod(argv[2]);
    // Default generator seed when none is given.
    const std::uint64_t seed = argc > 4 ? std::stoull(argv[4]) : 20261214;
    if (reader != "xls" && reader != "xlsx") return 2;
    rng.seed(seed);
    // Names per reader, so xls and xlsx runs in one folder do not overwrite each other's finding.
    g_crash_name = reader == "xls" ? "fuzz-finding-xls.bin" : "fuzz-finding-xlsx.bin";
    gsf_init();
    // libgsf describes every damaged container on standard error; the run's own report is enough.
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);

    std::vector<Bytes> pool;
    // Only files with the reader's extension are used, each read whole into memory.
    for (const auto& entry : fs::directory_iterator(argv[3])) {
        if (entry.path().extension() != "." + reader) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        pool.push_back(s.str());
    }
    if (pool.empty()) {
        std::fprintf(stderr, "no .%s seeds in %s\n", reader.c_str(), argv[3]);
        return 2;
    }

    // The weak symbol is null when no sanitizer runtime is linked, so the call is made only when
    // it exists.
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);
    // The alarm set for each input raises SIGALRM when one input runs over INPUT_SECONDS.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) std::signal(sig, on_signal);

    std::size_t runs = 0, refused = 0, read_ok = 0;
    const double start = cpu_seconds();
    Bytes costliest;
    std::size_t costliest_run = 0;
    double costliest_seconds = 0;
    while (cpu_seconds() - start < budget) {
        const double input_start = cpu_seconds();
        const Bytes& base = pool[pick(pool.size())];
        // The first pool.size() runs read each seed unchanged; after that each input is made from
        // a random base.
        g_current = runs < pool.size() ? pool[runs] : reader == "xls" ? make_xls(base, pool) : make_xlsx(base, pool);
        ::alarm(INPUT_SECONDS);
        try {
            // Parsing and grid reading both run. Any std::exception counts as a refusal, while an
            // exception of another type leaves main and ends the process.
            auto sheet = reader == "xls" ? rosterread::detail::parse_xls(g_current) : rosterread::detail::parse_xlsx(g_current);
            rosterread::detail::read_grid(sheet);
            ++read_ok;
        } catch (const std::exception&) {
            ++refused;
        }
        ::alarm(0);
        // The costliest input is measured by CPU time, including the time taken to make it.
        if (const double cost = cpu_seconds() - input_start; cost > costliest_seconds) {
            costliest = g_current;
            costliest_run = runs;
            costliest_seconds = cost;
        }
        ++runs;
        // Memory is checked every 256 inputs, and the input saved is the current one, which need
        // not be the one that raised the peak.
        if (runs % 256 == 0 && max_rss_kb() > MAX_RSS_KB) {
            save_current();
            std::fprintf(stderr, "FINDING: memory above %ld KiB\n", MAX_RSS_KB);
            return 1;
        }
    }
    const double spent = cpu_seconds() - start;
    // Inputs are not interrupted at the budget. A run that ends more than OVERRUN_SECONDS past it
    // saves the costliest input, not the last one.
    if (spent > budget + OVERRUN_SECONDS) {
        g_current = std::move(costliest);
        save_current();
        std::fprintf(stderr, "FINDING: %.1f CPU seconds for a budget of %g; input %zu alone took %.1f (made and read); saved\n",
                     spent, budget, costliest_run, costliest_seconds);
        return 1;
    }
    // The peak is printed in MiB by dividing the kilobyte figure by 1024.
    std::printf("%s: %zu inputs (%zu read, %zu refused) in %.1f CPU seconds, peak memory %ld MiB, no finding\n",
                reader.c_str(), runs, read_ok, refused, spent, max_rss_kb() / 1024);
    return 0;
}
