#pragma once
// The statements of the books: trial balances, profit and loss, balance sheet (horizontal and vertical),
// the ledger view, the sales and purchase registers and the debtors' and creditors' ageing.
//
// Every function here is pure: it reads a list of entries and a classifier and computes in paise. The
// store, the ledger map and the stock valuation are read by the caller and passed in, so the same figures
// come out whatever holds the book. Every statement reads one trial balance, so the statements agree with
// each other by construction.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"
#include "ledger/journal.hpp"

namespace kovira::books {

struct Classification {
    std::string type;  // "BS" or "PL"
    std::string side;  // "Assets", "Liabilities", "Capital", "Income", "Expense" or "" (unknown)
    std::string group;
};

// (ledger name, group of the first journal line that carries one) -> classification.
using Classifier = std::function<Classification(const std::string& name, const std::string& lineGroup)>;

// What the stock module says the stock is worth, and whether accounts are integrated with it.
struct StockInputs {
    std::string integrate;                // "on", "off" or "" (unset behaves as on)
    std::optional<int64_t> invOpening;    // value at the start of the year's first day; nullopt: unknown
    std::optional<int64_t> invClosing;    // value at the end of its last day
};

// One book as the statements read it.
struct Book {
    std::vector<const JournalEntry*> entries;  // posting order
    std::vector<std::string> mapNames;         // ledger-map names, in map order
    Classifier classify;
    StockInputs stock;
};
std::vector<const JournalEntry*> entryPointers(const JournalView& view);
std::vector<const JournalEntry*> entryPointers(const std::vector<JournalEntry>& entries);

// A financial year "2025-26": 2025-04-01 .. 2026-03-31.
struct Period {
    std::string fy;
    std::string from;  // "YYYY-MM-DD"
    std::string to;
};
// nullopt when `fy` is not a well-formed year.
std::optional<Period> periodOf(std::string_view fy);
// The financial year of a day.
std::string fyOf(const Date& d);

inline constexpr const char* kClosingSource = "closing";

// ---- trial balances --------------------------------------------------------------------------------

struct TbRow {
    std::string name, group, side, type;
    int64_t dr = 0;
    int64_t cr = 0;
    bool derived = false;  // an appended closing-stock row
    int64_t net() const { return dr - cr; }
};

struct MoveRow {
    std::string name, group, side, type;
    int64_t openingNet = 0;
    int64_t periodDr = 0;
    int64_t periodCr = 0;
    bool derived = false;
    int64_t closingNet() const { return openingNet + periodDr - periodCr; }
    int64_t openingDr() const { return openingNet > 0 ? openingNet : 0; }
    int64_t openingCr() const { return openingNet < 0 ? -openingNet : 0; }
    int64_t closingDr() const { return closingNet() > 0 ? closingNet() : 0; }
    int64_t closingCr() const { return closingNet() < 0 ? -closingNet() : 0; }
};

// The year's movement. Undated entries belong to every year. Year-end closing entries (source "closing")
// are left out, so the closed year still shows its profit.
std::vector<TbRow> accTrialBalance(const Book& b, const Period& p);
// Everything up to the year's end, closing entries included (the balance sheet's view).
std::vector<TbRow> accTrialBalanceCumulative(const Book& b, const Period& p);
// Opening (before the year), period and closing. Undated entries count in the period, as in the plain
// form, so this form agrees with the statements; closing entries are included.
std::vector<MoveRow> accTrialBalanceWithMovements(const Book& b, const Period& p);

// ---- closing stock ---------------------------------------------------------------------------------

bool accIsStockAssetLine(std::string_view ledger, std::string_view group);

struct ClosingStock {
    std::string source = "none";  // "books", "inventory" or "none"
    int64_t value = 0;
    int64_t opening = 0;
    bool posted = false;          // the books carry a stock-asset line up to the year's end
    bool postedInYear = false;    // ... and one dated inside the year
    int64_t books = 0;            // the books' figure
    std::optional<int64_t> conflictInventory;  // inventory's closing when it disagrees with the books
    int64_t unbooked = 0;         // inventory stock that is not in the books
    int64_t unbookedOpening = 0;  // inventory opening that is not an opening balance in the books
    bool integrationOn = true;
};
ClosingStock accClosingStock(const Book& b, const Period& p);
std::vector<TbRow> accStockDerivedRows(const ClosingStock& cs);

struct StockNotice {
    std::string severity;  // "hard" or "soft"
    std::string text;
};
std::vector<StockNotice> accStockIssues(const ClosingStock& cs, const Period& p);

// ---- profit and loss, balance sheet ----------------------------------------------------------------

using GroupRows = std::map<std::string, std::vector<TbRow>>;

struct ProfitAndLoss {
    GroupRows income, expense;
    int64_t totalIncome = 0;
    int64_t totalExpense = 0;
    int64_t netProfit = 0;
};
ProfitAndLoss accPL(const std::vector<TbRow>& plainTb);

inline constexpr const char* kBroughtForwardName = "Profit & Loss Account (brought forward)";

struct BalanceSheet {
    GroupRows assets, liabilities, capital;
    int64_t totalAssets = 0;
    int64_t totalLiab = 0;        // liabilities + capital + this year's profit
    int64_t netProfit = 0;        // this year's profit not yet closed to the reserves
    int64_t broughtForward = 0;   // income minus expense of the earlier years
    int64_t cumulativeProfit = 0;
    bool yearClosed = false;      // a closing entry of this year is in the books
    bool balanced() const;        // totals differ by less than ₹1
};
// From the cumulative balance (closing entries included). The profit line is the year's profit still in
// the income and expense ledgers (cumulative profit minus what is brought forward), so the sheet always
// tallies; for a year that is not closed it equals accPL's net profit.
BalanceSheet accBS(const Book& b, const Period& p);
std::string bsCheckText(const BalanceSheet& bs);

// Income minus expense of entries dated before the year's start, closing entries included.
int64_t accBroughtForward(const Book& b, const Period& p);

// ---- vertical (Schedule III style) statements ------------------------------------------------------

struct Line {
    std::string label;
    int64_t amount = 0;
    int sch = 0;  // schedule number, 0 for none
};
struct Schedule {
    int number = 0;
    std::string name;
    std::vector<std::pair<std::string, int64_t>> rows;
    int64_t total = 0;
};

// The expense bucket of a ledger name (first matching pattern wins): key and name and kind.
struct Bucket {
    const char* key;
    const char* name;
    const char* kind;  // "excluded", "cogs", "operating"
};
const Bucket& accExpenseBucket(std::string_view ledgerName);
bool accIsPurchaseName(std::string_view ledgerName);

struct VerticalPL {
    std::vector<Line> tradingDr, tradingCr, plDr, plCr;
    int64_t sales = 0, purchases = 0, openingStock = 0, closingStock = 0, otherIncome = 0;
    int64_t grossProfit = 0;
    int64_t netProfit = 0;
    int64_t tradingTotal = 0;
    int64_t plTotal = 0;
    std::vector<Schedule> schedules;
};
// The stock lines come from the trial balance's stock rows themselves (debit balances as opening stock,
// credit balances as closing stock), so the vertical profit is the horizontal profit.
VerticalPL accPLVertical(const std::vector<TbRow>& plainTb);

struct VerticalBS {
    std::vector<Line> liabilities;  // "Capital Account", "Secured Loans", "Unsecured Loans", ...
    std::vector<Line> assets;
    int64_t totalLiab = 0;
    int64_t totalAssets = 0;
    int64_t netProfit = 0;
    std::vector<Schedule> schedules;
    bool tallies() const;
    std::string checkText() const;
};
VerticalBS accBSVertical(const BalanceSheet& bs);

// ---- ledger view -----------------------------------------------------------------------------------

struct LedgerOptions {
    std::string search;
    std::string dateFrom;  // either set: exactly this range, across years
    std::string dateTo;
};
struct LedgerRow {
    std::string date, narration, ref, jid;
    int64_t dr = 0, cr = 0, balance = 0;
};
struct LedgerView {
    std::string name;
    bool isPL = false;
    int64_t opening = 0;
    std::string from, to;
    std::vector<LedgerRow> rows;
};
LedgerView accGetLedger(const Book& b, const std::string& name, const Period& p, const LedgerOptions& o = {});

// ---- registers and ageing --------------------------------------------------------------------------

struct RegisterRow {
    std::string date, ref, party, type, source, jid;
    int64_t taxable = 0, cgst = 0, sgst = 0, igst = 0, total = 0;
};
struct RegisterOptions {
    std::string dateFrom, dateTo, search;
    bool newestFirst = true;
};
// side: "sales" or "purchase".
std::vector<RegisterRow> accRegister(const Book& b, const Period& p, std::string_view side, const RegisterOptions& o = {});

struct AgingRow {
    std::string name;
    int64_t b0_30 = 0, b31_60 = 0, b61_90 = 0, b90 = 0;
    int64_t total = 0;
};
// Parties are the ledger-map names whose group is exactly "Sundry Debtors" / "Sundry Creditors".
std::vector<AgingRow> accDebtorsAging(const Book& b, const Period& p, const Date& today);
std::vector<AgingRow> accCreditorsAging(const Book& b, const Period& p, const Date& today);

// ---- the report model the page, the print view and the workbooks share ------------------------------

struct Cell {
    std::string text;
    std::optional<int64_t> paise;  // a money cell
    bool negative = false;         // shown in parentheses, red
};
struct ReportRow {
    std::string kind = "row";  // "row", "head" (group heading), "sub" (subtotal), "total"
    std::vector<Cell> cells;
    std::string ledger;        // the ledger a click opens, "" for none
};
struct ReportTable {
    std::string title;
    std::vector<std::string> cols;
    std::vector<ReportRow> rows;
};
struct Report {
    std::string title;
    std::vector<std::string> heading;  // lines above the tables
    std::vector<StockNotice> notices;
    std::vector<ReportTable> tables;
    std::string layout = "stack";      // "stack" or "pair" (two columns side by side)
    std::vector<std::string> summary;
    std::string check;                 // balance check text, "" for none
    bool checkOk = true;
    std::string empty;                 // the text shown when there is nothing
};
json reportToJson(const Report& r);
// A printable page: every value HTML-escaped.
std::string reportHtml(const Report& r, const std::vector<std::string>& entityLines);

// Amount text: "1,00,000.00"; "—" at or below 0.01 where `dash`.
std::string amt(int64_t paise);
std::string drCr(int64_t net);  // "1,000.00 Dr", "1,000.00 Cr", "—" for zero

Report trialBalanceReport(const std::vector<MoveRow>& rows, const Period& p, const std::string& search);
Report plReport(const ProfitAndLoss& pl, const Period& p);
Report bsReport(const BalanceSheet& bs, const Period& p);
Report plVerticalReport(const VerticalPL& v, const Period& p, const std::string& bizName, const std::string& address);
Report bsVerticalReport(const VerticalBS& v, const Period& p, const std::string& bizName, const std::string& address);
Report ledgerReport(const LedgerView& v, const Period& p, const LedgerOptions& o);
Report registerReport(const std::vector<RegisterRow>& rows, const Period& p, std::string_view side);
Report agingReport(const std::vector<AgingRow>& rows, const Period& p, bool debtors, const std::string& search);

}  // namespace kovira::books
