/*
 * Drives the FIFO stock valuation through hand-built ledgers for one item and checks cost of goods
 * sold, closing quantity, value and average rate, the running balances stamped on each movement,
 * and shortfalls. Helpers stamp each movement with its list position, which records entry order,
 * while the results show the walk ordering by date, with a purchase before a sale on the same day.
 * Further tests cover opening handling and the as-of cut-off, services, item name matching, the
 * pre-sale shortfall text, the inventory mode suggestion and HSN code search.
 */
#include "stock/stock_fifo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stock/hsn_master.hpp"

using namespace kovira;
using namespace kovira::stock;

namespace {

// The id defaults to type plus date, so two movements of one type on one day share an id unless a
// ref is given; a ref doubles as the id.
Movement mv(const std::string& date, const std::string& type, double qty, double rate = 0, const std::string& ref = "") {
    Movement m;
    m.itemId = "I1";
    m.id = ref.empty() ? type + date : ref;
    m.date = date;
    m.type = type;
    m.qty = qty;
    m.rate = rate;
    m.ref = ref;
    return m;
}

// Ledger positions follow the order the movements are listed in.
std::vector<Movement> ledger(std::vector<Movement> ms) {
    // pos is the index in the list as written, i.e. entry order, not date order.
    for (size_t i = 0; i < ms.size(); ++i) ms[i].pos = i;
    return ms;
}

// HSN 2523 does not begin with 99, so this item is treated as goods.
Item goods() {
    Item it;
    it.id = "I1";
    it.name = "Cement";
    it.hsn = "2523";
    return it;
}

}  // namespace

TEST(StockFifo, OldestLayersAreSoldFirstAtTheirOwnRates) {
    struct Case {
        const char* name;
        std::vector<Movement> moves;
        double cogs, qty, value, avg;
    };
    // Each case gives cogs, closing qty, closing value and average rate. First case: selling 15
    // takes all 10 @ 100 and 5 @ 120, so cogs is 1000 + 600 = 1600 and 5 @ 120 = 600 remains.
    // Second: 100 @ 10 plus 20 @ 20 gives 1400, leaving 30 @ 20 = 600.
    const std::vector<Case> cases = {
        {"10 @ 100 and 10 @ 120, sell 15",
         {mv("2026-04-01", "in", 10, 100), mv("2026-04-02", "in", 10, 120), mv("2026-04-03", "out", 15)},
         1600, 5, 600, 120},
        {"100 @ 10 and 50 @ 20, sell 120",
         {mv("2026-04-01", "in", 100, 10), mv("2026-04-02", "in", 50, 20), mv("2026-04-03", "out", 120)},
         1400, 30, 600, 20},
        {"the same entered in reverse order",
         {mv("2026-04-03", "out", 120), mv("2026-04-02", "in", 50, 20), mv("2026-04-01", "in", 100, 10)},
         1400, 30, 600, 20},
        {"a backdated purchase is consumed before the later one",
         {mv("2026-05-01", "in", 10, 120), mv("2026-05-10", "out", 15), mv("2026-04-01", "in", 10, 100)},
         1600, 5, 600, 120},
        {"a sale and a purchase on one day: the purchase first",
         {mv("2026-04-05", "out", 10), mv("2026-04-05", "in", 10, 5)}, 50, 0, 0, 0},
        {"a downward count adjustment consumes like a sale",
         {mv("2026-04-01", "opening", 10, 7), mv("2026-04-09", "adjustment", 4)}, 28, 6, 42, 7},
    };
    for (const auto& c : cases) {
        // The reversed and backdated cases must give the same numbers as their date-ordered twins,
        // which holds only because the walk sorts by date, not by pos. The same-day case sells 10
        // after buying 10 @ 5: cogs 50 and nothing left.
        const FifoResult r = stockFifo(goods(), ledger(c.moves));
        EXPECT_DOUBLE_EQ(r.cogs, c.cogs) << c.name;
        EXPECT_DOUBLE_EQ(r.qty, c.qty) << c.name;
        EXPECT_DOUBLE_EQ(r.value, c.value) << c.name;
        EXPECT_DOUBLE_EQ(r.avgRate, c.avg) << c.name;
        EXPECT_TRUE(r.shortfalls.empty()) << c.name;
    }
}

TEST(StockFifo, RunningBalancesAndTheSaleCostAreStampedInWalkOrder) {
    const FifoResult r = stockFifo(goods(), ledger({mv("2026-04-03", "out", 120), mv("2026-04-01", "in", 100, 10),
                                                    mv("2026-04-02", "in", 50, 20)}));
    // valued is in walk order: the 2026-04-01 purchase (pos 1) comes first although it was entered
    // second.
    ASSERT_EQ(r.valued.size(), 3u);
    EXPECT_EQ(r.valued[0].pos, 1u);
    EXPECT_DOUBLE_EQ(r.valued[0].balVal, 1000);
    // After both purchases 150 units are worth 2000, so the average 13.333… is stored rounded to
    // four places, which the exact comparison requires.
    EXPECT_DOUBLE_EQ(r.valued[1].avgRate, 13.3333);
    EXPECT_EQ(r.valued[2].pos, 0u);
    EXPECT_DOUBLE_EQ(r.valued[2].value, 1400);
    // The sale's rate is its FIFO cost per unit, 1400 / 120 = 11.6667 to four places.
    EXPECT_DOUBLE_EQ(r.valued[2].rate, 11.6667);
    EXPECT_DOUBLE_EQ(r.valued[2].balQty, 30);
    EXPECT_DOUBLE_EQ(r.valued[2].balVal, 600);
}

TEST(StockFifo, SellingMoreThanHeldIsReportedAsAShortfallAndNeverValuedBelowZero) {
    const FifoResult r =
        stockFifo(goods(), ledger({mv("2026-04-01", "in", 3, 50), mv("2026-04-02", "out", 8, 0, "INV-7")}));
    ASSERT_EQ(r.shortfalls.size(), 1u);
    EXPECT_EQ(r.shortfalls[0].ref, "INV-7");
    EXPECT_EQ(r.shortfalls[0].date, "2026-04-02");
    // 8 sold against 3 held leaves 5 unmatched, reported with the movement's ref and date, while
    // the balance stops at zero instead of -5.
    EXPECT_DOUBLE_EQ(r.shortfalls[0].qty, 5);
    EXPECT_DOUBLE_EQ(r.qty, 0);
    EXPECT_DOUBLE_EQ(r.value, 0);
    EXPECT_DOUBLE_EQ(r.cogs, 150);  // what was held, at its cost
    EXPECT_DOUBLE_EQ(r.valued[1].balQty, 0);
}

TEST(StockFifo, TheOpeningIsCountedOnceAndTheAsOfModeDecidesWhatADayHolds) {
    Item it = goods();
    it.openingQty = 10;
    it.openingRate = 5;
    // Without an opening movement the item's own opening is the first layer.
    EXPECT_DOUBLE_EQ(stockFifo(it, {}).value, 50);
    // With one, the movement is the opening.
    EXPECT_DOUBLE_EQ(stockFifo(it, ledger({mv("2026-03-31", "opening", 10, 5)})).qty, 10);

    const auto moves = ledger({mv("2026-04-01", "in", 4, 20), mv("2026-04-01", "opening", 10, 5),
                               mv("2026-04-02", "out", 2)});
    // Both an in of 4 @ 20 and the opening fall on 2026-04-01: at the start of that day only the
    // opening counts (10, 50); at its end the purchase joins (14, 50 + 80 = 130); with no cut-off
    // the later sale of 2 leaves 12.
    const FifoResult start = stockFifo(it, moves, "2026-04-01", AsOf::StartOfDay);
    const FifoResult end = stockFifo(it, moves, "2026-04-01", AsOf::EndOfDay);
    EXPECT_DOUBLE_EQ(start.qty, 10);
    EXPECT_DOUBLE_EQ(start.value, 50);
    EXPECT_DOUBLE_EQ(end.qty, 14);
    EXPECT_DOUBLE_EQ(end.value, 130);
    EXPECT_DOUBLE_EQ(stockFifo(it, moves).qty, 12);
}

TEST(StockFifo, AServiceHoldsNothingAndIsLeftOutOfTotals) {
    Item svc = goods();
    svc.hsn = "998314";
    const auto moves = ledger({mv("2026-04-01", "in", 5, 10)});
    // Code 998314 begins with 99 and isService is unset, so the item holds nothing despite a
    // purchase of 5.
    EXPECT_DOUBLE_EQ(stockFifo(svc, moves).qty, 0);
    Item marked = goods();
    marked.hsn = "9954";
    marked.isService = false;  // goods although the code begins with 99
    EXPECT_DOUBLE_EQ(stockFifo(marked, moves).value, 50);
    // The valuation drops the service entirely; only the goods item's 5 @ 10 = 50 is totalled.
    const Valuation v = stockValuation({svc, goods()}, moves);
    EXPECT_EQ(v.items.size(), 1u);
    EXPECT_DOUBLE_EQ(v.totalValue, 50);
}

TEST(StockMatch, NamesCodesAliasesAndWordsMatchButSizesNeverDo) {
    auto item = [](std::string name, std::string hsn = "", std::string aliases = "") {
        Item it;
        it.name = std::move(name);
        it.hsn = std::move(hsn);
        it.aliases = std::move(aliases);
        return it;
    };
    const std::vector<Item> items = {item("Steel Rod 16mm", "7214"), item("Coated Paper Light", "4810"),
                                     item("Cement OPC", "2523", "ultratech; ,|  "), item("steel rod 8mm"),
                                     item("5-Ply Carton")};
    struct Case {
        const char* name;
        const char* code;
        bool strict;
        int want;
    };
    // want is the index into items, or -1 for no match. Non-strict matching accepts reordered
    // words, hyphen-split words and aliases, so "UltraTech 50kg" finds item 2 through its alias,
    // but strict refuses it. Sizes differ in "12mm" against "8mm" and "3-Ply" against "5-Ply", so
    // neither matches. An empty name with code 7214 matches, yet "Red bricks" with the same code
    // does not, and "72" alone matches nothing.
    const std::vector<Case> cases = {
        {"  cement opc ", "", true, 2},      {"Steel Rod 8mm", "", false, 3},   {"Rod Steel 8MM", "", false, 3},
        {"Steel Rod 12mm", "", false, -1},   {"light-coated paper", "", false, 1}, {"3-Ply Carton", "", false, -1},
        {"UltraTech 50kg", "", false, 2},    {"UltraTech 50kg", "", true, -1},  {"", "7214", true, 0},
        {"HSN-72149", "72149", true, 0},     {"Red bricks", "7214", false, -1}, {"", "72", false, -1},
        // An empty alias ("a, b,") never swallows every line.
        {"Bricks", "", false, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(matchItem(items, c.name, c.code, c.strict), c.want) << c.name;
}

TEST(StockSaleCheck, LinesOfOneItemAreAddedUpAndEachFailureIsNamed) {
    Item cement = goods();
    const std::vector<Item> items = {cement};
    // held reports 10 for any item index, so only the summed quantities decide.
    const auto held = [](size_t) { return 10.0; };
    // 6 + 4 under names differing only in case add to 10, exactly what is held, so no text is
    // returned.
    EXPECT_EQ(saleShortfallText(items, {{"Cement", "", 6, false}, {"cement", "", 4, false}}, held), "");
    // Cement totals 6 + 6 = 12 against 10; Sand has no item in the master; the 998314 line is a
    // service and is left out of the check.
    EXPECT_EQ(saleShortfallText(items, {{"Cement", "", 6, false}, {"Cement", "", 6, false}, {"Sand", "", 2, false},
                                        {"Design work", "998314", 1, false}},
                                held),
              "⛔ Cannot sell more than you hold:\n\nSand: not in your stock master (no purchase, no opening stock) — "
              "selling 2\nCement: hold 10.00, selling 12\n\nRecord the purchase (or the opening stock) first.");
}

TEST(StockModeSuggestion, FewPurchasesAgainstManySalesSuggestOff) {
    // 2 purchases against 12 sales with no openings suggests off; 3 purchases with one opening
    // suggests on; no purchases at all suggests off.
    const ModeSuggestion off = suggestInventoryMode(2, 12, 0);
    EXPECT_EQ(off.mode, "off");
    EXPECT_EQ(off.reason, "2 purchase(s) against 12 sale(s) — this looks like a client whose books you do not keep");
    const ModeSuggestion on = suggestInventoryMode(3, 12, 1);
    EXPECT_EQ(on.mode, "on");
    EXPECT_EQ(on.reason, "3 purchase(s), 1 item(s) with opening stock — this looks like a client who does keep stock");
    EXPECT_EQ(suggestInventoryMode(0, 1, 0).mode, "off");
}

TEST(HsnMaster, SearchByCodePrefixOrDescription) {
    // Search matches a code prefix or, case-insensitively, the description, so "SANDS" finds 2505;
    // an empty query returns nothing, and a code starting 9954 comes back flagged as a service.
    const auto cement = hsnSearchCodes("2523", 5);
    ASSERT_EQ(cement.size(), 1u);
    EXPECT_EQ(cement[0].desc, "Cement");
    EXPECT_DOUBLE_EQ(cement[0].rate, 18);
    const auto sand = hsnSearchCodes("SANDS", 5);
    ASSERT_EQ(sand.size(), 1u);
    EXPECT_EQ(sand[0].code, "2505");
    EXPECT_TRUE(hsnSearchCodes("9954", 5).at(0).service);
    EXPECT_TRUE(hsnSearchCodes("", 5).empty());
}
