#include "common/text.hpp"

#include <gtest/gtest.h>

using namespace kovira;

TEST(TextEscape, HtmlSpecialCharacters) {
    EXPECT_EQ(htmlEscape(R"(<a href="x">Tom & Jerry's</a>)"),
              "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
    EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");  // escaping twice is visible, never undone
    EXPECT_EQ(htmlEscape("₹ 1,000 — ok"), "₹ 1,000 — ok");
    EXPECT_EQ(htmlEscape(""), "");
}

TEST(TextCase, AsciiOnly) {
    EXPECT_EQ(toUpper("27aapfu0939f1zv"), "27AAPFU0939F1ZV");
    EXPECT_EQ(toLower("MiXeD 123"), "mixed 123");
    // The bytes of "é" (C3 A9) and "₹" must pass through untouched.
    EXPECT_EQ(toUpper("café ₹"), "CAFé ₹");
    EXPECT_EQ(toLower("ÉCOLE"), "École");
}

TEST(TextTrim, JavaScriptWhiteSpace) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"  INV-001 \t\r\n", "INV-001"},
        {"\xC2\xA0INV 001\xC2\xA0", "INV 001"},            // no-break spaces around, inner space kept
        {"\xEF\xBB\xBF" "abc", "abc"},                     // byte order mark
        {"\xE3\x80\x80" "x" "\xE2\x80\x83", "x"},          // ideographic space, em space
        {"x\xE2\x80\xA8", "x"},                            // line separator
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},          // zero-width space is not white space
        {"₹", "₹"},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
    EXPECT_EQ(trimView(" a b ").size(), 3u);
}

TEST(TextAffix, StartsAndEndsWith) {
    EXPECT_TRUE(startsWith("INV-001", "INV-"));
    EXPECT_FALSE(startsWith("IN", "INV-"));
    EXPECT_TRUE(endsWith("report.xlsx", ".xlsx"));
    EXPECT_FALSE(endsWith("report.xlsx", ".csv"));
    EXPECT_TRUE(startsWith("x", ""));
}
