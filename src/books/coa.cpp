/*
 * Classifies ledger names into a chart of accounts and keeps each workspace's stored map of
 * ledgers to their groups. COA_GROUPS pairs each known name with a statement type ("BS" or "PL"),
 * a side and a reporting group, and coaCatalogue indexes it by exact name. accGetCOAInfo tries, in
 * order, the ledger name, then the given group, then a keyword guess from the name, then keyword
 * rules over both texts. The role, alias, section and dialog tables list fixed ledgers and how
 * they are grouped for display. accEnsureLedger loads the map from the request context, lets
 * accEnsureLedgerIn add or reclassify one entry, and writes the map back only when it changed.
 */
#include "books/coa.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <unordered_map>

#include "books/coa_internal.hpp"
#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/text.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::books {

namespace keys = platform::keys;

using namespace coa_detail;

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

// Exact, case-sensitive lookup by entry name, returning nullptr for an unknown name. The index is
// built once, on first call, as a function-local static; its keys view the entries' names and its
// values point into COA_GROUPS. On a repeated name, emplace keeps the first entry.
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
    // Trying the text as an entry name first also lets singular spellings resolve, e.g. "Sundry
    // Debtor" gives the entry whose group is "Sundry Debtors". The scan returns the first entry
    // with that group; in this table every entry sharing a group also shares type and side, so
    // which one matches makes no difference.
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

// Linear, exact match on the role key over the 26 entries, nullptr when none matches. Each entry
// holds the role key, then texts for its label, ledger name, group and a note.
const PostRole* coaPostRole(std::string_view role) {
    for (const auto& r : KOVA_POST_ROLES)
        if (r.role == role) return &r;
    return nullptr;
}

// Alternative ledger names per role key. Only the GST input, output and reverse-charge roles have
// aliases, and each list starts with the ledger name that KOVA_POST_ROLES gives for the same role.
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

// Display sections over role keys. They cover 24 of the 26 roles; "debtors" and "creditors" fall
// in no section.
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

// Group choices offered per heading. Every choice is itself a name in COA_GROUPS, so coaCatalogue
// resolves each one directly.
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

// Plain, case-sensitive substring test; the callers lower-case the haystack first and pass
// lower-case needles.
bool has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// True when any needle occurs in hay. N is fixed by the array type, so each call site spells out
// its own array size.
template <size_t N>
bool hasAny(std::string_view hay, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return has(hay, n); });
}

// Copies the entry's views into owning strings; unclassified is false because the entry came from
// the catalogue.
CoaInfo infoOf(const CoaGroupEntry& e) {
    return {std::string(e.type), std::string(e.side), std::string(e.group), false};
}

// Only an empty group falls back; a group made of spaces is kept as given.
std::string orDefault(std::string_view g, std::string_view fallback) {
    return std::string(g.empty() ? fallback : g);
}

}  // namespace

// Maps six singular group spellings to the plural form the catalogue uses for the group. The match
// is exact and case-sensitive, e.g. "Fixed Asset" becomes "Fixed Assets" while "fixed asset" comes
// back unchanged; any other input, empty included, is returned as is.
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

// Keyword guess over the lower-cased name, where the first matching rule wins, so order matters.
// For example "SBI Cash Credit" becomes "Bank Accounts" because the bank rule precedes the "cash"
// rule. "Interest Income on FD" becomes "Interest Income" because that rule precedes the bare
// "interest" rule. Every name returned here is a key in COA_GROUPS.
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
    // Names with "return" in them skip this rule and the purchase rule; "Sales Returns" matches no
    // later rule either and yields nullopt.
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

// The ledger's own name outranks the given group. For example "Depreciation" under "Fixed Assets"
// resolves to PL/Expense/"Indirect Expenses", and the group is ignored. With no name hit and no
// usable group, "Office Rent" reaches the guess and resolves through "Rent Expense".
CoaInfo accGetCOAInfo(std::string_view ledgerName, std::string_view defaultGroup) {
    if (const auto* e = coaCatalogue(ledgerName)) return infoOf(*e);
    if (const auto* e = catalogueGroup(defaultGroup)) return infoOf(*e);
    // Every guess is a catalogue key, so once a guess is made this branch returns.
    if (const auto guess = accGuessGroup(ledgerName))
        if (const auto* e = coaCatalogue(*guess)) return infoOf(*e);

    // Both texts are joined with a space so their words cannot run together and form a false match
    // across the boundary.
    std::string text = toLower(defaultGroup);
    text += ' ';
    text += toLower(ledgerName);
    // Liability words are checked before capital, income and expense words, so "Director Loan"
    // with no group becomes BS/Liabilities under "Current Liabilities".
    if (hasAny(text, std::array<std::string_view, 6>{"loan", "liabilit", "payable", "provision", "creditor", "borrow"}))
        return {"BS", "Liabilities", orDefault(defaultGroup, "Current Liabilities"), false};
    if (hasAny(text, std::array<std::string_view, 4>{"capital", "reserve", "surplus", "equity"}))
        return {"BS", "Capital", orDefault(defaultGroup, "Capital"), false};
    if (hasAny(text, std::array<std::string_view, 3>{"income", "revenue", "sales"}))
        return {"PL", "Income", orDefault(defaultGroup, "Indirect Income"), false};
    if (has(text, "expense")) return {"PL", "Expense", orDefault(defaultGroup, "Indirect Expenses"), false};
    // The single path that marks a ledger unclassified; anything no rule recognises is treated as
    // a current asset.
    return {"BS", "Assets", orDefault(defaultGroup, "Current Assets"), true};
}

// Trims and lower-cases first, so " sundry DEBTORS " matches; singular spellings are not
// normalised here and do not match.
bool accIsPartyGroup(std::string_view group) {
    const std::string g = toLower(trimView(group));
    return g == "sundry debtors" || g == "sundry creditors";
}

// ---------------------------------------------------------------------------------------------------
// Ledger map

json accGetLedgerMap(const RequestContext& ctx) { return objectOr(ctx.get(keys::kAccLedgerMap, json::object())); }

// Collects every ledger whose stored group is exactly "Bank Accounts" after trimming, in the order
// the JSON object iterates.
std::vector<std::string> accBankLedgers(const RequestContext& ctx) {
    std::vector<std::string> out;
    const json map = accGetLedgerMap(ctx);
    for (const auto& [name, v] : map.items()) {
        // A map entry may be a bare group string or an object with a "group" field; any other
        // shape counts as no group.
        const std::string group = v.is_string() ? v.get<std::string>() : v.is_object() ? strField(v, "group") : "";
        if (trim(group) == "Bank Accounts") out.push_back(name);
    }
    return out;
}

bool accSaveLedgerMap(RequestContext& ctx, const json& map) {
    // Returns whatever the store's set reports.
    return ctx.set(keys::kAccLedgerMap, objectOr(map));
}

// Adds or reclassifies one ledger in an in-memory map; changed tells the caller whether to
// persist. The key is the name exactly as passed, untrimmed, while the group is normalised first.
json accEnsureLedgerIn(json& map, std::string_view name, std::string_view group, bool authoritative,
                       bool& changed) {
    changed = false;
    // A map that is not an object is replaced by an empty one, so earlier contents are dropped.
    if (!map.is_object()) map = json::object();
    const std::string key(name);
    const std::string g = accNormaliseGroup(group);

    auto it = map.find(key);
    // A bare-string entry, which accBankLedgers still accepts, is rebuilt here as a full object.
    if (it == map.end() || !it->is_object()) {
        const CoaInfo c = accGetCOAInfo(name, g);
        // An empty group takes the classifier's group. For example "Cash" with no group is guessed
        // as "Cash in Hand" and stored under that group.
        map[key] = json{{"group", g.empty() ? c.group : g},
                        {"type", c.type},
                        {"side", c.side},
                        {"unclassified", c.unclassified}};
        changed = true;
        // The return type is json, so the caller receives a copy of the entry, not a reference
        // into the map.
        return map[key];
    }
    json& entry = *it;
    const std::string stored = entryGroup(entry);
    // An empty incoming group never changes an entry. A different group replaces the stored one
    // only when the caller is authoritative or the entry is unclassified or has no group. For
    // example, stored "Current Assets" (classified) with incoming "Fixed Assets" is kept unless
    // authoritative is true.
    if (!g.empty() && g != stored && (authoritative || entryUnclassified(entry) || stored.empty())) {
        // The classification is recomputed for the new group; any other fields in the entry are
        // left alone.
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
    // The whole map is loaded, changed in memory and written back as one value.
    json map = accGetLedgerMap(ctx);
    bool changed = false;
    json entry = accEnsureLedgerIn(map, name, group, authoritative, changed);
    if (changed) accSaveLedgerMap(ctx, map);  // a failed write is logged by the store accessor
    // The entry is returned whether or not the save succeeded.
    return entry;
}

}  // namespace kovira::books
