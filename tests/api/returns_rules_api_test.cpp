// The GSTR-1 checks over HTTP: the rules and the validator of a period, its issues as CSV and the workbook.
#include <gtest/gtest.h>
#include <signal.h>

#include "api_client.hpp"
#include "common/json.hpp"
#include "sample_invoices.hpp"
#include "signed_in_api.hpp"

using kovira::json;

// Same fixture pattern as the other returns tests, under the name "api-returns-rules".
class ReturnsRulesApi : public kovira::testing::SignedInApi {
protected:
    ReturnsRulesApi() : SignedInApi("api-returns-rules") {}
    void SetUp() override {
        SignedInApi::SetUp();
        startSignedIn();
    }
    void TearDown() override { proc.kill(SIGKILL); }
};

TEST_F(ReturnsRulesApi, RulesValidationCsvAndWorkbookOfAPeriod) {
    json inv = kovira::testing::sampleInvoice("INV-0001");
    inv["buyerGstin"] = "27AAPFU0939F1ZA";  // wrong check character
    inv["buyerState"] = "Maharashtra";
    inv["posDisplay"] = "27-Maharashtra";
    ASSERT_EQ(post("inv/save", inv).status, 200);

    const auto rules = post("gst/gstr1/rules", {{"period", "jan-2026"}});
    ASSERT_EQ(rules.status, 200) << rules.raw;
    // The heading embeds the active rule count, so adding or removing a rule changes this expected
    // string.
    EXPECT_EQ(rules.body["heading"],
              "Strict pre-file checks — every line is validated before the return is built. 13 rule(s) active.");
    bool gstinFinding = false;
    for (const auto& f : rules.body["findings"])
        gstinFinding |= f["rule"] == "GSTIN validity (checksum)" && f["tag"] == "MUST FIX";
    EXPECT_TRUE(gstinFinding) << rules.body["findings"];
    EXPECT_GE(rules.body["badge"].get<int>(), 1);
    const json& summary = rules.body["validation"]["summary"];
    // The failed checksum is blocking, so the summary says the return cannot go ahead.
    EXPECT_EQ(summary["canProceed"], false);
    bool r011 = false;
    for (const auto& i : rules.body["validation"]["issues"])
        r011 |= i["ruleId"] == "R011" && i["msg"] == "Buyer GSTIN failed checksum verification (27AAPFU0939F1ZA) -- likely typo";
    EXPECT_TRUE(r011) << rules.body["validation"];

    // The CSV is fetched as a plain GET with the period in the query string.
    const auto csv = browser->get("gst/gstr1/rules-csv?period=jan-2026");
    ASSERT_EQ(csv.status, 200) << csv.raw;
    // rfind at position 0 is a prefix test: the header row, ended by CRLF, comes first.
    EXPECT_EQ(csv.raw.rfind("Severity,Rule,Invoice,Buyer,Issue,Suggested Fix\r\n", 0), 0u) << csv.raw;
    // R011 is written with BLOCK severity, followed by the invoice number.
    EXPECT_NE(csv.raw.find("BLOCK,R011,INV-0001,"), std::string::npos) << csv.raw;
    ASSERT_EQ(csv.headers.count("Content-Disposition"), 1u);
    EXPECT_NE(csv.headers.find("Content-Disposition")->second.find("_GSTR1_jan-2026_validation_issues.csv"),
              std::string::npos);

    const auto book = post("gst/gstr1/workbook", {{"period", "jan-2026"}});
    ASSERT_EQ(book.status, 200) << book.raw;
    // An xlsx workbook is a zip archive, so its body starts with the bytes "PK".
    EXPECT_EQ(book.raw.rfind("PK", 0), 0u);
    ASSERT_EQ(book.headers.count("Content-Disposition"), 1u);
    // The workbook name spells the month as "Jan_2026", not the request's "jan-2026".
    EXPECT_NE(book.headers.find("Content-Disposition")->second.find("GSTR_1_Jan_2026.xlsx"), std::string::npos);

    // An empty period: the NIL-return note only; a wrong period is refused.
    const auto empty = post("gst/gstr1/rules", {{"period", "mar-2025"}});
    ASSERT_EQ(empty.status, 200);
    ASSERT_EQ(empty.body["validation"]["issues"].size(), 1u);
    // With no invoices, R080 is the single issue reported.
    EXPECT_EQ(empty.body["validation"]["issues"][0]["ruleId"], "R080");
    // rules-csv also accepts POST and checks the period format in the same way.
    const auto bad = post("gst/gstr1/rules-csv", {{"period", "2026-01"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"]["message"], "Invalid period format");
}
