#pragma once
// Regular expressions on UTF-8 text (PCRE2 with UTF and UCP: \d, \s, \w and \b are
// Unicode-aware). Patterns are written in the reference dialect (Python's re): \Z is the very
// end of the text, \s and \S are str.isspace white space (inside classes too), and IGNORECASE
// takes i, I, U+0130 and U+0131 for one letter. A Regex is compiled once and may be used from
// any thread. Iteration and substitution check the text's UTF-8 once and stay linear in its size.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class Match {
public:
    // Group 0 is the whole match. An unmatched group reads as empty.
    std::string_view group(int i = 0) const;
    std::string_view group(std::string_view name) const;
    bool matched(int i) const;
    std::size_t start(int i = 0) const;
    std::size_t end(int i = 0) const;
    int groups() const { return static_cast<int>(spans_.size()) - 1; }

private:
    friend class Regex;
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    const class Regex* re_ = nullptr;
};

class Regex {
public:
    enum Flags : unsigned { NONE = 0, IGNORECASE = 1, DOTALL = 2, MULTILINE = 4 };

    // Throws ValueError when the pattern does not compile.
    explicit Regex(std::string_view pattern, unsigned flags = NONE);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    std::optional<Match> search(std::string_view s, std::size_t start = 0) const;
    std::optional<Match> match(std::string_view s, std::size_t start = 0) const;  // anchored at start
    std::optional<Match> full_match(std::string_view s) const;
    std::vector<Match> find_all(std::string_view s) const;
    // Replaces each match (at most `count`, 0 for all) by what `fn` makes of it.
    std::string sub(std::string_view s, const std::function<std::string(const Match&)>& fn,
                    std::size_t count = 0) const;
    // Replaces each match by a literal text (no group references).
    std::string sub(std::string_view s, std::string_view literal, std::size_t count = 0) const;

    int group_number(std::string_view name) const;

private:
    std::optional<Match> run(std::string_view s, std::size_t start, unsigned options) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace common
