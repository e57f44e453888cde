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


}  // namespace kovira::platform::sync
