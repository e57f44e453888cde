// The invoice register on the real server, over loopback: history and pages, lock and bulk lock,
// delete with its refusals, clear all with the one-time undo, the workbook of all invoices, receipts
// and the WhatsApp link. The journal side answers through the posting operations; while they refuse,
// anything that needs the books is refused and changes nothing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "api_client.hpp"
#include "server_process.hpp"
#include "zip_reader.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace register_api_test {

using kovira::platform::Identity;
using kovira::platform::Scope;

// A key reader that finds nothing, passed to storeKey for every key the tests build.
const kovira::platform::KeyReader kNoRaw = [](std::string_view) { return std::optional<std::string>(); };

std::string keyFor(const Scope& scope, std::string_view key) { return kovira::platform::storeKey(scope, key, kNoRaw); }

// Worked example for 1180: taxable is 1180 / 1.18 = 1000 and IGST the remaining 180, while two
// units at 1180 / 2.36 = 500 each also make 1000. The grand text keeps no digit grouping, and the
// buyer phone holds a space.
json invoice(const std::string& no, const std::string& date, const std::string& buyer, double total) {
    return json{{"id", no},
                {"invNo", no},
                {"invDate", date},
                {"invDue", date},
                {"buyerName", buyer},
                {"buyerGstin", "29ABCDE1234F1Z5"},
                {"sellerName", "Seller Co"},
                {"buyerPhone", "98765 43210"},
                {"taxable", total / 1.18},
                {"igst", total - total / 1.18},
                {"grandNum", total},
                {"grand", "₹" + std::to_string(static_cast<long>(total)) + ".00"},
                {"rows", {{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", 2}, {"unit", ""}, {"rate", total / 2.36}, {"gst", 18}}}}};
}

using kovira::testing::unzip;

using Answer = kovira::testing::ApiAnswer;

class RegisterApi : public ::testing::Test {
protected:
    kovira::testing::TempDir tmp{"api-register"};
    const fs::path dir = tmp.path;
    kovira::testing::ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;
    // Stays empty in these tests; SignedInRegister sets its user before seeding, so the keys land
    // in that client's namespace.
    Scope scope;  // nobody signed in: the practice's namespace

    void SetUp() override { fs::create_directories(dir / "data"); }
    void TearDown() override { proc.kill(SIGKILL); }

    // Saved invoices, and raw keys, placed in the store before the server opens it.
    void seed(const json& invoices, const std::map<std::string, std::string>& raw = {}) {
        // Runs while no server is up; each test seeds before start(), or after killing the server.
        auto store = kovira::platform::LocalStore::open(dir / "data" / "store.db");
        auto txn = store->begin();
        txn.setList(keyFor(scope, kovira::platform::keys::kInvSavedList), invoices);
        for (const auto& [k, v] : raw) txn.set(k, v);
        ASSERT_TRUE(txn.commit().ok);
    }

    void start() {
        proc.start(dir / "data");
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }

    // A status of 0 means no answer came back; the expectation records it and the test goes on.
    Answer post(const std::string& action, const json& body = json::object()) {
        Answer a = browser->post(action, body);
        EXPECT_NE(a.status, 0) << action;
        return a;
    }

    // Asks, checks the question, and repeats the call confirmed as the page does.
    Answer confirmed(const std::string& action, const json& body, const std::string& question) {
        // The first call only asks; its confirm block carries the question and a repeat of module,
        // action and body, which is posted again to module/action with confirmed set to true.
        const Answer ask = post(action, body);
        EXPECT_EQ(ask.status, 200) << ask.raw;
        EXPECT_EQ(ask.body.value("needsConfirm", false), true) << ask.raw;
        EXPECT_EQ(ask.confirm().value("text", ""), question);
        json again = ask.confirm()["repeat"]["body"];
        again["confirmed"] = true;
        return post(ask.confirm()["repeat"]["module"].get<std::string>() + "/" +
                        ask.confirm()["repeat"]["action"].get<std::string>(),
                    again);
    }

    // Asks with local true because, in server mode, the history answer has no rows.
    json rows(const json& body = json{{"local", true}}) { return post("reg/history", body).body["rows"]; }
    // Reads an invoice back through inv/load to check what the server stored.
    json stored(const std::string& id) { return post("inv/load", json{{"id", id}}).body["invoice"]; }
    size_t count() { return rows().size(); }
};

TEST_F(RegisterApi, HistoryListsSortsAndShowsNamesAsText) {
    seed(json::array({invoice("INV-10", "2026-05-02", "<script>alert(1)</script>", 1180),
                      invoice("INV-9", "2026-05-01", "alpha", 118000), invoice("ABC-100", "2026-05-03", "Beta", 50)}));
    start();
    // Server mode is on by default: the window asks for pages, with the year choice.
    const Answer open = post("reg/history", json::object());
    ASSERT_EQ(open.status, 200) << open.raw;
    EXPECT_EQ(open.body["serverMode"], true);
    EXPECT_EQ(open.body["fyChoices"].size(), 6u);
    EXPECT_FALSE(open.body.contains("rows"));

    // The ascending sort by number gives INV-9, INV-10, ABC-100, following the numeric part; plain
    // text order would put ABC-100 first.
    const Answer local = post("reg/history", json{{"local", true}, {"sort", {{"key", "invno"}, {"desc", false}}}});
    EXPECT_EQ(local.body["countText"], "3 invoices saved");
    std::vector<std::string> order;
    for (const auto& r : local.body["rows"]) order.push_back(r["invNo"]);
    EXPECT_EQ(order, (std::vector<std::string>{"INV-9", "INV-10", "ABC-100"}));
    EXPECT_EQ(local.body["sort"]["indicators"]["invno"], "▲");
    EXPECT_EQ(local.body["rows"][1]["buyerName"], "<script>alert(1)</script>");  // the page writes it as text
    EXPECT_EQ(local.body["rows"][0]["paymentText"], "🔴 Unpaid");
    EXPECT_EQ(local.body["rows"][0]["lifeText"], "💾 Saved");
    EXPECT_EQ(local.body["rows"][0]["date"], "01-05-2026");

    // The search ignores case, so ALPHA finds alpha.
    const Answer found = post("reg/history", json{{"local", true}, {"search", "ALPHA"}});
    ASSERT_EQ(found.body["rows"].size(), 1u);
    EXPECT_EQ(found.body["rows"][0]["invNo"], "INV-9");
    EXPECT_EQ(post("reg/history", json{{"local", true}, {"search", "zzz"}}).body["emptyText"], "No saved invoices found.");

    // Switching query mode off is answered with a toast, and the next open reports serverMode
    // false.
    const Answer off = post("reg/query-mode", json{{"on", false}});
    EXPECT_EQ(off.toasts(), std::vector<std::string>{"Document lists: LOCAL (hydrated)"});
    EXPECT_EQ(post("reg/history", json::object()).body["serverMode"], false);
}

TEST_F(RegisterApi, ServerPagesOfFifty) {
    json list = json::array();
    // 120 invoices in the year that starts in 2026, plus OLD-1 in the year before, all for the
    // same buyer.
    for (int i = 0; i < 120; ++i) list.push_back(invoice("P-" + std::to_string(i), "2026-06-01", "Same Buyer", 100));
    list.push_back(invoice("OLD-1", "2026-03-31", "Same Buyer", 100));
    seed(list);
    start();
    std::set<std::string> seen;
    for (int p = 0; p < 3; ++p) {
        // seq comes back unchanged in each answer. Worked example: 120 rows in pages of 50 give
        // 50, 50 and then 20, and only the last is marked done.
        const Answer a = post("reg/page", json{{"fyStart", 2026}, {"page", p}, {"seq", 7 + p}});
        ASSERT_EQ(a.status, 200) << a.raw;
        EXPECT_EQ(a.body["seq"], 7 + p);
        for (const auto& r : a.body["rows"]) seen.insert(r["invNo"].get<std::string>());
        if (p < 2) {
            EXPECT_EQ(a.body["rows"].size(), 50u);
            EXPECT_EQ(a.body["done"], false);
            EXPECT_EQ(a.body["pagerText"], "Page " + std::to_string(p + 1) + " · 50 shown");
        } else {
            EXPECT_EQ(a.body["rows"].size(), 20u);
            EXPECT_EQ(a.body["done"], true);
            EXPECT_EQ(a.body["pagerText"], "Page 3 · 20 shown (end)");
        }
    }
    EXPECT_EQ(seen.size(), 120u);  // no row on two pages, the earlier year on none
    // The earlier year holds only OLD-1; an empty result names the year and the search text.
    EXPECT_EQ(post("reg/page", json{{"fyStart", 2025}}).body["rows"].size(), 1u);
    const Answer none = post("reg/page", json{{"fyStart", 2026}, {"search", "nobody"}});
    EXPECT_EQ(none.body["emptyText"], "No invoices for FY 2026-27 matching “nobody”.");
}

TEST_F(RegisterApi, LockBulkLockAndDeleteWithItsRefusals) {
    // Seeds, as raw JSON text under the firm's filings key, a GSTR-1 filing with an ARN for the
    // period APR-1 belongs to.
    seed(json::array({invoice("INV-1", "2026-05-01", "Ravi", 1180), invoice("INV-2", "2026-05-02", "Other", 500), invoice("INV-3", "2026-05-03", "Meena", 90),
                      invoice("APR-1", "2026-04-15", "April Buyer", 10)}),
         {{std::string(kovira::platform::keys::kFirmComplianceFilings),
           kovira::jsonText(json{{"C1:GSTR-1:apr-2026",
                                  {{"clientId", "C1"}, {"returnType", "GSTR-1"}, {"period", "apr-2026"},
                                   {"status", "filed"}, {"arn", "AA330526000001X"}}}})}});
    start();

    // Lock after the question; a filed invoice cannot be deleted; unlock again.
    const Answer locked = confirmed("reg/lock", json{{"id", "INV-1"}},
                                    "Mark invoice INV-1 as FILED?\n\nOnce filed it is LOCKED — it cannot be edited or "
                                    "deleted. Any correction must be made through a Credit/Debit Note (as per GST "
                                    "rules).\n\nProceed?");
    EXPECT_EQ(locked.toasts(), std::vector<std::string>{"🔒 Invoice INV-1 marked FILED and locked."});
    EXPECT_EQ(stored("INV-1")["filed"], true);
    const Answer noDelete = post("reg/delete", json{{"id", "INV-1"}});
    EXPECT_EQ(noDelete.status, 409);
    EXPECT_EQ(noDelete.message(),
              "🔒 Invoice INV-1 is marked FILED and cannot be deleted. Issue a Credit/Debit Note for any correction.");
    const Answer unlocked =
        confirmed("reg/lock", json{{"id", "INV-1"}},
                  "Unlock invoice INV-1? (Only if it was marked filed by mistake — not after it is genuinely filed in GSTR-1.)");
    EXPECT_EQ(unlocked.toasts(), std::vector<std::string>{"🔓 Invoice INV-1 unlocked."});

    // A period whose GSTR-1 is filed with an ARN: refused before any question.
    const Answer arn = post("reg/delete", json{{"id", "APR-1"}});
    EXPECT_EQ(arn.status, 409);
    EXPECT_EQ(arn.message(),
              "🔒 Return filed (ARN on record) — this invoice cannot be deleted. Issue a Credit Note for any correction.");
    EXPECT_TRUE(arn.confirm().is_null());
    EXPECT_EQ(arn.body["effects"][0]["ms"], 6000);

    // Bulk lock.
    EXPECT_EQ(post("reg/lock-selected", json{{"ids", json::array()}}).message(), "Tick the invoices to lock");
    EXPECT_EQ(post("reg/lock-selected", json{{"ids", {"INV-3", "NOPE"}}}).message(),
              "Could not resolve the selected invoices in the loaded list — turn off Server query mode and try again.");
    // INV-3 and APR-1 make a count of 2, in the question and in the toast, and each gets filedAt.
    const Answer bulk = confirmed("reg/lock-selected", json{{"ids", {"INV-3", "APR-1"}}},
                                  "🔒 Lock 2 invoice(s) as FILED in GSTR-1?\n\nUse this for invoices whose GSTR-1 is "
                                  "already filed. Once locked:\n• They CANNOT be edited or deleted (by anyone, incl. "
                                  "admin)\n• Their sales journal is protected too\n• Corrections must go through a "
                                  "Credit/Debit Note\n\nThis is permanent. Proceed?");
    EXPECT_EQ(bulk.toasts(),
              std::vector<std::string>{"🔒 Locked 2 invoice(s) as FILED. They can no longer be edited or deleted."});
    EXPECT_FALSE(stored("INV-3").value("filedAt", "").empty());
    EXPECT_EQ(post("reg/lock-selected", json{{"ids", {"INV-3"}}}).message(), "All selected invoices are already locked.");

    // A draft leaves without touching the books.
    const Answer del = confirmed("reg/delete", json{{"id", "INV-1"}},
                                 "Delete invoice INV-1 for Ravi (₹1180.00)?\n\nThis will also REVERSE the journal "
                                 "entries posted to Accounts.\nThis cannot be undone.");
    EXPECT_EQ(del.toasts(), std::vector<std::string>{"✅ Invoice deleted"});
    EXPECT_EQ(post("inv/load", json{{"id", "INV-1"}}).status, 404);

    EXPECT_EQ(count(), 3u);
}

TEST_F(RegisterApi, PaymentsNeedTheBooksAndRefuseNonsense) {
    seed(json::array({invoice("INV-5", "2026-05-01", "Ravi", 118000)}));
    start();
    // The heading uses grouped digits while the amount field is plain; an unpaid invoice cannot be
    // marked unpaid.
    const Answer dialog = post("reg/payment-dialog", json{{"id", "INV-5"}});
    ASSERT_EQ(dialog.status, 200) << dialog.raw;
    EXPECT_EQ(dialog.body["heading"], "Invoice INV-5 — Total: ₹1,18,000.00");
    EXPECT_EQ(dialog.body["amount"], "118000.00");
    EXPECT_EQ(dialog.body["canMarkUnpaid"], false);
    EXPECT_NE(std::find(dialog.body["banks"].begin(), dialog.body["banks"].end(), json("Bank Account")),
              dialog.body["banks"].end());

    EXPECT_EQ(post("reg/payment", json{{"id", "INV-5"}, {"amount", "0"}}).message(), "Enter payment amount");
    // 2,00,000 exceeds the 1,18,000 due, and the message states both.
    EXPECT_EQ(post("reg/payment", json{{"id", "INV-5"}, {"amount", 200000}}).message(),
              "⚠️ ₹2,00,000.00 is more than the balance due of ₹1,18,000.00 — enter at most the balance.");
    // With nobody signed in there are no books: the receipt is recorded on the invoice and said to be unposted.
    const Answer pay = post("reg/payment", json{{"id", "INV-5"}, {"amount", 50000}, {"mode", "UPI"}});
    // Worked example: 50,000 of 1,18,000 makes the invoice partial.
    EXPECT_EQ(pay.status, 200) << pay.raw;
    EXPECT_NE(pay.body.value("message", "").find(" · ⚠️ not posted to ledger"), std::string::npos) << pay.raw;
    EXPECT_EQ(stored("INV-5").value("paymentStatus", ""), "partial");

    const Answer wa = post("reg/wa", json{{"id", "INV-5"}});
    ASSERT_EQ(wa.status, 200) << wa.raw;
    // Worked example: the stored phone 98765 43210 becomes 919876543210, and the text opens with a
    // greeting to the buyer.
    EXPECT_EQ(wa.body["url"].get<std::string>().rfind("https://wa.me/919876543210?text=Hey%20Ravi%2C", 0), 0u);
    EXPECT_EQ(wa.toasts(), std::vector<std::string>{
                               "💡 WhatsApp opened. Attach the saved PDF in the chat if you want to send the file too."});
    // Without an invoice number the current form has nothing to send.
    EXPECT_EQ(post("reg/wa-current", json{{"buyerName", "X"}}).message(), "Enter an invoice number first");
}

TEST_F(RegisterApi, WorkbookOfAllInvoices) {
    start();
    // With nothing stored the export is refused; the server is then killed so the store can be
    // written directly, and started again.
    EXPECT_EQ(post("reg/export").message(), "No saved invoices to export");
    proc.kill(SIGKILL);
    json evil = invoice("INV-7", "2026-05-01", "=HYPERLINK(\"http://x\")", 1180);
    seed(json::array({evil, invoice("INV-8", "2026-05-02", "Meena", 500)}));
    start();
    const Answer r = post("reg/export");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The answer is a zip archive; these four bytes are its signature.
    EXPECT_EQ(r.raw.substr(0, 4), std::string("PK\x03\x04", 4));
    auto disposition = r.headers.find("Content-Disposition");
    ASSERT_NE(disposition, r.headers.end());
    EXPECT_NE(disposition->second.find("Sales_Invoices_"), std::string::npos);
    // The workbook names both sheets; sheet1 holds the summary and sheet2 the line items.
    const auto files = unzip(r.raw);
    ASSERT_TRUE(files.count("xl/workbook.xml"));
    const std::string& wb = files.at("xl/workbook.xml");
    EXPECT_NE(wb.find("name=\"Invoice Summary\""), std::string::npos);
    EXPECT_NE(wb.find("name=\"Line Items\""), std::string::npos);
    const std::string& summary = files.at("xl/worksheets/sheet1.xml");
    const std::string& lines = files.at("xl/worksheets/sheet2.xml");
    EXPECT_NE(summary.find("Grand Total (₹)"), std::string::npos);
    EXPECT_NE(summary.find("'=HYPERLINK"), std::string::npos);  // text, never a formula
    EXPECT_EQ(summary.find("<f>"), std::string::npos);
    EXPECT_NE(summary.find("width=\"26.7109375\""), std::string::npos);  // Buyer, 26 characters
    EXPECT_NE(lines.find(">NOS<"), std::string::npos);                  // unit defaults to NOS
    EXPECT_NE(lines.find("width=\"30.7109375\""), std::string::npos);   // Description, 30 characters
}

class SignedInRegister : public RegisterApi {
protected:
    const std::string email = "owner@example.in";
    // Creates the user in the cloud database with a roster row holding the clear-all right, seeds
    // four invoices in that user's namespace, then signs in, which is when the rights are read.
    void addClient(bool allowClearAll) {
        kovira::cloud::CloudDbPool pool("sqlite:" + (dir / "data" / "cloud.db").string(), 1, true);
        auto db = pool.lease();
        const json user = kovira::cloud::addUser(*db, email, "Secret123", "client");
        // The client's rights come from the practice's roster at sign-in.
        db->exec("INSERT INTO client_roster (owner_id, display_name, allow_clear_all) VALUES ($1, $2, $3)",
                 {user["id"], "Owner", allowClearAll});
        // Set before seed, so keyFor places the invoices under the client's scope, where the
        // signed-in server reads them.
        scope.user = Identity{email, "", "client", ""};
        std::map<std::string, std::string> raw;
        seed(json::array({invoice("A-1", "2026-05-01", "One", 10), invoice("A-2", "2026-05-02", "Two", 20),
                          invoice("A-3", "2026-05-03", "Three", 30), invoice("A-4", "2026-05-04", "Four", 40)}),
             raw);
        start();
        const Answer in = post("auth/signin", json{{"email", email}, {"password", "Secret123"}});
        ASSERT_EQ(in.status, 200) << in.raw;
    }
};

TEST_F(SignedInRegister, TypedCountThenOneTimeUndo) {
    addClient(true);
    const json before = rows();
    ASSERT_EQ(before.size(), 4u);
    EXPECT_EQ(post("reg/history", json{{"local", true}}).body["canClearAll"], true);

    // Without typed, the call only returns the prompt with the count to type.
    const Answer ask = post("reg/clear-all");
    EXPECT_EQ(ask.body["prompt"], "⚠️ This permanently clears ALL 4 saved invoices.\n\nA one-time Undo backup is saved "
                                  "in THIS browser, but for real safety Export first.\n\nType  4  to confirm:");
    // Worked example: 4 invoices are stored, so 3 does not match and nothing is cleared; no backup
    // exists yet.
    const Answer wrong = post("reg/clear-all", json{{"typed", "3"}});
    EXPECT_EQ(wrong.message(), "❌ Clear cancelled — confirmation did not match.");
    EXPECT_EQ(count(), 4u);
    EXPECT_EQ(post("reg/restore").message(), "No recovery backup found.");

    // The count still matches with spaces around it; clearing leaves a one-time backup.
    const Answer cleared = post("reg/clear-all", json{{"typed", " 4 "}});
    ASSERT_EQ(cleared.status, 200) << cleared.raw;
    EXPECT_EQ(cleared.toasts(), std::vector<std::string>{"🗑️ Cleared 4 saved invoices. ♻️ Undo is available."});
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(post("reg/recovery").body["hasRecovery"], true);
    EXPECT_EQ(post("reg/clear-all").message(), "Nothing to clear.");

    // The restore asks first; once confirmed, the rows return exactly as before and the backup is
    // gone.
    const Answer ask2 = post("reg/restore");
    EXPECT_EQ(ask2.confirm()["text"].get<std::string>().rfind("Restore \"saved invoices\" backed up ", 0), 0u);
    json again = ask2.confirm()["repeat"]["body"];
    again["confirmed"] = true;
    const Answer restored = post("reg/restore", again);
    EXPECT_EQ(restored.toasts(), std::vector<std::string>{"♻️ Restored."});
    EXPECT_EQ(kovira::jsonText(rows()), kovira::jsonText(before));
    EXPECT_EQ(post("reg/restore").message(), "No recovery backup found.");  // one time only
}

// A real invoice, posted, paid in two receipts, marked unpaid, and deleted: the books move first each time.
TEST_F(SignedInRegister, ReceiptsAndDeleteGoThroughTheBooks) {
    addClient(false);
    // The books alone: this client keeps no stock, so the delete leaves no stock list behind to guard.
    ASSERT_EQ(post("stk/mode", json{{"mode", "off"}}).status, 200);
    const json form{{"invNo", "PAY-1"},
                    {"invDate", "2026-05-01"},
                    {"itemType", "goods"},
                    {"sellerGstin", "33AABCP1234R1ZC"},
                    {"sellerName", "Seller Co"},
                    {"buyerGstin", "29ABCDE1234F1Z5"},
                    {"buyerName", "Ravi Traders"},
                    {"rows", {{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", "1"}, {"rate", "100000"}, {"gst", "18"}}}}};
    ASSERT_EQ(post("inv/save", form).body["saved"], true);
    // The invoice is saved, then posted, and the register shows it as posted.
    const Answer posted = post("inv/post", json{{"invNo", "PAY-1"}});
    ASSERT_EQ(posted.status, 200) << posted.raw;
    const json row = post("reg/history", json{{"local", true}, {"search", "PAY-1"}}).body["rows"][0];
    EXPECT_EQ(row["lifeText"], "📊 Posted");

    // Worked example: 1,00,000 at 18% is 1,18,000; 50,000 received leaves 68,000, which the dialog
    // then offers.
    const Answer part = post("reg/payment", json{{"id", "PAY-1"}, {"amount", 50000}, {"mode", "UPI"}, {"ref", "UTR9"},
                                                 {"date", "2026-05-10"}, {"bank", "Bank Account"}});
    ASSERT_EQ(part.status, 200) << part.raw;
    EXPECT_EQ(part.toasts(),
              std::vector<std::string>{"⚡ Partial — ₹68,000.00 pending — UPI | Ref: UTR9 · posted to ledger"});
    json inv = stored("PAY-1");
    EXPECT_EQ(inv["paymentStatus"], "partial");
    EXPECT_EQ(inv["balanceDue"], 68000);
    EXPECT_EQ(post("reg/payment-dialog", json{{"id", "PAY-1"}}).body["amount"], "68000.00");

    // The remaining 68,000 in cash makes the invoice paid; any further amount, even 1, is refused
    // with 400.
    const Answer rest = post("reg/payment", json{{"id", "PAY-1"}, {"amount", 68000}, {"mode", "Cash"}});
    ASSERT_EQ(rest.status, 200) << rest.raw;
    EXPECT_EQ(rest.toasts(), std::vector<std::string>{"✅ Fully Paid — Cash · posted to ledger"});
    EXPECT_EQ(stored("PAY-1")["paymentStatus"], "paid");
    EXPECT_EQ(post("reg/payment", json{{"id", "PAY-1"}, {"amount", 1}}).status, 400);

    // Marking it unpaid reverses both receipts and sets the paid amount back to 0.
    const Answer unpaid = post("reg/unpaid", json{{"id", "PAY-1"}});
    ASSERT_EQ(unpaid.status, 200) << unpaid.raw;
    EXPECT_EQ(unpaid.body["receiptsReversed"], 2);
    EXPECT_EQ(unpaid.toasts(), std::vector<std::string>{"↩️ Invoice marked as Unpaid — receipt reversed in ledger"});
    inv = stored("PAY-1");
    EXPECT_EQ(inv["paymentStatus"], "unpaid");
    EXPECT_EQ(inv["paidAmount"], 0);

    // After reg/unpaid reversed both receipts, the delete reports one journal entry reversed.
    const Answer del = confirmed("reg/delete", json{{"id", "PAY-1"}},
                                 "Delete invoice PAY-1 for Ravi Traders (₹1,18,000.00)?\n\nThis will also REVERSE the "
                                 "journal entries posted to Accounts.\nThis cannot be undone.");
    ASSERT_EQ(del.status, 200) << del.raw;
    EXPECT_EQ(del.toasts(), std::vector<std::string>{"✅ Invoice deleted + 1 journal entry reversed"});
    EXPECT_EQ(post("inv/load", json{{"id", "PAY-1"}}).status, 404);
}

TEST_F(SignedInRegister, RefusedWithoutTheRight) {
    addClient(false);
    // Without the roster right the flag reads false, and a correctly typed count is still refused
    // with 403, leaving all four invoices.
    EXPECT_EQ(post("reg/history", json{{"local", true}}).body["canClearAll"], false);
    const Answer a = post("reg/clear-all", json{{"typed", "4"}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(count(), 4u);
}

}  // namespace register_api_test
