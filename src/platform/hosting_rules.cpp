/*
 * Turns the text of the host's "_redirects" and "_headers" files into a list of rewrites and a
 * list of per-path header blocks, which rewriteFor and headersFor then search by exact path.
 */
#include "platform/hosting_rules.hpp"

#include <sstream>

#include "common/text.hpp"

namespace kovira::platform {

namespace {
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::istringstream in{std::string(text)};
    for (std::string l; std::getline(in, l);) {
        // Drops the carriage return of Windows line endings, so a rule's last token and header
        // values compare without it.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out.push_back(l);
    }
    return out;
}
}  // namespace

HostingRules HostingRules::parse(std::string_view redirectsText, std::string_view headersText) {
    HostingRules r;
    for (const auto& raw : lines(redirectsText)) {
        std::string l = trim(raw);
        if (l.empty() || l[0] == '#') continue;
        std::istringstream in(l);
        Rewrite w;
        std::string status;
        in >> w.from >> w.to >> status;
        if (w.from.empty() || w.to.empty()) continue;
        if (!status.empty()) {
            try {
                w.status = std::stoi(status);  // "200!" (forced) reads as 200
            } catch (...) {
                // A status that does not start with a number falls back to 301, the same as a bare
                // rule.
                w.status = 301;
            }
        } else {
            w.status = 301;  // the host's default for a bare rule is a permanent redirect
        }
        r.rewrites.push_back(std::move(w));
    }
    for (const auto& raw : lines(headersText)) {
        if (trim(raw).empty() || trim(raw)[0] == '#') continue;
        // A line at the left margin opens a new path block. Indented lines are "Name: value"
        // headers of the block opened last.
        bool indented = raw[0] == ' ' || raw[0] == '\t';
        if (!indented) {
            r.headers.push_back({trim(raw), {}});
            continue;
        }
        // Indented lines before any path are dropped, and so are indented lines without a colon.
        if (r.headers.empty()) continue;
        std::string l = trim(raw);
        auto colon = l.find(':');
        if (colon == std::string::npos) continue;
        r.headers.back().second.push_back({trim(l.substr(0, colon)), trim(l.substr(colon + 1))});
    }
    return r;
}

const Rewrite* HostingRules::rewriteFor(std::string_view path) const {
    for (const auto& w : rewrites)
        if (w.from == path) return &w;
    return nullptr;
}

std::vector<std::pair<std::string, std::string>> HostingRules::headersFor(std::string_view path) const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [p, hs] : headers)
        if (p == path) out.insert(out.end(), hs.begin(), hs.end());
    return out;
}

}  // namespace kovira::platform
