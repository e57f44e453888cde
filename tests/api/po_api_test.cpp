// The purchase order actions on the real server, over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "api_client.hpp"
#include "common/dates.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace po_api_test {

using Answer = kovira::testing::ApiAnswer;

// This is the key of the saved order list that stored() reads, built from a default Scope and a
// lookup that returns no value for any name.
std::string practiceKey(std::string_view key) {
    return kovira::platform::storeKey(kovira::platform::Scope{}, key,
                                      [](std::string_view) { return std::optional<std::string>(); });
}

// Returns today's local date from the wall clock; the dates and the year prefix of the numbers
// below come from it.
std::string today() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return kovira::isoDate(kovira::localDateFromMs(ms));
}

// Builds a purchase order dated and due today for the supplier Shree Yarns, with the given rows.
json order(const std::string& number, json rows) {
    return json{{"poNo", number},
                {"poDate", today()},
                {"delivery", today()},
                {"buyer", "Kaveri Textiles"},
                {"supplier", "Shree Yarns"},
                {"supplierGstin", "27AAPFU0939F1ZV"},
                {"supplierAddr", "Bhiwandi"},
                {"terms", "Net 30"},
                {"rows", std::move(rows)}};
}

// Builds one order line with HSN 5205 and unit Kgs; quantity, rate and GST stay as typed strings.
json line(const char* desc, const char* qty, const char* rate, const char* gst) {
    return json{{"desc", desc}, {"hsn", "5205"}, {"qty", qty}, {"unit", "Kgs"}, {"rate", rate}, {"gst", gst}};
}

class PoApi : public ::testing::Test {
protected:
    kovira::testing::TempDir tmp{"api-po"};
    const fs::path dir = tmp.path;
    kovira::testing::ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;

    // Kills the server with SIGKILL after each test, even if stored() has already sent SIGTERM.
    void TearDown() override { proc.kill(SIGKILL); }

    void start() {
        fs::create_directories(dir / "data");
        proc.start(dir / "data");
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }

    // Calls po/{action}; a status of 0 fails the test and names the action.
    Answer post(const std::string& action, const json& body) {
        Answer a = browser->post("po/" + action, body);
        EXPECT_NE(a.status, 0) << action;
        return a;
    }

    // Stops the server with SIGTERM before opening store.db and reading the saved order list, so
    // it can only be a test's last step.
    json stored() {
        proc.kill(SIGTERM);
        auto store = kovira::platform::LocalStore::open(dir / "data" / "store.db");
        auto txn = store->begin();
        return txn.getList(practiceKey(kovira::platform::keys::kPoSavedList));
    }
};

TEST_F(PoApi, SaveListLoadConvertTwiceDelete) {
    start();
    const std::string year = today().substr(0, 4);
    // On an empty store the first number is PO-{year}-0001, and the new order is a Draft dated
    // today.
    Answer a = post("new", json::object());
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["po"]["poNo"], "PO-" + year + "-0001");
    EXPECT_EQ(a.body["po"]["poDate"], today());
    EXPECT_EQ(a.body["po"]["status"], "Draft");

    json po = order("PO-" + year + "-0001", json::array({line("Cotton yarn", "10", "100", "18"), line("", "", "", "18")}));
    // The blank second line adds nothing: 10 × 100 = 1,000, plus 18% gives 1,180.
    a = post("calc", {{"po", po}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["display"]["grandText"], "₹1,180.00");
    EXPECT_EQ(a.body["display"]["taxLines"][0]["label"], "GST @18%");

    a = post("save", {{"po", po}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body["message"], "✅ PO PO-" + year + "-0001 saved ☁️");
    EXPECT_EQ(a.toasts(), std::vector<std::string>{"✅ PO PO-" + year + "-0001 saved ☁️"});

    // A second order with the same number is refused, the first kept.
    a = post("save", {{"po", order("po-" + year + "-0001", json::array({line("Other", "1", "1", "5")}))}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.message().rfind("Purchase Order po-" + year + "-0001 ALREADY EXISTS.", 0), 0u) << a.message();

    // q matches the supplier name regardless of case.
    a = post("list", {{"q", "shree"}});
    ASSERT_EQ(a.body["rows"].size(), 1u);
    EXPECT_EQ(a.body["rows"][0]["grand"], "₹1,180.00");
    EXPECT_EQ(a.body["rows"][0]["status"], "Draft");
    EXPECT_EQ(post("list", {{"q", "nobody"}}).body["rows"].size(), 0u);
    EXPECT_EQ(post("list", json::object()).body["empty"], "No purchase orders saved yet.");

    a = post("load", {{"id", "PO-" + year + "-0001"}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["po"]["rows"].size(), 2u);  // the blank line is kept with the order
    EXPECT_EQ(a.body["po"]["supplier"], "Shree Yarns");

    // Converting twice with no bill saved in between: the same draft and bill number each time, nothing
    // stored, the order unchanged.
    for (int i = 0; i < 2; ++i) {
        // The draft bill carries the order number as poRef and has a supplier state that the order
        // body lacks; the blank line is dropped, leaving one row.
        a = post("convert", {{"id", "PO-" + year + "-0001"}});
        ASSERT_EQ(a.status, 200) << a.body.dump();
        EXPECT_EQ(a.body["message"], "✅ PO PO-" + year + "-0001 converted to Purchase Invoice PI-" + year +
                                         "-0001 — review and save");
        EXPECT_EQ(a.body["bill"]["poRef"], "PO-" + year + "-0001");
        EXPECT_EQ(a.body["bill"]["billNo"], "PI-" + year + "-0001");
        EXPECT_EQ(a.body["bill"]["supState"], "Maharashtra");
        ASSERT_EQ(a.body["bill"]["rows"].size(), 1u);
        EXPECT_EQ(a.body["bill"]["rows"][0]["desc"], "Cotton yarn");
    }
    // Converting leaves the order in Draft.
    EXPECT_EQ(post("load", {{"id", "PO-" + year + "-0001"}}).body["po"]["status"], "Draft");

    a = post("print", {{"id", "PO-" + year + "-0001"}});
    ASSERT_EQ(a.status, 200);
    // The print title is the order number with PO- in front.
    EXPECT_EQ(a.body["title"], "PO-PO-" + year + "-0001");
    EXPECT_NE(a.body["html"].get<std::string>().find("Cotton yarn"), std::string::npos);

    a = post("delete", {{"id", "PO-" + year + "-0001"}});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["message"], "🗑️ PO PO-" + year + "-0001 deleted");
    EXPECT_EQ(post("load", {{"id", "PO-" + year + "-0001"}}).status, 404);
    // After the delete, the stored list is empty.
    EXPECT_EQ(stored(), json::array());
}

TEST_F(PoApi, BadInputRefusedNothingStored) {
    start();
    struct Case {
        json po;
        std::string message;
    };
    json badDate = order("PO-X-1", json::array({line("Yarn", "1", "1", "18")}));
    // A day-first date is refused, and the message quotes the expected YYYY-MM-DD form.
    badDate["poDate"] = "31-04-2026";
    // Each case breaks one rule: an empty number, an 18-character number over the 16 limit, a
    // negative quantity, or the bad date.
    const std::vector<Case> cases = {
        {order("", json::array({line("Yarn", "1", "1", "18")})), "Enter PO number"},
        {order("PO-2026-0000000001", json::array({line("Yarn", "1", "1", "18")})),
         "❌ PO number can have at most 16 characters"},
        {order("PO-X-1", json::array({line("Yarn", "-3", "1", "18")})), "❌ Line 1: Qty cannot be negative (entered: -3)"},
        {badDate, "❌ PO Date is not a valid date (YYYY-MM-DD): 31-04-2026"},
    };
    for (const auto& c : cases) {
        const Answer a = post("save", {{"po", c.po}});
        EXPECT_EQ(a.status, 400) << c.message;
        EXPECT_EQ(a.message(), c.message);
    }
    // convert also accepts an unsaved order body; this one's only line has no description, so
    // there is nothing to convert.
    Answer a = post("convert", {{"po", order("PO-X-2", json::array({line("", "1", "1", "18")}))}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.message(), "⚠️ No line items to convert — add at least one row to the PO first");
    EXPECT_EQ(post("load", {{"id", "PO-NONE"}}).status, 404);
    EXPECT_EQ(post("list", json::object()).body["count"], 0);
    // None of the refusals stored anything.
    EXPECT_EQ(stored(), json::array());
}

}  // namespace po_api_test
