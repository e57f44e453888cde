// Posting of purchase bills and the removal of their entries.
#include "purchases/purchase_posting.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "books/coa.hpp"
#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/profile.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "purchases/purchase_calc.hpp"
#include "sales/invoice.hpp"

namespace kovira::purchases {

using namespace kovira::books;
namespace keys = platform::keys;

namespace {

// Group under which the supplier's credit line is posted, matching the header's "Sundry Creditors"
// allocation.
constexpr const char* kCreditorsGroup = "Sundry Creditors";
constexpr const char* kFixedAssets = "Fixed Assets";
// Reason recorded when accPostReplacing reverses an entry of this bill because the rebuilt entry
// differs.
constexpr const char* kRepostReason = "Auto-reversed for purchase repost (amount changed)";

// An entry's srcId is JSON: a null or non-string value reads as "", which sends matching to the
// reference-based path.
std::string jsonStr(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
// References compare case- and space-insensitively, e.g. " pb-12 " and "PB-12" both key as
// "PB-12".
std::string key(std::string_view s) { return toUpper(trim(s)); }



// Tells apart two suppliers' bills that share a number: true when any line credits a ledger
// bearing the supplier's name, ignoring case.
bool creditsSupplier(const JournalEntry& e, const std::string& supplier) {
    return std::any_of(e.lines.begin(), e.lines.end(), [&](const JournalLine& l) {
        return l.cr > Paise{} && sameNameIgnoringCase(l.ledger, supplier);
    });
}

// Ledger and amount of every line, the reference, date and narration: anything else is a change. The
// Rounding Off line the posting may add is not part of the bill.
bool entryMatches(const JournalEntry& existing, const JournalEntry& built) {
    // One string per line, e.g. "purchase|1000000|0". Sorting both lists makes line order
    // irrelevant, and since vectors rather than sets are compared, a repeated line must appear
    // equally often on both sides.
    const auto k = [](const JournalLine& l) {
        return toLower(trim(l.ledger)) + "|" + std::to_string(l.dr.v) + "|" + std::to_string(l.cr.v);
    };
    std::vector<std::string> a, b;
    for (const auto& l : existing.lines)
        if (l.ledger != kRoundingLedger) a.push_back(k(l));
    for (const auto& l : built.lines) b.push_back(k(l));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    // The reference is compared trimmed, but date and narration must match exactly, so editing
    // only the narration counts as a change and reposts.
    return a == b && trim(existing.ref) == trim(built.ref) && existing.date == built.date &&
           existing.narration == built.narration;
}

// Indian digit grouping with two decimals, used in narrations and toasts.
std::string amountText(double x) { return formatIndian(x, 2); }

// Bills without a non-empty rows array are left out of both the sweep and the unposted list.
bool hasRows(const json& bill) {
    return bill.is_object() && bill.contains("rows") && bill["rows"].is_array() && !bill["rows"].empty();
}

}  // namespace

// Both source spellings count as purchases, though buildPurchaseEntry always writes "purchase".
bool isPurchaseSource(std::string_view s) { return s == "purchase" || s == "purchase_invoice"; }

// Amounts come from recomputing the bill, not from its stored grand text. The reference falls back
// from billNo to supInv to id.
PurchasePostingInput purchasePostingInput(const json& bill, const json& profile) {
    PurchasePostingInput in;
    const PurchaseResult r = computePurchase(purchaseInputFromForm(bill, profile));
    in.ref = trim(strField(bill, "billNo"));
    if (in.ref.empty()) in.ref = trim(strField(bill, "supInv"));
    if (in.ref.empty()) in.ref = trim(strField(bill, "id"));
    in.srcId = trim(strField(bill, "id"));
    in.date = trim(strField(bill, "billDate"));
    // The creditor allocation's due date is always the bill date here, whatever dueDate the bill
    // stores.
    in.dueDate = in.date;
    in.supplierName = trim(strField(bill, "supName"));
    in.taxable = round2(r.taxable);
    // Under reverse charge no tax is charged by the supplier, so these are zero and the
    // self-assessed tax travels in the rcm fields instead.
    in.cgst = r.rcm.on ? 0 : round2(r.cgst);
    in.sgst = r.rcm.on ? 0 : round2(r.sgst);
    in.igst = r.rcm.on ? 0 : round2(r.igst);
    in.total = round2(r.total);
    for (const auto& row : r.rows) in.rows.push_back(json{{"desc", row.desc}, {"hsn", row.hsn}});
    in.assetLedger = trim(strField(bill, "assetLedger"));
    in.assetGroup = trim(strField(bill, "assetGroup"));
    if (r.rcm.on) {
        in.rcm = true;
        in.rcmCgst = r.rcm.cgst;
        in.rcmSgst = r.rcm.sgst;
        in.rcmIgst = r.rcm.igst;
        in.rcmRate = r.rcm.rate;
        in.rcmCat = r.rcm.cat;
    }
    // The withholding as saved: the bill keeps the amount and the section code.
    in.tdsAmt = round2(numField(bill, "tdsAmt"));
    // A NaN, infinite or negative saved amount is treated as no withholding, so the creditor line
    // is never raised by a negative TDS.
    if (!std::isfinite(in.tdsAmt) || in.tdsAmt < 0) in.tdsAmt = 0;
    in.tdsSection = tdsSectionOf(trim(strField(bill, "tdsSection")));
    in.narration = trim(strField(bill, "narration"));
    return in;
}

std::string purchaseNarration(const PurchasePostingInput& in) {
    // A custom narration replaces the whole standard text, including the TDS and reverse-charge
    // notes.
    if (!in.narration.empty()) return in.narration;
    std::string n = "Purchase from " + in.supplierName + " [" + in.ref + "]";
    // For example, supplier "A", ref "PB-7" and TDS 1000 under 194C give "Purchase from A [PB-7]
    // (TDS ₹1,000.00 withheld — 194C)".
    if (round2(in.tdsAmt) > 0) {
        n += " (TDS ₹" + amountText(in.tdsAmt) + " withheld";
        if (!in.tdsSection.empty()) n += " — " + in.tdsSection;
        n += ")";
    }
    // The note shows the three self-assessed taxes summed and rounded to paise.
    if (in.rcm) n += " [RCM ₹" + amountText(round2(in.rcmCgst + in.rcmSgst + in.rcmIgst)) + " self-assessed]";
    return n;
}

JournalEntry buildPurchaseEntry(const PurchasePostingInput& in, const RoleResolver& resolve) {
    std::vector<JournalLine> lines;
    // The debit is the taxable value, falling back to the total when the taxable value is zero or
    // negative.
    const double purchase = in.taxable > 0 ? in.taxable : in.total;
    // A capital purchase debits its named ledger, under its own group or Fixed Assets; a zero
    // amount adds no line.
    if (!in.assetLedger.empty()) {
        if (round2(purchase) > 0)
            lines.push_back(rupeeLine(in.assetLedger, in.assetGroup.empty() ? kFixedAssets : in.assetGroup, purchase, 0));
    } else {
        // One item on every line: the item's own purchase ledger when the posting map keeps one.
        std::string common;
        // The item is passed to the resolver only when every row has the same non-empty
        // description. For example, rows "Steel","Steel" resolve with item "Steel", while
        // "Steel","Wire" resolve without an item.
        bool same = in.rows.is_array() && !in.rows.empty();
        if (same)
            for (size_t i = 0; i < in.rows.size(); ++i) {
                const std::string d = trim(strField(in.rows[i], "desc"));
                if (i == 0) common = d;
                else if (d != common) same = false;
            }
        ResolveContext item;
        if (same && !common.empty()) item.item = common;
        addRoleLine(lines, resolve, "purchase_goods", purchase, 0, item);
    }
    addRoleLine(lines, resolve, "input_cgst", in.cgst, 0);
    addRoleLine(lines, resolve, "input_sgst", in.sgst, 0);
    addRoleLine(lines, resolve, "input_igst", in.igst, 0);
    // Reverse charge debits the tax as input here and credits the same amounts as output below, so
    // the tax nets to zero and never touches the supplier's balance.
    if (in.rcm) {
        addRoleLine(lines, resolve, "rcm_input_cgst", in.rcmCgst, 0);
        addRoleLine(lines, resolve, "rcm_input_sgst", in.rcmSgst, 0);
        addRoleLine(lines, resolve, "rcm_input_igst", in.rcmIgst, 0);
    }
    const double tds = round2(in.tdsAmt);
    ResolveContext section;
    section.section = in.tdsSection;
    // The TDS credit is resolved with the section, so the section can pick its own payable ledger.
    addRoleLine(lines, resolve, "tds_payable", 0, tds, section);
    // The supplier is owed the total less TDS, e.g. 11800 − 100 = 11700, and this is the amount
    // payments settle against.
    const double creditor = round2(in.total - (tds > 0 ? tds : 0));
    JournalLine cr = rupeeLine(in.supplierName, kCreditorsGroup, 0, creditor);
    cr.extra = json::object();
    // A "new" bill-wise allocation under the bill's reference, which payment entries later settle
    // with "against" allocations. The amount is the creditor's absolute value.
    cr.extra["bills"] = json::array({json{{"ref", in.ref}, {"type", "new"}, {"amount", std::fabs(creditor)},
                                          {"dueDate", in.dueDate.empty() ? in.date : in.dueDate}}});
    lines.push_back(std::move(cr));
    if (in.rcm) {
        addRoleLine(lines, resolve, "rcm_output_cgst", 0, in.rcmCgst);
        addRoleLine(lines, resolve, "rcm_output_sgst", 0, in.rcmSgst);
        addRoleLine(lines, resolve, "rcm_output_igst", 0, in.rcmIgst);
    }

    JournalEntry e;
    e.date = in.date;
    e.narration = purchaseNarration(in);
    e.ref = in.ref;
    e.source = "purchase";
    // An empty identity is stored as null, so later matching for this entry goes by reference and
    // supplier.
    e.srcId = in.srcId.empty() ? json(nullptr) : json(in.srcId);
    // docType and docId are set only for a saved bill; docId also needs a non-empty reference.
    e.docType = in.savedBill ? json("bill") : json(nullptr);
    e.docId = in.savedBill && !in.ref.empty() ? json(in.ref) : json(nullptr);
    e.lines = std::move(lines);
    return e;
}

std::vector<std::shared_ptr<const JournalEntry>> findPurchaseEntries(const JournalSnapshot& book,
                                                                     const PurchasePostingInput& in) {
    std::vector<std::shared_ptr<const JournalEntry>> out;
    for (const auto& e : book.entries) {
        if (!e || !isPurchaseSource(e->source)) continue;
        const std::string src = trim(jsonStr(e->srcId));
        // An entry that names its bill by identity stays that bill's under a new supplier name.
        const bool match = !src.empty() && !in.srcId.empty()
                               ? src == in.srcId
                               : key(e->ref) == key(in.ref) && creditsSupplier(*e, in.supplierName);
        if (match) out.push_back(e);
    }
    return out;
}

// Broader than findPurchaseEntries: any purchase entry whose identity or bill number matches
// counts, with no check on the supplier. Returns false when no books are available.
bool accBillInBooks(const RequestContext& ctx, const json& bill) {
    const JournalView book = accJournals(ctx);
    if (!book) return false;
    const std::string no = key(strField(bill, "billNo"));
    const std::string id = trim(strField(bill, "id"));
    for (const auto& e : book->entries) {
        if (!e || !isPurchaseSource(e->source)) continue;
        const std::string src = trim(jsonStr(e->srcId));
        if ((!src.empty() && src == id) || (!no.empty() && key(e->ref) == no)) return true;
    }
    return false;
}

DocPostOutcome accPostPurchaseInvoice(RequestContext& ctx, const json& bill, const PurchasePostOptions& opt) {
    const PurchasePostingInput in = purchasePostingInput(bill, sales::bizGetProfile(ctx));
    // `!(total > 0)` also refuses a NaN total. This refusal is marked Unpostable, which the sweep
    // counts as skipped rather than failed.
    if (in.supplierName.empty() || !(in.total > 0)) {
        if (!opt.silent) ctx.effects.toast(kSupplierIncomplete, 4000, "error");
        return DocPostOutcome{false, false, "", kSupplierIncomplete, Refusal::Unpostable};
    }
    JournalEntry entry;
    try {
        entry = buildPurchaseEntry(in, [&ctx](std::string_view role, const ResolveContext& rc) {
            return coaResolve(ctx, role, rc);
        });
    } catch (const JournalInputError& ex) {
        ctx.effects.toast(ex.what(), 5000, "error");
        return DocPostOutcome{false, false, "", ex.what(), Refusal::BadInput};
    }
    const JournalView book = accJournals(ctx);
    std::vector<std::shared_ptr<const JournalEntry>> existing;
    if (book) existing = findPurchaseEntries(*book, in);
    // The post is skipped only when exactly one entry exists and it matches. Two or more entries,
    // or one that differs, all go to accPostReplacing together.
    if (existing.size() == 1 && entryMatches(*existing.front(), entry)) {
        const std::string text = "⚠️ Purchase " + in.ref + " from " + in.supplierName +
                                 " already posted with same amount ₹" + amountText(in.total) + ". Skipped.";
        if (!opt.silent) ctx.effects.toast(text, 4000, "warn");
        // Counts as ok but not changed, returning the existing entry's id.
        return DocPostOutcome{true, false, existing.front()->id, text, std::nullopt};
    }
    const ReplacingPost rp = accPostReplacing(
        ctx, std::move(entry), existing,
        {kRepostReason, "Posted as replacement after purchase edit", "Initial post from purchase invoice"});
    const PostResult& res = rp.result;
    if (!res.ok) return DocPostOutcome{false, false, "", res.message, res.refusal};
    // Repost wording when an earlier entry was replaced, otherwise the first-post wording.
    std::string text = rp.repost
                           ? "🔄 Purchase " + in.ref + " updated in books — previous entry reversed, new entry posted"
                           : "Purchase posted to accounts. Dr: Purchase + GST Input | Cr: " + in.supplierName;
    // Leftover entries override the success text, though the outcome is still ok.
    if (rp.olderLeft) text = "⚠️ Purchase " + in.ref + " has older entries that could not be removed from the server.";
    if (!opt.silent) ctx.effects.toast(text, 4000, "success");
    // `changed` is false when the post reported a duplicate, so the sweep counts it as skipped.
    return DocPostOutcome{true, !res.duplicate, res.id, text, std::nullopt};
}

int accRemovePurchaseJournals(RequestContext& ctx, const json& bill, std::string_view why, std::string* refusal) {
    const std::string no = key(strField(bill, "billNo"));
    const std::string id = trim(strField(bill, "id"));
    // Identity decides when both the entry and the bill carry one; otherwise the bill number must
    // match. Unlike findPurchaseEntries, the supplier is not checked.
    return accRemoveJournals(
        ctx,
        [&](const JournalEntry& e) {
            if (!isPurchaseSource(e.source)) return false;
            const std::string src = trim(jsonStr(e.srcId));
            if (!src.empty() && !id.empty()) return src == id;
            return !no.empty() && key(e.ref) == no;
        },
        why, refusal);
}

// For example, 3 posted, 2 skipped and 0 failed give "📒 Posted 3 new · 2 already posted/skipped";
// the failed part appears only when above zero.
std::string regPostAllPurchaseReport(const SweepResult& r) {
    std::string s = "📒 Posted " + std::to_string(r.posted) + " new · " + std::to_string(r.skipped) +
                    " already posted/skipped";
    if (r.failed > 0) s += " · " + std::to_string(r.failed) + " failed";
    return s;
}

SweepResult regPostAllPurchase(RequestContext& ctx, bool quiet) {
    SweepResult r;
    for (const json& bill : ctx.getList(keys::kPiSavedList)) {
        if (!hasRows(bill)) continue;
        // Each bill posts silently so the sweep shows only its one summary toast.
        const DocPostOutcome o = accPostPurchaseInvoice(ctx, bill, PurchasePostOptions{true});
        if (!o.ok) {
            // Incomplete bills count as skipped; any other refusal counts as failed.
            if (o.refusal == Refusal::Unpostable) ++r.skipped;
            else ++r.failed;
            continue;
        }
        // Only bills that were actually posted are listed in postedIds; unchanged ones count as
        // skipped.
        if (o.changed) {
            ++r.posted;
            r.postedIds.push_back(trim(strField(bill, "id")));
        } else {
            ++r.skipped;
        }
    }
    if (!quiet) ctx.effects.toast(regPostAllPurchaseReport(r), 5000, r.failed > 0 ? "warn" : "success");
    return r;
}

std::vector<UnpostedDoc> purchaseUnpostedDocs(const RequestContext& ctx) {
    // References and identities of every purchase entry are gathered once, so each bill is checked
    // with set lookups.
    std::unordered_set<std::string> refs, srcIds;
    if (const JournalView book = accJournals(ctx))
        for (const auto& e : book->entries)
            if (e && isPurchaseSource(e->source)) {
                refs.insert(key(e->ref));
                if (const std::string s = trim(jsonStr(e->srcId)); !s.empty()) srcIds.insert(s);
            }
    std::vector<UnpostedDoc> out;
    for (const json& bill : ctx.getList(keys::kPiSavedList)) {
        if (!hasRows(bill)) continue;
        const std::string id = trim(strField(bill, "id"));
        // Looser than findPurchaseEntries: a bill counts as posted when its identity matches, or
        // when any of four fields matches any purchase reference with no supplier check. A bill
        // number used by another supplier therefore hides this bill from the list.
        if (srcIds.count(id)) continue;
        bool posted = false;
        for (const char* f : {"billNo", "supInv", "invNo", "id"}) {
            const std::string v = key(strField(bill, f));
            if (!v.empty() && refs.count(v)) posted = true;
        }
        if (posted) continue;
        const std::string no = trim(strField(bill, "billNo"));
        // The displayed number falls back to the identity, and the value is read from the stored
        // grand text.
        out.push_back(UnpostedDoc{kPurchaseKind, id, no.empty() ? id : no, trim(strField(bill, "supName")),
                                  sales::displayedGrandValue(strField(bill, "grand"))});
    }
    return out;
}

void registerPurchaseDocSweep() {
    // Registered under the purchase kind, and the sweep runs quietly so the caller reports the
    // result.
    registerDocSweep(DocSweep{kPurchaseKind, "Purchase Bills", 20, purchaseUnpostedDocs,
                              [](RequestContext& ctx) { return regPostAllPurchase(ctx, true); }});
}

}  // namespace kovira::purchases
