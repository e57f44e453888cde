/*
 * Converts between calendar dates, their text forms and millisecond Unix times, and derives
 * April-to-March financial years. daysFromCivil turns a date into a count of days since 1970-01-01
 * and civilFromDays turns it back; addDays, daysBetween and isoTimestamp all go through that
 * count. Parsers read fixed-width digits with digitsAt and validate the result through checked.
 * Only localDateFromMs uses the process time zone; the timestamp functions work in UTC.
 */
#include "common/dates.hpp"

#include <optional>

#include <cctype>

#include <cstdio>
#include <ctime>

namespace kovira {

namespace {

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // The year is counted from March, so the leap day falls last. Tracing 1970-01-01: y becomes
    // 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t y;
    int m, d;
};

Civil civilFromDays(int64_t z) {
    // This is the inverse of daysFromCivil: z = 0 comes back as 1970-01-01. The final year adds
    // one for January and February, which belong to the March-based year before.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

// Rounds toward negative infinity, unlike `/`: floorDiv(-1, 1000) is -1, so one millisecond before
// the epoch lands on 1969-12-31.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `len` ASCII digits at s[pos]; -1 when any of them is not a digit.
int digitsAt(std::string_view s, size_t pos, size_t len) {
    // There is no bounds check here; each caller tests the text length first.
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

std::optional<Date> checked(int y, int m, int d) {
    if (!isValidDate(y, m, d)) return std::nullopt;  // also refuses the -1 of a non-digit
    return Date{y, m, d};
}

}  // namespace

// Years 1..9999: the four-digit forms the dates are written in.
bool isValidDate(int y, int m, int d) {
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= daysInMonth(y, m);
}

std::optional<Date> parseIsoDate(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    return checked(digitsAt(s, 0, 4), digitsAt(s, 5, 2), digitsAt(s, 8, 2));
}

std::optional<Date> parseDmyDate(std::string_view s) {
    if (s.size() != 10 || s[2] != '-' || s[5] != '-') return std::nullopt;
    return checked(digitsAt(s, 6, 4), digitsAt(s, 3, 2), digitsAt(s, 0, 2));
}

std::string isoDate(const Date& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.y, d.m, d.d);
    return buf;
}

std::string dmyDate(const Date& d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", d.d, d.m, d.y);
    return buf;
}

std::string fmtDate(std::string_view iso) {
    const auto d = parseIsoDate(iso);
    return d ? dmyDate(*d) : "\u2014";
}

Date addDays(const Date& d, int days) {
    // The date goes through the day count, so month and year ends roll over: 2024-02-28 plus 2
    // days is 2024-03-01.
    const Civil c = civilFromDays(daysFromCivil(d.y, d.m, d.d) + days);
    return {static_cast<int>(c.y), c.m, c.d};
}

int daysBetween(const Date& from, const Date& to) {
    return static_cast<int>(daysFromCivil(to.y, to.m, to.d) - daysFromCivil(from.y, from.m, from.d));
}

Date localDateFromMs(int64_t unixMs) {
    const time_t secs = static_cast<time_t>(floorDiv(unixMs, 1000));
    std::tm tm{};
    // When the conversion fails, the default Date, 1970-01-01, is returned.
    if (!localtime_r(&secs, &tm)) return Date{};
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string isoTimestamp(int64_t unixMs) {
    const int64_t days = floorDiv(unixMs, 86400000);
    // floorDiv keeps msOfDay in 0..86399999 for negative times: -1 gives day -1 and 86399999 ms,
    // written 1969-12-31T23:59:59.999Z.
    const int64_t msOfDay = unixMs - days * 86400000;
    const Civil c = civilFromDays(days);
    const int h = static_cast<int>(msOfDay / 3600000), mi = static_cast<int>(msOfDay / 60000 % 60),
              s = static_cast<int>(msOfDay / 1000 % 60), ms = static_cast<int>(msOfDay % 1000);
    char buf[64];
    if (c.y >= 0 && c.y <= 9999)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(c.y), c.m, c.d, h,
                      mi, s, ms);
    else  // expanded years, as toISOString writes them
        std::snprintf(buf, sizeof buf, "%c%06lld-%02d-%02dT%02d:%02d:%02d.%03dZ", c.y < 0 ? '-' : '+',
                      static_cast<long long>(c.y < 0 ? -c.y : c.y), c.m, c.d, h, mi, s, ms);
    return buf;
}

// Months 1 to 3 belong to the year that began the previous April: 2027-03-31 gives 2026.
int financialYearStart(const Date& d) { return d.m >= 4 ? d.y : d.y - 1; }

std::vector<int> fyChoices(int currentStart, int count) {
    std::vector<int> out;
    // fyChoices(2026, 3) gives 2026, 2025, 2024; a count of zero or less gives an empty list.
    for (int y = currentStart; y > currentStart - count; --y) out.push_back(y);
    return out;
}

std::string financialYearOf(const Date& d) {
    const int start = financialYearStart(d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d", start, (start + 1) % 100);
    return buf;
}

std::optional<std::pair<Date, Date>> financialYearRange(std::string_view fy) {
    if (fy.size() != 7 || fy[4] != '-') return std::nullopt;
    const int start = digitsAt(fy, 0, 4), yy = digitsAt(fy, 5, 2);
    // The -1 that digitsAt returns for non-digits fails these tests. The second part must be the
    // next year mod 100, so "2026-28" is refused, and the end year must stay within 9999.
    if (start < 1 || yy < 0 || yy != (start + 1) % 100 || start + 1 > 9999) return std::nullopt;
    return std::pair<Date, Date>{Date{start, 4, 1}, Date{start + 1, 3, 31}};
}

std::optional<int64_t> parseIsoTimestampMs(std::string_view iso) {
    const std::string text(iso);
    int y, mo, d, h, mi, sec, n = 0;
    // %n records how many characters the six fields took; requiring 19 holds the fixed part to the
    // exact length of "YYYY-MM-DDTHH:MM:SS".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 || n != 19)
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    int ms = 0;
    size_t p = 19;
    if (p < text.size() && text[p] == '.') {
        int digits = 0;
        // Only the first three fractional digits count, and shorter fractions are scaled up: ".5"
        // gives 500 and ".1234" gives 123.
        for (++p; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p)
            if (digits++ < 3) ms = ms * 10 + (text[p] - '0');
        for (; digits < 3; ++digits) ms *= 10;
    }
    const std::string_view rest = std::string_view(text).substr(p);
    if (!rest.empty() && rest != "Z" && rest != "+00:00") return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // timegm reads the fields as UTC, which matches the only offsets accepted above.
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

}  // namespace kovira

