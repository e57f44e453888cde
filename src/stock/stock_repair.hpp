#pragma once
// Repairs of stored stock data: the decisions over the item and movement lists, without the store. Each
// repair is idempotent: run again on its own output it changes nothing and reports zero.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "stock/stock_moves.hpp"

namespace kovira::stock {

// Rewrites every goods item's opening as exactly one opening movement from its opening quantity, rate
// and date (`defaultDate` when the item has none; the item keeps the date used). A service keeps no
// opening. Returns the number of movements written, changed or removed; the items whose ledger changed
// are added to `touched`.
int repairOpeningMovements(json& items, json& moves, const std::string& defaultDate,
                           const std::function<std::string()>& newMovementId, std::set<std::string>& touched);

// Items that are services (an explicit flag, or a 99 code not marked goods) but hold stock: they become
// services with quantities and openings zeroed and lose their movements. Returns how many items changed.
int repairServiceItems(json& items, json& moves, std::set<std::string>& touched);

// Goods that never had an inward movement (opening or in) and no opening quantity: the indices of the items.
std::vector<size_t> phantomItems(const json& items, const json& moves);

// Removes the phantom goods and their movements, and resets service items to zero (they stay in the
// master). Returns the number of items removed.
int repairPhantomItems(json& items, json& moves, std::set<std::string>& touched);

// A bill entered as an expense never moves stock.
bool isExpenseEntry(const json& bill);

// The documents a relink replays, in order: the purchase bills by bill date, then the sales invoices by
// invoice date. Only lines that move stock are kept (bills: positive quantity and rate; invoices:
// positive quantity; never a service line; a description or a code); a document left with none is dropped.
std::vector<StockDoc> relinkPlan(const json& bills, const json& invoices);

// Whether a movement survives a relink: openings, and the movements of documents the relink does not
// replay (returns and challans).
bool keptByRelink(const json& movement);

}  // namespace kovira::stock
