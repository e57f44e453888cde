// Purchase bills on the real server over loopback: save, register, open, post, print, delete, refusals.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <map>
#include <vector>

#include "api_client.hpp"
#include "loopback_server.hpp"
#include "signed_in_api.hpp"
#include "common/json.hpp"
#include "server_process.hpp"

using kovira::json;

namespace purchase_api_test {

using Answer = kovira::testing::ApiAnswer;

// Worked example: one row of 100 KGS at 100 is 10,000 taxable; 18% adds 1,800, for 11,800 in all.
// TDS at the 2% in tdsSection is 200, leaving 11,600 payable. The supplier and buyer are in
// different states, and the supplier name carries angle brackets for the escaping checks.
json bill(const std::string& number) {
    return json{{"billNo", number},
                {"billDate", "2026-01-20"},
                {"supInv", "RT/881"},
                {"supName", "Ravi <Transport>"},
                {"supGstin", "29AAACR5055K1Z3"},
                {"supState", "Karnataka"},
                {"buyerGstin", "27AAPFU0939F1ZV"},
                {"buyerState", "Maharashtra"},
                {"itemType", "goods"},
                {"tdsOn", true},
                {"tdsSection", "194C|2"},
                {"rows", {{{"desc", "Steel rod"}, {"hsn", "7214"}, {"qty", "100"}, {"unit", "KGS"}, {"rate", "100"}, {"gst", "18"}}}}};
}

// Each test starts its own server with a user signed in, through the SignedInApi base.
class PurchaseApi : public kovira::testing::SignedInApi {
protected:
    PurchaseApi() : SignedInApi("api-purchase") {}
    void SetUp() override {
        SignedInApi::SetUp();
        startSignedIn();
    }
    // The bill numbers of the whole register, in the order pi/list gives them.
    std::vector<std::string> numbers() {
        std::vector<std::string> out;
        const Answer a = post("pi/list", json::object());
        for (const auto& b : a.body["bills"]) out.push_back(b["billNo"]);
        return out;
    }
};

TEST_F(PurchaseApi, SaveListLoadPostPrintDelete) {
    // A new bill gets a PI- number, and the unit list begins with KGS.
    const Answer fresh = post("pi/new", json::object());
    ASSERT_EQ(fresh.status, 200) << fresh.raw;
    EXPECT_EQ(fresh.body["bill"]["billNo"].get<std::string>().rfind("PI-", 0), 0u);
    EXPECT_EQ(fresh.body["units"][0], "KGS");

    // Calculation alone stores nothing; the totals follow the worked numbers of bill(), and the
    // tax line is IGST because supplier and buyer are in different states.
    const Answer calc = post("pi/calc", bill("PI-2026-0001"));
    ASSERT_EQ(calc.status, 200);
    EXPECT_EQ(calc.body["display"]["grandText"], "₹11,800.00");
    EXPECT_EQ(calc.body["display"]["taxLines"][0]["label"], "IGST@18%");
    EXPECT_EQ(calc.body["display"]["tdsLine"],
              "TDS @ 2% on ₹10,000.00 = ₹200.00 · net payable to supplier ₹11,600.00");

    // Saving does not post; the unknown supplier is added to the vendor master, with the name kept
    // as typed.
    const Answer saved = post("pi/save", bill("PI-2026-0001"));
    ASSERT_EQ(saved.status, 200) << saved.raw;
    EXPECT_EQ(saved.body["message"],
              "💾 Purchase bill PI-2026-0001 saved — but it is NOT in your books yet.\nUntil you post it, the purchase "
              "stays out of your P&L and the input tax credit is unclaimed.");
    EXPECT_EQ(saved.body["vendorAdded"]["text"], "✅ Vendor \"Ravi <Transport>\" added to your master");

    // The search ignores case, and the year filter keeps the bill only in the financial year its
    // date falls in.
    Answer list = post("pi/list", {{"q", "ravi"}});
    ASSERT_EQ(list.body["bills"].size(), 1u);
    EXPECT_EQ(list.body["bills"][0]["booksText"], "NOT IN BOOKS");
    EXPECT_EQ(list.body["bills"][0]["status"], "Unpaid");
    EXPECT_EQ(list.body["bills"][0]["dateText"], "20-01-2026");
    EXPECT_TRUE(post("pi/list", {{"q", "nobody"}}).body["bills"].empty());
    EXPECT_EQ(post("pi/list", {{"year", "2025-26"}}).body["bills"].size(), 1u);
    EXPECT_TRUE(post("pi/list", {{"year", "2026-27"}}).body["bills"].empty());

    // Loading returns the stored TDS section and its amount, 2% of 10,000.
    const Answer loaded = post("pi/load", {{"id", "PI-2026-0001"}});
    ASSERT_EQ(loaded.status, 200);
    EXPECT_EQ(loaded.body["bill"]["tdsSection"], "194C|2");
    EXPECT_EQ(loaded.body["bill"]["tdsAmt"], 200);
    EXPECT_EQ(loaded.toasts(), std::vector<std::string>{"✅ Invoice loaded — edit and click Save Purchase Invoice to update"});

    // The Accounts page's sweep lists the bill until it is posted.
    const auto sweepHas = [&] {
        const Answer u = post("acc/unposted", json::object());
        EXPECT_EQ(u.status, 200) << u.raw;
        for (const auto& k : u.body["kinds"])
            if (k["kind"] == "purchase") return k.dump().find("PI-2026-0001") != std::string::npos;
        return false;
    };
    EXPECT_TRUE(sweepHas());

    const Answer posted = post("pi/post", {{"id", "PI-2026-0001"}});
    ASSERT_EQ(posted.status, 200) << posted.raw;
    EXPECT_EQ(posted.body["changed"], true);
    // Worked example: the purchase is debited with the 11,800 total, 200 goes to TDS, and the
    // supplier is credited with the remaining 11,600.
    EXPECT_EQ(posted.toasts().back(),
              "Posted to Accounts: Dr Purchase ₹11,800.00 | TDS ₹200.00 | Cr Ravi <Transport> ₹11,600.00");
    EXPECT_EQ(post("pi/list", json::object()).body["bills"][0]["booksText"], "in books");
    EXPECT_FALSE(sweepHas());

    const Answer printed = post("pi/print", {{"id", "PI-2026-0001"}});
    ASSERT_EQ(printed.status, 200);
    EXPECT_EQ(printed.body["title"], "BILL-PI-2026-0001");
    // The printed supplier name has its brackets escaped, and the raw form must not appear.
    const std::string html = printed.body["html"];
    EXPECT_NE(html.find("PURCHASE BILL"), std::string::npos);
    EXPECT_NE(html.find("Date: 20-01-2026"), std::string::npos);
    EXPECT_NE(html.find("Ravi &lt;Transport&gt;"), std::string::npos);
    EXPECT_EQ(html.find("Ravi <Transport>"), std::string::npos);

    // The register as files.
    const Answer csv = browser->get("pi/csv");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.raw.rfind("Bill No,Date,Due Date,Supplier Invoice No,Supplier,", 0), 0u) << csv.raw;
    EXPECT_NE(csv.raw.find("PI-2026-0001,2026-01-20,,RT/881,Ravi <Transport>,"), std::string::npos) << csv.raw;
    const Answer xlsx = browser->get("pi/workbook");
    ASSERT_EQ(xlsx.status, 200);
    EXPECT_EQ(xlsx.raw.rfind("PK", 0), 0u);

    // Deleting asks first, then the entry leaves with the bill.
    const Answer ask = post("pi/delete", {{"id", "PI-2026-0001"}});
    EXPECT_EQ(ask.body["needsConfirm"], true);
    EXPECT_EQ(numbers().size(), 1u);
    const Answer del = post("pi/delete", {{"id", "PI-2026-0001"}, {"confirmed", true}});
    ASSERT_EQ(del.status, 200) << del.raw;
    EXPECT_EQ(del.body["journalsReversed"], 1);
    EXPECT_TRUE(numbers().empty());
}

TEST_F(PurchaseApi, BadInputIsRefusedWithItsTextAndNothingStored) {
    // Each case names the failure, the status expected and the exact message the server gives.
    struct Case {
        const char* name;
        json body;
        int status;
        std::string text;
    };
    json negative = bill("PI-2");
    negative["rows"][0]["qty"] = "-5";
    json badDate = bill("PI-3");
    badDate["billDate"] = "31/02/2026";
    // The long number has 17 characters against the 16 allowed, and the unreadable date names a
    // day that the month does not have.
    const std::vector<Case> cases = {
        {"no number", bill(""), 400, "Enter Bill Number"},
        {"too long", bill("PI-2026-000000001"), 400, "❌ Invoice number can have at most 16 characters"},
        {"negative quantity", negative, 400, "❌ Line 1: Qty cannot be negative (entered: -5)"},
        {"unreadable date", badDate, 400, "❌ Bill Date is not a valid date (YYYY-MM-DD): 31/02/2026"},
    };
    for (const auto& c : cases) {
        const Answer a = post("pi/save", c.body);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.message(), c.text) << c.name;
    }
    // None of the refused saves left a bill behind.
    EXPECT_TRUE(numbers().empty());

    ASSERT_EQ(post("pi/save", bill("PI-1")).status, 200);
    // Numbers are matched without regard to case, so pi-1 clashes with PI-1 and gets 409, while
    // the register still shows only the first.
    const Answer clash = post("pi/save", bill("pi-1"));
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.message().rfind("Purchase Bill pi-1 ALREADY EXISTS.", 0), 0u) << clash.message();
    EXPECT_EQ(numbers(), std::vector<std::string>{"PI-1"});
}

// The trial balance of FY 2025-26: closing balance per ledger, and the totals row.
std::map<std::string, std::string> trialOf(const std::function<Answer(const std::string&, const json&)>& post,
                                           std::string* drTotal, std::string* crTotal) {
    // Takes the call as a function so that a lambda around the fixture's protected post can be
    // passed in.
    std::map<std::string, std::string> out;
    const Answer a = post("accounts/trial", {{"fy", "2025-26"}});
    EXPECT_EQ(a.status, 200) << a.raw;
    for (const auto& t : a.body["report"]["tables"])
        for (const auto& r : t["rows"]) {
            // A ledger row has its name in the first cell and its closing balance in the sixth;
            // the TOTAL row has the Dr and Cr totals in cells 3 and 4.
            if (r.value("kind", "") == "row") out[r["cells"][0]] = r["cells"][5];
            else if (r["cells"][0] == "TOTAL") {
                *drTotal = r["cells"][3];
                *crTotal = r["cells"][4];
            }
        }
    return out;
}

TEST_F(PurchaseApi, PayingASavedBillPostsItThenSettlesTheCreditor) {
    ASSERT_EQ(post("pi/save", bill("PI-2026-0007")).status, 200);
    // Wraps the fixture's post so that the free function trialOf can call it.
    const auto callPost = [this](const std::string& r, const json& b) { return post(r, b); };

    // The dialog offers the bill's total less its stored TDS.
    const Answer dlg = post("pi/pay-dialog", {{"id", "PI-2026-0007"}, {"from", "mark"}});
    ASSERT_EQ(dlg.status, 200) << dlg.raw;
    EXPECT_EQ(dlg.body["amount"], "11600.00");
    EXPECT_EQ(dlg.body["ref"], "PI-2026-0007");
    EXPECT_EQ(dlg.body["status"], "unpaid");

    // Part first: the bill is not in the books yet, so paying posts it before the payment.
    const Answer part = post("pi/pay", {{"billNo", "PI-2026-0007"}, {"amount", "5000"}, {"date", "2026-01-25"},
                                        {"mode", "Cash"}, {"ref", "V-1"}});
    ASSERT_EQ(part.status, 200) << part.raw;
    EXPECT_EQ(part.body["status"], "partial");
    EXPECT_EQ(part.toasts().back(), "⚡ Partial — ₹6,600.00 pending — Cash | Ref: V-1 · posted to ledger");
    json row = post("pi/list", json::object()).body["bills"][0];
    EXPECT_EQ(row["booksText"], "in books");
    EXPECT_EQ(row["status"], "Partly paid");
    EXPECT_EQ(row["balanceText"], "₹6,600.00");

    // The rest, from the bank, settles the bill.
    const Answer rest = post("pi/pay", {{"billNo", "PI-2026-0007"}, {"amount", 6600}, {"date", "2026-01-26"},
                                        {"mode", "Bank Transfer (NEFT/RTGS)"}, {"bank", "HDFC Bank"}});
    ASSERT_EQ(rest.status, 200) << rest.raw;
    EXPECT_EQ(rest.body["status"], "paid");
    row = post("pi/list", json::object()).body["bills"][0];
    EXPECT_EQ(row["status"], "Paid");
    EXPECT_EQ(row["paidText"], "₹11,600.00");

    std::string dr, cr;
    std::map<std::string, std::string> tb = trialOf(callPost, &dr, &cr);
    // Debits and credits agree: cash 5,000 and the bank 6,600 are both credited, and the
    // supplier's 11,600 credit is cleared.
    EXPECT_EQ(dr, cr);
    EXPECT_FALSE(dr.empty());
    // A settled creditor shows no balance ("—").
    EXPECT_TRUE(!tb.count("Ravi <Transport>") || tb["Ravi <Transport>"] == "—") << tb["Ravi <Transport>"];
    EXPECT_EQ(tb["Cash in Hand"], "5,000.00 Cr");
    EXPECT_EQ(tb["HDFC Bank"], "6,600.00 Cr");

    // The same amount again is a payment of its own: it goes on account, the bill stays paid.
    const Answer again = post("pi/pay", {{"billNo", "PI-2026-0007"}, {"amount", 6600}, {"date", "2026-01-26"},
                                         {"mode", "Bank Transfer (NEFT/RTGS)"}, {"bank", "HDFC Bank"}});
    ASSERT_EQ(again.status, 200) << again.raw;
    EXPECT_NE(again.body["journalId"], rest.body["journalId"]);
    tb = trialOf(callPost, &dr, &cr);
    EXPECT_EQ(dr, cr);
    EXPECT_EQ(tb["Ravi <Transport>"], "6,600.00 Dr");
    EXPECT_EQ(post("pi/list", json::object()).body["bills"][0]["paidText"], "₹11,600.00");
}

TEST_F(PurchaseApi, PaymentRefusals) {
    // One bill with no supplier, and one whose only row has rate 0, so its total is zero.
    json noSupplier = bill("PI-9");
    noSupplier["supName"] = "";
    json zero = bill("PI-9");
    zero["rows"][0]["rate"] = "0";
    struct Case {
        const char* name;
        const char* route;
        json body;
        std::string text;
    };
    // The refusal depends on the from field: record checks the form's supplier and total first,
    // while mark with a zero total, or record of an unsaved bill, asks for the bill to be saved.
    const std::vector<Case> cases = {
        {"record without supplier", "pi/pay-dialog", {{"from", "record"}, {"form", noSupplier}}, "Fill supplier details first"},
        {"record of nothing", "pi/pay-dialog", {{"from", "record"}, {"form", zero}}, "Purchase is zero - add items first"},
        {"mark of nothing", "pi/pay-dialog", {{"from", "mark"}, {"form", zero}}, "Save the bill first, then mark payment"},
        {"unsaved bill", "pi/pay-dialog", {{"from", "record"}, {"form", bill("PI-9")}}, "Save the bill first, then mark payment"},
        {"pay an unsaved bill", "pi/pay", {{"billNo", "PI-9"}}, "Save the bill first, then mark payment"},
    };
    for (const auto& c : cases) {
        const Answer a = post(c.route, c.body);
        // Only that the status is an error is checked, not which code it is.
        EXPECT_GE(a.status, 400) << c.name;
        EXPECT_EQ(a.message(), c.text) << c.name;
    }
    ASSERT_EQ(post("pi/save", bill("PI-9")).status, 200);
    // A zero amount on a saved bill is refused, and the bill is still not in the books afterwards,
    // so the refusal posted nothing.
    EXPECT_EQ(post("pi/pay", {{"billNo", "PI-9"}, {"amount", "0"}}).message(), "Enter payment amount");
    // Nothing reached the books.
    EXPECT_EQ(post("pi/list", json::object()).body["bills"][0]["booksText"], "NOT IN BOOKS");
}

// The AI provider on loopback: it answers what the test sets and remembers the last request.
class FakeAi {
public:
    // Registers the handler and starts the loopback server; the handler keeps the x-api-key header
    // and the parsed body, and answers with the status and body last set.
    FakeAi() {
        srv_.http().Post("/ai/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
            // The handler runs on the server's thread while the test calls answer() and last(), so
            // every access to the shared fields takes the mutex.
            std::lock_guard<std::mutex> lock(mu_);
            lastKey_ = req.get_header_value("x-api-key");
            // With exceptions off, a body that is not JSON gives a discarded value instead of
            // throwing inside the handler.
            last_ = json::parse(req.body, nullptr, false);
            res.status = status_;
            res.set_content(answer_, "application/json");
        });
        srv_.start();
    }
    // The handler sits at /ai/v1/messages, so the base URL handed to the server ends at /ai.
    std::string url() const { return srv_.origin() + "/ai"; }
    void answer(int status, const std::string& body) {
        std::lock_guard<std::mutex> lock(mu_);
        status_ = status;
        answer_ = body;
    }
    // Stays null until a request arrives, which the no-key test relies on.
    json last() {
        std::lock_guard<std::mutex> lock(mu_);
        return last_;
    }
    std::string lastKey() {
        std::lock_guard<std::mutex> lock(mu_);
        return lastKey_;
    }

private:
    std::mutex mu_;
    int status_ = 200;
    std::string answer_ = "{}";
    json last_;
    std::string lastKey_;
    kovira::testing::LoopbackServer srv_;
};

class PurchaseScanApi : public kovira::testing::SignedInApi {
protected:
    PurchaseScanApi() : SignedInApi("api-purchase-scan") {}
    // Removes both variables so that a later test's server does not inherit them.
    void TearDown() override {
        unsetenv("KOVIRA_AI_URL");
        unsetenv("KOVIRA_AI_KEY");
    }
    // The server reads the provider's settings from its environment when it starts.
    void startWith(const std::string& url, const std::string& key) {
        // They are set in this process before startSignedIn, so the server it starts sees them; an
        // empty key is removed rather than set to an empty value.
        setenv("KOVIRA_AI_URL", url.c_str(), 1);
        if (key.empty()) unsetenv("KOVIRA_AI_KEY");
        else setenv("KOVIRA_AI_KEY", key.c_str(), 1);
        startSignedIn();
    }
    // An upload declared as a PDF, with a short base64 body that the test later finds unchanged in
    // the request to the provider.
    static json upload() {
        return json{{"fileName", "bill.pdf"}, {"mediaType", "application/pdf"}, {"dataBase64", "JVBERi0xLjQK"}};
    }
};

TEST_F(PurchaseScanApi, ScanFillsTheFormFromTheProviderAndSavesNothing) {
    FakeAi ai;
    startWith(ai.url(), "test-key-1");
    // The provider's text wraps the JSON in a code fence. Worked example: qty 50 becomes the
    // string "50", unit Box becomes BOX, gstRate 28 becomes gst "28", and an empty subDesc is
    // added.
    const json text = "```json\n{\"supplierName\":\"Star Traders\",\"billNo\":\"ST/7\",\"billDate\":\"2026-01-20\","
                      "\"items\":[{\"description\":\"Cement\",\"hsn\":\"2523\",\"qty\":50,\"unit\":\"Box\",\"rate\":380,"
                      "\"gstRate\":28}]}\n```";
    ai.answer(200, json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}}.dump());
    const Answer a = post("pi/scan", upload());
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["fields"]["supName"], "Star Traders");
    EXPECT_EQ(a.body["fields"]["rows"][0],
              (json{{"desc", "Cement"}, {"hsn", "2523"}, {"subDesc", ""}, {"qty", "50"}, {"rate", "380"}, {"gst", "28"}, {"unit", "BOX"}}));
    EXPECT_EQ(a.toasts(), std::vector<std::string>{"✅ AI filled 1 item — please verify before saving"});
    // What the provider was sent: the key from the server's settings, the model, the document.
    const json sent = ai.last();
    EXPECT_EQ(ai.lastKey(), "test-key-1");
    EXPECT_EQ(sent["model"], "claude-sonnet-4-6");
    EXPECT_EQ(sent["max_tokens"], 2000);
    EXPECT_EQ(sent["system"], "You are a purchase invoice extractor. Return JSON only, no explanations.");
    EXPECT_EQ(sent["messages"][0]["content"][0]["source"]["data"], "JVBERi0xLjQK");
    // Scanning fills the form only; the register is still empty.
    EXPECT_TRUE(post("pi/list", json::object()).body["bills"].empty());

    struct Case {
        const char* name;
        int upstream;
        std::string body;
        int status;
        std::string text;
    };
    // An upstream 413 stays 413; the other provider failures come back as 502, with the provider's
    // text in the message.
    const std::vector<Case> cases = {
        {"upstream 413", 413, "{}", 413, "❌ AI Scan Failed\nFile too large (413). Please use a JPG photo instead of PDF."},
        {"upstream 500", 500, "boom", 502, "❌ AI Scan Failed\nServer error 500: boom"},
        {"reported error", 200, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 502,
         "❌ AI Scan Failed\nAI error: Overloaded"},
        {"no JSON", 200, R"({"content":[{"type":"text","text":"Sorry, I cannot read this."}]})", 502,
         "❌ AI Scan Failed\nCould not parse AI response. AI said:\nSorry, I cannot read this."},
    };
    for (const auto& c : cases) {
        ai.answer(c.upstream, c.body);
        const Answer f = post("pi/scan", upload());
        EXPECT_EQ(f.status, c.status) << c.name;
        EXPECT_EQ(f.message(), c.text) << c.name;
    }

    // Too large to send at all: refused here, before the provider is asked.
    json big = upload();
    // Worked example: 4 × 1024 × 1024 × 4 / 3 = 5,592,405 base64 characters, about 4,194,303 bytes
    // once decoded, which is shown as 4.0 MB.
    big["dataBase64"] = std::string(4 * 1024 * 1024 * 4 / 3, 'A');
    ai.answer(200, "{}");
    const Answer tooBig = post("pi/scan", big);
    EXPECT_EQ(tooBig.status, 413);
    EXPECT_EQ(tooBig.message().rfind("❌ File too large (4.0 MB).", 0), 0u) << tooBig.message();
    // A text file is refused as an unsupported media type, 415.
    EXPECT_EQ(post("pi/scan", {{"fileName", "a.txt"}, {"mediaType", "text/plain"}, {"dataBase64", "QQ=="}}).status, 415);
}

TEST_F(PurchaseScanApi, WithoutAKeyTheScanSaysHowToConfigureIt) {
    FakeAi ai;
    // An empty key leaves the variable unset, so the server answers 503 with how to configure a
    // key and never calls the provider.
    startWith(ai.url(), "");
    const Answer a = post("pi/scan", upload());
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.message(),
              "❌ AI Scan Failed\nAnthropic API key not configured.\nGo to Settings → AI Config → paste your key → Save.");
    EXPECT_TRUE(ai.last().is_null());
}

}  // namespace purchase_api_test
