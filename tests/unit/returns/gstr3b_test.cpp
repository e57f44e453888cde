/*
 * Tests GSTR-3B as computed from a period slice. The outward tables 3.1 and 3.2 must agree with
 * the GSTR-1 sections and file. Input credit comes from purchase bills, less reversals for blocked
 * and time-barred credit. The portal JSON and the validation findings are checked as well.
 * computeGstr3b takes either a period, or sections already built from the same slice plus an
 * optional reconciliation snapshot; most cases run in January 2026.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "returns/gst_periods.hpp"
#include "returns/gstr1_file.hpp"
#include "returns/gstr1_sections.hpp"
#include "returns/gstr3b.hpp"
#include "returns_fixture.hpp"

using namespace kovira;
using namespace kovira::returns;

namespace {

using kovira::testing::returns_fixture::kSeller;
// A same-state registered buyer (33) and a registered Kerala buyer (32) for inter-state supplies.
constexpr const char* kBuyer = "33ABCDE1234F1Z5";
constexpr const char* kKeralaBuyer = "32ABCDE1234F1Z5";

json invoice(const std::string& no, const std::string& date, double amount, double gst = 18,
             const std::string& buyerGstin = "", const std::string& pos = "Tamil Nadu") {
    return kovira::testing::returns_fixture::saleInvoice(no, date, amount, gst, buyerGstin, pos);
}

// Builds a credit or debit note under the given number and date keys: one line at gst per cent,
// tied to INV-1.
json note(const char* numberKey, const char* dateKey, const std::string& no, const std::string& date, double amount,
          double gst, const std::string& buyerGstin = "", const std::string& pos = "Tamil Nadu") {
    return json{{"id", no},          {numberKey, no},          {dateKey, date},           {"invNo", "INV-1"},
                {"sellerGstin", kSeller}, {"buyerGstin", buyerGstin}, {"posDisplay", pos},
                {"rows", json::array({{{"desc", "Return"}, {"hsn", "8471"}, {"qty", 1}, {"gst", gst}, {"amt", amount}}})}};
}

// A purchase bill of one line: `qty` x `rate` at `gst` per cent.
json bill(const std::string& no, const std::string& date, double rate, double gst = 18,
          const std::string& supGstin = "33AAACS1111A1Z1", const std::string& desc = "Raw material",
          const std::string& hsn = "7208") {
    // qty, rate and gst are stored as strings, six decimals for the numbers through
    // std::to_string, so the computation has to read bills from numeric text.
    return json{{"id", no},
                {"billNo", no},
                {"billDate", date},
                {"supName", "Supplier"},
                {"supGstin", supGstin},
                {"rows", json::array({{{"desc", desc}, {"hsn", hsn}, {"qty", "1"}, {"rate", std::to_string(rate)},
                                       {"gst", std::to_string(gst)}}})}};
}

Slice slice(json invoices, json cnotes = json::array(), json dnotes = json::array(), json bills = json::array()) {
    return kovira::testing::returns_fixture::periodSlice(std::move(invoices), std::move(cnotes), std::move(dnotes),
                                                 std::move(bills));
}

// Runs 3B for a period key, January 2026 by default.
Gstr3b compute(const Slice& s, const std::string& period = "jan-2026") { return computeGstr3b(s, *periodOf(period)); }

// Needs an exact match on both level and message.
bool hasFinding(const std::vector<Finding3b>& fs, const std::string& level, const std::string& msg) {
    for (const auto& f : fs)
        if (f.level == level && f.msg == msg) return true;
    return false;
}

}  // namespace

TEST(Gstr3bOutward, TablesOfThePeriod) {
    json lut = invoice("EXP-1", "2026-01-12", 2000, 18, "", "96-Foreign Country");
    lut["supplyType"] = "export_wopay";
    const Gstr3b r = compute(slice(json::array({invoice("INV-1", "2026-01-05", 1000, 18, kBuyer),
                                                invoice("INV-2", "2026-01-06", 500, 0), lut}),
                                   json::array({note("cnNo", "cnDate", "CN-1", "2026-01-20", 100, 18, kBuyer)})));
    // 1000 less the 100 credit note gives 900, at 9 % each: 81 central and 81 state tax.
    EXPECT_NEAR(r.a.txval, 900, 1e-6);
    EXPECT_NEAR(r.a.iamt, 0, 1e-6);
    EXPECT_NEAR(r.a.camt, 81, 1e-6);
    EXPECT_NEAR(r.a.samt, 81, 1e-6);
    // The 0 % sale of 500 goes to 3.1(c).
    EXPECT_NEAR(r.c, 500, 1e-6);
    // The LUT export is zero-rated in 3.1(b), with no IGST.
    EXPECT_NEAR(r.b.txval, 2000, 1e-6);
    EXPECT_NEAR(r.b.iamt, 0, 1e-6);
    // 162 = 81 + 81; zero-rated IGST is not included.
    EXPECT_NEAR(r.outTax, 162, 1e-6);
    // All three invoices are counted, whichever table each lands in.
    EXPECT_EQ(r.counts.inv, 3);
    EXPECT_EQ(r.counts.cn, 1);
}

TEST(Gstr3bOutward, ZeroRatedWithPaymentAndDeemedExport) {
    json wpay = invoice("EXP-2", "2026-01-12", 1000, 18, "", "96-Foreign Country");
    wpay["supplyType"] = "export_wpay";
    json sez = invoice("SEZ-1", "2026-01-13", 1000, 18, kKeralaBuyer, "32-Kerala");
    sez["supplyType"] = "sez_wpay";
    // A deemed export is taxed like any supply: 3.1(a), as the portal fills it from GSTR-1's B2B.
    json deemed = invoice("DE-1", "2026-01-14", 1000, 18, kBuyer);
    deemed["supplyType"] = "deemed";
    const Gstr3b r = compute(slice(json::array({wpay, sez, deemed})));
    // The export with payment and the SEZ supply with payment: 2000 at 18 % gives IGST 360 in
    // 3.1(b).
    EXPECT_NEAR(r.b.txval, 2000, 1e-6);
    EXPECT_NEAR(r.b.iamt, 360, 1e-6);
    EXPECT_NEAR(r.a.txval, 1000, 1e-6);
    EXPECT_NEAR(r.a.camt + r.a.samt, 180, 1e-6);
    EXPECT_TRUE(hasFinding(validateGstr3b(r), "warn",
                           "Zero-rated IGST ₹360.00 (WPAY exports/SEZ) — ensure the refund claim is tracked."));
}

TEST(Gstr3bOutward, EqualsGstr1OfThePeriodAndItsInterStateUnregisteredSupplies) {
    json freight = invoice("INV-F", "2026-01-03", 10000, 18, kBuyer);
    freight["freight"] = 500;
    freight["freightGst"] = "18";
    freight["loadunload"] = 250;
    json large = invoice("INV-L", "2026-01-04", 150000, 18, "", "32-Kerala");
    json small = invoice("INV-S", "2026-01-05", 20000, 12, "", "29-Karnataka");
    json intra = invoice("INV-T", "2026-01-06", 5000, 5);
    json export_ = invoice("EXP-1", "2026-01-07", 3000, 18, "", "96-Foreign Country");
    export_["supplyType"] = "export_wopay";
    json cnUnreg = note("cnNo", "cnDate", "CN-2", "2026-01-21", 1000, 12, "", "29-Karnataka");
    json dn = note("dnNo", "dnDate", "DN-1", "2026-01-22", 400, 18, kKeralaBuyer, "32-Kerala");
    json outside = invoice("INV-X", "2026-02-01", 99999, 18, kBuyer);
    json other = invoice("INV-O", "2026-01-08", 88888, 18, kBuyer);
    other["sellerGstin"] = "33AABCP9999R1ZC";
    const Slice sl = slice(json::array({freight, large, small, intra, export_, outside, other}),
                           json::array({note("cnNo", "cnDate", "CN-1", "2026-01-20", 100, 18, kBuyer), cnUnreg}),
                           json::array({dn}));
    const Sections s = buildSections(sl, *periodOf("jan-2026"));
    // Built from the sections, so both returns read the same classification.
    const Gstr3b r = computeGstr3b(sl, s);

    // GSTR-1's figures: its tables, registered and unregistered notes with their sign.
    double txval = s.grand.taxable + s.tCdnur.taxable, tax = s.grand.tax + s.tCdnur.tax;
    for (const auto& d : s.cdnr) {
        const double sign = d.kind == DocKind::CreditNote ? -1 : 1;
        txval += sign * d.taxable;
        tax += sign * d.tax;
    }
    EXPECT_NEAR(r.a.txval + r.b.txval + r.c, txval, 1e-6);
    EXPECT_NEAR(r.outTax + r.b.iamt, tax, 1e-6);
    // An empty result means the file agrees with 3.1.
    EXPECT_FALSE(compareWithGstr1(r, gstr1File(s, sl.bizProfile)).has_value());

    // 3.2: Kerala (large invoice) and Karnataka (small invoice less its credit note); not the intra-state one.
    ASSERT_EQ(r.unreg.size(), 2u);
    EXPECT_EQ(r.unreg[0].pos, "29");
    // 20000 less the 1000 note is 19000; IGST of 2400 less 120 is 2280.
    EXPECT_NEAR(r.unreg[0].txval, 19000, 1e-6);
    EXPECT_NEAR(r.unreg[0].iamt, 2280, 1e-6);
    EXPECT_EQ(r.unreg[1].pos, "32");
    EXPECT_NEAR(r.unreg[1].txval, 150000, 1e-6);

    // A file that reports something else is pointed out.
    json f = gstr1File(s, sl.bizProfile);
    // Changing one item's taxable value is enough to raise the warning.
    f["b2b"][0]["inv"][0]["itms"][0]["itm_det"]["txval"] = 1;
    const auto diff = compareWithGstr1(r, f);
    ASSERT_TRUE(diff.has_value());
    EXPECT_EQ(diff->level, "warn");
    EXPECT_NE(diff->msg.find("3.1 differs from the GSTR-1 file of this period"), std::string::npos);
}

TEST(Gstr3bItc, EligibleInputTaxOfThePeriodsBills) {
    // Reverse charge from a supplier in Tamil Nadu with no GSTIN, so the self-assessed 18 % splits
    // 1800 + 1800.
    json rcm = bill("B-RCM", "2026-01-10", 20000, 18, "", "Legal fees", "9982");
    rcm["rcmOn"] = true;
    rcm["rcmCat"] = "legal";
    rcm["rcmRate"] = 18;
    rcm["supState"] = "Tamil Nadu";
    json ineligible = bill("B-NE", "2026-01-11", 1000, 18);
    ineligible["itcEligible"] = false;
    json elsewhere = bill("B-OT", "2026-01-12", 7777, 18);
    // A bill addressed to another registration is left out, as is the February bill.
    elsewhere["buyerGstin"] = "29AABCP1234R1ZC";
    const json bills = json::array({bill("B-1", "2026-01-02", 10000, 18),                       // CGST/SGST 900 each
                                    bill("B-2", "2026-01-03", 5000, 12, "27AAACS2222B1Z2"),     // IGST 600
                                    rcm,                                                      // self-assessed 3600
                                    ineligible,                                               // 180, not eligible
                                    bill("B-CAR", "2026-01-04", 100000, 28, "33AAACS3333C1Z3", "Motor car", "8703"),
                                    bill("B-FEB", "2026-02-01", 50000, 18),                   // another period
                                    elsewhere});
    const Gstr3b r = compute(slice(json::array(), json::array(), json::array(), bills));
    // Five bills: all except the February one and the other registration's.
    EXPECT_EQ(r.counts.pi, 5);
    // Reverse charge: the inward supply in 3.1(d), its tax in the credit as well.
    EXPECT_NEAR(r.d.txval, 20000, 1e-6);
    EXPECT_NEAR(r.d.camt, 1800, 1e-6);
    EXPECT_NEAR(r.d.samt, 1800, 1e-6);
    EXPECT_NEAR(r.itc.rcm.camt + r.itc.rcm.samt, 3600, 1e-6);
    EXPECT_NEAR(r.itc.gI, 600, 1e-6);
    // Central tax gross: 900 on B-1, 1800 reverse charge, half the 180 of the ineligible bill,
    // half the 28000 on the car.
    EXPECT_NEAR(r.itc.gC, 900 + 1800 + 90 + 14000, 1e-6);
    // Gross includes the ineligible bill and the car. Both come back off as 17(5) reversals,
    // leaving a net of 600 + 1800 + 3600 = 6000.
    EXPECT_NEAR(r.itc.gross, 600 + 1800 + 3600 + 180 + 28000, 1e-6);
    EXPECT_NEAR(r.itc.rev175, 180 + 28000, 1e-6);
    EXPECT_NEAR(r.itc.net, 600 + 1800 + 3600, 1e-6);
    // Two blocked entries, the car second.
    ASSERT_EQ(r.blocked.size(), 2u);
    EXPECT_EQ(r.blocked[1].label, std::string("Motor vehicle (≤13 seats)"));
    // Reverse-charge tax is paid in cash whatever the credit; no output tax here.
    EXPECT_NEAR(r.payable, 3600, 1e-6);

    const json f = gstr3bFile(r);
    EXPECT_EQ(f["sup_details"]["isup_rev"]["txval"], 20000);
    const json& avl = f["itc_elg"]["itc_avl"];
    // itc_avl has fixed positions: reverse-charge credit third, other credit fifth.
    EXPECT_EQ(avl[2]["ty"], "ISRC");
    EXPECT_EQ(avl[2]["camt"], 1800);
    EXPECT_EQ(avl[4]["ty"], "OTH");
    EXPECT_EQ(avl[4]["iamt"], 600);
}

TEST(Gstr3bItc, TimeLimitAndBlockedCreditCountOnce) {
    struct Case {
        const char* billDate;
        Date deadline;
    };
    // Credit must be taken by 30 November after the end of the bill's fiscal year. Bills up to 31
    // March 2025 have until 30 November 2025; bills from 1 April 2025 have until 30 November 2026.
    for (const Case& c : {Case{"2024-05-10", {2025, 11, 30}}, Case{"2025-03-31", {2025, 11, 30}},
                          Case{"2025-04-01", {2026, 11, 30}}, Case{"2026-03-31", {2026, 11, 30}}})
        EXPECT_EQ(itcDeadline(*parseIsoDate(c.billDate)), c.deadline) << c.billDate;

    // Booked in January 2026 against supplier bills of earlier years.
    json car = bill("B-CAR", "2024-05-10", 1000, 28, "33AAACS3333C1Z3", "Motor Car", "");
    // piDate puts the bill in the January period, while the bill date sets the deadline.
    car["piDate"] = "2026-01-15";
    json late = bill("B-OLD", "2024-12-01", 1000, 18);
    late["piDate"] = "2026-01-16";
    json fresh = bill("B-NEW", "2025-03-31", 1000, 18);
    fresh["piDate"] = "2025-11-20";
    Gstr3b r = compute(slice(json::array(), json::array(), json::array(), json::array({car, late})));
    // The car's 280 is also past the deadline but is reversed only once, as blocked. Only the
    // other bill's 180 is time-barred, and net credit is 0.
    EXPECT_NEAR(r.itc.rev175, 280, 1e-6);
    EXPECT_NEAR(r.itc.rev164, 180, 1e-6);
    EXPECT_NEAR(r.itc.net, 0, 1e-6);
    // Both bills still appear in the time-barred list.
    EXPECT_EQ(r.timeBarred.size(), 2u);
    // Claimed by 30 November it stands; a month later it is past the limit.
    EXPECT_NEAR(compute(slice(json::array(), json::array(), json::array(), json::array({fresh})), "nov-2025").itc.rev164, 0, 1e-6);
    fresh["piDate"] = "2025-12-01";
    EXPECT_NEAR(compute(slice(json::array(), json::array(), json::array(), json::array({fresh})), "dec-2025").itc.rev164, 180, 1e-6);

    // Rows are scanned in turn; the gym membership matches by text stored under the key
    // description rather than desc.
    EXPECT_EQ(blockedHit(json::array({{{"desc", "Printer"}, {"hsn", "8443"}}, {{"description", "Team gym membership"}}}))->label,
              std::string("Club / health / fitness membership"));
    // An HSN code with a dot still matches the motor-vehicle block.
    EXPECT_EQ(blockedHit(json::array({{{"desc", "Spare"}, {"hsn", "8711.20"}}}))->section, std::string("17(5)(a)"));
    // No block gives nullptr.
    EXPECT_EQ(blockedHit(json::array({{{"desc", "Steel"}, {"hsn", "7208"}}})), nullptr);
}

TEST(Gstr3bFile, AmountsHeadsAndName) {
    // Filled by hand to test the file on its own, without computation.
    Gstr3b r;
    r.period = *periodOf("may-2026");
    r.sellerGstin = "33AAPFU0939F1ZV";
    // The first value, 2.675, appears as txval 2.68 in the file.
    r.a = {2.675, 0, 1.005, 1.005};
    r.itc.gI = 600;
    r.itc.gC = 200;
    r.itc.gS = 200;
    r.itc.gross = 1000;
    r.itc.rev175 = 100;
    json f = gstr3bFile(r);
    EXPECT_EQ(f["ret_period"], "052026");
    EXPECT_EQ(gstr3bFileName(r), "GSTR3B_33AAPFU0939F1ZV_052026.json");
    EXPECT_EQ(f["sup_details"]["osup_det"]["txval"], 2.68);
    // The single reversal of 100 is split by the gross credit's shares, 600:200:200 of 1000, into
    // 60, 20 and 20. The net credit is gross less that split.
    EXPECT_EQ(f["itc_elg"]["itc_rev"], json::parse(R"([{"ty":"OTH","iamt":60,"camt":20,"samt":20,"csamt":0}])"));
    EXPECT_EQ(f["itc_elg"]["itc_net"], json::parse(R"({"iamt":540,"camt":180,"samt":180,"csamt":0})"));
    const std::string text = gstr3bFileText(f);
    // The text is a single line, with gstin and ret_period first.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const std::string head = "{\"gstin\":\"33AAPFU0939F1ZV\",\"ret_period\":\"052026\",\"sup_details\":{\"osup_det\":{\"txval\":2.68,";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;

    // Reversals above the gross credit never give the portal a negative net credit.
    r.itc.rev175 = 1500;
    f = gstr3bFile(r);
    EXPECT_EQ(f["itc_elg"]["itc_net"], json::parse(R"({"iamt":0,"camt":0,"samt":0,"csamt":0})"));

    r.sellerGstin = "../x";
    // Path parts are stripped from the GSTIN, and an empty GSTIN is named client.
    EXPECT_EQ(gstr3bFileName(r), "GSTR3B_x_052026.json");
    r.sellerGstin = "";
    EXPECT_EQ(gstr3bFileName(r), "GSTR3B_client_052026.json");
}

TEST(Gstr3bValidation, FindingsInOrder) {
    // Only a debit note in the period: output tax without invoices.
    Gstr3b r = compute(slice(json::array(), json::array(),
                             json::array({note("dnNo", "dnDate", "DN-1", "2026-01-22", 1000, 18, kBuyer)})));
    auto fs = validateGstr3b(r);
    // Four findings in this order: the block, the missing-reconciliation message, the tie note,
    // and the cash payable on 1000 at 18 % = 180.
    ASSERT_EQ(fs.size(), 4u);
    EXPECT_EQ(fs[0].level, "block");
    EXPECT_EQ(fs[0].msg, "Output tax is non-zero but no invoices fall in this period — verify the period.");
    EXPECT_EQ(fs[1].msg, "No finalised ITC Reconciliation for this period. Confirm there are genuinely no "
                         "17(5)/16(4)/mismatch reversals before filing.");
    EXPECT_EQ(fs[2].msg, "3.1 outward supplies tie to GSTR-1 by construction (0 invoice(s), 0 credit / 1 debit note(s)).");
    EXPECT_EQ(fs[3].msg, "Cash payable: ₹180.00.");

    // Output tax 500 against net credit 800: nothing in cash.
    const Slice sl = slice(json::array({invoice("INV-1", "2026-01-05", 2777.78, 18, kBuyer)}), json::array(),
                           json::array(), json::array({bill("B-1", "2026-01-02", 4444.44, 18)}));
    r = compute(sl);
    EXPECT_NEAR(r.payable, 0, 1e-9);
    EXPECT_TRUE(hasFinding(validateGstr3b(r), "info", "No cash payable for this period."));

    // A finalised reconciliation's reversals replace the detected ones.
    EXPECT_EQ(canonicalPeriod("may-2026"), "2026-05");
    EXPECT_EQ(canonicalPeriod("2026-05"), "2026-05");
    EXPECT_EQ(canonicalPeriod("q1-2026"), "q1-2026");
    // The snapshot's first value, 100, becomes the 17(5) reversal in place of any detected one.
    r = computeGstr3b(sl, buildSections(sl, *periodOf("jan-2026")), RecSnapshot{100, 0});
    EXPECT_TRUE(r.itc.fromRecon);
    EXPECT_NEAR(r.itc.rev175, 100, 1e-9);
    fs = validateGstr3b(r);
    EXPECT_TRUE(hasFinding(fs, "info", "4B reversals come from the finalised ITC Reconciliation for this period."));
    // The missing-reconciliation warning no longer appears.
    EXPECT_FALSE(hasFinding(fs, "warn", "No finalised ITC Reconciliation for this period. Confirm there are genuinely "
                                        "no 17(5)/16(4)/mismatch reversals before filing."));
}
