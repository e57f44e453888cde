/*
 * Turns a saved sales invoice and its computed figures into HTML for preview, print and PDF, and
 * also checks theme colours and uploaded images and drafts the invoice e-mail.
 * invCollectPreviewData first flattens the record, the SalesResult and the profile into one JSON
 * object. The HTML pieces (rows, totals, transport lines) and the themed renderers read only that
 * object, never the record. invRenderRecord joins the two steps and, given only a record,
 * recomputes the figures with computeSales first. The theme table and colour swatches are
 * function-local statics, built on first use and shared by every caller.
 */
#include "sales/invoice_render.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include <qrencode.h>

#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "gst/gst_state.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_render_internal.hpp"

namespace kovira::sales {

using namespace render;

namespace {

// Decoded size of a base64 payload.
size_t base64Bytes(std::string_view b64) {
    // Each trailing '=' stands for one missing byte of the last 3-byte group, so at most two are
    // counted. For example, "QUI=" gives 4/4*3 - 1 = 2 bytes.
    size_t pad = 0;
    if (!b64.empty() && b64.back() == '=') ++pad;
    if (b64.size() > 1 && b64[b64.size() - 2] == '=') ++pad;
    // The min keeps the unsigned subtraction from wrapping on inputs shorter than four characters:
    // "=" gives 0 - min(1, 0) = 0.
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
    // An unknown or empty id falls back to the second entry ("classic"), so callers always get a
    // theme.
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
    // Only the short "#rgb" and long "#rrggbb" hex forms pass, for example "#1f2937" or "#fff".
    // Names such as "red" and rgb() values are refused.
    if (c.size() != 4 && c.size() != 7) return false;
    if (c[0] != '#') return false;
    for (size_t i = 1; i < c.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
    return true;
}

std::string invColorOrDefault(std::string_view c) {
    const std::string v = trim(c);
    // The colour is trimmed before the check and lower-cased on success, so " #ABC " is stored as
    // "#abc". Anything else becomes kInvDefaultColor.
    return invColorValid(v) ? toLower(v) : kInvDefaultColor;
}

namespace {
std::optional<double> luminance(std::string_view color) {
    const std::string c = trim(color);
    if (!invColorValid(c)) return std::nullopt;
    std::string hex = c.substr(1);
    // A three-digit colour is widened by doubling each digit, so "#fff" reads as "ffffff".
    if (hex.size() == 3) hex = {hex[0], hex[0], hex[1], hex[1], hex[2], hex[2]};
    const auto part = [&](size_t i) { return static_cast<double>(std::stoi(hex.substr(i, 2), nullptr, 16)); };
    // This is the weighted sum 0.299 R + 0.587 G + 0.114 B, scaled to 0..1, with R, G and B at hex
    // offsets 0, 2 and 4. For "#1f2937" it is (0.299*31 + 0.587*41 + 0.114*55)/255 ≈ 0.155.
    return (0.299 * part(0) + 0.587 * part(2) + 0.114 * part(4)) / 255;
}
}  // namespace

std::string invAccentTX(std::string_view color) {
    const auto l = luminance(color);
    // Only a light accent (luminance above 0.6) gets near-black text. Dark accents and invalid
    // colours get white, so "#1f2937" at 0.155 gets "#ffffff".
    return l && *l > 0.6 ? "#111827" : "#ffffff";
}

std::string invAccentSoft(std::string_view color) {
    // The soft text follows the same light/dark decision as invAccentTX, so both always agree for
    // one accent.
    return invAccentTX(color) == "#111827" ? "rgba(0,0,0,0.55)" : "rgba(255,255,255,0.7)";
}

// ---- images ---------------------------------------------------------------------------------------------

bool invImageDataUrlValid(std::string_view url) {
    static const char* types[] = {"png", "jpeg", "gif", "webp"};
    std::string_view rest;
    for (const char* ty : types) {
        const std::string head = std::string("data:image/") + ty + ";base64,";
        // The URL must begin with one of the four image prefixes exactly as written. Any other
        // type, or no prefix, leaves `rest` empty and is refused below.
        if (url.substr(0, head.size()) == head) {
            rest = url.substr(head.size());
            break;
        }
    }
    // Base64 always comes in 4-character groups, so an empty payload or a ragged length is not an
    // image.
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
    // The ',' is present here because the URL passed the data-URL check above. Only the payload
    // after it is measured, not the text length.
    const size_t bytes = base64Bytes(url.substr(url.find(',') + 1));
    // The byte limits come from kInvLogoMaxBytes and kInvESignMaxBytes. An empty string means the
    // image is accepted.
    if (kind == InvImageKind::Logo && bytes > kInvLogoMaxBytes) return "Logo file must be under 500KB";
    if (kind == InvImageKind::ESign && bytes > kInvESignMaxBytes) return "Signature file must be under 300KB";
    return "";
}

InvImageSize invImageTargetSize(int w, int h, InvImageKind kind) {
    const int limit = kind == InvImageKind::Logo ? kInvLogoMaxSide : kInvESignMaxSide;
    const int longer = std::max(w, h);
    // A non-positive side cannot be scaled, so the size is returned as given, marked as not
    // needing a resize.
    if (w <= 0 || h <= 0) return {w, h, false};
    const double scale = std::min(1.0, static_cast<double>(limit) / longer);
    if (scale >= 1) return {w, h, false};
    // Both sides are scaled by the same factor, so the aspect ratio holds. Were the limit 300, a
    // 1200 x 600 image would scale by 0.25 to 300 x 150.
    return {static_cast<int>(jsRound(w * scale)), static_cast<int>(jsRound(h * scale)), true};
}

// ---- document data --------------------------------------------------------------------------------------

namespace {

json previewSeller(const json& rec, const json& profile) {
    std::string sellerName = t(rec, "sellerName");
    // When the record has no seller name, the profile's name, businessName, legalName and
    // tradeName are tried in that order. The first non-empty one wins.
    if (sellerName.empty())
        for (const char* k : {"name", "businessName", "legalName", "tradeName"})
            if (sellerName.empty()) sellerName = t(profile, k);
    json s = json::object();
    // rawName keeps the empty name, while name carries the printable "Your Business" placeholder.
    // This lets a renderer tell that no name was set.
    s["rawName"] = sellerName;
    s["name"] = sellerName.empty() ? "Your Business" : sellerName;
    s["gstin"] = t(rec, "sellerGstin");
    s["addr"] = joinNonEmpty({strField(rec, "sellerAddr"), strField(rec, "sellerCity"), strField(rec, "sellerState")}, ", ");
    s["city"] = t(rec, "sellerCity");
    s["pin"] = t(rec, "sellerPin");
    s["phone"] = t(rec, "sellerPhone");
    s["email"] = t(rec, "sellerEmail");
    for (const char* k : {"bank", "acc", "ifsc", "upi"}) s[k] = t(rec, k);
    return s;
}

json previewBuyer(const json& rec) {
    json b = json::object();
    const std::string buyerName = t(rec, "buyerName");
    b["name"] = buyerName.empty() ? "—" : buyerName;
    b["gstin"] = t(rec, "buyerGstin");
    b["street"] = t(rec, "buyerAddr");
    b["city"] = t(rec, "buyerCity");
    b["pin"] = t(rec, "buyerPin");
    b["state"] = t(rec, "buyerState");
    // The buyer address reads as street, city and then "state pin" as one part. Empty parts are
    // dropped, so no stray commas appear.
    b["addr"] = joinNonEmpty({strField(rec, "buyerAddr"), strField(rec, "buyerCity"),
                              joinNonEmpty({strField(rec, "buyerState"), strField(rec, "buyerPin")}, " ")},
                             ", ");
    b["phone"] = t(rec, "buyerPhone");
    return b;
}

// Ship-to: a services invoice ships to the bill-to; a ticked box makes the consignee the buyer.
json previewShip(const json& rec, const json& b, bool goods, bool showShipAlways) {
    json sh = json::object();
    // A services invoice always ships to the bill-to party. A goods invoice does so only when
    // shipSame is set.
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
    // The compared name is the record's raw buyer name, not the "—" placeholder. The address and
    // GSTIN are compared as built for display.
    const bool differs = !same && (t(rec, "shipName") != t(rec, "buyerName") ||
                                   strField(sh, "addr") != strField(b, "addr") ||
                                   strField(sh, "gstin") != strField(b, "gstin"));
    // The ship-to block is shown only on goods invoices, and only when it differs from the buyer
    // or the caller asks for it always.
    sh["show"] = goods && (differs || showShipAlways);
    return sh;
}

json previewRow(const SalesLine& l) {
    json row = json::object();
    row["desc"] = l.desc;
    json subl = json::array();
    // The sub-description is split into its separate lines, so the renderer can show each one
    // under the main description.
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
    return row;
}

void addPreviewFigures(json& d, const SalesResult& r) {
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
    // `grand` is the number used for arithmetic (words, INR value). `grandText` is the already
    // formatted amount.
    d["grand"] = r.grandNum;
    d["grandText"] = r.grand;
    d["sameState"] = r.sameState;
}

void addPreviewExport(json& d, const ExportResult& ex) {
    d["isExport"] = ex.isExport;
    d["exportPay"] = ex.wpay ? "WPAY" : "WOPAY";
    d["exportLine"] = ex.printLine;
    d["currency"] = ex.currency;
    // Without a currency symbol the rupee sign is used, so money formatting always has a prefix.
    d["symbol"] = ex.symbol.empty() ? "₹" : ex.symbol;
    d["foreign"] = ex.foreign;
    d["exchangeRate"] = ex.exchangeRate;
    d["inrValue"] = ex.inrValue;
}

json previewTds(const TdsResult& r) {
    json tds = json::object();
    tds["on"] = r.on;
    // The detail fields are written only when withholding is on. Readers must check `on` before
    // using them.
    if (r.on) {
        tds["tcs"] = r.tcs;
        tds["key"] = r.key;
        tds["label"] = r.label;
        tds["rate"] = r.rate;
        tds["amt"] = r.amt;
        tds["net"] = r.net;
    }
    return tds;
}

}  // namespace

json invCollectPreviewData(const json& rec, const SalesResult& r, const json& profile, bool showShipAlways) {
    json d = json::object();
    d["seller"] = previewSeller(rec, profile);
    const bool goods = r.itemType != "services";
    json b = previewBuyer(rec);
    json sh = previewShip(rec, b, goods, showShipAlways);
    d["buyer"] = std::move(b);
    d["ship"] = std::move(sh);

    const std::string invNo = t(rec, "invNo");
    d["invNo"] = invNo.empty() ? "—" : invNo;
    d["invDate"] = t(rec, "invDate");
    d["invDue"] = t(rec, "invDue");
    d["terms"] = strField(rec, "terms");
    d["notes"] = strField(rec, "notes");
    // The words are built from the grand total rounded to whole rupees, so paise never appear in
    // words.
    const std::string words = numToWords(jsRound(r.grandNum));
    d["words"] = words + " Rupees";
    d["grandWords"] = words;

    json rows = json::array();
    bool anyQr = false;
    for (const auto& l : r.rows) {
        rows.push_back(previewRow(l));
        anyQr = anyQr || l.qr;
    }
    d["rows"] = std::move(rows);
    d["goods"] = goods;
    // The Qty and Rate columns are shown on goods invoices. A services invoice shows them only
    // when at least one row has its qr flag set.
    d["showQtyRate"] = goods || anyQr;

    addPreviewFigures(d, r);
    addPreviewExport(d, r.exportInfo);
    d["payTerms"] = payTermsText(t(rec, "payTerms"));
    // E-way bill and vehicle numbers are blanked on services invoices even when the record holds
    // them.
    d["ewayBill"] = goods ? t(rec, "ewayBill") : "";
    d["vehicleNo"] = goods ? t(rec, "vehicleNo") : "";
    d["refNo"] = t(rec, "refNo");
    d["pos"] = t(rec, "posDisplay");
    d["tds"] = previewTds(r.tds);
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
                // Rows that are not priced per quantity still get two empty cells, so every row
                // keeps the header's column count.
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
    // Subtotal and discount lines appear only when there is a discount. Otherwise the taxable
    // amount is the first line.
    if (discount != 0) {
        row("Subtotal", money(d, numField(d, "subtotal")));
        // The discount is stored as a positive number and printed negated.
        row("Discount", money(d, -discount), "ti-disc");
    }
    row("Taxable Amount", money(d, numField(d, "taxable")));
    if (numField(d, "freight") != 0) row("Freight / Transport", money(d, numField(d, "freight")));
    if (numField(d, "loadunload") != 0) row("Loading & Unloading", money(d, numField(d, "loadunload")));
    if (d.contains("taxLines"))
        for (const auto& l : d["taxLines"]) row(strField(l, "label"), money(d, numField(l, "amount")));
    if (numField(d, "reimb") != 0) row("Reimbursement (pure agent, no GST)", money(d, numField(d, "reimb")));
    h += "</table>";
    // SEZ supplies and deemed exports say so on the document, as exports do.
    if (!flag(d, "isExport") && !strField(d, "exportLine").empty())
        h += "<div class=\"ti-export\">" + es(d, "exportLine") + "</div>";
    if (flag(d, "isExport")) {
        h += "<div class=\"ti-export\">" + es(d, "exportLine") + "</div>";
        // The currency and INR lines need both a foreign-currency export and a positive rate. At
        // 83.5 a grand total of 1000 gives "Value in INR: ₹83,500.00".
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
        // The section key is printed when it is set, and the withholding label otherwise.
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
        // Blank or whitespace-only values produce no line, so an empty transport section adds
        // nothing.
        if (!trim(v).empty()) h += "<div class=\"ti-tr\">" + std::string(label) + e(v) + "</div>";
    };
    line("E-Way Bill No: ", strField(d, "ewayBill"));
    line("Vehicle No: ", strField(d, "vehicleNo"));
    line("Ref/PO No: ", strField(d, "refNo"));
    const std::string terms = strField(d, "payTerms");
    // "Select Terms" is the unpicked placeholder and is not printed.
    if (terms != "Select Terms") line("Payment Terms: ", terms);
    return h;
}

// The portal's signed string as an SVG QR code: level L, automatic version, 4-pixel cells and an 8-pixel
// quiet zone, shown at 108 x 108. Empty when the text cannot be encoded.
std::string qrSvg(const std::string& text) {
    QRcode* q = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_L);
    if (!q) return "";
    const int n = q->width;
    // Each module is 4 pixels, with an 8-pixel margin on every side. A width of 21 modules gives a
    // 100-unit viewBox, scaled to 108.
    const int size = n * 4 + 16;
    std::string path;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (q->data[y * n + x] & 1)
                path += "M" + std::to_string(8 + x * 4) + " " + std::to_string(8 + y * 4) + "h4v4h-4z";
    // The encoder's result is freed here, after all module reads and before the SVG string is
    // built, so no early return skips it.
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
    // Nothing is drawn unless there is an IRN or a signed QR string. A non-object value also
    // yields an empty string.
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
    // Only the "gst" theme has its own layout. Every other theme, including the fallback for an
    // unknown id, goes through the shared renderer.
    std::string h = std::string_view(th.id) == "gst" ? renderClassicPro(data, opt) : renderShared(th, data, opt);
    // The e-invoice block is appended after either layout. It is empty when opt.einvoice holds no
    // IRN or QR.
    h += invEInvoiceHtml(opt.einvoice);
    return h;
}

std::string invRenderRecord(const json& rec, const SalesResult& r, const json& profile, const InvRenderOptions& opt) {
    return invRenderTheme(opt.theme, invCollectPreviewData(rec, r, profile, opt.showShipAlways), opt);
}

std::string invRenderRecord(const json& rec, const json& profile, const InvRenderOptions& opt) {
    // Given only the saved record, the figures are recomputed from it, so the render matches what
    // the calculation gives now.
    return invRenderRecord(rec, computeSales(salesInputOfSaved(rec, profile)), profile, opt);
}

std::string invPrintTitle(const json& rec) {
    const std::string no = t(rec, "invNo");
    // A record without a number prints as "Invoice - Draft". The PDF title below falls back to
    // plain "Invoice" instead.
    return "Invoice - " + (no.empty() ? std::string("Draft") : no);
}

std::string invPdfTitle(const json& rec) {
    const std::string no = t(rec, "invNo");
    return no.empty() ? "Invoice" : no;
}

std::string genericDocumentHtml(const json& doc) {
    std::string h = "<div class=\"gen-doc\"><h1 class=\"gen-title\">" + es(doc, "title") + "</h1>";
    // Strings are used as they are and null becomes an empty cell. Numbers, objects and other
    // values go through jsonText. Every cell is escaped before output.
    auto cellText = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : jsonText(v); };
    if (doc.contains("blocks") && doc["blocks"].is_array()) {
        for (const auto& blk : doc["blocks"]) {
            // Blocks that are not objects, table rows that are not arrays, and field or total
            // pairs with fewer than two entries are skipped. Entries beyond the first two are
            // ignored.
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
            // A table is drawn only when it has a columns array. Its rows are optional, and a
            // table with columns but no rows keeps an empty body.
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
        // Rupee or unset currency uses the standard money format. Any other currency gets its own
        // symbol plus Indian digit grouping with two decimals.
        if (ex.currency.empty() || ex.currency == "INR") return fmt(x);
        return currencySymbol(ex.currency) + formatIndian(x, 2);
    };
    InvEmailDraft m;
    const std::string seller = t(rec, "sellerName");
    const std::string buyer = t(rec, "buyerName");
    const std::string no = t(rec, "invNo");
    // When the seller name is empty, a fixed brand name takes its place in the subject and in the
    // sign-off below.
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
    // When the result carries no words, a zero amount in words with " Rupees Only" is written, so
    // the line is never empty brackets.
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
