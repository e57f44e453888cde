// Sign-in when the backend is in trouble, what an auditor may change, the refresh's verdict and the removal of
// orphaned logins, against the real server on loopback (its own backend, or a stand-in for a remote one).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>

#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "common/json.hpp"
#include "api_client.hpp"
#include "loopback_server.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::testing::ServerProcess;

namespace {

using Answer = kovira::testing::ApiAnswer;

constexpr const char* kUnreachable = "Authentication service unavailable. Check your connection and reload.";

class SigninRolesApi : public ::testing::Test {
protected:
    fs::path data() const { return dir.path / "data"; }
    std::string cloudUrl() const { return "sqlite:" + (data() / "cloud.db").string(); }

    std::string addLogin(const std::string& email, const std::string& role) {
        return kovira::testing::addCloudLogin(data(), email, role)["id"].get<std::string>();
    }
    void sql(const std::string& statement, const kovira::cloud::Params& params = {}) {
        kovira::cloud::CloudDbPool pool(cloudUrl(), 1, false);
        pool.lease()->exec(statement, params);
    }
    void start(std::vector<std::string> extra = {}) {
        proc.start(data(), std::move(extra));
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }
    std::unique_ptr<kovira::testing::TestBrowser> newBrowser() {
        return std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }
    void signIn(kovira::testing::TestBrowser& b, const std::string& email) {
        Answer in = b.signIn(email);
        ASSERT_EQ(in.status, 200) << in.raw;
    }

    kovira::testing::TempDir dir{"api-signin-roles"};
    ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;
};

// A backend that is down, overloaded or slowing this address never judged the password: the user is told the
// server cannot be reached, and the attempt does not count toward the lock.
TEST_F(SigninRolesApi, BackendTroubleIsNeverAWrongPasswordNorCounted) {
    kovira::testing::LoopbackServer backend;
    std::atomic<int> answer{429};
    backend.http().Post("/auth/v1/token", [&](const httplib::Request&, httplib::Response& res) {
        const int status = answer.load();
        res.status = status;
        if (status == 400)
            res.set_content(R"({"error_code":"invalid_credentials","msg":"Invalid login credentials"})",
                            "application/json");
        else if (status == 429)
            res.set_content(R"({"error_code":"over_request_rate_limit","msg":"Too many attempts."})",
                            "application/json");
        else
            res.set_content("upstream failure", "text/plain");
    });
    backend.start();
    fs::create_directories(data());
    start({"--cloud", backend.origin()});

    // Six answers per kind: more than the lock allows, had any of them been counted.
    for (int status : {429, 500, 503}) {
        answer = status;
        for (int i = 0; i < 6; ++i) {
            Answer a = browser->signIn("ann@example.in", "Secret123");
            EXPECT_EQ(a.status, 503) << status << " " << a.raw;
            EXPECT_EQ(a.code(), "auth_unavailable") << status;
            EXPECT_EQ(a.message(), kUnreachable) << status;
        }
    }
    // A real refusal is the first one counted.
    answer = 400;
    Answer wrong = browser->signIn("ann@example.in", "wrong-password");
    EXPECT_EQ(wrong.status, 401) << wrong.raw;
    EXPECT_EQ(wrong.message(), "Invalid email or password.");
    proc.kill(SIGTERM);
}

// The auditor observes: the practice's settings are refused to it, and what the admin set stays as set.
TEST_F(SigninRolesApi, AnAuditorCannotChangePracticeSettings) {
    addLogin("boss@firm.in", "admin");
    addLogin("audra@firm.in", "auditor");
    start();
    auto admin = newBrowser();
    signIn(*admin, "boss@firm.in");
    ASSERT_EQ(admin->post("print/color", {{"color", "#123456"}}).status, 200);
    const json before = admin->post("print/brand").body;
    const Answer inv = admin->post("inv/settings");
    ASSERT_EQ(inv.status, 200) << inv.raw;

    signIn(*browser, "audra@firm.in");
    const std::pair<const char*, json> writes[] = {
        {"biz/save", {{"name", "Auditor & Co"}, {"state", "Kerala"}}},
        {"inv/settings-save", {{"prefix", "AUD"}, {"nextSeq", "9"}, {"padding", "4"}, {"includeFY", false}}},
        {"print/color", {{"color", "#ff0000"}}},
        {"print/ship-always", {{"on", true}}},
        {"biz/regs-save", {{"rows", json::array()}}},
    };
    for (const auto& [route, body] : writes) {
        Answer a = browser->post(route, body);
        EXPECT_EQ(a.status, 403) << route << " " << a.raw;
        EXPECT_EQ(a.code(), "read_only") << route;
    }
    // Reading stays open to it.
    EXPECT_EQ(browser->post("print/brand").status, 200);

    EXPECT_EQ(admin->post("print/brand").body, before);
    EXPECT_EQ(admin->post("inv/settings").body["form"], inv.body["form"]);
}

// A refresh is called a success only when the books and the rights were both read again.
TEST_F(SigninRolesApi, RefreshSucceedsOnlyWhenTheRightsWereReadAgain) {
    const std::string ann = addLogin("ann@example.in", "client");
    sql("INSERT INTO client_roster (owner_id, display_name) VALUES ($1, 'Ann')", {ann});
    start();
    signIn(*browser, "ann@example.in");
    Answer ok = browser->post("platform/refresh");
    ASSERT_EQ(ok.status, 200) << ok.raw;
    EXPECT_EQ(ok.body["refreshed"], true);
    EXPECT_TRUE(ok.toasts().empty());

    // The login's profile goes: the backend refuses to say what its rights are.
    sql("DELETE FROM user_profiles WHERE id = $1", {ann});
    Answer failed = browser->post("platform/refresh");
    EXPECT_EQ(failed.body["refreshed"], false) << failed.raw;
    ASSERT_EQ(failed.toasts().size(), 1u) << failed.raw;
    EXPECT_NE(failed.toasts()[0].find("access rights"), std::string::npos) << failed.toasts()[0];
    EXPECT_EQ(failed.toasts()[0].find("✅"), std::string::npos);
    // Nobody signed in on a folder with logins: nothing was read, so nothing was refreshed.
    auto other = newBrowser();
    EXPECT_EQ(other->post("platform/refresh").body["refreshed"], false);
}

// "Remove orphans" removes the logins the admin confirmed and that are still orphaned; the rest are reported.
TEST_F(SigninRolesApi, RemoveOrphansTakesOnlyTheConfirmedLoginsStillOrphaned) {
    addLogin("boss@firm.in", "admin");
    for (const char* e : {"ann@example.in", "ben@example.in", "cat@example.in", "dan@example.in"})
        addLogin(e, "client");
    sql("INSERT INTO firm_clients (id, legal_name, email, kova_code) VALUES ('c1', 'Cat Co', 'cat@example.in', 'K1')");
    start();
    signIn(*browser, "boss@firm.in");
    ASSERT_EQ(browser->post("clientaccess/list").body["orphans"], 3);

    // No list: nothing is judged on the server's own.
    EXPECT_EQ(browser->post("clientaccess/remove-orphans").status, 400);

    // Between the list and the confirmation, Ben joins the client master.
    sql("INSERT INTO firm_clients (id, legal_name, email, kova_code) VALUES ('c2', 'Ben', 'ben@example.in', 'K2')");
    Answer r = browser->post("clientaccess/remove-orphans",
                             {{"emails", {"Ann@Example.in", "ben@example.in", "cat@example.in"}}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["removed"], 1);
    EXPECT_EQ(r.body["kept"], json({"ben@example.in", "cat@example.in"}));

    std::vector<std::string> left;
    const Answer after = browser->post("clientaccess/list");
    for (const auto& row : after.body["rows"]) left.push_back(row["email"]);
    std::sort(left.begin(), left.end());
    // Dan, an orphan nobody confirmed, stays too.
    EXPECT_EQ(left, (std::vector<std::string>{"ben@example.in", "cat@example.in", "dan@example.in"}));
}

// The seller's state follows its GSTIN, and every notified GST rate saves as chosen.
TEST_F(SigninRolesApi, TheBusinessStateFollowsItsGstinAndEveryRateSaves) {
    addLogin("owner@shree.in", "client");
    start();
    signIn(*browser, "owner@shree.in");
    const json base = {{"name", "Shree Traders"}, {"gstin", "27AABCS1234R1ZQ"}, {"addr", "14 FC Road"}, {"pin", "411004"}};

    json mismatch = base;
    mismatch["state"] = "Tamil Nadu";
    Answer refused = browser->post("biz/save", mismatch);
    EXPECT_EQ(refused.status, 400) << refused.raw;
    EXPECT_EQ(refused.code(), "state_mismatch");
    EXPECT_NE(refused.message().find("Maharashtra"), std::string::npos) << refused.message();
    EXPECT_EQ(browser->post("biz/profile").body["profile"], json::object()) << "nothing was stored";

    json empty = base;
    empty["state"] = "";
    Answer filled = browser->post("biz/save", empty);
    ASSERT_EQ(filled.status, 200) << filled.raw;
    EXPECT_EQ(filled.body["profile"]["state"], "Maharashtra");
    json same = base;
    same["state"] = "maharashtra";
    EXPECT_EQ(browser->post("biz/save", same).status, 200);

    const std::vector<double> rates = {0, 0.1, 0.25, 1, 1.5, 3, 5, 6, 7.5, 12, 18, 28, 40};
    json inv = kovira::testing::sampleInvoice("INV-0001");
    inv["rows"] = json::array();
    for (double r : rates)
        inv["rows"].push_back({{"desc", "Item"}, {"hsn", "7113"}, {"qty", "1"}, {"rate", "1000"}, {"gst", r}});
    Answer saved = browser->post("inv/save", inv);
    ASSERT_EQ(saved.status, 200) << saved.raw;
    Answer loaded = browser->post("inv/load", {{"invNo", "INV-0001"}});
    ASSERT_EQ(loaded.status, 200) << loaded.raw;
    const json& rows = loaded.body["invoice"]["rows"];
    ASSERT_EQ(rows.size(), rates.size());
    auto number = [](const json& v) { return v.is_number() ? v.get<double>() : std::stod(v.get<std::string>()); };
    for (size_t i = 0; i < rates.size(); ++i) EXPECT_DOUBLE_EQ(number(rows[i]["gst"]), rates[i]) << rows[i].dump();
}

}  // namespace
