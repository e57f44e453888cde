/*
 * Tests the repairs that bring stored stock JSON back in line: exactly one opening movement per
 * goods item matching the item's opening fields, services stripped of stock, goods that never came
 * in removed, and the relink plan that rebuilds document movements from saved bills and invoices.
 * Each repair edits the item and movement arrays in place, returns how many things it changed and
 * adds the ids of items whose balances need recomputing to a set. Rerunning a repair is checked to
 * report zero and change nothing.
 */
#include "stock/stock_repair.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "stock/stock_fifo.hpp"

using namespace kovira;
using namespace kovira::stock;

namespace {

// The HSN marks this as goods; openingDate is left out when empty, so the repair has to supply its
// default date.
json goods(const std::string& id, double openingQty = 0, double openingRate = 0, const std::string& openingDate = "") {
    json it = {{"id", id}, {"name", id}, {"hsn", "2523"}, {"unit", "BAG"}, {"openingQty", openingQty},
               {"openingRate", openingRate}};
    if (!openingDate.empty()) it["openingDate"] = openingDate;
    return it;
}
// kind defaults to the type, and every movement gets ref "R", so a rewritten opening showing
// "Opening" proves the repair set that ref.
json move(const std::string& id, const std::string& itemId, const std::string& type, double qty, double rate = 0,
          const std::string& date = "2026-04-01", const std::string& kind = "") {
    return {{"id", id}, {"itemId", itemId}, {"type", type}, {"qty", qty}, {"rate", rate}, {"date", date},
            {"kind", kind.empty() ? type : kind}, {"ref", "R"}};
}

// Gives fresh ids NEW1, NEW2, … counting per instance; passed through std::ref so the repair's
// calls advance this counter rather than a copy's.
struct Ids {
    int n = 0;
    std::string operator()() { return "NEW" + std::to_string(++n); }
};

// Uses 2026-03-31 as the default opening date and a fresh counter, so new ids start at NEW1 in
// every call; the touched set is handed back only when asked for.
int openings(json& items, json& moves, std::set<std::string>* touched = nullptr) {
    std::set<std::string> t;
    Ids ids;
    const int n = repairOpeningMovements(items, moves, "2026-03-31", std::ref(ids), t);
    if (touched) *touched = t;
    return n;
}

// Collects each record's id in order, to compare which records survived a repair.
std::vector<std::string> idsOf(const json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["id"]);
    return out;
}

}  // namespace

// Each case: the items and movements as stored, the count the repair reports, and what the ledger holds
// afterwards. A second run always reports 0 and changes nothing.
TEST(StockRepair, OpeningDatesLeaveExactlyOneOpeningPerItem) {
    struct Case {
        const char* name;
        json items, moves;
        int repaired;
        std::vector<std::string> idsAfter;
    };
    // In the two-openings case o1 is rewritten to the item's date and o2 is removed, counting 2,
    // while the sale s1 stays. A missing opening is created as NEW1; an item whose opening
    // quantity is 0 loses its opening movement; a 99-coded item without a goods flag loses it too.
    const Case cases[] = {
        {"consistent already", json::array({goods("A", 10, 5, "2026-03-31")}),
         json::array({move("o1", "A", "opening", 10, 5, "2026-03-31")}), 0, {"o1"}},
        {"missing opening is written on the default date", json::array({goods("A", 10, 5)}), json::array(), 1, {"NEW1"}},
        {"two openings: the first rewritten, the second removed", json::array({goods("A", 10, 5, "2026-03-31")}),
         json::array({move("o1", "A", "opening", 10, 5, "2025-03-31"), move("s1", "A", "out", 2, 0, "2026-04-02"),
                      move("o2", "A", "opening", 10, 5, "2026-03-31")}),
         2, {"o1", "s1"}},
        {"opening quantity gone: the movement goes", json::array({goods("A", 0, 0, "2026-03-31")}),
         json::array({move("o1", "A", "opening", 4, 5, "2026-03-31")}), 1, {}},
        {"a service keeps no opening",
         json::array({json{{"id", "S"}, {"name", "Design"}, {"hsn", "998314"}, {"openingQty", 3}, {"openingRate", 1}}}),
         json::array({move("o1", "S", "opening", 3, 1)}), 1, {}},
    };
    for (const auto& c : cases) {
        json items = c.items, moves = c.moves;
        EXPECT_EQ(openings(items, moves), c.repaired) << c.name;
        EXPECT_EQ(idsOf(moves), c.idsAfter) << c.name;
        const json again = moves;
        EXPECT_EQ(openings(items, moves), 0) << c.name;
        EXPECT_EQ(moves, again) << c.name;
    }
}

TEST(StockRepair, ARewrittenOpeningCarriesTheItemsFieldsAndTheWalkCountsItOnce) {
    json items = json::array({goods("A", 10, 5)});
    json moves = json::array({move("o1", "A", "opening", 7, 9, "2025-03-31"), move("o2", "A", "opening", 7, 9)});
    std::set<std::string> touched;
    // o1 is rewritten and o2 removed, so 2 changes on one item, and only A needs recomputing.
    EXPECT_EQ(openings(items, moves, &touched), 2);
    EXPECT_EQ(touched, std::set<std::string>{"A"});
    ASSERT_EQ(moves.size(), 1u);
    // The rewrite takes the item's 10 @ 5 rather than the movement's 7 @ 9, so its value is 10 × 5
    // = 50, and the date falls back to the default because the item had none.
    EXPECT_EQ(moves[0]["qty"], 10);
    EXPECT_EQ(moves[0]["value"], 50);
    EXPECT_EQ(moves[0]["date"], "2026-03-31");
    EXPECT_EQ(moves[0]["ref"], "Opening");
    EXPECT_EQ(items[0]["openingDate"], "2026-03-31");  // the date used is kept on the item
    // Walking the item with its single opening gives 10, not 20: the item's own opening fields are
    // not added as a second layer.
    EXPECT_EQ(stockFifo(itemFromJson(items[0]), {movementFromJson(moves[0], 0)}).qty, 10);
}

TEST(StockRepair, ServicesLoseTheirStockButAGoodsFlagWins) {
    json items = json::array(
        {json{{"id", "S"}, {"name", "Consulting"}, {"hsn", "998311"}, {"openingQty", 2}, {"currentQty", 5}},
         json{{"id", "G"}, {"name", "Printed forms"}, {"hsn", "9985"}, {"isService", false}},
         json{{"id", "C"}, {"name", "Cement"}, {"hsn", "2523"}}});
    json moves = json::array({move("1", "S", "in", 5, 10), move("2", "G", "in", 5, 10), move("3", "C", "in", 1, 1)});
    std::set<std::string> touched;
    // Only S counts: its 99 code with no goods flag makes it a service, so its flags are set, both
    // quantities zeroed and its movement "1" deleted. G's 9985 code is overridden by isService
    // false, and C is plain goods.
    EXPECT_EQ(repairServiceItems(items, moves, touched), 1);
    EXPECT_EQ(items[0]["isService"], true);
    EXPECT_EQ(items[0]["category"], "service");
    EXPECT_EQ(items[0]["openingQty"], 0);
    EXPECT_EQ(items[0]["currentQty"], 0);
    EXPECT_EQ(idsOf(moves), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(repairServiceItems(items, moves, touched), 0);
}

TEST(StockRepair, PhantomsAreGoodsThatNeverCameIn) {
    json items = json::array({goods("sold-only"), goods("bought"), goods("opened", 5, 10),
                              json{{"id", "S"}, {"name", "Audit"}, {"hsn", "998222"}, {"currentQty", 3}},
                              goods("counted-up")});
    json moves = json::array({move("1", "sold-only", "out", 4), move("2", "bought", "in", 3, 10),
                              move("3", "bought", "out", 1), move("4", "counted-up", "in", 2, 0, "2026-04-01", "in")});
    // Only index 0 is a phantom: it has an out but no in and no opening. An in at rate 0 still
    // counts as stock coming in, and the service is not a phantom.
    std::vector<size_t> ph = phantomItems(items, moves);
    EXPECT_EQ(ph, std::vector<size_t>{0});
    std::set<std::string> touched;
    EXPECT_EQ(repairPhantomItems(items, moves, touched), 1);
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{"bought", "opened", "S", "counted-up"}));
    // The removed item's movement "1" goes with it, which shifts the service to items[2].
    EXPECT_EQ(idsOf(moves), (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_EQ(items[2]["currentQty"], 0);  // the service stays, at zero
    EXPECT_EQ(touched.count("sold-only"), 0u);  // nothing left to recompute
    EXPECT_TRUE(phantomItems(items, moves).empty());
    EXPECT_EQ(repairPhantomItems(items, moves, touched), 0);
}

TEST(StockRepair, RelinkReplaysBillsThenInvoicesInDateOrderWithTheirGoodsLinesOnly) {
    const json bills = json::array(
        {json{{"billNo", "PB-2"}, {"billDate", "2026-04-05"}, {"supName", "Ace"},
              {"rows", {{{"desc", "Cement"}, {"hsn", "2523"}, {"qty", "10"}, {"rate", "300"}},
                        {{"desc", "Free sample"}, {"hsn", "2523"}, {"qty", "1"}, {"rate", "0"}}}}},
         json{{"billNo", "PB-1"}, {"billDate", "2026-04-01"}, {"supName", "Ace"},
              {"rows", {{{"desc", "Sand"}, {"hsn", "2505"}, {"qty", 4}, {"rate", 50}}}}},
         json{{"billNo", "EXP-1"}, {"billDate", "2026-04-02"}, {"isExpense", true},
              {"rows", {{{"desc", "Tea"}, {"qty", 1}, {"rate", 50}}}}},
         json{{"billNo", "PB-3"}, {"billDate", "2026-04-03"},
              {"rows", {{{"desc", "Freight"}, {"hsn", "996511"}, {"qty", 1}, {"rate", 900}}}}}});
    const json invoices = json::array(
        {json{{"invNo", "INV-2"}, {"invDate", "2026-04-09"}, {"buyerName", "B"},
              {"rows", {{{"desc", "cement"}, {"qty", "3"}, {"rate", "400"}}, {{"desc", ""}, {"hsn", ""}, {"qty", 2}}}}},
         json{{"invNo", "INV-1"}, {"invDate", "2026-04-08"}, {"itemType", "services"},
              {"rows", {{{"desc", "Design"}, {"qty", 1}, {"rate", 100}}}}},
         json{{"invNo", "INV-3"}, {"invDate", "2026-04-07"}, {"buyerName", "C"},
              {"rows", {{{"desc", "Sand"}, {"qty", 0}}, {{"desc", ""}, {"hsn", "2523"}, {"qty", 1}}}}}});
    // Bills come before invoices whatever their dates, each group sorted by date. EXP-1 is an
    // expense and PB-3 holds only a 99-coded freight line, so neither appears; PB-2's zero-rate
    // sample line does not survive either. INV-1 is a services invoice and is dropped; INV-3 keeps
    // only its quantity-1 line, INV-2 only its cement line.
    const std::vector<StockDoc> plan = relinkPlan(bills, invoices);
    std::vector<std::string> refs;
    for (const auto& d : plan) refs.push_back(d.ref + ":" + d.type + ":" + std::to_string(d.lines.size()));
    EXPECT_EQ(refs, (std::vector<std::string>{"PB-1:in:1", "PB-2:in:1", "INV-3:out:1", "INV-2:out:1"}));
    // Quantities and rates given as strings such as "300" come out as numbers.
    EXPECT_EQ(plan[1].lines[0].rate, 300);
    EXPECT_EQ(plan[1].party, "Ace");

    // Among these, only the opening and the sales-return movements are kept; consumption,
    // adjustment and purchase movements are not.
    EXPECT_TRUE(keptByRelink(move("1", "A", "opening", 1)));
    EXPECT_TRUE(keptByRelink(move("2", "A", "in", 1, 1, "2026-04-01", "sales_return")));
    EXPECT_FALSE(keptByRelink(move("3", "A", "out", 1, 0, "2026-04-01", "consumption")));
    EXPECT_FALSE(keptByRelink(move("4", "A", "adjustment", 1)));
    EXPECT_FALSE(keptByRelink(move("5", "A", "in", 1, 1, "2026-04-01", "purchase")));
}
