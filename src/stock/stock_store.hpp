#pragma once
// The stock ledger in the store: the item and movement lists, the inventory mode, and the operations that
// change them. Every change ends with the touched items recomputed, so their copies of the balance and the
// movements' FIFO stamps always say what a fresh walk says.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "stock/stock_fifo.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::stock {

using platform::RequestContext;

struct Ledger {
    json items = json::array();
    json moves = json::array();
    std::set<std::string> touched;  // item ids to recompute before saving
    json baseItems = json::array();  // the lists as loaded: saving writes only what changed
    json baseMoves = json::array();
};

Ledger loadLedger(const RequestContext& ctx);
// Recomputes the touched items and writes both lists. False when the store refused a write.
bool saveLedger(RequestContext& ctx, Ledger& l);

std::vector<Item> typedItems(const json& items);
std::vector<Movement> typedMoves(const json& moves);

// "on", "off" or "" (not answered).
std::string inventoryMode(const RequestContext& ctx);
bool setInventoryMode(RequestContext& ctx, std::string_view mode);

std::string todayIso(const RequestContext& ctx);
// 31 March before the financial year of today.
std::string defaultOpeningDate(const RequestContext& ctx);
std::string newMovementId(const RequestContext& ctx);

// The item a line names, created when none matches and there is a name. -1: no name and no match.
int findOrCreate(const RequestContext& ctx, Ledger& l, const std::string& name, const std::string& code,
                 const std::string& unit, double rate, bool strict);

struct MoveSpec {
    std::string type;  // "opening", "in", "out", "adjustment"
    double qty = 0, rate = 0;
    std::string ref, party, date, kind;
};
// Appends a movement for the item (a service is refused: nullopt, nothing written). The item is marked
// for recomputing.
std::optional<json> recordMovement(const RequestContext& ctx, Ledger& l, size_t itemIndex, const MoveSpec& m);

// Removes the movements of a reference of this kind; returns how many.
int removeByRef(Ledger& l, std::string_view ref, std::string_view kind);

// The refusal text of a sale that sells more than is held ("" when it may go ahead). Movements of the
// documents in `ownRefs` (the invoice being re-saved) are left out: the save replaces them.
std::string stockCheckBeforeSale(const RequestContext& ctx, const std::vector<SaleLine>& lines,
                                 std::string_view docItemType, const std::vector<std::string>& ownRefs);

// ---- repairs (each idempotent; the caller saves the ledger) --------------------------------------------

// One opening movement per goods item from its opening fields; every goods item is recomputed. Returns
// the number of movements repaired.
int repairOpeningDates(const RequestContext& ctx, Ledger& l);

// Removes every movement but the openings (and returns and challans, which it cannot replay), then
// replays the saved purchase bills and sales invoices through the full matcher. Returns the number of
// movements recorded.
int relinkDocuments(const RequestContext& ctx, Ledger& l);

// The value of all goods at a date, in paise; nullopt when the client keeps no stock ("off").
std::optional<int64_t> stockValuePaise(const RequestContext& ctx, std::string_view date, AsOf mode);

}  // namespace kovira::stock
