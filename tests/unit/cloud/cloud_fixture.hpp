/*
 * Runs every cloud suite once for SQLite and once for Postgres against a fresh database, a pool of
 * four connections and a REST service driven by a fixed clock. SetUp seeds six users into
 * auth_users and user_profiles. Tests then act as one of those users through call, get and post,
 * which build a RestRequest and hand it straight to RestService::handle. sql() works on the tables
 * directly as the database owner, and doc and journalRow build row bodies for the REST calls.
 */
#pragma once
// One fixture for the cloud suites, run once per engine: a fresh database, a REST service on it, a fixed
// clock and a cast of users.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/access.hpp"
#include "cloud/db.hpp"
#include "cloud/rest.hpp"
#include "cloud_test_env.hpp"

namespace kovira::testing {

using cloud::Engine;
using cloud::Identity;
using cloud::RestResponse;
using cloud::timestampFromMs;
using QueryList = std::vector<std::pair<std::string, std::string>>;

// 2026-05-01T00:00:00Z
constexpr int64_t kMay2026 = 1777593600000;

// id is the value the REST tables store as owner_id, and email is the value used as a document
// key.
struct User {
    std::string id, email, role;
};
inline const User kClientA{"aaaaaaaa-0000-4000-8000-00000000000a", "a@client.in", "client"};
inline const User kClientB{"bbbbbbbb-0000-4000-8000-00000000000b", "b@client.in", "client"};
// kAgent and kPreparer share the return_preparer role and differ only by id and email, so any
// difference in what they may reach comes from the assignment rows that tests insert.
inline const User kAgent{"cccccccc-0000-4000-8000-00000000000c", "agent@firm.in", "return_preparer"};
inline const User kAdmin{"dddddddd-0000-4000-8000-00000000000d", "admin@firm.in", "admin"};
inline const User kAuditor{"eeeeeeee-0000-4000-8000-00000000000e", "auditor@firm.in", "auditor"};
inline const User kPreparer{"ffffffff-0000-4000-8000-00000000000f", "prep@firm.in", "return_preparer"};

// The Identity has no appMetadata; a test that needs audit mode sets it after this call.
inline Identity as(const User& u) {
    Identity id;
    id.userId = u.id;
    id.email = u.email;
    id.role = u.role;
    return id;
}

class CloudFixture : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        // A Postgres run that has no usable server fails SetUp with the reason, and gtest then
        // skips the test body.
        if (GetParam() == Engine::Postgres) {
            std::string problem = postgresProblem();
            ASSERT_TRUE(problem.empty()) << problem;
        }
        // The database is built first, then the pool and then the service. Members are destroyed
        // in reverse order, so rest_ and pool_ are gone before their database and clock_.
        db_ = std::make_unique<CloudTestDb>(GetParam());
        pool_ = std::make_unique<cloud::CloudDbPool>(db_->url(), 4, false);
        rest_ = std::make_unique<cloud::RestService>(*pool_, clock_);
        auto lease = pool_->lease();
        // Six users in all; StaffReadByRoleAndWriteOnlyAsAgents expects a preparer to see exactly
        // six profiles.
        for (const User* u : {&kClientA, &kClientB, &kAgent, &kAdmin, &kAuditor, &kPreparer}) {
            lease->exec("INSERT INTO auth_users (id, email) VALUES ($1, $2)", {u->id, u->email});
            lease->exec("INSERT INTO user_profiles (id, email, display_name, role) VALUES ($1, $2, $3, $4)",
                        {u->id, u->email, u->email, u->role});
        }
    }

    // Direct SQL on the test database, as the database owner.
    cloud::Rows sql(const std::string& text, const cloud::Params& params = {}) {
        // Each sql() call takes its own lease from the pool.
        auto lease = pool_->lease();
        return lease->query(text, params);
    }

    RestResponse call(const Identity& who, const std::string& method, const std::string& path, QueryList query = {},
                      const json& body = nullptr, std::map<std::string, std::string> headers = {}) {
        cloud::RestRequest req;
        req.method = method;
        req.path = path;
        req.query = std::move(query);
        req.headers = std::move(headers);
        // A null body, as every get() passes, leaves the request without a body instead of sending
        // the text "null".
        if (!body.is_null()) req.body = jsonText(body);
        return rest_->handle(req, who);
    }
    RestResponse get(const Identity& who, const std::string& table, QueryList query = {},
                     std::map<std::string, std::string> headers = {}) {
        return call(who, "GET", table, std::move(query), nullptr, std::move(headers));
    }
    RestResponse post(const Identity& who, const std::string& table, const json& body,
                      std::map<std::string, std::string> headers = {}, QueryList query = {}) {
        return call(who, "POST", table, std::move(query), body, std::move(headers));
    }
    // Responses with an empty body, such as a 204, parse to a null json.
    static json parsed(const RestResponse& r) { return r.body.empty() ? json() : json::parse(r.body); }

    // The key goes into user_email and the owner's id into owner_id, so a test can pair a key with
    // a different owner.
    static json doc(const User& owner, const std::string& key, json data) {
        return {{"user_email", key}, {"owner_id", owner.id}, {"data", std::move(data)}, {"synced_from", "test"}};
    }
    static json journalRow(const std::string& owner, int seq, const std::string& id, double amount,
                                  const std::string& narration = "Sale") {
        // The day is seq % 9 + 1, which keeps it one digit: seq 0 gives "2026-04-01", seq 8 gives
        // "2026-04-09" and seq 9 gives "2026-04-01" again. The two lines put the same amount on
        // the debit and credit side, and ref is "R" followed by seq.
        return {{"owner_id", owner}, {"biz", ""}, {"seq", seq},
                {"payload", {{"id", id}, {"date", "2026-04-0" + std::to_string(seq % 9 + 1)}, {"narration", narration},
                             {"lines", {{{"ledger", "Cash"}, {"dr", amount}}, {{"ledger", "Sales"}, {"cr", amount}}}}}},
                {"doc_date", "2026-04-0" + std::to_string(seq % 9 + 1)}, {"ref", "R" + std::to_string(seq)},
                {"total", amount}, {"doc_no", nullptr}, {"party", nullptr}, {"gstin", nullptr}, {"name", nullptr}};
    }

    // Stays at kMay2026 unless a test advances it, as the agent-expiry test does.
    FixedClock clock_{kMay2026};
    std::unique_ptr<CloudTestDb> db_;
    std::unique_ptr<cloud::CloudDbPool> pool_;
    std::unique_ptr<cloud::RestService> rest_;
};

// Names each instantiated test after its engine instead of an index.
inline std::string paramName(const ::testing::TestParamInfo<Engine>& info) { return engineName(info.param); }

// Each suite that uses the macro runs for both engines, under the prefix Cloud.
#define KOVIRA_CLOUD_ENGINES(suite) \
    INSTANTIATE_TEST_SUITE_P(Cloud, suite, ::testing::Values(Engine::Sqlite, Engine::Postgres), paramName)

}  // namespace kovira::testing
