// A pull reader of one XML part of a workbook package. It follows pugixml's grammar as pugixml
// reads with its default options (white-space text kept, document types noted): the same
// documents are accepted, texts and attribute values are decoded alike (the five entities,
// character references, line ends, white space in attributes, the encodings it detects), and a
// document that is not well-formed fails with pugixml's description of the first fault; the
// tests hold it to that. Nothing is built: a sheet of any size costs its own bytes and a stack of
// open elements.
#include <cstring>

#include "rosterread/detail.hpp"

namespace rosterread::detail {

namespace {

constexpr std::string_view MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view XML_NS = "http://www.w3.org/XML/1998/namespace";

// Character classes of the grammar.
enum : unsigned char { SPACE = 1, SYMBOL = 2, START_SYMBOL = 4 };

constexpr std::array<unsigned char, 256> make_classes() {
    std::array<unsigned char, 256> t{};
    for (int c : {'\t', '\n', '\r', ' '}) t[static_cast<std::size_t>(c)] = SPACE;
    for (int c = 0; c < 256; ++c) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 128;
        if (letter) t[static_cast<std::size_t>(c)] = SYMBOL | START_SYMBOL;
        else if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[static_cast<std::size_t>(c)] = SYMBOL;
    }
    return t;
}
constexpr std::array<unsigned char, 256> CLASSES = make_classes();

inline bool is(char c, unsigned char cls) { return CLASSES[static_cast<unsigned char>(c)] & cls; }

// Characters that stop a run of plain character data, and of a plain attribute value.
constexpr std::array<bool, 256> make_stops(std::string_view chars) {
    std::array<bool, 256> t{};
    for (char c : chars) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr std::array<bool, 256> TEXT_STOPS = make_stops(std::string_view("<&\r\0", 4));
constexpr std::array<bool, 256> VALUE_STOPS = make_stops(std::string_view("\"'&\t\n\r\0", 7));

const char* describe(XmlError::Status s) {
    switch (s) {
        case XmlError::UNRECOGNIZED_TAG: return "Could not determine tag type";
        case XmlError::BAD_PI: return "Error parsing document declaration/processing instruction";
        case XmlError::BAD_COMMENT: return "Error parsing comment";
        case XmlError::BAD_CDATA: return "Error parsing CDATA section";
        case XmlError::BAD_DOCTYPE: return "Error parsing document type declaration";
        case XmlError::BAD_START_ELEMENT: return "Error parsing start element tag";
        case XmlError::BAD_ATTRIBUTE: return "Error parsing element attribute";
        case XmlError::BAD_END_ELEMENT: return "Error parsing end element tag";
        case XmlError::END_ELEMENT_MISMATCH: return "Start-end tags mismatch";
        case XmlError::NO_DOCUMENT_ELEMENT: return "No document element found";
    }
    return "Internal error occurred";
}

// Code point `ch` in UTF-8 at `out`, as many bytes as its size asks, whatever its value.
char* write_utf8(char* out, std::uint32_t ch) {
    auto put = [&](std::uint32_t b) { *out++ = static_cast<char>(static_cast<unsigned char>(b)); };
    if (ch < 0x80) {
        put(ch);
    } else if (ch < 0x800) {
        put(0xC0 | (ch >> 6));
        put(0x80 | (ch & 0x3F));
    } else if (ch < 0x10000) {
        put(0xE0 | (ch >> 12));
        put(0x80 | ((ch >> 6) & 0x3F));
        put(0x80 | (ch & 0x3F));
    } else {
        put(0xF0 | (ch >> 18));
        put(0x80 | ((ch >> 12) & 0x3F));
        put(0x80 | ((ch >> 6) & 0x3F));
        put(0x80 | (ch & 0x3F));
    }
    return out;
}

void append_utf8_any(std::string& out, std::uint32_t ch) {
    char buf[4];
    out.append(buf, static_cast<std::size_t>(write_utf8(buf, ch) - buf));
}

enum class Encoding { UTF8, UTF16_LE, UTF16_BE, UTF32_LE, UTF32_BE, LATIN1 };

// The declared encoding of an XML declaration, when the declaration names one.
bool declared_encoding(std::string_view d, std::string_view& name) {
    if (d.size() < 6 || d.substr(0, 5) != "<?xml" || !is(d[5], SPACE)) return false;
    for (std::size_t i = 6; i + 1 < d.size(); ++i) {
        if (d[i] == '?') return false;  // the declaration ended
        if (d[i] != 'e' || d[i + 1] != 'n') continue;
        std::size_t at = i;
        auto scan = [&](char c) {
            if (at >= d.size() || d[at] != c) return false;
            ++at;
            return true;
        };
        for (char c : std::string_view("encoding"))
            if (!scan(c)) return false;
        while (at < d.size() && is(d[at], SPACE)) ++at;
        if (!scan('=')) return false;
        while (at < d.size() && is(d[at], SPACE)) ++at;
        char quote = at < d.size() && d[at] == '"' ? '"' : '\'';
        if (!scan(quote)) return false;
        std::size_t start = at;
        while (at < d.size() && is(d[at], SYMBOL)) ++at;
        name = d.substr(start, at - start);
        return scan(quote);
    }
    return false;
}

Encoding guess_encoding(std::string_view d) {
    if (d.size() < 4) return Encoding::UTF8;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(d[i]); };
    if (b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) return Encoding::UTF32_BE;
    if (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) return Encoding::UTF32_LE;
    if (b(0) == 0xFE && b(1) == 0xFF) return Encoding::UTF16_BE;
    if (b(0) == 0xFF && b(1) == 0xFE) return Encoding::UTF16_LE;
    if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return Encoding::UTF8;
    if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == '<') return Encoding::UTF32_BE;
    if (b(0) == '<' && b(1) == 0 && b(2) == 0 && b(3) == 0) return Encoding::UTF32_LE;
    if (b(0) == 0 && b(1) == '<') return Encoding::UTF16_BE;
    if (b(0) == '<' && b(1) == 0) return Encoding::UTF16_LE;
    std::string_view name;
    if (b(0) == '<' && b(1) == '?' && b(2) == 'x' && b(3) == 'm' && declared_encoding(d, name)) {
        auto lower = [](char c) { return static_cast<char>(c | ' '); };
        if (name.size() == 10 && lower(name[0]) == 'i' && lower(name[1]) == 's' && lower(name[2]) == 'o' &&
            name.substr(3) == "-8859-1")
            return Encoding::LATIN1;
        if (name.size() == 6 && lower(name[0]) == 'l' && lower(name[1]) == 'a' && lower(name[2]) == 't' &&
            lower(name[3]) == 'i' && lower(name[4]) == 'n' && name[5] == '1')
            return Encoding::LATIN1;
    }
    return Encoding::UTF8;
}

// The text in UTF-8: invalid UTF-16 surrogates are dropped, UTF-32 values are written whatever
// they are, a last incomplete unit is dropped.
// Stops once the text passes `limit` bytes.
std::string to_utf8(std::string_view d, Encoding e, std::size_t limit) {
    std::string out;
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
    if (e == Encoding::LATIN1) {
        out.reserve(d.size() + d.size() / 4);
        for (std::size_t i = 0; i < d.size() && out.size() <= limit; ++i) append_utf8_any(out, b(i));
    } else if (e == Encoding::UTF16_LE || e == Encoding::UTF16_BE) {
        const bool le = e == Encoding::UTF16_LE;
        const std::size_t units = d.size() / 2;
        auto unit = [&](std::size_t i) { return le ? b(2 * i) | b(2 * i + 1) << 8 : b(2 * i) << 8 | b(2 * i + 1); };
        out.reserve(d.size());
        for (std::size_t i = 0; i < units && out.size() <= limit;) {
            std::uint32_t lead = unit(i);
            if (lead < 0xD800 || lead - 0xE000 < 0x2000) {
                append_utf8_any(out, lead);
                ++i;
            } else if (lead - 0xD800 < 0x400 && i + 1 < units && unit(i + 1) - 0xDC00 < 0x400) {
                append_utf8_any(out, 0x10000 + ((lead & 0x3FF) << 10) + (unit(i + 1) & 0x3FF));
                i += 2;
            } else {
                ++i;
            }
        }
    } else if (e == Encoding::UTF32_LE || e == Encoding::UTF32_BE) {
        const bool le = e == Encoding::UTF32_LE;
        out.reserve(d.size());
        for (std::size_t i = 0; i + 4 <= d.size() && out.size() <= limit; i += 4) {
            append_utf8_any(out, le ? b(i) | b(i + 1) << 8 | b(i + 2) << 16 | b(i + 3) << 24
                                    : b(i) << 24 | b(i + 1) << 16 | b(i + 2) << 8 | b(i + 3));
        }
    }
    return out;
}

}  // namespace

XmlError::XmlError(Status s) : std::runtime_error(describe(s)), status(s) {}

std::optional<std::string> xml_as_utf8(std::string text, std::size_t limit) {
    Encoding e = guess_encoding(text);
    if (e == Encoding::UTF8) return text;
    std::string out = to_utf8(text, e, limit);
    if (out.size() > limit) return std::nullopt;
    return out;
}

XmlScanner::XmlScanner(std::string text) : buf_(std::move(text)) {
    if (buf_.empty()) {
        buf_.assign(4, '\0');
        s_ = buf_.data();
        return;
    }
    // The last character becomes the end mark and is remembered: where the grammar reaches the
    // end, it tells whether the document ended with what was expected there.
    endch_ = buf_.back();
    buf_.back() = '\0';
    buf_.append(4, '\0');
    s_ = buf_.data();
    if (std::memcmp(s_, "\xEF\xBB\xBF", 3) == 0) s_ += 3;
}

bool XmlScanner::ends_with(char c, char e) const { return c == e || (c == '\0' && endch_ == e); }

[[noreturn]] void XmlScanner::fail(XmlError::Status s) { throw XmlError(s); }

namespace {

// Names are short: compared here rather than by a library call.
inline bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

std::string_view XmlScanner::attribute(std::string_view name) const {
    for (const Attribute& a : attrs_)
        if (same(a.name, name)) return a.value;
    return {};
}

bool XmlScanner::is_main(std::string_view local) const { return main_ && same(local_, local); }

// The URI that a prefix stands for where the reader is, "" when none.
std::string_view XmlScanner::uri(std::string_view prefix) const {
    if (prefix == "xml") return XML_NS;
    if (prefix.empty()) return default_uri_;
    auto it = top_.find(prefix);
    return it == top_.end() ? std::string_view() : bindings_[it->second].uri;
}

void XmlScanner::bind(std::string_view prefix, std::string_view value) {
    std::uint32_t prev = NONE;
    if (prefix.empty()) {
        prev = default_top_;
        default_top_ = static_cast<std::uint32_t>(bindings_.size());
        default_uri_ = value;
        default_main_ = value == MAIN_NS;
    } else {
        auto [it, fresh] = top_.try_emplace(prefix, static_cast<std::uint32_t>(bindings_.size()));
        if (!fresh) {
            prev = it->second;
            it->second = static_cast<std::uint32_t>(bindings_.size());
        }
    }
    // The declaration belongs to the element about to open.
    bindings_.push_back({prefix, value, static_cast<std::uint32_t>(stack_.size() + 1), prev});
}

void XmlScanner::unbind_to(std::uint32_t depth) {
    while (!bindings_.empty() && bindings_.back().depth > depth) {
        const Binding& b = bindings_.back();
        if (b.prefix.empty()) {
            default_top_ = b.prev;
            default_uri_ = b.prev == NONE ? std::string_view() : bindings_[b.prev].uri;
            default_main_ = default_uri_ == MAIN_NS;
        } else if (b.prev == NONE) {
            top_.erase(b.prefix);
        } else {
            top_[b.prefix] = b.prev;
        }
        bindings_.pop_back();
    }
}

// The element that starts here: its name (already scanned), its declarations and namespace.
void XmlScanner::open_element(const char* name, std::size_t len) {
    for (const Attribute& a : attrs_) {
        if (a.name.size() >= 5 && a.name[0] == 'x' && a.name.substr(0, 5) == "xmlns") {
            if (a.name.size() == 5) bind({}, a.value);
            else if (a.name[5] == ':') bind(a.name.substr(6), a.value);
        }
    }
    name_ = {name, len};
    const void* colon = std::memchr(name, ':', len);
    std::size_t local = 0;
    if (!colon) {
        main_ = default_main_;
    } else {
        local = static_cast<std::size_t>(static_cast<const char*>(colon) - name) + 1;
        main_ = uri(name_.substr(0, local - 1)) == MAIN_NS;
    }
    local_ = name_.substr(local);
    stack_.push_back({static_cast<std::uint32_t>(name - buf_.data()), static_cast<std::uint32_t>(len),
                      static_cast<std::uint32_t>(local), main_});
}

void XmlScanner::close_element() {
    const Open& top = stack_.back();
    name_ = {buf_.data() + top.name, top.len};
    local_ = name_.substr(top.local);
    main_ = top.main;
    depth_ = stack_.size();
    stack_.pop_back();
    if (!bindings_.empty() && bindings_.back().depth > stack_.size()) unbind_to(static_cast<std::uint32_t>(stack_.size()));
}

// Decodes an entity or character reference at `s` (an '&') into `out`; returns where reading
// goes on. A reference that does not complete is left as it is, and reading goes on at the
// character that broke it off.
char* XmlScanner::escape(char* s, char*& out) {
    char* e = s + 1;
    auto keep = [&](char* upto) {
        while (s < upto) *out++ = *s++;
        return upto;
    };
    if (*e == '#') {
        std::uint32_t code = 0;
        if (e[1] == 'x') {
            e += 2;
            if (*e == ';') return keep(e);
            for (;;) {
                char c = *e;
                if (static_cast<unsigned>(c - '0') <= 9) code = 16 * code + static_cast<std::uint32_t>(c - '0');
                else if (static_cast<unsigned>((c | ' ') - 'a') <= 5) code = 16 * code + static_cast<std::uint32_t>((c | ' ') - 'a' + 10);
                else if (c == ';') break;
                else return keep(e);
                ++e;
            }
        } else {
            ++e;
            if (*e == ';') return keep(e);
            for (;;) {
                char c = *e;
                if (static_cast<unsigned>(c - '0') <= 9) code = 10 * code + static_cast<std::uint32_t>(c - '0');
                else if (c == ';') break;
                else return keep(e);
                ++e;
            }
        }
        if (code == 0 && !cut_at_) cut_at_ = out;  // a value ends at a decoded NUL
        out = write_utf8(out, code);
        return e + 1;
    }
    auto match = [&](std::string_view rest, char value) -> char* {
        // `e` is at the entity's first letter; each letter that matches is passed.
        for (char c : rest) {
            if (*e != c) return keep(e);
            ++e;
        }
        *out++ = value;
        return e;
    };
    switch (*e) {
        case 'a':
            ++e;
            if (*e == 'm') return match("mp;", '&');
            if (*e == 'p') return match("pos;", '\'');
            return keep(e);
        case 'g': ++e; return match("t;", '>');
        case 'l': ++e; return match("t;", '<');
        case 'q': ++e; return match("uot;", '"');
        default: return keep(e);
    }
}

// Character data up to the next '<' or the end, decoded in place; `s_` is left on the '<'.
std::string_view XmlScanner::pcdata() {
    char* s = s_;
    // The usual text: nothing to decode. Short ones are passed a byte at a time, long ones with
    // the library's search for each character that stops them.
    for (int i = 0; i < 16 && !TEXT_STOPS[static_cast<unsigned char>(*s)]; ++i) ++s;
    if (!TEXT_STOPS[static_cast<unsigned char>(*s)]) {
        char* const limit = buf_.data() + buf_.size();
        char* stop = limit;
        for (char c : {'<', '&', '\r', '\0'}) {
            if (void* at = std::memchr(s, c, static_cast<std::size_t>(stop - s))) stop = static_cast<char*>(at);
        }
        s = stop;
    }
    char* out = s;
    cut_at_ = nullptr;
    for (;;) {
        char c = *s;
        if (c == '<' || c == '\0') break;
        if (c == '\r') {
            *out++ = '\n';
            ++s;
            if (*s == '\n') ++s;
        } else if (c == '&') {
            s = escape(s, out);
        } else {
            if (s != out) *out = c;
            ++out;
            ++s;
        }
    }
    std::string_view text(s_, static_cast<std::size_t>((cut_at_ ? cut_at_ : out) - s_));
    s_ = s;
    return text;
}

// An attribute value after its opening quote: decoded in place up to the closing quote, which
// `s_` is left after. Null when the document ends first.
bool XmlScanner::attribute_value(char quote, std::string_view& value) {
    char* s = s_;
    while (!VALUE_STOPS[static_cast<unsigned char>(*s)]) ++s;  // the usual value: nothing to decode
    char* out = s;
    cut_at_ = nullptr;
    for (;;) {
        char c = *s;
        if (c == quote) break;
        if (c == '\0') return false;
        if (is(c, SPACE)) {
            *out++ = ' ';
            ++s;
            if (c == '\r' && *s == '\n') ++s;
        } else if (c == '&') {
            s = escape(s, out);
        } else {
            if (s != out) *out = c;
            ++out;
            ++s;
        }
    }
    value = {s_, static_cast<std::size_t>((cut_at_ ? cut_at_ : out) - s_)};
    s_ = s + 1;
    return true;
}

void XmlScanner::skip_space() {
    while (is(*s_, SPACE)) ++s_;
}

// After '<' and the first name character: the start tag. True when it closes itself.
bool XmlScanner::start_tag() {
    char* name = s_;
    while (is(*s_, SYMBOL)) ++s_;
    const std::size_t len = static_cast<std::size_t>(s_ - name);
    attrs_.clear();
    char ch = *s_++;
    if (ch == '>') {
        open_element(name, len);
        return false;
    }
    if (ch == '/') {
        if (!ends_with(*s_, '>')) fail(XmlError::BAD_START_ELEMENT);
        if (*s_ == '>') ++s_;
        open_element(name, len);
        return true;
    }
    if (ch == '\0') {
        --s_;
        if (endch_ != '>') fail(XmlError::BAD_START_ELEMENT);
        open_element(name, len);  // left open: the document ends in it
        return false;
    }
    if (!is(ch, SPACE)) fail(XmlError::BAD_START_ELEMENT);
    for (;;) {
        skip_space();
        if (is(*s_, START_SYMBOL)) {
            char* an = s_;
            while (is(*s_, SYMBOL)) ++s_;
            std::string_view attr_name(an, static_cast<std::size_t>(s_ - an));
            char c = *s_++;
            if (is(c, SPACE)) {
                skip_space();
                c = *s_++;
            }
            if (c != '=') fail(XmlError::BAD_ATTRIBUTE);
            skip_space();
            if (*s_ != '"' && *s_ != '\'') fail(XmlError::BAD_ATTRIBUTE);
            char quote = *s_++;
            std::string_view value;
            if (!attribute_value(quote, value)) fail(XmlError::BAD_ATTRIBUTE);
            if (is(*s_, START_SYMBOL)) fail(XmlError::BAD_ATTRIBUTE);
            attrs_.push_back({attr_name, value});
        } else if (*s_ == '/') {
            ++s_;
            if (*s_ == '>') {
                ++s_;
            } else if (!(*s_ == '\0' && endch_ == '>')) {
                fail(XmlError::BAD_START_ELEMENT);
            }
            open_element(name, len);
            return true;
        } else if (*s_ == '>') {
            ++s_;
            open_element(name, len);
            return false;
        } else if (*s_ == '\0' && endch_ == '>') {
            open_element(name, len);
            return false;
        } else {
            fail(XmlError::BAD_START_ELEMENT);
        }
    }
}

// After "</": the end tag of the open element.
void XmlScanner::end_tag() {
    if (stack_.empty()) fail(XmlError::END_ELEMENT_MISMATCH);
    const Open& top = stack_.back();
    const char* name = buf_.data() + top.name;
    const char* name_end = name + top.len;
    while (is(*s_, SYMBOL)) {
        if (name == name_end || *s_ != *name) fail(XmlError::END_ELEMENT_MISMATCH);
        ++s_;
        ++name;
    }
    if (name != name_end) {
        if (*s_ == '\0' && *name == endch_ && name + 1 == name_end) ++s_;
        else fail(XmlError::END_ELEMENT_MISMATCH);
    }
    skip_space();
    if (*s_ == '\0') {
        if (endch_ != '>') fail(XmlError::BAD_END_ELEMENT);
    } else {
        if (*s_ != '>') fail(XmlError::BAD_END_ELEMENT);
        ++s_;
    }
}

// After "<?": a processing instruction or the XML declaration, skipped.
void XmlScanner::question() {
    if (!is(*s_, START_SYMBOL)) fail(XmlError::BAD_PI);
    while (is(*s_, SYMBOL)) ++s_;
    if (*s_ == '\0') fail(XmlError::BAD_PI);
    while (!(s_[0] == '?' && ends_with(s_[1], '>'))) {
        if (*s_ == '\0') fail(XmlError::BAD_PI);
        ++s_;
    }
    s_ += s_[1] == '>' ? 2 : 1;
}

// A quoted literal, a processing instruction or a comment inside a document type declaration.
void XmlScanner::doctype_primitive() {
    if (*s_ == '"' || *s_ == '\'') {
        char q = *s_++;
        while (*s_ && *s_ != q) ++s_;
        if (!*s_) fail(XmlError::BAD_DOCTYPE);
        ++s_;
    } else if (s_[0] == '<' && s_[1] == '?') {
        s_ += 2;
        while (*s_ && !(s_[0] == '?' && s_[1] == '>')) ++s_;
        if (!*s_) fail(XmlError::BAD_DOCTYPE);
        s_ += 2;
    } else if (s_[0] == '<' && s_[1] == '!' && s_[2] == '-' && s_[3] == '-') {
        s_ += 4;
        while (*s_ && !(s_[0] == '-' && s_[1] == '-' && s_[2] == '>')) ++s_;
        if (!*s_) fail(XmlError::BAD_DOCTYPE);
        s_ += 3;
    } else {
        fail(XmlError::BAD_DOCTYPE);
    }
}

void XmlScanner::doctype_ignore() {
    std::size_t depth = 0;
    s_ += 3;
    while (*s_) {
        if (s_[0] == '<' && s_[1] == '!' && s_[2] == '[') {
            s_ += 3;
            ++depth;
        } else if (s_[0] == ']' && s_[1] == ']' && s_[2] == '>') {
            s_ += 3;
            if (depth == 0) return;
            --depth;
        } else {
            ++s_;
        }
    }
    fail(XmlError::BAD_DOCTYPE);
}

// From "<!DOCTYPE" to its closing '>', nested groups and literals included.
void XmlScanner::doctype_group() {
    std::size_t depth = 0;
    s_ += 2;
    while (*s_) {
        if (s_[0] == '<' && s_[1] == '!' && s_[2] != '-') {
            if (s_[2] == '[') {
                doctype_ignore();
            } else {
                s_ += 2;
                ++depth;
            }
        } else if (s_[0] == '<' || s_[0] == '"' || s_[0] == '\'') {
            doctype_primitive();
        } else if (*s_ == '>') {
            if (depth == 0) return;
            --depth;
            ++s_;
        } else {
            ++s_;
        }
    }
    if (depth != 0 || endch_ != '>') fail(XmlError::BAD_DOCTYPE);
}

// After "<!": a comment (skipped), a CDATA section (its text) or a document type declaration.
// True when it gave text.
bool XmlScanner::exclamation() {
    if (*s_ == '-') {
        ++s_;
        if (*s_ != '-') fail(XmlError::BAD_COMMENT);
        ++s_;
        while (!(s_[0] == '-' && s_[1] == '-' && ends_with(s_[2], '>'))) {
            if (*s_ == '\0') fail(XmlError::BAD_COMMENT);
            ++s_;
        }
        s_ += s_[2] == '>' ? 3 : 2;
        return false;
    }
    if (*s_ == '[') {
        for (char c : std::string_view("CDATA[")) {
            if (*++s_ != c) fail(XmlError::BAD_CDATA);
        }
        ++s_;
        char* s = s_;
        char* out = s;
        for (;;) {
            char c = *s;
            if (c == '\r') {
                *out++ = '\n';
                ++s;
                if (*s == '\n') ++s;
            } else if (c == ']' && s[1] == ']' && ends_with(s[2], '>')) {
                break;
            } else if (c == '\0') {
                fail(XmlError::BAD_CDATA);
            } else {
                *out++ = c;
                ++s;
            }
        }
        text_ = {s_, static_cast<std::size_t>(out - s_)};
        s_ = s + 1;
        s_ += s_[1] == '>' ? 2 : 1;
        return true;
    }
    if (s_[0] == 'D' && s_[1] == 'O' && s_[2] == 'C' && s_[3] == 'T' && s_[4] == 'Y' && s_[5] == 'P' &&
        ends_with(s_[6], 'E')) {
        s_ -= 2;
        if (!stack_.empty()) fail(XmlError::BAD_DOCTYPE);
        doctype_group();
        if (*s_) ++s_;
        doctype_ = true;
        return false;
    }
    if (*s_ == '\0' && endch_ == '-') fail(XmlError::BAD_COMMENT);
    if (*s_ == '\0' && endch_ == '[') fail(XmlError::BAD_CDATA);
    fail(XmlError::UNRECOGNIZED_TAG);
}

XmlScanner::Event XmlScanner::next() {
    if (close_pending_) {
        close_pending_ = false;
        close_element();
        return END;
    }
    for (;;) {
        if (*s_ == '\0') {
            if (!stack_.empty()) fail(XmlError::END_ELEMENT_MISMATCH);
            if (endch_ == '<') fail(XmlError::UNRECOGNIZED_TAG);
            if (!saw_element_) fail(XmlError::NO_DOCUMENT_ELEMENT);
            return DONE;
        }
        if (*s_ != '<') {
            if (stack_.empty()) {
                // Text between top-level items is passed over.
                while (*s_ && *s_ != '<') ++s_;
                if (!*s_) continue;
            } else {
                text_ = pcdata();
                after_text_ = *s_ == '<';
                depth_ = stack_.size();
                return TEXT;
            }
        }
        ++s_;  // past '<'
        char c = *s_;
        if (c == '\0' && after_text_) {
            // Text ended at a '<' with nothing after it: the document ends inside an element.
            after_text_ = false;
            continue;
        }
        after_text_ = false;
        if (is(c, START_SYMBOL)) {
            saw_element_ = true;
            close_pending_ = start_tag();
            depth_ = stack_.size();
            return START;
        }
        if (c == '/') {
            ++s_;
            end_tag();
            close_element();
            return END;
        }
        if (c == '?') {
            ++s_;
            question();
            continue;
        }
        if (c == '!') {
            ++s_;
            if (exclamation() && !stack_.empty()) {
                depth_ = stack_.size();
                return TEXT;
            }
            continue;
        }
        if (c == '\0' && endch_ == '?') fail(XmlError::BAD_PI);
        fail(XmlError::UNRECOGNIZED_TAG);
    }
}

}  // namespace rosterread::detail
