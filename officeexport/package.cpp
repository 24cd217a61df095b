// XML text and the package writer: every Office part passes its user data through x(), and
// zip() packs the parts into one reproducible archive in memory.
#include <charconv>
#include <memory>
#include <string>

#include <zip.h>

#include "common/errors.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "officeexport/detail.hpp"

namespace officeexport::detail {

std::string number_text(const Number& n) {
    if (const long long* i = std::get_if<long long>(&n)) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, *i);
        return std::string(buf, res.ptr);
    }
    return common::float_repr(std::get<double>(n));
}

namespace {

bool xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD);
}

}  // namespace

void append_x(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    std::size_t run = 0;  // start of the bytes not yet copied
    while (pos < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            const char* rep = nullptr;
            switch (b) {
                case '&': rep = "&amp;"; break;
                case '<': rep = "&lt;"; break;
                case '>': rep = "&gt;"; break;
                case '"': rep = "&quot;"; break;
                case '\t': case '\n': case '\r': break;
                default:
                    if (b < 0x20) rep = "";  // a control character XML cannot carry
                    break;
            }
            if (rep) {
                out.append(text, run, pos - run);
                out.append(rep);
                run = pos + 1;
            }
            ++pos;
            continue;
        }
        std::size_t begin = pos;
        char32_t c = common::next_code_point(text, pos);
        // Invalid bytes decode as U+FFFD: they are written as that character, which XML allows.
        bool invalid = c == 0xFFFD && !(pos - begin == 3 && text.compare(begin, 3, "\xEF\xBF\xBD") == 0);
        if (invalid) {
            out.append(text, run, begin - run);
            out.append("\xEF\xBF\xBD");
            run = pos;
        } else if (!xml_char(c)) {
            out.append(text, run, begin - run);
            run = pos;
        }
    }
    out.append(text, run, std::string_view::npos);
}

std::string x(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_x(out, text);
    return out;
}

std::string x(const Json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return x(std::string_view(value.get_ref<const std::string&>()));
    return x(std::string_view(common::text_form(value)));
}

namespace {

// DOS date of 2026-01-01 and time 00:00:00, and the Unix mode 0600 in the high half of the
// external attributes: nothing from the clock or the machine enters a package.
constexpr zip_uint16_t DOS_DATE = ((2026 - 1980) << 9) | (1 << 5) | 1;
constexpr zip_uint16_t DOS_TIME = 0;
constexpr zip_uint32_t UNIX_MODE_0600 = 0600u << 16;
// zlib's default level (Z_DEFAULT_COMPRESSION stands for 6); libzip's own default would be 9.
constexpr zip_uint32_t DEFLATE_LEVEL = 6;

[[noreturn]] void fail(const std::string& what, zip_error_t* error) {
    std::string reason = error ? zip_error_strerror(error) : "unknown error";
    throw common::ValueError("The Office file could not be packed (" + what + ": " + reason + ").");
}

struct ArchiveCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct SourceFree {
    void operator()(zip_source_t* src) const { zip_source_free(src); }
};

}  // namespace

std::string zip(const std::vector<Part>& parts) {
    // libzip removes an archive left without entries; an empty package is its end record alone.
    if (parts.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) fail("memory buffer", &error);
    std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
    if (!archive) fail("archive", &error);
    // The archive now owns the buffer and frees it when it closes; we read the package from it
    // afterwards, so we keep a reference of our own.
    zip_source_keep(buffer.get());
    zip_t* za = archive.get();

    for (const Part& part : parts) {
        zip_source_t* data = zip_source_buffer(za, part.content.data(), part.content.size(), 0);
        if (!data) fail(part.name, zip_get_error(za));
        zip_int64_t index = zip_file_add(za, part.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(data);
            fail(part.name, zip_get_error(za));
        }
        auto i = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
            zip_file_set_dostime(za, i, DOS_TIME, DOS_DATE, 0) != 0 ||
            zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, UNIX_MODE_0600) != 0)
            fail(part.name, zip_get_error(za));
    }
    if (zip_close(za) != 0) fail("closing", zip_get_error(za));
    archive.release();  // closed, and so freed, by zip_close

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_stat(buffer.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        fail("reading back", zip_source_error(buffer.get()));
    std::string out(static_cast<std::size_t>(st.size), '\0');
    if (st.size == 0) return out;
    if (zip_source_open(buffer.get()) != 0) fail("reading back", zip_source_error(buffer.get()));
    zip_int64_t got = zip_source_read(buffer.get(), out.data(), st.size);
    zip_source_close(buffer.get());
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) fail("reading back", zip_source_error(buffer.get()));
    return out;
}

void append_int(std::string& out, long long n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

}  // namespace officeexport::detail
