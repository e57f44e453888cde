#pragma once
// The invoice register: the rules behind the history window and the operations on saved invoices
// (search, sort, badges, paging, locking, deleting, clearing with a one-time undo, receipts, sharing).
// Pure functions over the saved list and plain values; the API stores what they decide.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded_clear.hpp"
#include "common/json.hpp"
#include "gst/filed_periods.hpp"

namespace kovira::sales {

// ---- texts ------------------------------------------------------------------------------------------
inline constexpr const char* kNoSavedInvoices = "No saved invoices found.";
inline constexpr const char* kTickToLock = "Tick the invoices to lock";
inline constexpr const char* kCannotResolveSelected =
    "Could not resolve the selected invoices in the loaded list — turn off Server query mode and try again.";
inline constexpr const char* kAllAlreadyLocked = "All selected invoices are already locked.";
inline constexpr const char* kTickToDownload = "Tick at least one invoice to download";
inline constexpr const char* kReturnFiledNoDelete =
    "🔒 Return filed (ARN on record) — this invoice cannot be deleted. Issue a Credit Note for any correction.";
inline constexpr const char* kReturnFiledNoUnlock =
    "🔒 Return filed (ARN on record) — this invoice cannot be unlocked. Issue a Credit Note for any correction.";
inline constexpr const char* kJournalNotRemoved =
    "Invoice NOT deleted — its accounting entry could not be removed from the server.";
inline constexpr const char* kReceiptNotRemoved =
    "Invoice NOT marked unpaid — the receipt entry could not be removed from the server.";
inline constexpr const char* kMarkedUnpaid = "↩️ Invoice marked as Unpaid — receipt reversed in ledger";
inline constexpr const char* kEnterPaymentAmount = "Enter payment amount";
inline constexpr const char* kSavedInvoicesLabel = "saved invoices";
inline constexpr const char* kInvRecoveryId = "inv_saved_list";
inline constexpr const char* kNoInvoicesToExport = "No saved invoices to export";
inline constexpr const char* kInvoicesExported = "✅ Sales invoices exported to Excel";
inline constexpr const char* kWaOpened =
    "💡 WhatsApp opened. Attach the saved PDF in the chat if you want to send the file too.";
inline constexpr const char* kEnterNumberFirst = "Enter an invoice number first";
inline constexpr const char* kEnterBuyerFirst = "Enter the buyer name first";
inline constexpr const char* kServerUnavailable = "⚠️ Server query unavailable — showing locally cached invoices.";
inline constexpr const char* kLoadingFromServer = "Loading invoices from server…";
inline constexpr const char* kClearAllNotAllowed = "⚠️ Clearing whole lists is not enabled for this account";

// ---- search and sort --------------------------------------------------------------------------------

struct HistorySort {
    std::string key = "date";  // "date", "invno", "buyer", "amount" or "status"
    bool desc = true;
};
bool isSortKey(std::string_view key);
// A click on a column: the current column reverses; another one starts descending for date and amount,
// ascending otherwise. An unknown key leaves the sort as it was.
HistorySort invSortBy(const HistorySort& current, std::string_view key);
// "▲" / "▼" on the current column, "↕" on the others.
std::string sortIndicator(const HistorySort& s, std::string_view column);

// The local search: the lower-cased query inside the number, buyer, seller or displayed total (each
// lower-cased) or the date. An empty query matches everything.
bool invMatchesSearch(const json& invoice, std::string_view lowerQuery);
// Positions in `list` of the invoices the search keeps, in list order.
std::vector<size_t> invFilterHistory(const json& list, std::string_view query);
// Stable sort of positions by the history's rules. Any comparison the keys give is well defined here
// (the number rule mixes numeric and text comparison), so the merge sort never depends on a strict order.
void invSortHistory(const json& list, std::vector<size_t>& positions, const HistorySort& sort);

// The amount a row sorts and exports by: the displayed total's digits, in rupees (a foreign-currency
// invoice with a known rate converted; without a rate it stays in its currency).
double invRupeeAmount(const json& invoice);

// ---- rows and badges --------------------------------------------------------------------------------

struct InvoiceBadges {
    std::string payment;      // "paid", "partial", "unpaid"
    std::string paymentText;  // "✅ Paid", "⚡ Partial", "🔴 Unpaid"
    std::string balanceText;  // "Bal: ₹{balance}" on a partly paid invoice, else ""
    std::string life;         // "filed", "posted", "draft"
    std::string lifeText;     // "🔒 Filed", "📊 Posted", "💾 Saved"
};
// `hasSalesJournal`: the books hold a sales entry whose reference is the invoice number.
InvoiceBadges invBadges(const json& invoice, bool hasSalesJournal);
// One row of the history: what the window shows, every text made here.
json historyRow(const json& invoice, bool hasSalesJournal);
// "{n} invoices saved" / "{n} shown".
std::string historyCountText(size_t n, bool serverPage);

// ---- server-paged history ---------------------------------------------------------------------------

struct PageQuery {
    int fyStart = 0;       // the April–March year's first calendar year
    std::string search;
    HistorySort sort;
    int page = 0;
    int pageSize = 50;
};
struct PageResult {
    std::vector<size_t> positions;  // into the list, in page order
    bool done = false;              // fewer rows than a page: the last page
};
// The record table's query over the owner's saved list: invoices dated in the year, matched on party,
// number, GSTIN or date (substring, any case) or on a total equal to the text's digits and point,
// ordered by the sort's column with the record sequence (list position) as the final key in the same
// direction, so that no row shows on two pages. The status sort orders by date and sorts the page.
PageResult invQueryPage(const json& list, const PageQuery& q);
// "Page {n} · {count} shown" with " (end)" on the last page.
std::string pagerText(int page, size_t count, bool done);
// "No invoices for FY {year}-{yy}" with " matching “{search}”" and a full stop.
std::string emptyServerPageText(int fyStart, std::string_view search);
// The year choice: the current financial year and the five before it, newest first: {start, "FY 2026-27"}.
inline constexpr int kRegisterYearChoices = 6;
std::vector<std::pair<int, std::string>> fyChoices(int currentFyStart);
// Server mode: on unless the switch holds "0", and never in the single-blob storage mode or a sub-business.
bool serverQueryMode(const std::optional<std::string>& queryModeSwitch,
                     const std::optional<std::string>& storageMode, bool subBusiness);

// ---- filed periods ----------------------------------------------------------------------------------

using gst::filingPeriodRange;
// Whether the invoice's date lies in a GSTR-1 period filed with an ARN among `filings` (the firm's
// filing map or list). `clientId`: only that client's records count; nullopt counts every record (a
// client's own session). A filing naming a different GSTIN than the invoice's seller does not count.
bool invoiceInFiledPeriod(const json& invoice, const json& filings, const std::optional<std::string>& clientId);

// ---- lock, delete -----------------------------------------------------------------------------------

std::string lockQuestion(const std::string& number);
std::string unlockQuestion(const std::string& number);
std::string lockedMessage(const std::string& number);    // "🔒 Invoice {n} marked FILED and locked."
std::string unlockedMessage(const std::string& number);  // "🔓 Invoice {n} unlocked."
std::string bulkLockQuestion(size_t n);
std::string bulkLockedMessage(size_t locked, size_t already);

// The delete question; the buyer and amount parts only when known.
std::string deleteQuestion(const json& invoice);
// "🔒 Invoice {n} is marked FILED and cannot be deleted. …"
std::string filedNoDeleteMessage(const std::string& number);
// "✅ Invoice deleted" with " + {n} journal entry reversed" (or "entries").
std::string deletedMessage(int journalsRemoved);

// ---- clear all with a one-time undo -----------------------------------------------------------------

// The guarded clear itself is common/guarded_clear.hpp.
using kovira::clearConfirmationMatches;
using kovira::clearedMessage;
using kovira::clearPrompt;
using kovira::kClearMismatch;
using kovira::kNoRecovery;
using kovira::kNothingToClear;
using kovira::kRecoveryUnreadable;
using kovira::kRestored;
using kovira::readRecovery;
using kovira::recoveryKey;
using kovira::recoverySnapshot;
using kovira::RestorePlan;
// "Restore "{label}" backed up {date and time}?\n\nThis brings back the records you cleared."
std::string restoreQuestion(const RestorePlan& p, const std::string& localTime);
// The list to store on restore: the cleared records in their order, after any invoice saved since the
// clear (newest first) that the backup does not hold, so the undo never drops newer work.
json mergeRestored(const json& current, const json& restored);
// The number (as saved) of a restored invoice that an invoice saved since the clear now holds under
// another identity, or "" when the undo can bring every cleared invoice back.
std::string restoreNumberClash(const json& current, const json& restored);
// "❌ Undo refused — invoice {number} was saved again after the clear. Rename or delete the new one, then Undo."
std::string restoreClashMessage(const std::string& number);
// "🔒 {n} filed invoice(s) kept — filed invoices are never cleared."
std::string filedKeptMessage(size_t n);

// ---- payments ---------------------------------------------------------------------------------------

struct PaymentInput {
    double amount = 0;
    std::string date;  // "YYYY-MM-DD"
    std::string mode;  // "UPI", "Bank Transfer (NEFT/RTGS)", "Cheque", "Cash", "Other"
    std::string ref;
    std::string bank;  // deposit account; ignored for cash
};
struct PaymentDecision {
    bool ok = false;
    std::string error;   // why refused
    json record;         // the invoice with the receipt applied
    std::string status;  // "paid" or "partial"
    double paidTotal = 0;
    double balance = 0;
};
// The invoice's total for receipts: its `grandNum`, else the digits of the displayed total.
double invoiceTotal(const json& invoice);
// What the buyer pays to settle the invoice, in its currency: the total less the TDS the buyer deducts,
// plus the TCS collected with it.
double invoiceReceivable(const json& invoice);
// What is still due: round2(receivable − paid so far), never below 0.
double invoiceBalanceDue(const json& invoice);
// The payment fields of an invoice whose figures changed: with something paid, the balance is worked out
// again against the new receivable and the status follows it ("paid" within a paisa, else "partial").
void invRederivePayment(json& invoice);
// A receipt against the invoice: paid amounts add up, the balance is round2(total − paid), "paid" once
// the balance is at most 0.01, else "partial". Refused for no amount and for more than the balance due.
PaymentDecision invApplyPayment(const json& invoice, const PaymentInput& in);
// "✅ Fully Paid" | "⚡ Partial — ₹{balance} pending", " — {mode}", " | Ref: {ref}", and the books note.
std::string paymentMessage(const PaymentDecision& d, const PaymentInput& in, bool posted);
// The same for a business without the Accounting module: the receipt is recorded, never posted.
inline constexpr const char* kNotPostedNoBooks = " · ⚠️ not posted to ledger";
std::string paymentMessageWithoutBooks(const PaymentDecision& d, const PaymentInput& in);
// Mark unpaid: status "unpaid", no date, paid 0, no balance.
json invMarkUnpaid(const json& invoice);
// The payment dialog's figures and choices.
json paymentDialog(const json& invoice, const json& profile, const std::vector<std::string>& bankLedgers);
// pmGetBankAccounts: the profile's bank as "{bank} - {last 4}" and the ledgers of "Bank Accounts", without
// repeats (ignoring case); the plain "Bank Account" only when the business has none of its own. Banks the
// business does not have are never offered.
std::vector<std::string> pmGetBankAccounts(const json& profile, const std::vector<std::string>& bankLedgers);

// ---- WhatsApp ---------------------------------------------------------------------------------------

struct WaShare {
    std::string number;     // the invoice number
    std::string phone;      // as stored
    std::string buyerName;
    std::string amount;     // without the rupee sign
    std::string date;       // "YYYY-MM-DD" or ""
    std::optional<double> balance;
};
// The seller's name for the message: legal name, name, trade name, else "us".
std::string waSellerName(const json& profile);
// The phone as the chat address wants it: digits only, the country code 91 added once (a number
// already carrying it, or written with a leading 0, is not prefixed twice).
std::string waPhoneDigits(std::string_view phone);
std::string waMessage(const WaShare& s, const std::string& seller, bool footerOff);
// "https://wa.me/{91…}?text={message, URL-component encoded}".
std::string waShareUrl(const WaShare& s, const std::string& seller, bool footerOff);
// From the history: the share of a saved invoice (its displayed total without the sign and blanks, its
// balance unless paid).
WaShare waShareOfSaved(const json& invoice);

}  // namespace kovira::sales
