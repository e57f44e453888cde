#pragma once
// The web host's rules shipped with the site: "_redirects" (rewrites) and "_headers" (per-path headers).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovira::platform {

struct Rewrite {
    std::string from, to;
    int status = 200;  // 200 = rewrite (same URL, other content); 301/302 = redirect
};

struct HostingRules {
    std::vector<Rewrite> rewrites;
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> headers;

    static HostingRules parse(std::string_view redirectsText, std::string_view headersText);
    // Exact path match, first rule wins.
    const Rewrite* rewriteFor(std::string_view path) const;
    std::vector<std::pair<std::string, std::string>> headersFor(std::string_view path) const;
};

}  // namespace kovira::platform
