// The Accounts page: trial balance, profit and loss, balance sheet, ledger view, registers, ageing, their
// print views and workbooks.
//
// Every action is POST /api/accounts/<action> with a JSON body. The book, the ledger map and the settings
// are those of the identity in force (from the session, never from the body). The answers carry report
// models whose amounts are already formatted; the page neither rounds nor formats an amount itself.
//
//   accounts/years     {}                              -> {choices:[fy...], current, granted}
//                      granted: the Accounting module is open to this session (every other action
//                      needs it: 403 module_not_granted)
//   accounts/trial     {fy?, search?}                  -> {fy, report}
//   accounts/pl        {fy?, format?}                  -> {fy, format, report}   format "horizontal"|"vertical",
//                                                          absent: the stored "acc_pl_fmt"
//   accounts/bs        {fy?, format?}                  -> {fy, format, report}   ("acc_bs_fmt")
//   accounts/format    {which:"pl"|"bs", format}       -> {format}   stores the choice
//   accounts/ledgers   {}                              -> {groups:[{group, ledgers:[...]}]}
//   accounts/ledger    {fy?, name, search?, dateFrom?, dateTo?} -> {fy, report, opening, isPL}
//   accounts/register  {fy?, side:"sales"|"purchase", dateFrom?, dateTo?, search?, newestFirst?} -> {fy, report}
//   accounts/aging     {fy?, side:"debtors"|"creditors", search?} -> {fy, report}
//   accounts/print     {tab, ...the tab's own fields}  -> {title, html}   (every value HTML-escaped)
//   accounts/export-all {fy?}                          -> workbook "KOVIRA_Reports_{date}.xlsx"
//   accounts/export-tab {tab, ...}                     -> workbook of the tab's report
//
// A malformed year is refused with 400 invalid_year.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "books/coa.hpp"
#include "books/fy.hpp"
#include "books/journal_engine.hpp"
#include "books/statements.hpp"
#include "books/statements_xlsx.hpp"
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "common/xlsx_file.hpp"
#include "platform/api_router.hpp"
#include "platform/modules.hpp"
#include "platform/profile.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "stock/stock_store.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::books;

// Today's local date comes from the workspace clock. It sets the default year, the ageing cut-off
// and the export file name.
Date today(const RequestContext& ctx) { return localDateFromMs(ctx.ws.clock().nowMs()); }

const char* const kNotEnabled = "📒 Accounting is not enabled for your account.";

// The statements are the Accounting module's: without it nothing of the books is shown.
void requireAccounting(RequestContext& ctx) {
    // Runs before every gated handler body. refuse answers 403 with the warning toast text.
    if (!meCanAccounting(ctx)) refuse(ctx, 403, "module_not_granted", kNotEnabled, 4000, "warn");
}

// Wraps a JSON handler so the module check happens first. gatedRaw does the same for handlers that
// return raw answers such as workbooks.
ApiHandler gated(ApiHandler h) {
    return [h = std::move(h)](RequestContext& ctx, const json& body) {
        requireAccounting(ctx);
        return h(ctx, body);
    };
}
RawHandler gatedRaw(RawHandler h) {
    return [h = std::move(h)](RequestContext& ctx, const json& body) {
        requireAccounting(ctx);
        return h(ctx, body);
    };
}

// With no fy in the body, the year containing today is used. A year periodOf cannot read is
// refused with 400 invalid_year before the period is used.
Period periodFrom(RequestContext& ctx, const json& body) {
    std::string fy = trim(strField(body, "fy"));
    if (fy.empty()) fy = fyOf(today(ctx));
    auto p = periodOf(fy);
    if (!p) refuse(ctx, 400, "invalid_year", "Unknown financial year \"" + fy + "\"", 4000, "warn");
    return *p;
}

// The book of the identity in force; the view is held so the entry pointers stay valid.
struct LoadedBook {
    JournalView view;
    // The ledger map, always a JSON object once loadBook has run. book.classify reads it through a
    // pointer to this member.
    json map;
    Book book;
};

// Pass a period to get the inventory values. Without one, as accounts/ledgers does, no stock
// valuation is computed.
LoadedBook loadBook(RequestContext& ctx, const Period* period = nullptr) {
    LoadedBook lb;
    lb.view = accJournals(ctx);
    lb.map = accGetLedgerMap(ctx);
    // A stored map that is not an object is replaced with an empty one, so the iteration and find
    // calls below work.
    if (!lb.map.is_object()) lb.map = json::object();
    lb.book.entries = entryPointers(lb.view);
    // mapNames lists every ledger in the map, including those with no journal lines yet.
    for (auto it = lb.map.begin(); it != lb.map.end(); ++it) lb.book.mapNames.push_back(it.key());
    const json* map = &lb.map;
    // Order of precedence: a map entry with a type or side wins, its type defaulting to "BS".
    // Otherwise the chart-of-accounts lookup decides. An unclassified name with no line group
    // becomes "BS" with an empty side and group. Otherwise the chart's group is used, falling back
    // to the line's group.
    lb.book.classify = [map](const std::string& name, const std::string& group) -> Classification {
        auto it = map->find(name);
        if (it != map->end() && it->is_object()) {
            const std::string type = strField(*it, "type");
            const std::string side = strField(*it, "side");
            if (!type.empty() || !side.empty()) return {type.empty() ? "BS" : type, side, strField(*it, "group")};
        }
        const CoaInfo info = accGetCOAInfo(name, group);
        if (info.unclassified && group.empty()) return {"BS", "", ""};
        return {info.type, info.side, info.group.empty() ? group : info.group};
    };
    std::string integrate = trim(ctx.getText(keys::kStkIntegrate).value_or(""));
    // Strips one pair of surrounding quotes from a value stored as JSON text. "\"abc\"" becomes
    // abc. Only the first character is checked before both ends are cut.
    if (integrate.size() >= 2 && integrate.front() == '"') integrate = integrate.substr(1, integrate.size() - 2);
    lb.book.stock.integrate = integrate;
    // The inventory's figures for the year: its value as the first day starts and as the last day ends.
    if (period) {
        // Opening is valued as the first day starts and closing as the last day ends, so movements
        // on those days fall inside the year.
        lb.book.stock.invOpening = stock::stockValuePaise(ctx, period->from, stock::AsOf::StartOfDay);
        lb.book.stock.invClosing = stock::stockValuePaise(ctx, period->to, stock::AsOf::EndOfDay);
    }
    return lb;
}

// Returns the first non-blank of name, tradeName and legalName, or "" when all three are blank.
std::string bizName(const json& prof) {
    for (const char* k : {"name", "tradeName", "legalName"}) {
        const std::string v = trim(strField(prof, k));
        if (!v.empty()) return v;
    }
    return "";
}

// Joins the non-blank parts with ", ". Addr "A" and pin "B", with city and state blank, give "A,
// B".
std::string bizAddress(const json& prof) {
    std::string out;
    for (const char* k : {"addr", "city", "state", "pin"}) {
        const std::string v = trim(strField(prof, k));
        if (v.empty()) continue;
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

// The first line is always present: the name, or a warning pointing to the settings. Address and
// GSTIN lines are added only when set.
std::vector<std::string> entityLines(const RequestContext& ctx) {
    const json prof = sales::bizGetProfile(ctx);
    std::vector<std::string> lines;
    const std::string name = bizName(prof);
    lines.push_back(name.empty() ? "⚠ Entity name not set — Settings › Brand & Invoice" : name);
    const std::string addr = bizAddress(prof);
    if (!addr.empty()) lines.push_back(addr);
    const std::string gstin = trim(strField(prof, "gstin"));
    if (!gstin.empty()) lines.push_back("GSTIN: " + gstin);
    return lines;
}

// The stored value may be a JSON string or raw text. Anything but "vertical", including nothing
// stored, gives "horizontal".
std::string storedFormat(RequestContext& ctx, std::string_view key) {
    json v = ctx.get(key, json());
    std::string s = v.is_string() ? v.get<std::string>() : trim(ctx.getText(key).value_or(""));
    return s == "vertical" ? "vertical" : "horizontal";
}

// The body's format wins only if it is one of the two valid values. Otherwise the stored choice
// applies. Nothing is stored here; only accounts/format stores.
std::string formatFrom(RequestContext& ctx, const json& body, std::string_view key) {
    const std::string f = trim(strField(body, "format"));
    if (f == "vertical" || f == "horizontal") return f;
    return storedFormat(ctx, key);
}

LedgerOptions ledgerOptions(const json& body) {
    return {trim(strField(body, "search")), trim(strField(body, "dateFrom")), trim(strField(body, "dateTo"))};
}

// An empty date means no bound and passes. A non-empty one must parse as an ISO date or is refused
// with 400.
void checkDate(RequestContext& ctx, const std::string& d) {
    if (!d.empty() && !parseIsoDate(d)) refuse(ctx, 400, "invalid_date", "Unreadable date \"" + d + "\"", 4000, "warn");
}

// The report of one tab, as the screen, the print view and "Export This Tab" show it.
Report tabReport(RequestContext& ctx, const LoadedBook& lb, const Period& p, const json& body, std::string& fmtOut) {
    const std::string tab = trim(strField(body, "tab"));
    const Book& b = lb.book;
    // The trial tab uses the movement trial balance (opening, period and closing), filtered by the
    // body's search.
    if (tab == "trial") return trialBalanceReport(accTrialBalanceWithMovements(b, p), p, trim(strField(body, "search")));
    if (tab == "pl") {
        fmtOut = formatFrom(ctx, body, keys::kAccPlFmt);
        // Both P&L layouts start from the plain trial balance. The vertical one also takes the
        // business name and address.
        const auto tb = accTrialBalance(b, p);
        Report r;
        if (fmtOut == "vertical") {
            const json prof = sales::bizGetProfile(ctx);
            r = plVerticalReport(accPLVertical(tb), p, bizName(prof), bizAddress(prof));
        } else {
            r = plReport(accPL(tb), p);
        }
        // The notices come only from the closing-stock check, whatever the report builder set.
        r.notices = accStockIssues(accClosingStock(b, p), p);
        return r;
    }
    if (tab == "bs") {
        fmtOut = formatFrom(ctx, body, keys::kAccBsFmt);
        const BalanceSheet bs = accBS(b, p);
        Report r;
        if (fmtOut == "vertical") {
            const json prof = sales::bizGetProfile(ctx);
            r = bsVerticalReport(accBSVertical(bs), p, bizName(prof), bizAddress(prof));
        } else {
            r = bsReport(bs, p);
        }
        // The Balance Sheet gets the same closing-stock notices as the P&L.
        r.notices = accStockIssues(accClosingStock(b, p), p);
        return r;
    }
    if (tab == "ledger") {
        const std::string name = trim(strField(body, "name"));
        if (name.empty()) refuse(ctx, 400, "no_ledger", "Select an account first", 4000, "warn");
        const LedgerOptions o = ledgerOptions(body);
        checkDate(ctx, o.dateFrom);
        checkDate(ctx, o.dateTo);
        return ledgerReport(accGetLedger(b, name, p, o), p, o);
    }
    if (tab == "sales" || tab == "purchase") {
        RegisterOptions o;
        o.dateFrom = trim(strField(body, "dateFrom"));
        o.dateTo = trim(strField(body, "dateTo"));
        checkDate(ctx, o.dateFrom);
        checkDate(ctx, o.dateTo);
        o.search = trim(strField(body, "search"));
        // newestFirst defaults to true. Only a JSON boolean false turns it off; a missing field or
        // the string "false" leaves it on.
        o.newestFirst = !(body.contains("newestFirst") && body["newestFirst"] == false);
        return registerReport(accRegister(b, p, tab, o), p, tab);
    }
    // Ageing is measured against today, not the end of the chosen year.
    if (tab == "debtors") return agingReport(accDebtorsAging(b, p, today(ctx)), p, true, trim(strField(body, "search")));
    if (tab == "creditors")
        return agingReport(accCreditorsAging(b, p, today(ctx)), p, false, trim(strField(body, "search")));
    refuse(ctx, 400, "unknown_tab", "This tab has nothing to show yet", 4000, "warn");
}

json answer(const Period& p, const Report& r) { return {{"fy", p.fy}, {"report", reportToJson(r)}}; }

// Copies the body, using an empty object if it is not one, and overwrites any tab it carried. The
// fixed routes therefore cannot be redirected to another tab.
json withTab(const json& body, const char* tab) {
    json b = body.is_object() ? body : json::object();
    b["tab"] = tab;
    return b;
}

// ---- workbooks ----------------------------------------------------------------------------------------

std::string yearEndedLine(const Period& p) {
    // The year shown is the first four characters of p.to, so the period's end date must be
    // ISO-formatted.
    return "For the year ended 31st March " + p.to.substr(0, 4) + "  (FY " + p.fy + ")";
}
std::string asAtLine(const Period& p) { return "As at 31st March " + p.to.substr(0, 4) + "  (FY " + p.fy + ")"; }

// An amount cell keeps its formatted text, the raw paise for the workbook, and a negative flag.
Cell num(int64_t paise) { return Cell{amt(paise), paise, paise < 0}; }
Cell txt(std::string s) { return Cell{std::move(s), std::nullopt, false}; }

// Six running sums, in column order, feed the TOTAL row, so each total column is the sum of the
// rows above it.
Report tbSheet(const std::vector<MoveRow>& rows) {
    Report r;
    r.title = "Trial Balance";
    ReportTable t{"", {"Account", "Group", "Type", "Side", "Opening Dr", "Opening Cr", "Period Dr", "Period Cr",
                       "Closing Dr", "Closing Cr"}, {}};
    int64_t s[6] = {0, 0, 0, 0, 0, 0};
    for (const auto& m : rows) {
        const int64_t v[6] = {m.openingDr(), m.openingCr(), m.periodDr, m.periodCr, m.closingDr(), m.closingCr()};
        ReportRow row{"row", {txt(m.name), txt(m.group), txt(m.type), txt(m.side)}, ""};
        for (int i = 0; i < 6; ++i) {
            row.cells.push_back(num(v[i]));
            s[i] += v[i];
        }
        t.rows.push_back(std::move(row));
    }
    ReportRow total{"total", {txt("TOTAL"), txt(""), txt(""), txt("")}, ""};
    for (int64_t x : s) total.cells.push_back(num(x));
    t.rows.push_back(std::move(total));
    r.tables.push_back(std::move(t));
    return r;
}

Report plSheet(const ProfitAndLoss& pl) {
    Report r;
    r.title = "Profit & Loss Account";
    ReportTable t{"", {"Particulars", "Amount (₹)"}, {}};
    t.rows.push_back({"head", {txt("INCOME")}, ""});
    for (const auto& [g, rows] : pl.income) {
        t.rows.push_back({"sub", {txt(g)}, ""});
        // Income nets are negated so credit balances show as positive. Expense nets are shown as
        // they are.
        for (const auto& x : rows) t.rows.push_back({"row", {txt(x.name), num(-x.net())}, ""});
    }
    t.rows.push_back({"total", {txt("Total Income"), num(pl.totalIncome)}, ""});
    t.rows.push_back({"head", {txt("EXPENSES")}, ""});
    for (const auto& [g, rows] : pl.expense) {
        t.rows.push_back({"sub", {txt(g)}, ""});
        for (const auto& x : rows) t.rows.push_back({"row", {txt(x.name), num(x.net())}, ""});
    }
    t.rows.push_back({"total", {txt("Total Expenses"), num(pl.totalExpense)}, ""});
    // A loss is shown as a positive amount under the label NET LOSS. A net of -500 prints as NET
    // LOSS 500 in amount form.
    t.rows.push_back({"total", {txt(pl.netProfit >= 0 ? "NET PROFIT" : "NET LOSS"),
                                num(pl.netProfit < 0 ? -pl.netProfit : pl.netProfit)}, ""});
    r.tables.push_back(std::move(t));
    return r;
}

Report bsSheet(const BalanceSheet& bs) {
    Report r;
    r.title = "Balance Sheet";
    ReportTable t{"", {"Side", "Group", "Account", "Amount (₹)"}, {}};
    for (const auto& [g, rows] : bs.assets)
        for (const auto& x : rows) t.rows.push_back({"row", {txt("ASSETS"), txt(g), txt(x.name), num(x.net())}, ""});
    t.rows.push_back({"total", {txt("Total Assets"), txt(""), txt(""), num(bs.totalAssets)}, ""});
    for (const auto* side : {&bs.liabilities, &bs.capital})
        for (const auto& [g, rows] : *side)
            for (const auto& x : rows)
                t.rows.push_back({"row", {txt("LIABILITIES & CAPITAL"), txt(g), txt(x.name), num(-x.net())}, ""});
    // The retained-earnings row is written only when the net profit is non-zero.
    if (bs.netProfit != 0)
        t.rows.push_back({"row", {txt("Capital"), txt("Retained Earnings"), txt("Net Profit / (Loss)"), num(bs.netProfit)}, ""});
    t.rows.push_back({"total", {txt("Total Liabilities + Capital"), txt(""), txt(""), num(bs.totalLiab)}, ""});
    r.tables.push_back(std::move(t));
    return r;
}

// Takes entries dated inside the period, plus undated ones. stable_sort orders them newest first
// and keeps the original order among entries with the same date.
Report journalSheet(const Book& b, const Period& p) {
    Report r;
    r.title = "Journal";
    ReportTable t{"", {"Date", "Narration", "Ref", "Dr Account", "Cr Account", "Dr Amount (₹)", "Cr Amount (₹)", "Source"}, {}};
    std::vector<const JournalEntry*> list;
    for (const JournalEntry* e : b.entries)
        if (e && (e->date.empty() || (e->date >= p.from && e->date <= p.to))) list.push_back(e);
    std::stable_sort(list.begin(), list.end(), [](auto* a, auto* c) { return a->date > c->date; });
    for (const JournalEntry* e : list) {
        std::vector<const JournalLine*> drs, crs;
        // A line with a positive debit goes to the Dr side. Every other line, including an
        // all-zero one, goes to the Cr side.
        for (const auto& l : e->lines) (l.dr > Paise{} ? drs : crs).push_back(&l);
        // Dr and Cr lines are paired by position. An entry with 3 debits and 1 credit gives 3
        // rows, with the Cr columns blank on rows 2 and 3. Date, narration, ref and source repeat
        // on every row.
        const size_t n = std::max(drs.size(), crs.size());
        for (size_t i = 0; i < n; ++i) {
            ReportRow row{"row", {txt(fmtDate(e->date)), txt(e->narration), txt(e->ref)}, ""};
            row.cells.push_back(txt(i < drs.size() ? drs[i]->ledger : ""));
            row.cells.push_back(txt(i < crs.size() ? crs[i]->ledger : ""));
            row.cells.push_back(i < drs.size() ? num(drs[i]->dr.v) : txt(""));
            row.cells.push_back(i < crs.size() ? num(crs[i]->cr.v) : txt(""));
            row.cells.push_back(txt(e->source));
            t.rows.push_back(std::move(row));
        }
    }
    r.tables.push_back(std::move(t));
    return r;
}

Report agingSheet(const std::vector<AgingRow>& rows, bool debtors) {
    Report r;
    r.title = debtors ? "Debtors Aging" : "Creditors Aging";
    ReportTable t{"", {debtors ? "Customer" : "Supplier", "0-30 Days", "31-60 Days", "61-90 Days", "90+ Days",
                       "Total Outstanding"}, {}};
    AgingRow s;
    for (const auto& x : rows) {
        t.rows.push_back({"row", {txt(x.name), num(x.b0_30), num(x.b31_60), num(x.b61_90), num(x.b90), num(x.total)}, ""});
        s.b0_30 += x.b0_30;
        s.b31_60 += x.b31_60;
        s.b61_90 += x.b61_90;
        s.b90 += x.b90;
        s.total += x.total;
    }
    t.rows.push_back({"total", {txt("TOTAL"), num(s.b0_30), num(s.b31_60), num(s.b61_90), num(s.b90), num(s.total)}, ""});
    r.tables.push_back(std::move(t));
    return r;
}

// Lists entries whose source starts with "tds_", dated in the period or undated. Lines whose
// ledger name contains TDS in any case add debit plus credit to the TDS amount. The first other
// ledger becomes the party.
Report tdsSheet(const Book& b, const Period& p) {
    Report r;
    r.title = "TDS Tracker";
    ReportTable t{"", {"Date", "Party", "Section", "Taxable (₹)", "TDS Amount (₹)", "Ref"}, {}};
    for (const JournalEntry* e : b.entries) {
        if (!e || !startsWith(e->source, "tds_")) continue;
        if (!e->date.empty() && (e->date < p.from || e->date > p.to)) continue;
        std::string party;
        int64_t tds = 0;
        for (const auto& l : e->lines) {
            if (toUpper(l.ledger).find("TDS") != std::string::npos)
                tds += l.dr.v + l.cr.v;
            else if (party.empty())
                party = l.ledger;
        }
        // The taxable amount and section come from the entry's extra fields, not from its lines.
        const int64_t taxable = toPaise(numField(e->extra, "taxable")).v;
        t.rows.push_back({"row", {txt(fmtDate(e->date)), txt(party), txt(strField(e->extra, "section")), num(taxable),
                                  num(tds), txt(e->ref)}, ""});
    }
    r.tables.push_back(std::move(t));
    return r;
}

RawAnswer workbookAnswer(RequestContext& ctx, const std::vector<SheetDef>& sheets, const std::string& fileName,
                         const std::string& toast) {
    RawAnswer a;
    a.contentType = kXlsxContentType;
    a.fileName = fileName;
    try {
        a.body = statementsWorkbook(sheets, entityLines(ctx));
    } catch (const WorkbookError& e) {
        // A workbook error becomes a 500 refusal. The success toast below is queued only after the
        // workbook is built.
        refuse(ctx, 500, "workbook_failed", std::string("❌ Export failed: ") + e.what(), 4000, "warn");
    }
    ctx.effects.toast(toast, 3000, "success");
    return a;
}

// Exports seven sheets for the chosen year. The balance sheet and both ageing sheets carry the
// as-at line; the rest carry the year-ended line.
RawAnswer exportAll(RequestContext& ctx, const json& body) {
    const Period p = periodFrom(ctx, body);
    const LoadedBook lb = loadBook(ctx, &p);
    const Book& b = lb.book;
    std::vector<SheetDef> sheets;
    sheets.push_back({"Trial Balance", tbSheet(accTrialBalanceWithMovements(b, p)), yearEndedLine(p)});
    sheets.push_back({"P and L", plSheet(accPL(accTrialBalance(b, p))), yearEndedLine(p)});
    sheets.push_back({"Balance Sheet", bsSheet(accBS(b, p)), asAtLine(p)});
    sheets.push_back({"Journal", journalSheet(b, p), yearEndedLine(p)});
    sheets.push_back({"Debtors Aging", agingSheet(accDebtorsAging(b, p, today(ctx)), true), asAtLine(p)});
    sheets.push_back({"Creditors Aging", agingSheet(accCreditorsAging(b, p, today(ctx)), false), asAtLine(p)});
    sheets.push_back({"TDS Tracker", tdsSheet(b, p), yearEndedLine(p)});
    return workbookAnswer(ctx, sheets, "KOVIRA_Reports_" + isoDate(today(ctx)) + ".xlsx",
                          "✅ All reports exported — " + std::to_string(sheets.size()) + " sheets");
}

RawAnswer exportTab(RequestContext& ctx, const json& body) {
    const Period p = periodFrom(ctx, body);
    const LoadedBook lb = loadBook(ctx, &p);
    std::string fmt;
    const Report r = tabReport(ctx, lb, p, body, fmt);
    const std::string tab = trim(strField(body, "tab"));
    // Point-in-time tabs (bs, debtors, creditors) get the as-at line; the others get the
    // year-ended line.
    const std::string period = tab == "bs" || tab == "debtors" || tab == "creditors" ? asAtLine(p) : yearEndedLine(p);
    std::string file = r.title;
    // Spaces, '&' and '/' in the title become underscores, so "A & B" gives the file name "A___B".
    for (char& c : file)
        if (c == ' ' || c == '&' || c == '/') c = '_';
    return workbookAnswer(ctx, {{r.title, r, period}}, file + "_" + p.fy + ".xlsx", "✅ " + r.title + " exported");
}

}  // namespace

void registerAccountsApi(ApiRouter& router) {
    // Every action needs the Accounting module.
    struct Gate {
        ApiRouter& r;
        void post(const std::string& route, Access a, ApiHandler h) { r.post(route, a, gated(std::move(h))); }
        void postRaw(const std::string& route, Access a, RawHandler h) { r.postRaw(route, a, gatedRaw(std::move(h))); }
    } r{router};

    // Open to everyone: it shows no figures, and tells the page whether the statements are open to it.
    router.post("accounts/years", Access::Read, [](RequestContext& ctx, const json&) {
        // The year choices and the current year come from accToday, not from the local today
        // helper above.
        const Date d = accToday(ctx);
        json choices = json::array();
        for (const auto& c : accFYChoices(d)) choices.push_back(c);
        return json{{"choices", choices}, {"current", accFYOf(d)}, {"granted", meCanAccounting(ctx)}};
    });

    r.post("accounts/trial", Access::Read, [](RequestContext& ctx, const json& body) {
        const Period p = periodFrom(ctx, body);
        const LoadedBook lb = loadBook(ctx, &p);
        std::string fmt;
        return answer(p, tabReport(ctx, lb, p, withTab(body, "trial"), fmt));
    });

    // tab points to a string literal, so capturing the pointer stays valid for the life of the
    // route.
    for (const char* tab : {"pl", "bs"}) {
        r.post(std::string("accounts/") + tab, Access::Read, [tab](RequestContext& ctx, const json& body) {
            const Period p = periodFrom(ctx, body);
            const LoadedBook lb = loadBook(ctx, &p);
            std::string fmt;
            json a = answer(p, tabReport(ctx, lb, p, withTab(body, tab), fmt));
            // The format is the one tabReport resolved: the body's valid choice, or the stored
            // one.
            a["format"] = fmt;
            return a;
        });
    }

    r.post("accounts/format", Access::Read, [](RequestContext& ctx, const json& body) {
        const std::string which = trim(strField(body, "which"));
        const std::string f = trim(strField(body, "format"));
        // Both fields are checked before anything is written. Any other which or format is refused
        // with 400.
        if ((which != "pl" && which != "bs") || (f != "horizontal" && f != "vertical"))
            refuse(ctx, 400, "invalid_format", "Choose horizontal or vertical", 4000, "warn");
        // The choice is stored under the P&L or BS key. A failed write answers 500.
        if (!ctx.set(which == "pl" ? keys::kAccPlFmt : keys::kAccBsFmt, f))
            throw ApiError(500, "not_saved", kNotSaved);
        return json{{"format", f}};
    });

    r.post("accounts/ledgers", Access::Read, [](RequestContext& ctx, const json&) {
        // No period is passed, so no stock valuation runs just to list names.
        const LoadedBook lb = loadBook(ctx);
        std::map<std::string, std::vector<std::string>> byGroup;
        std::set<std::string> seen;
        const auto add = [&](const std::string& n, const std::string& lineGroup) {
            // Skips empty names and duplicates, so the first place a name is seen decides its
            // group. Map names are added first, with no line group, then journal lines with
            // theirs.
            if (n.empty() || !seen.insert(n).second) return;
            std::string g = lb.book.classify(n, lineGroup).group;
            // A blank group files the name under "Ungrouped". std::map orders the groups
            // alphabetically, and the names are sorted within each group below.
            byGroup[g.empty() ? "Ungrouped" : g].push_back(n);
        };
        for (const auto& n : lb.book.mapNames) add(n, "");
        for (const JournalEntry* e : lb.book.entries)
            for (const auto& l : e->lines) add(l.ledger, l.group);
        json groups = json::array();
        for (auto& [g, names] : byGroup) {
            std::sort(names.begin(), names.end());
            groups.push_back({{"group", g}, {"ledgers", names}});
        }
        return json{{"groups", groups}};
    });

    r.post("accounts/ledger", Access::Read, [](RequestContext& ctx, const json& body) {
        const Period p = periodFrom(ctx, body);
        const LoadedBook lb = loadBook(ctx, &p);
        std::string fmt;
        const std::string name = trim(strField(body, "name"));
        if (name.empty()) refuse(ctx, 400, "no_ledger", "Select an account first", 4000, "warn");
        const LedgerOptions o = ledgerOptions(body);
        checkDate(ctx, o.dateFrom);
        checkDate(ctx, o.dateTo);
        // Same validation as the ledger tab in tabReport, but this answer also carries the opening
        // balance and isPL.
        const LedgerView v = accGetLedger(lb.book, name, p, o);
        json a = answer(p, ledgerReport(v, p, o));
        // The opening is divided by 100 into a plain number, so 12345 becomes 123.45.
        a["opening"] = static_cast<double>(v.opening) / 100.0;
        a["isPL"] = v.isPL;
        return a;
    });

    r.post("accounts/register", Access::Read, [](RequestContext& ctx, const json& body) {
        const Period p = periodFrom(ctx, body);
        const LoadedBook lb = loadBook(ctx, &p);
        // Any side other than "purchase", including a missing one, gives the sales register.
        const std::string side = trim(strField(body, "side")) == "purchase" ? "purchase" : "sales";
        std::string fmt;
        return answer(p, tabReport(ctx, lb, p, withTab(body, side.c_str()), fmt));
    });

    r.post("accounts/aging", Access::Read, [](RequestContext& ctx, const json& body) {
        const Period p = periodFrom(ctx, body);
        const LoadedBook lb = loadBook(ctx, &p);
        // Any side other than "creditors" gives debtors ageing.
        const std::string side = trim(strField(body, "side")) == "creditors" ? "creditors" : "debtors";
        std::string fmt;
        return answer(p, tabReport(ctx, lb, p, withTab(body, side.c_str()), fmt));
    });

    r.post("accounts/print", Access::Read, [](RequestContext& ctx, const json& body) {
        const Period p = periodFrom(ctx, body);
        const LoadedBook lb = loadBook(ctx, &p);
        std::string fmt;
        // The body's own tab is used as sent. An unknown tab is refused inside tabReport.
        const Report rep = tabReport(ctx, lb, p, body, fmt);
        return json{{"title", rep.title + " — FY " + p.fy}, {"html", reportHtml(rep, entityLines(ctx))}};
    });

    r.postRaw("accounts/export-all", Access::Read, exportAll);
    r.postRaw("accounts/export-tab", Access::Read, exportTab);
}

}  // namespace kovira::platform
