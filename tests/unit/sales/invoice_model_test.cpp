/*
 * Tests `buildInvoice`, which reads an entered form, a business profile and options into a saved
 * record with computed tax figures and a list of per-field problems. It also covers the helpers
 * around it: `invoiceForForm` for loading a record back into the form, the 194Q threshold
 * functions, the HTML summary and `displayedGrandValue`. Every build pins the clock to kNow, so
 * the fallback id and savedAt are fixed. A form whose shape cannot be read throws
 * `InvoiceInputError`, while an unreadable value only becomes a problem and the figures are still
 * computed. The last test compares whole saved text, so any change in reading a form shows there.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/json.hpp"
#include "sales/invoice.hpp"
#include "sample_invoices.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

constexpr int64_t kNow = 1767225600000;  // 2026-01-01T00:00:00Z

// The worked example with the seller's GSTIN as typed: lower case, a trailing space.
json b2bForm() {
    // The worked example's seller GSTIN is retyped in lower case with a trailing space, so the
    // tests can check that it is stored trimmed and upper-cased.
    json f = kovira::testing::workedExampleInvoice();
    f["sellerGstin"] = "33aabcp1234r1zc ";
    return f;
}

// The profile is always an empty object here, so the seller's state comes from the form alone.
InvoiceBuild build(const json& form, const std::string& editingId = "", std::optional<Q194Context> q = {}) {
    InvoiceBuildOptions o;
    o.nowMs = kNow;
    o.editingId = editingId;
    o.q194 = q;
    return buildInvoice(form, json::object(), o);
}

}  // namespace

TEST(InvoiceModel, RecordCarriesTheEngineFiguresInItsOwnFieldOrder) {
    // In the worked example, tax of 207 on a taxable 1800 gives 2007 and splits evenly into CGST
    // and SGST of 103.5 each because seller and buyer share a state.
    const InvoiceBuild b = build(b2bForm());
    const json& r = b.record;
    EXPECT_TRUE(b.problems.empty());
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // The record's keys must come out in exactly the order `invoiceRecordFields` lists, the same
    // order the saved text in the last test shows.
    EXPECT_EQ(keys, invoiceRecordFields());

    EXPECT_EQ(r["id"], "INV-0001");  // a new invoice takes its number as identity
    EXPECT_EQ(r["savedAt"], "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(r["taxable"], 1800);
    ASSERT_EQ(r["taxLines"].size(), 4u);
    EXPECT_EQ(r["taxLines"][0], (json{{"label", "CGST @ 2.5%"}, {"amount", 22.5}}));
    EXPECT_EQ(r["taxLines"][3], (json{{"label", "SGST @ 9%"}, {"amount", 81}}));
    EXPECT_EQ(r["totalTax"], 207);
    EXPECT_EQ(r["grandNum"], 2007);
    EXPECT_EQ(r["grand"], "₹2,007.00");
    EXPECT_EQ(r["cgst"], 103.5);
    EXPECT_EQ(r["sgst"], 103.5);
    EXPECT_EQ(r["igst"], 0);
    EXPECT_EQ(r["sameState"], true);
    // Text fields keep what was typed; numbers are numbers; GSTINs are stored upper case.
    EXPECT_EQ(r["discount"], "10");
    EXPECT_EQ(r["freight"], "0");
    EXPECT_EQ(r["freightGst"], "auto");
    EXPECT_EQ(r["sellerGstin"], "33AABCP1234R1ZC");
    EXPECT_EQ(r["exportPay"], "WOPAY");
    // A non-export invoice stores an exchange rate of 0, and an absent TDS block is stored as
    // null.
    EXPECT_EQ(r["exchangeRate"], 0);
    EXPECT_EQ(r["currency"], "INR");
    EXPECT_EQ(r["tds"], nullptr);
    EXPECT_EQ(r["rows"][1]["qty"], 2);
    EXPECT_EQ(r["rows"][1]["amt"], 1000);
    EXPECT_EQ(r["b2c"], false);
    // b2cIntra is stored as true even on a B2B sale, where it does not decide the figures.
    EXPECT_EQ(r["b2cIntra"], true);
}

TEST(InvoiceModel, IdentityOfNewAndEditedInvoices) {
    // When editing, the given id wins over the invoice number.
    EXPECT_EQ(build(b2bForm(), "INV-OLD-ID").record["id"], "INV-OLD-ID");
    json noNumber = b2bForm();
    noNumber["invNo"] = "  ";
    // A blank invoice number makes the id "INV-" followed by the build time in milliseconds.
    EXPECT_EQ(build(noNumber).record["id"], "INV-" + std::to_string(kNow));
    json padded = b2bForm();
    padded["invNo"] = " INV-7 ";
    EXPECT_EQ(build(padded).record["invNo"], "INV-7");
}

TEST(InvoiceModel, ServiceLinesAndRowsThatCount) {
    json f = b2bForm();
    f["itemType"] = "services";
    f["ewayBill"] = "EWB1";
    f["vehicleNo"] = "TN01";
    // The rows are: amount 5000 with qr false, which becomes qty 1 at rate 5000; a description
    // alone, kept with amount 0; a row with neither description nor amount, which is dropped; and
    // qr true, where qty 3 × rate 100 = 300.
    f["rows"] = {{{"desc", "Consulting"}, {"amt", "5000"}, {"qr", false}, {"gst", 18}},
                 {{"desc", "Misc"}},
                 {{"desc", ""}, {"amt", ""}},
                 {{"desc", "Hours"}, {"qr", true}, {"qty", "3"}, {"rate", "100"}}};
    const json r = build(f).record;
    ASSERT_EQ(r["rows"].size(), 3u);  // the row with neither description nor amount is dropped
    EXPECT_EQ(r["rows"][0]["qty"], 1);
    EXPECT_EQ(r["rows"][0]["rate"], 5000);
    EXPECT_EQ(r["rows"][0]["amt"], 5000);
    EXPECT_EQ(r["rows"][0]["qr"], false);
    EXPECT_EQ(r["rows"][1]["desc"], "Misc");
    EXPECT_EQ(r["rows"][1]["amt"], 0);
    EXPECT_EQ(r["rows"][2]["amt"], 300);
    EXPECT_EQ(r["ewayBill"], "");  // never kept on a services invoice
    EXPECT_EQ(r["vehicleNo"], "");
}

TEST(InvoiceModel, DollarExportUnderLut) {
    json f = b2bForm();
    f["isExport"] = true;
    f["currency"] = "usd";
    f["exchangeRate"] = "83.30";
    f["buyerGstin"] = "";
    f["discount"] = "";
    // Under LUT (WOPAY) an export is zero-rated: the line GST becomes 0 and there are no tax
    // lines. The grand total is shown as 1000 in dollars, and inrValue = 1000 × 83.3 = 83300.
    f["rows"] = {{{"desc", "Software"}, {"qty", 1}, {"rate", 1000}, {"gst", 18}}};
    const InvoiceBuild b = build(f);
    EXPECT_EQ(b.record["grand"], "$1,000.00");
    EXPECT_EQ(b.record["currency"], "USD");
    EXPECT_EQ(b.record["exchangeRate"], 83.3);
    EXPECT_EQ(b.record["supplyType"], "export_wopay");
    EXPECT_EQ(b.record["posDisplay"], "96-Foreign Country");
    EXPECT_EQ(b.record["rows"][0]["gst"], 0);
    EXPECT_TRUE(b.record["taxLines"].empty());
    EXPECT_EQ(b.result.exportInfo.inrValue, 83300);
}

TEST(InvoiceModel, TcsKeepsTheGrandTotal) {
    json f = b2bForm();
    f["discount"] = "0";
    f["rows"] = {{{"desc", "Steel"}, {"qty", 1}, {"rate", 100000}, {"gst", 18}}};
    // TCS is added on top of the grand total: 1% of 118000 is 1180, net is 119180, and grandNum
    // stays 118000.
    f["tds"] = {{"type", "tcs"}, {"key", "206C-1"}, {"label", "206C(1)"}, {"rate", "1"}};
    const json r = build(f).record;
    EXPECT_EQ(r["grandNum"], 118000);
    EXPECT_EQ(r["tds"]["amt"], 1180);
    EXPECT_EQ(r["tds"]["net"], 119180);
    EXPECT_EQ(r["tds"]["type"], "tcs");
}

TEST(InvoiceModel, ConsumerSaleChoiceIsStoredAndDecides) {
    json f = b2bForm();
    f["buyerGstin"] = "";
    f["buyerState"] = "Tamil Nadu";
    f["b2c"] = true;
    // The stored b2cIntra choice decides even though both states match, so sameState turns false
    // and the tax goes as IGST.
    f["b2cIntra"] = false;  // chosen by hand although both states match
    const json r = build(f).record;
    EXPECT_EQ(r["b2c"], true);
    EXPECT_EQ(r["b2cIntra"], false);
    EXPECT_EQ(r["sameState"], false);
    EXPECT_NE(r["taxLines"][0]["label"].get<std::string>().find("IGST"), std::string::npos);
}

TEST(InvoiceModel, ChosenPlaceOfSupplyDecidesTheConsumerChoice) {
    json f = b2bForm();  // seller state Tamil Nadu
    f["buyerGstin"] = "";
    f["b2c"] = true;
    struct Case {
        const char* pos;
        bool chosen;
        bool sent;
        json profile;
        bool want;
    };
    // A chosen, known place is compared with the seller's state and overrides the sent b2cIntra.
    // If the place was not just chosen, is unknown, or is blank, the sent flag stands.
    const Case cases[] = {
        {"Kerala", true, true, json::object(), false},         // other state: inter
        {"Tamil Nadu", true, false, json::object(), true},     // same state: intra
        {"Kerala", false, true, json::object(), true},         // not just chosen: the choice as sent
        {"Atlantis", true, false, json::object(), false},      // unknown place: the choice as sent
        {"", true, true, json::object(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pos);
        f["b2cPos"] = c.pos;
        f["b2cPosChosen"] = c.chosen;
        f["b2cIntra"] = c.sent;
        const InvoiceBuild b = build(f);
        EXPECT_EQ(b.b2cIntra, c.want);
        EXPECT_EQ(b.record["b2cIntra"], c.want);
        EXPECT_EQ(b.record["sameState"], c.want);  // the figures follow the decided choice at once
    }

    // Without a seller state on the form the profile's state, then its GSTIN, stand for the seller.
    f["sellerState"] = "";
    f["b2cPos"] = "Maharashtra";
    f["b2cPosChosen"] = true;
    f["b2cIntra"] = false;
    InvoiceBuildOptions o;
    o.nowMs = kNow;
    // With the form's seller state blank, the profile's state Maharashtra matches the chosen
    // place; a profile holding only a GSTIN also yields intra.
    EXPECT_TRUE(buildInvoice(f, json{{"state", "Maharashtra"}}, o).b2cIntra);
    EXPECT_TRUE(buildInvoice(f, json{{"gstin", "27AAPFU0939F1ZV"}}, o).b2cIntra);
    // sellerHome takes precedence over the profile, so Kerala against Maharashtra gives inter.
    o.sellerHome = SellerHome{"Kerala", ""};  // the seller block the form was filled from wins
    EXPECT_FALSE(buildInvoice(f, json{{"state", "Maharashtra"}}, o).b2cIntra);
    o.sellerHome.reset();
    // A sale that is not a consumer sale ignores the place.
    f["b2c"] = false;
    // Outside a consumer sale the place is not consulted, and the sent b2cIntra of false is kept.
    EXPECT_FALSE(buildInvoice(f, json{{"state", "Maharashtra"}}, o).b2cIntra);
}

TEST(InvoiceModel, UnreadableAmountsAndDatesAreProblemsNamedByField) {
    json f = b2bForm();
    f["discount"] = "ten";
    f["rows"][0]["rate"] = "12a";
    f["rows"][1]["qty"] = "1,000";
    f["invDate"] = "2026-02-30";
    f["exchangeRate"] = true;
    const InvoiceBuild b = build(f);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : b.problems) got.emplace_back(p.field, p.text);
    // Problems come in reading order: line fields first, then discount, exchange rate and date,
    // whatever the order of the form. Unlike the CSV import, a grouping comma such as "1,000" is
    // refused here.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"rows[0].rate", "❌ Line 1: Rate must be a number (entered: 12a)"},
        {"rows[1].qty", "❌ Line 2: Qty must be a number (entered: 1,000)"},
        {"discount", "❌ Discount must be a number (entered: ten)"},
        {"exchangeRate", "❌ Exchange rate must be a number (entered: true)"},
        {"invDate", "❌ Invoice Date is not a valid date (YYYY-MM-DD): 2026-02-30"},
    };
    EXPECT_EQ(got, want);
    // Unreadable values fall back to defaults (the last test shows qty 1 and rate 0), so totals
    // still compute.
    EXPECT_TRUE(b.result.finite);  // the figures still paint
    // An exponent, surrounding spaces, a leading point and an explicit plus sign all parse as
    // numbers.
    for (const char* ok : {"1e3", " 12.5 ", ".5", "+7"}) {
        json g = b2bForm();
        g["freight"] = ok;
        EXPECT_TRUE(build(g).problems.empty()) << ok;
    }
    // A number, but not one an invoice can carry.
    json g = b2bForm();
    // "-4" parses as a number but is refused as negative, giving exactly one problem with its own
    // text.
    g["freight"] = "-4";
    const InvoiceBuild neg = build(g);
    ASSERT_EQ(neg.problems.size(), 1u);
    EXPECT_EQ(neg.problems[0].text, "❌ Freight cannot be negative (entered: -4)");
}

TEST(InvoiceModel, ShapesThatCannotBeReadAreRefused) {
    // Each of these is structurally unreadable: rows not a list, rows that are not objects, a text
    // field holding an object, a rate holding an array, tds as text, or a whole form that is an
    // array. Each must throw rather than yield problems.
    const json bad[] = {
        json{{"rows", "not a list"}},
        json{{"rows", {1, 2}}},
        json{{"buyerName", {{"x", 1}}}},
        json{{"rows", {{{"rate", {1}}}}}},
        json{{"tds", "yes"}},
        json::array(),
    };
    for (const auto& f : bad) EXPECT_THROW(build(f), InvoiceInputError) << f.dump();
}

TEST(InvoiceModel, OlderFieldNamesAreRead) {
    json f = b2bForm();
    // Older names (buyerAddress, city, mobile, description) are read into the current fields, and
    // the old key is not written back.
    f["buyerAddress"] = "7 Old Street";
    f["city"] = "Madurai";
    f["mobile"] = "98400 00000";
    f["rows"] = {{{"description", "Legacy item"}, {"qty", 1}, {"rate", 10}}};
    const json r = build(f).record;
    EXPECT_EQ(r["buyerAddr"], "7 Old Street");
    EXPECT_EQ(r["buyerCity"], "Madurai");
    EXPECT_EQ(r["buyerPhone"], "98400 00000");
    EXPECT_EQ(r["rows"][0]["desc"], "Legacy item");
    EXPECT_FALSE(r.contains("buyerAddress"));
}

TEST(InvoiceModel, LoadingRestoresTheFormState) {
    json rec = {{"id", "X1"},
                {"invNo", "X1"},
                {"isExport", false},
                {"buyerAddress", "Old addr"},
                {"mobile", "999"},
                {"tds", {{"key", "194C-oth"}, {"amt", 0}, {"rate", 1}}},
                {"sameState", false},
                {"shipSame", false},
                {"rows", {{{"desc", "A"}, {"rate", 10}}, {{"desc", "B"}, {"rate", 5}, {"gst", 0}, {"qty", 0}}}}};
    // When loading, a missing gst and qty default to 18 and 1 while a stored 0 is kept. A missing
    // itemType becomes goods, and a record without a consignee name has shipSame set true. A
    // seller name absent from the record comes from the profile.
    const json f = invoiceForForm(rec, json{{"name", "Profile Co"}});
    EXPECT_EQ(f["buyerAddr"], "Old addr");
    EXPECT_EQ(f["buyerPhone"], "999");
    EXPECT_EQ(f["tds"], nullptr);  // a TDS block with amount 0 stays off
    EXPECT_EQ(f["rows"][0]["gst"], 18);
    EXPECT_EQ(f["rows"][0]["qty"], 1);
    EXPECT_EQ(f["rows"][1]["gst"], 0);  // a stored 0 stays 0
    EXPECT_EQ(f["rows"][1]["qty"], 0);
    EXPECT_EQ(f["itemType"], "goods");
    EXPECT_EQ(f["shipSame"], true);  // no consignee name
    EXPECT_EQ(f["sellerName"], "Profile Co");
    // Saved before the consumer-sale box was kept: no buyer GSTIN on a non-export sale means B2C, and
    // the stored decision was the choice.
    EXPECT_EQ(f["b2c"], true);
    // b2cIntra false here comes from the stored sameState false.
    EXPECT_EQ(f["b2cIntra"], false);

    json kept = rec;
    kept["b2c"] = false;
    kept["b2cIntra"] = true;
    kept["isExport"] = true;
    kept["supplyType"] = "export_wopay";
    kept["tds"]["amt"] = 5;
    // Stored b2c flags are taken as they are. supplyType export_wopay gives exportPay WOPAY and
    // resets the line GST to 0, and a TDS block with a non-zero amount is kept.
    const json g = invoiceForForm(kept, json::object());
    EXPECT_EQ(g["b2c"], false);
    EXPECT_EQ(g["b2cIntra"], true);
    EXPECT_EQ(g["exportPay"], "WOPAY");
    EXPECT_EQ(g["rows"][0]["gst"], 0);  // zero-rated again under LUT
    EXPECT_EQ(g["tds"]["amt"], 5);
}

TEST(InvoiceModel, Threshold194Q) {
    // Prior sales 48,00,000 plus this 5,00,000 make 53,00,000, which is 3,00,000 over the 50L
    // threshold, so the base is 300000. Prior sales already at 50L tax the whole 500000, staying
    // under the threshold gives 0, and a false first flag gives 0 whatever the prior sales.
    EXPECT_EQ(inv194qEffectiveBase(500000, {true, 4800000}).base, 300000);
    EXPECT_EQ(inv194qEffectiveBase(500000, {true, 4800000}).note,
              "₹50L threshold crossed on this invoice — 0.1% only on ₹3,00,000 above ₹50L (prior FY sales to this "
              "buyer ₹48,00,000).");
    EXPECT_EQ(inv194qEffectiveBase(500000, {true, 5000000}).base, 500000);
    EXPECT_EQ(inv194qEffectiveBase(500000, {true, 100000}).base, 0);
    EXPECT_EQ(inv194qEffectiveBase(500000, {false, 9000000}).base, 0);

    const Date today{2026, 1, 20};
    const json saved = json::array({
        {{"invNo", "A1"}, {"invDate", "2025-05-01"}, {"buyerGstin", "29abcde1234f1z5"}, {"taxable", 4000000}},
        {{"invNo", "A2"}, {"invDate", "2025-12-01"}, {"buyerGstin", "29ABCDE1234F1Z5"},
         {"rows", {{{"amt", 1000000}}}}, {"discount", "10"}, {"discType", "pct"}},
        {{"invNo", "A3"}, {"invDate", "2025-03-31"}, {"buyerGstin", "29ABCDE1234F1Z5"}, {"taxable", 777}},  // last FY
        {{"invNo", "EDIT"}, {"invDate", "2025-06-01"}, {"buyerGstin", "29ABCDE1234F1Z5"}, {"taxable", 555}},
        {{"invNo", "N1"}, {"invDate", "2025-06-01"}, {"buyerName", "Cash Buyer"}, {"taxable", 10}},
    });
    // A1 matches despite its lower-case GSTIN and adds 4000000. A2 has no taxable, so it is
    // computed from its rows: 1000000 less 10% = 900000. A3 is excluded as last year's, and EDIT
    // is excluded because the edited id "edit" matches it regardless of case. That leaves 4900000.
    EXPECT_EQ(inv194qCumPriorSales(saved, "29ABCDE1234F1Z5", "", "2026-01-20", "edit", today), 4900000);
    // Without a GSTIN the buyer name is matched instead; an unreadable invoice date still yields
    // N1's 10.
    EXPECT_EQ(inv194qCumPriorSales(saved, "", "Cash Buyer", "bad date", "", today), 10);
    EXPECT_EQ(inv194qCumPriorSales(saved, "", "cash buyer", "2026-01-20", "", today), 0);  // names match exactly

    json f = b2bForm();
    f["discount"] = "0";
    f["rows"] = {{{"desc", "Coils"}, {"qty", 1}, {"rate", 500000}, {"gst", 18}}};
    f["tds"] = {{"type", "tds"}, {"key", "194Q"}, {"rate", 0.1}};
    // A base of 300000 at 0.1% gives a 194Q amount of 300.
    const InvoiceBuild b = build(f, "", Q194Context{true, 4800000});
    EXPECT_EQ(b.record["tds"]["amt"], 300);
    EXPECT_FALSE(b.q194Note.empty());
    // With the first flag false the base is 0, so the deducted amount is 0.
    EXPECT_EQ(build(f, "", Q194Context{false, 0}).record["tds"]["amt"], 0);
}

TEST(InvoiceModel, PreviewEscapesEveryText) {
    json f = b2bForm();
    f["buyerName"] = "<img src=x onerror=alert(1)>";
    f["rows"][0]["desc"] = "\"quoted\" & 'single'";
    // The summary must escape <, >, ", & and ' in every entered text, and it still shows the
    // formatted grand total.
    const std::string html = invoiceSummaryHtml(build(f).record);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(html.find("&quot;quoted&quot; &amp; &#39;single&#39;"), std::string::npos);
    EXPECT_NE(html.find("₹2,007.00"), std::string::npos);
}

TEST(InvoiceModel, DisplayedGrandReadsDigitsAndPointOnly) {
    // Only digits, the point and the sign are read; currency symbols and grouping commas of either
    // style are skipped, so "₹1,18,000.00" is 118000 and an empty text is 0.
    EXPECT_EQ(displayedGrandValue("₹0.00"), 0);
    EXPECT_EQ(displayedGrandValue("₹1,18,000.00"), 118000);
    EXPECT_EQ(displayedGrandValue("$1,234.50"), 1234.5);
    EXPECT_EQ(displayedGrandValue("-₹100.00"), -100);  // the sign counts: a negative total is not zero
    EXPECT_EQ(displayedGrandValue(""), 0);
}

// The whole saved text, and the problems noted, of forms that exercise every path from the form into the
// figures: any change in how a form is read shows up here.
TEST(InvoiceModel, SavedTextOfVariedForms) {
    // Two lines of 100 (the second 2.5 × 40 at 0% GST) less a flat discount of 50 give a taxable
    // 150. Spread evenly, each line is 75, so 18% on 75 is 13.5. Freight adds 100 at 12% (12) and
    // loading adds 40 at 18% (7.2), for tax of 32.7. The grand total is 150 + 100 + 40 + 25.5
    // reimbursement + 32.7 = 348.2. The blank first description stays blank, and the
    // sub-description list drops null and blank items and the trailing CR.
    const json goods = {
        {"invNo", "G-1"}, {"invDate", "2026-01-20"}, {"sellerGstin", "33AABCP1234R1ZC"}, {"sellerState", "Tamil Nadu"},
        {"buyerGstin", " 29abcde1234f1z5"}, {"buyerName", "Buyer"}, {"buyerAddress", "Old street"},
        {"discount", " 50 "}, {"freight", "100"}, {"freightGst", "12"}, {"loadunload", 40}, {"reimb", "25.5"},
        {"shipName", "Depot"}, {"shipGstin", "29abcde1234f1z5 "}, {"ewayBill", " EWB1 "},
        {"rows",
         {{{"desc", "  "}, {"name", "  "}, {"subDesc", {"first", nullptr, " ", "second\r"}}, {"rate", "100"}},
          {{"item", "Bolt"}, {"subDesc", "a\r\n\nb"}, {"unit", " kg "}, {"qty", "2.5"}, {"rate", 40}, {"gst", 0}},
          {{"desc", "Free"}, {"qty", 3}}}}};
    // With no item type, goods is stored. 1600 less 10% gives a taxable 1440, and 18% of it is
    // 259.2, split as 129.6 each. Loading of 20 at the auto rate adds 1.8 each, so tax is 262.8
    // and the grand total is 1722.8. TDS at 10% on the given base 500 is 50, so net is 1672.8.
    const json untyped = {
        {"invNo", "S-1"}, {"invDate", "2026-01-20"}, {"sellerState", "Kerala"}, {"buyerState", "Kerala"},
        {"discount", "10"}, {"discType", "pct"}, {"loadunload", "20"}, {"loadunloadGst", "auto"},
        {"ewayBill", "EWB2"}, {"payTerms", " 30 "},
        {"tds", {{"key", " 194J "}, {"label", "Fees"}, {"rate", "10"}, {"base", "500"}, {"traces", "T"}}},
        {"rows",
         {{{"desc", "Audit"}, {"amt", "1000"}, {"gst", "18"}},
          {{"desc", "Hours"}, {"qr", "yes"}, {"qty", 2}, {"rate", 300}},
          {{"desc", "Empty"}}}}};
    // On services the e-way bill and vehicle are cleared. qr "yes" reads as true, giving 2 × 300 =
    // 600; with the 500 fee the taxable is 1100, 18% is 198, and the grand total is 1298.
    const json services = {
        {"invNo", "S-2"}, {"invDate", "2026-01-20"}, {"invDue", "2026-02-19"}, {"itemType", "services"},
        {"ewayBill", "EWB3"}, {"vehicleNo", "TN01"}, {"shipSame", false}, {"shipName", "Site"},
        {"rows", {{{"desc", "Hours"}, {"qr", "yes"}, {"qty", 2}, {"rate", 300}}, {{"desc", "Fee"}, {"amt", 500}, {"qr", 0}}}}};
    // The text "true" is read as an export. WPAY makes the supply export_wpay, so IGST is charged:
    // 10 × 12.345 = 123.45 taxable and 22.221 tax, giving 145.671, shown as $145.67. TCS at 0.1%
    // stores 0.15 and a net of 145.821. b2cIntra "inter" becomes false, and the place of supply is
    // replaced by the foreign-country code.
    const json exportSale = {
        {"invNo", "E-1"}, {"invDate", "2026-01-20"}, {"itemType", " Goods "}, {"isExport", "true"},
        {"exportPay", "wpay"}, {"currency", "usd "}, {"exchangeRate", "83.3"}, {"posDisplay", "27-Maharashtra"},
        {"sellerGstin", "27AAPFU0939F1ZV"}, {"b2c", true}, {"b2cIntra", "inter"},
        {"tds", {{"type", "TCS"}, {"key", "206C1H"}, {"rate", 0.1}}},
        {"rows", {{{"desc", "Crate"}, {"qty", 10}, {"rate", "12.345"}, {"gst", "18"}}}}};
    // Text fields keep the unreadable entries as typed ("abc", "x"), while numbers fall back to
    // qty 1 and rate 0; the five problems follow the record in reading order.
    const json unreadable = {
        {"invNo", "U-1"}, {"invDate", "2026-13-45"}, {"discount", "abc"}, {"freightGst", "x"},
        {"rows", {{{"desc", "Thing"}, {"qty", "two"}, {"rate", true}}}}};

    const std::pair<const char*, json> cases[] = {{"goods", goods},
                                                  {"untyped", untyped},
                                                  {"services", services},
                                                  {"export", exportSale},
                                                  {"unreadable", unreadable}};
    const std::map<std::string, std::string> want = {
        {"goods",
         R"({"id":"G-1","savedAt":"2026-01-01T00:00:00.000Z","invNo":"G-1","invDate":"2026-01-20","invDue":"","itemType":"goods","isExport":false,"exportPay":"WOPAY","currency":"INR","exchangeRate":0,"supplyType":"","sellerGstin":"33AABCP1234R1ZC","sellerName":"","sellerAddr":"","sellerCity":"","sellerPin":"","sellerState":"Tamil Nadu","sellerPhone":"","sellerEmail":"","buyerGstin":"29ABCDE1234F1Z5","buyerName":"Buyer","buyerAddr":"Old street","buyerCity":"","buyerPin":"","buyerState":"","buyerPhone":"","discount":"50","discType":"flat","freight":"100","freightGst":"12","loadunload":"40","loadunloadGst":"auto","reimb":"25.5","bank":"","acc":"","ifsc":"","upi":"","terms":"","notes":"","grand":"₹348.20","grandNum":348.2,"payTerms":"","ewayBill":"EWB1","vehicleNo":"","refNo":"","posDisplay":"","tds":null,"shipSame":false,"shipName":"Depot","shipAddr":"","shipCity":"","shipPin":"","shipGstin":"29ABCDE1234F1Z5","taxable":150,"rows":[{"desc":"","subDesc":"first\nsecond","hsn":"","qty":1,"unit":"Nos","rate":100,"gst":18,"amt":100,"isGoods":true,"qr":false},{"desc":"Bolt","subDesc":"a\nb","hsn":"","qty":2.5,"unit":"kg","rate":40,"gst":0,"amt":100,"isGoods":true,"qr":false},{"desc":"Free","subDesc":"","hsn":"","qty":1,"unit":"Nos","rate":0,"gst":18,"amt":0,"isGoods":false,"qr":false}],"taxLines":[{"label":"IGST @ 18%","amount":13.5},{"label":"IGST on freight @ 12%","amount":12},{"label":"IGST on loading/unloading @ 18%","amount":7.2}],"totalTax":32.7,"cgst":0,"sgst":0,"igst":32.7,"sameState":false,"b2c":false,"b2cIntra":true})"},
        {"untyped",
         R"({"id":"S-1","savedAt":"2026-01-01T00:00:00.000Z","invNo":"S-1","invDate":"2026-01-20","invDue":"","itemType":"goods","isExport":false,"exportPay":"WOPAY","currency":"INR","exchangeRate":0,"supplyType":"","sellerGstin":"","sellerName":"","sellerAddr":"","sellerCity":"","sellerPin":"","sellerState":"Kerala","sellerPhone":"","sellerEmail":"","buyerGstin":"","buyerName":"","buyerAddr":"","buyerCity":"","buyerPin":"","buyerState":"Kerala","buyerPhone":"","discount":"10","discType":"pct","freight":"0","freightGst":"auto","loadunload":"20","loadunloadGst":"auto","reimb":"0","bank":"","acc":"","ifsc":"","upi":"","terms":"","notes":"","grand":"₹1,722.80","grandNum":1722.8,"payTerms":"30","ewayBill":"EWB2","vehicleNo":"","refNo":"","posDisplay":"","tds":{"key":"194J","label":"Fees","rate":10,"amt":50,"net":1672.8,"type":"tds","traces":"T"},"shipSame":true,"shipName":"","shipAddr":"","shipCity":"","shipPin":"","shipGstin":"","taxable":1440,"rows":[{"desc":"Audit","subDesc":"","hsn":"","qty":1,"unit":"Nos","rate":1000,"gst":18,"amt":1000,"isGoods":false,"qr":false},{"desc":"Hours","subDesc":"","hsn":"","qty":2,"unit":"Nos","rate":300,"gst":18,"amt":600,"isGoods":true,"qr":false},{"desc":"Empty","subDesc":"","hsn":"","qty":1,"unit":"Nos","rate":0,"gst":18,"amt":0,"isGoods":false,"qr":false}],"taxLines":[{"label":"CGST @ 9%","amount":129.6},{"label":"SGST @ 9%","amount":129.6},{"label":"CGST on loading/unloading @ 9%","amount":1.8},{"label":"SGST on loading/unloading @ 9%","amount":1.8}],"totalTax":262.8,"cgst":131.4,"sgst":131.4,"igst":0,"sameState":true,"b2c":false,"b2cIntra":true})"},
        {"services",
         R"({"id":"S-2","savedAt":"2026-01-01T00:00:00.000Z","invNo":"S-2","invDate":"2026-01-20","invDue":"2026-02-19","itemType":"services","isExport":false,"exportPay":"WOPAY","currency":"INR","exchangeRate":0,"supplyType":"","sellerGstin":"","sellerName":"","sellerAddr":"","sellerCity":"","sellerPin":"","sellerState":"","sellerPhone":"","sellerEmail":"","buyerGstin":"","buyerName":"","buyerAddr":"","buyerCity":"","buyerPin":"","buyerState":"","buyerPhone":"","discount":"0","discType":"flat","freight":"0","freightGst":"auto","loadunload":"0","loadunloadGst":"auto","reimb":"0","bank":"","acc":"","ifsc":"","upi":"","terms":"","notes":"","grand":"₹1,298.00","grandNum":1298,"payTerms":"","ewayBill":"","vehicleNo":"","refNo":"","posDisplay":"","tds":null,"shipSame":false,"shipName":"Site","shipAddr":"","shipCity":"","shipPin":"","shipGstin":"","taxable":1100,"rows":[{"desc":"Hours","subDesc":"","hsn":"","qty":2,"unit":"Nos","rate":300,"gst":18,"amt":600,"isGoods":false,"qr":true},{"desc":"Fee","subDesc":"","hsn":"","qty":1,"unit":"Nos","rate":500,"gst":18,"amt":500,"isGoods":false,"qr":false}],"taxLines":[{"label":"CGST @ 9%","amount":99},{"label":"SGST @ 9%","amount":99}],"totalTax":198,"cgst":99,"sgst":99,"igst":0,"sameState":true,"b2c":false,"b2cIntra":true})"},
        {"export",
         R"({"id":"E-1","savedAt":"2026-01-01T00:00:00.000Z","invNo":"E-1","invDate":"2026-01-20","invDue":"","itemType":"goods","isExport":true,"exportPay":"WPAY","currency":"USD","exchangeRate":83.3,"supplyType":"export_wpay","sellerGstin":"27AAPFU0939F1ZV","sellerName":"","sellerAddr":"","sellerCity":"","sellerPin":"","sellerState":"","sellerPhone":"","sellerEmail":"","buyerGstin":"","buyerName":"","buyerAddr":"","buyerCity":"","buyerPin":"","buyerState":"","buyerPhone":"","discount":"0","discType":"flat","freight":"0","freightGst":"auto","loadunload":"0","loadunloadGst":"auto","reimb":"0","bank":"","acc":"","ifsc":"","upi":"","terms":"","notes":"","grand":"$145.67","grandNum":145.671,"payTerms":"","ewayBill":"","vehicleNo":"","refNo":"","posDisplay":"96-Foreign Country","tds":{"key":"206C1H","label":"206C1H","rate":0.1,"amt":0.15,"net":145.821,"type":"tcs","traces":""},"shipSame":true,"shipName":"","shipAddr":"","shipCity":"","shipPin":"","shipGstin":"","taxable":123.45,"rows":[{"desc":"Crate","subDesc":"","hsn":"","qty":10,"unit":"Nos","rate":12.345,"gst":18,"amt":123.45,"isGoods":true,"qr":false}],"taxLines":[{"label":"IGST @ 18%","amount":22.221}],"totalTax":22.221,"cgst":0,"sgst":0,"igst":22.22,"sameState":false,"b2c":true,"b2cIntra":false})"},
        {"unreadable",
         R"({"id":"U-1","savedAt":"2026-01-01T00:00:00.000Z","invNo":"U-1","invDate":"2026-13-45","invDue":"","itemType":"services","isExport":false,"exportPay":"WOPAY","currency":"INR","exchangeRate":0,"supplyType":"","sellerGstin":"","sellerName":"","sellerAddr":"","sellerCity":"","sellerPin":"","sellerState":"","sellerPhone":"","sellerEmail":"","buyerGstin":"","buyerName":"","buyerAddr":"","buyerCity":"","buyerPin":"","buyerState":"","buyerPhone":"","discount":"abc","discType":"flat","freight":"0","freightGst":"x","loadunload":"0","loadunloadGst":"auto","reimb":"0","bank":"","acc":"","ifsc":"","upi":"","terms":"","notes":"","grand":"₹0.00","grandNum":0,"payTerms":"","ewayBill":"","vehicleNo":"","refNo":"","posDisplay":"","tds":null,"shipSame":true,"shipName":"","shipAddr":"","shipCity":"","shipPin":"","shipGstin":"","taxable":0,"rows":[{"desc":"Thing","subDesc":"","hsn":"","qty":1,"unit":"Nos","rate":0,"gst":18,"amt":0,"isGoods":false,"qr":false}],"taxLines":[{"label":"CGST @ 9%","amount":0},{"label":"SGST @ 9%","amount":0}],"totalTax":0,"cgst":0,"sgst":0,"igst":0,"sameState":true,"b2c":false,"b2cIntra":true}
rows[0].qty: ❌ Line 1: Qty must be a number (entered: two)
rows[0].rate: ❌ Line 1: Rate must be a number (entered: true)
discount: ❌ Discount must be a number (entered: abc)
freightGst: ❌ Freight GST% must be a number (entered: x)
invDate: ❌ Invoice Date is not a valid date (YYYY-MM-DD): 2026-13-45)"},
    };
    for (const auto& [name, form] : cases) {
        const InvoiceBuild b = build(form);
        // The compared text is the record's JSON followed by one "field: text" line per problem.
        std::string text = jsonText(b.record);
        for (const auto& p : b.problems) text += "\n" + p.field + ": " + p.text;
        EXPECT_EQ(text, want.at(name)) << name;
    }
}
