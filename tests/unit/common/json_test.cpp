/*
 * Tests jsonText against the text that JavaScript's JSON.stringify writes, both compact and
 * indented, along with parseJson and the lenient field readers numField and strField. jsonText
 * must keep keys in insertion order, write numbers in JavaScript's shortest form, escape only
 * quotes, backslashes and control characters, and replace bytes that are not valid UTF-8. numField
 * and strField never throw: a value they cannot read, or a receiver that is not an object, gives 0
 * or empty text.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kovira;

TEST(JsonText, CompactLikeJsonStringify) {
    json j = json::object();
    j["b"] = 1;
    j["a"] = json::array({1, 2.5, "x"});
    j["n"] = nullptr;
    j["t"] = true;
    j["f"] = false;
    j["e"] = json::object();
    j["l"] = json::array();
    j["s"] = std::string("q\"b\\s/") + '\0' + "\x07\x1f\x7f é ₹ 😀";
    j["neg"] = -0.5;
    // Very large and very small magnitudes switch to exponent form as in JavaScript, with an
    // explicit plus sign on a positive exponent.
    j["big"] = 1e21;
    j["tiny"] = 1e-7;
    j["k"] = 1000.0;
    // node 20: JSON.stringify of the same object
    EXPECT_EQ(jsonText(j),
              "{\"b\":1,\"a\":[1,2.5,\"x\"],\"n\":null,\"t\":true,\"f\":false,\"e\":{},\"l\":[],"
              "\"s\":\"q\\\"b\\\\s/\\u0000\\u0007\\u001f\x7f é ₹ 😀\",\"neg\":-0.5,\"big\":1e+21,\"tiny\":1e-7,"
              "\"k\":1000}");
}

TEST(JsonText, NumbersAsJavaScriptWritesThem) {
    EXPECT_EQ(jsonText(json(1000.0)), "1000");
    EXPECT_EQ(jsonText(json(0.1 + 0.2)), "0.30000000000000004");
    // Negative zero prints as 0, and NaN or infinity become null, since JSON has no text for them.
    EXPECT_EQ(jsonText(json(-0.0)), "0");
    EXPECT_EQ(jsonText(json(std::numeric_limits<double>::quiet_NaN())), "null");
    EXPECT_EQ(jsonText(json(INFINITY)), "null");
    // 64-bit integers are written exactly, even beyond the 2^53 limit of a double.
    EXPECT_EQ(jsonText(json(int64_t{-9007199254740993})), "-9007199254740993");
    EXPECT_EQ(jsonText(json(uint64_t{18446744073709551615u})), "18446744073709551615");
    EXPECT_EQ(jsonText(parseJson("[1000.0, 1.50, 1e2, 118000.10]")), "[1000,1.5,100,118000.1]");
}

TEST(JsonText, IndentedLikeJsonStringify) {
    const json j = parseJson(R"({"b":1,"a":[1,2.5,"x"],"e":{},"l":[],"o":{"p":[{}]}})");
    // node 20: JSON.stringify(j, null, 2)
    EXPECT_EQ(jsonText(j, 2),
              "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"e\": {},\n  \"l\": [],\n"
              "  \"o\": {\n    \"p\": [\n      {}\n    ]\n  }\n}");
    EXPECT_EQ(jsonText(parseJson("[[]]"), 4), "[\n    []\n]");
    EXPECT_EQ(jsonText(parseJson(R"({"a":1})"), 0), R"({"a":1})");
    // An indent above ten is capped at ten spaces, and an indent of 0 gives compact text.
    EXPECT_EQ(jsonText(parseJson(R"({"a":1})"), 20), "{\n          \"a\": 1\n}");  // at most ten spaces
    EXPECT_EQ(jsonText(json::array(), 2), "[]");
}

TEST(JsonText, KeepsKeyOrderAndRoundTrips) {
    const std::string text = R"({"zeta":1,"alpha":{"y":[0.1,2e-7,123456789.125],"x":"₹ \u00e9"},"mid":null})";
    const json j = parseJson(text);
    const std::string out = jsonText(j);
    EXPECT_EQ(out, R"({"zeta":1,"alpha":{"y":[0.1,2e-7,123456789.125],"x":"₹ é"},"mid":null})");
    EXPECT_EQ(parseJson(out), j);
}

TEST(JsonText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const json j = std::string("a\xff" "b\xC3");
    const std::string out = jsonText(j);
    // A stray byte and a lead byte cut off at the end each become one U+FFFD, written as its three
    // UTF-8 bytes, so the output parses again.
    EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
    EXPECT_NO_THROW(parseJson(out));
}

TEST(JsonParse, RejectsBadText) {
    EXPECT_THROW(parseJson("{\"a\":}"), nlohmann::json::parse_error);
    EXPECT_THROW(parseJson(""), nlohmann::json::parse_error);
}

TEST(JsonFields, LenientNumbersAndStrings) {
    const json rec = parseJson(
        R"({"n":118000.5,"i":42,"s":"1180.25","bad":"abc","comma":"1,000","t":true,"z":null,"o":{},"a":[1],"f":1000.0})");
    struct NumCase {
        const char* key;
        double expected;
    };
    // Numeric text is read as far as it forms a number, so 1,000 gives 1. Text with no number,
    // booleans, null, objects, arrays and missing keys all give 0.
    const NumCase nums[] = {{"n", 118000.5}, {"i", 42},   {"s", 1180.25}, {"bad", 0}, {"comma", 1},
                            {"t", 0},        {"z", 0},    {"o", 0},       {"a", 0},   {"missing", 0}};
    for (const auto& c : nums) EXPECT_EQ(numField(rec, c.key), c.expected) << c.key;

    struct StrCase {
        const char* key;
        const char* expected;
    };
    // Numbers are written as jsonText would write them, so 1000.0 reads as 1000, and true gives
    // its word. Null, objects, arrays and missing keys give empty text.
    const StrCase strs[] = {{"n", "118000.5"}, {"i", "42"}, {"s", "1180.25"}, {"f", "1000"}, {"t", "true"},
                            {"z", ""},         {"o", ""},   {"a", ""},        {"missing", ""}};
    for (const auto& c : strs) EXPECT_EQ(strField(rec, c.key), c.expected) << c.key;

    EXPECT_EQ(numField(json::array({1}), "n"), 0);
    EXPECT_EQ(strField(json(5), "n"), "");
}
