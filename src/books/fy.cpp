/*
 * Answers financial-year questions for the books: the year that holds today by the workspace
 * clock, the selected year, the picker's choices, a year's ISO date range, and whether a journal
 * entry falls inside that range.
 */
#include "books/fy.hpp"

#include "platform/workspace.hpp"

namespace kovira::books {

std::string accFYOf(const Date& today) { return financialYearOf(today); }

Date accToday(const RequestContext& ctx) { return localDateFromMs(ctx.ws.clock().nowMs()); }

std::string accGetCurrentFY(const RequestContext& ctx, std::string_view picked) {
    // A picked name that the range parser rejects falls back to today's year.
    if (!picked.empty() && financialYearRange(picked)) return std::string(picked);
    return accFYOf(accToday(ctx));
}

std::vector<std::string> accFYChoices(const Date& today) {
    std::vector<std::string> out;
    for (int y : fyChoices(financialYearStart(today), kBooksYearChoices)) out.push_back(financialYearOf(Date{y, 4, 1}));
    return out;
}

FyRange accGetFYRange(std::string_view fy) {
    auto r = financialYearRange(fy);
    if (!r) return {};
    return {isoDate(r->first), isoDate(r->second)};
}

bool accJournalInFY(const JournalEntry& e, const FyRange& r) {
    // An undated entry counts in every year, while an empty range holds no dated entry.
    if (e.date.empty()) return true;
    if (r.from.empty() || r.to.empty()) return false;
    // ISO dates compare as text; a time part, if any, stays inside its day.
    const std::string_view day = std::string_view(e.date).substr(0, 10);
    return day >= r.from && day <= r.to;
}

}  // namespace kovira::books
