/*
 * Exercises the stock store end to end against a LocalStore in a temporary directory: document
 * movements replaced per document, the inventory mode gate on sales, the item form and its routes,
 * line suggestions, removal of movements stored without a kind, the opening repair route and
 * relink. The fixture opens the store, gives the workspace a fixed clock and registers the stock
 * routes on a router. Helpers either run a function inside one committed RequestContext or send a
 * route through runAction, folding a refusal into an error object. Tests then read the lists under
 * the stock keys back to check what was stored.
 */
#include "stock/stock_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../platform/store_test_dir.hpp"
#include "action_runner.hpp"
#include "common/ids.hpp"
#include "platform/api_router.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "stock/stock_api.hpp"
#include "stock/stock_moves.hpp"

using namespace kovira;
using namespace kovira::stock;
using kovira::platform::ApiRouter;
using kovira::platform::LocalStore;
using kovira::platform::Workspace;
using kovira::testing::TempDir;
using kovira::testing::toastTexts;
namespace keys = kovira::platform::keys;

namespace {

class StockStore : public ::testing::Test {
protected:
    // The fixed clock keeps default dates such as the opening date stable; routes must be
    // registered before any call.
    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setClock(clock);
        kovira::platform::registerStockApi(router);
    }
    // Runs `f` in one request and commits it.
    template <class F>
    auto inRequest(F f) {
        platform::RequestContext ctx(ws, *store);
        // The value is still returned when commit fails; the failure is only recorded as a test
        // failure.
        auto out = f(ctx);
        EXPECT_TRUE(ctx.commit());
        return out;
    }
    json call(const std::string& route, const json& body, json* effects = nullptr) {
        auto r = kovira::testing::runAction(router, ws, *store, route, body);
        if (effects) *effects = r.effects;
        // Refusals become {"error": message}, so errors and answers are read the same way; effects
        // such as toasts are copied out only when a pointer is given.
        return r.refused() ? json{{"error", r.message}} : r.answer;
    }
    // Reading in a request of its own sees everything committed before it.
    json list(std::string_view key) {
        return inRequest([&](platform::RequestContext& ctx) { return ctx.getList(key); });
    }
    int replace(const StockDoc& d) {
        return inRequest([&](platform::RequestContext& ctx) { return stockReplaceDocMovements(ctx, d); });
    }
    std::string check(const std::vector<SaleLine>& lines, std::vector<std::string> own = {}) {
        // Checks a goods sale; the refs in own are passed through so a document being re-saved is
        // not blocked by its own earlier movements.
        return inRequest([&](platform::RequestContext& ctx) { return stockCheckBeforeSale(ctx, lines, "goods", own); });
    }
    // Sends a GET with an empty body and returns the answer even if the action was refused.
    json get(const std::string& route) { return kovira::testing::runAction(router, ws, *store, route, json(), "GET").answer; }
    void mode(const std::string& m) { call("stk/mode", {{"mode", m}}); }
    // Matches the exact stored name and returns a null json when no item has it.
    json item(const std::string& name) {
        for (const auto& it : list(keys::kStkItems))
            if (it["name"] == name) return it;
        return json();
    }

    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    FixedClock clock{1775100000000};  // 2026-04-02
    ApiRouter router;
};

StockDoc purchase(const std::string& ref, double qty, double rate, const std::string& date = "2026-04-02") {
    // One Cement goods line; the sale adds a service line with HSN 998314, which must create
    // neither an item nor a movement.
    return {ref, "in", "purchase", "Ace Cements", date, {{"Cement", "2523", "BAG", qty, rate, false}}};
}
StockDoc sale(const std::string& ref, double qty, const std::string& date = "2026-04-05") {
    return {ref, "out", "sale", "Buyer", date, {{"Cement", "2523", "BAG", qty, 400, false},
                                               {"Site supervision", "998314", "NOS", 1, 5000, false}}};
}

}  // namespace

TEST_F(StockStore, DocumentsMoveStockAndReSavingReplacesTheirMovements) {
    // Each save returns the number of movements written, 1 here because only goods lines move
    // stock.
    EXPECT_EQ(replace(purchase("PB-1", 10, 100)), 1);
    EXPECT_EQ(replace(purchase("PB-2", 10, 120, "2026-04-03")), 1);
    EXPECT_EQ(replace(sale("INV-1", 15)), 1);
    EXPECT_EQ(replace(sale("INV-1", 15)), 1);  // again: replaced, not added
    ASSERT_EQ(list(keys::kStkItems).size(), 1u);  // the service line made no item
    const json moves = list(keys::kStkMovements);
    ASSERT_EQ(moves.size(), 3u);
    // Selling 15 takes 10 @ 100 and 5 @ 120, i.e. 1000 + 600; the 5 left @ 120 give the 600 below.
    EXPECT_EQ(moves[2]["value"], 1600);  // the FIFO cost stamped on the sale
    json cement = item("Cement");
    EXPECT_EQ(cement["currentQty"], 5);
    EXPECT_EQ(cement["currentVal"], 600);
    EXPECT_EQ(cement["autoCreated"], true);

    // A backdated purchase revalues the sale that follows it.
    replace(purchase("PB-0", 5, 80, "2026-04-01"));
    // The 2026-04-01 purchase of 5 @ 80 is now sold first: the sale takes 5 @ 80 and 10 @ 100,
    // leaving only the 120 layer.
    EXPECT_EQ(item("Cement")["currentVal"], 1200);  // 10 @ 120

    // Deleting the invoice gives its stock back.
    EXPECT_EQ(inRequest([](platform::RequestContext& ctx) { return stockRemoveDocMovements(ctx, "INV-1", "sale"); }), 1);
    // 5 + 10 + 10 bought with no sale left to count.
    EXPECT_EQ(item("Cement")["currentQty"], 25);
}

TEST_F(StockStore, OnlyModeOnRefusesASaleAndOffRecordsNothing) {
    replace(purchase("PB-1", 5, 100));
    const std::vector<SaleLine> ten = {{"Cement", "2523", 10, false}};
    EXPECT_EQ(check(ten), "");  // not answered: never blocks
    mode("on");
    EXPECT_EQ(check(ten),
              "⛔ Cannot sell more than you hold:\n\nCement: hold 5.00, selling 10\n\nRecord the purchase (or the "
              "opening stock) first.");
    // The invoice being re-saved does not count its own earlier sale as gone.
    replace(sale("INV-9", 5));
    // With INV-9 excluded, its 5 sold do not count, so 5 are held and the sale passes; without it
    // nothing is held and the check refuses.
    EXPECT_EQ(check({{"Cement", "2523", 5, false}}, {"INV-9"}), "");
    EXPECT_NE(check({{"Cement", "2523", 5, false}}), "");

    mode("off");
    // With mode off the save writes nothing and returns 0, so the list keeps PB-1's and INV-9's
    // movements only.
    EXPECT_EQ(replace(sale("INV-10", 1)), 0);
    EXPECT_EQ(list(keys::kStkMovements).size(), 2u);
    EXPECT_EQ(get("stk/mode")["mode"], "off");
    // An empty body clears the mode instead of setting it.
    call("stk/mode", json::object());  // back to not answered
    EXPECT_EQ(get("stk/mode")["mode"], "");
}

TEST_F(StockStore, TheItemFormKeepsOneOpeningMovementAndTheValuationReadsIt) {
    json effects;
    const json saved = call("stk/item-save", {{"name", "Steel Rod 8mm"}, {"hsn", "7214"}, {"unit", "KGS"},
                                              {"openingQty", 100}, {"openingRate", 60}, {"reorderLevel", 100}},
                            &effects);
    ASSERT_TRUE(saved.value("saved", false)) << saved.dump();
    EXPECT_EQ(toastTexts(effects).at(0), "Stock item added");
    const std::string id = saved["item"]["id"];
    // No opening date was sent, so the item gets 2026-03-31 under the fixed clock.
    EXPECT_EQ(saved["item"]["openingDate"], "2026-03-31");

    // Saving with the id edits the existing item and rewrites its one opening movement rather than
    // adding another.
    call("stk/item-save", {{"id", id}, {"name", "Steel Rod 8mm"}, {"openingQty", 50}, {"openingRate", 60}});
    json moves = list(keys::kStkMovements);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0]["qty"], 50);
    EXPECT_EQ(moves[0]["ref"], "Opening");

    const json items = call("stk/items", json::object());
    EXPECT_EQ(items["items"][0]["reorder"], true);
    // 50 @ 60 = 3000, formatted with the rupee sign and two decimals.
    EXPECT_EQ(items["totalText"], "₹3,000.00");

    EXPECT_EQ(call("stk/issue", {{"itemId", id}, {"qty", 20}, {"project", "Site A"}, {"date", "2026-04-10"}})["issued"], true);
    // 20 issued leaves 30, so issuing 40 is not refused but turned into a question.
    EXPECT_EQ(call("stk/issue", {{"itemId", id}, {"qty", 40}, {"project", "Site A"}})["question"],
              "Issuing 40 exceeds the available balance of 30. Stock will go negative. Continue?");
    EXPECT_EQ(call("stk/issue", {{"itemId", id}, {"qty", 0}, {"project", "Site A"}})["error"],
              "⚠️ Enter a quantity greater than zero.");
    // Counting 25 against 30 held consumes 5 like a sale.
    EXPECT_EQ(call("stk/adjust", {{"itemId", id}, {"count", 25}})["message"], "Stock adjusted to 25 KGS");
    EXPECT_EQ(call("stk/adjust", {{"itemId", id}, {"count", "abc"}})["error"], "Invalid quantity");

    const json before = call("stk/valuation", {{"asOf", "2026-03-31"}});
    // On 2026-03-31 only the opening counts: 50 @ 60; now 25 @ 60 remain.
    EXPECT_EQ(before["totalValue"], 3000);
    const json now = call("stk/valuation", json::object());
    EXPECT_EQ(now["totalValue"], 1500);
    EXPECT_EQ(now["totalCogs"], 1500);  // 20 issued + 5 counted short, at 60
    // An impossible calendar date is refused with the text quoted back.
    EXPECT_EQ(call("stk/valuation", {{"asOf", "31-02-2026"}})["error"], "Unreadable date \"31-02-2026\"");

    EXPECT_TRUE(call("stk/item-delete", {{"itemId", id}}).contains("error"));  // it has movements
    EXPECT_EQ(call("stk/item-save", {{"name", "  "}})["error"], "Item name required");

    // Opening quantity back to 0: the opening movement goes.
    const json other = call("stk/item-save", {{"name", "Sand"}, {"openingQty", 3}, {"openingRate", 10}});
    // Opening quantity 0 removes the opening movement, which leaves the item with no movements, so
    // the delete below succeeds.
    call("stk/item-save", {{"id", other["item"]["id"]}, {"name", "Sand"}, {"openingQty", 0}});
    EXPECT_EQ(item("Sand")["currentQty"], 0);
    EXPECT_EQ(call("stk/item-delete", {{"itemId", other["item"]["id"]}})["deleted"], true);
}

TEST_F(StockStore, LineSuggestionsComeFromTheMaster) {
    call("stk/item-save", {{"name", "Cement OPC 53"}, {"hsn", "2523"}, {"gstRate", 28}, {"openingQty", 4},
                           {"openingRate", 350}});
    // "opc" matches inside the name; the rate offered is the item's opening rate, and addText
    // offers to add the typed text as a new item.
    const json s = call("stk/suggest", {{"text", "opc"}});
    ASSERT_EQ(s["items"].size(), 1u);
    EXPECT_EQ(s["items"][0]["detail"], "HSN/SAC 2523 · GST 28%");
    EXPECT_EQ(s["items"][0]["rate"], 350);
    EXPECT_EQ(s["addText"], "➕ Add “opc” to master");
    // A single-character text brings no suggestions.
    EXPECT_TRUE(call("stk/suggest", {{"text", "o"}})["items"].empty());
    EXPECT_EQ(call("stk/hsn-search", {{"q", "7214"}})["codes"][0]["gstRate"], 18);
}

// Movements stored before they carried a kind are still found by the document that made them.
TEST_F(StockStore, MovementsStoredWithoutAKindAreRemovedByTheirDocument) {
    inRequest([&](platform::RequestContext& ctx) {
        // Written straight into the list, bypassing the routes, so none of these movements has a
        // kind field.
        return ctx.setList(keys::kStkMovements,
                           json::array({{{"id", "1"}, {"itemId", "X"}, {"type", "out"}, {"qty", 2}, {"ref", "INV-7"}},
                                        {{"id", "2"}, {"itemId", "X"}, {"type", "in"}, {"qty", 5}, {"ref", "INV-7"}},
                                        {{"id", "3"}, {"itemId", "X"}, {"type", "out"}, {"qty", 1}, {"ref", "INV-70"}}}));
    });
    // Removing INV-7's sale movements takes only the out with that exact ref: the in with the same
    // ref and the out of INV-70 stay.
    EXPECT_EQ(inRequest([&](platform::RequestContext& ctx) { return stockRemoveDocMovements(ctx, "INV-7", "sale"); }), 1);
    std::vector<std::string> ids;
    for (const auto& m : list(keys::kStkMovements)) ids.push_back(m["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"}));
}

TEST_F(StockStore, TheOpeningRepairRewritesOpeningsAndSaysWhenThereWasNothingToDo) {
    const json saved = call("stk/item-save", {{"name", "Cement"}, {"hsn", "2523"}, {"openingQty", 10}, {"openingRate", 300}});
    const std::string id = saved["item"]["id"];
    // An opening written twice by older books: the item would seem to hold 20.
    inRequest([&](platform::RequestContext& ctx) {
        json moves = ctx.getList(keys::kStkMovements);
        // The copy differs only in id, so the walk would count the opening twice.
        json twin = moves[0];
        twin["id"] = "MV-twin";
        moves.push_back(twin);
        return ctx.setList(keys::kStkMovements, moves);
    });
    json effects;
    // One change: the twin is removed and Cement's balance recomputed to 10.
    EXPECT_EQ(call("stk/repair-openings", json::object(), &effects)["repaired"], 1);
    EXPECT_EQ(toastTexts(effects).at(0), "✅ Repaired 1 stock movement(s) — balances recomputed");
    EXPECT_EQ(list(keys::kStkMovements).size(), 1u);
    EXPECT_EQ(item("Cement")["currentQty"], 10);
    EXPECT_EQ(call("stk/repair-openings", json::object(), &effects)["message"],
              "Nothing to repair — stock data already consistent");
    // Opened with the page, a repair with nothing to do says nothing.
    call("stk/repair-openings", {{"quiet", true}}, &effects);
    EXPECT_TRUE(toastTexts(effects).empty());
}

TEST_F(StockStore, RelinkRebuildsDocumentMovementsFromSavedBillsAndInvoices) {
    call("stk/item-save", {{"name", "Cement"}, {"hsn", "2523"}, {"aliases", "OPC cement"}, {"openingQty", 5},
                           {"openingRate", 280}, {"openingDate", "2026-03-31"}});
    const std::string id = item("Cement")["id"];
    // Issuing 2 leaves 3 of the 5 @ 280 before any relink.
    call("stk/issue", {{"itemId", id}, {"qty", 2}, {"project", "Site A"}, {"date", "2026-04-02"}});
    inRequest([&](platform::RequestContext& ctx) {
        return ctx.setList(keys::kPiSavedList,
                           json::array({{{"id", "PB-1"}, {"billNo", "PB-1"}, {"billDate", "2026-04-01"}, {"supName", "Ace"},
                                         {"rows", {{{"desc", "Cement"}, {"hsn", "2523"}, {"qty", "10"}, {"rate", "300"}}}}}})) &&
               ctx.setList(keys::kInvSavedList,
                           json::array({{{"id", "INV-1"}, {"invNo", "INV-1"}, {"invDate", "2026-04-03"}, {"buyerName", "B"},
                                         {"rows", {{{"desc", "OPC Cement 53 grade"}, {"hsn", "2523"}, {"qty", "12"}}}}}}));
    });
    // Without confirmed the route only asks, changing nothing.
    EXPECT_EQ(call("stk/relink", json::object())["needsConfirm"], true);
    EXPECT_EQ(list(keys::kStkMovements).size(), 2u);  // nothing changed before the confirmation

    json effects;
    const json done = call("stk/relink", {{"confirmed", true}}, &effects);
    // Two document movements are written, the purchase and the sale; the issue movement does not
    // survive the rebuild, while the opening does.
    EXPECT_EQ(done["movements"], 2);
    std::vector<std::string> kinds;
    for (const auto& m : list(keys::kStkMovements)) kinds.push_back(m["kind"].get<std::string>() + ":" + m["ref"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"opening:Opening", "purchase:PB-1", "sale:INV-1"}));
    ASSERT_EQ(list(keys::kStkItems).size(), 1u);  // the invoice's line found Cement through its alias
    EXPECT_EQ(item("Cement")["currentQty"], 3);
    EXPECT_EQ(item("Cement")["currentVal"], 900);  // 5 @ 280 and 7 @ 300 sold first
    // A second relink gives the same ledger.
    call("stk/relink", {{"confirmed", true}});
    EXPECT_EQ(list(keys::kStkMovements).size(), 3u);
    EXPECT_EQ(item("Cement")["currentVal"], 900);
}
