/*
 * Records the practice's security events in one stored list and serves that list to staff. secLog
 * builds each entry with secLogEntry, upserts it into the list key, calls keepOnRefusal on that
 * key and trims the list to kSecLogKeep entries. Both routes call requireStaff before anything
 * else, then read through storedLog. The CSV export passes every cell through neutraliseFormula.
 */
#include "platform/sec_log.hpp"

#include "common/csv.hpp"
#include "common/dates.hpp"
#include "common/json_fields.hpp"
#include "platform/api_router.hpp"
#include "platform/modules.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

// Staff outside the client roles read the log; a client's books never show the practice's log.
void requireStaff(RequestContext& ctx) {
    // Nobody signed in gets 401 before the role is looked at; agent mode is refused even when the
    // signed-in role is not a client role.
    const auto& user = ctx.ws.user();
    if (!user) throw ApiError(401, "sign_in_required", "Please sign in");
    if (isClientRole(user->role) || ctx.ws.agentMode())
        throw ApiError(403, "role_refused", "⚠️ The security log is for the practice's staff only.");
}

// A read that throws, or a stored value that is not an array, gives an empty list, so neither
// route fails on a damaged log.
json storedLog(const RequestContext& ctx) {
    try {
        json list = ctx.txn.getList(keys::kFirmAuditLog);
        return list.is_array() ? list : json::array();
    } catch (const std::exception&) {
        return json::array();
    }
}

}  // namespace

json secLogEntry(int64_t nowMs, std::string_view user, std::string_view role, std::string_view action,
                 const json& details) {
    // An empty user becomes "anonymous", an empty role "unknown", and null details become {}; "ip"
    // is always the literal "client".
    return json{{"ts", isoTimestamp(nowMs)},
                {"user", user.empty() ? std::string("anonymous") : std::string(user)},
                {"role", role.empty() ? std::string("unknown") : std::string(role)},
                {"action", std::string(action)},
                {"details", details.is_null() ? json::object() : details},
                {"ip", "client"}};
}

std::string secLogCsv(const json& list) {
    std::vector<std::vector<std::string>> rows = {{"Timestamp", "User", "Role", "Action", "Details"}};
    if (list.is_array())
        for (const auto& e : list) {
            // Entries that are not objects are skipped; an entry without details exports "{}".
            if (!e.is_object()) continue;
            const json details = e.contains("details") ? e["details"] : json::object();
            rows.push_back({neutraliseFormula(textOrJson(e, "ts")), neutraliseFormula(textOrJson(e, "user")),
                            neutraliseFormula(textOrJson(e, "role")), neutraliseFormula(textOrJson(e, "action")),
                            neutraliseFormula(jsonText(details))});
        }
    return writeCsv(rows);
}

void secLog(RequestContext& ctx, std::string_view action, const json& details) {
    try {
        const auto& user = ctx.ws.user();
        json entry = secLogEntry(ctx.ws.clock().nowMs(), user ? user->email : "", user ? user->role : "", action,
                                 details);
        // Record by record, newest first, as the invoice save's own entry is kept.
        const std::string key(keys::kFirmAuditLog);
        ctx.txn.listUpsert(key, entry, true);
        ctx.keepOnRefusal(key);
        // Trims from the end: a list of 501 after the upsert loses index 500 onward and keeps 500
        // entries, the newest ones.
        if (ctx.txn.listSize(key) > kSecLogKeep) {
            json list = ctx.txn.getList(key);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(kSecLogKeep), list.end());
            ctx.txn.setList(key, list);
        }
    } catch (const std::exception& e) {
        // Any failure, including the trim, is only recorded, so the caller's action goes on.
        ctx.kovaSwallowed("secLog", e);
    }
}

void registerSecLogApi(ApiRouter& r) {
    r.post("sec/log", Access::Read, [](RequestContext& ctx, const json&) {
        requireStaff(ctx);
        const json all = storedLog(ctx);
        json shown = json::array();
        for (const auto& e : all) {
            // At most kSecLogShown entries are returned, while "total" counts the whole stored
            // list.
            if (shown.size() >= kSecLogShown) break;
            shown.push_back(e);
        }
        return json{{"entries", shown}, {"total", all.size()}};
    });
    auto csv = [](RequestContext& ctx, const json&) {
        requireStaff(ctx);
        // The file is named audit_log_<local date of the workspace clock>.csv.
        const std::string today = isoDate(localDateFromMs(ctx.ws.clock().nowMs()));
        return RawAnswer{"text/csv; charset=utf-8", "audit_log_" + today + ".csv", secLogCsv(storedLog(ctx))};
    };
    // The same handler answers POST and GET.
    r.postRaw("sec/log-csv", Access::Read, csv);
    r.getRaw("sec/log-csv", Access::Read, csv);
}

}  // namespace kovira::platform
