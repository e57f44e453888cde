// The purchase order actions of the purchase order page: a new order, the figures, save, open, the list,
// delete, conversion into a purchase bill draft and the printable order. The page shows what these
// answer; it neither rounds nor formats an amount itself. Orders never reach the books.
#include "common/dates.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/profile.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "purchases/purchase_order.hpp"
#include "sales/invoice_render.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::purchases;

// New orders and bill drafts take their date from the workspace clock, converted to a local
// calendar date here, rather than from the machine's time.
Date today(const RequestContext& ctx) { return localDateFromMs(ctx.ws.clock().nowMs()); }

// The order the body carries: {"po": {...}} or the fields themselves.
const json& formOf(const json& body) {
    // A body that is not an object, or whose "po" is missing or not an object, is taken as the
    // order itself, so {"po": 5} yields the whole body.
    if (body.is_object()) {
        auto it = body.find("po");
        if (it != body.end() && it->is_object()) return *it;
    }
    return body;
}

std::string keyOf(const json& body) {
    // The identity wins over the number when both are given, and a blank identity counts as
    // absent, so {"id": "  ", "poNo": "PO-7"} looks the order up by number.
    std::string key = trimmedText(body, "id");
    if (key.empty()) key = trimmedText(body, "poNo");
    return key;
}

// A saved order by identity, else by number (trimmed, any case).
std::optional<json> savedOrder(RequestContext& ctx, const std::string& key) {
    // An empty key never matches, so a blank number cannot pick out an order whose own number is
    // also blank.
    if (key.empty()) return std::nullopt;
    // The direct lookup by identity comes first. Only when it misses is the whole list scanned,
    // and the first order in list order whose number matches is returned.
    if (auto rec = ctx.listGet(keys::kPoSavedList, key)) return rec;
    // Upper-casing both sides makes the number match regardless of case: the key "po-12" finds an
    // order saved as " PO-12 ", because the saved number is trimmed too.
    const std::string want = toUpper(key);
    for (const auto& r : ctx.getList(keys::kPoSavedList))
        if (r.is_object() && toUpper(trimmedText(r, "poNo")) == want) return r;
    return std::nullopt;
}

json savedOrThrow(RequestContext& ctx, const json& body) {
    const std::string key = keyOf(body);
    // A missing key is treated as a malformed request (400), not as an unknown order (404).
    if (key.empty()) throw ApiError(400, "bad_request", "Give the order's \"id\" or \"poNo\".");
    auto rec = savedOrder(ctx, key);
    if (!rec) refuse(ctx, 404, "not_found", kPoNotFound, 4000);
    return *rec;
}

std::string logoOf(const RequestContext& ctx) {
    const json s = ctx.get(keys::kInvBrandSettings, json::object());
    const std::string logo = strField(s, "logo");
    // The stored logo goes to the printout only when the sales image check accepts it as an image
    // data URL; otherwise the print gets an empty logo.
    return sales::invImageDataUrlValid(logo) ? logo : "";
}

// Each figure goes out both as a number rounded to two places and as formatted text, so the page
// never rounds or formats anything itself. Lines keep the order of the computed totals.
json displayJson(const PoTotals& t) {
    json d = json::object();
    json lines = json::array();
    for (const auto& l : t.lines)
        lines.push_back(json{{"base", round2(l.base)}, {"amt", round2(l.amt)}, {"text", fmt(l.amt)}});
    d["lines"] = std::move(lines);
    json taxes = json::array();
    for (const auto& l : t.taxLines) taxes.push_back(json{{"label", l.label}, {"amount", round2(l.amount)}, {"text", fmt(l.amount)}});
    d["taxLines"] = std::move(taxes);
    d["subtotal"] = round2(t.subtotal);
    d["subtotalText"] = t.subtotalText;
    d["tax"] = round2(t.tax);
    d["taxText"] = t.taxText;
    d["grand"] = round2(t.grand);
    d["grandText"] = t.grandText;
    d["words"] = t.words;
    return d;
}

json messagesJson(const PoTotals& t) {
    json m = json::array();
    // Every problem from the computation is reported at error level, tagged with its field so the
    // page can place it.
    for (const auto& p : t.problems) m.push_back(json{{"level", "error"}, {"field", p.field}, {"text", p.text}});
    return m;
}

json newOrder(RequestContext& ctx, const json&) {
    // Without a signed-in user, the name given to the business's own fields is empty.
    const std::string name = ctx.ws.user() ? ctx.ws.user()->name : std::string();
    const json self = sales::bizFillSelfFields(sales::bizGetProfile(ctx), "", name, "");
    // The form is built from the saved orders, the business's own fields and today's date. Units
    // and GST rates go alongside for the page's choices.
    return json{{"po", poNewForm(ctx.getList(keys::kPoSavedList), self, today(ctx))},
                {"units", poUnits()},
                {"gstRates", poGstRates()}};
}

json calc(RequestContext& ctx, const json& body) {
    const json& form = formOf(body);
    const PoTotals t = computePo(form);
    json out = json::object();
    // seq is echoed back unchanged so the page can pair each answer with the request that asked
    // for it.
    if (body.contains("seq")) out["seq"] = body["seq"];
    out["display"] = displayJson(t);
    out["messages"] = messagesJson(t);
    // The preview is rendered from the same form and totals that print uses, so it matches what
    // printing this form would give.
    out["preview"] = poPrintHtml(form, t, logoOf(ctx));
    return out;
}

json save(RequestContext& ctx, const json& body) {
    const json& form = formOf(body);
    const std::string editingId = trimmedText(body, "editingId");
    const json saved = ctx.getList(keys::kPoSavedList);
    // The decision reads the whole saved list, the identity being edited and a timestamp. It says
    // whether the save may go ahead, whether the number clashes, and which record it replaces.
    const PoSaveDecision d = poSaveDecide(saved, form, editingId, isoTimestamp(ctx.ws.clock().nowMs()));
    // A number clash becomes 409 number_taken; every other refusal is 400 invalid_input.
    if (!d.ok) refuse(ctx, d.clash ? 409 : 400, d.clash ? "number_taken" : "invalid_input", d.message);
    // Removing the replaced record first means an order saved under a different identity does not
    // leave its old copy in the list.
    if (!d.replacesId.empty()) ctx.listRemove(keys::kPoSavedList, d.replacesId);
    if (!ctx.listUpsert(keys::kPoSavedList, d.record, true)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    ctx.effects.toast(d.message, 3000, "success");
    // The saved record's identity is returned as editingId, so the page's next save edits this
    // record.
    return json{{"saved", true}, {"po", d.record}, {"message", d.message}, {"editingId", strField(d.record, "id")}};
}

json load(RequestContext& ctx, const json& body) {
    const json rec = savedOrThrow(ctx, body);
    // Totals are recomputed from the saved record rather than read from it.
    const PoTotals t = computePo(rec);
    return json{{"po", rec}, {"editingId", strField(rec, "id")}, {"display", displayJson(t)}};
}

json list(RequestContext& ctx, const json& body) {
    const json saved = ctx.getList(keys::kPoSavedList);
    json rows = poListRows(saved, trimmedText(body, "q"), trimmedText(body, "status"));
    // count is the size of the whole saved list, not of the filtered rows.
    return json{{"rows", std::move(rows)}, {"count", saved.size()}, {"empty", kPoListEmpty}};
}

json remove(RequestContext& ctx, const json& body) {
    const json rec = savedOrThrow(ctx, body);
    // The number is read before removal for use in the message; an order without a number is named
    // by its identity.
    const std::string number = trimmedText(rec, "poNo");
    // Removal is by the saved identity, even when the order was found by its number.
    if (!ctx.listRemove(keys::kPoSavedList, strField(rec, "id")))
        refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    const std::string msg = poDeletedMessage(number.empty() ? strField(rec, "id") : number);
    ctx.effects.toast(msg, 3000, "success");
    return json{{"deleted", true}, {"id", strField(rec, "id")}, {"message", msg}};
}

// From a saved order ("id") or from the form ("po"); nothing is stored, the order stays as it is.
json convert(RequestContext& ctx, const json& body) {
    // An identity or number in the body makes the saved order the source. Only when neither is
    // given is the form in the body converted.
    const json po = keyOf(body).empty() ? formOf(body) : savedOrThrow(ctx, body);
    // The draft and its billNo are worked out against the saved purchase bills and today's date.
    const PoConversion c = poConvertToBill(po, ctx.getList(keys::kPiSavedList), today(ctx));
    // A failed conversion is refused as a 400 warning that carries the conversion's own message.
    if (!c.ok) refuse(ctx, 400, "nothing_to_convert", c.message, 4000, "warn");
    ctx.effects.toast(c.message, 5000, "success");
    return json{{"bill", c.draft}, {"billNo", c.billNo}, {"message", c.message}};
}

json print(RequestContext& ctx, const json& body) {
    // The same key rule as conversion applies: a saved order when the body names one, otherwise
    // the body's form, with totals recomputed for the print.
    const json po = keyOf(body).empty() ? formOf(body) : savedOrThrow(ctx, body);
    return json{{"html", poPrintHtml(po, computePo(po), logoOf(ctx))}, {"title", poPrintTitle(po)}};
}

}  // namespace

void registerPurchaseOrderApi(ApiRouter& r) {
    // Conversion and print are registered as reads because neither stores anything; only save and
    // delete need write access.
    r.post("po/new", Access::Read, newOrder);
    r.post("po/calc", Access::Read, calc);
    r.post("po/save", Access::Write, save);
    r.post("po/load", Access::Read, load);
    r.post("po/list", Access::Read, list);
    r.post("po/delete", Access::Write, remove);
    r.post("po/convert", Access::Read, convert);
    r.post("po/print", Access::Read, print);
}

}  // namespace kovira::platform
