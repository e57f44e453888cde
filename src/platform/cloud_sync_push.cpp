#include "platform/cloud_sync.hpp"
#include "platform/cloud_sync_internal.hpp"

#include <algorithm>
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
// Push

Status status(RequestContext& ctx) {
    Status s;
    s.state = ctx.ws.sync.state;
    s.detail = ctx.ws.sync.detail;
    s.lastOkAt = ctx.ws.sync.lastOkAt;
    if (auto owner = ownerOf(ctx)) s.pending = ctx.txn.listSize(outboxKey(*owner));
    return s;
}

namespace detail {

void notePending(RequestContext& ctx) {
    auto owner = ownerOf(ctx);
    const size_t pending = owner ? ctx.txn.listSize(outboxKey(*owner)) : 0;
    for (auto& e : ctx.effects.list)
        if (e.value("kind", "") == "indicator" && !e.contains("pending")) e["pending"] = pending;
}

}  // namespace detail

namespace {

// Collections whose records carry a document number, and the fields that hold it.
struct Numbered {
    const char* field;
    std::vector<const char*> numberFields;
};
const std::vector<Numbered>& numbered() {
    static const std::vector<Numbered> list = {
        {"invoices", {"invNo", "no"}}, {"cnotes", {"cnNo", "no"}},   {"dnotes", {"dnNo", "no"}},
        {"pos", {"poNo", "no"}},       {"pibills", {"billNo", "no"}}, {"dcList", {"dcNo", "no"}},
        {"ewbList", {"ewbNo", "no"}},
    };
    return list;
}
const Numbered* numberedFor(std::string_view field) {
    for (const auto& n : numbered())
        if (n.field == field) return &n;
    return nullptr;
}

std::string textField(const json& rec, const char* f) {
    auto it = rec.find(f);
    if (it == rec.end() || it->is_null()) return {};
    return it->is_string() ? trim(it->get<std::string>()) : jsonText(*it);
}

std::string numberOf(const json& rec, const Numbered& n) {
    for (const char* f : n.numberFields)
        if (std::string v = textField(rec, f); !v.empty()) return v;
    return {};
}

// The number after `n`: its trailing digits counted up in the same width ("INV/007" -> "INV/008"), or, with
// none, "-2", "-3" and so on after it.
std::string nextNumber(const std::string& n, int64_t step) {
    size_t at = n.size();
    while (at > 0 && n[at - 1] >= '0' && n[at - 1] <= '9') --at;
    if (at == n.size() || n.size() - at > 18) return n + "-" + std::to_string(step + 1);
    const std::string digits = n.substr(at);
    std::string next = std::to_string(std::stoll(digits) + step);
    if (next.size() < digits.size()) next.insert(0, digits.size() - next.size(), '0');
    return n.substr(0, at) + next;
}

std::string inList(const std::vector<std::string>& values) {
    std::string s = "in.(";
    for (size_t i = 0; i < values.size(); ++i) {
        std::string q = "\"";
        for (char c : values[i]) {
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        s += (i ? "," : "") + q + "\"";
    }
    return s + ")";
}

// The owner's rows of a collection holding one of `numbers` (rec_id, payload, doc_no); nullopt when the
// backend could not be read.
std::optional<std::vector<json>> rowsHolding(const CloudLink& link, const std::string& owner, const std::string& field,
                                             const std::vector<std::string>& numbers) {
    cloud::QueryList q = {{"select", "rec_id,payload,doc_no,version"}, {"owner_id", "eq." + owner},
                          {"doc_no", inList(numbers)}};
    if (bizScoped(field)) q.push_back({"biz", "eq."});
    auto r = link.cloud->select(link.token, tableOf(field), q);
    if (!r.ok() || !r.body.is_array()) return std::nullopt;
    return std::vector<json>(r.body.begin(), r.body.end());
}

struct Renumbering {
    std::vector<std::string> pairs;        // "OLD -> NEW"
    std::set<std::string> held;            // outbox ids kept back: posted documents whose number is taken
    std::vector<std::string> heldNumbers;
};

// A record this copy created and the backend never confirmed (typically saved while it could not be
// reached) whose number another record took on the backend meanwhile gets the next free number. The same
// content under the number is the same record and keeps it. A posted document keeps its number: its journal
// entries refer to it by number, so it is held back and the user is told.
Renumbering renumberTakenNumbers(RequestContext& ctx, const std::string& owner, const CloudLink& link) {
    Renumbering out;
    const std::string box = outboxKey(owner);
    const json outbox = ctx.txn.getList(box);
    std::map<std::string, std::vector<std::pair<std::string, json>>> candidates;  // field -> (number, record)
    std::set<std::string> replaced;
    for (const auto& e : outbox)
        if (e.value("replace", false)) replaced.insert(e.value("coll", ""));
    for (const auto& e : outbox) {
        const std::string field = e.value("coll", ""), rid = e.value("rid", "");
        const Numbered* n = numberedFor(field);
        if (!n || rid.empty() || replaced.count(field)) continue;
        if (knownVersion(ctx.txn, owner, field, rid)) continue;  // the backend has confirmed it before
        auto rec = ctx.txn.listGet(physical(owner, collectionForField(field)->localKey), rid);
        if (!rec) continue;
        const std::string number = numberOf(*rec, *n);
        if (!number.empty()) candidates[field].push_back({number, *rec});
    }
    if (candidates.empty()) return out;

    const std::string book = journalBook(owner);
    for (auto& [field, list] : candidates) {
        const Numbered& n = *numberedFor(field);
        std::vector<std::string> numbers;
        for (const auto& c : list) numbers.push_back(c.first);
        auto rows = rowsHolding(link, owner, field, numbers);
        if (!rows) return out;  // the push that follows reports the backend's state
        // The usual answer: nobody else holds these numbers, and the local list need not be read at all.
        if (rows->empty()) continue;
        const std::string key = physical(owner, collectionForField(field)->localKey);
        json local = ctx.txn.getList(key);
        std::set<std::string> used;  // numbers and ids in the local list and given out in this pass
        for (const auto& rec : local) {
            used.insert(idText(rec));
            for (const char* f : n.numberFields)
                if (std::string v = textField(rec, f); !v.empty()) used.insert(v);
        }
        for (auto& [number, rec] : list) {
            bool taken = false;
            for (const auto& row : *rows)
                if (row.value("doc_no", json()) == number && row.value("payload", json()) != rec) taken = true;
            if (!taken) continue;
            const std::string oldId = idText(rec);
            bool posted = rec.is_object() && rec.value("posted", json(false)) == true;
            for (auto snap = books::journal_store::view(ctx.txn, book); const auto& e : snap->entries)
                posted = posted || (e->docId.is_string() && trim(e->docId.get<std::string>()) == number);
            if (posted) {
                out.held.insert(field + ":" + oldId);
                out.heldNumbers.push_back(number);
                continue;
            }
            std::string next;
            for (int64_t step = 1;; ++step) {
                if (step > 100000) {
                    next = number + "-DUP";
                    break;
                }
                const std::string cand = nextNumber(number, step);
                if (used.count(cand)) continue;
                auto held = rowsHolding(link, owner, field, {cand});
                if (!held) return out;
                if (held->empty()) {
                    next = cand;
                    break;
                }
                used.insert(cand);
            }
            used.insert(next);
            json renamed = rec;
            for (const char* f : n.numberFields)
                if (textField(renamed, f) == number) renamed[f] = next;
            if (oldId == number) renamed["id"] = next;
            renamed["_renumbered"] = {{"from", number}, {"at", isoTimestamp(ctx.ws.clock().nowMs())}};
            const std::string newId = idText(renamed);
            for (auto& r : local)
                if (idText(r) == oldId) r = renamed;
            ctx.txn.setList(key, local);
            // The record that holds the number under the same id was passed over by the pull while this one
            // waited: it is the backend's, and this copy takes it now.
            if (idText(renamed) != oldId)
                for (const auto& row : *rows)
                    if (row.value("rec_id", json()) == cloud::recordId(field, oldId) &&
                        row.value("payload", json()).is_object()) {
                        ctx.txn.listUpsert(key, row["payload"], false);
                        rememberVersion(ctx.txn, owner, field, oldId, row.value("version", json()));
                        local = ctx.txn.getList(key);
                    }
            ctx.txn.listRemove(box, field + ":" + oldId);
            queue(ctx, owner, json{{"id", field + ":" + newId}, {"coll", field}, {"rid", newId}});
            out.pairs.push_back(number + " -> " + next);
        }
    }
    return out;
}

std::string shownName(const std::string& field, const json& rec, const std::string& id) {
    if (const Numbered* n = numberedFor(field))
        if (std::string no = numberOf(rec, *n); !no.empty()) return no;
    return id;
}

}  // namespace

namespace {

// What one push of the records path sends, worked out from the outbox before anything is written.
struct PushPlan {
    json changes = json::array();
    json deletes = json::array();
    json replace = json::array();
    bool meta = false;
    std::set<std::string> touched;  // collections replaced or losing records: the guard looks at them
    std::set<std::string> replaced;
    std::map<std::string, int> removals;
    std::set<std::string> heldEntries;  // outbox ids waiting with a held document
    std::map<std::string, size_t> knownByField;
};

struct PushRun {
    RequestContext& ctx;
    const std::string& owner;
    CloudLink& link;
    std::string box, book, states;
    bool forced = false;
    Renumbering renumbered;
    json outbox;
};

size_t localSize(PushRun& run, const std::string& field) {
    if (field == kJournals) return books::journal_store::view(run.ctx.txn, run.book)->entries.size();
    const Collection* coll = collectionForField(field);
    return coll ? run.ctx.txn.listSize(physical(run.owner, coll->localKey)) : 0;
}

json withBase(PushRun& run, json change, const std::string& field, const std::string& rid) {
    if (auto v = knownVersion(run.ctx.txn, run.owner, field, rid)) change["base_version"] = *v;
    return change;
}

// Collections queued whole: every record they hold goes, and what they drop of what this copy knows
// counts as deleted.
void planReplaced(PushRun& run, PushPlan& plan) {
    auto& ctx = run.ctx;
    for (const auto& e : run.outbox)
        if (e.value("replace", false)) plan.replaced.insert(e.value("coll", ""));
    for (const auto& field : plan.replaced) {
        const Collection* coll = collectionForField(field);
        if (!coll) continue;
        plan.replace.push_back(field);
        plan.touched.insert(field);
        const std::string key = physical(run.owner, coll->localKey);
        std::set<std::string> ids;
        for (const auto& rec : ctx.txn.getList(key)) {
            const std::string id = idText(rec);
            if (id.empty()) continue;
            ids.insert(id);
            auto at = ctx.txn.listEntry(key, id);
            plan.changes.push_back(
                {{"collection", field}, {"id", id}, {"seq", at ? at->first : 0}, {"payload", rec}});
        }
        // What the replacement drops of what this copy knows is a deletion too.
        for (const auto& st : ctx.txn.getList(run.states))
            if (st.value("c", "") == field && !ids.count(st.value("r", ""))) ++plan.removals[field];
    }
}

// Records queued one by one.
void planQueued(PushRun& run, PushPlan& plan) {
    auto& ctx = run.ctx;
    for (const auto& e : run.outbox) {
        const std::string field = e.value("coll", "");
        if (field == kMetaEntry) {
            plan.meta = true;
            continue;
        }
        if (e.value("replace", false) || plan.replaced.count(field) || run.renumbered.held.count(e.value("id", "")))
            continue;
        const std::string rid = e.value("rid", "");
        if (field == kJournals) {
            auto j = books::journal_store::find(ctx.txn, run.book, rid);
            // The entries of a document held back wait with it.
            if (j && j->docId.is_string() &&
                std::count(run.renumbered.heldNumbers.begin(), run.renumbered.heldNumbers.end(),
                           trim(j->docId.get<std::string>()))) {
                plan.heldEntries.insert(e.value("id", ""));
                continue;
            }
            // Journal entries go as the posting's write-through sends them: unconditionally, each change in the
            // audit trail with its before and after images (the versions this copy keeps would be stale after
            // a write-through, and a stale one must not throw away a posting).
            if (j) plan.changes.push_back({{"collection", field}, {"id", rid}, {"payload", books::entryToJson(*j)}});
            else plan.deletes.push_back({{"collection", field}, {"id", rid}, {"deleted", true}});
            if (!j) ++plan.removals[field];
            continue;
        }
        const Collection* coll = collectionForField(field);
        if (!coll) continue;
        auto rec = ctx.txn.listEntry(physical(run.owner, coll->localKey), rid);
        if (rec) {
            plan.changes.push_back(withBase(
                run, {{"collection", field}, {"id", rid}, {"seq", rec->first}, {"payload", rec->second}}, field, rid));
        } else {
            plan.deletes.push_back(withBase(run, {{"collection", field}, {"id", rid}, {"deleted", true}}, field, rid));
            ++plan.removals[field];
        }
    }
}

PushPlan planPush(PushRun& run) {
    PushPlan plan;
    planReplaced(run, plan);
    planQueued(run, plan);
    // How many records this copy knows per collection: asked only when something is removed (a save of one
    // record reads none of it).
    if (!plan.removals.empty())
        for (const auto& st : run.ctx.txn.getList(run.states)) ++plan.knownByField[st.value("c", "")];
    for (const auto& [field, n] : plan.removals) {
        // One record deleted is a deliberate act; a collection replaced or thinned out by several is
        // compared, and so is one emptied while this copy knows records of it (a list not loaded looks so).
        if (n > 1 || (localSize(run, field) == 0 && plan.knownByField[field] > 0)) plan.touched.insert(field);
    }
    return plan;
}

Status failPush(RequestContext& ctx, const std::string& reason) {
    logLine("[sync] push failed: " + reason);
    setState(ctx, "failed", reason);
    indicator(ctx, "failed", reason);
    notePending(ctx);
    ctx.effects.toast(kFailedToast, 6000, "error");
    failedBar(ctx, reason);
    return status(ctx);
}

// Whatever shrinks a collection is compared with the server's counts first.
std::optional<Status> guardAgainstLosses(PushRun& run, const PushPlan& plan) {
    auto& ctx = run.ctx;
    if (plan.touched.empty()) return std::nullopt;
    auto counts = run.link.cloud->rpc(run.link.token, "sync_counts", {{"p_owner", run.owner}, {"p_biz", ""}});
    if (!counts.ok()) {
        ctx.effects.add({{"kind", "dialog"},
                         {"title", "KOVIRA did not save."},
                         {"paragraphs", json::array({"Could not read your saved books to compare against. "
                                                     "Nothing was written — your data on the server is "
                                                     "untouched. Check your connection, or sign out and back "
                                                     "in."})}});
        setState(ctx, "blocked", "could not verify");
        indicator(ctx, "blocked", "could not verify");
        notePending(ctx);
        return status(ctx);
    }
    json local = json::object();
    for (const auto& field : plan.touched) local[field] = localSize(run, field);
    auto losses = guardLosses(counts.body, local);
    if (losses.empty() || run.forced) return std::nullopt;
    const std::string text = guardRefusalText(losses);
    ctx.ws.sync.blockedAt = newestStamp(run.outbox);
    logLine("[sync] write guard refused a save of " + run.owner);
    setState(ctx, "blocked", "would delete data");
    indicator(ctx, "blocked", "would delete data");
    notePending(ctx);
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

// Never many deletions of one collection in one push, unless the user forces it once.
std::optional<Status> guardMassDelete(PushRun& run, PushPlan& plan) {
    auto& ctx = run.ctx;
    if (run.forced) return std::nullopt;
    for (const auto& [field, n] : plan.removals) {
        const size_t known =
            std::max(plan.knownByField[field], localSize(run, field) + (plan.replaced.count(field) ? 0 : n));
        const int64_t cap = std::max<int64_t>(3, (static_cast<int64_t>(known) + 9) / 10);
        if (n <= cap) continue;
        const std::string text = "BLOCKED: " + std::to_string(n) + " deletions in " + field + " (cap " +
                                 std::to_string(cap) + ") - refusing mass delete";
        logLine("[sync] " + text + " (" + run.owner + ")");
        ctx.ws.sync.blockedAt = newestStamp(run.outbox);
        setState(ctx, "error", text);
        indicator(ctx, "error", text);
        notePending(ctx);
        ctx.effects.add({{"kind", "dialog"},
                         {"title", "KOVIRA did not save."},
                         {"paragraphs", json::array({text})},
                         {"buttons", json::array({json{{"label", "Force save"},
                                                       {"repeat", {{"module", "sync"}, {"action", "force"},
                                                                   {"body", json::object()}}}},
                                                  json{{"label", "Close"}}})}});
        return status(ctx);
    }
    return std::nullopt;
}

// The other copy's change stands: this copy takes the server's record and its version. False when the
// server's journal entry cannot be read.
bool takeServerCopy(PushRun& run, const std::string& field, const std::string& rid, const json& payload) {
    auto& ctx = run.ctx;
    if (field == kJournals) {
        try {
            books::JournalEntry e = books::entryFromJson(payload, false);
            if (auto local = books::journal_store::find(ctx.txn, run.book, rid)) e.seq = local->seq;
            if (books::journal_store::find(ctx.txn, run.book, rid)) books::journal_store::replace(ctx.txn, run.book, std::move(e));
            else books::journal_store::append(ctx.txn, run.book, std::move(e));
        } catch (const std::exception& ex) {
            logLine("[sync] journal " + rid + " from the server was not read: " + ex.what());
            return false;
        }
    } else if (const Collection* coll = collectionForField(field)) {
        ctx.txn.listUpsert(physical(run.owner, coll->localKey), payload, false);
    }
    return true;
}

// Each answer in the order sent: the version now held, or the server's copy winning a conflict.
void applyAnswers(PushRun& run, const json& sent, const json& results, std::vector<std::string>& conflicts) {
    for (size_t i = 0; i < sent.size() && i < results.size(); ++i) {
        const json& c = sent[i];
        const json& res = results[i];
        const std::string field = c.value("collection", ""), rid = c.value("id", "");
        const std::string st = res.value("status", "");
        if (st == "applied") {
            rememberVersion(run.ctx.txn, run.owner, field, rid, res.value("version", json()));
        } else if (st == "deleted" || st == "absent") {
            forgetVersion(run.ctx.txn, run.owner, field, rid);
        } else if (st == "conflict") {
            const json server = res.value("server", json::object());
            const json payload = server.value("payload", json());
            if (!payload.is_object()) continue;
            if (!takeServerCopy(run, field, rid, payload)) continue;
            rememberVersion(run.ctx.txn, run.owner, field, rid, server.value("version", json()));
            conflicts.push_back(shownName(field, payload, rid));
        }
    }
}

// Sends the plan; the refusal of the server as the push's answer.
std::optional<Status> sendPlan(PushRun& run, PushPlan& plan, std::vector<std::string>& conflicts) {
    auto& ctx = run.ctx;
    if (plan.meta) {
        auto r = run.link.cloud->upsert(run.link.token, "rec_meta",
                                        json::array({json{{"owner_id", run.owner}, {"meta", metaOf(ctx, run.owner)}}}),
                                        "owner_id");
        if (!r.ok()) return failPush(ctx, replyReason(r));
    }
    if (plan.changes.empty() && plan.deletes.empty() && plan.replace.empty()) return std::nullopt;
    json all = plan.deletes;
    for (auto& c : plan.changes) all.push_back(std::move(c));
    json args = {{"p_owner", run.owner}, {"p_biz", ""}, {"p_changes", all}, {"p_counts", false}};
    if (!plan.replace.empty()) args["p_replace"] = plan.replace;
    auto r = run.link.cloud->rpc(run.link.token, "sync_push", args);
    if (!r.ok()) return failPush(ctx, replyReason(r));
    const json results = r.body.is_object() ? r.body.value("results", json::array()) : json::array();
    for (const auto& field : plan.replaced) {
        std::set<std::string> ids;
        if (const Collection* coll = collectionForField(field))
            for (const auto& rec : ctx.txn.getList(physical(run.owner, coll->localKey))) ids.insert(idText(rec));
        for (const auto& st : ctx.txn.getList(run.states))
            if (st.value("c", "") == field && !ids.count(st.value("r", "")))
                ctx.txn.listRemove(run.states, st.value("id", std::string()));
    }
    applyAnswers(run, all, results, conflicts);
    return std::nullopt;
}

// What was sent leaves the outbox, unless it changed again meanwhile; then the state and the notices.
Status finishPush(PushRun& run, const PushPlan& plan, const std::vector<std::string>& conflicts) {
    auto& ctx = run.ctx;
    for (const auto& e : run.outbox) {
        const std::string id = e.value("id", "");
        if (run.renumbered.held.count(id) || plan.heldEntries.count(id)) continue;
        auto now = ctx.txn.listGet(run.box, id);
        if (now && now->value("n", "") == e.value("n", "")) ctx.txn.listRemove(run.box, id);
    }
    ctx.commit();
    ctx.ws.sync.sentSinceSnapshot = true;
    if (!conflicts.empty()) {
        std::string names;
        for (const auto& n : conflicts) names += (names.empty() ? "" : ", ") + n;
        ctx.effects.toast("⚠️ Changed on another computer - its version was kept: " + names, 9000, "warn");
    }
    if (!run.renumbered.held.empty()) {
        std::string nos;
        for (const auto& n : run.renumbered.heldNumbers) nos += (nos.empty() ? "" : ", ") + n;
        const std::string text = "Posted, and the number is already used on the server: " + nos +
                                 " - cancel its posting and save it again to renumber it";
        ctx.ws.sync.blockedAt = newestStamp(ctx.txn.getList(run.box));
        setState(ctx, "error", text);
        indicator(ctx, "error", text);
        notePending(ctx);
        ctx.effects.toast("⚠️ " + text, 12000, "warn");
        return status(ctx);
    }
    const bool wasFailed = ctx.ws.sync.state == "failed" || ctx.ws.sync.state == "blocked" ||
                           ctx.ws.sync.state == "error";
    setState(ctx, conflicts.empty() ? "ok" : "conflict", conflicts.empty() ? "" : "kept the server's version");
    ctx.ws.sync.lastOkAt = isoTimestamp(ctx.ws.clock().nowMs());
    indicator(ctx, conflicts.empty() ? "ok" : "conflict");
    notePending(ctx);
    if (wasFailed) clearBar(ctx);
    return status(ctx);
}

}  // namespace

Status push(RequestContext& ctx, bool force) {
    // The storage mode and the sub-businesses may take the push over; the records path follows otherwise.
    if (auto routed = routePush(ctx, force)) return *routed;
    auto owner = ownerOf(ctx);
    if (!owner) return status(ctx);
    const std::string box = outboxKey(*owner);
    if (ctx.txn.listSize(box) == 0) {
        if (ctx.ws.sync.state != "ok" && ctx.ws.sync.state != "ready") {
            setState(ctx, "ok", "");
            indicator(ctx, "ok");
            clearBar(ctx);
        }
        notePending(ctx);
        return status(ctx);
    }
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) {
        setState(ctx, "pending", "not signed in to the server");
        return status(ctx);
    }
    PushRun run{ctx, *owner, *link, box, journalBook(*owner), stateKey(*owner), force || ctx.ws.sync.forceNext, {}, {}};

    // Our writes from here on come from the backend or move queued changes: none is a change to capture.
    ctx.syncQuiet = true;
    run.renumbered = renumberTakenNumbers(ctx, *owner, *link);
    if (!run.renumbered.pairs.empty()) {
        std::string pairs;
        for (const auto& p : run.renumbered.pairs) pairs += (pairs.empty() ? "" : ", ") + p;
        ctx.effects.toast("⚠️ Number already used while offline - renumbered: " + pairs, 9000, "warn");
        ctx.commit();
    }
    run.outbox = ctx.txn.getList(box);

    PushPlan plan = planPush(run);
    if (auto refused = guardAgainstLosses(run, plan)) return *refused;
    if (auto refused = guardMassDelete(run, plan)) return *refused;
    if (run.forced) ctx.ws.sync.forceNext = false;
    std::vector<std::string> conflicts;
    if (auto failed = sendPlan(run, plan, conflicts)) return *failed;
    return finishPush(run, plan, conflicts);
}

Status pushAfterRequest(RequestContext& ctx) {
    if ((ctx.ws.sync.state == "blocked" || ctx.ws.sync.state == "error") && !ctx.ws.sync.blockedAt.empty()) {
        auto owner = ownerOf(ctx);
        if (owner && newestStamp(ctx.txn.getList(outboxKey(*owner))) == ctx.ws.sync.blockedAt) return status(ctx);
    }
    return push(ctx);
}

bool confirmed(RequestContext& ctx) {
    auto owner = ownerOf(ctx);
    if (!owner) return false;
    // A conflict resolved for the server's copy leaves nothing unsent.
    return ctx.txn.listSize(outboxKey(*owner)) == 0 &&
           (ctx.ws.sync.state == "ok" || ctx.ws.sync.state == "conflict");
}


}  // namespace kovira::platform::sync
