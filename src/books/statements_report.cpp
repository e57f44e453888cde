/*
 * Turns computed statements into the Report model that the page, the print view and the workbooks
 * share: titled tables of rows, each row carrying a kind, a list of cells and an optional ledger
 * to open. Each report function lays out figures its statement already holds, adding only column,
 * month and grand totals of its own. Money cells keep their paise and a negative flag beside the
 * display text. reportToJson hands the model over as JSON with negative cells listed by index, and
 * reportHtml renders it as one escaped printable block.
 */
#include "books/statements.hpp"
#include "books/statements_internal.hpp"

#include <algorithm>
#include <sstream>

namespace kovira::books {

using namespace detail;

// ---- report models -----------------------------------------------------------------------------------

namespace {

// A negative amount shows as the absolute amount in parentheses and is flagged, e.g. -250 paise
// becomes "(" + amt(250) + ")".
Cell money(int64_t paise) {
    Cell c;
    c.paise = paise;
    c.negative = paise < 0;
    c.text = paise < 0 ? "(" + amt(-paise) + ")" : amt(paise);
    return c;
}
Cell text(std::string s) { return Cell{std::move(s), std::nullopt, false}; }
// Zero becomes a plain text dash with no paise, so the printed page does not style it as a number.
Cell dashOr(int64_t paise) { return paise == 0 ? text("—") : money(paise); }
Cell blank() { return text(""); }

ReportRow row(std::vector<Cell> cells, std::string kind = "row", std::string ledger = {}) {
    return ReportRow{std::move(kind), std::move(cells), std::move(ledger)};
}

// The year a period ends in, read from its end date: "2026-03-31" gives "2026".
std::string endYear(const Period& p) { return p.to.substr(0, 4); }

// An empty business name prints as a fixed default; the name is upper-cased after a "M/s. "
// prefix.
std::vector<std::string> entityHeading(const std::string& bizName, const std::string& address) {
    std::vector<std::string> h;
    h.push_back("M/s. " + toUpper(bizName.empty() ? std::string("My Business") : bizName));
    if (!address.empty()) h.push_back(address);
    return h;
}

// Month headings of the register; a date that does not parse groups under "Undated".
std::string monthLabel(const std::string& iso) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto d = parseIsoDate(iso);
    if (!d) return "Undated";
    return std::string(kMonths[d->m - 1]) + " " + std::to_string(d->y);
}

// Two account columns side by side (debit left, credit right), padded to the longer side.
void sideBySide(ReportTable& t, const std::vector<Line>& dr, const std::vector<Line>& cr) {
    // Every row has six cells, three per side, with blanks where one side has run out.
    const size_t n = std::max(dr.size(), cr.size());
    const auto sch = [](int s) { return s ? "(Sch " + std::to_string(s) + ")" : std::string(); };
    for (size_t i = 0; i < n; ++i) {
        std::vector<Cell> cells;
        if (i < dr.size())
            cells = {text(dr[i].label), text(sch(dr[i].sch)), money(dr[i].amount)};
        else
            cells = {blank(), blank(), blank()};
        if (i < cr.size()) {
            cells.push_back(text(cr[i].label));
            cells.push_back(text(sch(cr[i].sch)));
            cells.push_back(money(cr[i].amount));
        } else {
            cells.push_back(blank());
            cells.push_back(blank());
            cells.push_back(blank());
        }
        t.rows.push_back(row(std::move(cells)));
    }
}

void scheduleTables(Report& r, const std::vector<Schedule>& schedules, const std::string& heading,
                    const std::string& amountCol) {
    // A heading-only table without columns goes first; reportHtml prints its title and no table
    // body. Each schedule row opens the ledger of its own name.
    if (schedules.empty()) return;
    r.tables.push_back(ReportTable{heading, {}, {}});
    for (const auto& s : schedules) {
        ReportTable t{"Schedule " + std::to_string(s.number) + ": " + s.name, {"Particulars", amountCol}, {}};
        for (const auto& [name, a] : s.rows) t.rows.push_back(row({text(name), money(a)}, "row", name));
        t.rows.push_back(row({text("Total"), money(s.total)}, "total"));
        r.tables.push_back(std::move(t));
    }
}

}  // namespace

// Paise are turned into rupees as a double before formatting.
std::string amt(int64_t paise) { return formatIndian(static_cast<double>(paise) / 100.0); }

// The sign picks the suffix: 150000 paise gives amt(150000) + " Dr", and -150000 gives the same
// figure with " Cr".
std::string drCr(int64_t net) {
    if (net == 0) return "—";
    return amt(net < 0 ? -net : net) + (net > 0 ? " Dr" : " Cr");
}

json reportToJson(const Report& r) {
    json tables = json::array();
    for (const auto& t : r.tables) {
        json rows = json::array();
        for (const auto& rw : t.rows) {
            json cells = json::array(), neg = json::array();
            // Only the cell texts travel; neg lists the indexes of negative cells, and neg and
            // ledger are written only when present.
            for (size_t i = 0; i < rw.cells.size(); ++i) {
                cells.push_back(rw.cells[i].text);
                if (rw.cells[i].negative) neg.push_back(i);
            }
            json o = {{"kind", rw.kind}, {"cells", cells}};
            if (!neg.empty()) o["neg"] = neg;
            if (!rw.ledger.empty()) o["ledger"] = rw.ledger;
            rows.push_back(std::move(o));
        }
        tables.push_back({{"title", t.title}, {"cols", t.cols}, {"rows", rows}});
    }
    json notices = json::array();
    for (const auto& n : r.notices) notices.push_back({{"severity", n.severity}, {"text", n.text}});
    return {{"title", r.title},     {"heading", r.heading}, {"notices", notices},     {"layout", r.layout},
            {"tables", tables},     {"summary", r.summary}, {"check", r.check},       {"checkOk", r.checkOk},
            {"empty", r.empty}};
}

// Entity lines come first, the first as the main heading and the rest as sub-lines, then the
// upper-cased title, the heading lines and the notices.
std::string reportHtml(const Report& r, const std::vector<std::string>& entityLines) {
    std::string h;
    h += "<div class=\"acc-print\">";
    h += "<div class=\"acc-print-bar no-print\"><button type=\"button\" id=\"acc-print-pdf\">📄 Save as PDF</button>"
         "<button type=\"button\" id=\"acc-print-close\">Close</button></div>";
    for (size_t i = 0; i < entityLines.size(); ++i)
        h += (i == 0 ? "<h1>" : "<p class=\"acc-print-sub\">") + htmlEscape(entityLines[i]) + (i == 0 ? "</h1>" : "</p>");
    h += "<h2>" + htmlEscape(toUpper(r.title)) + "</h2>";
    for (const auto& line : r.heading) h += "<p class=\"acc-print-sub\">" + htmlEscape(line) + "</p>";
    for (const auto& n : r.notices)
        h += "<p class=\"acc-notice acc-notice-" + htmlEscape(n.severity) + "\">" + htmlEscape(n.text) + "</p>";
    bool any = false;
    for (const auto& t : r.tables) {
        if (!t.title.empty()) h += "<h3>" + htmlEscape(t.title) + "</h3>";
        // A table with no columns shows only its title and does not count towards `any`, so the
        // empty text appears only when no table with columns has a row.
        if (t.cols.empty()) continue;
        any = any || !t.rows.empty();
        h += "<table class=\"acc-table\"><thead><tr>";
        for (const auto& c : t.cols) h += "<th>" + htmlEscape(c) + "</th>";
        h += "</tr></thead><tbody>";
        for (const auto& rw : t.rows) {
            h += "<tr class=\"acc-r-" + htmlEscape(rw.kind) + "\">";
            // Money cells get the num class, plus neg when negative; text cells get no class.
            for (const auto& c : rw.cells)
                h += std::string("<td") + (c.paise ? " class=\"num" : "") + (c.paise && c.negative ? " neg" : "") +
                     (c.paise ? "\"" : "") + ">" + htmlEscape(c.text) + "</td>";
            h += "</tr>";
        }
        h += "</tbody></table>";
    }
    if (!any && !r.empty.empty()) h += "<p class=\"acc-empty\">" + htmlEscape(r.empty) + "</p>";
    for (const auto& s : r.summary) h += "<p class=\"acc-summary\">" + htmlEscape(s) + "</p>";
    if (!r.check.empty()) h += "<p class=\"acc-check\">" + htmlEscape(r.check) + "</p>";
    h += "</div>";
    return h;
}

Report trialBalanceReport(const std::vector<MoveRow>& rows, const Period& p, const std::string& search) {
    Report r;
    r.title = "Trial Balance";
    r.heading = {"FY " + p.fy};
    ReportTable t{"", {"Account", "Group", "Opening", "Debit", "Credit", "Closing"}, {}};
    // Rows whose name or group matches the search are gathered under their group; groups print in
    // the map's sorted order, with an empty group headed "Ungrouped".
    std::map<std::string, std::vector<const MoveRow*>> groups;
    for (const auto& m : rows) {
        if (!search.empty() && !icontains(m.name, search) && !icontains(m.group, search)) continue;
        groups[m.group].push_back(&m);
    }
    // Six running sums: opening, period and closing, each split into debit and credit.
    int64_t oDr = 0, oCr = 0, pDr = 0, pCr = 0, cDr = 0, cCr = 0;
    for (const auto& [group, list] : groups) {
        t.rows.push_back(row({text(group.empty() ? "Ungrouped" : group)}, "head"));
        for (const MoveRow* m : list) {
            t.rows.push_back(row({text(m->name), text(m->group), text(drCr(m->openingNet)), dashOr(m->periodDr),
                                  dashOr(m->periodCr), text(drCr(m->closingNet()))},
                                 "row", m->derived ? std::string() : m->name));
            // Openings and closings add up per row on each side, so the total row can show both
            // sides rather than only a net.
            oDr += m->openingDr();
            oCr += m->openingCr();
            pDr += m->periodDr;
            pCr += m->periodCr;
            cDr += m->closingDr();
            cCr += m->closingCr();
        }
    }
    // Equal non-zero sides print both figures, e.g. 5000 and 5000 give amt(5000) + " / " +
    // amt(5000); otherwise the net difference prints as Dr or Cr, or a dash when both are zero.
    const auto pair = [](int64_t dr, int64_t cr) {
        if (dr == cr && dr != 0) return amt(dr) + " / " + amt(cr);
        return drCr(dr - cr);
    };
    if (!groups.empty())
        t.rows.push_back(row({text("TOTAL"), blank(), text(pair(oDr, oCr)), money(pDr), money(pCr), text(pair(cDr, cCr))},
                             "total"));
    r.tables.push_back(std::move(t));
    if (groups.empty())
        r.empty = search.empty() ? "No data — post some invoices first" : "No matches for \"" + search + "\"";
    // The check reads the same sums as the total row, so under a search it covers only the
    // matching rows.
    r.checkOk = pDr == pCr && oDr - oCr == 0 && cDr == cCr;
    return r;
}

Report plReport(const ProfitAndLoss& pl, const Period& p) {
    Report r;
    r.title = "Profit & Loss Account";
    r.heading = {"FY " + p.fy};
    r.layout = "pair";
    ReportTable inc{"Income", {"Particulars", "Amount (₹)"}, {}};
    for (const auto& [group, rows] : pl.income) {
        inc.rows.push_back(row({text(group)}, "head"));
        // Income ledgers carry credit balances, so the sign is turned to show income as positive.
        for (const auto& x : rows) inc.rows.push_back(row({text(x.name), money(-x.net())}, "row", x.derived ? "" : x.name));
    }
    inc.rows.push_back(row({text("Total"), money(pl.totalIncome)}, "total"));
    ReportTable exp{"Expenses", {"Particulars", "Amount (₹)"}, {}};
    for (const auto& [group, rows] : pl.expense) {
        exp.rows.push_back(row({text(group)}, "head"));
        // A credit balance (closing stock, a purchase return) shows in parentheses so the column foots.
        for (const auto& x : rows) exp.rows.push_back(row({text(x.name), money(x.net())}, "row", x.derived ? "" : x.name));
    }
    exp.rows.push_back(row({text("Total"), money(pl.totalExpense)}, "total"));
    r.tables = {std::move(inc), std::move(exp)};
    const int64_t np = pl.netProfit;
    // A loss is shown by its size under a "Net Loss" label.
    r.summary = {std::string(np >= 0 ? "Net Profit" : "Net Loss") + ": ₹" + amt(np < 0 ? -np : np),
                 "Total Income: ₹" + amt(pl.totalIncome) + " | Total Expense: ₹" + amt(pl.totalExpense)};
    if (pl.income.empty() && pl.expense.empty()) r.empty = "No income or expense in FY " + p.fy;
    return r;
}

Report bsReport(const BalanceSheet& bs, const Period& p) {
    Report r;
    r.title = "Balance Sheet";
    r.heading = {"As at " + fmtDate(p.to) + " (FY " + p.fy + ")"};
    r.layout = "pair";
    ReportTable liab{"Liabilities & Capital", {"Particulars", "Amount (₹)"}, {}};
    // Liabilities and capital are credits, shown with the sign turned; every capital group is
    // flattened under one Capital heading.
    for (const auto& [group, rows] : bs.liabilities) {
        liab.rows.push_back(row({text(group)}, "head"));
        for (const auto& x : rows) liab.rows.push_back(row({text(x.name), money(-x.net())}, "row", x.name));
    }
    if (!bs.capital.empty()) liab.rows.push_back(row({text("Capital")}, "head"));
    for (const auto& [group, rows] : bs.capital)
        for (const auto& x : rows)
            liab.rows.push_back(row({text(x.name), money(-x.net())}, "row", x.derived ? "" : x.name));
    // The year's unclosed profit is one "note" row, left out when zero; a loss shows in
    // parentheses through money().
    if (bs.netProfit != 0) liab.rows.push_back(row({text(bs.netProfit > 0 ? "Net Profit" : "Net Loss"), money(bs.netProfit)}, "note"));
    liab.rows.push_back(row({text("Total Liabilities & Capital"), money(bs.totalLiab)}, "total"));
    ReportTable as{"Assets", {"Particulars", "Amount (₹)"}, {}};
    for (const auto& [group, rows] : bs.assets) {
        as.rows.push_back(row({text(group)}, "head"));
        for (const auto& x : rows) as.rows.push_back(row({text(x.name), money(x.net())}, "row", x.derived ? "" : x.name));
    }
    as.rows.push_back(row({text("Total Assets"), money(bs.totalAssets)}, "total"));
    r.tables = {std::move(liab), std::move(as)};
    r.check = bsCheckText(bs);
    r.checkOk = bs.balanced();
    return r;
}

// The heading stacks the entity lines, the statement name and a year-end line built from the
// period's end year.
Report plVerticalReport(const VerticalPL& v, const Period& p, const std::string& bizName, const std::string& address) {
    Report r;
    r.title = "Trading and Profit & Loss Account";
    r.heading = entityHeading(bizName, address);
    r.heading.push_back("Trading and Profit & Loss Account");
    r.heading.push_back("For the Year Ended 31st March, " + endYear(p));
    const std::vector<std::string> cols = {"Particulars", "Sch", "Amount (₹)", "Particulars", "Sch", "Amount (₹)"};
    ReportTable trading{"Trading Account", cols, {}};
    sideBySide(trading, v.tradingDr, v.tradingCr);
    // The credit side's total is sales plus closing stock plus any gross loss, e.g. sales 100000,
    // closing stock 20000 and gross profit -5000 give 125000, while the debit side uses the
    // statement's own trading total.
    const int64_t tradingCrTotal = v.sales + v.closingStock + std::max<int64_t>(-v.grossProfit, 0);
    trading.rows.push_back(row({text("Total"), blank(), money(v.tradingTotal), text("Total"), blank(), money(tradingCrTotal)}, "total"));
    ReportTable pl{"Profit & Loss Account", cols, {}};
    sideBySide(pl, v.plDr, v.plCr);
    // Both sides of the Profit & Loss part print the same plTotal.
    pl.rows.push_back(row({text("Total"), blank(), money(v.plTotal), text("Total"), blank(), money(v.plTotal)}, "total"));
    r.tables = {std::move(trading), std::move(pl)};
    scheduleTables(r, v.schedules, "SCHEDULES FORMING PART OF THE PROFIT & LOSS ACCOUNT",
                   "As at 31-Mar-" + endYear(p) + " (₹)");
    const int64_t np = v.netProfit;
    r.summary = {std::string(np >= 0 ? "NET PROFIT for the year" : "NET LOSS for the year") + ": ₹" + amt(np < 0 ? -np : np)};
    return r;
}

Report bsVerticalReport(const VerticalBS& v, const Period& p, const std::string& bizName, const std::string& address) {
    Report r;
    r.title = "Balance Sheet";
    r.heading = entityHeading(bizName, address);
    r.heading.push_back("Balance Sheet");
    r.heading.push_back("As at 31st March, " + endYear(p));
    ReportTable t{"", {"Particulars", "Sch", "Amount (₹)"}, {}};
    const auto sch = [](int s) { return s ? "(Sch " + std::to_string(s) + ")" : std::string(); };
    const auto line = [&](const Line& l) { t.rows.push_back(row({text(l.label), text(sch(l.sch)), money(l.amount)})); };
    t.rows.push_back(row({text("LIABILITIES")}, "head"));
    for (size_t i = 0; i < v.liabilities.size(); ++i) {
        // A sub-heading goes before the fourth liability line, opening the current liabilities and
        // provisions.
        if (i == 3) t.rows.push_back(row({text("Current Liabilities & Provisions")}, "sub-head"));
        line(v.liabilities[i]);
    }
    t.rows.push_back(row({text("Total"), blank(), money(v.totalLiab)}, "total"));
    t.rows.push_back(row({text("ASSETS")}, "head"));
    for (size_t i = 0; i < v.assets.size(); ++i) {
        // Likewise the current assets begin at the third asset line.
        if (i == 2) t.rows.push_back(row({text("Current Assets")}, "sub-head"));
        line(v.assets[i]);
    }
    t.rows.push_back(row({text("Total"), blank(), money(v.totalAssets)}, "total"));
    r.tables.push_back(std::move(t));
    scheduleTables(r, v.schedules, "SCHEDULES FORMING PART OF THE BALANCE SHEET", "As at 31-Mar-" + endYear(p) + " (₹)");
    r.check = v.checkText();
    r.checkOk = v.tallies();
    return r;
}

Report ledgerReport(const LedgerView& v, const Period& p, const LedgerOptions& o) {
    Report r;
    r.title = "Ledger Account";
    r.heading = {v.name, "FY " + p.fy};
    ReportTable t{"", {"Date", "Particulars", "Ref", "Debit (₹)", "Credit (₹)", "Balance (₹)"}, {}};
    // Only a balance-sheet account with a non-zero opening gets an opening row; income and expense
    // accounts start at zero.
    if (!v.isPL && v.opening != 0)
        t.rows.push_back(row({blank(), text("Opening Balance (FY " + p.fy + ")"), blank(), blank(), blank(), text(drCr(v.opening))}, "sub"));
    int64_t dr = 0, cr = 0;
    for (const auto& x : v.rows) {
        t.rows.push_back(row({text(fmtDate(x.date)), text(x.narration), text(x.ref), dashOr(x.dr), dashOr(x.cr), text(drCr(x.balance))}));
        dr += x.dr;
        cr += x.cr;
    }
    // The totals add only the shown rows, not the opening.
    if (!v.rows.empty()) t.rows.push_back(row({text("TOTAL"), blank(), blank(), money(dr), money(cr), blank()}, "total"));
    r.tables.push_back(std::move(t));
    if (v.rows.empty()) {
        // An empty view's message names the search and the custom range that left it empty, e.g.
        // both give "(matching ..., between ... and ...)".
        std::vector<std::string> parts;
        if (!o.search.empty()) parts.push_back("matching \"" + o.search + "\"");
        if (!o.dateFrom.empty() || !o.dateTo.empty())
            parts.push_back("between " + (o.dateFrom.empty() ? std::string("beginning") : fmtDate(o.dateFrom)) + " and " +
                            (o.dateTo.empty() ? std::string("date") : fmtDate(o.dateTo)));
        std::string e = "No transactions for this account in FY " + p.fy;
        if (!parts.empty()) {
            e += " (";
            for (size_t i = 0; i < parts.size(); ++i) e += (i ? ", " : "") + parts[i];
            e += ")";
        }
        r.empty = e;
    }
    return r;
}

Report registerReport(const std::vector<RegisterRow>& rows, const Period& p, std::string_view side) {
    const bool sales = side == "sales";
    Report r;
    r.title = sales ? "Sales Register" : "Purchase Register";
    r.heading = {"FY " + p.fy};
    ReportTable t{"",
                  {"Date", sales ? "Inv No." : "Bill No.", sales ? "Party (Buyer)" : "Party (Supplier)", "Taxable",
                   "CGST", "SGST", "IGST", "Total", "Type"},
                  {}};
    struct Sum {
        int64_t taxable = 0, cgst = 0, sgst = 0, igst = 0, total = 0;
        void add(const RegisterRow& x) {
            taxable += x.taxable;
            cgst += x.cgst;
            sgst += x.sgst;
            igst += x.igst;
            total += x.total;
        }
    };
    // A subtotal row leaves the date, ref, party and type cells blank and carries the five summed
    // amounts.
    const auto sumRow = [&](const std::string& label, const Sum& s, const char* kind) {
        t.rows.push_back(row({text(label), blank(), blank(), money(s.taxable), money(s.cgst), money(s.sgst),
                              money(s.igst), money(s.total), blank()},
                             kind));
    };
    Sum grand, month;
    std::string cur;
    // Rows are taken in the order given; a heading and a fresh subtotal start whenever the month
    // label changes, so each month forms one block only when its rows are adjacent, as
    // accRegister's date sort leaves them.
    for (const auto& x : rows) {
        const std::string m = monthLabel(x.date);
        if (m != cur) {
            // cur is empty only before the first row, since monthLabel never returns empty text.
            if (!cur.empty()) sumRow(cur + " Total", month, "sub");
            cur = m;
            month = Sum{};
            t.rows.push_back(row({text(m)}, "head"));
        }
        t.rows.push_back(row({text(fmtDate(x.date)), text(x.ref), text(x.party), money(x.taxable), money(x.cgst),
                              money(x.sgst), money(x.igst), money(x.total), text(x.type)}));
        month.add(x);
        grand.add(x);
    }
    // The last month's subtotal and the grand total are written only when there was a row.
    if (!cur.empty()) {
        sumRow(cur + " Total", month, "sub");
        sumRow("GRAND TOTAL", grand, "total");
    }
    r.tables.push_back(std::move(t));
    if (rows.empty()) r.empty = "No entries for FY " + p.fy;
    return r;
}

Report agingReport(const std::vector<AgingRow>& rows, const Period& p, bool debtors, const std::string& search) {
    Report r;
    r.title = debtors ? "Debtors Aging" : "Creditors Aging";
    r.heading = {"FY " + p.fy};
    ReportTable t{"", {debtors ? "Customer" : "Supplier", "0-30", "31-60", "61-90", "90+", "Total"}, {}};
    AgingRow sum;
    for (const auto& x : rows) {
        // The search filters rows before summing, so the totals cover only the shown parties.
        if (!search.empty() && !icontains(x.name, search)) continue;
        t.rows.push_back(row({text(x.name), dashOr(x.b0_30), dashOr(x.b31_60), dashOr(x.b61_90), dashOr(x.b90),
                              money(x.total)},
                             "row", x.name));
        sum.b0_30 += x.b0_30;
        sum.b31_60 += x.b31_60;
        sum.b61_90 += x.b61_90;
        sum.b90 += x.b90;
        sum.total += x.total;
    }
    // Read before the total row is appended; when nothing is shown the table has no rows and the
    // empty text is set.
    const bool none = t.rows.empty();
    if (!none)
        t.rows.push_back(row({text("TOTAL"), money(sum.b0_30), money(sum.b31_60), money(sum.b61_90), money(sum.b90),
                              money(sum.total)},
                             "total"));
    r.tables.push_back(std::move(t));
    if (none) r.empty = "No outstanding balances";
    return r;
}

}  // namespace kovira::books
