// The client access panel against the real server on loopback with its cloud backend in the same process:
// an administrator changes a client's rights, the cloud confirms them, and the client's own sign-in picks them
// up; anyone else is refused.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "api_client.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::parseJson;
using kovira::testing::ServerProcess;

namespace {

// Every sign-in in these tests sends this password, so the logins addCloudLogin makes must accept
// it.
constexpr const char* kPassword = "Secret123";
// The exact refusal text every clientaccess route must give a non-admin.
constexpr const char* kAdminRequired = "⚠️ Admin access required";

using Answer = kovira::testing::ApiAnswer;

// Each test seeds logins and cloud rows first, then start()s the server and signs in through a
// fresh browser; storedUsers() stops the server, so only start() can bring it back.
class UsersApi : public ::testing::Test {
protected:
    fs::path data() const { return dir.path / "data"; }
    std::string cloudUrl() const { return "sqlite:" + (data() / "cloud.db").string(); }

    // A login as `kovira user add` makes it (login + profile); returns its id.
    std::string addLogin(const std::string& email, const std::string& role, const std::string& name = "") {
        json user = kovira::testing::addCloudLogin(data(), email, role);
        // An empty name leaves whatever display name addCloudLogin gave the profile.
        if (!name.empty()) sql("UPDATE user_profiles SET display_name = $1 WHERE id = $2", {name, user["id"]});
        return user["id"].get<std::string>();
    }
    void sql(const std::string& statement, const kovira::cloud::Params& params) {
        // A pool per statement, so each write goes straight to the file the server reads, before
        // or while it runs.
        kovira::cloud::CloudDbPool pool(cloudUrl(), 1, false);
        pool.lease()->exec(statement, params);
    }
    json rosterRow(const std::string& ownerId) {
        kovira::cloud::CloudDbPool pool(cloudUrl(), 1, false);
        auto r = pool.lease()->queryOne("SELECT modules, frozen, allow_clear_all FROM client_roster WHERE owner_id = $1",
                                        {ownerId});
        // Null json when the owner has no roster row; EveryoneButAnAdminIsRefused relies on this
        // to show nothing was created.
        return r ? *r : json();
    }

    void start() {
        proc.start(data());
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }
    Answer call(const std::string& route, const json& body = json::object()) {
        Answer a = browser->post(route, body);
        // A status of 0 is recorded as a failure for the route, but the answer is still returned
        // so the caller's own checks run.
        EXPECT_NE(a.status, 0) << route;
        return a;
    }
    void signIn(const std::string& email) {
        Answer a = call("auth/signin", {{"email", email}, {"password", kPassword}});
        // On failure this only returns from signIn; the test continues after the failure is
        // recorded.
        ASSERT_EQ(a.status, 200) << a.body;
    }
    json rowOf(const Answer& list, const std::string& email) {
        // Null json when the list has no rows or none with this e-mail, which tests read as "not
        // listed".
        for (const auto& r : list.body.value("rows", json::array()))
            if (r["email"] == email) return r;
        return json();
    }
    // The users map the server left in the device store (read after it stopped).
    json storedUsers() {
        // Stops the server, so the test can make no more calls until start() is run again.
        proc.kill(SIGTERM);
        auto store = kovira::platform::LocalStore::open(data() / "store.db");
        auto t = store->begin();
        // The users map is the browser's own: "br_" + its id + "_kovira_users" (one browser in these tests).
        std::optional<std::string> raw;
        for (const auto& k : t.keysWithPrefix("br_"))
            if (k.ends_with("_kovira_users")) raw = t.get(k);
        // Null json when no users key was found.
        return raw ? parseJson(*raw) : json();
    }

    // Declared first, so the directory outlives the server and browser built after it.
    kovira::testing::TempDir dir{"api-users"};
    ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;
};

TEST_F(UsersApi, AnAdminTurnsAccountingOffAndTheClientsOwnSignInSeesIt) {
    addLogin("boss@firm.in", "admin");
    const std::string ann = addLogin("ann@example.in", "client", "Ann Traders");
    start();
    signIn("boss@firm.in");

    Answer list = call("clientaccess/list");
    ASSERT_EQ(list.status, 200) << list.body;
    json row = rowOf(list, "ann@example.in");
    ASSERT_TRUE(row.is_object()) << list.body;
    EXPECT_EQ(row["owner_id"], ann);
    EXPECT_EQ(row["name"], "Ann Traders");
    // A new client's rights start with invoicing and accounting on and multigst, allowClearAll and
    // frozen off.
    EXPECT_EQ(row["rights"], json({{"invoicing", true}, {"accounting", true}, {"multigst", false},
                                   {"allowClearAll", false}, {"frozen", false}}));
    EXPECT_TRUE(rowOf(list, "boss@firm.in").is_null());  // staff are not client logins

    Answer set = call("clientaccess/set", {{"client_id", ann}, {"key", "accounting"}, {"on", false}});
    ASSERT_EQ(set.status, 200) << set.body;
    EXPECT_EQ(set.body["outcome"], "confirmed");
    EXPECT_EQ(set.toasts(), std::vector<std::string>{"✅ Ann Traders — accounting OFF · confirmed in cloud"});
    EXPECT_EQ(set.body["row"]["rights"]["accounting"], false);
    // The change is checked in the cloud's roster row directly, not only in the server's answer.
    EXPECT_EQ(rosterRow(ann)["modules"]["accounting"], false);

    // Freezing and unfreezing leaves frozen off again, so the client's later sign-in is not
    // blocked by it.
    Answer freeze = call("clientaccess/set", {{"client_id", ann}, {"key", "frozen"}, {"on", true}});
    EXPECT_EQ(freeze.toasts(), std::vector<std::string>{"✅ Ann Traders — frozen ON · confirmed in cloud"});
    Answer unfreeze = call("clientaccess/set", {{"client_id", ann}, {"key", "frozen"}, {"on", false}});
    EXPECT_EQ(unfreeze.body["row"]["rights"]["frozen"], false);
    EXPECT_EQ(rosterRow(ann)["frozen"], false);

    // The admin's sign-out empties the device's users map: what the client gets next comes from the cloud.
    call("auth/signout");
    Answer in = call("auth/signin", {{"email", "ann@example.in"}, {"password", kPassword}});
    ASSERT_EQ(in.status, 200) << in.body;
    // The client's sign-in answer carries the accounting right turned off above, with invoicing
    // still on.
    EXPECT_EQ(in.body["modules"]["accounting"], false);  // the gates of the session follow the record
    EXPECT_EQ(in.body["modules"]["invoicing"], true);
    // This stops the server; nothing below calls it.
    json users = storedUsers();
    ASSERT_TRUE(users.contains("ann@example.in")) << users;
    const json& rec = users["ann@example.in"];
    EXPECT_EQ(rec["modules"]["accounting"], false);
    EXPECT_EQ(rec["modules"]["invoicing"], true);
    EXPECT_EQ(rec["frozen"], false);
    EXPECT_EQ(rec["owner_id"], ann);
    EXPECT_FALSE(users.contains("boss@firm.in"));  // a client's map holds only its own record
}

TEST_F(UsersApi, EveryoneButAnAdminIsRefused) {
    addLogin("boss@firm.in", "admin");
    addLogin("eve@firm.in", "return_preparer");
    const std::string ann = addLogin("ann@example.in", "client");
    start();
    // A client and a return_preparer both get the same 403 and message on all five routes; signing
    // out after each keeps the next sign-in clean.
    for (const char* email : {"ann@example.in", "eve@firm.in"}) {
        signIn(email);
        const std::pair<const char*, json> calls[] = {
            {"clientaccess/list", json::object()},
            {"clientaccess/set", {{"client_id", ann}, {"key", "frozen"}, {"on", true}}},
            {"clientaccess/view", {{"client_id", ann}}},
            {"clientaccess/remove", {{"email", "ann@example.in"}}},
            {"clientaccess/remove-orphans", json::object()},
        };
        for (const auto& [route, body] : calls) {
            Answer a = call(route, body);
            EXPECT_EQ(a.status, 403) << email << " " << route;
            EXPECT_EQ(a.message(), kAdminRequired) << email << " " << route;
        }
        call("auth/signout");
    }
    // Even the refused set did not create a roster row for ann.
    EXPECT_TRUE(rosterRow(ann).is_null());  // nothing was created or changed
}

TEST_F(UsersApi, ARefusedChangeIsReportedAndOrphansFollowTheClientMaster) {
    // A super_admin passes the same admin checks here.
    addLogin("boss@firm.in", "super_admin");
    addLogin("ann@example.in", "client");
    const std::string ben = addLogin("ben@example.in", "client");
    // Ann is in the client master by e-mail; Ben is in it by nobody.
    sql("INSERT INTO firm_clients (id, legal_name, email, kova_code) VALUES ($1, $2, $3, $4)",
        {"c1", "Ann Traders", "ANN@example.in", "K001"});
    sql("INSERT INTO client_roster (owner_id, display_name, gstin) VALUES ($1, $2, $3)",
        {ben, "Ben Stores", "33BBBBB0000B1Z5"});
    start();
    signIn("boss@firm.in");

    Answer list = call("clientaccess/list");
    EXPECT_EQ(list.body["masterLoaded"], true);
    EXPECT_EQ(list.body["orphans"], 1);
    EXPECT_EQ(rowOf(list, "ann@example.in")["orphan"], false);
    EXPECT_EQ(rowOf(list, "ben@example.in")["orphan"], true);
    EXPECT_EQ(rowOf(list, "ben@example.in")["gstin"], "33BBBBB0000B1Z5");

    // The same GSTIN in the master (any case) adopts Ben.
    sql("INSERT INTO firm_clients (id, legal_name, gstin, kova_code) VALUES ($1, $2, $3, $4)",
        {"c2", "Ben Stores", "33bbbbb0000b1z5", "K002"});
    EXPECT_EQ(call("clientaccess/list").body["orphans"], 0);

    const std::string nobody = "99999999-9999-9999-9999-999999999999";
    // A well-formed id with no user behind it is reported as outcome failed with the toast below;
    // the status is not checked.
    Answer refused = call("clientaccess/set", {{"client_id", nobody}, {"key", "accounting"}, {"on", false}});
    EXPECT_EQ(refused.body["outcome"], "failed");
    EXPECT_EQ(refused.toasts(),
              std::vector<std::string>{"⚠️ NOT saved — no such user — this id is not in user_profiles either. The "
                                       "setting has been put back as it was."});

    // A key outside the rights listed in the panel answers 400.
    Answer badKey = call("clientaccess/set", {{"client_id", ben}, {"key", "password"}, {"on", true}});
    EXPECT_EQ(badKey.status, 400);
}

TEST_F(UsersApi, RemovedLoginsLeaveThePanelForGoodAndCannotSignIn) {
    addLogin("boss@firm.in", "admin");
    addLogin("ann@example.in", "client");
    addLogin("ben@example.in", "client");
    addLogin("cat@example.in", "client");
    // Only Cat is in the client master: Ann and Ben are orphans.
    sql("INSERT INTO firm_clients (id, legal_name, email, kova_code) VALUES ($1, $2, $3, $4)",
        {"c1", "Cat Co", "cat@example.in", "K001"});
    start();
    signIn("boss@firm.in");
    // ann and ben are not in the master, so the count is 2.
    ASSERT_EQ(call("clientaccess/list").body["orphans"], 2);

    // The mixed-case e-mail removes the login, and the toast shows it in lower case.
    Answer one = call("clientaccess/remove", {{"email", "Ann@Example.in"}});
    ASSERT_EQ(one.status, 200) << one.raw;
    EXPECT_EQ(one.toasts(),
              std::vector<std::string>{"✅ Removed ann@example.in — login deleted, profile cleaned"});
    // Only the e-mails given are removed, here 1, leaving cat as the sole row.
    Answer all = call("clientaccess/remove-orphans", {{"emails", {"ben@example.in"}}});
    EXPECT_EQ(all.body["removed"], 1);
    EXPECT_EQ(all.toasts(), std::vector<std::string>{"✅ Removed 1 orphaned login"});

    Answer list = call("clientaccess/list");
    EXPECT_EQ(list.body["rows"].size(), 1u);
    EXPECT_EQ(list.body["rows"][0]["email"], "cat@example.in");
    // Reading the store stops the server, so start() brings up a new one with a new browser before
    // the sign-in below.
    EXPECT_EQ(storedUsers().contains("ben@example.in"), false);
    start();
    Answer ann = call("auth/signin", {{"email", "ann@example.in"}, {"password", kPassword}});
    // The removed login can no longer sign in: 401.
    EXPECT_EQ(ann.status, 401) << ann.raw;
}

TEST_F(UsersApi, TheViewSummarisesTheClientsMainDocument) {
    addLogin("boss@firm.in", "admin");
    const std::string ann = addLogin("ann@example.in", "client");
    const std::string ben = addLogin("ben@example.in", "client");
    json invoices = json::array({{{"invNo", "INV-1"}, {"invDate", "2026-04-01"}, {"grandNum", 1000.5}},
                                 {{"invNo", "INV-2"}, {"invDate", "2026-05-01"}, {"grandNum", 200.25}}});
    // ann gets two practice_data rows: one under a suffixed key with a later synced_at and an
    // OTHER invoice, and one under the bare e-mail.
    sql("INSERT INTO practice_data (user_email, owner_id, data, synced_at) VALUES ($1, $2, $3, $4)",
        {"ann@example.in::bB2", ann, json{{"invoices", json::array({{{"invNo", "OTHER"}}})}}, "2026-05-02T00:00:00Z"});
    sql("INSERT INTO practice_data (user_email, owner_id, data, synced_at) VALUES ($1, $2, $3, $4)",
        {"ann@example.in", ann, json{{"invoices", invoices}, {"parties", json::array({{{"name", "X"}}})}},
         "2026-05-01T10:00:00Z"});
    start();
    signIn("boss@firm.in");

    Answer v = call("clientaccess/view", {{"client_id", ann}});
    ASSERT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(v.body["empty"], false);
    // The counts come from the bare e-mail's row even though the suffixed row was synced later: 2
    // invoices, 1000.5 + 200.25 = 1200.75 in sales, 1 party.
    EXPECT_EQ(v.body["invoiceCount"], 2);
    EXPECT_DOUBLE_EQ(v.body["totalSales"].get<double>(), 1200.75);
    EXPECT_EQ(v.body["partyCount"], 1);
    // INV-2 has the later invDate, so it comes first.
    EXPECT_EQ(v.body["invoices"][0]["invNo"], "INV-2");  // newest first

    // ben has no practice_data row, so his view is empty; a malformed client id answers 400.
    EXPECT_EQ(call("clientaccess/view", {{"client_id", ben}}).body["empty"], true);
    EXPECT_EQ(call("clientaccess/view", {{"client_id", "not-an-id"}}).status, 400);
}

}  // namespace
