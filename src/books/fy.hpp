#pragma once
// Financial years of the books: 1 April to 31 March in the local calendar, named "2026-27".
#include <string>
#include <string_view>
#include <vector>

#include "books/journal_engine.hpp"
#include "common/dates.hpp"

namespace kovira::books {

// The year that contains `today` (April or later: this year's April; otherwise last year's).
std::string accFYOf(const Date& today);
// The selected year: `picked` when it names a year, else the year that contains today.
std::string accGetCurrentFY(const RequestContext& ctx, std::string_view picked = {});
// The year picker: today's year and the two before it, newest first.
inline constexpr int kBooksYearChoices = 3;
std::vector<std::string> accFYChoices(const Date& today);
// Today in the local calendar of this workspace's clock.
Date accToday(const RequestContext& ctx);

}  // namespace kovira::books
