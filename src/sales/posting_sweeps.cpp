// Sweeps over the saved documents: posting everything not yet in the books, and repairing posted sales
// entries whose tax type contradicts the GSTINs.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "books/journal_engine.hpp"
#include "sales/invoice_posting.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/profile.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "sales/invoice.hpp"
#include "sales/tax_engine.hpp"

namespace kovira::books {

namespace keys = platform::keys;

namespace {

// Every tax line rebuilt by the GST-type fix is filed under this group, whatever the entry's old
// tax lines used.
constexpr const char* kGstGroup = "Current Liabilities";

// Journal entries from either source name count as sales entries, both when finding what is
// already posted and when choosing entries to repair.
bool isSalesSource(std::string_view s) { return s == "sales" || s == "sales_invoice"; }

// Only an object with a non-empty "rows" array is treated as a real invoice; anything else is
// passed over by both sweeps without being counted.
bool hasRows(const json& inv) { return inv.is_object() && inv.contains("rows") && inv["rows"].is_array() && !inv["rows"].empty(); }

// Numbers and refs are matched trimmed and upper-cased, so " inv-0007" and "INV-0007" are the same
// key.
std::string key(std::string_view s) { return toUpper(trim(s)); }

// The sign of the net credit picks the side: a net credit of 900 paise becomes cr 900, a net of
// -900 becomes dr 900, and zero lands on the credit side.
JournalLine gstLine(std::string ledger, Paise credit) {
    JournalLine l;
    l.ledger = std::move(ledger);
    l.group = kGstGroup;
    if (credit >= Paise{}) l.cr = credit;
    else l.dr = -credit;
    return l;
}

}  // namespace

std::string regPostAllSalesReport(const SweepResult& r) {
    std::string s = "📒 Posted " + std::to_string(r.posted) + " new · " + std::to_string(r.skipped) +
                    " already posted/skipped";
    if (r.failed > 0) s += " · " + std::to_string(r.failed) + " failed";
    return s;
}

// Walks every saved invoice in list order. `posted` counts only postings that changed the books;
// an invoice already in the books counts as skipped. `quiet` suppresses the closing toast for
// callers that report the result themselves.
SweepResult regPostAllSales(RequestContext& ctx, bool quiet) {
    SweepResult r;
    const json saved = ctx.getList(keys::kInvSavedList);
    for (const json& inv : saved) {
        // Migrated invoices are left out entirely and appear in no count.
        if (!hasRows(inv) || sales::recordFlag(inv, "atMigrated")) continue;
        const DocPostOutcome o = accPostSalesInvoice(ctx, inv, SalesPostOptions{true});
        if (!o.ok) {
            // The invoice's own gaps (no buyer, zero, no export rate) skip it; the books' refusals fail it.
            if (o.refusal == Refusal::Unpostable) ++r.skipped;
            else ++r.failed;
            continue;
        }
        if (o.changed) ++r.posted;
        else ++r.skipped;
        // The "posted" flag is written even when the books were already up to date, so record and
        // books agree afterwards. `postedIds` lists only records whose flag this run wrote
        // successfully.
        if (!sales::recordFlag(inv, "posted")) {
            json rec = inv;
            rec["posted"] = true;
            if (ctx.listUpsert(keys::kInvSavedList, rec, true)) r.postedIds.push_back(trim(strField(inv, "id")));
        }
    }
    // The toast turns into a warning as soon as a single invoice failed.
    if (!quiet) ctx.effects.toast(regPostAllSalesReport(r), 5000, r.failed > 0 ? "warn" : "success");
    return r;
}

// An invoice counts as unposted when it has rows, carries neither the "posted" nor the
// "atMigrated" flag, and neither its number nor its identity matches the ref of any sales journal
// entry.
std::vector<UnpostedDoc> salesUnpostedDocs(const RequestContext& ctx) {
    std::unordered_set<std::string> refs;
    if (const JournalView book = accJournals(ctx))
        for (const auto& e : book->entries)
            if (e && isSalesSource(e->source)) refs.insert(key(e->ref));
    std::vector<UnpostedDoc> out;
    for (const json& inv : ctx.getList(keys::kInvSavedList)) {
        if (!hasRows(inv) || sales::recordFlag(inv, "posted") || sales::recordFlag(inv, "atMigrated")) continue;
        const std::string no = trim(strField(inv, "invNo")), id = trim(strField(inv, "id"));
        // Matching on the identity as well covers invoices saved without a number, whose entries
        // carry the identity as ref.
        if ((!no.empty() && refs.count(key(no))) || (!id.empty() && refs.count(key(id)))) continue;
        // The listed number falls back to the identity, and the amount is grandNum rounded to two
        // decimals.
        out.push_back(UnpostedDoc{"sales", id, no.empty() ? id : no, trim(strField(inv, "buyerName")),
                                  round2(numField(inv, "grandNum"))});
    }
    return out;
}

// The sweep's post action runs quietly, so posting through the all-documents sweep shows no
// separate sales toast.
void registerSalesDocSweep() {
    registerDocSweep(DocSweep{"sales", "Sales Invoices", 10, salesUnpostedDocs,
                              [](RequestContext& ctx) { return regPostAllSales(ctx, true); }});
}

// Works in two phases: first each sales entry is classified against its invoice's GSTINs, then one
// journal rewrite changes only the entries chosen, and an audit line is logged for each.
GstFixResult regFixGstType(RequestContext& ctx) {
    GstFixResult r;
    // When several saved invoices share a normalised number, the first in the list decides the
    // GSTINs.
    std::unordered_map<std::string, json> byNo;
    for (const json& inv : ctx.getList(keys::kInvSavedList)) {
        const std::string no = key(strField(inv, "invNo"));
        if (!no.empty() && !byNo.count(no)) byNo.emplace(no, inv);
    }
    const std::string ownGstin = trim(strField(sales::bizGetProfile(ctx), "gstin"));

    // Decide per entry first, so that the rewrite below only applies what was decided.
    std::unordered_map<std::string, bool> intraById;  // entries to fix -> intra-state
    if (const JournalView book = accJournals(ctx)) {
        for (const auto& e : book->entries) {
            if (!e || !isSalesSource(e->source)) continue;
            bool hasIgst = false, hasHalves = false;
            for (const auto& l : e->lines) {
                const auto head = ledgerTaxHead(l.ledger);
                if (head == sales::TaxHead::IGST) hasIgst = true;
                else if (head) hasHalves = true;
            }
            // An entry with no GST ledger lines has nothing to repair and is not counted as
            // skipped.
            if (!hasIgst && !hasHalves) continue;
            const auto it = byNo.find(key(e->ref));
            // An entry whose ref matches no saved invoice ends up with empty GSTINs and is
            // therefore counted as skipped.
            std::string seller = it == byNo.end() ? "" : trim(strField(it->second, "sellerGstin"));
            if (it != byNo.end() && seller.empty()) seller = ownGstin;  // an invoice saved before the GSTIN was typed
            const std::string buyer = it == byNo.end() ? "" : trim(strField(it->second, "buyerGstin"));
            // Two characters are the minimum needed for the state-code comparison below.
            if (seller.size() < 2 || buyer.size() < 2) {
                ++r.skipped;
                continue;
            }
            // The first two characters of each GSTIN are compared without regard to case: "27…"
            // against "27…" is intra-state, "27…" against "29…" is inter-state.
            const bool intra = key(seller.substr(0, 2)) == key(buyer.substr(0, 2));
            // An intra-state entry needs fixing only if it has an IGST line, an inter-state one
            // only if it has CGST/SGST lines; an entry holding both kinds is rewritten either way.
            if (intra ? !hasIgst : !hasHalves) continue;  // already of the right kind
            intraById.emplace(e->id, intra);
        }
    }

    // Filled inside the rewrite callback, so only entries that were actually rewritten are counted
    // and audited.
    std::vector<std::pair<std::string, bool>> done;  // id, intra
    if (!intraById.empty()) {
        const RewriteResult rw = accRewriteJournals(ctx, [&](JournalEntry& e) {
            const auto it = intraById.find(e.id);
            // Returning false leaves every entry not chosen in the first phase untouched.
            if (it == intraById.end()) return false;
            Paise total;
            std::vector<JournalLine> kept;
            size_t at = std::string::npos;
            // All GST lines are netted (credit minus debit) into one total and removed. The other
            // lines keep their order, and the position of the first GST line is remembered so the
            // replacements go back in the same place.
            for (auto& l : e.lines) {
                if (ledgerTaxHead(l.ledger)) {
                    total += l.cr - l.dr;
                    if (at == std::string::npos) at = kept.size();
                } else {
                    kept.push_back(std::move(l));
                }
            }
            // For an intra-state total of 1800 paise, CGST gets 900 and SGST the remaining 900.
            // Because SGST always takes total minus CGST, the two halves sum exactly to the total,
            // and a zero half is left out.
            std::vector<JournalLine> gst;
            if (it->second) {
                // Half to paise for CGST (rounded as money rounds), the rest to SGST, so the total is exact.
                const Paise cgst = toPaise(rupees(total) / 2);
                if (cgst != Paise{}) gst.push_back(gstLine("GST Output - CGST", cgst));
                if (total - cgst != Paise{}) gst.push_back(gstLine("GST Output - SGST", total - cgst));
            } else if (total != Paise{}) {
                gst.push_back(gstLine("GST Output - IGST", total));
            }
            // `min` keeps the insertion index within the kept lines.
            kept.insert(kept.begin() + static_cast<long>(std::min(at, kept.size())), gst.begin(), gst.end());
            e.lines = std::move(kept);
            done.emplace_back(e.id, it->second);
            return true;
        });
        // A refused rewrite ends the fix with no audit entries and no toast; its message and
        // refusal pass to the caller in the result.
        if (!rw.ok) {
            r.ok = false;
            r.message = rw.message;
            r.refusal = rw.refusal;
            return r;
        }
        // Each repaired entry is read back after the rewrite so the audit records its stored form;
        // an entry that cannot be found is not logged.
        for (const auto& [id, intra] : done)
            if (auto now = accFindJournal(ctx, id))
                accLogAudit(ctx, "EDIT", *now,
                            std::string("Corrected GST type (→ ") + (intra ? "CGST+SGST intra-state" : "IGST inter-state") +
                                ") for Invoice " + now->ref);
    }
    r.fixed = static_cast<int>(done.size());
    r.message = r.fixed > 0 ? "🔧 Fixed " + std::to_string(r.fixed) + " invoice(s) with wrong GST type"
                            : "✅ No GST-type errors found";
    // Skipped entries are reported even when nothing was fixed.
    if (r.skipped > 0) r.message += " · " + std::to_string(r.skipped) + " skipped (no GSTIN on file)";
    ctx.effects.toast(r.message, 5000, r.fixed > 0 ? "success" : "info");
    return r;
}

}  // namespace kovira::books
