// The books' server maintenance for a client login: deleting one voucher, the deleted vouchers of the
// server's audit trail and their restore, the entries still waiting for the server, and the support
// commands that compare this copy of the books with the server's (source check, repair, push).
#include <map>
#include <memory>
#include <set>

#include "books/journal_engine.hpp"
#include "ledger/journal.hpp"
#include "platform/journal_store.hpp"
#include "books/journal_tools.hpp"
#include "cloud/cloud_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/cloud_sync_internal.hpp"
#include "platform/modules.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

namespace tools = books::tools;
using books::JournalEntry;

// The number of audit rows that the deleted-vouchers list fetches.
constexpr int kDeletedRows = 100;
// The number of entries of each side that the repair plan spells out; the comparison still counts
// all of them.
constexpr size_t kPlanListed = 10;
// The number of entries named in the push question before "… and N more".
constexpr size_t kPushListed = 8;

const char* const kNotOnServer = "These books are kept on this computer only: there is no server copy to work with.";

std::string reasonOf(const cloud::CloudReply& r) {
    // Status 0 means no reply came at all; otherwise the server's own message is used, or the bare
    // HTTP status when the message is empty.
    if (r.status == 0) return "the server could not be reached";
    return r.message().empty() ? "HTTP " + std::to_string(r.status) : r.message();
}

// The owner whose main book is in force, or nullopt (nobody with server books, or a sub-business).
std::optional<std::string> serverOwner(const RequestContext& ctx) {
    auto owner = sync::detail::ownerOf(ctx);
    // The owner's server table holds only the main business's book, so any other book key in force
    // gives nullopt and keeps the server tools away from it.
    if (!owner || books::accBookKey(ctx) != sync::detail::journalBook(*owner)) return std::nullopt;
    return owner;
}

std::string requireOwner(const RequestContext& ctx) {
    auto owner = serverOwner(ctx);
    // The routes that need a server copy stop here with a 409 and the text kNotOnServer.
    if (!owner) throw ApiError(409, "not_on_server", kNotOnServer);
    return *owner;
}

void requireWriter(RequestContext& ctx) {
    // The accounting check comes first, so a login without accounting gets that reason rather than
    // the read-only one.
    if (!meCanAccounting(ctx))
        throw ApiError(403, "no_accounting", "📒 Accounting is not enabled for your account. Nothing was posted.");
    if (auto why = writeRefusal(ctx)) throw ApiError(403, "read_only", *why);
}

std::vector<JournalEntry> localEntries(const RequestContext& ctx) {
    std::vector<JournalEntry> out;
    // The entries are copied out of the snapshot, so the comparison can point into vectors that
    // the caller owns and keeps alive.
    for (auto snap = books::accJournals(ctx); const auto& e : snap->entries) out.push_back(*e);
    return out;
}

// Every server entry of the owner's main business, in posting order, each with its sequence. Throws with
// the reason when the server cannot be read.
std::vector<JournalEntry> serverEntries(RequestContext& ctx, const std::string& owner) {
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) throw std::runtime_error("not signed in to the server");
    auto rows = sync::detail::readTable(*link, owner, sync::detail::kJournals, "seq,payload");
    if (!rows) throw std::runtime_error("the server's journal could not be read");
    std::vector<JournalEntry> out;
    for (const auto& r : *rows) {
        json payload = r.value("payload", json());
        // The payload may come back as its JSON text; a parse failure throws, and each caller
        // turns that into a 502 or a {failed} answer.
        if (payload.is_string()) payload = parseJson(payload.get<std::string>());
        JournalEntry e = books::entryFromJson(payload, false);
        // Only an integer seq is copied; planPush relies on the seq to tell the server's own rows
        // from local posts.
        if (r.value("seq", json()).is_number_integer()) e.seq = r["seq"].get<int64_t>();
        out.push_back(std::move(e));
    }
    return out;
}

std::string rupees(int64_t paise) { return "₹" + paiseText(Paise{paise}); }

json entryBrief(const JournalEntry& e) {
    json lines = json::array();
    for (const auto& l : e.lines)
        lines.push_back({{"ledger", l.ledger}, {"dr", paiseText(l.dr)}, {"cr", paiseText(l.cr)}});
    return {{"id", e.id}, {"date", e.date}, {"ref", e.ref}, {"narration", e.narration}, {"lines", lines}};
}

json samples(const std::vector<const JournalEntry*>& list, size_t n) {
    json out = json::array();
    // At most `n` samples, taken in the order of the comparison's lists.
    for (size_t i = 0; i < list.size() && i < n; ++i) out.push_back(tools::sampleText(*list[i]));
    return out;
}

json comparisonJson(const tools::BooksComparison& c) {
    return {{"local", c.localCount},
            {"server", c.serverCount},
            {"localDebits", rupees(c.localDrPaise)},
            {"serverDebits", rupees(c.serverDrPaise)},
            {"debitDifference", rupees(c.drDifferencePaise())},
            {"onlyLocal", c.onlyLocal.size()},
            {"onlyServer", c.onlyServer.size()},
            {"localDuplicateIds", c.localDuplicateIds},
            {"serverDuplicateIds", c.serverDuplicateIds},
            {"localSamples", samples(c.onlyLocal, 3)},
            {"serverSamples", samples(c.onlyServer, 3)},
            {"identical", c.identical()}};
}

// The book's entries whose change waits in the outbox (posted while the server could not be reached).
std::vector<JournalEntry> waitingEntries(const RequestContext& ctx, const std::string& owner) {
    std::set<std::string> ids;
    // Outbox ids have the form "{kJournals}:{entry id}"; only the journal table's ids are kept,
    // with the prefix stripped.
    const std::string prefix = std::string(sync::detail::kJournals) + ":";
    for (const auto& q : ctx.txn.getList(sync::outboxKey(owner))) {
        const std::string id = q.is_object() ? q.value("id", std::string()) : std::string();
        if (id.compare(0, prefix.size(), prefix) == 0) ids.insert(id.substr(prefix.size()));
    }
    std::vector<JournalEntry> out;
    // Nothing waits, so the book is not read at all.
    if (ids.empty()) return out;
    // The result follows the book's order, and an outbox id whose entry is no longer in the book
    // yields nothing.
    for (auto snap = books::accJournals(ctx); const auto& e : snap->entries)
        if (ids.count(e->id)) out.push_back(*e);
    return out;
}

json pushQuestion(const std::string& owner, const tools::PushPlan& plan) {
    const size_t n = plan.push.size();
    std::string text = "Push " + std::to_string(n) + " entries to the server?\n\nClient: " + owner +
                       "\nBusiness: Main business\n";
    for (size_t i = 0; i < n && i < kPushListed; ++i) {
        const auto& e = *plan.push[i];
        text += "\n" + e.date + " · " + e.ref + " · " + tools::firstChars(e.narration, 40);
    }
    // For example, eleven entries list eight of them and end with "… and 3 more".
    if (n > kPushListed) text += "\n… and " + std::to_string(n - kPushListed) + " more";
    text += "\n\nThey will be written to THIS business. If that is not where they belong, cancel.";
    return text;
}

// The plan of a push, or the refusal that stops it; the plan points into the entries held here.
struct PushWork {
    std::string owner;
    std::vector<JournalEntry> local, server;
    tools::PushPlan plan;
};
std::unique_ptr<PushWork> pushPlan(RequestContext& ctx) {
    auto w = std::make_unique<PushWork>();
    auto o = serverOwner(ctx);
    if (!o) {
        w->plan.refusal = "No owner id — refusing to push.";
        return w;
    }
    w->owner = *o;
    // A push needs the mark that this owner's entries were pulled into the store; without it the
    // book here may be incomplete, so a reload is asked for.
    if (!ctx.txn.contains(sync::pulledMarkKey(w->owner))) {
        w->plan.refusal =
            "⚠️ Refused: these entries were not loaded for this client in this session. Reload and try again.";
        return w;
    }
    w->local = localEntries(ctx);
    // This may throw when the server cannot be read; readPushPlan turns that into a 502.
    w->server = serverEntries(ctx, w->owner);
    w->plan = tools::planPush(w->local, w->server);
    return w;
}

// The plan as a route answers it: a backend that cannot be read is a 502 with its reason.
std::unique_ptr<PushWork> readPushPlan(RequestContext& ctx) {
    try {
        return pushPlan(ctx);
    } catch (const std::exception& e) {
        throw ApiError(502, "server_unreadable", e.what());
    }
}

// journal-tools/status {} -> {canPost, onServer}: whether the maintenance section shows, and its commands.
json onJournalToolsStatus(RequestContext& ctx, const json&) {
    // The same conditions as requireWriter, plus a signed-in user, checked without throwing so the
    // section can simply hide.
    const bool canPost = ctx.ws.user() && meCanAccounting(ctx) && !writeRefusal(ctx);
    return json{{"canPost", canPost}, {"onServer", serverOwner(ctx).has_value()}};
}

// journal-tools/delete {id} -> {removed}: one voucher out of the books, the server's row first.
json onJournalToolsDelete(RequestContext& ctx, const json& body) {
    requireWriter(ctx);
    const std::string id = trim(body.value("id", std::string()));
    auto e = books::accFindJournal(ctx, id);
    if (id.empty() || !e) throw ApiError(404, "no_entry", "That voucher is not in the books.");
    // A voucher owned by a live document gets its refusal dialog and an answer of removed 0, not
    // an error.
    if (books::accBlockDocOwned(ctx, *e, "delete")) return json{{"removed", 0}};
    std::string refusal;
    // The removal goes through accRemoveJournals, so locks, filed periods and the audit event all
    // apply; a negative count means it was refused and nothing changed.
    const int n = books::accRemoveJournals(ctx, [&](const JournalEntry& x) { return x.id == id; }, "deleted",
                                           &refusal);
    if (n < 0) throw ApiError(409, "not_removed", refusal);
    // The toast names the voucher by its ref, or by its id when the ref is empty.
    ctx.effects.toast("🗑 Voucher " + (e->ref.empty() ? id : e->ref) + " deleted", 4000, "success");
    return json{{"removed", n}};
}

// journal-tools/deleted {} -> {rows}: the login's deleted vouchers from the server's audit trail, newest
// first, at most a hundred.
json onJournalToolsDeleted(RequestContext& ctx, const json&) {
    const std::string owner = requireOwner(ctx);
    CloudLink link = cloudLinkOrFail(ctx.ws, ctx.ws.auth);
    // Only the DELETE events of journal entries of this owner are fetched, newest id first and
    // capped at kDeletedRows.
    auto got = link.cloud->select(link.token, "audit_trail",
                                  {{"select", "id,created_at,actor_email,ref,doc_date,narration,amount,before_img"},
                                   {"owner_id", "eq." + owner},
                                   {"action", "eq.DELETE"},
                                   {"entity", "eq.journal"},
                                   {"order", "id.desc"},
                                   {"limit", std::to_string(kDeletedRows)}});
    if (!got.ok() || !got.body.is_array())
        throw ApiError(502, "trail_unavailable", "Could not load the deleted vouchers: " + reasonOf(got));
    return json{{"rows", got.body}};
}

// journal-tools/restore {rowId} -> {restored, id}: the voucher of an audit row's before image posted
// again under its own id (a fresh place on the server), through the posting rules.
json onJournalToolsRestore(RequestContext& ctx, const json& body) {
    requireWriter(ctx);
    const std::string owner = requireOwner(ctx);
    const json rowId = body.value("rowId", json());
    // A missing or non-integer rowId is refused before the server is asked.
    if (!rowId.is_number_integer()) throw ApiError(400, "bad_row", "Pick a deleted voucher first.");
    CloudLink link = cloudLinkOrFail(ctx.ws, ctx.ws.auth);
    // The owner filter means a row id that belongs to another owner finds nothing and gets the
    // no-image answer below.
    auto got = link.cloud->select(link.token, "audit_trail",
                                  {{"select", "id,action,entity,ref,before_img"},
                                   {"owner_id", "eq." + owner},
                                   {"id", "eq." + std::to_string(rowId.get<int64_t>())}});
    if (!got.ok() || !got.body.is_array())
        throw ApiError(502, "trail_unavailable", "Could not read the audit row: " + reasonOf(got));
    const json row = got.body.empty() ? json() : got.body[0];
    auto payload = tools::restorablePayload(row);
    // A missing row, a row that is not a DELETE, or one without a usable before image gets a
    // warning and restored false rather than an error.
    if (!payload || row.value("action", "") != "DELETE") {
        ctx.effects.toast("That audit row has no recoverable image.", 5000, "warn");
        return json{{"restored", false}};
    }
    const std::string id = payload->value("id", std::string());
    const std::string ref = payload->value("ref", std::string());
    const std::string name = ref.empty() ? id : ref;
    // A voucher whose id is already in the books is not posted a second time.
    if (!id.empty() && books::accFindJournal(ctx, id)) {
        ctx.effects.toast("Voucher " + name + " is already in the books — it was not restored again.", 5000,
                          "warn");
        return json{{"restored", false}, {"id", id}};
    }
    json entry = *payload;
    // __forceId asks the post to keep the deleted voucher's own id instead of taking a new one.
    if (!id.empty()) entry["__forceId"] = id;
    books::PostResult res = books::accPost(ctx, entry);
    // accPost has already toasted a refusal; a duplicate answers with the id of the entry that
    // already existed.
    if (!res.ok || res.duplicate) return json{{"restored", false}, {"id", res.id}};
    ctx.effects.toast("✅ Restored voucher " + name + " from the audit trail", 5000, "success");
    return json{{"restored", true}, {"id", res.id}};
}

// journal-tools/unsaved {} -> {bar}: the entries waiting for the server; bar null when none.
json onJournalToolsUnsaved(RequestContext& ctx, const json&) {
    auto owner = serverOwner(ctx);
    if (!owner) return json{{"bar", nullptr}};
    return json{{"bar", tools::unsavedBar(waitingEntries(ctx, *owner))}};
}

// journal-tools/retry {} -> {saved, left, bar}: commits each waiting entry again.
// Only sends what the books already hold, like the background push: the gate on new writes does not stop it.
json onJournalToolsRetry(RequestContext& ctx, const json&) {
    auto owner = serverOwner(ctx);
    if (!owner) return json{{"saved", 0}, {"left", 0}, {"bar", nullptr}};
    const auto waiting = waitingEntries(ctx, *owner);
    // Each commit's own result is not checked; the outbox is read again afterwards, and whatever
    // is still waiting counts as not saved.
    for (const auto& e : waiting) books::accCommitToServer(ctx, e.id);
    const auto left = waitingEntries(ctx, *owner);
    const size_t n = waiting.size(), k = left.size();
    if (k == 0)
        ctx.effects.toast("✅ All " + std::to_string(n) + " entries are now saved to the server.", 5000, "success");
    else
        ctx.effects.toast("⚠️ " + std::to_string(k) + " still not saved. Check your connection.", 6000, "warn");
    // saved is how far the waiting count fell, e.g. five waiting and two left give saved 3.
    return json{{"saved", n - k}, {"left", k}, {"bar", tools::unsavedBar(left)}};
}

// journal-tools/source-check {} -> the comparison of this copy with the server's.
json onJournalToolsSourceCheck(RequestContext& ctx, const json&) {
    // Every failure, including a book with no server copy, answers {failed} with a toast instead
    // of an error status.
    try {
        const std::string owner = requireOwner(ctx);
        const auto local = localEntries(ctx);
        const auto server = serverEntries(ctx, owner);
        const auto c = tools::compareBooks(local, server);
        json out = comparisonJson(c);
        if (c.identical()) {
            ctx.effects.toast("✅ Blob and server hold identical books (" + std::to_string(c.localCount) +
                                  " entries)",
                              5000, "success");
        } else {
            // Only a divergence is logged, with the whole comparison, which the toast points to as
            // the console.
            logLine("[journal] source check of " + owner + ": " + jsonText(out));
            ctx.effects.toast("⚠️ Books DIVERGE — see console. Blob " + std::to_string(c.localCount) +
                                  " vs server " + std::to_string(c.serverCount),
                              8000, "warn");
        }
        return out;
    } catch (const ApiError& e) {
        ctx.effects.toast(std::string("Source check failed: ") + e.what(), 6000, "error");
        return json{{"failed", e.what()}};
    } catch (const std::exception& e) {
        ctx.effects.toast(std::string("Source check failed: ") + e.what(), 6000, "error");
        return json{{"failed", e.what()}};
    }
}

// journal-tools/repair-plan {} -> the comparison and what a repair from the server would change.
json onJournalToolsRepairPlan(RequestContext& ctx, const json&) {
    requireWriter(ctx);
    const std::string owner = requireOwner(ctx);
    std::vector<JournalEntry> local, server;
    try {
        local = localEntries(ctx);
        server = serverEntries(ctx, owner);
    } catch (const ApiError&) {
        // An ApiError passes through unchanged; any other failure to read becomes a 502.
        throw;
    } catch (const std::exception& e) {
        throw ApiError(502, "server_unreadable", e.what());
    }
    const auto c = tools::compareBooks(local, server);
    json out = comparisonJson(c);
    json restore = json::array(), remove = json::array();
    // Entries only on the server are the ones a repair brings back, and entries only here are the
    // ones it drops.
    for (size_t i = 0; i < c.onlyServer.size() && i < kPlanListed; ++i) restore.push_back(entryBrief(*c.onlyServer[i]));
    for (size_t i = 0; i < c.onlyLocal.size() && i < kPlanListed; ++i) remove.push_back(entryBrief(*c.onlyLocal[i]));
    out["restore"] = restore;
    out["remove"] = remove;
    return out;
}

// journal-tools/repair-apply {} -> {entries, debits}: this copy of the book becomes the server's, each
// entry keeping its sequence. Nothing goes back to the server.
json onJournalToolsRepairApply(RequestContext& ctx, const json&) {
    requireWriter(ctx);
    const std::string owner = requireOwner(ctx);
    const char* const kKept = "Nothing was written back to the server. Your backup file is on your machine.";
    std::vector<JournalEntry> server;
    try {
        // The server is read before anything local changes, so a failed read leaves the book as it
        // was.
        server = serverEntries(ctx, owner);
    } catch (const std::exception& e) {
        throw ApiError(502, "repair_failed", "Repair failed: " + std::string(e.what()) + "\n" + kKept);
    }
    const std::string book = books::accBookKey(ctx);
    int64_t dr = 0;
    // The local book is replaced as a whole, inside this request's transaction: removed, then the
    // server's entries appended in server order, each keeping its seq.
    books::journal_store::removeBook(ctx.txn, book);
    for (auto& e : server) {
        dr += e.totalDr().v;
        books::journal_store::append(ctx.txn, book, std::move(e));
    }
    // Changes still queued for the old entries would take the server's rows back to them.
    const std::string prefix = std::string(sync::detail::kJournals) + ":";
    for (const auto& q : ctx.txn.getList(sync::outboxKey(owner))) {
        const std::string id = q.is_object() ? q.value("id", std::string()) : std::string();
        // Only the journal table's queued changes are dropped; the owner's other outbox items stay
        // queued.
        if (id.compare(0, prefix.size(), prefix) == 0) ctx.txn.listRemove(sync::outboxKey(owner), id);
    }
    ctx.effects.toast("✓ Repaired. " + std::to_string(server.size()) + " entries · " + rupees(dr) + " of debits",
                      6000, "success");
    return json{{"entries", server.size()}, {"debits", rupees(dr)}};
}

// journal-tools/push-plan {} -> {refusal | done | question, count}.
json onJournalToolsPushPlan(RequestContext& ctx, const json&) {
    requireWriter(ctx);
    std::unique_ptr<PushWork> work = readPushPlan(ctx);
    const tools::PushPlan& plan = work->plan;
    if (!plan.refusal.empty()) {
        ctx.effects.toast(plan.refusal, 7000, "warn");
        return json{{"refusal", plan.refusal}};
    }
    // Nothing to push when no local entry lacks a seq, or when every seq-less entry matched a
    // server copy.
    if (plan.unsynced == 0 || plan.push.empty()) {
        const std::string text = plan.unsynced == 0
                                     ? "✅ Nothing unsynced — every entry is on the server."
                                     : "✅ Nothing to push — the server already holds every one of these.";
        ctx.effects.toast(text, 5000, "success");
        return json{{"done", text}};
    }
    return json{{"question", pushQuestion(work->owner, plan)}, {"count", plan.push.size()}};
}

// journal-tools/push {} -> {done, count}: appends what the server lacks, through the write-through.
json onJournalToolsPush(RequestContext& ctx, const json&) {
    requireWriter(ctx);
    // The plan is built again at push time rather than taken from the plan that was shown, so the
    // refusals are checked once more against the current books.
    std::unique_ptr<PushWork> work = readPushPlan(ctx);
    const tools::PushPlan& plan = work->plan;
    if (!plan.refusal.empty()) throw ApiError(409, "push_refused", plan.refusal);
    size_t done = 0;
    for (const auto* e : plan.push) {
        books::ServerCommit c;
        try {
            // The entry goes straight to the workspace's journal server, not through accPost; a
            // throw counts as a failed commit, and the loop goes on with the rest.
            c = ctx.ws.journalServer().commit(ctx, *e);
        } catch (const std::exception& ex) {
            c = {false, ex.what()};
        }
        if (c.ok) ++done;
    }
    // The toast is a success even when some commits failed; it reports how many of the planned
    // entries got through.
    ctx.effects.toast("✅ Pushed " + std::to_string(done) + " of " + std::to_string(plan.push.size()) +
                          " entries to the main business",
                      6000, "success");
    return json{{"done", done}, {"count", plan.push.size()}};
}

}  // namespace

void registerJournalToolsApi(ApiRouter& r) {
    // Every route is Open; the ones that change the books check requireWriter themselves, except
    // retry, which only sends entries already in the books.
    r.post("journal-tools/status", Access::Open, onJournalToolsStatus);
    r.post("journal-tools/delete", Access::Open, onJournalToolsDelete);
    r.post("journal-tools/deleted", Access::Open, onJournalToolsDeleted);
    r.post("journal-tools/restore", Access::Open, onJournalToolsRestore);
    r.post("journal-tools/unsaved", Access::Open, onJournalToolsUnsaved);
    r.post("journal-tools/retry", Access::Open, onJournalToolsRetry);
    r.post("journal-tools/source-check", Access::Open, onJournalToolsSourceCheck);
    r.post("journal-tools/repair-plan", Access::Open, onJournalToolsRepairPlan);
    r.post("journal-tools/repair-apply", Access::Open, onJournalToolsRepairApply);
    r.post("journal-tools/push-plan", Access::Open, onJournalToolsPushPlan);
    r.post("journal-tools/push", Access::Open, onJournalToolsPush);
}

}  // namespace kovira::platform
