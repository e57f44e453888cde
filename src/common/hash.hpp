#pragma once
#include <string>
#include <string_view>

namespace kovira {

std::string sha256Raw(std::string_view data);          // 32 raw bytes
std::string sha256Hex(std::string_view data);
std::string hmacSha256Raw(std::string_view key, std::string_view data);
std::string base64Encode(std::string_view raw);
std::string base64UrlEncode(std::string_view raw);     // no padding
std::string hexEncode(std::string_view raw);
// Content-Security-Policy source form of an inline script or style: "sha256-<base64>".
std::string cspHash(std::string_view text);
// `bytes` strong random bytes as lower-case hex (for secrets and session ids).
std::string randomHex(int bytes);
// Constant-time equality for secrets.
bool secretEquals(std::string_view a, std::string_view b);

}  // namespace kovira
