#include "platform/cloud_sync.hpp"
#include "platform/cloud_sync_internal.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "cloud/rec_index.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ledger/journal.hpp"
#include "platform/journal_store.hpp"
#include "platform/store_keys.hpp"


namespace kovira::platform::sync {

using namespace detail;

// ---------------------------------------------------------------------------------------------------------
// Pull

namespace detail {

std::string stateKey(std::string_view owner) { return "kova_sync_state_" + std::string(owner); }

std::optional<int64_t> knownVersion(const StoreTxn& txn, const std::string& owner, std::string_view field,
                                    const std::string& rid) {
    auto e = txn.listGet(stateKey(owner), cloud::recordId(field, rid));
    if (!e || !e->contains("v") || !(*e)["v"].is_number_integer()) return std::nullopt;
    return (*e)["v"].get<int64_t>();
}

void rememberVersion(StoreTxn& txn, const std::string& owner, std::string_view field, const std::string& rid,
                     const json& version) {
    if (!version.is_number_integer()) return;
    txn.listUpsert(stateKey(owner),
                   json{{"id", cloud::recordId(field, rid)}, {"c", std::string(field)}, {"r", rid}, {"v", version}},
                   false);
}

void forgetVersion(StoreTxn& txn, const std::string& owner, std::string_view field, const std::string& rid) {
    txn.listRemove(stateKey(owner), cloud::recordId(field, rid));
}

}  // namespace detail

namespace {

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A book that came back shorter than the backend's own count (an entry that could not be read here) is
// said out loud: reports and new postings would otherwise rely on part of the books. What was read stays.
void warnIfJournalShort(RequestContext& ctx, const CloudLink& link, const std::string& owner,
                        const std::set<std::string>& pending) {
    auto counts = link.cloud->rpc(link.token, "sync_counts", {{"p_owner", owner}, {"p_biz", ""}});
    if (!counts.ok() || !counts.body.is_object() || !counts.body.value("journals", json()).is_number_integer()) return;
    const int64_t expected = counts.body["journals"].get<int64_t>();
    int64_t loaded = 0;
    const std::string prefix = std::string(kJournals) + ":";
    for (auto snap = books::journal_store::view(ctx.txn, journalBook(owner)); const auto& e : snap->entries)
        if (!pending.count(prefix + e->id)) ++loaded;
    if (loaded >= expected) return;
    logLine("[sync] the books of " + owner + " loaded " + std::to_string(loaded) + " of " + std::to_string(expected) +
            " journal entries");
    ctx.effects.toast("⚠️ Your books did not load completely (" + std::to_string(loaded) + " of " +
                          std::to_string(expected) + "). Reload the page. Do NOT post new entries until this clears.",
                      12000, "warn");
}

// Reads the server's changes after `mark` page by page, raising `mark` to the highest change number read.
bool readServerChanges(const CloudLink& link, const std::string& owner, int64_t& mark, std::vector<json>& rows) {
    constexpr int kPage = 500;
    for (;;) {
        auto r = link.cloud->rpc(link.token, "sync_pull",
                                 {{"p_owner", owner}, {"p_biz", ""}, {"p_after", mark}, {"p_limit", kPage}});
        if (!r.ok() || !r.body.is_array()) {
            logLine("[sync] could not read the server's changes: " + replyReason(r));
            return false;
        }
        for (auto& row : r.body) {
            const json& n = row.value("server_seq", json());
            if (n.is_number_integer() && n.get<int64_t>() > mark) mark = n.get<int64_t>();
            rows.push_back(std::move(row));
        }
        if (r.body.size() < static_cast<size_t>(kPage)) return true;
    }
}

// The settings kept beside the records, unless a change of them waits to be sent.
void takeServerMeta(RequestContext& ctx, const std::string& owner, const json& metaRows,
                    const std::set<std::string>& pending) {
    if (metaRows.empty() || pending.count(kMetaEntry)) return;
    const json meta = metaRows[0].value("meta", json::object());
    const json x = meta.is_object() ? meta.value("x", json::object()) : json::object();
    if (!x.is_object()) return;
    for (const auto& [logical, text] : x.items()) {
        if (!text.is_string() || !isNamespacedKey(logical) || collectionForKey(logical)) continue;
        const std::string key = physical(owner, logical);
        if (ctx.txn.isList(key)) ctx.txn.setList(key, parseJson(text.get<std::string>()));
        else ctx.txn.set(key, text.get<std::string>());
    }
}

// One pull into the records path of one owner.
struct PullRun {
    RequestContext& ctx;
    const std::string& owner;
    const std::set<std::string>& pending;
    std::string book, states;
    std::map<std::string, std::map<std::string, std::string>> byRecId;  // collection -> record id -> local id
    std::set<std::string> fresh;           // lists this copy did not hold yet: they take the backend's order
    std::map<std::string, int64_t> place;  // "<collection>:<id>" -> the backend's list place
};

// A removal names the record by its backend id only: the local id is the one this copy remembers for it,
// or else the one whose backend id matches.
std::string localIdOf(PullRun& run, const std::string& field, const std::string& recId) {
    auto& ctx = run.ctx;
    if (auto st = ctx.txn.listGet(run.states, recId)) return st->value("r", std::string());
    auto it = run.byRecId.find(field);
    if (it == run.byRecId.end()) {
        auto& m = run.byRecId[field];
        if (field == kJournals) {
            for (auto snap = books::journal_store::view(ctx.txn, run.book); const auto& e : snap->entries)
                m[cloud::recordId(field, e->id)] = e->id;
        } else if (const Collection* coll = collectionForField(field)) {
            for (const auto& rec : ctx.txn.getList(physical(run.owner, coll->localKey)))
                if (const std::string id = idText(rec); !id.empty()) m[cloud::recordId(field, id)] = id;
        }
        it = run.byRecId.find(field);
    }
    auto found = it->second.find(recId);
    return found == it->second.end() ? std::string() : found->second;
}

// A full read sees every record the backend holds: what this copy remembers beyond them is gone.
void forgetRecordsNotRead(PullRun& run, const std::vector<json>& rows) {
    std::set<std::string> live;
    for (const auto& r : rows)
        if (!r.value("deleted", false)) live.insert(r.value("id", std::string()));
    for (const auto& st : run.ctx.txn.getList(run.states))
        if (!live.count(st.value("id", std::string())))
            run.ctx.txn.listRemove(run.states, st.value("id", std::string()));
}

// One change read from the server, taken into this copy unless a local change of it waits to be sent.
void takeServerRow(PullRun& run, json& r) {
    auto& ctx = run.ctx;
    const std::string field = r.value("collection", std::string());
    const bool deleted = r.value("deleted", false);
    const std::string recId = r.value("id", std::string());
    const bool isJournal = field == kJournals;
    const Collection* coll = isJournal ? nullptr : collectionForField(field);
    if ((!isJournal && !coll) || run.pending.count(field + ":*")) return;
    if (deleted) {
        const std::string id = localIdOf(run, field, recId);
        // A local change waiting for the backend wins over its removal there.
        if (id.empty() || run.pending.count(field + ":" + id)) return;
        if (isJournal) books::journal_store::remove(ctx.txn, run.book, id);
        else ctx.txn.listRemove(physical(run.owner, coll->localKey), id);
        ctx.txn.listRemove(run.states, recId);
        return;
    }
    json& rec = r["payload"];
    const std::string id = idText(rec);
    if (id.empty() || run.pending.count(field + ":" + id)) return;
    if (isJournal) {
        try {
            books::JournalEntry e = books::entryFromJson(rec, false);
            if (r.value("seq", json()).is_number_integer()) e.seq = r["seq"].get<int64_t>();
            auto local = books::journal_store::find(ctx.txn, run.book, id);
            if (!local) books::journal_store::append(ctx.txn, run.book, std::move(e));
            else if (books::entryToJson(*local) != books::entryToJson(e))
                books::journal_store::replace(ctx.txn, run.book, std::move(e));
        } catch (const std::exception& ex) {
            logLine("[sync] journal " + id + " from the server was not read: " + ex.what());
            return;
        }
    } else {
        const std::string key = physical(run.owner, coll->localKey);
        auto local = ctx.txn.listGet(key, id);
        if (!local || *local != rec) ctx.txn.listUpsert(key, rec, false);
        if (run.fresh.count(field) && r.value("seq", json()).is_number_integer())
            run.place[field + ":" + id] = r["seq"].get<int64_t>();
    }
    rememberVersion(ctx.txn, run.owner, field, id, r.value("version", json()));
}

void orderFreshLists(PullRun& run) {
    for (const auto& field : run.fresh) {
        const Collection* coll = collectionForField(field);
        const std::string key = physical(run.owner, coll->localKey);
        json list = run.ctx.txn.getList(key);
        if (list.size() < 2) continue;
        std::vector<json> sorted(list.begin(), list.end());
        std::stable_sort(sorted.begin(), sorted.end(), [&](const json& a, const json& b) {
            const auto placeOf = [&](const json& rec) {
                auto p = run.place.find(field + ":" + idText(rec));
                return p == run.place.end() ? INT64_MAX : p->second;
            };
            return placeOf(a) < placeOf(b);
        });
        run.ctx.txn.setList(key, json(sorted));
    }
}

}  // namespace

bool pullAtSignIn(RequestContext& ctx) {
    // The storage mode and the sub-businesses may take the pull over; the records path follows otherwise.
    if (auto routed = routePull(ctx)) return *routed;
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
    // Only what changed after the last pull into this copy is read again: the mark is the highest change
    // number seen. The first pull, and a copy whose mark is still a time of the older scheme, read everything.
    const std::string markKey = pulledMarkKey(*owner);
    const std::string markText = ctx.txn.get(markKey).value_or("");
    const int64_t after = allDigits(markText) ? std::stoll(markText) : 0;
    int64_t mark = after;
    std::vector<json> rows;
    if (!readServerChanges(*link, *owner, mark, rows)) return false;

    ctx.syncQuiet = true;
    takeServerMeta(ctx, *owner, metaRow.body, pending);
    PullRun run{ctx, *owner, pending, journalBook(*owner), stateKey(*owner), {}, {}, {}};
    for (const auto& coll : collections())
        if (ctx.txn.listSize(physical(*owner, coll.localKey)) == 0) run.fresh.insert(std::string(coll.field));
    if (after == 0) forgetRecordsNotRead(run, rows);
    for (auto& r : rows) takeServerRow(run, r);
    orderFreshLists(run);
    if (mark != after || markText != std::to_string(mark)) ctx.txn.set(markKey, std::to_string(mark));
    warnIfJournalShort(ctx, *link, *owner, pending);
    setState(ctx, pending.empty() ? "ok" : "pending", "");
    if (pending.empty()) ctx.ws.sync.lastOkAt = isoTimestamp(ctx.ws.clock().nowMs());
    return true;
}

}  // namespace kovira::platform::sync
