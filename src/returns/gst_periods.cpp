/*
 * Builds month periods and financial-year quarter periods from their keys, lists the recent ones
 * for a filing frequency, and dates documents to test whether they fall in a period. periodOf
 * parses a key and hands it to monthPeriod or quarterPeriod, which derive the label and the
 * inclusive ISO start and end. inPeriod compares a document's date, found by docDate and read by
 * parseDocDate, against those bounds. portalPeriod reuses periodOf and takes the month and year of
 * the period's end.
 */
#include "returns/gst_periods.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"

namespace kovira::returns {

namespace {

constexpr const char* kMon[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kMonCap[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Gregorian leap rule: 2024 and 2000 give February 29 days, 1900 gives 28; m must be 1 to 12,
// since it indexes the table.
int daysIn(int y, int m) {
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : d[m - 1];
}

std::optional<int> digits(std::string_view s) {
    // At most nine digits are accepted, so the value always fits an int; a sign, a space or any
    // other character refuses the text.
    if (s.empty() || s.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Calendar month one step back.
void monthBack(int& y, int& m, int steps) {
    // Months are counted on one line from year zero, so crossing into an earlier year needs no
    // special case: February 2026 three steps back is index 24310, which is year 2025, month 11.
    int idx = y * 12 + (m - 1) - steps;
    y = idx / 12;
    m = idx % 12 + 1;
}

}  // namespace

Period monthPeriod(int year, int month) {
    Period p;
    // month must be 1 to 12, as it indexes the name tables.
    p.key = std::string(kMon[month - 1]) + "-" + std::to_string(year);
    p.label = std::string(kMonCap[month - 1]) + " " + std::to_string(year);
    p.start = isoDate(Date{year, month, 1});
    p.end = isoDate(Date{year, month, daysIn(year, month)});
    return p;
}

Period quarterPeriod(int fyStart, int quarter) {
    // Quarters 1 to 3 start in April, July and October of fyStart, and quarter 4 is January to
    // March of the next year: quarterPeriod(2025, 4) runs from 2026-01-01 to 2026-03-31 with the
    // label "Q4 (Jan–Mar) 2025-26".
    const int firstMonth = quarter == 4 ? 1 : 4 + (quarter - 1) * 3;
    const int year = quarter == 4 ? fyStart + 1 : fyStart;
    const int lastMonth = firstMonth + 2;
    Period p;
    p.key = "q" + std::to_string(quarter) + "-" + std::to_string(fyStart);
    char fy[16];
    // The second year is printed as its last two digits, so fyStart 2099 gives "2099-00".
    std::snprintf(fy, sizeof fy, "%d-%02d", fyStart, (fyStart + 1) % 100);
    p.label = "Q" + std::to_string(quarter) + " (" + kMonCap[firstMonth - 1] + "\u2013" + kMonCap[lastMonth - 1] +
              ") " + fy;
    p.start = isoDate(Date{year, firstMonth, 1});
    p.end = isoDate(Date{year, lastMonth, daysIn(year, lastMonth)});
    return p;
}

std::optional<Period> periodOf(std::string_view rawKey) {
    const std::string key = toLower(trim(std::string(rawKey)));
    const auto dash = key.find('-');
    if (dash == std::string::npos) return std::nullopt;
    const auto year = digits(std::string_view(key).substr(dash + 1));
    // The key is split at its first dash only, and the year must be exactly four digits, so
    // "apr-26" is refused.
    if (!year || key.size() - dash - 1 != 4) return std::nullopt;
    const std::string head = key.substr(0, dash);
    if (head.size() == 2 && head[0] == 'q' && head[1] >= '1' && head[1] <= '4') return quarterPeriod(*year, head[1] - '0');
    for (int m = 1; m <= 12; ++m)
        if (head == kMon[m - 1]) return monthPeriod(*year, m);
    return std::nullopt;
}

std::vector<Period> recentMonths(const Date& today, int n) {
    std::vector<Period> out;
    for (int i = 0; i < n; ++i) {
        int y = today.y, m = today.m;
        monthBack(y, m, i);
        out.push_back(monthPeriod(y, m));
    }
    return out;
}

std::vector<Period> recentQuarters(const Date& today, int n) {
    std::vector<Period> out;
    for (int i = 0; i < n + 2 && static_cast<int>(out.size()) < n; ++i) {
        int y = today.y, m = today.m;
        monthBack(y, m, i * 3);
        // The financial year starts in April: June 2026 is quarter (6-4)/3+1 = 1 of 2026, while
        // February 2026 is quarter 4 of 2025.
        const int fy = m >= 4 ? y : y - 1;
        const int q = m >= 4 ? (m - 4) / 3 + 1 : 4;
        Period p = quarterPeriod(fy, q);
        bool seen = false;
        // A quarter already listed is not added again.
        for (const auto& o : out) seen = seen || o.key == p.key;
        if (!seen) out.push_back(std::move(p));
    }
    return out;
}

std::vector<Period> periodsFor(const std::string& filingFreq, const Date& today) {
    // Any frequency other than "quarterly", including an empty one, lists months.
    return toLower(trim(filingFreq)) == "quarterly" ? recentQuarters(today) : recentMonths(today);
}

std::optional<Date> parseDocDate(const json& value) {
    if (value.is_number()) {
        const double serial = value.get<double>();
        // A day number is counted from 1899-12-30 with any fraction dropped; numbers outside the
        // range are refused rather than read as dates.
        if (serial < 20000 || serial > 80000) return std::nullopt;
        return addDays(Date{1899, 12, 30}, static_cast<int>(serial));
    }
    if (!value.is_string()) return std::nullopt;
    std::string s = trim(value.get<std::string>());
    // A timestamp such as "2026-03-05T10:00" keeps only its date part.
    if (s.size() > 10 && (s[10] == 'T' || s[10] == ' ')) s = s.substr(0, 10);
    // A text made only of digits is read as a day number, never as a date without separators.
    if (auto serial = digits(s)) {
        if (*serial >= 20000 && *serial <= 80000) return addDays(Date{1899, 12, 30}, *serial);
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == '-' || c == '/' || c == '.') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    if (parts.size() != 3) return std::nullopt;
    auto a = digits(parts[0]), b = digits(parts[1]), c = digits(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    Date d;
    // The four-digit part picks the order: "2026-03-05" is year first, while "05/03/2026" and
    // "05.03.26" are day first, the last giving 2026; any other shape is refused.
    if (parts[0].size() == 4) d = Date{*a, *b, *c};
    else if (parts[2].size() == 4) d = Date{*c, *b, *a};
    else if (parts[2].size() == 2) d = Date{2000 + *c, *b, *a};
    else return std::nullopt;
    if (!isValidDate(d.y, d.m, d.d)) return std::nullopt;
    return d;
}

std::optional<Date> docDate(const json& doc) {
    if (!doc.is_object()) return std::nullopt;
    // A saved note also keeps its invoice's date as invDate: its own date comes first.
    for (const char* k : {"cnDate", "dnDate", "noteDate", "invDate", "billDate", "date"}) {
        auto it = doc.find(k);
        if (it == doc.end() || it->is_null() || (it->is_string() && trim(it->get<std::string>()).empty())) continue;
        // The first non-blank key decides: if it cannot be read, the document has no date, even
        // when a later key holds a readable one.
        return parseDocDate(*it);
    }
    return std::nullopt;
}

bool inPeriod(const json& doc, const Period& p) {
    const auto d = docDate(doc);
    if (!d) return false;
    const std::string iso = isoDate(*d);
    // Texts of the form YYYY-MM-DD order as their dates do, and both ends of the period are
    // included.
    return iso >= p.start && iso <= p.end;
}

std::optional<std::string> portalPeriod(std::string_view key) {
    const auto p = periodOf(key);
    if (!p) return std::nullopt;
    // The period's end decides the text: "q4-2025" ends on 2026-03-31 and gives "032026".
    return p->end.substr(5, 2) + p->end.substr(0, 4);
}

json periodJson(const Period& p) {
    return json{{"key", p.key}, {"label", p.label}, {"start", p.start}, {"end", p.end}};
}

}  // namespace kovira::returns
