#pragma once
// Return periods: months ("apr-2026") and quarters of the financial year ("q4-2025" is January to March 2026),
// which documents fall in one, and the period text the portal reads ("032026").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"

namespace kovira::returns {

struct Period {
    std::string key;    // "apr-2026", "q4-2025"
    std::string label;  // "Apr 2026", "Q4 (Jan–Mar) 2025-26"
    std::string start, end;  // ISO dates, both included
};

Period monthPeriod(int year, int month);
// Quarter 1..4 of the financial year that starts in `fyStart`.
Period quarterPeriod(int fyStart, int quarter);
// The period of a key; nullopt for anything else.
std::optional<Period> periodOf(std::string_view key);
// The current month and the n-1 before it, newest first.
std::vector<Period> recentMonths(const Date& today, int n = 6);
// Quarters stepping back three months at a time from the current month, at most n+2 steps, up to n.
std::vector<Period> recentQuarters(const Date& today, int n = 5);
// By the filing frequency of the profile ("quarterly" gives quarters).
std::vector<Period> periodsFor(const std::string& filingFreq, const Date& today);

// Reads a document date: ISO with "-", "/" or "."; day-month-year with a two- or four-digit year (two digits
// are 20xx); a spreadsheet day number between 20000 and 80000. nullopt when unreadable.
std::optional<Date> parseDocDate(const json& value);
// The document's own date: notes by their note date first, then the fields every document may carry.
std::optional<Date> docDate(const json& doc);
bool inPeriod(const json& doc, const Period& p);

// "MMYYYY" of the period's last month; nullopt for a key that is neither a month nor a quarter.
std::optional<std::string> portalPeriod(std::string_view key);
inline constexpr const char* kInvalidPeriod = "Invalid period format";

json periodJson(const Period& p);

}  // namespace kovira::returns
