#include "books/coa.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <unordered_map>

#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/text.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::books {

namespace keys = platform::keys;

// ---------------------------------------------------------------------------------------------------
// Catalogue

const std::array<CoaGroupEntry, 95> COA_GROUPS = {{
    {"Cash in Hand", "BS", "Assets", "Cash in Hand"},
    {"Bank Accounts", "BS", "Assets", "Bank Accounts"},
    {"Sundry Debtors", "BS", "Assets", "Sundry Debtors"},
    {"Sundry Debtor", "BS", "Assets", "Sundry Debtors"},
    {"Stock in Trade", "BS", "Assets", "Current Assets"},
    {"GST Input - CGST", "BS", "Assets", "Current Assets"},
    {"GST Input - SGST", "BS", "Assets", "Current Assets"},
    {"GST Input - IGST", "BS", "Assets", "Current Assets"},
    {"TDS Receivable", "BS", "Assets", "Current Assets"},
    {"Advance to Suppliers", "BS", "Assets", "Current Assets"},
    {"Prepaid Expenses", "BS", "Assets", "Current Assets"},
    {"Current Asset", "BS", "Assets", "Current Assets"},
    {"Current Assets", "BS", "Assets", "Current Assets"},
    {"Cash-in-Hand", "BS", "Assets", "Current Assets"},
    {"Stock-in-Hand", "BS", "Assets", "Current Assets"},
    {"Loans & Advances (Asset)", "BS", "Assets", "Current Assets"},
    {"Misc. Expenses (ASSET)", "BS", "Assets", "Current Assets"},
    {"Suspense A/c", "BS", "Assets", "Current Assets"},
    {"Branch / Divisions", "BS", "Assets", "Current Assets"},
    {"Fixed Assets", "BS", "Assets", "Fixed Assets"},
    {"Accumulated Depreciation", "BS", "Assets", "Fixed Assets"},
    {"Fixed Asset", "BS", "Assets", "Fixed Assets"},
    {"Investments", "BS", "Assets", "Investments"},
    {"Deposits (Asset)", "BS", "Assets", "Loans & Advances"},
    {"Loans & Advances", "BS", "Assets", "Loans & Advances"},
    {"Loanms & Advances", "BS", "Assets", "Loans & Advances"},
    {"Non Current Assets", "BS", "Assets", "Non Current Assets"},
    {"Deferred Tax Asset", "BS", "Assets", "Non Current Assets"},
    {"Sundry Creditors", "BS", "Liabilities", "Sundry Creditors"},
    {"Sundry Creditor", "BS", "Liabilities", "Sundry Creditors"},
    {"GST Output - CGST", "BS", "Liabilities", "Current Liabilities"},
    {"GST Output - SGST", "BS", "Liabilities", "Current Liabilities"},
    {"GST Output - IGST", "BS", "Liabilities", "Current Liabilities"},
    {"TDS Payable", "BS", "Liabilities", "Current Liabilities"},
    {"TCS Payable", "BS", "Liabilities", "Current Liabilities"},
    {"Advance from Customers", "BS", "Liabilities", "Current Liabilities"},
    {"Duties and Taxes", "BS", "Liabilities", "Current Liabilities"},
    {"Duties & Taxes", "BS", "Liabilities", "Current Liabilities"},
    {"Current Liabilities", "BS", "Liabilities", "Current Liabilities"},
    {"Loans & Liabilities", "BS", "Liabilities", "Loans & Liabilities"},
    {"Provisions", "BS", "Liabilities", "Provisions"},
    {"Loans (Liability)", "BS", "Liabilities", "Loans (Liability)"},
    {"Bank OD A/c", "BS", "Liabilities", "Loans (Liability)"},
    {"Bank OCC A/c", "BS", "Liabilities", "Loans (Liability)"},
    {"Secured Loans", "BS", "Liabilities", "Secured Loans"},
    {"Unsecured Loans", "BS", "Liabilities", "Unsecured Loans"},
    {"Long Term Liabilities", "BS", "Liabilities", "Long Term Liabilities"},
    {"Non Current Liabilities", "BS", "Liabilities", "Non Current Liabilities"},
    {"Deferred Tax Liability", "BS", "Liabilities", "Non Current Liabilities"},
    {"Capital Account", "BS", "Capital", "Capital"},
    {"Drawings", "BS", "Capital", "Capital"},
    {"Profit & Loss Account", "BS", "Capital", "Capital"},
    {"Profit & Loss A/c", "BS", "Capital", "Capital"},
    {"Capital", "BS", "Capital", "Capital"},
    {"Reserves & Surplus", "BS", "Capital", "Reserves & Surplus"},
    {"Reserves and Surplus", "BS", "Capital", "Reserves & Surplus"},
    {"Share Capital", "BS", "Capital", "Share Capital"},
    {"Sales - Goods", "PL", "Income", "Direct Income"},
    {"Sales - Services", "PL", "Income", "Direct Income"},
    {"Sales Returns", "PL", "Income", "Direct Income"},
    {"Direct Income", "PL", "Income", "Direct Income"},
    {"Sales Accounts", "PL", "Income", "Direct Income"},
    {"Direct Incomes", "PL", "Income", "Direct Income"},
    {"Other Income", "PL", "Income", "Indirect Income"},
    {"Interest Income", "PL", "Income", "Indirect Income"},
    {"Discount Received", "PL", "Income", "Indirect Income"},
    {"Indirect Income", "PL", "Income", "Indirect Income"},
    {"Indirect Incomes", "PL", "Income", "Indirect Income"},
    {"Deferred Tax Income", "PL", "Income", "Indirect Income"},
    {"Direct Expense", "PL", "Expense", "Direct Expenses"},
    {"Direct Expenses", "PL", "Expense", "Direct Expenses"},
    {"Purchase Accounts", "PL", "Expense", "Direct Expenses"},
    {"Purchase - Goods", "PL", "Expense", "Direct Expenses"},
    {"Purchase - Services", "PL", "Expense", "Direct Expenses"},
    {"Purchase Returns", "PL", "Expense", "Direct Expenses"},
    {"Direct Wages", "PL", "Expense", "Direct Expenses"},
    {"Freight Inward", "PL", "Expense", "Direct Expenses"},
    {"Indirect Expense", "PL", "Expense", "Indirect Expenses"},
    {"Indirect Expenses", "PL", "Expense", "Indirect Expenses"},
    {"Revenue Expense", "PL", "Expense", "Indirect Expenses"},
    {"Operating Expense", "PL", "Expense", "Indirect Expenses"},
    {"Salary & Wages", "PL", "Expense", "Indirect Expenses"},
    {"Rent Expense", "PL", "Expense", "Indirect Expenses"},
    {"Office Expenses", "PL", "Expense", "Indirect Expenses"},
    {"Travelling Expenses", "PL", "Expense", "Indirect Expenses"},
    {"Professional Fees", "PL", "Expense", "Indirect Expenses"},
    {"Depreciation", "PL", "Expense", "Indirect Expenses"},
    {"Bank Charges", "PL", "Expense", "Indirect Expenses"},
    {"Telephone Expenses", "PL", "Expense", "Indirect Expenses"},
    {"Printing & Stationery", "PL", "Expense", "Indirect Expenses"},
    {"Advertisement Expenses", "PL", "Expense", "Indirect Expenses"},
    {"Insurance Premium", "PL", "Expense", "Indirect Expenses"},
    {"Interest on Loan", "PL", "Expense", "Indirect Expenses"},
    {"Miscellaneous Expenses", "PL", "Expense", "Indirect Expenses"},
    {"Deferred Tax Expense", "PL", "Expense", "Tax Expense"},
}};

const CoaGroupEntry* coaCatalogue(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CoaGroupEntry*> m;
        for (const auto& e : COA_GROUPS) m.emplace(e.name, &e);
        return m;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

namespace {

// A group the catalogue classifies into, looked up by the group's name. Every such group is also a key
// except "Tax Expense"; without this a ledger under it would fall to the keyword rules ("Income Tax"
// under "Tax Expense" would read as income).
const CoaGroupEntry* catalogueGroup(std::string_view group) {
    if (const auto* e = coaCatalogue(group)) return e;
    for (const auto& e : COA_GROUPS)
        if (e.group == group) return &e;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Posting roles

const std::array<PostRole, 26> KOVA_POST_ROLES = {{
    {"sales_goods", "Sales — goods", "Sales - Goods", "Direct Income",
     "Credited for every taxable supply of goods."},
    {"sales_services", "Sales — services", "Sales - Services", "Direct Income",
     "Credited when the invoice is a service supply (SAC 99xx)."},
    {"freight_collected", "Freight recovered", "Freight & Transport Charges Collected", "Direct Income",
     "Freight billed to the customer. Part of transaction value u/s 15 — taxed with the goods. Map it to the "
     "sales ledger if you would rather it sit inside revenue."},
    {"loading_collected", "Loading recovered", "Loading & Unloading Charges Collected", "Direct Income",
     "Loading and unloading billed to the customer."},
    {"discount_allowed", "Discount allowed", "Discount Allowed", "Indirect Expenses",
     "Only for post-supply discounts shown separately. A discount on the face of the invoice reduces taxable "
     "value and is never posted here."},
    {"round_off", "Rounding off", "Rounding Off", "Indirect Expenses", "Invoice rounding difference."},
    {"purchase_goods", "Purchases — goods", "Purchase - Goods", "Purchase Accounts",
     "Debited for every purchase of goods."},
    {"output_cgst", "Output CGST", "GST Output - CGST", "Duties & Taxes",
     "Liability on an intra-State outward supply."},
    {"output_sgst", "Output SGST", "GST Output - SGST", "Duties & Taxes",
     "Liability on an intra-State outward supply."},
    {"output_igst", "Output IGST", "GST Output - IGST", "Duties & Taxes",
     "Liability on an inter-State outward supply."},
    {"output_cess", "Output Cess", "GST Output - Cess", "Duties & Taxes", "Compensation cess collected."},
    {"input_cgst", "Input CGST", "GST Input - CGST", "Duties & Taxes", "ITC on an intra-State inward supply."},
    {"input_sgst", "Input SGST", "GST Input - SGST", "Duties & Taxes", "ITC on an intra-State inward supply."},
    {"input_igst", "Input IGST", "GST Input - IGST", "Duties & Taxes", "ITC on an inter-State inward supply."},
    {"input_cess", "Input Cess", "GST Input - Cess", "Duties & Taxes", "Cess credit."},
    {"rcm_input_cgst", "RCM input CGST", "RCM Input - CGST", "Duties & Taxes",
     "Self-assessed tax, claimed back as ITC."},
    {"rcm_input_sgst", "RCM input SGST", "RCM Input - SGST", "Duties & Taxes",
     "Self-assessed tax, claimed back as ITC."},
    {"rcm_input_igst", "RCM input IGST", "RCM Input - IGST", "Duties & Taxes",
     "Self-assessed tax, claimed back as ITC."},
    {"rcm_output_cgst", "RCM payable CGST", "RCM Output Payable - CGST", "Duties & Taxes",
     "Reverse-charge liability. Discharged in CASH — it cannot be set off against ITC (s.49(4))."},
    {"rcm_output_sgst", "RCM payable SGST", "RCM Output Payable - SGST", "Duties & Taxes", "Discharged in cash."},
    {"rcm_output_igst", "RCM payable IGST", "RCM Output Payable - IGST", "Duties & Taxes", "Discharged in cash."},
    {"tds_payable", "TDS payable", "TDS Payable", "Duties & Taxes",
     "Tax you withhold from a payee. The section is appended — e.g. \"TDS Payable (194C)\". Base is the TAXABLE "
     "value, not the GST-inclusive total (CBDT Circular 23/2017)."},
    {"tds_receivable", "TDS receivable", "TDS Receivable", "Current Assets",
     "Tax withheld from you by a customer — an asset, recoverable against your own liability."},
    {"tcs_payable", "TCS payable", "TCS Payable", "Duties & Taxes",
     "Collected from the buyer OVER AND ABOVE the invoice (Circular 17/2020) — it raises the debtor, it never "
     "reduces it."},
    {"debtors", "Sundry Debtors (group)", "Sundry Debtors", "Sundry Debtors",
     "Customer ledgers sit under this group."},
    {"creditors", "Sundry Creditors (group)", "Sundry Creditors", "Sundry Creditors",
     "Supplier ledgers sit under this group."},
}};

const PostRole* coaPostRole(std::string_view role) {
    for (const auto& r : KOVA_POST_ROLES)
        if (r.role == role) return &r;
    return nullptr;
}

const std::vector<LedgerAliases> KOVA_LEDGER_ALIASES = {
    {"input_cgst", {"GST Input - CGST", "Input CGST", "Input CGST A/c", "CGST Input", "Input Tax Credit - CGST"}},
    {"input_sgst", {"GST Input - SGST", "Input SGST", "Input SGST A/c", "SGST Input", "Input Tax Credit - SGST"}},
    {"input_igst", {"GST Input - IGST", "Input IGST", "Input IGST A/c", "IGST Input", "Input Tax Credit - IGST"}},
    {"output_cgst", {"GST Output - CGST", "Output CGST", "Output CGST A/c", "CGST Output"}},
    {"output_sgst", {"GST Output - SGST", "Output SGST", "Output SGST A/c", "SGST Output"}},
    {"output_igst", {"GST Output - IGST", "Output IGST", "Output IGST A/c", "IGST Output"}},
    {"rcm_output_cgst", {"RCM Output Payable - CGST", "Output CGST (RCM)", "RCM Payable CGST"}},
    {"rcm_output_sgst", {"RCM Output Payable - SGST", "Output SGST (RCM)", "RCM Payable SGST"}},
    {"rcm_output_igst", {"RCM Output Payable - IGST", "Output IGST (RCM)", "RCM Payable IGST"}},
    {"rcm_input_cgst", {"RCM Input - CGST", "Input CGST (RCM)"}},
    {"rcm_input_sgst", {"RCM Input - SGST", "Input SGST (RCM)"}},
    {"rcm_input_igst", {"RCM Input - IGST", "Input IGST (RCM)"}},
};

const std::vector<PostRoleSection> KOVA_POST_ROLE_SECTIONS = {
    {"Revenue",
     {"sales_goods", "sales_services", "freight_collected", "loading_collected", "discount_allowed", "round_off"}},
    {"Purchases", {"purchase_goods"}},
    {"Output tax", {"output_cgst", "output_sgst", "output_igst", "output_cess"}},
    {"Input tax credit", {"input_cgst", "input_sgst", "input_igst", "input_cess"}},
    {"Reverse charge",
     {"rcm_input_cgst", "rcm_input_sgst", "rcm_input_igst", "rcm_output_cgst", "rcm_output_sgst", "rcm_output_igst"}},
    {"Withholding", {"tds_payable", "tds_receivable", "tcs_payable"}},
};

const std::vector<CoaGroupChoice> COA_DIALOG_GROUPS = {
    {"Assets", {"Current Assets", "Fixed Assets", "Sundry Debtors", "Loans & Advances", "Investments"}},
    {"Liabilities",
     {"Current Liabilities", "Sundry Creditors", "Loans & Liabilities", "Secured Loans", "Unsecured Loans",
      "Provisions"}},
    {"Capital", {"Capital", "Reserves & Surplus"}},
    {"Income (P&L)", {"Direct Income", "Indirect Income"}},
    {"Expenses (P&L)", {"Direct Expenses", "Indirect Expenses"}},
};

// ---------------------------------------------------------------------------------------------------
// Classifier

namespace {

bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <size_t N>
bool hasAny(std::string_view hay, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return has(hay, n); });
}

CoaInfo infoOf(const CoaGroupEntry& e) {
    return {std::string(e.type), std::string(e.side), std::string(e.group), false};
}

std::string orDefault(std::string_view g, std::string_view fallback) {
    return std::string(g.empty() ? fallback : g);
}

}  // namespace

std::string accNormaliseGroup(std::string_view group) {
    static const std::array<std::pair<std::string_view, std::string_view>, 6> table = {{
        {"Direct Expense", "Direct Expenses"},
        {"Indirect Expense", "Indirect Expenses"},
        {"Fixed Asset", "Fixed Assets"},
        {"Current Asset", "Current Assets"},
        {"Sundry Creditor", "Sundry Creditors"},
        {"Sundry Debtor", "Sundry Debtors"},
    }};
    for (const auto& [from, to] : table)
        if (group == from) return std::string(to);
    return std::string(group);
}

std::optional<std::string> accGuessGroup(std::string_view name) {
    const std::string n = toLower(name);
    using A2 = std::array<std::string_view, 2>;
    if (hasAny(n, std::array<std::string_view, 6>{"bank", "hdfc", "sbi", "icici", "axis", "kotak"}))
        return "Bank Accounts";
    if (has(n, "cash")) return "Cash in Hand";
    if (hasAny(n, A2{"gst input", "input cgst"})) return "GST Input - CGST";
    if (hasAny(n, A2{"gst output", "output cgst"})) return "GST Output - CGST";
    if (hasAny(n, A2{"tds receivable", "tds deducted"})) return "TDS Receivable";
    if (has(n, "tds payable")) return "TDS Payable";
    if (has(n, "sales") && !has(n, "return")) return "Sales - Goods";
    if (has(n, "purchase") && !has(n, "return")) return "Purchase - Goods";
    if (hasAny(n, A2{"salary", "wages"})) return "Salary & Wages";
    if (has(n, "rent")) return "Rent Expense";
    if (hasAny(n, A2{"freight", "transport"})) return "Freight Inward";
    if (hasAny(n, A2{"professional", "consulting"})) return "Professional Fees";
    if (has(n, "interest") && has(n, "income")) return "Interest Income";
    if (has(n, "interest")) return "Interest on Loan";
    if (has(n, "capital")) return "Capital Account";
    if (has(n, "drawing")) return "Drawings";
    return std::nullopt;
}

CoaInfo accGetCOAInfo(std::string_view ledgerName, std::string_view defaultGroup) {
    if (const auto* e = coaCatalogue(ledgerName)) return infoOf(*e);
    if (const auto* e = catalogueGroup(defaultGroup)) return infoOf(*e);
    if (const auto guess = accGuessGroup(ledgerName))
        if (const auto* e = coaCatalogue(*guess)) return infoOf(*e);

    std::string text = toLower(defaultGroup);
    text += ' ';
    text += toLower(ledgerName);
    if (hasAny(text, std::array<std::string_view, 6>{"loan", "liabilit", "payable", "provision", "creditor", "borrow"}))
        return {"BS", "Liabilities", orDefault(defaultGroup, "Current Liabilities"), false};
    if (hasAny(text, std::array<std::string_view, 4>{"capital", "reserve", "surplus", "equity"}))
        return {"BS", "Capital", orDefault(defaultGroup, "Capital"), false};
    if (hasAny(text, std::array<std::string_view, 3>{"income", "revenue", "sales"}))
        return {"PL", "Income", orDefault(defaultGroup, "Indirect Income"), false};
    if (has(text, "expense")) return {"PL", "Expense", orDefault(defaultGroup, "Indirect Expenses"), false};
    return {"BS", "Assets", orDefault(defaultGroup, "Current Assets"), true};
}

bool accIsPartyGroup(std::string_view group) {
    const std::string g = toLower(trimView(group));
    return g == "sundry debtors" || g == "sundry creditors";
}

// ---------------------------------------------------------------------------------------------------
// Ledger map

namespace {

std::string entryGroup(const json& entry) { return entry.is_object() ? strField(entry, "group") : std::string(); }

bool entryUnclassified(const json& entry) { return trueField(entry, "unclassified"); }

json objectOr(const json& v) { return v.is_object() ? v : json::object(); }

}  // namespace

json accGetLedgerMap(const RequestContext& ctx) { return objectOr(ctx.get(keys::kAccLedgerMap, json::object())); }

bool accSaveLedgerMap(RequestContext& ctx, const json& map) {
    return ctx.set(keys::kAccLedgerMap, objectOr(map));
}

json accEnsureLedgerIn(json& map, std::string_view name, std::string_view group, bool authoritative,
                       bool& changed) {
    changed = false;
    if (!map.is_object()) map = json::object();
    const std::string key(name);
    const std::string g = accNormaliseGroup(group);

    auto it = map.find(key);
    if (it == map.end() || !it->is_object()) {
        const CoaInfo c = accGetCOAInfo(name, g);
        map[key] = json{{"group", g.empty() ? c.group : g},
                        {"type", c.type},
                        {"side", c.side},
                        {"unclassified", c.unclassified}};
        changed = true;
        return map[key];
    }
    json& entry = *it;
    const std::string stored = entryGroup(entry);
    if (!g.empty() && g != stored && (authoritative || entryUnclassified(entry) || stored.empty())) {
        const CoaInfo c = accGetCOAInfo(name, g);
        entry["group"] = g;
        entry["type"] = c.type;
        entry["side"] = c.side;
        entry["unclassified"] = c.unclassified;
        changed = true;
    }
    return entry;
}

json accEnsureLedger(RequestContext& ctx, std::string_view name, std::string_view group, bool authoritative) {
    // A line without a ledger name is the caller's fault; it must not leave a nameless ledger behind.
    if (trimView(name).empty()) return json::object();
    json map = accGetLedgerMap(ctx);
    bool changed = false;
    json entry = accEnsureLedgerIn(map, name, group, authoritative, changed);
    if (changed) accSaveLedgerMap(ctx, map);  // a failed write is logged by the store accessor
    return entry;
}

// ---------------------------------------------------------------------------------------------------
// Ledger list

namespace {

// Class of a byte for ordering: white space, then punctuation and symbols, then digits, then letters,
// then everything beyond ASCII.
int charClass(unsigned char c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return 0;
    if (c >= '0' && c <= '9') return 2;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 3;
    if (c >= 0x80) return 4;
    return 1;
}

}  // namespace

int coaCollate(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        const int ka = charClass(ca), kb = charClass(cb);
        if (ka != kb) return ka < kb ? -1 : 1;
        const int la = std::tolower(ca), lb = std::tolower(cb);
        if (la != lb) return la < lb ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Same letters: lower case first, as the locale orders them.
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        return std::islower(static_cast<unsigned char>(a[i])) ? -1 : 1;
    }
    return 0;
}

std::vector<CoaLedger> coaGetAllLedgersIn(const json& ledgerMap) {
    std::vector<CoaLedger> out;
    out.reserve(COA_GROUPS.size() + (ledgerMap.is_object() ? ledgerMap.size() : 0));
    for (const auto& e : COA_GROUPS)
        out.push_back({std::string(e.name), std::string(e.group), std::string(e.type), std::string(e.side),
                       "standard", false});
    if (ledgerMap.is_object()) {
        for (auto it = ledgerMap.begin(); it != ledgerMap.end(); ++it) {
            if (coaCatalogue(it.key())) continue;
            const json& v = it.value();
            std::string type = strField(v, "type");
            std::string side = strField(v, "side");
            out.push_back({it.key(), entryGroup(v), type.empty() ? "BS" : type, side.empty() ? "Assets" : side,
                           "user", entryUnclassified(v)});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const CoaLedger& x, const CoaLedger& y) {
        if (int c = coaCollate(x.side, y.side)) return c < 0;
        if (int c = coaCollate(x.group, y.group)) return c < 0;
        return coaCollate(x.name, y.name) < 0;
    });
    return out;
}

std::vector<CoaLedger> coaGetAllLedgers(const RequestContext& ctx) { return coaGetAllLedgersIn(accGetLedgerMap(ctx)); }

// ---------------------------------------------------------------------------------------------------
// Repairs

int accRepairLedgerMapIn(json& map) {
    if (!map.is_object()) return 0;
    int fixed = 0;
    for (auto it = map.begin(); it != map.end(); ++it) {
        json& entry = it.value();
        if (!entry.is_object()) continue;
        const std::string stored = entryGroup(entry);
        const CoaInfo c = accGetCOAInfo(it.key(), stored);
        if (c.side != strField(entry, "side") || c.type != strField(entry, "type") ||
            accNormaliseGroup(stored) != c.group) {
            entry["group"] = c.group;
            entry["type"] = c.type;
            entry["side"] = c.side;
            ++fixed;
        }
    }
    return fixed;
}

int accAutoRepairSilent(RequestContext& ctx) {
    if (ctx.ws.auditMode()) return 0;
    json map = accGetLedgerMap(ctx);
    const int fixed = accRepairLedgerMapIn(map);
    if (fixed > 0 && !accSaveLedgerMap(ctx, map)) return 0;
    return fixed;
}

int accRepairLedgerGroups(RequestContext& ctx) {
    json map = accGetLedgerMap(ctx);
    const int fixed = accRepairLedgerMapIn(map);
    if (fixed > 0) {
        if (!accSaveLedgerMap(ctx, map)) {
            ctx.effects.toast("❌ The ledger groups could not be saved. Nothing was changed.", 5000, "error");
            return 0;
        }
        ctx.effects.toast("✅ Re-classified " + std::to_string(fixed) +
                              " ledgers — refresh Balance Sheet to see changes",
                          4000, "success");
    } else {
        ctx.effects.toast("All ledger groups are correctly classified", 3000);
    }
    return fixed;
}

// ---------------------------------------------------------------------------------------------------
// Figures from the journal

namespace {

template <typename F>
void eachEntry(const JournalSnapshot& book, F&& f) {
    for (const auto& p : book.entries)
        if (p) f(*p);
}

}  // namespace

std::map<std::string, LedgerUsage> coaComputeUsageIn(const JournalSnapshot& book, std::string_view from,
                                                     std::string_view to) {
    std::map<std::string, LedgerUsage> out;
    eachEntry(book, [&](const JournalEntry& e) {
        const bool undated = e.date.empty();
        const bool upToEnd = undated || e.date <= to;
        const bool inYear = undated || (e.date >= from && e.date <= to);
        for (const auto& l : e.lines) {
            LedgerUsage& u = out[l.ledger];
            ++u.allLines;
            if (upToEnd) u.closingPaise += l.drPaise - l.crPaise;
            if (inYear) ++u.count;
        }
    });
    return out;
}

std::map<std::string, LedgerUsage> coaComputeUsage(const RequestContext& ctx, std::string_view fy) {
    auto range = financialYearRange(fy);
    if (!range) return {};
    const JournalView book = accJournals(ctx);
    if (!book) return {};
    return coaComputeUsageIn(*book, isoDate(range->first), isoDate(range->second));
}

std::map<std::string, int64_t> coaLedgerNets(const JournalSnapshot& book) {
    std::map<std::string, int64_t> nets;
    eachEntry(book, [&](const JournalEntry& e) {
        for (const auto& l : e.lines) nets[l.ledger] += l.drPaise - l.crPaise;
    });
    return nets;
}

std::vector<std::string> accUnclassifiedLedgersIn(const json& ledgerMap, const JournalSnapshot& book) {
    std::vector<std::string> out;
    if (!ledgerMap.is_object()) return out;
    const auto nets = coaLedgerNets(book);
    for (auto it = ledgerMap.begin(); it != ledgerMap.end(); ++it) {
        if (!entryUnclassified(it.value())) continue;
        auto n = nets.find(it.key());
        if (n != nets.end() && std::llabs(n->second) > 1) out.push_back(it.key());
    }
    return out;
}

std::vector<std::string> accUnclassifiedLedgers(const RequestContext& ctx) {
    const JournalView book = accJournals(ctx);
    if (!book) return {};
    return accUnclassifiedLedgersIn(accGetLedgerMap(ctx), *book);
}

// ---------------------------------------------------------------------------------------------------
// Posting map

json coaPostingMapIn(const json& overrides) {
    json out = json::object();
    for (const auto& r : KOVA_POST_ROLES) {
        std::string name(r.def);
        if (overrides.is_object()) {
            auto it = overrides.find(std::string(r.role));
            if (it != overrides.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                name = it->get<std::string>();
        }
        out[std::string(r.role)] = name;
    }
    return out;
}

json coaPostingMap(const RequestContext& ctx) {
    return coaPostingMapIn(ctx.get(keys::kKovaPostingMap, json::object()));
}

bool coaSetPostingRole(RequestContext& ctx, std::string_view role, std::string_view ledgerName) {
    const PostRole* r = coaPostRole(role);
    if (!r) return false;
    const std::string name = trim(ledgerName);
    json overrides = objectOr(ctx.get(keys::kKovaPostingMap, json::object()));
    if (name.empty() || name == r->def) overrides.erase(std::string(role));
    else overrides[std::string(role)] = name;
    if (!ctx.set(keys::kKovaPostingMap, overrides)) return false;
    // Mapping a role is an act of classification: the ledger joins the role's group.
    if (!name.empty()) accEnsureLedger(ctx, name, r->group, true);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Item ledgers

std::optional<std::string> coaItemLedgerIn(const json& stockItems, const json& itemGroupLedgers,
                                           std::string_view itemName, std::string_view kind) {
    const std::string want = toLower(trimView(itemName));
    if (want.empty() || !stockItems.is_array()) return std::nullopt;
    const json* item = nullptr;
    for (const auto& it : stockItems) {
        if (it.is_object() && toLower(trimView(strField(it, "name"))) == want) {
            item = &it;
            break;
        }
    }
    if (!item) return std::nullopt;
    const bool purchase = kind == "purchase";
    std::string own = trim(strField(*item, purchase ? "purchaseLedger" : "salesLedger"));
    if (!own.empty()) return own;
    std::string group = trim(strField(*item, "group"));
    if (group.empty()) group = trim(strField(*item, "category"));
    if (group.empty() || !itemGroupLedgers.is_object()) return std::nullopt;
    auto g = itemGroupLedgers.find(group);
    if (g == itemGroupLedgers.end()) return std::nullopt;
    std::string viaGroup = trim(strField(*g, purchase ? "purchase" : "sales"));
    if (viaGroup.empty()) return std::nullopt;
    return viaGroup;
}

std::optional<std::string> coaItemLedger(const RequestContext& ctx, std::string_view itemName, std::string_view kind) {
    const json items = ctx.get(keys::kStkItems, json::array());
    if (!items.is_array() || items.empty()) return std::nullopt;
    return coaItemLedgerIn(items, ctx.get(keys::kKovaItemGroupLedgers, json::object()), itemName, kind);
}

// ---------------------------------------------------------------------------------------------------
// Resolution

namespace {

ResolvedLedger resolveOnly(const RequestContext& ctx, std::string_view role, const ResolveContext& rc) {
    const PostRole* r = coaPostRole(role);
    if (!r) {
        std::cerr << "[coa] unknown posting role \"" << role << "\": posting to a ledger of that name\n";
        return {std::string(role), ""};
    }
    std::string name = strField(coaPostingMap(ctx), std::string(role).c_str());
    if (!trimView(rc.item).empty()) {
        std::optional<std::string> own;
        if (role == "sales_goods" || role == "sales_services") own = coaItemLedger(ctx, rc.item, "sales");
        else if (role == "purchase_goods") own = coaItemLedger(ctx, rc.item, "purchase");
        if (own) name = *own;
    }
    if (role == "tds_payable") {
        const std::string section = trim(rc.section);
        if (!section.empty()) name += " (" + section + ")";
    }
    std::string group(r->group);
    const json map = accGetLedgerMap(ctx);
    const std::string mapped = map.contains(name) ? entryGroup(map[name]) : std::string();
    if (!mapped.empty()) group = mapped;
    else if (const auto* e = coaCatalogue(name)) group = std::string(e->group);
    return {name, group};
}

void appendLine(json& lines, const ResolvedLedger& r, double dr, double cr) {
    if (!lines.is_array()) lines = json::array();
    lines.push_back({{"ledger", r.ledger}, {"group", r.group}, {"dr", dr}, {"cr", cr}});
}

}  // namespace

ResolvedLedger coaResolve(const RequestContext& ctx, std::string_view role, const ResolveContext& rc) {
    return resolveOnly(ctx, role, rc);
}

ResolvedLedger coaResolve(RequestContext& ctx, std::string_view role, const ResolveContext& rc) {
    ResolvedLedger r = resolveOnly(ctx, role, rc);
    if (coaPostRole(role)) accEnsureLedger(ctx, r.ledger, r.group, false);
    return r;
}

void coaLine(const RequestContext& ctx, json& lines, std::string_view role, double dr, double cr,
             const ResolveContext& rc) {
    if (!(dr + cr > 0)) return;
    appendLine(lines, coaResolve(ctx, role, rc), dr, cr);
}

void coaLine(RequestContext& ctx, json& lines, std::string_view role, double dr, double cr, const ResolveContext& rc) {
    if (!(dr + cr > 0)) return;
    appendLine(lines, coaResolve(ctx, role, rc), dr, cr);
}

// ---------------------------------------------------------------------------------------------------
// Split ledgers

std::vector<CoaSplit> coaFindSplitsIn(const JournalSnapshot& book, const json& postingMap) {
    const auto nets = coaLedgerNets(book);
    std::vector<CoaSplit> out;
    for (const auto& a : KOVA_LEDGER_ALIASES) {
        std::vector<SplitMember> used;
        for (auto name : a.names) {
            auto n = nets.find(std::string(name));
            if (n != nets.end()) used.push_back({std::string(name), n->second});
        }
        if (used.empty()) continue;
        const std::string target = strField(postingMap, std::string(a.role).c_str());
        const bool offTarget =
            std::any_of(used.begin(), used.end(), [&](const SplitMember& m) { return m.ledger != target; });
        if (!offTarget) continue;
        const PostRole* r = coaPostRole(a.role);
        out.push_back({std::string(a.role), r ? std::string(r->label) : std::string(a.role), target,
                       used.size() == 1, std::move(used)});
    }
    return out;
}

std::vector<CoaSplit> coaFindSplits(const RequestContext& ctx) {
    const JournalView book = accJournals(ctx);
    if (!book) return {};
    return coaFindSplitsIn(*book, coaPostingMap(ctx));
}

// ---------------------------------------------------------------------------------------------------
// Rewrites

namespace {

// Applies `edit` to a copy of each entry; keeps the copies whose lines changed. `edit` answers whether the
// line changed.
template <typename F>
LineRewrite rewriteLines(const JournalSnapshot& book, F&& edit) {
    LineRewrite out;
    eachEntry(book, [&](const JournalEntry& e) {
        JournalEntry copy = e;
        bool touched = false;
        for (auto& l : copy.lines) {
            if (!edit(l)) continue;
            touched = true;
            ++out.lines;
            out.drPaise += l.drPaise;
            out.crPaise += l.crPaise;
        }
        if (touched) out.touched.push_back(std::move(copy));
    });
    return out;
}

}  // namespace

LineRewrite coaMergeLedgersIn(const JournalSnapshot& book, const std::map<std::string, std::string>& moves,
                              const json& ledgerMap) {
    std::map<std::string, std::pair<std::string, std::string>> target;  // from -> (to, to's map group)
    for (const auto& [from, to] : moves) {
        if (from.empty() || to.empty() || from == to) continue;
        const std::string g = ledgerMap.is_object() && ledgerMap.contains(to) ? entryGroup(ledgerMap[to]) : "";
        target.emplace(from, std::make_pair(to, g));
    }
    if (target.empty()) return {};
    return rewriteLines(book, [&](JournalLine& l) {
        auto it = target.find(l.ledger);
        if (it == target.end()) return false;
        l.ledger = it->second.first;
        if (!it->second.second.empty()) l.group = it->second.second;
        return true;
    });
}

LineRewrite coaMergeLedgerIn(const JournalSnapshot& book, std::string_view from, std::string_view to,
                             const json& ledgerMap) {
    return coaMergeLedgersIn(book, {{std::string(from), std::string(to)}}, ledgerMap);
}

LineRewrite coaRenameLedgerIn(const JournalSnapshot& book, std::string_view oldName, std::string_view newName,
                              std::string_view newGroup) {
    if (oldName.empty() || newName.empty()) return {};
    return rewriteLines(book, [&](JournalLine& l) {
        bool changed = false;
        if (l.ledger == oldName && oldName != newName) {
            l.ledger = std::string(newName);
            changed = true;
        }
        if (l.group == oldName && l.group != newGroup) {
            l.group = std::string(newGroup);
            changed = true;
        }
        return changed;
    });
}

LineRewrite accRestampJournalGroupsIn(const JournalSnapshot& book, const json& ledgerMap) {
    if (!ledgerMap.is_object()) return {};
    return rewriteLines(book, [&](JournalLine& l) {
        auto it = ledgerMap.find(l.ledger);
        if (it == ledgerMap.end()) return false;
        const std::string g = entryGroup(*it);
        if (g.empty() || g == l.group) return false;
        l.group = g;
        return true;
    });
}

// ---------------------------------------------------------------------------------------------------
// Rewrites stored through the journal

RewriteOutcome coaStoreRewrite(RequestContext& ctx, const LineRewrite& rw) {
    RewriteOutcome out;
    out.lines = rw.lines;
    out.vouchers = static_cast<int>(rw.touched.size());
    out.drPaise = rw.drPaise;
    out.crPaise = rw.crPaise;
    if (rw.touched.empty()) {
        out.ok = true;
        return out;
    }
    std::unordered_map<std::string, const JournalEntry*> byId;
    for (const auto& e : rw.touched) byId.emplace(e.id, &e);
    const RewriteResult r = accRewriteJournals(ctx, [&](JournalEntry& e) {
        auto it = byId.find(e.id);
        if (it == byId.end()) return false;
        e = *it->second;
        return true;
    });
    if (!r.ok) {
        out.message = r.message;
        out.lines = out.vouchers = 0;
        out.drPaise = out.crPaise = 0;
        return out;
    }
    out.ok = true;
    // Each rewritten voucher amends its server row. A refusal leaves the local books rewritten; it is
    // counted, never taken back (the entry existed before the rewrite).
    for (const auto& e : rw.touched) {
        const auto stored = accFindJournal(ctx, e.id);
        if (!stored) continue;
        ServerCommit c;
        try {
            c = journalServer().commit(ctx, *stored);
        } catch (const std::exception& ex) {
            c = {false, ex.what()};
        }
        if (!c.ok) ++out.notOnServer;
    }
    return out;
}

namespace {

void toastServerMisses(RequestContext& ctx, const RewriteOutcome& o) {
    ctx.effects.toast("⚠️ " + std::to_string(o.notOnServer) + " of " + std::to_string(o.vouchers) +
                          " vouchers did not reach the server. Re-run the merge.",
                      8000, "warn");
}

}  // namespace

RewriteOutcome coaMergeLedger(RequestContext& ctx, std::string_view from, std::string_view to) {
    const std::string f = trim(from), t = trim(to);
    if (f.empty() || t.empty() || f == t) return RewriteOutcome{true, ""};
    const JournalView book = accJournals(ctx);
    if (!book) return RewriteOutcome{true, ""};
    const RewriteOutcome o = coaStoreRewrite(ctx, coaMergeLedgerIn(*book, f, t, accGetLedgerMap(ctx)));
    if (!o.ok || o.lines == 0) return o;
    if (o.notOnServer > 0) toastServerMisses(ctx, o);
    else
        ctx.effects.toast("✅ " + f + " merged into " + t + " — " + std::to_string(o.lines) + " line(s) across " +
                              std::to_string(o.vouchers) + " voucher(s). Dr ₹" + paiseText(o.drPaise) + " / Cr ₹" +
                              paiseText(o.crPaise) + " moved. Trial balance unchanged.",
                          6000, "success");
    return o;
}

RewriteOutcome coaMergeAllSplits(RequestContext& ctx) {
    const JournalView book = accJournals(ctx);
    if (!book) return RewriteOutcome{true, ""};
    std::map<std::string, std::string> moves;
    for (const auto& s : coaFindSplitsIn(*book, coaPostingMap(ctx)))
        for (const auto& m : s.members)
            if (m.ledger != s.target) moves.emplace(m.ledger, s.target);
    const RewriteOutcome o = coaStoreRewrite(ctx, coaMergeLedgersIn(*book, moves, accGetLedgerMap(ctx)));
    if (!o.ok) return o;
    if (o.notOnServer > 0) toastServerMisses(ctx, o);
    else ctx.effects.toast("✅ Done — " + std::to_string(o.lines) + " line(s) reclassified.", 5000, "success");
    return o;
}

RewriteOutcome accRestampJournalGroups(RequestContext& ctx) {
    const JournalView book = accJournals(ctx);
    if (!book) return RewriteOutcome{true, ""};
    const RewriteOutcome o = coaStoreRewrite(ctx, accRestampJournalGroupsIn(*book, accGetLedgerMap(ctx)));
    if (!o.ok) return o;
    if (o.lines > 0)
        ctx.effects.toast("✅ Re-stamped " + std::to_string(o.lines) +
                              " journal line(s) from the Chart of Accounts — syncing",
                          5000, "success");
    else ctx.effects.toast("All journal line groups already match the Chart of Accounts", 3000);
    return o;
}

}  // namespace kovira::books
