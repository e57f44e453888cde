/*
 * Loads the stock item and movement lists from the store, lets callers change them inside a
 * Ledger, and writes back only the records that differ. A caller loads, changes the lists through
 * findOrCreate, recordMovement, removeByRef or a repair, which add item ids to `touched`, and then
 * calls saveLedger, which recomputes those items' balances and movement stamps before writing. The
 * copies taken at load let the save remove and upsert single records; after a successful save they
 * advance, so saving again writes nothing new. The inventory mode, the check before a sale and the
 * stock value as of a date are read from the same lists.
 */
#include "stock/stock_store.hpp"

#include <map>
#include <set>

#include <algorithm>
#include <cmath>

#include "common/dates.hpp"
#include "common/ids.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "stock/stock_repair.hpp"

namespace kovira::stock {

namespace keys = platform::keys;

namespace {

std::string upperRandom(int n) {
    static const char* const kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s;
    // Each character is the next random number modulo 26, so it is always a letter from A to Z.
    for (int i = 0; i < n; ++i) s += kUpper[systemRandom().next() % 26];
    return s;
}

}  // namespace

Ledger loadLedger(const RequestContext& ctx) {
    Ledger l;
    l.items = ctx.getList(keys::kStkItems);
    l.moves = ctx.getList(keys::kStkMovements);
    // Snapshots of the lists as loaded; writeChanges compares against them to find deletions and
    // changed records.
    l.baseItems = l.items;
    l.baseMoves = l.moves;
    return l;
}

namespace {

// Writes a list record by record against the list as it was loaded, so the cloud copy receives the
// records that changed and the deletions one by one, never a replaced collection. A list holding a record
// without an identity is written whole.
bool writeChanges(RequestContext& ctx, std::string_view key, const json& base, const json& now) {
    std::map<std::string, const json*> before;
    for (const auto& r : base) {
        const std::string id = r.is_object() ? trimmedText(r, "id") : "";
        // One record without an id anywhere, before or after, means per-record writes cannot be
        // addressed, so the whole list is replaced.
        if (id.empty()) return ctx.setList(key, now);
        before.emplace(id, &r);
    }
    std::set<std::string> kept;
    for (const auto& r : now) {
        const std::string id = r.is_object() ? trimmedText(r, "id") : "";
        if (id.empty()) return ctx.setList(key, now);
        kept.insert(id);
    }
    // Deletions are written before upserts; the first refused call ends the write with false, and
    // the calls made before it are not undone.
    for (const auto& [id, rec] : before)
        if (!kept.count(id) && !ctx.listRemove(key, id)) return false;
    for (const auto& r : now) {
        const auto it = before.find(trimmedText(r, "id"));
        // A record identical to its loaded copy is not written again.
        if (it != before.end() && *it->second == r) continue;
        if (!ctx.listUpsert(key, r, false)) return false;
    }
    return true;
}

}  // namespace

bool saveLedger(RequestContext& ctx, Ledger& l) {
    for (auto& item : l.items)
        if (item.is_object() && l.touched.count(trimmedText(item, "id"))) recomputeBalances(item, l.moves);
    l.touched.clear();
    const bool ok = writeChanges(ctx, keys::kStkItems, l.baseItems, l.items) &&
                    writeChanges(ctx, keys::kStkMovements, l.baseMoves, l.moves);
    // The snapshots advance only when both lists were written, so after a refusal the next save
    // still sends the full difference.
    if (ok) {
        l.baseItems = l.items;
        l.baseMoves = l.moves;
    }
    return ok;
}

std::vector<Item> typedItems(const json& items) {
    std::vector<Item> out;
    for (const auto& j : items) out.push_back(itemFromJson(j));
    return out;
}

std::vector<Movement> typedMoves(const json& moves) {
    std::vector<Movement> out;
    out.reserve(moves.size());
    // The position is the record's index in the stored list, which the walk uses as its last
    // tie-breaker.
    for (size_t i = 0; i < moves.size(); ++i) out.push_back(movementFromJson(moves[i], i));
    return out;
}

std::string inventoryMode(const RequestContext& ctx) {
    std::string m = trim(ctx.getText(keys::kStkInventoryMode).value_or(""));
    // A value stored with its JSON quotes still reads as on or off; any other text reads as
    // unanswered.
    if (m.size() >= 2 && m.front() == '"' && m.back() == '"') m = m.substr(1, m.size() - 2);
    return m == "on" || m == "off" ? m : "";
}

bool setInventoryMode(RequestContext& ctx, std::string_view mode) {
    // Any mode other than on or off deletes the setting, returning it to unanswered.
    if (mode != "on" && mode != "off") return ctx.remove(keys::kStkInventoryMode);
    return ctx.setText(keys::kStkInventoryMode, std::string(mode));
}

std::string todayIso(const RequestContext& ctx) { return isoDate(localDateFromMs(ctx.ws.clock().nowMs())); }

std::string defaultOpeningDate(const RequestContext& ctx) {
    const int start = financialYearStart(localDateFromMs(ctx.ws.clock().nowMs()));
    // A financial year starting in year Y gives Y-03-31.
    return std::to_string(start) + "-03-31";
}

std::string newMovementId(const RequestContext& ctx) {
    // The id is MV, the clock in milliseconds, an underscore and four random base-36 characters.
    return "MV" + std::to_string(ctx.ws.clock().nowMs()) + "_" + randomBase36(systemRandom(), 4);
}

int findOrCreate(const RequestContext& ctx, Ledger& l, const std::string& name, const std::string& code,
                 const std::string& unit, double rate, bool strict) {
    // typedItems converts every entry in order, so the matched index is also the index into
    // `l.items`.
    const int i = matchItem(typedItems(l.items), name, code, strict);
    if (i >= 0) {
        json& it = l.items[static_cast<size_t>(i)];
        // A matched item only gains a code or GST rate it lacks; fields already set are never
        // overwritten.
        if (trimmedText(it, "hsn").empty() && !trim(code).empty()) it["hsn"] = trim(code);
        if (!hasValue(it, "gstRate") && rate > 0) it["gstRate"] = rate;
        return i;
    }
    // No match and no name: nothing is created and the caller skips the line.
    if (trim(name).empty()) return -1;
    const bool service = codeIsService(code);
    // A new item starts with zero balances and the default opening date; findOrCreate does not
    // mark it touched, the movement recorded for it does.
    json item = {{"id", "STK" + std::to_string(ctx.ws.clock().nowMs()) + "_" + upperRandom(4)},
                 {"name", trim(name)},
                 {"hsn", trim(code)},
                 {"hsnDesc", ""},
                 {"category", service ? "service" : "trading"},
                 {"unit", trim(unit).empty() ? "NOS" : trim(unit)},
                 {"gstRate", rate > 0 ? rate : 18},
                 {"reorderLevel", 0},
                 {"openingQty", 0},
                 {"openingRate", 0},
                 {"openingDate", defaultOpeningDate(ctx)},
                 {"createdAt", isoTimestamp(ctx.ws.clock().nowMs())},
                 {"autoCreated", true},
                 {"currentQty", 0},
                 {"currentVal", 0},
                 {"avgRate", 0}};
    if (service) item["isService"] = true;
    l.items.push_back(item);
    return static_cast<int>(l.items.size() - 1);
}

std::optional<json> recordMovement(const RequestContext& ctx, Ledger& l, size_t itemIndex, const MoveSpec& m) {
    const json& item = l.items.at(itemIndex);
    // A service is refused before anything is appended, so no movement exists for it and nothing
    // is marked touched.
    if (itemIsService(itemFromJson(item))) return std::nullopt;
    // The quantity is stored unsigned; the direction lives in `type`. The value is rounded to two
    // places: 2.5 at 10.123 is 25.3075, stored as 25.31.
    const double qty = std::fabs(m.qty);
    std::string kind = m.kind;
    if (kind.empty()) kind = m.type == "in" ? "purchase" : m.type == "out" ? "sale" : m.type;
    json mv = {{"id", newMovementId(ctx)},
               {"itemId", trimmedText(item, "id")},
               {"itemName", strField(item, "name")},
               {"date", m.date.empty() ? todayIso(ctx) : m.date},
               {"type", m.type},
               {"qty", qty},
               {"rate", m.rate},
               {"value", roundTo(qty * m.rate, 2)},
               {"kind", kind},
               {"ref", m.ref},
               {"party", m.party}};
    l.moves.push_back(mv);
    l.touched.insert(trimmedText(item, "id"));
    return mv;
}

// A movement's kind; one stored without a kind is a purchase when it came in and a sale when it went out.
std::string storedKind(const json& m) {
    std::string kind = trimmedText(m, "kind");
    if (kind.empty()) {
        const std::string type = trimmedText(m, "type");
        kind = type == "in" ? "purchase" : type == "out" ? "sale" : type;
    }
    return kind;
}

int removeByRef(Ledger& l, std::string_view ref, std::string_view kind) {
    const std::string r = trim(ref);
    if (r.empty()) return 0;
    json kept = json::array();
    int n = 0;
    for (auto& m : l.moves) {
        // storedKind lets a movement saved without a kind still match a purchase or sale
        // reference.
        if (m.is_object() && trimmedText(m, "ref") == r && storedKind(m) == kind) {
            l.touched.insert(trimmedText(m, "itemId"));
            ++n;
            continue;
        }
        kept.push_back(std::move(m));
    }
    l.moves = std::move(kept);
    return n;
}

std::string stockCheckBeforeSale(const RequestContext& ctx, const std::vector<SaleLine>& lines,
                                 std::string_view docItemType, const std::vector<std::string>& ownRefs) {
    // A services document, or a mode other than on, including unanswered, allows the sale
    // unchecked.
    if (toLower(trim(docItemType)) == "services" || inventoryMode(ctx) != "on") return "";
    const Ledger l = loadLedger(ctx);
    if (l.items.empty()) return "";
    const std::vector<Item> items = typedItems(l.items);
    std::vector<Movement> moves;
    for (size_t i = 0; i < l.moves.size(); ++i) {
        Movement m = movementFromJson(l.moves[i], i);
        // The invoice's own earlier sale movements are left out, so re-saving it does not count
        // its old quantities against itself.
        const bool own = m.kind == "sale" && std::find(ownRefs.begin(), ownRefs.end(), m.ref) != ownRefs.end();
        if (!own) moves.push_back(std::move(m));
    }
    // Each call walks only that item's remaining movements with no cut-off date, so the quantity
    // held counts every movement.
    return saleShortfallText(items, lines, [&](size_t i) {
        std::vector<Movement> mine;
        for (const auto& m : moves)
            if (m.itemId == items[i].id) mine.push_back(m);
        return stockFifo(items[i], mine).qty;
    });
}

int repairOpeningDates(const RequestContext& ctx, Ledger& l) {
    const int n = repairOpeningMovements(l.items, l.moves, defaultOpeningDate(ctx), [&] { return newMovementId(ctx); },
                                         l.touched);
    // Every item is marked, so the save recomputes all of them, not only those whose opening
    // changed.
    for (const auto& item : l.items) l.touched.insert(trimmedText(item, "id"));
    return n;
}

int relinkDocuments(const RequestContext& ctx, Ledger& l) {
    json kept = json::array();
    for (auto& m : l.moves) {
        if (!keptByRelink(m)) continue;
        kept.push_back(std::move(m));
    }
    l.moves = std::move(kept);
    // All items are marked first, so items whose movements were all removed and not replayed are
    // recomputed to their openings.
    for (const auto& item : l.items) l.touched.insert(trimmedText(item, "id"));
    int n = 0;
    for (const StockDoc& d : relinkPlan(ctx.getList(keys::kPiSavedList), ctx.getList(keys::kInvSavedList))) {
        const bool in = d.type == "in";
        for (const StockDocLine& line : d.lines) {
            // Strict is off here, so a line may join an item through the full matcher; the zero
            // rate leaves GST rates untouched.
            const int i = findOrCreate(ctx, l, line.desc.empty() ? "HSN-" + line.hsn : line.desc, line.hsn, line.unit,
                                       0, false);
            if (i < 0) continue;
            if (recordMovement(ctx, l, static_cast<size_t>(i),
                               MoveSpec{d.type, line.qty, in ? line.rate : 0, d.ref, d.party, d.date, d.kind}))
                ++n;
        }
    }
    return n;
}

std::optional<int64_t> stockValuePaise(const RequestContext& ctx, std::string_view date, AsOf mode) {
    // Only off returns nothing; unanswered or on values the goods, and the total in rupees is
    // converted to paise.
    if (inventoryMode(ctx) == "off") return std::nullopt;
    const Ledger l = loadLedger(ctx);
    const Valuation v = stockValuation(typedItems(l.items), typedMoves(l.moves), date, mode);
    return toPaise(v.totalValue).v;
}

}  // namespace kovira::stock
