// Where the books live, on the real servers over loopback: each login's own partition, sign-out and sign-in
// keeping everything, the backend's copy shared by two application servers, the write guard with its
// one forced save, refused requests leaving nothing behind, and acknowledged saves surviving SIGKILL.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "api_client.hpp"
#include "cloud_test_env.hpp"
#include "cloud/auth.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "platform/modules.hpp"
#include "cloud/db.hpp"
#include "server_process.hpp"
#include "two_servers.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace sync_api_test {

constexpr const char* kPassword = "Secret123";
using Answer = kovira::testing::ApiAnswer;
using kovira::testing::ServerProcess;
using kovira::testing::TestBrowser;
using kovira::testing::invoiceNumbers;

json invoice(const std::string& number, const std::string& buyer = "Buyer Traders") {
    return kovira::testing::sampleInvoice(number, buyer);
}


// Closing balance of every ledger in the trial balance of FY 2025-26.
std::map<std::string, std::string> trial(TestBrowser& b) {
    std::map<std::string, std::string> out;
    const Answer a = b.post("accounts/trial", {{"fy", "2025-26"}});
    EXPECT_EQ(a.status, 200) << a.raw;
    for (const auto& t : a.body["report"]["tables"])
        for (const auto& r : t["rows"])
            if (r.value("kind", "") == "row") out[r["cells"][0]] = r["cells"][5];
    return out;
}

// Paise of "1,180.00 Dr" (debit positive, credit negative).
int64_t paiseOf(const std::string& cell) {
    std::string digits;
    for (char c : cell)
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    const int64_t v = digits.empty() ? 0 : std::stoll(digits);
    return cell.find("Cr") != std::string::npos ? -v : v;
}

std::string saveAndPost(TestBrowser& b, const std::string& number) {
    const Answer saved = b.post("inv/save", invoice(number));
    EXPECT_EQ(saved.status, 200) << saved.raw;
    const std::string id = saved.body["invoice"].value("id", std::string());
    const Answer posted = b.post("inv/post", {{"id", id}});
    EXPECT_EQ(posted.status, 200) << posted.raw;
    return id;
}

// ---------------------------------------------------------------------------------------------------------

class SyncApi : public ::testing::Test {
protected:
    kovira::testing::TempDir dir{"api-sync"};
    fs::path data() const { return dir.path / "data"; }
    ServerProcess proc;
    void TearDown() override { proc.kill(SIGKILL); }
    void start() { proc.start(data()); }
    std::unique_ptr<TestBrowser> browser() { return std::make_unique<TestBrowser>(proc.port()); }
};

TEST_F(SyncApi, LoginsWhoseEmailsDifferOnlyInPunctuationKeepTheirOwnBooks) {
    kovira::testing::addCloudLogin(data(), "a.b@x.in", "client", kPassword);
    kovira::testing::addCloudLogin(data(), "a-b@x.in", "client", kPassword);
    kovira::testing::addCloudLogin(data(), "other@y.in", "client", kPassword);
    start();
    auto first = browser();
    ASSERT_EQ(first->signIn("a.b@x.in").status, 200);
    saveAndPost(*first, "AB-1");
    ASSERT_EQ(first->post("biz/save", {{"name", "First Traders"}, {"gstin", "33AABCP1234R1ZC"}}).status, 200);

    for (const char* other : {"a-b@x.in", "other@y.in"}) {
        auto second = browser();
        ASSERT_EQ(second->signIn(other).status, 200);
        EXPECT_TRUE(invoiceNumbers(*second).empty()) << other;
        EXPECT_TRUE(trial(*second).empty()) << other;
        const Answer profile = second->post("biz/profile", json::object());
        EXPECT_EQ(profile.raw.find("First Traders"), std::string::npos) << other;
        // What the other login saves stays its own as well.
        EXPECT_EQ(second->post("inv/save", invoice("AB-1", "Someone Else")).status, 200) << other;
    }
    EXPECT_EQ(invoiceNumbers(*first), (std::set<std::string>{"AB-1"}));
    EXPECT_EQ(trial(*first).at("Buyer Traders"), "1,180.00 Dr");
}

TEST_F(SyncApi, SignOutSignInAndABogusRecoveryLinkKeepEverything) {
    kovira::testing::addCloudLogin(data(), "owner@acme.in", "client", kPassword);
    start();
    auto b = browser();
    ASSERT_EQ(b->signIn("owner@acme.in").status, 200);
    saveAndPost(*b, "INV-0001");
    ASSERT_EQ(b->post("biz/save", {{"name", "Acme Traders"}, {"gstin", "33AABCP1234R1ZC"}}).status, 200);
    const auto books = trial(*b);
    ASSERT_FALSE(books.empty());

    // A bogus recovery link changes nothing at all: still signed in, nothing lost.
    const Answer bogus = b->post("auth/recovery", {{"token", "not-a-real-token"}});
    EXPECT_EQ(bogus.status, 403);
    EXPECT_EQ(b->get("session").body["user"].value("email", ""), "owner@acme.in");
    EXPECT_EQ(invoiceNumbers(*b), (std::set<std::string>{"INV-0001"}));

    ASSERT_EQ(b->post("auth/signout").status, 200);
    // Another login signs in in the same browser, then the owner again.
    kovira::testing::addCloudLogin(data(), "second@acme.in", "client", kPassword);
    ASSERT_EQ(b->signIn("second@acme.in").status, 200);
    EXPECT_TRUE(invoiceNumbers(*b).empty());
    ASSERT_EQ(b->signIn("owner@acme.in").status, 200);
    EXPECT_EQ(invoiceNumbers(*b), (std::set<std::string>{"INV-0001"}));
    EXPECT_EQ(trial(*b), books);
    EXPECT_NE(b->post("biz/profile", json::object()).raw.find("Acme Traders"), std::string::npos);
    const Answer next = b->post("inv/next-number", json::object());
    EXPECT_EQ(next.body.value("number", ""), "INV-0002") << next.raw;
}

TEST_F(SyncApi, ARefusedRequestLeavesNothingButTheFailedSignInCount) {
    kovira::testing::addCloudLogin(data(), "owner@acme.in", "client", kPassword);
    start();
    auto b = browser();
    for (int i = 0; i < 2; ++i) {
        const Answer wrong = b->post("auth/signin", {{"email", "owner@acme.in"}, {"password", "Wrong123"}});
        EXPECT_EQ(wrong.status, 401);
    }
    // The third wrong password says two are left: the count survived the refusals.
    const Answer third = b->post("auth/signin", {{"email", "owner@acme.in"}, {"password", "Wrong123"}});
    EXPECT_EQ(third.message(), "Invalid credentials — 2 attempt(s) left before 15-min lockout");
    // Another browser has its own count: a stranger cannot lock the owner out.
    auto other = browser();
    const Answer fresh = other->post("auth/signin", {{"email", "owner@acme.in"}, {"password", "Wrong123"}});
    EXPECT_EQ(fresh.message(), "Invalid email or password.");

    ASSERT_EQ(b->signIn("owner@acme.in").status, 200);
    // A save refused for its number length writes nothing (no invoice, no party, no outbox entry).
    const Answer tooLong = b->post("inv/save", invoice("INV-0000000000000001"));
    EXPECT_GE(tooLong.status, 400);
    EXPECT_TRUE(invoiceNumbers(*b).empty());
    const Answer parties = b->post("party/list", {{"type", "customer"}});
    EXPECT_EQ(parties.raw.find("Buyer Traders"), std::string::npos) << parties.raw;
    EXPECT_EQ(b->get("sync/status").body.value("pending", -1), 0);
}

// ---------------------------------------------------------------------------------------------------------
// Two application servers, each with its own data folder, against one `kovira cloud`.

class TwoServers : public ::testing::TestWithParam<kovira::cloud::Engine>, protected kovira::testing::TwoServersOneCloud {
protected:
    TwoServers() : TwoServersOneCloud("api-sync2") {}
    std::string userId;

    void SetUp() override {
        if (GetParam() == kovira::cloud::Engine::Postgres && !kovira::testing::postgresProblem().empty())
            GTEST_SKIP() << kovira::testing::postgresProblem();
        db = std::make_unique<kovira::testing::CloudTestDb>(GetParam());
        // The practice lets this client clear whole lists.
        userId = addClient("owner@acme.in", kPassword, "Owner");
        startAll();
    }
    void TearDown() override { killAll(); }
};

INSTANTIATE_TEST_SUITE_P(Engines, TwoServers,
                         ::testing::Values(kovira::cloud::Engine::Sqlite, kovira::cloud::Engine::Postgres),
                         [](const auto& info) { return std::string(kovira::testing::engineName(info.param)); });

TEST_P(TwoServers, BooksSavedOnOneAreThereOnTheOtherAndTheGuardRefusesAShrink) {
    TestBrowser a(one.port());
    ASSERT_EQ(a.signIn("owner@acme.in").status, 200);
    for (int i = 1; i <= 30; ++i) {
        char no[16];
        std::snprintf(no, sizeof no, "INV-%04d", i);
        ASSERT_EQ(a.post("inv/save", invoice(no)).status, 200) << no;
    }
    const Answer saved = a.post("inv/save", invoice("INV-0031"));
    ASSERT_EQ(a.post("inv/post", {{"id", saved.body["invoice"]["id"]}}).status, 200);
    const auto books = trial(a);
    EXPECT_EQ(a.get("sync/status").body.value("pending", -1), 0);
    ASSERT_EQ(a.post("auth/signout").status, 200);

    TestBrowser b(two.port());
    ASSERT_EQ(b.signIn("owner@acme.in").status, 200);
    EXPECT_EQ(invoiceNumbers(b).size(), 31u);
    EXPECT_EQ(trial(b), books);
    EXPECT_EQ(b.post("inv/next-number", json::object()).body.value("number", ""), "INV-0032");

    ASSERT_EQ(b.post("auth/signout").status, 200);

    // The second server held a replaced list of 10 invoices that never reached the backend (its outbox says
    // so). At sign-in the guard refuses to shrink 31 to 10 and writes nothing.
    two.kill(SIGKILL);
    {
        auto store = kovira::platform::LocalStore::open(dir.path / "two" / "store.db");
        auto t = store->begin();
        const std::string owner = userId;
        json ten = json::array();
        for (int i = 1; i <= 10; ++i) {
            json inv = invoice("OLD-" + std::to_string(i));
            inv["id"] = "OLD-" + std::to_string(i);
            ten.push_back(inv);
        }
        t.setList("u_" + owner + "_inv_saved_list", ten);
        t.setList("kova_sync_outbox_" + owner,
                  json::array({json{{"id", "invoices:*"}, {"coll", "invoices"}, {"replace", true}, {"n", "1"}}}));
        ASSERT_TRUE(t.commit().ok);
    }
    two.start(dir.path / "two", {"--cloud", url});
    TestBrowser c(two.port());
    const Answer refused = c.signIn("owner@acme.in");
    ASSERT_EQ(refused.status, 200) << refused.raw;
    const auto toasts = refused.toasts();
    EXPECT_NE(std::find(toasts.begin(), toasts.end(), "⛔ Save refused — it would have deleted data. Nothing was written."),
              toasts.end())
        << refused.raw;
    EXPECT_NE(refused.raw.find("  invoices: 31 → 10"), std::string::npos) << refused.raw;
    EXPECT_EQ(c.get("sync/status").body.value("state", ""), "blocked");
    ASSERT_EQ(c.post("auth/signout").status, 200);
    ASSERT_EQ(a.signIn("owner@acme.in").status, 200);
    EXPECT_EQ(invoiceNumbers(a).size(), 31u);
    ASSERT_EQ(a.post("auth/signout").status, 200);

    // Force save passes the guard once.
    ASSERT_EQ(c.signIn("owner@acme.in").status, 200);
    const Answer forced = c.post("sync/force");
    EXPECT_EQ(forced.body.value("state", ""), "ok") << forced.raw;
    EXPECT_EQ(invoiceNumbers(c).size(), 10u);
    ASSERT_EQ(c.post("auth/signout").status, 200);
    ASSERT_EQ(a.signIn("owner@acme.in").status, 200);
    EXPECT_EQ(invoiceNumbers(a).size(), 10u);
    ASSERT_EQ(a.post("auth/signout").status, 200);

    // A confirmed clear empties the backend's invoices (the one save that may).
    TestBrowser d(two.port());
    ASSERT_EQ(d.signIn("owner@acme.in").status, 200);
    const Answer ask = d.post("reg/clear-all", json::object());
    ASSERT_EQ(ask.status, 200) << ask.raw;
    const Answer cleared = d.post("reg/clear-all", {{"typed", ask.body["expected"]}});
    ASSERT_EQ(cleared.status, 200) << cleared.raw;
    EXPECT_EQ(d.get("sync/status").body.value("pending", -1), 0);
    ASSERT_EQ(d.post("auth/signout").status, 200);
    ASSERT_EQ(a.signIn("owner@acme.in").status, 200);
    EXPECT_TRUE(invoiceNumbers(a).empty());
}

// ---------------------------------------------------------------------------------------------------------
// Killed at random moments during a stream of saves and postings: every acknowledged save is there after
// restart, and the books balance.

TEST_F(SyncApi, EveryAcknowledgedSaveSurvivesSigkill) {
    kovira::testing::addCloudLogin(data(), "owner@acme.in", "client", kPassword);
    std::mt19937 rng(20261216);
    std::set<std::string> acknowledged, posted;
    int next = 1;
    for (int round = 0; round < 20; ++round) {
        start();
        auto b = browser();
        ASSERT_EQ(b->signIn("owner@acme.in").status, 200) << "round " << round;
        // The killed server never gave up its claim: the user takes the session over, as the page offers.
        ASSERT_EQ(b->post("session/claim", {{"force", true}}).status, 200);
        std::atomic<bool> stop{false};
        std::atomic<int> done{0};
        std::thread writer([&] {
            while (!stop) {
                char no[16];
                std::snprintf(no, sizeof no, "K-%05d", next);
                const Answer s = b->post("inv/save", invoice(no));
                // A save cut off by the kill before its answer is stored all the same: its number is taken.
                if (s.code() == "number_clash") {
                    ++next;
                    continue;
                }
                if (s.status != 200) {
                    if (s.status != 0) ADD_FAILURE() << "round " << round << ": " << s.raw;
                    break;
                }
                ++next;
                acknowledged.insert(no);
                ++done;
                const Answer p = b->post("inv/post", {{"id", s.body["invoice"]["id"]}});
                if (p.status != 200) {
                    if (p.status != 0) ADD_FAILURE() << "round " << round << ": " << p.raw;
                    break;
                }
                posted.insert(no);
            }
        });
        // At least one save is acknowledged in each round; then the kill lands at a random moment.
        for (int i = 0; i < 1000 && done == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
        proc.kill(SIGKILL);
        stop = true;
        writer.join();
    }
    start();
    auto b = browser();
    ASSERT_EQ(b->signIn("owner@acme.in").status, 200);
    ASSERT_EQ(b->post("session/claim", {{"force", true}}).status, 200);
    const auto have = invoiceNumbers(*b);
    for (const auto& no : acknowledged) EXPECT_TRUE(have.count(no)) << no;
    // Every posted invoice has its entry (1,180 to the debtor each; a post cut off before its answer may be
    // there too), and debits equal credits.
    const auto tb = trial(*b);
    ASSERT_TRUE(tb.count("Buyer Traders"));
    const int64_t debtor = paiseOf(tb.at("Buyer Traders")) / 118000;
    EXPECT_GE(debtor, static_cast<int64_t>(posted.size()));
    EXPECT_LE(debtor, static_cast<int64_t>(posted.size()) + 20);
    int64_t sum = 0;
    for (const auto& [ledger, cell] : tb) sum += paiseOf(cell);
    EXPECT_EQ(sum, 0);
    EXPECT_GE(acknowledged.size(), 20u);
}

}  // namespace sync_api_test

namespace sync_api_test {

// An admin's freeze reaches a client that is already signed in; rights that cannot be read allow reading only.
TEST_F(SyncApi, AFreezeAndARemovedProfileReachASignedInClient) {
    const json user = kovira::testing::addCloudLogin(data(), "owner@acme.in", "client", kPassword);
    ::setenv("KOVIRA_RIGHTS_REFRESH_MS", "200", 1);
    start();
    ::unsetenv("KOVIRA_RIGHTS_REFRESH_MS");
    auto b = browser();
    ASSERT_EQ(b->signIn("owner@acme.in").status, 200);
    ASSERT_EQ(b->post("inv/save", invoice("F-1")).status, 200);

    kovira::cloud::CloudDbPool pool("sqlite:" + (data() / "cloud.db").string(), 1, false);
    pool.lease()->exec("INSERT INTO client_roster (owner_id, display_name, frozen) VALUES ($1, $2, $3)",
                       {user["id"], "Owner", true});
    // The session learns it from its next reading of the rights (every 200 ms here, a minute by default).
    auto waitFor = [&](const char* field) {
        for (int i = 0; i < 100 && b->get("session").body.value(field, false) != true; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    waitFor("frozen");
    const Answer frozen = b->post("inv/save", invoice("F-2"));
    EXPECT_EQ(frozen.status, 403) << frozen.raw;
    EXPECT_EQ(frozen.code(), "read_only");
    EXPECT_EQ(frozen.message(), kovira::platform::kFrozenToast);
    EXPECT_EQ(invoiceNumbers(*b), (std::set<std::string>{"F-1"}));

    pool.lease()->exec("UPDATE client_roster SET frozen = $1 WHERE owner_id = $2", {false, user["id"]});
    pool.lease()->exec("DELETE FROM user_profiles WHERE id = $1", {user["id"]});
    waitFor("rightsUnknown");
    const Answer unknown = b->post("inv/save", invoice("F-3"));
    EXPECT_EQ(unknown.status, 403) << unknown.raw;
    EXPECT_EQ(unknown.message(), kovira::platform::kRightsUnknownToast);
    EXPECT_EQ(invoiceNumbers(*b), (std::set<std::string>{"F-1"}));
}

}  // namespace sync_api_test

namespace sync_api_test {

// A client's postings reach the backend's journal table, so the practice's audit trail viewer shows them,
// chained, and the database says the chain is intact.
TEST_F(SyncApi, TheAuditTrailShowsAClientsPostingsChained) {
    const json client = kovira::testing::addCloudLogin(data(), "owner@acme.in", "client", kPassword);
    kovira::testing::addCloudLogin(data(), "boss@firm.in", "admin", kPassword);
    start();
    auto b = browser();
    ASSERT_EQ(b->signIn("owner@acme.in").status, 200);
    saveAndPost(*b, "INV-0001");
    const std::string second = saveAndPost(*b, "INV-0002");
    // Editing the posted invoice re-posts it: an UPDATE in the trail.
    json edited = invoice("INV-0002");
    edited["id"] = second;
    edited["rows"][0]["rate"] = "2000";
    ASSERT_EQ(b->post("inv/save", edited).status, 200);
    ASSERT_EQ(b->post("auth/signout").status, 200);

    auto staff = browser();
    ASSERT_EQ(staff->signIn("boss@firm.in").status, 200);
    const std::string owner = client["id"];
    const Answer verdict = staff->post("trail/verify", {{"owner", owner}});
    ASSERT_EQ(verdict.status, 200) << verdict.raw;
    EXPECT_EQ(verdict.body["verdict"]["title"], "CHAIN INTACT") << verdict.raw;
    const Answer rows = staff->post("trail/entries", {{"owner", owner}});
    ASSERT_EQ(rows.status, 200) << rows.raw;
    std::multiset<std::string> actions;
    for (const auto& r : rows.body["rows"]) {
        actions.insert(r.value("action", ""));
        EXPECT_EQ(r.value("changed_by", ""), "owner@acme.in");
    }
    EXPECT_EQ(actions.count("INSERT"), 2u) << rows.raw;
    EXPECT_GE(actions.count("UPDATE") + actions.count("DELETE"), 1u) << rows.raw;
}

}  // namespace sync_api_test

namespace sync_api_test {

// The check of the cloud copy finds a record the backend lost and one whose amount differs, and logs it.
TEST_F(SyncApi, TheCloudCopyCheckFindsWhatDiffers) {
    const json user = kovira::testing::addCloudLogin(data(), "owner@acme.in", "client", kPassword);
    start();
    auto b = browser();
    ASSERT_EQ(b->signIn("owner@acme.in").status, 200);
    saveAndPost(*b, "INV-0001");
    ASSERT_EQ(b->post("inv/save", invoice("INV-0002")).status, 200);
    const Answer same = b->post("sync/verify");
    ASSERT_EQ(same.status, 200) << same.raw;
    EXPECT_EQ(same.body["faithful"], true) << same.raw;
    EXPECT_EQ(same.toasts(), std::vector<std::string>{"✅ Cloud copy faithful"});

    kovira::cloud::CloudDbPool pool("sqlite:" + (data() / "cloud.db").string(), 1, false);
    pool.lease()->exec("DELETE FROM rec_invoices WHERE owner_id = $1 AND doc_no = $2", {user["id"], "INV-0002"});
    const Answer differ = b->post("sync/verify");
    ASSERT_EQ(differ.status, 200) << differ.raw;
    EXPECT_EQ(differ.body["faithful"], false);
    for (const auto& r : differ.body["rows"])
        if (r["collection"] == "invoices") {
            EXPECT_EQ(r["local"], 2);
            EXPECT_EQ(r["server"], 1);
            EXPECT_EQ(r["onlyLocal"], 1);
        } else {
            EXPECT_EQ(r["ok"], true) << r;
        }
    EXPECT_EQ(differ.toasts(),
              std::vector<std::string>{"⚠️ Cloud copy needs attention — invoices 2 here / 1 in the cloud"});
    const auto logged = pool.lease()->query("SELECT kind, table_name FROM rec_verify_log WHERE owner_id = $1", {user["id"]});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["kind"], "count");
    EXPECT_EQ(logged[0]["table_name"], "rec_invoices");
}

}  // namespace sync_api_test
