#pragma once
// Request bodies are bounded per route and refused before they are read: a server never holds (or parses)
// more than the largest body one of its routes legitimately takes.
#include <cstddef>
#include <string>

#include <httplib.h>

namespace kovira::cloud {

enum class BodyCheck { Ok, TooLarge, LengthRequired };

// Judged on the headers alone. A body must declare its length: a chunked one could only be measured by
// reading it.
inline BodyCheck checkBodySize(const httplib::Request& req, size_t limit) {
    if (req.has_header("Transfer-Encoding")) return BodyCheck::LengthRequired;
    if (!req.has_header("Content-Length")) return BodyCheck::Ok;
    const std::string v = req.get_header_value("Content-Length");
    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
        return BodyCheck::LengthRequired;
    return std::stoull(v) > limit ? BodyCheck::TooLarge : BodyCheck::Ok;
}

// Megabytes for a message, rounded down (limits are whole megabytes or small kilobyte counts).
inline std::string sizeText(size_t bytes) {
    if (bytes >= 1024 * 1024) return std::to_string(bytes / (1024 * 1024)) + " MB";
    return std::to_string(bytes / 1024) + " KB";
}

}  // namespace kovira::cloud
