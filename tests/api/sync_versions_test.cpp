// Two application servers against one `kovira cloud`, on both engines: deletions reach the other copy at its
// next pull, a conflicting edit ends with the server's version on the losing copy, mass deletions are held
// back, and a number taken while a copy was offline is given the next free one.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "api_client.hpp"
#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "cloud_test_env.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "server_process.hpp"
#include "two_servers.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace sync_versions_test {

constexpr const char* kPassword = "Secret123";
using Answer = kovira::testing::ApiAnswer;
using kovira::testing::ServerProcess;
using kovira::testing::TestBrowser;

json invoice(const std::string& number, const std::string& buyer = "Buyer Traders") {
    return kovira::testing::sampleInvoice(number, buyer);
}

// Number -> buyer of every invoice in the list.
std::map<std::string, std::string> invoices(TestBrowser& b) {
    std::map<std::string, std::string> out;
    const Answer a = b.post("inv/list", json::object());
    EXPECT_EQ(a.status, 200) << a.raw;
    for (const auto& i : a.body.value("invoices", json::array()))
        out[i.value("invNo", std::string())] = i.value("buyerName", std::string());
    return out;
}

// Ledgers with a closing balance in FY 2025-26.
std::set<std::string> ledgers(TestBrowser& b) {
    std::set<std::string> out;
    const Answer a = b.post("accounts/trial", {{"fy", "2025-26"}});
    EXPECT_EQ(a.status, 200) << a.raw;
    for (const auto& t : a.body["report"]["tables"])
        for (const auto& r : t["rows"])
            if (r.value("kind", "") == "row") out.insert(r["cells"][0].get<std::string>());
    return out;
}

bool hasToast(const Answer& a, const std::string& text) {
    const auto t = a.toasts();
    return std::find(t.begin(), t.end(), text) != t.end();
}

class SyncVersions : public ::testing::TestWithParam<kovira::cloud::Engine>,
                     protected kovira::testing::TwoServersOneCloud {
protected:
    SyncVersions() : TwoServersOneCloud("api-syncv") {}
    std::string userId;

    void SetUp() override {
        if (GetParam() == kovira::cloud::Engine::Postgres && !kovira::testing::postgresProblem().empty())
            GTEST_SKIP() << kovira::testing::postgresProblem();
        db = std::make_unique<kovira::testing::CloudTestDb>(GetParam());
        userId = addLogin("owner@acme.in");
        startAll();
    }
    void TearDown() override { killAll(); }
    std::string addLogin(const std::string& email) { return addClient(email, kPassword, email); }
    // "Force login here": the books are open on this server from now on.
    void claim(TestBrowser& b) {
        const Answer a = b.post("session/claim", {{"force", true}});
        EXPECT_EQ(a.status, 200) << a.raw;
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, SyncVersions,
                         ::testing::Values(kovira::cloud::Engine::Sqlite, kovira::cloud::Engine::Postgres),
                         [](const auto& info) { return std::string(kovira::testing::engineName(info.param)); });

TEST_P(SyncVersions, DeletionsReachTheOtherCopyAtItsNextPull) {
    {
        TestBrowser b(two.port());
        ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
        ASSERT_EQ(b.post("inv/save", invoice("INV-0001")).status, 200);
    }
    TestBrowser a(one.port());
    ASSERT_EQ(a.signIn("owner@acme.in").status, 200);
    claim(a);
    for (const char* no : {"INV-0002", "INV-0003"}) ASSERT_EQ(a.post("inv/save", invoice(no)).status, 200);
    const Answer posted = a.post("inv/save", invoice("INV-0004", "Posted Buyer"));
    const std::string postedId = posted.body["invoice"]["id"].get<std::string>();
    ASSERT_EQ(a.post("inv/post", {{"id", postedId}}).status, 200);

    // The second brings its copy up to date and then stops, its copy kept on its disk.
    {
        TestBrowser b(two.port());
        ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
        claim(b);
        ASSERT_EQ(invoices(b).size(), 4u);
        ASSERT_TRUE(ledgers(b).count("Posted Buyer"));
    }
    two.kill(SIGKILL);

    // Removed on the first: one plain invoice, and the posted one with its journal entry.
    claim(a);
    const Answer del = a.post("reg/delete", {{"id", "INV-0002"}, {"confirmed", true}});
    ASSERT_EQ(del.status, 200) << del.raw;
    const Answer delPosted = a.post("reg/delete", {{"id", postedId}, {"confirmed", true}});
    ASSERT_EQ(delPosted.status, 200) << delPosted.raw;
    ASSERT_EQ(delPosted.body.value("journalsReversed", 0), 1) << delPosted.raw;
    EXPECT_EQ(a.get("sync/status").body.value("pending", -1), 0);

    // The second's next sign-in reads only what changed since: the removals are among it.
    two.start(dir.path / "two", {"--cloud", url});
    TestBrowser b(two.port());
    ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
    claim(b);
    const auto left = invoices(b);
    EXPECT_EQ(left.size(), 2u);
    EXPECT_FALSE(left.count("INV-0002"));
    EXPECT_FALSE(left.count("INV-0004"));
    EXPECT_FALSE(ledgers(b).count("Posted Buyer"));
    // Nothing of it travels back.
    EXPECT_EQ(b.get("sync/status").body.value("pending", -1), 0);
    TestBrowser c(one.port());
    ASSERT_EQ(c.signIn("owner@acme.in").status, 200);
    claim(c);
    EXPECT_EQ(invoices(c).size(), 2u);
}

TEST_P(SyncVersions, AConflictingEditEndsWithTheServersVersion) {
    std::string id;
    {
        TestBrowser b(two.port());
        ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
        const Answer saved = b.post("inv/save", invoice("INV-0001", "First Buyer"));
        id = saved.body["invoice"]["id"].get<std::string>();
        ASSERT_EQ(b.get("sync/status").body.value("pending", -1), 0);
    }
    // The second edits it while the backend cannot be reached, and stops with the edit still waiting.
    two.kill(SIGKILL);
    {
        auto store = kovira::platform::LocalStore::open(dir.path / "two" / "store.db");
        auto t = store->begin();
        const std::string list = "u_" + userId + "_inv_saved_list";
        auto rec = t.listGet(list, id);
        ASSERT_TRUE(rec);
        (*rec)["buyerName"] = "Edited On Two";
        t.listUpsert(list, *rec, false);
        t.listUpsert("kova_sync_outbox_" + userId,
                     json{{"id", "invoices:" + id}, {"coll", "invoices"}, {"rid", id}, {"n", "1-1"}}, false);
        ASSERT_TRUE(t.commit().ok);
    }
    // Meanwhile the first edits the same invoice.
    TestBrowser a(one.port());
    ASSERT_EQ(a.signIn("owner@acme.in").status, 200);
    claim(a);
    json edit = invoice("INV-0001", "Edited On One");
    edit["id"] = id;
    ASSERT_EQ(a.post("inv/save", edit).status, 200);

    // The second comes back: its waiting edit meets the newer version and the server's copy wins.
    two.start(dir.path / "two", {"--cloud", url});
    TestBrowser b(two.port());
    const Answer in = b.signIn("owner@acme.in");
    ASSERT_EQ(in.status, 200) << in.raw;
    EXPECT_TRUE(hasToast(in, "⚠️ Changed on another computer - its version was kept: INV-0001")) << in.raw;
    claim(b);
    EXPECT_EQ(invoices(b).at("INV-0001"), "Edited On One");
    json indicator;
    for (const auto& e : in.body.value("effects", json::array()))
        if (e.value("kind", "") == "indicator") indicator = e;
    EXPECT_EQ(indicator.value("state", ""), "conflict") << in.raw;
    EXPECT_EQ(b.get("sync/status").body.value("pending", -1), 0);

    // It does not come back: the next save sends only what changed, and an edit made from the server's
    // version goes through.
    edit["buyerName"] = "Second Try";
    const Answer again = b.post("inv/save", edit);
    ASSERT_EQ(again.status, 200) << again.raw;
    for (const auto& t : again.toasts()) EXPECT_EQ(t.find("another computer"), std::string::npos) << t;
    EXPECT_EQ(b.get("sync/status").body.value("state", ""), "ok");
    TestBrowser c(one.port());
    ASSERT_EQ(c.signIn("owner@acme.in").status, 200);
    claim(c);
    EXPECT_EQ(invoices(c), (std::map<std::string, std::string>{{"INV-0001", "Second Try"}}));
}

TEST_P(SyncVersions, MassDeletionsAreHeldBackAboveTheCap) {
    struct Case {
        int known, missing;
        const char* state;  // "ok": pushed
        const char* text;
    };
    const std::vector<Case> cases = {
        {40, 5, "error", "BLOCKED: 5 deletions in invoices (cap 4) - refusing mass delete"},
        {40, 4, "ok", ""},
        {10, 3, "ok", ""},
        {10, 4, "error", "BLOCKED: 4 deletions in invoices (cap 3) - refusing mass delete"},
        // A list left empty while this copy knows its records is compared with the backend first.
        {1, 1, "blocked", "  invoices: 1 → 0"},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(std::to_string(c.known) + " known, " + std::to_string(c.missing) + " missing");
        const std::string email = "cap" + std::to_string(k) + "@acme.in";
        const std::string owner = addLogin(email);
        {
            TestBrowser a(one.port());
            ASSERT_EQ(a.signIn(email).status, 200);
            for (int i = 1; i <= c.known; ++i)
                ASSERT_EQ(a.post("inv/save", invoice("C-" + std::to_string(i))).status, 200);
            ASSERT_EQ(a.get("sync/status").body.value("pending", -1), 0);
        }
        // The copy loses records while nothing is pushed (say the backend was away): the deletions wait.
        one.kill(SIGKILL);
        {
            auto store = kovira::platform::LocalStore::open(dir.path / "one" / "store.db");
            auto t = store->begin();
            const std::string list = "u_" + owner + "_inv_saved_list";
            for (int i = 1; i <= c.missing; ++i) {
                const std::string id = "C-" + std::to_string(i);
                ASSERT_TRUE(t.listRemove(list, id)) << id;
                t.listUpsert("kova_sync_outbox_" + owner,
                             json{{"id", "invoices:" + id}, {"coll", "invoices"}, {"rid", id}, {"n", "1-" + id}}, false);
            }
            ASSERT_TRUE(t.commit().ok);
        }
        one.start(dir.path / "one", {"--cloud", url});
        TestBrowser a(one.port());
        const Answer in = a.signIn(email);
        ASSERT_EQ(in.status, 200) << in.raw;
        claim(a);
        const Answer st = a.get("sync/status");
        EXPECT_EQ(st.body.value("state", ""), c.state) << st.raw;
        if (std::string(c.state) != "ok") {
            if (std::string(c.state) == "error") {
                EXPECT_EQ(st.body.value("detail", ""), c.text) << st.raw;
            }
            EXPECT_NE(in.raw.find(c.text), std::string::npos) << in.raw;
            EXPECT_NE(in.raw.find("KOVIRA did not save."), std::string::npos) << in.raw;
            EXPECT_EQ(st.body.value("pending", -1), c.missing);
            // Another request does not ask again until something new is queued.
            EXPECT_EQ(a.post("inv/list", json::object()).raw.find(c.text), std::string::npos);
            // Force save passes it once.
            const Answer forced = a.post("sync/force");
            EXPECT_EQ(forced.body.value("state", ""), "ok") << forced.raw;
        } else {
            EXPECT_EQ(st.body.value("pending", -1), 0);
        }
        TestBrowser other(two.port());
        ASSERT_EQ(other.signIn(email).status, 200);
        claim(other);
        EXPECT_EQ(invoices(other).size(), static_cast<size_t>(c.known - c.missing));
    }
}

TEST_P(SyncVersions, ANumberTakenWhileOfflineIsRenumbered) {
    TestBrowser a(one.port());
    ASSERT_EQ(a.signIn("owner@acme.in").status, 200);
    // Only the invoices travel here: this client keeps no stock.
    ASSERT_EQ(a.post("stk/mode", json{{"mode", "off"}}).status, 200);
    ASSERT_EQ(a.post("inv/save", invoice("INV-006")).status, 200);

    // The backend goes away: the first saves INV-007 on its own, then stops with it waiting.
    cloud.kill(SIGKILL);
    const Answer offline = a.post("inv/save", invoice("INV-007", "Offline Buyer"));
    ASSERT_EQ(offline.status, 200) << offline.raw;
    EXPECT_EQ(a.get("sync/status").body.value("pending", -1), 1);
    // The status badge follows the indicator, which now says what waits.
    json indicator;
    for (const auto& e : offline.body.value("effects", json::array()))
        if (e.value("kind", "") == "indicator") indicator = e;
    EXPECT_EQ(indicator.value("state", ""), "failed") << offline.raw;
    EXPECT_EQ(indicator.value("pending", -1), 1) << offline.raw;
    one.kill(SIGKILL);

    // Back again; meanwhile the second saves INV-007 and INV-008 for another buyer.
    startCloud(cloudPort);
    {
        TestBrowser b(two.port());
        ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
        claim(b);
        ASSERT_EQ(b.post("inv/save", invoice("INV-007", "Online Buyer")).status, 200);
        ASSERT_EQ(b.post("inv/save", invoice("INV-008", "Online Buyer")).status, 200);
        ASSERT_EQ(b.get("sync/status").body.value("pending", -1), 0);
    }

    // The first comes back: its INV-007 takes the next number free both here and on the backend.
    one.start(dir.path / "one", {"--cloud", url});
    TestBrowser a2(one.port());
    const Answer in = a2.signIn("owner@acme.in");
    ASSERT_EQ(in.status, 200) << in.raw;
    EXPECT_TRUE(hasToast(in, "⚠️ Number already used while offline - renumbered: INV-007 -> INV-009")) << in.raw;
    claim(a2);
    EXPECT_EQ(a2.get("sync/status").body.value("pending", -1), 0);
    EXPECT_EQ(invoices(a2), (std::map<std::string, std::string>{{"INV-006", "Buyer Traders"},
                                                                 {"INV-007", "Online Buyer"},
                                                                 {"INV-008", "Online Buyer"},
                                                                 {"INV-009", "Offline Buyer"}}));
    const Answer loaded = a2.post("inv/load", {{"id", "INV-009"}});
    ASSERT_EQ(loaded.status, 200) << loaded.raw;
    EXPECT_NE(loaded.raw.find("\"_renumbered\""), std::string::npos) << loaded.raw;

    TestBrowser b(two.port());
    ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
    claim(b);
    EXPECT_EQ(invoices(b), invoices(a2));
}

TEST_P(SyncVersions, APostedInvoiceWhoseNumberWasTakenKeepsItAndWaits) {
    TestBrowser a(one.port());
    ASSERT_EQ(a.signIn("owner@acme.in").status, 200);
    cloud.kill(SIGKILL);
    const Answer saved = a.post("inv/save", invoice("INV-007", "Offline Buyer"));
    ASSERT_EQ(saved.status, 200) << saved.raw;
    ASSERT_EQ(a.post("inv/post", {{"id", saved.body["invoice"]["id"]}}).status, 200);
    one.kill(SIGKILL);
    startCloud(cloudPort);
    {
        TestBrowser b(two.port());
        ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
        claim(b);
        ASSERT_EQ(b.post("inv/save", invoice("INV-007", "Online Buyer")).status, 200);
    }
    // Its journal entry names it by number: it is not renumbered behind the books' back, nor pushed over
    // the other record.
    one.start(dir.path / "one", {"--cloud", url});
    TestBrowser a2(one.port());
    const Answer in = a2.signIn("owner@acme.in");
    ASSERT_EQ(in.status, 200) << in.raw;
    claim(a2);
    const Answer st = a2.get("sync/status");
    EXPECT_EQ(st.body.value("state", ""), "error") << st.raw;
    EXPECT_NE(st.body.value("detail", "").find("INV-007"), std::string::npos) << st.raw;
    EXPECT_GE(st.body.value("pending", -1), 1);
    EXPECT_EQ(invoices(a2).at("INV-007"), "Offline Buyer");
    TestBrowser b(two.port());
    ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
    claim(b);
    EXPECT_EQ(invoices(b).at("INV-007"), "Online Buyer");
    EXPECT_FALSE(ledgers(b).count("Offline Buyer"));
}

}  // namespace sync_versions_test

namespace sync_versions_test {

// An entry the backend holds that this copy cannot read leaves the book short: the sign-in says so instead of
// showing part of the books as if it were all of them, and keeps what it read.
TEST_P(SyncVersions, ABookThatLoadsShortIsToldAtSignIn) {
    {
        TestBrowser a(one.port());
        ASSERT_EQ(a.signIn("owner@acme.in").status, 200);
        const Answer saved = a.post("inv/save", invoice("INV-0001"));
        ASSERT_EQ(a.post("inv/post", {{"id", saved.body["invoice"]["id"]}}).status, 200);
    }
    {
        kovira::cloud::CloudDbPool pool(db->url(), 1, false);
        pool.lease()->exec("INSERT INTO rec_journals (owner_id, biz, seq, payload) VALUES ($1, '', 50, $2)",
                           {userId, json{{"id", "J-BROKEN"}, {"date", "2025-06-10"}, {"lines", "not a list"}}});
    }
    TestBrowser b(two.port());
    const Answer in = b.signIn("owner@acme.in");
    ASSERT_EQ(in.status, 200) << in.raw;
    // The books are read when this server takes them over from the first.
    const Answer claimed = b.post("session/claim", {{"force", true}});
    ASSERT_EQ(claimed.status, 200) << claimed.raw;
    const std::string shortText =
        "⚠️ Your books did not load completely (1 of 2). Reload the page. Do NOT post new entries until this clears.";
    EXPECT_TRUE(hasToast(in, shortText) || hasToast(claimed, shortText)) << in.raw << claimed.raw;
    EXPECT_EQ(invoices(b).size(), 1u);
    EXPECT_TRUE(ledgers(b).count("Buyer Traders"));
}

}  // namespace sync_versions_test
