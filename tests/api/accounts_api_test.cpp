// The statements actions against the real server on loopback: the module gate, a posted book's trial
// balance and balance sheet, the print view's escaping and the reports workbook.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <map>

#include "api_client.hpp"
#include "common/dates.hpp"
#include "common/json.hpp"
#include "server_process.hpp"
#include "zip_reader.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::parseJson;
using kovira::testing::ServerProcess;

namespace {

using Answer = kovira::testing::ApiAnswer;

// Each test gets its own temporary data folder, with one client login added before the server
// process starts.
class AccountsApi : public ::testing::Test {
protected:
    fs::path data() const { return dir.path / "data"; }

    void SetUp() override {
        kovira::testing::addCloudLogin(data(), "meena@example.in", "client");
        proc.start(data());
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }

    // Goes through the one browser, so its cookie jar carries the sign-in from call to call.
    // Status 0 means no HTTP answer came; that fails the check, but the empty answer is still
    // returned.
    Answer call(const std::string& route, const json& body = json::object()) {
        Answer a = browser->post(route, body);
        EXPECT_NE(a.status, 0) << route;
        return a;
    }

    // Posts a balanced two-line entry: dr is debited and cr credited with the same amount.
    // ASSERT_EQ in a void helper returns only from the helper, not from the test.
    void postEntry(const std::string& date, const std::string& dr, const std::string& cr, double amount) {
        const Answer a = call("acc/post", {{"entry",
                                            {{"date", date},
                                             {"narration", "test"},
                                             {"source", "manual"},
                                             {"lines", json::array({{{"ledger", dr}, {"dr", amount}, {"cr", 0}},
                                                                    {{"ledger", cr}, {"dr", 0}, {"cr", amount}}})}}}});
        ASSERT_EQ(a.status, 200) << a.raw;
    }

    // Declared first, so it is destroyed last: the browser and the server process go before their
    // folder is removed.
    kovira::testing::TempDir dir{"api-accounts"};
    ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;
};

// The current financial year's first calendar year, as the server reckons today.
int fyStart() {
    // Today is taken from the system clock in milliseconds, turned into a local date, then into
    // the first calendar year of its financial year. Entries dated y-04-10 and y-05-10 therefore
    // fall in the year the unfiltered reports show.
    const kovira::Date d = kovira::localDateFromMs(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    return kovira::financialYearStart(d);
}

}  // namespace

TEST_F(AccountsApi, StatementsNeedTheAccountingModuleAndAgreeOnAPostedBook) {
    // Logins exist: nobody signed in reaches no books.
    const Answer anon = call("accounts/years");
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.code(), "sign_in_required");
    EXPECT_EQ(call("accounts/trial").code(), "sign_in_required");
    EXPECT_EQ(call("accounts/export-all").status, 401);

    ASSERT_EQ(call("auth/signin", {{"email", "meena@example.in"}, {"password", "Secret123"}}).status, 200);
    EXPECT_EQ(call("accounts/years").body["granted"], true);
    const std::string y = std::to_string(fyStart());
    // The amounts 10000 and 2500.5 make each side of the trial balance total 12,500.50. The second
    // entry debits a ledger named with HTML markup, to test the print view's escaping.
    postEntry(y + "-04-10", "Cash", "Capital Account", 10000);
    postEntry(y + "-05-10", "<b>Bold</b> Traders", "Sales - Goods", 2500.5);

    const Answer tb = call("accounts/trial");
    ASSERT_EQ(tb.status, 200) << tb.raw;
    // The trial balance's first table; its last row holds the totals, debit in cell 3 and credit
    // in cell 4.
    const json& rows = tb.body["report"]["tables"][0]["rows"];
    const json& total = rows.back();
    EXPECT_EQ(total["cells"][0], "TOTAL");
    EXPECT_EQ(total["cells"][3], "12,500.50");
    EXPECT_EQ(total["cells"][4], "12,500.50");

    const Answer bs = call("accounts/bs", {{"format", "horizontal"}});
    EXPECT_EQ(bs.body["report"]["check"], "✅ Balance Sheet is Balanced");
    // A malformed year label is refused with invalid_year rather than giving an empty report.
    EXPECT_EQ(call("accounts/trial", {{"fy", "2025-27"}}).code(), "invalid_year");

    const Answer print = call("accounts/print", {{"tab", "trial"}});
    ASSERT_EQ(print.status, 200);
    const std::string html = print.body["html"];
    // The raw tag must be gone, with only its entity-escaped form present.
    EXPECT_EQ(html.find("<b>Bold"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;Bold&lt;/b&gt; Traders"), std::string::npos);

    const Answer wb = call("accounts/export-all");
    ASSERT_EQ(wb.status, 200) << wb.raw;
    // An XLSX body is a ZIP archive, whose bytes begin with "PK".
    EXPECT_EQ(wb.raw.substr(0, 2), "PK");
    std::string disposition, effects;
    for (const auto& [k, v] : wb.headers) {
        if (k == "Content-Disposition") disposition = v;
        if (k == "X-Kovira-Effects") effects = v;
    }
    EXPECT_NE(disposition.find("KOVIRA_Reports_"), std::string::npos) << disposition;
    // The effects header may arrive percent-encoded, so either form of "7 sheets" passes.
    EXPECT_TRUE(effects.find("7%20sheets") != std::string::npos || effects.find("7 sheets") != std::string::npos)
        << effects;
}

// The TDS sheet's taxable figure is read into paise as every other amount of the books is: a negative
// half paisa rounds toward +infinity (-0.125 -> -0.12), as the posted figures do.
TEST_F(AccountsApi, TdsSheetRoundsTaxableAsTheBooksDo) {
    ASSERT_EQ(call("auth/signin", {{"email", "meena@example.in"}, {"password", "Secret123"}}).status, 200);
    const std::string y = std::to_string(fyStart());
    // A taxable of -0.125 lies exactly on a half paisa, the one case where the rounding direction
    // shows.
    const Answer a = call("acc/post", {{"entry",
                                        {{"date", y + "-06-01"},
                                         {"narration", "tds reversal"},
                                         {"source", "tds_194c"},
                                         {"section", "194C"},
                                         {"taxable", -0.125},
                                         {"lines", json::array({{{"ledger", "Contractor"}, {"dr", 10}, {"cr", 0}},
                                                                {{"ledger", "TDS Payable"}, {"dr", 0}, {"cr", 10}}})}}}});
    ASSERT_EQ(a.status, 200) << a.raw;
    const Answer wb = call("accounts/export-all");
    ASSERT_EQ(wb.status, 200) << wb.raw;
    // The workbook is unzipped so the seventh sheet's XML, which holds the TDS figures, can be
    // searched.
    const auto files = kovira::testing::unzip(wb.raw);
    ASSERT_TRUE(files.count("xl/worksheets/sheet7.xml"));
    const std::string& tds = files.at("xl/worksheets/sheet7.xml");
    // Cell values sit in <v> elements: -0.12 must be present, and -0.13, the result of rounding
    // away from zero, must not.
    EXPECT_NE(tds.find("<v>-0.12</v>"), std::string::npos) << tds;
    EXPECT_EQ(tds.find("<v>-0.13</v>"), std::string::npos);
}
