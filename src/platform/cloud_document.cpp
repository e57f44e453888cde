/*
 * Turns one business's local keys into a single JSON document and back, and routes sync pushes and
 * pulls for logins whose storage mode is "blob" or "dual". assemble walks the field table plus
 * every other key under the partition prefix; apply merges or overwrites those fields from a cloud
 * document, skipping what the outbox still holds as pending; guardLosses compares a new document
 * with the stored one before a guarded write. routePush and routePull run ahead of the records
 * path: they first send or fetch sub-business documents, then handle a blob login's main document
 * themselves, or call the records push or pull with a thread-local flag set so the nested call is
 * not routed again, writing or checking the dual document afterwards. setMode records a new mode
 * with the backend before storing it locally.
 */
#include "platform/cloud_document.hpp"

#include <cmath>
#include <map>

#include "cloud/cloud_client.hpp"
#include "cloud/rec_index.hpp"
#include "common/dates.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "ledger/journal.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/cloud_sync_internal.hpp"
#include "platform/journal_store.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform::sync::document {

using namespace detail;

namespace {

// How a field of the document is held locally and how a document from the cloud is brought back.
enum class Form { List, Object, LedgerMap, Text, Journals, Profile, WfData };
// Profile and Journals have handlers of their own in apply: a profile is written only when it is a
// non-empty object, and journal entries are merged one by one into the journal store.
enum class Restore {
    Merge,              // merged by id
    MergeIfAny,         // merged by id, only when the cloud's list is not empty
    Replace,            // overwritten when present
    ReplaceIfAny,       // overwritten when not empty
    Profile, Journals,
};

// One row of kFields: the document's field name, the logical key it maps to (prefixed per owner
// and business by keyOf), how the value is held locally and how a cloud value is restored.
struct Field {
    const char* field;
    std::string_view key;
    Form form;
    Restore restore;
};

// The document's fields in the order the document lists them. The practice's own keys (its workflow, its
// error list, its colour) are never part of a client's document.
const Field kFields[] = {
    {"invoices", keys::kInvSavedList, Form::List, Restore::Merge},
    {"cnotes", keys::kCnSavedList, Form::List, Restore::Merge},
    {"dnotes", keys::kDnSavedList, Form::List, Restore::Merge},
    {"pos", keys::kPoSavedList, Form::List, Restore::Merge},
    {"pibills", keys::kPiSavedList, Form::List, Restore::Merge},
    {"parties", keys::kPartyMaster, Form::List, Restore::Merge},
    {"bizProfile", keys::kBizProfile, Form::Profile, Restore::Profile},
    {"recSnapshot", keys::kRecSnapshot, Form::Object, Restore::Replace},
    {"invBrandSettings", keys::kInvBrandSettings, Form::Object, Restore::Replace},
    {"brsState", keys::kBrsState, Form::Object, Restore::Replace},
    {"postingMap", keys::kKovaPostingMap, Form::Object, Restore::Replace},
    {"itemGroupLedgers", keys::kKovaItemGroupLedgers, Form::Object, Restore::Replace},
    {"journals", keys::kAccJournals, Form::Journals, Restore::Journals},
    {"ledgerMap", keys::kAccLedgerMap, Form::LedgerMap, Restore::Replace},
    {"auditLog", keys::kAccAuditLog, Form::List, Restore::ReplaceIfAny},
    {"stockItems", keys::kStkItems, Form::List, Restore::MergeIfAny},
    {"stockMovements", keys::kStkMovements, Form::List, Restore::ReplaceIfAny},
    {"ccProjects", keys::kCcProjects, Form::List, Restore::Replace},
    {"ccBranches", keys::kCcBranches, Form::List, Restore::Replace},
    {"ccDivisions", keys::kCcDivisions, Form::List, Restore::Replace},
    {"gstRegs", keys::kGstRegs, Form::List, Restore::Replace},
    {"multiGstin", keys::kMultiGstin, Form::Text, Restore::Replace},
    {"ccConfig", keys::kCcConfig, Form::Object, Restore::Replace},
    {"ccEnabled", keys::kCcEnabled, Form::Text, Restore::Replace},
    {"seq_inv", keys::kInvSeq, Form::Text, Restore::Replace},
    {"seq_pi", keys::kPiSeq, Form::Text, Restore::Replace},
    {"seq_po", keys::kPoSeq, Form::Text, Restore::Replace},
    {"seq_cn", keys::kCnSeq, Form::Text, Restore::Replace},
    {"seq_dn", keys::kDnSeq, Form::Text, Restore::Replace},
    {"seq_dc", keys::kDcSeq, Form::Text, Restore::Replace},
    {"dcList", keys::kDcSavedList, Form::List, Restore::MergeIfAny},
    {"ewbList", keys::kEwbList, Form::List, Restore::MergeIfAny},
    {"recurringList", keys::kRecurringList, Form::List, Restore::MergeIfAny},
    {"faAssets", keys::kFaAssets, Form::List, Restore::MergeIfAny},
    {"faSettings", keys::kFaSettings, Form::Object, Restore::Replace},
    {"subscriptions", keys::kSubscriptions, Form::List, Restore::MergeIfAny},
    {"pcnotes", keys::kPcnSavedList, Form::List, Restore::Merge},
    {"pdnotes", keys::kPdnSavedList, Form::List, Restore::Merge},
    {"wfData", keys::kWfData, Form::WfData, Restore::ReplaceIfAny},
};

// Linear scan of kFields; nullptr means the logical key is no named field, so assemble and apply
// carry it under "x" instead unless it is a record collection.
const Field* fieldForKey(std::string_view logical) {
    for (const Field& f : kFields)
        if (f.key == logical) return &f;
    return nullptr;
}

// The guarded collections of a whole-document write, in the order the refusal names them.
const char* const kDocGuarded[] = {"invoices", "parties", "journals", "stockItems", "stockMovements", "pibills",
                                   "cnotes",   "dnotes",  "pos",      "faAssets",   "auditLog",       "dcList",
                                   "gstRegs",  "ccProjects", "ccBranches", "ccDivisions", "pcnotes", "pdnotes"};

// An absent key and stored text that does not parse both come back as nullopt, so callers treat
// corrupt values like missing ones.
std::optional<json> parsed(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return parseJson(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The owner's own flag decides whenever it holds any text; only when it is empty or absent does
// the global flag count. Example: own "0" with global "1" gives false; own absent with global "1"
// gives true.
bool journalsCut(const StoreTxn& txn, const std::string& owner) {
    const std::string own = txn.get(keyOf(owner, "", keys::kBlobJournalsCut)).value_or("");
    return own == "1" || (own.empty() && txn.get(keys::kBlobJournalsCut).value_or("") == "1");
}

}  // namespace

// Exactly three names are accepted; anything else, including the empty string, fails.
bool isMode(std::string_view mode) { return mode == kRecords || mode == kDual || mode == kBlob; }

// Example: owner "42", biz "7", logical "inv" gives "u_42_b7_inv"; with an empty biz, "u_42_inv".
// An empty logical name gives the prefix that assemble scans.
std::string keyOf(const std::string& owner, const std::string& biz, std::string_view logical) {
    return "u_" + owner + "_" + (biz.empty() ? "" : "b" + biz + "_") + std::string(logical);
}

std::string storageModeKey(const std::string& owner) { return keyOf(owner, "", keys::kStorageMode); }

// An unset or unknown stored mode reads as records, so a login that never chose a mode stays on
// the records path.
std::string storageMode(const StoreTxn& txn, const std::string& owner) {
    const std::string m = txn.get(storageModeKey(owner)).value_or("");
    return isMode(m) ? m : kRecords;
}

std::string documentKey(const std::string& email, const std::string& biz) {
    return toLower(trim(email)) + (biz.empty() ? "" : "::b" + biz);
}

// ---------------------------------------------------------------------------------------------------------
// Assembly

json assemble(const StoreTxn& txn, const std::string& owner, const std::string& biz, bool withJournals,
              const std::string& isoNow) {
    // Every kFields entry appears in the result even when its key is missing, so a reader always
    // finds each field; only the empty form differs by Form.
    json doc = json::object();
    for (const Field& f : kFields) {
        const std::string key = keyOf(owner, biz, f.key);
        json v;
        // A key that cannot be read contributes its empty form.
        switch (f.form) {
            case Form::List: v = txn.getList(key); break;
            // A missing, unparsable or non-object value becomes null here, which apply's Replace
            // and Profile rules then ignore.
            case Form::Object:
            case Form::Profile: {
                auto p = parsed(txn.get(key));
                v = p && p->is_object() ? *p : json();
                break;
            }
            // Unlike plain objects, the ledger map and workflow data fall back to an empty object
            // rather than null.
            case Form::LedgerMap:
            case Form::WfData: {
                auto p = parsed(txn.get(key));
                v = p && p->is_object() ? *p : json::object();
                break;
            }
            // A missing text key becomes null, which apply reads as "remove the key" for Text
            // fields, so a switch turned off travels as off.
            case Form::Text: {
                auto t = txn.get(key);
                v = t ? json(*t) : json();
                break;
            }
            // With withJournals false the field stays an empty array and the entries travel
            // through the journal table instead; null slots of the snapshot are skipped.
            case Form::Journals: {
                v = json::array();
                if (withJournals)
                    for (auto snap = books::journal_store::view(txn, key); const auto& e : snap->entries)
                        if (e) v.push_back(books::entryToJson(*e));
                break;
            }
        }
        doc[f.field] = std::move(v);
    }
    // Every other key of the business travels as its stored text, by its logical name.
    json x = json::object();
    // For the main business this prefix also matches the keys of its sub-businesses; the biz check
    // below leaves those out.
    const std::string prefix = keyOf(owner, biz, "");
    for (const auto& k : txn.keysWithPrefix(prefix)) {
        auto pk = parsePartitionKey(k);
        // Keys that parse to another owner or business, named fields and record collections are
        // left out of "x".
        if (!pk || pk->owner != owner || pk->biz != biz || fieldForKey(pk->logical) || collectionForKey(pk->logical))
            continue;
        // A list key is stored as its JSON text, so every value under "x" is a string; apply
        // parses it back when the local key is a list.
        if (txn.isList(k)) x[pk->logical] = jsonText(txn.getList(k));
        else if (auto v = txn.get(k)) x[pk->logical] = *v;
    }
    doc["x"] = std::move(x);
    doc["syncedAt"] = isoNow;
    return doc;
}

// ---------------------------------------------------------------------------------------------------------
// Merge and apply

json mergeById(const json& cloud, const json& local, const std::set<std::string>& keepLocal) {
    // A record without a string savedAt compares as the empty string, so any dated record counts
    // as newer; ISO timestamps compare correctly as plain strings.
    auto savedAt = [](const json& r) {
        auto it = r.find("savedAt");
        return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Local records indexed by id; of duplicate ids the first wins, and records without an id are
    // never indexed.
    std::map<std::string, const json*> localById;
    if (local.is_array())
        for (const auto& r : local) {
            const std::string id = idText(r);
            if (!id.empty() && !localById.count(id)) localById[id] = &r;
        }
    // Cloud order comes first: each cloud id once, taking the cloud copy only when its savedAt is
    // strictly later and the id is not pending here. Example: cloud A saved at T2, local A at T1 →
    // cloud A; if A is pending locally, local A stays although older.
    json out = json::array();
    std::set<std::string> taken;
    if (cloud.is_array())
        for (const auto& r : cloud) {
            const std::string id = idText(r);
            if (id.empty() || !taken.insert(id).second) continue;
            auto mine = localById.find(id);
            if (mine == localById.end()) out.push_back(r);
            else if (!keepLocal.count(id) && savedAt(r) > savedAt(*mine->second)) out.push_back(r);
            else out.push_back(*mine->second);
        }
    // Local records whose id the cloud lacks are appended in local order; records without an id,
    // and repeated ids, from either side are dropped.
    if (local.is_array())
        for (const auto& r : local) {
            const std::string id = idText(r);
            if (!id.empty() && taken.insert(id).second) out.push_back(r);
        }
    return out;
}

// Outbox ids are "field:id" for one record and "field:*" for a whole collection (as setMode queues
// them); kMetaEntry marks pending settings.
bool Pending::has(const std::string& field, const std::string& id) const { return ids.count(field + ":" + id) > 0; }
bool Pending::whole(const std::string& field) const { return ids.count(field + ":*") > 0; }
bool Pending::meta() const { return ids.count(kMetaEntry) > 0; }

namespace {

// ids is ordered, so lower_bound reaches the first id with the prefix and the loop ends at the
// first without it. Example: prefix "parties:" over {"invoices:7", "parties:*", "parties:3"} gives
// {"*", "3"}.
std::set<std::string> pendingIdsOf(const Pending& pending, const std::string& field) {
    std::set<std::string> out;
    const std::string prefix = field + ":";
    for (auto it = pending.ids.lower_bound(prefix); it != pending.ids.end() && it->starts_with(prefix); ++it)
        out.insert(it->substr(prefix.size()));
    return out;
}

// Entries pending locally are kept as they are; an unknown id is appended, a known one is replaced
// only when its JSON differs, so an unchanged pull writes nothing. Local entries missing from the
// list are left in place, and a malformed entry is logged without stopping the rest.
void applyJournals(RequestContext& ctx, const std::string& book, const json& list, const std::string& field,
                   const Pending& pending) {
    for (const auto& payload : list) {
        const std::string id = idText(payload);
        if (id.empty() || pending.has(field, id)) continue;
        try {
            books::JournalEntry e = books::entryFromJson(payload, false);
            auto local = books::journal_store::find(ctx.txn, book, id);
            if (!local) books::journal_store::append(ctx.txn, book, std::move(e));
            else if (books::entryToJson(*local) != books::entryToJson(e))
                books::journal_store::replace(ctx.txn, book, std::move(e));
        } catch (const std::exception& ex) {
            logLine("[sync] journal " + id + " of the cloud document was not read: " + ex.what());
        }
    }
}

// Writes the text of a plain key unless it already holds it.
void setText(RequestContext& ctx, const std::string& key, const std::string& text) {
    // Also rewrites when the key currently holds a list, turning it into plain text.
    if (ctx.txn.isList(key) || ctx.txn.get(key) != text) ctx.txn.set(key, text);
}

// Compares first so an unchanged list causes no write.
void setList(RequestContext& ctx, const std::string& key, const json& list) {
    if (ctx.txn.getList(key) != list) ctx.txn.setList(key, list);
}

}  // namespace

// Returns the logical keys that failed to restore, each also raising a toast; a non-object
// document restores nothing and returns an empty list.
std::vector<std::string> apply(RequestContext& ctx, const std::string& owner, const std::string& biz,
                               const json& doc, const Pending& pending) {
    std::vector<std::string> failed;
    if (!doc.is_object()) return failed;
    // Marks the writes that follow as coming from the backend; the previous value is not put back
    // before returning.
    ctx.syncQuiet = true;
    for (const Field& f : kFields) {
        auto it = doc.find(f.field);
        if (it == doc.end()) continue;
        const json& v = *it;
        const std::string key = keyOf(owner, biz, f.key);
        // Only fields the records path knows as collections can be pending per id or as a whole.
        const bool isRecordList = collectionForKey(f.key) != nullptr;
        // Settings and counters changed here and not yet sent are newer than the cloud's.
        if (!isRecordList && f.restore != Restore::Journals && pending.meta()) continue;
        // A whole-collection replace waiting to go out means the local list is to overwrite the
        // cloud's, so nothing of the cloud's is merged in.
        if (isRecordList && pending.whole(f.field)) continue;
        try {
            switch (f.restore) {
                case Restore::MergeIfAny:
                case Restore::Merge:
                    // Pending ids go to mergeById as keepLocal, so a record edited here is not
                    // replaced by the cloud's copy even when that is newer.
                    if (!v.is_array() || (f.restore == Restore::MergeIfAny && v.empty())) break;
                    setList(ctx, key, mergeById(v, ctx.txn.getList(key), pendingIdsOf(pending, f.field)));
                    break;
                case Restore::ReplaceIfAny:
                case Restore::Replace:
                    if (f.form == Form::Text) {
                        // A switch or counter turned off in the cloud is off here too.
                        if (v.is_null()) {
                            if (ctx.txn.contains(key)) ctx.txn.remove(key);
                        } else {
                            setText(ctx, key, v.is_string() ? v.get<std::string>() : jsonText(v));
                        }
                        break;
                    }
                    // For non-text forms null leaves the key alone; ReplaceIfAny also keeps the
                    // local value when the cloud's is empty, e.g. an empty auditLog does not wipe
                    // the local log.
                    if (v.is_null() || (f.restore == Restore::ReplaceIfAny && v.empty())) break;
                    // A value of the wrong type (a non-array for a list, a non-object otherwise)
                    // is skipped silently, not counted as failed.
                    if (f.form == Form::List) {
                        if (v.is_array()) setList(ctx, key, v);
                    } else if (v.is_object()) {
                        setText(ctx, key, jsonText(v));
                    }
                    break;
                case Restore::Profile:
                    // An empty profile object never overwrites the local profile.
                    if (v.is_object() && !v.empty()) setText(ctx, key, jsonText(v));
                    break;
                case Restore::Journals:
                    // Pending journal ids are looked up under kJournals, whatever the field is
                    // named.
                    if (v.is_array()) applyJournals(ctx, key, v, kJournals, pending);
                    break;
            }
        } catch (const std::exception& e) {
            // One field's failure is logged and recorded, and the loop goes on with the next
            // field.
            logLine("[sync] " + key + " was not restored from the cloud: " + e.what());
            failed.push_back(std::string(f.key));
        }
    }
    // The other keys of the business, as they were stored.
    auto x = doc.find("x");
    // While settings are pending every extra key is skipped, as the non-record fields above are.
    if (x != doc.end() && x->is_object() && !pending.meta())
        for (const auto& [logical, value] : x->items()) {
            // Only namespaced names are restored, and none that a named field, a record collection
            // or the journals already carry.
            if (!isNamespacedKey(logical) || fieldForKey(logical) || collectionForKey(logical) ||
                logical == keys::kAccJournals)
                continue;
            try {
                const std::string key = keyOf(owner, biz, logical);
                const std::string text = value.is_string() ? value.get<std::string>() : jsonText(value);
                // The local key's current shape decides: a list key gets the text parsed as JSON
                // (a parse failure lands in failed), any other key gets the text itself.
                if (ctx.txn.isList(key)) setList(ctx, key, parseJson(text));
                else setText(ctx, key, text);
            } catch (const std::exception& e) {
                logLine("[sync] " + logical + " was not restored from the cloud: " + e.what());
                failed.push_back(logical);
            }
        }
    // One toast per failed key, raised only after all fields and extra keys were tried.
    for (const auto& key : failed) ctx.effects.toast(kRestoreFailedPrefix + key + kRestoreFailedSuffix, 9000, "error");
    return failed;
}

// ---------------------------------------------------------------------------------------------------------
// Guard

std::vector<std::string> guardLosses(const json& serverDoc, const json& newDoc, bool journalsCut) {
    std::vector<std::string> lines;
    // A document that is not an object, or a field that is missing or not an array, counts as zero
    // records.
    auto count = [](const json& doc, const char* field) -> int64_t {
        if (!doc.is_object()) return 0;
        auto it = doc.find(field);
        return it != doc.end() && it->is_array() ? static_cast<int64_t>(it->size()) : 0;
    };
    for (const char* field : kDocGuarded) {
        // Under the journal cut the new document carries no journal entries, so comparing them
        // would always look like a total loss.
        if (journalsCut && std::string_view(field) == kJournals) continue;
        const int64_t server = count(serverDoc, field);
        const int64_t now = count(newDoc, field);
        // Refused when the server had records and none remain, or had at least 20 and fewer than
        // half remain. Example: 40 → 19 is refused (38 < 40), 40 → 20 passes, 10 → 1 passes, 10 →
        // 0 is refused.
        if ((server > 0 && now == 0) || (server >= 20 && now * 2 < server))
            lines.push_back("  " + std::string(field) + ": " + std::to_string(server) + " → " + std::to_string(now));
    }
    // The one guarded setting: multi-GSTIN going from "1" to anything else, absent included, is
    // reported.
    auto multi = [](const json& doc) {
        return doc.is_object() && doc.contains("multiGstin") && doc["multiGstin"] == "1";
    };
    if (multi(serverDoc) && !multi(newDoc)) lines.push_back("  multi-GSTIN: ON → OFF");
    return lines;
}

}  // namespace kovira::platform::sync::document

// ---------------------------------------------------------------------------------------------------------
// Pushes and pulls of whole documents

namespace kovira::platform::sync::detail {

namespace {

using document::keyOf;

// Outbox ids built from these are "bdoc:" plus the business and "bjournals:" plus business and
// entry id; pullBusinesses checks the first form to avoid pulling over a queued write.
constexpr const char* kBizDoc = "bdoc";           // outbox: a sub-business's document is to be written
constexpr const char* kBizJournals = "bjournals";  // outbox: a sub-business's journal entry is to be sent

// The push or pull that a route has handed back to the records path (nested calls are not routed again).
thread_local bool tlsRecordsPath = false;
// Sets the flag for its scope so routePush and routePull return nullopt for the nested push or
// pull they call; the destructor clears it even when that call throws.
struct RecordsPath {
    RecordsPath() { tlsRecordsPath = true; }
    ~RecordsPath() { tlsRecordsPath = false; }
};

// Dereferences the workspace user, so a signed-in user is required.
std::string emailOf(const RequestContext& ctx) { return toLower(trim(ctx.ws.user()->email)); }

// Moves sync to the failed state everywhere the user sees it (state, indicator, toast, bar) and
// returns the resulting status.
Status fail(RequestContext& ctx, const std::string& reason) {
    logLine("[sync] push failed: " + reason);
    setState(ctx, "failed", reason);
    indicator(ctx, "failed", reason);
    ctx.effects.toast(kFailedToast, 6000, "error");
    failedBar(ctx, reason);
    return status(ctx);
}

// Force is offered only for a guard refusal; "could not verify" shows the dialog without buttons.
// The force button repeats the request as the sync module's force action.
Status blocked(RequestContext& ctx, const std::string& detail, const std::string& text, bool offerForce) {
    setState(ctx, "blocked", detail);
    indicator(ctx, "blocked", detail);
    json dialog = {{"kind", "dialog"}, {"title", "KOVIRA did not save."}, {"paragraphs", json::array({text})}};
    if (offerForce) {
        ctx.effects.toast(kRefusedToast, 9000, "error");
        dialog["buttons"] = json::array(
            {json{{"label", "Force save"}, {"repeat", {{"module", "sync"}, {"action", "force"}, {"body", json::object()}}}},
             json{{"label", "Close"}}});
    }
    ctx.effects.add(std::move(dialog));
    return status(ctx);
}

// The document stored under `key`: nullopt when it could not be read, null when there is none.
std::optional<json> readDocument(const CloudLink& link, const std::string& owner, const std::string& key) {
    auto r = link.cloud->select(link.token, "practice_data",
                                {{"select", "data"}, {"user_email", "eq." + key}, {"owner_id", "eq." + owner},
                                 {"limit", "1"}});
    if (!r.ok() || !r.body.is_array()) return std::nullopt;
    if (r.body.empty()) return json();
    json data = r.body[0].value("data", json());
    // Data stored as a JSON string is parsed; text that does not parse counts as unreadable, not
    // as missing.
    if (data.is_string()) {
        try {
            data = parseJson(data.get<std::string>());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return data;
}

// version true is passed by the guarded writes; the snapshot after a dual push passes false, and
// setMode passes true only for blob.
cloud::CloudReply saveDocument(const CloudLink& link, const std::string& owner, const std::string& key,
                               const json& doc, bool version) {
    return link.cloud->rpc(link.token, "save_document",
                           {{"p_user_email", key}, {"p_owner", owner}, {"p_data", doc}, {"p_synced_from", "KOVIRA"},
                            {"p_version", version}});
}

// The journal entries of one business waiting in the outbox, sent as they stand now.
std::optional<std::string> sendJournals(RequestContext& ctx, const CloudLink& link, const std::string& owner,
                                        const std::string& biz, const std::vector<json>& entries) {
    // Nothing to send is success. Each entry's rid is looked up now, so the current state goes
    // out, and an entry no longer in the book is sent as deleted.
    if (entries.empty()) return std::nullopt;
    const std::string book = keyOf(owner, biz, keys::kAccJournals);
    json changes = json::array();
    for (const auto& e : entries) {
        const std::string rid = e.value("rid", "");
        auto j = books::journal_store::find(ctx.txn, book, rid);
        json c = {{"collection", kJournals}, {"id", rid}};
        if (j) c["payload"] = books::entryToJson(*j);
        else c["deleted"] = true;
        changes.push_back(std::move(c));
    }
    // The main business is sent with an empty p_biz, a sub-business as "b" plus its id.
    auto r = link.cloud->rpc(link.token, "sync_push",
                             {{"p_owner", owner}, {"p_biz", biz.empty() ? "" : "b" + biz}, {"p_changes", changes},
                              {"p_counts", false}});
    if (!r.ok()) return replyReason(r);
    return std::nullopt;
}

// Removes what was sent from the outbox, unless it changed again meanwhile.
void settle(RequestContext& ctx, const std::string& owner, const std::vector<json>& sent) {
    const std::string box = outboxKey(owner);
    const bool quiet = ctx.syncQuiet;
    ctx.syncQuiet = true;
    for (const auto& e : sent) {
        const std::string id = e.value("id", "");
        auto now = ctx.txn.listGet(box, id);
        // A differing "n" means the entry was queued again after it was read for sending, so it
        // stays for the next push.
        if (now && now->value("n", "") == e.value("n", "")) ctx.txn.listRemove(box, id);
    }
    ctx.commit();
    ctx.syncQuiet = quiet;
}

// Writes the whole document of one business behind the write guard: a numbered version (the backend keeps
// 50 per document key). Empty when it was written; otherwise the state reached.
std::optional<Status> writeGuarded(RequestContext& ctx, const CloudLink& link, const std::string& owner,
                                   const std::string& biz, bool force, const std::vector<json>& outbox) {
    // The journal cut applies only to the main business; sub-business documents always carry their
    // entries.
    const bool cut = biz.empty() && document::journalsCut(ctx.txn, owner);
    const json doc = document::assemble(ctx.txn, owner, biz, !cut, isoTimestamp(ctx.ws.clock().nowMs()));
    const std::string key = document::documentKey(ctx.ws.user()->email, biz);
    // A force from the call or one left in forceNext skips the guard once; forceNext is cleared so
    // the next push is guarded again.
    if (force || ctx.ws.sync.forceNext) {
        ctx.ws.sync.forceNext = false;
    } else {
        auto server = readDocument(link, owner, key);
        // An unreadable server document blocks the write; a missing one (null) counts as empty in
        // guardLosses, so any new document passes.
        if (!server) return blocked(ctx, "could not verify", document::kCouldNotVerify, false);
        const auto losses = document::guardLosses(*server, doc, cut);
        if (!losses.empty()) {
            json all = json::array();
            for (const auto& e : outbox) all.push_back(e);
            // Remembers the newest stamp of the outbox entries that were to go out with the
            // refused document.
            ctx.ws.sync.blockedAt = newestStamp(all);
            logLine("[sync] write guard refused a document of " + owner);
            return blocked(ctx, "would delete data", guardRefusalText(losses), true);
        }
    }
    auto r = saveDocument(link, owner, key, doc, true);
    if (!r.ok()) return fail(ctx, replyReason(r));
    return std::nullopt;
}

Status done(RequestContext& ctx) {
    // Read before setState overwrites it, so the bar is cleared only when leaving failed or
    // blocked.
    const bool wasFailed = ctx.ws.sync.state == "failed" || ctx.ws.sync.state == "blocked";
    setState(ctx, "ok", "");
    ctx.ws.sync.lastOkAt = isoTimestamp(ctx.ws.clock().nowMs());
    indicator(ctx, "ok");
    if (wasFailed) clearBar(ctx);
    return status(ctx);
}

// The sub-businesses whose documents or journal entries wait in the outbox.
std::optional<Status> pushBusinesses(RequestContext& ctx, const CloudLink& link, const std::string& owner,
                                     bool force, const json& outbox) {
    // Outbox entries grouped by business; entries of other collections are left for the main push.
    std::map<std::string, std::vector<json>> docs, journals;
    for (const auto& e : outbox) {
        const std::string coll = e.value("coll", "");
        if (coll == kBizDoc) docs[e.value("biz", "")].push_back(e);
        else if (coll == kBizJournals) journals[e.value("biz", "")].push_back(e);
    }
    if (docs.empty() && journals.empty()) return std::nullopt;
    // Journal entries of every business go before any document; one failure stops before anything
    // is settled, so every journal entry and document stays queued.
    for (const auto& [biz, entries] : journals)
        if (auto why = sendJournals(ctx, link, owner, biz, entries)) return fail(ctx, *why);
    for (const auto& [biz, entries] : journals) settle(ctx, owner, entries);
    // Each document is settled right after its write, so a later refusal leaves only the
    // businesses not yet written in the outbox.
    for (const auto& [biz, entries] : docs) {
        if (auto stop = writeGuarded(ctx, link, owner, biz, force, entries)) return stop;
        settle(ctx, owner, entries);
    }
    return std::nullopt;
}

// A "blob" login's main business: pending journal entries to the journal table, then the whole document.
Status pushBlob(RequestContext& ctx, const CloudLink& link, const std::string& owner, bool force) {
    // Every outbox entry is taken as covered by the document, so all are settled once the write
    // succeeds; entries settled already by pushBusinesses are no longer in the list read here.
    std::vector<json> outbox, journals;
    for (const auto& e : ctx.txn.getList(outboxKey(owner))) {
        outbox.push_back(e);
        if (e.value("coll", "") == kJournals) journals.push_back(e);
    }
    // An empty outbox needs no write and goes straight to the ok state.
    if (outbox.empty()) return done(ctx);
    // A failed journal send stops the push before the document is written.
    if (auto why = sendJournals(ctx, link, owner, "", journals)) return fail(ctx, *why);
    if (auto stop = writeGuarded(ctx, link, owner, "", force, outbox)) return *stop;
    settle(ctx, owner, outbox);
    ctx.ws.sync.sentSinceSnapshot = false;  // what was sent is a numbered version already
    return done(ctx);
}

// Brings one document into one business; false when it could not be read.
bool pullDocument(RequestContext& ctx, const CloudLink& link, const std::string& owner, const std::string& biz,
                  const document::Pending& pending) {
    // A missing (null) or non-object document applies nothing yet still counts as read.
    auto doc = readDocument(link, owner, document::documentKey(ctx.ws.user()->email, biz));
    if (!doc) return false;
    if (doc->is_object()) document::apply(ctx, owner, biz, *doc, pending);
    return true;
}

bool pullBusinesses(RequestContext& ctx, const CloudLink& link, const std::string& owner,
                    const document::Pending& pending) {
    const std::string prefix = document::documentKey(ctx.ws.user()->email, "") + "::b";
    auto r = link.cloud->select(link.token, "practice_data",
                                {{"select", "user_email"}, {"owner_id", "eq." + owner}, {"limit", "1000"}});
    if (!r.ok() || !r.body.is_array()) return false;
    bool ok = true;
    for (const auto& row : r.body) {
        const std::string key = row.value("user_email", json("")).is_string() ? row["user_email"].get<std::string>() : "";
        if (!key.starts_with(prefix)) continue;
        const std::string biz = key.substr(prefix.size());
        // A business id is letters, digits, "_" and "-"; the connection test's throw-away documents start "__".
        bool valid = !biz.empty() && biz.size() <= 64 && !biz.starts_with("__");
        for (char c : biz) valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
        // A business whose own document is queued to be written is not pulled over.
        if (!valid || pending.ids.count(std::string(kBizDoc) + ":" + biz)) continue;
        // Each business is pulled even after another failed; the result is false if any failed.
        ok = pullDocument(ctx, link, owner, biz, pending) && ok;
    }
    return ok;
}

// Every outbox id of the owner; an entry without an id adds the empty string.
document::Pending pendingOf(const RequestContext& ctx, const std::string& owner) {
    document::Pending p;
    for (const auto& e : ctx.txn.getList(outboxKey(owner))) p.ids.insert(e.value("id", ""));
    return p;
}

// The mode the login keeps with the backend wins over this copy's, which it refreshes.
std::string resolveMode(RequestContext& ctx, const CloudLink& link, const std::string& owner) {
    // When the reply is unusable or holds no valid mode, the stored local mode (records by
    // default) is used unchanged.
    auto r = link.cloud->getUser(link.token);
    if (r.ok() && r.body.is_object()) {
        const json meta = r.body.value("user_metadata", json::object());
        const json m = meta.is_object() ? meta.value("kova_storage_mode", json()) : json();
        if (m.is_string() && document::isMode(m.get<std::string>())) {
            if (ctx.txn.get(document::storageModeKey(owner)) != m.get<std::string>())
                ctx.txn.set(document::storageModeKey(owner), m.get<std::string>());
            return m.get<std::string>();
        }
    }
    return document::storageMode(ctx.txn, owner);
}

// Rounds half up to whole paise: 0.125 rupees gives floor(12.5 + 0.5) = 13.
int64_t paise(double rupees) { return static_cast<int64_t>(std::floor(rupees * 100 + 0.5)); }

// A "dual" login at sign-in: the document against the records. Never throws; differences are logged.
void verifyDocument(RequestContext& ctx, const CloudLink& link, const std::string& owner) {
    try {
        auto doc = readDocument(link, owner, document::documentKey(ctx.ws.user()->email, ""));
        if (!doc || !doc->is_object()) return;
        const bool cut = document::journalsCut(ctx.txn, owner);
        // For one collection, the total in paise per record id that the document holds, for
        // verifyAgainst to compare; nullopt means the document gives no basis for comparing.
        auto side = [&](std::string_view field) -> std::optional<std::map<std::string, int64_t>> {
            std::map<std::string, int64_t> ids;
            auto it = doc->find(std::string(field));
            if (field == kJournals) {
                // A document that does not carry the journal entries says nothing about them.
                if (cut || it == doc->end() || !it->is_array() || it->empty()) return std::nullopt;
                for (const auto& p : *it) {
                    const std::string id = idText(p);
                    if (id.empty()) continue;
                    int64_t dr = 0;
                    try {
                        // An entry is valued by its total debit; one that does not parse falls
                        // back to its amount field.
                        dr = books::entryFromJson(p, false).totalDr().v;
                    } catch (const std::exception&) {
                        dr = paise(cloud::amountOf(p));
                    }
                    // Adds up rather than assigns, so records sharing an id are summed.
                    ids[cloud::recordId(field, id)] += dr;
                }
                return ids;
            }
            if (it != doc->end() && it->is_array())
                for (const auto& rec : *it) {
                    const std::string id = idText(rec);
                    if (!id.empty()) ids[cloud::recordId(field, id)] += paise(cloud::amountOf(rec));
                }
            return ids;
        };
        const VerifyResult v = verifyAgainst(ctx, owner, link, side);
        // An unreadable comparison is only logged; the pull's result does not change.
        if (!v.read) logLine("[sync] the document of " + owner + " was not checked: " + v.error);
    } catch (const std::exception& e) {
        logLine(std::string("[sync] the document check failed: ") + e.what());
    }
}

}  // namespace

// Queues one bdoc entry per owner and business touched by the transaction; main-business keys
// (empty biz) and keys not starting "u_" are left out. The id depends only on the business, so
// repeated changes point at the same outbox item.
void captureBusinessChanges(RequestContext& ctx) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& c : ctx.txn.changes()) {
        auto pk = parsePartitionKey(c.key);
        if (!pk || pk->biz.empty() || !c.key.starts_with("u_")) continue;
        if (!seen.insert({pk->owner, pk->biz}).second) continue;
        queue(ctx, pk->owner, json{{"id", std::string(kBizDoc) + ":" + pk->biz}, {"coll", kBizDoc}, {"biz", pk->biz}});
    }
}

// The id joins business and entry id, so each entry of each business is its own outbox item, sent
// later with its content at that time.
void queueBusinessJournal(RequestContext& ctx, const std::string& owner, const std::string& biz, const std::string& id) {
    queue(ctx, owner,
          json{{"id", std::string(kBizJournals) + ":" + biz + ":" + id}, {"coll", kBizJournals}, {"biz", biz}, {"rid", id}});
}

// The main business's document, with journal entries unless the owner is under the journal cut.
json snapshotDocument(RequestContext& ctx, const std::string& owner) {
    return document::assemble(ctx.txn, owner, "", !document::journalsCut(ctx.txn, owner), isoTimestamp(ctx.ws.clock().nowMs()));
}

// nullopt hands the push to the records path: when nested, with no owner, an empty outbox or no
// link, and for a records login once its sub-businesses were sent.
std::optional<Status> routePush(RequestContext& ctx, bool force) {
    if (tlsRecordsPath) return std::nullopt;
    auto owner = ownerOf(ctx);
    if (!owner) return std::nullopt;
    const json outbox = ctx.txn.getList(outboxKey(*owner));
    if (outbox.empty()) return std::nullopt;
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) return std::nullopt;
    // Sub-business documents go first in every mode; a refusal or failure ends the push there.
    if (auto stop = pushBusinesses(ctx, *link, *owner, force, outbox)) return stop;
    const std::string mode = document::storageMode(ctx.txn, *owner);
    if (mode == document::kBlob) return pushBlob(ctx, *link, *owner, force);
    if (mode != document::kDual) return std::nullopt;
    // Measured before the records push settles the outbox, to tell whether it had anything to
    // send.
    const bool pending = ctx.txn.listSize(outboxKey(*owner)) > 0;
    Status s;
    {
        RecordsPath records;
        s = push(ctx, force);
    }
    // The document follows a push that sent something; a failure here only logs (the records hold the save).
    if (pending && s.state == "ok" && s.pending == 0) {
        auto r = saveDocument(*link, *owner, document::documentKey(ctx.ws.user()->email, ""),
                              snapshotDocument(ctx, *owner), false);
        if (!r.ok()) logLine("[sync] the document of " + *owner + " was not written: " + replyReason(r));
    }
    return s;
}

std::optional<bool> routePull(RequestContext& ctx) {
    if (tlsRecordsPath) return std::nullopt;
    auto owner = ownerOf(ctx);
    if (!owner) return std::nullopt;
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) return std::nullopt;
    // Set before anything is written and kept for the whole pull.
    ctx.syncQuiet = true;  // what a pull writes came from the backend
    const std::string mode = resolveMode(ctx, *link, *owner);
    const document::Pending pending = pendingOf(ctx, *owner);
    // Sub-businesses are pulled in every mode; a failure is logged and the main pull still runs.
    bool ok = pullBusinesses(ctx, *link, *owner, pending);
    if (!ok) logLine("[sync] the sub-businesses of " + *owner + " could not be read from the server");
    if (mode == document::kBlob) {
        ok = pullDocument(ctx, *link, *owner, "", pending) && ok;
        // Under the journal cut the document carries none: they come from the journal table.
        if (ok && document::journalsCut(ctx.txn, *owner)) {
            auto rows = readTable(*link, *owner, kJournals, "seq,payload");
            // An unreadable journal table fails the pull before the state is set.
            if (!rows) return false;
            json list = json::array();
            for (const auto& r : *rows) list.push_back(r.value("payload", json()));
            document::applyJournals(ctx, journalBook(*owner), list, kJournals, pending);
        }
        if (!ok) return false;
        // Entries still queued leave the state pending rather than ok, and lastOkAt is only
        // stamped when none wait.
        const bool waiting = ctx.txn.listSize(outboxKey(*owner)) > 0;
        setState(ctx, waiting ? "pending" : "ok", "");
        if (!waiting) ctx.ws.sync.lastOkAt = isoTimestamp(ctx.ws.clock().nowMs());
        return true;
    }
    // Records and dual logins pull through the records path; the dual document is only checked
    // against it afterwards.
    bool pulled;
    {
        RecordsPath records;
        pulled = pullAtSignIn(ctx);
    }
    if (pulled && mode == document::kDual) verifyDocument(ctx, *link, *owner);
    return pulled && ok;
}

}  // namespace kovira::platform::sync::detail

// ---------------------------------------------------------------------------------------------------------
// The mode of a login

namespace kovira::platform::sync::document {

// Without an owner the mode reads as records.
std::string currentMode(RequestContext& ctx) {
    auto owner = ownerOf(ctx);
    return owner ? storageMode(ctx.txn, *owner) : std::string(kRecords);
}

// Returns an error text, empty on success or when the mode is unchanged. The backend is updated
// first, so a failed update leaves the local mode as it was.
std::string setMode(RequestContext& ctx, const std::string& mode) {
    if (!isMode(mode)) return "the storage mode is \"records\", \"dual\" or \"blob\"";
    auto owner = ownerOf(ctx);
    if (!owner) return "only a client login keeps books of its own";
    auto link = cloudLinkFor(ctx.ws, ctx.ws.auth);
    if (!link) return "not signed in to the server";
    const std::string before = storageMode(ctx.txn, *owner);
    if (before == mode) return "";
    auto r = link->cloud->updateUserData(link->token, {{"kova_storage_mode", mode}});
    if (!r.ok()) return replyReason(r);
    ctx.txn.set(storageModeKey(*owner), mode);
    if (before == kBlob) {
        // The records were not kept while the document was: every collection and the settings go again.
        for (const auto& c : collections())
            queue(ctx, *owner, json{{"id", std::string(c.field) + ":*"}, {"coll", std::string(c.field)}, {"replace", true}});
        queue(ctx, *owner, json{{"id", kMetaEntry}, {"coll", kMetaEntry}});
    }
    // Dual and blob get a first document at once, numbered only for blob; a failed write is logged
    // and the mode stays switched.
    if (mode != kRecords) {
        const json doc = snapshotDocument(ctx, *owner);
        auto w = saveDocument(*link, *owner, documentKey(ctx.ws.user()->email, ""), doc, mode == kBlob);
        if (!w.ok()) logLine("[sync] the document of " + *owner + " was not written: " + replyReason(w));
    }
    return "";
}

}  // namespace kovira::platform::sync::document
