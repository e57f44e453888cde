#pragma once
// What the statement sources share: which entries a period holds, and small text helpers.
#include <cstdint>
#include <string>
#include <string_view>

#include "books/statements.hpp"
#include "common/money.hpp"
#include "common/text.hpp"

namespace kovira::books::detail {

inline bool dated(const JournalEntry& e) { return !e.date.empty(); }
// Undated entries belong to every year.
inline bool inYear(const JournalEntry& e, const Period& p) { return !dated(e) || (e.date >= p.from && e.date <= p.to); }
inline bool upToEnd(const JournalEntry& e, const Period& p) { return !dated(e) || e.date <= p.to; }
inline bool beforeYear(const JournalEntry& e, const Period& p) { return dated(e) && e.date < p.from; }
inline bool isClosing(const JournalEntry& e) { return e.source == kClosingSource; }

// The one place the statements read a line's amounts: their sums and balances are held as whole paise.
inline int64_t drOf(const JournalLine& l) { return l.dr.v; }
inline int64_t crOf(const JournalLine& l) { return l.cr.v; }

inline int64_t absv(int64_t x) { return x < 0 ? -x : x; }

inline std::string rupees(int64_t paise) { return formatIndian(static_cast<double>(paise) / 100.0); }

inline bool icontains(std::string_view hay, std::string_view needle) {
    return toLower(hay).find(toLower(needle)) != std::string::npos;
}

}  // namespace kovira::books::detail
