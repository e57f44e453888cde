#include "common/text.hpp"

namespace kovira {

namespace {

// Byte length of the white-space character starting at s[i] (0 when there is none there).
// The set is JavaScript's WhiteSpace and LineTerminator, so trimmed form input matches the page.
size_t spaceAt(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const size_t left = s.size() - i;
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && left >= 2 && b(1) == 0xA0) return 2;                   // U+00A0
    if (left < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;                // U+1680
    if (c == 0xE2 && b(1) == 0x80) {
        const unsigned char t = b(2);
        if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
        return 0;
    }
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;                // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;                // U+3000
    if (c == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return 3;                // U+FEFF
    return 0;
}

// Byte length of the white-space character ending just before s[end] (0 when there is none).
size_t spaceBefore(std::string_view s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (spaceAt(s.substr(0, end), end - len) == len) return len;
    return 0;
}

// `strict` adds the solidus and writes the apostrophe in hex, as the security log's readers expect.
std::string escapeMarkup(std::string_view s, bool strict) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += strict ? "&#x27;" : "&#39;"; break;
            case '/':
                if (strict) out += "&#x2F;";
                else out += c;
                break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string htmlEscape(std::string_view s) { return escapeMarkup(s, false); }

std::string secSanitize(std::string_view s) { return escapeMarkup(s, true); }

// ASCII only: bytes of multi-byte UTF-8 characters are left as they are.
std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string_view trimView(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        const size_t n = spaceAt(s, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        const size_t n = spaceBefore(s, end);
        if (n == 0 || end - n < begin) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

bool sameNameIgnoringCase(std::string_view a, std::string_view b) { return toLower(trim(a)) == toLower(trim(b)); }

}  // namespace kovira
