/*
 * Gives the sync its shared pieces and the steps built on them. Store changes become outbox
 * entries keyed by collection and record, each stamped with a process-wide counter. The partition
 * key parser and the collection table decide which keys are records, whole collections or meta.
 * Verify compares this copy's record ids and amounts in paise with the backend's record tables and
 * logs any mismatch. Sign-out pushes first and removes the local books only when the server is
 * confirmed to hold them, and a snapshot writes the whole document as a numbered version.
 */
#include "platform/cloud_sync.hpp"
#include "platform/cloud_sync_internal.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "cloud/cloud_client.hpp"
#include "cloud/rec_index.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ledger/journal.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/journal_store.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform::sync {

using namespace detail;

namespace detail {

// Changes are stamped so that an entry re-queued while its push was on the way is not dropped by it.
std::string stamp(int64_t nowMs) {
    // The counter is shared by every call in the process and pre-incremented, so the first stamp
    // ends in "-1" and two stamps taken in the same millisecond still differ, e.g.
    // "1700000000000-4" then "1700000000000-5".
    static std::atomic<uint64_t> counter{0};
    return std::to_string(nowMs) + "-" + std::to_string(++counter);
}

// The record table of a collection, from the one map the backend uses too.
std::string tableOf(std::string_view field) {
    // Returns "" for a field the record map does not know; otherwise "rec_" followed by the
    // collection's kind.
    const cloud::RecordCollection* c = cloud::findRecordCollection(field);
    return c ? "rec_" + std::string(c->kind) : std::string();
}

// Only these four collections carry a biz column; readTable filters them to biz equal to "", i.e.
// the main business.
bool bizScoped(std::string_view field) {
    return field == "invoices" || field == "journals" || field == "stockItems" || field == "stockMovements";
}

// The login whose books this workspace keeps: a client role outside agent and audit mode, with an id.
std::optional<std::string> ownerOf(const RequestContext& ctx) {
    // Returns nothing for no user, a role without books of its own, agent or audit mode, or a
    // backend id that is not a valid partition id.
    const auto& user = ctx.ws.user();
    if (!user || !ownsBooks(user->role) || ctx.ws.agentMode() || ctx.ws.auditMode()) return std::nullopt;
    if (!isPartitionId(user->supabaseUserId)) return std::nullopt;
    return partitionSegment(*user);
}

// The main business's key of a logical key: owner "abc" and logical "k" give "u_abc_k".
std::string physical(const std::string& owner, std::string_view logical) {
    return "u_" + owner + "_" + std::string(logical);
}

std::string journalBook(const std::string& owner) { return physical(owner, keys::kAccJournals); }

// Entries are upserted by their id ("invoices:<id>", "invoices:*", the meta entry), so queuing the
// same change again updates the one entry and its stamp rather than adding a second.
void queue(RequestContext& ctx, const std::string& owner, json entry) {
    entry["n"] = stamp(ctx.ws.clock().nowMs());
    ctx.txn.listUpsert(outboxKey(owner), entry, false);
}

// The detail field is left out entirely when empty.
void indicator(RequestContext& ctx, const std::string& state, const std::string& detail) {
    json e = {{"kind", "indicator"}, {"state", state}};
    if (!detail.empty()) e["detail"] = detail;
    ctx.effects.add(std::move(e));
}

// Uses the fixed id "save-failed", which is what lets clearBar hide this same banner; Retry
// repeats the sync module's "retry" action with an empty body.
void failedBar(RequestContext& ctx, const std::string& reason) {
    const std::string text = "SAVE FAILED — your account's latest changes did not reach the server (" + reason +
                             "). They are still kept on this computer. Do not reload or close KOVIRA until "
                             "this clears.";
    ctx.effects.add({{"kind", "banner"},
                     {"id", "save-failed"},
                     {"text", text},
                     {"type", "error"},
                     {"show", true},
                     {"actions", json::array({json{{"label", "Retry"},
                                                   {"repeat", {{"module", "sync"}, {"action", "retry"},
                                                               {"body", json::object()}}}},
                                              json{{"label", "Dismiss"}, {"dismiss", true}}})}});
}

void clearBar(RequestContext& ctx) {
    ctx.effects.add({{"kind", "banner"}, {"id", "save-failed"}, {"show", false}});
}

// Only updates the workspace's sync fields; no effect is sent to the screen.
void setState(RequestContext& ctx, const std::string& state, const std::string& detail) {
    ctx.ws.sync.state = state;
    ctx.ws.sync.detail = detail;
}

// Plain keys of the partition that travel in the meta row: every namespaced key that is not a collection.
json metaOf(const RequestContext& ctx, const std::string& owner) {
    json x = json::object();
    const std::string prefix = "u_" + owner + "_";
    // Skips keys that do not parse, keys of a sub-business, collection keys and the journal book;
    // what is left travels under "x" by logical key.
    for (const auto& k : ctx.txn.keysWithPrefix(prefix)) {
        auto pk = parsePartitionKey(k);
        if (!pk || !pk->biz.empty() || collectionForKey(pk->logical) || pk->logical == keys::kAccJournals) continue;
        // A list key is sent as its JSON text, a plain key as its stored value.
        if (ctx.txn.isList(k)) x[pk->logical] = jsonText(ctx.txn.getList(k));
        else if (auto v = ctx.txn.get(k)) x[pk->logical] = *v;
    }
    return json{{"x", x}};
}

// Returns "" for a non-object, a missing or null id; a non-string id is rendered as JSON text, so
// 42 becomes "42".
std::string idText(const json& rec) {
    if (!rec.is_object() || !rec.contains("id") || rec["id"].is_null()) return {};
    const json& id = rec["id"];
    return id.is_string() ? id.get<std::string>() : jsonText(id);
}

// Returns "" for an empty outbox. An entry without "n" ranks as (0,0).
std::string newestStamp(const json& outbox) {
    std::string newest;
    for (const auto& e : outbox) {
        std::string n = e.value("n", "");
        // "<ms>-<counter>": compare the clock first, then the counter.
        auto key = [](const std::string& s) {
            const auto dash = s.find('-');
            return std::make_pair(std::atoll(s.substr(0, dash).c_str()),
                                  dash == std::string::npos ? 0LL : std::atoll(s.substr(dash + 1).c_str()));
        };
        // Compared as numbers, not text: "1700-10" beats "1700-9", though as strings "9" sorts
        // after "1".
        if (newest.empty() || key(n) > key(newest)) newest = n;
    }
    return newest;
}

// The owner's rows of a table in list order (the columns of `select`), 1,000 at a time: every row, or those
// the backend changed at or after `since` (its own clock, as it stamped them).
std::optional<std::vector<json>> readTable(const CloudLink& link, const std::string& owner, std::string_view field,
                                           const std::string& select, const std::string& since) {
    std::vector<json> rows;
    const std::string table = tableOf(field);
    // Pages of 1,000 ordered by seq so offsets stay stable; a short page ends the loop, so a table
    // of exactly 1,000 rows costs one more, empty, request.
    for (int page = 0;; ++page) {
        cloud::QueryList q = {{"select", select},
                              {"owner_id", "eq." + owner},
                              {"order", "seq.asc"},
                              {"limit", "1000"},
                              {"offset", std::to_string(page * 1000)}};
        if (bizScoped(field)) q.push_back({"biz", "eq."});
        if (!since.empty()) q.push_back({"updated_at", "gte." + since});
        auto r = link.cloud->select(link.token, table, q);
        // Any failed or non-array page discards the pages already read and returns nothing.
        if (!r.ok() || !r.body.is_array()) return std::nullopt;
        for (auto& row : r.body) rows.push_back(std::move(row));
        if (r.body.size() < 1000) break;
    }
    return rows;
}

// Status 0 means no reply at all; a longer message is cut to 280 characters.
std::string replyReason(const cloud::CloudReply& r) {
    if (r.status == 0) return "the server could not be reached";
    std::string m = r.message();
    if (m.size() > 280) m.resize(280);
    return "Supabase HTTP " + std::to_string(r.status) + (m.empty() ? "" : ": " + m);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------

const std::vector<Collection>& collections() {
    // Built once; its order is the order verify walks the collections.
    static const std::vector<Collection> list = {
        {keys::kInvSavedList, "invoices"},   {keys::kCnSavedList, "cnotes"},
        {keys::kDnSavedList, "dnotes"},      {keys::kPoSavedList, "pos"},
        {keys::kPiSavedList, "pibills"},     {keys::kPartyMaster, "parties"},
        {keys::kAccAuditLog, "auditLog"},    {keys::kStkItems, "stockItems"},
        {keys::kStkMovements, "stockMovements"}, {keys::kDcSavedList, "dcList"},
        {keys::kEwbList, "ewbList"},         {keys::kRecurringList, "recurringList"},
        {keys::kFaAssets, "faAssets"},       {keys::kSubscriptions, "subscriptions"},
        {keys::kPcnSavedList, "pcnotes"},    {keys::kPdnSavedList, "pdnotes"},
    };
    return list;
}

// Linear lookup; nullptr when no collection keeps that logical key.
const Collection* collectionForKey(std::string_view logicalKey) {
    for (const auto& c : collections())
        if (c.localKey == logicalKey) return &c;
    return nullptr;
}

const Collection* collectionForField(std::string_view field) {
    for (const auto& c : collections())
        if (c.field == field) return &c;
    return nullptr;
}

// Accepts "u_<owner>_<key>" and "agent_<owner>_<key>" for the main business, and
// "u_<owner>_b<id>_<key>" (or the agent form) for a sub-business.
std::optional<PartitionKey> parsePartitionKey(std::string_view pk) {
    std::string_view rest;
    if (pk.starts_with("u_")) rest = pk.substr(2);
    else if (pk.starts_with("agent_")) rest = pk.substr(6);
    else return std::nullopt;
    const size_t us = rest.find('_');
    if (us == std::string_view::npos) return std::nullopt;
    const std::string_view owner = rest.substr(0, us);
    if (!isPartitionId(owner)) return std::nullopt;
    rest = rest.substr(us + 1);
    // Checked first, so a remainder that is itself a namespaced key belongs to the main business
    // even if it begins with "b".
    if (isNamespacedKey(rest)) return PartitionKey{std::string(owner), "", std::string(rest)};
    if (rest.starts_with("b")) {
        const size_t u2 = rest.find('_');
        // u2 > 1 requires a non-empty business id: "b7_<key>" gives biz "7", "b_<key>" is
        // rejected.
        if (u2 != std::string_view::npos && u2 > 1 && isNamespacedKey(rest.substr(u2 + 1)))
            return PartitionKey{std::string(owner), std::string(rest.substr(1, u2 - 1)), std::string(rest.substr(u2 + 1))};
    }
    return std::nullopt;
}

std::string outboxKey(std::string_view owner) { return kOutboxPrefix + std::string(owner); }

std::string pulledMarkKey(std::string_view owner) { return "kova_sync_pulled_" + std::string(owner); }

std::vector<std::string> guardLosses(const json& serverCounts, const json& newCounts) {
    std::vector<std::string> lines;
    auto count = [](const json& counts, const char* k) -> int64_t {
        if (!counts.is_object()) return 0;
        auto it = counts.find(k);
        return it != counts.end() && it->is_number() ? it->get<int64_t>() : 0;
    };
    // Only guarded counts present in the new document are checked; a missing or non-numeric count
    // counts as 0.
    for (const char* k : kGuarded) {
        if (!newCounts.is_object() || !newCounts.contains(k)) continue;
        const int64_t server = count(serverCounts, k);
        const int64_t now = count(newCounts, k);
        // Lost when the server had some and none remain, or when it had 20 or more and fewer than
        // half remain: 30 → 14 is refused, 30 → 15 passes, 10 → 1 passes.
        const bool lost = (server > 0 && now == 0) || (server >= 20 && now * 2 < server);
        if (lost) lines.push_back("  " + std::string(k) + ": " + std::to_string(server) + " → " + std::to_string(now));
    }
    return lines;
}

std::string guardRefusalText(const std::vector<std::string>& losses) {
    std::string s = "This save would have deleted data that is on the server:\n\n";
    for (const auto& l : losses) s += l + "\n";
    s += "\nNothing was written. Your books on the server are untouched. If this deletion is deliberate, use "
         "Force save.";
    return s;
}

// ---------------------------------------------------------------------------------------------------------
// Capture

void captureChanges(RequestContext& ctx) {
    // Set during sign-out before the purge, so the purge's deletions are not queued as changes to
    // send.
    if (ctx.syncQuiet) return;
    // Sub-business changes are queued first and separately; the loop below skips their keys.
    captureBusinessChanges(ctx);
    for (const auto& c : ctx.txn.changes()) {
        auto pk = parsePartitionKey(c.key);
        // A sub-business travels as its whole document (queued above).
        if (!pk || !pk->biz.empty() || pk->logical == keys::kAccJournals) continue;
        const Collection* coll = collectionForKey(pk->logical);
        // Any non-collection key of the main business queues the single meta entry, however many
        // such keys changed.
        if (!coll) {
            queue(ctx, pk->owner, json{{"id", kMetaEntry}, {"coll", kMetaEntry}});
            continue;
        }
        const std::string field(coll->field);
        // A change to the list as a whole, rather than to its records, queues the entire
        // collection with "replace".
        if (c.kind != StoreTxn::Change::Kind::ListRecords) {
            queue(ctx, pk->owner, json{{"id", field + ":*"}, {"coll", field}, {"replace", true}});
            continue;
        }
        // Removed and changed records queue the same entry; the removed flag is not used here.
        for (const auto& [id, removed] : c.records)
            queue(ctx, pk->owner, json{{"id", field + ":" + id}, {"coll", field}, {"rid", id}});
    }
}

// ---------------------------------------------------------------------------------------------------------
// ---------------------------------------------------------------------------------------------------------
// Verify

bool VerifyResult::faithful() const {
    // False until every table was read; then every row must match.
    if (!read) return false;
    for (const auto& r : rows)
        if (!r.ok()) return false;
    return true;
}

namespace {
// Rounds half up to whole paise: 0.125 rupees gives floor(12.5 + 0.5) = 13.
int64_t paise(double rupees) { return static_cast<int64_t>(std::floor(rupees * 100 + 0.5)); }
}  // namespace

VerifyResult verify(RequestContext& ctx) {
    VerifyResult out;
    auto owner = ownerOf(ctx);
    if (!owner) {
        out.error = "only a client login keeps books of its own";
        return out;
    }
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) {
        out.error = "not signed in to the server";
        return out;
    }
    // This copy's side: every record by its id with its amount.
    auto local = [&](std::string_view field) -> std::optional<std::map<std::string, int64_t>> {
        std::map<std::string, int64_t> ids;
        // Journal entries are counted by their debit total, already in paise.
        if (field == kJournals) {
            for (auto snap = books::journal_store::view(ctx.txn, journalBook(*owner)); const auto& e : snap->entries)
                ids[cloud::recordId(kJournals, e->id)] += e->totalDr().v;
            return ids;
        }
        const Collection* coll = collectionForField(field);
        // An unknown field yields nothing, and verifyAgainst then skips it.
        if (!coll) return std::nullopt;
        for (const auto& rec : ctx.txn.getList(physical(*owner, coll->localKey))) {
            const std::string id = idText(rec);
            // Amounts are summed per record id, so two local records sharing an id add into one
            // entry.
            if (!id.empty()) ids[cloud::recordId(coll->field, id)] += paise(cloud::amountOf(rec));
        }
        return ids;
    };
    return verifyAgainst(ctx, *owner, *link, local);
}

namespace detail {

VerifyResult verifyAgainst(RequestContext& ctx, const std::string& owner, const CloudLink& link,
                           const VerifySide& side) {
    VerifyResult out;
    // The backend's side: record ids and totals only, never the payloads.
    auto serverSide = [&](std::string_view field) -> std::optional<std::map<std::string, int64_t>> {
        // Only rec_id and total are fetched. A non-string rec_id falls into the "" bucket and a
        // non-numeric total adds 0.
        auto rows = readTable(link, owner, field, "rec_id,total");
        if (!rows) return std::nullopt;
        std::map<std::string, int64_t> ids;
        for (const auto& row : *rows) {
            const json& t = row.value("total", json());
            ids[row.value("rec_id", json("")).is_string() ? row["rec_id"].get<std::string>() : ""] +=
                t.is_number() ? paise(t.get<double>()) : 0;
        }
        return ids;
    };
    auto compare = [&](std::string_view field, const std::map<std::string, int64_t>& local) -> bool {
        auto server = serverSide(field);
        if (!server) return false;
        VerifyRow row;
        row.collection = std::string(field);
        // Counts are distinct ids, the sizes of the two maps, not raw rows.
        row.local = static_cast<int64_t>(local.size());
        row.server = static_cast<int64_t>(server->size());
        for (const auto& [id, p] : local) {
            row.localPaise += p;
            if (!server->count(id)) ++row.onlyLocal;
        }
        for (const auto& [id, p] : *server) {
            row.serverPaise += p;
            if (!local.count(id)) ++row.onlyServer;
        }
        out.rows.push_back(row);
        return true;
    };
    std::vector<std::string_view> fields;
    for (const auto& coll : collections())
        // The books' own audit log is left out: it is a log, not a document.
        if (coll.field != "auditLog") fields.push_back(coll.field);
    // Journals are compared last, after every collection except the audit log.
    fields.push_back(kJournals);
    for (const auto field : fields) {
        auto mine = side(field);
        if (!mine) continue;
        // The first unreadable table ends verify: read stays false and rows holds only the tables
        // compared so far.
        if (!compare(field, *mine)) {
            out.error = "the server's copy could not be read";
            return out;
        }
    }
    out.read = true;
    json log = json::array();
    for (const auto& r : out.rows) {
        if (r.ok()) continue;
        // The first difference names the kind: count before money; "keyset" means equal counts and
        // totals but different ids.
        const char* kind = r.local != r.server ? "count" : r.localPaise != r.serverPaise ? "money" : "keyset";
        log.push_back({{"owner_id", owner},
                       {"kind", kind},
                       {"table_name", tableOf(r.collection)},
                       {"detail",
                        {{"local", r.local}, {"server", r.server}, {"localTotal", r.localPaise / 100.0},
                         {"serverTotal", r.serverPaise / 100.0}, {"onlyLocal", r.onlyLocal},
                         {"onlyServer", r.onlyServer}}}});
    }
    if (!log.empty()) {
        auto w = link.cloud->insert(link.token, "rec_verify_log", log);
        // A failed log write is only logged; the result returned is unchanged.
        if (!w.ok()) logLine("[sync] verify log not written: " + replyReason(w));
    }
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Sign-out

void signOutPurgeIfHeld(RequestContext& ctx) {
    auto owner = ownerOf(ctx);
    const auto& user = ctx.ws.user();
    // A login that owns books but has no usable backend id keeps them and loses only its session.
    // This includes audit mode, which the test does not exclude. Anyone else is purged in full.
    if (!owner) {
        // A login with books but no backend id keeps them: there is no other copy.
        if (user && ownsBooks(user->role) && !ctx.ws.agentMode()) {
            signOutPurgeSessionOnly(ctx);
            return;
        }
        signOutPurge(ctx, false);
        return;
    }
    try {
        // A failed push is only logged; confirmed() below decides whether the books may go.
        push(ctx);
    } catch (const std::exception& e) {
        logLine(std::string("[sync] last push before sign-out failed: ") + e.what());
    }
    // A copy holding a sub-business's books stays whole: the purge below is made for the main business's keys.
    bool subBusiness = false;
    // Keys under "u_<owner>_b" may still be main-business keys whose name begins with "b"; only a
    // parsed non-empty biz counts.
    for (const auto& k : ctx.txn.keysWithPrefix("u_" + *owner + "_b")) {
        auto pk = parsePartitionKey(k);
        subBusiness = subBusiness || (pk && !pk->biz.empty());
    }
    if (!confirmed(ctx) || subBusiness) {
        logLine("[sync] sign-out kept the local books of " + *owner + ": the server does not hold all of them yet");
        signOutPurgeSessionOnly(ctx);
        ctx.effects.toast("⚠️ Signed out. Some changes have not reached the server yet — they are kept on this "
                          "computer and will be saved when you sign in again.",
                          9000, "warn");
        return;
    }
    // The history keeps a version of what is handed over to the backend.
    if (ctx.ws.sync.sentSinceSnapshot) {
        std::string why;
        if (!snapshot(ctx, &why)) logLine("[sync] version at sign-out not written: " + why);
    }
    // With the backend in this process its database sits beside this copy: removing the copy protects
    // nothing and would only make the next sign-in read everything again.
    if (ctx.ws.auth && ctx.ws.auth->backendInProcess()) {
        signOutPurgeSessionOnly(ctx);
        return;
    }
    // Keeps the purge's deletions out of the outbox.
    ctx.syncQuiet = true;
    signOutPurge(ctx, false);
    // The journal book and the pulled mark go too, so the next sign-in starts from the server's
    // copy.
    books::journal_store::removeBook(ctx.txn, journalBook(*owner));
    ctx.txn.remove(pulledMarkKey(*owner));
}

// ---------------------------------------------------------------------------------------------------------
// Snapshot

std::optional<int64_t> snapshot(RequestContext& ctx, std::string* error) {
    // The reason is written only when the caller passed somewhere to put it.
    auto fail = [&](std::string why) -> std::optional<int64_t> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    auto owner = ownerOf(ctx);
    if (!owner) return fail("only a client login keeps books of its own");
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) return fail("not signed in to the server");
    const json doc = snapshotDocument(ctx, *owner);
    // The document is filed under the lower-case e-mail.
    const std::string email = toLower(ctx.ws.user()->email);
    auto r = link->cloud->rpc(link->token, "save_document",
                              {{"p_user_email", email},
                               {"p_owner", *owner},
                               {"p_data", doc},
                               {"p_synced_from", "KOVIRA"},
                               {"p_version", true}});
    if (!r.ok()) return fail(replyReason(r));
    // The snapshot time and the sent flag are updated on any successful reply, even one without a
    // version number.
    ctx.ws.sync.lastSnapshotMs = ctx.ws.clock().nowMs();
    ctx.ws.sync.sentSinceSnapshot = false;
    const json v = r.body.is_object() ? r.body.value("version_no", json()) : json();
    // A saved document whose reply lacks an integer version_no also returns nothing, but leaves
    // the error untouched, so only a set error tells a failure apart.
    return v.is_number_integer() ? std::optional<int64_t>(v.get<int64_t>()) : std::nullopt;
}


}  // namespace kovira::platform::sync
