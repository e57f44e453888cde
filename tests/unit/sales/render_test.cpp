/*
 * Renders one fully filled sample invoice through each print theme and checks the HTML text rather
 * than its layout: block order, escaping, optional blocks, images, the accent colour, the e-mail
 * draft and outbox, and the preview data with its fallbacks. Each case builds a record with
 * buildInvoice under a fixed clock, so the output does not depend on when the suite runs. It then
 * passes the stored record and its computed totals to invRenderRecord with a chosen theme and
 * options. Most checks are substring searches, so a label that moves, gains markup or loses its
 * escaping fails a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "common/dates.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_mail.hpp"
#include "sales/invoice_render.hpp"
#include "sample_invoices.hpp"

using namespace kovira;
using namespace kovira::sales;
namespace fs = std::filesystem;

namespace {

// Fixed build clock handed to buildInvoice through build(), so nothing time-dependent in the
// output can change between runs.
constexpr int64_t kNow = 1767225600000;  // 2026-01-01T00:00:00Z

// The worked example with every party field filled and a second line of description on the first row.
json knownForm() {
    // Starts from the shared worked example, which the tax assertions below show holds 1,000 at
    // 18% and 1,000 at 5% with a 10% discount. It then overlays the party, bank and
    // place-of-supply fields the themes print, including the placeholder phone "na" whose
    // suppression is checked later.
    json f = kovira::testing::workedExampleInvoice();
    f.update({{"sellerAddr", "12 Main Road"},
              {"sellerCity", "Chennai"},
              {"sellerPin", "600001"},
              {"sellerPhone", "9840012345"},
              {"buyerAddr", "4 Bazaar St"},
              {"buyerCity", "Madurai"},
              {"buyerPin", "625001"},
              {"buyerState", "Tamil Nadu"},
              {"buyerPhone", "na"},
              {"bank", "State Bank"},
              {"acc", "1234567890"},
              {"ifsc", "SBIN0000001"},
              {"posDisplay", "33-Tamil Nadu"},
              {"shipSame", true}});
    // The embedded newline makes Classic Pro print Blue and Large as separate pieces after Widget.
    f["rows"][0]["subDesc"] = "Blue\nLarge";
    return f;
}

// Builds with an empty object as the second argument and the fixed clock, returning both the
// stored record and the computed result that the renderers need.
InvoiceBuild build(const json& form) {
    InvoiceBuildOptions o;
    o.nowMs = kNow;
    return buildInvoice(form, json::object(), o);
}

// Options are taken by value, so each call sets its own theme without touching the caller's copy.
// The empty object given to invRenderRecord means only form fields reach the page.
std::string render(const json& form, const std::string& theme, InvRenderOptions o = {}) {
    const InvoiceBuild b = build(form);
    o.theme = theme;
    return invRenderRecord(b.record, b.result, json::object(), o);
}

// Each label appears, and in this order.
void expectInOrder(const std::string& html, const std::vector<std::string>& labels, const std::string& theme) {
    // Each search starts just past the previous match, so labels must appear in the given order
    // and one occurrence cannot satisfy two labels. A failed ASSERT returns only from this helper,
    // so the calling test still checks its other themes.
    size_t at = 0;
    for (const auto& l : labels) {
        const size_t p = html.find(l, at);
        ASSERT_NE(p, std::string::npos) << theme << ": \"" << l << "\" missing or out of order";
        at = p + l.size();
    }
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    // Advancing by one from each hit, not by the pattern length, counts overlapping occurrences
    // too.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// Order matters: the picker test compares invThemes() against this list element by element, so
// reordering or renaming a theme fails it.
const std::vector<std::string> kThemeIds = {"gst", "classic", "modern", "minimal", "luxury", "corporate"};

}  // namespace

TEST(RenderThemes, PickerListsSixThemesAndUnknownIdRendersClassic) {
    std::vector<std::string> ids, labels;
    for (const auto& t : invThemes()) ids.push_back(t.id), labels.push_back(t.label);
    EXPECT_EQ(ids, kThemeIds);
    EXPECT_EQ(labels, (std::vector<std::string>{"Classic Pro ⭐", "Classic", "Modern Blue", "Minimal", "Luxury", "Corporate"}));
    // The colour picker must offer exactly 25 accent swatches.
    EXPECT_EQ(invColorSwatches().size(), 25u);
    // An unknown theme id must render byte for byte what classic renders, and carry classic's
    // wrapper class.
    EXPECT_EQ(render(knownForm(), "no-such-theme"), render(knownForm(), "classic"));
    EXPECT_NE(render(knownForm(), "nonsense").find("inv-t-classic"), std::string::npos);
}

TEST(RenderThemes, EachThemePrintsItsBlocksInOrder) {
    // The labels each theme must print, in this sequence. The gst list is checked field by field,
    // and names appear in escaped form (&amp;) because they pass through HTML escaping. The worked
    // total of 2,007.00 gives "Two Thousand Seven Rupees Only" in every theme.
    const std::map<std::string, std::vector<std::string>> order = {
        {"gst",
         {"TAX INVOICE", "ORIGINAL FOR RECIPIENT", "SELLER &amp; SONS", "12 Main Road, Chennai, Tamil Nadu, 600001",
          "Mobile: <b>9840012345", "GSTIN: <b>33AABCP1234R1ZC", "Invoice No.: <b>INV-0001", "Invoice Date: <b>20-01-2026",
          "Bill To", "Buyer Traders", "4 Bazaar St, Madurai, 625001", "GSTIN: 33ABCDE1234F1Z5",
          "Place of Supply: 33-Tamil Nadu", "Ship To", "Items", "Qty.", "Rate", "Tax", "Amount", "Widget", "Blue", "Large",
          "HSN CODE - 8471", "SUBTOTAL", "Bank Details", "Name: Seller &amp; Sons", "IFSC Code: SBIN0000001",
          "Account No: 1234567890", "Bank: State Bank", "Terms and Conditions",
          "1. Goods once sold will not be taken back or exchanged.",
          "2. All disputes are subject to Chennai jurisdiction only.", "Subtotal", "Discount", "Taxable Amount",
          "CGST @ 2.5%", "Total Amount", "Received Amount", "Total Amount (in words)", "Two Thousand Seven Rupees Only",
          "AUTHORISED SIGNATORY FOR", "Seller &amp; Sons", "Computer generated invoice — Legally valid GST document"}},
        {"classic", {"Seller &amp; Sons", "TAX INVOICE", "INV-0001", "Date: 20-01-2026", "Due: 19-02-2026", "BILL TO",
                     "Buyer Traders", "SHIP TO", "#", "Description", "HSN", "Qty", "Rate", "GST%", "Amount", "BANK DETAILS",
                     "Taxable Amount", "TOTAL", "₹2,007.00", "Two Thousand Seven Rupees Only", "Computer generated invoice",
                     "For Seller &amp; Sons", "Authorised Signatory"}},
        {"modern", {"TAX INVOICE", "INV-0001", "ORIGINAL FOR RECIPIENT", "BILL TO", "Description", "TOTAL",
                    "Two Thousand Seven Rupees Only", "Computer generated invoice", "Authorised Signatory"}},
        {"minimal", {"TAX INVOICE", "20-01-2026 → Due 19-02-2026", "BILL TO", "Description", "TOTAL",
                     "Two Thousand Seven Rupees Only", "Original for Recipient", "Authorised Signatory"}},
        {"luxury", {"Tax Invoice", "ORIGINAL FOR RECIPIENT", "BILL TO", "Description", "TOTAL",
                    "Two Thousand Seven Rupees Only", "Original for Recipient", "Authorised Signatory"}},
        {"corporate", {"TAX INVOICE", "ORIGINAL FOR RECIPIENT", "BILL TO", "Description", "TOTAL",
                       "Two Thousand Seven Rupees Only", "Original for Recipient", "Authorised Signatory"}},
    };
    for (const auto& [theme, labels] : order) {
        // The inline-style check runs on every theme, so a new block written with a style
        // attribute fails here.
        const std::string html = render(knownForm(), theme);
        expectInOrder(html, labels, theme);
        EXPECT_EQ(html.find(" style="), std::string::npos) << theme << ": inline styles are blocked by the page policy";
        // "na" is not a real phone number.
        if (theme == "gst") {
            EXPECT_EQ(html.find("Mobile: na"), std::string::npos);
        }
    }
}

TEST(RenderThemes, ClassicProLineTaxesAddUpToTheTotalsWithADiscount) {
    const std::string html = render(knownForm(), "gst");
    // 10 % off 1,000 @ 18 and 1,000 @ 5: 162.00 and 45.00, the 207.00 of the totals box.
    expectInOrder(html, {"Widget", "</span>162.00", "(18%)", "</span>1,000.00", "Gadget", "</span>45.00", "(5%)",
                         "SUBTOTAL", "<td>3</td>", "</span>207.00", "</span>2,000.00"},
                  "gst");
    // The totals box shows the discount as a negative rupee amount and splits each rate into
    // halves: 22.50 is 2.5% of 900, 81.00 is 9% of 900, and 1,800 + 207 = 2,007.00.
    expectInOrder(html, {"Discount", "-<span class=\"rs\">₹</span>200.00", "CGST @ 2.5%", "</span>22.50", "SGST @ 9%",
                         "</span>81.00", "Total Amount", "</span>2,007.00"},
                  "gst");
    // A line with a description and no amount leaves the subtotal at 0: no NaN.
    json f = knownForm();
    // With one row at quantity 1 and rate 0, every amount is zero, which exercises the zero-total
    // path of the words line and the tax shares.
    f["rows"] = {{{"desc", "Sample"}, {"qty", 1}, {"rate", 0}, {"gst", 18}}};
    const std::string zero = render(f, "gst");
    EXPECT_EQ(zero.find("nan"), std::string::npos);
    // Classic Pro still prints a words line for a zero total.
    EXPECT_NE(zero.find("Zero Rupees Only"), std::string::npos);
    // The five other themes print no words for a zero total.
    EXPECT_EQ(render(f, "modern").find("Rupees Only"), std::string::npos);
}

TEST(RenderThemes, TermsAreRenumberedAndNotesPrinted) {
    json f = knownForm();
    // Typed terms mix "1)" and "2." numbering and end with blank lines. Classic Pro renumbers them
    // as "1." and "2." and drops its two default terms entirely.
    f["terms"] = "1) Pay in 7 days\n2. Interest 18%\n\n";
    f["notes"] = "Thanks";
    expectInOrder(render(f, "gst"), {"1. Pay in 7 days", "2. Interest 18%"}, "gst");
    EXPECT_EQ(render(f, "gst").find("Goods once sold"), std::string::npos);
    // Classic keeps each term exactly as typed and prints the note ahead of the terms heading.
    expectInOrder(render(f, "classic"), {"Note: Thanks", "Terms &amp; Conditions", "1) Pay in 7 days"}, "classic");
}

TEST(RenderThemes, QtyAndRateColumnsFollowTheLines) {
    json f = knownForm();
    f["itemType"] = "services";
    // A services row with only an amount and no qty/rate flag. When every row is like this,
    // neither theme prints Qty or Rate headers.
    f["rows"] = {{{"desc", "Audit"}, {"hsn", "998221"}, {"amt", 5000}, {"gst", 18}}};
    for (const auto& theme : {"gst", "classic"}) {
        const std::string html = render(f, theme);
        EXPECT_EQ(html.find("<th>Qty"), std::string::npos) << theme;
        EXPECT_EQ(html.find("<th>Rate"), std::string::npos) << theme;
    }
    // Adding one qty-and-rate row brings both columns back. The flat-amount row then gets two
    // empty cells, and the qr row shows its quantity with its unit and its rate as currency.
    f["rows"].push_back({{"desc", "Hours"}, {"qr", true}, {"qty", 3}, {"rate", 100}, {"unit", "Hrs"}, {"gst", 18}});
    const std::string html = render(f, "classic");
    expectInOrder(html, {"<th>Qty</th><th>Rate</th>", "Audit", "<td></td><td></td>", "Hours", "3 Hrs", "₹100.00"}, "classic");
    json empty = knownForm();
    empty["rows"] = json::array();
    // With no rows, classic and modern each print their own placeholder text instead of an empty
    // table body.
    EXPECT_NE(render(empty, "classic").find("No items added"), std::string::npos);
    EXPECT_NE(render(empty, "modern").find(">No items<"), std::string::npos);
}

TEST(RenderThemes, ShipToBlockRules) {
    // same feeds shipSame, always feeds the showShipAlways option, and printed is whether a Ship
    // To heading is expected.
    struct Case {
        const char* name;
        const char* itemType;
        bool same;
        bool always;
        bool printed;
    };
    // An identical consignee prints only when the option is on. A different consignee prints
    // whatever the option says. Services never print the block, even with the option on.
    const Case cases[] = {
        {"goods, same, setting on", "goods", true, true, true},
        {"goods, same, setting off", "goods", true, false, false},
        {"goods, other consignee, setting off", "goods", false, false, true},
        {"services never", "services", false, true, false},
    };
    for (const auto& c : cases) {
        json f = knownForm();
        f["itemType"] = c.itemType;
        f["shipSame"] = c.same;
        // Markup in the consignee name checks that the ship block escapes it, as the found "Depot
        // &lt;North&gt;" requires.
        f["shipName"] = c.same ? "" : "Depot <North>";
        f["shipAddr"] = "Plot 9";
        f["shipCity"] = "Hosur";
        f["shipPin"] = "635109";
        f["shipGstin"] = "33AAAAA0000A1Z5";
        f["vehicleNo"] = "TN01AB1234";
        InvRenderOptions o;
        o.showShipAlways = c.always;
        for (const auto& theme : kThemeIds) {
            const std::string html = render(f, theme, o);
            // Classic Pro uses title case for this heading and the other themes use upper case, so
            // the text searched for depends on the theme.
            const bool shown = html.find(theme == "gst" ? "Ship To" : "SHIP TO") != std::string::npos;
            EXPECT_EQ(shown, c.printed) << c.name << " / " << theme;
            if (shown && !c.same) {
                EXPECT_NE(html.find("Depot &lt;North&gt;"), std::string::npos) << theme;
                EXPECT_NE(html.find("Plot 9, Hosur, 635109"), std::string::npos) << theme;
                // Only Classic Pro is checked for the consignee GSTIN followed by the vehicle
                // number.
                if (theme == "gst") expectInOrder(html, {"GST NO - 33AAAAA0000A1Z5", "Vehicle: TN01AB1234"}, theme);
            }
        }
    }
}

TEST(RenderEscaping, RecordTextIsEscapedInEveryThemeAndTheEInvoiceBlock) {
    // Every free-text field gets markup, including a seller name that tries to close an attribute.
    // Setting shipSame to false makes the ship block print its own name too.
    json f = knownForm();
    const std::string attack = "<script>alert(1)</script>";
    f["buyerName"] = attack;
    f["sellerName"] = "\"><img src=x onerror=alert(2)>";
    f["rows"][0]["desc"] = attack;
    f["rows"][0]["subDesc"] = attack;
    f["terms"] = attack;
    f["notes"] = attack;
    f["refNo"] = attack;
    f["posDisplay"] = attack;
    f["buyerAddr"] = attack;
    f["shipSame"] = false;
    f["shipName"] = attack;
    InvRenderOptions o;
    // The e-invoice block gets markup in the IRN and acknowledgement number. A signedQR of "x"
    // must still be drawn as an SVG QR code.
    o.einvoice = json{{"irn", attack}, {"ackNo", attack}, {"ackDt", "2026-01-20"}, {"signedQR", "x"}};
    // The colour carries extra CSS after a valid hex, the logo is a script URL and the signature
    // an SVG data URL. Each must be refused, so no image tag and no url() may reach the page.
    o.color = "#fff;background:url(x)";
    o.logo = "javascript:alert(1)";
    o.esign = "data:image/svg+xml;base64,PHN2Zz4=";
    for (const auto& theme : kThemeIds) {
        const std::string html = render(f, theme, o);
        EXPECT_EQ(html.find("<script"), std::string::npos) << theme;
        EXPECT_EQ(html.find("<img"), std::string::npos) << theme;  // neither the name nor the refused images
        EXPECT_EQ(html.find("url(x)"), std::string::npos) << theme;
        // The markup must survive as escaped text, so the field is still printed rather than
        // dropped.
        EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << theme;
        EXPECT_NE(html.find("e-Invoice (IRP registered)"), std::string::npos) << theme;
        EXPECT_NE(html.find("<svg class=\"inv-einv-qr-img\""), std::string::npos) << theme;  // drawn, not the fallback
    }
    // The refused accent falls back to the default.
    EXPECT_NE(render(f, "gst", o).find("data-acc=\"#1f2937\""), std::string::npos);
}

TEST(RenderEscaping, GenericDocumentEscapesItsCells) {
    // A generic document has a title, blocks of label/value pairs with an optional table, and
    // total rows. The markup in the title, a field value and a table cell must all come out
    // escaped.
    json block = json::object();
    block["heading"] = "Party";
    block["fields"] = json::array({json::array({"Name", "<script>x</script>"})});
    block["table"] = json{{"columns", json::array({"Item", "Amount"})}, {"rows", json::array({json::array({"<i>pen</i>", 10})})}};
    json doc = json::object();
    doc["title"] = "<b>CN-1</b>";
    doc["blocks"] = json::array({block});
    doc["totals"] = json::array({json::array({"Total", "₹10.00"})});
    const std::string html = genericDocumentHtml(doc);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    // A number in a table row is printed as a plain text cell.
    expectInOrder(html, {"&lt;b&gt;CN-1&lt;/b&gt;", "Party", "&lt;script&gt;", "&lt;i&gt;pen&lt;/i&gt;", "<td>10</td>", "₹10.00"},
                  "generic");
}

TEST(RenderColours, AccentTextAndAcceptanceOfColours) {
    // invAccentTX picks the text colour for an accent: near-black on light accents such as amber
    // or white, white on dark ones. A named colour that is not hex also gets white.
    EXPECT_EQ(invAccentTX("#f59e0b"), "#111827");
    EXPECT_EQ(invAccentTX("#1f2937"), "#ffffff");
    EXPECT_EQ(invAccentTX("#fff"), "#111827");
    EXPECT_EQ(invAccentTX("red"), "#ffffff");
    // invAccentSoft gives a matching translucent overlay: dark on light accents, light on dark
    // ones.
    EXPECT_EQ(invAccentSoft("#f59e0b"), "rgba(0,0,0,0.55)");
    EXPECT_EQ(invAccentSoft("#1f2937"), "rgba(255,255,255,0.7)");
    // Anything other than a bare hex colour falls back to the default accent. A valid hex is
    // normalised to lower case.
    EXPECT_EQ(invColorOrDefault("#fff;background:url(x)"), "#1f2937");
    EXPECT_EQ(invColorOrDefault("#2563EB"), "#2563eb");
    InvRenderOptions o;
    o.color = "#f59e0b";
    const std::string html = render(knownForm(), "gst", o);
    // Classic Pro exposes the accent and its text colour as data attributes, since inline styles
    // are not allowed in the page.
    EXPECT_NE(html.find("data-acc=\"#f59e0b\" data-acc-tx=\"#111827\""), std::string::npos);
    // Only Classic Pro takes the accent.
    EXPECT_EQ(render(knownForm(), "modern", o).find("data-acc"), std::string::npos);
}

TEST(RenderImages, OnlyImageDataUrlsAreAcceptedWithinTheirLimits) {
    // invImageRefusal returns an empty string when it accepts an image and a message otherwise.
    // Only a base64 data URL of a raster image passes.
    const std::string png = "data:image/png;base64,iVBORw0KGgo=";
    EXPECT_EQ(invImageRefusal(InvImageKind::Logo, png), "");
    // Each of these is refused with the same not-an-image message: SVG, a non-image MIME type,
    // script and web URLs, a payload carrying markup, an empty string, non-base64 data and
    // padding-only base64.
    for (const std::string bad : {"data:image/svg+xml;base64,PHN2Zz4=", "data:text/html;base64,PGI+", "javascript:alert(1)",
                                  "https://example.com/logo.png", "data:image/png;base64,iVBO\"><script>", "",
                                  "data:image/png,rawbytes", "data:image/png;base64,===="}) {
        EXPECT_EQ(invImageRefusal(InvImageKind::Logo, bad), kInvImageNotImage) << bad;
    }
    // The limit message names the kind of image, and the signature has a lower limit than the
    // logo.
    const std::string big = "data:image/jpeg;base64," + std::string(666668, 'A');  // 500,001 bytes
    EXPECT_EQ(invImageRefusal(InvImageKind::Logo, big), "Logo file must be under 500KB");
    // 400,004 base64 characters decode to 300,003 bytes, which is over the signature limit.
    EXPECT_EQ(invImageRefusal(InvImageKind::ESign, "data:image/jpeg;base64," + std::string(400004, 'A')),
              "Signature file must be under 300KB");

    // A 2000×500 logo is scaled down to 360×90, keeping its 4:1 ratio. A 300×200 logo is left
    // unscaled. A 500×1000 signature comes out 160 wide.
    const InvImageSize s = invImageTargetSize(2000, 500, InvImageKind::Logo);
    EXPECT_EQ(s.width, 360);
    EXPECT_EQ(s.height, 90);
    EXPECT_TRUE(s.scaled);
    EXPECT_FALSE(invImageTargetSize(300, 200, InvImageKind::Logo).scaled);
    EXPECT_EQ(invImageTargetSize(500, 1000, InvImageKind::ESign).width, 160);

    InvRenderOptions o;
    o.logo = png;
    o.esign = png;
    // When both images are accepted, each appears exactly once, using each theme's class prefix.
    EXPECT_EQ(count(render(knownForm(), "gst", o), "<img class=\"gp-"), 2u);
    EXPECT_EQ(count(render(knownForm(), "luxury", o), "<img class=\"ti-"), 2u);
}

TEST(RenderEmail, DraftFollowsTheFormAndTheMessageStaysPlainText) {
    json f = knownForm();
    f["buyerName"] = "Acme";
    // A blank invoice date must not stop the draft, and the draft leaves the recipient empty for
    // the user to fill in.
    f["invDate"] = "";
    const InvoiceBuild b = build(f);
    const InvEmailDraft d = invEmailDraft(b.record, b.result);
    EXPECT_EQ(d.to, "");
    // Subject and message are plain text, so the ampersand stays unescaped here, unlike in the
    // HTML themes.
    EXPECT_EQ(d.subject, "Invoice INV-0001 from Seller & Sons");
    const std::string rule(36, '-');
    // Each rate's CGST and SGST get their own line between 36-dash rules, using the figures of the
    // discount example.
    EXPECT_EQ(d.message, "Dear Acme,\n\nPlease find the details of your invoice below.\n\nInvoice No: INV-0001\n" + rule +
                             "\nTaxable Value: ₹2,000.00\nCGST @ 2.5%: ₹22.50\nSGST @ 2.5%: ₹22.50\nCGST @ 9%: ₹81.00\n"
                             "SGST @ 9%: ₹81.00\nTotal Amount: ₹2,007.00\n(Two Thousand Seven Rupees Only)\n" + rule +
                             "\n\nKindly arrange payment at the earliest. For a printed / PDF copy of this invoice, please "
                             "reply to this email or contact us.\n\nThank you for your business!\n\nRegards,\nSeller & Sons");

    // A buyer name with markup goes out as plain text (no HTML part), and the outbox keeps one file.
    f["buyerName"] = "<script>alert(1)</script>";
    const InvoiceBuild bx = build(f);
    const InvEmailDraft dx = invEmailDraft(bx.record, bx.result);
    // The process id in the directory name keeps concurrent runs apart. Clearing the directory
    // first makes the single-file count below exact.
    const fs::path dir = fs::temp_directory_path() / ("kovira-render-outbox-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    FixedClock clock(kNow);
    cloud::OutboxMailer outbox(dir, clock);
    // The address has surrounding spaces, which must be trimmed in the To header. With this mailer
    // the result is queued, not sent, and the toast mentions the outbox.
    const InvMailResult ok = invSendEmail(outbox, true, " buyer@example.com ", dx.subject, dx.message);
    EXPECT_TRUE(ok.queued);
    EXPECT_FALSE(ok.sent);
    EXPECT_NE(ok.toast.find("outbox"), std::string::npos);
    std::vector<fs::path> files;
    for (const auto& ent : fs::directory_iterator(dir)) files.push_back(ent.path());
    ASSERT_EQ(files.size(), 1u);
    std::stringstream text;
    text << std::ifstream(files[0]).rdbuf();
    EXPECT_NE(text.str().find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
    EXPECT_EQ(text.str().find("text/html"), std::string::npos);
    // The name is written raw because the only part is text/plain.
    EXPECT_NE(text.str().find("Dear <script>alert(1)</script>,"), std::string::npos);
    EXPECT_NE(text.str().find("To: buyer@example.com\r\n"), std::string::npos);

    // No second header or address can be slipped in.
    for (const std::string bad : {"no-at-sign", "a@b.c\r\nBcc: x@y.z", "a@b.c, x@y.z", "@b.c", "a@"}) {
        // Each is refused with kInvEmailInvalid: no at-sign, a CRLF that would add a header, two
        // recipients, an empty user and an empty domain.
        const InvMailResult r = invSendEmail(outbox, true, bad, "s", "m");
        EXPECT_EQ(r.error, kInvEmailInvalid) << bad;
    }
    size_t n = 0;
    for ([[maybe_unused]] const auto& ent : fs::directory_iterator(dir)) ++n;
    // Refused sends write nothing, so the outbox still holds the one queued message.
    EXPECT_EQ(n, 1u);
    fs::remove_all(dir);
}

TEST(RenderData, NamesAndAddressesFallBackAsThePrintoutNeedsThem) {
    json f = knownForm();
    // Blanking the names, the invoice number and the buyer city exercises each fallback.
    f["sellerName"] = "";
    f["buyerName"] = "";
    f["invNo"] = "";
    f["buyerCity"] = "";
    const InvoiceBuild b = build(f);
    // A profile name fills in for a blank seller name.
    const json fromProfile = invCollectPreviewData(b.record, b.result, json{{"name", "Profile Pvt Ltd"}}, true);
    EXPECT_EQ(fromProfile["seller"]["name"], "Profile Pvt Ltd");
    const json d = invCollectPreviewData(b.record, b.result, json::object(), true);
    // With neither a seller nor a profile name, "Your Business" is used. Blank buyer names and
    // invoice numbers show an em dash.
    EXPECT_EQ(d["seller"]["name"], "Your Business");
    EXPECT_EQ(d["seller"]["addr"], "12 Main Road, Chennai, Tamil Nadu");
    EXPECT_EQ(d["buyer"]["name"], "—");
    // Without a city, the buyer address joins street, state and PIN. In the preview data the words
    // omit the trailing "Only".
    EXPECT_EQ(d["buyer"]["addr"], "4 Bazaar St, Tamil Nadu 625001");
    EXPECT_EQ(d["invNo"], "—");
    EXPECT_EQ(d["words"], "Two Thousand Seven Rupees");
    // Without a seller name Classic Pro's letter square shows "B".
    InvRenderOptions o;
    o.theme = "gst";
    // invRenderTheme renders straight from the collected preview data, without going through
    // invRenderRecord.
    EXPECT_NE(invRenderTheme("gst", d, o).find("<div class=\"gp-mono\">B</div>"), std::string::npos);
    // fmtDate turns year-month-day into day-month-year and shows an em dash for empty input.
    EXPECT_EQ(fmtDate("2026-01-20"), "20-01-2026");
    EXPECT_EQ(fmtDate(""), "—");
}
