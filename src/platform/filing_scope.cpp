/*
 * Works out which GSTR-1 filings close periods for the books of the current request.
 * filedPeriodsInForce reads the firm's compliance filings record and either hands all of it to
 * gst::filedGstr1 or narrows it to one client id found by complianceClientId. That helper matches
 * the firm client list first by the agent's owner id and then by e-mail. Every stored record is
 * read through readJson, so a missing or unparseable record reads as null and yields no periods.
 */
#include "platform/filing_scope.hpp"

#include <optional>
#include <string>

#include "common/text.hpp"
#include "platform/modules.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

// Gives null json when the key is absent or its text fails to parse; the parse error is swallowed,
// so callers only test the type.
json readJson(const RequestContext& ctx, std::string_view key) {
    try {
        if (auto text = ctx.txn.get(key)) return parseJson(*text);
    } catch (const std::exception&) {
    }
    return json();
}

std::string field(const json& o, const char* name) {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

// The client master's id for a staff or agent session; nullopt when nothing matches.
std::optional<std::string> complianceClientId(const RequestContext& ctx) {
    const Scope& scope = ctx.ws.scope();
    const std::string owner = scope.agentClientOwnerId.value_or("");
    std::vector<std::string> emails;
    // For an agent session the governing record's e-mail goes in before the session user's own, so
    // the order of emails sets which match wins.
    if (scope.agentClientOwnerId)
        if (auto rec = governingRecord(scope, usersMap(ctx))) emails.push_back(toLower(field(*rec, "email")));
    if (scope.user) emails.push_back(toLower(trim(scope.user->email)));
    const json clients = readJson(ctx, keys::kFirmClientList);
    // A client list stored as an object is walked by its values, so it is searched the same way as
    // an array.
    if (!clients.is_array() && !clients.is_object()) return std::nullopt;
    for (const auto& c : clients) {
        if (!c.is_object()) continue;
        const std::string id = field(c, "id");
        if (id.empty()) continue;
        // An owner-id match on any client beats every e-mail match, which is why the e-mail pass
        // runs only after this loop ends.
        if (!owner.empty() && field(c, "ownerUid") == owner) return id;
    }
    for (const auto& want : emails) {
        if (want.empty()) continue;
        for (const auto& c : clients)
            if (c.is_object() && !field(c, "id").empty() && toLower(field(c, "email")) == want) return field(c, "id");
    }
    return std::nullopt;
}

}  // namespace

std::vector<gst::FiledPeriod> filedPeriodsInForce(const RequestContext& ctx) {
    const json filings = readJson(ctx, keys::kFirmComplianceFilings);
    if (!filings.is_object() && !filings.is_array()) return {};
    const Scope& scope = ctx.ws.scope();
    // Nobody signed in, or a role that owns the books outside an agent session, sees every filing:
    // nullopt means no client filter.
    const bool ownBooks = !scope.user || (!scope.agentClientOwnerId && ownsBooks(scope.user->role));
    if (ownBooks) return gst::filedGstr1(filings, std::nullopt);
    auto clientId = complianceClientId(ctx);
    if (!clientId) return {};
    return gst::filedGstr1(filings, clientId);
}

}  // namespace kovira::platform
