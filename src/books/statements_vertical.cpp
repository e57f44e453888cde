/*
 * Sorts trial-balance and balance-sheet rows into a vertical layout backed by schedules. A fixed
 * table of case-insensitive name patterns is compiled once and maps each expense ledger to a
 * bucket. accPLVertical walks the trial balance and splits it into income, purchases, stock and
 * bucketed expenses, then builds numbered schedules and both sides of the Trading and Profit &
 * Loss accounts from them. accBSVertical groups balance-sheet rows by group and name into
 * liability and asset heads, with a schedule for each head that has rows. The first matching
 * bucket or rule wins, and schedules are numbered in the order they are made.
 */
#include "books/statements.hpp"
#include "books/statements_internal.hpp"

#include <regex>
#include <vector>

namespace kovira::books {

using namespace detail;

// ---- vertical statements -----------------------------------------------------------------------------

namespace {

// One bucket and its compiled patterns; a name belongs to the bucket if any pattern finds a match
// anywhere in it.
struct BucketDef {
    Bucket b;
    std::vector<std::regex> patterns;  // empty: matches any name
};

// Compiles the table in its listed order, which is also the match priority used by
// accExpenseBucket. "_stock" comes first so stock ledgers never land in a cost bucket, and
// fueldirect sits before repairs so "Electricity Repairs" is treated as power. "misc" has no
// patterns and comes last as the catch-all.
std::vector<BucketDef> makeBuckets() {
    struct Raw {
        Bucket b;
        std::vector<const char*> pats;
    };
    // Each entry is a bucket (key, name and a class tag such as cogs or operating) plus its
    // patterns. ECMAScript syntax allows lookahead such as transport(?!.*\binward\b), and a
    // freight or carriage inward name is already caught by sitedirect before selling is tried.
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
        // Every pattern is compiled case-insensitively, so "SALARY" and "Salary" fall in the same
        // bucket.
        for (const char* p : r.pats) d.patterns.emplace_back(p, std::regex::ECMAScript | std::regex::icase);
        out.push_back(std::move(d));
    }
    return out;
}

const std::vector<BucketDef>& buckets() {
    // The table is a function-local static, so it is compiled once on first use and shared by
    // every later call; C++ runs this initialisation only once even with concurrent callers.
    static const std::vector<BucketDef> kBuckets = makeBuckets();
    return kBuckets;
}

// These arrays set the order of the COGS and operating lines and of their schedule numbers. Each
// key must equal a key in the bucket table; otherwise bucketName shows the raw key, and since no
// row ever gets that key, the line is skipped.
const char* const kCogsOrder[] = {"subwork", "materials", "sitedirect", "fueldirect"};
const char* const kOperatingOrder[] = {"employee", "finance",  "depreciation", "rent",  "communication",
                                       "repairs",  "travel",   "office",       "insurance", "professional",
                                       "selling",  "medical",  "misc"};

}  // namespace

// Returns the first bucket, in table order, that has a pattern found anywhere in the name; any
// name that reaches the empty-pattern "misc" bucket gets it. Example: "Staff Salary" passes the
// earlier buckets and matches "salar" in employee.
const Bucket& accExpenseBucket(std::string_view ledgerName) {
    // std::regex_search needs a std::string here, hence the copy from the view.
    const std::string name(ledgerName);
    for (const auto& d : buckets()) {
        if (d.patterns.empty()) return d.b;
        for (const auto& re : d.patterns)
            if (std::regex_search(name, re)) return d.b;
    }
    return buckets().back().b;
}

bool accIsPurchaseName(std::string_view ledgerName) {
    // Matches "purchas" at the start of the name or after a space, ignoring case: "Local
    // Purchases" and "PURCHASE A/c" match, but "Repurchase" does not.
    static const std::regex kPurch("^purchas| purchas", std::regex::icase);
    return std::regex_search(std::string(ledgerName), kPurch);
}

// Builds the vertical Trading and P&L account. Only rows of type "PL" with a non-zero net are
// used, and each one goes to exactly one of sales, other income, purchases, opening stock, closing
// stock or an expense bucket.
VerticalPL accPLVertical(const std::vector<TbRow>& tb) {
    VerticalPL v;
    std::vector<std::pair<std::string, int64_t>> sales, other, purchases;
    std::map<std::string, std::vector<std::pair<std::string, int64_t>>> byBucket;
    for (const auto& r : tb) {
        if (r.type != "PL" || r.net() == 0) continue;
        // Income nets are negated, so an income row with net −5000 adds 5000 to sales or other
        // income. The group test is case-sensitive: "Direct Incomes" counts as sales, while
        // "Indirect Incomes" holds "direct" only in lowercase and goes to other income.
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
        // Purchase names are checked before the bucket table, so "Purchase of Materials" counts as
        // purchases, not materials.
        if (accIsPurchaseName(r.name)) {
            purchases.emplace_back(r.name, r.net());
            v.purchases += r.net();
            continue;
        }
        const Bucket& bk = accExpenseBucket(r.name);
        // The sign picks the stock line: a positive net adds to opening stock, and a negative one
        // is negated into closing stock, so −800 adds 800.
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

    // Schedule numbers start at 11 and rise by one for each non-empty list, in call order: Sales,
    // Purchases, the COGS buckets, the operating buckets, then Other Income. With sales and
    // purchases present and only materials among COGS, these get 11, 12 and 13.
    int next = 11;
    auto schedule = [&](const std::string& name, const std::vector<std::pair<std::string, int64_t>>& rows) {
        // An empty list makes no schedule and returns 0, which then serves as the line's "no
        // schedule" reference.
        if (rows.empty()) return 0;
        Schedule s{next++, name, rows, 0};
        for (const auto& [n, a] : rows) s.total += a;
        v.schedules.push_back(std::move(s));
        return v.schedules.back().number;
    };
    // Looks up a bucket's display name by key, falling back to the key itself.
    auto bucketName = [](const char* key) {
        for (const auto& d : buckets())
            if (std::string_view(d.b.key) == key) return std::string(d.b.name);
        return std::string(key);
    };
    // operator[] inserts an empty list for a key with no rows, so the total is then 0.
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
        // Only buckets with rows produce a line; an empty bucket is left out of both the statement
        // and its total.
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
    // Made last so that its number can be found again at the end of v.schedules below.
    schedule("Other Income", other);

    // Example: sales 1000, closing stock 200, opening stock 100, purchases 600 and COGS buckets of
    // 300 give a gross profit of 200.
    v.grossProfit = (v.sales + v.closingStock) - (v.openingStock + v.purchases + cogsTotal);
    // Opening stock and purchases lines appear even when zero; only the balancing gross profit or
    // loss line is conditional.
    v.tradingDr.push_back({"To Opening Stock", v.openingStock, 0});
    v.tradingDr.push_back({"To Purchases", v.purchases, schPurch});
    for (auto& l : cogs) v.tradingDr.push_back(l);
    if (v.grossProfit > 0) v.tradingDr.push_back({"To Gross Profit c/f", v.grossProfit, 0});
    v.tradingCr.push_back({"By Sales", v.sales, schSales});
    v.tradingCr.push_back({"By Closing Stock", v.closingStock, 0});
    if (v.grossProfit < 0) v.tradingCr.push_back({"By Gross Loss c/f", -v.grossProfit, 0});
    // The trading total is the debit side: 100 + 600 + 300 + 200 = 1200 in the example, which
    // equals sales plus closing stock. With a gross loss, the loss line on the credit side keeps
    // both sides equal to this figure.
    v.tradingTotal = v.openingStock + v.purchases + cogsTotal + std::max<int64_t>(v.grossProfit, 0);

    // At most one of gp and gl is non-zero, so the trading result reaches the P&L either as a
    // credit (profit) or as a debit (loss).
    const int64_t gp = std::max<int64_t>(v.grossProfit, 0);
    const int64_t gl = std::max<int64_t>(-v.grossProfit, 0);
    // Example: gross profit 200, other income 50 and operating costs 180 leave a net profit of 70.
    v.netProfit = gp + v.otherIncome - operatingTotal - gl;
    if (gl > 0) v.plDr.push_back({"To Gross Loss b/f", gl, 0});
    for (auto& l : operating) v.plDr.push_back(l);
    if (v.netProfit > 0) v.plDr.push_back({"To Net Profit (transferred to Capital A/c)", v.netProfit, 0});
    v.plCr.push_back({"By Gross Profit b/f", gp, 0});
    // When the Other Income schedule is made, it is the last one pushed, so the last schedule's
    // name shows whether it exists; otherwise each other-income line carries schedule 0.
    const int schOther = v.schedules.empty() || v.schedules.back().name != "Other Income" ? 0 : v.schedules.back().number;
    // Other income is itemised line by line on the credit side, with every line pointing to the
    // same schedule.
    for (const auto& [n, a] : other) v.plCr.push_back({"By " + n, a, schOther});
    if (v.netProfit < 0) v.plCr.push_back({"By Net Loss (transferred to Capital A/c)", -v.netProfit, 0});
    // The credit-side total is gp plus other income plus any net loss. This equals the debit side
    // of gross loss plus operating costs plus any net profit; in the example 200 + 50 = 250 = 180
    // + 70.
    v.plTotal = gp + v.otherIncome + std::max<int64_t>(-v.netProfit, 0);
    return v;
}

// Tallies when assets and liabilities differ by less than 100 in absolute value: a difference of
// 99 passes, but 100 does not.
bool VerticalBS::tallies() const { return absv(totalAssets - totalLiab) < 100; }

// The difference is shown as an absolute amount, so the text does not say which side is larger.
std::string VerticalBS::checkText() const {
    if (tallies()) return "✅ Balance Sheet Tallies";
    return "⚠️ Difference of ₹ " + rupees(absv(totalAssets - totalLiab)) + " — review entries";
}

// Recasts a BalanceSheet into vertical liability and asset heads with numbered schedules. Each row
// goes to the first rule that matches, so the order of the tests decides the head.
VerticalBS accBSVertical(const BalanceSheet& bs) {
    using Rows = std::vector<std::pair<std::string, int64_t>>;
    Rows capital, secured, unsecured, creditors, payables;
    Rows fixed, investments, inventories, deposits, loans, debtors, cash, bank;
    // These patterns use the default ECMAScript syntax, ignore case, and are compiled only once
    // because the variables below are static.
    const auto rx = [](const char* p) { return std::regex(p, std::regex::icase); };
    static const std::regex reCapital = rx("Capital|Reserve|Surplus|Drawing"), reUnsecured = rx("Unsecured"),
                            reSecured = rx("Secured"), reLoansAmp = rx("Loans? &"), reCreditor = rx("Sundry Creditor"),
                            rePayable = rx("Payable|Provision"), reFixed = rx("Fixed Asset"),
                            reInvest = rx("Investment"), reDeposit = rx("Deposit"), reLoanAdv = rx("Loan|Advance"),
                            reDebtor = rx("Debtor"), reCash = rx("Cash"), reBank = rx("Bank");
    const auto m = [](const std::string& s, const std::regex& re) { return std::regex_search(s, re); };

    // Capital and liability rows are negated, so a credit balance shows as a positive amount;
    // asset rows keep their sign.
    for (const auto& [group, rows] : bs.capital)
        for (const auto& r : rows) capital.emplace_back(r.name, -r.net());
    for (const auto& [group, rows] : bs.liabilities) {
        for (const auto& r : rows) {
            const std::pair<std::string, int64_t> line{r.name, -r.net()};
            // "Unsecured" and "Loans &" are tested before "Secured", because the case-insensitive
            // "Secured" would also match "Unsecured Loans". Groups that match no rule default to
            // creditors.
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
    // Schedules are numbered from 1 in call order. A non-zero fixedNumber is used as given and
    // does not advance the counter, so Fixed Assets is schedule 18 whenever it has rows.
    const auto schedule = [&](const std::string& name, const Rows& rows, int fixedNumber = 0) {
        if (rows.empty()) return 0;
        Schedule s{fixedNumber ? fixedNumber : next++, name, rows, sum(rows)};
        v.schedules.push_back(std::move(s));
        return v.schedules.back().number;
    };
    Rows capitalWithProfit = capital;
    // Net profit is added to capital as its own line, so the Capital Account total includes the
    // year's result; a net loss, being negative, lowers it.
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

    // Every head is listed even when empty, with amount 0 and schedule 0; Investments and
    // Inventories never get a schedule.
    v.liabilities = {{"Capital Account", sum(capitalWithProfit), schCap},
                     {"Secured Loans", sum(secured), schSec},
                     {"Unsecured Loans", sum(unsecured), schUnsec},
                     {"Sundry Creditors", sum(creditors), schCred},
                     {"Sundry Payables - Expenses", sum(payables), schPay}};
    v.assets = {{"Fixed Assets", sum(fixed), schFixed},       {"Investments", sum(investments), 0},
                {"Inventories", sum(inventories), 0},        {"Deposits", sum(deposits), schDep},
                {"Loans & Advances", sum(loans), schLoans},  {"Sundry Debtors", sum(debtors), schDebt},
                {"Cash in Hand", sum(cash), schCash},        {"Cash at Bank", sum(bank), schBank}};
    // The totals are summed from the head lines, so tallies compares the two sides with the net
    // profit already carried into capital.
    for (const auto& l : v.liabilities) v.totalLiab += l.amount;
    for (const auto& l : v.assets) v.totalAssets += l.amount;
    return v;
}

}  // namespace kovira::books
