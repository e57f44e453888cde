/*
 * Renders a saved purchase bill as an HTML fragment for printing. The bill is recomputed through
 * computePurchase, so the lines, taxes, TDS, grand total and amount in words come from that
 * calculation rather than from stored figures. Supplier details are read from the bill. The
 * recipient's name, GSTIN and address also come from the bill, and the business profile fills each
 * one the bill leaves blank. Every text value passes through esc before it enters the markup, and
 * each style rule is prefixed with .pbill so it reaches only the bill's own elements.
 */
#include "purchases/purchase_print.hpp"

#include <cstdlib>

#include "common/dates.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "purchases/purchase_calc.hpp"

namespace kovira::purchases {

namespace {

std::string esc(std::string_view s) { return htmlEscape(s); }

// Trims each part, drops the empty ones and joins the rest with ", ". For example {" 12 Road ",
// "", "Pune"} gives "12 Road, Pune", and all-empty parts give "".
std::string joinNonEmpty(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        const std::string t = trim(p);
        if (t.empty()) continue;
        if (!out.empty()) out += ", ";
        out += t;
    }
    return out;
}

// A date that does not parse as ISO is printed as typed, only trimmed, so a bad date still shows
// on the bill instead of a blank.
std::string dmy(const std::string& iso) {
    const auto d = parseIsoDate(trim(iso));
    return d ? dmyDate(*d) : trim(iso);
}

// Scoped to the bill, so the page that shows it keeps its own look.
constexpr const char* kStyle =
    ".pbill{font-family:Arial,Helvetica,sans-serif;color:#222;font-size:13px;max-width:800px}"
    ".pbill .head{display:flex;justify-content:space-between;align-items:flex-start;border-bottom:2px solid #333;"
    "padding-bottom:8px}.pbill h1{margin:0;font-size:22px}.pbill .logo{max-height:60px;max-width:160px}"
    ".pbill .parties{display:flex;gap:24px;margin:14px 0}.pbill .parties>div{flex:1;border:1px solid #ccc;"
    "padding:8px}.pbill h3{margin:0 0 4px;font-size:12px;color:#555}.pbill table{width:100%;"
    "border-collapse:collapse}.pbill th,.pbill td{border:1px solid #ccc;padding:5px 6px;text-align:left}"
    ".pbill .n{text-align:right}.pbill .sub{color:#666;font-size:11px;white-space:pre-line}"
    ".pbill table.totals{margin-left:auto;width:45%;margin-top:10px}.pbill .totals td{border:none;padding:3px 6px}"
    ".pbill .totals tr.grand td{border-top:2px solid #333;font-weight:bold}.pbill .foot{margin-top:14px}";

}  // namespace

std::string billPrintTitle(const json& bill) { return "BILL-" + trim(strField(bill, "billNo")); }

std::string billPrintHtml(const json& bill, const json& profile) {
    const PurchaseResult r = computePurchase(purchaseInputFromForm(bill, profile));
    const std::string supName = trim(strField(bill, "supName"));
    const std::string supGstin = trim(strField(bill, "supGstin"));
    std::string buyerName = trim(strField(bill, "buyerName"));
    // Each recipient field falls back to the profile on its own, so a bill can print its own name
    // next to the profile's GSTIN.
    if (buyerName.empty()) buyerName = trimmedText(profile, "name");
    std::string buyerGstin = trim(strField(bill, "buyerGstin"));
    if (buyerGstin.empty()) buyerGstin = trimmedText(profile, "gstin");
    std::string buyerAddr = joinNonEmpty({strField(bill, "buyerAddr"), strField(bill, "buyerCity"),
                                          strField(bill, "buyerState")});
    // The profile address, which also includes the pin, is used only when all three of the bill's
    // address parts are empty; a partial bill address is never mixed with profile parts.
    if (buyerAddr.empty())
        buyerAddr = joinNonEmpty({trimmedText(profile, "addr"), trimmedText(profile, "city"),
                                  trimmedText(profile, "state"), trimmedText(profile, "pin")});
    const std::string logo = trim(strField(profile, "logo"));

    std::string h = std::string("<style>") + kStyle + "</style><div class=\"pbill\">";
    h += "<div class=\"head\"><div>";
    // Only a data:image URL is embedded, so the logo comes from the profile itself and never from
    // a fetched address; any other value prints no logo at all.
    if (logo.rfind("data:image/", 0) == 0) h += "<img class=\"logo\" src=\"" + esc(logo) + "\" alt=\"\">";
    // A missing GSTIN prints as a dash, both here and in the recipient box, so the line is never
    // left bare.
    h += "<div><b>" + esc(supName) + "</b></div><div>GSTIN: " + esc(supGstin.empty() ? "—" : supGstin) + "</div></div>";
    h += "<div style=\"text-align:right\"><h1>PURCHASE BILL</h1><div>" + esc(trim(strField(bill, "billNo"))) +
         "</div><div>Date: " + esc(dmy(strField(bill, "billDate"))) + "</div></div></div>";
    h += "<div class=\"parties\"><div><h3>SUPPLIER</h3><div><b>" + esc(supName) + "</b></div><div>" +
         esc(joinNonEmpty({strField(bill, "supAddr"), strField(bill, "supCity"), strField(bill, "supState")})) +
         "</div></div>";
    h += "<div><h3>BILL TO (YOU)</h3><div><b>" + esc(buyerName) + "</b></div><div>GSTIN: " +
         esc(buyerGstin.empty() ? "—" : buyerGstin) + "</div><div>" + esc(buyerAddr) + "</div></div></div>";
    h += "<table><thead><tr><th>Description</th><th class=\"n\">Qty</th><th class=\"n\">Rate</th><th class=\"n\">Tax"
         "</th><th class=\"n\">Amount</th></tr></thead><tbody>";
    for (const auto& l : r.rows) {
        h += "<tr><td>" + esc(l.desc);
        if (!trim(l.subDesc).empty()) h += "<div class=\"sub\">" + esc(l.subDesc) + "</div>";
        // Quantity is shown as its number text followed by the unit, e.g. qty 2.5 with unit KGS
        // gives "2.5 KGS". Rate, tax and amount go through fmt.
        h += "</td><td class=\"n\">" + esc(jsNumberText(l.qty) + " " + l.unit) + "</td><td class=\"n\">" +
             esc(fmt(l.rate)) + "</td><td class=\"n\">" + esc(fmt(l.tax)) + "</td><td class=\"n\">" + esc(fmt(l.amt)) +
             "</td></tr>";
    }
    h += "</tbody></table><table class=\"totals\"><tr><td>Taxable</td><td class=\"n\">" + esc(fmt(r.taxable)) +
         "</td></tr>";
    for (const auto& t : r.taxLines)
        h += "<tr><td>" + esc(t.label) + "</td><td class=\"n\">" + esc(fmt(t.amount)) + "</td></tr>";
    // The reverse-charge note takes a full row spanning both columns, and its .sub style keeps any
    // line breaks in it.
    if (!r.rcmNote.empty()) h += "<tr><td colspan=\"2\" class=\"sub\">" + esc(r.rcmNote) + "</td></tr>";
    // TDS is printed as a minus line only when the computation has it switched on with a positive
    // amount; a zero withholding prints no row.
    if (r.tds.on && r.tds.amt > 0)
        h += "<tr><td>TDS (" + esc(r.tds.section) + ")</td><td class=\"n\">-" + esc(fmt(r.tds.amt)) + "</td></tr>";
    // r.grand is already formatted text from the computation, so it is escaped but not passed
    // through fmt again.
    h += "<tr class=\"grand\"><td>Total</td><td class=\"n\">" + esc(r.grand) + "</td></tr></table>";
    h += "<div class=\"foot\">";
    // The footer parts (PO reference, amount in words, notes) each appear only when non-empty;
    // notes keep their line breaks through the pre-line style of .sub.
    if (const std::string po = trim(strField(bill, "poRef")); !po.empty()) h += "<div>PO Ref: " + esc(po) + "</div>";
    if (!r.words.empty()) h += "<div><i>" + esc(r.words) + "</i></div>";
    if (const std::string notes = trim(strField(bill, "notes")); !notes.empty())
        h += "<div class=\"sub\">" + esc(notes) + "</div>";
    h += "</div></div>";
    return h;
}

}  // namespace kovira::purchases
