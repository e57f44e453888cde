#pragma once
// What the chart of accounts' files share: how a ledger-map entry reads, and a walk over the book.
#include <string>

#include "books/coa.hpp"
#include "common/json.hpp"

namespace kovira::books::coa_detail {

inline std::string entryGroup(const json& entry) {
    return entry.is_object() ? strField(entry, "group") : std::string();
}

inline bool entryUnclassified(const json& entry) { return trueField(entry, "unclassified"); }

inline json objectOr(const json& v) { return v.is_object() ? v : json::object(); }

template <typename F>
void eachEntry(const JournalSnapshot& book, F&& f) {
    for (const auto& p : book.entries)
        if (p) f(*p);
}

}  // namespace kovira::books::coa_detail
