/*
 * Tests the chart of accounts. It covers the static catalogue and the name classifier; the ledger
 * map and posting-role map kept in the store; role resolution through items and TDS sections; pure
 * journal computations (usage, splits, merges, renames, restamps); listing and repair; and the
 * screen's routed actions. The pure tests build JournalSnapshot values with book(), with amounts
 * in paise. The store tests use the CoaStore fixture, whose request() opens a context that sees
 * only committed writes, so a step must commit before a later request can read its changes.
 */
#include "books/coa.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../platform/store_test_dir.hpp"
#include "action_runner.hpp"
#include "ledger/journal.hpp"
#include "books/journal_engine.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "ledger/journal.hpp"
#include "platform/api_router.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "platform/roles.hpp"

using namespace kovira;
using namespace kovira::books;
using kovira::platform::ApiRouter;
using kovira::platform::Identity;
using kovira::platform::LocalStore;
using kovira::platform::RequestContext;
using kovira::platform::Workspace;
using kovira::testing::TempDir;
namespace keys = kovira::platform::keys;

namespace {

// One journal line for book(): the ledger name, debit and credit in paise, and an optional group
// that defaults to empty.
struct L {
    const char* ledger;
    int64_t dr;  // paise
    int64_t cr;
    const char* group = "";
};

// Entries get the ids J1, J2, … in the order given, and the date string is stored as given, even
// when empty.
JournalSnapshot book(const std::vector<std::pair<std::string, std::vector<L>>>& entries) {
    JournalSnapshot s;
    int n = 0;
    for (const auto& [date, lines] : entries) {
        auto e = std::make_shared<JournalEntry>();
        e->id = "J" + std::to_string(++n);
        e->date = date;
        for (const auto& l : lines) e->lines.push_back({l.ledger, l.group, l.dr, l.cr, {}});
        s.entries.push_back(e);
    }
    return s;
}

// Σdr and Σcr per ledger after applying a rewrite to the book.
std::pair<int64_t, int64_t> totals(const JournalSnapshot& b) {
    // Sums the debits and credits of the whole book, not per ledger. A rewrite that only moves
    // lines between ledgers must leave both sums as they were.
    int64_t dr = 0, cr = 0;
    for (const auto& e : b.entries)
        for (const auto& l : e->lines) dr += l.dr.v, cr += l.cr.v;
    return {dr, cr};
}

// Swaps in a copy of the rewritten entry wherever rw.touched holds the same id, and shares every
// other entry unchanged, keeping the book's order.
JournalSnapshot applied(const JournalSnapshot& b, const LineRewrite& rw) {
    JournalSnapshot out;
    for (const auto& e : b.entries) {
        auto it = std::find_if(rw.touched.begin(), rw.touched.end(), [&](const JournalEntry& t) { return t.id == e->id; });
        out.entries.push_back(it == rw.touched.end() ? e : std::make_shared<JournalEntry>(*it));
    }
    return out;
}

// Packs the four classification fields into a tuple so that one EXPECT_EQ compares them all and
// prints them on failure.
std::tuple<std::string, std::string, std::string, bool> triple(const CoaInfo& c) {
    return {c.type, c.side, c.group, c.unclassified};
}

}  // namespace

// ---- catalogue and classifier ----------------------------------------------------------------------

TEST(CoaCatalogue, HoldsNinetyFiveDistinctNamesAndEachGroupClassifiesItself) {
    std::set<std::string_view> names;
    for (const auto& e : COA_GROUPS) names.insert(e.name);
    // The same count of 95 reappears below as the number of standard rows in the ledger list.
    EXPECT_EQ(names.size(), 95u);
    // Every group the catalogue classifies into is itself a key with the same classification, so a caller
    // passing that group as the default group gets it back. "Tax Expense" is the one group without its own
    // key, and is still classified as its group ("income" in the name must not make it income).
    EXPECT_EQ(triple(accGetCOAInfo("Income Tax", "Tax Expense")),
              std::make_tuple(std::string("PL"), std::string("Expense"), std::string("Tax Expense"), false));
    EXPECT_EQ(coaCatalogue("Tax Expense"), nullptr);
    for (const auto& e : COA_GROUPS) {
        // Skipped because it is the one group with no catalogue key, as checked just above.
        if (e.group == "Tax Expense") continue;
        const auto* g = coaCatalogue(e.group);
        ASSERT_NE(g, nullptr) << e.group;
        EXPECT_EQ(g->group, e.group);
        EXPECT_EQ(g->side, e.side);
    }
    // Lookup is by exact name, so a lower-case spelling finds nothing.
    EXPECT_EQ(coaCatalogue("sales - goods"), nullptr);  // exact names only
}

TEST(CoaCatalogue, ClassifiesTheWellKnownNames) {
    using T = std::tuple<std::string, std::string, std::string, bool>;
    const std::vector<std::pair<std::string, T>> cases = {
        {"Sales Returns", {"PL", "Income", "Direct Income", false}},
        {"Purchase Returns", {"PL", "Expense", "Direct Expenses", false}},
        {"Loanms & Advances", {"BS", "Assets", "Loans & Advances", false}},
        {"Profit & Loss A/c", {"BS", "Capital", "Capital", false}},
        {"Bank OD A/c", {"BS", "Liabilities", "Loans (Liability)", false}},
        {"Suspense A/c", {"BS", "Assets", "Current Assets", false}},
        {"GST Input - IGST", {"BS", "Assets", "Current Assets", false}},
        {"TCS Payable", {"BS", "Liabilities", "Current Liabilities", false}},
        {"Deferred Tax Expense", {"PL", "Expense", "Tax Expense", false}},
        {"Sundry Debtor", {"BS", "Assets", "Sundry Debtors", false}},
    };
    // Each name is classified with no default group. Streaming the name into the assertion marks
    // which case failed.
    for (const auto& [name, want] : cases) EXPECT_EQ(triple(accGetCOAInfo(name, "")), want) << name;
    // The name's own entry wins over the default group.
    EXPECT_EQ(triple(accGetCOAInfo("Sales - Goods", "Indirect Expenses")), T("PL", "Income", "Direct Income", false));
}

TEST(CoaClassifier, NormalisesOnlyTheSixSingularGroupNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Direct Expense", "Direct Expenses"},   {"Indirect Expense", "Indirect Expenses"},
        {"Fixed Asset", "Fixed Assets"},         {"Current Asset", "Current Assets"},
        {"Sundry Creditor", "Sundry Creditors"}, {"Sundry Debtor", "Sundry Debtors"},
        {"", ""},                                {"sundry debtor", "sundry debtor"},
        {"Duties & Taxes", "Duties & Taxes"},    {"Current Liability", "Current Liability"},
    };
    // Only the exact singular spellings change. A lower-case form, an unlisted singular such as
    // "Current Liability", and the empty string pass through unchanged.
    for (const auto& [in, want] : cases) EXPECT_EQ(accNormaliseGroup(in), want) << in;
}

TEST(CoaClassifier, GuessesInRuleOrder) {
    // The expected values follow the guess rules in their order. "Cash Sales" is taken by the cash
    // rule before the sales rule, and returns and some other names produce no guess (nullopt).
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"HDFC Current", "Bank Accounts"},
        {"Cash Sales", "Cash in Hand"},  // cash before sales
        {"Petty Cash", "Cash in Hand"},
        {"Input CGST A/c", "GST Input - CGST"},
        {"GST Output IGST", "GST Output - CGST"},
        {"TDS Deducted by Customers", "TDS Receivable"},
        {"TDS Payable 194C", "TDS Payable"},
        {"Local Sales 18%", "Sales - Goods"},
        {"Sales Return", std::nullopt},
        {"Purchase Returns Inward", std::nullopt},
        {"Import Purchase", "Purchase - Goods"},
        {"Staff Wages", "Salary & Wages"},
        {"Office Rent", "Rent Expense"},
        {"Transport Charges", "Freight Inward"},
        {"Consulting Charges", "Professional Fees"},
        {"Interest Income on FD", "Interest Income"},
        {"Interest Paid", "Interest on Loan"},
        {"Partner Capital", "Capital Account"},
        {"Partner Drawings", "Drawings"},
        {"Misc Receipts", std::nullopt},
        {"Staff Loan", std::nullopt},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(accGuessGroup(name), want) << name;
}

TEST(CoaClassifier, FallsFromGuessToKeywordsToTheUnclassifiedDefault) {
    using T = std::tuple<std::string, std::string, std::string, bool>;
    // Fallback order: a known default group first, then the name guess, then keywords, and at last
    // Current Assets marked unclassified. "Misc Receipts" matches nothing and lands there. "Widget
    // Co" under "My Group" keeps that unknown group but is also marked unclassified, on the Assets
    // side.
    const std::vector<std::tuple<std::string, std::string, T>> cases = {
        {"HDFC Current", "", {"BS", "Assets", "Bank Accounts", false}},
        {"Misc Receipts", "", {"BS", "Assets", "Current Assets", true}},
        {"Staff Loan", "", {"BS", "Liabilities", "Current Liabilities", false}},
        {"Audit Fee Provision", "", {"BS", "Liabilities", "Current Liabilities", false}},
        {"General Reserve", "", {"BS", "Capital", "Capital", false}},
        {"Scrap Revenue", "", {"PL", "Income", "Indirect Income", false}},
        {"Courier Expense", "", {"PL", "Expense", "Indirect Expenses", false}},
        // A known default group classifies before the guess.
        {"ABC Traders", "Sundry Creditors", {"BS", "Liabilities", "Sundry Creditors", false}},
        {"Cash Counter", "Sundry Debtors", {"BS", "Assets", "Sundry Debtors", false}},
        // An unknown default group is kept as the group; the keywords read it too.
        {"Widget Co", "Trade Payables", {"BS", "Liabilities", "Trade Payables", false}},
        {"Widget Co", "My Group", {"BS", "Assets", "My Group", true}},
    };
    for (const auto& [name, group, want] : cases) EXPECT_EQ(triple(accGetCOAInfo(name, group)), want) << name;
}

TEST(CoaClassifier, PartyGroupsAreTheTwoSundryGroupsInAnyCase) {
    EXPECT_TRUE(accIsPartyGroup("Sundry Debtors"));
    // Matching trims the name and ignores case, but the singular "Sundry Debtor" is not a party
    // group.
    EXPECT_TRUE(accIsPartyGroup("  sundry creditors "));
    EXPECT_FALSE(accIsPartyGroup("Sundry Debtor"));
    EXPECT_FALSE(accIsPartyGroup("Current Assets"));
    EXPECT_FALSE(accIsPartyGroup(""));
}

TEST(CoaRoles, TableIsCompleteAndAliasesStartAtTheDefaults) {
    std::set<std::string_view> roles;
    for (const auto& r : KOVA_POST_ROLES) roles.insert(r.role);
    // A repeated role name would make the set smaller than the table.
    EXPECT_EQ(roles.size(), KOVA_POST_ROLES.size());
    size_t shown = 0;
    for (const auto& s : KOVA_POST_ROLE_SECTIONS)
        for (auto r : s.roles) {
            // Every role listed in a screen section must also be found by coaPostRole.
            EXPECT_NE(coaPostRole(r), nullptr) << r;
            ++shown;
        }
    EXPECT_EQ(shown, KOVA_POST_ROLES.size() - 2);  // debtors and creditors are not on the screen
    for (const auto& a : KOVA_LEDGER_ALIASES) {
        const auto* r = coaPostRole(a.role);
        ASSERT_NE(r, nullptr) << a.role;
        // Each alias list starts with its role's default ledger name.
        EXPECT_EQ(a.names.front(), r->def) << a.role;
    }
    EXPECT_EQ(KOVA_LEDGER_ALIASES.size(), 12u);
}

// ---- ledger map, posting map and resolution against the store --------------------------------------

namespace {

// Each test gets a fresh LocalStore in its own temporary folder, a fixed clock, a client identity,
// and the chart-of-accounts routes registered on router.
class CoaStore : public ::testing::Test {
protected:
    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setClock(clock);
        ws.setUser(Identity{"owner@acme.in", "Owner", "client", "uid-1"});
        kovira::platform::registerCoaApi(router);
    }
    // A fresh request that sees what earlier requests committed.
    std::unique_ptr<RequestContext> request() { return std::make_unique<RequestContext>(ws, *store); }
    // An ASSERT failure inside this void helper returns only from the helper, so the test goes on
    // after it.
    void commit(RequestContext& ctx) { ASSERT_TRUE(ctx.commit()); }

    // Runs the route through the router against this workspace and store. The effects and status
    // outputs are filled only when their pointers are given.
    json call(const std::string& route, const json& body, json* effects = nullptr, int* status = nullptr) {
        return kovira::testing::callAction(router, ws, *store, route, body, effects, status);
    }
    static std::vector<std::string> toasts(const json& effects) { return kovira::testing::toastTexts(effects); }
    // Uses a fresh context that it never commits, so it shows only what earlier requests
    // committed.
    json mapNow() {
        auto ctx = request();
        return accGetLedgerMap(*ctx);
    }

    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    // This fixed time is why an invalid financial year below falls back to 2026-27.
    FixedClock clock{1781870400000};  // 2026-06-19
    ApiRouter router;
};

}  // namespace

TEST_F(CoaStore, PostingNeverReclassifiesButTheChartDoes) {
    {
        auto ctx = request();
        // The singular "Indirect Expense" is normalised to the plural group, with its type and
        // side filled in.
        const json e = accEnsureLedger(*ctx, "Office Rent", "Indirect Expense");
        EXPECT_EQ(e, json({{"group", "Indirect Expenses"}, {"type", "PL"}, {"side", "Expense"}, {"unclassified", false}}));
        commit(*ctx);
    }
    {
        // A posting under another group leaves the classified ledger alone.
        auto ctx = request();
        // Once a ledger is classified, postings under another group or under none leave it as it
        // is.
        EXPECT_EQ(accEnsureLedger(*ctx, "Office Rent", "Current Assets")["group"], "Indirect Expenses");
        EXPECT_EQ(accEnsureLedger(*ctx, "Office Rent", "")["group"], "Indirect Expenses");
        commit(*ctx);
    }
    EXPECT_EQ(mapNow()["Office Rent"]["group"], "Indirect Expenses");
    {
        auto ctx = request();
        // The trailing true makes this call reclassify the ledger, which is the chart screen's way
        // of moving it.
        const json e = accEnsureLedger(*ctx, "Office Rent", "Current Assets", true);
        EXPECT_EQ(e["group"], "Current Assets");
        EXPECT_EQ(e["side"], "Assets");
        commit(*ctx);
    }
    EXPECT_EQ(mapNow()["Office Rent"]["side"], "Assets");
}

TEST_F(CoaStore, NewLedgersTakeTheClassifierAndUnclassifiedOnesTakeAnyGroup) {
    auto ctx = request();
    EXPECT_EQ(accEnsureLedger(*ctx, "HDFC Current", "")["group"], "Bank Accounts");
    EXPECT_EQ(accEnsureLedger(*ctx, "Staff Loan", "")["group"], "Current Liabilities");
    const json misc = accEnsureLedger(*ctx, "Misc Receipts", "");
    EXPECT_EQ(misc, json({{"group", "Current Assets"}, {"type", "BS"}, {"side", "Assets"}, {"unclassified", true}}));

    // Any caller that brings a group re-classifies an unclassified ledger, and a real group clears the flag.
    const json moved = accEnsureLedger(*ctx, "Misc Receipts", "Indirect Income");
    EXPECT_EQ(moved, json({{"group", "Indirect Income"}, {"type", "PL"}, {"side", "Income"}, {"unclassified", false}}));
    // An entry without a group is completed by a posting as well.
    json map = accGetLedgerMap(*ctx);
    // An entry saved with type and side but no group counts as incomplete, so the next posting
    // fills in the group and with it a new side.
    map["Loose"] = {{"type", "BS"}, {"side", "Assets"}};
    ASSERT_TRUE(accSaveLedgerMap(*ctx, map));
    EXPECT_EQ(accEnsureLedger(*ctx, "Loose", "Sundry Creditor")["group"], "Sundry Creditors");
    EXPECT_EQ(accGetLedgerMap(*ctx)["Loose"]["side"], "Liabilities");

    // A nameless line leaves nothing behind.
    EXPECT_EQ(accEnsureLedger(*ctx, "  ", "Current Assets"), json::object());
    EXPECT_FALSE(accGetLedgerMap(*ctx).contains("  "));
}

TEST_F(CoaStore, UnreadableMapsReadAsEmpty) {
    {
        auto t = store->begin();
        // Raw corrupt values: text that is not JSON, and an array where an object is expected.
        t.set("u_owner_acme_in_acc_ledger_map", "{not json");
        t.set("u_owner_acme_in_kova_posting_map", "[1,2]");
        ASSERT_TRUE(t.commit().ok);
    }
    auto ctx = request();
    EXPECT_EQ(accGetLedgerMap(*ctx), json::object());
    // The posting map still answers with the default ledgers when its stored value is unreadable.
    EXPECT_EQ(coaPostingMap(*ctx)["output_cgst"], "GST Output - CGST");
    EXPECT_EQ(accEnsureLedger(*ctx, "Cash in Hand", "")["group"], "Cash in Hand");
}

TEST_F(CoaStore, PostingMapOverridesAndTheirRemoval) {
    {
        auto ctx = request();
        EXPECT_EQ(coaPostingMap(*ctx)["sales_goods"], "Sales - Goods");
        // An unknown role is refused and nothing is stored.
        EXPECT_FALSE(coaSetPostingRole(*ctx, "no_such_role", "X"));
        // An existing ledger in another group joins the role's group: mapping is an act of classification.
        accEnsureLedger(*ctx, "Trading Sales", "Current Assets");
        // The ledger name is trimmed before it is stored, as the reads in the next block show.
        EXPECT_TRUE(coaSetPostingRole(*ctx, "sales_goods", "  Trading Sales "));
        commit(*ctx);
    }
    {
        auto ctx = request();
        EXPECT_EQ(coaPostingMap(*ctx)["sales_goods"], "Trading Sales");
        // Only overrides are stored; default ledgers never go into the stored map.
        EXPECT_EQ(ctx->get(keys::kKovaPostingMap), json({{"sales_goods", "Trading Sales"}}));
        EXPECT_EQ(accGetLedgerMap(*ctx)["Trading Sales"]["group"], "Direct Income");
        EXPECT_EQ(accGetLedgerMap(*ctx)["Trading Sales"]["side"], "Income");

        // The default, or nothing, removes the override.
        EXPECT_TRUE(coaSetPostingRole(*ctx, "sales_goods", "Sales - Goods"));
        // Setting a role back to its default removes the key, leaving an empty object.
        EXPECT_EQ(ctx->get(keys::kKovaPostingMap), json::object());
        EXPECT_TRUE(coaSetPostingRole(*ctx, "round_off", "Round Off A/c"));
        EXPECT_TRUE(coaSetPostingRole(*ctx, "round_off", ""));
        EXPECT_EQ(coaPostingMap(*ctx)["round_off"], "Rounding Off");
    }
    // Stored blanks never hide the default.
    EXPECT_EQ(coaPostingMapIn({{"output_igst", ""}, {"output_cgst", 5}})["output_igst"], "GST Output - IGST");
    EXPECT_EQ(coaPostingMapIn({{"output_cgst", 5}})["output_cgst"], "GST Output - CGST");
}

TEST_F(CoaStore, ResolvesRolesThroughMapItemsAndTdsSections) {
    {
        auto t = store->begin();
        // The item name is stored with spaces around it, yet later lookups use "cement opc" and
        // "Cement OPC", so item matching trims and ignores case. The empty purchaseLedger counts
        // as no ledger.
        t.set("u_owner_acme_in_stk_items",
              R"([{"name":" Cement OPC ","salesLedger":"Sales - Cement","purchaseLedger":""},
                  {"name":"Steel Bar","category":"raw_material"},
                  {"name":"Sand","category":"trading"}])");
        t.set("u_owner_acme_in_kova_item_group_ledgers",
              R"({"raw_material":{"sales":"Sales - Steel","purchase":"Purchase - Steel"}})");
        ASSERT_TRUE(t.commit().ok);
    }
    auto ctx = request();
    // The TDS section in the second field is added to the role's ledger in brackets, and it is
    // still added after the role is remapped.
    auto r = coaResolve(*ctx, "tds_payable", {"", "194J"});
    EXPECT_EQ(r.ledger, "TDS Payable (194J)");
    EXPECT_EQ(r.group, "Duties & Taxes");
    ASSERT_TRUE(coaSetPostingRole(*ctx, "tds_payable", "TDS Deducted"));
    EXPECT_EQ(coaResolve(*ctx, "tds_payable", {"", "194J"}).ledger, "TDS Deducted (194J)");
    EXPECT_EQ(coaResolve(*ctx, "tds_payable").ledger, "TDS Deducted");

    // The item's own ledger wins even over a remapped role.
    ASSERT_TRUE(coaSetPostingRole(*ctx, "sales_goods", "Trading Sales"));
    // The item's own sales ledger beats the remapped role, and the new ledger enters the chart
    // classified as Direct Income.
    r = coaResolve(*ctx, "sales_goods", {"cement opc", ""});
    EXPECT_EQ(r.ledger, "Sales - Cement");
    EXPECT_EQ(r.group, "Direct Income");
    EXPECT_EQ(accGetLedgerMap(*ctx)["Sales - Cement"]["side"], "Income");
    // A services sale of the same item also takes the item's sales ledger.
    EXPECT_EQ(coaResolve(*ctx, "sales_services", {"Cement OPC", ""}).ledger, "Sales - Cement");
    // No purchase ledger on the item and none for its group: the map's ledger.
    EXPECT_EQ(coaResolve(*ctx, "purchase_goods", {"Cement OPC", ""}).ledger, "Purchase - Goods");
    // The item group's pair, by the item's category.
    EXPECT_EQ(coaResolve(*ctx, "purchase_goods", {"Steel Bar", ""}).ledger, "Purchase - Steel");
    // Sand's category "trading" has no item-group ledgers, so the role's remapped ledger applies,
    // just as for an unknown item.
    EXPECT_EQ(coaResolve(*ctx, "sales_goods", {"Sand", ""}).ledger, "Trading Sales");
    EXPECT_EQ(coaResolve(*ctx, "sales_goods", {"Unknown item", ""}).ledger, "Trading Sales");
    // Items never reroute other roles.
    EXPECT_EQ(coaResolve(*ctx, "output_cgst", {"Cement OPC", ""}).ledger, "GST Output - CGST");

    // A catalogue name takes its catalogue group; an existing ledger keeps its own.
    r = coaResolve(*ctx, "input_cgst");
    EXPECT_EQ(r.group, "Current Assets");
    // The ledger is created under Provisions before the role is resolved, so resolution keeps that
    // group rather than the catalogue's.
    accEnsureLedger(*ctx, "GST Output - Cess", "Provisions");
    EXPECT_EQ(coaResolve(*ctx, "output_cess").group, "Provisions");
    EXPECT_EQ(accGetLedgerMap(*ctx)["GST Output - Cess"]["group"], "Provisions");

    // An unknown role is its own ledger with no group, and is not added to the chart.
    r = coaResolve(*ctx, "mystery_role");
    EXPECT_EQ(r.ledger, "mystery_role");
    EXPECT_EQ(r.group, "");
    EXPECT_FALSE(accGetLedgerMap(*ctx).contains("mystery_role"));
}

TEST_F(CoaStore, ReadOnlyResolveWritesNothingAndLinesNeedAnAmount) {
    auto ctx = request();
    const RequestContext& ro = *ctx;
    // Resolving through a const context returns the ledger name but adds nothing to the chart, as
    // the empty map on the next line shows.
    EXPECT_EQ(coaResolve(ro, "round_off").ledger, "Rounding Off");
    EXPECT_EQ(accGetLedgerMap(*ctx), json::object());

    json lines = json::array();
    // A line needs a positive debit or credit. Zero on both sides or a negative amount adds
    // nothing, while 0.4 is enough.
    coaLine(*ctx, lines, "output_sgst", 0, 0);
    coaLine(*ctx, lines, "output_sgst", 0, -5);
    EXPECT_TRUE(lines.empty());
    coaLine(*ctx, lines, "output_sgst", 0, 90);
    coaLine(*ctx, lines, "round_off", 0.4, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], json({{"ledger", "GST Output - SGST"}, {"group", "Current Liabilities"}, {"dr", 0}, {"cr", 90}}));
    EXPECT_EQ(lines[1]["group"], "Indirect Expenses");
    EXPECT_TRUE(accGetLedgerMap(*ctx).contains("Rounding Off"));
}

// ---- journal figures -----------------------------------------------------------------------------

TEST(CoaJournal, UsageCountsTheYearButClosesOverEverythingBefore) {
    // The book spans an earlier year, both boundaries of the 2026-27 year, the day after it, and
    // an undated entry.
    const auto b = book({
        {"2025-05-01", {{"Old Rent", 100000, 0}, {"Cash in Hand", 0, 100000}}},
        {"2026-04-01", {{"Cash in Hand", 50000, 0}, {"Sales - Goods", 0, 50000}}},
        {"2027-03-31", {{"Cash in Hand", 1, 0}, {"Sales - Goods", 0, 1}}},
        {"2027-04-01", {{"Cash in Hand", 999, 0}, {"Sales - Goods", 0, 999}}},
        {"", {{"Cash in Hand", 7, 0}, {"Capital Account", 0, 7}}},
    });
    const auto u = coaComputeUsageIn(b, "2026-04-01", "2027-03-31");
    // -100000 (2025) + 50000 + 1 + 7 (undated) = -49992. The 999 dated after the year end is left
    // out, and debits count positive, credits negative.
    EXPECT_EQ(u.at("Cash in Hand").closingPaise, -100000 + 50000 + 1 + 7);
    // The three lines are the two inside the year plus the undated one. allLines counts all five.
    EXPECT_EQ(u.at("Cash in Hand").count, 3);
    EXPECT_EQ(u.at("Cash in Hand").allLines, 5);
    // The 50000 and 1 credited inside the year: -50001.
    EXPECT_EQ(u.at("Sales - Goods").closingPaise, -50001);
    // Used only in an earlier year: no lines this year, so it may be deleted; its balance still closes.
    EXPECT_EQ(u.at("Old Rent").count, 0);
    EXPECT_EQ(u.at("Old Rent").closingPaise, 100000);
}

TEST(CoaJournal, UnclassifiedReviewListsOnlyLedgersCarryingABalance) {
    const json map = {{"Misc Receipts", {{"group", "Current Assets"}, {"unclassified", true}}},
                      {"Penny", {{"group", "Current Assets"}, {"unclassified", true}}},
                      {"Settled", {{"group", "Current Assets"}, {"unclassified", true}}},
                      {"Office Rent", {{"group", "Indirect Expenses"}, {"unclassified", false}}}};
    const auto b = book({
        {"2026-05-01", {{"Misc Receipts", 0, 25000}, {"Office Rent", 25000, 0}}},
        {"2026-05-02", {{"Penny", 1, 0}, {"Settled", 500, 0}, {"Cash in Hand", 0, 501}}},
        {"2026-05-03", {{"Settled", 0, 500}, {"Cash in Hand", 500, 0}}},
    });
    // Office Rent is classified and so never listed. Settled nets to zero (500 Dr against 500 Cr),
    // and Penny's 1-paisa balance is expected to be left out too, so only the 25000 Cr on Misc
    // Receipts qualifies.
    EXPECT_EQ(accUnclassifiedLedgersIn(map, b), std::vector<std::string>{"Misc Receipts"});
}

TEST(CoaJournal, LegacyOutputCgstIsASplitAndMergingKeepsTheTotals) {
    // The default posting map, built from an empty stored map.
    const json pm = coaPostingMapIn(json::object());
    const auto b = book({
        {"2026-04-10", {{"Acme", 118000, 0}, {"Sales - Goods", 0, 100000}, {"Output CGST", 0, 9000}, {"Output SGST", 0, 9000}}},
        {"2026-04-11", {{"Acme", 11800, 0}, {"Sales - Goods", 0, 10000}, {"Output CGST", 0, 900}, {"GST Output - SGST", 0, 900}}},
        {"2026-04-12", {{"Cash in Hand", 1000, 0}, {"GST Output - IGST", 0, 1000}}},
    });
    // A split is a role whose posted ledgers include a legacy name besides its mapped target. For
    // output_cgst only "Output CGST" is used, 9000 + 900 Cr = -9900, so onlyLegacy is set.
    // output_sgst has both the legacy ledger and its target in use.
    const auto splits = coaFindSplitsIn(b, pm);
    ASSERT_EQ(splits.size(), 2u);
    EXPECT_EQ(splits[0].role, "output_cgst");
    EXPECT_EQ(splits[0].label, "Output CGST");
    EXPECT_EQ(splits[0].target, "GST Output - CGST");
    EXPECT_TRUE(splits[0].onlyLegacy);
    ASSERT_EQ(splits[0].members.size(), 1u);
    EXPECT_EQ(splits[0].members[0].ledger, "Output CGST");
    EXPECT_EQ(splits[0].members[0].balancePaise, -9900);
    // Both the mapped ledger and a legacy one in use.
    EXPECT_EQ(splits[1].role, "output_sgst");
    EXPECT_FALSE(splits[1].onlyLegacy);
    ASSERT_EQ(splits[1].members.size(), 2u);
    // The mapped target is listed first among the members.
    EXPECT_EQ(splits[1].members[0].ledger, "GST Output - SGST");

    const json ledgerMap = {{"GST Output - CGST", {{"group", "Duties & Taxes"}}}};
    // The merge moves one line each from J1 and J2, 9000 + 900 = 9900 paise of credit, and stamps
    // the target's group from ledgerMap on them.
    const auto rw = coaMergeLedgerIn(b, "Output CGST", "GST Output - CGST", ledgerMap);
    EXPECT_EQ(rw.lines, 2);
    EXPECT_EQ(rw.touched.size(), 2u);
    EXPECT_EQ(rw.crPaise, 9900);
    EXPECT_EQ(rw.drPaise, 0);
    // lines[2] is J1's "Output CGST" line, now carrying the target's group.
    EXPECT_EQ(rw.touched[0].lines[2].group, "Duties & Taxes");
    const auto after = applied(b, rw);
    EXPECT_EQ(totals(after), totals(b));
    EXPECT_EQ(coaLedgerNets(after).at("GST Output - CGST"), -9900);
    EXPECT_EQ(coaFindSplitsIn(after, pm).size(), 1u);  // only SGST left

    // Remapping the role to the legacy ledger makes it the target: no split for it.
    json pm2 = pm;
    pm2["output_cgst"] = "Output CGST";
    // With the role remapped to the legacy ledger, that ledger is the target, so only output_sgst
    // remains split.
    EXPECT_EQ(coaFindSplitsIn(b, pm2).front().role, "output_sgst");

    // Merging a ledger into itself, or from an empty name, moves nothing.
    EXPECT_EQ(coaMergeLedgerIn(b, "Output CGST", "Output CGST", ledgerMap).lines, 0);
    EXPECT_EQ(coaMergeLedgerIn(b, "", "X", ledgerMap).lines, 0);
}

TEST(CoaJournal, RenameAndRestampRewriteOnlyWhatMatches) {
    const auto b = book({
        {"2026-04-10", {{"Old Name", 100, 0, "Current Assets"}, {"Child", 0, 100, "Old Name"}}},
        {"2026-04-11", {{"Cash in Hand", 100, 0, "Cash in Hand"}, {"Sales - Goods", 0, 100, "Sales Accounts"}}},
    });
    // Only J1 changes: its own line takes the new name, and Child's line, whose group was "Old
    // Name", takes the new group, for 2 lines in all.
    const auto rn = coaRenameLedgerIn(b, "Old Name", "New Name", "Indirect Income");
    EXPECT_EQ(rn.lines, 2);
    ASSERT_EQ(rn.touched.size(), 1u);
    EXPECT_EQ(rn.touched[0].lines[0].ledger, "New Name");
    EXPECT_EQ(rn.touched[0].lines[1].group, "Indirect Income");

    const json map = {{"Sales - Goods", {{"group", "Direct Income"}}}, {"Child", {{"group", ""}}}};
    // Each line takes its ledger's group from the map. Sales - Goods moves from "Sales Accounts"
    // to "Direct Income". Child's empty map group stamps nothing, and ledgers missing from the map
    // are left alone, so one line in J2 changes.
    const auto rs = accRestampJournalGroupsIn(b, map);
    EXPECT_EQ(rs.lines, 1);
    ASSERT_EQ(rs.touched.size(), 1u);
    EXPECT_EQ(rs.touched[0].id, "J2");
    EXPECT_EQ(rs.touched[0].lines[1].group, "Direct Income");
}

// ---- list and repair -----------------------------------------------------------------------------

TEST(CoaList, StandardThenUserLedgersSortedBySideGroupAndName) {
    const json map = {{"Sales - Goods", {{"group", "Indirect Expenses"}, {"type", "PL"}, {"side", "Income"}}},
                      {"zeta Traders", {{"group", "Sundry Debtors"}, {"type", "BS"}, {"side", "Assets"}}},
                      {"Acme", {{"group", "Sundry Debtors"}, {"type", "BS"}, {"side", "Assets"}}},
                      {"Odd", {{"group", "Current Assets"}, {"unclassified", true}}}};
    // 95 catalogue ledgers plus the 3 user names. Sales - Goods is a catalogue name, so it adds no
    // row.
    const auto list = coaGetAllLedgersIn(map);
    EXPECT_EQ(list.size(), 95u + 3u);
    // Checks the sort order: side, then group, then name, with names strictly increasing inside a
    // group.
    for (size_t i = 1; i < list.size(); ++i) {
        const auto& a = list[i - 1];
        const auto& b = list[i];
        const int side = coaCollate(a.side, b.side);
        ASSERT_LE(side, 0) << a.name << " / " << b.name;
        if (side == 0) {
            const int g = coaCollate(a.group, b.group);
            ASSERT_LE(g, 0) << a.name << " / " << b.name;
            if (g == 0) {
                ASSERT_LT(coaCollate(a.name, b.name), 0) << a.name << " / " << b.name;
            }
        }
    }
    auto find = [&](const std::string& n) { return *std::find_if(list.begin(), list.end(), [&](auto& l) { return l.name == n; }); };
    // The catalogue classifies a standard name whatever the map says.
    EXPECT_EQ(find("Sales - Goods").group, "Direct Income");
    EXPECT_EQ(find("Sales - Goods").source, "standard");
    EXPECT_EQ(find("Odd").source, "user");
    // Odd was stored with only a group, and the listing fills in the type and side from it.
    EXPECT_EQ(find("Odd").type, "BS");
    EXPECT_EQ(find("Odd").side, "Assets");
    EXPECT_TRUE(find("Odd").unclassified);
    EXPECT_EQ(list.front().side, "Assets");
    // Case does not decide the order: "Acme" < "Sundry Debtor" < "zeta Traders" within Sundry Debtors.
    std::vector<std::string> debtors;
    for (const auto& l : list)
        if (l.group == "Sundry Debtors") debtors.push_back(l.name);
    // "Sundry Debtor" and "Sundry Debtors" are catalogue names filed in that group, placed between
    // the user ledgers regardless of case.
    EXPECT_EQ(debtors, (std::vector<std::string>{"Acme", "Sundry Debtor", "Sundry Debtors", "zeta Traders"}));
    EXPECT_LT(coaCollate("Sales - Goods", "Sales Returns"), 0);
    // When names differ only in case, the lower-case one sorts first.
    EXPECT_LT(coaCollate("abc", "ABC"), 0);
}

TEST(CoaRepair, ReturnsEntriesToTheirClassification) {
    json map = {
        {"Sales - Goods", {{"group", "Indirect Expenses"}, {"type", "PL"}, {"side", "Income"}}},
        {"Purchase - Goods", {{"group", "Purchase Accounts"}, {"type", "PL"}, {"side", "Expense"}}},
        {"Office Rent", {{"group", "Indirect Expense"}, {"type", "PL"}, {"side", "Expense"}}},
        {"Acme", {{"group", "Sundry Debtors"}, {"type", "BS"}, {"side", "Liabilities"}}},
        {"Fine", {{"group", "Indirect Expenses"}, {"type", "PL"}, {"side", "Expense"}}},
        {"Odd", {{"group", "Current Assets"}, {"type", "BS"}, {"side", "Assets"}, {"unclassified", true}}},
    };
    // Three entries are repaired: Sales - Goods's group, Purchase - Goods's group, and Acme's
    // side. Office Rent normalises to its correct group and stays; Fine and the unclassified Odd
    // are left alone.
    EXPECT_EQ(accRepairLedgerMapIn(map), 3);
    EXPECT_EQ(map["Sales - Goods"]["group"], "Direct Income");
    EXPECT_EQ(map["Purchase - Goods"]["group"], "Direct Expenses");
    // The stored group is compared after normalisation, so a singular spelling is left as it is.
    EXPECT_EQ(map["Office Rent"]["group"], "Indirect Expense");
    EXPECT_EQ(map["Acme"]["side"], "Assets");
    EXPECT_EQ(map["Odd"]["unclassified"], true);
    // Running the repair again changes nothing.
    EXPECT_EQ(accRepairLedgerMapIn(map), 0);
}

// ---- the screen's actions ------------------------------------------------------------------------

TEST_F(CoaStore, AddEditAndDeleteThroughTheScreen) {
    json fx;
    int st = 0;
    // A whitespace-only name is rejected with 400 before the group is checked.
    call("coa/save", {{"name", "  "}, {"group", "Current Assets"}}, &fx, &st);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"⚠ Ledger name is required"});
    call("coa/save", {{"name", "Courier"}, {"group", ""}}, &fx, &st);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"⚠ Please select a group"});

    // The name is trimmed, and a ledger added here carries no unclassified key.
    call("coa/save", {{"name", " Courier "}, {"group", "Indirect Expenses"}}, &fx, &st);
    EXPECT_EQ(st, 200);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"✅ Ledger \"Courier\" added"});
    EXPECT_EQ(mapNow()["Courier"], json({{"group", "Indirect Expenses"}, {"type", "PL"}, {"side", "Expense"}}));

    // Adding a name that already exists, whether in the map or in the catalogue ("Bank Charges"),
    // gives 409.
    call("coa/save", {{"name", "Courier"}, {"group", "Direct Expenses"}}, &fx, &st);
    EXPECT_EQ(st, 409);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"Ledger \"Courier\" already exists"});
    call("coa/save", {{"name", "Bank Charges"}, {"group", "Direct Expenses"}}, &fx, &st);
    EXPECT_EQ(st, 409);

    // Editing classifies authoritatively and clears the unclassified mark.
    {
        auto ctx = request();
        accEnsureLedger(*ctx, "Misc Receipts", "");
        ASSERT_TRUE(coaSetPostingRole(*ctx, "freight_collected", "Courier"));
        commit(*ctx);
    }
    // "original" names the ledger being edited. When it equals the new name, the entry is edited
    // in place.
    call("coa/save", {{"name", "Misc Receipts"}, {"group", "Indirect Income"}, {"original", "Misc Receipts"}}, &fx, &st);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"✅ Ledger updated"});
    EXPECT_EQ(mapNow()["Misc Receipts"], json({{"group", "Indirect Income"}, {"type", "PL"}, {"side", "Income"}}));

    // A rename without posted lines moves the entry and the roles mapped to it.
    call("coa/save", {{"name", "Courier & Freight"}, {"group", "Direct Income"}, {"original", "Courier"}}, &fx, &st);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"✅ Ledger updated (renamed)"});
    EXPECT_FALSE(mapNow().contains("Courier"));
    EXPECT_EQ(mapNow()["Courier & Freight"]["side"], "Income");
    {
        auto ctx = request();
        EXPECT_EQ(coaPostingMap(*ctx)["freight_collected"], "Courier & Freight");
    }
    // A rename onto a name that already exists is refused.
    call("coa/save", {{"name", "Cash in Hand"}, {"group", "Current Assets"}, {"original", "Courier & Freight"}}, &fx, &st);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"A ledger named \"Cash in Hand\" already exists. Pick another name."});
    // A standard ledger keeps its catalogue group.
    call("coa/save", {{"name", "Bank Charges"}, {"group", "Direct Expenses"}, {"original", "Bank Charges"}}, &fx, &st);
    EXPECT_EQ(st, 409);
    EXPECT_FALSE(mapNow().contains("Bank Charges"));

    // Delete asks first, then removes; standard ledgers cannot be deleted.
    json a = call("coa/delete", {{"name", "Misc Receipts"}}, &fx, &st);
    EXPECT_EQ(a["needsConfirm"], true);
    ASSERT_EQ(fx.size(), 1u);
    EXPECT_EQ(fx[0]["kind"], "confirm");
    EXPECT_EQ(fx[0]["text"], "Delete ledger \"Misc Receipts\"?\n\nThis cannot be undone.");
    EXPECT_TRUE(mapNow().contains("Misc Receipts"));
    json repeat = fx[0]["repeat"]["body"];
    repeat["confirmed"] = true;
    call("coa/delete", repeat, &fx, &st);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"🗑️ Ledger \"Misc Receipts\" deleted"});
    EXPECT_FALSE(mapNow().contains("Misc Receipts"));
    // A standard ledger cannot be deleted even when the delete is confirmed.
    call("coa/delete", {{"name", "Cash in Hand"}, {"confirmed", true}}, &fx, &st);
    EXPECT_EQ(st, 409);
    EXPECT_EQ(fx[0]["text"],
              "Standard COA ledgers can't be deleted (they're part of the base chart). You can rename or change "
              "their group instead.");
}

TEST_F(CoaStore, ListPostingMapAndRepairActions) {
    {
        auto ctx = request();
        accEnsureLedger(*ctx, "Misc Receipts", "");
        json map = accGetLedgerMap(*ctx);
        map["Sales - Goods"] = {{"group", "Indirect Expenses"}, {"type", "PL"}, {"side", "Expense"}};
        map["Acme"] = {{"group", "Sundry Debtors"}, {"type", "BS"}, {"side", "Liabilities"}};
        ASSERT_TRUE(accSaveLedgerMap(*ctx, map));
        commit(*ctx);
    }
    json a = call("coa/ledgers", {{"fy", "2025-26"}});
    EXPECT_EQ(a["fy"], "2025-26");
    // 95 standard ledgers plus Misc Receipts and Acme. The override on Sales - Goods adds no row.
    EXPECT_EQ(a["ledgers"].size(), 97u);
    // An unreadable year falls back to the year of the fixed June 2026 clock.
    EXPECT_EQ(call("coa/ledgers", {{"fy", "nonsense"}})["fy"], "2026-27");
    const json& row = *std::find_if(a["ledgers"].begin(), a["ledgers"].end(), [](const json& r) { return r["name"] == "Misc Receipts"; });
    EXPECT_EQ(row["unclassified"], true);
    // With no postings the closing balance shows as a dash and the count is 0.
    EXPECT_EQ(row["closingText"], "—");
    EXPECT_EQ(row["count"], 0);
    EXPECT_EQ(a["groups"][3]["heading"], "Income (P&L)");
    EXPECT_EQ(a["groups"][3]["groups"][0], json({{"group", "Direct Income"}, {"type", "PL"}, {"side", "Income"}}));

    json fx;
    int st = 0;
    // map-set answers with the role sections. round_off is the sixth role of the first section and
    // is now marked remapped.
    a = call("coa/map-set", {{"role", "round_off"}, {"ledger", "Round Off A/c"}}, &fx, &st);
    EXPECT_EQ(st, 200);
    EXPECT_EQ(a["sections"].size(), 6u);
    EXPECT_EQ(a["sections"][0]["roles"][5], json({{"role", "round_off"},
                                                   {"label", "Rounding off"},
                                                   {"note", "Invoice rounding difference."},
                                                   {"def", "Rounding Off"},
                                                   {"ledger", "Round Off A/c"},
                                                   {"remapped", true}}));
    call("coa/map-set", {{"role", "nope"}, {"ledger", "X"}}, &fx, &st);
    EXPECT_EQ(st, 400);

    // Two ledgers are reclassified: Sales - Goods (group and side) and Acme (side). The second run
    // finds nothing to fix.
    call("coa/repair-groups", json::object(), &fx, &st);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"✅ Re-classified 2 ledgers — refresh Balance Sheet to see changes"});
    call("coa/repair-groups", json::object(), &fx, &st);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"All ledger groups are correctly classified"});

    // No journal entries exist yet, so there are no splits to merge.
    call("coa/merge-all", json::object(), &fx, &st);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"No split ledgers found — every posting role maps to one account."});

    // Audit mode writes nothing.
    ws.setAuditMode(true);
    call("coa/save", {{"name", "Audit Ledger"}, {"group", "Current Assets"}}, &fx, &st);
    EXPECT_EQ(st, 403);
    EXPECT_EQ(call("coa/auto-repair", json::object())["fixed"], 0);
    EXPECT_FALSE(mapNow().contains("Audit Ledger"));

    // Without the Accounting module nothing of the chart is shown.
    ws.setAuditMode(false);
    // With no signed-in user the accounting module is off, and the chart's routes answer 403.
    ws.setUser(std::nullopt);
    call("coa/ledgers", json::object(), &fx, &st);
    EXPECT_EQ(st, 403);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"📒 Accounting is not enabled for your account."});
}

TEST_F(CoaStore, MergeAndRenameRewritePostedLinesUnlessTheMonthIsLocked) {
    {
        auto ctx = request();
        // Two sales, in April and in May, both posting CGST to the legacy "Output CGST". accPost
        // takes rupees, so 1180 becomes 118000 paise.
        for (const char* date : {"2026-04-10", "2026-05-10"}) {
            const json entry = {{"date", date},
                                {"narration", "Sale"},
                                {"lines",
                                 {{{"ledger", "Acme"}, {"group", "Sundry Debtors"}, {"dr", 1180}, {"cr", 0}},
                                  {{"ledger", "Sales - Goods"}, {"group", "Direct Income"}, {"dr", 0}, {"cr", 1000}},
                                  {{"ledger", "Output CGST"}, {"group", "Duties & Taxes"}, {"dr", 0}, {"cr", 90}},
                                  {{"ledger", "GST Output - SGST"}, {"group", "Duties & Taxes"}, {"dr", 0}, {"cr", 90}}}}};
            ASSERT_TRUE(accPost(*ctx, entry).ok) << date;
        }
        accEnsureLedger(*ctx, "Acme", "Sundry Debtors");
        // Locks April, the month of the first sale.
        ctx->set(kAccLockedMonths, json::array({"2026-04"}));
        commit(*ctx);
    }
    // Recomputes the net per ledger from a fresh request after each action.
    const auto netsNow = [&] {
        auto ctx = request();
        return coaLedgerNets(*accJournals(*ctx));
    };
    const auto before = netsNow();
    {
        auto ctx = request();
        const auto splits = coaFindSplits(*ctx);
        ASSERT_EQ(splits.size(), 1u);
        EXPECT_TRUE(splits[0].onlyLegacy);
        // 90 Cr in each of the two entries gives ₹180 Cr, or -18000 paise.
        EXPECT_EQ(splits[0].members[0].balancePaise, -18000);
    }

    // The merge-all asks first, listing what moves where.
    json fx;
    int st = 0;
    call("coa/merge-all", json::object(), &fx, &st);
    ASSERT_EQ(fx.size(), 1u);
    EXPECT_EQ(fx[0]["kind"], "confirm");
    // Only the first 60 bytes are compared. substr counts bytes, so the multi-byte ₹ counts as
    // more than one.
    EXPECT_EQ(fx[0]["text"].get<std::string>().substr(0, 60),
              std::string("• Output CGST → keep GST Output - CGST: Output CGST (₹180.00 Cr)").substr(0, 60));

    // A locked month refuses the whole rewrite; nothing moves.
    call("coa/merge-all", {{"confirmed", true}}, &fx, &st);
    EXPECT_EQ(st, 409);
    EXPECT_EQ(netsNow(), before);
    // Renaming a ledger with lines in a locked month is refused too.
    call("coa/save", {{"name", "Acme Traders"}, {"group", "Sundry Debtors"}, {"original", "Acme"}}, &fx, &st);
    EXPECT_EQ(st, 409);
    EXPECT_TRUE(mapNow().contains("Acme"));

    {
        auto ctx = request();
        ctx->set(kAccLockedMonths, json::array());
        commit(*ctx);
    }
    // After unlocking, both lines move. The target takes exactly the legacy ledger's net, and
    // every other ledger stays the same.
    call("coa/merge-all", {{"confirmed", true}}, &fx, &st);
    EXPECT_EQ(st, 200);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"✅ Done — 2 line(s) reclassified."});
    auto after = netsNow();
    EXPECT_EQ(after.count("Output CGST"), 0u);
    EXPECT_EQ(after.at("GST Output - CGST"), before.at("Output CGST"));
    after.erase("GST Output - CGST");
    auto rest = before;
    rest.erase("Output CGST");
    EXPECT_EQ(after, rest);
    {
        auto ctx = request();
        EXPECT_TRUE(coaFindSplits(*ctx).empty());
    }

    // A rename carries the posted lines with it.
    call("coa/save", {{"name", "Acme Traders"}, {"group", "Sundry Debtors"}, {"original", "Acme"}}, &fx, &st);
    EXPECT_EQ(st, 200);
    after = netsNow();
    EXPECT_EQ(after.count("Acme"), 0u);
    // Acme was debited ₹1,180 in each sale: 2 × 118000 = 236000 paise, now under the new name.
    EXPECT_EQ(after.at("Acme Traders"), 236000);
    EXPECT_FALSE(mapNow().contains("Acme"));
    // Deleting a ledger with lines in the selected year is refused.
    call("coa/delete", {{"name", "Acme Traders"}, {"fy", "2026-27"}}, &fx, &st);
    EXPECT_EQ(st, 409);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"Cannot delete \"Acme Traders\" — 2 journal entries use this ledger. "
                                                   "Remove or reassign those entries first."});
    // Nor in a later year while it carries the balance brought forward.
    call("coa/delete", {{"name", "Acme Traders"}, {"fy", "2027-28"}}, &fx, &st);
    EXPECT_EQ(st, 409);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"Cannot delete \"Acme Traders\" — it carries a balance brought "
                                                   "forward of ₹2,360.00 Dr. Transfer or clear the balance first."});
}

namespace {

// A journal server that refuses every commit with "offline" and every removal, used to test how a
// merge reports entries the server did not take.
struct RefusingServer final : JournalServer {
    ServerCommit commit(RequestContext&, const JournalEntry&) override { return {false, "offline"}; }
    bool remove(RequestContext&, const JournalEntry&) override { return false; }
};

}  // namespace

TEST_F(CoaStore, OneMergeReportsWhatMovedAndWhatTheServerDidNotTake) {
    {
        auto ctx = request();
        // The lines carry no groups, and the ledger "Petty Cash Box" exists only through this
        // posting.
        const json entry = {{"date", "2026-06-01"},
                            {"narration", "Float"},
                            {"lines",
                             {{{"ledger", "Petty Cash Box"}, {"dr", 500}, {"cr", 0}},
                              {{"ledger", "Capital Account"}, {"dr", 0}, {"cr", 500}}}}};
        ASSERT_TRUE(accPost(*ctx, entry).ok);
        commit(*ctx);
    }
    json fx;
    int st = 0;
    json a = call("coa/merge", {{"from", "Petty Cash Box"}, {"to", "Cash in Hand"}}, &fx, &st);
    EXPECT_EQ(a["lines"], 1);
    // The single ₹500 debit moves, with no credit.
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"✅ Petty Cash Box merged into Cash in Hand — 1 line(s) across 1 "
                                                   "voucher(s). Dr ₹500.00 / Cr ₹0.00 moved. Trial balance unchanged."});
    // Nothing left to move.
    EXPECT_EQ(call("coa/merge", {{"from", "Petty Cash Box"}, {"to", "Cash in Hand"}})["lines"], 0);

    // The server refusing the amended rows leaves the local books merged and says how many did not reach it.
    RefusingServer refusing;
    ws.setJournalServer(&refusing);
    // The refusing server is swapped in for this one merge and cleared before the assertions, so
    // later requests do not reach the stack object.
    a = call("coa/merge", {{"from", "Cash in Hand"}, {"to", "Main Cash"}}, &fx, &st);
    ws.setJournalServer(nullptr);
    EXPECT_EQ(a["notOnServer"], 1);
    EXPECT_EQ(toasts(fx), std::vector<std::string>{"⚠️ 1 of 1 vouchers did not reach the server. Re-run the merge."});
    auto ctx = request();
    // The local merge stands: ₹500 = 50000 paise now sits under Main Cash.
    EXPECT_EQ(coaLedgerNets(*accJournals(*ctx)).at("Main Cash"), 50000);
}
