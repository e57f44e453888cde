/*
 * Tests the calendar helpers: strict parsing of ISO and day-month-year text into Date, formatting
 * back, day arithmetic, converting epoch milliseconds to a local date and to an ISO timestamp, and
 * the April-to-March financial year with its name and range. The parsers return std::nullopt
 * rather than guess, so each table pairs accepted text with near misses that must be refused.
 * localDateFromMs reads the process time zone, so the zone test sets TZ through a fixture that
 * restores it afterwards.
 */
#include "common/dates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

using namespace kovira;

TEST(DatesParse, StrictIsoDates) {
    struct Case {
        const char* text;
        std::optional<Date> expected;
    };
    // The rejections cover impossible days, the leap rule (a year divisible by 100 is a leap year
    // only if it is also divisible by 400), a zero year, unpadded parts, any extra text, other
    // separators and a signed year.
    const Case cases[] = {
        {"2026-04-01", Date{2026, 4, 1}},
        {"2024-02-29", Date{2024, 2, 29}},
        {"2000-02-29", Date{2000, 2, 29}},
        {"2026-12-31", Date{2026, 12, 31}},
        {"2026-02-30", std::nullopt},
        {"2026-02-29", std::nullopt},
        {"2100-02-29", std::nullopt},
        {"2026-04-31", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-00-10", std::nullopt},
        {"2026-01-00", std::nullopt},
        {"0000-01-01", std::nullopt},
        {"2026-2-3", std::nullopt},
        {"2026-02-03x", std::nullopt},
        {"2026-02-03T00:00:00", std::nullopt},
        {" 2026-02-03", std::nullopt},
        {"2026/02/03", std::nullopt},
        {"+026-02-03", std::nullopt},
        {"2026-0a-03", std::nullopt},
        {"03-02-2026", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIsoDate(c.text), c.expected);
    }
}

TEST(DatesParse, StrictDayMonthYear) {
    EXPECT_EQ(parseDmyDate("01-04-2026"), (Date{2026, 4, 1}));
    EXPECT_EQ(parseDmyDate("29-02-2024"), (Date{2024, 2, 29}));
    EXPECT_EQ(parseDmyDate("30-02-2026"), std::nullopt);
    // The day-first form is just as strict: two-digit day and month, a four-digit year, dashes
    // only and no trailing space.
    EXPECT_EQ(parseDmyDate("1-4-2026"), std::nullopt);
    EXPECT_EQ(parseDmyDate("01/04/2026"), std::nullopt);
    EXPECT_EQ(parseDmyDate("2026-04-01"), std::nullopt);
    EXPECT_EQ(parseDmyDate("01-04-2026 "), std::nullopt);
}

TEST(DatesFormat, IsoDmyAndDisplay) {
    EXPECT_EQ(isoDate({2026, 4, 1}), "2026-04-01");
    EXPECT_EQ(dmyDate({2026, 4, 1}), "01-04-2026");
    EXPECT_EQ(fmtDate("2026-01-20"), "20-01-2026");
    // Empty or invalid input shows as a dash and does not raise, so a missing date still renders.
    EXPECT_EQ(fmtDate(""), "—");
    EXPECT_EQ(fmtDate("2026-02-30"), "—");
    EXPECT_EQ(fmtDate("garbage"), "—");
}

TEST(DatesArithmetic, AddDaysAndDaysBetween) {
    struct Case {
        Date from;
        int days;
        Date to;
    };
    // Each row is checked both ways, so daysBetween must exactly undo addDays, including negative
    // steps and crossings of month, year and leap-day ends. 146097 days is one full 400-year
    // Gregorian cycle, so the month and day stay the same.
    const Case cases[] = {
        {{2026, 1, 20}, 45, {2026, 3, 6}},  // "Net 45" payment terms
        {{2026, 1, 20}, 30, {2026, 2, 19}},
        {{2024, 2, 28}, 1, {2024, 2, 29}},
        {{2023, 2, 28}, 1, {2023, 3, 1}},
        {{2026, 12, 31}, 1, {2027, 1, 1}},
        {{2026, 3, 1}, -1, {2026, 2, 28}},
        {{2026, 4, 1}, 0, {2026, 4, 1}},
        {{2026, 4, 1}, 365, {2027, 4, 1}},
        {{1970, 1, 1}, -1, {1969, 12, 31}},
        {{2000, 1, 1}, 146097, {2400, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(isoDate(c.from) + " + " + std::to_string(c.days));
        EXPECT_EQ(addDays(c.from, c.days), c.to);
        EXPECT_EQ(daysBetween(c.from, c.to), c.days);
    }
}

namespace {

// Runs a block under a POSIX TZ value and puts the previous zone back.
class DatesZone : public ::testing::Test {
protected:
    void useZone(const char* tz) {
        // Only the first call saves the old zone. A later call would otherwise record the zone
        // this fixture had set itself.
        if (!saved_) {
            const char* old = std::getenv("TZ");
            saved_ = old ? std::optional<std::string>(old) : std::optional<std::string>(std::string{});
            // An unset TZ and an empty one differ to the C library, so hadTz_ records which of the
            // two to restore.
            hadTz_ = old != nullptr;
        }
        setenv("TZ", tz, 1);
        // tzset makes the C library read TZ again; without it, local time conversion may keep
        // using the zone it already loaded.
        tzset();
    }
    void TearDown() override {
        // Nothing is changed if the test never called useZone.
        if (saved_) {
            if (hadTz_) setenv("TZ", saved_->c_str(), 1);
            else unsetenv("TZ");
            tzset();
        }
    }

private:
    std::optional<std::string> saved_;
    bool hadTz_ = false;
};

}  // namespace

TEST_F(DatesZone, LocalDateFollowsTheProcessZone) {
    const int64_t ms = 1774987200000;  // 2026-03-31T20:00:00.000Z
    // POSIX TZ offsets have the opposite sign: IST-5:30 is five and a half hours ahead of UTC, and
    // EST5 is five hours behind.
    useZone("IST-5:30");
    EXPECT_EQ(localDateFromMs(ms), (Date{2026, 4, 1}));  // already 1 April, a new financial year, in India
    EXPECT_EQ(financialYearOf(localDateFromMs(ms)), "2026-27");
    useZone("UTC0");
    EXPECT_EQ(localDateFromMs(ms), (Date{2026, 3, 31}));
    useZone("EST5");
    // Negative milliseconds must round down to the day before. 18000000 ms is exactly five hours,
    // so in EST5 one millisecond less still falls on the previous day.
    EXPECT_EQ(localDateFromMs(-1), (Date{1969, 12, 31}));
    EXPECT_EQ(localDateFromMs(18000000), (Date{1970, 1, 1}));  // 05:00Z is local midnight
    EXPECT_EQ(localDateFromMs(17999999), (Date{1969, 12, 31}));
}

TEST(DatesTimestamp, MatchesToIsoString) {
    struct Case {
        int64_t ms;
        const char* expected;
    };
    // node 20: new Date(ms).toISOString()
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1781520391000, "2026-06-15T10:46:31.000Z"},
        {1781520391123, "2026-06-15T10:46:31.123Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-86400001, "1969-12-30T23:59:59.999Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {1709164800000, "2024-02-29T00:00:00.000Z"},
    };
    // The negative cases need floor division, so -1 ms gives the last millisecond of the previous
    // second and not a negative fraction.
    for (const auto& c : cases) EXPECT_EQ(isoTimestamp(c.ms), c.expected);
}

TEST(DatesFinancialYear, NameStartAndRange) {
    struct Case {
        Date d;
        const char* name;
        int start;
    };
    // A financial year runs from April to March. It is named by its start year and the last two
    // digits of the next year, so a start of 2099 gives the suffix 00. A date from January to
    // March belongs to the year that began the April before.
    const Case cases[] = {
        {{2026, 4, 1}, "2026-27", 2026},  {{2027, 3, 31}, "2026-27", 2026}, {{2026, 3, 31}, "2025-26", 2025},
        {{2026, 12, 15}, "2026-27", 2026}, {{2099, 4, 1}, "2099-00", 2099}, {{2100, 1, 1}, "2099-00", 2099},
        {{1999, 5, 5}, "1999-00", 1999},   {{2009, 6, 1}, "2009-10", 2009},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(isoDate(c.d));
        EXPECT_EQ(financialYearOf(c.d), c.name);
        EXPECT_EQ(financialYearStart(c.d), c.start);
        const auto range = financialYearRange(c.name);
        ASSERT_TRUE(range);
        EXPECT_EQ(range->first, (Date{c.start, 4, 1}));
        EXPECT_EQ(range->second, (Date{c.start + 1, 3, 31}));
        EXPECT_LE(range->first, c.d);
        EXPECT_GE(range->second, c.d);
    }
    // financialYearRange accepts only the exact name form. A suffix that is not the next year's
    // last two digits, a two-digit start, another separator, a four-digit suffix, surrounding
    // spaces or empty text all give std::nullopt.
    for (const char* bad : {"2026-28", "2026-26", "26-27", "2026/27", "2026-2027", "2026-27 ", " 2026-27", "2026-2",
                            "abcd-ef", "2026_27", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(financialYearRange(bad), std::nullopt);
    }
}
