/*
 * Builds the Classic Pro invoice markup from the document data into one growing string.
 * renderClassicPro opens the root element for the gst theme, then appends the sections in order:
 * title strip, seller header, number band, parties, items table, and a lower area holding bank and
 * terms, summary, amount in words and signature. Each helper takes the string by reference and
 * only appends to it. Record text goes through e or es, and amounts go through proMoney, which
 * puts the currency symbol in its own span. The seller's fields come from the data's seller
 * object, while the logo and signature come from the render options.
 */
#include <algorithm>

#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "sales/invoice_render_internal.hpp"

namespace kovira::sales::render {

// ---- Classic Pro ------------------------------------------------------------------------------------

namespace {

// The seller's logo (or monogram), name, address and numbers.
void gpHeader(std::string& h, const json& s, const InvRenderOptions& opt) {
    h += "<div class=\"gp-head\">";
    // A valid logo data URL fills the header's first slot. When logoHtml refuses the URL it
    // returns an empty string, and a one-letter monogram is drawn instead.
    if (std::string logo = logoHtml(opt.logo, "gp-logo"); !logo.empty()) h += logo;
    else {
        const std::string name = t(s, "rawName");
        // With no trimmed raw name, the monogram falls back to the letter B.
        std::string first = "B";
        if (!name.empty()) {
            // The first character, whole (a UTF-8 sequence is kept together).
            size_t n = 1;
            const unsigned char c = static_cast<unsigned char>(name[0]);
            // The lead byte gives the sequence length: 0xF0 and above means four bytes, 0xE0
            // three, 0xC0 two, and anything lower one. The min keeps a sequence cut short at the
            // end of the name within bounds.
            if (c >= 0xF0) n = 4;
            else if (c >= 0xE0) n = 3;
            else if (c >= 0xC0) n = 2;
            first = toUpper(name.substr(0, std::min(n, name.size())));
        }
        h += "<div class=\"gp-mono\">" + e(first) + "</div>";
    }
    h += "<div class=\"gp-seller\"><div class=\"gp-name\">" + e(toUpper(strField(s, "name"))) + "</div>";
    std::string addr = t(s, "addr");
    // The PIN joins the address after a comma, or stands alone when there is no address, so "MG
    // Road" and "560001" give "MG Road, 560001".
    if (!t(s, "pin").empty()) addr += (addr.empty() ? "" : ", ") + t(s, "pin");
    if (!addr.empty()) h += "<div class=\"gp-addr\">" + e(addr) + "</div>";
    // Mobile and GSTIN always appear, with a dash when the field is blank, so the row keeps its
    // shape.
    h += "<div class=\"gp-ids\"><span>Mobile: <b>" + (t(s, "phone").empty() ? "—" : es(s, "phone")) +
         "</b></span><span>GSTIN: <b>" + (t(s, "gstin").empty() ? "—" : es(s, "gstin")) + "</b></span></div>";
    if (!t(s, "email").empty()) h += "<div class=\"gp-email\">Email: " + es(s, "email") + "</div>";
    h += "</div></div>";
}

// The invoice's number, date and transport.
void gpBand(std::string& h, const json& d) {
    h += "<div class=\"gp-band\"><span>Invoice No.: <b>" + es(d, "invNo") + "</b></span><span>Invoice Date: <b>" +
         e(fmtDate(strField(d, "invDate"))) + "</b></span>";
    // The e-way bill and vehicle spans are added only when present, so the band holds two to four
    // entries.
    if (!t(d, "ewayBill").empty()) h += "<span>E-way Bill No.: <b>" + es(d, "ewayBill") + "</b></span>";
    if (!t(d, "vehicleNo").empty()) h += "<span>Vehicle No.: <b>" + es(d, "vehicleNo") + "</b></span>";
    h += "</div>";
}

// Bill to and ship to.
void gpParties(std::string& h, const json& d) {
    const json& b = sub(d, "buyer");
    const json& sh = sub(d, "ship");
    h += "<div class=\"gp-parties\"><div class=\"gp-bill\"><div class=\"gp-h\">Bill To</div><div class=\"gp-pname\">" +
         es(b, "name") + "</div>";
    {
        // City and PIN are appended only when their text is not already inside the street, so a
        // street that already names the city does not repeat it.
        std::string a = t(b, "street");
        for (const char* k : {"city", "pin"}) {
            const std::string v = t(b, k);
            if (!v.empty() && a.find(v) == std::string::npos) a += (a.empty() ? "" : ", ") + v;
        }
        if (!a.empty()) h += "<div>" + e(a) + "</div>";
    }
    // A phone prints only when realPhone accepts it, which drops placeholders such as "NA" or
    // "India".
    if (realPhone(strField(b, "phone"))) h += "<div>Mobile: " + es(b, "phone") + "</div>";
    h += "<div>GSTIN: " + es(b, "gstin") + "</div>";
    if (!t(d, "pos").empty()) h += "<div>Place of Supply: " + es(d, "pos") + "</div>";
    h += "</div>";
    // The ship-to column appears only when the ship object's show flag is set.
    if (flag(sh, "show")) {
        h += "<div class=\"gp-ship\"><div class=\"gp-h\">Ship To</div><div class=\"gp-pname\">" + es(sh, "name") + "</div>";
        if (!t(sh, "addr").empty()) h += "<div>" + es(sh, "addr") + "</div>";
        if (!t(sh, "gstin").empty()) h += "<div>GST NO - " + es(sh, "gstin") + "</div>";
        if (!t(sh, "vehicle").empty()) h += "<div>Vehicle: " + es(sh, "vehicle") + "</div>";
        h += "</div>";
    }
    h += "</div>";
}

// The items table, padded to four lines, with its subtotal row.
void gpItems(std::string& h, const json& d) {
    const bool qtyCols = flag(d, "showQtyRate");
    const double subtotal = numField(d, "subtotal");
    // Line tax is taken on the line base scaled by taxable over subtotal, which spreads a document
    // discount across the lines. For example, subtotal 1000 and taxable 900 give a factor of 0.9,
    // so a 500 line at 18 % shows round2(500 × 0.9 × 18 / 100) = 81. A zero subtotal uses a factor
    // of 1 so nothing is divided by zero.
    const double factor = subtotal != 0 ? numField(d, "taxable") / subtotal : 1;
    h += "<table class=\"gp-items\"><thead><tr><th class=\"l\">Items</th>";
    if (qtyCols) h += "<th>Qty.</th><th>Rate</th>";
    h += "<th>Tax</th><th>Amount</th></tr></thead><tbody>";
    double qtySum = 0, taxSum = 0;
    size_t n = 0;
    for (const auto& row : d["rows"]) {
        ++n;
        const double base = lineBase(row);
        const double gst = numField(row, "gst");
        const double tax = round2(base * factor * gst / 100);
        // The tax column's total is the sum of the rounded line taxes, not a figure read from the
        // data.
        taxSum += tax;
        h += "<tr><td class=\"l\"><div class=\"gp-desc\">" + es(row, "desc") + "</div>" + subLinesHtml(row, "gp-subl");
        if (!t(row, "hsn").empty()) h += "<div class=\"gp-hsn\">HSN CODE - " + es(row, "hsn") + "</div>";
        h += "</td>";
        if (qtyCols) {
            // Lines priced per quantity show quantity, unit and rate, and add to the quantity
            // total. Other lines leave both cells empty so the columns stay aligned.
            if (perQty(row)) {
                qtySum += numField(row, "qty");
                h += "<td>" + e(numText(numField(row, "qty"))) + "<div class=\"gp-unit\">" + es(row, "unit") +
                     "</div></td><td>" + proMoney(d, numField(row, "rate")) + "</td>";
            } else {
                h += "<td></td><td></td>";
            }
        }
        h += "<td>" + proMoney(d, tax) + "<div class=\"gp-rate\">(" + e(numText(gst)) + "%)</div></td><td>" +
             proMoney(d, base) + "</td></tr>";
    }
    // Empty rows pad the body to four lines, with five cells each when quantity and rate are
    // shown, otherwise three.
    const size_t cols = qtyCols ? 5 : 3;
    for (; n < 4; ++n) {
        h += "<tr class=\"gp-pad\">";
        for (size_t c = 0; c < cols; ++c) h += "<td></td>";
        h += "</tr>";
    }
    h += "</tbody><tfoot><tr class=\"gp-subtotal\"><td class=\"l\">SUBTOTAL</td>";
    // A zero quantity total leaves its cell empty instead of printing 0.
    if (qtyCols) h += "<td>" + (qtySum != 0 ? e(numText(qtySum)) : std::string()) + "</td><td></td>";
    h += "<td>" + proMoney(d, taxSum) + "</td><td>" + proMoney(d, subtotal) + "</td></tr></tfoot></table>";
}

// Left column: bank and terms.
void gpBankAndTerms(std::string& h, const json& d, const json& s) {
    h += "<div class=\"gp-left\"><div class=\"gp-h\">Bank Details</div>";
    // A prompt to fill in the business profile replaces the bank block only when both bank name
    // and account number are blank.
    if (t(s, "bank").empty() && t(s, "acc").empty()) {
        h += "<div class=\"gp-muted\">Add in Settings → Business Profile</div>";
    } else {
        h += "<div>Name: " + es(s, "name") + "</div>";
        if (!t(s, "ifsc").empty()) h += "<div>IFSC Code: " + es(s, "ifsc") + "</div>";
        if (!t(s, "acc").empty()) h += "<div>Account No: " + es(s, "acc") + "</div>";
        if (!t(s, "bank").empty()) h += "<div>Bank: " + es(s, "bank") + "</div>";
        if (!t(s, "upi").empty()) h += "<div>UPI: " + es(s, "upi") + "</div>";
    }
    h += "<div class=\"gp-h gp-terms-h\">Terms and Conditions</div><ol class=\"gp-terms\">";
    // Terms lose any numbering they had and are renumbered below, so "1) No returns" prints as "1.
    // No returns".
    std::vector<std::string> terms = numberedTerms(strField(d, "terms"));
    // The jurisdiction named is the seller's own city, or none: a court elsewhere would be wrong on the paper.
    if (terms.empty()) {
        terms = {"Goods once sold will not be taken back or exchanged."};
        if (!t(s, "city").empty()) terms.push_back("All disputes are subject to " + t(s, "city") + " jurisdiction only.");
    }
    for (size_t i = 0; i < terms.size(); ++i) h += "<li>" + std::to_string(i + 1) + ". " + e(terms[i]) + "</li>";
    h += "</ol></div>";
}

// Right column: the summary box.
void gpSummary(std::string& h, const json& d) {
    const double subtotal = numField(d, "subtotal");
    h += "<div class=\"gp-right\"><table class=\"gp-sum\">";
    auto row = [&](const std::string& label, const std::string& amount, const char* cls = "") {
        h += std::string("<tr class=\"") + cls + "\"><th>" + label + "</th><td>" + amount + "</td></tr>";
    };
    const double discount = numField(d, "discount");
    // The subtotal and discount rows appear only with a nonzero discount, and the discount is
    // shown as a negative amount.
    if (discount != 0) {
        row("Subtotal", proMoney(d, subtotal));
        row("Discount", proMoney(d, -discount), "gp-disc");
    }
    row("Taxable Amount", proMoney(d, numField(d, "taxable")));
    // Each tax line from the data gets one row, with its label escaped, in the data's order.
    for (const auto& l : d["taxLines"]) row(es(l, "label"), proMoney(d, numField(l, "amount")));
    // The freight, loading and reimbursement rows each appear only when their amount is nonzero.
    if (numField(d, "freight") != 0) row("Freight / Transport", proMoney(d, numField(d, "freight")));
    if (numField(d, "loadunload") != 0) row("Loading &amp; Unloading", proMoney(d, numField(d, "loadunload")));
    if (numField(d, "reimb") != 0) row("Reimbursement (pure agent — no GST)", proMoney(d, numField(d, "reimb")));
    h += "</table>";
    // SEZ supplies and deemed exports say so on the document, as exports do.
    if (!flag(d, "isExport") && !strField(d, "exportLine").empty())
        h += "<div class=\"gp-export\">" + es(d, "exportLine") + "</div>";
    // An export always gets its line. A foreign-currency export with a positive exchange rate also
    // states the currency code, the rate and the value in INR.
    if (flag(d, "isExport")) {
        h += "<div class=\"gp-export\">" + es(d, "exportLine");
        if (flag(d, "foreign") && numField(d, "exchangeRate") > 0) {
            const std::string code = strField(d, "currency");
            h += " " + e("Currency: " + code + "; 1 " + code + " = ₹" + jsNumberText(numField(d, "exchangeRate")) +
                         "; Value in INR ₹ " + formatIndian(numField(d, "inrValue"), 2) + ".");
        }
        h += "</div>";
    }
    const json& tds = sub(d, "tds");
    // The TDS rows appear only when TDS is on, is not marked as TCS, and has a positive amount.
    const bool tdsOn = flag(tds, "on") && !flag(tds, "tcs") && numField(tds, "amt") > 0;
    // The section shown is the label, or the key when the label is blank after trimming.
    const std::string sec = trim(strField(tds, "label")).empty() ? strField(tds, "key") : strField(tds, "label");
    h += "<table class=\"gp-sum\">";
    if (tdsOn)
        row("TDS u/s " + e(sec) + " @" + e(jsNumberText(numField(tds, "rate"))) + "% (deductible by buyer)",
            proMoney(d, -numField(tds, "amt")), "gp-disc");
    row("Total Amount", proMoney(d, numField(d, "grand")), "gp-total");
    if (tdsOn) {
        // The net receivable uses the data's net when it is present and nonzero, otherwise grand
        // minus TDS: grand 11800 with TDS 100 gives 11700.
        const double net = tds.contains("net") && numField(tds, "net") != 0 ? numField(tds, "net")
                                                                                : numField(d, "grand") - numField(tds, "amt");
        row("Net Receivable (after TDS u/s " + e(sec) + ")", proMoney(d, net));
    }
    row("Received Amount", "<span class=\"rs\">" + e(strField(d, "symbol")) + "</span>0");
    h += "</table></div></div>";
}

// Words and signature.
void gpWordsAndSignature(std::string& h, const json& d, const json& s, const InvRenderOptions& opt) {
    h += "<div class=\"gp-words\"><div class=\"gp-h\">Total Amount (in words)</div><div class=\"gp-wtext\">" +
         es(d, "grandWords") + " Rupees Only</div></div>";
    h += "<div class=\"gp-sign\">";
    // A valid signature image replaces the blank signing line.
    if (std::string img = logoHtml(opt.esign, "gp-esign"); !img.empty()) h += img;
    else h += "<div class=\"gp-sign-line\"></div>";
    h += "<div class=\"gp-sign-for\">AUTHORISED SIGNATORY FOR</div><div class=\"gp-sign-name\">" + es(s, "name") + "</div></div>";
    h += "<div class=\"gp-foot\"><span>Computer generated invoice — Legally valid GST document</span><span>" +
         es(s, "gstin") + "</span></div>";
}

}  // namespace

std::string renderClassicPro(const json& d, const InvRenderOptions& opt) {
    const json& s = sub(d, "seller");
    // Passing the gst theme makes rootOpen emit the checked accent and its two derived text
    // colours as data attributes.
    std::string h = rootOpen(invTheme("gst"), opt);
    // Reserving after the root tag keeps that text and makes room for 8192 bytes, so the later
    // appends rarely reallocate.
    h.reserve(8192);
    h += "<div class=\"gp-top\"><span class=\"gp-title\">TAX INVOICE</span><span class=\"gp-orig\">ORIGINAL FOR RECIPIENT</span></div>";
    // The order of these calls is the order of the printed sections, since every helper only
    // appends.
    gpHeader(h, s, opt);
    gpBand(h, d);
    gpParties(h, d);
    gpItems(h, d);
    h += "<div class=\"gp-lower\">";
    gpBankAndTerms(h, d, s);
    gpSummary(h, d);
    gpWordsAndSignature(h, d, s, opt);
    h += "</div>";
    return h;
}

}  // namespace kovira::sales::render
