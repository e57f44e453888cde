#include "platform/cloud_sync.hpp"
#include "platform/cloud_sync_internal.hpp"

#include <map>
#include <set>

#include "books/journal.hpp"
#include "books/journal_engine.hpp"
#include "books/journal_store.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/store_keys.hpp"


namespace kovira::platform::sync {

using namespace detail;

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


}  // namespace kovira::platform::sync
