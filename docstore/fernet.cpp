// Fernet tokens: 0x80, 64-bit big-endian time, 16-byte IV, AES-128-CBC ciphertext with PKCS #7
// padding, HMAC-SHA256 of all that; the whole in URL-safe base64.
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "common/base64.hpp"
#include "docstore/detail.hpp"

namespace docstore::detail {

namespace {

constexpr char B64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned char B64_SKIP = 0xFF;
constexpr unsigned char B64_PAD = 0xFE;
constexpr std::size_t MAC_SIZE = 32;
// The head takes 25 bytes: one version byte, 8 bytes of time and the 16-byte IV; the ciphertext
// starts at this offset.
constexpr std::size_t FIXED_HEAD = 1 + 8 + 16;  // version, time, IV
// How many seconds a token's time may lie ahead of the caller's clock before fernet_decrypt
// refuses it.
constexpr std::int64_t MAX_CLOCK_SKEW = 60;

// Both the URL-safe and the standard letters for 62 and 63 decode, as the reference's
// translation of "-_" to "+/" leaves "+/" in place.
constexpr std::array<unsigned char, 256> make_decode_table() {
    std::array<unsigned char, 256> t{};
    // Every byte outside the two alphabets and '=' is skipped, so line breaks or spaces anywhere
    // in a token are ignored.
    for (auto& v : t) v = B64_SKIP;
    for (unsigned i = 0; i < 64; ++i) t[static_cast<unsigned char>(B64_ALPHABET[i])] = static_cast<unsigned char>(i);
    t['+'] = 62;
    t['/'] = 63;
    t['='] = B64_PAD;
    return t;
}
constexpr std::array<unsigned char, 256> DECODE = make_decode_table();

// Frees the OpenSSL context on every exit path, including throws; the context may be null, which
// each caller checks before use.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void hmac_sha256(const FernetKey& key, const unsigned char* data, std::size_t n, unsigned char (&out)[32]) {
    unsigned int len = 0;
    // HMAC returns null on failure; a length other than 32 is treated as a failure too.
    if (!HMAC(EVP_sha256(), key.signing, sizeof key.signing, data, n, out, &len) || len != 32) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Wipes both key halves so they do not stay in freed memory.
FernetKey::~FernetKey() {
    OPENSSL_cleanse(signing, sizeof signing);
    OPENSSL_cleanse(encryption, sizeof encryption);
}

std::string urlsafe_b64encode(std::string_view data) {
    return common::base64(data, true);
}

std::optional<std::string> urlsafe_b64decode(std::string_view text) {
    std::string out;
    // Each group of 4 characters gives at most 3 bytes, and a trailing partial group at most 2, so
    // this bound is never exceeded; the string is shrunk to the bytes actually written at the end.
    out.resize(text.size() / 4 * 3 + 3);
    unsigned char* o = reinterpret_cast<unsigned char*>(out.data());
    const unsigned char* p = bytes(text);
    const std::size_t n = text.size();
    int quad_pos = 0;
    int pads = 0;
    unsigned char left = 0;
    std::size_t i = 0;
    while (i < n) {
        // Whole clean groups, the usual case.
        if (quad_pos == 0) {
            // This fast path runs only at a group boundary; a skip or pad character in the next
            // four (both are 64 or more) drops to the per-character path below.
            while (i + 4 <= n) {
                unsigned char a = DECODE[p[i]], b = DECODE[p[i + 1]], c = DECODE[p[i + 2]], d = DECODE[p[i + 3]];
                if ((a | b | c | d) >= 64) break;
                *o++ = static_cast<unsigned char>((a << 2) | (b >> 4));
                *o++ = static_cast<unsigned char>((b << 4) | (c >> 2));
                *o++ = static_cast<unsigned char>((c << 6) | d);
                i += 4;
                // A whole group resets the pad count, so padding seen before it does not end a
                // later group.
                pads = 0;
            }
            if (i >= n) break;
        }
        unsigned char v = DECODE[p[i++]];
        if (v == B64_PAD) {
            // Padding counts only once two characters of a group are in; the padding that
            // completes the group ends the input.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
                quad_pos = 0;
                break;
            }
            continue;
        }
        if (v == B64_SKIP) continue;
        // A letter after some padding resets the count, so padding in mid-group does not close it.
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = v;
                quad_pos = 1;
                break;
            case 1:
                *o++ = static_cast<unsigned char>((left << 2) | (v >> 4));
                left = v & 0x0F;
                quad_pos = 2;
                break;
            case 2:
                *o++ = static_cast<unsigned char>((left << 4) | (v >> 2));
                left = v & 0x03;
                quad_pos = 3;
                break;
            default:
                *o++ = static_cast<unsigned char>((left << 6) | v);
                quad_pos = 0;
                break;
        }
    }
    // A group left unfinished and not closed by padding fails: "QQ" or "QQ=" gives nullopt.
    if (quad_pos != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(out.data())));
    return out;
}

FernetKey fernet_key(std::string_view key) {
    auto raw = urlsafe_b64decode(key);
    // The key must decode to exactly 32 bytes: the first 16 bytes sign and the last 16 encrypt.
    if (!raw || raw->size() != 32) {
        // The decoded bytes are wiped even when their length is wrong.
        if (raw) OPENSSL_cleanse(raw->data(), raw->size());
        throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
    }
    FernetKey k;
    std::memcpy(k.signing, raw->data(), 16);
    std::memcpy(k.encryption, raw->data() + 16, 16);
    OPENSSL_cleanse(raw->data(), raw->size());
    return k;
}

void fernet_encrypt_to(std::string& out, const FernetKey& key, std::string_view data, std::uint64_t now,
                       const unsigned char (&iv)[16]) {
    // PKCS #7 always adds 1 to 16 bytes: 0 bytes pad to 16, 16 to 32 and 20 to 32.
    const std::size_t padded = (data.size() / 16 + 1) * 16;
    std::string bin;
    // An empty text gives 25 + 16 + 32 = 73 bytes before base64.
    bin.resize(FIXED_HEAD + padded + MAC_SIZE);
    auto* b = reinterpret_cast<unsigned char*>(bin.data());
    b[0] = 0x80;
    for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<unsigned char>(now >> (56 - 8 * i));
    std::memcpy(b + 9, iv, 16);

    CipherCtx c;
    int len1 = 0, len2 = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, key.encryption, iv) != 1 ||
        EVP_EncryptUpdate(c.ctx, b + FIXED_HEAD, &len1, bytes(data), static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, b + FIXED_HEAD + len1, &len2) != 1 ||
        static_cast<std::size_t>(len1 + len2) != padded) {
        throw std::runtime_error("AES-128-CBC encryption failed");
    }
    unsigned char mac[32];
    // The MAC covers the version, time, IV and ciphertext, and is placed after them.
    hmac_sha256(key, b, FIXED_HEAD + padded, mac);
    std::memcpy(b + FIXED_HEAD + padded, mac, MAC_SIZE);

    // The result is appended to out; it does not replace what out holds.
    common::base64_append(out, bin, true);
}

void fernet_encrypt_to(std::string& out, const FernetKey& key, std::string_view data) {
    unsigned char iv[16];
    // Each token gets a fresh random IV and the current Unix time in seconds.
    if (RAND_bytes(iv, sizeof iv) != 1) throw std::runtime_error("no random bytes for the IV");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    fernet_encrypt_to(out, key, data, static_cast<std::uint64_t>(now), iv);
}

std::string fernet_encrypt(const FernetKey& key, std::string_view data) {
    std::string out;
    fernet_encrypt_to(out, key, data);
    return out;
}

std::string fernet_decrypt(const FernetKey& key, std::string_view token, std::optional<FernetTtl> ttl) {
    // Longer tokens are refused, so the ciphertext length always fits the int that the cipher
    // calls take.
    if (token.size() > static_cast<std::size_t>(INT32_MAX)) throw InvalidToken();
    auto decoded = urlsafe_b64decode(token);
    if (!decoded) throw InvalidToken();
    const std::string& data = *decoded;
    const auto* d = bytes(data);
    if (data.empty() || d[0] != 0x80 || data.size() < 9) throw InvalidToken();
    std::uint64_t stamp = 0;
    // The time is read big-endian, mirroring the writer.
    for (int i = 1; i <= 8; ++i) stamp = (stamp << 8) | d[i];
    if (ttl) {
        // The time is widened to 128 bits so that adding the ttl or the skew cannot wrap.
        const __int128 t = stamp;
        // Expired: with time 1000 and ttl 60, now 1061 is refused and now 1060 passes.
        if (t + ttl->ttl < ttl->now) throw InvalidToken();
        // A time more than 60 seconds ahead of now is refused: with now 1000, a time of 1061
        // fails.
        if (static_cast<__int128>(ttl->now) + MAX_CLOCK_SKEW < t) throw InvalidToken();
    }
    if (data.size() < MAC_SIZE) throw InvalidToken();
    const std::size_t signed_len = data.size() - MAC_SIZE;
    unsigned char mac[32];
    hmac_sha256(key, d, signed_len, mac);
    // The MAC is checked in constant time, before any decryption.
    if (CRYPTO_memcmp(mac, d + signed_len, MAC_SIZE) != 0) throw InvalidToken();

    if (signed_len < FIXED_HEAD) throw InvalidToken();
    const std::size_t ct_len = signed_len - FIXED_HEAD;
    // Padding always yields at least one whole block, so an empty or ragged ciphertext cannot be
    // genuine.
    if (ct_len == 0 || ct_len % 16 != 0) throw InvalidToken();
    std::string plain;
    plain.resize(ct_len);
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    CipherCtx c;
    int len1 = 0, len2 = 0;
    // The IV sits right after the version and time, at offset 9.
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr, key.encryption, d + 9) != 1) {
        throw std::runtime_error("AES-128-CBC decryption failed");
    }
    if (EVP_DecryptUpdate(c.ctx, p, &len1, d + FIXED_HEAD, static_cast<int>(ct_len)) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, p + len1, &len2) != 1) {
        // Any partly decrypted bytes are wiped before the throw.
        OPENSSL_cleanse(p, ct_len);
        throw InvalidToken();  // bad padding
    }
    // Shrinking drops the padding that the cipher stripped.
    plain.resize(static_cast<std::size_t>(len1 + len2));
    return plain;
}

}  // namespace docstore::detail
