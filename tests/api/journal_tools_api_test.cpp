// The books' server maintenance on the real servers over loopback, the backend in a process of its own:
// a deleted voucher found in the login's audit trail and restored, another login seeing none of it, and
// entries posted while the backend is down shown as unsaved until a retry reaches it.
#include <gtest/gtest.h>
#include <signal.h>

#include "api_client.hpp"
#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "cloud_test_env.hpp"
#include "common/json.hpp"
#include "server_process.hpp"
#include "two_servers.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::testing::ServerProcess;
using kovira::testing::TestBrowser;
using Answer = kovira::testing::ApiAnswer;

namespace {

// Builds a balanced two-line voucher that debits Rent and credits Cash in Hand by the same amount.
// The date is fixed and the narration embeds the ref, so the unsaved bar's items string in the
// second test can be matched exactly.
json voucher(const std::string& ref, double amount) {
    return {{"date", "2025-06-10"}, {"ref", ref}, {"narration", "office rent " + ref}, {"source", "manual"},
            {"lines", json::array({json{{"ledger", "Rent"}, {"group", "Indirect Expenses"}, {"dr", amount}, {"cr", 0}},
                                   json{{"ledger", "Cash in Hand"}, {"group", "Cash-in-Hand"}, {"dr", 0}, {"cr", amount}}})}};
}

// Exact-match linear search. Tests use it on toast lists where other toasts may appear alongside
// the one being checked.
bool has(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Each test gets a fresh temp directory and a Sqlite cloud database holding two users. It also
// gets its own cloud server process and an app process that points at that cloud.
class JournalTools : public ::testing::Test {
protected:
    kovira::testing::TempDir dir{"api-jtools"};
    std::unique_ptr<kovira::testing::CloudTestDb> db;
    ServerProcess cloud, app;
    // Filled in by spawnCloud. The port is kept so a restarted cloud can listen where the app
    // already expects it.
    std::string url, port;

    void SetUp() override {
        db = std::make_unique<kovira::testing::CloudTestDb>(kovira::cloud::Engine::Sqlite);
        {
            // The pool lives only inside this block, so it and its lease are destroyed before the
            // cloud process opens the same database.
            kovira::cloud::CloudDbPool pool(db->url(), 1, false);
            auto lease = pool.lease();
            kovira::cloud::addUser(*lease, "owner@acme.in", "Secret123", "client");
            // A second, unrelated login, used only to show that one login's audit trail is
            // invisible to another.
            kovira::cloud::addUser(*lease, "other@beta.in", "Secret123", "client");
        }
        fs::create_directories(dir.path / "cloud");
        // The cloud is spawned with "0" as its port, and the address it actually uses comes back
        // in url and port. The app is started after this because it needs that url.
        startCloud("0");
        app.start(dir.path / "app", {"--cloud", url});
    }
    void startCloud(const std::string& p) { kovira::testing::spawnCloud(cloud, db->url(), dir.path / "cloud", p, url, port); }
    // SIGKILL gives neither process a graceful shutdown. In the second test the cloud has already
    // been killed once and restarted.
    void TearDown() override {
        app.kill(SIGKILL);
        cloud.kill(SIGKILL);
    }
    // A non-200 answer is recorded as a non-fatal failure. A missing id comes back as an empty
    // string, so callers that need the id assert it is non-empty.
    std::string post(TestBrowser& b, const std::string& ref, double amount) {
        const Answer a = b.post("acc/post", {{"entry", voucher(ref, amount)}});
        EXPECT_EQ(a.status, 200) << a.raw;
        return a.body.value("id", std::string());
    }
};

}  // namespace

TEST_F(JournalTools, ADeletedVoucherIsRestoredOnceFromTheLoginsOwnTrail) {
    TestBrowser b(app.port());
    ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
    // The id is kept so the restore can be shown to bring back the same voucher id.
    const std::string id = post(b, "V-1", 1500);
    ASSERT_FALSE(id.empty());
    // A second voucher stays live, so the deleted list holds one row while the final check counts
    // two entries.
    post(b, "V-2", 700);
    const Answer del = b.post("journal-tools/delete", {{"id", id}});
    ASSERT_EQ(del.status, 200) << del.raw;
    EXPECT_EQ(del.body["removed"], 1);

    const Answer list = b.post("journal-tools/deleted");
    ASSERT_EQ(list.status, 200) << list.raw;
    // Only V-1 appears, since V-2 was never deleted.
    ASSERT_EQ(list.body["rows"].size(), 1u) << list.raw;
    const json row = list.body["rows"][0];
    EXPECT_EQ(row["ref"], "V-1");
    EXPECT_EQ(row["actor_email"], "owner@acme.in");
    EXPECT_EQ(row["narration"], "office rent V-1");

    // Another login reads none of it, not even by the row's number.
    {
        TestBrowser other(app.port());
        ASSERT_EQ(other.signIn("other@beta.in").status, 200);
        const Answer none = other.post("journal-tools/deleted");
        ASSERT_EQ(none.status, 200) << none.raw;
        EXPECT_TRUE(none.body["rows"].empty()) << none.raw;
        // The other login reuses the owner's audit row id directly.
        const Answer stolen = other.post("journal-tools/restore", {{"rowId", row["id"]}});
        EXPECT_EQ(stolen.body["restored"], false) << stolen.raw;
        // The refusal reads the same as for a row with no image. The toasts are compared as a
        // whole list, so no other toast may accompany it.
        EXPECT_EQ(stolen.toasts(), std::vector<std::string>{"That audit row has no recoverable image."});
        ASSERT_EQ(other.post("auth/signout").status, 200);
    }

    const Answer restored = b.post("journal-tools/restore", {{"rowId", row["id"]}});
    ASSERT_EQ(restored.status, 200) << restored.raw;
    EXPECT_EQ(restored.body["restored"], true) << restored.raw;
    EXPECT_EQ(restored.body["id"], id);
    EXPECT_TRUE(has(restored.toasts(), "✅ Restored voucher V-1 from the audit trail")) << restored.raw;
    // Restoring the same audit row a second time is refused.
    const Answer again = b.post("journal-tools/restore", {{"rowId", row["id"]}});
    EXPECT_EQ(again.body["restored"], false) << again.raw;

    // Both copies agree again: the restored voucher took a fresh place on the server.
    const Answer check = b.post("journal-tools/source-check");
    ASSERT_EQ(check.status, 200) << check.raw;
    EXPECT_EQ(check.toasts(), std::vector<std::string>{"✅ Blob and server hold identical books (2 entries)"});
    kovira::cloud::CloudDbPool pool(db->url(), 1, false);
    // Exactly two journal rows remain on the server, numbered 1 and 2.
    const auto seqs = pool.lease()->query("SELECT seq FROM rec_journals ORDER BY seq");
    ASSERT_EQ(seqs.size(), 2u);
    EXPECT_EQ(seqs[0]["seq"], 1);
    EXPECT_EQ(seqs[1]["seq"], 2);
}

TEST_F(JournalTools, EntriesPostedWithTheBackendDownStayUnsavedUntilARetryReachesIt) {
    TestBrowser b(app.port());
    ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
    post(b, "V-1", 100);
    // A null bar means nothing is pending.
    EXPECT_TRUE(b.post("journal-tools/unsaved").body["bar"].is_null());

    // Only the cloud is killed. The app keeps accepting posts while its backend is unreachable.
    cloud.kill(SIGKILL);
    post(b, "V-2", 200);
    post(b, "V-3", 300);
    const Answer bar = b.post("journal-tools/unsaved");
    ASSERT_EQ(bar.status, 200) << bar.raw;
    EXPECT_EQ(bar.body["bar"]["title"], "2 entries are NOT saved to the server.") << bar.raw;
    // Each pending entry is shown as ref · date · narration, entries are joined by " | " in
    // posting order, and V-1 is absent because it reached the server before the kill.
    EXPECT_EQ(bar.body["bar"]["items"], "V-2 · 2025-06-10 · office rent V-2 | V-3 · 2025-06-10 · office rent V-3");
    const Answer stillDown = b.post("journal-tools/retry");
    EXPECT_TRUE(has(stillDown.toasts(), "⚠️ 2 still not saved. Check your connection.")) << stillDown.raw;
    // Only the prefix is checked, since the rest of the toast is error detail from the failed
    // connection.
    const Answer checkFails = b.post("journal-tools/source-check");
    const auto failed = checkFails.toasts();
    EXPECT_TRUE(std::any_of(failed.begin(), failed.end(),
                            [](const std::string& t) { return t.rfind("Source check failed: ", 0) == 0; }))
        << checkFails.raw;

    // The cloud is restarted on the same port, so the url the app was started with reaches it
    // again.
    startCloud(port);
    const Answer retried = b.post("journal-tools/retry");
    ASSERT_EQ(retried.status, 200) << retried.raw;
    EXPECT_TRUE(has(retried.toasts(), "✅ All 2 entries are now saved to the server.")) << retried.raw;
    // The retry answer itself clears the bar, and a fresh unsaved query confirms it.
    EXPECT_TRUE(retried.body["bar"].is_null());
    EXPECT_TRUE(b.post("journal-tools/unsaved").body["bar"].is_null());
    kovira::cloud::CloudDbPool pool(db->url(), 1, false);
    // Three rows: V-1 plus the two retried entries, each stored once.
    EXPECT_EQ(pool.lease()->query("SELECT seq FROM rec_journals").size(), 3u);
}

// The server lost a row this copy holds: "push unsynced" sends it once; when the server is the one to trust,
// the repair makes this copy the server's book and sends nothing back.
TEST_F(JournalTools, PushSendsWhatTheServerLacksAndRepairTakesTheServersBook) {
    TestBrowser b(app.port());
    ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
    post(b, "V-1", 100);
    post(b, "V-2", 250);
    kovira::cloud::CloudDbPool pool(db->url(), 1, false);
    auto dropOnServer = [&](const std::string& ref) {
        // The row is deleted straight in the database, bypassing the app, so the app's copy still
        // holds it.
        pool.lease()->exec("DELETE FROM rec_journals WHERE json_extract(payload, '$.ref') = $1", {ref});
    };
    auto serverRefs = [&] {
        std::vector<std::string> refs;
        // Refs are sorted, so comparisons do not depend on insertion order.
        for (auto& r : pool.lease()->query("SELECT json_extract(payload, '$.ref') AS ref FROM rec_journals ORDER BY ref"))
            refs.push_back(r["ref"].get<std::string>());
        return refs;
    };

    dropOnServer("V-1");
    const Answer plan = b.post("journal-tools/push-plan");
    ASSERT_EQ(plan.status, 200) << plan.raw;
    EXPECT_EQ(plan.body["count"], 1) << plan.raw;
    // The question is searched for in the serialized JSON, so the check holds whatever shape the
    // question field takes.
    EXPECT_NE(plan.body["question"].dump().find("Push 1 entries to the server?"), std::string::npos) << plan.raw;
    const Answer pushed = b.post("journal-tools/push");
    ASSERT_EQ(pushed.status, 200) << pushed.raw;
    EXPECT_TRUE(has(pushed.toasts(), "✅ Pushed 1 of 1 entries to the main business")) << pushed.raw;
    EXPECT_EQ(serverRefs(), (std::vector<std::string>{"V-1", "V-2"}));
    // After the push, the plan finds nothing missing and says so in a toast.
    const Answer nothing = b.post("journal-tools/push-plan");
    EXPECT_TRUE(has(nothing.toasts(), "✅ Nothing to push — the server already holds every one of these.")) << nothing.raw;

    dropOnServer("V-2");
    const Answer repairPlan = b.post("journal-tools/repair-plan");
    ASSERT_EQ(repairPlan.status, 200) << repairPlan.raw;
    // An entry the app holds but the server lacks is listed for removal from the app's copy, and
    // nothing is listed for restoring.
    ASSERT_EQ(repairPlan.body["remove"].size(), 1u) << repairPlan.raw;
    EXPECT_EQ(repairPlan.body["remove"][0]["ref"], "V-2");
    EXPECT_TRUE(repairPlan.body["restore"].empty());
    const Answer repaired = b.post("journal-tools/repair-apply");
    ASSERT_EQ(repaired.status, 200) << repaired.raw;
    // After the repair the app's copy holds one entry, matching the server's single row.
    EXPECT_EQ(repaired.body["entries"], 1);
    EXPECT_EQ(serverRefs(), (std::vector<std::string>{"V-1"})) << "a repair writes nothing back";
    const Answer check = b.post("journal-tools/source-check");
    // The source check now reports the two copies identical.
    EXPECT_TRUE(check.body["identical"].get<bool>()) << check.raw;
}
