#pragma once
// Internals of the document files, open to tests: the format tables, the document key and the
// Fernet tokens.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace docstore::detail {

// Kind byte to kind and back.
inline constexpr std::array<std::pair<char, std::string_view>, 2> KINDS{{{'S', "section"}, {'T', "template"}}};
inline constexpr std::array<std::pair<std::string_view, char>, 2> KIND_BYTE{{{"section", 'S'}, {"template", 'T'}}};
inline constexpr char VERSION = '\x01';
inline constexpr std::size_t HEAD = 11;  // offset of the token
// The signature as text editors damage it, tested in this order.
inline constexpr std::array<std::string_view, 3> MANGLED{
    std::string_view{"\x89KVSF\r\r\n\x1a\r\n", 11},
    std::string_view{"\x89KVSF\n\x1a\n", 8},
    std::string_view{"\x89KVSF\r\n\x1a\r\n", 10},
};
// Older magics with their kinds, tried in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> LEGACY{
    {{"KALVORO-ECDT1", "template"}, {"KALVORO-ECD1", "section"}}};

// The document key: 44 ASCII characters of URL-safe base64.
std::string document_key();

// The text inside a Fernet token made with the document key (no time-to-live): DocumentError
// when the token is refused, common::ValueError when its text is not UTF-8.
std::string open_token(std::string_view token);

// --- Fernet ---

// A token the Fernet rules reject.
class InvalidToken : public std::runtime_error {
public:
    InvalidToken() : std::runtime_error("invalid Fernet token") {}
};

// The two halves of a Fernet key; wiped when destroyed.
struct FernetKey {
    unsigned char signing[16];
    unsigned char encryption[16];
    ~FernetKey();
};

// Decodes a key as Fernet does (URL-safe base64 of exactly 32 bytes); std::invalid_argument
// otherwise.
FernetKey fernet_key(std::string_view key);

// Appends the token of `data` made at time `now` with `iv` to `out`.
void fernet_encrypt_to(std::string& out, const FernetKey& key, std::string_view data, std::uint64_t now,
                       const unsigned char (&iv)[16]);
// Appends a token made now with a fresh random IV.
void fernet_encrypt_to(std::string& out, const FernetKey& key, std::string_view data);
std::string fernet_encrypt(const FernetKey& key, std::string_view data);

// Age check of a token: refused when older than `ttl` seconds at `now`, or more than 60 s ahead.
struct FernetTtl {
    std::int64_t ttl;
    std::int64_t now;
};
// The plaintext of a token; InvalidToken when the Fernet rules reject it.
std::string fernet_decrypt(const FernetKey& key, std::string_view token, std::optional<FernetTtl> ttl = {});

// URL-safe base64 with "=" padding.
std::string urlsafe_b64encode(std::string_view data);
// Decodes as the reference decoder does in its lenient mode: "-" and "_" as well as "+" and "/"
// are accepted, other characters outside the alphabet are skipped, and decoding stops at the
// padding that completes a group. Nothing when the reference refuses the input.
std::optional<std::string> urlsafe_b64decode(std::string_view text);

}  // namespace docstore::detail
