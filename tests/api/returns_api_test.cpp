// GSTR-1 over HTTP: invoices saved through the invoice action come back sorted into the return's tables,
// and the file is the portal's layout.
#include <gtest/gtest.h>
#include <signal.h>

#include "api_client.hpp"
#include "common/json.hpp"
#include "sample_invoices.hpp"
#include "signed_in_api.hpp"

using kovira::json;

// Each test gets a fixture named "api-returns" that is signed in before the test body runs;
// TearDown kills proc with SIGKILL instead of waiting for it to stop.
class ReturnsApi : public kovira::testing::SignedInApi {
protected:
    ReturnsApi() : SignedInApi("api-returns") {}
    void SetUp() override {
        SignedInApi::SetUp();
        startSignedIn();
    }
    void TearDown() override { proc.kill(SIGKILL); }
};

TEST_F(ReturnsApi, SavedInvoicesRouteIntoSectionsAndFile) {
    // The unmodified sample invoice is the one later expected in the b2b table.
    ASSERT_EQ(post("inv/save", kovira::testing::sampleInvoice("INV-0001")).status, 200);
    // Blanking the buyer GSTIN and setting b2c with b2cIntra false makes this an inter-state sale
    // to an unregistered buyer.
    json b2c = kovira::testing::sampleInvoice("INV-0002", "Walk-in");
    b2c["buyerGstin"] = "";
    b2c["b2c"] = true;
    b2c["b2cIntra"] = false;
    b2c["buyerState"] = "Kerala";
    // The "32" prefix of the place of supply is what the file later carries as b2cl pos.
    b2c["posDisplay"] = "32-Kerala";
    b2c["rows"][0]["rate"] = "200000";  // above ₹1,00,000, inter-state: B2C-Large
    const auto saved = post("inv/save", b2c);
    ASSERT_EQ(saved.status, 200) << saved.raw;

    // Periods are a lowercase month abbreviation, a hyphen and the year, as in "jan-2026".
    const auto sec = post("gst/gstr1/sections", {{"period", "jan-2026"}});
    ASSERT_EQ(sec.status, 200) << sec.raw;
    ASSERT_EQ(sec.body["b2b"].size(), 1u);
    EXPECT_EQ(sec.body["b2b"][0]["number"], "INV-0001");
    ASSERT_EQ(sec.body["b2cl"].size(), 1u);
    EXPECT_EQ(sec.body["b2cl"][0]["number"], "INV-0002");
    EXPECT_EQ(sec.body["counts"]["b2b"], 1);
    // The grand total counts both invoices, across the b2b and b2cl tables.
    EXPECT_EQ(sec.body["totals"]["grand"]["count"], 2);

    const auto file = post("gst/gstr1/file", {{"period", "jan-2026"}});
    ASSERT_EQ(file.status, 200) << file.raw;
    // Only the suffix of the name is checked, so its leading part may vary.
    const std::string name = file.body["fileName"];
    EXPECT_TRUE(name.ends_with("_GSTR1_jan-2026.json")) << name;
    // The file body is a JSON document held inside a string field, so it is parsed a second time.
    const json f = json::parse(file.body["json"].get<std::string>());
    // fp is month then year, so jan-2026 becomes "012026".
    EXPECT_EQ(f["fp"], "012026");
    // The file's invoice number drops the hyphen: "INV-0001" is expected as "INV0001".
    EXPECT_EQ(f["b2b"][0]["inv"][0]["inum"], "INV0001");
    EXPECT_EQ(f["b2cl"][0]["pos"], "32");
    EXPECT_EQ(file.body["errors"], 0) << file.body["findings"];

    // The year-month form "2026-01" is refused with 400 rather than read as January.
    const auto bad = post("gst/gstr1/file", {{"period", "2026-01"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"]["message"], "Invalid period format");
}

TEST_F(ReturnsApi, Gstr3bFromTheSameInvoicesAndThePeriodsBills) {
    ASSERT_EQ(post("inv/save", kovira::testing::sampleInvoice("INV-0001")).status, 200);
    // Each bill is dated inside jan-2026, billed to the same GSTIN that later names the GSTR-3B
    // file, with a single 18% goods row.
    auto bill = [](const std::string& no, const std::string& supGstin, const std::string& supState, const std::string& desc,
                   const std::string& rate) {
        return json{{"billNo", no},          {"billDate", "2026-01-15"}, {"supName", "Supplier " + no},
                    {"supGstin", supGstin},  {"supState", supState},     {"buyerGstin", "33AABCP1234R1ZC"},
                    {"buyerState", "Tamil Nadu"}, {"itemType", "goods"},
                    {"rows", {{{"desc", desc}, {"hsn", "7214"}, {"qty", "1"}, {"unit", "NOS"}, {"rate", rate}, {"gst", "18"}}}}};
    };
    // The Karnataka supplier (state code 29) makes PB-1 an inter-state purchase.
    ASSERT_EQ(post("pi/save", bill("PB-1", "29AAACK1234L1Z5", "Karnataka", "Steel rod", "5000")).status, 200);
    // PB-2 has no supplier GSTIN and is marked reverse charge under the legal category at 18%.
    json legal = bill("PB-2", "", "Tamil Nadu", "Legal fees", "10000");
    legal["rcmOn"] = true;
    legal["rcmCat"] = "legal";
    legal["rcmRate"] = "18";
    const auto savedRcm = post("pi/save", legal);
    ASSERT_EQ(savedRcm.status, 200) << savedRcm.raw;

    const auto r = post("gst/gstr3b", {{"period", "jan-2026"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["s31"]["a"]["txvalText"], "₹1,000.00");
    // 90 is 9% central tax on the ₹1,000 of outward supply, half of 18%.
    EXPECT_EQ(r.body["s31"]["a"]["camtText"], "₹90.00");
    EXPECT_EQ(r.body["s31"]["d"]["txvalText"], "₹10,000.00");
    // 900 is 9% state tax on the ₹10,000 of reverse-charge legal fees.
    EXPECT_EQ(r.body["s31"]["d"]["samtText"], "₹900.00");
    EXPECT_EQ(r.body["itc"]["gI"]["text"], "₹900.00");
    // 2,700 is 900 of IGST on PB-1 (18% of 5,000) plus 1,800 of tax on the reverse-charge PB-2.
    EXPECT_EQ(r.body["itc"]["net"]["text"], "₹2,700.00");
    EXPECT_EQ(r.body["counts"]["pi"], 2);
    bool tie = false;
    for (const auto& f : r.body["findings"])
        tie = tie || f["msg"] == "3.1 outward supplies tie to GSTR-1 by construction (1 invoice(s), 0 credit / 0 debit note(s)).";
    EXPECT_TRUE(tie) << r.body["findings"];

    const auto file = post("gst/gstr3b/file", {{"period", "jan-2026"}});
    ASSERT_EQ(file.status, 200) << file.raw;
    // The name is GSTR3B, the buyer GSTIN, then the period as month and year.
    EXPECT_EQ(file.body["fileName"], "GSTR3B_33AABCP1234R1ZC_012026.json");
    const json f = json::parse(file.body["json"].get<std::string>());
    EXPECT_EQ(f["ret_period"], "012026");
    // In the file, amounts are plain numbers rather than the formatted rupee text of the JSON
    // view.
    EXPECT_EQ(f["sup_details"]["osup_det"]["txval"], 1000);
    EXPECT_EQ(f["sup_details"]["isup_rev"]["camt"], 900);
    EXPECT_EQ(f["itc_elg"]["itc_net"]["iamt"], 900);

    EXPECT_EQ(post("gst/gstr3b", {{"period", "2026-01"}}).status, 400);
}
