// Payments to a supplier against a saved purchase bill.
#include "purchases/purchase_payment.hpp"

#include <algorithm>
#include <cmath>

#include "books/entry_lines.hpp"
#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/workspace.hpp"
#include "purchases/purchase_calc.hpp"
#include "purchases/purchase_posting.hpp"

namespace kovira::purchases {

using namespace kovira::books;

namespace {
// Group of the supplier's debit line; it contains "creditor", the text BillSettlements looks for.
constexpr const char* kCreditorsGroup = "Sundry Creditors";
}

// An empty result means the payment may go ahead. In Mark mode the only refusal is a bill whose
// rounded total is not above zero; otherwise a blank supplier name is refused first, then a zero
// total. A NaN total also counts as zero.
std::string billPaymentRefusal(const json& bill, const json& profile, PayFrom from) {
    const PurchaseResult r = computePurchase(purchaseInputFromForm(bill, profile));
    const bool zero = !(round2(r.total) > 0);
    if (from == PayFrom::Mark) return zero ? kSaveBillFirst : "";
    if (trim(strField(bill, "supName")).empty()) return kFillSupplierFirst;
    return zero ? kPurchaseZero : "";
}

double billNetPayable(const json& bill, const json& profile) {
    const PurchasePostingInput in = purchasePostingInput(bill, profile);
    // The net payable is the bill total less TDS, rounded; for example, 11800 with TDS 100 gives
    // 11700.
    return round2(in.total - in.tdsAmt);
}

JournalEntry buildBillPaymentEntry(const BillPayment& p, double outstanding) {
    const double amount = round2(p.amount);
    JournalLine dr = rupeeLine(p.supplier, kCreditorsGroup, amount, 0);
    // At most what the bill still owes is knocked off; anything over stays on account with the supplier.
    const double against = round2(std::min(amount, std::max(0.0, round2(outstanding))));
    json bills = json::array();
    // Allocations of 0.01 or less are left out, so a line can carry an empty bills list.
    if (against > 0.01) bills.push_back(json{{"ref", p.billNo}, {"type", "against"}, {"amount", against}});
    if (const double rest = round2(amount - against); rest > 0.01)
        bills.push_back(json{{"ref", ""}, {"type", "onaccount"}, {"amount", rest}});
    dr.extra = json::object();
    dr.extra["bills"] = std::move(bills);

    std::vector<JournalLine> lines;
    lines.push_back(std::move(dr));
    // Any mode containing "cash", in any case, is credited to Cash in Hand; otherwise the named
    // bank, or "Bank Account" when none is given.
    if (toLower(p.mode).find("cash") != std::string::npos) lines.push_back(rupeeLine("Cash in Hand", "Cash in Hand", 0, amount));
    else lines.push_back(rupeeLine(p.bank.empty() ? "Bank Account" : p.bank, "Bank Accounts", 0, amount));

    JournalEntry e;
    e.date = p.date;
    // The narration shows the payment's own reference when one is given, while e.ref always stays
    // the bill number.
    const std::string ref = trim(p.ref).empty() ? p.billNo : trim(p.ref);
    e.narration = "Paid to " + p.supplier + " [" + ref + "]";
    e.ref = p.billNo;
    e.source = "payment";
    e.lines = std::move(lines);
    return e;
}

// Indexes "against" allocations by bill number, trimmed and upper-cased, from debit lines whose
// group contains "creditor" in any case, keeping the ledger of each. Null entries, other lines and
// allocations without a ref are skipped.
BillSettlements::BillSettlements(const JournalSnapshot& book) {
    for (const auto& e : book.entries) {
        if (!e) continue;
        for (const auto& l : e->lines) {
            if (!(l.dr > Paise{}) || toLower(l.group).find("creditor") == std::string::npos) continue;
            if (!l.extra.is_object() || !l.extra.contains("bills") || !l.extra["bills"].is_array()) continue;
            for (const auto& a : l.extra["bills"])
                if (a.is_object() && strField(a, "type") == "against")
                    if (std::string no = toUpper(trim(strField(a, "ref"))); !no.empty())
                        byBill_[no].emplace_back(l.ledger, numField(a, "amount"));
        }
    }
}

// Sums only the allocations whose ledger matches the supplier ignoring case, so another supplier's
// bill with the same number is not counted.
double BillSettlements::of(std::string_view billNo, std::string_view supplier) const {
    const auto it = byBill_.find(toUpper(trim(billNo)));
    if (it == byBill_.end()) return 0;
    double settled = 0;
    for (const auto& [ledger, amount] : it->second)
        if (sameNameIgnoringCase(ledger, supplier)) settled += amount;
    return round2(settled);
}

double billSettledInBooks(const JournalSnapshot& book, std::string_view billNo, std::string_view supplier) {
    // Builds a fresh index over the whole book on every call.
    return BillSettlements(book).of(billNo, supplier);
}

BillPayState billPayState(double net, double settled) {
    BillPayState s;
    s.net = round2(net);
    s.paid = round2(settled);
    s.balance = std::max(0.0, round2(s.net - s.paid));
    // For example, net 1000 with 400 settled gives balance 600 and partial. Settled 1000 gives
    // paid, and settled 1200 also gives paid, since the balance is clamped to 0.
    s.status = s.paid <= 0.01 ? "unpaid" : s.balance <= 0.01 ? "paid" : "partial";
    return s;
}

DocPostOutcome accPostBillPayment(RequestContext& ctx, const BillPayment& p, double outstanding) {
    // The amount is checked after rounding, so 0.004 is refused as no amount.
    if (!(round2(p.amount) > 0)) return DocPostOutcome{false, false, "", kEnterPayAmount, Refusal::Unpostable};
    if (trim(p.supplier).empty()) return DocPostOutcome{false, false, "", kFillSupplierFirst, Refusal::Unpostable};
    JournalEntry entry;
    try {
        entry = buildBillPaymentEntry(p, outstanding);
    } catch (const JournalInputError& ex) {
        // A bad input is shown as a toast for 5000 ms and also returned as a BadInput refusal.
        ctx.effects.toast(ex.what(), 5000, "error");
        return DocPostOutcome{false, false, "", ex.what(), Refusal::BadInput};
    }
    // A blank date becomes today's local date from the workspace clock.
    if (trim(entry.date).empty()) entry.date = isoDate(localDateFromMs(ctx.ws.clock().nowMs()));
    PostOptions options;
    options.allowDuplicate = true;  // a second payment of the same amount is a payment of its own
    const PostResult res = accPost(ctx, std::move(entry), options);
    if (!res.ok) return DocPostOutcome{false, false, "", res.message, res.refusal};
    // The success outcome carries the posted entry's id and no message.
    return DocPostOutcome{true, true, res.id, "", std::nullopt};
}

}  // namespace kovira::purchases
