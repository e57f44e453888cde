/*
 * Builds journal entries, amounts in paise, and checks each statement derived from them: trial
 * balances, profit and loss, balance sheets, their vertical layouts, ledgers, aging, registers,
 * stock handling and HTML reports. The anonymous-namespace helpers hold a fixed chart of
 * classifications and a Fixture that turns entries, map names and stock inputs into a Book; every
 * test builds a Book this way and compares the statements with each other and with totals worked
 * by hand. smallBook spans two financial years plus one entry after both, so period filtering,
 * carried-forward balances and year closing can each be traced to exact figures.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "books/statements.hpp"

using namespace kovira;
using namespace kovira::books;

namespace {

// One journal line for je: ledger, debit and credit in paise, and an optional group that only
// matters when the ledger is absent from the chart, because classify ignores the group for charted
// names.
struct L {
    std::string ledger;
    int64_t dr;
    int64_t cr;
    std::string group = {};
};

// Ids and narrations are numbered from one counter shared by every call in the test binary and
// never reset, so an entry's id depends on how many entries were built before it, not on the test
// it belongs to.
JournalEntry je(const std::string& date, std::vector<L> lines, const std::string& source = "manual",
                const std::string& ref = "") {
    static int n = 0;
    JournalEntry e;
    // The counter is incremented before use, so the first entry is JE_1 and the narration carries
    // the same number as the id.
    e.id = "JE_" + std::to_string(++n);
    e.date = date;
    e.source = source;
    e.ref = ref;
    e.narration = "entry " + std::to_string(n);
    // JournalLine takes the group second, before debit and credit, although L keeps it last; each
    // line also gets an empty JSON object.
    for (auto& l : lines) e.lines.push_back(JournalLine{l.ledger, l.group, l.dr, l.cr, json::object()});
    return e;
}

// R(1500) is 150000 paise, the unit every amount in these tests uses.
constexpr int64_t R(int64_t rupees) { return rupees * 100; }

// The test's own chart: name -> classification.
const std::map<std::string, Classification>& chart() {
    // A function-local static is built once on first use, so chart() can return a reference that
    // stays valid for the whole run.
    static const std::map<std::string, Classification> c = {
        {"Cash", {"BS", "Assets", "Cash-in-Hand"}},
        {"HDFC Bank", {"BS", "Assets", "Bank Accounts"}},
        {"Capital Account", {"BS", "Capital", "Capital Account"}},
        {"Retained Earnings", {"BS", "Capital", "Reserves & Surplus"}},
        {"Acme Traders", {"BS", "Assets", "Sundry Debtors"}},
        {"Bolt Supplies", {"BS", "Liabilities", "Sundry Creditors"}},
        {"Output CGST", {"BS", "Liabilities", "Duties & Taxes"}},
        {"Output SGST", {"BS", "Liabilities", "Duties & Taxes"}},
        {"Input IGST", {"BS", "Assets", "Duties & Taxes"}},
        {"Sales - Goods", {"PL", "Income", "Direct Incomes"}},
        {"Sales Returns", {"PL", "Income", "Direct Incomes"}},
        {"Interest Received", {"PL", "Income", "Indirect Incomes"}},
        {"Purchase - Goods", {"PL", "Expense", "Purchase Accounts"}},
        {"Office Rent", {"PL", "Expense", "Indirect Expenses"}},
        {"Electricity Charges", {"PL", "Expense", "Direct Expenses"}},
        {"Salaries", {"PL", "Expense", "Indirect Expenses"}},
        {"Opening Stock", {"PL", "Expense", "Direct Expenses"}},
        {"Stock in Hand", {"BS", "Assets", "Current Assets"}},
        {"Furniture", {"BS", "Assets", "Fixed Assets"}},
        {"Term Loan", {"BS", "Liabilities", "Secured Loans"}},
    };
    return c;
}

// A charted name always takes its chart entry, whatever group is passed. Any other name falls back
// to balance-sheet with an empty class and the line's own group, as with Mystery Ledger in the
// property test.
Classification classify(const std::string& name, const std::string& group) {
    auto it = chart().find(name);
    if (it != chart().end()) return it->second;
    return {"BS", "", group};
}

// Tests that add entries call book() again afterwards, so the Book they check sees every entry.
struct Fixture {
    std::vector<JournalEntry> entries;
    std::vector<std::string> mapNames;
    StockInputs stock;
    Book book() const {
        Book b;
        b.entries = entryPointers(entries);
        b.mapNames = mapNames;
        b.classify = classify;
        b.stock = stock;
        return b;
    }
};

// Both periods are built at static initialisation and dereferenced without a check, so periodOf
// must yield a value for these labels. The fixture's own notes place 20 March 2025 in FY 2024-25,
// which makes these April-to-March years.
const Period FY24 = *periodOf("2024-25");
const Period FY25 = *periodOf("2025-26");

// Two years of a small trading book.
Fixture smallBook() {
    Fixture f;
    f.mapNames = {"Acme Traders", "Bolt Supplies", "Cash", "HDFC Bank"};
    // FY 2024-25: capital in, a cash sale of 50,000.
    f.entries.push_back(je("2024-04-01", {{"Cash", R(100000), 0}, {"Capital Account", 0, R(100000)}}));
    // The source and ref set here, sales and INV-1, are what the register test filters on; this
    // sale is in FY 2024-25, so it never shows in the FY 2025-26 register.
    f.entries.push_back(je("2024-06-01", {{"Cash", R(50000), 0}, {"Sales - Goods", 0, R(50000)}}, "sales", "INV-1"));
    // FY 2025-26.
    f.entries.push_back(je("2025-05-10",
                           {{"Acme Traders", R(118000), 0},
                            {"Sales - Goods", 0, R(100000)},
                            {"Output CGST", 0, R(9000)},
                            {"Output SGST", 0, R(9000)}},
                           "sales", "INV-2"));
    // The credit note debits Sales Returns, which the chart classes as income, so it lowers income
    // rather than adding an expense.
    f.entries.push_back(je("2025-06-15", {{"Sales Returns", R(10000), 0}, {"Acme Traders", 0, R(10000)}}, "credit_note", "CN-1"));
    // 30,000 of goods plus 5,400 input IGST gives 35,400 owed to the creditor; the IGST is an
    // asset, so it stays out of expenses.
    f.entries.push_back(je("2025-07-01", {{"Purchase - Goods", R(30000), 0}, {"Input IGST", R(5400), 0}, {"Bolt Supplies", 0, R(35400)}},
                           "purchase", "BILL-7"));
    f.entries.push_back(je("2025-08-01", {{"Office Rent", R(20000), 0}, {"HDFC Bank", 0, R(20000)}}));
    // Entries are not kept in date order: this March 2025 transfer sits among later entries but
    // counts in FY 2024-25 and reaches FY 2025-26 only through opening balances.
    f.entries.push_back(je("2025-03-20", {{"HDFC Bank", R(100000), 0}, {"Cash", 0, R(100000)}}));  // FY 2024-25
    f.entries.push_back(je("2025-09-01", {{"Electricity Charges", R(4000), 0}, {"Cash", 0, R(4000)}}));
    // The credit line comes first here, so the statements are expected not to depend on the order
    // of lines within an entry.
    f.entries.push_back(je("2025-10-01", {{"Interest Received", 0, R(1500)}, {"HDFC Bank", R(1500), 0}}));
    // Outside both years: never in FY 2025-26's figures.
    f.entries.push_back(je("2026-04-02", {{"Office Rent", R(7777), 0}, {"Cash", 0, R(7777)}}));
    return f;
}

// Sums the debit column; sumCr below does the same for credits, and tests compare the two to show
// a statement balances.
int64_t sumDr(const std::vector<TbRow>& rows) {
    int64_t t = 0;
    for (const auto& r : rows) t += r.dr;
    return t;
}
int64_t sumCr(const std::vector<TbRow>& rows) {
    int64_t t = 0;
    for (const auto& r : rows) t += r.cr;
    return t;
}
// Returns a pointer into rows, so the result is only valid while that vector lives; nullptr means
// no row has the name.
const TbRow* find(const std::vector<TbRow>& rows, const std::string& name) {
    for (const auto& r : rows)
        if (r.name == name) return &r;
    return nullptr;
}
// Searches every group of a GroupRows in key order and returns the first row with the name.
const TbRow* findIn(const GroupRows& g, const std::string& name) {
    for (const auto& [k, rows] : g)
        for (const auto& r : rows)
            if (r.name == name) return &r;
    return nullptr;
}

}  // namespace

TEST(StatementsFixture, TrialBalanceProfitAndBalanceSheetAgree) {
    const Fixture f = smallBook();
    const Book b = f.book();

    // Trial balance for FY 2025-26 only, so both the April 2026 entry and everything from FY
    // 2024-25 are left out.
    const auto tb = accTrialBalance(b, FY25);
    EXPECT_EQ(sumDr(tb), sumCr(tb));
    // The expected figure equals every debit posted in the year, 188,900, so each row keeps the
    // year's debits and credits as posted. Netting would give the debtor 108,000 and a smaller
    // total.
    EXPECT_EQ(sumDr(tb), R(118000 + 10000 + 35400 + 20000 + 4000 + 1500));
    ASSERT_NE(find(tb, "Office Rent"), nullptr);
    EXPECT_EQ(find(tb, "Office Rent")->dr, R(20000));  // the April 2026 rent is another year's
    // The capital moved only in FY 2024-25, so the period trial balance has no row for it.
    EXPECT_EQ(find(tb, "Capital Account"), nullptr);   // no movement this year
    EXPECT_EQ(find(tb, "Acme Traders")->group, "Sundry Debtors");

    // A sales return reduces income; interest is other income.
    const ProfitAndLoss pl = accPL(tb);
    // 100,000 sales, less 10,000 returns, plus 1,500 interest gives 91,500.
    EXPECT_EQ(pl.totalIncome, R(100000 - 10000 + 1500));
    // 30,000 purchases plus 20,000 rent plus 4,000 electricity gives 54,000, so net profit is
    // 37,500.
    EXPECT_EQ(pl.totalExpense, R(30000 + 20000 + 4000));
    EXPECT_EQ(pl.netProfit, R(91500 - 54000));

    // accBS takes the whole Book rather than tb because it also needs balances from before the
    // year, which the period trial balance leaves out.
    const BalanceSheet bs = accBS(b, FY25);
    EXPECT_EQ(bs.totalAssets, bs.totalLiab);
    EXPECT_TRUE(bs.balanced());
    EXPECT_EQ(bsCheckText(bs), "✅ Balance Sheet is Balanced");
    EXPECT_EQ(bs.netProfit, pl.netProfit);
    // FY 2024-25's 50,000 profit was never closed to reserves, so it comes forward as its own
    // capital row with a credit of 50,000.
    EXPECT_EQ(bs.broughtForward, R(50000));
    const TbRow* bf = findIn(bs.capital, kBroughtForwardName);
    ASSERT_NE(bf, nullptr);
    EXPECT_EQ(bf->cr, R(50000));
    EXPECT_EQ(bs.capital.count("Reserves & Surplus"), 1u);
    // Opening balances carried: Cash 1,50,000 − 1,00,000 to bank − 4,000.
    EXPECT_EQ(findIn(bs.assets, "Cash")->net(), R(46000));

    // Both layouts give the same profit; the vertical balance sheet tallies exactly.
    const VerticalPL vpl = accPLVertical(tb);
    EXPECT_EQ(vpl.netProfit, pl.netProfit);
    // Sales are shown net of returns: 100,000 minus 10,000.
    EXPECT_EQ(vpl.sales, R(90000));
    EXPECT_EQ(vpl.otherIncome, R(1500));
    // The last debit line of the trading section carries gross profit down to the profit and loss
    // section.
    EXPECT_EQ(vpl.tradingDr.back().label, "To Gross Profit c/f");
    const VerticalBS vbs = accBSVertical(bs);
    EXPECT_EQ(vbs.totalAssets, vbs.totalLiab);
    EXPECT_EQ(vbs.checkText(), "✅ Balance Sheet Tallies");
    EXPECT_EQ(vbs.liabilities[0].label, "Capital Account");
    // Capital line: 100,000 introduced plus 50,000 brought forward plus this year's 37,500 profit
    // gives 187,500.
    EXPECT_EQ(vbs.liabilities[0].amount, R(100000 + 50000) + pl.netProfit);
}

TEST(StatementsFixture, MovementsCarryOpeningAndCloseToTheCumulativeBalance) {
    const Fixture f = smallBook();
    const Book b = f.book();
    // Movement rows split each balance into opening, the period's debits and credits, and closing.
    // The cumulative trial balance holds balances to the end of the period, so each movement row's
    // closing must equal the matching cumulative row.
    const auto rows = accTrialBalanceWithMovements(b, FY25);
    const auto cum = accTrialBalanceCumulative(b, FY25);
    int64_t open = 0, close = 0, pdr = 0, pcr = 0;
    for (const auto& m : rows) {
        open += m.openingNet;
        close += m.closingNet();
        pdr += m.periodDr;
        pcr += m.periodCr;
        const TbRow* c = find(cum, m.name);
        // ASSERT ends the whole test on the first ledger with no cumulative row, so the loop never
        // dereferences a null pointer.
        ASSERT_NE(c, nullptr) << m.name;
        EXPECT_EQ(c->net(), m.closingNet()) << m.name;
    }
    // Every entry balances, so the openings and closings across all ledgers each sum to zero,
    // whatever the dates.
    EXPECT_EQ(open, 0);
    EXPECT_EQ(close, 0);
    EXPECT_EQ(pdr, pcr);
    for (const auto& m : rows)
        if (m.name == "HDFC Bank") {
            // The bank opens with the 100,000 transferred in March 2025, then falls by 20,000 rent
            // and rises by 1,500 interest to 81,500.
            EXPECT_EQ(m.openingNet, R(100000));
            EXPECT_EQ(m.closingNet(), R(81500));
        }
}

TEST(StatementsFixture, ClosingEntryStaysOutOfTheClosedYearsProfitButMovesItToReserves) {
    Fixture f = smallBook();
    // Year-end closing of FY 2024-25: the year's 50,000 sales go to Retained Earnings.
    f.entries.push_back(je("2025-03-31", {{"Sales - Goods", R(50000), 0}, {"Retained Earnings", 0, R(50000)}}, "closing",
                           "YEC-2024-25"));
    const Book b = f.book();

    // The closed year still shows its profit.
    const ProfitAndLoss pl24 = accPL(accTrialBalance(b, FY24));
    // The expected 50,000 shows that a closing entry is kept out of the closed year's own profit
    // and loss, even though it is dated inside that year.
    EXPECT_EQ(pl24.netProfit, R(50000));
    const BalanceSheet bs24 = accBS(b, FY24);
    EXPECT_TRUE(bs24.yearClosed);
    // In a closed year the balance sheet shows no separate profit, because the closing entry has
    // already put it in Retained Earnings.
    EXPECT_EQ(bs24.netProfit, 0);  // already in the reserves
    EXPECT_EQ(bs24.totalAssets, bs24.totalLiab);
    EXPECT_EQ(findIn(bs24.capital, "Retained Earnings")->cr, R(50000));

    // The next year brings nothing forward: the reserves carry it.
    const BalanceSheet bs25 = accBS(b, FY25);
    // Because the reserves already hold FY 2024-25's profit, FY 2025-26 must not carry it forward
    // a second time, or the capital side would count it twice.
    EXPECT_EQ(bs25.broughtForward, 0);
    EXPECT_EQ(findIn(bs25.capital, kBroughtForwardName), nullptr);
    EXPECT_EQ(bs25.totalAssets, bs25.totalLiab);
    EXPECT_EQ(bs25.netProfit, accPL(accTrialBalance(b, FY25)).netProfit);
}

TEST(StatementsFixture, UndatedEntriesBelongToEveryYear) {
    Fixture f = smallBook();
    // An entry with no date; the loop below checks that the identities still hold in each year
    // when it is counted.
    f.entries.push_back(je("", {{"Salaries", R(1000), 0}, {"Cash", 0, R(1000)}}));
    const Book b = f.book();
    for (const Period& p : {FY24, FY25}) {
        const ProfitAndLoss pl = accPL(accTrialBalance(b, p));
        const BalanceSheet bs = accBS(b, p);
        EXPECT_EQ(bs.netProfit, pl.netProfit) << p.fy;
        EXPECT_EQ(bs.totalAssets, bs.totalLiab) << p.fy;
        int64_t close = 0;
        for (const auto& m : accTrialBalanceWithMovements(b, p)) close += m.closingNet();
        EXPECT_EQ(close, 0);
    }
}

TEST(StatementsStock, DerivedInventoryRowsRaiseProfitAndKeepTheBalance) {
    Fixture f = smallBook();
    f.stock.invClosing = R(500000);
    const Book b = f.book();
    // base comes from a fresh book with no stock input, so the comparison below isolates the
    // effect of the 500,000 stock.
    const auto base = accPL(accTrialBalance(smallBook().book(), FY25)).netProfit;

    const auto tb = accTrialBalance(b, FY25);
    ASSERT_GE(tb.size(), 2u);
    // The derived rows are expected to be the last two: an asset row debited with the stock and a
    // profit and loss row credited with the same amount, so total debits still equal total
    // credits.
    const TbRow& a = tb[tb.size() - 2];
    const TbRow& t = tb.back();
    EXPECT_EQ(a.name, "Closing Stock");
    EXPECT_EQ(a.group, "Current Assets");
    EXPECT_EQ(a.dr, R(500000));
    EXPECT_EQ(t.name, "Closing Stock (Trading)");
    EXPECT_EQ(t.type, "PL");
    EXPECT_EQ(t.cr, R(500000));
    EXPECT_EQ(sumDr(tb), sumCr(tb));

    const ProfitAndLoss pl = accPL(tb);
    // The trading credit raises profit by exactly the stock value.
    EXPECT_EQ(pl.netProfit, base + R(500000));
    const BalanceSheet bs = accBS(b, FY25);
    EXPECT_TRUE(bs.balanced());
    EXPECT_EQ(bs.netProfit, pl.netProfit);
    // The vertical forms read the stock from those rows: one Closing Stock line, one Inventories line.
    const VerticalPL v = accPLVertical(tb);
    EXPECT_EQ(v.closingStock, R(500000));
    EXPECT_EQ(v.netProfit, pl.netProfit);
    const VerticalBS vb = accBSVertical(bs);
    // The test expects Inventories as the third asset line of the vertical balance sheet.
    EXPECT_EQ(vb.assets[2].label, "Inventories");
    EXPECT_EQ(vb.assets[2].amount, R(500000));
    EXPECT_EQ(vb.totalAssets, vb.totalLiab);

    // Integration off: nothing is derived, and the stock is reported as unbooked.
    f.stock.integrate = "off";
    const Book off = f.book();
    const ClosingStock cs = accClosingStock(off, FY25);
    EXPECT_EQ(cs.source, "none");
    const auto notes = accStockIssues(cs, FY25);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].severity, "soft");
    // rfind at position 0 checks the notice's prefix only. The amount is printed with Indian digit
    // grouping, so 500,000 reads 5,00,000.00.
    EXPECT_EQ(notes[0].text.rfind("Inventory holds ₹5,00,000.00 of stock", 0), 0u);
}

TEST(StatementsStock, BooksStockWinsAndOpeningStockFromTheBooksFeedsTheTrading) {
    Fixture f = smallBook();
    // Opening stock carried in from last year, charged this year, closing stock posted at the year end.
    f.entries.push_back(je("2025-03-31", {{"Stock in Hand", R(8000), 0}, {"Capital Account", 0, R(8000)}}));
    f.entries.push_back(je("2025-04-01", {{"Opening Stock", R(8000), 0}, {"Stock in Hand", 0, R(8000)}}));
    // Closing Stock (less) is not in the chart, so the default classify treats it as balance-sheet
    // with the Direct Expenses group; b2 below reclassifies it.
    f.entries.push_back(je("2026-03-31", {{"Stock in Hand", R(12000), 0}, {"Closing Stock (less)", 0, R(12000), "Direct Expenses"}}));
    f.stock.invClosing = R(12000);
    const Book b = f.book();
    const ClosingStock cs = accClosingStock(b, FY25);
    // The books hold 12,000 and inventory says 12,000, so the books' value is used and no conflict
    // is recorded.
    EXPECT_EQ(cs.source, "books");
    EXPECT_EQ(cs.value, R(12000));
    EXPECT_EQ(cs.opening, R(8000));
    EXPECT_FALSE(cs.conflictInventory.has_value());

    // The stock flow ledger is an expense of the trading account.
    Book b2 = b;
    // Both return statements yield Classification, so the lambda's return type is deduced without
    // ambiguity.
    b2.classify = [](const std::string& n, const std::string& g) {
        if (n == "Closing Stock (less)") return Classification{"PL", "Expense", g};
        return classify(n, g);
    };
    const auto tb = accTrialBalance(b2, FY25);
    const ProfitAndLoss pl = accPL(tb);
    const VerticalPL v = accPLVertical(tb);
    EXPECT_EQ(v.openingStock, R(8000));
    EXPECT_EQ(v.closingStock, R(12000));
    EXPECT_EQ(v.netProfit, pl.netProfit);
    EXPECT_TRUE(accBS(b2, FY25).balanced());

    // Books and inventory disagree by more than a rupee, with the entry inside the year: a hard notice.
    f.stock.invClosing = R(12002);
    const auto notes = accStockIssues(accClosingStock(f.book(), FY25), FY25);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].severity, "hard");
    EXPECT_EQ(notes[0].text,
              "Closing stock is posted in the books at ₹12,000.00 and inventory values it at ₹12,002.00. The books are "
              "used. One of the two is wrong — correct the journal, or the inventory.");
}

TEST(StatementsStock, StockAssetLines) {
    struct Case {
        const char* ledger;
        const char* group;
        bool stock;
    };
    // Matching is expected to ignore case and extra spaces. A stock name under an income or
    // trading group, the derived trading row, and names that merely contain stock are all
    // rejected.
    const Case cases[] = {
        {"Closing Stock", "", true},           {"  closing   STOCK ", "Current Assets", true},
        {"Stock-in-Hand", "Stock-in-Hand", true}, {"Inventories", "", true},
        {"Closing Stock", "Direct Income", false}, {"Stock", "Trading Account", false},
        {"Closing Stock (Trading)", "", false},   {"Stock Transfer", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accIsStockAssetLine(c.ledger, c.group), c.stock) << c.ledger << " / " << c.group;
}

TEST(StatementsVertical, ExpenseBucketsAndScheduleNumbers) {
    const std::pair<const char*, const char*> cases[] = {
        {"Electricity Charges", "fueldirect"}, {"Direct Wages", "sitedirect"}, {"Vehicle Insurance", "travel"},
        {"Freight Outward", "selling"},        {"Transport Inward", "misc"},   {"Opening Stock", "_stock"},
        {"Staff Salaries", "employee"},        {"Audit Fee", "professional"},  {"Shop Rent", "rent"},
        {"Bank Charges", "finance"},           {"Cement", "materials"},        {"Sundry Expenses", "misc"},
    };
    // Buckets are picked from the ledger name: Freight Outward lands in selling while Transport
    // Inward falls to misc, and Opening Stock gets its own bucket.
    for (const auto& [name, key] : cases) EXPECT_STREQ(accExpenseBucket(name).key, key) << name;
    EXPECT_TRUE(accIsPurchaseName("Purchase - Goods"));
    EXPECT_TRUE(accIsPurchaseName("Local purchases"));
    // A name that merely contains purchase inside another word is expected not to count as a
    // purchase.
    EXPECT_FALSE(accIsPurchaseName("Repurchase fee"));

    // TbRow fields are given as name, group, class, type, debit, credit.
    std::vector<TbRow> tb = {
        {"Sales - Goods", "Direct Incomes", "Income", "PL", 0, R(1000)},
        {"Purchase - Goods", "Purchase Accounts", "Expense", "PL", R(300), 0},
        {"Electricity Charges", "Direct Expenses", "Expense", "PL", R(50), 0},
        {"Salaries", "Indirect Expenses", "Expense", "PL", R(100), 0},
        {"Shop Rent", "Indirect Expenses", "Expense", "PL", R(60), 0},
        {"Interest Received", "Indirect Incomes", "Income", "PL", 0, R(10)},
    };
    const VerticalPL v = accPLVertical(tb);
    std::vector<std::pair<int, std::string>> sch;
    for (const auto& s : v.schedules) sch.emplace_back(s.number, s.name);
    // Schedules are expected to be numbered from 11 in this order, one for each bucket that holds
    // a row.
    const std::vector<std::pair<int, std::string>> want = {{11, "Sales Accounts"},
                                                           {12, "Purchases"},
                                                           {13, "Power, Fuel & Direct Utilities"},
                                                           {14, "Employee Benefits Expense"},
                                                           {15, "Rent, Rates & Taxes"},
                                                           {16, "Other Income"}};
    EXPECT_EQ(sch, want);
    // Gross profit is 1,000 sales less 300 purchases less 50 direct power, which is 650; net
    // profit is 650 plus 10 interest less 100 salaries and 60 rent, which is 500.
    EXPECT_EQ(v.grossProfit, R(1000 - 300 - 50));
    EXPECT_EQ(v.netProfit, R(650 + 10 - 160));
    EXPECT_EQ(v.tradingTotal, R(1000));
    // The second section totals 660: 650 gross profit brought down plus 10 other income.
    EXPECT_EQ(v.plTotal, R(660));
    EXPECT_EQ(accPL(tb).netProfit, v.netProfit);
}

TEST(StatementsLedger, OpeningForBalanceSheetLedgersOnly) {
    Fixture f;
    // The bank is debited 10,000 in FY 2024-25 against rent, then credited 2,000 in FY 2025-26.
    f.entries.push_back(je("2025-03-20", {{"HDFC Bank", R(10000), 0}, {"Office Rent", 0, R(10000)}}));
    f.entries.push_back(je("2025-04-05", {{"HDFC Bank", 0, R(2000)}, {"Office Rent", R(2000), 0}}));
    const Book b = f.book();
    const LedgerView bank = accGetLedger(b, "HDFC Bank", FY25);
    // The bank is a balance-sheet ledger, so its earlier movement becomes the FY 2025-26 opening,
    // and 10,000 less 2,000 runs to 8,000 Dr.
    EXPECT_EQ(bank.opening, R(10000));
    ASSERT_EQ(bank.rows.size(), 1u);
    EXPECT_EQ(bank.rows[0].balance, R(8000));
    EXPECT_EQ(drCr(bank.rows[0].balance), "8,000.00 Dr");
    const LedgerView rent = accGetLedger(b, "Office Rent", FY25);
    EXPECT_TRUE(rent.isPL);
    // Rent is a profit and loss ledger, so it opens at zero each year and only this year's 2,000
    // debit counts.
    EXPECT_EQ(rent.opening, 0);
    EXPECT_EQ(rent.rows.at(0).balance, R(2000));

    // An explicit range spans years; a search that matches nothing gives the worded empty line.
    const LedgerView all = accGetLedger(b, "HDFC Bank", FY25, {"", "2025-01-01", ""});
    EXPECT_EQ(all.opening, 0);
    EXPECT_EQ(all.rows.size(), 2u);
    const LedgerOptions o{"zzz", "", ""};
    const Report r = ledgerReport(accGetLedger(b, "HDFC Bank", FY25, o), FY25, o);
    EXPECT_EQ(r.empty, "No transactions for this account in FY 2025-26 (matching \"zzz\")");
}

TEST(StatementsAging, WholeBalanceInOneBucketByLastDebit) {
    Fixture f;
    f.mapNames = {"Acme Traders", "Zed Stores", "Bolt Supplies"};
    // The debtor's only debit is in June 2024, so the FY 2025-26 aging still reports a balance
    // carried from an earlier year.
    f.entries.push_back(je("2024-06-01", {{"Acme Traders", R(20000), 0}, {"Sales - Goods", 0, R(20000)}}));
    f.entries.push_back(je("2025-12-20", {{"Zed Stores", R(500), 0}, {"Sales - Goods", 0, R(500)}}));
    f.entries.push_back(je("2025-11-01", {{"Purchase - Goods", R(700), 0}, {"Bolt Supplies", 0, R(700)}}));
    Book b = f.book();
    // Zed Stores is absent from the chart, so without this override it would fall back to an empty
    // class and would not be aged as a debtor.
    b.classify = [](const std::string& n, const std::string& g) {
        if (n == "Zed Stores") return Classification{"BS", "Assets", "Sundry Debtors"};
        return classify(n, g);
    };
    const Date today{2026, 1, 15};
    const auto d = accDebtorsAging(b, FY25, today);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].name, "Acme Traders");
    EXPECT_EQ(d[0].b90, R(20000));
    EXPECT_EQ(d[0].total, R(20000));
    EXPECT_EQ(d[1].b0_30, R(500));
    const auto c = accCreditorsAging(b, FY25, today);
    ASSERT_EQ(c.size(), 1u);
    // 1 November 2025 to 15 January 2026 is 29 + 31 + 15 = 75 days, so the creditor falls in the
    // 61 to 90 bucket.
    EXPECT_EQ(c[0].b61_90, R(700));  // 75 days
}

TEST(StatementsRegister, SalesSideRowsAndTotals) {
    const Fixture f = smallBook();
    const Book b = f.book();
    // The sales side picks up both the FY 2025-26 invoice and the credit note; INV-1 is in FY
    // 2024-25 and stays out.
    const auto rows = accRegister(b, FY25, "sales");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].ref, "CN-1");  // newest first
    EXPECT_EQ(rows[0].type, "Credit Note");
    EXPECT_EQ(rows[1].party, "Acme Traders");
    // Taxable value is the 100,000 sale, and the total is 100,000 plus 9,000 CGST plus 9,000 SGST,
    // which is 118,000.
    EXPECT_EQ(rows[1].taxable, R(100000));
    EXPECT_EQ(rows[1].cgst, R(9000));
    EXPECT_EQ(rows[1].total, R(118000));
    const auto purch = accRegister(b, FY25, "purchase");
    ASSERT_EQ(purch.size(), 1u);
    EXPECT_EQ(purch[0].party, "Bolt Supplies");
    EXPECT_EQ(purch[0].igst, R(5400));
    EXPECT_EQ(purch[0].type, "Bill");
    const Report rep = registerReport(rows, FY25, "sales");
    EXPECT_EQ(rep.tables[0].rows.back().cells[0].text, "GRAND TOTAL");
    // Rows are grouped by month, newest first, so June, the month of the credit note, heads the
    // table.
    EXPECT_EQ(rep.tables[0].rows[0].cells[0].text, "Jun 2025");
}

TEST(StatementsReport, BalanceCheckThresholdAndEscaping) {
    BalanceSheet bs;
    // A gap of 60 paise still reads as balanced, while the full rupee below does not.
    bs.totalAssets = R(1000) + 60;
    bs.totalLiab = R(1000);
    EXPECT_EQ(bsCheckText(bs), "✅ Balance Sheet is Balanced");
    bs.totalAssets = R(1001);
    EXPECT_EQ(bsCheckText(bs), "⚠️ Balance Sheet is NOT Balanced — check entries");

    Fixture f;
    f.entries.push_back(je("2025-05-01", {{"<script>alert(1)</script>", R(5), 0}, {"Cash", 0, R(5)}}));
    const Book b = f.book();
    const Report r = trialBalanceReport(accTrialBalanceWithMovements(b, FY25), FY25, "");
    // Both a ledger name and the heading passed to reportHtml must come out escaped, so no raw tag
    // survives in the page.
    const std::string html = reportHtml(r, {"A & B <Co>"});
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("A &amp; B &lt;Co&gt;"), std::string::npos);
    // An empty row list with a search term gives the worded no-match line that quotes the term.
    const Report none = trialBalanceReport({}, FY25, "rent");
    EXPECT_EQ(none.empty, "No matches for \"rent\"");
}

// A generated book of a few thousand random balanced entries over three years, with closing entries,
// undated entries and stock: every identity the statements promise holds to the paisa in every year.
TEST(StatementsProperty, GeneratedBooksAlwaysBalance) {
    // A fixed seed makes every run generate the same book, so a failing year can be reproduced.
    std::mt19937_64 rng(20260415);
    const std::vector<std::string> ledgers = {
        "Cash",          "HDFC Bank",        "Capital Account", "Acme Traders", "Bolt Supplies",     "Output CGST",
        "Sales - Goods", "Sales Returns",    "Purchase - Goods", "Office Rent", "Electricity Charges", "Salaries",
        "Stock in Hand", "Opening Stock",    "Furniture",       "Term Loan",    "Mystery Ledger",    "Interest Received"};
    Fixture f;
    f.mapNames = {"Acme Traders", "Bolt Supplies"};
    const std::vector<std::string> years = {"2023", "2024", "2025"};
    for (int i = 0; i < 4000; ++i) {
        // Calendar years 2023 to 2025 with April-to-March periods put entries from FY 2022-23
        // through FY 2025-26; days stop at 28 so every month has the date.
        const int y = static_cast<int>(rng() % 3) + 2023;
        const int m = static_cast<int>(rng() % 12) + 1;
        const int d = static_cast<int>(rng() % 28) + 1;
        char date[16];
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", y, m, d);
        const int n = static_cast<int>(rng() % 4) + 1;
        std::vector<L> lines;
        int64_t total = 0;
        for (int k = 0; k < n; ++k) {
            // Each entry has one to four debits of 1 to 10,000,000 paise and one credit for their
            // sum, so every entry balances even when a ledger is drawn for both sides.
            const int64_t a = static_cast<int64_t>(rng() % 10000000) + 1;
            lines.push_back({ledgers[rng() % ledgers.size()], a, 0});
            total += a;
        }
        lines.push_back({ledgers[rng() % ledgers.size()], 0, total});
        // About one entry in fifty is left without a date, to mix undated entries into every year.
        f.entries.push_back(je(rng() % 50 == 0 ? "" : date, lines));
    }
    // Close FY 2023-24 the way the year-end closing does: every PL balance of the year to the reserves.
    {
        const Book b = f.book();
        const Period p = *periodOf("2023-24");
        std::vector<L> lines;
        int64_t diff = 0;
        for (const auto& r : accTrialBalance(b, p)) {
            if (r.type != "PL" || r.net() == 0) continue;
            // A positive net is a debit balance, so each profit and loss ledger is posted on the
            // opposite side: rent at 300 Dr gets a 300 credit.
            lines.push_back({r.name, r.net() < 0 ? -r.net() : 0, r.net() > 0 ? r.net() : 0});
            diff += lines.back().dr - lines.back().cr;
        }
        // diff collects the debits minus credits of the lines above, and Retained Earnings takes
        // the other side, so the closing entry balances. After the rent example, diff is -300 and
        // reserves take 300 Dr.
        lines.push_back({"Retained Earnings", diff < 0 ? -diff : 0, diff > 0 ? diff : 0});
        f.entries.push_back(je(p.to, lines, "closing", "YEC-2023-24"));
    }
    // Every identity is checked twice, once without and once with an inventory closing value, so
    // the derived stock rows must keep each year balanced too.
    for (const int64_t inv : {int64_t{0}, R(250000)}) {
        f.stock.invClosing = inv;
        const Book b = f.book();
        for (const char* fy : {"2023-24", "2024-25", "2025-26"}) {
            const Period p = *periodOf(fy);
            const auto tb = accTrialBalance(b, p);
            EXPECT_EQ(sumDr(tb), sumCr(tb)) << fy;
            const auto cum = accTrialBalanceCumulative(b, p);
            EXPECT_EQ(sumDr(cum), sumCr(cum)) << fy;
            int64_t open = 0, close = 0, pdr = 0, pcr = 0;
            for (const auto& m : accTrialBalanceWithMovements(b, p)) {
                open += m.openingNet;
                close += m.closingNet();
                pdr += m.periodDr;
                pcr += m.periodCr;
            }
            EXPECT_EQ(open, 0) << fy;
            EXPECT_EQ(close, 0) << fy;
            EXPECT_EQ(pdr, pcr) << fy;

            const ProfitAndLoss pl = accPL(tb);
            const BalanceSheet bs = accBS(b, p);
            EXPECT_EQ(bs.totalAssets, bs.totalLiab) << fy;
            // A closed year shows no separate profit on its balance sheet, so the comparison is
            // skipped for it.
            if (!bs.yearClosed) {
                EXPECT_EQ(bs.netProfit, pl.netProfit) << fy;
            }
            EXPECT_EQ(accPLVertical(tb).netProfit, pl.netProfit) << fy;
            const VerticalBS vb = accBSVertical(bs);
            EXPECT_EQ(vb.totalAssets, vb.totalLiab) << fy;
            EXPECT_EQ(vb.totalAssets, bs.totalAssets) << fy;
        }
    }
}

TEST(StatementsRegister, SalesCountedByLedgerGroupWithChargesRecovered) {
    // A debtor whose name says "Sales" is the party, not the sale; freight and loading recovered are part
    // of the value of the supply.
    Fixture f;
    // The debtor's name contains Sales but its group is Sundry Debtors. Freight and loading
    // collected are unknown to the chart and carry Direct Incomes.
    f.entries.push_back(je("2025-05-10",
                           {{"Anand Sales Corp", R(1416), 0, "Sundry Debtors"},
                            {"Sales - Goods", 0, R(1000)},
                            {"Freight & Transport Charges Collected", 0, R(100), "Direct Incomes"},
                            {"Loading & Unloading Charges Collected", 0, R(100), "Direct Incomes"},
                            {"Output CGST", 0, R(108)},
                            {"Output SGST", 0, R(108)}},
                           "sales", "INV-9"));
    const auto rows = accRegister(f.book(), FY25, "sales");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].party, "Anand Sales Corp");
    // Taxable value is 1,000 of goods plus 100 freight plus 100 loading, which is 1,200; the party
    // row's 1,416 is the invoice total.
    EXPECT_EQ(rows[0].taxable, R(1200));
    EXPECT_EQ(rows[0].total, R(1416));
}
