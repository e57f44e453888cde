// The sales invoice actions of the billing page: calculation, GSTIN check and directory lookup, the
// consumer sale's places of supply, save, open, list, CSV template and import, and the single-invoice
// workbook. The page shows what these answer; it neither rounds nor formats an amount itself.
#include "books/journal_engine.hpp"
#include "sales/invoice_posting.hpp"
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/gstin_directory.hpp"
#include "parties/party.hpp"
#include "platform/api_router.hpp"
#include "platform/modules.hpp"
#include "platform/profile.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "gst/gst_state.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_csv.hpp"
#include "sales/invoice_save.hpp"
#include "sales/invoice_xlsx.hpp"
#include "sales/numbering.hpp"
#include "sales/print_api.hpp"
#include "sales/register.hpp"
#include "stock/stock_moves.hpp"
#include "stock/stock_store.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::sales;

constexpr const char* kPostSaveFirst = "Save the invoice first";
constexpr const char* kFetchNeedsGstin = "Enter valid 15-digit GSTIN";

int64_t nowMs(const RequestContext& ctx) { return ctx.ws.clock().nowMs(); }

std::string money(const std::string& currency, double x) {
    if (currency.empty() || currency == "INR") return fmt(x);
    const std::string digits = formatIndian(x, 2);
    if (!digits.empty() && digits.front() == '-') return "-" + currencySymbol(currency) + digits.substr(1);
    return currencySymbol(currency) + digits;
}

std::string editingIdOf(const json& body) { return trim(strField(body, "id")); }

// The 194Q facts for a 194Q block: the buyer's liable mark (the form's tick when it sends one, else the
// stored mark) and the buyer's earlier sales in the invoice's financial year.
std::optional<Q194Context> q194For(RequestContext& ctx, const json& body) {
    if (!body.contains("tds") || !body["tds"].is_object()) return std::nullopt;
    const json& t = body["tds"];
    if (trim(strField(t, "key")) != "194Q") return std::nullopt;
    Q194Context q;
    const std::string gstin = strField(body, "buyerGstin");
    if (t.contains("q194Liable") && !t["q194Liable"].is_null()) q.liable = flagValue(t["q194Liable"], false);
    else q.liable = inv194qLiableFlag(ctx.get(keys::kInv194qLiable, json::object()), gstin);
    const Date today = localDateFromMs(nowMs(ctx));
    q.prior = inv194qCumPriorSales(ctx.getList(keys::kInvSavedList), gstin, strField(body, "buyerName"),
                                   strField(body, "invDate"), strField(body, "invNo"), today);
    return q;
}

// The seller block the form was filled from (the profile's default state, the active registration), for
// a consumer sale's place of supply chosen while the form's own seller state is blank.
SellerHome sellerHomeOf(RequestContext& ctx, const json& profile) {
    const auto reg = kovaActiveRegNow(ctx);
    const std::string role = ctx.ws.user() ? ctx.ws.user()->role : std::string();
    const SellerFill fill = bizAutoFillSeller(profile, role, reg ? &*reg : nullptr);
    return SellerHome{strField(fill.seller, "state"), strField(fill.seller, "gstin")};
}

InvoiceBuild buildFromBody(RequestContext& ctx, const json& body) {
    InvoiceBuildOptions opt;
    opt.nowMs = nowMs(ctx);
    opt.editingId = editingIdOf(body);
    opt.q194 = q194For(ctx, body);
    const json profile = bizGetProfile(ctx);
    if (body.is_object() && body.contains("b2cPosChosen") && flagValue(body["b2cPosChosen"], false))
        opt.sellerHome = sellerHomeOf(ctx, profile);
    try {
        return buildInvoice(body, profile, opt);
    } catch (const InvoiceInputError& e) {
        throw ApiError(400, "bad_request", e.what());
    }
}

// Amount texts of the totals: "" for an amount the totals leave out.
std::string moneyOrBlank(const std::string& currency, double x) { return x != 0 ? money(currency, x) : ""; }

const char* taxLineKind(TaxLineKind k) {
    return k == TaxLineKind::Freight ? "freight" : k == TaxLineKind::LoadUnload ? "loadunload" : "rate";
}

// Everything the totals, the line amounts and the TDS/TCS block show, as text made here, so the page
// never rounds or formats an amount itself. `storedLiable`: the buyer's stored 194Q mark.
json displayJson(const InvoiceBuild& b, bool storedLiable) {
    const SalesResult& r = b.result;
    const ExportResult& ex = r.exportInfo;
    const std::string cur = ex.currency;
    json d = json::object();
    d["subtotal"] = r.subtotalText;
    d["subtotalText"] = r.subtotalText;
    d["discount"] = moneyOrBlank(cur, r.discount);
    d["discountText"] = r.discount != 0 ? money(cur, -r.discount) : "";
    d["taxableText"] = money(cur, r.taxableStored);
    json lines = json::array();
    for (const auto& l : r.taxLines)
        lines.push_back(
            json{{"label", l.label}, {"amount", l.amount}, {"kind", taxLineKind(l.kind)}, {"text", money(cur, l.amount)}});
    d["taxLines"] = std::move(lines);
    d["freight"] = moneyOrBlank(cur, r.freight);
    d["loadunload"] = moneyOrBlank(cur, r.loadunload);
    d["reimb"] = moneyOrBlank(cur, r.reimb);
    d["grandText"] = r.grand;
    // One entry per line of the form, in its order: the amount column and the figure a line keeps when it
    // stops being priced per quantity.
    json amounts = json::array();
    for (double a : r.lineAmounts) amounts.push_back(json{{"text", toFixed(a, 2)}, {"value", round2(a)}});
    d["lineAmounts"] = std::move(amounts);
    d["freightTax"] = money(cur, r.freightTax);
    d["loadTax"] = money(cur, r.loadunloadTax);
    d["predominantRate"] = r.predominantRate;
    d["words"] = r.words;
    d["inrValue"] = ex.foreign && !ex.rateNeeded ? fmt(ex.inrValue) : "";
    d["conversion"] = ex.conversionLine;
    d["b2c"] = b.b2c;
    d["b2cIntra"] = b.b2cIntra;
    if (r.tds.on) {
        const TdsResult& t = r.tds;
        json tds = json::object();
        tds["on"] = true;
        tds["type"] = t.tcs ? "tcs" : "tds";
        tds["key"] = t.key;
        tds["label"] = t.label;
        tds["rate"] = t.rate;
        tds["base"] = t.base;
        tds["amt"] = t.amt;
        tds["net"] = t.net;
        tds["rowLabel"] = t.rowLabel;
        tds["amountText"] = fmt(t.amt);
        tds["amtText"] = std::string(t.tcs ? "+ " : "- ") + fmt(t.amt);
        tds["netText"] = money(cur, t.net);
        tds["baseHint"] = fmt(t.autoBase) + (t.tcs ? " (incl GST, auto)" : " (taxable, auto)");
        tds["note"] = b.q194Note;
        tds["q194Liable"] = storedLiable;
        d["tds"] = std::move(tds);
    } else {
        d["tds"] = json{{"on", false}};
    }
    d["freightRate"] = r.freightRate;
    d["loadRate"] = r.loadunloadRate;
    d["exportStatus"] = ex.status;
    d["rateNeeded"] = ex.rateNeeded;
    d["numbers"] = json{{"subtotal", r.subtotal},     {"discount", r.discount},     {"freightTax", r.freightTax},
                        {"loadTax", r.loadunloadTax}, {"inrValue", ex.inrValue}};
    return d;
}

json message(const std::string& level, const std::string& field, const std::string& text) {
    return json{{"level", level}, {"field", field}, {"text", text}};
}

// What the form marks beside its fields: GSTIN checks, HSN marks, the services switch, the export rate,
// the number's length, unreadable amounts and dates, the 194Q note.
json messagesJson(const json& body, const InvoiceBuild& b) {
    json m = json::array();
    for (const auto& p : b.problems) m.push_back(message("error", p.field, p.text));
    if (std::string len = invNumberLengthError(strField(body, "invNo")); !len.empty())
        m.push_back(message("error", "invNo", len));
    for (const char* f : {"sellerGstin", "buyerGstin", "shipGstin"}) {
        const GstinFieldResult g = validateGstinField(strField(body, f));
        if (!g.mark.empty()) m.push_back(message(g.valid ? "ok" : "warn", f, g.mark));
    }
    bool sac = false;
    if (body.contains("rows") && body["rows"].is_array()) {
        size_t i = 0;
        for (const auto& row : body["rows"]) {
            const std::string hsn = trim(strField(row, "hsn"));
            if (std::string mark = hsnMark(hsn); !mark.empty())
                m.push_back(message("warn", "rows[" + std::to_string(i) + "].hsn", mark));
            sac = sac || hsnIsService(hsn);
            ++i;
        }
    }
    if (sac && b.result.itemType == "goods") {
        json s = message("info", "itemType", kSacSwitchMessage);
        s["switchTo"] = "services";
        m.push_back(std::move(s));
    }
    if (b.result.exportInfo.rateNeeded) m.push_back(message("warn", "exchangeRate", kExportRateWarning));
    if (!b.q194Note.empty()) m.push_back(message("info", "tds", b.q194Note));
    return m;
}

// One entry of the shared security log, newest first, the latest 500 kept.
void auditInvoiceSaved(RequestContext& ctx, const json& rec) {
    try {
        const auto& user = ctx.ws.user();
        json entry = json::object();
        entry["ts"] = isoTimestamp(nowMs(ctx));
        entry["user"] = user && !user->email.empty() ? user->email : "anonymous";
        entry["role"] = user && !user->role.empty() ? user->role : "unknown";
        entry["action"] = "invoice_saved";
        entry["details"] = json{{"invNo", strField(rec, "invNo")},
                                {"buyer", strField(rec, "buyerName")},
                                {"amount", numField(rec, "grandNum")}};
        entry["ip"] = "client";
        const std::string key(keys::kFirmAuditLog);
        ctx.txn.listUpsert(key, entry, true);
        if (ctx.txn.listSize(key) > 500) {
            json list = ctx.txn.getList(key);
            list.erase(list.begin() + 500, list.end());
            ctx.txn.setList(key, list);
        }
    } catch (const std::exception& e) {
        ctx.kovaSwallowed("invoice_saved audit", e);
    }
}

json calc(RequestContext& ctx, const json& body) {
    InvoiceBuild b = buildFromBody(ctx, body);
    const std::string editingId = editingIdOf(body);
    if (!editingId.empty())
        if (auto replaced = ctx.listGet(keys::kInvSavedList, editingId)) carryForward(b.record, *replaced);
    json out = json::object();
    if (body.contains("seq")) out["seq"] = body["seq"];
    out["invoice"] = b.record;
    const bool storedLiable =
        inv194qLiableFlag(ctx.get(keys::kInv194qLiable, json::object()), strField(body, "buyerGstin"));
    out["display"] = displayJson(b, storedLiable);
    out["messages"] = messagesJson(body, b);
    out["preview"] = invoicePreviewHtml(ctx, body, b.record);
    // The due date the payment terms give (null for "custom" or no choice): the page takes it after a
    // change of the date or the terms, so the rule lives here only.
    auto due = invDueDate(strField(body, "invDate"), strField(body, "payTerms"));
    out["due"] = due ? json(*due) : json(nullptr);
    return out;
}

// The identities the books' sales entries and the clear-all backup refer to.
std::unordered_set<std::string> takenInvoiceIds(RequestContext& ctx) {
    std::unordered_set<std::string> ids;
    if (const books::JournalView book = books::accJournals(ctx))
        for (const auto& e : book->entries)
            if (e && e->srcId.is_string()) ids.insert(trim(e->srcId.get<std::string>()));
    const RestorePlan plan = readRecovery(ctx.get(recoveryKey(kInvRecoveryId)));
    if (plan.ok)
        for (const auto& r : plan.data)
            if (r.is_object()) ids.insert(trim(strField(r, "id")));
    return ids;
}

// The invoice's goods lines as the stock ledger reads them.
stock::StockDoc saleStockDoc(const json& rec) {
    stock::StockDoc doc{trim(strField(rec, "invNo")), "out", "sale", trim(strField(rec, "buyerName")),
                        trim(strField(rec, "invDate")), {}};
    const std::string itemType = strField(rec, "itemType");
    for (const auto& row : rec.value("rows", json::array())) {
        if (!row.is_object()) continue;
        stock::StockDocLine l{trim(strField(row, "desc")), trim(strField(row, "hsn")), trim(strField(row, "unit")),
                              numField(row, "qty"), numField(row, "rate"), false};
        l.service = lineIsService(itemType, strField(row, "itemType"), l.hsn, false);
        doc.lines.push_back(std::move(l));
    }
    return doc;
}

// The stock check of a sale: the movements of this invoice (and of the number it replaces) are the save's
// own, so they do not count as already sold.
std::string saleStockRefusal(const RequestContext& ctx, const json& rec, const std::string& editingId) {
    std::vector<stock::SaleLine> lines;
    for (const auto& l : saleStockDoc(rec).lines) lines.push_back({l.desc, l.hsn, l.qty, l.service});
    std::vector<std::string> own{trim(strField(rec, "invNo"))};
    if (!editingId.empty())
        if (const auto before = ctx.listGet(keys::kInvSavedList, editingId)) own.push_back(trim(strField(*before, "invNo")));
    return stock::stockCheckBeforeSale(ctx, lines, strField(rec, "itemType"), own);
}

json save(RequestContext& ctx, const json& body) {
    InvoiceBuild b = buildFromBody(ctx, body);
    SaveInput in;
    in.record = b.record;
    in.editingId = editingIdOf(body);
    in.problems = b.problems;
    in.finite = b.result.finite;
    in.engineError = b.result.posting.error;
    in.confirmedZero = body.contains("confirmed") && flagValue(body["confirmed"], false);
    in.nowMs = nowMs(ctx);
    in.takenIds = takenInvoiceIds(ctx);
    in.stockRefusal = saleStockRefusal(ctx, b.record, in.editingId);
    SaveDecision d = invSaveDecide(ctx.getList(keys::kInvSavedList), in);
    for (const auto& w : d.warnings) ctx.effects.toast(w.text, w.ms, w.type);

    if (d.status == SaveStatus::Refuse) refuse(ctx, d.httpStatus, d.code, d.message, d.ms);
    if (d.status == SaveStatus::Ask) {
        ctx.effects.add(json{{"kind", "confirm"},
                             {"text", d.message},
                             {"repeat", {{"module", "inv"}, {"action", "save"}, {"body", body}}}});
        return json{{"saved", false}, {"needsConfirm", true}, {"question", d.message}};
    }
    // An invoice already in the books (flagged, or with a sales entry of its own) is re-posted with what
    // was saved; an unchanged one posts nothing.
    const bool inBooks = d.replacedPosted || (d.replaces && [&] {
                             const auto before = ctx.listGet(keys::kInvSavedList, strField(d.record, "id"));
                             return before && books::accInvoiceHasSalesEntry(ctx, *before);
                         }());
    std::string stockOldNo;
    if (d.replaces)
        if (const auto before = ctx.listGet(keys::kInvSavedList, strField(d.record, "id")))
            stockOldNo = trim(strField(*before, "invNo"));
    if (!ctx.listUpsert(keys::kInvSavedList, d.record, true)) refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    auditInvoiceSaved(ctx, d.record);
    // A re-save replaces the invoice's sale movements; a renumbered invoice leaves none under its old number.
    if (!stockOldNo.empty() && stockOldNo != trim(strField(d.record, "invNo")))
        stock::stockRemoveDocMovements(ctx, stockOldNo, "sale");
    stock::stockReplaceDocMovements(ctx, saleStockDoc(d.record));
    // A new buyer joins the party master (with an undo offer); never fails the save.
    const json partyAdded = kovira::parties::partyAddFromInvoice(ctx, d.record);
    std::string savedText = d.message;
    if (inBooks) {
        std::string note = kRepostNeeded;
        std::string lockRefusal;
        try {
            const books::DocPostOutcome o = books::accPostSalesInvoice(ctx, d.record, books::SalesPostOptions{true});
            if (o.ok) {
                note = books::kBooksUpdatedNote;
                if (!recordFlag(d.record, "posted")) {
                    d.record["posted"] = true;
                    ctx.listUpsert(keys::kInvSavedList, d.record, true);
                }
            } else if (!meCanAccounting(ctx)) {
                note = books::kAccountingDisabledNote;
            } else if (o.refusal == books::Refusal::MonthLocked || o.refusal == books::Refusal::FiledPeriod ||
                       o.refusal == books::Refusal::ReadOnly) {
                lockRefusal = o.message;
            }
        } catch (const std::exception& e) {
            ctx.kovaSwallowed("invoice re-post", e);
        }
        // A locked month or a filed period holds: the save is refused (its writes are discarded), so the
        // invoice keeps saying what the books say.
        if (!lockRefusal.empty()) throw ApiError(409, "locked", lockRefusal);
        savedText = savedMessage(trim(strField(d.record, "invNo")), note);
    }
    ctx.effects.toast(savedText, d.ms, "success");
    return json{{"saved", true},
                {"invoice", d.record},
                {"replaced", d.replaces},
                {"message", savedText},
                {"editingId", ""},
                {"partyAdded", partyAdded}};
}

json load(RequestContext& ctx, const json& body) {
    std::string key = trim(strField(body, "id"));
    if (key.empty()) key = trim(strField(body, "invNo"));
    if (key.empty()) throw ApiError(400, "bad_request", "Give the invoice's \"id\" or \"invNo\" to open it.");
    std::optional<json> rec = ctx.listGet(keys::kInvSavedList, key);
    if (!rec) {
        const json saved = ctx.getList(keys::kInvSavedList);
        const long i = findInvoiceForEdit(saved, key);
        if (i >= 0) rec = saved[static_cast<size_t>(i)];
    }
    if (!rec) refuse(ctx, 404, "not_found", kInvoiceNotFound);
    const EditBanner banner = editBanner(*rec);
    const std::string number = trim(strField(*rec, "invNo"));
    ctx.effects.toast(loadedMessage(number), 4000, "success");
    const json form = invoiceForForm(*rec, bizGetProfile(ctx));
    // The consumer sale's place picker shows the buyer state when it is one of its places.
    std::string b2cPos;
    if (recordFlag(form, "b2c")) {
        const std::string state = strField(form, "buyerState");
        for (const auto& p : b2cPlaceOfSupplyList())
            if (p == state) b2cPos = state;
    }
    return json{{"invoice", form},
                {"b2cPos", b2cPos},
                {"editingId", strField(*rec, "id")},
                {"tdsOn", tdsBlockOnWhenLoading(*rec)},
                {"banner",
                 {{"title", banner.title},
                  {"state", banner.state},
                  {"stateText", banner.stateText},
                  {"saveLabel", "💾 Save Changes"},
                  {"cancelLabel", "✖ Cancel / New"}}}};
}

json list(RequestContext& ctx, const json& body) {
    const json saved = ctx.getList(keys::kInvSavedList);
    size_t limit = saved.size();
    if (body.contains("limit") && body["limit"].is_number_unsigned()) limit = body["limit"].get<size_t>();
    json rows = json::array();
    for (const auto& r : saved) {
        if (rows.size() >= limit) break;
        if (!r.is_object()) continue;
        json s = json::object();
        s["id"] = strField(r, "id");
        s["invNo"] = strField(r, "invNo");
        s["invDate"] = strField(r, "invDate");
        s["buyerName"] = strField(r, "buyerName");
        s["buyerGstin"] = strField(r, "buyerGstin");
        s["grand"] = strField(r, "grand");
        s["grandNum"] = numField(r, "grandNum");
        s["currency"] = trim(strField(r, "currency")).empty() ? "INR" : strField(r, "currency");
        s["paymentStatus"] = trim(strField(r, "paymentStatus")).empty() ? "unpaid" : strField(r, "paymentStatus");
        s["posted"] = recordFlag(r, "posted");
        s["filed"] = recordFlag(r, "filed");
        s["savedAt"] = strField(r, "savedAt");
        rows.push_back(std::move(s));
    }
    return json{{"invoices", std::move(rows)}, {"count", saved.size()}};
}

json gstinValidate(RequestContext&, const json& body) {
    if (!body.contains("gstin") || !(body["gstin"].is_string() || body["gstin"].is_null()))
        throw ApiError(400, "bad_request", "Send the GSTIN as text in \"gstin\".");
    const GstinCheck g = validateGstin(strField(body, "gstin"));
    json out = json::object();
    out["valid"] = g.valid;
    out["message"] = g.message;
    out["pan"] = g.valid && g.kind == 'Z' ? g.pan : "";
    out["state"] = g.stateName;
    out["checksumOk"] = g.valid && !g.gstin.empty() && g.checksumOk;
    out["gstin"] = g.gstin;
    out["stateCode"] = g.stateCode;
    out["kind"] = g.kind ? std::string(1, g.kind) : "";
    out["tan"] = g.valid && (g.kind == 'D' || g.kind == 'C') ? g.pan : "";
    out["mark"] = g.message.empty() ? "" : (g.valid ? "✅ " : "⚠️ ") + g.message;
    // invAutoSetBuyerState: the buyer state to write when this text was typed into the buyer GSTIN;
    // null leaves the state alone.
    const bool b2c = body.contains("b2c") && flagValue(body["b2c"], false);
    const auto buyerState = autoBuyerState(strField(body, "gstin"), b2c);
    out["buyerState"] = buyerState ? json(*buyerState) : json(nullptr);
    return out;
}

// The directory this server asks, set up once from its environment.
const GstinDirectory& gstinDirectory() {
    static const std::unique_ptr<GstinDirectory> dir = makeGstinDirectory(gstinDirectorySettingsFromEnv());
    return *dir;
}

// invFetchGST: the seller's or buyer's registration from the GSTIN directory. A lookup without an answer
// (not configured, unreachable, no name) is not an error: the answer carries the fallback the block takes.
json gstinFetch(RequestContext& ctx, const json& body) {
    if (!body.contains("gstin") || !(body["gstin"].is_string() || body["gstin"].is_null()))
        throw ApiError(400, "bad_request", "Send the GSTIN as text in \"gstin\".");
    const std::string side = strField(body, "side");
    if (side != "buyer" && side != "seller")
        throw ApiError(400, "bad_request", "Send \"side\" as \"buyer\" or \"seller\".");
    const GstinFieldResult field = validateGstinField(strField(body, "gstin"));
    if (field.cleaned.size() != 15) refuse(ctx, 400, "invalid_gstin", kFetchNeedsGstin, 3000, "warn");
    json out = gstinFetchJson(gstinDirectory().lookup(field.cleaned), field.cleaned, side == "seller");
    out["gstin"] = field.cleaned;
    out["valid"] = field.valid;
    out["mark"] = field.mark;
    return out;
}

json b2cPlaces(RequestContext&, const json&) { return json{{"places", b2cPlaceOfSupplyList()}}; }

json csvImport(RequestContext& ctx, const json& body) {
    if (!body.contains("csv") || !body["csv"].is_string())
        throw ApiError(400, "bad_request", "Send the file's text in \"csv\".");
    std::string fileName = trim(strField(body, "fileName"));
    if (fileName.empty()) fileName = "the file";
    const InvoiceCsvImport imp = importInvoiceCsv(body["csv"].get_ref<const std::string&>());
    if (!imp.ok) refuse(ctx, 400, imp.error == kCsvFileEmpty ? "file_empty" : "import_failed", imp.error);

    InvoiceBuildOptions opt;
    opt.nowMs = nowMs(ctx);
    InvoiceBuild b = buildInvoice(imp.form, bizGetProfile(ctx), opt);
    b.record["id"] = "";  // a new invoice until it is saved
    b.record["savedAt"] = "";
    json skipped = json::array();
    for (const auto& s : imp.skipped) {
        skipped.push_back(json{{"row", s.row}, {"reason", s.reason}});
        ctx.effects.toast(csvRowSkippedMessage(s), 6000, "warn");
    }
    const std::string msg = invoiceImportedMessage(fileName, imp.dataRows);
    ctx.effects.toast(msg, 4000, "success");
    return json{{"invoice", b.record},
                {"items", imp.items},
                {"dataRows", imp.dataRows},
                {"skipped", std::move(skipped)},
                {"message", msg}};
}

RawAnswer csvTemplate(RequestContext&, const json&) {
    return RawAnswer{"text/csv; charset=utf-8", kInvoiceTemplateFileName, invoiceCsvTemplate()};
}

RawAnswer workbook(RequestContext& ctx, const json& body) {
    InvoiceBuild b = buildFromBody(ctx, body);
    if (!b.problems.empty()) refuse(ctx, 400, "invalid_input", b.problems.front().text);
    RawAnswer a;
    a.contentType = kXlsxContentType;
    a.fileName = invoiceWorkbookFileName(b.record);
    try {
        a.body = invoiceWorkbook(b.record);
    } catch (const WorkbookError& e) {
        refuse(ctx, 500, "workbook_failed", std::string("❌ Export failed: ") + e.what());
    }
    ctx.effects.toast(kWorkbookExported, 3000, "success");
    return a;
}

// "Post to Accounts" of a saved invoice (by "id", else "invNo"): its one sales entry, amended in place when
// the invoice changed since it was posted; the invoice is then marked posted.
json postToAccounts(RequestContext& ctx, const json& body) {
    std::string key = editingIdOf(body);
    if (key.empty()) key = trim(strField(body, "invNo"));
    std::optional<json> rec;
    if (!key.empty()) {
        rec = ctx.listGet(keys::kInvSavedList, key);
        if (!rec) {
            const json saved = ctx.getList(keys::kInvSavedList);
            const long i = findInvoiceForEdit(saved, key);
            if (i >= 0) rec = saved[static_cast<size_t>(i)];
        }
    }
    if (!rec) refuse(ctx, 404, "not_found", kPostSaveFirst, 4000, "warn");
    const books::DocPostOutcome o = books::accPostSalesInvoice(ctx, *rec);
    if (!o.ok) {
        // The refusal was shown by the posting itself.
        if (!meCanAccounting(ctx)) throw ApiError(403, "accounting_disabled", o.message);
        const bool input = o.refusal == books::Refusal::Unpostable;
        throw ApiError(input ? 400 : 409, input ? "cannot_post" : "not_posted", o.message);
    }
    if (!recordFlag(*rec, "posted")) {
        (*rec)["posted"] = true;
        if (!ctx.listUpsert(keys::kInvSavedList, *rec, true))
            refuse(ctx, 507, "storage_write_failed", kStorageFailed);
    }
    if (o.changed) {
        const double total = books::salesPostingInput(*rec, bizGetProfile(ctx)).input.total;
        ctx.effects.toast("✅ Posted to Accounts: Dr " + trim(strField(*rec, "buyerName")) + " " + fmt(total), 4000,
                          "success");
    }
    return json{{"posted", true},
                {"changed", o.changed},
                {"journalId", o.journalId},
                {"message", o.message},
                {"invoice", *rec}};
}

}  // namespace

void registerInvoiceApi(ApiRouter& r) {
    r.post("inv/calc", Access::Read, calc);
    r.post("gstin/validate", Access::Read, gstinValidate);
    r.post("gstin/fetch", Access::Read, gstinFetch);
    r.get("inv/b2c-pos", Access::Read, b2cPlaces);
    r.post("inv/b2c-pos", Access::Read, b2cPlaces);
    r.post("inv/save", Access::Write, save);
    r.post("inv/load", Access::Read, load);
    r.post("inv/list", Access::Read, list);
    r.post("inv/csv-import", Access::Write, csvImport);
    r.getRaw("inv/csv-template", Access::Read, csvTemplate);
    r.postRaw("inv/workbook", Access::Read, workbook);
    r.post("inv/post", Access::WriteBooks, postToAccounts);
}

}  // namespace kovira::platform
