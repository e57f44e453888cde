// Journal entries: manual posting, the books' audit log and the maintenance of the Accounts page (the sweeps
// over sales documents are the sales module's: sales/posting_api.cpp).
//
// Every action is POST /api/<route> with a JSON body. The identity, and so the book, comes from the
// session's workspace, never from the body. Every action needs the Accounting module; actions that write
// are refused in audit mode and for a frozen account; month locks are applied by the posting itself.
//
//   acc/post              {entry}                -> {id, duplicate}; a refusal is an error whose message is
//                                                   the toast (module 403, audit/frozen 403, locked month
//                                                   409 month_locked, filed period 409 filed_period,
//                                                   anything else 400)
//   acc/audit-log         {}                     -> {events}  (oldest first, at most 500)
//   acc/audit-log-clear   {typed?}               -> without `typed` the prompt {done:false, count, expected,
//                                                   prompt}; with the word "CLEAR" the log is kept once as a
//                                                   recovery snapshot, then emptied {done, cleared}
//   acc/audit-log-restore {confirmed?}           -> the snapshot back {done, restored}
//   acc/dedupe            {}                     -> {removed}; refused (locked month, filed period) 409
//   acc/clean-orphans     {confirmed?}           -> {state, found, protected, removed, title?, text?}
//                         without `confirmed` it only asks ("confirm") or reports a clean book ("clean")
//   acc/fy                {fy?}                  -> {fy, from, to, choices}
#include "books/coa.hpp"
#include "books/fy.hpp"
#include "books/journal_api.hpp"
#include "books/journal_engine.hpp"
#include "common/guarded_clear.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/modules.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::books;

const char* const kNotEnabled = "📒 Accounting is not enabled for your account. Nothing was posted.";


// The HTTP answer of a refused post.
std::pair<int, const char*> postRefusalStatus(std::optional<Refusal> kind) {
    if (!kind) return {400, "not_posted"};
    switch (*kind) {
        case Refusal::NotEnabled: return {403, "module_not_granted"};
        case Refusal::ReadOnly: return {403, "read_only"};
        case Refusal::MonthLocked: return {409, "month_locked"};
        case Refusal::FiledPeriod: return {409, "filed_period"};
        default: return {400, "not_posted"};
    }
}

}  // namespace

void requireAccounting(RequestContext& ctx) {
    if (!meCanAccounting(ctx)) {
        ctx.effects.toast(kNotEnabled, 4000, "warn");
        throw ApiError(403, "module_not_granted", kNotEnabled);
    }
}

// A hand-made entry names its groups itself: a group that is neither a standard one nor in use in this
// business's ledger map is a typing slip, and posting it would park the amount under an invented group.
void refuseUnknownGroups(RequestContext& ctx, const json& entry) {
    if (!entry.is_object() || !entry.contains("lines") || !entry["lines"].is_array()) return;
    std::optional<json> map;
    for (const json& line : entry["lines"]) {
        if (!line.is_object() || !line.contains("group") || !line["group"].is_string()) continue;
        const std::string group = accNormaliseGroup(trim(line["group"].get<std::string>()));
        if (group.empty() || coaCatalogue(group)) continue;
        if (!map) map = accGetLedgerMap(ctx);
        bool inUse = false;
        for (const auto& [name, e] : map->items())
            if (e.is_object() && e.contains("group") && e["group"] == group) inUse = true;
        if (inUse) continue;
        const std::string text = "❌ Unknown ledger group \"" + group +
                                 "\" — pick a group from the Chart of Accounts. Nothing was posted.";
        ctx.effects.toast(text, 5000, "error");
        throw ApiError(400, "unknown_group", text);
    }
}

namespace {

json onAccPost(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const json entry = body.is_object() && body.contains("entry") ? body["entry"] : body;
    refuseUnknownGroups(ctx, entry);
    PostResult res = accPost(ctx, entry);
    if (!res.ok) {
        const auto [status, code] = postRefusalStatus(res.refusal);
        throw ApiError(status, code, res.message);
    }
    return json{{"id", res.id}, {"duplicate", res.duplicate}};
}

json onAccAuditLog(RequestContext& ctx, const json&) {
    requireAccounting(ctx);
    return json{{"events", accGetAuditLog(ctx)}};
}

// The guarded clear: the typed word, then a snapshot that the restore below brings back.
json onAccAuditLogClear(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const json log = accGetAuditLog(ctx);
    if (log.empty()) {
        ctx.effects.toast(kNothingToClear, 3000, "warn");
        throw ApiError(409, "nothing_to_clear", kNothingToClear);
    }
    if (!body.is_object() || !body.contains("typed") || body["typed"].is_null())
        return json{{"done", false},
                    {"count", log.size()},
                    {"expected", kAuditClearWord},
                    {"prompt", clearPrompt(log.size(), kAuditLabel, kAuditClearWord)}};
    if (!body["typed"].is_string() || !clearConfirmationMatches(body["typed"].get<std::string>(), kAuditClearWord)) {
        ctx.effects.toast(kClearMismatch, 4000, "warn");
        throw ApiError(409, "confirmation_mismatch", kClearMismatch);
    }
    if (!ctx.set(recoveryKey(kAuditRecoveryId),
                 recoverySnapshot(log, kAuditLabel, ctx.ws.clock().nowMs())) ||
        !accClearAuditLog(ctx)) {
        ctx.effects.toast("Clear failed: storage error", 5000, "error");
        throw ApiError(507, "clear_failed", "Clear failed: storage error");
    }
    const std::string text = clearedMessage(log.size(), kAuditLabel);
    ctx.effects.toast(text, 7000, "success");
    return json{{"done", true}, {"cleared", log.size()}, {"message", text}};
}

json onAccAuditLogRestore(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const std::string key = recoveryKey(kAuditRecoveryId);
    const json snap = ctx.get(key);
    const RestorePlan plan =
        readRecovery(snap.is_null() ? std::nullopt : std::optional<json>(snap));
    if (!plan.ok) {
        ctx.effects.toast(plan.error, 4000, "warn");
        throw ApiError(plan.error == kNoRecovery ? 404 : 409, "no_recovery", plan.error);
    }
    if (!(body.is_object() && body.value("confirmed", json(false)) == json(true))) {
        const std::string q = "Restore \"" + plan.label + "\"?\n\nThis brings back the records you cleared.";
        ctx.effects.add(json{{"kind", "confirm"}, {"text", q},
                             {"repeat", {{"module", "acc"}, {"action", "audit-log-restore"}, {"body", {{"confirmed", true}}}}}});
        return json{{"done", false}, {"needsConfirm", true}, {"question", q}};
    }
    // Events logged since the clear stay, after the restored ones.
    json merged = plan.data;
    for (const auto& ev : accGetAuditLog(ctx)) merged.push_back(ev);
    if (!accRestoreAuditLog(ctx, merged) || !ctx.remove(key)) {
        ctx.effects.toast("❌ Failed to save — storage error. Try clearing old data.", 5000, "error");
        throw ApiError(507, "storage_write_failed", "❌ Failed to save — storage error. Try clearing old data.");
    }
    ctx.effects.toast(kRestored, 4000, "success");
    return json{{"done", true}, {"restored", plan.data.size()}, {"message", kRestored}};
}

json onAccDedupe(RequestContext& ctx, const json&) {
    requireAccounting(ctx);
    std::string refusal;
    Refusal kind = Refusal::StorageFailed;
    const int removed = accDeduplicateJournals(ctx, &refusal, &kind);
    if (removed < 0) {
        const bool locked = kind == Refusal::MonthLocked || kind == Refusal::FiledPeriod;
        throw ApiError(409, locked ? "locked" : "refused", refusal);
    }
    return json{{"removed", removed}};
}

json onAccCleanOrphans(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const bool confirmed = body.is_object() && body.value("confirmed", json(false)) == json(true);
    return accCleanOrphanedJournals(ctx, confirmed);
}

json onAccFy(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const std::string picked = body.is_object() ? strField(body, "fy") : "";
    const std::string fy = accGetCurrentFY(ctx, picked);
    const FyRange range = accGetFYRange(fy);
    json choices = json::array();
    for (const auto& c : accFYChoices(accToday(ctx))) choices.push_back(c);
    return json{{"fy", fy}, {"from", range.from}, {"to", range.to}, {"choices", choices}};
}

}  // namespace

void registerJournalApi(ApiRouter& r) {
    r.post("acc/post", Access::WriteBooks, onAccPost);
    r.post("acc/audit-log", Access::Read, onAccAuditLog);
    r.post("acc/audit-log-clear", Access::WriteBooks, onAccAuditLogClear);
    r.post("acc/audit-log-restore", Access::WriteBooks, onAccAuditLogRestore);
    r.post("acc/dedupe", Access::WriteBooks, onAccDedupe);
    r.post("acc/clean-orphans", Access::WriteBooks, onAccCleanOrphans);
    r.post("acc/fy", Access::Read, onAccFy);
}

}  // namespace kovira::platform
