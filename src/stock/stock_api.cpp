// Stock: the item master, the movement ledger, count adjustments, issues to a project or site, the FIFO
// valuation, the inventory mode, and the item and HSN/SAC suggestions of a document line.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/dates.hpp"
#include "common/ids.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "stock/hsn_master.hpp"
#include "stock/stock_api.hpp"
#include "stock/stock_store.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::stock;

std::string qtyText(double q) { return formatIndian(roundTo(q, 3), 2); }

// The item's index in the list, refused when there is none.
size_t itemIndex(RequestContext& ctx, const Ledger& l, const json& body) {
    const std::string id = trimmedText(body, "itemId").empty() ? trimmedText(body, "id") : trimmedText(body, "itemId");
    for (size_t i = 0; i < l.items.size(); ++i)
        if (trimmedText(l.items[i], "id") == id) return i;
    refuse(ctx, 404, "no_item", "Stock item not found", 4000, "warn");
}

std::vector<Movement> movesOf(const Ledger& l, const std::string& itemId) {
    std::vector<Movement> out;
    for (size_t i = 0; i < l.moves.size(); ++i)
        if (trimmedText(l.moves[i], "itemId") == itemId) out.push_back(movementFromJson(l.moves[i], i));
    return out;
}

FifoResult walkOf(const Ledger& l, size_t i) {
    return stockFifo(itemFromJson(l.items[i]), movesOf(l, trimmedText(l.items[i], "id")));
}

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

void storeLedger(RequestContext& ctx, Ledger& l) {
    if (!saveLedger(ctx, l)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
}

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
    const auto found = std::find_if(l.items.begin(), l.items.end(), [&](const json& j) { return !id.empty() && trimmedText(j, "id") == id; });
    const bool isNew = found == l.items.end();
    json rec = isNew ? json::object() : *found;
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
    const bool service = itemIsService(itemFromJson(rec));
    if (service) rec["openingQty"] = 0, rec["openingRate"] = 0;
    if (isNew) {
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
    if (!have && oq > 0) {
        const size_t idx = static_cast<size_t>(std::find_if(l.items.begin(), l.items.end(), [&](const json& j) {
                                                  return trimmedText(j, "id") == itemId;
                                              }) - l.items.begin());
        recordMovement(ctx, l, idx, MoveSpec{"opening", oq, orate, "Opening", "Opening Balance",
                                             trimmedText(rec, "openingDate"), "opening"});
    }
    storeLedger(ctx, l);
    const std::string text = isNew ? "Stock item added" : "Stock item updated";
    ctx.effects.toast(text, 3000, "success");
    for (const auto& j : l.items)
        if (trimmedText(j, "id") == itemId) return {{"saved", true}, {"item", j}, {"message", text}};
    return {{"saved", true}, {"message", text}};
}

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
    json kept = json::array();
    for (auto& m : l.moves)
        if (trimmedText(m, "itemId") != id) kept.push_back(std::move(m));
    l.moves = std::move(kept);
    l.items.erase(l.items.begin() + static_cast<std::ptrdiff_t>(i));
    storeLedger(ctx, l);
    ctx.effects.toast("Stock item deleted", 3000, "success");
    return {{"deleted", true}};
}

std::string movementLabel(const json& m) {
    const std::string t = trimmedText(m, "type"), k = trimmedText(m, "kind");
    if (t == "opening") return "OPENING";
    if (t == "in") return "IN";
    if (k == "consumption" || t == "adjustment") return "ISSUED";
    return "SOLD";
}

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
        r["balQtyText"] = qtyText(numField(r, "balQty"));
        r["balValText"] = fmt(numField(r, "balVal"));
        rows.push_back(std::move(r));
    }
    return {{"movements", rows}};
}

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

json adjust(RequestContext& ctx, const json& body) {
    Ledger l = loadLedger(ctx);
    const size_t i = itemIndex(ctx, l, body);
    const double count = bodyNumber(ctx, body, "count", "Invalid quantity");
    if (count < 0) refuse(ctx, 400, "invalid_quantity", "Invalid quantity", 4000, "warn");
    const FifoResult f = walkOf(l, i);
    const double diff = roundTo(count - f.qty, 3);
    if (std::fabs(diff) < 0.001) {
        ctx.effects.toast("No change", 3000);
        return {{"adjusted", false}, {"message", "No change"}};
    }
    std::string reason = trimmedText(body, "reason");
    if (reason.empty()) reason = "Physical adjustment";
    const std::string today = todayIso(ctx);
    if (!recordMovement(ctx, l, i, MoveSpec{diff > 0 ? "in" : "adjustment", std::fabs(diff), f.avgRate, "ADJ-" + today,
                                            reason, today, diff > 0 ? "in" : "adjustment"}))
        refuse(ctx, 409, "service", "A service holds no stock", 4000, "warn");
    storeLedger(ctx, l);
    const std::string text = "Stock adjusted to " + jsNumberText(roundTo(count, 3)) + " " + itemFromJson(l.items[i]).unit;
    ctx.effects.toast(text, 3000, "success");
    return {{"adjusted", true}, {"message", text}};
}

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

json valuation(RequestContext& ctx, const json& body) {
    std::string asOf = trimmedText(body, "asOf");
    if (!asOf.empty() && !parseIsoDate(asOf)) refuse(ctx, 400, "invalid_date", "Unreadable date \"" + asOf + "\"", 4000, "warn");
    const AsOf mode = asOfFromText(trimmedText(body, "mode"));
    const Ledger l = loadLedger(ctx);
    const std::vector<Item> its = typedItems(l.items);
    const Valuation v = stockValuation(its, typedMoves(l.moves), asOf, mode);
    json rows = json::array();
    for (const auto& iv : v.items) {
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

json modeSet(RequestContext& ctx, const json& body) {
    const std::string mode = trimmedText(body, "mode");
    if (mode != "on" && mode != "off" && !mode.empty())
        refuse(ctx, 400, "invalid_mode", "Choose on, off or not answered", 4000, "warn");
    if (!setInventoryMode(ctx, mode)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    return modeAnswer(ctx, loadLedger(ctx));
}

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

json hsnSearch(RequestContext&, const json& body) {
    json rows = json::array();
    for (const auto& c : hsnSearchCodes(trimmedText(body, "q"), 20))
        rows.push_back({{"code", c.code}, {"desc", c.desc}, {"gstRate", c.rate}, {"service", c.service}});
    return {{"codes", rows}};
}

}  // namespace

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
}

}  // namespace kovira::platform
