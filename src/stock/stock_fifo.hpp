#pragma once
// The stock ledger's arithmetic: items and movements as records, the first-in-first-out walk that derives
// every quantity, value and cost of goods sold, and the matcher that ties a document line to an item.
// Nothing here touches the store; the store layer loads the lists, calls these and writes the stamps back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kovira::stock {

struct Item {
    std::string id, name, hsn, unit = "NOS", category = "trading", aliases, desc;
    std::optional<bool> isService;  // absent: decided by the code
    double gstRate = 18, reorderLevel = 0;
    double openingQty = 0, openingRate = 0;
    std::string openingDate;
};
Item itemFromJson(const json& j);

struct Movement {
    std::string id, itemId, itemName, date, type, kind, ref, party;
    double qty = 0, rate = 0, value = 0;
    size_t pos = 0;  // position in the ledger: the last tie-breaker of the walk's order
};
Movement movementFromJson(const json& j, size_t pos);

enum class AsOf { EndOfDay, StartOfDay };
AsOf asOfFromText(std::string_view mode);  // "startOfDay" or anything else (end of day)

struct Layer {
    double qty = 0, rate = 0;
};
struct Shortfall {
    std::string movementId, ref, date;
    double qty = 0;
};
// One movement as the walk valued it, with the running balance after it.
struct ValuedMovement {
    size_t pos = 0;
    std::string id;
    double rate = 0, value = 0, balQty = 0, balVal = 0, avgRate = 0;
};
struct FifoResult {
    double qty = 0, value = 0, avgRate = 0, cogs = 0;
    std::vector<Layer> layers;
    std::vector<Shortfall> shortfalls;
    std::vector<ValuedMovement> valued;  // walk order
};

// Math.round(x * 10^digits) / 10^digits.
double roundTo(double x, int digits);

bool codeIsService(std::string_view hsn);  // an HSN/SAC code beginning with 99
bool itemIsService(const Item& item);       // an explicit flag wins either way

// The walk of one item's movements (the caller passes only that item's). `asOf` empty: every movement.
FifoResult stockFifo(const Item& item, const std::vector<Movement>& moves, std::string_view asOf = {},
                     AsOf mode = AsOf::EndOfDay);

// The alias list of an item: split at commas, semicolons, bars and line breaks; blanks dropped.
std::vector<std::string> splitAliases(std::string_view aliases);
// "Coated Paper Light" and "light-coated paper" give the same key.
std::string sameWordsKey(std::string_view name);
// The index of the item a line names (-1: none). `strict` stops after exact name and code.
int matchItem(const std::vector<Item>& items, std::string_view name, std::string_view code, bool strict);

// ---- whole-ledger figures ----------------------------------------------------------------------------

struct ItemValuation {
    size_t index = 0;  // into the items
    FifoResult fifo;
};
struct Valuation {
    std::vector<ItemValuation> items;  // goods only
    double totalValue = 0, totalCogs = 0;
    size_t shortfalls = 0;
};
// One walk per goods item; services are skipped.
Valuation stockValuation(const std::vector<Item>& items, const std::vector<Movement>& moves,
                         std::string_view asOf = {}, AsOf mode = AsOf::EndOfDay);

// Stamps the walk's rates, values and running balances on the item's movements (JSON records of the
// ledger, matched by position) and copies quantity, value and average rate onto the item record.
void recomputeBalances(json& itemRecord, json& movementRecords);

// ---- the check before a sale -------------------------------------------------------------------------

struct SaleLine {
    std::string desc, hsn;
    double qty = 0;
    bool service = false;
};
// The refusal text when the lines sell more than is held, else "". Lines of the same item are added up
// before they are compared; `onHand` gives an item's quantity.
std::string saleShortfallText(const std::vector<Item>& items, const std::vector<SaleLine>& lines,
                              const std::function<double(size_t itemIndex)>& onHand);

// ---- the inventory-mode suggestion --------------------------------------------------------------------

struct ModeSuggestion {
    std::string mode;  // "on" or "off"
    std::string reason;
};
ModeSuggestion suggestInventoryMode(int purchases, int sales, int itemsWithOpening);

}  // namespace kovira::stock
