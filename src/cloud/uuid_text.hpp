#pragma once
// The textual UUID form (8-4-4-4-12 hex digits) that ids and owners use; the server checks ids from the page
// with it before they reach the backend.
#include <cctype>
#include <string>

namespace kovira::cloud::detail {

inline bool isUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace kovira::cloud::detail
