/*
 * Checks computePurchase, which turns a purchase bill into tax lines, totals, input tax credit,
 * reverse-charge and TDS figures, display texts and a list of field problems. It also checks the
 * helpers around it: purchaseInputFromForm reads raw form JSON and the profile, tdsTransporterDecl
 * handles the TDS rate box, and gtaResolve decides the GTA case. The bill helper fixes the
 * recipient's profile GSTIN, so the supplier GSTIN decides same-state or inter-state: kSameState
 * shares the profile's leading 33 and kOtherState does not. Results are compared field by field,
 * and problems as "field | text" strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "purchases/purchase_calc.hpp"

using namespace kovira;
using namespace kovira::purchases;

namespace {

// Only desc, qty, rate and gst are set. Every other field keeps its PurchaseLineInput default.
PurchaseLineInput line(double qty, double rate, double gst, const char* desc = "Item") {
    PurchaseLineInput l;
    l.desc = desc;
    l.qty = qty;
    l.rate = rate;
    l.gst = gst;
    return l;
}

// Recipient registered in Tamil Nadu (from the profile); the supplier's GSTIN decides the state.
PurchaseInput bill(const char* supGstin, std::vector<PurchaseLineInput> rows) {
    PurchaseInput in;
    in.billNo = "PI-2026-0001";
    in.billDate = "2026-05-10";
    in.supGstin = supGstin;
    in.profileGstin = "33AABCT1332L1ZL";
    in.profileState = "Tamil Nadu";
    in.rows = std::move(rows);
    return in;
}
constexpr const char* kSameState = "33AAAAA0000A1Z9";
constexpr const char* kOtherState = "27AAPFU0939F1ZV";

// Flattening to "field | text" lets a whole problem list be compared in one assertion, order
// included.
std::vector<std::string> texts(const std::vector<PurchaseProblem>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.field + " | " + p.text);
    return out;
}

}  // namespace

TEST(PurchaseCalc, InterStateBillWithoutReverseChargeIsIgstOwedToSupplier) {
    // 10,000 at 18% inter-state gives one IGST line of 1,800. Total and net payable are 11,800,
    // and all 1,800 is claimable as IGST credit.
    const auto r = computePurchase(bill(kOtherState, {line(1, 10000, 18)}));
    EXPECT_FALSE(r.sameState);
    EXPECT_DOUBLE_EQ(r.taxable, 10000);
    EXPECT_DOUBLE_EQ(r.igst, 1800);
    EXPECT_DOUBLE_EQ(r.cgst + r.sgst, 0);
    ASSERT_EQ(r.taxLines.size(), 1u);
    EXPECT_EQ(r.taxLines[0].label, "IGST@18%");
    EXPECT_EQ(r.taxLines[0].head, TaxHead::IGST);
    EXPECT_FALSE(r.taxLines[0].rcm);
    EXPECT_DOUBLE_EQ(r.total, 11800);
    EXPECT_EQ(r.grand, "₹11,800.00");
    EXPECT_EQ(r.words, "Eleven Thousand Eight Hundred Rupees Only");
    EXPECT_DOUBLE_EQ(r.netPayable, 11800);
    EXPECT_DOUBLE_EQ(r.itcIgst, 1800);
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(texts(r.problems));

    // The same supplier in the recipient's state: halves per rate, both rates shown.
    const auto s = computePurchase(bill(kSameState, {line(1, 10000, 18), line(2, 500, 5)}));
    EXPECT_TRUE(s.sameState);
    std::vector<std::string> labels;
    for (const auto& t : s.taxLines) labels.push_back(t.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"CGST@2.5%", "SGST@2.5%", "CGST@9%", "SGST@9%"}));
    EXPECT_DOUBLE_EQ(s.cgst, 925);
    EXPECT_DOUBLE_EQ(s.sgst, 925);
    EXPECT_DOUBLE_EQ(s.total, 12850);
}

TEST(PurchaseCalc, RecipientStateFallsBackToProfileOnlyWhenBlank) {
    // A recipient registration in Maharashtra on the form overrides the profile's Tamil Nadu.
    PurchaseInput in = bill(kOtherState, {line(1, 100, 18)});
    // This buyer GSTIN shares the supplier's leading 27, so the bill is same-state. Clearing it
    // falls back to the profile's Tamil Nadu registration.
    in.buyerGstin = "27AAPFU0939F1ZV";
    EXPECT_TRUE(computePurchase(in).sameState);
    in.buyerGstin.clear();
    EXPECT_FALSE(computePurchase(in).sameState);
}

// One reverse-charge scenario: category, RCM rate, taxable value, and the expected self-assessed
// split and labels.
struct RcmCase {
    const char* name;
    const char* supGstin;
    const char* cat;
    double rate;
    double taxable;
    double gst, cgst, sgst, igst;
    std::vector<std::string> labels;
};

// Under reverse charge the supplier charges nothing and is owed only the taxable value. The
// recipient self-assesses tax at the RCM rate and claims all of it as credit, and the import
// category is always IGST.
TEST(PurchaseCalc, ReverseChargeSelfAssessesAndSupplierIsOwedTaxableOnly) {
    const std::vector<RcmCase> cases = {
        {"legal same state", kSameState, "legal", 18, 10000, 1800, 900, 900, 0, {"RCM CGST@9%", "RCM SGST@9%"}},
        {"legal other state", kOtherState, "legal", 18, 10000, 1800, 0, 0, 1800, {"RCM IGST@18%"}},
        {"import always IGST", kSameState, "import", 18, 10000, 1800, 0, 0, 1800, {"RCM IGST@18%"}},
        // 16.6665 -> 16.67; 8.335 -> 8.34 (half up on the binary value); the rest to SGST.
        {"gta 5% rounding", kSameState, "gta", 5, 333.33, 16.67, 8.34, 8.33, 0, {"RCM CGST@2.5%", "RCM SGST@2.5%"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every line is at 18%, while the self-assessed tax follows rcmRate, so the 5% GTA case
        // shows the line rate is not used.
        PurchaseInput in = bill(c.supGstin, {line(1, c.taxable, 18)});
        in.rcmOn = true;
        in.rcmCat = c.cat;
        in.rcmRate = c.rate;
        const auto r = computePurchase(in);
        EXPECT_TRUE(r.rcm.on);
        EXPECT_DOUBLE_EQ(r.rcm.gst, c.gst);
        EXPECT_DOUBLE_EQ(r.rcm.cgst, c.cgst);
        EXPECT_DOUBLE_EQ(r.rcm.sgst, c.sgst);
        EXPECT_DOUBLE_EQ(r.rcm.igst, c.igst);
        EXPECT_EQ(r.rcm.forcedIgst, std::string(c.cat) == "import");
        std::vector<std::string> labels;
        for (const auto& t : r.taxLines) {
            labels.push_back(t.label);
            EXPECT_TRUE(t.rcm);
        }
        EXPECT_EQ(labels, c.labels);
        // Nothing charged by the supplier; the supplier's dues are the taxable value.
        EXPECT_DOUBLE_EQ(r.tax, 0);
        EXPECT_DOUBLE_EQ(r.cgst + r.sgst + r.igst, 0);
        EXPECT_DOUBLE_EQ(r.total, c.taxable);
        EXPECT_DOUBLE_EQ(r.netPayable, c.taxable);
        EXPECT_DOUBLE_EQ(r.itcCgst + r.itcSgst + r.itcIgst, c.gst);
        EXPECT_EQ(r.rcmNote, "↑ self-assessed under reverse charge — not added to supplier dues");
    }
}

TEST(PurchaseCalc, ReverseChargePanelTextsAndUnregisteredWarning) {
    // The unregistered category below 5,000 taxable shows the exemption warning. 5,000.01, or a
    // different category, clears it.
    PurchaseInput in = bill(kSameState, {line(1, 4000, 18)});
    in.rcmOn = true;
    in.rcmCat = "unreg";
    in.rcmRate = 18;
    auto r = computePurchase(in);
    EXPECT_EQ(r.rcmLine,
              "Self-assessed RCM GST ₹720.00 (Unregistered supplier — Sec 9(4)) — pay in cash, claim ₹720.00 as ITC. "
              "Supplier paid taxable only ₹4,000.00.");
    EXPECT_EQ(r.rcmWarning,
              "⚠ Below ₹5000/day — the Sec 9(4) small-value exemption was withdrawn 1 Feb 2019; verify before relying on "
              "it.");
    in.rows = {line(1, 5000.01, 18)};
    EXPECT_EQ(computePurchase(in).rcmWarning, "");
    in.rcmCat = "legal";
    in.rows = {line(1, 100, 18)};
    EXPECT_EQ(computePurchase(in).rcmWarning, "");

    // Blocked credit: the tax is still self-assessed, none of it claimed.
    in.itcEligible = false;
    r = computePurchase(in);
    EXPECT_DOUBLE_EQ(r.rcm.gst, 18);
    EXPECT_DOUBLE_EQ(r.itcCgst + r.itcSgst + r.itcIgst, 0);
}

TEST(PurchaseCalc, TdsIsOnTaxableAndComesOffWhatTheSupplierIsPaid) {
    // TDS of 10% on the 50,000 taxable is 5,000, taken off the 59,000 total to give 54,000. The
    // section is the part of "194J|10" before the bar.
    PurchaseInput in = bill(kSameState, {line(1, 50000, 18)});
    in.tds = {true, "194J|10", 10, false};
    auto r = computePurchase(in);
    EXPECT_EQ(r.tds.section, "194J");
    EXPECT_DOUBLE_EQ(r.tds.amt, 5000);
    EXPECT_DOUBLE_EQ(r.total, 59000);
    EXPECT_DOUBLE_EQ(r.netPayable, 54000);
    EXPECT_EQ(r.tdsLine, "TDS @ 10% on ₹50,000.00 = ₹5,000.00 · net payable to supplier ₹54,000.00");

    // Under reverse charge the net is taxable less TDS.
    in.rcmOn = true;
    in.rcmCat = "legal";
    in.rcmRate = 18;
    r = computePurchase(in);
    EXPECT_DOUBLE_EQ(r.netPayable, 45000);
}

TEST(PurchaseCalc, TransporterDeclarationMeansNoTdsAndUntickingRestoresTheRate) {
    // With the fourth TDS field true, TDS stays on but rate and amount are zero, no TDS line
    // shows, and net payable is the full 21,000.
    PurchaseInput in = bill(kSameState, {line(1, 20000, 5)});
    in.tds = {true, "194C|2", 2, true};
    auto r = computePurchase(in);
    EXPECT_TRUE(r.tds.on);
    EXPECT_DOUBLE_EQ(r.tds.rate, 0);
    EXPECT_DOUBLE_EQ(r.tds.amt, 0);
    EXPECT_EQ(r.tdsLine, "");
    EXPECT_DOUBLE_EQ(r.netPayable, 21000);

    // The box: tick remembers the rate in force, untick gives it back (or the section's rate).
    TdsRateState s{1, std::nullopt};
    s = tdsTransporterDecl(true, s, "194C|1");
    EXPECT_DOUBLE_EQ(s.rate, 0);
    s = tdsTransporterDecl(false, s, "194C|1");
    EXPECT_DOUBLE_EQ(s.rate, 1);
    // With nothing remembered, unticking takes the rate after the bar in the section choice.
    EXPECT_DOUBLE_EQ(tdsTransporterDecl(false, {0, std::nullopt}, "194C|2").rate, 2);
}

TEST(PurchaseCalc, GtaHelperTruthTable) {
    // Without lr the case is NotGta. With lr and fcm it is ForwardChargeOpted. With lr and
    // specified but no fcm it is ReverseCharge, at 5% under the gta category. With lr only, it is
    // AgencyPays. Every verdict mentions 194C.
    struct Case {
        bool lr, specified, fcm;
        GtaCase kase;
        bool rcm;
    };
    const std::vector<Case> cases = {
        {false, true, true, GtaCase::NotGta, false},
        {true, true, true, GtaCase::ForwardChargeOpted, false},
        {true, true, false, GtaCase::ReverseCharge, true},
        {true, false, false, GtaCase::AgencyPays, false},
    };
    for (const auto& c : cases) {
        const auto v = gtaResolve(c.lr, c.specified, c.fcm);
        EXPECT_EQ(v.kase, c.kase);
        EXPECT_EQ(v.rcmOn, c.rcm);
        EXPECT_NE(v.verdict.find("194C"), std::string::npos);
        if (c.rcm) {
            EXPECT_EQ(v.rcmCat, "gta");
            EXPECT_DOUBLE_EQ(v.rcmRate, 5);
        }
    }
}

TEST(PurchaseCalc, BadInputIsRefusedWithItsText) {
    // Problems come in the order bill number, then date, then lines. 17 characters exceed the
    // limit, 30 February is rejected as a date, and the line is named by its 1-based number.
    PurchaseInput in = bill(kSameState, {line(-2, 100, 18)});
    in.billNo = "PI-2026-000000001";  // 17 characters
    in.billDate = "2026-02-30";
    const auto r = computePurchase(in);
    EXPECT_EQ(texts(r.problems), (std::vector<std::string>{
                                     "billNo | ❌ Invoice number can have at most 16 characters",
                                     "billDate | ❌ Bill Date is not a valid date (YYYY-MM-DD): 2026-02-30",
                                     "rows[0].qty | ❌ Line 1: Qty cannot be negative (entered: -2)",
                                 }));

    in = bill(kSameState, {line(1, 100, 18)});
    // A bill number of only spaces counts as empty and gets the plain prompt without the ❌ marker.
    in.billNo = "   ";
    EXPECT_EQ(texts(computePurchase(in).problems), (std::vector<std::string>{"billNo | Enter Bill Number"}));
    in.billNo = "PI-2026-00000001";  // exactly 16
    EXPECT_TRUE(computePurchase(in).problems.empty());
}

TEST(PurchaseCalc, ReadsTheFormFields) {
    // Row values may be strings or numbers. "1,000" with a comma cannot be read as a number, and
    // "10/05/2026" is not in YYYY-MM-DD form.
    const json form = parseJson(R"({
        "billNo": "PI-2026-0007", "billDate": "10/05/2026", "supGstin": "27AAPFU0939F1ZV",
        "itemType": "goods",
        "rows": [
          {"desc": "Steel rods", "hsn": "7214", "qty": "10", "unit": "KGS", "rate": "1,000", "gst": "18"},
          {"desc": "Bolts", "hsn": "7318", "qty": 4, "unit": "PCS", "rate": "250", "gst": 12},
          {"desc": "", "qty": "", "rate": "", "gst": "18"}
        ],
        "rcmOn": true, "rcmCat": "gta",
        "tdsSection": "194C|1", "tdsOn": true
    })");
    const json profile = parseJson(R"({"gstin": "33AABCT1332L1ZL", "state": "Tamil Nadu"})");
    const PurchaseInput in = purchaseInputFromForm(form, profile);
    ASSERT_EQ(in.rows.size(), 3u);
    EXPECT_DOUBLE_EQ(in.rows[1].qty, 4);
    EXPECT_DOUBLE_EQ(in.rows[1].rate, 250);
    // No rcmRate is given, so the gta category's 5% default is used. The TDS rate comes from the
    // part of "194C|1" after the bar.
    EXPECT_DOUBLE_EQ(in.rcmRate, 5);  // the category's default
    EXPECT_DOUBLE_EQ(in.tds.rate, 1);  // the choice's rate
    EXPECT_EQ(in.profileGstin, "33AABCT1332L1ZL");

    const auto r = computePurchase(in);
    // The third row has an empty description and is dropped.
    EXPECT_EQ(r.rows.size(), 2u);  // only lines with a description are kept
    EXPECT_FALSE(r.sameState);
    // The bolts are 4 × 250 = 1,000, and 5% of that is 50. The steel rods' unreadable rate counts
    // as 0.
    EXPECT_DOUBLE_EQ(r.rcm.igst, 50);  // 5% of the bolts' 1,000; the unreadable rate reads 0
    EXPECT_EQ(texts(r.problems),
              (std::vector<std::string>{
                  "rows[0].rate | ❌ Line 1: Rate must be a number (entered: 1,000)",
                  "billDate | ❌ Bill Date is not a valid date (YYYY-MM-DD): 10/05/2026",
              }));
}
