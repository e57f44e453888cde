/*
 * Works out the date ranges that filed GSTR-1 returns close and whether a given day falls in one.
 * filedGstr1 turns filing records into ranges, through filingPeriodRange when a record has no
 * explicit dates, and covers checks a document's day and GSTIN against that list.
 */
#include "gst/filed_periods.hpp"

#include "common/dates.hpp"
#include "common/text.hpp"

namespace kovira::gst {

namespace {

// A missing or non-string field reads as empty; values are trimmed, so stray blanks do not affect
// comparisons.
std::string text(const json& o, const char* field) {
    auto it = o.find(field);
    return it != o.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

// Tries 31 down to 28 and keeps the first date that isValidDate accepts: 30 for April, 29 for a
// leap-year February.
int lastDay(int y, int m) {
    for (int d = 31; d >= 28; --d)
        if (isValidDate(y, m, d)) return d;
    return 28;
}

// Exactly four ASCII digits, otherwise nullopt.
std::optional<int> yearOf(std::string_view s) {
    if (s.size() != 4) return std::nullopt;
    int y = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        y = y * 10 + (c - '0');
    }
    return y;
}

// Runs from the first day of month m to the last day of the month count-1 later, and wraps into
// the next year past December: y=2025, m=11, count=3 gives 2025-11-01 to 2026-01-31.
std::pair<std::string, std::string> months(int y, int m, int count) {
    int ey = y, em = m + count - 1;
    if (em > 12) {
        em -= 12;
        ++ey;
    }
    return {isoDate(Date{y, m, 1}), isoDate(Date{ey, em, lastDay(ey, em)})};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> filingPeriodRange(std::string_view keyIn) {
    static const char* names[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string key = toLower(trim(keyIn));
    const std::string_view k = key;
    if (k.size() == 7 && k[4] == '-') {  // "2026-04"
        auto y = yearOf(k.substr(0, 4));
        // m stays 0 when either month character is not a digit, and the range check below then
        // rejects it.
        const int m = (k[5] >= '0' && k[5] <= '9' && k[6] >= '0' && k[6] <= '9') ? (k[5] - '0') * 10 + (k[6] - '0') : 0;
        if (!y || m < 1 || m > 12) return std::nullopt;
        return months(*y, m, 1);
    }
    if (k.size() == 8 && k[3] == '-') {  // "apr-2026"
        auto y = yearOf(k.substr(4));
        if (!y) return std::nullopt;
        for (int m = 0; m < 12; ++m)
            if (k.substr(0, 3) == names[m]) return months(*y, m + 1, 1);
        return std::nullopt;
    }
    if (k.size() == 7 && k[0] == 'q' && k[2] == '-' && k[1] >= '1' && k[1] <= '4') {  // "q4-2025": Jan–Mar 2026
        auto fy = yearOf(k.substr(3));
        if (!fy) return std::nullopt;
        const int q = k[1] - '0';
        // Quarters count from April: q1-2025 is April to June 2025, q3-2025 is October to December
        // 2025, and q4-2025 moves to January to March 2026.
        return q == 4 ? months(*fy + 1, 1, 3) : months(*fy, 4 + 3 * (q - 1), 3);
    }
    return std::nullopt;
}

bool isGstr1(std::string_view returnType) {
    std::string t;
    for (char c : toUpper(returnType))
        if (c != '-' && c != ' ') t += c;
    return t == "GSTR1";
}

std::vector<FiledPeriod> filedGstr1(const json& filings, const std::optional<std::string>& clientId) {
    std::vector<FiledPeriod> out;
    if (!filings.is_object() && !filings.is_array()) return out;
    for (const auto& f : filings) {
        if (!f.is_object()) continue;
        if (text(f, "status") != "filed" || text(f, "arn").empty() || !isGstr1(text(f, "returnType"))) continue;
        if (clientId && text(f, "clientId") != *clientId) continue;
        std::optional<std::pair<std::string, std::string>> range;
        const std::string start = text(f, "start"), end = text(f, "end");
        // Explicit start and end dates take precedence and are used as written once both parse;
        // otherwise the period key decides, and a record with neither is dropped below.
        if (parseIsoDate(start) && parseIsoDate(end)) range = std::make_pair(start, end);
        else range = filingPeriodRange(text(f, "period"));
        if (range) out.push_back(FiledPeriod{toUpper(text(f, "gstin")), range->first, range->second});
    }
    return out;
}

bool covers(const std::vector<FiledPeriod>& periods, std::string_view gstinIn, std::string_view isoDay) {
    // Only the first ten characters count, so a timestamp such as "2026-04-15T10:00" counts as its
    // day.
    if (isoDay.size() < 10 || !parseIsoDate(isoDay.substr(0, 10))) return false;
    const std::string day(isoDay.substr(0, 10));
    const std::string gstin = toUpper(trim(gstinIn));
    for (const auto& p : periods) {
        if (!p.gstin.empty() && !gstin.empty() && p.gstin != gstin) continue;
        // ISO dates of equal length sort like their text, so plain string comparison gives the
        // inclusive check.
        if (day >= p.from && day <= p.to) return true;
    }
    return false;
}

}  // namespace kovira::gst
