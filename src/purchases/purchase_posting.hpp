#pragma once
// Posting of purchase bills to the books: the pure entry of a bill, and its posting, re-posting in place,
// removal and sweep over the stored books.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "books/doc_sweeps.hpp"
#include "common/json.hpp"
#include "ledger/journal.hpp"
#include "sales/invoice_posting.hpp"

namespace kovira::purchases {

using books::DocPostOutcome;
using books::JournalEntry;
using books::JournalSnapshot;
using books::RequestContext;
using books::RoleResolver;

inline constexpr const char* kSupplierIncomplete = "Supplier details incomplete";
inline constexpr const char* kPurchaseKind = "purchase";

struct PurchasePostingInput {
    std::string ref;   // the bill number
    std::string srcId; // the bill's identity
    std::string date;
    std::string dueDate;  // the creditor's bill allocation: the bill date
    std::string supplierName;
    double taxable = 0, cgst = 0, sgst = 0, igst = 0;
    double total = 0;  // owed to the supplier before TDS: taxable + the charged tax (taxable under reverse charge)
    json rows = json::array();  // [{desc, hsn}]
    std::string assetLedger, assetGroup;  // a capital purchase names its own ledger
    bool rcm = false;
    double rcmCgst = 0, rcmSgst = 0, rcmIgst = 0;
    double rcmRate = 0;
    std::string rcmCat;
    double tdsAmt = 0;
    std::string tdsSection;
    std::string narration;  // "" for the standard one
    bool savedBill = true;  // the entry belongs to a saved bill (docType "bill")
};

// The posting input of a saved bill, every amount to paise: the figures are those of the bill computation
// over its lines and switches; the TDS is the amount and section the bill was saved with.
PurchasePostingInput purchasePostingInput(const json& bill, const json& profile);

// "Purchase from {supplier} [{ref}]", then the TDS and reverse-charge notes.
std::string purchaseNarration(const PurchasePostingInput& in);

// The one entry of a purchase bill. Throws JournalInputError for an amount the books cannot hold.
JournalEntry buildPurchaseEntry(const PurchasePostingInput& in, const RoleResolver& resolve);

bool isPurchaseSource(std::string_view source);
// The purchase entries of the bill already in the books: by identity when the entry carries one, else by
// reference and a credit to the supplier.
std::vector<std::shared_ptr<const JournalEntry>> findPurchaseEntries(const JournalSnapshot& book,
                                                                     const PurchasePostingInput& in);
// Whether a purchase entry of this bill number is in the books.
bool accBillInBooks(const RequestContext& ctx, const json& bill);

struct PurchasePostOptions {
    bool silent = false;
};
// Posts (or re-posts in place after an edit) a saved bill. An unchanged bill posts nothing and counts as
// success (ok, not changed).
DocPostOutcome accPostPurchaseInvoice(RequestContext& ctx, const json& bill, const PurchasePostOptions& opt = {});

// Removes the bill's purchase entries before the bill is deleted: the number removed, or -1 when refused.
int accRemovePurchaseJournals(RequestContext& ctx, const json& bill, std::string_view why,
                              std::string* refusal = nullptr);

// "📒 Posted {p} new · {s} already posted/skipped" plus " · {f} failed"
std::string regPostAllPurchaseReport(const books::SweepResult& r);
books::SweepResult regPostAllPurchase(RequestContext& ctx, bool quiet = false);
std::vector<books::UnpostedDoc> purchaseUnpostedDocs(const RequestContext& ctx);
void registerPurchaseDocSweep();

}  // namespace kovira::purchases
