// A payment to a supplier against a purchase bill: the entry, its bill-wise allocation, the refusals and the
// bill's paid state read from the books.
#include "purchases/purchase_payment.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "common/json.hpp"
#include "common/money.hpp"

using namespace kovira;
using namespace kovira::books;
using namespace kovira::purchases;

namespace {

// A bill with one service line of 50,000 at 18%, so 59,000 in all. TDS is on with a stored tdsAmt
// of 5,000, and that stored amount is what the net payable subtracts.
json billForm() {
    return json{{"billNo", "PI-2026-0003"},
                {"billDate", "2026-01-20"},
                {"supName", "Star Traders"},
                {"supGstin", "29AAACR5055K1Z3"},
                {"buyerGstin", "27AAPFU0939F1ZV"},
                {"tdsOn", true},
                {"tdsSection", "194J|10"},
                {"tdsAmt", 5000},
                {"rows", {{{"desc", "Audit"}, {"qty", "1"}, {"rate", "50000"}, {"gst", "18"}}}}};
}

// Business profile passed wherever a bill's totals have to be worked out.
const json profile = json{{"state", "Maharashtra"}, {"gstin", "27AAPFU0939F1ZV"}};

// A payment on bill PI-2026-0003 to Star Traders, dated 2026-02-01, with HDFC Bank as the bank.
// Only the amount and mode vary between cases.
BillPayment payment(double amount, const std::string& mode) {
    BillPayment p;
    p.billNo = "PI-2026-0003";
    p.supplier = "Star Traders";
    p.amount = amount;
    p.date = "2026-02-01";
    p.mode = mode;
    p.bank = "HDFC Bank";
    return p;
}

TEST(PurchasePayment, NetPayableIsTotalLessTheStoredTds) {
    // 59,000 total less the stored 5,000 TDS gives 54,000.
    EXPECT_DOUBLE_EQ(billNetPayable(billForm(), profile), 54000);
    // Under reverse charge the stored TDS is still deducted: 50,000 taxable less 5,000 gives
    // 45,000.
    json rcm = billForm();
    rcm["rcmOn"] = true;
    rcm["rcmCat"] = "legal";
    rcm["rcmRate"] = 18;
    // Under reverse charge the supplier is owed the taxable value only.
    EXPECT_DOUBLE_EQ(billNetPayable(rcm, profile), 45000);
}

TEST(PurchasePayment, EntryDebitsTheCreditorAgainstTheBillAndCreditsTheMoney) {
    struct Case {
        const char* name;
        double amount, outstanding;
        const char* mode;
        const char* moneyLedger;
        const char* moneyGroup;
        json bills;
    };
    // The money ledger is Cash in Hand for Cash, and the payment's bank for UPI or Cheque. The
    // against-bill part is capped at the outstanding amount: 60,000 paid on 54,000 owed splits
    // into 54,000 against the bill and 6,000 on account. With nothing outstanding, the whole
    // amount goes on account.
    const std::vector<Case> cases = {
        {"whole bill from the bank", 54000, 54000, "UPI", "HDFC Bank", "Bank Accounts",
         {{{"ref", "PI-2026-0003"}, {"type", "against"}, {"amount", 54000}}}},
        {"part in cash", 20000, 54000, "Cash", "Cash in Hand", "Cash in Hand",
         {{{"ref", "PI-2026-0003"}, {"type", "against"}, {"amount", 20000}}}},
        {"more than owed: the rest on account", 60000, 54000, "Cheque", "HDFC Bank", "Bank Accounts",
         {{{"ref", "PI-2026-0003"}, {"type", "against"}, {"amount", 54000}},
          {{"ref", ""}, {"type", "onaccount"}, {"amount", 6000}}}},
        {"a paid bill: all on account", 100, 0, "UPI", "HDFC Bank", "Bank Accounts",
         {{{"ref", ""}, {"type", "onaccount"}, {"amount", 100}}}},
    };
    for (const auto& c : cases) {
        // The second argument is the bill's outstanding amount at the moment of paying, and it
        // decides the bill-wise split.
        const JournalEntry e = buildBillPaymentEntry(payment(c.amount, c.mode), c.outstanding);
        EXPECT_EQ(e.source, "payment") << c.name;
        EXPECT_EQ(e.ref, "PI-2026-0003") << c.name;
        EXPECT_EQ(e.date, "2026-02-01") << c.name;
        EXPECT_EQ(e.narration, "Paid to Star Traders [PI-2026-0003]") << c.name;
        ASSERT_EQ(e.lines.size(), 2u) << c.name;
        EXPECT_EQ(e.lines[0].ledger, "Star Traders");
        EXPECT_EQ(e.lines[0].group, "Sundry Creditors");
        // Both sides carry the full amount in paise whatever the split, so the entry always
        // balances.
        EXPECT_EQ(e.lines[0].dr, toPaise(c.amount)) << c.name;
        EXPECT_EQ(e.lines[0].extra["bills"], c.bills) << c.name;
        EXPECT_EQ(e.lines[1].ledger, c.moneyLedger) << c.name;
        EXPECT_EQ(e.lines[1].group, c.moneyGroup) << c.name;
        EXPECT_EQ(e.lines[1].cr, toPaise(c.amount)) << c.name;
        EXPECT_EQ(e.totalDr(), e.totalCr()) << c.name;
    }
    // A payment reference replaces the bill number inside the narration's brackets.
    BillPayment withRef = payment(10, "UPI");
    withRef.ref = "UTR 991";
    EXPECT_EQ(buildBillPaymentEntry(withRef, 10).narration, "Paid to Star Traders [UTR 991]");
}

TEST(PurchasePayment, Refusals) {
    json noSupplier = billForm();
    noSupplier["supName"] = " ";
    json zero = billForm();
    zero["rows"][0]["rate"] = "0";
    // Record refuses a missing supplier or a zero purchase. Mark skips the supplier check but
    // answers a zero purchase with a save-first message.
    EXPECT_EQ(billPaymentRefusal(billForm(), profile, PayFrom::Record), "");
    EXPECT_EQ(billPaymentRefusal(noSupplier, profile, PayFrom::Record), "Fill supplier details first");
    EXPECT_EQ(billPaymentRefusal(zero, profile, PayFrom::Record), "Purchase is zero - add items first");
    EXPECT_EQ(billPaymentRefusal(zero, profile, PayFrom::Mark), "Save the bill first, then mark payment");
    EXPECT_EQ(billPaymentRefusal(noSupplier, profile, PayFrom::Mark), "");
}

TEST(PurchasePayment, SettledAmountAndStateComeFromTheBooks) {
    JournalSnapshot book;
    const auto add = [&](JournalEntry e) { book.entries.push_back(std::make_shared<const JournalEntry>(std::move(e))); };
    // Outstanding is 54,000 for the first payment and 34,000 for the second. The second payment of
    // 40,000 puts 34,000 against the bill.
    add(buildBillPaymentEntry(payment(20000, "Cash"), 54000));
    add(buildBillPaymentEntry(payment(40000, "UPI"), 34000));  // 6,000 of it on account
    BillPayment other = payment(500, "UPI");
    other.billNo = "PI-2026-0004";
    add(buildBillPaymentEntry(other, 500));
    BillPayment otherSupplier = payment(700, "UPI");
    otherSupplier.supplier = "Moon Traders";
    add(buildBillPaymentEntry(otherSupplier, 700));
    // Bill number and supplier match regardless of case. The settled sum is 20,000 + 34,000 =
    // 54,000. The 6,000 on account, the other bill's 500 and the other supplier's 700 are not
    // counted.
    EXPECT_DOUBLE_EQ(billSettledInBooks(book, "pi-2026-0003", "STAR TRADERS"), 54000);

    struct Case {
        double net, settled;
        const char* status;
        double balance;
    };
    // 53,999.995 is short by half a paisa and counts as paid. Settling beyond the net amount is
    // also paid, with a balance of 0 rather than a negative one.
    for (const Case& c : {Case{54000, 0, "unpaid", 54000}, Case{54000, 20000, "partial", 34000},
                          Case{54000, 53999.995, "paid", 0}, Case{54000, 60000, "paid", 0}}) {
        const BillPayState s = billPayState(c.net, c.settled);
        EXPECT_EQ(s.status, c.status) << c.settled;
        EXPECT_DOUBLE_EQ(s.balance, c.balance) << c.settled;
    }
}

}  // namespace
