#include "books/statements.hpp"

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <unordered_map>

#include "common/money.hpp"
#include "common/text.hpp"

namespace kovira::books {

namespace {

bool dated(const JournalEntry& e) { return !e.date.empty(); }
// Undated entries belong to every year.
bool inYear(const JournalEntry& e, const Period& p) { return !dated(e) || (e.date >= p.from && e.date <= p.to); }
bool upToEnd(const JournalEntry& e, const Period& p) { return !dated(e) || e.date <= p.to; }
bool beforeYear(const JournalEntry& e, const Period& p) { return dated(e) && e.date < p.from; }
bool isClosing(const JournalEntry& e) { return e.source == kClosingSource; }

int64_t absv(int64_t x) { return x < 0 ? -x : x; }

// Per-ledger sums over two selections of entries (A and B) in one pass. Every line of the whole book
// records the first group seen, so each ledger is classified once, the same way in every statement.
struct LedgerAgg {
    std::string name;
    std::string firstGroup;
    int64_t aDr = 0, aCr = 0, bDr = 0, bCr = 0;
    bool seen = false;  // has a line in A or B
};

struct Aggregate {
    std::vector<LedgerAgg> rows;
    std::unordered_map<std::string, size_t> index;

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
    for (const auto& n : b.mapNames) g.at(n);
    for (const JournalEntry* e : b.entries) {
        if (!e) continue;
        const int m = pick(*e);
        for (const auto& l : e->lines) {
            LedgerAgg& a = g.at(l.ledger);
            if (a.firstGroup.empty() && !l.group.empty()) a.firstGroup = l.group;
            if (m & 1) {
                a.aDr += l.drPaise;
                a.aCr += l.crPaise;
                a.seen = true;
            }
            if (m & 2) {
                a.bDr += l.drPaise;
                a.bCr += l.crPaise;
                a.seen = true;
            }
        }
    }
    return g;
}

Classification classifyRow(const Book& b, const LedgerAgg& a) {
    Classification c = b.classify ? b.classify(a.name, a.firstGroup) : Classification{"BS", "", a.firstGroup};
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
        if (a.aDr == 0 && a.aCr == 0) continue;
        out.push_back(tbRow(classifyRow(b, a), a.name, a.aDr, a.aCr));
    }
    return out;
}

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

std::string rupees(int64_t paise) { return formatIndian(static_cast<double>(paise) / 100.0); }

bool icontains(std::string_view hay, std::string_view needle) {
    return toLower(hay).find(toLower(needle)) != std::string::npos;
}

}  // namespace

// ---- entries and years -------------------------------------------------------------------------------

std::vector<const JournalEntry*> entryPointers(const JournalView& view) {
    std::vector<const JournalEntry*> out;
    if (!view) return out;
    out.reserve(view->entries.size());
    for (const auto& e : view->entries)
        if (e) out.push_back(e.get());
    return out;
}

std::vector<const JournalEntry*> entryPointers(const std::vector<JournalEntry>& entries) {
    std::vector<const JournalEntry*> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(&e);
    return out;
}

std::optional<Period> periodOf(std::string_view fy) {
    auto r = financialYearRange(fy);
    if (!r) return std::nullopt;
    return Period{std::string(fy), isoDate(r->first), isoDate(r->second)};
}

std::string fyOf(const Date& d) { return financialYearOf(d); }

std::vector<std::string> fyChoices(const Date& today, int back) {
    std::vector<std::string> out;
    const int start = financialYearStart(today);
    for (int y = start; y >= start - back; --y) out.push_back(financialYearOf(Date{y, 4, 1}));
    return out;
}

// ---- trial balances ----------------------------------------------------------------------------------

std::vector<TbRow> accTrialBalance(const Book& b, const Period& p) {
    const Aggregate g = aggregate(b, [&](const JournalEntry& e) { return inYear(e, p) && !isClosing(e) ? 1 : 0; });
    std::vector<TbRow> out = plainRows(b, g);
    for (auto& r : accStockDerivedRows(accClosingStock(b, p))) out.push_back(std::move(r));
    return out;
}

std::vector<TbRow> accTrialBalanceCumulative(const Book& b, const Period& p) {
    const Aggregate g = aggregate(b, [&](const JournalEntry& e) { return upToEnd(e, p) ? 1 : 0; });
    std::vector<TbRow> out = plainRows(b, g);
    for (auto& r : accStockDerivedRows(accClosingStock(b, p))) out.push_back(std::move(r));
    return out;
}

std::vector<MoveRow> accTrialBalanceWithMovements(const Book& b, const Period& p) {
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
    static const std::regex kFlow("income|expense|sales|purchase|trading|revenue", std::regex::icase);
    return !std::regex_search(std::string(group), kFlow);
}

}  // namespace

bool accIsStockAssetLine(std::string_view ledger, std::string_view group) {
    return stockName(ledger) && stockGroupOk(group);
}

ClosingStock accClosingStock(const Book& b, const Period& p) {
    ClosingStock cs;
    cs.integrationOn = b.stock.integrate != "off";
    // The name test per distinct ledger, not per line (the views point into the entries, which outlive this).
    std::unordered_map<std::string_view, bool> named;
    for (const JournalEntry* e : b.entries) {
        if (!e || !upToEnd(*e, p)) continue;
        for (const auto& l : e->lines) {
            auto [it, fresh] = named.try_emplace(l.ledger, false);
            if (fresh) it->second = stockName(l.ledger);
            if (!it->second || !stockGroupOk(l.group)) continue;
            cs.posted = true;
            cs.books += l.drPaise - l.crPaise;
            if (beforeYear(*e, p))
                cs.opening += l.drPaise - l.crPaise;
            else
                cs.postedInYear = true;
        }
    }
    const int64_t invClose = b.stock.invClosing.value_or(0);
    const int64_t invOpen = b.stock.invOpening.value_or(0);
    if (cs.posted) {
        cs.source = "books";
        cs.value = cs.books;
        if (cs.integrationOn && b.stock.invClosing && absv(invClose - cs.books) > 100) cs.conflictInventory = invClose;
    } else if (cs.integrationOn && absv(invClose) > 1) {
        cs.source = "inventory";
        cs.value = invClose;
        cs.opening = 0;
        if (invOpen != 0) cs.unbookedOpening = invOpen;
    } else {
        cs.source = "none";
        if (invClose != 0) cs.unbooked = invClose;
    }
    return cs;
}

std::vector<TbRow> accStockDerivedRows(const ClosingStock& cs) {
    if (cs.source != "inventory") return {};
    TbRow asset{"Closing Stock", "Current Assets", "Assets", "BS", 0, 0, true};
    TbRow trading{"Closing Stock (Trading)", "Direct Expenses", "Expense", "PL", 0, 0, true};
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
        if (r.side == "Income") {
            pl.income[r.group].push_back(r);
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
    const Aggregate g = aggregate(b, [&](const JournalEntry& e) {
        int m = upToEnd(e, p) ? 1 : 0;
        if (beforeYear(e, p)) m |= 2;
        return m;
    });
    for (const auto& a : g.rows) {
        if (a.aDr == 0 && a.aCr == 0 && a.bDr == 0 && a.bCr == 0) continue;
        const Classification c = classifyRow(b, a);
        if (c.type == "PL") out.broughtForward -= a.bDr - a.bCr;
        if (a.aDr != 0 || a.aCr != 0) out.cumulative.push_back(tbRow(c, a.name, a.aDr, a.aCr));
    }
    for (auto& r : accStockDerivedRows(accClosingStock(b, p))) out.cumulative.push_back(std::move(r));
    for (const JournalEntry* e : b.entries)
        if (e && isClosing(*e) && dated(*e) && e->date >= p.from && e->date <= p.to) out.yearClosed = true;
    return out;
}

}  // namespace

int64_t accBroughtForward(const Book& b, const Period& p) { return bsBasis(b, p).broughtForward; }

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
    if (absv(bs.broughtForward) > 1) {
        TbRow row{kBroughtForwardName, "Reserves & Surplus", "Capital", "BS", 0, 0, true};
        if (bs.broughtForward >= 0)
            row.cr = bs.broughtForward;
        else
            row.dr = -bs.broughtForward;
        bs.capital["Reserves & Surplus"].push_back(row);
        bs.totalLiab += bs.broughtForward;
    }
    bs.totalLiab += bs.netProfit;
    return bs;
}

// ---- vertical statements -----------------------------------------------------------------------------

namespace {

struct BucketDef {
    Bucket b;
    std::vector<std::regex> patterns;  // empty: matches any name
};

std::vector<BucketDef> makeBuckets() {
    struct Raw {
        Bucket b;
        std::vector<const char*> pats;
    };
    const std::vector<Raw> raw = {
        {{"_stock", "Stock (excluded)", "excluded"},
         {R"(^opening\s*stock)", R"(^closing\s*stock)", R"(closing\s*stock\s*\(less\))", R"(^stock-in-trade)"}},
        {{"subwork", "Sub-Contract / Work Outsourced", "cogs"},
         {R"(sub.?work)", R"(sub.?contract)", R"(outsource)", R"(job\s*work)", R"(contract\s*labour)",
          R"(\bsubconsultant)", R"(processing\s*charge)"}},
        {{"materials", "Materials & Stores Consumed", "cogs"},
         {R"(material(s)?\s*(expense|consume|purchase)?)", R"(\bsteel\b)", R"(\bcement)", R"(tmt)", R"(flooring)",
          R"(tiles?)", R"(plumbing)", R"(\bsanitary)", R"(concrete)", R"(readymix)", R"(ready\s*mix)", R"(grill)",
          R"(railing)", R"(\bdoor\b)", R"(\bfabricat)", R"(ceramic)", R"(lift\s*install)", R"(interior\s*furnish)",
          R"(paint)", R"(wood)", R"(timber)", R"(aluminium)", R"(aluminum)", R"(\bglass\b)",
          R"(electrical\s*material)", R"(hardware)", R"(fasteners?)", R"(paver)", R"(granite)", R"(marble)",
          R"(sand)", R"(\bbrick)", R"(\bbar\b)", R"(steel\s*bar)", R"(\brod\b)", R"(\bro\s*purifier)",
          R"(water\s*purifier)", R"(scaffold)", R"(centring)", R"(shutter(ing)?)", R"(\bplywood)"}},
        {{"sitedirect", "Site / Project Direct Expenses", "cogs"},
         {R"(site\s*(expense|material|labour))", R"(project\s*expense)", R"(custom\s*clearance)",
          R"(clearance\s*charge)", R"(logistics)", R"(loading\s*expense)", R"(unloading)", R"(cartage)",
          R"(handling\s*charge)", R"(weight\s*loss)", R"(direct\s*labour)", R"(direct\s*wage)", R"(freight\s*inward)",
          R"(carriage\s*inward)", R"(import\s*duty)", R"(\bcage\b)", R"(scale\s*maintenance)", R"(feed\s*expense)",
          R"(wastage)"}},
        {{"fueldirect", "Power, Fuel & Direct Utilities", "cogs"},
         {R"(electric)", R"(\beb\s*charge)", R"(\bpower\b)", R"(water\s*(charge|expense|exp))", R"(\bgas\b)",
          R"(\blpg\b)", R"(diesel)", R"(generator\s*fuel)", R"(^fuel)", R"(\sfuel\b)", R"(shop\s*generator)"}},
        {{"employee", "Employee Benefits Expense", "operating"},
         {R"(salar)", R"(wages?$)", R"(^wages)", R"(\bwages\b)", R"(bonus)", R"(\bpf\b)", R"(provident)", R"(\besi\b)",
          R"(gratuity)", R"(staff\s*welfare)", R"(staff\s*expense)", R"(staff\s*advance)", R"(employee)",
          R"(incentive)", R"(\bbata\b)", R"(tea\s*expense)", R"(mess\s*expense)", R"(food.*staff)", R"(labour\b)",
          R"(labor\b)", R"(\boverbatta\b)", R"(overtime)"}},
        {{"finance", "Finance Costs", "operating"},
         {R"(bank\s*charge)", R"(\bemi\b)", R"(interest\s*(paid|on))", R"(loan\s*processing)", R"(processing\s*fee)",
          R"(financial\s*charge)", R"(financial\s*expense)", R"(finance\s*cost)", R"(card\s*service)", R"(\bocb\b)",
          R"(od\s*charge)", R"(late\s*fee)", R"(\bg\s*pay\s*charge)"}},
        {{"depreciation", "Depreciation & Amortisation", "operating"},
         {R"(depreciation)", R"(amortisation)", R"(amortization)"}},
        {{"rent", "Rent, Rates & Taxes", "operating"},
         {R"(^rent)", R"(\srent\b)", R"(shop\s*rent)", R"(office\s*rent)", R"(godown\s*rent)", R"(property\s*tax)",
          R"(municipal\s*tax)", R"(parking\s*rent)", R"(stock\s*point\s*rent)"}},
        {{"communication", "Communication Expenses", "operating"},
         {R"(telephone)", R"(\bphone\b)", R"(\bmobile\b)", R"(internet)", R"(broadband)", R"(postage)", R"(courier)",
          R"(communication)", R"(telecom)", R"(sms\s*charge)"}},
        {{"repairs", "Repairs & Maintenance", "operating"},
         {R"(repair)", R"(maintenance)", R"(maintain)", R"(service\s*charge)", R"(\bamc\b)", R"(upkeep)",
          R"(cleaning\s*charge)", R"(software\s*renewal)", R"(software\s*subscription)", R"(annual\s*subscription)"}},
        {{"travel", "Travel & Conveyance", "operating"},
         {R"(travel)", R"(conveyance)", R"(vehicle\s*expense)", R"(vehicle\s*insurance)", R"(petrol)", R"(\btoll\b)",
          R"(\bfastag)", R"(parking\s*fee)", R"(taxi)", R"(\bcab\b)"}},
        {{"office", "Office & Administrative", "operating"},
         {R"(printing)", R"(stationer)", R"(office\s*expense)", R"(office\s*supply)", R"(office\s*equip)",
          R"(office\s*maintain)", R"(pooja)", R"(donation)", R"(charity)", R"(\bsanal\b)", R"(computer\s*accessor)",
          R"(licen[cs]e\s*renewal)", R"(licence\s*renewal)", R"(fire\s*extingui)", R"(food\s*expense)",
          R"(tea\s*coffee)", R"(pantry)", R"(housekeeping)"}},
        {{"insurance", "Insurance", "operating"}, {R"(insurance)", R"(\binsur)"}},
        {{"professional", "Legal & Professional Charges", "operating"},
         {R"(audit\s*fee)", R"(legal)", R"(professional\s*(fee|charge))", R"(consult)", R"(\bca\s*fee)",
          R"(tax\s*consultant)", R"(retainer)", R"(membership)"}},
        {{"selling", "Selling & Distribution", "operating"},
         {R"(advertis)", R"(\bad\s*expense)", R"(sales\s*promotion)", R"(promotion)", R"(commission)", R"(brokerage)",
          R"(freight\s*(out|outward)?)", R"(carriage\s*outward)", R"(transport(?!.*\binward\b))",
          R"(discount\s*on\s*sale)", R"(carry\s*bag)", R"(packing)", R"(packaging)"}},
        {{"medical", "Medical & First-Aid", "operating"},
         {R"(medic)", R"(medicine)", R"(first\s*aid)", R"(health\s*check)"}},
        {{"misc", "Miscellaneous Expenses", "operating"}, {}},
    };
    std::vector<BucketDef> out;
    for (const auto& r : raw) {
        BucketDef d{r.b, {}};
        for (const char* p : r.pats) d.patterns.emplace_back(p, std::regex::ECMAScript | std::regex::icase);
        out.push_back(std::move(d));
    }
    return out;
}

const std::vector<BucketDef>& buckets() {
    static const std::vector<BucketDef> kBuckets = makeBuckets();
    return kBuckets;
}

const char* const kCogsOrder[] = {"subwork", "materials", "sitedirect", "fueldirect"};
const char* const kOperatingOrder[] = {"employee", "finance",  "depreciation", "rent",  "communication",
                                       "repairs",  "travel",   "office",       "insurance", "professional",
                                       "selling",  "medical",  "misc"};

}  // namespace

const Bucket& accExpenseBucket(std::string_view ledgerName) {
    const std::string name(ledgerName);
    for (const auto& d : buckets()) {
        if (d.patterns.empty()) return d.b;
        for (const auto& re : d.patterns)
            if (std::regex_search(name, re)) return d.b;
    }
    return buckets().back().b;
}

bool accIsPurchaseName(std::string_view ledgerName) {
    static const std::regex kPurch("^purchas| purchas", std::regex::icase);
    return std::regex_search(std::string(ledgerName), kPurch);
}

VerticalPL accPLVertical(const std::vector<TbRow>& tb) {
    VerticalPL v;
    std::vector<std::pair<std::string, int64_t>> sales, other, purchases;
    std::map<std::string, std::vector<std::pair<std::string, int64_t>>> byBucket;
    for (const auto& r : tb) {
        if (r.type != "PL" || r.net() == 0) continue;
        if (r.side == "Income") {
            if (r.group.find("Direct") != std::string::npos) {
                sales.emplace_back(r.name, -r.net());
                v.sales -= r.net();
            } else {
                other.emplace_back(r.name, -r.net());
                v.otherIncome -= r.net();
            }
            continue;
        }
        if (accIsPurchaseName(r.name)) {
            purchases.emplace_back(r.name, r.net());
            v.purchases += r.net();
            continue;
        }
        const Bucket& bk = accExpenseBucket(r.name);
        if (std::string_view(bk.key) == "_stock") {
            // Stock flows stay out of the buckets and appear as the two stock lines, straight from the
            // trial balance, so nothing is added that the horizontal statement does not have.
            if (r.net() > 0)
                v.openingStock += r.net();
            else
                v.closingStock -= r.net();
            continue;
        }
        byBucket[bk.key].emplace_back(r.name, r.net());
    }

    int next = 11;
    auto schedule = [&](const std::string& name, const std::vector<std::pair<std::string, int64_t>>& rows) {
        if (rows.empty()) return 0;
        Schedule s{next++, name, rows, 0};
        for (const auto& [n, a] : rows) s.total += a;
        v.schedules.push_back(std::move(s));
        return v.schedules.back().number;
    };
    auto bucketName = [](const char* key) {
        for (const auto& d : buckets())
            if (std::string_view(d.b.key) == key) return std::string(d.b.name);
        return std::string(key);
    };
    auto bucketTotal = [&](const char* key) {
        int64_t t = 0;
        for (const auto& [n, a] : byBucket[key]) t += a;
        return t;
    };

    const int schSales = schedule("Sales Accounts", sales);
    const int schPurch = schedule("Purchases", purchases);
    std::vector<Line> cogs, operating;
    int64_t cogsTotal = 0, operatingTotal = 0;
    for (const char* k : kCogsOrder) {
        const int sch = schedule(bucketName(k), byBucket[k]);
        if (sch) {
            cogs.push_back({"To " + bucketName(k), bucketTotal(k), sch});
            cogsTotal += bucketTotal(k);
        }
    }
    for (const char* k : kOperatingOrder) {
        const int sch = schedule(bucketName(k), byBucket[k]);
        if (sch) {
            operating.push_back({"To " + bucketName(k), bucketTotal(k), sch});
            operatingTotal += bucketTotal(k);
        }
    }
    schedule("Other Income", other);

    v.grossProfit = (v.sales + v.closingStock) - (v.openingStock + v.purchases + cogsTotal);
    v.tradingDr.push_back({"To Opening Stock", v.openingStock, 0});
    v.tradingDr.push_back({"To Purchases", v.purchases, schPurch});
    for (auto& l : cogs) v.tradingDr.push_back(l);
    if (v.grossProfit > 0) v.tradingDr.push_back({"To Gross Profit c/f", v.grossProfit, 0});
    v.tradingCr.push_back({"By Sales", v.sales, schSales});
    v.tradingCr.push_back({"By Closing Stock", v.closingStock, 0});
    if (v.grossProfit < 0) v.tradingCr.push_back({"By Gross Loss c/f", -v.grossProfit, 0});
    v.tradingTotal = v.openingStock + v.purchases + cogsTotal + std::max<int64_t>(v.grossProfit, 0);

    const int64_t gp = std::max<int64_t>(v.grossProfit, 0);
    const int64_t gl = std::max<int64_t>(-v.grossProfit, 0);
    v.netProfit = gp + v.otherIncome - operatingTotal - gl;
    if (gl > 0) v.plDr.push_back({"To Gross Loss b/f", gl, 0});
    for (auto& l : operating) v.plDr.push_back(l);
    if (v.netProfit > 0) v.plDr.push_back({"To Net Profit (transferred to Capital A/c)", v.netProfit, 0});
    v.plCr.push_back({"By Gross Profit b/f", gp, 0});
    const int schOther = v.schedules.empty() || v.schedules.back().name != "Other Income" ? 0 : v.schedules.back().number;
    for (const auto& [n, a] : other) v.plCr.push_back({"By " + n, a, schOther});
    if (v.netProfit < 0) v.plCr.push_back({"By Net Loss (transferred to Capital A/c)", -v.netProfit, 0});
    v.plTotal = gp + v.otherIncome + std::max<int64_t>(-v.netProfit, 0);
    return v;
}

bool VerticalBS::tallies() const { return absv(totalAssets - totalLiab) < 100; }

std::string VerticalBS::checkText() const {
    if (tallies()) return "✅ Balance Sheet Tallies";
    return "⚠️ Difference of ₹ " + rupees(absv(totalAssets - totalLiab)) + " — review entries";
}

VerticalBS accBSVertical(const BalanceSheet& bs) {
    using Rows = std::vector<std::pair<std::string, int64_t>>;
    Rows capital, secured, unsecured, creditors, payables;
    Rows fixed, investments, inventories, deposits, loans, debtors, cash, bank;
    const auto rx = [](const char* p) { return std::regex(p, std::regex::icase); };
    static const std::regex reCapital = rx("Capital|Reserve|Surplus|Drawing"), reUnsecured = rx("Unsecured"),
                            reSecured = rx("Secured"), reLoansAmp = rx("Loans? &"), reCreditor = rx("Sundry Creditor"),
                            rePayable = rx("Payable|Provision"), reFixed = rx("Fixed Asset"),
                            reInvest = rx("Investment"), reDeposit = rx("Deposit"), reLoanAdv = rx("Loan|Advance"),
                            reDebtor = rx("Debtor"), reCash = rx("Cash"), reBank = rx("Bank");
    const auto m = [](const std::string& s, const std::regex& re) { return std::regex_search(s, re); };

    for (const auto& [group, rows] : bs.capital)
        for (const auto& r : rows) capital.emplace_back(r.name, -r.net());
    for (const auto& [group, rows] : bs.liabilities) {
        for (const auto& r : rows) {
            const std::pair<std::string, int64_t> line{r.name, -r.net()};
            if (m(group, reCapital))
                capital.push_back(line);
            else if (m(group, reUnsecured) || m(group, reLoansAmp))
                unsecured.push_back(line);
            else if (m(group, reSecured))
                secured.push_back(line);
            else if (m(group, reCreditor))
                creditors.push_back(line);
            else if (m(group, rePayable))
                payables.push_back(line);
            else
                creditors.push_back(line);
        }
    }
    for (const auto& [group, rows] : bs.assets) {
        for (const auto& r : rows) {
            const std::pair<std::string, int64_t> line{r.name, r.net()};
            // Stock is shown once, as Inventories, never again inside another line.
            if (r.derived || accIsStockAssetLine(r.name, r.group))
                inventories.push_back(line);
            else if (m(group, reFixed))
                fixed.push_back(line);
            else if (m(group, reInvest))
                investments.push_back(line);
            else if (m(r.name, reDeposit) || m(group, reDeposit))
                deposits.push_back(line);
            else if (m(r.name, reLoanAdv) || m(group, reLoansAmp))
                loans.push_back(line);
            else if (m(group, reDebtor) || m(r.name, reDebtor))
                debtors.push_back(line);
            else if (m(r.name, reCash))
                cash.push_back(line);
            else if (m(r.name, reBank))
                bank.push_back(line);
            else
                loans.push_back(line);
        }
    }

    VerticalBS v;
    v.netProfit = bs.netProfit;
    int next = 1;
    const auto sum = [](const Rows& rows) {
        int64_t t = 0;
        for (const auto& [n, a] : rows) t += a;
        return t;
    };
    const auto schedule = [&](const std::string& name, const Rows& rows, int fixedNumber = 0) {
        if (rows.empty()) return 0;
        Schedule s{fixedNumber ? fixedNumber : next++, name, rows, sum(rows)};
        v.schedules.push_back(std::move(s));
        return v.schedules.back().number;
    };
    Rows capitalWithProfit = capital;
    if (bs.netProfit != 0) capitalWithProfit.emplace_back("Add: Net Profit for the year", bs.netProfit);
    const int schCap = schedule("Capital Account", capitalWithProfit);
    const int schSec = schedule("Secured Loans", secured);
    const int schUnsec = schedule("Unsecured Loans", unsecured);
    const int schCred = schedule("Sundry Creditors", creditors);
    const int schPay = schedule("Sundry Payables - Expenses", payables);
    const int schDep = schedule("Deposits", deposits);
    const int schLoans = schedule("Loans & Advances", loans);
    const int schDebt = schedule("Sundry Debtors", debtors);
    const int schCash = schedule("Cash Balance", cash);
    const int schBank = schedule("Bank Balance", bank);
    const int schFixed = schedule("Fixed Assets", fixed, 18);

    v.liabilities = {{"Capital Account", sum(capitalWithProfit), schCap},
                     {"Secured Loans", sum(secured), schSec},
                     {"Unsecured Loans", sum(unsecured), schUnsec},
                     {"Sundry Creditors", sum(creditors), schCred},
                     {"Sundry Payables - Expenses", sum(payables), schPay}};
    v.assets = {{"Fixed Assets", sum(fixed), schFixed},       {"Investments", sum(investments), 0},
                {"Inventories", sum(inventories), 0},        {"Deposits", sum(deposits), schDep},
                {"Loans & Advances", sum(loans), schLoans},  {"Sundry Debtors", sum(debtors), schDebt},
                {"Cash in Hand", sum(cash), schCash},        {"Cash at Bank", sum(bank), schBank}};
    for (const auto& l : v.liabilities) v.totalLiab += l.amount;
    for (const auto& l : v.assets) v.totalAssets += l.amount;
    return v;
}

// ---- ledger view -------------------------------------------------------------------------------------

LedgerView accGetLedger(const Book& b, const std::string& name, const Period& p, const LedgerOptions& o) {
    LedgerView v;
    v.name = name;
    const bool custom = !o.dateFrom.empty() || !o.dateTo.empty();
    v.from = custom ? (o.dateFrom.empty() ? "0000-01-01" : o.dateFrom) : p.from;
    v.to = custom ? (o.dateTo.empty() ? "9999-12-31" : o.dateTo) : p.to;

    std::string firstGroup;
    struct Hit {
        const JournalEntry* e;
        const JournalLine* l;
    };
    std::vector<Hit> hits;
    int64_t before = 0;
    for (const JournalEntry* e : b.entries) {
        if (!e) continue;
        for (const auto& l : e->lines) {
            if (l.ledger != name) continue;
            if (firstGroup.empty() && !l.group.empty()) firstGroup = l.group;
            if (dated(*e) && e->date < v.from)
                before += l.drPaise - l.crPaise;
            else if (!dated(*e) || e->date <= v.to)
                hits.push_back({e, &l});
        }
    }
    const Classification c = b.classify ? b.classify(name, firstGroup) : Classification{"BS", "", firstGroup};
    v.isPL = c.type == "PL";
    v.opening = v.isPL ? 0 : before;
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.e->date < b.e->date; });
    int64_t bal = v.opening;
    for (const auto& h : hits) {
        if (!o.search.empty() && !icontains(h.e->date, o.search) && !icontains(h.e->ref, o.search) &&
            !icontains(h.e->narration, o.search))
            continue;
        bal += h.l->drPaise - h.l->crPaise;
        v.rows.push_back({h.e->date, h.e->narration, h.e->ref, h.e->id, h.l->drPaise, h.l->crPaise, bal});
    }
    return v;
}

// ---- registers and ageing ----------------------------------------------------------------------------

std::vector<RegisterRow> accRegister(const Book& b, const Period& p, std::string_view side, const RegisterOptions& o) {
    const bool sales = side == "sales";
    static const char* const kSales[] = {"sales", "credit_note", "debit_note"};
    static const char* const kPurchase[] = {"purchase", "purchase_credit_note", "purchase_debit_note"};
    const auto wanted = [&](const std::string& src) {
        for (const char* s : sales ? kSales : kPurchase)
            if (src == s) return true;
        return false;
    };
    const auto has = [](const std::string& name, std::initializer_list<const char*> words) {
        const std::string n = toLower(name);
        for (const char* w : words)
            if (n.find(w) != std::string::npos) return true;
        return false;
    };
    const auto isIncome = [](const Classification& c) {
        if (c.side == "Income") return true;
        const std::string g = toLower(trim(c.group));
        return g == "sales accounts" || g == "direct incomes" || g == "direct income" || g == "indirect incomes" ||
               g == "indirect income";
    };
    std::vector<RegisterRow> out;
    for (const JournalEntry* e : b.entries) {
        if (!e || !inYear(*e, p) || !wanted(e->source)) continue;
        if (!o.dateFrom.empty() && e->date < o.dateFrom) continue;
        if (!o.dateTo.empty() && e->date > o.dateTo) continue;
        RegisterRow r;
        r.date = e->date;
        r.ref = e->ref;
        r.source = e->source;
        r.jid = e->id;
        std::string party, fallback, debtor;
        for (const auto& l : e->lines) {
            const int64_t amount = l.drPaise + l.crPaise;
            const std::string u = toUpper(l.ledger);
            // On the sales side a line is the sale (goods, services, freight and loading recovered) by its
            // ledger's group, never by words in its name: "Anand Sales Corp" is a debtor.
            const Classification c =
                sales && b.classify ? b.classify(l.ledger, l.group) : Classification{};
            if (u.find("CGST") != std::string::npos)
                r.cgst += amount;
            else if (u.find("SGST") != std::string::npos)
                r.sgst += amount;
            else if (u.find("IGST") != std::string::npos)
                r.igst += amount;
            else if (sales && !(c.side.empty() && c.group.empty()) ? isIncome(c)
                                                                    : has(l.ledger, {"sales", "purchase", "returns", "income", "revenue"}))
                r.taxable += amount;
            const bool partySide = sales ? l.drPaise > 0 : l.crPaise > 0;
            if (!partySide) continue;
            if (fallback.empty()) fallback = l.ledger;
            if (sales && debtor.empty() && c.group == "Sundry Debtors") debtor = l.ledger;
            if (party.empty() &&
                !has(l.ledger, {"gst", "sales", "purchase", "returns", "income", "revenue", "cash", "bank"}))
                party = l.ledger;
        }
        if (!debtor.empty()) party = debtor;
        r.party = party.empty() ? fallback : party;
        r.total = r.taxable + r.cgst + r.sgst + r.igst;
        if (e->source == "sales")
            r.type = "Invoice";
        else if (e->source == "purchase")
            r.type = "Bill";
        else if (e->source.find("credit_note") != std::string::npos)
            r.type = "Credit Note";
        else
            r.type = "Debit Note";
        if (!o.search.empty() && !icontains(r.party, o.search) && !icontains(r.ref, o.search)) continue;
        out.push_back(std::move(r));
    }
    std::stable_sort(out.begin(), out.end(), [&](const RegisterRow& a, const RegisterRow& b) {
        return o.newestFirst ? a.date > b.date : a.date < b.date;
    });
    return out;
}

namespace {

std::vector<AgingRow> aging(const Book& b, const Period& p, const Date& today, bool debtors) {
    const std::string wantGroup = debtors ? "Sundry Debtors" : "Sundry Creditors";
    std::unordered_map<std::string, size_t> idx;
    std::vector<std::string> parties;
    for (const auto& n : b.mapNames) {
        if (idx.count(n)) continue;
        const Classification c = b.classify ? b.classify(n, "") : Classification{};
        if (c.group != wantGroup) continue;
        idx.emplace(n, parties.size());
        parties.push_back(n);
    }
    std::vector<int64_t> bal(parties.size(), 0);
    std::vector<std::string> last(parties.size());
    for (const JournalEntry* e : b.entries) {
        if (!e || !upToEnd(*e, p)) continue;
        for (const auto& l : e->lines) {
            auto it = idx.find(l.ledger);
            if (it == idx.end()) continue;
            bal[it->second] += l.drPaise - l.crPaise;
            const bool towards = debtors ? l.drPaise > 0 : l.crPaise > 0;
            if (towards && dated(*e) && e->date > last[it->second]) last[it->second] = e->date;
        }
    }
    std::vector<AgingRow> out;
    for (size_t i = 0; i < parties.size(); ++i) {
        const int64_t owed = debtors ? bal[i] : -bal[i];
        if (owed <= 0) continue;
        AgingRow r;
        r.name = parties[i];
        r.total = owed;
        const auto d = parseIsoDate(last[i]);
        const int age = d ? daysBetween(*d, today) : 1 << 30;
        if (age <= 30)
            r.b0_30 = owed;
        else if (age <= 60)
            r.b31_60 = owed;
        else if (age <= 90)
            r.b61_90 = owed;
        else
            r.b90 = owed;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

std::vector<AgingRow> accDebtorsAging(const Book& b, const Period& p, const Date& today) {
    return aging(b, p, today, true);
}
std::vector<AgingRow> accCreditorsAging(const Book& b, const Period& p, const Date& today) {
    return aging(b, p, today, false);
}

}  // namespace kovira::books

// ---- report models -----------------------------------------------------------------------------------

namespace kovira::books {

namespace {

Cell money(int64_t paise) {
    Cell c;
    c.paise = paise;
    c.negative = paise < 0;
    c.text = paise < 0 ? "(" + amt(-paise) + ")" : amt(paise);
    return c;
}
Cell text(std::string s) { return Cell{std::move(s), std::nullopt, false}; }
Cell dashOr(int64_t paise) { return paise == 0 ? text("—") : money(paise); }
Cell blank() { return text(""); }

ReportRow row(std::vector<Cell> cells, std::string kind = "row", std::string ledger = {}) {
    return ReportRow{std::move(kind), std::move(cells), std::move(ledger)};
}

std::string endYear(const Period& p) { return p.to.substr(0, 4); }

std::vector<std::string> entityHeading(const std::string& bizName, const std::string& address) {
    std::vector<std::string> h;
    h.push_back("M/s. " + toUpper(bizName.empty() ? std::string("My Business") : bizName));
    if (!address.empty()) h.push_back(address);
    return h;
}

std::string monthLabel(const std::string& iso) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto d = parseIsoDate(iso);
    if (!d) return "Undated";
    return std::string(kMonths[d->m - 1]) + " " + std::to_string(d->y);
}

// Two account columns side by side (debit left, credit right), padded to the longer side.
void sideBySide(ReportTable& t, const std::vector<Line>& dr, const std::vector<Line>& cr) {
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

std::string amt(int64_t paise) { return formatIndian(static_cast<double>(paise) / 100.0); }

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
        if (t.cols.empty()) continue;
        any = any || !t.rows.empty();
        h += "<table class=\"acc-table\"><thead><tr>";
        for (const auto& c : t.cols) h += "<th>" + htmlEscape(c) + "</th>";
        h += "</tr></thead><tbody>";
        for (const auto& rw : t.rows) {
            h += "<tr class=\"acc-r-" + htmlEscape(rw.kind) + "\">";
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
    std::map<std::string, std::vector<const MoveRow*>> groups;
    for (const auto& m : rows) {
        if (!search.empty() && !icontains(m.name, search) && !icontains(m.group, search)) continue;
        groups[m.group].push_back(&m);
    }
    int64_t oDr = 0, oCr = 0, pDr = 0, pCr = 0, cDr = 0, cCr = 0;
    for (const auto& [group, list] : groups) {
        t.rows.push_back(row({text(group.empty() ? "Ungrouped" : group)}, "head"));
        for (const MoveRow* m : list) {
            t.rows.push_back(row({text(m->name), text(m->group), text(drCr(m->openingNet)), dashOr(m->periodDr),
                                  dashOr(m->periodCr), text(drCr(m->closingNet()))},
                                 "row", m->derived ? std::string() : m->name));
            oDr += m->openingDr();
            oCr += m->openingCr();
            pDr += m->periodDr;
            pCr += m->periodCr;
            cDr += m->closingDr();
            cCr += m->closingCr();
        }
    }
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
    for (const auto& [group, rows] : bs.liabilities) {
        liab.rows.push_back(row({text(group)}, "head"));
        for (const auto& x : rows) liab.rows.push_back(row({text(x.name), money(-x.net())}, "row", x.name));
    }
    if (!bs.capital.empty()) liab.rows.push_back(row({text("Capital")}, "head"));
    for (const auto& [group, rows] : bs.capital)
        for (const auto& x : rows)
            liab.rows.push_back(row({text(x.name), money(-x.net())}, "row", x.derived ? "" : x.name));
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

Report plVerticalReport(const VerticalPL& v, const Period& p, const std::string& bizName, const std::string& address) {
    Report r;
    r.title = "Trading and Profit & Loss Account";
    r.heading = entityHeading(bizName, address);
    r.heading.push_back("Trading and Profit & Loss Account");
    r.heading.push_back("For the Year Ended 31st March, " + endYear(p));
    const std::vector<std::string> cols = {"Particulars", "Sch", "Amount (₹)", "Particulars", "Sch", "Amount (₹)"};
    ReportTable trading{"Trading Account", cols, {}};
    sideBySide(trading, v.tradingDr, v.tradingCr);
    const int64_t tradingCrTotal = v.sales + v.closingStock + std::max<int64_t>(-v.grossProfit, 0);
    trading.rows.push_back(row({text("Total"), blank(), money(v.tradingTotal), text("Total"), blank(), money(tradingCrTotal)}, "total"));
    ReportTable pl{"Profit & Loss Account", cols, {}};
    sideBySide(pl, v.plDr, v.plCr);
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
        if (i == 3) t.rows.push_back(row({text("Current Liabilities & Provisions")}, "sub-head"));
        line(v.liabilities[i]);
    }
    t.rows.push_back(row({text("Total"), blank(), money(v.totalLiab)}, "total"));
    t.rows.push_back(row({text("ASSETS")}, "head"));
    for (size_t i = 0; i < v.assets.size(); ++i) {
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
    if (!v.isPL && v.opening != 0)
        t.rows.push_back(row({blank(), text("Opening Balance (FY " + p.fy + ")"), blank(), blank(), blank(), text(drCr(v.opening))}, "sub"));
    int64_t dr = 0, cr = 0;
    for (const auto& x : v.rows) {
        t.rows.push_back(row({text(fmtDate(x.date)), text(x.narration), text(x.ref), dashOr(x.dr), dashOr(x.cr), text(drCr(x.balance))}));
        dr += x.dr;
        cr += x.cr;
    }
    if (!v.rows.empty()) t.rows.push_back(row({text("TOTAL"), blank(), blank(), money(dr), money(cr), blank()}, "total"));
    r.tables.push_back(std::move(t));
    if (v.rows.empty()) {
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
    const auto sumRow = [&](const std::string& label, const Sum& s, const char* kind) {
        t.rows.push_back(row({text(label), blank(), blank(), money(s.taxable), money(s.cgst), money(s.sgst),
                              money(s.igst), money(s.total), blank()},
                             kind));
    };
    Sum grand, month;
    std::string cur;
    for (const auto& x : rows) {
        const std::string m = monthLabel(x.date);
        if (m != cur) {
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
