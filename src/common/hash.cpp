/*
 * Wraps OpenSSL hashing, HMAC and random bytes, and turns raw byte strings into hex, base64 and
 * base64url text. The raw functions return binary bytes in a std::string. The encoders take those
 * bytes, so sha256Hex and cspHash are sha256Raw passed through an encoder.
 */
#include "common/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace kovira {

std::string sha256Raw(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256Raw(data)); }

std::string hmacSha256Raw(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC reports the digest length in len, 32 bytes for SHA-256, and only that many bytes are
    // returned.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string base64Encode(std::string_view raw) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((raw.size() + 2) / 3 * 4);
    size_t i = 0;
    // Only whole three-byte groups are handled here. Writing the test as i + 2 < size keeps it
    // from underflowing on inputs shorter than two bytes.
    for (; i + 2 < raw.size(); i += 3) {
        uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (i < raw.size()) {
        uint32_t v = uint8_t(raw[i]) << 16;
        if (i + 1 < raw.size()) v |= uint8_t(raw[i + 1]) << 8;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        // One leftover byte gives two characters plus "==", and two leftover bytes give three
        // characters plus "=". A 4-byte input is one group and then "xx==", 8 characters in all.
        out += (i + 1 < raw.size()) ? tbl[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64UrlEncode(std::string_view raw) {
    std::string s = base64Encode(raw);
    while (!s.empty() && s.back() == '=') s.pop_back();
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return s;
}

std::string hexEncode(std::string_view raw) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string cspHash(std::string_view text) { return "sha256-" + base64Encode(sha256Raw(text)); }

std::string randomHex(int bytes) {
    // Hex doubles the length, so 16 bytes give 32 characters.
    std::string buf(static_cast<size_t>(bytes), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), bytes) != 1)
        throw std::runtime_error("random source unavailable");
    return hexEncode(buf);
}

bool secretEquals(std::string_view a, std::string_view b) {
    // The lengths are compared first and openly; only the comparison of the contents takes
    // constant time.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kovira
