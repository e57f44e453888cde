/*
 * Checks the hosting rules parser. It reads a redirects text of "from to [status]" lines and a
 * headers text of path blocks whose indented lines hold "Name: value". Rules are then looked up by
 * exact path. The first test feeds hand-written texts. The second parses the rule files shipped as
 * compressed assets and pins the paths and headers they must give.
 */
#include <gtest/gtest.h>

#include "platform/hosting_rules.hpp"
#include "shell/assets.hpp"

using namespace kovira::platform;

TEST(HostingRules, ParsesRewritesAndHeaderBlocks) {
    // Lines starting with # are skipped, and a blank line ends a header block.
    auto r = HostingRules::parse("# comment\n/platform  /platform.html  200\n/old /new\n/x /y 302\n",
                                 "/platform\n  X-Frame-Options: DENY\n  Content-Security-Policy: frame-ancestors 'none'\n\n"
                                 "/other\n  A: b:c\n");
    ASSERT_NE(r.rewriteFor("/platform"), nullptr);
    EXPECT_EQ(r.rewriteFor("/platform")->to, "/platform.html");
    EXPECT_EQ(r.rewriteFor("/platform")->status, 200);
    // "/old /new" gives no status, so the rule takes 301.
    EXPECT_EQ(r.rewriteFor("/old")->status, 301);
    EXPECT_EQ(r.rewriteFor("/x")->status, 302);
    // Lookups are exact and case-sensitive, so only the path as written matches.
    EXPECT_EQ(r.rewriteFor("/PLATFORM"), nullptr);
    auto h = r.headersFor("/platform");
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[1].second, "frame-ancestors 'none'");
    // Only the first colon splits name from value, so "A: b:c" keeps the value "b:c".
    EXPECT_EQ(r.headersFor("/other")[0].second, "b:c");
    // Headers bind to the listed path only, not to the file a rewrite leads to.
    EXPECT_TRUE(r.headersFor("/platform.html").empty());
}

// The shipped rules: the page under its short paths, with the six protective headers.
TEST(HostingRules, ShippedRulesCoverThePlatformPaths) {
    // Reads a shipped rule file from the embedded assets as plain text.
    auto text = [](const char* p) { return kovira::shell::decompressAsset(*kovira::shell::findAsset(p)); };
    auto r = HostingRules::parse(text("/_redirects"), text("/_headers"));
    for (const char* p : {"/platform", "/platform/"}) {
        ASSERT_NE(r.rewriteFor(p), nullptr) << p;
        EXPECT_EQ(r.rewriteFor(p)->to, "/platform.html");
        EXPECT_EQ(r.rewriteFor(p)->status, 200);
    }
    const std::vector<std::pair<std::string, std::string>> six = {
        {"Cache-Control", "no-cache, no-store, must-revalidate"},
        {"Pragma", "no-cache"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy", "frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "strict-origin-when-cross-origin"}};
    // Vector equality also demands this order of the six headers, for the short paths and the
    // direct file alike.
    for (const char* p : {"/platform", "/platform/", "/platform.html"}) EXPECT_EQ(r.headersFor(p), six) << p;
}
