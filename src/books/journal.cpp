// Placeholder until the journal engine lands.
#include "books/journal.hpp"

namespace kovira::books {

// Sums debit paise over all lines; an entry with no lines totals zero.
int64_t JournalEntry::totalDrPaise() const {
    int64_t t = 0;
    for (const auto& l : lines) t += l.drPaise;
    return t;
}
// Sums credit paise the same way, for comparison against the debit total.
int64_t JournalEntry::totalCrPaise() const {
    int64_t t = 0;
    for (const auto& l : lines) t += l.crPaise;
    return t;
}
JournalEntry entryFromJson(const json&) { throw JournalInputError("not available"); }
json entryToJson(const JournalEntry&) { return json::object(); }

}  // namespace kovira::books
