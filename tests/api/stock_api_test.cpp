// Stock moved by sales invoices on the real server, over loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "api_client.hpp"
#include "common/json.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace stock_api_test {

// Result of one API call: status stays 0 when no response arrived, and body stays null when the
// response was not JSON.
struct Answer {
    int status = 0;
    json body;
};

// Builds a goods sale with a Cement row of the given quantity at 400 and a fixed service row (HSN
// 998314, quantity 1); the tests only check stock on the Cement item.
json invoice(const std::string& number, const std::string& qty) {
    return json{{"invNo", number},
                {"invDate", "2026-04-20"},
                {"itemType", "goods"},
                {"sellerGstin", "33AABCP1234R1ZC"},
                {"sellerName", "Seller & Sons"},
                {"buyerGstin", "29ABCDE1234F1Z5"},
                {"buyerName", "Buyer Traders"},
                {"rows",
                 {{{"desc", "Cement"}, {"hsn", "2523"}, {"qty", qty}, {"rate", "400"}, {"gst", "18"}},
                  {{"desc", "Site supervision"}, {"hsn", "998314"}, {"qty", "1"}, {"rate", "1000"}, {"gst", "18"}}}}};
}

// Each test gets its own temporary folder and server process, and `post` carries the session
// cookie from one call to the next.
class StockApi : public ::testing::Test {
protected:
    fs::path dir;
    kovira::testing::ServerProcess proc;
    std::unique_ptr<httplib::Client> cli;
    // Only the name=value part of the latest Set-Cookie, resent on later posts; it stays empty
    // until the server sets one.
    std::string cookie;

    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of `tmpl` rather
        // than a temporary.
        std::string tmpl = (fs::temp_directory_path() / "kovira-stkapi-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        fs::create_directories(dir / "data");
        // A client login holds the accounting module, which the statements need.
        if (withLogin()) kovira::testing::addCloudLogin(dir / "data", "meena@example.in", "client");
        proc.start(dir / "data");
        cli = std::make_unique<httplib::Client>("127.0.0.1", proc.port());
    }
    virtual bool withLogin() const { return false; }
    void TearDown() override {
        // The server is killed before its folder is removed; errors from the removal are ignored.
        proc.kill(SIGKILL);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    Answer post(const std::string& action, const json& body) {
        httplib::Headers h = {{"X-Kovira-Request", "1"}};
        if (!cookie.empty()) h.emplace("Cookie", cookie);
        auto r = cli->Post("/api/" + action, h, kovira::jsonText(body), "application/json");
        EXPECT_TRUE(r) << action;
        // Failed requests return status 0, so the caller's assertions fail instead of
        // dereferencing a null response.
        if (!r) return {};
        // Cookie attributes after the first ';' are dropped, keeping only what is sent back.
        if (const std::string sc = r->get_header_value("Set-Cookie"); !sc.empty()) cookie = sc.substr(0, sc.find(';'));
        Answer a{r->status, json()};
        // A body that does not parse leaves `body` null while the status is still reported.
        try {
            a.body = kovira::parseJson(r->body);
        } catch (...) {
        }
        return a;
    }
    // Returns the first item named Cement, or null when there is none, so the comparisons made on
    // its fields then fail.
    json cement() {
        const Answer a = post("stk/items", json::object());
        EXPECT_EQ(a.status, 200) << a.body;
        for (const auto& it : a.body["items"])
            if (it["name"] == "Cement") return it;
        return json();
    }
};

TEST_F(StockApi, AnInvoiceMovesStockOutAndDeletingItGivesItBack) {
    const Answer item = post("stk/item-save", {{"name", "Cement"}, {"hsn", "2523"}, {"unit", "BAG"},
                                               {"openingQty", 10}, {"openingRate", 350}, {"openingDate", "2026-04-01"}});
    ASSERT_EQ(item.status, 200) << item.body;

    const Answer saved = post("inv/save", invoice("INV-0001", "4"));
    ASSERT_EQ(saved.status, 200) << saved.body;
    // 10 opening bags minus 4 sold leaves 6; at the opening rate of 350 they are worth 6 × 350 =
    // 2,100.
    EXPECT_EQ(cement()["currentQty"], 6);
    EXPECT_EQ(cement()["valueText"], "₹2,100.00");
    // Saved again with another quantity: its movement is replaced, not added to.
    json again = invoice("INV-0001", "7");
    // Sending the stored id makes this an update of INV-0001 rather than a new invoice.
    again["id"] = saved.body["invoice"]["id"];
    ASSERT_EQ(post("inv/save", again).status, 200);
    // 10 − 7 = 3, not 10 − 4 − 7: the earlier movement of 4 was replaced.
    EXPECT_EQ(cement()["currentQty"], 3);
    const Answer val = post("stk/valuation", {{"asOf", "2026-04-30"}});
    // The 7 bags sold at the opening cost of 350 give 7 × 350 = 2,450.
    EXPECT_EQ(val.body["cogsText"], "₹2,450.00");

    // With the client keeping stock, a sale beyond the balance is refused and nothing is stored.
    ASSERT_EQ(post("stk/mode", {{"mode", "on"}}).status, 200);
    // With 3 bags held, a sale of 5 is refused with 409.
    const Answer refused = post("inv/save", invoice("INV-0002", "5"));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body["error"]["message"],
              "⛔ Cannot sell more than you hold:\n\nCement: hold 3.00, selling 5\n\nRecord the purchase (or the "
              "opening stock) first.");
    // The refused invoice was not stored: only INV-0001 is listed.
    EXPECT_EQ(post("inv/list", json::object()).body["invoices"].size(), 1u);
    // Re-saving the invoice that sold it is no sale beyond the balance.
    EXPECT_EQ(post("inv/save", again).status, 200);

    // Deletion removes the invoice's single stock movement, so the quantity returns to the opening
    // 10.
    const Answer del = post("reg/delete", {{"id", saved.body["invoice"]["id"]}, {"confirmed", true}});
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.body["stockMovementsRemoved"], 1);
    EXPECT_EQ(cement()["currentQty"], 10);
}

TEST_F(StockApi, RepairsAndTheSummaryWorkbookOverHttp) {
    ASSERT_EQ(post("stk/item-save", {{"name", "Cement"}, {"hsn", "2523"}, {"unit", "BAG"}, {"openingQty", 10},
                                     {"openingRate", 350}, {"openingDate", "2026-04-01"}})
                  .status,
              200);
    // With only opening stock recorded, the repair finds nothing to change.
    EXPECT_EQ(post("stk/repair-openings", json::object()).body["message"],
              "Nothing to repair — stock data already consistent");
    // An invoice selling an item nobody bought creates a phantom: listed, then removed with its sale.
    json inv = invoice("INV-0001", "4");
    // Gravel has no stock item, so this sale creates the phantom item that is listed next.
    inv["rows"][0]["desc"] = "Gravel";
    inv["rows"][0]["hsn"] = "2517";
    ASSERT_EQ(post("inv/save", inv).status, 200);
    const Answer ph = post("stk/phantoms", json::object());
    ASSERT_EQ(ph.body["phantoms"].size(), 1u) << ph.body;
    EXPECT_EQ(ph.body["phantoms"][0]["name"], "Gravel");
    EXPECT_EQ(post("stk/repair-phantoms", json::object()).body["repaired"], 1);
    EXPECT_TRUE(post("stk/phantoms", json::object()).body["phantoms"].empty());
    // Repairing the phantom leaves Cement as the only item.
    EXPECT_EQ(post("stk/items", json::object()).body["items"].size(), 1u);

    // The workbook is binary, so it is fetched directly instead of through `post`, which parses
    // JSON; the cookie is sent by hand.
    auto r = cli->Post("/api/stk/summary-xlsx", {{"X-Kovira-Request", "1"}, {"Cookie", cookie}}, "{}", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_NE(r->get_header_value("Content-Disposition").find("Stock_Summary_"), std::string::npos);
    // An .xlsx file is a ZIP archive, and ZIP data begins with "PK".
    EXPECT_EQ(r->body.substr(0, 2), "PK");
    // The item ledger workbook is named after the item.
    const std::string id = cement()["id"];
    auto led = cli->Post("/api/stk/ledger-xlsx", {{"X-Kovira-Request", "1"}, {"Cookie", cookie}},
                         kovira::jsonText(json{{"itemId", id}}), "application/json");
    ASSERT_TRUE(led);
    EXPECT_EQ(led->status, 200);
    EXPECT_NE(led->get_header_value("Content-Disposition").find("Stock_Ledger_Cement_"), std::string::npos);
}

class StockStatements : public StockApi {
protected:
    // Makes SetUp create the client login, which these tests need for the accounting module.
    bool withLogin() const override { return true; }
};

TEST_F(StockStatements, TheStatementsShowTheInventorysClosingStock) {
    // Signs in as the login SetUp created; the sessions in the other tests run without one.
    ASSERT_EQ(post("auth/signin", {{"email", "meena@example.in"}, {"password", "Secret123"}}).status, 200);
    const auto report = [&](const char* tab) { return post(std::string("accounts/") + tab, {{"fy", "2026-27"}}); };
    const Answer plain = report("bs");
    ASSERT_EQ(plain.status, 200) << plain.body;
    // Before any stock is recorded, the balance sheet has no Closing Stock line.
    EXPECT_EQ(kovira::jsonText(plain.body).find("Closing Stock"), std::string::npos);

    ASSERT_EQ(post("stk/item-save", {{"name", "Cement"}, {"hsn", "2523"}, {"openingQty", 10}, {"openingRate", 350},
                                     {"openingDate", "2026-04-01"}})
                  .status,
              200);
    ASSERT_EQ(post("inv/save", invoice("INV-0001", "4")).status, 200);
    // 6 bags left at 350: the balance sheet's asset and the trading account's credit.
    for (const char* tab : {"bs", "pl"}) {
        const std::string text = kovira::jsonText(report(tab).body);
        EXPECT_NE(text.find("Closing Stock"), std::string::npos) << tab;
        // The same 2,100 closing value, 6 bags × 350, appears in both the balance sheet and the
        // profit-and-loss statement.
        EXPECT_NE(text.find("2,100.00"), std::string::npos) << tab << text;
    }
}

}  // namespace stock_api_test
