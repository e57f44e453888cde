/*
 * Pure functions for the purchase order: a fresh form, its figures, the save decision and record,
 * conversion into a purchase bill draft, the register rows and the printable HTML. The figures
 * come from reshaping the order's rows into the bill's form and reusing purchaseInputFromForm and
 * computePurchase, so the order and the bill read numbers alike. computePo yields one
 * PoLineFigures per form row at the same index, and poPrintHtml relies on that index while it
 * skips blank rows. poSaveDecide runs its checks in a fixed order and reports only the first
 * refusal.
 */
#include "purchases/purchase_order.hpp"

#include <algorithm>

#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/gst_state.hpp"
#include "purchases/purchase_calc.hpp"
#include "sales/numbering.hpp"

namespace kovira::purchases {

namespace {

// Returns a copy of the rows array, or an empty array when the form is not an object or has no
// array of rows, so callers can loop without checks.
json rowsOf(const json& form) {
    if (form.is_object()) {
        auto it = form.find("rows");
        if (it != form.end() && it->is_array()) return *it;
    }
    return json::array();
}

// The order's lines in the bill form's shape, so the bill's reader and computation serve the order too.
PurchaseInput purchaseInputOf(const json& form) {
    // Only the six listed keys are copied, and absent keys stay absent. A non-object row becomes
    // an empty object, which keeps row count and indices aligned with the form.
    json rows = json::array();
    for (const auto& r : rowsOf(form)) {
        json row = json::object();
        for (const char* k : {"desc", "hsn", "qty", "unit", "rate", "gst"})
            if (r.is_object() && r.contains(k)) row[k] = r[k];
        rows.push_back(std::move(row));
    }
    return purchaseInputFromForm(json{{"itemType", "goods"}, {"rows", std::move(rows)}}, json::object());
}

// Only problems about lines, whose field starts with "rows[", are kept; any other problem the bill
// reader raises is dropped.
bool isLineProblem(const PurchaseProblem& p) { return p.field.starts_with("rows["); }

// A blank date is accepted; only a non-blank value that does not parse is refused, and the message
// quotes it as typed.
void checkDate(const json& form, const char* field, const char* label, std::vector<PoProblem>& out) {
    const std::string v = trimmedText(form, field);
    if (v.empty() || parseIsoDate(v)) return;
    out.push_back({field, "❌ " + std::string(label) + " is not a valid date (YYYY-MM-DD): " + v});
}

std::string text(const json& rec, const char* key) { return trim(textOrNumber(rec, key)); }

std::string orDefault(std::string v, const char* dflt) { return v.empty() ? std::string(dflt) : v; }

std::string es(const std::string& s) { return htmlEscape(s); }

}  // namespace

// A function-local static is built once on first use; the order is the order offered on the form.
const std::vector<std::string>& poUnits() {
    static const std::vector<std::string> u = {"Nos", "Pcs", "Kgs", "Ltr", "Mtr", "Hrs", "Days", "Box"};
    return u;
}

const std::vector<double>& poGstRates() {
    static const std::vector<double> r = {0, 5, 12, 18, 28};
    return r;
}

// ---- Figures --------------------------------------------------------------------------------

PoTotals computePo(const json& form) {
    PoTotals t;
    const PurchaseInput in = purchaseInputOf(form);
    // All lines computed together give the order's subtotal, tax, grand text and words.
    const PurchaseResult all = computePurchase(in);
    for (const auto& p : all.problems)
        if (isLineProblem(p)) t.problems.push_back({p.field, p.text});

    // Each line on its own through the same computation: the figures a line shows and its tax line.
    for (size_t i = 0; i < in.rows.size(); ++i) {
        // A fresh input holding only this row, so each line's base, tax and total come from the
        // same computation as the whole.
        PurchaseInput one;
        one.rows.push_back(in.rows[i]);
        const PurchaseResult r = computePurchase(one);
        PoLineFigures f;
        f.base = r.taxable;
        f.tax = r.tax;
        f.amt = r.total;
        f.gst = in.rows[i].gst;
        f.qty = in.rows[i].qty;
        f.rate = in.rows[i].rate;
        t.lines.push_back(f);
        // A line with zero tax gets no tax line. Lines with the same rate each get their own
        // entry, tagged with the row index i.
        if (f.tax != 0) t.taxLines.push_back({"GST @" + jsNumberText(f.gst) + "%", f.tax, i});
    }
    t.subtotal = all.taxable;
    t.tax = all.tax;
    t.grand = all.total;
    // The subtotal and tax texts are formatted here, while the grand text and the words are taken
    // from the computation as they are.
    t.subtotalText = fmt(t.subtotal);
    t.taxText = fmt(t.tax);
    t.grandText = all.grand;
    t.words = all.words;
    return t;
}

// ---- Records --------------------------------------------------------------------------------

std::string poNextNumber(const json& saved, const Date& today) {
    return sales::deriveNextDocNumber(saved, kPoPrefix, kPoNumberField, today);
}

json poNewForm(const json& saved, const json& self, const Date& today) {
    json f = json::object();
    // The number comes from the saved list, so two forms opened before either is saved get the
    // same number; poSaveDecide's number guard refuses the second.
    f["poNo"] = poNextNumber(saved, today);
    f["poDate"] = isoDate(today);
    // Delivery is today plus kPoDeliveryDays (7).
    f["delivery"] = isoDate(addDays(today, kPoDeliveryDays));
    f["buyer"] = text(self, "name");
    f["buyerGstin"] = text(self, "gstin");
    f["buyerAddr"] = text(self, "addr");
    for (const char* k : {"supplier", "supplierGstin", "supplierAddr", "supplierPhone", "supplierEmail", "terms"})
        f[k] = "";
    // One blank line, with unit Nos and GST "18" as text, in the shape typed values arrive in.
    f["rows"] = json::array(
        {json{{"desc", ""}, {"hsn", ""}, {"qty", ""}, {"unit", "Nos"}, {"rate", ""}, {"gst", "18"}}});
    f["status"] = kPoStatusDraft;
    return f;
}

json poRecordFromForm(const json& form, const PoTotals& totals, const std::string& savedAt) {
    const std::string number = text(form, "poNo");
    json r = json::object();
    // The id is the number itself, so renaming an order changes its id; poSaveDecide reports the
    // old one through replacesId.
    r["id"] = number;
    r["type"] = kPoType;
    r["savedAt"] = savedAt;
    r["poNo"] = number;
    for (const char* k : {"poDate", "delivery", "buyer", "buyerGstin", "buyerAddr", "supplier", "supplierGstin",
                          "supplierAddr", "supplierPhone", "supplierEmail"})
        r[k] = text(form, k);
    // Terms and descriptions use textOrNumber without trim, unlike the other fields, so the
    // spacing typed into them is stored.
    r["terms"] = textOrNumber(form, "terms");
    // The grand figure is stored as its display text from the totals, not as a number.
    r["grand"] = totals.grandText;
    json rows = json::array();
    for (const auto& row : rowsOf(form)) {
        json l = json::object();
        l["desc"] = textOrNumber(row, "desc");
        l["hsn"] = text(row, "hsn");
        l["qty"] = text(row, "qty");
        // Every row is kept, blank ones included. A blank unit becomes Nos and a blank GST becomes
        // "18", while a blank qty or rate stays blank.
        l["unit"] = orDefault(text(row, "unit"), "Nos");
        l["rate"] = text(row, "rate");
        l["gst"] = orDefault(text(row, "gst"), "18");
        rows.push_back(std::move(l));
    }
    r["rows"] = std::move(rows);
    // A saved record is always Draft, whatever status the form carries.
    r["status"] = kPoStatusDraft;
    return r;
}

std::string poSavedMessage(std::string_view number) { return "✅ PO " + std::string(number) + " saved ☁️"; }
std::string poDeletedMessage(std::string_view number) { return "🗑️ PO " + std::string(number) + " deleted"; }
std::string poDeleteQuestion(std::string_view number, std::string_view supplier) {
    return "⚠️ Delete PO \"" + std::string(number) + " (" + std::string(supplier) +
           ")\" permanently?\n\nThis cannot be undone.";
}

PoSaveDecision poSaveDecide(const json& saved, const json& form, std::string_view editingId,
                            const std::string& savedAt) {
    PoSaveDecision d;
    // Fills the refused field and message and returns a copy of d, which still has ok false.
    auto refuse = [&](std::string field, std::string message) {
        d.field = std::move(field);
        d.message = std::move(message);
        return d;
    };
    const std::string number = text(form, "poNo");
    if (number.empty()) return refuse("poNo", kEnterPoNumber);
    if (sales::numberLength(number) > sales::kMaxInvoiceNumberLength) return refuse("poNo", kPoNumberTooLong);
    std::vector<PoProblem> problems;
    checkDate(form, "poDate", "PO Date", problems);
    checkDate(form, "delivery", "Delivery Date", problems);
    const PoTotals totals = computePo(form);
    problems.insert(problems.end(), totals.problems.begin(), totals.problems.end());
    // Only the first problem is reported; the dates are checked before the lines, so a bad PO Date
    // is shown ahead of a line error.
    if (!problems.empty()) return refuse(problems.front().field, problems.front().text);

    // A blank editing id means a new order.
    const std::string own = trim(editingId);
    const sales::SaveGuardResult g = sales::docSaveGuard(saved, kPoNumberField, number, kPoLabel, own);
    if (!g.ok) {
        d.clash = true;
        return refuse("poNo", g.message);
    }

    d.ok = true;
    d.record = poRecordFromForm(form, totals, savedAt);
    // Set only when an existing order was edited under a new number. For example, editing PO-5 and
    // saving it as PO-6 gives replacesId PO-5 for the caller to remove.
    if (!own.empty() && own != number) d.replacesId = own;
    d.message = poSavedMessage(number);
    return d;
}

// ---- Conversion -----------------------------------------------------------------------------

PoConversion poConvertToBill(const json& po, const json& savedBills, const Date& today) {
    PoConversion c;
    json rows = json::array();
    for (const auto& row : rowsOf(po)) {
        if (trim(textOrNumber(row, "desc")).empty()) continue;  // kept on the order, not billed
        json l = json::object();
        l["desc"] = textOrNumber(row, "desc");
        l["hsn"] = text(row, "hsn");
        // Blank figures get bill defaults: qty 1, rate 0, GST 18. For example, {desc "Bolts", qty
        // ""} becomes qty "1".
        l["qty"] = orDefault(text(row, "qty"), "1");
        // The bill's units are the order's in capitals (Nos -> NOS).
        l["unit"] = toUpper(orDefault(text(row, "unit"), "Nos"));
        l["rate"] = orDefault(text(row, "rate"), "0");
        l["gst"] = orDefault(text(row, "gst"), "18");
        rows.push_back(std::move(l));
    }
    // When every row lacks a description the conversion is refused: ok stays false and no bill
    // number is proposed.
    if (rows.empty()) {
        c.message = kPoNothingToConvert;
        return c;
    }
    const std::string number = text(po, "poNo");
    // The GSTIN is upper-cased before the state is derived from it.
    const std::string gstin = toUpper(text(po, "supplierGstin"));
    // The bill number the numbering rules give now; the bill page takes the draft as it is.
    const sales::DocSeries* bills = sales::docSeriesByListKey("pi_saved_list");
    // If the purchase bills' series is not found by its list key, the prefix "PI" and field
    // "billNo" are used.
    c.billNo = bills ? sales::deriveNextDocNumber(savedBills, bills->prefix, bills->numberField, today)
                     : sales::deriveNextDocNumber(savedBills, "PI", "billNo", today);
    json d = json::object();
    d["billNo"] = c.billNo;
    d["billDate"] = isoDate(today);
    d["supName"] = text(po, "supplier");
    d["supGstin"] = gstin;
    d["supAddr"] = text(po, "supplierAddr");
    d["supCity"] = "";
    d["supState"] = sales::pmStateFromGstin(gstin);
    d["buyerName"] = text(po, "buyer");
    d["buyerGstin"] = text(po, "buyerGstin");
    // The order number becomes the bill's poRef, the PO Ref column of the purchase register
    // exports.
    d["poRef"] = number;
    d["rows"] = std::move(rows);
    d["notes"] = "";
    d["itemType"] = "goods";
    c.ok = true;
    c.draft = std::move(d);
    c.message = "✅ PO " + number + " converted to Purchase Invoice " + c.billNo + " — review and save";
    return c;
}

// ---- List and print -------------------------------------------------------------------------

json poListRows(const json& saved, std::string_view query, std::string_view status) {
    // Query and status are trimmed and lower-cased; a blank one applies no filter.
    const std::string q = toLower(trim(query));
    const std::string st = toLower(trim(status));
    json out = json::array();
    if (!saved.is_array()) return out;
    for (const auto& r : saved) {
        if (!r.is_object()) continue;
        // The number falls back to the id when poNo is blank, and the row's id falls back to the
        // number below.
        const std::string number = text(r, "poNo").empty() ? text(r, "id") : text(r, "poNo");
        const std::string supplier = text(r, "supplier");
        // A record without a status counts as Draft, both for the filter and for display.
        const std::string recStatus = orDefault(text(r, "status"), kPoStatusDraft);
        if (!st.empty() && toLower(recStatus) != st) continue;
        if (!q.empty()) {
            // The fields are joined with newlines so a query cannot match across the end of one
            // field and the start of the next.
            const std::string hay = toLower(number + "\n" + supplier + "\n" + text(r, "supplierGstin"));
            if (hay.find(q) == std::string::npos) continue;
        }
        json row = json::object();
        row["id"] = text(r, "id").empty() ? number : text(r, "id");
        row["poNo"] = number;
        row["poDate"] = text(r, "poDate");
        // The raw ISO date is kept beside the formatted one.
        row["date"] = fmtDate(text(r, "poDate"));
        row["supplier"] = supplier;
        row["supplierGstin"] = text(r, "supplierGstin");
        row["grand"] = text(r, "grand");
        row["status"] = recStatus;
        row["savedAt"] = text(r, "savedAt");
        row["deleteQuestion"] = poDeleteQuestion(number, supplier);
        out.push_back(std::move(row));
    }
    return out;
}

std::string poPrintTitle(const json& po) { return "PO-" + text(po, "poNo"); }

std::string poPrintHtml(const json& po, const PoTotals& t, const std::string& logo) {
    std::string h = "<div class=\"gen-doc po-doc\">";
    // The logo is placed into src escaped, and only when it is non-blank.
    if (!logo.empty()) h += "<img class=\"po-logo\" alt=\"\" src=\"" + es(logo) + "\">";
    const std::string buyer = text(po, "buyer");
    h += "<h1 class=\"gen-title\">PURCHASE ORDER</h1>";
    h += "<section class=\"gen-block po-buyer\"><h2>" + es(buyer.empty() ? "Your Company" : buyer) + "</h2>";
    if (!text(po, "buyerGstin").empty()) h += "<div>GSTIN: " + es(text(po, "buyerGstin")) + "</div>";
    if (!text(po, "buyerAddr").empty()) h += "<div>" + es(text(po, "buyerAddr")) + "</div>";
    h += "</section>";
    h += "<section class=\"gen-block\"><dl class=\"gen-fields\">";
    h += "<div><dt>PO No</dt><dd>" + es(text(po, "poNo")) + "</dd></div>";
    h += "<div class=\"po-date\">Date: " + es(fmtDate(text(po, "poDate"))) + "</div>";
    h += "<div><dt>Expected Delivery</dt><dd>" + es(fmtDate(text(po, "delivery"))) + "</dd></div>";
    h += "</dl></section>";
    h += "<section class=\"gen-block po-supplier\"><h2>Supplier</h2>";
    h += "<div class=\"po-sup-name\">" + es(text(po, "supplier")) + "</div>";
    // The label is joined to the value before escaping; the address has no label, and blank fields
    // are left out.
    for (const auto& [label, key] : {std::pair{"GSTIN: ", "supplierGstin"}, std::pair{"", "supplierAddr"},
                                     std::pair{"Phone: ", "supplierPhone"}, std::pair{"E-mail: ", "supplierEmail"}})
        if (!text(po, key).empty()) h += "<div>" + es(std::string(label) + text(po, key)) + "</div>";
    h += "</section>";
    h += "<table class=\"gen-table po-lines\"><thead><tr><th>#</th><th>Description</th><th>HSN</th><th>Qty</th>"
         "<th>Rate</th><th>GST</th><th>Amount</th></tr></thead><tbody>";
    const json rows = rowsOf(po);
    size_t n = 0;
    // Blank-description rows are skipped, but i still indexes t.lines so each printed row gets its
    // own form row's figures; n numbers only printed rows. Rows beyond t.lines print zero figures.
    for (size_t i = 0; i < rows.size(); ++i) {
        const json& r = rows[i];
        if (trim(textOrNumber(r, "desc")).empty()) continue;
        const PoLineFigures f = i < t.lines.size() ? t.lines[i] : PoLineFigures{};
        // Qty is shown with its unit as typed, while rate, GST and the Amount column come from the
        // computed figures; Amount shows the line's base before tax.
        h += "<tr><td>" + std::to_string(++n) + "</td><td>" + es(textOrNumber(r, "desc")) + "</td><td>" +
             es(text(r, "hsn")) + "</td><td>" + es(text(r, "qty") + " " + text(r, "unit")) + "</td><td>" +
             es(fmt(f.rate)) + "</td><td>" + es(jsNumberText(f.gst)) + "%</td><td>" + es(fmt(f.base)) +
             "</td></tr>";
    }
    h += "</tbody></table><table class=\"gen-totals\">";
    h += "<tr><th>Subtotal</th><td>" + es(t.subtotalText) + "</td></tr>";
    // One row per taxed line, so two 18% lines give two "GST @18%" rows.
    for (const auto& l : t.taxLines) h += "<tr><th>" + es(l.label) + "</th><td>" + es(fmt(l.amount)) + "</td></tr>";
    h += "<tr class=\"po-grand\"><th>Total</th><td>" + es(t.grandText) + "</td></tr></table>";
    if (!t.words.empty()) h += "<div class=\"po-words\">" + es(t.words) + "</div>";
    const std::string terms = trim(textOrNumber(po, "terms"));
    // Terms are trimmed both for the test and for the print.
    if (!terms.empty()) h += "<section class=\"gen-block po-terms\"><h2>Terms &amp; Conditions</h2><div>" + es(terms) + "</div></section>";
    return h + "</div>";
}

}  // namespace kovira::purchases
