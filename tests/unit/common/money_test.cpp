/*
 * Checks the money helpers against values taken from JavaScript: two-place rounding, fixed-point
 * text, number-to-string, Indian digit grouping with the rupee sign, amounts in words, lenient
 * parsing and the conversion to whole paise. Most tests walk a table and label each row with
 * SCOPED_TRACE or a streamed message, so a failure names its input. Wherever negative zero matters
 * the sign bit is compared as well as the value, because EXPECT_EQ treats -0.0 and 0.0 as equal.
 * The shared table kTwoPlaces feeds three functions at once, so the rounding, toFixed and en-IN
 * columns for one input sit side by side.
 */
#include "common/money.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace kovira;

namespace {

// Expected values were produced by node 20: Math.round(x*100)/100, x.toFixed(2) and
// Intl.NumberFormat('en-IN', {minimumFractionDigits: 2, maximumFractionDigits: 2}).format(x).
struct TwoPlaces {
    // The input, written as a decimal literal whose nearest double decides every column; the
    // columns part ways on 1.005, since 1.005*100 is 100.49999999999999 in binary and Math.round
    // gives 1, while the en-IN column still shows 1.01.
    double x;
    // Expected Math.round(x*100)/100, compared with its sign, so a -0.0 entry demands negative
    // zero: -0.004*100 is -0.4, which rounds to -0.
    double round2;
    // Expected x.toFixed(2); at 1e21 and above the text switches to exponent form, as the 1e+21
    // row shows.
    const char* toFixed2;
    // Expected en-IN text: the last three integer digits form one group and every two digits
    // before them another, so 123456789012.35 becomes 1,23,45,67,89,012.35.
    const char* indian;
};

// Rows sit on half-cent boundaries where the three roundings disagree, at very large magnitudes
// where a double holds few or no fraction bits, and at extremes such as the smallest subnormal
// 5e-324 and 1e+21.
const TwoPlaces kTwoPlaces[] = {
    {1.005, 1, "1.00", "1.01"},
    {2.675, 2.68, "2.67", "2.68"},
    {0.125, 0.13, "0.13", "0.13"},
    {-2.5, -2.5, "-2.50", "-2.50"},
    {8.335, 8.34, "8.34", "8.34"},
    {-0.005, -0.0, "-0.01", "-0.01"},
    {-0.004, -0.0, "-0.00", "0.00"},  // Intl writes "-0.00"; an amount that rounds to zero has no sign here
    {16.6665, 16.67, "16.67", "16.67"},
    {0.025, 0.03, "0.03", "0.03"},
    {1.45, 1.45, "1.45", "1.45"},
    {-1.005, -1, "-1.00", "-1.01"},
    {-0.125, -0.12, "-0.13", "-0.13"},
    {0.49999999999999994, 0.5, "0.50", "0.50"},
    {-0.49999999999999994, -0.5, "-0.50", "-0.50"},
    {0.5, 0.5, "0.50", "0.50"},
    {-0.5, -0.5, "-0.50", "-0.50"},
    {1000000000000000.1, 1000000000000000.1, "1000000000000000.13", "1,00,00,00,00,00,00,000.10"},
    {123456789012.345, 123456789012.35, "123456789012.35", "1,23,45,67,89,012.35"},
    {4503599627370495.5, 4503599627370495.5, "4503599627370495.50", "4,50,35,99,62,73,70,495.50"},
    {45035996273704.95, 45035996273704.96, "45035996273704.95", "4,50,35,99,62,73,704.95"},
    {999.995, 1000, "1000.00", "1,000.00"},
    {0.995, 1, "0.99", "1.00"},
    {-0.015, -0.01, "-0.01", "-0.02"},
    {0.30000000000000004, 0.3, "0.30", "0.30"},
    {21240, 21240, "21240.00", "21,240.00"},
    {1234.5678, 1234.57, "1234.57", "1,234.57"},
    {-1234.565, -1234.56, "-1234.57", "-1,234.57"},
    {5e-324, 0, "0.00", "0.00"},
    {1e+21, 999999999999999900000.0, "1e+21", "1,00,00,00,00,00,00,00,00,00,000.00"},
    {1e-7, 0, "0.00", "0.00"},
};

}  // namespace

TEST(MoneyRound, MatchesJavaScriptTable) {
    for (const auto& c : kTwoPlaces) {
        SCOPED_TRACE(c.x);
        const double r = round2(c.x);
        EXPECT_EQ(r, c.round2);
        // EXPECT_EQ above cannot tell -0.0 from 0.0, so the sign bit is checked separately; -0.005
        // and -0.004 must come back as negative zero.
        EXPECT_EQ(std::signbit(r), std::signbit(c.round2));
        EXPECT_EQ(toFixed(c.x, 2), c.toFixed2);
        EXPECT_EQ(formatIndian(c.x, 2), c.indian);
    }
}

// jsRound must mirror Math.round: a half goes toward +infinity, so 2.5 gives 3 but -2.5 gives -2,
// and values from -0.5 up to just below zero give -0.
TEST(MoneyRound, JsRoundIsHalfTowardPlusInfinity) {
    struct Case {
        double x, expected;
    };
    // 0.49999999999999994 must give 0, which rules out floor(x + 0.5) because that sum rounds to
    // exactly 1.0; the literal 9007199254740993.0 is already stored as 9007199254740992, so the
    // expectation is the input unchanged.
    const Case cases[] = {
        {2.5, 3},   {-2.5, -2},  {-3.5, -3},   {0.49999999999999994, 0}, {-0.5, -0.0}, {-0.4, -0.0},
        {0.5, 1},   {-0.0, -0.0}, {4503599627370497.0, 4503599627370497.0}, {9007199254740993.0, 9007199254740992.0},
        {-4503599627370495.5, -4503599627370495.0}, {1e300, 1e300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(jsRound(c.x), c.expected);
        EXPECT_EQ(std::signbit(jsRound(c.x)), std::signbit(c.expected));
    }
    // NaN never compares equal, so the result is tested with isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(jsRound(NAN)));
    EXPECT_EQ(jsRound(INFINITY), INFINITY);
    EXPECT_EQ(jsRound(-INFINITY), -INFINITY);
}

// toFixed rounds the stored binary value, not its shortest decimal text: 1.45 is stored just under
// 1.45 and gives 1.4, 1.55 just over and gives 1.6, and 0.1 at 20 digits exposes the stored tail.
TEST(MoneyToFixed, RoundsTheExactBinaryValue) {
    struct Case {
        double x;
        int digits;
        const char* expected;
    };
    // node 20: x.toFixed(digits)
    const Case cases[] = {
        {0.1, 20, "0.10000000000000000555"},
        {2.5, 0, "3"},
        {-2.5, 0, "-3"},
        {0.5, 0, "1"},
        {1.5, 0, "2"},
        {123.456, 0, "123"},
        {1e20, 2, "100000000000000000000.00"},
        {-0.001, 2, "-0.00"},
        {-0.0, 2, "0.00"},
        {1.45, 1, "1.4"},
        {1.55, 1, "1.6"},
        {8.345, 2, "8.35"},
        {1.0005, 3, "1.000"},
        {5e-324, 3, "0.000"},
        {0.000001, 7, "0.0000010"},
        {1.25, 1, "1.3"},
        {1.35, 1, "1.4"},
        {-1e21, 2, "-1e+21"},
        {NAN, 2, "NaN"},
        {INFINITY, 2, "Infinity"},
        {-INFINITY, 2, "-Infinity"},
    };
    for (const auto& c : cases) {
        // The expected text is the trace, since several rows share one input.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(toFixed(c.x, c.digits), c.expected);
    }
    // A hundred fraction digits are accepted, and the smallest subnormal still prints as zero in
    // every place.
    EXPECT_EQ(toFixed(5e-324, 100), "0." + std::string(100, '0'));
}

// jsNumberText must match String(x): plain digits from 1e-6 up to below 1e21, exponent form
// outside that range, the shortest digits that read back to the same double (0.1 + 0.2 gives
// 0.30000000000000004), and a bare 0 for negative zero.
TEST(MoneyNumberText, MatchesJavaScriptString) {
    struct Case {
        double x;
        const char* expected;
    };
    // node 20: String(x)
    const Case cases[] = {
        {0, "0"},
        {-0.0, "0"},
        {1, "1"},
        {-1, "-1"},
        {1000, "1000"},
        {1000.5, "1000.5"},
        {0.1, "0.1"},
        {1e21, "1e+21"},
        {1e20, "100000000000000000000"},
        {123456789012345680000.0, "123456789012345680000"},
        {1.5e-7, "1.5e-7"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {-1e-7, "-1e-7"},
        {1.23e-18, "1.23e-18"},
        {9007199254740994.0, "9007199254740994"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-1.7976931348623157e308, "-1.7976931348623157e+308"},
        {12.34, "12.34"},
        {-0.5, "-0.5"},
        {0.0000025, "0.0000025"},
        {1.2e21, "1.2e+21"},
        {NAN, "NaN"},
        {INFINITY, "Infinity"},
        {-INFINITY, "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsNumberText(c.x), c.expected);
}

// fmt rounds to two places before choosing the sign and puts the minus ahead of the rupee sign, so
// -0.004 shows ₹0.00 but -0.005 shows -₹0.01; NaN and both infinities show as ₹0.00.
TEST(MoneyFmt, RupeeTextWithIndianGrouping) {
    struct Case {
        double x;
        const char* expected;
    };
    // 99999.995 carries across a group boundary and ends as one lakh; 999.995 likewise gains a
    // comma.
    const Case cases[] = {
        {100000, "₹1,00,000.00"},
        {118000, "₹1,18,000.00"},
        {12345678.9, "₹1,23,45,678.90"},
        {1.005, "₹1.01"},
        {0, "₹0.00"},
        {-0.0, "₹0.00"},
        {999, "₹999.00"},
        {1000, "₹1,000.00"},
        {-1000, "-₹1,000.00"},
        {-0.004, "₹0.00"},
        {-0.005, "-₹0.01"},
        {999.995, "₹1,000.00"},
        {99999.995, "₹1,00,000.00"},
        {1e21, "₹1,00,00,00,00,00,00,00,00,00,000.00"},
        {NAN, "₹0.00"},
        {INFINITY, "₹0.00"},
        {-INFINITY, "₹0.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(fmt(c.x), c.expected);
    }
}

TEST(MoneyFmt, OtherDecimalCountsAndGrouping) {
    // node 20: Intl.NumberFormat('en-IN', {minimumFractionDigits: d, maximumFractionDigits: d})
    EXPECT_EQ(formatIndian(1234567.5, 0), "12,34,568");
    EXPECT_EQ(formatIndian(0.5, 0), "1");
    EXPECT_EQ(formatIndian(0.4, 0), "0");
    // At three places 1.0005 gives 1.001 here, while toFixed gave 1.000 above, so formatIndian
    // does not round the exact binary value the way toFixed does.
    EXPECT_EQ(formatIndian(1.0005, 3), "1.001");
    EXPECT_EQ(formatIndian(0.00005, 4), "0.0001");
    EXPECT_EQ(formatIndian(0.000049, 4), "0.0000");

    // groupIndianDigits takes a bare digit string: up to three digits stay ungrouped, then
    // two-digit groups are added leftward, and empty input stays empty.
    EXPECT_EQ(groupIndianDigits(""), "");
    EXPECT_EQ(groupIndianDigits("123"), "123");
    EXPECT_EQ(groupIndianDigits("1234"), "1,234");
    EXPECT_EQ(groupIndianDigits("123456"), "1,23,456");
    EXPECT_EQ(groupIndianDigits("1234567"), "12,34,567");
    EXPECT_EQ(groupIndianDigits("12345678"), "1,23,45,678");
}

TEST(MoneyWords, IndianSystem) {
    struct Case {
        double n;
        const char* expected;
    };
    // A thousand crore reads Ten Hundred Crore: the crore count is never lifted to a larger unit
    // but read as hundreds and a remainder, so 1999 crore gives Nineteen Hundred Ninety Nine
    // Crore; NaN and infinity read as Zero.
    const Case cases[] = {
        {0, "Zero"},
        {5, "Five"},
        {19, "Nineteen"},
        {20, "Twenty"},
        {250, "Two Hundred Fifty"},
        {1000, "One Thousand"},
        {100000, "One Lakh"},
        {1000001, "Ten Lakh One"},
        {10000000, "One Crore"},
        {12345678, "One Crore Twenty Three Lakh Forty Five Thousand Six Hundred Seventy Eight"},
        {118000, "One Lakh Eighteen Thousand"},
        {99999999, "Nine Crore Ninety Nine Lakh Ninety Nine Thousand Nine Hundred Ninety Nine"},
        {10000000000, "Ten Hundred Crore"},
        {19990000000, "Nineteen Hundred Ninety Nine Crore"},
        // Beyond 1999 crore the count of hundreds is itself read by the below-a-thousand rule.
        {25000000000, "Twenty Five Hundred Crore"},
        {123450000000, "One Hundred Twenty Three Hundred Forty Five Crore"},
        // Fractions round as Math.round; a negative amount is read by its size.
        {2.5, "Three"},
        {1000.49, "One Thousand"},
        {-250, "Two Hundred Fifty"},
        {-0.4, "Zero"},
        {NAN, "Zero"},
        {INFINITY, "Zero"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(numToWords(c.n), c.expected);
    }
}

// parseAmount matches parseFloat(text) || 0: leading white space is skipped, the longest readable
// decimal prefix is taken, and a result that is unreadable, negative zero or out of range becomes
// 0.
TEST(MoneyParse, LikeParseFloatOrZero) {
    struct Case {
        const char* text;
        double expected;
    };
    // node 20: parseFloat(text) || 0 (the infinities read as 0 by choice)
    const Case cases[] = {
        {" 12.5abc", 12.5}, {"1,000", 1},       {"", 0},         {"abc", 0},      {"-0", 0},
        {".5", 0.5},        {"5.", 5},          {"-.5", -0.5},   {".", 0},        {"1e5", 100000},
        {"1e", 1},          {"1e+", 1},         {"1e+3x", 1000}, {"+3", 3},       {"++3", 0},
        {"0x10", 0},        {"Infinity", 0},    {"-Infinity", 0}, {"1e400", 0},   {"1e-400", 0},
        {"5e-324", 5e-324}, {"\xC2\xA0 7", 7},  {"\xEF\xBB\xBF" "8", 8}, {"\xE2\x80\x83" "9", 9},
        {"\n\t 10", 10},    {"- 5", 0},         {"\xE2\x88\x92" "5", 0}, {"118000.50", 118000.5},
        {"0.1", 0.1},       {"00012", 12},      {"1.2.3", 1.2},  {"-1e-2", -0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const double v = parseAmount(c.text);
        EXPECT_EQ(v, c.expected);
        // A -0 result would pass the equality above, so its sign is rejected here; the "-0" row is
        // the one that trips it.
        EXPECT_FALSE(std::signbit(v) && v == 0) << "-0 must read as 0";
    }
}

// Rupees reach the books through toPaise only, rounded as the rupee figures are: a half paisa goes toward
// +infinity on either sign (std::llround would take -0.125 to -13 paise).
TEST(MoneyPaise, ToPaiseRoundsHalfTowardPlusInfinity) {
    // Each row pairs a rupee amount with the paise count toPaise must give; halves go up on either
    // sign, so -0.125 rupees is -12.5 paise and becomes -12, and 0.375 becomes 38.
    const struct {
        double rupees;
        int64_t paise;
    } cases[] = {
        {0, 0},
        {-0.0, 0},
        {0.125, 13},
        {-0.125, -12},
        {0.375, 38},
        {-0.375, -37},
        {-0.005, 0},                      // -0.5 paise
        {1.005, 100},                     // 100.49999999999999 in binary
        {-1.005, -100},
        {2.675, 268},                     // the product is exactly 267.5, as in JavaScript
        {0.1 + 0.2, 30},                  // 30.000000000000004
        {12345678901.25, 1234567890125},
        {-12345678901.125, -1234567890112},
        {9e13, 9000000000000000},         // the largest line the books take
        {-9e13, -9000000000000000},
    };
    // .v is the raw integer count of paise.
    for (const auto& c : cases) EXPECT_EQ(toPaise(c.rupees).v, c.paise) << c.rupees;
    // paiseText prints a sign and two places from the integer count alone: -5 paise becomes -0.05.
    EXPECT_EQ(paiseText(Paise{-5}), "-0.05");
    EXPECT_EQ(paiseText(Paise{100000}), "1000.00");
    EXPECT_EQ(paiseText(toPaise(-0.125)), "-0.12");
    // 2500.5 survives the round trip, since 250050 paise divided by 100 is exactly representable.
    EXPECT_EQ(rupees(toPaise(2500.5)), 2500.5);
}
