/*
 * Renders one invoice as a single HTML string for the themes that share this layout, using the
 * theme id only to vary wording and to show or hide certain fields. The seller, buyer and ship
 * sub-objects and the invoice's top-level fields are read from `d`. The markup is appended
 * strictly in page order: the header with seller and meta, then the parties, the item table from
 * invRowsHtml, the lower block of bank, transport and notes beside invTotalsHtml's totals, and
 * finally the footer with the signatory. Output starts from rootOpen's markup.
 */
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "sales/invoice_render_internal.hpp"

namespace kovira::sales::render {

// ---- the five other themes ----------------------------------------------------------------------------

std::string renderShared(const InvTheme& th, const json& d, const InvRenderOptions& opt) {
    // The id is compared against "luxury", "modern", "corporate", "classic" and "minimal". Any
    // other id falls through to the default branches.
    const std::string id = th.id;
    const json& s = sub(d, "seller");
    const json& b = sub(d, "buyer");
    const json& sh = sub(d, "ship");
    // The reserve comes after rootOpen's text is already in h, so that text is kept; it only cuts
    // down reallocation as the markup grows.
    std::string h = rootOpen(th, opt);
    h.reserve(8192);
    h += "<div class=\"ti-head\"><div class=\"ti-seller\">";
    // The logo tile is emitted only when logoHtml returns markup, so a missing logo leaves no
    // empty tile.
    if (std::string logo = logoHtml(opt.logo, "ti-logo"); !logo.empty()) h += "<div class=\"ti-logo-tile\">" + logo + "</div>";
    h += "<div class=\"ti-sname\">" + es(s, "name") + "</div>";
    // The address line appears when either part is present. joinNonEmpty drops a blank part, so an
    // address without a pin gets no dangling " - ".
    if (!t(s, "addr").empty() || !t(s, "pin").empty())
        h += "<div class=\"ti-saddr\">" + e(joinNonEmpty({strField(s, "addr"), strField(s, "pin")}, " - ")) + "</div>";
    // GSTIN, phone and email are joined in that order. The whole line is omitted when all three
    // are blank.
    std::vector<std::string> ids;
    if (!t(s, "gstin").empty()) ids.push_back("GSTIN: " + t(s, "gstin"));
    if (!t(s, "phone").empty()) ids.push_back("Ph: " + t(s, "phone"));
    if (!t(s, "email").empty()) ids.push_back(t(s, "email"));
    if (!ids.empty()) h += "<div class=\"ti-sids\">" + e(joinNonEmpty(ids, " · ")) + "</div>";
    h += "</div><div class=\"ti-meta\">";
    // Only luxury gets the title-case title plus the tag under it. Modern and corporate instead
    // print the same tag below the number.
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
    // Only classic prefixes the buyer's phone with "Ph: ".
    if (!t(b, "phone").empty()) h += "<div>" + std::string(id == "classic" ? "Ph: " : "") + es(b, "phone") + "</div>";
    // Every tax invoice names its place of supply (Rule 46), whatever the theme.
    if (!t(d, "pos").empty()) h += "<div class=\"ti-pos\">Place of Supply: " + es(d, "pos") + "</div>";
    h += "</div>";
    // The ship block is shown only when the ship "show" flag is set. GSTIN and e-way bill appear
    // only on classic, while vehicle appears on every theme.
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
    // rfind takes the occurrence nearest the end of h, which is where the table was just appended.
    // If the phrase is absent, h is left unchanged.
    if (id == "modern" && d["rows"].empty()) {
        // Modern Blue words its empty table its own way.
        const std::string from = "No items added";
        if (auto p = h.rfind(from); p != std::string::npos) h.replace(p, from.size(), "No items");
    }

    // Lower part: bank, transport, notes and terms beside the totals.
    h += "<div class=\"ti-lower\"><div class=\"ti-info\">";
    // The heading needs a bank name or account number. IFSC and UPI are printed only inside that
    // case, so an IFSC alone shows nothing.
    if (!t(s, "bank").empty() || !t(s, "acc").empty()) {
        h += "<div class=\"ti-h\">BANK DETAILS</div>";
        if (!t(s, "bank").empty()) h += "<div>Bank: " + es(s, "bank") + "</div>";
        if (!t(s, "acc").empty()) h += "<div>A/c No: " + es(s, "acc") + "</div>";
        if (!t(s, "ifsc").empty()) h += "<div>IFSC: " + es(s, "ifsc") + "</div>";
        if (!t(s, "upi").empty()) h += "<div>UPI: " + es(s, "upi") + "</div>";
    }
    h += invEwbVehicleHtml(d);
    // Classic prefixes notes with "Note: " and moves terms to a band after the totals. Other
    // themes keep terms in this column.
    if (id == "classic") {
        if (!t(d, "notes").empty()) h += "<div class=\"ti-notes\">Note: " + es(d, "notes") + "</div>";
    } else {
        if (!t(d, "notes").empty()) h += "<div class=\"ti-notes\">" + es(d, "notes") + "</div>";
        if (!t(d, "terms").empty()) h += "<div class=\"ti-terms\">" + es(d, "terms") + "</div>";
    }
    h += "</div><div class=\"ti-totals\">" + invTotalsHtml(d);
    // TOTAL is always printed, even at zero. The amount in words follows only when grand is above
    // zero.
    h += "<div class=\"ti-grand\"><span>TOTAL</span><span>" + e(money(d, numField(d, "grand"))) + "</span></div>";
    if (numField(d, "grand") > 0) h += "<div class=\"ti-words\">" + es(d, "grandWords") + " Rupees Only</div>";
    h += "</div></div>";
    if (id == "classic" && !t(d, "terms").empty())
        h += "<div class=\"ti-terms-band\"><div class=\"ti-h\">Terms &amp; Conditions</div><div class=\"ti-terms\">" +
             es(d, "terms") + "</div></div>";

    // Classic and modern say "Computer generated invoice"; every other theme says "Original for
    // Recipient".
    const bool generated = id == "classic" || id == "modern";
    h += "<div class=\"ti-foot\"><div class=\"ti-foot-note\">" +
         std::string(generated ? "Computer generated invoice" : "Original for Recipient") + "</div>";
    h += "<div class=\"ti-sign\">";
    if (std::string img = logoHtml(opt.esign, "ti-esign"); !img.empty()) h += img;
    h += "<div>For " + es(s, "name") + "</div><div class=\"ti-sign-line\">Authorised Signatory</div></div></div>";
    // This closes an element that rootOpen left open; every div opened in this function is already
    // closed by this point.
    h += "</div>";
    return h;
}


}  // namespace kovira::sales::render
