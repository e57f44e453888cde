// Server functions through the workspace's client, in process and over HTTP against a CloudBackend on loopback,
// on both engines: the single live session per user, and the client rights an administrator sets.
#include <httplib.h>

#include <filesystem>
#include <tuple>

#include "cloud/auth.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/functions.hpp"
#include "cloud_fixture.hpp"
#include "common/text.hpp"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;

// Selects how CloudFunctionsTest reaches the functions: by direct calls into the services, or
// through a CloudBackend over HTTP.
enum class Transport { InProcess, Http };

const std::string kPassword = "Secret#2026";
const std::string kChromeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";
const std::string kSafariIphone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Mobile/15E148 Safari/604.1";
// Times are in milliseconds, the unit FixedClock is given and timestampFromMs reads.
constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kDay = 24 * 60 * kMinute;

// Argon2 is slow by design: one hash serves every login of the run.
const std::string& passwordHash() {
    // A function-local static is built once, on first use, under C++'s thread-safe initialization;
    // every user the tests insert shares this hash.
    static const std::string h = cloud::hashPassword(kPassword);
    return h;
}

class CloudFunctionsTest : public ::testing::TestWithParam<std::tuple<Engine, Transport>> {
protected:
    void SetUp() override {
        // A Postgres run fails here with the reason postgresProblem gives, instead of later at
        // connection.
        const Engine engine = std::get<0>(GetParam());
        if (engine == Engine::Postgres) {
            std::string problem = postgresProblem();
            ASSERT_TRUE(problem.empty()) << problem;
        }
        db_ = std::make_unique<CloudTestDb>(engine);
        std::string tmpl = (fs::temp_directory_path() / "kovira-functions-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place and creates the directory, so each
        // test gets its own data directory.
        dataDir_ = ::mkdtemp(tmpl.data());
        if (http()) {
            // The test's client stands where the application server does: a proxy the backend trusts.
            cloud::AuthOptions trusting;
            trusting.trustedProxies = {"127.0.0.1"};
            // The backend builds its own pool and services from these options; port 0 is given and
            // baseUrl() is read only after start().
            backend_ = std::make_unique<cloud::CloudBackend>(
                cloud::CloudBackendOptions{db_->url(), "127.0.0.1", 0, 4, dataDir_, trusting}, clock_);
            backend_->start();
            backend_->runInBackground();
            client_ = std::make_unique<cloud::HttpCloudClient>(backend_->baseUrl());
        } else {
            // In process the same services are built by hand in dependency order: auth needs the
            // pool, secrets and mailer, functions need the pool and auth, and the client holds
            // references to auth, REST and functions.
            pool_ = std::make_unique<cloud::CloudDbPool>(db_->url(), 4, false);
            mailer_ = std::make_unique<cloud::OutboxMailer>(dataDir_ / "outbox", clock_);
            // The secrets come from dataDir_, the same place the refusals test later reads the
            // service key from.
            auth_ = std::make_unique<cloud::AuthService>(*pool_, cloud::loadDeploymentSecrets(dataDir_), *mailer_,
                                                         cloud::AuthOptions{}, clock_);
            rest_ = std::make_unique<cloud::RestService>(*pool_, clock_);
            functions_ = std::make_unique<cloud::FunctionService>(*pool_, *auth_, clock_);
            client_ = std::make_unique<cloud::InProcessCloudClient>(*auth_, *rest_, *functions_);
        }
        // Users are seeded in SQL through whichever pool the transport uses, so both transports
        // see the same four accounts.
        auto lease = pool().lease();
        for (const User* u : {&kClientA, &kClientB, &kPreparer, &kAdmin}) {
            // app_metadata carries the role as JSON and user_profiles repeats it; the display name
            // "Name of <email>" is what a created roster row is later checked against.
            lease->exec("INSERT INTO auth_users (id, email, password_hash, app_metadata) VALUES ($1, $2, $3, $4)",
                        {u->id, u->email, passwordHash(), json{{"role", u->role}}});
            lease->exec("INSERT INTO user_profiles (id, email, display_name, role) VALUES ($1, $2, $3, $4)",
                        {u->id, u->email, "Name of " + u->email, u->role});
        }
    }
    void TearDown() override {
        // Teardown runs in reverse of use: the client first, since the in-process one refers to
        // the services; the backend is stopped before it is destroyed; functions go before the
        // auth service they refer to, and the pool last.
        client_.reset();
        if (backend_) backend_->stop();
        backend_.reset();
        functions_.reset();
        auth_.reset();
        rest_.reset();
        pool_.reset();
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during teardown.
        fs::remove_all(dataDir_, ec);
    }

    bool http() const { return std::get<1>(GetParam()) == Transport::Http; }
    // In HTTP mode pool_ stays empty and the backend's pool is used.
    cloud::CloudDbPool& pool() { return backend_ ? backend_->pool() : *pool_; }
    cloud::Rows sql(const std::string& text, const cloud::Params& params = {}) { return pool().lease()->query(text, params); }

    std::string signIn(const User& u) {
        cloud::CloudReply r = client_->signIn(u.email, kPassword);
        EXPECT_EQ(r.status, 200) << r.body;
        // An empty string comes back when the reply has no access_token, after the status check
        // has already failed the test.
        return r.body.value("access_token", std::string());
    }

    cloud::CloudReply session(const std::string& token, const std::string& action, const std::string& sid,
                              bool force = false, const std::string& ua = kChromeWindows,
                              const std::string& forwardedFor = "203.0.113.5") {
        json body = {{"action", action}, {"session_id", sid}};
        // force is only put into the body when set, so an unforced claim sends no force key at
        // all.
        if (force) body["force"] = true;
        return client_->callFunction(token, "claim-session", "POST", body,
                                     {{"User-Agent", ua}, {"x-forwarded-for", forwardedFor}});
    }

    // A request the client would never build (a body that is not JSON).
    cloud::CloudReply raw(const std::string& name, const std::string& method, const std::string& token,
                          const std::string& body) {
        cloud::CloudReply out;
        // Over HTTP the request goes straight through httplib, with the method and path set by
        // hand and no Content-Type.
        if (http()) {
            httplib::Client cli(backend_->baseUrl());
            httplib::Request req;
            req.method = method;
            req.path = "/functions/v1/" + name;
            req.headers.emplace("Authorization", "Bearer " + token);
            req.body = body;
            auto res = cli.send(req);
            // A failed connection returns the empty reply built above.
            if (!res) return out;
            out.status = res->status;
            for (const auto& [k, v] : res->headers) out.headers.emplace_back(k, v);
            // An empty body becomes a null json; any other body must parse, or json::parse throws.
            out.body = res->body.empty() ? json() : json::parse(res->body);
            return out;
        }
        cloud::RestRequest req;
        req.method = method;
        req.headers = {{"authorization", "Bearer " + token}};
        req.body = body;
        // In process the same request goes to FunctionService::handle, with the header name in
        // lower case.
        cloud::RestResponse r = functions_->handle(name, req);
        out.status = r.status;
        out.headers = r.headers;
        out.body = r.body.empty() ? json() : json::parse(r.body);
        return out;
    }

    std::vector<std::string> events(const User& u) {
        std::vector<std::string> out;
        // Ordered by id, which is the order the events were written.
        for (auto& r : sql("SELECT event FROM access_log WHERE user_id = $1 ORDER BY id", {u.id}))
            out.push_back(r["event"]);
        return out;
    }

    // The clock moves only when a test calls advance, so every timestamp is kMay2026 plus whole
    // minutes the test chose.
    FixedClock clock_{kMay2026};
    std::unique_ptr<CloudTestDb> db_;
    fs::path dataDir_;
    std::unique_ptr<cloud::CloudDbPool> pool_;
    std::unique_ptr<cloud::OutboxMailer> mailer_;
    std::unique_ptr<cloud::AuthService> auth_;
    std::unique_ptr<cloud::RestService> rest_;
    std::unique_ptr<cloud::FunctionService> functions_;
    std::unique_ptr<cloud::CloudBackend> backend_;
    std::unique_ptr<cloud::CloudClient> client_;
};

TEST_P(CloudFunctionsTest, ForcedClaimTakesOverAndTheFirstSessionLearnsIt) {
    const std::string a = signIn(kClientA);
    const std::string b = signIn(kClientB);
    // Client B claims first so the end of the test can show that A's takeover left B's row alone.
    ASSERT_EQ(session(b, "claim", "b-tab").body["ok"], true);

    cloud::CloudReply first = session(a, "claim", "tab-1");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, json({{"ok", true}, {"session_id", "tab-1"}}));
    EXPECT_EQ(first.header("Access-Control-Allow-Origin"), "*");
    auto row = sql("SELECT email, session_id, ip, user_agent, device, created_at, last_seen FROM user_sessions "
                   "WHERE user_id = $1",
                   {kClientA.id});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["email"], kClientA.email);
    EXPECT_EQ(row[0]["ip"], "203.0.113.5");
    EXPECT_EQ(row[0]["user_agent"], kChromeWindows);
    EXPECT_EQ(row[0]["device"], "Chrome on Windows");
    // created_at and last_seen both equal the fixed clock at the moment of the claim.
    EXPECT_EQ(row[0]["created_at"], timestampFromMs(kMay2026));
    EXPECT_EQ(row[0]["last_seen"], timestampFromMs(kMay2026));

    clock_.advance(5 * kMinute);
    // Five minutes later another tab, browser and address claim without force; the first session
    // is still live, so this is a conflict.
    cloud::CloudReply second = session(a, "claim", "tab-2", false, kSafariIphone, "198.51.100.7");
    ASSERT_EQ(second.status, 200) << second.body;
    // The conflict reply describes the held session: its address, device label and since, which is
    // its created_at.
    EXPECT_EQ(second.body, json({{"ok", false},
                                 {"conflict", true},
                                 {"existing", {{"ip", "203.0.113.5"},
                                               {"device", "Chrome on Windows"},
                                               {"since", timestampFromMs(kMay2026)}}}}));
    EXPECT_EQ(sql("SELECT session_id FROM user_sessions WHERE user_id = $1", {kClientA.id})[0]["session_id"], "tab-1");

    // With force the row is replaced: new session id and device, and created_at at the current
    // clock, 5 minutes past kMay2026.
    cloud::CloudReply forced = session(a, "claim", "tab-2", true, kSafariIphone, "198.51.100.7");
    EXPECT_EQ(forced.body, json({{"ok", true}, {"session_id", "tab-2"}}));
    row = sql("SELECT session_id, ip, device, created_at FROM user_sessions WHERE user_id = $1", {kClientA.id});
    EXPECT_EQ(row[0]["session_id"], "tab-2");
    EXPECT_EQ(row[0]["device"], "Safari on iOS");
    EXPECT_EQ(row[0]["created_at"], timestampFromMs(kMay2026 + 5 * kMinute));

    // The displaced tab's next touch is told it was superseded rather than being refused.
    EXPECT_EQ(session(a, "touch", "tab-1").body, json({{"ok", true}, {"superseded", true}}));
    clock_.advance(kMinute);
    // A touch from the holder refreshes ip and last_seen; one more minute gives 6 minutes past
    // kMay2026.
    EXPECT_EQ(session(a, "touch", "tab-2", false, kSafariIphone, "198.51.100.9").body, json({{"ok", true}}));
    row = sql("SELECT ip, last_seen FROM user_sessions WHERE user_id = $1", {kClientA.id});
    EXPECT_EQ(row[0]["ip"], "198.51.100.9");
    EXPECT_EQ(row[0]["last_seen"], timestampFromMs(kMay2026 + 6 * kMinute));

    // Only the first claim and the forced claim are logged; the unforced conflict and the touches
    // add no event.
    EXPECT_EQ(events(kClientA), (std::vector<std::string>{"login", "force_login"}));
    EXPECT_EQ(sql("SELECT session_id FROM user_sessions WHERE user_id = $1", {kClientB.id})[0]["session_id"], "b-tab")
        << "another user's session is never touched";
}

TEST_P(CloudFunctionsTest, SessionSilentForTwentyOneMinutesIsReplacedWithoutConflict) {
    const std::string a = signIn(kClientA);
    // The heartbeat comes at 15 minutes; at 35, 20 minutes after it, the session still counts as
    // live.
    ASSERT_EQ(session(a, "claim", "tab-1").body["ok"], true);
    clock_.advance(15 * kMinute);
    ASSERT_EQ(session(a, "touch", "tab-1").body, json({{"ok", true}}));
    clock_.advance(20 * kMinute);  // 35 minutes after the claim, 20 after the heartbeat
    EXPECT_EQ(session(a, "claim", "tab-2").body["conflict"], true);
    // At 37 minutes, 22 after the last touch, the session no longer counts and the new claim wins
    // without force.
    clock_.advance(2 * kMinute);  // 22 minutes after the heartbeat
    EXPECT_EQ(session(a, "claim", "tab-2").body, json({{"ok", true}, {"session_id", "tab-2"}}));
    // Both successful claims log "login"; taking over a silent session is not logged as a forced
    // login.
    EXPECT_EQ(events(kClientA), (std::vector<std::string>{"login", "login"}));
    // Claiming again with the session already held is no conflict either.
    EXPECT_EQ(session(a, "claim", "tab-2").body["ok"], true);
}

TEST_P(CloudFunctionsTest, ReleaseEndsOnlyTheSessionItNames) {
    const std::string a = signIn(kClientA);
    ASSERT_EQ(session(a, "claim", "tab-1").body["ok"], true);
    // Releasing an id that is not held answers ok, leaves tab-1's row in place, and still logs a
    // logout, as the event list shows.
    EXPECT_EQ(session(a, "release", "tab-old").body, json({{"ok", true}}));
    EXPECT_EQ(sql("SELECT session_id FROM user_sessions WHERE user_id = $1", {kClientA.id}).size(), 1u);
    EXPECT_EQ(session(a, "release", "tab-1").body, json({{"ok", true}}));
    EXPECT_TRUE(sql("SELECT session_id FROM user_sessions WHERE user_id = $1", {kClientA.id}).empty());
    EXPECT_EQ(events(kClientA), (std::vector<std::string>{"login", "logout", "logout"}));
    EXPECT_EQ(session(a, "claim", "tab-2").body["ok"], true) << "a released session is no conflict";
}

TEST_P(CloudFunctionsTest, ClaimClearsAccessLogOlderThanThirtyDays) {
    // Two entries for client B, 31 and 29 days old; A's claim clears the older one although it
    // belongs to another user.
    for (int64_t age : {31 * kDay, 29 * kDay})
        sql("INSERT INTO access_log (user_id, email, event, created_at) VALUES ($1, $2, 'login', $3) RETURNING id",
            {kClientB.id, kClientB.email, timestampFromMs(kMay2026 - age)});
    ASSERT_EQ(session(signIn(kClientA), "claim", "tab-1").body["ok"], true);
    auto rows = sql("SELECT user_id, created_at FROM access_log ORDER BY created_at");
    // Left are the 29-day entry and A's new login, in created_at order.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["created_at"], timestampFromMs(kMay2026 - 29 * kDay));
    EXPECT_EQ(rows[1]["user_id"], kClientA.id);
}

TEST_P(CloudFunctionsTest, ClaimSessionRefusals) {
    const std::string a = signIn(kClientA);
    // The service key comes from the same data directory the auth service was built from, so the
    // server knows it.
    const std::string serviceKey = cloud::loadDeploymentSecrets(dataDir_).serviceKey;
    struct Case {
        const char* what;
        cloud::CloudReply reply;
        int status;
        std::string error;
    };
    // One character more than the 80-character id accepted below.
    const std::string longId(81, 'x');
    // Each reply is fetched while the vector is built, in listed order; none of them may create a
    // session.
    std::vector<Case> cases = {
        {"GET", client_->callFunction(a, "claim-session", "GET"), 405, "Method not allowed"},
        {"PUT", client_->callFunction(a, "claim-session", "PUT", {{"session_id", "s"}}), 405, "Method not allowed"},
        {"no token", client_->callFunction("", "claim-session", "POST", {{"session_id", "s"}}), 401,
         "Authorization header required"},
        {"forged token", client_->callFunction("abc.def.ghi", "claim-session", "POST", {{"session_id", "s"}}), 401,
         "Invalid or expired token"},
        {"service key", client_->callFunction(serviceKey, "claim-session", "POST", {{"session_id", "s"}}), 401,
         "Token missing user id"},
        {"not JSON", raw("claim-session", "POST", a, "{session_id"), 400, "Invalid JSON"},
        {"no session id", client_->callFunction(a, "claim-session", "POST", {{"action", "claim"}}), 400,
         "session_id required"},
        {"numeric session id", client_->callFunction(a, "claim-session", "POST", {{"session_id", 7}}), 400,
         "session_id required"},
        {"81 characters", client_->callFunction(a, "claim-session", "POST", {{"session_id", longId}}), 400,
         "session_id required"},
        {"unknown action", client_->callFunction(a, "claim-session", "POST", {{"action", "steal"}, {"session_id", "s"}}),
         400, "Unknown action: steal"},
        {"unknown function", client_->callFunction(a, "no-such-function", "POST"), 404, "Function not found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, c.status) << c.what << ": " << c.reply.body;
        // Every refusal has the same shape: ok false and a single error message.
        EXPECT_EQ(c.reply.body, json({{"ok", false}, {"error", c.error}})) << c.what;
    }
    EXPECT_TRUE(sql("SELECT user_id FROM user_sessions").empty());

    EXPECT_EQ(client_->callFunction(a, "claim-session", "POST", {{"session_id", std::string(80, 'x')}}).body["ok"], true)
        << "80 characters are allowed";
    // A preflight with no token answers 200 with CORS headers that allow POST.
    cloud::CloudReply options = raw("claim-session", "OPTIONS", "", "");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("Access-Control-Allow-Origin"), "*");
    EXPECT_NE(options.header("Access-Control-Allow-Methods").find("POST"), std::string::npos);

    // Two hours after sign-in, past the access token's hour, the token is refused although the
    // body is valid.
    clock_.advance(2 * 60 * kMinute);  // the access token lives an hour
    EXPECT_EQ(session(a, "touch", std::string(80, 'x')).body["error"], "Invalid or expired token");
}

TEST_P(CloudFunctionsTest, ClientAccessIsReadForTheCallerOnly) {
    // A has both flags true and B both false, and their modules differ, so the reply shows whose
    // row was read.
    sql("INSERT INTO client_roster (owner_id, display_name, modules, allow_clear_all, frozen) VALUES "
        "($1, 'A', $2, TRUE, TRUE), ($3, 'B', $4, FALSE, FALSE) RETURNING owner_id",
        {kClientA.id, json{{"invoicing", true}, {"multigst", false}}, kClientB.id,
         json{{"invoicing", false}, {"multigst", true}}});
    const std::string b = signIn(kClientB);
    // A body or query naming someone else changes nothing: the token decides.
    cloud::CloudReply mine = client_->callFunction(b, "get-client-access", "GET", {{"client_id", kClientA.id}});
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(mine.body, json({{"ok", true},
                               {"email", kClientB.email},
                               {"modules", {{"invoicing", false}, {"multigst", true}}},
                               {"frozen", false},
                               {"allowClearAll", false}}));

    cloud::CloudReply none = client_->callFunction(signIn(kPreparer), "get-client-access", "GET");
    // The preparer has no roster row: modules come back null and both flags false.
    EXPECT_EQ(none.body, json({{"ok", true}, {"email", kPreparer.email}, {"modules", nullptr}, {"frozen", false},
                               {"allowClearAll", false}}));
    // get-client-access accepts only GET, and a missing token gives 401.
    EXPECT_EQ(client_->callFunction(b, "get-client-access", "POST").status, 405);
    EXPECT_EQ(client_->callFunction("", "get-client-access", "GET").status, 401);
}

TEST_P(CloudFunctionsTest, OnlyAdministratorsSetClientAccessAndTheAnswerIsTheStoredRow) {
    sql("INSERT INTO client_roster (owner_id, display_name, modules) VALUES ($1, 'A', $2) RETURNING owner_id",
        {kClientA.id, json{{"invoicing", true}, {"accounting", false}}});
    auto set = [&](const std::string& token, const json& body) {
        return client_->callFunction(token, "set-client-access", "POST", body);
    };
    const json grant = {{"client_id", kClientA.id}, {"modules", {{"multigst", true}}}};
    // A client and a preparer are both refused with 403, the reply echoing their role, and the
    // roster row stays as seeded.
    for (const User* u : {&kClientA, &kPreparer}) {
        cloud::CloudReply r = set(signIn(*u), grant);
        EXPECT_EQ(r.status, 403) << u->role;
        EXPECT_EQ(r.body, json({{"ok", false}, {"error", "admin or super_admin role required"}, {"role", u->role}}));
    }
    EXPECT_EQ(sql("SELECT modules FROM client_roster WHERE owner_id = $1", {kClientA.id})[0]["modules"],
              json({{"invoicing", true}, {"accounting", false}}));

    const std::string admin = signIn(kAdmin);
    // One minute on, so frozen_at and updated_at can be told from the seed time.
    clock_.advance(kMinute);
    cloud::CloudReply merged = set(admin, {{"client_id", kClientA.id}, {"modules", {{"multigst", true}}}, {"frozen", true},
                                           {"allowClearAll", true}});
    ASSERT_EQ(merged.status, 200) << merged.body;
    // modules are merged: invoicing and accounting are kept and multigst is added.
    EXPECT_EQ(merged.body, json({{"ok", true},
                                 {"client_id", kClientA.id},
                                 {"modules", {{"invoicing", true}, {"accounting", false}, {"multigst", true}}},
                                 {"frozen", true},
                                 {"allowClearAll", true}}));
    auto row = sql("SELECT modules, frozen_at, frozen_by, updated_at FROM client_roster WHERE owner_id = $1",
                   {kClientA.id});
    EXPECT_EQ(row[0]["modules"], merged.body["modules"]);
    // Freezing records when and by whom, the by being the administrator's e-mail.
    EXPECT_EQ(row[0]["frozen_at"], timestampFromMs(kMay2026 + kMinute));
    EXPECT_EQ(row[0]["frozen_by"], kAdmin.email);
    EXPECT_EQ(row[0]["updated_at"], timestampFromMs(kMay2026 + kMinute));

    // Only frozen is named; unfreezing clears frozen_at and frozen_by while allowClearAll and
    // modules stay.
    cloud::CloudReply thawed = set(admin, {{"client_id", kClientA.id}, {"frozen", false}});
    EXPECT_EQ(thawed.body["frozen"], false);
    EXPECT_EQ(thawed.body["allowClearAll"], true) << "what is not named is kept";
    row = sql("SELECT frozen_at, frozen_by FROM client_roster WHERE owner_id = $1", {kClientA.id});
    EXPECT_TRUE(row[0]["frozen_at"].is_null());
    EXPECT_TRUE(row[0]["frozen_by"].is_null());
    EXPECT_EQ(client_->callFunction(signIn(kClientA), "get-client-access", "GET").body["modules"], merged.body["modules"]);

    // A client without a roster row gets one, named after the profile, with the two basic modules.
    cloud::CloudReply created = set(admin, {{"client_id", kClientB.id}, {"modules", {{"accounting", false}}}});
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body["modules"], json({{"invoicing", true}, {"accounting", false}}));
    EXPECT_EQ(sql("SELECT display_name FROM client_roster WHERE owner_id = $1", {kClientB.id})[0]["display_name"],
              "Name of " + kClientB.email);

    struct Case {
        json body;
        int status;
        std::string error;
    };
    // Each refusal leaves the roster as it is; the unknown UUID gets 404 since it is found in
    // neither the logins nor user_profiles.
    for (const auto& c : std::vector<Case>{
             {{{"client_id", "abc"}}, 400, "client_id (UUID) required"},
             {{{"modules", {{"multigst", true}}}}, 400, "client_id (UUID) required"},
             {{{"client_id", "12345678-0000-4000-8000-000000000000"}}, 404,
              "no such user — this id is not in user_profiles either"},
             {{{"client_id", kClientA.id}, {"modules", {{"multigst", "true"}}}}, 400,
              "modules must map module names to true or false"},
         }) {
        cloud::CloudReply r = set(admin, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body["error"], c.error) << c.body;
    }
    EXPECT_EQ(raw("set-client-access", "POST", admin, "nope").body["error"], "Invalid JSON");
    // Still two rows, A's and B's: none of the refused calls added one.
    EXPECT_EQ(sql("SELECT count(*) AS n FROM client_roster")[0]["n"], 2);
}

TEST_P(CloudFunctionsTest, AnAdministratorRemovesAClientLoginButNeverItsBooksOrAStaffLogin) {
    // A roster row and books for A, so the removal can be shown to clear one and keep the other.
    sql("INSERT INTO client_roster (owner_id, display_name, modules) VALUES ($1, 'A', $2)",
        {kClientA.id, json{{"invoicing", true}}});
    sql("INSERT INTO practice_data (owner_id, user_email, data) VALUES ($1, $2, $3)",
        {kClientA.id, kClientA.email, json{{"invoices", json::array()}}});
    auto remove = [&](const std::string& token, const json& body) {
        return client_->callFunction(token, "delete-client-login", "POST", body);
    };
    EXPECT_EQ(remove(signIn(kPreparer), {{"email", kClientA.email}}).status, 403);

    const std::string admin = signIn(kAdmin);
    // The e-mail is padded and upper-cased; the reply names kClientA.email, so the lookup trims it
    // and ignores case.
    cloud::CloudReply gone = remove(admin, {{"email", "  " + toUpper(kClientA.email) + " "}});
    ASSERT_EQ(gone.status, 200) << gone.body;
    EXPECT_EQ(gone.body, json({{"ok", true},
                               {"email", kClientA.email},
                               {"authFound", true},
                               {"authDeleted", true},
                               {"profileDeleted", true},
                               {"rosterRemoved", true},
                               {"notes", json::array()},
                               {"authUid", kClientA.id}}));
    // Sign-in with the removed login now fails with 400.
    EXPECT_EQ(client_->signIn(kClientA.email, kPassword).status, 400) << "the login cannot sign in any more";
    // practice_data keeps A's row: the books outlive the login.
    EXPECT_EQ(sql("SELECT count(*) AS n FROM practice_data WHERE owner_id = $1", {kClientA.id})[0]["n"], 1)
        << "its books stay";

    // A profile without a login is cleaned; finding nothing at all is no error.
    sql("INSERT INTO user_profiles (id, email, role) VALUES ($1, 'ghost@client.in', 'client')",
        {"eeeeeeee-0000-4000-8000-00000000000e"});
    // A profile with no auth user: the profile is deleted, and the notes say why the roster step
    // was skipped.
    cloud::CloudReply ghost = remove(admin, {{"email", "ghost@client.in"}});
    EXPECT_EQ(ghost.status, 200);
    EXPECT_EQ(ghost.body["profileDeleted"], true);
    EXPECT_EQ(ghost.body["authFound"], false);
    EXPECT_EQ(ghost.body["notes"], json::array({"no auth user for email",
                                                "no authUid captured — client_roster cleanup skipped"}));
    // An address found nowhere still answers 200.
    EXPECT_EQ(remove(admin, {{"email", "nobody@client.in"}}).status, 200);

    // Staff logins are not removed here; an e-mail is required.
    cloud::CloudReply staff = remove(admin, {{"email", kPreparer.email}});
    EXPECT_EQ(staff.status, 403);
    EXPECT_EQ(staff.body["error"], "only client logins can be removed here");
    EXPECT_EQ(client_->signIn(kPreparer.email, kPassword).status, 200);
    EXPECT_EQ(remove(admin, json::object()).body["error"], "email required");

    // Nor is a login without a profile: its role is unknown, and an unknown role reads as an administrator.
    sql("DELETE FROM user_profiles WHERE email = $1", {kPreparer.email});
    EXPECT_EQ(remove(admin, {{"email", kPreparer.email}}).status, 403);
    EXPECT_EQ(client_->signIn(kPreparer.email, kPassword).status, 200);
}

// Over HTTP, a caller that is no trusted proxy cannot choose the address its sign-in is recorded under.
TEST(CloudFunctionsAddress, AnUntrustedCallerIsRecordedAtItsOwnAddress) {
    // The untrusted pass runs first, then the trusted one, on the same database and directory;
    // users are inserted only on the first pass, as the data persists between the two backends.
    CloudTestDb db(Engine::Sqlite);
    std::string tmpl = (fs::temp_directory_path() / "kovira-functions-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    FixedClock clock{kMay2026};
    for (const bool trusted : {false, true}) {
        cloud::AuthOptions opts;
        if (trusted) opts.trustedProxies = {"127.0.0.1"};
        cloud::CloudBackend backend(cloud::CloudBackendOptions{db.url(), "127.0.0.1", 0, 2, dir, opts}, clock);
        backend.start();
        backend.runInBackground();
        if (!trusted) {
            auto lease = backend.pool().lease();
            lease->exec("INSERT INTO auth_users (id, email, password_hash, app_metadata) VALUES ($1, $2, $3, $4)",
                        {kClientA.id, kClientA.email, passwordHash(), json{{"role", "client"}}});
            lease->exec("INSERT INTO user_profiles (id, email, display_name, role) VALUES ($1, $2, $2, 'client')",
                        {kClientA.id, kClientA.email});
        }
        cloud::HttpCloudClient client(backend.baseUrl());
        const std::string token = client.signIn(kClientA.email, kPassword).body.value("access_token", std::string());
        ASSERT_FALSE(token.empty());
        cloud::CloudReply r = client.callFunction(
            token, "claim-session", "POST", {{"action", "claim"}, {"session_id", "tab"}, {"force", true}},
            {{"x-forwarded-for", "6.6.6.6"}, {"x-client-connection-ip", "7.7.7.7"}, {"client-ip", "8.8.8.8"}});
        ASSERT_EQ(r.body["ok"], true) << r.body;
        auto lease = backend.pool().lease();
        // The newest access_log row is the one this pass wrote.
        auto logged = lease->query("SELECT ip FROM access_log ORDER BY id DESC LIMIT 1");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0]["ip"], trusted ? "7.7.7.7" : "127.0.0.1") << trusted;
        EXPECT_EQ(lease->query("SELECT ip FROM user_sessions")[0]["ip"], trusted ? "7.7.7.7" : "127.0.0.1");
        // Stopped before the next pass builds another backend on the same database.
        backend.stop();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Four combinations of engine and transport, each named by the engine name followed by Http or
// InProcess.
INSTANTIATE_TEST_SUITE_P(
    Cloud, CloudFunctionsTest,
    ::testing::Combine(::testing::Values(Engine::Sqlite, Engine::Postgres),
                       ::testing::Values(Transport::InProcess, Transport::Http)),
    [](const ::testing::TestParamInfo<std::tuple<Engine, Transport>>& info) {
        return std::string(engineName(std::get<0>(info.param))) +
               (std::get<1>(info.param) == Transport::Http ? "Http" : "InProcess");
    });

TEST(CloudFunctions, DeviceLabelNamesBrowserThenSystem) {
    // Several agents carry more than one browser or system token: the Edge and Opera strings also
    // name Chrome and Safari, Android also says Linux, and the iPhone also says Mac OS X; the
    // expected labels show the more specific token wins.
    const std::pair<const char*, const char*> cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
         "Safari/537.36",
         "Chrome on Windows"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
         "Safari/537.36 Edg/124.0.2478.51",
         "Edge on Windows"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
         "Safari/537.36 OPR/109.0.0.0",
         "Opera on macOS"},
        {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0", "Firefox on Linux"},
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile "
         "Safari/537.36",
         "Chrome on Android"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.4 Mobile/15E148 Safari/604.1",
         "Safari on iOS"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
         "Safari/605.1.15",
         "Safari on macOS"},
        {"curl/8.5.0", "Browser on Unknown OS"},
        {"", "Browser on Unknown OS"},
    };
    // An agent with no known token, or an empty one, falls back to "Browser on Unknown OS".
    for (const auto& [ua, label] : cases) EXPECT_EQ(cloud::deviceLabel(ua), label) << ua;
}

}  // namespace
}  // namespace kovira::testing
