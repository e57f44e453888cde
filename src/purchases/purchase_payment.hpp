#pragma once
// Payments to a supplier against a saved purchase bill: what is owed on the bill, the payment entry with its
// bill-wise allocation, and the bill's paid state read back from the books.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <string_view>

#include "common/json.hpp"
#include "ledger/journal.hpp"
#include "sales/invoice_posting.hpp"

namespace kovira::purchases {

inline constexpr const char* kFillSupplierFirst = "Fill supplier details first";
inline constexpr const char* kPurchaseZero = "Purchase is zero - add items first";
inline constexpr const char* kSaveBillFirst = "Save the bill first, then mark payment";
inline constexpr const char* kEnterPayAmount = "Enter payment amount";

// Where the payment was asked from: the form's "Record Payment" or the mark-paid action.
enum class PayFrom { Record, Mark };

// Why the form (or a saved bill) cannot be paid yet, "" when it can: record needs the supplier and a
// non-zero total; mark needs a non-zero total.
std::string billPaymentRefusal(const json& bill, const json& profile, PayFrom from);

// What the supplier is paid for the bill: its total (the taxable value under reverse charge) less the TDS
// the bill was saved with, to paise.
double billNetPayable(const json& bill, const json& profile);

struct BillPayment {
    std::string billNo;
    std::string supplier;
    double amount = 0;
    std::string date;  // YYYY-MM-DD
    std::string mode;  // "Cash" pays from cash; anything else from the bank
    std::string bank;  // the bank ledger; "" for the plain "Bank Account"
    std::string ref;   // the voucher's reference (the bill number when none is given)
};

// The payment entry: Dr the supplier (Sundry Creditors) with an "against" allocation on the bill of at most
// what is outstanding and the rest on account, Cr the money ledger; source "payment", narration
// "Paid to {supplier} [{ref}]". Throws JournalInputError for an amount the books cannot hold.
books::JournalEntry buildBillPaymentEntry(const BillPayment& p, double outstanding);

// What the books have settled on the bill: the "against" allocations carrying its number on lines that
// debit the supplier under a creditors group.
double billSettledInBooks(const books::JournalSnapshot& book, std::string_view billNo, std::string_view supplier);

// The same for every bill at once, read in one pass over the books (the register lists many bills).
class BillSettlements {
public:
    explicit BillSettlements(const books::JournalSnapshot& book);
    double of(std::string_view billNo, std::string_view supplier) const;

private:
    // bill number in upper case -> (supplier ledger, amount) of each allocation
    std::unordered_map<std::string, std::vector<std::pair<std::string, double>>> byBill_;
};

struct BillPayState {
    double net = 0, paid = 0, balance = 0;
    std::string status;  // "unpaid", "partial", "paid"
};
// The paid state of a bill from its net payable and the settled amount.
BillPayState billPayState(double net, double settled);

// Posts one payment against a saved bill (every call is a new entry, also one of the same amount).
books::DocPostOutcome accPostBillPayment(books::RequestContext& ctx, const BillPayment& p, double outstanding);

}  // namespace kovira::purchases
