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

// Each test starts with the server already running and signed in, because SetUp runs the base
// setup and then startSignedIn; proc, dir, browser and the owner credentials used below come from
// SignedInApi.
class NotesApi : public kovira::testing::SignedInApi {
protected:
    NotesApi() : SignedInApi("api-notes") {}
    void SetUp() override {
        SignedInApi::SetUp();
        startSignedIn();
    }
    // SIGKILL stops whichever process proc holds at the end, including one restarted inside a
    // test, with no graceful shutdown.
    void TearDown() override { proc.kill(SIGKILL); }
    // Builds a credit note against INV-0001 with one Widget line at 500 and 18% GST, varying only
    // the number and quantity. Quantity 1 gives 500 + 90 = 590, of which CGST is 45; quantity 3
    // gives 1,500 + 270 = 1,770, more than the invoice's 1,180 balance.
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
    // The note's routes need the invoice it refers to, so that invoice is saved first; its balance
    // of 1,180.00 caps what notes may take off.
    ASSERT_EQ(post("inv/save", kovira::testing::sampleInvoice("INV-0001")).status, 200);

    // cn/source looks up the invoice by id and returns fields to prefill the note, along with the
    // invoice's open balance.
    const Answer src = post("cn/source", {{"id", "INV-0001"}});
    ASSERT_EQ(src.status, 200) << src.body;
    EXPECT_EQ(src.body["fill"]["buyer"], "Buyer Traders");
    EXPECT_EQ(src.body["balance"], "₹1,180.00");

    // Refused input stores nothing: a negative quantity, then more than the invoice's balance.
    Answer bad = post("cn/save", {{"note", note("CN-2026-0001", "-1")}});
    EXPECT_EQ(bad.status, 400);
    // The message names the line and echoes the quantity as typed.
    EXPECT_EQ(bad.body["error"]["message"], "❌ Line 1: Quantity cannot be negative (entered: -1)");
    bad = post("cn/save", {{"note", note("CN-2026-0001", "3")}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error"]["message"],
              "❌ Credit Note total ₹1,770.00 is more than the balance of Invoice INV-0001 (₹1,180.00)");
    // Both refused saves leave the note list empty.
    EXPECT_TRUE(post("cn/list", json::object()).body["rows"].empty());

    const Answer saved = post("cn/save", {{"note", note("CN-2026-0001", "1")}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    // invNo and invDate are filled from the saved invoice, because the note body carries only
    // invRef and no invoice date.
    EXPECT_EQ(saved.body["note"]["invNo"], "INV-0001");
    EXPECT_EQ(saved.body["note"]["invDate"], "2026-01-20");
    EXPECT_EQ(saved.body["note"]["cgst"], 45);

    const json rows = post("cn/list", json::object()).body["rows"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["amount"], "₹590.00");
    EXPECT_EQ(post("cn/load", {{"id", "CN-2026-0001"}}).body["note"]["grandNum"], 590);
    // The saved note lowers the invoice's balance: 1,180 − 590 = 590.
    EXPECT_EQ(post("cn/source", {{"id", "INV-0001"}}).body["balance"], "₹590.00");

    const Answer p1 = post("cn/post", {{"id", "CN-2026-0001"}});
    ASSERT_EQ(p1.status, 200) << p1.body;
    // Posting a note that is already posted returns the same journalId rather than a new entry.
    const Answer p2 = post("cn/post", {{"id", "CN-2026-0001"}});
    EXPECT_EQ(p2.body["journalId"], p1.body["journalId"]);
    EXPECT_EQ(post("cn/list", json::object()).body["rows"][0]["posted"], true);

    const Answer pr = post("cn/print", {{"id", "CN-2026-0001"}});
    EXPECT_NE(pr.body["html"].get<std::string>().find("CREDIT NOTE"), std::string::npos);
    // The seller's ampersand comes out HTML-escaped in the printed page.
    EXPECT_NE(pr.body["html"].get<std::string>().find("Seller &amp; Sons"), std::string::npos);

    // Without confirmed, delete only answers needsConfirm; the confirmed call then removes the
    // note and its one journal entry.
    const Answer ask = post("cn/delete", {{"id", "CN-2026-0001"}});
    EXPECT_EQ(ask.body["needsConfirm"], true);
    const Answer gone = post("cn/delete", {{"id", "CN-2026-0001"}, {"confirmed", true}});
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body["journalsRemoved"], 1);
    EXPECT_TRUE(post("cn/list", json::object()).body["rows"].empty());
}

// The purchase debit note (against a saved bill) and the sales debit note (against an invoice) go through the
// same routes as the credit note: refused input stores nothing, a re-post keeps its entry, delete removes both.
TEST_F(NotesApi, PurchaseAndSalesDebitNotesThroughTheirRoutes) {
    // The bill is 10 Bolts at 100 with 18% GST, 1,180 in all, which pdn/source reports as its
    // balance.
    const json bill = {{"billNo", "PI-2026-0003"}, {"billDate", "2026-01-20"}, {"supName", "Parts Co"},
                       {"supGstin", "29ABCDE1234F1Z5"}, {"supState", "Karnataka"}, {"itemType", "goods"},
                       {"rows", json::array({{{"desc", "Bolt"}, {"hsn", "7318"}, {"qty", "10"}, {"unit", "NOS"},
                                              {"rate", "100"}, {"gst", "18"}}})}};
    ASSERT_EQ(post("pi/save", bill).status, 200);
    const Answer src = post("pdn/source", {{"id", "PI-2026-0003"}});
    ASSERT_EQ(src.status, 200) << src.raw;
    EXPECT_EQ(src.body["fill"]["supplier"], "Parts Co");
    EXPECT_EQ(src.body["balance"], "₹1,180.00");

    json pdn = {{"pdnNo", "PDN-2026-0001"}, {"pdnDate", "2026-01-25"}, {"billRef", "PI-2026-0003"},
                {"supplier", "Parts Co"}, {"supGstin", "29ABCDE1234F1Z5"}, {"buyerGstin", "33AABCP1234R1ZC"},
                {"reason", "Purchase Return"},
                {"rows", json::array({{{"desc", "Bolt"}, {"hsn", "7318"}, {"qty", "-2"}, {"rate", "100"}, {"gst", "18"}}})}};
    // A negative quantity is refused with 400, and the list stays empty afterwards.
    const Answer bad = post("pdn/save", {{"note", pdn}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.message(), "❌ Line 1: Quantity cannot be negative (entered: -2)");
    EXPECT_TRUE(post("pdn/list", json::object()).body["rows"].empty());

    pdn["rows"][0]["qty"] = "2";
    const Answer saved = post("pdn/save", {{"note", pdn}});
    ASSERT_EQ(saved.status, 200) << saved.raw;
    EXPECT_EQ(saved.body["note"]["igst"], 36);  // Karnataka supplier, Tamil Nadu buyer
    EXPECT_EQ(saved.body["note"]["billNo"], "PI-2026-0003");
    // The 236 note (200 + 36 IGST) leaves 1,180 − 236 = 944 on the bill.
    EXPECT_EQ(post("pdn/source", {{"id", "PI-2026-0003"}}).body["balance"], "₹944.00");
    EXPECT_EQ(post("pdn/load", {{"id", "PDN-2026-0001"}}).body["note"]["grandNum"], 236);

    const Answer p1 = post("pdn/post", {{"id", "PDN-2026-0001"}});
    ASSERT_EQ(p1.status, 200) << p1.raw;
    EXPECT_EQ(post("pdn/post", {{"id", "PDN-2026-0001"}}).body["journalId"], p1.body["journalId"]);
    EXPECT_NE(post("pdn/print", {{"id", "PDN-2026-0001"}}).body["html"].get<std::string>().find("DEBIT NOTE"),
              std::string::npos);
    // Confirmation is sent in the same call, so the delete goes straight through and removes the
    // one journal entry.
    const Answer gone = post("pdn/delete", {{"id", "PDN-2026-0001"}, {"confirmed", true}});
    ASSERT_EQ(gone.status, 200) << gone.raw;
    EXPECT_EQ(gone.body["journalsRemoved"], 1);
    EXPECT_TRUE(post("pdn/list", json::object()).body["rows"].empty());

    // A sales debit note adds to the invoice: its lines carry the amount directly.
    ASSERT_EQ(post("inv/save", kovira::testing::sampleInvoice("INV-0001")).status, 200);
    // The sales debit note's line has an amount and no quantity or rate: 200 at 18% gives 236,
    // with CGST 18 as half the tax.
    const json dn = {{"dnNo", "DN-2026-0001"}, {"dnDate", "2026-01-26"}, {"invRef", "INV-0001"},
                     {"seller", "Seller & Sons"}, {"sellerGstin", "33AABCP1234R1ZC"}, {"buyer", "Buyer Traders"},
                     {"buyerGstin", "33ABCDE1234F1Z5"}, {"reason", "Price Increase"},
                     {"rows", json::array({{{"desc", "Rate revision"}, {"hsn", "8471"}, {"amt", "200"}, {"gst", "18"}}})}};
    const Answer dsaved = post("dn/save", {{"note", dn}});
    ASSERT_EQ(dsaved.status, 200) << dsaved.raw;
    EXPECT_EQ(dsaved.body["note"]["grandNum"], 236);
    EXPECT_EQ(dsaved.body["note"]["cgst"], 18);
    // Posting the note marks it as posted in dn/list.
    const Answer d1 = post("dn/post", {{"id", "DN-2026-0001"}});
    ASSERT_EQ(d1.status, 200) << d1.raw;
    EXPECT_EQ(post("dn/list", json::object()).body["rows"][0]["posted"], true);
}

// A sales note dated in a GSTR-1 period filed with an ARN cannot be deleted: refused before any question.
TEST_F(NotesApi, ANoteInAFiledPeriodCannotBeDeleted) {
    // The note is saved while the server is running; the server is then stopped so the store can
    // be written directly.
    ASSERT_EQ(post("inv/save", kovira::testing::sampleInvoice("INV-0001")).status, 200);
    const Answer saved = post("cn/save", {{"note", note("CN-2026-0001", "1")}});
    ASSERT_EQ(saved.status, 200) << saved.raw;
    // The server is killed before the store file is opened here, so no server process is using
    // that file at the same time.
    proc.kill(SIGKILL);
    {
        auto store = kovira::platform::LocalStore::open(dir.path / "data" / "store.db");
        auto txn = store->begin();
        // The filing record's period jan-2026 covers the note's date of 2026-01-25, and the record
        // carries status filed and an ARN.
        txn.set(kovira::platform::keys::kFirmComplianceFilings,
                kovira::jsonText(json{{"C1:GSTR-1:jan-2026",
                                       {{"clientId", "C1"}, {"returnType", "GSTR-1"}, {"period", "jan-2026"},
                                        {"status", "filed"}, {"arn", "AA330126000001X"}}}}));
        ASSERT_TRUE(txn.commit().ok);
    }
    // The server restarts on the same data directory; a new browser is made for the restarted
    // process's port and signs in as the owner.
    proc.start(dir.path / "data");
    browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    ASSERT_EQ(browser->signIn(kOwner, kOwnerPassword).status, 200);
    ASSERT_EQ(post("session/claim", {{"force", true}}).status, 200);  // the killed server's session held the books

    // confirmed is already true, yet the answer is 409, so the filed period is checked before any
    // confirmation question.
    const Answer refused = post("cn/delete", {{"id", "CN-2026-0001"}, {"confirmed", true}});
    EXPECT_EQ(refused.status, 409) << refused.raw;
    EXPECT_EQ(refused.message(),
              "🔒 Return filed — this credit note is in a GSTR-1 period already FILED and cannot be deleted. Issue a "
              "corrective note in the current period instead.");
    // The refused delete leaves the note loadable.
    EXPECT_EQ(post("cn/load", {{"id", "CN-2026-0001"}}).status, 200);
}

}  // namespace notes_api_test
