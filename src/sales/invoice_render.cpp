#include "sales/invoice_render.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include <qrencode.h>

#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "sales/gst_state.hpp"
#include "sales/invoice.hpp"

namespace kovira::sales {

namespace {

std::string e(std::string_view s) { return htmlEscape(s); }
std::string es(const json& j, const char* k) { return htmlEscape(strField(j, k)); }
const json& sub(const json& j, const char* k) {
    static const json empty = json::object();
    auto it = j.find(k);
    return it != j.end() && it->is_object() ? *it : empty;
}
bool flag(const json& j, const char* k) { return trueField(j, k); }
std::string t(const json& j, const char* k) { return trim(strField(j, k)); }

std::string joinNonEmpty(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const auto& p : parts) {
        const std::string v = trim(p);
        if (v.empty()) continue;
        if (!out.empty()) out += sep;
        out += v;
    }
    return out;
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        std::string l = trim(text.substr(start, nl - start));
        if (!l.empty()) out.push_back(std::move(l));
        start = nl + 1;
    }
    return out;
}

// Amounts of the five shared themes: the currency's symbol and Indian grouping.
std::string money(const json& d, double x) {
    const std::string sym = strField(d, "symbol");
    const std::string digits = formatIndian(x, 2);
    if (!digits.empty() && digits.front() == '-') return "-" + sym + digits.substr(1);
    return sym + digits;
}

// Classic Pro writes "₹ 1,000.00"; the gap is drawn by the style sheet so the amount reads as one word.
std::string proMoney(const json& d, double x) {
    const std::string digits = formatIndian(std::fabs(x) < 0.005 ? 0.0 : x, 2);
    const bool neg = !digits.empty() && digits.front() == '-';
    return std::string(neg ? "-" : "") + "<span class=\"rs\">" + e(strField(d, "symbol")) + "</span>" +
           (neg ? digits.substr(1) : digits);
}

std::string numText(double x) { return jsNumberText(round2(x)); }

bool realPhone(const std::string& p) {
    const std::string l = toLower(trim(p));
    return l.size() > 3 && l != "india" && l != "na" && l != "n/a" && l != "-";
}

std::string payTermsText(const std::string& v) {
    if (v.empty()) return "";
    if (v == "0") return "Due on receipt";
    if (v == "custom") return "Custom";
    return "Net " + v;
}

// Terms split into lines, any numbering they had removed ("1)", "2.", "3 -").
std::vector<std::string> numberedTerms(const std::string& terms) {
    std::vector<std::string> out;
    for (std::string l : lines(terms)) {
        size_t i = 0;
        while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
        if (i > 0 && i < l.size() && (l[i] == '.' || l[i] == ')' || l[i] == '-' || l[i] == ':')) {
            l = trim(l.substr(i + 1));
        }
        if (!l.empty()) out.push_back(std::move(l));
    }
    return out;
}

// The line's base: quantity x rate when priced per quantity, its amount otherwise.
double lineBase(const json& row) {
    if (flag(row, "isGoods") || flag(row, "qr")) return numField(row, "qty") * numField(row, "rate");
    return numField(row, "amt");
}

bool perQty(const json& row) { return flag(row, "isGoods") || flag(row, "qr"); }

std::string subLinesHtml(const json& row, const char* cls) {
    std::string h;
    if (row.contains("sub") && row["sub"].is_array())
        for (const auto& s : row["sub"]) h += "<div class=\"" + std::string(cls) + "\">" + e(s.get<std::string>()) + "</div>";
    return h;
}

std::string logoHtml(const std::string& url, const char* cls) {
    if (!invImageDataUrlValid(url)) return "";
    return "<img class=\"" + std::string(cls) + "\" src=\"" + e(url) + "\" alt=\"\">";
}

std::string rootOpen(const InvTheme& th, const InvRenderOptions& opt) {
    std::string h = "<div class=\"inv-doc inv-t-" + std::string(th.id) + "\" data-theme=\"" + th.id + "\"";
    if (std::string_view(th.id) == "gst") {
        const std::string c = invColorOrDefault(opt.color);
        h += " data-acc=\"" + c + "\" data-acc-tx=\"" + invAccentTX(c) + "\" data-acc-soft=\"" + invAccentSoft(c) + "\"";
    }
    return h + ">";
}

// ---- Classic Pro ------------------------------------------------------------------------------------

std::string renderClassicPro(const json& d, const InvRenderOptions& opt) {
    const json& s = sub(d, "seller");
    const json& b = sub(d, "buyer");
    const json& sh = sub(d, "ship");
    const bool qtyCols = flag(d, "showQtyRate");
    std::string h = rootOpen(invTheme("gst"), opt);
    h.reserve(8192);
    h += "<div class=\"gp-top\"><span class=\"gp-title\">TAX INVOICE</span><span class=\"gp-orig\">ORIGINAL FOR RECIPIENT</span></div>";

    // Header.
    h += "<div class=\"gp-head\">";
    if (std::string logo = logoHtml(opt.logo, "gp-logo"); !logo.empty()) h += logo;
    else {
        const std::string name = t(s, "rawName");
        std::string first = "B";
        if (!name.empty()) {
            // The first character, whole (a UTF-8 sequence is kept together).
            size_t n = 1;
            const unsigned char c = static_cast<unsigned char>(name[0]);
            if (c >= 0xF0) n = 4;
            else if (c >= 0xE0) n = 3;
            else if (c >= 0xC0) n = 2;
            first = toUpper(name.substr(0, std::min(n, name.size())));
        }
        h += "<div class=\"gp-mono\">" + e(first) + "</div>";
    }
    h += "<div class=\"gp-seller\"><div class=\"gp-name\">" + e(toUpper(strField(s, "name"))) + "</div>";
    std::string addr = t(s, "addr");
    if (!t(s, "pin").empty()) addr += (addr.empty() ? "" : ", ") + t(s, "pin");
    if (!addr.empty()) h += "<div class=\"gp-addr\">" + e(addr) + "</div>";
    h += "<div class=\"gp-ids\"><span>Mobile: <b>" + (t(s, "phone").empty() ? "—" : es(s, "phone")) +
         "</b></span><span>GSTIN: <b>" + (t(s, "gstin").empty() ? "—" : es(s, "gstin")) + "</b></span></div>";
    if (!t(s, "email").empty()) h += "<div class=\"gp-email\">Email: " + es(s, "email") + "</div>";
    h += "</div></div>";

    // Band.
    h += "<div class=\"gp-band\"><span>Invoice No.: <b>" + es(d, "invNo") + "</b></span><span>Invoice Date: <b>" +
         e(fmtDate(strField(d, "invDate"))) + "</b></span>";
    if (!t(d, "ewayBill").empty()) h += "<span>E-way Bill No.: <b>" + es(d, "ewayBill") + "</b></span>";
    if (!t(d, "vehicleNo").empty()) h += "<span>Vehicle No.: <b>" + es(d, "vehicleNo") + "</b></span>";
    h += "</div>";

    // Bill to and ship to.
    h += "<div class=\"gp-parties\"><div class=\"gp-bill\"><div class=\"gp-h\">Bill To</div><div class=\"gp-pname\">" +
         es(b, "name") + "</div>";
    {
        std::string a = t(b, "street");
        for (const char* k : {"city", "pin"}) {
            const std::string v = t(b, k);
            if (!v.empty() && a.find(v) == std::string::npos) a += (a.empty() ? "" : ", ") + v;
        }
        if (!a.empty()) h += "<div>" + e(a) + "</div>";
    }
    if (realPhone(strField(b, "phone"))) h += "<div>Mobile: " + es(b, "phone") + "</div>";
    h += "<div>GSTIN: " + es(b, "gstin") + "</div>";
    if (!t(d, "pos").empty()) h += "<div>Place of Supply: " + es(d, "pos") + "</div>";
    h += "</div>";
    if (flag(sh, "show")) {
        h += "<div class=\"gp-ship\"><div class=\"gp-h\">Ship To</div><div class=\"gp-pname\">" + es(sh, "name") + "</div>";
        if (!t(sh, "addr").empty()) h += "<div>" + es(sh, "addr") + "</div>";
        if (!t(sh, "gstin").empty()) h += "<div>GST NO - " + es(sh, "gstin") + "</div>";
        if (!t(sh, "vehicle").empty()) h += "<div>Vehicle: " + es(sh, "vehicle") + "</div>";
        h += "</div>";
    }
    h += "</div>";

    // Items.
    const double subtotal = numField(d, "subtotal");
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
        taxSum += tax;
        h += "<tr><td class=\"l\"><div class=\"gp-desc\">" + es(row, "desc") + "</div>" + subLinesHtml(row, "gp-subl");
        if (!t(row, "hsn").empty()) h += "<div class=\"gp-hsn\">HSN CODE - " + es(row, "hsn") + "</div>";
        h += "</td>";
        if (qtyCols) {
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
    const size_t cols = qtyCols ? 5 : 3;
    for (; n < 4; ++n) {
        h += "<tr class=\"gp-pad\">";
        for (size_t c = 0; c < cols; ++c) h += "<td></td>";
        h += "</tr>";
    }
    h += "</tbody><tfoot><tr class=\"gp-subtotal\"><td class=\"l\">SUBTOTAL</td>";
    if (qtyCols) h += "<td>" + (qtySum != 0 ? e(numText(qtySum)) : std::string()) + "</td><td></td>";
    h += "<td>" + proMoney(d, taxSum) + "</td><td>" + proMoney(d, subtotal) + "</td></tr></tfoot></table>";

    // Left column: bank and terms.
    h += "<div class=\"gp-lower\"><div class=\"gp-left\"><div class=\"gp-h\">Bank Details</div>";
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
    std::vector<std::string> terms = numberedTerms(strField(d, "terms"));
    // The jurisdiction named is the seller's own city, or none: a court elsewhere would be wrong on the paper.
    if (terms.empty()) {
        terms = {"Goods once sold will not be taken back or exchanged."};
        if (!t(s, "city").empty()) terms.push_back("All disputes are subject to " + t(s, "city") + " jurisdiction only.");
    }
    for (size_t i = 0; i < terms.size(); ++i) h += "<li>" + std::to_string(i + 1) + ". " + e(terms[i]) + "</li>";
    h += "</ol></div>";

    // Right column: the summary box.
    h += "<div class=\"gp-right\"><table class=\"gp-sum\">";
    auto row = [&](const std::string& label, const std::string& amount, const char* cls = "") {
        h += std::string("<tr class=\"") + cls + "\"><th>" + label + "</th><td>" + amount + "</td></tr>";
    };
    const double discount = numField(d, "discount");
    if (discount != 0) {
        row("Subtotal", proMoney(d, subtotal));
        row("Discount", proMoney(d, -discount), "gp-disc");
    }
    row("Taxable Amount", proMoney(d, numField(d, "taxable")));
    for (const auto& l : d["taxLines"]) row(es(l, "label"), proMoney(d, numField(l, "amount")));
    if (numField(d, "freight") != 0) row("Freight / Transport", proMoney(d, numField(d, "freight")));
    if (numField(d, "loadunload") != 0) row("Loading &amp; Unloading", proMoney(d, numField(d, "loadunload")));
    if (numField(d, "reimb") != 0) row("Reimbursement (pure agent — no GST)", proMoney(d, numField(d, "reimb")));
    h += "</table>";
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
    const bool tdsOn = flag(tds, "on") && !flag(tds, "tcs") && numField(tds, "amt") > 0;
    const std::string sec = trim(strField(tds, "label")).empty() ? strField(tds, "key") : strField(tds, "label");
    h += "<table class=\"gp-sum\">";
    if (tdsOn)
        row("TDS u/s " + e(sec) + " @" + e(jsNumberText(numField(tds, "rate"))) + "% (deductible by buyer)",
            proMoney(d, -numField(tds, "amt")), "gp-disc");
    row("Total Amount", proMoney(d, numField(d, "grand")), "gp-total");
    if (tdsOn) {
        const double net = tds.contains("net") && numField(tds, "net") != 0 ? numField(tds, "net")
                                                                                : numField(d, "grand") - numField(tds, "amt");
        row("Net Receivable (after TDS u/s " + e(sec) + ")", proMoney(d, net));
    }
    row("Received Amount", "<span class=\"rs\">" + e(strField(d, "symbol")) + "</span>0");
    h += "</table></div></div>";

    // Words and signature.
    h += "<div class=\"gp-words\"><div class=\"gp-h\">Total Amount (in words)</div><div class=\"gp-wtext\">" +
         es(d, "grandWords") + " Rupees Only</div></div>";
    h += "<div class=\"gp-sign\">";
    if (std::string img = logoHtml(opt.esign, "gp-esign"); !img.empty()) h += img;
    else h += "<div class=\"gp-sign-line\"></div>";
    h += "<div class=\"gp-sign-for\">AUTHORISED SIGNATORY FOR</div><div class=\"gp-sign-name\">" + es(s, "name") + "</div></div>";
    h += "<div class=\"gp-foot\"><span>Computer generated invoice — Legally valid GST document</span><span>" +
         es(s, "gstin") + "</span></div>";
    h += "</div>";
    return h;
}

// ---- the five other themes ----------------------------------------------------------------------------

std::string renderShared(const InvTheme& th, const json& d, const InvRenderOptions& opt) {
    const std::string id = th.id;
    const json& s = sub(d, "seller");
    const json& b = sub(d, "buyer");
    const json& sh = sub(d, "ship");
    std::string h = rootOpen(th, opt);
    h.reserve(8192);
    h += "<div class=\"ti-head\"><div class=\"ti-seller\">";
    if (std::string logo = logoHtml(opt.logo, "ti-logo"); !logo.empty()) h += "<div class=\"ti-logo-tile\">" + logo + "</div>";
    h += "<div class=\"ti-sname\">" + es(s, "name") + "</div>";
    if (!t(s, "addr").empty() || !t(s, "pin").empty())
        h += "<div class=\"ti-saddr\">" + e(joinNonEmpty({strField(s, "addr"), strField(s, "pin")}, " - ")) + "</div>";
    std::vector<std::string> ids;
    if (!t(s, "gstin").empty()) ids.push_back("GSTIN: " + t(s, "gstin"));
    if (!t(s, "phone").empty()) ids.push_back("Ph: " + t(s, "phone"));
    if (!t(s, "email").empty()) ids.push_back(t(s, "email"));
    if (!ids.empty()) h += "<div class=\"ti-sids\">" + e(joinNonEmpty(ids, " · ")) + "</div>";
    h += "</div><div class=\"ti-meta\">";
    const bool capsTitle = id != "luxury";
    h += "<div class=\"ti-title\">" + std::string(capsTitle ? "TAX INVOICE" : "Tax Invoice") + "</div>";
    if (id == "luxury") h += "<div class=\"ti-tag\">ORIGINAL FOR RECIPIENT</div>";
    h += "<div class=\"ti-no\"># " + es(d, "invNo") + "</div>";
    if (id == "modern" || id == "corporate") h += "<div class=\"ti-orig\">ORIGINAL FOR RECIPIENT</div>";
    const std::string date = fmtDate(strField(d, "invDate"));
    const std::string due = fmtDate(strField(d, "invDue"));
    if (id == "classic") {
        h += "<div class=\"ti-date\">Date: " + e(date) + "</div><div class=\"ti-due\">Due: " + e(due) + "</div>";
    } else if (id == "minimal") {
        h += "<div class=\"ti-date\">" + e(date) + " → Due " + e(due) + "</div>";
    } else {
        h += "<div class=\"ti-date\">Date: " + e(date) + "</div><div class=\"ti-due\">Due: " + e(due) + "</div>";
    }
    h += "</div></div>";

    // Parties.
    h += "<div class=\"ti-parties\"><div class=\"ti-bill\"><div class=\"ti-h\">BILL TO</div><div class=\"ti-pname\">" +
         es(b, "name") + "</div>";
    if (!t(b, "addr").empty()) h += "<div>" + es(b, "addr") + "</div>";
    if (!t(b, "gstin").empty()) h += "<div>GSTIN: " + es(b, "gstin") + "</div>";
    if (!t(b, "phone").empty()) h += "<div>" + std::string(id == "classic" ? "Ph: " : "") + es(b, "phone") + "</div>";
    // Every tax invoice names its place of supply (Rule 46), whatever the theme.
    if (!t(d, "pos").empty()) h += "<div class=\"ti-pos\">Place of Supply: " + es(d, "pos") + "</div>";
    h += "</div>";
    if (flag(sh, "show")) {
        h += "<div class=\"ti-ship\"><div class=\"ti-h\">SHIP TO</div><div class=\"ti-pname\">" + es(sh, "name") + "</div>";
        if (!t(sh, "addr").empty()) h += "<div>" + es(sh, "addr") + "</div>";
        if (id == "classic") {
            if (!t(sh, "gstin").empty()) h += "<div>GSTIN: " + es(sh, "gstin") + "</div>";
            if (!t(sh, "ewb").empty()) h += "<div>E-Way Bill: " + es(sh, "ewb") + "</div>";
        }
        if (!t(sh, "vehicle").empty()) h += "<div>Vehicle: " + es(sh, "vehicle") + "</div>";
        h += "</div>";
    }
    h += "</div>";

    h += invRowsHtml(d);
    if (id == "modern" && d["rows"].empty()) {
        // Modern Blue words its empty table its own way.
        const std::string from = "No items added";
        if (auto p = h.rfind(from); p != std::string::npos) h.replace(p, from.size(), "No items");
    }

    // Lower part: bank, transport, notes and terms beside the totals.
    h += "<div class=\"ti-lower\"><div class=\"ti-info\">";
    if (!t(s, "bank").empty() || !t(s, "acc").empty()) {
        h += "<div class=\"ti-h\">BANK DETAILS</div>";
        if (!t(s, "bank").empty()) h += "<div>Bank: " + es(s, "bank") + "</div>";
        if (!t(s, "acc").empty()) h += "<div>A/c No: " + es(s, "acc") + "</div>";
        if (!t(s, "ifsc").empty()) h += "<div>IFSC: " + es(s, "ifsc") + "</div>";
        if (!t(s, "upi").empty()) h += "<div>UPI: " + es(s, "upi") + "</div>";
    }
    h += invEwbVehicleHtml(d);
    if (id == "classic") {
        if (!t(d, "notes").empty()) h += "<div class=\"ti-notes\">Note: " + es(d, "notes") + "</div>";
    } else {
        if (!t(d, "notes").empty()) h += "<div class=\"ti-notes\">" + es(d, "notes") + "</div>";
        if (!t(d, "terms").empty()) h += "<div class=\"ti-terms\">" + es(d, "terms") + "</div>";
    }
    h += "</div><div class=\"ti-totals\">" + invTotalsHtml(d);
    h += "<div class=\"ti-grand\"><span>TOTAL</span><span>" + e(money(d, numField(d, "grand"))) + "</span></div>";
    if (numField(d, "grand") > 0) h += "<div class=\"ti-words\">" + es(d, "grandWords") + " Rupees Only</div>";
    h += "</div></div>";
    if (id == "classic" && !t(d, "terms").empty())
        h += "<div class=\"ti-terms-band\"><div class=\"ti-h\">Terms &amp; Conditions</div><div class=\"ti-terms\">" +
             es(d, "terms") + "</div></div>";

    const bool generated = id == "classic" || id == "modern";
    h += "<div class=\"ti-foot\"><div class=\"ti-foot-note\">" +
         std::string(generated ? "Computer generated invoice" : "Original for Recipient") + "</div>";
    h += "<div class=\"ti-sign\">";
    if (std::string img = logoHtml(opt.esign, "ti-esign"); !img.empty()) h += img;
    h += "<div>For " + es(s, "name") + "</div><div class=\"ti-sign-line\">Authorised Signatory</div></div></div>";
    h += "</div>";
    return h;
}

// Decoded size of a base64 payload.
size_t base64Bytes(std::string_view b64) {
    size_t pad = 0;
    if (!b64.empty() && b64.back() == '=') ++pad;
    if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
    return b64.size() / 4 * 3 - std::min(pad, b64.size() / 4 * 3);
}

}  // namespace

// ---- themes and colours ---------------------------------------------------------------------------------

const std::vector<InvTheme>& invThemes() {
    static const std::vector<InvTheme> themes = {
        {"gst", "Classic Pro ⭐", "#1f2937", "#ffffff"},  {"classic", "Classic", "#E8842B", "#1a1a2e"},
        {"modern", "Modern Blue", "#3b82f6", "#1e3a5f"},  {"minimal", "Minimal", "#111", "#f9fafb"},
        {"luxury", "Luxury", "#d4af37", "#0f0e0b"},       {"corporate", "Corporate", "#0d9488", "#fff"},
    };
    return themes;
}

const InvTheme& invTheme(std::string_view id) {
    for (const auto& th : invThemes())
        if (id == th.id) return th;
    return invThemes()[1];
}

const std::vector<std::string>& invColorSwatches() {
    static const std::vector<std::string> s = {
        "#4b5563", "#1e3a5f", "#1e40af", "#2563eb", "#0284c7", "#0891b2", "#0d9488", "#059669", "#16a34a",
        "#4d7c0f", "#b45309", "#ea580c", "#9a3412", "#9f1239", "#be185d", "#7c3aed", "#4338ca", "#475569",
        "#60a5fa", "#38bdf8", "#34d399", "#a78bfa", "#fb923c", "#fb7185", "#94a3b8"};
    return s;
}

bool invColorValid(std::string_view c) {
    if (c.size() != 4 && c.size() != 7) return false;
    if (c[0] != '#') return false;
    for (size_t i = 1; i < c.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
    return true;
}

std::string invColorOrDefault(std::string_view c) {
    const std::string v = trim(c);
    return invColorValid(v) ? toLower(v) : kInvDefaultColor;
}

namespace {
std::optional<double> luminance(std::string_view color) {
    const std::string c = trim(color);
    if (!invColorValid(c)) return std::nullopt;
    std::string hex = c.substr(1);
    if (hex.size() == 3) hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    const auto part = [&](size_t i) { return static_cast<double>(std::stoi(hex.substr(i, 2), nullptr, 16)); };
    return (0.299 * part(0) + 0.587 * part(2) + 0.114 * part(4)) / 255;
}
}  // namespace

std::string invAccentTX(std::string_view color) {
    const auto l = luminance(color);
    return l && *l > 0.6 ? "#111827" : "#ffffff";
}

std::string invAccentSoft(std::string_view color) {
    return invAccentTX(color) == "#111827" ? "rgba(0,0,0,0.55)" : "rgba(255,255,255,0.7)";
}

// ---- images ---------------------------------------------------------------------------------------------

bool invImageDataUrlValid(std::string_view url) {
    static const char* types[] = {"png", "jpeg", "gif", "webp"};
    std::string_view rest;
    for (const char* ty : types) {
        const std::string head = std::string("data:image/") + ty + ";base64,";
        if (url.substr(0, head.size()) == head) {
            rest = url.substr(head.size());
            break;
        }
    }
    if (rest.empty() || rest.size() % 4 != 0) return false;
    size_t pad = 0;
    for (char c : rest) {
        const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (c == '=') ++pad;
        else if (!b64 || pad) return false;
    }
    return pad <= 2;
}

std::string invImageRefusal(InvImageKind kind, std::string_view url) {
    if (!invImageDataUrlValid(url)) return kInvImageNotImage;
    const size_t bytes = base64Bytes(url.substr(url.find(',') + 1));
    if (kind == InvImageKind::Logo && bytes > kInvLogoMaxBytes) return "Logo file must be under 500KB";
    if (kind == InvImageKind::ESign && bytes > kInvESignMaxBytes) return "Signature file must be under 300KB";
    return "";
}

InvImageSize invImageTargetSize(int w, int h, InvImageKind kind) {
    const int limit = kind == InvImageKind::Logo ? kInvLogoMaxSide : kInvESignMaxSide;
    const int longer = std::max(w, h);
    if (w <= 0 || h <= 0) return {w, h, false};
    const double scale = std::min(1.0, static_cast<double>(limit) / longer);
    if (scale >= 1) return {w, h, false};
    return {static_cast<int>(jsRound(w * scale)), static_cast<int>(jsRound(h * scale)), true};
}

// ---- document data --------------------------------------------------------------------------------------

json invCollectPreviewData(const json& rec, const SalesResult& r, const json& profile, bool showShipAlways) {
    json d = json::object();
    const ExportResult& ex = r.exportInfo;

    std::string sellerName = t(rec, "sellerName");
    if (sellerName.empty())
        for (const char* k : {"name", "businessName", "legalName", "tradeName"})
            if (sellerName.empty()) sellerName = t(profile, k);
    json s = json::object();
    s["rawName"] = sellerName;
    s["name"] = sellerName.empty() ? "Your Business" : sellerName;
    s["gstin"] = t(rec, "sellerGstin");
    s["addr"] = joinNonEmpty({strField(rec, "sellerAddr"), strField(rec, "sellerCity"), strField(rec, "sellerState")}, ", ");
    s["city"] = t(rec, "sellerCity");
    s["pin"] = t(rec, "sellerPin");
    s["phone"] = t(rec, "sellerPhone");
    s["email"] = t(rec, "sellerEmail");
    for (const char* k : {"bank", "acc", "ifsc", "upi"}) s[k] = t(rec, k);
    d["seller"] = std::move(s);

    json b = json::object();
    const std::string buyerName = t(rec, "buyerName");
    b["name"] = buyerName.empty() ? "—" : buyerName;
    b["gstin"] = t(rec, "buyerGstin");
    b["street"] = t(rec, "buyerAddr");
    b["city"] = t(rec, "buyerCity");
    b["pin"] = t(rec, "buyerPin");
    b["state"] = t(rec, "buyerState");
    b["addr"] = joinNonEmpty({strField(rec, "buyerAddr"), strField(rec, "buyerCity"),
                              joinNonEmpty({strField(rec, "buyerState"), strField(rec, "buyerPin")}, " ")},
                             ", ");
    b["phone"] = t(rec, "buyerPhone");

    // Ship-to: a services invoice ships to the bill-to; a ticked box makes the consignee the buyer.
    const bool goods = r.itemType != "services";
    json sh = json::object();
    const bool same = !goods || recordFlag(rec, "shipSame");
    sh["same"] = same;
    if (same) {
        sh["name"] = b["name"];
        sh["addr"] = b["addr"];
        sh["gstin"] = b["gstin"];
        sh["vehicle"] = "";
        sh["ewb"] = "";
    } else {
        sh["name"] = t(rec, "shipName");
        sh["addr"] = joinNonEmpty({strField(rec, "shipAddr"), strField(rec, "shipCity"), strField(rec, "shipPin")}, ", ");
        sh["gstin"] = t(rec, "shipGstin");
        sh["vehicle"] = t(rec, "vehicleNo");
        sh["ewb"] = t(rec, "ewayBill");
    }
    const bool differs = !same && (t(rec, "shipName") != buyerName || strField(sh, "addr") != strField(b, "addr") ||
                                   strField(sh, "gstin") != strField(b, "gstin"));
    sh["show"] = goods && (differs || showShipAlways);
    d["buyer"] = std::move(b);
    d["ship"] = std::move(sh);

    const std::string invNo = t(rec, "invNo");
    d["invNo"] = invNo.empty() ? "—" : invNo;
    d["invDate"] = t(rec, "invDate");
    d["invDue"] = t(rec, "invDue");
    d["terms"] = strField(rec, "terms");
    d["notes"] = strField(rec, "notes");
    const std::string words = numToWords(jsRound(r.grandNum));
    d["words"] = words + " Rupees";
    d["grandWords"] = words;

    json rows = json::array();
    bool anyQr = false;
    for (const auto& l : r.rows) {
        json row = json::object();
        row["desc"] = l.desc;
        json subl = json::array();
        for (auto& x : lines(l.subDesc)) subl.push_back(x);
        row["sub"] = std::move(subl);
        row["hsn"] = l.hsn;
        row["qty"] = l.qty;
        row["unit"] = l.unit;
        row["rate"] = l.rate;
        row["gst"] = l.gst;
        row["amt"] = l.amt;
        row["isGoods"] = l.isGoods;
        row["qr"] = l.qr;
        anyQr = anyQr || l.qr;
        rows.push_back(std::move(row));
    }
    d["rows"] = std::move(rows);
    d["goods"] = goods;
    d["showQtyRate"] = goods || anyQr;

    d["subtotal"] = r.subtotal;
    d["discount"] = r.discount;
    d["taxable"] = r.taxable;
    json taxLines = json::array();
    for (const auto& l : r.taxLines) taxLines.push_back(json{{"label", l.label}, {"amount", l.amount}});
    d["taxLines"] = std::move(taxLines);
    d["totalTax"] = r.totalTax;
    d["freight"] = r.freight;
    d["freightRate"] = r.freightRate;
    d["freightTax"] = r.freightTax;
    d["loadunload"] = r.loadunload;
    d["loadunloadRate"] = r.loadunloadRate;
    d["loadunloadTax"] = r.loadunloadTax;
    d["reimb"] = r.reimb;
    d["grand"] = r.grandNum;
    d["grandText"] = r.grand;
    d["sameState"] = r.sameState;

    d["isExport"] = ex.isExport;
    d["exportPay"] = ex.wpay ? "WPAY" : "WOPAY";
    d["exportLine"] = ex.printLine;
    d["currency"] = ex.currency;
    d["symbol"] = ex.symbol.empty() ? "₹" : ex.symbol;
    d["foreign"] = ex.foreign;
    d["exchangeRate"] = ex.exchangeRate;
    d["inrValue"] = ex.inrValue;
    d["payTerms"] = payTermsText(t(rec, "payTerms"));
    d["ewayBill"] = goods ? t(rec, "ewayBill") : "";
    d["vehicleNo"] = goods ? t(rec, "vehicleNo") : "";
    d["refNo"] = t(rec, "refNo");
    d["pos"] = t(rec, "posDisplay");
    json tds = json::object();
    tds["on"] = r.tds.on;
    if (r.tds.on) {
        tds["tcs"] = r.tds.tcs;
        tds["key"] = r.tds.key;
        tds["label"] = r.tds.label;
        tds["rate"] = r.tds.rate;
        tds["amt"] = r.tds.amt;
        tds["net"] = r.tds.net;
    }
    d["tds"] = std::move(tds);
    return d;
}

// ---- shared pieces --------------------------------------------------------------------------------------

std::string invRowsHtml(const json& d) {
    const bool qtyCols = flag(d, "showQtyRate");
    std::string h = "<table class=\"ti-items\"><thead><tr><th>#</th><th class=\"l\">Description</th><th>HSN</th>";
    if (qtyCols) h += "<th>Qty</th><th>Rate</th>";
    h += "<th>GST%</th><th>Amount</th></tr></thead><tbody>";
    size_t n = 0;
    if (d.contains("rows") && d["rows"].is_array()) {
        for (const auto& row : d["rows"]) {
            ++n;
            h += "<tr><td>" + std::to_string(n) + "</td><td class=\"l\">" + es(row, "desc") + subLinesHtml(row, "ti-subl") +
                 "</td><td>" + (t(row, "hsn").empty() ? std::string("—") : es(row, "hsn")) + "</td>";
            if (qtyCols) {
                if (perQty(row))
                    h += "<td>" + e(numText(numField(row, "qty")) + " " + strField(row, "unit")) + "</td><td>" +
                         e(money(d, numField(row, "rate"))) + "</td>";
                else
                    h += "<td></td><td></td>";
            }
            h += "<td>" + e(numText(numField(row, "gst"))) + "%</td><td>" + e(money(d, lineBase(row))) + "</td></tr>";
        }
    }
    if (n == 0)
        h += "<tr class=\"ti-empty\"><td colspan=\"" + std::to_string(qtyCols ? 7 : 5) + "\">No items added</td></tr>";
    return h + "</tbody></table>";
}

std::string invTotalsHtml(const json& d) {
    std::string h = "<table class=\"ti-sum\">";
    auto row = [&](const std::string& label, const std::string& amount, const char* cls = "") {
        h += std::string("<tr class=\"") + cls + "\"><th>" + e(label) + "</th><td>" + e(amount) + "</td></tr>";
    };
    const double discount = numField(d, "discount");
    if (discount != 0) {
        row("Subtotal", money(d, numField(d, "subtotal")));
        row("Discount", money(d, -discount), "ti-disc");
    }
    row("Taxable Amount", money(d, numField(d, "taxable")));
    if (numField(d, "freight") != 0) row("Freight / Transport", money(d, numField(d, "freight")));
    if (numField(d, "loadunload") != 0) row("Loading & Unloading", money(d, numField(d, "loadunload")));
    if (d.contains("taxLines"))
        for (const auto& l : d["taxLines"]) row(strField(l, "label"), money(d, numField(l, "amount")));
    if (numField(d, "reimb") != 0) row("Reimbursement (pure agent, no GST)", money(d, numField(d, "reimb")));
    h += "</table>";
    if (flag(d, "isExport")) {
        h += "<div class=\"ti-export\">" + es(d, "exportLine") + "</div>";
        if (flag(d, "foreign") && numField(d, "exchangeRate") > 0) {
            const std::string code = strField(d, "currency");
            h += "<div class=\"ti-export\">" +
                 e("Currency: " + code + " · Exchange Rate: 1 " + code + " = ₹" + jsNumberText(numField(d, "exchangeRate"))) +
                 "</div><div class=\"ti-export\">" +
                 e("Value in INR: ₹" + formatIndian(round2(numField(d, "grand") * numField(d, "exchangeRate")), 2)) + "</div>";
        }
    }
    const json& tds = sub(d, "tds");
    if (flag(tds, "on")) {
        const bool tcs = flag(tds, "tcs");
        const std::string sec = trim(strField(tds, "key")).empty() ? strField(tds, "label") : strField(tds, "key");
        h += "<table class=\"ti-sum ti-tds\">";
        row(std::string(tcs ? "TCS" : "TDS") + " u/s " + sec + " @" + jsNumberText(numField(tds, "rate")) + "%",
            std::string(tcs ? "+" : "-") + money(d, numField(tds, "amt")));
        row("Net Payable", money(d, numField(tds, "net")));
        h += "</table>";
    }
    return h;
}

std::string invEwbVehicleHtml(const json& d) {
    std::string h;
    auto line = [&](const char* label, const std::string& v) {
        if (!trim(v).empty()) h += "<div class=\"ti-tr\">" + std::string(label) + e(v) + "</div>";
    };
    line("E-Way Bill No: ", strField(d, "ewayBill"));
    line("Vehicle No: ", strField(d, "vehicleNo"));
    line("Ref/PO No: ", strField(d, "refNo"));
    const std::string terms = strField(d, "payTerms");
    if (terms != "Select Terms") line("Payment Terms: ", terms);
    return h;
}

// The portal's signed string as an SVG QR code: level L, automatic version, 4-pixel cells and an 8-pixel
// quiet zone, shown at 108 x 108. Empty when the text cannot be encoded.
std::string qrSvg(const std::string& text) {
    QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
    if (!q) return "";
    const int n = q->width;
    const int size = n * 4 + 16;
    std::string path;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (q->data[y * n + x] & 1)
                path += "M" + std::to_string(8 + x * 4) + " " + std::to_string(8 + y * 4) + "h4v4h-4z";
    QRcode_free(q);
    return "<svg class=\"inv-einv-qr-img\" xmlns=\"http://www.w3.org/2000/svg\" width=\"108\" height=\"108\" viewBox=\"0 0 " +
           std::to_string(size) + " " + std::to_string(size) + "\" shape-rendering=\"crispEdges\"><rect width=\"" +
           std::to_string(size) + "\" height=\"" + std::to_string(size) + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" +
           path + "\"/></svg>";
}

std::string invEInvoiceHtml(const json& ei) {
    if (!ei.is_object()) return "";
    const std::string irn = t(ei, "irn");
    const std::string qr = t(ei, "signedQR");
    if (irn.empty() && qr.empty()) return "";
    std::string h = "<div class=\"inv-einv\"><div class=\"inv-einv-text\"><div class=\"inv-einv-h\">e-Invoice (IRP registered)</div>";
    h += "<div class=\"inv-einv-irn\">IRN: <code>" + e(irn) + "</code></div>";
    h += "<div>Ack No: " + es(ei, "ackNo") + "</div>";
    if (!t(ei, "ackDt").empty()) h += "<div>Ack Date: " + es(ei, "ackDt") + "</div>";
    h += "</div>";
    // The portal's signed string is drawn as a QR code where a drawing is available; never made up here.
    if (!qr.empty()) {
        const std::string svg = qrSvg(qr);
        h += svg.empty() ? "<div class=\"inv-einv-qr\">QR present — open the invoice to render</div>"
                         : "<div class=\"inv-einv-qr\">" + svg + "</div>";
    }
    return h + "</div>";
}

// ---- the document ---------------------------------------------------------------------------------------

std::string invRenderTheme(std::string_view themeId, const json& data, const InvRenderOptions& opt) {
    const InvTheme& th = invTheme(themeId);
    std::string h = std::string_view(th.id) == "gst" ? renderClassicPro(data, opt) : renderShared(th, data, opt);
    h += invEInvoiceHtml(opt.einvoice);
    return h;
}

std::string invRenderRecord(const json& rec, const SalesResult& r, const json& profile, const InvRenderOptions& opt) {
    return invRenderTheme(opt.theme, invCollectPreviewData(rec, r, profile, opt.showShipAlways), opt);
}

std::string invRenderRecord(const json& rec, const json& profile, const InvRenderOptions& opt) {
    return invRenderRecord(rec, computeSales(salesInputOfSaved(rec, profile)), profile, opt);
}

std::string invPrintTitle(const json& rec) {
    const std::string no = t(rec, "invNo");
    return "Invoice - " + (no.empty() ? std::string("Draft") : no);
}

std::string invPdfTitle(const json& rec) {
    const std::string no = t(rec, "invNo");
    return no.empty() ? "Invoice" : no;
}

std::string genericDocumentHtml(const json& doc) {
    std::string h = "<div class=\"gen-doc\"><h1 class=\"gen-title\">" + es(doc, "title") + "</h1>";
    auto cellText = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : jsonText(v); };
    if (doc.contains("blocks") && doc["blocks"].is_array()) {
        for (const auto& blk : doc["blocks"]) {
            if (!blk.is_object()) continue;
            h += "<section class=\"gen-block\">";
            if (!t(blk, "heading").empty()) h += "<h2>" + es(blk, "heading") + "</h2>";
            if (blk.contains("fields") && blk["fields"].is_array()) {
                h += "<dl class=\"gen-fields\">";
                for (const auto& f : blk["fields"])
                    if (f.is_array() && f.size() >= 2)
                        h += "<div><dt>" + e(cellText(f[0])) + "</dt><dd>" + e(cellText(f[1])) + "</dd></div>";
                h += "</dl>";
            }
            const json& tb = sub(blk, "table");
            if (tb.contains("columns") && tb["columns"].is_array()) {
                h += "<table class=\"gen-table\"><thead><tr>";
                for (const auto& c : tb["columns"]) h += "<th>" + e(cellText(c)) + "</th>";
                h += "</tr></thead><tbody>";
                if (tb.contains("rows") && tb["rows"].is_array())
                    for (const auto& r : tb["rows"]) {
                        if (!r.is_array()) continue;
                        h += "<tr>";
                        for (const auto& c : r) h += "<td>" + e(cellText(c)) + "</td>";
                        h += "</tr>";
                    }
                h += "</tbody></table>";
            }
            h += "</section>";
        }
    }
    if (doc.contains("totals") && doc["totals"].is_array()) {
        h += "<table class=\"gen-totals\">";
        for (const auto& f : doc["totals"])
            if (f.is_array() && f.size() >= 2) h += "<tr><th>" + e(cellText(f[0])) + "</th><td>" + e(cellText(f[1])) + "</td></tr>";
        h += "</table>";
    }
    if (!t(doc, "footer").empty()) h += "<div class=\"gen-foot\">" + es(doc, "footer") + "</div>";
    return h + "</div>";
}

InvEmailDraft invEmailDraft(const json& rec, const SalesResult& r) {
    const ExportResult& ex = r.exportInfo;
    const auto money = [&](double x) {
        if (ex.currency.empty() || ex.currency == "INR") return fmt(x);
        return currencySymbol(ex.currency) + formatIndian(x, 2);
    };
    InvEmailDraft m;
    const std::string seller = t(rec, "sellerName");
    const std::string buyer = t(rec, "buyerName");
    const std::string no = t(rec, "invNo");
    m.subject = "Invoice " + no + " from " + (seller.empty() ? "KOVIRA™" : seller);
    const std::string rule(36, '-');
    std::string b;
    b += "Dear " + (buyer.empty() ? std::string("Client") : buyer) + ",\n\n";
    b += "Please find the details of your invoice below.\n\n";
    b += "Invoice No: " + no + "\n";
    if (!t(rec, "invDate").empty()) b += "Invoice Date: " + fmtDate(t(rec, "invDate")) + "\n";
    b += rule + "\n";
    b += "Taxable Value: " + r.subtotalText + "\n";
    for (const auto& l : r.taxLines) b += l.label + ": " + money(l.amount) + "\n";
    b += "Total Amount: " + r.grand + "\n";
    b += "(" + (r.words.empty() ? numToWords(0) + " Rupees Only" : r.words) + ")\n";
    b += rule + "\n\n";
    b += "Kindly arrange payment at the earliest. For a printed / PDF copy of this invoice, please reply to this email or "
         "contact us.\n\n";
    b += "Thank you for your business!\n\n";
    b += "Regards,\n" + (seller.empty() ? std::string("KOVIRA™") : seller);
    m.message = std::move(b);
    return m;
}

}  // namespace kovira::sales
