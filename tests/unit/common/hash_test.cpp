/*
 * Checks the hashing and encoding helpers against fixed expected outputs: SHA-256 in hex and raw
 * form, HMAC-SHA-256, standard and URL-safe Base64, hex, the CSP hash string, random hex and
 * secret comparison.
 */
#include "common/hash.hpp"

#include <gtest/gtest.h>

using namespace kovira;

TEST(HashDigest, KnownVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The raw form is the 32-byte digest, not its 64-character hex text.
    EXPECT_EQ(sha256Raw("abc").size(), 32u);
    // RFC 4231, test case 2
    EXPECT_EQ(hexEncode(hmacSha256Raw("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HashEncoding, Base64AndHex) {
    // RFC 4648 vectors
    const char* in[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
    const char* out[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(base64Encode(in[i]), out[i]);
    EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
    // The URL-safe alphabet uses - and _ in place of + and / and drops padding, so four bytes give
    // six characters.
    EXPECT_EQ(base64UrlEncode(std::string("\xfb\xff\xbf\xfe", 4)), "-_-__g");
    EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
    // node: 'sha256-' + crypto.createHash('sha256').update('alert(1)').digest('base64')
    EXPECT_EQ(cspHash("alert(1)"), "sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=");
}

TEST(HashSecrets, RandomHexAndConstantTimeEquality) {
    const std::string a = randomHex(16), b = randomHex(16);
    // 16 random bytes give 32 lowercase hex characters.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(secretEquals("s3cret", "s3cret"));
    EXPECT_FALSE(secretEquals("s3cret", "s3creT"));
    // Strings of different lengths are unequal even when one is a prefix of the other.
    EXPECT_FALSE(secretEquals("s3cret", "s3cret!"));
    EXPECT_TRUE(secretEquals("", ""));
}
