/*
 * Reads, guards, posts, removes and rewrites the double-entry journal entries of the current book
 * (accBookKey) through journal_store, inside the request's transaction ctx.txn. A book still kept
 * as one JSON array under its own key is served from that array on reads, and migrateLegacy moves
 * it into the store right before any write. Posting runs readPostFacts, then planPost's decision,
 * then storePlan, which applies the duplicate guard, ensures ledgers, appends, and writes through
 * to the workspace's journal server, reverting an unsequenced entry the server refuses. Removals
 * and rewrites first check read-only, month locks and filed GST periods for every affected entry,
 * and change nothing unless all pass. Audit events go to a JSON log held to kAuditLogCap entries.
 */
#include "books/journal_engine.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_set>

#include "books/coa.hpp"
#include "common/dates.hpp"
#include "common/ids.hpp"
#include "common/json_fields.hpp"
#include "common/log.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/filed_periods.hpp"
#include "platform/api_router.hpp"
#include "platform/filing_scope.hpp"
#include "platform/modules.hpp"
#include "platform/profile.hpp"
#include "platform/workspace.hpp"

namespace kovira::books {

namespace keys = platform::keys;

namespace {

// The texts toasted when a month lock or a filed period stops a removal or a rewrite.
const char* const kEditLocked = kAccEditLocked;
const char* const kEditFiled = kAccEditFiled;

// Today as an ISO date, from the workspace clock's milliseconds converted to a local date; it
// becomes the facts' today for planPost.
std::string todayIso(const RequestContext& ctx) { return isoDate(localDateFromMs(ctx.ws.clock().nowMs())); }

// Entries stored by earlier versions as one JSON array under the book's own key.
std::optional<std::vector<JournalEntry>> legacyEntries(const RequestContext& ctx, const std::string& book) {
    // Gives nullopt only when the book key is absent. A present but unreadable or non-array value
    // gives an empty vector, which callers still take to mean a legacy book exists.
    if (!ctx.txn.contains(book)) return std::nullopt;
    json arr = json::array();
    try {
        // The array may be stored as a list or as JSON text; either form is read into arr.
        if (ctx.txn.isList(book)) arr = ctx.txn.getList(book);
        else if (auto text = ctx.txn.get(book)) arr = parseJson(*text);
    } catch (const std::exception&) {
        arr = json::array();  // an unreadable journal array reads as empty
    }
    std::vector<JournalEntry> out;
    if (!arr.is_array()) return out;
    std::unordered_set<std::string> seen;
    for (const auto& j : arr) {
        try {
            JournalEntry e = entryFromJson(j, false);
            // Two entries under one id must both survive; the later one gets an id of its own.
            if (e.id.empty() || seen.count(e.id)) e.id = accNewJournalId();
            // Each fresh id is recorded too, so a later entry carrying it is renamed as well.
            // Example: three entries stored under one id keep that id on the first and get new ids
            // on the second and third.
            seen.insert(e.id);
            out.push_back(std::move(e));
        } catch (const std::exception& ex) {
            // One bad entry is logged and skipped, so the rest of the book still loads.
            logLine(std::string("[journal] an unreadable stored entry was skipped: ") + ex.what());
        }
    }
    return out;
}

// Moves a book stored the old way into the journal store, once, inside this request's transaction.
void migrateLegacy(RequestContext& ctx, const std::string& book) {
    // Once the key has been removed, every later call returns here, so migration happens at most
    // once per book.
    if (!ctx.txn.contains(book)) return;
    auto legacy = legacyEntries(ctx, book);
    // When the store holds nothing committed or pending, every legacy entry is appended without
    // lookup. Otherwise an entry whose id the store already has is skipped, so nothing is appended
    // twice.
    const bool empty = journal_store::committedSize(ctx.txn, book) == 0 && !journal_store::hasPending(ctx.txn, book);
    if (legacy)
        for (auto& e : *legacy)
            if (empty || !journal_store::find(ctx.txn, book, e.id)) journal_store::append(ctx.txn, book, std::move(e));
    // The legacy key goes even when its array gave no entries, so readers switch to the store path
    // from here on.
    ctx.txn.remove(book);
}

bool monthLockCheck(const RequestContext& ctx, const std::string& date, const std::string& source) {
    // An entry with no date, or one from source "closing", is never held by a month lock.
    return !date.empty() && source != "closing" && accIsMonthLocked(ctx, date);
}

// A rewrite passes when the new entry balances or keeps the old entry's exact imbalance. Example:
// before Dr 100 Cr 90 (out by 10); after Dr 110 Cr 100 passes, after Dr 100 Cr 100 passes, after
// Dr 100 Cr 95 is refused.
bool isBalancedChange(const JournalEntry& before, const JournalEntry& after) {
    const Paise a = after.totalDr() - after.totalCr();
    return a == Paise{} || a == before.totalDr() - before.totalCr();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Identities

std::string accNewJournalId() {
    // A version 4 UUID without its hyphens; its first 20 hexadecimal characters are the id.
    unsigned char b[16];
    // Four 32-bit draws fill the 16 bytes, each draw spread low byte first over four bytes.
    auto& rnd = systemRandom();
    for (int i = 0; i < 16; i += 4) {
        const uint32_t v = rnd.next();
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // Forces the version nibble to 4 in byte 6 and the top two bits of byte 8 to binary 10, as a
    // version 4 UUID has them.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string id = "JE_";
    // Only bytes 0 to 9 are printed, giving "JE_" plus 20 hex characters; the high nibble of byte
    // 6 lands at hex position 12, which is therefore always '4'.
    for (int i = 0; i < 10; ++i) {
        id += hex[b[i] >> 4];
        id += hex[b[i] & 15];
    }
    return id;
}

// ---------------------------------------------------------------------------------------------------------
// Reading


JournalView accJournals(const RequestContext& ctx) {
    // Returns the store's view unless it is empty with nothing pending. In that case a legacy
    // array, if its key exists, is wrapped in a fresh snapshot that is not written anywhere;
    // migration waits for a write.
    const std::string book = accBookKey(ctx);
    try {
        JournalView v = journal_store::view(ctx.txn, book);
        if (v->entries.empty() && !journal_store::hasPending(ctx.txn, book)) {
            if (auto legacy = legacyEntries(ctx, book)) {
                auto s = std::make_shared<JournalSnapshot>();
                for (auto& e : *legacy) s->entries.push_back(std::make_shared<const JournalEntry>(std::move(e)));
                return s;
            }
        }
        return v;
    } catch (const std::exception& e) {
        // Never an empty book in its place: reports would show nothing as if nothing were posted, and the next
        // posting would be checked against nothing.
        logLine(std::string("[journal] the book could not be read: ") + e.what());
        // Any failure to read becomes a 503 "books_unreadable" error instead of an empty snapshot.
        throw platform::ApiError(503, "books_unreadable",
                                 "❌ The books could not be read from the server's disk. Nothing was changed. Restart "
                                 "KOVIRA; if this stays, restore the latest backup.");
    }
}

std::shared_ptr<const JournalEntry> accFindJournal(const RequestContext& ctx, const std::string& id) {
    const std::string book = accBookKey(ctx);
    // With no legacy key the store is asked directly; otherwise the id is searched in accJournals
    // so a book still in legacy form is covered.
    if (!ctx.txn.contains(book)) return journal_store::find(ctx.txn, book, id);
    for (auto snap = accJournals(ctx); const auto& e : snap->entries)
        if (e->id == id) return e;
    return nullptr;
}

std::vector<LedgerTotal> accLedgerTotals(const RequestContext& ctx, std::string_view from, std::string_view to) {
    const std::string book = accBookKey(ctx);
    if (ctx.txn.contains(book)) {
        // Not yet moved into the journal store: total the stored array.
        std::map<std::string, LedgerTotal> acc;
        for (auto snap = accJournals(ctx); const auto& e : snap->entries) {
            // Bounds are compared as strings on the first 10 characters and are inclusive; an
            // empty bound is open, and an entry with no date is always counted.
            if (!e->date.empty() && ((!from.empty() && e->date.substr(0, 10) < from) ||
                                     (!to.empty() && e->date.substr(0, 10) > to)))
                continue;
            for (const auto& l : e->lines) {
                // std::map keys the totals by ledger name, so the output comes out sorted by
                // ledger.
                auto& t = acc[l.ledger];
                t.ledger = l.ledger;
                t.drPaise += l.dr.v;
                t.crPaise += l.cr.v;
            }
        }
        std::vector<LedgerTotal> out;
        for (auto& [k, v] : acc) out.push_back(v);
        return out;
    }
    return journal_store::ledgerTotals(ctx.txn, book, from, to);
}

journal_store::BookStamp accJournalStamp(const RequestContext& ctx) {
    const std::string book = accBookKey(ctx);
    // Legacy path builds the same stamp by hand: entry count, Dr and Cr sums in paise, and the
    // highest seq among entries that have one.
    if (!ctx.txn.contains(book)) return journal_store::stamp(ctx.txn, book);
    journal_store::BookStamp s;
    for (auto snap = accJournals(ctx); const auto& e : snap->entries) {
        ++s.count;
        s.drPaise += e->totalDr().v;
        s.crPaise += e->totalCr().v;
        if (e->seq && *e->seq > s.maxSeq) s.maxSeq = *e->seq;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------------------
// Guards

bool accIsMonthLocked(const RequestContext& ctx, std::string_view date) {
    // A date shorter than 7 characters is never locked; otherwise its first 7 characters (the
    // year-month) are matched against the string items of kAccLockedMonths.
    if (date.size() < 7) return false;
    const std::string month(date.substr(0, 7));
    const json list = ctx.get(kAccLockedMonths, json::array());
    if (!list.is_array()) return false;
    for (const auto& m : list)
        if (m.is_string() && m.get<std::string>() == month) return true;
    return false;
}

std::string accMonthLockedText(std::string_view month) { return monthLockedText(month); }

// Owner is decided in a fixed order. A sales entry with srcId matches only an invoice with that id
// and takes its current number. Next, an explicit docType and docId must name an existing invoice
// or bill. Last, the ref is tried: sales or payment against invoice numbers, purchase against bill
// numbers or bill refs.
std::optional<DocOwner> accDocOwner(const RequestContext& ctx, const JournalEntry& e) {
    const json invoices = ctx.getList(keys::kInvSavedList);
    const json bills = ctx.getList(keys::kPiSavedList);
    auto invoiceExists = [&](const std::string& no) {
        if (no.empty()) return false;
        for (const auto& inv : invoices)
            if (inv.is_object() && textOrNumber(inv, "invNo") == no) return true;
        return false;
    };
    auto billExists = [&](const std::string& no, bool orRef) {
        if (no.empty()) return false;
        for (const auto& b : bills)
            if (b.is_object() && (textOrNumber(b, "billNo") == no || (orRef && textOrNumber(b, "ref") == no))) return true;
        return false;
    };
    // A sales entry names its invoice by identity, which survives a change of number.
    const std::string srcId = e.srcId.is_string() ? trim(e.srcId.get<std::string>()) : "";
    if ((e.source == "sales" || e.source == "sales_invoice") && !srcId.empty()) {
        for (const auto& inv : invoices)
            if (inv.is_object() && trim(textOrNumber(inv, "id")) == srcId) return DocOwner{"invoice", textOrNumber(inv, "invNo")};
        // A sales entry with an identity never falls back to matching by number, even if its
        // identity is no longer found.
        return std::nullopt;
    }
    const std::string docType = e.docType.is_string() ? e.docType.get<std::string>() : "";
    const std::string docId = e.docId.is_string() ? e.docId.get<std::string>() : "";
    if (!docType.empty() && !docId.empty()) {
        if (docType == "invoice" && invoiceExists(docId)) return DocOwner{"invoice", docId};
        if (docType == "bill" && billExists(docId, false)) return DocOwner{"bill", docId};
        return std::nullopt;  // its document is gone: it belongs to nobody
    }
    if ((e.source == "sales" || e.source == "payment") && invoiceExists(e.ref)) return DocOwner{"invoice", e.ref};
    if (e.source == "purchase" && billExists(e.ref, true)) return DocOwner{"bill", e.ref};
    return std::nullopt;
}

// Returns false with no effects when nothing owns the entry. Otherwise it queues a dialog
// explaining the block, with a button that opens the owning document, and returns true so the
// caller stops.
bool accBlockDocOwned(RequestContext& ctx, const JournalEntry& e, std::string_view action) {
    auto owner = accDocOwner(ctx, e);
    if (!owner) return false;
    const bool invoice = owner->docType == "invoice";
    const std::string docName = (invoice ? "Sales Invoice " : "Purchase Bill ") + owner->docNo;
    const std::string noun = invoice ? "invoice" : "bill";
    json body = json::array();
    body.push_back("This entry was posted from " + docName + ", and that document still exists.");
    // Any action other than "delete" gets the editing wording.
    if (action == "delete")
        body.push_back("Deleting it here would leave the " + noun + " claiming a payment with no entry behind it.");
    else
        body.push_back("Editing it here would leave the " + noun + " and the ledger telling different stories.");
    body.push_back(
        "Make the change on the document. It will update the entry and the register together — which is the "
        "only way they stay in step.");
    ctx.effects.add({{"kind", "dialog"},
                     {"title", "This entry belongs to " + docName},
                     {"paragraphs", body},
                     {"buttons",
                      json::array({json{{"label", "Close"}},
                                   json{{"label", "Open " + docName},
                                        {"nav", invoice ? "billing" : "purchaseinvoice"},
                                        {"open", {{"docType", owner->docType}, {"docNo", owner->docNo}}}}})}});
    return true;
}

// A line hits sales when its ledger name contains "sales" in any case, or its group is one of the
// four names below after trim and lowercasing. That group is the line's own, or the ledger map's
// group when the line's is blank.
bool accEntryHitsSales(const RequestContext& ctx, const JournalEntry& e) {
    std::optional<json> map;
    for (const auto& l : e.lines) {
        if (toLower(l.ledger).find("sales") != std::string::npos) return true;
        std::string group = l.group;
        if (group.empty()) {
            // The ledger map is loaded only when a line lacks a group, and at most once per call.
            if (!map) map = accGetLedgerMap(ctx);
            auto it = map->find(l.ledger);
            if (it != map->end() && it->is_object()) group = textOrNumber(*it, "group");
        }
        const std::string g = toLower(trim(group));
        if (g == "direct income" || g == "direct incomes" || g == "sales accounts" || g == "sales") return true;
    }
    return false;
}

bool accJournalInFiledPeriod(const RequestContext& ctx, const JournalEntry& e) {
    // The registration is the first line that names one; an entry naming none is in every registration's return.
    std::string entryGstin;
    for (const auto& l : e.lines) {
        auto it = l.extra.find("gstin");
        if (it != l.extra.end() && it->is_string() && !it->get<std::string>().empty()) {
            entryGstin = it->get<std::string>();
            break;
        }
    }
    // gst::covers decides against the filed periods in force, and an entry with no GSTIN is passed
    // an empty one.
    return gst::covers(platform::filedPeriodsInForce(ctx), entryGstin, e.date);
}

// ---------------------------------------------------------------------------------------------------------
// Server seam (the workspace's journal server)

void accRevertPost(RequestContext& ctx, const std::string& id, std::string_view why) {
    const std::string book = accBookKey(ctx);
    auto e = journal_store::find(ctx.txn, book, id);
    // Only an entry with no seq is taken out; one that already has a seq stays. The toast is shown
    // either way.
    if (e && !e->seq) journal_store::remove(ctx.txn, book, id);
    ctx.effects.toast("❌ ENTRY NOT SAVED — " + std::string(why) +
                          ".\nNothing was recorded. Check your connection and post again.",
                      9000, "error");
}

bool accDeleteFromServer(RequestContext& ctx, const std::string& id, std::string* error) {
    // The server finds its row by the entry's id alone; an entry no longer held here is deleted all the same.
    JournalEntry e;
    // The stored entry is sent when held; otherwise a bare entry carrying only the id is sent.
    if (auto held = journal_store::find(ctx.txn, accBookKey(ctx), id)) e = *held;
    else e.id = id;
    try {
        if (ctx.ws.journalServer().remove(ctx, e)) return true;
        // Gives false with the reason in error, when asked for, both on a refusal and on an
        // exception.
        if (error) *error = "the server refused the removal";
    } catch (const std::exception& ex) {
        if (error) *error = ex.what();
    }
    return false;
}

bool accCommitToServer(RequestContext& ctx, const std::string& id) {
    auto e = journal_store::find(ctx.txn, accBookKey(ctx), id);
    // No entry under the id gives false with no toast.
    if (!e) return false;
    ServerCommit r;
    try {
        r = ctx.ws.journalServer().commit(ctx, *e);
    } catch (const std::exception& ex) {
        // A thrown exception is treated as a refusal, with its message as the error.
        r = {false, ex.what()};
    }
    if (r.ok) return true;
    // An entry with a seq is kept and a warning is toasted. One without is removed by
    // accRevertPost, with a default reason when the server gave none.
    if (e->seq) {
        ctx.effects.toast(
            "⚠️ The edit was NOT saved to the server. What you see differs from your books — open the document "
            "and save it again.",
            9000, "warn");
        return false;
    }
    accRevertPost(ctx, id, r.error.empty() ? "the server could not be reached" : r.error);
    return false;
}

// ---------------------------------------------------------------------------------------------------------
// Posting

namespace {

// How a refusal is toasted: a gate or a lock is a warning, an entry that cannot be taken an error.
const char* refusalTone(Refusal kind) {
    switch (kind) {
        case Refusal::NotEnabled:
        case Refusal::ReadOnly:
        case Refusal::MonthLocked:
        case Refusal::FiledPeriod: return "warn";
        default: return "error";
    }
}

PostResult refused(RequestContext& ctx, Refusal kind, const std::string& text) {
    // Toasts for 5 seconds in the refusal's tone and returns a failed result carrying the text and
    // kind.
    ctx.effects.toast(text, 5000, refusalTone(kind));
    return {false, false, "", text, kind};
}

// What planPost needs to know. A session that may not post reads nothing more.
PostFacts readPostFacts(RequestContext& ctx, const PostOptions& options) {
    PostFacts f;
    f.canAccount = platform::meCanAccounting(ctx);
    // Reading stops at the first gate that fails, so a refused session leaves every later fact at
    // its default.
    if (!f.canAccount) return f;
    f.readOnly = platform::writeRefusal(ctx);
    if (f.readOnly) return f;
    f.today = todayIso(ctx);
    // Locked months go into a set; items that are not strings are dropped.
    if (const json list = ctx.get(kAccLockedMonths, json::array()); list.is_array())
        for (const auto& m : list)
            if (m.is_string()) f.lockedMonths.insert(m.get<std::string>());
    applyPostOptions(options, f);
    // Read after applyPostOptions, since the forced id comes in through the options. An existing
    // entry under it has its date, source and whether it hits sales in a filed period recorded for
    // planPost.
    if (const std::string forcedId = trim(f.forceId); !forcedId.empty())
        if (auto before = journal_store::find(ctx.txn, accBookKey(ctx), forcedId))
            f.amended = AmendedEntry{before->date, before->source,
                                     accEntryHitsSales(ctx, *before) && accJournalInFiledPeriod(ctx, *before)};
    // A failure reading the active registration is swallowed; activeGstin stays empty and posting
    // goes on.
    try {
        if (sales::kovaRegsOnNow(ctx))
            if (auto reg = sales::kovaActiveRegNow(ctx)) f.activeGstin = textOrNumber(*reg, "gstin");
    } catch (const std::exception& ex) {
        ctx.kovaSwallowed("accPost/registration", ex);
    }
    // A fresh id is drawn on every call, even when an id is forced.
    f.newId = accNewJournalId();
    return f;
}

// Carries out a decided post: the duplicate guard, then the ledgers and the record, then the write-through.
PostResult storePlan(RequestContext& ctx, PostDecision decision) {
    // A refusal is toasted and returned before the store is touched.
    if (auto* no = std::get_if<PostRefusal>(&decision)) return refused(ctx, no->kind, no->text);
    PostPlan plan = std::get<PostPlan>(std::move(decision));
    // A nonzero rounding difference in the plan is only logged here.
    if (plan.rounding != Paise{})
        logLine("[journal] rounding difference " + paiseText(plan.rounding) + " posted to Rounding Off");
    JournalEntry& e = plan.entry;

    const std::string book = accBookKey(ctx);
    try {
        // Migration comes first, so the fingerprint search also sees entries that were still in
        // the legacy array.
        migrateLegacy(ctx, book);

        // Duplicate guard: an identical entry already in the book is the answer, unless a repeat was asked.
        if (!plan.allowDuplicate) {
            // A match is answered as success with the duplicate flag and the first entry's id, and
            // nothing new is stored.
            if (auto first = journal_store::findFingerprint(ctx.txn, book, entryFingerprint(e))) {
                const std::string what = e.ref.empty() ? e.source : e.ref;
                ctx.effects.toast("⚠️ Duplicate skipped — this exact entry is already posted (" + what + ")", 4000,
                                  "warn");
                return {true, true, first->id, "", std::nullopt};
            }
        }

        // Store: the ledgers the lines name, then the record.
        for (const auto& l : e.lines) accEnsureLedger(ctx, l.ledger, l.group);
        // The id is copied before the entry is moved into the store, because the commit looks the
        // entry up by it.
        const std::string id = e.id;
        journal_store::append(ctx.txn, book, std::move(e));

        // Write-through; a refusal takes the post back out (and says so itself).
        if (!accCommitToServer(ctx, id))
            return {false, false, "", "the server refused the entry", Refusal::ServerRefused};
        // Only a post the server accepted reports success with its new id.
        return {true, false, id, "", std::nullopt};
    } catch (const JournalInputError& ex) {
        // Input errors keep their own text as a BadInput refusal; any other exception becomes a
        // generic StorageFailed refusal.
        return refused(ctx, Refusal::BadInput, ex.what());
    } catch (const std::exception& ex) {
        ctx.kovaSwallowed("accPost", ex);
        return refused(ctx, Refusal::StorageFailed, "Storage error saving journals");
    }
}

}  // namespace

PostResult accPost(RequestContext& ctx, const json& input) {
    // Facts (the request's own options among them), the decision on the request as read, then the store.
    const PostFacts facts = readPostFacts(ctx, readPostOptions(input));
    return storePlan(ctx, planPost(input, facts));
}

// Typed-entry form with options from the caller, as accPostReplacing uses it.
PostResult accPost(RequestContext& ctx, JournalEntry entry, const PostOptions& options) {
    const PostFacts facts = readPostFacts(ctx, options);
    return storePlan(ctx, planPost(std::move(entry), facts));
}

// ---------------------------------------------------------------------------------------------------------
// Removal and rewrites

int accRemoveJournals(RequestContext& ctx, const std::function<bool(const JournalEntry&)>& pred,
                      std::string_view why, std::string* refusal, Refusal* kind) {
    const std::string book = accBookKey(ctx);
    // Entries are chosen from the same view readers see, so legacy entries can be chosen too.
    JournalView v = accJournals(ctx);
    std::vector<std::shared_ptr<const JournalEntry>> doomed;
    for (const auto& e : v->entries)
        if (pred(*e)) doomed.push_back(e);
    // No match returns 0 before any check, so even a read-only session gets 0 rather than a
    // refusal.
    if (doomed.empty()) return 0;
    // Each refusal toasts, fills refusal and kind when those pointers are given, and returns -1.
    const auto refuse = [&](Refusal k, const std::string& text) {
        ctx.effects.toast(text, 5000, "warn");
        if (refusal) *refusal = text;
        if (kind) *kind = k;
        return -1;
    };
    if (auto why = platform::writeRefusal(ctx)) return refuse(Refusal::ReadOnly, *why);
    // A locked month or a filed period holds for removals as it does for posts: all or nothing.
    for (const auto& e : doomed) {
        if (monthLockCheck(ctx, e->date, e->source)) return refuse(Refusal::MonthLocked, kEditLocked);
        if (accEntryHitsSales(ctx, *e) && accJournalInFiledPeriod(ctx, *e))
            return refuse(Refusal::FiledPeriod, kEditFiled);
    }
    int failed = 0;
    // Every chosen entry is sent to the server even after one fails, so the toast can count all
    // failures.
    for (const auto& e : doomed) {
        std::string error;
        if (!accDeleteFromServer(ctx, e->id, &error)) {
            ++failed;
            logLine("[journal] " + e->id + " was not removed from the server: " + error);
        }
    }
    // Any server failure returns -1 before the store is touched.
    if (failed > 0) {
        const std::string text = "⚠️ " + std::to_string(failed) + (failed == 1 ? " entry" : " entries") +
                                 " could NOT be removed from the server. Your books are UNCHANGED — nothing was "
                                 "deleted. Check your connection and try again.";
        ctx.effects.toast(text, 9000, "error");
        if (refusal) *refusal = text;
        if (kind) *kind = Refusal::ServerRefused;
        return -1;
    }
    try {
        // Migration before removal puts legacy entries into the store so they can be removed by
        // id.
        migrateLegacy(ctx, book);
        const std::string reason = why.empty() ? "removed" : std::string(why);
        for (const auto& e : doomed) {
            // Each entry is audited with the given reason, or "removed" when none is given, before
            // it leaves the store.
            accLogAudit(ctx, "DELETE", *e, reason);
            journal_store::remove(ctx.txn, book, e->id);
        }
    } catch (const std::exception& ex) {
        ctx.kovaSwallowed("accRemoveJournals", ex);
        ctx.effects.toast("Storage error saving journals", 5000, "error");
        if (refusal) *refusal = "Storage error saving journals";
        if (kind) *kind = Refusal::StorageFailed;
        return -1;
    }
    // Success gives the number of entries removed.
    return static_cast<int>(doomed.size());
}

RewriteResult accRewriteJournals(RequestContext& ctx, const std::function<bool(JournalEntry&)>& fn) {
    RewriteResult res;
    auto refuse = [&](Refusal kind, const std::string& text) {
        ctx.effects.toast(text, 6000, "warn");
        res.ok = false;
        res.changed = 0;
        res.message = text;
        res.refusal = kind;
        return res;
    };
    // Read-only is checked before fn runs on any entry.
    if (auto refusal = platform::writeRefusal(ctx)) return refuse(Refusal::ReadOnly, *refusal);
    const std::string book = accBookKey(ctx);
    std::vector<JournalEntry> changed;
    // fn edits a copy; returning false leaves that entry out, and its id is then restored so a
    // rewrite cannot change identity.
    for (auto snap = accJournals(ctx); const auto& e : snap->entries) {
        JournalEntry copy = *e;
        if (!fn(copy)) continue;
        copy.id = e->id;
        // Only the first 10 characters of the new date are validated; an empty date is allowed.
        if (!copy.date.empty() && !parseIsoDate(copy.date.substr(0, 10)))
            return refuse(Refusal::BadInput,
                          "❌ Invalid date \"" + copy.date + "\" — use YYYY-MM-DD. Nothing was changed.");
        // Both the old and the new date and source are checked, so moving an entry into or out of
        // a locked month is refused.
        if (monthLockCheck(ctx, e->date, e->source) || monthLockCheck(ctx, copy.date, copy.source))
            return refuse(Refusal::MonthLocked, kEditLocked);
        if ((accEntryHitsSales(ctx, *e) && accJournalInFiledPeriod(ctx, *e)) ||
            (accEntryHitsSales(ctx, copy) && accJournalInFiledPeriod(ctx, copy)))
            return refuse(Refusal::FiledPeriod, kEditFiled);
        // The first entry that fails any check ends the loop before anything is written.
        if (!isBalancedChange(*e, copy)) {
            const Paise dr = copy.totalDr(), cr = copy.totalCr();
            return refuse(Refusal::Unbalanced, "Journal entry not balanced! Dr=" + paiseText(dr) + " Cr=" + paiseText(cr) +
                          " — out by " + paiseText(dr - cr) + ". Nothing was changed.");
        }
        changed.push_back(std::move(copy));
    }
    try {
        // Changes are written only after every entry has passed; each replaces the stored entry
        // with the same id.
        migrateLegacy(ctx, book);
        for (auto& c : changed) journal_store::replace(ctx.txn, book, std::move(c));
    } catch (const std::exception& ex) {
        ctx.kovaSwallowed("accRewriteJournals", ex);
        return refuse(Refusal::StorageFailed, "Storage error saving journals");
    }
    res.ok = true;
    res.changed = static_cast<int>(changed.size());
    return res;
}

// ---------------------------------------------------------------------------------------------------------
// Audit log

std::string accLinesDetail(const JournalEntry& e) {
    // Lines are joined with " | "; a line whose Dr is zero is shown as Cr, even when its Cr is
    // zero too.
    std::string s = "Lines: ";
    bool first = true;
    for (const auto& l : e.lines) {
        if (!first) s += " | ";
        first = false;
        if (l.dr != Paise{}) s += "Dr " + l.ledger + " " + paiseText(l.dr);
        else s += "Cr " + l.ledger + " " + paiseText(l.cr);
    }
    return s;
}

void accLogAudit(RequestContext& ctx, std::string_view action, const JournalEntry& e, std::string_view detail) {
    json log = accGetAuditLog(ctx);
    std::string by = "Admin";
    // The name is the user's name, else their email, else "Admin"; the amount logged is the
    // entry's total Dr.
    if (const auto& u = ctx.ws.user()) by = !u->name.empty() ? u->name : !u->email.empty() ? u->email : "Admin";
    log.push_back({{"ts", isoTimestamp(ctx.ws.clock().nowMs())},
                   {"action", std::string(action)},
                   {"id", e.id},
                   {"date", e.date},
                   {"narration", e.narration},
                   {"ref", e.ref},
                   {"amount", paiseText(e.totalDr())},
                   {"source", e.source},
                   {"by", by},
                   {"detail", std::string(detail)}});
    // The oldest events are dropped to keep the cap. Example: with the cap at N and N+3 events,
    // the first 3 are erased.
    if (log.size() > kAuditLogCap) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - kAuditLogCap));
    ctx.set(keys::kAccAuditLog, log);
}

json accGetAuditLog(const RequestContext& ctx) {
    json log = ctx.get(keys::kAccAuditLog, json::array());
    return log.is_array() ? log : json::array();
}

bool accClearAuditLog(RequestContext& ctx) { return ctx.set(keys::kAccAuditLog, json::array()); }

bool accRestoreAuditLog(RequestContext& ctx, const json& events) {
    // A non-array is refused; non-object events are dropped and the cap keeps the newest.
    if (!events.is_array()) return false;
    json log = json::array();
    for (const auto& ev : events)
        if (ev.is_object()) log.push_back(ev);
    if (log.size() > kAuditLogCap) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - kAuditLogCap));
    return ctx.set(keys::kAccAuditLog, log);
}

// ---------------------------------------------------------------------------------------------------------
// Sweeps

int accDeduplicateJournals(RequestContext& ctx, std::string* refusal, Refusal* kind) {
    if (auto why = platform::writeRefusal(ctx)) {
        if (refusal) *refusal = *why;
        if (kind) *kind = Refusal::ReadOnly;
        return -1;
    }
    // A second receipt of the same amount on the same day is money received twice, not a copy.
    const auto deliberate = [](const JournalEntry& e) {
        if (e.source == "payment" || e.source == "receipt") return true;
        return e.extra.is_object() && e.extra.value(kDuplicateAllowedMark, json(false)) == json(true);
    };
    std::unordered_set<std::string> seen, drop;
    // The first entry with each fingerprint is kept and later ones are marked. Deliberate entries
    // are never marked and never claim a fingerprint. Example: three identical journal-source
    // entries drop the second and third.
    for (auto snap = accJournals(ctx); const auto& e : snap->entries)
        if (!deliberate(*e) && !seen.insert(entryFingerprint(*e)).second) drop.insert(e->id);
    if (drop.empty()) return 0;
    // Removal goes through accRemoveJournals, so locks, filed periods and server refusals apply to
    // the whole batch.
    return accRemoveJournals(ctx, [&](const JournalEntry& e) { return drop.count(e.id) > 0; },
                             "Duplicate entry removed", refusal, kind);
}

OrphanScan accFindOrphanedJournals(const RequestContext& ctx) {
    OrphanScan scan;
    std::unordered_set<std::string> invNos, invIds, billNos;
    for (const auto& inv : ctx.getList(keys::kInvSavedList))
        if (inv.is_object()) {
            invNos.insert(textOrNumber(inv, "invNo"));
            invIds.insert(trim(textOrNumber(inv, "id")));
        }
    for (const auto& b : ctx.getList(keys::kPiSavedList))
        if (b.is_object()) billNos.insert(textOrNumber(b, "billNo"));
    for (auto snap = accJournals(ctx); const auto& e : snap->entries) {
        // Only sales and purchase sources can be orphans, and a purchase entry is matched by bill
        // number alone.
        const bool salesSide = e->source == "sales" || e->source == "sales_invoice";
        const bool purchaseSide = e->source == "purchase" || e->source == "purchase_invoice";
        // A sales entry with an identity belongs to the invoice of that identity, whatever its number now;
        // one without belongs to the invoice of its number.
        const std::string srcId = e->srcId.is_string() ? trim(e->srcId.get<std::string>()) : "";
        const bool salesOwned = srcId.empty() ? invNos.count(e->ref) > 0 : invIds.count(srcId) > 0;
        bool orphan = (salesSide && !salesOwned) || (purchaseSide && !billNos.count(e->ref));
        if (!orphan) continue;
        // Every orphan in a filed period is counted as protected rather than listed, whether or
        // not it hits sales.
        if (accJournalInFiledPeriod(ctx, *e)) ++scan.protectedCount;
        else scan.deletable.push_back(e->id);
    }
    return scan;
}

json accCleanOrphanedJournals(RequestContext& ctx, bool confirmed) {
    OrphanScan scan = accFindOrphanedJournals(ctx);
    const int n = static_cast<int>(scan.deletable.size()), m = scan.protectedCount;
    json out = {{"found", n}, {"protected", m}, {"removed", 0}};
    // The result always has found, protected and removed counts. Its state is "clean", "confirm",
    // "refused" or "removed".
    if (n == 0) {
        const std::string text = m > 0 ? "✅ No deletable orphans. " + std::to_string(m) +
                                             " entries are protected — filed GSTR-1 period."
                                       : std::string("✅ No orphaned entries — accounts are clean!");
        ctx.effects.toast(text, 4000, "success");
        out["state"] = "clean";
        out["text"] = text;
        return out;
    }
    // Without confirmation, only the question is returned and nothing is removed.
    if (!confirmed) {
        std::string title = "Found " + std::to_string(n) + " orphaned journal entries for deleted invoices";
        if (m > 0) title += " (" + std::to_string(m) + " more kept — filed period, protected)";
        out["state"] = "confirm";
        out["title"] = title;
        out["text"] = "Delete the " + std::to_string(n) + " orphaned entries from accounts?";
        return out;
    }
    std::unordered_set<std::string> ids(scan.deletable.begin(), scan.deletable.end());
    std::string refusal;
    // The removal is asked only for the text of a refusal, not its kind.
    const int removed =
        accRemoveJournals(ctx, [&](const JournalEntry& e) { return ids.count(e.id) > 0; }, "Orphaned", &refusal);
    if (removed < 0) {
        out["state"] = "refused";
        out["text"] = refusal;
        return out;
    }
    std::string text = "✅ Removed " + std::to_string(removed) + " orphaned entries";
    if (m > 0) text += " · " + std::to_string(m) + " filed-period protected";
    ctx.effects.toast(text, 4000, "success");
    out["state"] = "removed";
    out["removed"] = removed;
    out["text"] = text;
    return out;
}

ReplacingPost accPostReplacing(RequestContext& ctx, JournalEntry entry,
                               const std::vector<std::shared_ptr<const JournalEntry>>& existing,
                               const RepostAudit& audit) {
    ReplacingPost out;
    // A repost forces the first existing entry's id and seq, so the new entry takes its place.
    out.repost = !existing.empty();
    PostOptions options;
    if (out.repost) {
        options.forceId = existing.front()->id;
        options.forceSeq = existing.front()->seq;
    }
    out.result = accPost(ctx, std::move(entry), options);
    const PostResult& res = out.result;
    // A failed post returns with nothing reversed, logged or removed.
    if (!res.ok) return out;
    // A duplicate answer writes no audit events.
    if (!res.duplicate) {
        for (const auto& old : existing) accLogAudit(ctx, "REVERSE", *old, audit.reversed);
        if (auto now = accFindJournal(ctx, res.id))
            accLogAudit(ctx, out.repost ? "REPOST" : "POST", *now, out.repost ? audit.reposted : audit.initial);
    }
    std::unordered_set<std::string> extra;
    // Existing entries after the first, other than the one just posted, are removed; if that
    // removal is refused, olderLeft is set.
    for (size_t i = 1; i < existing.size(); ++i)
        if (existing[i]->id != res.id) extra.insert(existing[i]->id);
    if (!extra.empty() &&
        accRemoveJournals(ctx, [&](const JournalEntry& e) { return extra.count(e.id) > 0; }, audit.reversed) < 0)
        out.olderLeft = true;
    return out;
}

}  // namespace kovira::books
