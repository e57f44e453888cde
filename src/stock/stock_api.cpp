// Stock: the item master, the movement ledger, count adjustments, issues to a project or site, the FIFO
// valuation, the inventory mode, and the item and HSN/SAC suggestions of a document line.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "common/dates.hpp"
#include "common/ids.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "common/xlsx_file.hpp"
#include "platform/api_router.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "stock/hsn_master.hpp"
#include "stock/stock_api.hpp"
#include "stock/stock_repair.hpp"
#include "stock/stock_store.hpp"
#include "stock/stock_xlsx.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::stock;

// The quantity is rounded to three decimal places before formatIndian is given 2 as its second
// argument.
std::string qtyText(double q) { return formatIndian(roundTo(q, 3), 2); }

// The item's index in the list, refused when there is none.
size_t itemIndex(RequestContext& ctx, const Ledger& l, const json& body) {
    // "itemId" is preferred, and "id" is used only when "itemId" is empty after trimming. The
    // first item with a matching id wins.
    const std::string id = trimmedText(body, "itemId").empty() ? trimmedText(body, "id") : trimmedText(body, "itemId");
    for (size_t i = 0; i < l.items.size(); ++i)
        if (trimmedText(l.items[i], "id") == id) return i;
    // Callers rely on refuse ending the request here; no index is ever returned for an unknown id.
    refuse(ctx, 404, "no_item", "Stock item not found", 4000, "warn");
}

// Each movement keeps its position in the whole ledger. This lets FIFO results point back into
// l.moves, as ledgerWorkbookFile does through v.pos.
std::vector<Movement> movesOf(const Ledger& l, const std::string& itemId) {
    std::vector<Movement> out;
    for (size_t i = 0; i < l.moves.size(); ++i)
        if (trimmedText(l.moves[i], "itemId") == itemId) out.push_back(movementFromJson(l.moves[i], i));
    return out;
}

FifoResult walkOf(const Ledger& l, size_t i) {
    return stockFifo(itemFromJson(l.items[i]), movesOf(l, trimmedText(l.items[i], "id")));
}

// The stored record is copied unchanged and the computed fields are added to it. Services show "—"
// for every amount. The reorder flag needs a positive level and a balance at or below it: a level
// of 5 with a quantity of 5 is flagged, while a level of 0 never is.
json itemRow(const json& rec, const FifoResult& f) {
    const Item it = itemFromJson(rec);
    json row = rec;
    const bool service = itemIsService(it);
    row["isService"] = service;
    row["currentQty"] = f.qty;
    row["currentVal"] = f.value;
    row["avgRate"] = f.avgRate;
    row["qtyText"] = service ? "—" : qtyText(f.qty) + " " + it.unit;
    row["valueText"] = service ? "—" : fmt(f.value);
    row["avgText"] = service ? "—" : fmt(f.avgRate);
    row["reorder"] = !service && it.reorderLevel > 0 && f.qty <= it.reorderLevel;
    row["shortfalls"] = f.shortfalls.size();
    return row;
}

// A failed save is answered with status 507 and the ledger is not reported as stored.
void storeLedger(RequestContext& ctx, Ledger& l) {
    if (!saveLedger(ctx, l)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
}

// Counts inward purchases, outward sales and items with a positive opening quantity, then passes
// these counts to suggestInventoryMode. The stored mode is returned alongside the suggestion
// rather than replaced by it.
json modeAnswer(const RequestContext& ctx, const Ledger& l) {
    int purchases = 0, sales = 0, withOpening = 0;
    for (const auto& m : l.moves) {
        const std::string t = trimmedText(m, "type"), k = trimmedText(m, "kind");
        if (t == "in" && k == "purchase") ++purchases;
        if (t == "out" && k == "sale") ++sales;
    }
    for (const auto& it : l.items)
        if (numField(it, "openingQty") > 0) ++withOpening;
    const ModeSuggestion s = suggestInventoryMode(purchases, sales, withOpening);
    return {{"mode", inventoryMode(ctx)}, {"suggestion", s.mode}, {"reason", s.reason}};
}

// Item values are summed unrounded, and the total is rounded to two places only once, at the end.
json items(RequestContext& ctx, const json&) {
    const Ledger l = loadLedger(ctx);
    json rows = json::array();
    double total = 0;
    for (size_t i = 0; i < l.items.size(); ++i) {
        const FifoResult f = walkOf(l, i);
        total += f.value;
        rows.push_back(itemRow(l.items[i], f));
    }
    return {{"items", rows}, {"totalValue", roundTo(total, 2)}, {"totalText", fmt(roundTo(total, 2))},
            {"mode", modeAnswer(ctx, l)}};
}

// Accepts either {"item": {...}} or the fields directly in the body. All checks on the input run
// before the ledger is loaded, so a refused save changes nothing.
json itemSave(RequestContext& ctx, const json& body) {
    const json in = body.contains("item") && body["item"].is_object() ? body["item"] : body;
    const std::string name = trimmedText(in, "name");
    if (name.empty()) refuse(ctx, 400, "name_required", "Item name required", 4000, "warn");
    for (const char* k : {"openingQty", "openingRate", "reorderLevel", "gstRate"})
        if (numField(in, k) < 0) refuse(ctx, 400, "negative", "Quantities and rates cannot be negative", 4000, "warn");
    const std::string openingDate = trimmedText(in, "openingDate");
    if (!openingDate.empty() && !parseIsoDate(openingDate))
        refuse(ctx, 400, "invalid_date", "Unreadable date \"" + openingDate + "\"", 4000, "warn");

    Ledger l = loadLedger(ctx);
    const std::string id = trimmedText(in, "id");
    // An empty id never matches an item, so a body without an id always creates a new item.
    const auto found = std::find_if(l.items.begin(), l.items.end(), [&](const json& j) { return !id.empty() && trimmedText(j, "id") == id; });
    const bool isNew = found == l.items.end();
    json rec = isNew ? json::object() : *found;
    // Only the keys present in the input overwrite the record, so a partial save keeps the item's
    // other fields. The name is always written from the trimmed input.
    for (const char* k : {"name", "hsn", "hsnDesc", "category", "unit", "aliases", "desc", "sku", "salesLedger", "purchaseLedger"})
        if (in.contains(k)) rec[k] = trimmedText(in, k);
    rec["name"] = name;
    for (const char* k : {"gstRate", "reorderLevel", "openingQty", "openingRate"})
        if (in.contains(k)) rec[k] = numField(in, k);
    if (in.contains("isService") && in["isService"].is_boolean()) rec["isService"] = in["isService"];
    if (trimmedText(rec, "unit").empty()) rec["unit"] = "NOS";
    if (trimmedText(rec, "category").empty()) rec["category"] = "trading";
    if (!hasValue(rec, "gstRate")) rec["gstRate"] = 18;
    // The date used is kept, so a later financial year does not move an opening that was written.
    rec["openingDate"] = openingDate.empty() ? (trimmedText(rec, "openingDate").empty() ? defaultOpeningDate(ctx)
                                                                                          : trimmedText(rec, "openingDate"))
                                             : openingDate;
    // A service gets zero opening quantity and rate. The loop below then drops any opening
    // movement it had, because oq is no longer positive.
    const bool service = itemIsService(itemFromJson(rec));
    if (service) rec["openingQty"] = 0, rec["openingRate"] = 0;
    if (isNew) {
        // For example, two saves in the same millisecond both produce STK followed by that time.
        // The second gets a random four-character suffix after an underscore, and the loop repeats
        // until the id is unused.
        std::string newId = "STK" + std::to_string(ctx.ws.clock().nowMs());
        // Two items saved within one millisecond must not share an identity.
        while (std::any_of(l.items.begin(), l.items.end(), [&](const json& j) { return trimmedText(j, "id") == newId; }))
            newId = "STK" + std::to_string(ctx.ws.clock().nowMs()) + "_" + randomBase36(systemRandom(), 4);
        rec["id"] = newId;
        rec["createdAt"] = isoTimestamp(ctx.ws.clock().nowMs());
        rec["autoCreated"] = false;
        l.items.push_back(rec);
    } else {
        *found = rec;
    }
    const std::string itemId = trimmedText(rec, "id");
    const double oq = numField(rec, "openingQty"), orate = numField(rec, "openingRate");
    // The one opening movement follows the item's opening fields.
    json kept = json::array();
    // Only the first opening movement of the item is rewritten from the opening fields. Any
    // further opening movements, and every opening movement when oq is zero or less, are left out
    // of the rebuilt list.
    bool have = false;
    for (auto& m : l.moves) {
        if (trimmedText(m, "itemId") == itemId && trimmedText(m, "type") == "opening") {
            if (have || oq <= 0) continue;
            have = true;
            m["qty"] = oq;
            m["rate"] = orate;
            m["value"] = roundTo(oq * orate, 2);
            m["date"] = rec["openingDate"];
            m["itemName"] = name;
        }
        kept.push_back(std::move(m));
    }
    l.moves = std::move(kept);
    l.touched.insert(itemId);
    // The index is looked up again by id because the record is either newly appended or was
    // replaced in place; recordMovement needs its position.
    if (!have && oq > 0) {
        const size_t idx = static_cast<size_t>(std::find_if(l.items.begin(), l.items.end(), [&](const json& j) {
                                                  return trimmedText(j, "id") == itemId;
                                              }) - l.items.begin());
        // The new opening movement is dated with the record's openingDate, which was settled
        // above: the input date, else the stored date, else the default.
        recordMovement(ctx, l, idx, MoveSpec{"opening", oq, orate, "Opening", "Opening Balance",
                                             trimmedText(rec, "openingDate"), "opening"});
    }
    storeLedger(ctx, l);
    const std::string text = isNew ? "Stock item added" : "Stock item updated";
    ctx.effects.toast(text, 3000, "success");
    // The item is returned as it now stands in the ledger, after any changes made by
    // recordMovement and storeLedger.
    for (const auto& j : l.items)
        if (trimmedText(j, "id") == itemId) return {{"saved", true}, {"item", j}, {"message", text}};
    return {{"saved", true}, {"message", text}};
}

// Opening movements do not block a delete, but any other movement does. For example, an item with
// an opening and two sales is refused with 409, and the message says "2 stock movement(s)".
json itemDelete(RequestContext& ctx, const json& body) {
    Ledger l = loadLedger(ctx);
    const size_t i = itemIndex(ctx, l, body);
    const std::string id = trimmedText(l.items[i], "id"), name = trimmedText(l.items[i], "name");
    size_t documents = 0;
    for (const auto& m : l.moves)
        if (trimmedText(m, "itemId") == id && trimmedText(m, "type") != "opening") ++documents;
    if (documents > 0)
        refuse(ctx, 409, "has_movements",
               "⛔ " + name + " has " + std::to_string(documents) +
                   " stock movement(s) — delete or change those documents first.",
               6000);
    // By this point only opening movements remain for the item, and they are removed together with
    // it.
    json kept = json::array();
    for (auto& m : l.moves)
        if (trimmedText(m, "itemId") != id) kept.push_back(std::move(m));
    l.moves = std::move(kept);
    l.items.erase(l.items.begin() + static_cast<std::ptrdiff_t>(i));
    storeLedger(ctx, l);
    ctx.effects.toast("Stock item deleted", 3000, "success");
    return {{"deleted", true}};
}

// Every movement that is not opening, inward, a consumption or an adjustment is labelled SOLD.
std::string movementLabel(const json& m) {
    const std::string t = trimmedText(m, "type"), k = trimmedText(m, "kind");
    if (t == "opening") return "OPENING";
    if (t == "in") return "IN";
    if (k == "consumption" || t == "adjustment") return "ISSUED";
    return "SOLD";
}

// Dates are compared as text, so the from and to bounds are inclusive and rely on dates being in
// the same ISO form. An empty bound means no limit.
json movements(RequestContext& ctx, const json& body) {
    const Ledger l = loadLedger(ctx);
    const std::string itemId = trimmedText(body, "itemId"), from = trimmedText(body, "from"), to = trimmedText(body, "to");
    std::vector<std::pair<std::string, size_t>> order;
    for (size_t i = 0; i < l.moves.size(); ++i) {
        const json& m = l.moves[i];
        const std::string d = trimmedText(m, "date");
        if (!itemId.empty() && trimmedText(m, "itemId") != itemId) continue;
        if ((!from.empty() && d < from) || (!to.empty() && d > to)) continue;
        order.emplace_back(d, i);
    }
    // The stable sort keeps ledger order among movements of the same date.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json rows = json::array();
    for (const auto& [d, i] : order) {
        json r = l.moves[i];
        const bool inward = trimmedText(r, "type") == "opening" || trimmedText(r, "type") == "in";
        r["label"] = movementLabel(r);
        r["dateText"] = fmtDate(d);
        r["inText"] = inward ? qtyText(numField(r, "qty")) : "";
        r["outText"] = inward ? "" : qtyText(numField(r, "qty"));
        r["rateText"] = fmt(numField(r, "rate"));
        r["valueText"] = fmt(numField(r, "value"));
        // The running balances are read from what is stored on each movement, not recomputed here.
        r["balQtyText"] = qtyText(numField(r, "balQty"));
        r["balValText"] = fmt(numField(r, "balVal"));
        rows.push_back(std::move(r));
    }
    return {{"movements", rows}};
}

// Accepts a JSON number or a numeric string. "12abc" leaves end on 'a' and is refused. An empty or
// blank string leaves x as NaN, and so does any other JSON type, so all of these get the same
// refusal text.
double bodyNumber(RequestContext& ctx, const json& body, const char* key, const char* text) {
    const json v = body.value(key, json());
    double x = NAN;
    if (v.is_number()) x = v.get<double>();
    else if (v.is_string()) {
        const std::string s = trim(v.get<std::string>());
        char* end = nullptr;
        if (!s.empty()) x = std::strtod(s.c_str(), &end);
        if (end && *end) x = NAN;
    }
    if (!std::isfinite(x)) refuse(ctx, 400, "invalid_quantity", text, 4000, "warn");
    return x;
}

// The counted quantity replaces the FIFO balance by posting the difference at the current average
// rate. For example, a book balance of 10 with a count of 7.5 gives diff -2.5, which is posted as
// an "adjustment" of 2.5. A count of 12 posts an "in" of 2.
json adjust(RequestContext& ctx, const json& body) {
    Ledger l = loadLedger(ctx);
    const size_t i = itemIndex(ctx, l, body);
    const double count = bodyNumber(ctx, body, "count", "Invalid quantity");
    if (count < 0) refuse(ctx, 400, "invalid_quantity", "Invalid quantity", 4000, "warn");
    const FifoResult f = walkOf(l, i);
    const double diff = roundTo(count - f.qty, 3);
    // Differences under 0.001 after rounding to three places are treated as no change, and nothing
    // is written.
    if (std::fabs(diff) < 0.001) {
        ctx.effects.toast("No change", 3000);
        return {{"adjusted", false}, {"message", "No change"}};
    }
    std::string reason = trimmedText(body, "reason");
    if (reason.empty()) reason = "Physical adjustment";
    const std::string today = todayIso(ctx);
    // A false return from recordMovement is answered as a service refusal. storeLedger is not
    // reached, so the ledger on disk stays as it was.
    if (!recordMovement(ctx, l, i, MoveSpec{diff > 0 ? "in" : "adjustment", std::fabs(diff), f.avgRate, "ADJ-" + today,
                                            reason, today, diff > 0 ? "in" : "adjustment"}))
        refuse(ctx, 409, "service", "A service holds no stock", 4000, "warn");
    storeLedger(ctx, l);
    const std::string text = "Stock adjusted to " + jsNumberText(roundTo(count, 3)) + " " + itemFromJson(l.items[i]).unit;
    ctx.effects.toast(text, 3000, "success");
    return {{"adjusted", true}, {"message", text}};
}

// A quantity given as non-numeric text becomes 0 through atof, and missing or other types also
// become 0; all of these are refused. The date defaults to today but must parse.
json issue(RequestContext& ctx, const json& body) {
    Ledger l = loadLedger(ctx);
    const size_t i = itemIndex(ctx, l, body);
    const json q = body.value("qty", json());
    double qty = q.is_number() ? q.get<double>() : (q.is_string() ? std::atof(q.get<std::string>().c_str()) : 0);
    if (!std::isfinite(qty) || qty <= 0) refuse(ctx, 400, "invalid_quantity", "⚠️ Enter a quantity greater than zero.", 4000, "warn");
    const std::string project = trimmedText(body, "project");
    if (project.empty()) refuse(ctx, 400, "project_required", "⚠️ Enter the project / site.", 4000, "warn");
    std::string date = trimmedText(body, "date");
    if (date.empty()) date = todayIso(ctx);
    if (!parseIsoDate(date)) refuse(ctx, 400, "invalid_date", "Unreadable date \"" + date + "\"", 4000, "warn");
    const Item it = itemFromJson(l.items[i]);
    if (itemIsService(it)) refuse(ctx, 409, "service", "A service holds no stock", 4000, "warn");
    const FifoResult f = walkOf(l, i);
    // The small tolerance keeps a quantity equal to the balance from asking for confirmation.
    // Without confirmed set to true, an over-issue only returns a question and stores nothing.
    if (qty > f.qty + 1e-9 && !boolField(body, "confirmed", false)) {
        const std::string question = "Issuing " + jsNumberText(qty) + " exceeds the available balance of " +
                                     jsNumberText(f.qty) + ". Stock will go negative. Continue?";
        return {{"issued", false}, {"needsConfirm", true}, {"question", question}};
    }
    std::string ref = trimmedText(body, "ref");
    if (ref.empty()) ref = "Issue";
    recordMovement(ctx, l, i, MoveSpec{"out", qty, 0, ref, project, date, "consumption"});
    storeLedger(ctx, l);
    const std::string text = "📤 Issued " + jsNumberText(qty) + " to " + project + " — stock updated.";
    ctx.effects.toast(text, 4000, "success");
    return {{"issued", true}, {"message", text}};
}

// An empty asOf is allowed and passed on to stockValuation as it is. The mode text is read by
// asOfFromText and echoed back as startOfDay or endOfDay.
json valuation(RequestContext& ctx, const json& body) {
    std::string asOf = trimmedText(body, "asOf");
    if (!asOf.empty() && !parseIsoDate(asOf)) refuse(ctx, 400, "invalid_date", "Unreadable date \"" + asOf + "\"", 4000, "warn");
    const AsOf mode = asOfFromText(trimmedText(body, "mode"));
    const Ledger l = loadLedger(ctx);
    const std::vector<Item> its = typedItems(l.items);
    const Valuation v = stockValuation(its, typedMoves(l.moves), asOf, mode);
    json rows = json::array();
    for (const auto& iv : v.items) {
        // Each valued entry refers back to its item by position in its, the same typed list given
        // to stockValuation.
        const Item& it = its[iv.index];
        json shortfalls = json::array();
        for (const auto& s : iv.fifo.shortfalls)
            shortfalls.push_back({{"ref", s.ref}, {"date", s.date}, {"qty", s.qty}});
        rows.push_back({{"itemId", it.id}, {"name", it.name}, {"hsn", it.hsn}, {"unit", it.unit},
                        {"qty", iv.fifo.qty}, {"value", iv.fifo.value}, {"avgRate", iv.fifo.avgRate},
                        {"cogs", iv.fifo.cogs}, {"qtyText", qtyText(iv.fifo.qty) + " " + it.unit},
                        {"valueText", fmt(iv.fifo.value)}, {"avgText", fmt(iv.fifo.avgRate)},
                        {"cogsText", fmt(iv.fifo.cogs)}, {"shortfalls", shortfalls}});
    }
    return {{"asOf", asOf}, {"mode", mode == AsOf::StartOfDay ? "startOfDay" : "endOfDay"}, {"items", rows},
            {"totalValue", v.totalValue}, {"totalCogs", v.totalCogs}, {"totalText", fmt(v.totalValue)},
            {"cogsText", fmt(v.totalCogs)}, {"shortfalls", v.shortfalls}};
}

json modeGet(RequestContext& ctx, const json&) { return modeAnswer(ctx, loadLedger(ctx)); }

// An empty mode is accepted alongside "on" and "off", matching the "not answered" choice in the
// refusal text. The answer reloads the ledger so it shows the mode as now stored.
json modeSet(RequestContext& ctx, const json& body) {
    const std::string mode = trimmedText(body, "mode");
    if (mode != "on" && mode != "off" && !mode.empty())
        refuse(ctx, 400, "invalid_mode", "Choose on, off or not answered", 4000, "warn");
    if (!setInventoryMode(ctx, mode)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    return modeAnswer(ctx, loadLedger(ctx));
}

// Needs at least two characters and returns at most eight items, in ledger order. The name and
// description are compared in lower case, while the HSN code is searched as stored. The add prompt
// repeats the trimmed text as typed, not lowered.
json suggest(RequestContext& ctx, const json& body) {
    const std::string text = toLower(trimmedText(body, "text"));
    json rows = json::array();
    if (text.size() < 2) return {{"items", rows}};
    const Ledger l = loadLedger(ctx);
    for (size_t i = 0; i < l.items.size() && rows.size() < 8; ++i) {
        const Item it = itemFromJson(l.items[i]);
        if (toLower(it.name).find(text) == std::string::npos && toLower(it.desc).find(text) == std::string::npos &&
            it.hsn.find(text) == std::string::npos)
            continue;
        const bool service = itemIsService(it);
        const FifoResult f = walkOf(l, i);
        rows.push_back({{"id", it.id}, {"name", it.name}, {"hsn", it.hsn}, {"unit", it.unit}, {"gstRate", it.gstRate},
                        {"rate", f.avgRate}, {"tag", service ? "SERVICE" : "GOODS"},
                        {"detail", "HSN/SAC " + it.hsn + " · GST " + jsNumberText(it.gstRate) + "%"},
                        {"stockText", service ? "" : qtyText(f.qty) + " " + it.unit}});
    }
    return {{"items", rows}, {"addText", "➕ Add “" + trimmedText(body, "text") + "” to master"}};
}

// At most 20 codes are returned; an empty query returns none.
json hsnSearch(RequestContext&, const json& body) {
    json rows = json::array();
    for (const auto& c : hsnSearchCodes(trimmedText(body, "q"), 20))
        rows.push_back({{"code", c.code}, {"desc", c.desc}, {"gstRate", c.rate}, {"service", c.service}});
    return {{"codes", rows}};
}

// ---- overview --------------------------------------------------------------------------------------------

json overview(RequestContext& ctx, const json&) {
    // Services are counted but left out of the stock value and the reorder list.
    const Ledger l = loadLedger(ctx);
    int goods = 0, services = 0;
    double total = 0;
    json reorder = json::array();
    for (size_t i = 0; i < l.items.size(); ++i) {
        const Item it = itemFromJson(l.items[i]);
        if (itemIsService(it)) {
            ++services;
            continue;
        }
        ++goods;
        const FifoResult f = walkOf(l, i);
        total += f.value;
        if (it.reorderLevel > 0 && f.qty <= it.reorderLevel)
            reorder.push_back({{"id", it.id}, {"name", it.name}, {"qtyText", qtyText(f.qty) + " " + it.unit},
                               {"reorderText", qtyText(it.reorderLevel) + " " + it.unit}});
    }
    // The latest movements first; on the same date the later entry first.
    std::vector<size_t> order(l.moves.size());
    // Fills the order with ledger positions 0 to n-1 before sorting.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // ISO date text is sorted in descending order, with ties going to the later ledger position.
    // For example, movements at positions 3 and 7 on the same day put 7 first.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const std::string da = trimmedText(l.moves[a], "date"), db = trimmedText(l.moves[b], "date");
        return da != db ? da > db : a > b;
    });
    json recent = json::array();
    // Only the ten most recent movements are listed, while the "movements" count reports the whole
    // ledger.
    for (size_t k = 0; k < order.size() && k < 10; ++k) {
        const json& m = l.moves[order[k]];
        recent.push_back({{"id", trimmedText(m, "id")}, {"dateText", fmtDate(trimmedText(m, "date"))},
                          {"itemName", strField(m, "itemName")}, {"label", movementLabel(m)},
                          {"qtyText", qtyText(numField(m, "qty"))}, {"party", strField(m, "party")},
                          {"ref", strField(m, "ref")}});
    }
    return {{"goods", goods}, {"services", services}, {"movements", l.moves.size()},
            {"totalText", fmt(roundTo(total, 2))}, {"reorder", reorder}, {"recent", recent}};
}

// For services the code stored in the item's hsn field is reported as "sac".
json services(RequestContext& ctx, const json&) {
    const Ledger l = loadLedger(ctx);
    json rows = json::array();
    for (const auto& rec : l.items) {
        const Item it = itemFromJson(rec);
        if (!itemIsService(it)) continue;
        rows.push_back({{"id", it.id}, {"name", it.name}, {"sac", it.hsn}, {"hsnDesc", strField(rec, "hsnDesc")},
                        {"gstRate", it.gstRate}, {"gstText", jsNumberText(it.gstRate) + "%"}});
    }
    return {{"services", rows}};
}

// ---- repairs ---------------------------------------------------------------------------------------------

const char* const kNothingToRepair = "Nothing to repair — stock data already consistent";

// The quiet flag only suppresses the "nothing to repair" toast; a repair that changed something
// always shows its toast. The nothing case passes an empty toast type.
json repaired(RequestContext& ctx, int n, const std::string& doneText, bool quiet) {
    const std::string text = n > 0 ? doneText : kNothingToRepair;
    if (!quiet || n > 0) ctx.effects.toast(text, 4000, n > 0 ? "success" : "");
    return {{"repaired", n}, {"message", text}};
}

// The ledger is stored even when nothing was repaired.
json repairOpenings(RequestContext& ctx, const json& body) {
    Ledger l = loadLedger(ctx);
    const int n = repairOpeningDates(ctx, l);
    storeLedger(ctx, l);
    return repaired(ctx, n, "✅ Repaired " + std::to_string(n) + " stock movement(s) — balances recomputed",
                    boolField(body, "quiet", false));
}

json repairServices(RequestContext& ctx, const json&) {
    Ledger l = loadLedger(ctx);
    const int n = repairServiceItems(l.items, l.moves, l.touched);
    storeLedger(ctx, l);
    return repaired(ctx, n, "✅ Repaired " + std::to_string(n) + " service item(s) — services hold no stock", false);
}

// For each phantom item the number of its movements is also counted from the whole ledger.
json phantoms(RequestContext& ctx, const json&) {
    const Ledger l = loadLedger(ctx);
    json rows = json::array();
    for (size_t i : phantomItems(l.items, l.moves)) {
        const std::string id = trimmedText(l.items[i], "id");
        size_t moves = 0;
        for (const auto& m : l.moves) moves += trimmedText(m, "itemId") == id ? 1 : 0;
        rows.push_back({{"id", id}, {"name", strField(l.items[i], "name")}, {"hsn", trimmedText(l.items[i], "hsn")},
                        {"movements", moves}});
    }
    const std::string text = rows.empty() ? "No phantom items — every goods item has stock coming in"
                                          : std::to_string(rows.size()) +
                                                " item(s) never had a purchase or opening stock";
    return {{"phantoms", rows}, {"message", text}};
}

json repairPhantoms(RequestContext& ctx, const json&) {
    Ledger l = loadLedger(ctx);
    const int n = repairPhantomItems(l.items, l.moves, l.touched);
    storeLedger(ctx, l);
    return repaired(ctx, n, "✅ Removed " + std::to_string(n) + " phantom item(s) and their movements", false);
}

// Refused when inventory is off. Without confirmed set to true, only the question is returned and
// the ledger is not even loaded.
json relink(RequestContext& ctx, const json& body) {
    if (inventoryMode(ctx) == "off")
        refuse(ctx, 409, "inventory_off", "This client keeps no stock — inventory is switched off", 4000, "warn");
    if (!boolField(body, "confirmed", false))
        return {{"relinked", false}, {"needsConfirm", true},
                {"question", "Rebuild every stock movement from the saved purchase bills and sales invoices? Issues "
                             "and count adjustments are removed; opening stock stays."}};
    Ledger l = loadLedger(ctx);
    const int n = relinkDocuments(ctx, l);
    storeLedger(ctx, l);
    const std::string text = "✅ Relinked " + std::to_string(n) + " stock movement(s) from saved bills and invoices";
    ctx.effects.toast(text, 4000, "success");
    return {{"relinked", true}, {"movements", n}, {"message", text}};
}

// ---- workbooks -------------------------------------------------------------------------------------------

RawAnswer workbookAnswer(RequestContext& ctx, std::string fileName, const std::function<std::string()>& build) {
    // Only WorkbookError is turned into a 500 refusal. Other exceptions from build pass on to the
    // caller.
    RawAnswer a;
    a.contentType = kXlsxContentType;
    a.fileName = std::move(fileName);
    try {
        a.body = build();
    } catch (const WorkbookError& e) {
        refuse(ctx, 500, "workbook_failed", std::string("❌ Export failed: ") + e.what());
    }
    return a;
}

// asOf defaults to today, and the valuation uses stockValuation's default mode. The file name
// always uses today, even when asOf is another date.
RawAnswer summaryWorkbookFile(RequestContext& ctx, const json& body) {
    const std::string today = todayIso(ctx);
    std::string asOf = trimmedText(body, "asOf");
    if (asOf.empty()) asOf = today;
    if (!parseIsoDate(asOf)) refuse(ctx, 400, "invalid_date", "Unreadable date \"" + asOf + "\"", 4000, "warn");
    const Ledger l = loadLedger(ctx);
    const std::vector<Item> its = typedItems(l.items);
    const Valuation v = stockValuation(its, typedMoves(l.moves), asOf);
    std::vector<SummaryRow> rows;
    for (const auto& iv : v.items) {
        const Item& it = its[iv.index];
        rows.push_back({it.name, it.hsn, it.unit, it.gstRate, it.openingQty, iv.fifo.qty, iv.fifo.avgRate, iv.fifo.value});
    }
    return workbookAnswer(ctx, stockSummaryFileName(today), [&] { return stockSummaryWorkbook(rows, asOf); });
}

// An item with no movements gets a 404 instead of an empty workbook.
RawAnswer ledgerWorkbookFile(RequestContext& ctx, const json& body) {
    const Ledger l = loadLedger(ctx);
    const size_t i = itemIndex(ctx, l, body);
    const Item it = itemFromJson(l.items[i]);
    std::vector<Movement> moves = movesOf(l, it.id);
    if (moves.empty())
        refuse(ctx, 404, "no_movements", "No stock movements for " + it.name + " yet", 4000, "warn");
    const FifoResult f = stockFifo(it, moves);
    std::vector<LedgerRow> rows;
    // v.pos is the ledger position kept by movesOf, so each valued row is read back from its
    // original movement.
    for (const auto& v : f.valued) {
        const json& m = l.moves[v.pos];
        const std::string type = trimmedText(m, "type");
        std::string partyRef = strField(m, "party");
        const std::string ref = strField(m, "ref");
        // The party and reference are joined with " · " only when both are present. For example,
        // party "P" and ref "INV-7" give "P · INV-7", while a ref alone gives just "INV-7".
        if (!ref.empty()) partyRef += (partyRef.empty() ? "" : " · ") + ref;
        // Only the first ten characters of the date, the yyyy-mm-dd part, are written to the
        // workbook.
        rows.push_back({trimmedText(m, "date").substr(0, 10), movementLabel(m), partyRef,
                        type == "opening" || type == "in", numField(m, "qty"), v.rate, v.balQty, v.balVal});
    }
    return workbookAnswer(ctx, stockLedgerFileName(it.name, todayIso(ctx)),
                          [&] { return stockLedgerWorkbook(it.name, it.unit, rows); });
}

}  // namespace

// Each handler is bound to a route together with the access it needs. "stk/mode" is a read with
// GET and a write with POST. The summary workbook answers both GET and POST through the same
// handler.
void registerStockApi(ApiRouter& r) {
    r.post("stk/items", Access::Read, items);
    r.post("stk/item-save", Access::Write, itemSave);
    r.post("stk/item-delete", Access::Write, itemDelete);
    r.post("stk/movements", Access::Read, movements);
    r.post("stk/adjust", Access::Write, adjust);
    r.post("stk/issue", Access::Write, issue);
    r.post("stk/valuation", Access::Read, valuation);
    r.get("stk/mode", Access::Read, modeGet);
    r.post("stk/mode", Access::Write, modeSet);
    r.post("stk/suggest", Access::Read, suggest);
    r.post("stk/hsn-search", Access::Read, hsnSearch);
    r.post("stk/overview", Access::Read, overview);
    r.post("stk/services", Access::Read, services);
    r.post("stk/repair-openings", Access::Write, repairOpenings);
    r.post("stk/repair-services", Access::Write, repairServices);
    r.post("stk/phantoms", Access::Read, phantoms);
    r.post("stk/repair-phantoms", Access::Write, repairPhantoms);
    r.post("stk/relink", Access::Write, relink);
    r.getRaw("stk/summary-xlsx", Access::Read, summaryWorkbookFile);
    r.postRaw("stk/summary-xlsx", Access::Read, summaryWorkbookFile);
    r.postRaw("stk/ledger-xlsx", Access::Read, ledgerWorkbookFile);
}

}  // namespace kovira::platform
