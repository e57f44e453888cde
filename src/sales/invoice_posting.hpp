#pragma once
// Posting of documents to the books, and the journal side of the register's operations.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "books/coa.hpp"
#include "books/doc_sweeps.hpp"
#include "books/entry_lines.hpp"
#include "books/posting_rules.hpp"
#include "common/json.hpp"
#include "ledger/journal.hpp"
#include "sales/tax_engine.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::books {

using platform::RequestContext;

struct DocPostOutcome {
    bool ok = false;        // false: refused or not possible; `message` says why (already toasted)
    bool changed = false;   // an entry was written or rewritten (false for an unchanged re-save)
    std::string journalId;
    std::string message;
    std::optional<Refusal> refusal;  // set when refused: Unpostable for the document's own gaps, else the books'
};

// Texts of the invoice posting.
inline constexpr const char* kInvoiceIncomplete = "Invoice incomplete — cannot post";
inline constexpr const char* kInvoiceZero = "Invoice is zero - add items first";
inline constexpr const char* kEnterPaymentAmount = "Enter payment amount";
// What the journal engine answers when the signed-in role lacks the Accounting module.
inline constexpr const char* kAccountingNotEnabled = "📒 Accounting is not enabled for your account. Nothing was posted.";
inline constexpr const char* kBooksUpdatedNote = " · books updated 📒";
inline constexpr const char* kAccountingDisabledNote = " · ⚠️ NOT posted (accounting disabled for this account)";

struct SalesPostOptions {
    bool silent = false;  // no toasts of its own (the re-post inside a save); refusals of accPost still show
};

// Posts (or re-posts after an edit) a saved sales invoice record. An unchanged invoice posts nothing new
// and counts as success (ok, not changed).
DocPostOutcome accPostSalesInvoice(RequestContext& ctx, const json& invoice);
DocPostOutcome accPostSalesInvoice(RequestContext& ctx, const json& invoice, const SalesPostOptions& opt);

// Whether the books hold a sales entry of this invoice (by its identity, else by number and buyer).
bool accInvoiceHasSalesEntry(const RequestContext& ctx, const json& invoice);

// Removes the invoice's sales entries before the invoice is deleted. A receipt already recorded against it
// is money that was received and stays in the books. Returns the number removed, or -1 when the removal
// was refused (the invoice must then be kept).
int accRemoveInvoiceJournals(RequestContext& ctx, const json& invoice, std::string_view why,
                             std::string* refusal = nullptr);

// Posts one receipt against an invoice (`payment` source). `payment`: {amount, date, mode, ref, bank}.
// Every call is a new receipt, also one of the same amount as an earlier one.
DocPostOutcome accPostInvoicePayment(RequestContext& ctx, const json& invoice, const json& payment);
// Removes the invoice's payment entries (mark unpaid). Returns the number removed or -1 when refused.
int accRemoveInvoicePayments(RequestContext& ctx, const json& invoice, std::string_view why,
                             std::string* refusal = nullptr);

// ---------------------------------------------------------------------------------------------------------
// The pure parts: posting inputs and entries from records, and the matching of existing entries.

struct SalesPostingInput {
    std::string invNo;
    std::string srcId;    // the invoice's identity, stable across edits of number and buyer
    std::string date;
    std::string dueDate;  // the debtor's bill allocation: the invoice's due date, else its date
    std::string buyerName;
    double taxable = 0, cgst = 0, sgst = 0, igst = 0;
    double freight = 0, loadunload = 0, reimb = 0;
    double total = 0;     // taxable + freight + loading + the three taxes (no reimbursement)
    double tdsAmt = 0, tcsAmt = 0;
    std::string tdsSection, tcsSection;
    std::string itemType = "goods";
    json rows = json::array();  // [{desc, itemType, hsn}]
};

struct SalesInputBuild {
    SalesPostingInput input;
    std::string error;  // why the invoice cannot be posted ("" when it can)
};

// The posting input of a saved invoice record, computed by the invoice calculation itself (discount,
// freight and loading taxes, reimbursement, export rate, the saved withholding), every amount to paise.
SalesInputBuild salesPostingInput(const json& invoice, const json& profile);

// Whether the stock item of this row description is a service (false when there is no such item).
using StockServiceTest = std::function<bool(std::string_view desc)>;

// The one entry of a sales invoice (not yet dated when the invoice has no date; no id).
// Throws JournalInputError for an amount the books cannot hold.
JournalEntry buildSalesInvoiceEntry(const SalesPostingInput& in, const RoleResolver& resolve,
                                    const StockServiceTest& stockIsService = {});

// The sales entries of the invoice already in the books, in posting order.
std::vector<std::shared_ptr<const JournalEntry>> findSalesInvoiceEntries(const JournalSnapshot& book,
                                                                         const SalesPostingInput& in);
// True when the entries already say what the input says: date, buyer, the amounts debited (in all and
// to the debtor) and the split of tax.
bool salesEntriesUnchanged(const std::vector<std::shared_ptr<const JournalEntry>>& existing,
                           const SalesPostingInput& in);

// True when the stored entry has the lines (ledger and amount) and reference of the entry just built: a
// goods/services switch, a new taxable/freight split or a new TDS section is a change.
bool salesEntryLinesMatch(const JournalEntry& existing, const JournalEntry& built);
// The GST head a ledger posts to, read from its name (the books' ledgers carry no head of their own).
std::optional<sales::TaxHead> ledgerTaxHead(std::string_view ledger);
// Rupees per unit of the invoice's currency: its exchange rate on a foreign-currency export, else 1.
double invoiceInrRate(const json& invoice);

// The receipt entry of a payment against an invoice: the amount is in the invoice's currency and is
// posted in rupees at the invoice's rate. Throws JournalInputError for an amount the books cannot hold.
JournalEntry buildInvoiceReceiptEntry(const json& invoice, const json& payment);

// The entries that belong to the invoice: its sales entries (by number, or by its identity), and its
// receipts (source "payment", its number, crediting its buyer).
bool isInvoiceSalesEntry(const JournalEntry& e, const json& invoice);
bool isInvoicePaymentEntry(const JournalEntry& e, const json& invoice);

// ---------------------------------------------------------------------------------------------------------
// Sweeps: everything saved but not yet in the books, and the repair of a wrong tax type.

// "📒 Posted {p} new · {s} already posted/skipped" plus " · {f} failed"
std::string regPostAllSalesReport(const SweepResult& r);
// Posts every saved invoice with rows that is not an opening migrated from elsewhere, marks the posted ones
// and, unless `quiet`, toasts the report.
SweepResult regPostAllSales(RequestContext& ctx, bool quiet = false);

// The invoices with rows, not posted and not migrated openings, whose number is no sales entry's reference.
std::vector<UnpostedDoc> salesUnpostedDocs(const RequestContext& ctx);
// Adds the sales invoices to the Accounts page's sweep of every document kind.
void registerSalesDocSweep();

struct GstFixResult {
    bool ok = true;   // false: the rewrite was refused (month lock, filed period); nothing changed
    int fixed = 0;
    int skipped = 0;  // entries whose invoice or GSTINs are not on file
    std::string message;
    std::optional<Refusal> refusal;  // set when refused: what callers decide on
};
// Rewrites the tax lines of posted sales entries whose CGST+SGST versus IGST split contradicts the seller
// and buyer GSTINs, keeping the tax total.
GstFixResult regFixGstType(RequestContext& ctx);

}  // namespace kovira::books
