// The audit trail viewer's actions against the real server on loopback and its cloud backend: the chain's
// verdict and rows for the practice's staff, a hand edit found, and nobody else let in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cloud/access.hpp"
#include "cloud/db.hpp"
#include "cloud/rest.hpp"
#include "api_client.hpp"
#include "server_process.hpp"

namespace {

using kovira::json;
using Answer = kovira::testing::ApiAnswer;

// Each test gets a fresh data directory whose cloud database holds an admin, an auditor and two
// clients, with two journal rows for asha, and then a running server and a browser pointed at its
// port.
class TrailApi : public ::testing::Test {
protected:
    std::filesystem::path data() const { return dir.path / "data"; }
    // The fixture's own pools and tamper() open the same cloud.db inside the directory the server
    // is started on, so rows written here are the rows the server reads.
    std::string cloudUrl() const { return "sqlite:" + (data() / "cloud.db").string(); }

    void SetUp() override {
        kovira::testing::addCloudLogin(data(), "boss@firm.in", "admin");
        // Only the auditor's and the clients' ids are kept: they are needed as owner filters and
        // for access grants, while the admin is only ever signed in by e-mail.
        auditor = kovira::testing::addCloudLogin(data(), "audit@firm.in", "auditor")["id"];
        asha = kovira::testing::addCloudLogin(data(), "asha@client.in", "client")["id"];
        zed = kovira::testing::addCloudLogin(data(), "zed@client.in", "client")["id"];
        // A pool opened straight on the file, separate from anything the server holds.
        kovira::cloud::CloudDbPool pool(cloudUrl(), 1, false);
        // These names are what trail/clients must list, in the exact array the first test expects.
        pool.lease()->exec("UPDATE user_profiles SET display_name = 'Asha Traders' WHERE id = $1", {asha});
        pool.lease()->exec("UPDATE user_profiles SET display_name = 'Zed Mills' WHERE id = $1", {zed});
        // Two journal rows written by the client itself: the database chains them.
        kovira::cloud::RestService rest(pool);
        kovira::cloud::Identity who;
        who.userId = asha;
        who.email = "asha@client.in";
        who.role = "client";
        // seq 0 and 1 give refs INV-0 and INV-1 with totals 100 and 101; INV-1 is written last, so
        // it is the newest trail row.
        for (int seq = 0; seq < 2; ++seq) {
            kovira::cloud::RestRequest req;
            req.method = "POST";
            req.path = "rec_journals";
            req.body = json{{"biz", ""},
                            {"seq", seq},
                            {"payload", {{"id", "J" + std::to_string(seq)}, {"narration", "Sale"}}},
                            {"doc_date", "2026-04-01"},
                            {"ref", "INV-" + std::to_string(seq)},
                            {"total", 100 + seq}}
                           .dump();
            // An ASSERT here ends SetUp, and gtest then skips the test body.
            ASSERT_EQ(rest.handle(req, who).status, 201);
        }
        // The server starts only after both rows exist, so its first verify already counts 2
        // entries.
        proc.start(data());
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }

    // ASSERT inside a void helper only returns from the helper; the calling test goes on after the
    // failure is recorded.
    void signIn(const std::string& email) { ASSERT_EQ(browser->signIn(email).status, 200); }

    // A trail row changed in the database file by hand, the guard trigger dropped first.
    void tamper(int64_t id) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open((data() / "cloud.db").c_str(), &raw), SQLITE_OK);
        // Waits up to 5000 ms for any lock the running server holds on the file instead of failing
        // at once.
        sqlite3_busy_timeout(raw, 5000);
        // sqlite3_exec runs both statements in order and stops at the first error, so the update
        // runs only if the drop worked; the new amount makes the row disagree with its stored
        // hash.
        const std::string stmt = "DROP TRIGGER audit_trail_no_update; UPDATE audit_trail SET amount = 999 WHERE id = " +
                                 std::to_string(id) + ";";
        char* err = nullptr;
        // EXPECT rather than ASSERT, so the error text is freed and the handle closed even when
        // the edit fails.
        EXPECT_EQ(sqlite3_exec(raw, stmt.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(raw);
    }

    // Declared first, so it is built before the server and browser and destroyed after both.
    kovira::testing::TempDir dir{"api-trail"};
    kovira::testing::ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;
    std::string asha, zed, auditor;
};

TEST_F(TrailApi, StaffSeeTheVerdictAndTheNewestRowsAndAHandEditIsFound) {
    // A new browser per staff login, so the previous sign-in's session does not carry over.
    for (const char* staff : {"boss@firm.in", "audit@firm.in"}) {
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
        signIn(staff);
        // Before any grant exists the auditor's verify must fail; the grants for both clients are
        // then written straight into the cloud database, so every later call in this pass
        // succeeds. The admin needs no grant.
        if (std::string(staff) == "audit@firm.in") {
            // An auditor reads only the books it was given: the backend says so, and the page shows it.
            Answer refused = browser->post("trail/verify", {{"owner", asha}});
            EXPECT_EQ(refused.status, 502);
            EXPECT_EQ(refused.message(),
                      "Could not verify chain: permission denied: the audit trail of this owner is not yours to read");
            kovira::cloud::CloudDbPool pool(cloudUrl(), 1, false);
            for (const std::string& client : {asha, zed})
                pool.lease()->exec(
                    "INSERT INTO auditor_client_access (auditor_id, client_id, granted_by) VALUES ($1, $2, $3)",
                    {auditor, client, "boss@firm.in"});
        }
        Answer clients = browser->post("trail/clients");
        ASSERT_EQ(clients.status, 200) << clients.raw;
        // Both clients are listed, asha first, with the names set in SetUp.
        EXPECT_EQ(clients.body["clients"], json::parse(R"([{"id":")" + asha +
                                                       R"(","name":"Asha Traders","email":"asha@client.in"},{"id":")" +
                                                       zed + R"(","name":"Zed Mills","email":"zed@client.in"}])"))
            << staff;

        Answer verdict = browser->post("trail/verify", {{"owner", asha}});
        ASSERT_EQ(verdict.status, 200) << staff << verdict.raw;
        // "2 entries" matches the two journal rows posted in SetUp.
        EXPECT_EQ(verdict.body["verdict"],
                  json({{"kind", "intact"}, {"title", "CHAIN INTACT"}, {"text", "2 entries verified · hash chain unbroken."}}));
        // Only presence is checked, because the value depends on when the call ran.
        EXPECT_FALSE(verdict.body["checkedAt"].get<std::string>().empty());

        Answer rows = browser->post("trail/entries", {{"owner", asha}});
        ASSERT_EQ(rows.status, 200) << rows.raw;
        ASSERT_EQ(rows.body["rows"].size(), 2u);
        // INV-1 was posted after INV-0, so it comes first in a newest-first list.
        EXPECT_EQ(rows.body["rows"][0]["entity_ref"], "INV-1") << "newest first";
        EXPECT_EQ(rows.body["rows"][0]["action"], "INSERT");
        EXPECT_EQ(rows.body["rows"][0]["changed_by"], "asha@client.in");
        // Only the hash's length is checked, not its value.
        EXPECT_EQ(rows.body["rows"][0]["row_hash"].get<std::string>().size(), 64u);

        // zed has no journal rows, so his verdict is the text for a trail that has not begun.
        EXPECT_EQ(browser->post("trail/verify", {{"owner", zed}}).body["verdict"]["text"],
                  "The trail begins on the first posted, edited, or deleted entry.");
        // Only an owner id reaches the backend's filter.
        Answer bad = browser->post("trail/entries", {{"owner", "x' OR 1=1 --"}});
        // The malformed owner is refused with 400 and code bad_owner rather than being passed on.
        EXPECT_EQ(bad.status, 400);
        EXPECT_EQ(bad.code(), "bad_owner");
    }

    // After the loop the browser is the auditor's session; rows[1] is the older row, INV-0,
    // because the list is newest first.
    const int64_t first = browser->post("trail/entries", {{"owner", asha}}).body["rows"][1]["id"];
    tamper(first);
    Answer broken = browser->post("trail/verify", {{"owner", asha}});
    ASSERT_EQ(broken.status, 200) << broken.raw;
    EXPECT_EQ(broken.body["verdict"]["kind"], "tampered");
    // With the oldest row edited, the break is reported at that row's id with one row affected.
    EXPECT_EQ(broken.body["verdict"]["text"],
              "Tampering detected — first broken at row #" + std::to_string(first) + " · 1 affected.");
}

TEST_F(TrailApi, ClientsAndNobodyAreRefused) {
    // With no sign-in the route answers 401.
    Answer nobody = browser->post("trail/clients");
    EXPECT_EQ(nobody.status, 401);
    signIn("asha@client.in");
    for (const char* route : {"trail/clients", "trail/verify", "trail/entries"}) {
        // Even asha's own owner id is refused: each trail route answers 403 with code role_refused
        // for a client.
        Answer a = browser->post(route, {{"owner", asha}});
        EXPECT_EQ(a.status, 403) << route;
        EXPECT_EQ(a.code(), "role_refused") << route;
    }
}

}  // namespace
