#pragma once
// Posting and removal of journal entries: the only ways the books change.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "books/journal.hpp"
#include "common/json.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::books {

using platform::RequestContext;

struct PostResult {
    bool ok = false;          // false: refused; the reason was toasted and is in `message`
    bool duplicate = false;   // an identical entry already existed; `id` is that entry's id
    std::string id;
    std::string message;
};

// Posts one entry (the JSON shape of a posting request, input-only fields included). Stored in this
// request's transaction, so it counts as saved only when the request commits.
PostResult accPost(RequestContext& ctx, const json& entry);

// The book of the identity and business in force, this request's own writes included.
JournalView accJournals(const RequestContext& ctx);

// Removes the matching entries (audit event "DELETE" with `why` for each). Returns the number removed,
// 0 when nothing matched, -1 when the removal was refused and nothing changed.
int accRemoveJournals(RequestContext& ctx, const std::function<bool(const JournalEntry&)>& pred,
                      std::string_view why = "removed");

// Financial years: "2026-27" runs 2026-04-01 .. 2027-03-31.
struct FyRange {
    std::string from;  // "YYYY-MM-DD"
    std::string to;
};
FyRange accGetFYRange(std::string_view fy);
bool accJournalInFY(const JournalEntry& e, const FyRange& r);

}  // namespace kovira::books
