// Version order by PEP 440: the accepted spellings and the ordering of releases, pre-, post- and
// development releases, epochs and local versions.
#include <algorithm>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "updater/detail.hpp"

namespace updater::detail {

namespace {

// The grammar of the reference implementation, letter case ignored, blanks allowed around.
const common::Regex& version_regex() {
    // Built once, on the first call, and shared by every later parse. The pattern is anchored at
    // both ends, so `search` accepts only a whole text. A part that is left out matches as an
    // empty group, and that is how parse_version tells a missing part from a present one.
    static const common::Regex re(
        R"(^\s*v?(?:(?:(?P<epoch>[0-9]+)!)?(?P<release>[0-9]+(?:\.[0-9]+)*))"
        R"((?P<pre>[-_\.]?(?P<pre_l>(a|b|c|rc|alpha|beta|pre|preview))[-_\.]?(?P<pre_n>[0-9]+)?)?)"
        R"((?P<post>(?:-(?P<post_n1>[0-9]+))|(?:[-_\.]?(?P<post_l>post|rev|r)[-_\.]?(?P<post_n2>[0-9]+)?))?)"
        R"((?P<dev>[-_\.]?(?P<dev_l>dev)[-_\.]?(?P<dev_n>[0-9]+)?)?))"
        R"((?:\+(?P<local>[a-z0-9]+(?:[-_\.][a-z0-9]+)*))?\s*$)",
        common::Regex::IGNORECASE);
    return re;
}

// Strips leading zeros so that equal numbers get equal text, which cmp_number relies on. "007"
// gives "7", and "000" or an empty group gives "0", so an omitted number counts as zero: "1.0a"
// gets pre_number "0".
std::string number(std::string_view digits) {
    std::size_t i = digits.find_first_not_of('0');
    return i == std::string_view::npos ? std::string("0") : std::string(digits.substr(i));
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares two digit strings from number() without converting them, so no length can overflow. The
// longer one is larger ("10" > "9"), and equal lengths go by their text.
int cmp_number(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int cmp_text(const std::string& a, const std::string& b) {
    int c = a.compare(b);  // UTF-8 byte order is code point order
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A key part that is below or above every value, or a value.
enum class Bound { LOW, VALUE, HIGH };

// Follows the declaration order LOW < VALUE < HIGH and returns -1, 0 or 1.
int cmp_bound(Bound a, Bound b) { return a == b ? 0 : (static_cast<int>(a) < static_cast<int>(b) ? -1 : 1); }

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    auto m = version_regex().search(text);
    if (!m) return std::nullopt;
    Version v;
    v.epoch = m->group("epoch").empty() ? std::string("0") : number(m->group("epoch"));

    std::string_view release = m->group("release");
    // Splits the release at each dot, with the last piece running to the end. The loop after it
    // drops trailing zero parts, so "1.0.0" and "1" both give ["1"].
    for (std::size_t start = 0;;) {
        std::size_t dot = release.find('.', start);
        v.release.push_back(number(release.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    while (!v.release.empty() && v.release.back() == "0") v.release.pop_back();

    if (!m->group("pre_l").empty()) {
        v.has_pre = true;
        // Folds the spellings into three letters whose byte order is their release order (a < b <
        // rc), so "1c1" equals "1rc1".
        std::string letter = common::lower(m->group("pre_l"));
        if (letter == "alpha") letter = "a";
        else if (letter == "beta") letter = "b";
        else if (letter == "c" || letter == "pre" || letter == "preview") letter = "rc";
        v.pre_letter = letter;
        v.pre_number = number(m->group("pre_n"));
    }
    // A bare "-N" is a post-release too: "1.0-3" gets post 3, and "1.0.post" gets post 0.
    if (!m->group("post_l").empty() || !m->group("post_n1").empty()) {
        v.has_post = true;
        v.post_number = number(!m->group("post_n1").empty() ? m->group("post_n1") : m->group("post_n2"));
    }
    if (!m->group("dev_l").empty()) {
        v.has_dev = true;
        v.dev_number = number(m->group("dev_n"));
    }
    if (!m->group("local").empty()) {
        v.has_local = true;
        std::string_view local = m->group("local");
        std::size_t start = 0;
        // Runs one step past the end so that the last part is taken. Each separator ends a part,
        // so "+Ubuntu-007" gives ["ubuntu", "7"].
        for (std::size_t i = 0; i <= local.size(); ++i) {
            if (i < local.size() && local[i] != '.' && local[i] != '_' && local[i] != '-') continue;
            std::string_view part = local.substr(start, i - start);
            v.local.push_back(all_digits(part) ? number(part) : common::lower(part));
            start = i + 1;
        }
    }
    return v;
}

int compare(const Version& a, const Version& b) {
    // The keys go epoch, release, pre, post, dev, local, and the first one that differs decides.
    if (int c = cmp_number(a.epoch, b.epoch)) return c;

    for (std::size_t i = 0; i < std::min(a.release.size(), b.release.size()); ++i) {
        if (int c = cmp_number(a.release[i], b.release[i])) return c;
    }
    // When the releases are equal up to the shorter one, the shorter sorts first, so "1.2" <
    // "1.2.1". Trailing zeros are already gone, so "1.2" and "1.2.0" tie here.
    if (a.release.size() != b.release.size()) return a.release.size() < b.release.size() ? -1 : 1;

    // A development release without pre- or post-part sorts before the pre-releases of its
    // release; a release without a pre-part sorts after them.
    auto pre_bound = [](const Version& v) {
        // For example "1.0.dev1" < "1.0a1" < "1.0". "1.0.post1.dev1" takes HIGH because it has a
        // post-part.
        if (!v.has_pre && !v.has_post && v.has_dev) return Bound::LOW;
        return v.has_pre ? Bound::VALUE : Bound::HIGH;
    };
    Bound pa = pre_bound(a), pb = pre_bound(b);
    if (int c = cmp_bound(pa, pb)) return c;
    if (pa == Bound::VALUE) {
        if (int c = cmp_text(a.pre_letter, b.pre_letter)) return c;
        if (int c = cmp_number(a.pre_number, b.pre_number)) return c;
    }

    // A missing post-part sorts below any post-part: "1.0" < "1.0.post0".
    if (int c = cmp_bound(a.has_post ? Bound::VALUE : Bound::LOW, b.has_post ? Bound::VALUE : Bound::LOW)) return c;
    if (a.has_post) {
        if (int c = cmp_number(a.post_number, b.post_number)) return c;
    }

    // A missing dev-part sorts above any dev-part: "1.0a1.dev5" < "1.0a1".
    if (int c = cmp_bound(a.has_dev ? Bound::VALUE : Bound::HIGH, b.has_dev ? Bound::VALUE : Bound::HIGH)) return c;
    if (a.has_dev) {
        if (int c = cmp_number(a.dev_number, b.dev_number)) return c;
    }

    // A missing local part sorts below any local part: "1.0" < "1.0+x".
    if (int c = cmp_bound(a.has_local ? Bound::VALUE : Bound::LOW, b.has_local ? Bound::VALUE : Bound::LOW)) return c;
    if (!a.has_local) return 0;
    // Numeric parts sort above text parts; a shorter local part sorts first when the rest agrees.
    for (std::size_t i = 0; i < std::min(a.local.size(), b.local.size()); ++i) {
        // For example "1.0+abc" < "1.0+5".
        bool na = all_digits(a.local[i]), nb = all_digits(b.local[i]);
        if (na != nb) return na ? 1 : -1;
        if (int c = na ? cmp_number(a.local[i], b.local[i]) : cmp_text(a.local[i], b.local[i])) return c;
    }
    if (a.local.size() != b.local.size()) return a.local.size() < b.local.size() ? -1 : 1;
    return 0;
}

// Throws common::ValueError naming the first text that does not parse. Otherwise the result's sign
// orders a against b.
int compare_versions(std::string_view a, std::string_view b) {
    auto va = parse_version(a);
    if (!va) throw common::ValueError("Invalid version: " + common::quoted(a) + ".");
    auto vb = parse_version(b);
    if (!vb) throw common::ValueError("Invalid version: " + common::quoted(b) + ".");
    return compare(*va, *vb);
}

}  // namespace updater::detail
