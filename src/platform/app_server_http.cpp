// The small helpers of the application server's requests and answers: host names, cookies, JSON answers and
// downloads.
#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "common/uri.hpp"
#include "platform/app_server_internal.hpp"

namespace kovira::platform::app_serving {

namespace fs = std::filesystem;

// A route is bulk when it is one of three exact names or starts with "backup/" or "history/", so
// "history/x" counts but "backup" alone does not.
bool bulkRoute(const std::string& route) {
    return route == "inv/csv-import" || route == "party/import" || route == "reg/restore" ||
           startsWith(route, "backup/") || startsWith(route, "history/");
}

std::string hostName(const std::string& host) {
    if (host.empty()) return "";
    // Bracketed form: keep everything through ']', which must be followed by nothing or by ':' and
    // digits only, so "[::1]:8080" gives "[::1]".
    if (host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) return "";
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
            return "";
        return toLower(host.substr(0, close + 1));
    }
    // Plain names: text after the first colon must be non-empty digits, so "Host.Lan:8080" gives
    // "host.lan" while "a:b", "a:" and a bare IPv6 address give "".
    const size_t colon = host.find(':');
    std::string name = host.substr(0, colon);
    if (colon != std::string::npos &&
        (colon + 1 == host.size() || host.find_first_not_of("0123456789", colon + 1) != std::string::npos))
        return "";
    return toLower(name);
}

bool ipLiteral(const std::string& name) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;
    int dots = 0;
    size_t digits = 0;
    for (char c : name) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// Binary mode keeps the bytes as they are; a file that cannot be opened yields an empty string,
// just like an empty file.
std::string readFileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

json errorBody(const std::string& code, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}}}};
}

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(jsonText(body), "application/json; charset=utf-8");
}

void sendDownload(httplib::Response& res, const RawAnswer& a, const json& effects) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (!a.fileName.empty()) {
        // Two passes: first, control characters and path or quote characters become '_'; then the
        // plain name also turns each non-ASCII byte into '_', so "Faktura é.pdf" gives "Faktura
        // __.pdf" (é is two UTF-8 bytes).
        std::string safe = a.fileName;
        for (char& c : safe) {
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
        }
        std::string ascii;
        for (char c : safe) ascii += static_cast<unsigned char>(c) < 0x80 ? c : '_';
        res.set_header("Content-Disposition",
                       "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + uriComponent(safe));
    }
    // The body holds the file, so the effects travel URI-encoded in a header.
    if (!effects.empty()) res.set_header("X-Kovira-Effects", uriComponent(jsonText(effects)));
    res.set_content(a.body, a.contentType.empty() ? "application/octet-stream" : a.contentType);
}

// Pairs are split on ';' and trimmed; the first exact, case-sensitive name match wins, and a
// missing cookie and an empty value both give "".
std::string cookieValue(const httplib::Request& req, const std::string& name) {
    std::string all = req.get_header_value("Cookie");
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        std::string part = trim(std::string_view(all).substr(pos, end - pos));
        auto eq = part.find('=');
        if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
        pos = end + 1;
    }
    return "";
}

// Any other method, unknown ones included, counts as changing state.
bool isStateChanging(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool allowedBeforeNewPassword(const std::string& route) {
    return route.rfind("auth/", 0) == 0 || route == "session" || route.rfind("session/", 0) == 0 ||
           route == "prefs/theme" || route == "platform/ping";
}

std::optional<int64_t> identityHeader(const std::string& v) {
    // At most 18 digits keeps std::stoll within int64_t; signs, spaces and empty values are
    // refused, and "0042" gives 42.
    if (v.empty() || v.size() > 18) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoll(v);
}

}  // namespace kovira::platform::app_serving
