/*
 * Tests how GSTR-1 is built for a seller's period. The date tests cover period keys, labels and
 * the portal period form, and how document dates are read. Other tests cover state codes taken
 * from places and GSTINs, and the routing of each invoice and note into its GSTR-1 section. After
 * that come the portal JSON layout and its rounding, and the validator's messages and verdict.
 * Each case builds a slice through the shared returns fixture, then calls buildSections for one
 * period. gstr1File needs those sections and the seller profile, and validateGstr1 checks the JSON
 * that results.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "common/money.hpp"
#include "common/text.hpp"
#include "returns/gst_periods.hpp"
#include "returns/gstr1_file.hpp"
#include "returns/gstr1_sections.hpp"
#include "returns/return_docs.hpp"
#include "sales/tax_engine.hpp"
#include "returns_fixture.hpp"

using namespace kovira;
using namespace kovira::returns;

namespace {

using kovira::testing::returns_fixture::kSeller;
// A registered buyer whose GSTIN begins with 33, the code stateCode gives for Tamil Nadu, so sales
// to it are intra-state by default.
constexpr const char* kBuyer = "33ABCDE1234F1Z5";

// The defaults give an intra-state sale at 18 % to an unregistered buyer; the fixture builds the
// document itself.
json invoice(const std::string& no, const std::string& date, double amount, double gst = 18,
             const std::string& buyerGstin = "", const std::string& pos = "Tamil Nadu") {
    return kovira::testing::returns_fixture::saleInvoice(no, date, amount, gst, buyerGstin, pos);
}

// A credit note of one returned line against INV-1, with the invoice date set to the note's own
// date; gst defaults to 0 so the note's value is exactly the amount.
json credit(const std::string& no, const std::string& date, double amount, const std::string& buyerGstin,
            const std::string& pos, double gst = 0) {
    return json{{"id", no},       {"cnNo", no},     {"cnDate", date},          {"invNo", "INV-1"},
                {"invDate", date}, {"sellerGstin", kSeller}, {"buyerGstin", buyerGstin}, {"posDisplay", pos},
                {"rows", json::array({{{"desc", "Return"}, {"hsn", "8471"}, {"qty", 1}, {"gst", gst}, {"amt", amount}}})}};
}

Slice sliceOf(json invoices, json cnotes = json::array()) {
    return kovira::testing::returns_fixture::periodSlice(std::move(invoices), std::move(cnotes));
}

// Where each document landed: "b2b", "b2b:SEWOP", "b2cl", "b2cs", "b2cs:net", "exp:WPAY", "cdnr", "cdnur".
std::map<std::string, std::string> routes(const Sections& s) {
    // A number met in a later section overwrites an earlier one, so a document listed twice shows
    // only its last section. Documents in no section are absent, which lets an equality check
    // prove that they were excluded.
    std::map<std::string, std::string> r;
    // An empty invType marks a plain B2B invoice; SEZ and deemed-export invoices carry their type
    // as a suffix.
    for (const auto& d : s.b2b) r[d.number] = d.invType.empty() ? "b2b" : "b2b:" + d.invType;
    for (const auto& d : s.b2cl) r[d.number] = "b2cl";
    for (const auto& d : s.b2cs) r[d.number] = d.netNote ? "b2cs:net" : "b2cs";
    // Exports are grouped by payment type, and each group's type becomes the suffix.
    for (const auto& g : s.exp)
        for (const auto& d : g.inv) r[d.number] = "exp:" + g.type;
    for (const auto& d : s.cdnr) r[d.number] = "cdnr";
    for (const auto& d : s.cdnur) r[d.number] = "cdnur";
    return r;
}

}  // namespace

// Periods follow the fiscal year: q4-2025 is Jan–Mar of 2025-26, the quarter holding 15 Feb 2026.
// The five quarters run newest first, back to q4-2024.
TEST(ReturnsPeriods, MonthsQuartersAndPortalPeriod) {
    const auto q = recentQuarters(Date{2026, 2, 15});
    ASSERT_EQ(q.size(), 5u);
    EXPECT_EQ(q[0].key, "q4-2025");
    EXPECT_EQ(q[0].label, "Q4 (Jan\u2013Mar) 2025-26");
    EXPECT_EQ(q[0].start, "2026-01-01");
    EXPECT_EQ(q[0].end, "2026-03-31");
    EXPECT_EQ(q[4].key, "q4-2024");
    // 2028 is a leap year and 2100 is not (a century year not divisible by 400), so February ends
    // on the 29th and the 28th.
    EXPECT_EQ(periodOf("feb-2028")->end, "2028-02-29");
    EXPECT_EQ(periodOf("feb-2028")->label, "Feb 2028");
    EXPECT_EQ(periodOf("feb-2100")->end, "2100-02-28");
    // Months also run newest first: jan-2026, dec-2025, nov-2025.
    const auto m = recentMonths(Date{2026, 1, 10}, 3);
    EXPECT_EQ(m[2].key, "nov-2025");
    // The portal period is the month and year of the period's last month, so a quarter maps to its
    // closing month: q1-2026 ends in June 2026, giving 062026.
    EXPECT_EQ(portalPeriod("q4-2025"), "032026");
    EXPECT_EQ(portalPeriod("q1-2026"), "062026");
    EXPECT_EQ(portalPeriod("apr-2026"), "042026");
    // Only period keys are accepted; an ISO month string gives no value.
    EXPECT_FALSE(portalPeriod("2026-04"));
    // Dates in the shapes documents carry; a note belongs to its own date, not its invoice's.
    const Period apr = *periodOf("apr-2026");
    EXPECT_TRUE(inPeriod(json{{"invDate", "05/04/2026"}}, apr));
    // A two-digit year is read within this century, placing 30-04-26 in April 2026.
    EXPECT_TRUE(inPeriod(json{{"invDate", "30-04-26"}}, apr));
    EXPECT_TRUE(inPeriod(json{{"date", 46117}}, apr));  // 2026-04-05 as a spreadsheet day
    EXPECT_FALSE(inPeriod(json{{"invDate", "not a date"}}, apr));
    EXPECT_FALSE(inPeriod(json{{"cnDate", "2026-05-02"}, {"invDate", "2026-04-20"}}, apr));
}

TEST(ReturnsStateCodes, CodesFromPlacesNamesAndGstins) {
    // The code comes from a coded place, a plain name, a lower-case name without spaces, or the
    // first two characters of a GSTIN.
    for (const char* v : {"33-Tamil Nadu", "Tamil Nadu", "tamilnadu", "33AAPFU0939F1ZV"}) EXPECT_EQ(stateCode(v), "33") << v;
    EXPECT_EQ(stateCode(""), "");
    // A number inside free text is taken as the code, and an empty input gives an empty code.
    EXPECT_EQ(stateCode("Place 07"), "07");
    EXPECT_EQ(stateCode("Outside India"), "96");
    EXPECT_EQ(stateCode("Andaman and Nicobar Islands"), "35");
    // Abbreviated and ampersand forms resolve to the same code as the full name.
    EXPECT_EQ(stateCode("A&N Islands"), "35");
    EXPECT_EQ(stateCode("Daman & Diu"), "26");
    // The two strings differ in a single letter, so validity depends on the characters themselves,
    // not only on length or pattern.
    EXPECT_TRUE(isValidGstin("33ABCDE1234F1D7"));
    EXPECT_FALSE(isValidGstin("33ABCDE1234F1X7"));
}

TEST(Gstr1Sections, RoutingTable) {
    json invs = json::array();
    // A same-state registered buyer: plain B2B.
    invs.push_back(invoice("REG", "2024-08-05", 1000, 18, kBuyer));
    // SEZ and deemed-export markers as the invoice form stores them.
    json sezP = invoice("SEZP", "2024-08-05", 1000, 18, "29ABCDE1234F1Z5", "Karnataka");
    sezP["supplyType"] = "sez_wpay";
    json sezN = invoice("SEZN", "2024-08-05", 1000, 18, "29ABCDE1234F1Z5", "Karnataka");
    sezN["supplyType"] = "sez_wopay";
    json de = invoice("DEEM", "2024-08-05", 1000, 18, "29ABCDE1234F1Z5", "Karnataka");
    de["supplyType"] = "deemed";
    invs.push_back(sezP);
    invs.push_back(sezN);
    invs.push_back(de);
    // Unregistered inter-state at the limits, before and from 1 August 2024 (0 % so the value is the amount).
    invs.push_back(invoice("U1A", "2024-07-31", 100000.00, 0, "", "Kerala"));
    invs.push_back(invoice("U1B", "2024-07-31", 100000.01, 0, "", "Kerala"));
    // A sale goes to B2C-Large only when it is strictly above the limit. On 1 August 100000.00
    // stays B2C-Small and 100000.01 goes large; in July 100000.01 is still small and only
    // 250000.01 is large.
    invs.push_back(invoice("U1C", "2024-08-01", 100000.00, 0, "", "Kerala"));
    // A place written as code and name routes just like the plain name.
    invs.push_back(invoice("U1D", "2024-08-01", 100000.01, 0, "", "32-Kerala"));
    invs.push_back(invoice("U25", "2024-07-31", 250000.01, 0, "", "Kerala"));
    // An intra-state sale to an unregistered buyer stays in B2C-Small whatever its value, here
    // 900000.
    invs.push_back(invoice("INTRA", "2024-08-02", 900000, 18, "", "33-Tamil Nadu"));
    json ewp = invoice("EXPW", "2024-08-03", 1000, 18, "", "96-Foreign Country");
    ewp["isExport"] = true;
    ewp["exportPay"] = "WPAY";
    json ewo = invoice("EXPWO", "2024-08-03", 1000, 18, "", "96-Foreign Country");
    ewo["isExport"] = true;
    ewo["exportPay"] = "WOPAY";
    invs.push_back(ewp);
    invs.push_back(ewo);
    json eco = invoice("ECO", "2024-08-04", 1000, 18, "", "Tamil Nadu");
    // The operator GSTIN is stored padded and in lower case; the ECO table reports it trimmed and
    // upper-cased, while the invoice itself still routes as a B2C sale.
    eco["ecoGstin"] = " 07aaacf1234k1c5 ";
    invs.push_back(eco);
    invs.push_back(invoice("OUT", "2024-09-01", 1000, 18, kBuyer));  // another period
    json other = invoice("OTHER", "2024-08-04", 1000, 18, kBuyer);
    other["sellerGstin"] = "33AABCP9999R1ZC";  // another registration
    invs.push_back(other);

    json cns = json::array();
    // Registered buyer: CDNR. Unregistered inter-state: CDNUR above the limit, netted into
    // B2C-Small below it. Unregistered intra-state: netted whatever the size, as CNHOME shows.
    cns.push_back(credit("CNREG", "2024-08-10", 500, kBuyer, "Tamil Nadu"));
    cns.push_back(credit("CNBIG", "2024-08-10", 150000, "", "Kerala"));
    cns.push_back(credit("CNSMALL", "2024-08-10", 50000, "", "Kerala"));
    cns.push_back(credit("CNHOME", "2024-08-10", 300000, "", "Tamil Nadu"));

    const Slice slice = sliceOf(invs, cns);
    const Sections s = buildSections(slice, *periodOf("aug-2024"));
    const auto r = routes(s);
    // OUT, OTHER and the July invoices are missing from this map, so the equality also proves they
    // are kept out of August.
    const std::map<std::string, std::string> want{
        {"REG", "b2b"},         {"SEZP", "b2b:SEWP"},  {"SEZN", "b2b:SEWOP"}, {"DEEM", "b2b:DE"},
        {"U1C", "b2cs"},        {"U1D", "b2cl"},       {"INTRA", "b2cs"},     {"EXPW", "exp:WPAY"},
        {"EXPWO", "exp:WOPAY"}, {"ECO", "b2cs"},       {"CNREG", "cdnr"},     {"CNBIG", "cdnur"},
        {"CNSMALL", "b2cs:net"}, {"CNHOME", "b2cs:net"}};
    EXPECT_EQ(r, want);

    const Sections july = buildSections(slice, *periodOf("jul-2024"));
    // The same slice cut for July keeps only the three July sales, judged against the 250000 limit
    // in force then.
    EXPECT_EQ(routes(july), (std::map<std::string, std::string>{{"U1A", "b2cs"}, {"U1B", "b2cs"}, {"U25", "b2cl"}}));

    // SEZ without payment carries no tax; the netted note takes its value off B2C-Small.
    for (const auto& d : s.b2b) {
        if (d.number == "SEZN") EXPECT_EQ(d.tax, 0);
    }
    // One operator row, holding the single ECO invoice.
    ASSERT_EQ(s.eco.size(), 1u);
    EXPECT_EQ(s.eco[0].etin, "07AAACF1234K1C5");
    EXPECT_EQ(s.eco[0].count, 1);
    // Ten is the count of this seller's August invoices: fifteen were pushed, less the three July
    // sales, OUT and OTHER. Credit notes keep a separate range.
    EXPECT_EQ(s.sales.total, 10);
    // The invoice range ends are pinned as computed; they are not the first and last August
    // invoices pushed, whereas the credit-note range runs from the first note given to the last.
    EXPECT_EQ(s.sales.to, "U1D");
    EXPECT_EQ(s.sales.from, "DEEM");
    EXPECT_EQ(s.creditNotes.from, "CNREG");
    EXPECT_EQ(s.creditNotes.to, "CNHOME");
}

TEST(Gstr1Sections, UsdInvoiceWithoutMarkerIsExportUnderLutAndSezByTaxTest) {
    // The invoice has no export marker and no place of supply, yet it is reported as an LUT
    // export. Its value is converted at the exchange rate, 100 x 83 = 8300, and its 18 % row
    // yields no tax.
    json usd = invoice("USD1", "2026-04-05", 100, 18, "", "");
    usd["currency"] = "USD";
    usd["exchangeRate"] = 83;
    // A bare "SEZ" marker with no buyer GSTIN still lands in B2B as SEZ without payment, with tax
    // 0 despite the 1 % row.
    json sez = invoice("SEZ1", "2026-04-05", 40, 1, "", "Tamil Nadu");
    sez["supplyType"] = "SEZ";
    const Slice slice = sliceOf(json::array({usd, sez}));
    const Sections s = buildSections(slice, *periodOf("apr-2026"));
    ASSERT_EQ(s.exp.size(), 1u);
    EXPECT_EQ(s.exp[0].type, "WOPAY");
    EXPECT_DOUBLE_EQ(s.exp[0].inv[0].taxable, 8300);
    EXPECT_EQ(s.exp[0].inv[0].tax, 0);
    ASSERT_EQ(s.b2b.size(), 1u);
    EXPECT_EQ(s.b2b[0].invType, "SEWOP");
    EXPECT_EQ(s.b2b[0].tax, 0);
}

TEST(Gstr1Sections, FreightAndLoadingReportedAsTheSavedInvoiceCharged) {
    // The invoice has a percentage discount, items at two rates, freight at 18 %, loading at 12 %
    // and a reimbursement. The saved-invoice calculation serves as the reference for taxable
    // value, tax and total.
    json inv = invoice("FRT", "2026-04-05", 1000, 18, kBuyer);
    inv["discount"] = 10;
    inv["discType"] = "pct";
    inv["rows"].push_back({{"desc", "Gadget"}, {"hsn", "8472"}, {"unit", "NOS"}, {"qty", 2}, {"rate", 250}, {"amt", 500}, {"gst", 5}});
    inv["freight"] = 200;
    inv["freightGst"] = "18";
    inv["loadunload"] = 100;
    inv["loadunloadGst"] = "12";
    inv["reimb"] = 500;
    const Slice slice = sliceOf(json::array({inv}));
    // computeSales runs on the same invoice and profile that buildSections sees.
    const sales::SalesResult saved = sales::computeSales(sales::salesInputOfSaved(inv, slice.bizProfile));
    const Sections s = buildSections(slice, *periodOf("apr-2026"));
    ASSERT_EQ(s.b2b.size(), 1u);
    const RetDoc& d = s.b2b[0];
    // Freight and loading are taxable supplies, so they are added to the items' taxable value.
    EXPECT_NEAR(d.taxable, saved.taxable + saved.freight + saved.loadunload, 1e-9);
    EXPECT_NEAR(d.tax, saved.totalTax, 1e-9);
    EXPECT_NEAR(d.total, saved.grandNum - saved.reimb, 1e-9);  // the reimbursement stays out
    // In the file: the items add up to the same tax and value.
    const json f = gstr1File(s, slice.bizProfile);
    const json& fi = f["b2b"][0]["inv"][0];
    double tax = 0, txval = 0;
    // The sale is intra-state, so only central and state tax are summed; a tolerance of just over
    // one paisa allows for rounding each item.
    for (const auto& it : fi["itms"]) {
        txval += it["itm_det"]["txval"].get<double>();
        tax += it["itm_det"]["camt"].get<double>() + it["itm_det"]["samt"].get<double>();
    }
    EXPECT_NEAR(txval, round2(d.taxable), 0.011);
    EXPECT_NEAR(tax, round2(saved.cgst + saved.sgst), 0.011);
    // The invoice value in the file is the section total passed through the same rounding used for
    // every file amount.
    EXPECT_EQ(fi["val"], fileAmount(d.total));
}

TEST(Gstr1File, LayoutOfTablesAndNumbers) {
    json b2b = invoice("SCSPL-3376", "2026-04-05", 1000, 18, kBuyer);
    json b2cs = invoice("B2C-1", "2026-04-06", 1000, 18, "", "Tamil Nadu");
    b2cs["rows"].push_back({{"desc", "Lux"}, {"hsn", "998314"}, {"unit", "Hrs"}, {"qty", 10}, {"amt", 1000}, {"rate", 100}, {"gst", 28}});
    json lut = invoice("EXP-1", "2026-04-07", 1000, 18, "", "96-Foreign Country");
    lut["isExport"] = true;
    json nos = invoice("N2", "2026-04-08", 100, 18, kBuyer);
    nos["rows"][0]["hsn"] = "7326";
    nos["rows"][0]["unit"] = "nos";
    json nos2 = invoice("N3", "2026-04-08", 100, 18, kBuyer);
    nos2["rows"][0]["hsn"] = "7326";
    nos2["rows"][0]["unit"] = "NOS";
    json blank = invoice("N4", "2026-04-08", 100, 18, kBuyer);
    blank["rows"][0]["hsn"] = "";
    json netted = credit("CN-1", "2026-04-09", 1500, "", "Tamil Nadu", 18);
    Slice slice = sliceOf(json::array({b2b, b2cs, lut, nos, nos2, blank}), json::array({netted}));
    const Sections s = buildSections(slice, *periodOf("apr-2026"));
    const json f = gstr1File(s, slice.bizProfile);

    std::vector<std::string> keys;
    for (const auto& [k, v] : f.items()) keys.push_back(k);
    // Key order is fixed, with the envelope first. Sections without documents, here b2cl, cdnr and
    // cdnur, are left out rather than written empty.
    EXPECT_EQ(keys, (std::vector<std::string>{"gstin", "fp", "gt", "cur_gt", "version", "hash", "b2b", "exp", "b2cs", "hsn", "doc_issue"}));
    const json& inv = f["b2b"][0]["inv"][0];
    // The invoice number loses its hyphen and the date is written day-month-year.
    EXPECT_EQ(inv["inum"], "SCSPL3376");
    EXPECT_EQ(inv["idt"], "05-04-2026");
    // At 18 % intra-state, 1000 taxable gives 90 central and 90 state tax; the item's JSON text is
    // compared whole, key order included.
    EXPECT_EQ(jsonText(inv["itms"][0]), R"({"num":1,"itm_det":{"txval":1000,"rt":18,"iamt":0,"camt":90,"samt":90,"csamt":0}})");
    // The LUT export: rate and tax 0, and no shipping-bill keys without a shipping bill.
    const json& e = f["exp"][0];
    EXPECT_EQ(e["exp_typ"], "WOPAY");
    // The invoice row is 18 %, but the file shows rate 0 because the export is without payment.
    EXPECT_EQ(jsonText(e["inv"][0]["itms"][0]), R"({"txval":1000,"rt":0,"iamt":0,"csamt":0})");
    EXPECT_FALSE(e["inv"][0].contains("sbpcode"));
    // B2C-Small line-wise: the credit note of 1,500 at 18 % removes the 18 % row, the 28 % row stays.
    ASSERT_EQ(f["b2cs"].size(), 1u);
    // The 28 % row of 1000 gives 140 each of central and state tax, at 14 %.
    EXPECT_EQ(jsonText(f["b2cs"][0]),
              R"({"sply_ty":"INTRA","pos":"33","typ":"OE","rt":28,"txval":1000,"iamt":0,"camt":140,"samt":140,"csamt":0})");
    // HSN from May 2025: registered and unregistered apart; services NA/0; units merged; no blank codes.
    const json& hb = f["hsn"]["hsn_b2b"];
    const json& hc = f["hsn"]["hsn_b2c"];
    // Two registered HSN rows with 7326 second; the blank code of N4 produces no row.
    ASSERT_EQ(hb.size(), 2u);
    EXPECT_EQ(hb[1]["hsn_sc"], "7326");
    // The units "nos" and "NOS" of N2 and N3 merge into one row under "NOS", with their quantities
    // added.
    EXPECT_EQ(hb[1]["uqc"], "NOS");
    EXPECT_EQ(hb[1]["qty"], 2);
    std::vector<std::string> rowKeys;
    for (const auto& [k, v] : hb[0].items()) rowKeys.push_back(k);
    // In these rows samt comes before camt.
    EXPECT_EQ(rowKeys, (std::vector<std::string>{"num", "hsn_sc", "uqc", "qty", "rt", "txval", "iamt", "samt", "camt", "csamt"}));
    bool service = false;
    for (const auto& row : hc)
        if (row["hsn_sc"] == "998314") {
            service = true;
            // The service code is reported with unit NA and quantity 0, although its row has 10
            // hours.
            EXPECT_EQ(row["uqc"], "NA");
            EXPECT_EQ(row["qty"], 0);
        }
    EXPECT_TRUE(service);
    EXPECT_EQ(f["doc_issue"]["doc_det"][1]["doc_num"], 5);
    // Each character other than a letter or digit becomes its own underscore, with no collapsing:
    // " & " gives three and ". " gives two.
    EXPECT_EQ(gstr1FileName("Seller & Sons Pvt. Ltd.", "apr-2026"), "Seller___Sons_Pvt__Ltd__GSTR1_apr-2026.json");

    // Before May 2025 the summary is one list.
    Slice early = sliceOf(json::array({invoice("E1", "2025-04-05", 100, 18, kBuyer)}));
    const json fe = gstr1File(buildSections(early, *periodOf("apr-2025")), early.bizProfile);
    // An April 2025 period writes the HSN summary under data, with no registered/unregistered
    // split.
    EXPECT_TRUE(fe["hsn"].contains("data"));
    EXPECT_FALSE(fe["hsn"].contains("hsn_b2b"));
}

TEST(Gstr1File, EmptyPeriodRoundingAndErrors) {
    Slice slice = sliceOf(json::array());
    const json f = gstr1File(buildSections(slice, *periodOf("may-2026")), slice.bizProfile);
    // Even with no documents, the documents-issued table has one row with an empty range and zero
    // counts.
    EXPECT_EQ(jsonText(f["doc_issue"]),
              R"({"doc_det":[{"doc_num":1,"doc_typ":"Invoices for outward supply","docs":[{"num":1,"from":"","to":"","totnum":0,"cancel":0,"net_issue":0}]}]})");
    // Empty sections are omitted from the file.
    EXPECT_FALSE(f.contains("b2b"));
    EXPECT_FALSE(f.contains("b2cs"));
    // Rounding is half up on the stored double. 0.125 is exact and rounds to 0.13, while 2.675 and
    // 1.005 are stored just below the half and round down. Trailing zeros are dropped, so 1.00 is
    // written as 1.
    EXPECT_EQ(jsonText(json(fileAmount(0.125))), "0.13");
    EXPECT_EQ(jsonText(json(fileAmount(2.675))), "2.67");
    EXPECT_EQ(jsonText(json(fileAmount(1.005))), "1");
    // Large amounts are written in plain decimal form.
    EXPECT_EQ(jsonText(json(fileAmount(123456789.5))), "123456789.5");
    // An empty seller GSTIN makes file building throw FileError; FAIL() marks the test failed if
    // nothing is thrown.
    slice.bizProfile["gstin"] = "";
    try {
        gstr1File(buildSections(slice, *periodOf("may-2026")), slice.bizProfile);
        FAIL();
    } catch (const FileError& e) {
        EXPECT_STREQ(e.what(), kNoSellerGstin);
    }
}

TEST(Gstr1Validate, MessagesAndVerdict) {
    // An input that is not an object is reported first.
    EXPECT_EQ(validateGstr1(json::array())[0].msg, "JSON is empty or not an object");
    // A minimal envelope with one B2B invoice whose value of 1180 ties to 1000 taxable plus 90 +
    // 90 tax.
    json f = {{"gstin", kSeller}, {"fp", "042026"}, {"gt", 1}, {"cur_gt", 1}, {"version", "GST3.2.4"}, {"hash", "hash"}};
    json item = {{"num", 1}, {"itm_det", {{"txval", 1000}, {"rt", 18}, {"iamt", 0}, {"camt", 90}, {"samt", 90}, {"csamt", 0}}}};
    json inv = {{"inum", "INV1"}, {"idt", "05-04-2026"}, {"val", 1180}, {"pos", "33"}, {"rchrg", "N"}, {"inv_typ", "R"}, {"itms", json::array({item})}};
    f["b2b"] = json::array({json{{"ctin", kBuyer}, {"inv", json::array({inv})}}});
    json hsnRow = {{"num", 1}, {"hsn_sc", "7326"}, {"uqc", "NA"}, {"qty", 1}, {"rt", 18}, {"txval", 1},
                   {"iamt", 0},  {"samt", 0},         {"camt", 0},    {"csamt", 0}};
    f["hsn"] = json::object({{"hsn_b2b", json::array({hsnRow})}});
    // Collects the messages of one level, in the order they were found.
    auto messages = [](const std::vector<Finding>& fs, const char* level) {
        std::vector<std::string> m;
        for (const auto& x : fs)
            if (x.level == level) m.push_back(x.msg);
        return m;
    };
    auto fs = validateGstr1(f);
    // The only error is unit NA on a goods code, and four checks pass.
    EXPECT_EQ(messages(fs, "err"), std::vector<std::string>{"HSN 7326: \"NA\" not allowed for goods — use a real unit (NOS/KGS/…)"});
    EXPECT_EQ(messages(fs, "ok").size(), 4u);
    f["hsn"]["hsn_b2b"][0]["uqc"] = "NOS";
    // Setting uqc to NOS clears the unit error. 1183 against a sum of 1180 breaks the value tie,
    // and p_gst on the note is rejected as a legacy field.
    f["b2b"][0]["inv"][0]["val"] = 1183;
    json nt = {{"ntty", "C"}, {"nt_num", "CN1"}, {"nt_dt", "05-04-2026"}, {"pos", "33"}, {"rchrg", "N"},
               {"inv_typ", "R"}, {"val", 1180}, {"p_gst", "N"}, {"itms", json::array({item})}};
    f["cdnr"] = json::array({json{{"ctin", kBuyer}, {"nt", json::array({nt})}}});
    fs = validateGstr1(f);
    EXPECT_EQ(messages(fs, "err"),
              (std::vector<std::string>{"B2B INV1: invoice val 1183 ≠ Σ(txval+tax) 1180.00 — value-tie failure",
                                        "CDNR CN1: legacy field p_gst present — removed from schema, delete it"}));
    EXPECT_EQ(verdictText(fs), "❌ 2 blocking errors. Fix before uploading to the portal.");
    // A Finding here is level, a second field, then the message; one warning and no errors still
    // passes, with the warning counted.
    EXPECT_EQ(verdictText({{"warn", "HSN", "x"}, {"ok", "Envelope", "y"}}),
              "✅ PASS — no blocking errors · 1 warning. Conforms to the schema checks.");
}

TEST(Gstr1File, GeneratedPeriodOfAThousandDocumentsPassesTheChecks) {
    const char* places[] = {"Tamil Nadu", "32-Kerala", "Karnataka", "07", "Andaman and Nicobar Islands", "Maharashtra"};
    const double rates[] = {0, 5, 12, 18, 28, 0.25, 3};
    const char* buyers[] = {"", "33ABCDE1234F1Z5", "29ABCDE1234F1Z5", "07AAACF1234K1C5"};
    json invs = json::array(), cns = json::array();
    // 950 invoices and 50 credit notes make up the thousand documents.
    for (int i = 0; i < 950; ++i) {
        // Days cycle from 01 to 30 April, zero-padded below 10.
        const std::string date = "2026-04-" + std::string(i % 30 < 9 ? "0" : "") + std::to_string(i % 30 + 1);
        // Values cycle through 97 multiples of 37.13, and every eleventh is multiplied by 3000 so
        // large unregistered sales cross the B2C-Large limit. Rates, buyers and places cycle
        // through their arrays, and the empty buyer is unregistered.
        json inv = invoice("INV/" + std::to_string(i), date, 37.13 * (i % 97 + 1) * (i % 11 == 0 ? 3000 : 1), rates[i % 7],
                           buyers[i % 4], places[i % 6]);
        // A second service row with half-paisa amounts, 10.005 x i, exercises rounding; its codes
        // alternate between 998314 and 9954.
        inv["rows"].push_back({{"desc", "Svc"}, {"hsn", i % 2 ? "998314" : "9954"}, {"unit", "Hrs"}, {"qty", 2}, {"amt", 10.005 * i}, {"rate", 5}, {"gst", 18}});
        if (i % 5 == 0) inv["freight"] = 99.99;
        // Every thirteenth invoice is an export, with payment when i is odd.
        if (i % 13 == 0) {
            inv["isExport"] = true;
            inv["exportPay"] = i % 2 ? "WPAY" : "WOPAY";
        }
        // Every seventeenth invoice becomes SEZ without payment, but only when its buyer is
        // registered.
        if (i % 17 == 0 && *buyers[i % 4]) inv["supplyType"] = "sez_wopay";
        invs.push_back(inv);
    }
    for (int i = 0; i < 50; ++i)
        cns.push_back(credit("CN-" + std::to_string(i), "2026-04-15", 12.5 * i, buyers[i % 4], places[i % 6], 18));
    Slice slice = sliceOf(invs, cns);
    const Sections s = buildSections(slice, *periodOf("apr-2026"));
    const json f = gstr1File(s, slice.bizProfile);
    std::vector<std::string> errors;
    for (const auto& x : validateGstr1(f))
        if (x.level == "err") errors.push_back(x.msg);
    EXPECT_TRUE(errors.empty()) << errors.size() << ": " << errors[0];

    // Every place of supply, rate and date in the portal's form; no amount in exponent form.
    const std::set<double> okRates{0, 0.1, 0.25, 1, 1.5, 3, 5, 6, 7.5, 12, 18, 28};
    size_t seen = 0;
    // Recurses through the file and passes each object key down to the array elements below it, so
    // the scalars in item arrays are judged by their parent key.
    std::function<void(const json&, const std::string&)> walk = [&](const json& j, const std::string& key) {
        if (j.is_object()) {
            for (const auto& [k, v] : j.items()) walk(v, k);
        } else if (j.is_array()) {
            for (const auto& v : j) walk(v, key);
        } else if (key == "pos") {
            ++seen;
            // A place of supply must be a two-character string.
            EXPECT_TRUE(j.is_string() && j.get<std::string>().size() == 2) << j;
        } else if (key == "rt") {
            EXPECT_TRUE(okRates.count(j.get<double>())) << j;
        } else if (key == "idt" || key == "nt_dt") {
            EXPECT_TRUE(parseDmyDate(j.get<std::string>())) << j;
        }
    };
    walk(f, "");
    // More than 100 places of supply seen shows the walk reached the documents.
    EXPECT_GT(seen, 100u);
    // No amount may be written in exponent form.
    EXPECT_EQ(gstr1FileText(f).find("e+"), std::string::npos);
}
