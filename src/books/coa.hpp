#pragma once
// The chart of accounts: the standard catalogue, the classifier, the per-business ledger map and the
// posting map that turns each automatic posting role into a ledger.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::books {

using platform::RequestContext;

struct CoaInfo {
    std::string type;   // "BS" or "PL"
    std::string side;   // "Assets", "Liabilities", "Capital", "Income", "Expense"
    std::string group;
    bool unclassified = false;
};

// Pure: reads only the catalogue.
CoaInfo accGetCOAInfo(std::string_view ledgerName, std::string_view defaultGroup);
std::optional<std::string> accGuessGroup(std::string_view name);
std::string accNormaliseGroup(std::string_view group);
bool accIsPartyGroup(std::string_view group);

// The ledger map of the business in force: {} when absent or unreadable.
json accGetLedgerMap(const RequestContext& ctx);
bool accSaveLedgerMap(RequestContext& ctx, const json& map);
// Creates the ledger when absent; never re-classifies an existing one unless `authoritative`.
// Returns the map entry.
json accEnsureLedger(RequestContext& ctx, std::string_view name, std::string_view group, bool authoritative = false);

struct ResolveContext {
    std::string item;     // stock item name, for item ledgers
    std::string section;  // TDS section
};
struct ResolvedLedger {
    std::string ledger;
    std::string group;
};
// The one resolver of every automatic posting.
ResolvedLedger coaResolve(const RequestContext& ctx, std::string_view role, const ResolveContext& rc = {});
// Appends {ledger, group, dr, cr} to `lines` (a JSON array), or nothing when dr + cr is not positive.
void coaLine(const RequestContext& ctx, json& lines, std::string_view role, double dr, double cr,
             const ResolveContext& rc = {});

}  // namespace kovira::books
