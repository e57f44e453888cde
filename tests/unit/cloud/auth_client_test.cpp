// The workspace's way to the backend, run twice over the same suite: in process, and over HTTP against a
// CloudBackend on loopback. Both must answer alike, checks included.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include "cloud/auth.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud_fixture.hpp"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;

// Whether the client calls the services directly in this process or over HTTP to a backend on
// loopback.
enum class Transport { InProcess, Http };

const std::string kPassA = "Alpha#2026";
const std::string kPassB = "Bravo#2026";

// Runs for each pairing of database engine and transport; each test gets its own database,
// temporary data directory and users.
class CloudAuthClientTest : public ::testing::TestWithParam<std::tuple<Engine, Transport>> {
protected:
    void SetUp() override {
        const Engine engine = std::get<0>(GetParam());
        // On Postgres, a non-empty problem string fails SetUp with that text, so the test stops
        // before any setup runs.
        if (engine == Engine::Postgres) {
            std::string problem = postgresProblem();
            ASSERT_TRUE(problem.empty()) << problem;
        }
        db_ = std::make_unique<CloudTestDb>(engine);
        std::string tmpl = (fs::temp_directory_path() / "kovira-client-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX of the buffer in place, which is why a writable
        // std::string buffer is passed.
        dataDir_ = ::mkdtemp(tmpl.data());
        cloud::AuthOptions opts;
        opts.siteUrl = "http://127.0.0.1:8080";
        // The in-process path wires pool, mailer, auth and rest services on the shared fixed
        // clock. The HTTP path asks for port 0, so the system picks a free port and the client
        // uses baseUrl.
        if (std::get<1>(GetParam()) == Transport::InProcess) {
            pool_ = std::make_unique<cloud::CloudDbPool>(db_->url(), 4, false);
            mailer_ = std::make_unique<cloud::OutboxMailer>(dataDir_ / "outbox", clock_);
            auth_ = std::make_unique<cloud::AuthService>(*pool_, cloud::loadDeploymentSecrets(dataDir_), *mailer_, opts,
                                                         clock_);
            rest_ = std::make_unique<cloud::RestService>(*pool_, clock_);
            client_ = std::make_unique<cloud::InProcessCloudClient>(*auth_, *rest_);
        } else {
            backend_ = std::make_unique<cloud::CloudBackend>(
                cloud::CloudBackendOptions{db_->url(), "127.0.0.1", 0, 4, dataDir_, opts}, clock_);
            backend_->start();
            backend_->runInBackground();
            client_ = std::make_unique<cloud::HttpCloudClient>(backend_->baseUrl());
        }
        // Users are added straight through a pooled connection, not through the client; their ids
        // are kept so tests can compare the ids the client reports.
        auto lease = pool().lease();
        idA_ = cloud::addUser(*lease, "a@client.in", kPassA, "client", clock_)["id"];
        idB_ = cloud::addUser(*lease, "b@client.in", kPassB, "client", clock_)["id"];
    }
    // The client is dropped first and the backend stopped before it is destroyed; the pool is
    // reset after the services. The error_code overload keeps a failed directory removal from
    // throwing.
    void TearDown() override {
        client_.reset();
        if (backend_) backend_->stop();
        backend_.reset();
        auth_.reset();
        rest_.reset();
        pool_.reset();
        std::error_code ec;
        fs::remove_all(dataDir_, ec);
    }

    // The HTTP backend owns its pool, so users are added through whichever pool this transport
    // uses.
    cloud::CloudDbPool& pool() { return backend_ ? backend_->pool() : *pool_; }

    // Uses EXPECT, not ASSERT, so a failed sign-in is recorded and an empty token comes back for
    // the rest of the test to run into.
    std::string signIn(const std::string& email, const std::string& password) {
        cloud::CloudReply r = client_->signIn(email, password);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body.value("access_token", std::string());
    }

    // key becomes the row's user_email and owner its owner_id, which lets a test claim another
    // user's owner id.
    json doc(const std::string& owner, const std::string& key, const std::string& who) {
        return {{"user_email", key}, {"owner_id", owner}, {"data", {{"who", who}}}, {"synced_from", "test"}};
    }

    // Time moves only through advance, so stamps such as pw_set_at can be compared exactly.
    FixedClock clock_{kMay2026};
    std::unique_ptr<CloudTestDb> db_;
    fs::path dataDir_;
    std::unique_ptr<cloud::CloudDbPool> pool_;
    std::unique_ptr<cloud::OutboxMailer> mailer_;
    std::unique_ptr<cloud::AuthService> auth_;
    std::unique_ptr<cloud::RestService> rest_;
    std::unique_ptr<cloud::CloudBackend> backend_;
    std::unique_ptr<cloud::CloudClient> client_;
    std::string idA_, idB_;
};

TEST_P(CloudAuthClientTest, SessionFromSignInToSignOut) {
    cloud::CloudReply bad = client_->signIn("a@client.in", "nope");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.message(), "Invalid login credentials");

    cloud::CloudReply s = client_->signIn("a@client.in", kPassA);
    ASSERT_EQ(s.status, 200) << s.body;
    // The reply carrying the tokens is expected to forbid caching.
    EXPECT_EQ(s.header("Cache-Control"), "no-store");
    const std::string access = s.body["access_token"];

    cloud::CloudReply me = client_->getUser(access);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(me.body["id"], idA_);
    EXPECT_EQ(me.body["role"], "client");

    // One second later, so the password stamp must read kMay2026 plus 1000 ms, and a later profile
    // update must keep that stamp.
    clock_.advance(1000);
    cloud::CloudReply changed = client_->updatePassword(access, "Changed#99");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body["user_metadata"]["pw_set_at"], timestampFromMs(kMay2026 + 1000));
    cloud::CloudReply data = client_->updateUserData(access, {{"display_name", "Asha"}});
    EXPECT_EQ(data.body["user_metadata"]["display_name"], "Asha");
    EXPECT_EQ(data.body["user_metadata"]["pw_set_at"], timestampFromMs(kMay2026 + 1000));
    EXPECT_EQ(client_->signIn("a@client.in", kPassA).status, 400);

    cloud::CloudReply r = client_->refresh(s.body["refresh_token"]);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string access2 = r.body["access_token"];
    // A refresh token works once. Presenting it again is refused, and the test expects this reuse
    // to end the whole session, including the access token the first refresh issued.
    EXPECT_EQ(client_->refresh(s.body["refresh_token"]).status, 400) << "spent";
    EXPECT_EQ(client_->getUser(access2).status, 401) << "the reuse ended the session";

    const std::string fresh = signIn("a@client.in", "Changed#99");
    EXPECT_EQ(client_->signOut(fresh).status, 204);
    EXPECT_EQ(client_->getUser(fresh).status, 401);
    EXPECT_EQ(client_->select(fresh, "practice_data").status, 401);
}

TEST_P(CloudAuthClientTest, TablesAndProceduresFollowTheTokensOwner) {
    const std::string a = signIn("a@client.in", kPassA);
    const std::string b = signIn("b@client.in", kPassB);
    EXPECT_EQ(client_->upsert(a, "practice_data", doc(idA_, "a@client.in", "A")).status, 201);
    // The second upsert with the same key replaces the first, so the select below finds one row
    // holding A2.
    EXPECT_EQ(client_->upsert(a, "practice_data", doc(idA_, "a@client.in", "A2")).status, 201);
    EXPECT_EQ(client_->insert(b, "practice_data", doc(idB_, "b@client.in", "B")).status, 201);
    // Inserting a row that names another owner is refused with 403.
    EXPECT_EQ(client_->insert(a, "practice_data", doc(idB_, "b@client.in::bX", "forged")).status, 403);

    cloud::CloudReply mine = client_->select(a, "practice_data", {{"select", "user_email,data"}});
    ASSERT_EQ(mine.status, 200);
    EXPECT_EQ(mine.body, json::parse(R"([{"user_email":"a@client.in","data":{"who":"A2"}}])"));

    // An update filtered to another user's rows answers 200 with an empty list, and the remove
    // below answers 204, yet B's row is still there afterwards.
    cloud::CloudReply none = client_->update(a, "practice_data", {{"user_email", "eq.b@client.in"}},
                                             {{"data", {{"who", "hacked"}}}}, true);
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, json::array());
    EXPECT_EQ(client_->remove(a, "practice_data", {{"user_email", "eq.b@client.in"}}).status, 204);
    cloud::CloudReply theirs = client_->select(b, "practice_data", {{"select", "data"}});
    EXPECT_EQ(theirs.body, json::parse(R"([{"data":{"who":"B"}}])"));

    cloud::CloudReply chain = client_->rpc(a, "audit_chain_status", {{"p_owner", idA_}});
    ASSERT_EQ(chain.status, 200) << chain.body;
    EXPECT_EQ(chain.body[0]["status"], "INTACT");
    // The audit procedure accepts only the caller's own owner id.
    EXPECT_EQ(client_->rpc(a, "audit_chain_status", {{"p_owner", idB_}}).status, 403);

    EXPECT_EQ(client_->select("", "practice_data").status, 401);
    EXPECT_EQ(client_->select("forged.token.here", "practice_data").status, 401);
    EXPECT_EQ(client_->remove(a, "practice_data", {{"user_email", "eq.a@client.in"}}).status, 204);
    EXPECT_EQ(client_->select(a, "practice_data").body, json::array());
}

TEST_P(CloudAuthClientTest, RecoveryLinkFromTheOutboxSignsInOnce) {
    // An unknown address gets the same 200 as a known one, but only one mail reaches the outbox.
    EXPECT_EQ(client_->recover("nobody@client.in").status, 200);
    ASSERT_EQ(client_->recover("b@client.in").status, 200);
    std::vector<fs::path> mails;
    for (const auto& e : fs::directory_iterator(dataDir_ / "outbox"))
        if (e.path().extension() == ".eml") mails.push_back(e.path());
    ASSERT_EQ(mails.size(), 1u);
    std::ifstream in(mails[0]);
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    const std::string mail = text.str();
    // The capture takes the hex access token from the recovery link in the mail text.
    ASSERT_TRUE(std::regex_search(mail, m, std::regex("platform\\.html#access_token=([0-9a-f]+)&.*type=recovery")));

    cloud::CloudReply s = client_->verifyRecovery(m[1].str());
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.body["user"]["id"], idB_);
    // The recovery token is spent by the first verify, so a second one is refused with 403.
    EXPECT_EQ(client_->verifyRecovery(m[1].str()).status, 403);
    EXPECT_EQ(client_->updatePassword(s.body["access_token"], "Reset#2026").status, 200);
    EXPECT_EQ(client_->signIn("b@client.in", "Reset#2026").status, 200);
}

// Four instantiations; the name generator joins the engine name with the transport.
INSTANTIATE_TEST_SUITE_P(
    Cloud, CloudAuthClientTest,
    ::testing::Combine(::testing::Values(Engine::Sqlite, Engine::Postgres),
                       ::testing::Values(Transport::InProcess, Transport::Http)),
    [](const ::testing::TestParamInfo<std::tuple<Engine, Transport>>& info) {
        return std::string(engineName(std::get<0>(info.param))) +
               (std::get<1>(info.param) == Transport::Http ? "Http" : "InProcess");
    });

TEST(CloudAuthClient, UnreachableBackendAnswersStatusZero) {
    // Nothing answers on port 1 of loopback, so the client returns status 0 in place of an HTTP
    // reply, and message falls back to the error text.
    cloud::HttpCloudClient client("http://127.0.0.1:1/", 2);
    cloud::CloudReply r = client.signIn("a@client.in", "x");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("cannot be reached"), std::string::npos);
    EXPECT_EQ(r.message(), r.error);
}

// An application server in front of the backend names the browser it works for; only a trusted peer may.
TEST(CloudAuthClient, RateLimitsCountTheBrowserBehindATrustedServer) {
    // Each pass uses a fresh database and directory, so failure counts never carry from one pass
    // to the next.
    for (const bool trusting : {true, false}) {
        CloudTestDb db(Engine::Sqlite);
        std::string tmpl = (fs::temp_directory_path() / "kovira-fwd-XXXXXX").string();
        const fs::path dir = ::mkdtemp(tmpl.data());
        cloud::AuthOptions opts;
        opts.addressFailures = 3;
        if (trusting) opts.trustedProxies = {"127.0.0.1"};
        cloud::CloudBackend backend(cloud::CloudBackendOptions{db.url(), "127.0.0.1", 0, 2, dir, opts});
        backend.start();
        backend.runInBackground();
        // The third argument is the browser address each client presents to the backend; both
        // clients connect from the same loopback peer.
        cloud::HttpCloudClient first(backend.baseUrl(), 10, "203.0.113.1");
        cloud::HttpCloudClient second(backend.baseUrl(), 10, "203.0.113.2");
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(first.signIn("nobody" + std::to_string(i) + "@client.in", "guess").status, 400);
        // With addressFailures at 3, the fourth failed sign-in from the first browser is answered
        // 429.
        EXPECT_EQ(first.signIn("nobody@client.in", "guess").status, 429) << "the spraying browser is slowed";
        // Trusted: the other browser is someone else. Not trusted: the header means nothing, and both are
        // the one peer that made the failures.
        EXPECT_EQ(second.signIn("nobody@client.in", "guess").status, trusting ? 400 : 429) << trusting;
        backend.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
}

}  // namespace
}  // namespace kovira::testing
