// Access tokens (HS256) and password hashes (Argon2id).
#include <sodium.h>

#include <algorithm>
#include <semaphore>
#include <thread>

#include "cloud/auth_internal.hpp"
#include "common/hash.hpp"

namespace kovira::cloud {

namespace auth_internal {

// ---------------------------------------------------------------------------------------------------------
// Tokens

namespace {

std::string base64UrlDecode(std::string_view s, bool& ok) {
    ok = true;
    std::string out;
    uint32_t buf = 0;
    int bits = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else {
            ok = false;
            return {};
        }
        buf = (buf << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xff);
        }
    }
    if (bits >= 6) ok = false;  // a lone trailing character is no byte
    return out;
}

}  // namespace

// Claims of a token whose signature holds, expired or not.
std::optional<json> signedClaims(const std::string& token, const std::string& secret) {
    // Exactly two dots are required. A token with one dot or three dots yields nullopt before any
    // hashing.
    size_t d1 = token.find('.');
    if (d1 == std::string::npos) return std::nullopt;
    size_t d2 = token.find('.', d1 + 1);
    if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return std::nullopt;
    // The signature covers the header and payload text exactly as sent. It is checked before
    // either part is decoded or parsed, so the JSON of a token with a bad signature never reaches
    // the parser.
    const std::string expected = base64UrlEncode(hmacSha256Raw(secret, std::string_view(token).substr(0, d2)));
    if (!secretEquals(expected, std::string_view(token).substr(d2 + 1))) return std::nullopt;
    bool ok1 = false, ok2 = false;
    std::string header = base64UrlDecode(std::string_view(token).substr(0, d1), ok1);
    std::string payload = base64UrlDecode(std::string_view(token).substr(d1 + 1, d2 - d1 - 1), ok2);
    if (!ok1 || !ok2) return std::nullopt;
    try {
        json h = parseJson(header);
        // Only a header naming "HS256" is accepted, so a token whose HMAC matched is still refused
        // if its header names another algorithm.
        if (!h.is_object() || h.value("alg", json()) != json("HS256")) return std::nullopt;
        json claims = parseJson(payload);
        if (!claims.is_object()) return std::nullopt;
        return claims;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Passwords

void ensureSodium() {
    // sodium_init runs once, on the first call. A failure is remembered, and every later call
    // throws.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium cannot be initialised.");
}

namespace {

// Argon2id takes 64 MiB per computation: a few at a time keep a burst of sign-ins from exhausting memory.
std::counting_semaphore<256>& hashSlots() {
    // One slot per hardware thread, clamped to 2..256. hardware_concurrency may report 0, and the
    // clamp turns that into 2. The upper bound matches the semaphore's template maximum.
    static std::counting_semaphore<256> slots(
        static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 2u, 256u)));
    return slots;
}

// Holds a slot for its lifetime. The constructor blocks while all slots are taken, and the
// destructor frees the slot even when hashing throws.
struct HashSlot {
    HashSlot() { hashSlots().acquire(); }
    ~HashSlot() { hashSlots().release(); }
};

}  // namespace

// A hash no password matches, verified in place of a missing account so that an unknown e-mail costs the same.
const std::string& dummyHash() {
    // Hashed once, on first use, from random input, so the first caller pays one full Argon2id
    // computation.
    static const std::string h = hashPassword(randomHex(32));
    return h;
}

}  // namespace auth_internal

using namespace auth_internal;

// -------------------------------------------------------------------------------------------------------------
// Public helpers

std::string hashPassword(const std::string& password) {
    ensureSodium();
    char out[crypto_pwhash_STRBYTES];
    HashSlot slot;
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::runtime_error("Not enough memory to hash a password.");
    return out;
}

bool verifyPassword(const std::string& hash, const std::string& password) {
    ensureSodium();
    HashSlot slot;
    // Any nonzero result counts as no match.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string signJwt(const json& claims, const std::string& secret) {
    // The header text is fixed and names HS256, as signedClaims demands. The signature covers the
    // encoded "header.payload" text.
    std::string input = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64UrlEncode(jsonText(claims));
    return input + "." + base64UrlEncode(hmacSha256Raw(secret, input));
}

std::optional<json> verifyJwt(const std::string& token, const std::string& secret, int64_t nowSeconds) {
    auto claims = signedClaims(token, secret);
    if (!claims) return std::nullopt;
    const json& exp = (*claims)["exp"];
    // An expiry is both required and strict. A missing or non-numeric exp is refused, and an exp
    // equal to nowSeconds (1000 and 1000) already counts as expired.
    if (!exp.is_number() || exp.get<double>() <= static_cast<double>(nowSeconds)) return std::nullopt;
    return claims;
}

}  // namespace kovira::cloud
