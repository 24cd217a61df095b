// The decoders of what any account may write beside a class, fuzzed: the journal of a save in place and the lock
// file. g++ has no libFuzzer, so a seeded pseudo-random loop is the fuzzer: its seed is fixed, so that a failure
// repeats (it names its round, its seed and its mutations), and its rounds are counted, so that each loop takes a few
// seconds and the whole program ends well within 30 s in the normal build on a busy machine. The same source runs
// with the decoders built under the address and undefined-behaviour sanitizers (test_platform_fuzz_sanitized).
#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/errors.hpp"
#include "platform/file_lock.hpp"
#include "platform/journal_form.hpp"
#include "platform/process.hpp"
#include "tests/platform/writes.hpp"
#include "tests/support/support.hpp"

namespace fs = std::filesystem;

namespace {

using platform::journal::Form;
using platform::journal::Journal;

constexpr std::string_view FIRST_FORM = "KALVORO-JOURNAL 1\n", FORM = "KALVORO-JOURNAL 2\n";
constexpr std::size_t SUM = 32;
const fs::path FOLDER = "/classes/Kinder A";

// Rounds of each loop: a few seconds in the normal build on a loaded machine.
constexpr int JOURNAL_ROUNDS = 20000;
constexpr int LOCK_ROUNDS = 100000;

std::string sha(std::string_view s) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string hex(std::string_view raw) {
    std::string out;
    for (const unsigned char c : raw) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
}

const char* form_name(Form f) {
    switch (f) {
        case Form::NotOurs: return "not ours";
        case Form::Unfinished: return "unfinished";
        case Form::Damaged: return "damaged";
        case Form::Whole: return "whole";
    }
    return "?";
}

// Bytes in a heap block of exactly their size, so that a read past their end is caught under the address sanitizer.
class Exact {
public:
    explicit Exact(std::string_view s) : bytes_(std::make_unique<char[]>(s.size())), size_(s.size()) {
        if (size_ > 0) std::memcpy(bytes_.get(), s.data(), size_);
    }
    std::string_view view() const { return {bytes_.get(), size_}; }
    bool holds(std::string_view part) const {
        return part.empty() || (part.data() >= bytes_.get() && part.data() + part.size() <= bytes_.get() + size_);
    }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

// An open file of the bytes given, as a journal or a lock file opened beside a class is.
class Memfd {
public:
    Memfd() : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {}
    ~Memfd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Memfd(const Memfd&) = delete;
    Memfd& operator=(const Memfd&) = delete;
    int holding(std::string_view bytes) {
        EXPECT_EQ(::ftruncate(fd_, 0), 0);
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
            if (n <= 0) {
                ADD_FAILURE() << "cannot write a memfd: " << std::strerror(errno);
                break;
            }
            at += static_cast<std::size_t>(n);
        }
        return fd_;
    }

private:
    int fd_;
};

// A journal as the program writes one: its first line, a header line, the old and the new bytes, and the digest of
// the header (of all before it, in the first form).
std::string journal_of(std::string_view magic, std::string_view header, std::string_view old_bytes,
                       std::string_view new_bytes) {
    std::string out = std::string(magic) + std::string(header) + "\n";
    const std::size_t head = out.size();
    out.append(old_bytes).append(new_bytes);
    return out + sha(std::string_view(out).substr(0, magic == FIRST_FORM ? out.size() : head));
}

// A header naming the lengths given (as JSON text) and the digests of the bytes given, `more` members after them.
std::string header(const std::string& old_length, std::string_view old_bytes, const std::string& new_length,
                   std::string_view new_bytes, std::string_view more = "") {
    return "{\"old_length\": " + old_length + ", \"old_sha256\": \"" + hex(sha(old_bytes)) + "\", \"new_length\": " +
           new_length + ", \"new_sha256\": \"" + hex(sha(new_bytes)) + "\"" + std::string(more) + "}";
}

std::string header_of(std::string_view old_bytes, std::string_view new_bytes, std::string_view more = "") {
    return header(std::to_string(old_bytes.size()), old_bytes, std::to_string(new_bytes.size()), new_bytes, more);
}

// Its sum made right again over what it holds now, as one who forges a journal would.
void reseal(std::string& m) {
    const bool first = m.starts_with(FIRST_FORM);
    const std::size_t eol = m.find('\n', FORM.size());
    if ((!first && !m.starts_with(FORM)) || eol == std::string::npos || m.size() < eol + 1 + SUM) return;
    m.replace(m.size() - SUM, SUM, sha(std::string_view(m).substr(0, first ? m.size() - SUM : eol + 1)));
}

// A real journal: a save in place of `new_bytes` over a file of `old_bytes` with a second name, killed once its
// journal is synced.
std::string real_journal(const std::string& old_bytes, const std::string& new_bytes) {
    testsupport::TempDir dir;
    const fs::path file = dir / "Class.kvsf";
    testsupport::write_bytes(file, old_bytes);
    fs::create_hard_link(file, dir / "other name.kvsf");
    EXPECT_TRUE(writes::killed_at("journal synced", writes::ROOT, file, new_bytes));
    return testsupport::read_bytes(platform::journal_path(file));
}

// A journal's bytes and the form they must decode as, with the old bytes whole by their digest or not; a whole one
// with the bytes it holds.
struct Case {
    Case(std::string what_, std::string bytes_, Form form_, bool old_whole_ = false, std::string old_ = {},
         std::string new_ = {})
        : what(std::move(what_)), bytes(std::move(bytes_)), form(form_), old_whole(old_whole_),
          old_bytes(std::move(old_)), new_bytes(std::move(new_)) {}
    std::string what;
    std::string bytes;
    Form form;
    bool old_whole;
    std::string old_bytes, new_bytes;
};

const std::vector<Case>& journal_cases() {
    static const std::vector<Case> cases = [] {
        using writes::varied;
        const std::string OLD = varied(900, 7), NEW = varied(1100, 8);
        auto told = [](std::string_view through, std::string_view copy) {
            return ", \"told\": [{\"through\": \"" + std::string(through) + "\", \"copy\": \"" + std::string(copy) +
                   "\", \"why\": \"gone\"}]";
        };
        const std::string whole = journal_of(FORM, header_of(OLD, NEW), OLD, NEW);
        const std::size_t at = whole.find('\n', FORM.size()) + 1;
        auto changed = [&](std::size_t i) {
            std::string out = whole;
            out[i] ^= 1;
            return out;
        };
        std::string tab_in_header = whole;
        tab_in_header[FORM.size() + std::string_view("{\"old_length\":").size()] = '\t';
        std::string longer = whole;
        longer.insert(whole.size() - SUM, "x");
        // A header line with its line end as long as a header may be, and one far longer.
        std::string longest = header_of(OLD, NEW);
        longest.insert(longest.size() - 1, platform::journal::HEAD_CAP - 1 - longest.size(), ' ');
        std::string too_long = header_of(OLD, NEW);
        too_long.insert(too_long.size() - 1, 2 * platform::journal::HEAD_CAP, ' ');
        std::string with_nul = header_of(OLD, NEW);
        with_nul.insert(1, 1, '\0');
        const std::string body = whole.substr(0, whole.size() - SUM);
        const std::string before_sum = std::string(FIRST_FORM) + header_of(OLD, NEW) + "\n";

        const std::string A = varied(1500, 3), B = varied(700, 4), C = varied(513, 6);
        std::vector<Case> out = {
            {"a save in place cut short", real_journal(writes::KEPT_OLD, writes::KEPT_NEW), Form::Whole, true,
             writes::KEPT_OLD, writes::KEPT_NEW},
            {"a shorter save cut short", real_journal(A, B), Form::Whole, true, A, B},
            {"a save cut short over an empty file", real_journal("", C), Form::Whole, true, "", C},
            {"a save of nothing cut short", real_journal(C, ""), Form::Whole, true, C, ""},
            {"the form made here", whole, Form::Whole, true, OLD, NEW},
            {"a journal carrying a copy it gave",
             journal_of(FORM, header_of(OLD, NEW, told("Class.kvsf", "Class (before a save cut short).kvsf")), OLD,
                        NEW),
             Form::Whole, true, OLD, NEW},
            {"the first form", journal_of(FIRST_FORM, header_of(OLD, NEW, ", \"dev\": 2049, \"ino\": 131"), OLD, NEW),
             Form::Whole, true, OLD, NEW},
            {"no old bytes and no new", journal_of(FORM, header_of("", ""), "", ""), Form::Whole, true, "", ""},
            {"a header line as long as a header may be", journal_of(FORM, longest, OLD, NEW), Form::Whole, true, OLD,
             NEW},
            // A journal's first line, but no whole journal: its old bytes count only where whole by their own digest.
            {"a copy named \"../x\"", journal_of(FORM, header_of(OLD, NEW, told("Class.kvsf", "../x")), OLD, NEW),
             Form::Damaged, true},
            {"a copy named \"/etc/passwd\"",
             journal_of(FORM, header_of(OLD, NEW, told("Class.kvsf", "/etc/passwd")), OLD, NEW), Form::Damaged, true},
            {"a save through \"..\"", journal_of(FORM, header_of(OLD, NEW, told("..", "copy.kvsf")), OLD, NEW),
             Form::Damaged, true},
            {"a name with a NUL", journal_of(FORM, header_of(OLD, NEW, told("Class.kvsf", "a\\u0000b")), OLD, NEW),
             Form::Damaged, true},
            {"an empty name", journal_of(FORM, header_of(OLD, NEW, told("", "copy.kvsf")), OLD, NEW), Form::Damaged,
             true},
            {"a copy that is a number", journal_of(FORM, header_of(OLD, NEW, ", \"told\": [7]"), OLD, NEW),
             Form::Damaged, true},
            {"copies that are no list", journal_of(FORM, header_of(OLD, NEW, ", \"told\": {}"), OLD, NEW),
             Form::Damaged, false},
            {"lengths that wrap",
             journal_of(FORM, header(std::to_string(OLD.size() + 1), OLD, "18446744073709551615", NEW), OLD, NEW),
             Form::Damaged, false},
            {"a length as a float", journal_of(FORM, header("1e30", OLD, std::to_string(NEW.size()), NEW), OLD, NEW),
             Form::Damaged, false},
            {"a whole length as a float",
             journal_of(FORM, header(std::to_string(OLD.size()) + ".0", OLD, std::to_string(NEW.size()), NEW), OLD,
                        NEW),
             Form::Damaged, false},
            {"a negative length", journal_of(FORM, header(std::to_string(OLD.size()), OLD, "-1", NEW), OLD, NEW),
             Form::Damaged, false},
            {"a length past what a file may hold",
             journal_of(FORM, header("268435457", OLD, std::to_string(NEW.size()), NEW), OLD, NEW), Form::Damaged,
             false},
            {"a length as text",
             journal_of(FORM, header("\"900\"", OLD, std::to_string(NEW.size()), NEW), OLD, NEW), Form::Damaged, false},
            {"a file number without its inode", journal_of(FORM, header_of(OLD, NEW, ", \"dev\": 2049"), OLD, NEW),
             Form::Damaged, false},
            {"a negative file number",
             journal_of(FORM, header_of(OLD, NEW, ", \"dev\": -1, \"ino\": 131"), OLD, NEW), Form::Damaged, false},
            {"the first form summed over its header alone", before_sum + OLD + NEW + sha(before_sum), Form::Damaged,
             true},
            {"this form summed over all", body + sha(body), Form::Damaged, true},
            {"its new bytes changed", changed(whole.size() - SUM - 1), Form::Damaged, true},
            {"its old bytes changed", changed(at), Form::Damaged, false},
            {"its header changed", tab_in_header, Form::Damaged, true},
            {"a byte more before its sum", longer, Form::Damaged, true},
            {"its sum cut off", whole.substr(0, whole.size() - SUM), Form::Damaged, true},
            {"its new bytes cut", whole.substr(0, at + OLD.size() + 10), Form::Damaged, true},
            {"a header that is a list", journal_of(FORM, "[900, 1100]", OLD, NEW), Form::Damaged, false},
            {"a header with a NUL", journal_of(FORM, with_nul, OLD, NEW), Form::Damaged, false},
            {"a header line too long", journal_of(FORM, too_long, OLD, NEW), Form::Damaged, false},
            {"a header nested deeper than is read",
             journal_of(FORM, header_of(OLD, NEW, ", \"x\": " + std::string(300, '[') + std::string(300, ']')), OLD,
                        NEW),
             Form::Damaged, false},
            // The start of a journal, cut as it was written (a stick pulled): it holds none of the class.
            {"no end to its header line", std::string(FORM) + header_of(OLD, NEW), Form::Unfinished},
            {"its first line cut", std::string(FORM.substr(0, FORM.size() - 1)), Form::Unfinished},
            {"nothing", "", Form::Unfinished},
            // Not a journal of this program's.
            {"another form's first line", "KALVORO-JOURNAL 3\n" + whole.substr(FORM.size()), Form::NotOurs},
            {"a user's own notes", "Dear parents,\nthe class meets at nine.\n", Form::NotOurs},
        };
        return out;
    }();
    return cases;
}

// How far a decode went: not past the first line, not past the header, the old bytes not whole, whole, or all whole.
enum class Reach { FirstLine, Header, OldBytes, OldWhole, Whole };

Reach reach_of(Form form, const Journal& j) {
    if (form == Form::Whole) return Reach::Whole;
    if (form == Form::NotOurs || form == Form::Unfinished) return Reach::FirstLine;
    return j.at == 0 ? Reach::Header : j.old_whole ? Reach::OldWhole : Reach::OldBytes;
}

// What a decoded journal must be, whatever its bytes `m`: decode never throws and reads only `m`; where it answers
// Whole, every length and digest agrees and its copies are plain names of the folder, and it decodes again alike
// (unless `may_be_whole` is false: a changed journal is never whole); a size other than its bytes is never whole;
// to_read asks for no more than its size, and what it asks for decides it alike; bytes_of never throws.
Reach check_journal(const std::string& m, const std::string& what, bool may_be_whole) {
    const Exact bytes(m);
    Journal j;
    Form form{};
    try {
        form = platform::journal::decode(bytes.view(), m.size(), j, FOLDER);
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": decode threw " << typeid(e).name() << ": " << e.what();
        return Reach::FirstLine;
    } catch (...) {
        ADD_FAILURE() << what << ": decode threw something that is no exception";
        return Reach::FirstLine;
    }
    const bool magic = m.starts_with(FORM) || m.starts_with(FIRST_FORM);
    // The start of one, cut as it was written: part of its first line, or that line with no end.
    const bool started = (m.size() < FORM.size() && (FORM.starts_with(m) || FIRST_FORM.starts_with(m))) ||
                         (magic && m.find('\n', FORM.size()) == std::string::npos &&
                          m.size() <= FORM.size() + platform::journal::HEAD_CAP);
    const Form kind = started ? Form::Unfinished : magic ? form : Form::NotOurs;
    if (form != kind || (magic && !started && form == Form::NotOurs)) {
        ADD_FAILURE() << what << ": decoded as " << form_name(form);
    }
    if (j.old_whole && (!bytes.holds(j.old_bytes) || j.old_bytes.size() != j.old_length ||
                        hex(sha(j.old_bytes)) != j.old_sha)) {
        ADD_FAILURE() << what << ": old bytes taken as whole that are not those its header names";
    }
    for (const platform::Settled& c : j.carried) {
        for (const fs::path& p : {c.through, c.copy}) {
            const std::string name = p.filename().string();
            if (p.parent_path() != FOLDER || name.empty() || name == "." || name == "..") {
                ADD_FAILURE() << what << ": a carried name outside its folder: " << p;
            }
        }
    }
    if (form == Form::Whole) {
        if (!may_be_whole) ADD_FAILURE() << what << ": a changed journal decoded as whole";
        const bool first = m.starts_with(FIRST_FORM);
        if (!j.old_whole || !bytes.holds(j.new_bytes) || j.old_bytes.data() != bytes.view().data() + j.at ||
            j.new_bytes.data() != j.old_bytes.data() + j.old_bytes.size() || j.new_bytes.size() != j.new_length ||
            j.at + j.old_length + j.new_length + SUM != m.size() || hex(sha(j.new_bytes)) != j.new_sha ||
            m.substr(m.size() - SUM) != sha(std::string_view(m).substr(0, first ? m.size() - SUM : j.at))) {
            ADD_FAILURE() << what << ": whole, but its views, lengths or digests do not agree with its bytes";
        }
        const Exact again(m);
        Journal k;
        const Form second = platform::journal::decode(again.view(), m.size(), k, FOLDER);
        if (second != Form::Whole || k.at != j.at || k.old_sha != j.old_sha || k.new_sha != j.new_sha ||
            k.old_bytes != j.old_bytes || k.new_bytes != j.new_bytes || k.carried.size() != j.carried.size() ||
            !std::equal(k.carried.begin(), k.carried.end(), j.carried.begin(), [](const auto& a, const auto& b) {
                return a.through == b.through && a.copy == b.copy && a.why == b.why;
            })) {
            ADD_FAILURE() << what << ": decoded again, " << form_name(second) << " and not alike";
        }
    }
    // Told a size its bytes do not have, or given fewer bytes than its size: never whole.
    std::vector<std::uint64_t> sizes = {m.size() + 1, m.size() + (std::uint64_t{1} << 20), ~std::uint64_t{0}};
    if (!m.empty()) sizes.push_back(m.size() - 1);
    for (const std::uint64_t size : sizes) {
        Journal k;
        if (platform::journal::decode(bytes.view(), size, k, FOLDER) == Form::Whole) {
            ADD_FAILURE() << what << ": whole with a size of " << size << " for its " << m.size() << " bytes";
        }
    }
    if (!m.empty()) {
        const Exact part(std::string_view(m).substr(0, m.size() / 2));
        Journal k;
        if (platform::journal::decode(part.view(), m.size(), k, FOLDER) == Form::Whole) {
            ADD_FAILURE() << what << ": whole from half of its bytes";
        }
    }
    // Its head read first, then as far as to_read asks: never past its size, and deciding it as all its bytes do.
    const Exact head(std::string_view(m).substr(0, FORM.size() + platform::journal::HEAD_CAP + 1));
    for (const std::uint64_t size : {std::uint64_t{m.size()}, m.size() + std::uint64_t{4096}}) {
        const std::size_t n = platform::journal::to_read(head.view(), size);
        if (n > size) ADD_FAILURE() << what << ": to_read asks for " << n << " bytes of " << size;
    }
    const std::size_t n = std::min(platform::journal::to_read(head.view(), m.size()), m.size());
    const Exact read(std::string_view(m).substr(0, n));
    Journal k;
    const Form partly = platform::journal::decode(read.view(), m.size(), k, FOLDER);
    if (partly != form || k.old_whole != j.old_whole) {
        ADD_FAILURE() << what << ": its first " << n << " bytes decode as " << form_name(partly) << ", all of them as "
                      << form_name(form);
    }
    if (form == Form::NotOurs || form == Form::Unfinished) return Reach::FirstLine;
    // A file against it: never a throw; against a whole one, its new bytes and its old bytes known as such.
    std::string mixed = std::string(j.new_bytes.substr(0, j.new_bytes.size() / 2));
    mixed += j.old_bytes.substr(std::min(mixed.size(), j.old_bytes.size()));
    std::string flipped(j.new_bytes.empty() ? j.old_bytes : j.new_bytes);
    if (!flipped.empty()) flipped[flipped.size() / 3] ^= 4;
    const std::string files[] = {std::string(j.new_bytes), std::string(j.old_bytes), mixed, flipped,
                                 std::string(700, '\0'), "", m};
    for (const std::string& f : files) {
        const Exact file(f);
        platform::detail::Bytes found{};
        try {
            found = platform::journal::bytes_of(file.view(), j, form);
        } catch (...) {
            ADD_FAILURE() << what << ": bytes_of threw";
            continue;
        }
        using platform::detail::Bytes;
        if (form == Form::Whole && &f == &files[0] && !f.empty() && found != Bytes::New) {
            ADD_FAILURE() << what << ": its new bytes are not known as new";
        }
        if (form == Form::Whole && &f == &files[1] && !f.empty() && f != j.new_bytes && found != Bytes::Old) {
            ADD_FAILURE() << what << ": its old bytes are not known as old";
        }
    }
    return reach_of(form, j);
}

// The journal read from an open file, as the program reads one beside a class: decided as its bytes are, and read no
// further than decides it (not past its first line where that is not a journal's).
void check_read(const std::string& m, Memfd& file, const std::string& what) {
    Journal read, decoded;
    const std::optional<Form> form = platform::journal::read_journal(file.holding(m), read, FOLDER);
    const Form want = platform::journal::decode(m, m.size(), decoded, FOLDER);
    if (!form || *form != want || read.old_whole != decoded.old_whole) {
        ADD_FAILURE() << what << ": read from a file as " << (form ? form_name(*form) : "unread") << ", decoded as "
                      << form_name(want);
        return;
    }
    const std::string head = m.substr(0, FORM.size() + platform::journal::HEAD_CAP + 1);
    const std::size_t most = want == Form::NotOurs ? FORM.size() : platform::journal::to_read(head, m.size());
    if (read.raw != std::string_view(m).substr(0, most)) {
        ADD_FAILURE() << what << ": " << read.raw.size() << " bytes read of " << m.size() << ", where " << most
                      << " decide it";
    }
}

// The pseudo-random mutations of one file's bytes, from a fixed seed.
class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

    // One to three mutations of `m`, half of them inside its bytes [from, lead) (a journal's header line), told in
    // `ops`; a splice takes the rest of one of `others`.
    std::string mutate(std::string m, std::size_t from, std::size_t lead, const std::vector<std::string>& others,
                       std::string& ops) {
        from_ = from;
        lead_ = lead;
        for (std::size_t count = 1 + below(3); count > 0; --count) {
            const std::size_t at = place(m, false), to = place(m, true);
            switch (below(8)) {
                case 0:
                    if (m.empty()) break;
                    m[at] = static_cast<char>(m[at] ^ (1 << below(8)));
                    ops += " flip@" + std::to_string(at);
                    break;
                case 1:
                    if (m.empty()) break;
                    m[at] = byte();
                    ops += " byte@" + std::to_string(at);
                    break;
                case 2: {
                    const std::size_t n = 1 + below(8);
                    for (std::size_t i = 0; i < n; ++i) m.insert(m.begin() + static_cast<std::ptrdiff_t>(to), byte());
                    ops += " insert@" + std::to_string(to) + "+" + std::to_string(n);
                    break;
                }
                case 3: {
                    if (m.empty()) break;
                    const std::size_t left = m.size() - at;
                    const std::size_t n = 1 + below(below(4) == 0 ? left : std::min<std::size_t>(16, left));
                    m.erase(at, n);
                    ops += " erase@" + std::to_string(at) + "-" + std::to_string(n);
                    break;
                }
                case 4:
                    m.resize(below(m.size() + 1));
                    ops += " cut@" + std::to_string(m.size());
                    break;
                case 5: {
                    const std::string& other = others[below(others.size())];
                    const std::size_t start = below(other.size() + 1);
                    m = m.substr(0, to) + other.substr(start);
                    ops += " splice@" + std::to_string(to) + "<-" + std::to_string(start);
                    break;
                }
                case 6: {
                    if (m.empty()) break;
                    const std::size_t n = 1 + below(std::min<std::size_t>(64, m.size() - at));
                    const std::string chunk = m.substr(at, n);
                    m.insert(place(m, true), chunk);
                    ops += " copy@" + std::to_string(at) + "+" + std::to_string(n);
                    break;
                }
                default:
                    number(m, std::min(lead_, m.size()), ops);
                    break;
            }
        }
        return m;
    }

private:
    std::size_t place(const std::string& m, bool end) {
        const std::size_t most = m.size() + (end ? 1 : 0);
        return from_ < lead_ && lead_ <= m.size() && below(2) == 0 ? from_ + below(lead_ - from_) : below(most);
    }

    char byte() {
        static constexpr char TELLING[] = "\0\n\"\\{}[]:,-.+eE09 \x7f\x80\xff";
        return below(2) == 0 ? TELLING[below(sizeof TELLING - 1)] : static_cast<char>(next() & 0xff);
    }

    // A number of the JSON text in m[0, end) (outside its strings) replaced by a boundary value, or by one that wraps
    // a sum with it back to zero.
    void number(std::string& m, std::size_t end, std::string& ops) {
        constexpr std::string_view NUMERIC = "+-.0123456789eE";
        std::vector<std::pair<std::size_t, std::size_t>> found;
        bool quoted = false;
        for (std::size_t i = 0; i < end; ++i) {
            const char c = m[i];
            if (quoted) {
                if (c == '\\') ++i;
                else if (c == '"') quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                std::size_t j = i;
                while (j < end && m[j] != '\0' && NUMERIC.find(m[j]) != std::string_view::npos) ++j;
                found.emplace_back(i, j - i);
                i = j - 1;
            }
        }
        if (found.empty()) return;
        const auto [at, length] = found[below(found.size())];
        std::uint64_t was = 0;
        const bool counted = std::from_chars(m.data() + at, m.data() + at + length, was).ec == std::errc{};
        static const char* const BOUNDS[] = {
            "0", "-0", "1", "-1", "0.0", "1.0", "0.5", "1e30", "-1e30", "1E400", "1e-400", "268435455", "268435456",
            "268435457", "2147483648", "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
            "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
            "99999999999999999999999999", "00", "NaN", "\"1\"", "null", "true", "[]", "{}"};
        std::string value = BOUNDS[below(std::size(BOUNDS))];
        if (counted && below(2) == 0) {
            const std::uint64_t near[] = {was + 1, was - 1, 0 - was, ~std::uint64_t{0} - was, was * 2};
            value = std::to_string(near[below(std::size(near))]);
        }
        m.replace(at, length, value);
        ops += " number@" + std::to_string(at) + "=" + value;
    }

    std::uint64_t state_;
    std::size_t from_ = 0, lead_ = 0;
};

std::size_t header_end(const std::string& m) {
    const std::size_t eol = m.find('\n', FORM.size());
    return eol == std::string::npos ? m.size() : eol + 1;
}

TEST(JournalFuzz, EachJournalIsDecidedByItsBytesAlone) {
    Memfd file;
    for (const Case& c : journal_cases()) {
        SCOPED_TRACE(c.what);
        Journal j;
        EXPECT_EQ(form_name(platform::journal::decode(c.bytes, c.bytes.size(), j, FOLDER)), form_name(c.form));
        EXPECT_EQ(j.old_whole, c.old_whole);
        if (c.form == Form::Whole) {
            EXPECT_TRUE(j.old_bytes == c.old_bytes && j.new_bytes == c.new_bytes) << "not the bytes it holds";
        }
        check_journal(c.bytes, c.what, c.form == Form::Whole);
        check_read(c.bytes, file, c.what);
    }
}

TEST(JournalFuzz, MutatedJournalsKeepEveryPromiseOfTheDecoder) {
    const std::vector<Case>& cases = journal_cases();
    std::vector<std::string> seeds;
    std::set<std::string> wholes;
    for (const Case& c : cases) {
        seeds.push_back(c.bytes);
        if (c.form == Form::Whole) wholes.insert(c.bytes);
    }
    Memfd file;
    Mutator random(0x6b616c766f726f31ull);  // fixed, so that a failure repeats
    int reached[6] = {};
    for (int round = 0; round < JOURNAL_ROUNDS && !HasFailure(); ++round) {
        const Case& seed = cases[random.below(cases.size())];
        std::string ops;
        std::string m = random.mutate(seed.bytes, FORM.size(), header_end(seed.bytes), seeds, ops);
        // A third of them forged: their sum made right again, so that what the header says must prove the bytes.
        const bool forged = random.below(3) == 0;
        if (forged) {
            reseal(m);
            ops += " resealed";
        }
        const std::string what = "round " + std::to_string(round) + " of " + seed.what + ":" + ops;
        const Reach reach = check_journal(m, what, forged || wholes.contains(m));
        ++reached[static_cast<std::size_t>(reach) + (reach == Reach::Whole && !wholes.contains(m) ? 1 : 0)];
        if (round % 4 == 0) check_read(m, file, what);
    }
    // Its mutations stop at every step of a decode, and forge whole journals other than the seeds.
    const char* const steps[] = {"the first line", "the header", "the old bytes", "the new bytes or the sum",
                                 "a seed, whole", "a forgery, whole"};
    for (std::size_t i = 0; i < std::size(reached); ++i) {
        if (i != 4) {
            EXPECT_GE(reached[i], i == 5 ? 10 : JOURNAL_ROUNDS / 100) << "decodes that stopped at " << steps[i];
        }
    }
}

bool same_record(const platform::LockRecord& a, const platform::LockRecord& b) {
    return a.pid == b.pid && a.host == b.host && a.kernel == b.kernel && a.pid_namespace == b.pid_namespace;
}

// A lock file's bytes, read as the record given or refused (nothing) as no record.
struct Record {
    std::string what;
    std::string bytes;
    std::optional<platform::LockRecord> read;
};

std::vector<Record> lock_cases() {
    using platform::LockRecord;
    const LockRecord full{4242, "kalvoro-pc", "8f1c0b7e-2a4d-4c55-9d0e-6b3f7a1e2c90", 4026531836ull};
    const LockRecord ours{platform::current_pid(), "teacher-laptop", platform::kernel_id(), platform::pid_namespace()};
    const std::string nested = "{\"pid\": 42, \"x\": " + std::string(1000, '[') + std::string(1000, ']') + "}";
    return {
        {"a record the program writes", platform::lock_content(full), full},
        {"this instance's record", platform::lock_content(ours.pid, ours.host), ours},
        {"a record naming only its process", platform::lock_content(LockRecord{1, {}, {}, {}}),
         LockRecord{1, {}, {}, {}}},
        {"an older build's record", "{\"pid\": 31337}", LockRecord{31337, {}, {}, {}}},
        {"the largest process id", "{\"pid\": 9223372036854775807}", LockRecord{9223372036854775807, {}, {}, {}}},
        {"nothing", "", std::nullopt},
        {"an empty object", "{}", std::nullopt},
        {"process 0", "{\"pid\": 0}", std::nullopt},
        {"a negative process", "{\"pid\": -1}", std::nullopt},
        {"a process as a float", "{\"pid\": 1e30}", std::nullopt},
        {"a whole process as a float", "{\"pid\": 42.0}", std::nullopt},
        {"a process as text", "{\"pid\": \"42\"}", std::nullopt},
        {"a process past the signed range", "{\"pid\": 9223372036854775808}", std::nullopt},
        {"the largest unsigned process", "{\"pid\": 18446744073709551615}", std::nullopt},
        {"a process past every integer", "{\"pid\": 18446744073709551616}", std::nullopt},
        {"a list", "[42]", std::nullopt},
        {"a bare number", "42", std::nullopt},
        {"a host that is a number", "{\"pid\": 42, \"host\": 7}", std::nullopt},
        {"a kernel that is null", "{\"pid\": 42, \"kernel\": null}", std::nullopt},
        {"a negative pid namespace", "{\"pid\": 42, \"pid_namespace\": -1}", std::nullopt},
        {"a pid namespace as a float", "{\"pid\": 42, \"pid_namespace\": 1e30}", std::nullopt},
        {"a byte-order mark", "\xEF\xBB\xBF{\"pid\": 42}", std::nullopt},
        {"a NUL after it", std::string("{\"pid\": 42}\0", 12), std::nullopt},
        {"a record cut short", "{\"pid\": 42", std::nullopt},
        {"a record nested deeper than is read", nested, std::nullopt},
        {"a record past a lock file's size", "{\"pid\": 42}" + std::string(5000, ' '), std::nullopt},
    };
}

// What reading a lock file of the bytes `m` may do: give a record of a process (which, written again, reads alike)
// or refuse it with ValueError; over a memfd, nothing else. `want`, where given, is what it must do.
bool check_record(const std::string& m, Memfd& file, const std::string& what,
                  const std::optional<std::optional<platform::LockRecord>>& want = std::nullopt) {
    try {
        const platform::LockRecord r = platform::read_lock_record(file.holding(m));
        if (r.pid <= 0) ADD_FAILURE() << what << ": a record of process " << r.pid;
        if (want && !(*want && same_record(r, **want))) ADD_FAILURE() << what << ": read, where it is no such record";
        const platform::LockRecord again = platform::read_lock_record(file.holding(platform::lock_content(r)));
        if (!same_record(r, again)) ADD_FAILURE() << what << ": written again, it reads otherwise";
        return true;
    } catch (const common::ValueError&) {
        if (want && *want) ADD_FAILURE() << what << ": refused as no record";
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": threw " << typeid(e).name() << ": " << e.what();
    } catch (...) {
        ADD_FAILURE() << what << ": threw something that is no exception";
    }
    return false;
}

TEST(LockFileFuzz, EachLockFileIsReadAsItsRecordOrRefused) {
    Memfd file;
    for (const Record& c : lock_cases()) check_record(c.bytes, file, c.what, c.read);
}

TEST(LockFileFuzz, ADescriptorThatCannotBeReadFailsAsARead) {
    testsupport::TempDir dir;
    testsupport::write_bytes(dir / "Class.kvsf.lock", platform::lock_content(4242, std::string("kalvoro-pc")));
    struct Open {
        const char* what;
        platform::Fd fd;
    };
    Open opens[] = {
        {"open for writing only", platform::Fd(::open((dir / "Class.kvsf.lock").c_str(), O_WRONLY | O_CLOEXEC))},
        {"a folder", platform::Fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))}};
    for (const Open& o : opens) {
        ASSERT_TRUE(o.fd) << o.what;
        EXPECT_THROW(platform::read_lock_record(o.fd.get()), std::system_error) << o.what;
    }
}

TEST(LockFileFuzz, MutatedLockFilesAreReadAsARecordOrRefused) {
    const std::vector<Record> cases = lock_cases();
    std::vector<std::string> seeds;
    for (const Record& c : cases) seeds.push_back(c.bytes);
    Memfd file;
    Mutator random(0x6b616c766f726f32ull);  // fixed, so that a failure repeats
    int read = 0;
    for (int round = 0; round < LOCK_ROUNDS && !HasFailure(); ++round) {
        const Record& seed = cases[random.below(cases.size())];
        std::string ops;
        const std::string m = random.mutate(seed.bytes, 0, seed.bytes.size(), seeds, ops);
        read += check_record(m, file, "round " + std::to_string(round) + " of " + seed.what + ":" + ops) ? 1 : 0;
    }
    // Its mutations make records as well as what is none.
    EXPECT_GE(read, LOCK_ROUNDS / 100);
    EXPECT_LE(read, LOCK_ROUNDS - LOCK_ROUNDS / 100);
}

}  // namespace
