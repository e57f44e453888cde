// The notes' actions on the real server, over loopback, as a signed-in client with the books turned on.
#include <gtest/gtest.h>
#include <signal.h>

#include "api_client.hpp"
#include "signed_in_api.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "sample_invoices.hpp"
#include "server_process.hpp"

using kovira::json;

namespace notes_api_test {


using Answer = kovira::testing::ApiAnswer;

class NotesApi : public kovira::testing::SignedInApi {
protected:
    NotesApi() : SignedInApi("api-notes") {}
    void SetUp() override {
        SignedInApi::SetUp();
        startSignedIn();
    }
    void TearDown() override { proc.kill(SIGKILL); }
    json note(const std::string& no, const std::string& qty) {
        return json{{"cnNo", no},
                    {"cnDate", "2026-01-25"},
                    {"invRef", "INV-0001"},
                    {"seller", "Seller & Sons"},
                    {"sellerGstin", "33AABCP1234R1ZC"},
                    {"buyer", "Buyer Traders"},
                    {"buyerGstin", "33ABCDE1234F1Z5"},
                    {"reason", "Sales Return"},
                    {"rows", json::array({{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", qty}, {"rate", "500"}, {"gst", "18"}}})}};
    }
};

TEST_F(NotesApi, CreditNoteAgainstASavedInvoiceFromSaveToDelete) {
    ASSERT_EQ(post("inv/save", kovira::testing::sampleInvoice("INV-0001")).status, 200);

    const Answer src = post("cn/source", {{"id", "INV-0001"}});
    ASSERT_EQ(src.status, 200) << src.body;
    EXPECT_EQ(src.body["fill"]["buyer"], "Buyer Traders");
    EXPECT_EQ(src.body["balance"], "₹1,180.00");

    // Refused input stores nothing: a negative quantity, then more than the invoice's balance.
    Answer bad = post("cn/save", {{"note", note("CN-2026-0001", "-1")}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"]["message"], "❌ Line 1: Quantity cannot be negative (entered: -1)");
    bad = post("cn/save", {{"note", note("CN-2026-0001", "3")}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"]["message"],
              "❌ Credit Note total ₹1,770.00 is more than the balance of Invoice INV-0001 (₹1,180.00)");
    EXPECT_TRUE(post("cn/list", json::object()).body["rows"].empty());

    const Answer saved = post("cn/save", {{"note", note("CN-2026-0001", "1")}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body["note"]["invNo"], "INV-0001");
    EXPECT_EQ(saved.body["note"]["invDate"], "2026-01-20");
    EXPECT_EQ(saved.body["note"]["cgst"], 45);

    const json rows = post("cn/list", json::object()).body["rows"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["amount"], "₹590.00");
    EXPECT_EQ(post("cn/load", {{"id", "CN-2026-0001"}}).body["note"]["grandNum"], 590);
    EXPECT_EQ(post("cn/source", {{"id", "INV-0001"}}).body["balance"], "₹590.00");

    const Answer p1 = post("cn/post", {{"id", "CN-2026-0001"}});
    ASSERT_EQ(p1.status, 200) << p1.body;
    const Answer p2 = post("cn/post", {{"id", "CN-2026-0001"}});
    EXPECT_EQ(p2.body["journalId"], p1.body["journalId"]);
    EXPECT_EQ(post("cn/list", json::object()).body["rows"][0]["posted"], true);

    const Answer pr = post("cn/print", {{"id", "CN-2026-0001"}});
    EXPECT_NE(pr.body["html"].get<std::string>().find("CREDIT NOTE"), std::string::npos);
    EXPECT_NE(pr.body["html"].get<std::string>().find("Seller &amp; Sons"), std::string::npos);

    const Answer ask = post("cn/delete", {{"id", "CN-2026-0001"}});
    EXPECT_EQ(ask.body["needsConfirm"], true);
    const Answer gone = post("cn/delete", {{"id", "CN-2026-0001"}, {"confirmed", true}});
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body["journalsRemoved"], 1);
    EXPECT_TRUE(post("cn/list", json::object()).body["rows"].empty());
}

// A sales note dated in a GSTR-1 period filed with an ARN cannot be deleted: refused before any question.
TEST_F(NotesApi, ANoteInAFiledPeriodCannotBeDeleted) {
    ASSERT_EQ(post("inv/save", kovira::testing::sampleInvoice("INV-0001")).status, 200);
    const Answer saved = post("cn/save", {{"note", note("CN-2026-0001", "1")}});
    ASSERT_EQ(saved.status, 200) << saved.raw;
    proc.kill(SIGKILL);
    {
        auto store = kovira::platform::LocalStore::open(dir.path / "data" / "store.db");
        auto txn = store->begin();
        txn.set(kovira::platform::keys::kFirmComplianceFilings,
                kovira::jsonText(json{{"C1:GSTR-1:jan-2026",
                                       {{"clientId", "C1"}, {"returnType", "GSTR-1"}, {"period", "jan-2026"},
                                        {"status", "filed"}, {"arn", "AA330126000001X"}}}}));
        ASSERT_TRUE(txn.commit().ok);
    }
    proc.start(dir.path / "data");
    browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    ASSERT_EQ(browser->signIn(kOwner, kOwnerPassword).status, 200);
    ASSERT_EQ(post("session/claim", {{"force", true}}).status, 200);  // the killed server's session held the books

    const Answer refused = post("cn/delete", {{"id", "CN-2026-0001"}, {"confirmed", true}});
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_EQ(refused.message(),
              "🔒 Return filed — this credit note is in a GSTR-1 period already FILED and cannot be deleted. Issue a "
              "corrective note in the current period instead.");
    EXPECT_EQ(post("cn/load", {{"id", "CN-2026-0001"}}).status, 200);
}

}  // namespace notes_api_test
