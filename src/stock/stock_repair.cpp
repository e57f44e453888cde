/*
 * Repairs the stored stock lists directly as JSON arrays: it rebuilds each goods item's opening
 * movement, strips stock from service items, removes goods that never received stock, and builds
 * the document list a relink replays. The repairs edit `items` and `moves` in place and add to
 * `touched` the ids of items whose balances must be recomputed before the caller saves. The
 * opening repair gathers movement positions first, appends new movements at the end and deletes
 * the surplus in one pass at the close, so the positions it gathered stay valid throughout.
 */
#include "stock/stock_repair.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "common/json_fields.hpp"
#include "common/text.hpp"
#include "gst/gst_state.hpp"
#include "stock/stock_fifo.hpp"

namespace kovira::stock {

namespace {

// Equality within 1e-9, so an opening read back from its stored movement counts as unchanged
// despite floating-point noise.
bool same(double a, double b) { return std::fabs(a - b) < 1e-9; }

std::string idOf(const json& j) { return trimmedText(j, "id"); }

// Drops the movements for which `drop` holds; returns how many went. Their items are marked touched.
template <class Pred>
int dropMoves(json& moves, std::set<std::string>& touched, Pred drop) {
    json kept = json::array();
    int n = 0;
    for (auto& m : moves) {
        // Entries that are not objects are never dropped; they pass into the kept list as they
        // are.
        if (m.is_object() && drop(m)) {
            touched.insert(trimmedText(m, "itemId"));
            ++n;
            continue;
        }
        kept.push_back(std::move(m));
    }
    moves = std::move(kept);
    return n;
}

// Clears both the opening fields and the running balance, so the item shows no stock and leaves no
// opening for the opening repair to rebuild.
void zeroBalances(json& item) {
    item["openingQty"] = 0;
    item["openingRate"] = 0;
    item["currentQty"] = 0;
    item["currentVal"] = 0;
    item["avgRate"] = 0;
}

}  // namespace

int repairOpeningMovements(json& items, json& moves, const std::string& defaultDate,
                           const std::function<std::string()>& newMovementId, std::set<std::string>& touched) {
    // Built before any edit, so these positions index the array as loaded; movements appended
    // later land past them.
    std::map<std::string, std::vector<size_t>> openings;  // item id -> positions of its opening movements
    for (size_t i = 0; i < moves.size(); ++i)
        if (trimmedText(moves[i], "type") == "opening") openings[trimmedText(moves[i], "itemId")].push_back(i);

    std::set<size_t> drop;
    int n = 0;
    for (auto& item : items) {
        if (!item.is_object()) continue;
        const std::string id = idOf(item);
        if (id.empty()) continue;
        const Item it = itemFromJson(item);
        const bool service = itemIsService(it);
        // A service is treated as wanting no opening, which sends it down the path that deletes
        // every opening it still has.
        const double qty = service ? 0 : it.openingQty, rate = service ? 0 : it.openingRate;
        std::string date = it.openingDate;
        // The default date is written back to the item, so the next run compares against the same
        // date and skips the item.
        if (date.empty() && qty > 0) item["openingDate"] = date = defaultDate;
        const std::vector<size_t>& mine = openings[id];
        const bool want = qty > 0;
        // Example: opening 10 at 5.00 with exactly one opening movement of qty 10, rate 5 and the
        // same date is left alone, and nothing is touched or counted.
        if (want && mine.size() == 1) {
            json& m = moves[mine[0]];
            if (same(numField(m, "qty"), qty) && same(numField(m, "rate"), rate) && trimmedText(m, "date") == date)
                continue;
        }
        if (!want && mine.empty()) continue;
        touched.insert(id);
        // The first opening is rewritten in place (its identity kept); any further one goes.
        for (size_t k = want ? 1 : 0; k < mine.size(); ++k) drop.insert(mine[k]), ++n;
        if (!want) continue;
        // The value is rounded to two places: qty 3 at rate 33.333 gives 99.999, stored as 100.
        const json opening = {{"itemId", id},
                              {"itemName", strField(item, "name")},
                              {"date", date},
                              {"type", "opening"},
                              {"qty", qty},
                              {"rate", rate},
                              {"value", roundTo(qty * rate, 2)},
                              {"kind", "opening"},
                              {"ref", "Opening"},
                              {"party", "Opening Balance"}};
        if (mine.empty()) {
            json m = opening;
            m["id"] = newMovementId();
            moves.push_back(std::move(m));
            ++n;
        } else {
            // The fields are merged into the existing record, so its id and any extra fields
            // survive; it is counted only when a field actually changed, which keeps a rerun at
            // zero.
            const json before = moves[mine[0]];
            for (const auto& [k, v] : opening.items()) moves[mine[0]][k] = v;
            if (moves[mine[0]] != before) ++n;
        }
    }
    // Deletion waits until every item is handled, because removing earlier would shift the
    // positions still held in `openings`.
    if (!drop.empty()) {
        json kept = json::array();
        for (size_t i = 0; i < moves.size(); ++i)
            if (!drop.count(i)) kept.push_back(std::move(moves[i]));
        moves = std::move(kept);
    }
    return n;
}

int repairServiceItems(json& items, json& moves, std::set<std::string>& touched) {
    int n = 0;
    for (auto& item : items) {
        if (!item.is_object() || !itemIsService(itemFromJson(item))) continue;
        const std::string id = idOf(item);
        const int removed = dropMoves(moves, touched, [&](const json& m) { return trimmedText(m, "itemId") == id; });
        // Any one of the five balance fields being non-zero means the item still shows stock.
        const bool held = numField(item, "openingQty") != 0 || numField(item, "openingRate") != 0 ||
                          numField(item, "currentQty") != 0 || numField(item, "currentVal") != 0 ||
                          numField(item, "avgRate") != 0;
        const bool marked = item.contains("isService") && item["isService"] == true && trimmedText(item, "category") == "service";
        // An item with no movements, no balance and both service markers already set is skipped,
        // so a second run reports zero.
        if (removed == 0 && !held && marked) continue;
        item["isService"] = true;
        item["category"] = "service";
        zeroBalances(item);
        touched.insert(id);
        ++n;
    }
    return n;
}

std::vector<size_t> phantomItems(const json& items, const json& moves) {
    std::set<std::string> inward;
    for (const auto& m : moves) {
        const std::string t = trimmedText(m, "type");
        // A goods item counts as stocked once any `in` or `opening` movement with a positive
        // quantity names its id.
        if ((t == "in" || t == "opening") && numField(m, "qty") > 0) inward.insert(trimmedText(m, "itemId"));
    }
    std::vector<size_t> out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].is_object()) continue;
        const Item it = itemFromJson(items[i]);
        if (itemIsService(it) || it.openingQty > 0 || inward.count(it.id)) continue;
        out.push_back(i);
    }
    return out;
}

int repairPhantomItems(json& items, json& moves, std::set<std::string>& touched) {
    const std::vector<size_t> phantoms = phantomItems(items, moves);
    std::set<std::string> gone;
    for (size_t i : phantoms) gone.insert(idOf(items[i]));
    // The phantoms' movements go first; dropMoves marks their ids touched, which are taken back
    // out at the end.
    dropMoves(moves, touched, [&](const json& m) { return gone.count(trimmedText(m, "itemId")) > 0; });
    json kept = json::array();
    for (size_t i = 0; i < items.size(); ++i) {
        if (std::find(phantoms.begin(), phantoms.end(), i) != phantoms.end()) continue;
        json& item = items[i];
        // Services stay in the list but lose any balance; they are not counted in the return
        // value.
        if (item.is_object() && itemIsService(itemFromJson(item))) zeroBalances(item);
        kept.push_back(std::move(item));
    }
    items = std::move(kept);
    // The removed items no longer exist, so there is nothing to recompute for them.
    for (const auto& id : gone) touched.erase(id);
    return static_cast<int>(phantoms.size());
}

bool isExpenseEntry(const json& bill) {
    // Any one of four markers suffices; `source` and `entryType` are trimmed and compared without
    // regard to case.
    return boolField(bill, "isExpense", false) || boolField(bill, "expense", false) ||
           toLower(trimmedText(bill, "source")) == "expense" || toLower(trimmedText(bill, "entryType")) == "expense";
}

namespace {

std::vector<StockDoc> docsInDateOrder(const json& list, bool purchase) {
    std::vector<StockDoc> docs;
    if (!list.is_array()) return docs;
    for (const auto& rec : list) {
        if (!rec.is_object() || (purchase && isExpenseEntry(rec))) continue;
        // Bills read the bill number, supplier and bill date as an incoming purchase; invoices
        // read the invoice number, buyer and invoice date as an outgoing sale.
        StockDoc d = purchase ? StockDoc{trimmedText(rec, "billNo"), "in", "purchase", trimmedText(rec, "supName"),
                                         trimmedText(rec, "billDate"), {}}
                              : StockDoc{trimmedText(rec, "invNo"), "out", "sale", trimmedText(rec, "buyerName"),
                                         trimmedText(rec, "invDate"), {}};
        if (d.ref.empty()) continue;
        const std::string docType = strField(rec, "itemType");
        for (const auto& row : rec.value("rows", json::array())) {
            if (!row.is_object()) continue;
            // The code is read through textOrNumber, so a code stored as a number is still taken
            // as text.
            StockDocLine l{trimmedText(row, "desc"), trim(textOrNumber(row, "hsn")), trimmedText(row, "unit"),
                           numField(row, "qty"), numField(row, "rate"), false};
            // Only purchase lines need a positive rate; a sale line's cost comes from the walk.
            if (l.qty <= 0 || (purchase && l.rate <= 0) || (l.desc.empty() && l.hsn.empty())) continue;
            if (sales::lineIsService(docType, strField(row, "itemType"), l.hsn, false)) continue;
            d.lines.push_back(std::move(l));
        }
        if (!d.lines.empty()) docs.push_back(std::move(d));
    }
    // Dates compare as text, which orders YYYY-MM-DD correctly; the stable sort keeps the saved
    // order among documents of the same day.
    std::stable_sort(docs.begin(), docs.end(), [](const StockDoc& a, const StockDoc& b) { return a.date < b.date; });
    return docs;
}

}  // namespace

std::vector<StockDoc> relinkPlan(const json& bills, const json& invoices) {
    // Because ledger position is the walk's last tie-breaker, listing bills first puts a purchase
    // ahead of a sale when nothing else separates them.
    std::vector<StockDoc> out = docsInDateOrder(bills, true);
    for (auto& d : docsInDateOrder(invoices, false)) out.push_back(std::move(d));
    return out;
}

bool keptByRelink(const json& movement) {
    const std::string type = trimmedText(movement, "type"), kind = trimmedText(movement, "kind");
    // Openings are kept by type, the rest by their stored kind text; a movement stored without a
    // kind is not kept.
    return type == "opening" || kind == "sales_return" || kind == "purchase_return" || kind == "challan";
}

}  // namespace kovira::stock
