// GSTR-1 over HTTP: invoices saved through the invoice action come back sorted into the return's tables,
// and the file is the portal's layout.
#include <gtest/gtest.h>
#include <signal.h>

#include "api_client.hpp"
#include "common/json.hpp"
#include "sample_invoices.hpp"
#include "signed_in_api.hpp"

using kovira::json;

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
    ASSERT_EQ(post("inv/save", kovira::testing::sampleInvoice("INV-0001")).status, 200);
    json b2c = kovira::testing::sampleInvoice("INV-0002", "Walk-in");
    b2c["buyerGstin"] = "";
    b2c["b2c"] = true;
    b2c["b2cIntra"] = false;
    b2c["buyerState"] = "Kerala";
    b2c["posDisplay"] = "32-Kerala";
    b2c["rows"][0]["rate"] = "200000";  // above ₹1,00,000, inter-state: B2C-Large
    const auto saved = post("inv/save", b2c);
    ASSERT_EQ(saved.status, 200) << saved.raw;

    const auto sec = post("gst/gstr1/sections", {{"period", "jan-2026"}});
    ASSERT_EQ(sec.status, 200) << sec.raw;
    ASSERT_EQ(sec.body["b2b"].size(), 1u);
    EXPECT_EQ(sec.body["b2b"][0]["number"], "INV-0001");
    ASSERT_EQ(sec.body["b2cl"].size(), 1u);
    EXPECT_EQ(sec.body["b2cl"][0]["number"], "INV-0002");
    EXPECT_EQ(sec.body["counts"]["b2b"], 1);
    EXPECT_EQ(sec.body["totals"]["grand"]["count"], 2);

    const auto file = post("gst/gstr1/file", {{"period", "jan-2026"}});
    ASSERT_EQ(file.status, 200) << file.raw;
    const std::string name = file.body["fileName"];
    EXPECT_TRUE(name.ends_with("_GSTR1_jan-2026.json")) << name;
    const json f = json::parse(file.body["json"].get<std::string>());
    EXPECT_EQ(f["fp"], "012026");
    EXPECT_EQ(f["b2b"][0]["inv"][0]["inum"], "INV0001");
    EXPECT_EQ(f["b2cl"][0]["pos"], "32");
    EXPECT_EQ(file.body["errors"], 0) << file.body["findings"];

    const auto bad = post("gst/gstr1/file", {{"period", "2026-01"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"]["message"], "Invalid period format");
}
