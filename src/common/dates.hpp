#pragma once
// Calendar dates are plain local-calendar values: never converted through UTC.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovira {

struct Date {
    int y = 1970, m = 1, d = 1;
    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

bool isValidDate(int y, int m, int d);
// Strict "YYYY-MM-DD" (exactly that shape, a real calendar day); anything else is nullopt.
std::optional<Date> parseIsoDate(std::string_view s);
// Strict "DD-MM-YYYY".
std::optional<Date> parseDmyDate(std::string_view s);
std::string isoDate(const Date& d);   // "2026-04-01"
std::string dmyDate(const Date& d);   // "01-04-2026"
// "YYYY-MM-DD" -> "DD-MM-YYYY"; empty or unreadable text -> "—".
std::string fmtDate(std::string_view iso);
Date addDays(const Date& d, int days);
int daysBetween(const Date& from, const Date& to);  // to - from
// The local calendar date of a millisecond Unix time (uses the process time zone).
Date localDateFromMs(int64_t unixMs);
// ISO-8601 UTC timestamp with milliseconds, as Date.prototype.toISOString: "2026-12-15T10:46:31.000Z".
std::string isoTimestamp(int64_t unixMs);
// "YYYY-MM-DDTHH:MM:SS[.fff][Z|+00:00]" (UTC) to Unix milliseconds; nullopt when unreadable.
std::optional<int64_t> parseIsoTimestampMs(std::string_view iso);

// Financial year: 1 April to 31 March, named "2026-27".
std::string financialYearOf(const Date& d);
int financialYearStart(const Date& d);  // 2026 for any day from 2026-04-01 to 2027-03-31
// The years a picker offers: the one that starts in `currentStart` and the `count - 1` before it, newest
// first, by the calendar year each starts in. Each picker names its own count.
std::vector<int> fyChoices(int currentStart, int count);
// Range of "YYYY-YY"; nullopt when the text is not a well-formed consecutive pair.
std::optional<std::pair<Date, Date>> financialYearRange(std::string_view fy);

}  // namespace kovira
