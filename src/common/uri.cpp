/*
 * Percent-encodes every byte except ASCII letters, digits and - _ . ~ with upper-case hex: a space
 * becomes %20 and a UTF-8 lead byte 0xC3 becomes %C3.
 */
#include "common/uri.hpp"

namespace kovira {

std::string uriComponent(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.~").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace kovira
