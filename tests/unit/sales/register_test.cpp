// The register's rules: search, sort, badges, paging, filed periods, clear-all with undo, receipts,
// and the WhatsApp share.
#include <gtest/gtest.h>

#include <set>

#include "common/json.hpp"
#include "sales/register.hpp"

using kovira::json;
using namespace kovira::sales;

namespace {

// Builds a minimal saved-invoice record in which id and invNo share the number and the seller is
// always "Seller Co"; paymentStatus is only written when a status is given, so callers can test a
// record that has no status key at all.
json inv(const std::string& no, const std::string& date, const std::string& buyer, const std::string& grand,
         const std::string& status = "") {
    json r{{"id", no}, {"invNo", no}, {"invDate", date}, {"buyerName", buyer}, {"sellerName", "Seller Co"},
           {"grand", grand}};
    if (!status.empty()) r["paymentStatus"] = status;
    return r;
}

// Maps row positions back to invoice numbers, in the order of pos, so expectations read as numbers
// instead of indexes.
std::vector<std::string> numbers(const json& list, const std::vector<size_t>& pos) {
    std::vector<std::string> out;
    for (size_t p : pos) out.push_back(list[p]["invNo"]);
    return out;
}

// The empty query makes invFilterHistory return every row in list order, as the first search case
// shows; invSortHistory then reorders those positions and they are read back as numbers.
std::vector<std::string> sorted(const json& list, const std::string& key, bool desc) {
    std::vector<size_t> pos = invFilterHistory(list, "");
    invSortHistory(list, pos, HistorySort{key, desc});
    return numbers(list, pos);
}

}  // namespace

TEST(RegisterSort, EveryRuleOfTheHistory) {
    // Two rows share the date 2026-05-02 and the amount ₹1,200.00, and two buyers differ only in
    // case, so ties in several keys can be checked for stable order.
    json list = json::array({
        inv("INV-10", "2026-05-02", "beta", "₹1,200.00", "paid"),
        inv("ABC-100", "2026-05-01", "Alpha", "₹99.50"),
        inv("INV-9", "", "alpha", "₹1,18,000.00", "partial"),
        inv("X", "2026-05-02", "Gamma", "₹1,200.00", "unpaid"),
    });
    // INV-9 has no invDate, so this save time places it on 2026-04-30, before both May dates:
    // first when ascending, last when descending.
    list[2]["savedAt"] = "2026-04-30T10:00:00.000Z";
    struct Case {
        std::string key;
        bool desc;
        std::vector<std::string> want;
    };
    // Traces: by number 9 < 10 < 100 despite different prefixes, then X; by amount ₹1,18,000.00
    // reads as 118000, above both 1200s, above 99.50; by status paid, partial, unpaid, with
    // ABC-100 tying X as unpaid and staying ahead of it.
    const Case cases[] = {
        // Trailing digits compare as numbers when both numbers end in digits; "X" compares as text.
        {"invno", false, {"INV-9", "INV-10", "ABC-100", "X"}},
        {"buyer", false, {"ABC-100", "INV-9", "INV-10", "X"}},  // case-insensitive, equal keys keep order
        {"amount", true, {"INV-9", "INV-10", "X", "ABC-100"}},   // equal amounts keep their order
        {"status", false, {"INV-10", "INV-9", "ABC-100", "X"}},  // no status counts as "unpaid"
        {"date", true, {"INV-10", "X", "ABC-100", "INV-9"}},     // no date: the save time
        {"date", false, {"INV-9", "ABC-100", "INV-10", "X"}},
    };
    // Streaming the key and direction names the failing case, since several cases share a key.
    for (const auto& c : cases) EXPECT_EQ(sorted(list, c.key, c.desc), c.want) << c.key << (c.desc ? " desc" : " asc");
}

// The default-constructed HistorySort starts on date, descending; every later state comes from
// invSortBy.
TEST(RegisterSort, ClickRulesAndIndicators) {
    HistorySort s;  // date, descending by default
    EXPECT_EQ(s.key, "date");
    EXPECT_TRUE(s.desc);
    // Choosing the active key again flips its direction.
    s = invSortBy(s, "date");
    EXPECT_FALSE(s.desc);
    // Switching key does not carry the old direction over: amount starts descending here, while
    // buyer starts ascending below.
    s = invSortBy(s, "amount");
    EXPECT_EQ(s.key, "amount");
    EXPECT_TRUE(s.desc);
    s = invSortBy(s, "buyer");
    EXPECT_FALSE(s.desc);
    // An unknown key leaves the sort as it was.
    EXPECT_EQ(invSortBy(s, "payload;drop").key, "buyer");
    // ▲ marks the active key when ascending, ▼ when descending, and ↕ any column that is not
    // active.
    EXPECT_EQ(sortIndicator(s, "buyer"), "▲");
    EXPECT_EQ(sortIndicator(invSortBy(s, "buyer"), "buyer"), "▼");
    EXPECT_EQ(sortIndicator(s, "date"), "↕");
}

TEST(RegisterSort, ManyMixedNumbersSortWithoutFault) {
    // Numbers with and without trailing digits do not form a strict order; the sort must still finish
    // with every row once.
    json list = json::array();
    // Two of every three rows are named "z" plus a number from 0 to 16, the rest a single letter
    // with no digits, so numeric and text comparisons mix across 2000 rows.
    for (int i = 0; i < 2000; ++i)
        list.push_back(inv(i % 3 ? "z" + std::to_string(i % 17) : std::string(1, char('a' + i % 26)), "2026-05-01", "b", "1"));
    std::vector<size_t> pos = invFilterHistory(list, "");
    invSortHistory(list, pos, HistorySort{"invno", false});
    // A set as large as the list means every position appears exactly once after the sort.
    EXPECT_EQ(std::set<size_t>(pos.begin(), pos.end()).size(), list.size());
}

// Search is a case-insensitive substring match over number, buyer, seller, grand text and date, as
// the cases below trace.
TEST(RegisterSearch, NumberBuyerSellerTotalOrDate) {
    json list = json::array({inv("INV-001", "2026-06-15", "Ravi Traders", "₹1,18,000.00"),
                             inv("INV-002", "2026-07-01", "Meena & Co", "₹500.00")});
    // Without this change "seller co" would match both rows.
    list[1]["sellerName"] = "Other Seller";
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {"INV-001", "INV-002"}},     {"inv-002", {"INV-002"}},    {"RAVI", {"INV-001"}},
        {"other seller", {"INV-002"}},    {"1,18,000", {"INV-001"}},   {"2026-07", {"INV-002"}},
        {"seller co", {"INV-001"}},       {"nothing", {}},
    };
    for (const auto& [q, want] : cases) EXPECT_EQ(numbers(list, invFilterHistory(list, q)), want) << q;
}

TEST(RegisterRows, BadgesAndRowTexts) {
    json r = inv("INV-1", "2026-06-15", "B", "₹1,18,000.00", "partial");
    r["balanceDue"] = 68000;
    // A partial row shows balanceDue as its balance, formatted with Indian grouping: 68000 becomes
    // ₹68,000.00.
    InvoiceBadges b = invBadges(r, false);
    EXPECT_EQ(b.paymentText, "⚡ Partial");
    EXPECT_EQ(b.balanceText, "Bal: ₹68,000.00");
    EXPECT_EQ(b.lifeText, "💾 Saved");
    // With no balanceDue the balance text falls back to the grand total text.
    r.erase("balanceDue");
    EXPECT_EQ(invBadges(r, false).balanceText, "Bal: ₹1,18,000.00");
    // The second argument turns the lifecycle badge from Saved to Posted; a true filed flag
    // outranks both and shows Filed.
    EXPECT_EQ(invBadges(r, true).lifeText, "📊 Posted");
    r["filed"] = true;
    r["paymentStatus"] = "paid";
    b = invBadges(r, true);
    EXPECT_EQ(b.lifeText, "🔒 Filed");
    EXPECT_EQ(b.paymentText, "✅ Paid");
    // A record with no status shows as Unpaid.
    EXPECT_EQ(invBadges(inv("I", "", "", ""), false).paymentText, "🔴 Unpaid");
    // The ISO date 2026-06-15 is shown day first as 15-06-2026.
    EXPECT_EQ(historyRow(r, false)["date"], "15-06-2026");
    // The flag picks between a total of saved invoices and a count of rows shown.
    EXPECT_EQ(historyCountText(3, false), "3 invoices saved");
    EXPECT_EQ(historyCountText(50, true), "50 shown");
}

TEST(RegisterPaging, PagesOfFiftyNeverOverlapAndTheShortPageIsTheLast) {
    json list = json::array();
    for (int i = 0; i < 100; ++i) list.push_back(inv("INV-" + std::to_string(i), "2026-05-01", "Same", "₹100.00"));
    // With fyStart 2026 this March row is outside the year, which the empty third page proves:
    // counting it, page 2 would hold one row.
    list.push_back(inv("OLD-1", "2026-03-31", "Same", "₹100.00"));  // the year before
    PageQuery q;
    q.fyStart = 2026;
    std::set<size_t> seen;
    // Pages are zero-based with 50 rows each; the union of pages 0 and 1 having 100 members proves
    // they do not overlap.
    for (int p = 0; p < 2; ++p) {
        q.page = p;
        const PageResult r = invQueryPage(list, q);
        EXPECT_EQ(r.positions.size(), 50u);
        EXPECT_FALSE(r.done) << "a full page is not known to be the last";
        seen.insert(r.positions.begin(), r.positions.end());
    }
    EXPECT_EQ(seen.size(), 100u);
    // Only a page that comes back short, here empty, reports done.
    q.page = 2;
    const PageResult last = invQueryPage(list, q);
    EXPECT_TRUE(last.positions.empty());
    EXPECT_TRUE(last.done);
    // The page index is shown one-based, and done adds "(end)".
    EXPECT_EQ(pagerText(0, 50, false), "Page 1 · 50 shown");
    EXPECT_EQ(pagerText(2, 0, true), "Page 3 · 0 shown (end)");
}

TEST(RegisterPaging, SearchMatchesTextOrTheExactTotal) {
    json list = json::array({inv("A-1", "2026-05-01", "Ravi", "₹1,18,000.00"), inv("A-2", "2026-05-02", "Meena", "₹500.00"),
                             inv("A-3", "2026-05-03", "100%_Co", "₹7.00")});
    // Only A-1 carries grandNum, yet the amount sort below still orders all three rows by their
    // totals.
    list[0]["grandNum"] = 118000;
    // This GSTIN is searchable although it appears nowhere else in the row, and "29abcde" finds it
    // case-insensitively.
    list[1]["buyerGstin"] = "29ABCDE1234F1Z5";
    PageQuery q;
    q.fyStart = 2026;
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"ravi", {"A-1"}},       {"29abcde", {"A-2"}},     {"2026-05-02", {"A-2"}},
        {"1,18,000", {"A-1"}},   {"%_", {"A-3"}},          {"118000.5", {}},
    };
    // "%_" matches only A-3, whose buyer holds those characters literally; "118000.5" is neither
    // in any text nor the exact total 118000, so it matches nothing.
    for (const auto& [s, want] : cases) {
        q.search = s;
        EXPECT_EQ(numbers(list, invQueryPage(list, q).positions), want) << s;
    }
    q.search = "";
    q.sort = HistorySort{"amount", true};
    EXPECT_EQ(numbers(list, invQueryPage(list, q).positions), (std::vector<std::string>{"A-1", "A-2", "A-3"}));
    // The empty-page text names the financial year and, when a search is set, quotes the term.
    EXPECT_EQ(emptyServerPageText(2026, ""), "No invoices for FY 2026-27.");
    EXPECT_EQ(emptyServerPageText(2026, "zz"), "No invoices for FY 2026-27 matching “zz”.");
    // fyChoices lists six years counting back from the given start, newest first.
    const auto fy = fyChoices(2026);
    ASSERT_EQ(fy.size(), 6u);
    EXPECT_EQ(fy.front().second, "FY 2026-27");
    EXPECT_EQ(fy.back().second, "FY 2021-22");
}

TEST(RegisterPaging, QueryModeSwitch) {
    // No first setting enables server queries; "0" disables them; with "1", of the shown modes
    // only "records" enables them, and "dual" stays off even with the flag set.
    EXPECT_TRUE(serverQueryMode(std::nullopt, std::nullopt, false));
    EXPECT_FALSE(serverQueryMode(std::string("0"), std::nullopt, false));
    EXPECT_FALSE(serverQueryMode(std::string("1"), std::string("blob"), false));
    EXPECT_FALSE(serverQueryMode(std::string("1"), std::string("dual"), true));
    EXPECT_TRUE(serverQueryMode(std::string("1"), std::string("records"), false));
}

TEST(RegisterDelete, FiledPeriodNeedsAFiledGstr1WithAnArnCoveringTheDate) {
    // Month periods end on the real last day, including 29 February in a leap year.
    EXPECT_EQ(filingPeriodRange("feb-2028")->second, "2028-02-29");
    // Quarters count within the financial year named by the year, so q4-2025 is January to March
    // 2026 and q1-2026 is April to June.
    EXPECT_EQ(filingPeriodRange("q4-2025")->first, "2026-01-01");
    EXPECT_EQ(filingPeriodRange("q4-2025")->second, "2026-03-31");
    EXPECT_EQ(filingPeriodRange("q1-2026")->second, "2026-06-30");
    // An unrecognised period yields an empty optional rather than a range.
    EXPECT_FALSE(filingPeriodRange("13-2026"));

    // A period counts only when the return is GSTR-1, its status is filed and its ARN is not
    // empty; each copy below breaks exactly one of these.
    const json filed{{"clientId", "C1"}, {"returnType", "gstr1"}, {"period", "apr-2026"}, {"status", "filed"},
                     {"arn", "AA330426000001X"}};
    json noArn = filed;
    noArn["arn"] = "";
    json threeB = filed;
    threeB["returnType"] = "GSTR-3B";
    json preparing = filed;
    preparing["status"] = "preparing";
    const json april = inv("A", "2026-04-30", "B", "1"), may = inv("M", "2026-05-01", "B", "1");
    // The filings may come keyed by client, return and period, or as a plain array, as the loop
    // below uses.
    const json map{{"C1:GSTR-1:apr-2026", filed}};
    // No client id accepts any client; a given id must match the filing's clientId.
    EXPECT_TRUE(invoiceInFiledPeriod(april, map, std::nullopt));
    EXPECT_TRUE(invoiceInFiledPeriod(april, map, std::string("C1")));
    EXPECT_FALSE(invoiceInFiledPeriod(april, map, std::string("C2")));
    EXPECT_FALSE(invoiceInFiledPeriod(may, map, std::nullopt));
    for (const json& f : {noArn, threeB, preparing})
        EXPECT_FALSE(invoiceInFiledPeriod(april, json::array({f}), std::nullopt)) << f;
    // A filing whose GSTIN differs from the invoice's seller GSTIN does not lock that invoice.
    json otherGstin = filed;
    otherGstin["gstin"] = "27AAAAA0000A1Z5";
    json seller = april;
    seller["sellerGstin"] = "33AABCP1234R1ZC";
    EXPECT_FALSE(invoiceInFiledPeriod(seller, json::array({otherGstin}), std::nullopt));
}

TEST(RegisterDelete, QuestionsAndMessages) {
    // Buyer and total are added in parentheses when the record has them.
    EXPECT_EQ(deleteQuestion(inv("INV-7", "", "Ravi", "₹500.00")),
              "Delete invoice INV-7 for Ravi (₹500.00)?\n\nThis will also REVERSE the journal entries posted to "
              "Accounts.\nThis cannot be undone.");
    // The first 21 characters are exactly the question, so without buyer or total nothing is
    // inserted before the "?".
    EXPECT_EQ(deleteQuestion(json{{"invNo", "INV-8"}}).substr(0, 21), "Delete invoice INV-8?");
    // Zero reversed entries drops the journal clause; one uses "entry", more use "entries".
    EXPECT_EQ(deletedMessage(0), "✅ Invoice deleted");
    EXPECT_EQ(deletedMessage(1), "✅ Invoice deleted + 1 journal entry reversed");
    EXPECT_EQ(deletedMessage(2), "✅ Invoice deleted + 2 journal entries reversed");
}

TEST(RegisterLock, Texts) {
    EXPECT_EQ(lockQuestion("I-1"),
              "Mark invoice I-1 as FILED?\n\nOnce filed it is LOCKED — it cannot be edited or deleted. Any correction "
              "must be made through a Credit/Debit Note (as per GST rules).\n\nProceed?");
    // The count of already locked invoices appears only when it is not zero.
    EXPECT_EQ(bulkLockedMessage(3, 0), "🔒 Locked 3 invoice(s) as FILED. They can no longer be edited or deleted.");
    EXPECT_EQ(bulkLockedMessage(2, 1),
              "🔒 Locked 2 invoice(s) as FILED (1 already were). They can no longer be edited or deleted.");
}

TEST(RegisterClearAll, TypedCountAndAOneTimeExactUndo) {
    EXPECT_EQ(clearPrompt(4, "saved invoices"),
              "⚠️ This permanently clears ALL 4 saved invoices.\n\nA one-time Undo backup is saved in THIS browser, "
              "but for real safety Export first.\n\nType  4  to confirm:");
    // Only the exact count confirms, after surrounding spaces are trimmed; an empty answer never
    // does.
    EXPECT_FALSE(clearConfirmationMatches("3", "4"));
    EXPECT_FALSE(clearConfirmationMatches("", "4"));
    EXPECT_TRUE(clearConfirmationMatches(" 4 ", "4"));
    EXPECT_EQ(clearedMessage(4, "saved invoices"), "🗑️ Cleared 4 saved invoices. ♻️ Undo is available.");

    // Non-ASCII letters and curly quotes in the buyer check that the snapshot round-trips text
    // exactly.
    const json list = json::array({inv("B", "2026-05-02", "Ünïcode “buyer”", "₹1.50"), inv("A", "2026-05-01", "x", "2")});
    // The snapshot carries the label and a millisecond time; reading it back must give data equal,
    // as JSON text, to what was cleared.
    const RestorePlan p = readRecovery(recoverySnapshot(list, "saved invoices", 1765800000000));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(kovira::jsonText(p.data), kovira::jsonText(list));
    EXPECT_EQ(p.label, "saved invoices");
    EXPECT_EQ(restoreQuestion(p, "15-12-2026 18:40"),
              "Restore \"saved invoices\" backed up 15-12-2026 18:40?\n\nThis brings back the records you cleared.");
    // No stored snapshot and an unreadable one give different errors; a data of "{}" parses yet
    // still counts as unreadable.
    EXPECT_EQ(readRecovery(std::nullopt).error, kNoRecovery);
    EXPECT_EQ(readRecovery(json{{"data", "{not json"}}).error, kRecoveryUnreadable);
    EXPECT_EQ(readRecovery(json{{"data", "{}"}}).error, kRecoveryUnreadable);

    // Restoring after a new invoice was saved keeps it (newest first) and brings back the rest as it was.
    const json merged = mergeRestored(json::array({inv("N", "2026-06-01", "new", "1"), inv("A", "", "", "")}), list);
    // Rows only in the current list come first; rows in the backup follow in backup order, and
    // where both hold A the backup's version wins, so its buyer is "x" again.
    EXPECT_EQ(numbers(merged, {0, 1, 2}), (std::vector<std::string>{"N", "B", "A"}));
    EXPECT_EQ(merged[2]["buyerName"], "x");
}

// grandNum 118000 is the total the payments are checked against.
TEST(RegisterPayments, PartThenBalanceThenNothingMore) {
    json r = inv("INV-5", "2026-05-01", "Ravi", "₹1,18,000.00");
    r["grandNum"] = 118000;
    // Paying 50000 leaves 118000 − 50000 = 68000, so the status becomes partial and the record
    // gains paidAmount and paidAt.
    PaymentInput in{50000, "2026-05-10", "UPI", "UTR1", ""};
    PaymentDecision d = invApplyPayment(r, in);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.status, "partial");
    EXPECT_EQ(d.balance, 68000);
    EXPECT_EQ(d.record["paidAmount"], 50000);
    EXPECT_EQ(d.record["paidAt"], "2026-05-10");
    // The last argument chooses between the "posted to ledger" ending and the warning used below.
    EXPECT_EQ(paymentMessage(d, in, true), "⚡ Partial — ₹68,000.00 pending — UPI | Ref: UTR1 · posted to ledger");

    // A second receipt of the same amount is a receipt of its own.
    d = invApplyPayment(d.record, PaymentInput{50000, "2026-05-11", "Cash", "", ""});
    // Receipts add up: 50000 + 50000 = 100000 paid, leaving 18000.
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.record["paidAmount"], 100000);
    EXPECT_EQ(d.balance, 18000);

    // The last 18000 clears the balance to 0 and the status to paid.
    d = invApplyPayment(d.record, PaymentInput{18000, "2026-05-12", "Cheque", "", ""});
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.status, "paid");
    EXPECT_EQ(d.balance, 0);
    EXPECT_EQ(paymentMessage(d, PaymentInput{18000, "", "Cheque", "", ""}, false),
              "✅ Fully Paid — Cheque · ⚠️ not posted to ledger (post invoice first)");
    // Once nothing is due, even one rupee is refused.
    EXPECT_FALSE(invApplyPayment(d.record, PaymentInput{1, "", "UPI", "", ""}).ok);

    // Marking unpaid zeroes the amount, blanks the date and drops balanceDue instead of setting it
    // to zero.
    const json unpaid = invMarkUnpaid(d.record);
    EXPECT_EQ(unpaid["paymentStatus"], "unpaid");
    EXPECT_EQ(unpaid["paidAmount"], 0);
    EXPECT_EQ(unpaid["paidAt"], "");
    EXPECT_FALSE(unpaid.contains("balanceDue"));
}

TEST(RegisterPayments, RefusalsAndPaiseTolerance) {
    json r = inv("INV-6", "2026-05-01", "Ravi", "₹1,000.00");
    // This total shows as ₹1,000.00 in the over-balance message below.
    r["grandNum"] = 1000.004;
    EXPECT_EQ(invApplyPayment(r, PaymentInput{0, "", "UPI", "", ""}).error, kEnterPaymentAmount);
    EXPECT_EQ(invApplyPayment(r, PaymentInput{-5, "", "UPI", "", ""}).error, kEnterPaymentAmount);
    const PaymentDecision over = invApplyPayment(r, PaymentInput{1500, "", "UPI", "", ""});
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(over.error, "⚠️ ₹1,500.00 is more than the balance due of ₹1,000.00 — enter at most the balance.");
    // 1000.004 − 999.995 leaves 0.009, under one paisa, so the payment closes the invoice.
    const PaymentDecision paise = invApplyPayment(r, PaymentInput{999.995, "", "UPI", "", ""});
    ASSERT_TRUE(paise.ok);
    EXPECT_EQ(paise.status, "paid");  // a balance within a paisa counts as paid
}

TEST(RegisterPayments, BankAccountsWithoutRepeats) {
    const json profile{{"bank", "HDFC Bank"}, {"acc", "001234567890"}};
    // The profile's account becomes its bank name plus the last four digits of the number, 7890,
    // followed by the extra names in the order given.
    const auto banks = pmGetBankAccounts(profile, {"SBI Current A/c", "Canara OD"});
    // Only the business's own accounts: never a bank it does not have.
    const std::vector<std::string> want = {"HDFC Bank - 7890", "SBI Current A/c", "Canara OD"};
    EXPECT_EQ(banks, want);
    // With no profile account and no extras a single generic entry is returned.
    EXPECT_EQ(pmGetBankAccounts(json::object(), {}), std::vector<std::string>{"Bank Account"});
}

TEST(RegisterWhatsApp, PhoneMessageAndLink) {
    const std::pair<std::string, std::string> phones[] = {
        {"98765 43210", "919876543210"}, {"+91 98765 43210", "919876543210"}, {"09876543210", "919876543210"},
        {"", ""},
    };
    // Spaces and "+" are dropped and a leading 0 becomes 91, so each form gives the same 12
    // digits; an empty number stays empty.
    for (const auto& [in, want] : phones) EXPECT_EQ(waPhoneDigits(in), want) << in;

    json r = inv("INV-1", "2026-06-15", "Ravi & Sons", "₹1,18,000.00", "partial");
    r["balanceDue"] = 68000;
    r["buyerPhone"] = "98765-43210";
    // The share drops the ₹ sign from the amount and takes the phone from buyerPhone, hyphen
    // included.
    const WaShare s = waShareOfSaved(r);
    EXPECT_EQ(s.amount, "1,18,000.00");
    EXPECT_EQ(waMessage(s, "Seller Co", true),
              "Hey Ravi & Sons,\n\nThank you for your business 🙏\n\nYour invoice *INV-1* dated 15-06-2026 for "
              "*₹1,18,000.00* from *Seller Co* is ready.\nBalance Due: ₹68,000.00\n\nHappy to serve you,\nSeller Co");
    // The link is wa.me plus the phone digits, with the message percent-encoded: space as %20, &
    // as %26, comma as %2C.
    const std::string url = waShareUrl(s, "Seller Co", false);
    EXPECT_EQ(url.rfind("https://wa.me/919876543210?text=Hey%20Ravi%20%26%20Sons%2C", 0), 0u) << url;
    EXPECT_EQ(url.find(' '), std::string::npos);
    // With the flag false the message ends with a branding line.
    EXPECT_NE(waMessage(s, "Seller Co", false).find("— Made with KOVIRA™"), std::string::npos);
    r["paymentStatus"] = "paid";
    // Balance Due appears only while the invoice is not paid.
    EXPECT_EQ(waMessage(waShareOfSaved(r), "S", true).find("Balance Due"), std::string::npos);
    // The seller name comes from tradeName and falls back to "us".
    EXPECT_EQ(waSellerName(json{{"tradeName", "T"}}), "T");
    EXPECT_EQ(waSellerName(json::object()), "us");
}
