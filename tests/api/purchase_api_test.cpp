// Purchase bills on the real server over loopback: save, register, open, post, print, delete, refusals.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <vector>

#include "api_client.hpp"
#include "signed_in_api.hpp"
#include "common/json.hpp"
#include "server_process.hpp"

using kovira::json;

namespace purchase_api_test {

using Answer = kovira::testing::ApiAnswer;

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

class PurchaseApi : public kovira::testing::SignedInApi {
protected:
    PurchaseApi() : SignedInApi("api-purchase") {}
    void SetUp() override {
        SignedInApi::SetUp();
        startSignedIn();
    }
    std::vector<std::string> numbers() {
        std::vector<std::string> out;
        const Answer a = post("pi/list", json::object());
        for (const auto& b : a.body["bills"]) out.push_back(b["billNo"]);
        return out;
    }
};

TEST_F(PurchaseApi, SaveListLoadPostPrintDelete) {
    const Answer fresh = post("pi/new", json::object());
    ASSERT_EQ(fresh.status, 200) << fresh.raw;
    EXPECT_EQ(fresh.body["bill"]["billNo"].get<std::string>().rfind("PI-", 0), 0u);
    EXPECT_EQ(fresh.body["units"][0], "KGS");

    const Answer calc = post("pi/calc", bill("PI-2026-0001"));
    ASSERT_EQ(calc.status, 200);
    EXPECT_EQ(calc.body["display"]["grandText"], "₹11,800.00");
    EXPECT_EQ(calc.body["display"]["taxLines"][0]["label"], "IGST@18%");
    EXPECT_EQ(calc.body["display"]["tdsLine"],
              "TDS @ 2% on ₹10,000.00 = ₹200.00 · net payable to supplier ₹11,600.00");

    const Answer saved = post("pi/save", bill("PI-2026-0001"));
    ASSERT_EQ(saved.status, 200) << saved.raw;
    EXPECT_EQ(saved.body["message"],
              "💾 Purchase bill PI-2026-0001 saved — but it is NOT in your books yet.\nUntil you post it, the purchase "
              "stays out of your P&L and the input tax credit is unclaimed.");
    EXPECT_EQ(saved.body["vendorAdded"]["text"], "✅ Vendor \"Ravi <Transport>\" added to your master");

    Answer list = post("pi/list", {{"q", "ravi"}});
    ASSERT_EQ(list.body["bills"].size(), 1u);
    EXPECT_EQ(list.body["bills"][0]["booksText"], "NOT IN BOOKS");
    EXPECT_EQ(list.body["bills"][0]["status"], "Unpaid");
    EXPECT_EQ(list.body["bills"][0]["dateText"], "20-01-2026");
    EXPECT_TRUE(post("pi/list", {{"q", "nobody"}}).body["bills"].empty());
    EXPECT_EQ(post("pi/list", {{"year", "2025-26"}}).body["bills"].size(), 1u);
    EXPECT_TRUE(post("pi/list", {{"year", "2026-27"}}).body["bills"].empty());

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
    EXPECT_EQ(posted.toasts().back(),
              "Posted to Accounts: Dr Purchase ₹11,800.00 | TDS ₹200.00 | Cr Ravi <Transport> ₹11,600.00");
    EXPECT_EQ(post("pi/list", json::object()).body["bills"][0]["booksText"], "in books");
    EXPECT_FALSE(sweepHas());

    const Answer printed = post("pi/print", {{"id", "PI-2026-0001"}});
    ASSERT_EQ(printed.status, 200);
    EXPECT_EQ(printed.body["title"], "BILL-PI-2026-0001");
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
    EXPECT_TRUE(numbers().empty());

    ASSERT_EQ(post("pi/save", bill("PI-1")).status, 200);
    const Answer clash = post("pi/save", bill("pi-1"));
    EXPECT_EQ(clash.status, 409);
    EXPECT_EQ(clash.message().rfind("Purchase Bill pi-1 ALREADY EXISTS.", 0), 0u) << clash.message();
    EXPECT_EQ(numbers(), std::vector<std::string>{"PI-1"});
}

}  // namespace purchase_api_test
