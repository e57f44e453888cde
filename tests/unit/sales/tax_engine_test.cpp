/*
 * Pins computeSales, the GST calculation behind sales invoices, to exact figures. It covers
 * proportional discounting, the CGST/SGST versus IGST split, tax on freight and loading at a
 * chosen or predominant rate, untaxed reimbursements, exports in rupees or a foreign currency, SEZ
 * and deemed supplies, and TDS/TCS. Inputs are either built directly as SalesInput or read from a
 * stored record by salesInputFromRecord, which also fills blank seller fields from a profile.
 * Several tests check the JSON the result is stored as. One requires the doubles to match browser
 * arithmetic in the same order of operations, so reordering any sum can fail it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/money.hpp"
#include "sales/tax_engine.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

// A goods line with the given quantity, rate and GST percent. Every other field keeps its default.
SalesLineInput goods(double qty, double rate, double gst, const char* desc = "Item") {
    SalesLineInput l;
    l.desc = desc;
    l.qty = qty;
    l.rate = rate;
    l.gst = gst;
    l.isGoods = true;
    return l;
}

// Seller in Tamil Nadu; the buyer in the same state unless said otherwise.
SalesInput intra(std::vector<SalesLineInput> rows) {
    // Both GSTINs start with the same state code, so each rate splits into CGST and SGST halves.
    SalesInput in;
    in.rows = std::move(rows);
    in.sellerGstin = "33AABCP1234R1ZC";
    in.buyerGstin = "33ABCDE1234F1Z5";
    return in;
}

SalesInput inter(std::vector<SalesLineInput> rows) {
    SalesInput in = intra(std::move(rows));
    // A buyer GSTIN with a different state code, so each rate yields a single IGST line.
    in.buyerGstin = "29ABCDE1234F1Z5";
    return in;
}

struct Line {
    std::string label;
    double amount;
};

// Labels and amounts are compared position by position, so the order of tax lines is checked as
// well. A count mismatch stops the helper before it indexes.
void expectLines(const SalesResult& r, const std::vector<Line>& want) {
    ASSERT_EQ(r.taxLines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(r.taxLines[i].label, want[i].label) << i;
        EXPECT_DOUBLE_EQ(r.taxLines[i].amount, want[i].amount) << want[i].label;
    }
}

}  // namespace

TEST(TaxEngine, DiscountIsSharedAcrossRates) {
    // Worked: subtotal 2,000, a 10% discount of 200, taxable 1,800. Each line is discounted in
    // proportion, so 900 at 18% gives 162 and 900 at 5% gives 45: total tax 207 and grand total
    // 2,007. Lines come out in ascending rate order, with each rate's halves together.
    SalesInput in = intra({goods(1, 1000, 18), goods(1, 1000, 5)});
    in.discount = 10;
    in.discPct = true;
    const SalesResult r = computeSales(in);
    EXPECT_DOUBLE_EQ(r.subtotal, 2000);
    EXPECT_DOUBLE_EQ(r.discount, 200);
    EXPECT_DOUBLE_EQ(r.taxable, 1800);
    EXPECT_TRUE(r.sameState);
    expectLines(r, {{"CGST @ 2.5%", 22.5}, {"SGST @ 2.5%", 22.5}, {"CGST @ 9%", 81}, {"SGST @ 9%", 81}});
    EXPECT_DOUBLE_EQ(r.totalTax, 207);
    EXPECT_DOUBLE_EQ(r.grandNum, 2007);
    // The cgst and sgst totals add across rates: 22.5 + 81 = 103.5.
    EXPECT_DOUBLE_EQ(r.cgst, 103.5);
    EXPECT_DOUBLE_EQ(r.sgst, 103.5);
    EXPECT_DOUBLE_EQ(r.igst, 0);
    EXPECT_EQ(r.grand, "₹2,007.00");
    EXPECT_EQ(r.words, "Two Thousand Seven Rupees Only");

    // The same discount as a flat amount, inter-state.
    SalesInput flat = inter({goods(1, 1000, 18), goods(1, 1000, 5)});
    // Without discPct, 200 is a flat amount, so the taxes match the percent case. Inter-state,
    // each rate gives one IGST line, still in ascending order (5% before 18%).
    flat.discount = 200;
    const SalesResult f = computeSales(flat);
    expectLines(f, {{"IGST @ 5%", 45}, {"IGST @ 18%", 162}});
    EXPECT_DOUBLE_EQ(f.igst, 207);
    EXPECT_DOUBLE_EQ(f.grandNum, 2007);
}

TEST(TaxEngine, FreightAutoTakesPredominantRateAndLowerOnTies) {
    // Both lines have a base of 600, so the freight rate ties between 12 and 18 and the lower one
    // wins. Worked: IGST 72 + 108, freight 100 × 12% = 12, total tax 192, grand total 1,200 + 100
    // + 192 = 1,492.
    SalesInput in = inter({goods(1, 600, 12), goods(1, 600, 18)});
    in.freight = 100;
    const SalesResult r = computeSales(in);
    EXPECT_DOUBLE_EQ(r.predominantRate, 12);
    EXPECT_DOUBLE_EQ(r.freightRate, 12);
    EXPECT_DOUBLE_EQ(r.freightTax, 12);
    expectLines(r, {{"IGST @ 12%", 72}, {"IGST @ 18%", 108}, {"IGST on freight @ 12%", 12}});
    EXPECT_DOUBLE_EQ(r.grandNum, 1492);
    EXPECT_DOUBLE_EQ(r.igst, 192);

    struct Case {
        std::vector<SalesLineInput> rows;
        double predominant;
    };
    // The predominant rate is the one with the largest taxable base, and a tie goes to the lowest
    // rate. A 0% rate never wins over a positive one, and with only 0% lines or no lines at all
    // the result is 0.
    const Case cases[] = {
        {{goods(1, 100, 28), goods(1, 500, 5), goods(1, 300, 18)}, 5},     // largest base wins
        {{goods(1, 300, 18), goods(1, 300, 28), goods(1, 300, 5)}, 5},     // three-way tie: lowest
        {{goods(1, 400, 0), goods(1, 100, 12)}, 12},                       // rate 0 never predominant
        {{goods(1, 400, 0)}, 0},
        {{}, 0},
    };
    for (const auto& c : cases) {
        SalesInput x = intra(c.rows);
        x.freight = 50;
        const SalesResult cr = computeSales(x);
        EXPECT_DOUBLE_EQ(cr.predominantRate, c.predominant);
        EXPECT_DOUBLE_EQ(cr.freightRate, c.predominant);
    }
}

TEST(TaxEngine, ChargeTaxIsRoundedToPaise) {
    SalesInput in = intra({goods(1, 1000, 18)});
    // 33.33 × 18% = 5.9994 is rounded to paise before the halves are taken, giving 3 and 3.
    in.freight = 33.33;
    in.freightGst = "18";
    const SalesResult r = computeSales(in);
    EXPECT_DOUBLE_EQ(r.freightTax, 6.00);  // 5.9994
    expectLines(r, {{"CGST @ 9%", 90}, {"SGST @ 9%", 90}, {"CGST on freight @ 9%", 3}, {"SGST on freight @ 9%", 3}});

    SalesInput lu = inter({goods(1, 1000, 18)});
    // Loading at a chosen 5%: 250 × 5% = 12.5. Freight at a chosen 0 is added to the total without
    // tax. Grand total = 1,000 + 100 + 250 + 180 + 12.5.
    lu.loadunload = 250;
    lu.loadunloadGst = "5";
    lu.freight = 100;
    lu.freightGst = "0";  // chosen zero: no freight tax line
    const SalesResult l = computeSales(lu);
    expectLines(l, {{"IGST @ 18%", 180}, {"IGST on loading/unloading @ 5%", 12.5}});
    EXPECT_DOUBLE_EQ(l.grandNum, 1000 + 100 + 250 + 192.5);

    SalesInput lui = intra({goods(1, 1000, 12)});
    // With no loading rate given, loading takes the predominant rate of 12, split into 6% halves
    // after the two item lines.
    lui.loadunload = 100;
    const SalesResult li = computeSales(lui);
    EXPECT_EQ(li.taxLines[2].label, "CGST on loading/unloading @ 6%");
    EXPECT_EQ(li.taxLines[3].label, "SGST on loading/unloading @ 6%");
}

TEST(TaxEngine, ReimbursementCarriesNoTax) {
    // With no rows, only a reimbursement, it adds to the grand total but not to the taxable value,
    // the tax lines or the posting total.
    SalesInput in = intra({});
    in.reimb = 500;
    const SalesResult r = computeSales(in);
    EXPECT_TRUE(r.taxLines.empty());
    EXPECT_DOUBLE_EQ(r.taxable, 0);
    EXPECT_DOUBLE_EQ(r.grandNum, 500);
    EXPECT_EQ(r.words, "Five Hundred Rupees Only");
    EXPECT_DOUBLE_EQ(r.posting.total, 0);  // the posting total excludes the reimbursement
    EXPECT_DOUBLE_EQ(r.posting.reimb, 500);
}

TEST(TaxEngine, MatchesBrowserArithmeticToTheBit) {
    // Expected values are what JavaScript's doubles give for the same formulas in the same order.
    SalesInput in = intra({goods(1, 333.33, 18), goods(1, 123.45, 12), goods(1, 777.77, 5), goods(1, 50, 18)});
    // Subtotal 1,284.55, discount 128.455, taxable 1,156.095 (stored as 1,156.1). After the
    // discount, 777.77 at 5% halves to 17.499825, 123.45 at 12% to 6.6663, and the two 18% lines
    // (383.33) to 31.04973. Freight of 99.99 × 18% = 17.9982 rounds to 18, with halves of 9.
    in.discount = 10;
    in.discPct = true;
    in.freight = 99.99;
    in.freightGst = "18";
    const SalesResult r = computeSales(in);
    EXPECT_EQ(jsNumberText(r.subtotal), "1284.55");
    EXPECT_EQ(jsNumberText(r.discount), "128.455");
    EXPECT_EQ(jsNumberText(r.taxable), "1156.095");
    EXPECT_EQ(jsNumberText(r.taxableStored), "1156.1");
    EXPECT_EQ(jsNumberText(r.freightTax), "18");
    // totalTax adds the unrounded item taxes to the rounded freight tax: 110.43171 + 18.
    EXPECT_EQ(jsNumberText(r.totalTax), "128.43171");
    EXPECT_EQ(jsNumberText(r.grandNum), "1384.51671");
    // The cgst total is rounded to paise, while each tax line keeps its unrounded half.
    EXPECT_EQ(jsNumberText(r.cgst), "64.22");  // 64.215855
    const char* halves[] = {"17.499825", "17.499825", "6.6663", "6.6663", "31.04973", "31.04973", "9", "9"};
    ASSERT_EQ(r.taxLines.size(), 8u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(jsNumberText(r.taxLines[i].amount), halves[i]) << i;
    EXPECT_EQ(r.grand, "₹1,384.52");
    // The words round the grand total to whole rupees, turning 1,384.51671 into 1,385.
    EXPECT_EQ(r.words, "One Thousand Three Hundred Eighty Five Rupees Only");
}

TEST(TaxEngine, AnyNumericRateGetsJsLabels) {
    // Half rates are formatted like JavaScript numbers, so 0.1, 0.25 and 7.5 give labels of 0.05%,
    // 0.125% and 3.75%. Lines are ordered by rate, not by row.
    const SalesResult r = computeSales(intra({goods(1, 1000, 0.25), goods(1, 1000, 7.5), goods(1, 1000, 0.1)}));
    expectLines(r, {{"CGST @ 0.05%", 0.5},
                    {"SGST @ 0.05%", 0.5},
                    {"CGST @ 0.125%", 1.25},
                    {"SGST @ 0.125%", 1.25},
                    {"CGST @ 3.75%", 37.5},
                    {"SGST @ 3.75%", 37.5}});
    const SalesResult i = computeSales(inter({goods(1, 1000, 1.5)}));
    expectLines(i, {{"IGST @ 1.5%", 15}});
}

TEST(TaxEngine, StateDecisionFromRecord) {
    // The profile supplies the seller GSTIN and state when the record leaves them blank.
    const json profile = {{"gstin", "27AAPFU0939F1ZV"}, {"state", "Maharashtra"}};
    const json row = json::array({{{"desc", "A"}, {"qty", 1}, {"rate", 1000}, {"gst", 18}}});
    struct Case {
        const char* name;
        json fields;
        bool sameState;
    };
    // GSTIN state codes override typed state names, and a blank seller takes the profile's values.
    // State names match regardless of case and surrounding spaces. A buyer with no GSTIN and no
    // state, or a state name without a code, counts as same-state. A consumer sale follows its
    // b2cIntra choice whatever the states are, and an export is always inter-state.
    const Case cases[] = {
        {"GSTINs decide over typed names",
         {{"sellerGstin", "33AABCP1234R1ZC"}, {"sellerState", "Karnataka"}, {"buyerGstin", "29ABCDE1234F1Z5"},
          {"buyerState", "Tamil Nadu"}},
         false},
        {"profile fills the blank seller", {{"buyerState", "maharashtra "}}, true},
        {"buyer with neither GSTIN nor state", {{"sellerGstin", "33AABCP1234R1ZC"}}, true},
        {"state name without code", {{"sellerGstin", "33AABCP1234R1ZC"}, {"buyerState", "Dadra & NH"}}, true},
        {"profile GSTIN fills a blank seller GSTIN", {{"sellerState", "Maharashtra"}, {"sellerGstin", ""}, {"buyerState", "Kerala"}}, false},
        {"consumer sale, inter choice",
         {{"sellerState", "Tamil Nadu"}, {"buyerState", "Tamil Nadu"}, {"b2c", true}, {"b2cIntra", false}},
         false},
        {"consumer sale, intra choice by hand",
         {{"sellerState", "Tamil Nadu"}, {"buyerState", "Kerala"}, {"b2c", true}, {"b2cIntra", true}},
         true},
        {"export is inter-state",
         {{"sellerGstin", "33AABCP1234R1ZC"}, {"buyerGstin", "33ABCDE1234F1Z5"}, {"isExport", true},
          {"exportPay", "WPAY"}},
         false},
    };
    for (const auto& c : cases) {
        json inv = c.fields;
        inv["itemType"] = "goods";
        inv["rows"] = row;
        // Tax is 180 on 1,000 at 18% in every case. Only its form changes: CGST of 90 with a
        // matching SGST, or IGST of 180.
        const SalesResult r = computeSales(salesInputFromRecord(inv, profile));
        EXPECT_EQ(r.sameState, c.sameState) << c.name;
        EXPECT_DOUBLE_EQ(r.totalTax, 180) << c.name;
        EXPECT_DOUBLE_EQ(c.sameState ? r.cgst : r.igst, 90 * (c.sameState ? 1 : 2)) << c.name;
    }
}

TEST(TaxEngine, ExportUnderLutIsZeroRated) {
    // An export without payment forces every line's rate to 0 and produces no tax lines, even on
    // freight and loading. Grand total = 1,300 + 100 + 50 + 20 = 1,470. An export in rupees
    // records an exchange rate of 1.
    SalesInput in = intra({goods(2, 500, 18), goods(1, 300, 12)});
    in.isExport = true;
    in.freight = 100;
    in.loadunload = 50;
    in.loadunloadGst = "18";
    in.reimb = 20;
    const SalesResult r = computeSales(in);
    for (const auto& l : r.rows) EXPECT_DOUBLE_EQ(l.gst, 0);
    EXPECT_TRUE(r.taxLines.empty());
    EXPECT_DOUBLE_EQ(r.totalTax, 0);
    EXPECT_DOUBLE_EQ(r.freightTax, 0);
    EXPECT_DOUBLE_EQ(r.grandNum, 1300 + 100 + 50 + 20);
    EXPECT_FALSE(r.sameState);
    EXPECT_EQ(r.supplyType, "export_wopay");
    EXPECT_DOUBLE_EQ(r.exportInfo.exchangeRate, 1);  // INR export
    EXPECT_EQ(r.grand, "₹1,470.00");

    // With payment, the same figures become IGST despite the same-state GSTINs: 300 × 12% = 36,
    // 1,000 × 18% = 180, freight 100 at the predominant 18% = 18, and loading 50 × 18% = 9.
    in.exportWpay = true;
    const SalesResult w = computeSales(in);
    EXPECT_EQ(w.supplyType, "export_wpay");
    expectLines(w, {{"IGST @ 12%", 36}, {"IGST @ 18%", 180}, {"IGST on freight @ 18%", 18},
                    {"IGST on loading/unloading @ 18%", 9}});
    EXPECT_DOUBLE_EQ(w.cgst, 0);
}

TEST(TaxEngine, DollarExport) {
    // A dollar export keeps its amounts in the invoice currency for display and converts them at
    // the rate for the books. The string rate "83.30" is read as a number.
    json inv = {{"itemType", "goods"},
                {"isExport", true},
                {"exportPay", "WOPAY"},
                {"currency", "USD"},
                {"exchangeRate", "83.30"},
                {"rows", json::array({{{"desc", "Consulting kit"}, {"qty", 1}, {"rate", 1000}, {"gst", 18}}})}};
    const SalesResult r = computeSales(salesInputFromRecord(inv, json::object()));
    EXPECT_EQ(r.grand, "$1,000.00");
    EXPECT_EQ(r.subtotalText, "$1,000.00");
    // 1,000 × 83.30 = 83,300, which becomes both the taxable value and the total of the posting.
    EXPECT_DOUBLE_EQ(r.exportInfo.inrValue, 83300);
    EXPECT_EQ(r.exportInfo.conversionLine, "$1,000.00 = ₹83,300.00 used for GST & GSTR-1");
    EXPECT_EQ(r.words, "USD One Thousand  (≈ ₹83,300.00)");
    EXPECT_TRUE(r.posting.ok);
    EXPECT_DOUBLE_EQ(r.posting.taxable, 83300);
    EXPECT_DOUBLE_EQ(r.posting.total, 83300);

    json stored = {{"posted", true}, {"irn", "abc"}};
    // applySalesResult writes the result's fields onto an existing record and leaves fields it
    // does not set in place.
    applySalesResult(stored, r);
    EXPECT_EQ(stored["posted"], true);  // fields of other operations survive
    EXPECT_EQ(stored["irn"], "abc");
    EXPECT_EQ(stored["grand"], "$1,000.00");
    EXPECT_EQ(stored["currency"], "USD");
    EXPECT_EQ(jsonText(stored["exchangeRate"]), "83.3");
    EXPECT_EQ(stored["supplyType"], "export_wopay");
    EXPECT_EQ(stored["taxLines"], json::array());
    EXPECT_EQ(jsonText(stored["grandNum"]), "1000");

    // No rate yet: the display warns and the posting is refused.
    inv["exchangeRate"] = 0;
    // A zero rate sets rateNeeded and refuses the posting with its own message instead of posting
    // zero.
    const SalesResult n = computeSales(salesInputFromRecord(inv, json::object()));
    EXPECT_TRUE(n.exportInfo.rateNeeded);
    EXPECT_EQ(n.exportInfo.conversionLine, "⚠ Enter the exchange rate to compute the INR value for GST & GSTR-1.");
    EXPECT_FALSE(n.posting.ok);
    EXPECT_EQ(n.posting.error, "⚠ Enter the exchange rate for this export before saving.");
    EXPECT_DOUBLE_EQ(n.exportInfo.exchangeRate, 0);

    // WPAY in euros: IGST converted at the rate for the books.
    inv["exportPay"] = "WPAY";
    inv["currency"] = "EUR";
    // Worked: 1,000 plus 18% IGST = €1,180. The posting's IGST is 180 × 90.5 = 16,290 and its
    // total is 1,180 × 90.5 = 106,790.
    inv["exchangeRate"] = 90.5;
    const SalesResult e = computeSales(salesInputFromRecord(inv, json::object()));
    EXPECT_EQ(e.grand, "€1,180.00");
    EXPECT_DOUBLE_EQ(e.igst, 180);
    EXPECT_DOUBLE_EQ(e.posting.igst, 16290);
    EXPECT_DOUBLE_EQ(e.posting.total, 106790);

    // Not an export: currency INR and no rate stored, whatever the form holds.
    inv["isExport"] = false;
    // The form still holds EUR and 90.5, yet the result is priced in rupees with no rate recorded.
    const SalesResult d = computeSales(salesInputFromRecord(inv, json::object()));
    EXPECT_EQ(d.exportInfo.currency, "INR");
    EXPECT_DOUBLE_EQ(d.exportInfo.exchangeRate, 0);
    EXPECT_EQ(d.supplyType, "");
    EXPECT_EQ(d.grand, "₹1,180.00");
}

TEST(TaxEngine, LinesFromRecord) {
    // Amounts may be strings, and a row without the qr flag is a flat amount. A row with only a
    // blank description and a zero amount is dropped. Blank lines inside subDesc are removed.
    json inv = {{"itemType", "services"},
                {"rows", json::array({
                             {{"desc", "Audit fee"}, {"amt", "5000"}, {"gst", "18"}, {"qr", false}, {"qty", 7}},
                             {{"desc", "Hours"}, {"qr", true}, {"qty", 3}, {"rate", 1500}, {"gst", 18}, {"amt", 1}},
                             {{"desc", "Misc"}, {"amt", ""}},
                             {{"desc", "  "}, {"amt", 0}},
                             {{"subDesc", "line one\n\n  \nline two"}, {"amt", 100}, {"gst", 0}},
                         })}};
    const SalesResult r = computeSales(salesInputFromRecord(inv, json::object()));
    ASSERT_EQ(r.rows.size(), 4u);
    EXPECT_DOUBLE_EQ(r.rows[0].qty, 1);  // a flat fee is stored as 1 x amount
    EXPECT_DOUBLE_EQ(r.rows[0].rate, 5000);
    EXPECT_DOUBLE_EQ(r.rows[0].amt, 5000);
    EXPECT_FALSE(r.rows[0].qr);
    EXPECT_FALSE(r.rows[0].isGoods);
    // A qr row computes 3 × 1,500 = 4,500 and ignores its stored amt of 1.
    EXPECT_DOUBLE_EQ(r.rows[1].amt, 4500);
    EXPECT_TRUE(r.rows[1].qr);
    EXPECT_DOUBLE_EQ(r.rows[2].amt, 0);  // description alone counts
    EXPECT_DOUBLE_EQ(r.rows[2].gst, 18); // no rate given: 18
    EXPECT_EQ(r.rows[3].subDesc, "line one\nline two");
    EXPECT_DOUBLE_EQ(r.rows[3].gst, 0);  // a stored 0 stays 0
    // 5,000 + 4,500 + 0 + 100 = 9,600.
    EXPECT_DOUBLE_EQ(r.subtotal, 9600);
    EXPECT_EQ(r.itemType, "services");
    // The amount column keeps one entry per input row, the empty row included, so it lines up with the form.
    EXPECT_EQ(r.lineAmounts, (std::vector<double>{5000, 4500, 0, 0, 100}));

    // salesLineJson writes its fields in this fixed order, with unit defaulting to Nos, so the
    // text comparison is exact.
    const json line = salesLineJson(r.rows[0]);
    EXPECT_EQ(jsonText(line),
              R"({"desc":"Audit fee","subDesc":"","hsn":"","qty":1,"unit":"Nos","rate":5000,"gst":18,"amt":5000,"isGoods":false,"qr":false})");
}

TEST(TaxEngine, LegacyRecordReadLineByLine) {
    // Older records may name the description as description, item or name. Whether a line counts
    // as goods is decided line by line.
    json inv = {{"rows", json::array({
                             {{"description", "Bolt"}, {"rate", 10}, {"gst", 12}},         // goods, qty 1
                             {{"item", "Service call"}, {"amt", 500}},                      // rate 0: service
                             {{"name", "Nut"}, {"qty", 0}, {"rate", 5}, {"amt", 99}},       // qty 0 stays 0
                         })}};
    const SalesResult r = computeSales(salesInputFromRecord(inv, json::object()));
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(r.rows[0].desc, "Bolt");
    EXPECT_TRUE(r.rows[0].isGoods);
    EXPECT_DOUBLE_EQ(r.rows[0].amt, 10);
    EXPECT_FALSE(r.rows[1].isGoods);
    EXPECT_DOUBLE_EQ(r.rows[1].amt, 500);
    EXPECT_DOUBLE_EQ(r.rows[2].amt, 0);
    // A record with no stored itemType reads as goods.
    EXPECT_EQ(r.itemType, "goods");
}

TEST(TaxEngine, BadInputNeverThrows) {
    // Every field has the wrong type or unparsable text, and the profile is a string. Reading and
    // computing must treat them as empty or zero without throwing.
    json inv = {{"discount", "abc"},
                {"discType", "pct"},
                {"freight", "1e400"},
                {"freightGst", "nonsense"},
                {"reimb", json::array({1})},
                {"buyerGstin", 42},
                {"b2c", "maybe"},
                {"rows", json::array({"junk", 7, {{"qty", "x"}, {"rate", "12,000"}, {"gst", "eighteen"}, {"desc", "X"}}})},
                {"tds", "on"}};
    SalesResult r;
    ASSERT_NO_THROW(r = computeSales(salesInputFromRecord(inv, json("not a profile"))));
    // Rows that are not objects are dropped. The one object row keeps its description, and its
    // amount comes out as 0.
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_DOUBLE_EQ(r.rows[0].amt, 0);
    EXPECT_DOUBLE_EQ(r.grandNum, 0);
    EXPECT_TRUE(r.sameState);
    // A zero total here gives empty words, and the string "on" does not switch TDS on.
    EXPECT_EQ(r.words, "");
    EXPECT_FALSE(r.tds.on);
    EXPECT_NO_THROW(computeSales(salesInputFromRecord(json(nullptr), json(nullptr))));

    // Amounts past the range of a double are reported, not shown as figures.
    SalesInput huge = intra({goods(1e200, 1e200, 18)});
    // 1e200 × 1e200 overflows a double, so the result is marked not finite and the posting is
    // refused.
    const SalesResult h = computeSales(huge);
    EXPECT_FALSE(h.finite);
    EXPECT_FALSE(h.posting.ok);
}

TEST(TaxEngine, TdsAndTcs) {
    // TCS at 1 % on a grand total of 1,18,000.
    SalesInput tcs = intra({goods(1, 100000, 18)});
    // TCS uses the grand total as its base: 1,00,000 plus 18% tax = 1,18,000. The 1% of 1,180 is
    // added to give a net of 1,19,180, while grandNum itself stays unchanged.
    tcs.tds.on = true;
    tcs.tds.tcs = true;
    tcs.tds.key = "206C-1H";
    tcs.tds.rate = 1;
    const SalesResult c = computeSales(tcs);
    EXPECT_DOUBLE_EQ(c.tds.base, 118000);
    EXPECT_DOUBLE_EQ(c.tds.amt, 1180);
    EXPECT_DOUBLE_EQ(c.tds.net, 119180);
    EXPECT_DOUBLE_EQ(c.grandNum, 118000);
    EXPECT_EQ(c.tds.rowLabel, "TCS u/s 206C-1H @1%");
    // With no label set, the serialised block reuses the key as its label, and its type is tcs.
    EXPECT_EQ(jsonText(tdsJson(c.tds)),
              R"({"key":"206C-1H","label":"206C-1H","rate":1,"amt":1180,"net":119180,"type":"tcs","traces":""})");

    // TDS: base is the taxable value with freight and loading, without tax or reimbursement.
    SalesInput tds = intra({goods(1, 1000, 18)});
    tds.discount = 100;
    tds.freight = 50.555;
    tds.freightGst = "0";
    tds.loadunload = 20;
    tds.reimb = 300;
    tds.tds.on = true;
    tds.tds.key = "194C-oth";
    tds.tds.label = "194C";
    tds.tds.rate = 2;
    // Worked: 1,000 − 100 = 900, plus freight of 50.555 and loading of 20, gives 970.555, rounded
    // to 970.56. Then 2% = 19.411 rounds to 19.41, which is subtracted from the grand total.
    const SalesResult t = computeSales(tds);
    EXPECT_DOUBLE_EQ(t.tds.base, 970.56);
    EXPECT_DOUBLE_EQ(t.tds.amt, 19.41);
    EXPECT_DOUBLE_EQ(t.tds.net, t.grandNum - 19.41);
    // The row names the section by its key, whatever label the section carries.
    EXPECT_EQ(t.tds.rowLabel, "TDS u/s 194C-oth @2%");

    // A typed base replaces the computed one for the amount: 2% of 10,000 = 200.
    tds.tds.typedBase = 10000;
    const SalesResult typed = computeSales(tds);
    EXPECT_DOUBLE_EQ(typed.tds.amt, 200);
    EXPECT_DOUBLE_EQ(typed.tds.autoBase, 970.56);  // the hint keeps the automatic base

    // 194Q passes its base through the threshold rule the caller supplies.
    SalesInput q = intra({goods(1, 500000, 18)});
    q.tds.on = true;
    q.tds.key = "194Q";
    q.tds.rate = 0.1;
    // The threshold rule is a function the caller supplies. Here it subtracts 2,00,000, so
    // 5,00,000 becomes 3,00,000 and 0.1% of that gives 300.
    q.tds.q194Base = [](double base) { return base - 200000; };
    const SalesResult qr = computeSales(q);
    EXPECT_DOUBLE_EQ(qr.tds.base, 300000);
    EXPECT_DOUBLE_EQ(qr.tds.autoBase, 500000);  // before the threshold rule
    EXPECT_DOUBLE_EQ(qr.tds.amt, 300);

    // Loading a record: the block is on only when the stored amount is above zero.
    EXPECT_FALSE(tdsBlockOnWhenLoading(json{{"tds", {{"amt", 0}, {"rate", 1}}}}));
    // A null block counts as off.
    EXPECT_FALSE(tdsBlockOnWhenLoading(json{{"tds", nullptr}}));
    EXPECT_TRUE(tdsBlockOnWhenLoading(json{{"tds", {{"amt", 10}}}}));
}

TEST(TaxEngine, RecordAndTotalsJson) {
    SalesInput in = intra({goods(1, 1000, 18), goods(1, 1000, 5)});
    in.discount = 10;
    in.discPct = true;
    const SalesResult r = computeSales(in);
    // salesRecordFields produces the stored form: tax lines as label/amount pairs, numbers in
    // their shortest text, and tds as null when the block is off.
    const json rec = salesRecordFields(r);
    EXPECT_EQ(jsonText(rec["taxLines"]),
              R"([{"label":"CGST @ 2.5%","amount":22.5},{"label":"SGST @ 2.5%","amount":22.5},)"
              R"({"label":"CGST @ 9%","amount":81},{"label":"SGST @ 9%","amount":81}])");
    EXPECT_EQ(jsonText(rec["taxable"]), "1800");
    EXPECT_EQ(jsonText(rec["totalTax"]), "207");
    EXPECT_EQ(jsonText(rec["cgst"]), "103.5");
    EXPECT_EQ(rec["grand"], "₹2,007.00");
    EXPECT_EQ(rec["sameState"], true);
    EXPECT_EQ(rec["tds"], nullptr);

    // salesTotalsJson is the fuller view: its tax lines carry a kind, and it also includes the
    // words and the posting block.
    const json totals = salesTotalsJson(r);
    EXPECT_EQ(totals["taxLines"][0]["kind"], "rate");
    EXPECT_EQ(totals["words"], "Two Thousand Seven Rupees Only");
    EXPECT_EQ(totals["posting"]["ok"], true);
    EXPECT_EQ(jsonText(totals["posting"]["cgst"]), "103.5");
}

TEST(TaxEngine, PaymentTermsDueDate) {
    struct Case {
        const char* date;
        const char* terms;
        std::optional<std::string> due;
    };
    // Only a year-month-day date with a whole number of days gives a due date. A custom or empty
    // term, an empty date or a day-month-year date gives none. Day counts cross month and year
    // ends and include a leap February.
    const Case cases[] = {
        {"2026-01-20", "45", "2026-03-06"},
        {"2026-01-20", "0", "2026-01-20"},
        {"2026-01-20", "30", "2026-02-19"},
        {"2027-12-15", "90", "2028-03-14"},
        {"2028-02-01", "30", "2028-03-02"},  // leap year
        {"2026-01-20", "custom", std::nullopt},
        {"2026-01-20", "", std::nullopt},
        {"", "45", std::nullopt},
        {"20-01-2026", "45", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(invDueDate(c.date, c.terms), c.due) << c.date << " " << c.terms;
}

// SEZ supplies and deemed exports are invoiced as such: the record keeps the marker the returns read, an SEZ
// supply is inter-state wherever the unit is, and one without payment carries no tax.
TEST(TaxEngine, SezAndDeemedExportSupplies) {
    // stored is the record's supplyType, matched regardless of case and surrounding spaces. An
    // unknown value becomes empty.
    struct Case {
        const char* stored;
        const char* supplyType;
        double igst, cgst, totalTax;
    };
    // SEZ with payment is IGST of 180 despite the same-state GSTINs, and SEZ without payment
    // carries no tax. A deemed export keeps the normal same-state split of 90 + 90.
    const Case cases[] = {
        {"sez_wpay", "sez_wpay", 180, 0, 180},
        {" SEZ_WOPAY ", "sez_wopay", 0, 0, 0},
        {"deemed", "deemed", 0, 90, 180},
        {"something_else", "", 0, 90, 180},
    };
    for (const auto& c : cases) {
        json inv = {{"itemType", "goods"},     {"sellerGstin", "33AABCP1234R1ZC"}, {"buyerGstin", "33ABCDE1234F1Z5"},
                    {"supplyType", c.stored}, {"rows", json::array({{{"desc", "Pump"}, {"qty", 1}, {"rate", 1000}, {"gst", 18}}})}};
        const SalesResult r = computeSales(salesInputFromRecord(inv, json::object()));
        EXPECT_EQ(r.supplyType, c.supplyType) << c.stored;
        EXPECT_DOUBLE_EQ(r.igst, c.igst) << c.stored;
        EXPECT_DOUBLE_EQ(r.cgst, c.cgst) << c.stored;
        EXPECT_DOUBLE_EQ(r.totalTax, c.totalTax) << c.stored;
        EXPECT_EQ(salesRecordFields(r)["supplyType"], c.supplyType) << c.stored;
    }
    // An export keeps its own marker whatever the stored one says.
    json exp = {{"itemType", "goods"}, {"isExport", true}, {"supplyType", "sez_wpay"},
                {"rows", json::array({{{"desc", "Pump"}, {"qty", 1}, {"rate", 1000}, {"gst", 18}}})}};
    // isExport wins over a stored SEZ marker, and with no exportPay given the export counts as
    // without payment.
    EXPECT_EQ(computeSales(salesInputFromRecord(exp, json::object())).supplyType, "export_wopay");
}
