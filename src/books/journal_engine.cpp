// Placeholder until the journal engine lands.
#include "books/journal_engine.hpp"

#include "platform/workspace.hpp"

namespace kovira::books {

PostResult accPost(RequestContext&, const json&) { return {false, false, "", "not available"}; }
JournalView accJournals(const RequestContext&) { return std::make_shared<JournalSnapshot>(); }
int accRemoveJournals(RequestContext&, const std::function<bool(const JournalEntry&)>&, std::string_view) {
    return -1;
}
FyRange accGetFYRange(std::string_view) { return {}; }
bool accJournalInFY(const JournalEntry&, const FyRange&) { return false; }

}  // namespace kovira::books
