/*
 * Builds trial balances, closing stock, profit and loss and the balance sheet from a Book's
 * entries. Each statement runs aggregate once, with a pick function that places every entry in
 * selection A, B, both or neither, and sums each ledger's lines per selection. Ledgers are
 * classified through classifyRow from the first group seen anywhere in the book. accClosingStock
 * takes stock from stock ledgers in the books or, failing that, from the inventory figures; only
 * an inventory value adds derived rows. accPL reads trial balance rows, while accBS reads bsBasis:
 * balances up to the year's end plus the income-and-expense result dated before the year.
 */
#include "books/statements.hpp"
#include "books/statements_internal.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <unordered_map>

#include "common/money.hpp"
#include "common/text.hpp"

namespace kovira::books {

using namespace detail;

namespace {


// Per-ledger sums over two selections of entries (A and B) in one pass. Every line of the whole book
// records the first group seen, so each ledger is classified once, the same way in every statement.
struct LedgerAgg {
    std::string name;
    // The group of the first line that names one, across every entry whether picked or not, so a
    // ledger's classification does not depend on the period.
    std::string firstGroup;
    // Selection A sums and selection B sums; an entry picked for both adds each line to both.
    int64_t aDr = 0, aCr = 0, bDr = 0, bCr = 0;
    bool seen = false;  // has a line in A or B
};

struct Aggregate {
    std::vector<LedgerAgg> rows;
    // Ledger name to its position in rows, so rows keep first-seen order.
    std::unordered_map<std::string, size_t> index;

    // The returned reference points into rows and a later call may reallocate it, so it is held
    // only until the next call.
    LedgerAgg& at(const std::string& name) {
        auto [it, fresh] = index.try_emplace(name, rows.size());
        if (fresh) rows.push_back(LedgerAgg{name, {}, 0, 0, 0, 0, false});
        return rows[it->second];
    }
};

// pick(entry) -> bit 1: add to A, bit 2: add to B.
template <class Pick>
Aggregate aggregate(const Book& b, Pick pick) {
    Aggregate g;
    g.rows.reserve(b.mapNames.size() + 64);
    // Every mapped name is seeded first, so mapped ledgers lead the order; plainRows drops those
    // left with no amounts.
    for (const auto& n : b.mapNames) g.at(n);
    for (const JournalEntry* e : b.entries) {
        if (!e) continue;
        // The pick is called once per entry; bit 1 adds to A, bit 2 to B, 0 only records groups.
        const int m = pick(*e);
        for (const auto& l : e->lines) {
            LedgerAgg& a = g.at(l.ledger);
            if (a.firstGroup.empty() && !l.group.empty()) a.firstGroup = l.group;
            if (m & 1) {
                a.aDr += drOf(l);
                a.aCr += crOf(l);
                a.seen = true;
            }
            if (m & 2) {
                a.bDr += drOf(l);
                a.bCr += crOf(l);
                a.seen = true;
            }
        }
    }
    return g;
}

Classification classifyRow(const Book& b, const LedgerAgg& a) {
    // With no classify function a ledger is a balance-sheet row with an empty side and its first
    // group.
    Classification c = b.classify ? b.classify(a.name, a.firstGroup) : Classification{"BS", "", a.firstGroup};
    // Any type other than "PL" is treated as "BS".
    if (c.type != "PL") c.type = "BS";
    if (c.group.empty()) c.group = a.firstGroup;
    return c;
}

TbRow tbRow(const Classification& c, const std::string& name, int64_t dr, int64_t cr) {
    TbRow r;
    r.name = name;
    r.group = c.group;
    r.side = c.side;
    r.type = c.type;
    r.dr = dr;
    r.cr = cr;
    return r;
}

std::vector<TbRow> plainRows(const Book& b, const Aggregate& g) {
    std::vector<TbRow> out;
    for (const auto& a : g.rows) {
        // Only a row with no A amounts is dropped; a ledger at Dr 500 and Cr 500 stays, netting to
        // zero.
        if (a.aDr == 0 && a.aCr == 0) continue;
        out.push_back(tbRow(classifyRow(b, a), a.name, a.aDr, a.aCr));
    }
    return out;
}

// Lowercases, trims and folds each whitespace run into one space: "  Stock   In\tHand " gives
// "stock in hand". Hyphens are kept.
std::string normaliseName(std::string_view s) {
    const std::string t = toLower(trim(s));
    std::string out;
    bool space = false;
    for (char c : t) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}


}  // namespace

// ---- entries and years -------------------------------------------------------------------------------

std::vector<const JournalEntry*> entryPointers(const JournalView& view) {
    std::vector<const JournalEntry*> out;
    // A null view gives no entries; null entries inside it are skipped.
    if (!view) return out;
    out.reserve(view->entries.size());
    for (const auto& e : view->entries)
        if (e) out.push_back(e.get());
    return out;
}

// The pointers stay valid only while the vector is neither changed nor destroyed.
std::vector<const JournalEntry*> entryPointers(const std::vector<JournalEntry>& entries) {
    std::vector<const JournalEntry*> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(&e);
    return out;
}

// nullopt when financialYearRange cannot read the year.
std::optional<Period> periodOf(std::string_view fy) {
    auto r = financialYearRange(fy);
    if (!r) return std::nullopt;
    return Period{std::string(fy), isoDate(r->first), isoDate(r->second)};
}

std::string fyOf(const Date& d) { return financialYearOf(d); }

// ---- trial balances ----------------------------------------------------------------------------------

std::vector<TbRow> accTrialBalance(const Book& b, const Period& p) {
    // Only this year's entries, closing entries left out, then the inventory stock rows when there
    // are any.
    const Aggregate g = aggregate(b, [&](const JournalEntry& e) { return inYear(e, p) && !isClosing(e) ? 1 : 0; });
    std::vector<TbRow> out = plainRows(b, g);
    for (auto& r : accStockDerivedRows(accClosingStock(b, p))) out.push_back(std::move(r));
    return out;
}

std::vector<TbRow> accTrialBalanceCumulative(const Book& b, const Period& p) {
    // Everything up to the year's end, earlier years and closing entries included.
    const Aggregate g = aggregate(b, [&](const JournalEntry& e) { return upToEnd(e, p) ? 1 : 0; });
    std::vector<TbRow> out = plainRows(b, g);
    for (auto& r : accStockDerivedRows(accClosingStock(b, p))) out.push_back(std::move(r));
    return out;
}

std::vector<MoveRow> accTrialBalanceWithMovements(const Book& b, const Period& p) {
    // A is the opening position (before the year), B the year's movement; entries after the year
    // count nowhere.
    const Aggregate g = aggregate(b, [&](const JournalEntry& e) {
        if (beforeYear(e, p)) return 1;
        return inYear(e, p) ? 2 : 0;
    });
    std::vector<MoveRow> out;
    for (const auto& a : g.rows) {
        MoveRow r;
        r.openingNet = a.aDr - a.aCr;
        r.periodDr = a.bDr;
        r.periodCr = a.bCr;
        // Exact paise: only a row with nothing at all is dropped, so the totals always agree.
        if (r.openingNet == 0 && r.periodDr == 0 && r.periodCr == 0) continue;
        const Classification c = classifyRow(b, a);
        r.name = a.name;
        r.group = c.group;
        r.side = c.side;
        r.type = c.type;
        out.push_back(std::move(r));
    }
    // Derived stock rows appear as movement in the year with no opening, marked derived.
    for (const auto& d : accStockDerivedRows(accClosingStock(b, p))) {
        MoveRow r;
        r.name = d.name;
        r.group = d.group;
        r.side = d.side;
        r.type = d.type;
        r.periodDr = d.dr;
        r.periodCr = d.cr;
        r.derived = true;
        out.push_back(std::move(r));
    }
    return out;
}

// ---- closing stock -----------------------------------------------------------------------------------

namespace {

// An exact match after normalising, so "Closing Stock A" is not a stock ledger.
bool stockName(std::string_view ledger) {
    static const char* const kNames[] = {"closing stock",  "stock in hand", "stock-in-hand", "stock in trade",
                                         "inventory",      "inventories",   "stock",         "stocks"};
    const std::string n = normaliseName(ledger);
    for (const char* k : kNames)
        if (n == k) return true;
    return false;
}

bool stockGroupOk(std::string_view group) {
    if (trim(group).empty()) return true;
    // A case-insensitive search anywhere in the group: "Purchase Accounts" fails, an empty group
    // passes.
    static const std::regex kFlow("income|expense|sales|purchase|trading|revenue", std::regex::icase);
    return !std::regex_search(std::string(group), kFlow);
}

}  // namespace

bool accIsStockAssetLine(std::string_view ledger, std::string_view group) {
    return stockName(ledger) && stockGroupOk(group);
}

ClosingStock accClosingStock(const Book& b, const Period& p) {
    ClosingStock cs;
    // Integration is on for any setting other than exactly "off".
    cs.integrationOn = b.stock.integrate != "off";
    // The name test per distinct ledger, not per line (the views point into the entries, which outlive this).
    std::unordered_map<std::string_view, bool> named;
    for (const JournalEntry* e : b.entries) {
        if (!e || !upToEnd(*e, p)) continue;
        for (const auto& l : e->lines) {
            auto [it, fresh] = named.try_emplace(l.ledger, false);
            if (fresh) it->second = stockName(l.ledger);
            // A line counts as stock only with a stock name and a group that is not an income or
            // expense flow.
            if (!it->second || !stockGroupOk(l.group)) continue;
            cs.posted = true;
            // books is the net up to the year's end; opening is its part dated before the year;
            // any stock line in the year sets postedInYear.
            cs.books += drOf(l) - crOf(l);
            if (beforeYear(*e, p))
                cs.opening += drOf(l) - crOf(l);
            else
                cs.postedInYear = true;
        }
    }
    // A missing inventory figure reads as 0.
    const int64_t invClose = b.stock.invClosing.value_or(0);
    const int64_t invOpen = b.stock.invOpening.value_or(0);
    if (cs.posted) {
        cs.source = "books";
        cs.value = cs.books;
        // Books win; a conflict is kept only when inventory has a closing value more than 100
        // away: books 10000 against inventory 10150 records 10150, against 10050 nothing.
        if (cs.integrationOn && b.stock.invClosing && absv(invClose - cs.books) > 100) cs.conflictInventory = invClose;
    } else if (cs.integrationOn && absv(invClose) > 1) {
        cs.source = "inventory";
        cs.value = invClose;
        cs.opening = 0;
        if (invOpen != 0) cs.unbookedOpening = invOpen;
    } else {
        cs.source = "none";
        // Set whenever inventory holds a value, but accStockIssues reports it only when
        // integration is off.
        if (invClose != 0) cs.unbooked = invClose;
    }
    return cs;
}

std::vector<TbRow> accStockDerivedRows(const ClosingStock& cs) {
    // Books-sourced stock is already in the ledgers, so only inventory-sourced stock derives rows.
    if (cs.source != "inventory") return {};
    TbRow asset{"Closing Stock", "Current Assets", "Assets", "BS", 0, 0, true};
    TbRow trading{"Closing Stock (Trading)", "Direct Expenses", "Expense", "PL", 0, 0, true};
    // The asset and trading rows carry the same amount on opposite sides so the trial balance
    // stays even; a negative value swaps the sides.
    if (cs.value >= 0) {
        asset.dr = cs.value;
        trading.cr = cs.value;
    } else {
        asset.cr = -cs.value;
        trading.dr = -cs.value;
    }
    return {asset, trading};
}

std::vector<StockNotice> accStockIssues(const ClosingStock& cs, const Period& p) {
    std::vector<StockNotice> out;
    if (cs.conflictInventory) {
        // Hard when stock was posted in the year itself, soft when the books carry only a
        // brought-forward figure.
        if (cs.postedInYear)
            out.push_back({"hard", "Closing stock is posted in the books at ₹" + rupees(cs.books) +
                                       " and inventory values it at ₹" + rupees(*cs.conflictInventory) +
                                       ". The books are used. One of the two is wrong — correct the journal, or the "
                                       "inventory."});
        else
            out.push_back({"soft", "Closing stock for FY " + p.fy + " has not been posted yet. The ledger carries ₹" +
                                       rupees(cs.books) + " brought forward, while inventory holds ₹" +
                                       rupees(*cs.conflictInventory) +
                                       " today. That is expected until the year is closed — post the year-end "
                                       "closing-stock entry at the year end. Nothing is wrong right now."});
    }
    if (cs.unbooked != 0 && !cs.integrationOn)
        out.push_back({"soft", "Inventory holds ₹" + rupees(cs.unbooked) +
                                   " of stock that is not in the books, and accounts/inventory integration is off. "
                                   "Post the closing-stock entry, or turn integration on in Settings › Brand & "
                                   "Invoice."});
    // Only set when stock came from inventory.
    if (cs.unbookedOpening != 0)
        out.push_back({"hard", "Opening stock of ₹" + rupees(cs.unbookedOpening) +
                                   " is held in inventory but is not an opening balance in the books, so it is NOT "
                                   "charged to this year’s cost of sales. Enter it as an opening balance to state "
                                   "cost correctly."});
    return out;
}

// ---- profit and loss, balance sheet ------------------------------------------------------------------

ProfitAndLoss accPL(const std::vector<TbRow>& tb) {
    ProfitAndLoss pl;
    for (const auto& r : tb) {
        if (r.type != "PL" || r.net() == 0) continue;
        // Any side other than "Income", an empty one included, counts as expense.
        if (r.side == "Income") {
            pl.income[r.group].push_back(r);
            // Income is negated and expense added, so both totals come out positive for the usual
            // credit income and debit expense.
            pl.totalIncome -= r.net();
        } else {
            pl.expense[r.group].push_back(r);
            pl.totalExpense += r.net();
        }
    }
    pl.netProfit = pl.totalIncome - pl.totalExpense;
    return pl;
}

namespace {

// A: everything up to the year's end (closing entries included); B: what was dated before the year.
struct BsBasis {
    std::vector<TbRow> cumulative;
    int64_t broughtForward = 0;
    bool yearClosed = false;
};

BsBasis bsBasis(const Book& b, const Period& p) {
    BsBasis out;
    // A is up to the year's end, B is before the year; an entry before the year falls in both.
    const Aggregate g = aggregate(b, [&](const JournalEntry& e) {
        int m = upToEnd(e, p) ? 1 : 0;
        if (beforeYear(e, p)) m |= 2;
        return m;
    });
    for (const auto& a : g.rows) {
        if (a.aDr == 0 && a.aCr == 0 && a.bDr == 0 && a.bCr == 0) continue;
        const Classification c = classifyRow(b, a);
        // Each income or expense ledger before the year subtracts its Dr−Cr: income Cr 5000 and
        // expense Dr 3000 give 5000 − 3000 = 2000 brought forward.
        if (c.type == "PL") out.broughtForward -= a.bDr - a.bCr;
        // A ledger with only B amounts is skipped here, having already fed the brought-forward
        // figure.
        if (a.aDr != 0 || a.aCr != 0) out.cumulative.push_back(tbRow(c, a.name, a.aDr, a.aCr));
    }
    for (auto& r : accStockDerivedRows(accClosingStock(b, p))) out.cumulative.push_back(std::move(r));
    for (const JournalEntry* e : b.entries)
        if (e && isClosing(*e) && dated(*e) && e->date >= p.from && e->date <= p.to) out.yearClosed = true;
    return out;
}

}  // namespace

int64_t accBroughtForward(const Book& b, const Period& p) { return bsBasis(b, p).broughtForward; }

// Balanced when the two totals differ by less than 100.
bool BalanceSheet::balanced() const { return absv(totalAssets - totalLiab) < 100; }

std::string bsCheckText(const BalanceSheet& bs) {
    return bs.balanced() ? "✅ Balance Sheet is Balanced" : "⚠️ Balance Sheet is NOT Balanced — check entries";
}

BalanceSheet accBS(const Book& b, const Period& p) {
    const BsBasis basis = bsBasis(b, p);
    BalanceSheet bs;
    bs.yearClosed = basis.yearClosed;
    bs.broughtForward = basis.broughtForward;
    for (const auto& r : basis.cumulative) {
        // Income and expense rows feed the cumulative profit and appear on neither side.
        if (r.type == "PL") {
            bs.cumulativeProfit -= r.net();
            continue;
        }
        if (r.net() == 0) continue;
        GroupRows* side = nullptr;
        if (r.side == "Assets")
            side = &bs.assets;
        else if (r.side == "Liabilities")
            side = &bs.liabilities;
        else if (r.side == "Capital")
            side = &bs.capital;
        else  // an unknown side goes where its balance puts it, so every row counts once
            side = r.net() > 0 ? &bs.assets : &bs.liabilities;
        // Rows with no group are gathered under "Ungrouped".
        const std::string group = r.group.empty() ? "Ungrouped" : r.group;
        (*side)[group].push_back(r);
        if (side == &bs.assets)
            bs.totalAssets += r.net();
        else
            bs.totalLiab -= r.net();
    }
    // This year's profit still in the income and expense ledgers; once the year is closed it sits in the
    // reserves instead, and the earlier years' profit is brought forward.
    bs.netProfit = bs.cumulativeProfit - bs.broughtForward;
    // A brought-forward row is shown only beyond 1 either way: a credit for an earlier profit, a
    // debit for a loss.
    if (absv(bs.broughtForward) > 1) {
        TbRow row{kBroughtForwardName, "Reserves & Surplus", "Capital", "BS", 0, 0, true};
        if (bs.broughtForward >= 0)
            row.cr = bs.broughtForward;
        else
            row.dr = -bs.broughtForward;
        bs.capital["Reserves & Surplus"].push_back(row);
        bs.totalLiab += bs.broughtForward;
    }
    // The year's profit joins the liabilities total: cumulative 7000 and brought forward 2000 add
    // 2000 and then 5000, so all 7000 is counted.
    bs.totalLiab += bs.netProfit;
    return bs;
}

}  // namespace kovira::books
