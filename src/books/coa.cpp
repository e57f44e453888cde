// Placeholder until the chart of accounts lands.
#include "books/coa.hpp"

#include "platform/workspace.hpp"

namespace kovira::books {

CoaInfo accGetCOAInfo(std::string_view, std::string_view defaultGroup) {
    return {"PL", "Expense", std::string(defaultGroup), true};
}
std::optional<std::string> accGuessGroup(std::string_view) { return std::nullopt; }
std::string accNormaliseGroup(std::string_view group) { return std::string(group); }
bool accIsPartyGroup(std::string_view) { return false; }
json accGetLedgerMap(const RequestContext&) { return json::object(); }
bool accSaveLedgerMap(RequestContext&, const json&) { return false; }
json accEnsureLedger(RequestContext&, std::string_view, std::string_view, bool) { return json::object(); }
ResolvedLedger coaResolve(const RequestContext&, std::string_view, const ResolveContext&) { return {}; }
void coaLine(const RequestContext&, json&, std::string_view, double, double, const ResolveContext&) {}

}  // namespace kovira::books
