#include "platform/cloud_sync.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "books/journal.hpp"
#include "books/journal_engine.hpp"
#include "books/journal_store.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/rec_index.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform::sync {

namespace {

const char* const kOutboxPrefix = "kova_sync_outbox_";
const char* const kJournals = "journals";
const char* const kMetaEntry = "meta";
const char* const kRefusedToast = "⛔ Save refused — it would have deleted data. Nothing was written.";
const char* const kFailedToast = "⚠️ Save failed — data NOT saved to server";
// Collections whose counts the write guard compares, in the order it reports them.
const char* const kGuarded[] = {"invoices", "parties", "journals", "stockItems", "stockMovements", "pibills",
                                "cnotes", "dnotes", "pos", "faAssets", "auditLog", "dcList",
                                "pcnotes", "pdnotes"};

// Changes are stamped so that an entry re-queued while its push was on the way is not dropped by it.
std::string stamp(int64_t nowMs) {
    static std::atomic<uint64_t> counter{0};
    return std::to_string(nowMs) + "-" + std::to_string(++counter);
}

// The record table of a collection, from the one map the backend uses too.
std::string tableOf(std::string_view field) {
    const cloud::RecordCollection* c = cloud::findRecordCollection(field);
    return c ? "rec_" + std::string(c->kind) : std::string();
}

bool bizScoped(std::string_view field) {
    return field == "invoices" || field == "journals" || field == "stockItems" || field == "stockMovements";
}

// The login whose books this workspace keeps: a client role outside agent and audit mode, with an id.
std::optional<std::string> ownerOf(const RequestContext& ctx) {
    const auto& user = ctx.ws.user();
    if (!user || !ownsBooks(user->role) || ctx.ws.agentMode() || ctx.ws.auditMode()) return std::nullopt;
    if (!isPartitionId(user->supabaseUserId)) return std::nullopt;
    return partitionSegment(*user);
}

std::string physical(const std::string& owner, std::string_view logical) {
    return "u_" + owner + "_" + std::string(logical);
}

std::string journalBook(const std::string& owner) { return physical(owner, keys::kAccJournals); }

void queue(RequestContext& ctx, const std::string& owner, json entry) {
    entry["n"] = stamp(ctx.ws.clock().nowMs());
    ctx.txn.listUpsert(outboxKey(owner), entry, false);
}

void indicator(RequestContext& ctx, const std::string& state, const std::string& detail = {}) {
    json e = {{"kind", "indicator"}, {"state", state}};
    if (!detail.empty()) e["detail"] = detail;
    ctx.effects.add(std::move(e));
}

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

void setState(RequestContext& ctx, const std::string& state, const std::string& detail) {
    ctx.ws.sync.state = state;
    ctx.ws.sync.detail = detail;
}

// Plain keys of the partition that travel in the meta row: every namespaced key that is not a collection.
json metaOf(const RequestContext& ctx, const std::string& owner) {
    json x = json::object();
    const std::string prefix = "u_" + owner + "_";
    for (const auto& k : ctx.txn.keysWithPrefix(prefix)) {
        auto pk = parsePartitionKey(k);
        if (!pk || !pk->biz.empty() || collectionForKey(pk->logical) || pk->logical == keys::kAccJournals) continue;
        if (ctx.txn.isList(k)) x[pk->logical] = jsonText(ctx.txn.getList(k));
        else if (auto v = ctx.txn.get(k)) x[pk->logical] = *v;
    }
    return json{{"x", x}};
}

std::string idText(const json& rec) {
    if (!rec.is_object() || !rec.contains("id") || rec["id"].is_null()) return {};
    const json& id = rec["id"];
    return id.is_string() ? id.get<std::string>() : jsonText(id);
}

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
        if (newest.empty() || key(n) > key(newest)) newest = n;
    }
    return newest;
}

// The owner's rows of a table in list order (the columns of `select`), 1,000 at a time: every row, or those
// the backend changed at or after `since` (its own clock, as it stamped them).
std::optional<std::vector<json>> readTable(const CloudLink& link, const std::string& owner, std::string_view field,
                                           const std::string& select, const std::string& since = {}) {
    std::vector<json> rows;
    const std::string table = tableOf(field);
    for (int page = 0;; ++page) {
        cloud::QueryList q = {{"select", select},
                              {"owner_id", "eq." + owner},
                              {"order", "seq.asc"},
                              {"limit", "1000"},
                              {"offset", std::to_string(page * 1000)}};
        if (bizScoped(field)) q.push_back({"biz", "eq."});
        if (!since.empty()) q.push_back({"updated_at", "gte." + since});
        auto r = link.cloud->select(link.token, table, q);
        if (!r.ok() || !r.body.is_array()) return std::nullopt;
        for (auto& row : r.body) rows.push_back(std::move(row));
        if (r.body.size() < 1000) break;
    }
    return rows;
}

std::string replyReason(const cloud::CloudReply& r) {
    if (r.status == 0) return "the server could not be reached";
    std::string m = r.message();
    if (m.size() > 280) m.resize(280);
    return "Supabase HTTP " + std::to_string(r.status) + (m.empty() ? "" : ": " + m);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

const std::vector<Collection>& collections() {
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
    if (isNamespacedKey(rest)) return PartitionKey{std::string(owner), "", std::string(rest)};
    if (rest.starts_with("b")) {
        const size_t u2 = rest.find('_');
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
    for (const char* k : kGuarded) {
        if (!newCounts.is_object() || !newCounts.contains(k)) continue;
        const int64_t server = count(serverCounts, k);
        const int64_t now = count(newCounts, k);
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
    if (ctx.syncQuiet) return;
    for (const auto& c : ctx.txn.changes()) {
        auto pk = parsePartitionKey(c.key);
        // Sub-businesses keep their books on this computer for now; only the main business travels.
        if (!pk || !pk->biz.empty() || pk->logical == keys::kAccJournals) continue;
        const Collection* coll = collectionForKey(pk->logical);
        if (!coll) {
            queue(ctx, pk->owner, json{{"id", kMetaEntry}, {"coll", kMetaEntry}});
            continue;
        }
        const std::string field(coll->field);
        if (c.kind != StoreTxn::Change::Kind::ListRecords) {
            queue(ctx, pk->owner, json{{"id", field + ":*"}, {"coll", field}, {"replace", true}});
            continue;
        }
        for (const auto& [id, removed] : c.records)
            queue(ctx, pk->owner, json{{"id", field + ":" + id}, {"coll", field}, {"rid", id}});
    }
}

// ---------------------------------------------------------------------------------------------------------
// Push

Status status(RequestContext& ctx) {
    Status s;
    s.state = ctx.ws.sync.state;
    s.detail = ctx.ws.sync.detail;
    s.lastOkAt = ctx.ws.sync.lastOkAt;
    if (auto owner = ownerOf(ctx)) s.pending = ctx.txn.listSize(outboxKey(*owner));
    return s;
}

Status push(RequestContext& ctx, bool force) {
    auto owner = ownerOf(ctx);
    if (!owner) return status(ctx);
    const std::string box = outboxKey(*owner);
    const json outbox = ctx.txn.getList(box);
    if (outbox.empty()) {
        if (ctx.ws.sync.state != "ok" && ctx.ws.sync.state != "ready") {
            setState(ctx, "ok", "");
            indicator(ctx, "ok");
            clearBar(ctx);
        }
        return status(ctx);
    }
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) {
        setState(ctx, "pending", "not signed in to the server");
        return status(ctx);
    }
    const std::string book = journalBook(*owner);

    json changes = json::array();
    json deletes = json::array();
    json replace = json::array();
    bool meta = false;
    std::set<std::string> touched;  // collections replaced or losing records: the guard looks at them
    std::set<std::string> replaced;
    std::map<std::string, int> removals;
    for (const auto& e : outbox)
        if (e.value("replace", false)) replaced.insert(e.value("coll", ""));
    for (const auto& field : replaced) {
        const Collection* coll = collectionForField(field);
        if (!coll) continue;
        replace.push_back(field);
        touched.insert(field);
        const std::string key = physical(*owner, coll->localKey);
        for (const auto& rec : ctx.txn.getList(key)) {
            const std::string id = idText(rec);
            if (id.empty()) continue;
            auto at = ctx.txn.listEntry(key, id);
            changes.push_back({{"collection", field}, {"id", id}, {"seq", at ? at->first : 0}, {"payload", rec}});
        }
    }
    for (const auto& e : outbox) {
        const std::string field = e.value("coll", "");
        if (field == kMetaEntry) {
            meta = true;
            continue;
        }
        if (e.value("replace", false) || replaced.count(field)) continue;
        const std::string rid = e.value("rid", "");
        if (field == kJournals) {
            auto j = books::journal_store::find(ctx.txn, book, rid);
            if (j) changes.push_back({{"collection", field}, {"id", rid}, {"payload", books::entryToJson(*j)}});
            else deletes.push_back({{"collection", field}, {"id", rid}, {"deleted", true}});
            if (!j) ++removals[field];
            continue;
        }
        const Collection* coll = collectionForField(field);
        if (!coll) continue;
        auto rec = ctx.txn.listEntry(physical(*owner, coll->localKey), rid);
        if (rec) {
            changes.push_back({{"collection", field}, {"id", rid}, {"seq", rec->first}, {"payload", rec->second}});
        } else {
            deletes.push_back({{"collection", field}, {"id", rid}, {"deleted", true}});
            ++removals[field];
        }
    }
    // One record deleted is a deliberate act; a collection replaced or thinned out by several is compared.
    for (const auto& [field, n] : removals)
        if (n > 1) touched.insert(field);

    auto fail = [&](const std::string& reason) {
        logLine("[sync] push failed: " + reason);
        setState(ctx, "failed", reason);
        indicator(ctx, "failed", reason);
        ctx.effects.toast(kFailedToast, 6000, "error");
        failedBar(ctx, reason);
        return status(ctx);
    };

    // Whatever shrinks a collection is compared with the server's counts first.
    if (!touched.empty()) {
        auto counts = link->cloud->rpc(link->token, "sync_counts", {{"p_owner", *owner}, {"p_biz", ""}});
        if (!counts.ok()) {
            ctx.effects.add({{"kind", "dialog"},
                             {"title", "KOVIRA did not save."},
                             {"paragraphs", json::array({"Could not read your saved books to compare against. "
                                                         "Nothing was written — your data on the server is "
                                                         "untouched. Check your connection, or sign out and back "
                                                         "in."})}});
            setState(ctx, "blocked", "could not verify");
            indicator(ctx, "blocked", "could not verify");
            return status(ctx);
        }
        json local = json::object();
        for (const auto& field : touched) {
            if (field == kJournals) {
                local[field] = books::journal_store::view(ctx.txn, book)->entries.size();
            } else if (const Collection* coll = collectionForField(field)) {
                local[field] = ctx.txn.listSize(physical(*owner, coll->localKey));
            }
        }
        auto losses = guardLosses(counts.body, local);
        if (!losses.empty()) {
            if (force || ctx.ws.sync.forceNext) {
                ctx.ws.sync.forceNext = false;
            } else {
                const std::string text = guardRefusalText(losses);
                ctx.ws.sync.blockedAt = newestStamp(outbox);
                logLine("[sync] write guard refused a save of " + *owner);
                setState(ctx, "blocked", "would delete data");
                indicator(ctx, "blocked", "would delete data");
                ctx.effects.toast(kRefusedToast, 9000, "error");
                json paras = json::array();
                paras.push_back(text);
                json buttons = json::array(
                    {json{{"label", "Force save"},
                          {"repeat", {{"module", "sync"}, {"action", "force"}, {"body", json::object()}}}},
                     json{{"label", "Close"}}});
                ctx.effects.add({{"kind", "dialog"},
                                 {"title", "KOVIRA did not save."},
                                 {"paragraphs", paras},
                                 {"buttons", buttons}});
                return status(ctx);
            }
        }
    }

    if (meta) {
        auto r = link->cloud->upsert(link->token, "rec_meta",
                                     json::array({json{{"owner_id", *owner}, {"meta", metaOf(ctx, *owner)}}}),
                                     "owner_id");
        if (!r.ok()) return fail(replyReason(r));
    }
    if (!changes.empty() || !deletes.empty() || !replace.empty()) {
        json all = deletes;
        for (auto& c : changes) all.push_back(std::move(c));
        json args = {{"p_owner", *owner}, {"p_biz", ""}, {"p_changes", all}, {"p_counts", false}};
        if (!replace.empty()) args["p_replace"] = replace;
        auto r = link->cloud->rpc(link->token, "sync_push", args);
        if (!r.ok()) return fail(replyReason(r));
    }

    // What was sent leaves the outbox, unless it changed again meanwhile.
    ctx.syncQuiet = true;
    for (const auto& e : outbox) {
        const std::string id = e.value("id", "");
        auto now = ctx.txn.listGet(box, id);
        if (now && now->value("n", "") == e.value("n", "")) ctx.txn.listRemove(box, id);
    }
    ctx.commit();
    ctx.ws.sync.sentSinceSnapshot = true;
    const bool wasFailed = ctx.ws.sync.state == "failed" || ctx.ws.sync.state == "blocked";
    setState(ctx, "ok", "");
    ctx.ws.sync.lastOkAt = isoTimestamp(ctx.ws.clock().nowMs());
    indicator(ctx, "ok");
    if (wasFailed) clearBar(ctx);
    return status(ctx);
}

Status pushAfterRequest(RequestContext& ctx) {
    if (ctx.ws.sync.state == "blocked" && !ctx.ws.sync.blockedAt.empty()) {
        auto owner = ownerOf(ctx);
        if (owner && newestStamp(ctx.txn.getList(outboxKey(*owner))) == ctx.ws.sync.blockedAt) return status(ctx);
    }
    return push(ctx);
}

bool confirmed(RequestContext& ctx) {
    auto owner = ownerOf(ctx);
    if (!owner) return false;
    return ctx.txn.listSize(outboxKey(*owner)) == 0 && ctx.ws.sync.state == "ok";
}

// ---------------------------------------------------------------------------------------------------------
// Pull

bool pullAtSignIn(RequestContext& ctx) {
    auto owner = ownerOf(ctx);
    if (!owner) return true;
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) return false;
    // What waits in the outbox is newer than the server's copy.
    std::set<std::string> pending;
    for (const auto& e : ctx.txn.getList(outboxKey(*owner))) pending.insert(e.value("id", ""));

    auto metaRow = link->cloud->select(link->token, "rec_meta", {{"select", "meta"}, {"owner_id", "eq." + *owner}});
    if (!metaRow.ok() || !metaRow.body.is_array()) {
        logLine("[sync] could not read the server's copy: " + replyReason(metaRow));
        return false;
    }
    ctx.syncQuiet = true;
    // Only what changed since the last pull into this copy is read again (the first pull reads everything).
    const std::string markKey = pulledMarkKey(*owner);
    const std::string since = ctx.txn.get(markKey).value_or("");
    std::string newest = since;
    auto seen = [&](const json& row) {
        const json& at = row.value("updated_at", json());
        if (at.is_string() && at.get<std::string>() > newest) newest = at.get<std::string>();
    };
    if (!metaRow.body.empty() && !pending.count(kMetaEntry)) {
        const json meta = metaRow.body[0].value("meta", json::object());
        const json x = meta.is_object() ? meta.value("x", json::object()) : json::object();
        if (x.is_object())
            for (const auto& [logical, text] : x.items()) {
                if (!text.is_string() || !isNamespacedKey(logical) || collectionForKey(logical)) continue;
                const std::string key = physical(*owner, logical);
                if (ctx.txn.isList(key)) ctx.txn.setList(key, parseJson(text.get<std::string>()));
                else ctx.txn.set(key, text.get<std::string>());
            }
    }
    for (const auto& coll : collections()) {
        const std::string field(coll.field);
        auto rows = readTable(*link, *owner, field, "seq,payload,updated_at", since);
        if (!rows) return false;
        for (const auto& r : *rows) seen(r);
        if (rows->empty() || pending.count(field + ":*")) continue;
        const std::string key = physical(*owner, coll.localKey);
        if (ctx.txn.listSize(key) == 0) {
            json list = json::array();
            for (auto& r : *rows) list.push_back(std::move(r["payload"]));
            ctx.txn.setList(key, list);
            continue;
        }
        for (auto& r : *rows) {
            json& rec = r["payload"];
            const std::string id = idText(rec);
            if (id.empty() || pending.count(field + ":" + id)) continue;
            auto local = ctx.txn.listGet(key, id);
            if (!local) {
                ctx.txn.listUpsert(key, rec, false);
            } else if (*local != rec && rec.value("savedAt", json("")).is_string() &&
                       rec.value("savedAt", std::string()) > local->value("savedAt", std::string())) {
                ctx.txn.listUpsert(key, rec, false);
            }
        }
    }
    auto rows = readTable(*link, *owner, kJournals, "seq,payload,updated_at", since);
    if (!rows) return false;
    for (const auto& r : *rows) seen(r);
    const std::string book = journalBook(*owner);
    for (const auto& r : *rows) {
        const json& payload = r.value("payload", json());
        const std::string id = idText(payload);
        if (id.empty() || pending.count(std::string(kJournals) + ":" + id)) continue;
        try {
            books::JournalEntry e = books::entryFromJson(payload, false);
            if (r.value("seq", json()).is_number_integer()) e.seq = r["seq"].get<int64_t>();
            auto local = books::journal_store::find(ctx.txn, book, id);
            if (!local) books::journal_store::append(ctx.txn, book, std::move(e));
            else if (books::entryToJson(*local) != books::entryToJson(e)) books::journal_store::replace(ctx.txn, book, std::move(e));
        } catch (const std::exception& ex) {
            logLine("[sync] journal " + id + " from the server was not read: " + ex.what());
        }
    }
    if (newest != since) ctx.txn.set(markKey, newest);
    setState(ctx, pending.empty() ? "ok" : "pending", "");
    if (pending.empty()) ctx.ws.sync.lastOkAt = isoTimestamp(ctx.ws.clock().nowMs());
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Verify

bool VerifyResult::faithful() const {
    if (!read) return false;
    for (const auto& r : rows)
        if (!r.ok()) return false;
    return true;
}

namespace {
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
    // The backend's side: record ids and totals only, never the payloads.
    auto serverSide = [&](std::string_view field) -> std::optional<std::map<std::string, int64_t>> {
        auto rows = readTable(*link, *owner, field, "rec_id,total");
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
    for (const auto& coll : collections()) {
        // The books' own audit log is left out: it is a log, not a document.
        if (coll.field == "auditLog") continue;
        std::map<std::string, int64_t> local;
        for (const auto& rec : ctx.txn.getList(physical(*owner, coll.localKey))) {
            const std::string id = idText(rec);
            if (!id.empty()) local[cloud::recordId(coll.field, id)] += paise(cloud::amountOf(rec));
        }
        if (!compare(coll.field, local)) {
            out.error = "the server's copy could not be read";
            return out;
        }
    }
    std::map<std::string, int64_t> journals;
    for (const auto& e : books::journal_store::view(ctx.txn, journalBook(*owner))->entries)
        journals[cloud::recordId(kJournals, e->id)] += e->totalDrPaise();
    if (!compare(kJournals, journals)) {
        out.error = "the server's copy could not be read";
        return out;
    }
    out.read = true;
    json log = json::array();
    for (const auto& r : out.rows) {
        if (r.ok()) continue;
        const char* kind = r.local != r.server ? "count" : r.localPaise != r.serverPaise ? "money" : "keyset";
        log.push_back({{"owner_id", *owner},
                       {"kind", kind},
                       {"table_name", tableOf(r.collection)},
                       {"detail",
                        {{"local", r.local}, {"server", r.server}, {"localTotal", r.localPaise / 100.0},
                         {"serverTotal", r.serverPaise / 100.0}, {"onlyLocal", r.onlyLocal},
                         {"onlyServer", r.onlyServer}}}});
    }
    if (!log.empty()) {
        auto w = link->cloud->insert(link->token, "rec_verify_log", log);
        if (!w.ok()) logLine("[sync] verify log not written: " + replyReason(w));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Sign-out

void signOutPurgeIfHeld(RequestContext& ctx) {
    auto owner = ownerOf(ctx);
    const auto& user = ctx.ws.user();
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
        push(ctx);
    } catch (const std::exception& e) {
        logLine(std::string("[sync] last push before sign-out failed: ") + e.what());
    }
    // The books of a sub-business do not travel yet: a copy holding any stays whole.
    bool subBusiness = false;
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
    ctx.syncQuiet = true;
    signOutPurge(ctx, false);
    books::journal_store::removeBook(ctx.txn, journalBook(*owner));
    ctx.txn.remove(pulledMarkKey(*owner));
}

// ---------------------------------------------------------------------------------------------------------
// Snapshot

std::optional<int64_t> snapshot(RequestContext& ctx, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<int64_t> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    auto owner = ownerOf(ctx);
    if (!owner) return fail("only a client login keeps books of its own");
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) return fail("not signed in to the server");
    json doc = json::object();
    for (const auto& coll : collections()) {
        const std::string key = physical(*owner, coll.localKey);
        if (ctx.txn.isList(key) || ctx.txn.get(key)) doc[std::string(coll.field)] = ctx.txn.getList(key);
    }
    json journals = json::array();
    for (const auto& e : books::journal_store::view(ctx.txn, journalBook(*owner))->entries)
        journals.push_back(books::entryToJson(*e));
    doc["journals"] = journals;
    const json meta = metaOf(ctx, *owner)["x"];
    for (const auto& [logical, text] : meta.items()) {
        try {
            doc["x"][logical] = parseJson(text.get<std::string>());
        } catch (const std::exception&) {
            doc["x"][logical] = text;
        }
    }
    doc["syncedAt"] = isoTimestamp(ctx.ws.clock().nowMs());
    const std::string email = toLower(ctx.ws.user()->email);
    auto r = link->cloud->rpc(link->token, "save_document",
                              {{"p_user_email", email},
                               {"p_owner", *owner},
                               {"p_data", doc},
                               {"p_synced_from", "KOVIRA"},
                               {"p_version", true}});
    if (!r.ok()) return fail(replyReason(r));
    ctx.ws.sync.lastSnapshotMs = ctx.ws.clock().nowMs();
    ctx.ws.sync.sentSinceSnapshot = false;
    const json v = r.body.is_object() ? r.body.value("version_no", json()) : json();
    return v.is_number_integer() ? std::optional<int64_t>(v.get<int64_t>()) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// Journal write-through

namespace {

class CloudJournalServer final : public books::JournalServer {
public:
    books::ServerCommit commit(RequestContext& ctx, const books::JournalEntry& e) override {
        std::string why;
        return send(ctx, e, false, why) ? books::ServerCommit{} : books::ServerCommit{false, why};
    }
    bool remove(RequestContext& ctx, const books::JournalEntry& e) override {
        std::string why;
        return send(ctx, e, true, why);
    }

private:
    // True when the server holds the change, or cannot be reached and the change waits in the outbox.
    bool send(RequestContext& ctx, const books::JournalEntry& e, bool deleted, std::string& why) {
        auto owner = ownerOf(ctx);
        // Books kept on this computer only (nobody signed in, staff, a sub-business) are confirmed at once.
        if (!owner || books::accBookKey(ctx) != journalBook(*owner)) return true;
        const std::string entryId = std::string(kJournals) + ":" + e.id;
        auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
        if (!link) {
            queue(ctx, *owner, json{{"id", entryId}, {"coll", kJournals}, {"rid", e.id}});
            return true;
        }
        json change = {{"collection", kJournals}, {"id", e.id}};
        if (deleted) change["deleted"] = true;
        else change["payload"] = books::entryToJson(e);
        auto r = link->cloud->rpc(
            link->token, "sync_push",
            {{"p_owner", *owner}, {"p_biz", ""}, {"p_changes", json::array({change})}, {"p_counts", false}});
        if (r.ok()) {
            // A change queued earlier for the same entry is now superseded.
            if (ctx.txn.listGet(outboxKey(*owner), entryId)) ctx.txn.listRemove(outboxKey(*owner), entryId);
            return true;
        }
        if (r.status == 0 || r.status >= 500) {
            queue(ctx, *owner, json{{"id", entryId}, {"coll", kJournals}, {"rid", e.id}});
            setState(ctx, "pending", "the server could not be reached");
            indicator(ctx, "failed", "the server could not be reached");
            return true;
        }
        why = "the server refused the entry (" + r.message() + ")";
        return false;
    }
};

}  // namespace

void installJournalServer() {
    static CloudJournalServer server;
    books::setJournalServer(&server);
}

}  // namespace kovira::platform::sync
