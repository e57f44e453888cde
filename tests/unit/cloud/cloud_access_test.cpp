// Row rules: who reads and writes which owner's rows, on both engines.
#include "cloud_fixture.hpp"

namespace kovira::testing {
namespace {

class CloudAccessTest : public CloudFixture {
protected:
    void SetUp() override {
        CloudFixture::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(post(as(kClientA), "practice_data", doc(kClientA, "a@client.in", {{"who", "A"}})).status, 201);
        ASSERT_EQ(post(as(kClientB), "practice_data", doc(kClientB, "b@client.in", {{"who", "B"}})).status, 201);
        ASSERT_EQ(post(as(kClientB), "practice_data", doc(kClientB, "b@client.in::bBk2x9q", {{"who", "B2"}})).status, 201);
    }

    std::vector<std::string> whoseDocs(const Identity& who, QueryList q = {}) {
        q.emplace_back("select", "data");
        q.emplace_back("order", "user_email.asc");
        RestResponse r = get(who, "practice_data", q);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        for (auto& row : parsed(r)) out.push_back(row["data"]["who"].get<std::string>());
        return out;
    }

    void appoint(const User& agent, const User& client, const json& expiresAt) {
        sql("INSERT INTO client_agent_assignments (agent_id, client_id, agent_email, expires_at) VALUES ($1, $2, $3, $4)",
            {agent.id, client.id, agent.email, expiresAt});
    }

    // An agent's save of the client's document.
    int agentSave(const Identity& agent, const std::string& tag) {
        return post(agent, "practice_data", doc(kClientB, "b@client.in", {{"who", tag}}),
                    {{"prefer", "resolution=merge-duplicates,return=minimal"}})
            .status;
    }
};

TEST_P(CloudAccessTest, ClientsReadAndWriteOnlyTheirOwnDocuments) {
    EXPECT_EQ(whoseDocs(as(kClientA)), std::vector<std::string>{"A"});
    EXPECT_EQ(whoseDocs(as(kClientB)), (std::vector<std::string>{"B", "B2"}));
    // Naming another owner's key or id in the filter does not widen the view.
    EXPECT_TRUE(whoseDocs(as(kClientA), {{"user_email", "eq.b@client.in"}}).empty());
    EXPECT_TRUE(whoseDocs(as(kClientA), {{"owner_id", "eq." + kClientB.id}}).empty());
    EXPECT_TRUE(whoseDocs(as(kClientA), {{"or", "(owner_id.eq." + kClientB.id + ",user_email.like.b*)"}}).empty());

    // Nor do updates and deletes reach B's rows.
    RestResponse patch = call(as(kClientA), "PATCH", "practice_data", {{"user_email", "eq.b@client.in"}},
                              {{"data", {{"who", "hacked"}}}});
    EXPECT_EQ(patch.header("Content-Range"), "*/0");
    EXPECT_EQ(call(as(kClientA), "DELETE", "practice_data", {}).status, 204);
    EXPECT_EQ(whoseDocs(as(kClientB)), (std::vector<std::string>{"B", "B2"}));
    EXPECT_TRUE(whoseDocs(as(kClientA)).empty()) << "A's own delete went through";

    // A new row takes its owner from the caller.
    json noOwner = doc(kClientA, "a@client.in", {{"who", "A"}});
    noOwner.erase("owner_id");
    ASSERT_EQ(post(as(kClientA), "practice_data", noOwner).status, 201);
    auto owner = sql("SELECT owner_id FROM practice_data WHERE user_email = $1", {"a@client.in"});
    ASSERT_EQ(owner.size(), 1u);
    EXPECT_EQ(owner[0]["owner_id"], kClientA.id);

    // Nobody signed in reads or writes nothing.
    Identity nobody;
    EXPECT_EQ(get(nobody, "practice_data").status, 401);
    EXPECT_EQ(post(nobody, "practice_data", doc(kClientA, "a@client.in", json::object())).status, 401);
}

TEST_P(CloudAccessTest, DocumentKeysAreBoundToTheirOwnersLogin) {
    const std::map<std::string, std::string> upsert = {{"prefer", "resolution=merge-duplicates,return=minimal"}};
    struct Case {
        std::string key;
        std::string ownerId;
        int status;
    };
    const std::vector<Case> cases = {
        {"a@client.in", kClientA.id, 201},
        {"a@client.in::bNew1", kClientA.id, 201},
        {"b@client.in", kClientA.id, 403},        // claims B's document under A's id
        {"b@client.in", kClientB.id, 403},        // writes as B without being B's agent
        {"b@client.in::bBk2x9q", kClientA.id, 403},
        {"A@client.in", kClientA.id, 403},        // keys are lower case
        {"a@client.in.evil", kClientA.id, 403},
        {"a@client.in::b", kClientA.id, 403},
        {"a@client.in::bX::bY", kClientA.id, 403},
        {"x@client.in", kClientA.id, 403},
    };
    for (const auto& c : cases) {
        json row = {{"user_email", c.key}, {"owner_id", c.ownerId}, {"data", {{"who", "A!"}}}};
        RestResponse r = post(as(kClientA), "practice_data", row, upsert);
        EXPECT_EQ(r.status, c.status) << c.key << " " << r.body;
        if (c.status == 403) {
            EXPECT_EQ(parsed(r)["code"], "42501");
        }
    }
    EXPECT_EQ(whoseDocs(as(kClientB)), (std::vector<std::string>{"B", "B2"})) << "B's documents untouched";

    // A key cannot be moved to another login by an update either.
    RestResponse move = call(as(kClientA), "PATCH", "practice_data", {{"user_email", "eq.a@client.in"}},
                             {{"user_email", "b@client.in"}});
    EXPECT_EQ(move.status, 403);
}

TEST_P(CloudAccessTest, AnAgentReachesItsClientOnlyWhileAppointed) {
    const Identity agent = as(kAgent);
    // Before: nothing of B's, and an explicit owner id is refused.
    EXPECT_TRUE(whoseDocs(agent).empty());
    EXPECT_EQ(agentSave(agent, "G0"), 403);

    // During: reads and writes B's books, the rows staying B's.
    appoint(kAgent, kClientB, timestampFromMs(kMay2026 + 86400000));
    EXPECT_EQ(whoseDocs(agent), (std::vector<std::string>{"B", "B2"}));
    EXPECT_EQ(agentSave(agent, "G1"), 201);
    EXPECT_EQ(whoseDocs(as(kClientB)), (std::vector<std::string>{"G1", "B2"}));
    EXPECT_EQ(post(agent, "rec_journals", journalRow(kClientB.id, 0, "J1", 10)).status, 201);
    // The appointment is to B, not to every client.
    EXPECT_EQ(post(agent, "rec_journals", journalRow(kClientA.id, 0, "J1", 10)).status, 403);

    // After expiry: nothing again.
    clock_.advance(2 * 86400000);
    EXPECT_TRUE(whoseDocs(agent).empty());
    EXPECT_EQ(agentSave(agent, "G2"), 403);
    EXPECT_EQ(parsed(get(agent, "rec_journals")).size(), 0u);

    // Re-appointed without expiry, then revoked: nothing once revoked.
    sql("UPDATE client_agent_assignments SET expires_at = NULL WHERE agent_id = $1", {kAgent.id});
    EXPECT_EQ(whoseDocs(agent), (std::vector<std::string>{"G1", "B2"}));
    sql("UPDATE client_agent_assignments SET revoked_at = $1 WHERE agent_id = $2", {timestampFromMs(kMay2026), kAgent.id});
    EXPECT_TRUE(whoseDocs(agent).empty());
    EXPECT_EQ(agentSave(agent, "G3"), 403);
    EXPECT_EQ(whoseDocs(as(kClientB)), (std::vector<std::string>{"G1", "B2"}));
}

TEST_P(CloudAccessTest, StaffReadByRoleAndWriteOnlyAsAgents) {
    // Administrators read every client's books but do not write them outside agent mode.
    EXPECT_EQ(whoseDocs(as(kAdmin)), (std::vector<std::string>{"A", "B", "B2"}));
    EXPECT_EQ(agentSave(as(kAdmin), "D"), 403);

    // A preparer reads the clients assigned to it.
    EXPECT_TRUE(whoseDocs(as(kPreparer)).empty());
    sql("INSERT INTO preparer_assignments (preparer_id, client_id) VALUES ($1, $2)", {kPreparer.id, kClientB.id});
    EXPECT_EQ(whoseDocs(as(kPreparer)), (std::vector<std::string>{"B", "B2"}));
    EXPECT_EQ(agentSave(as(kPreparer), "P"), 403);

    // An auditor reads the clients it holds a grant for, and writes nothing.
    EXPECT_TRUE(whoseDocs(as(kAuditor)).empty());
    sql("INSERT INTO auditor_client_access (auditor_id, client_id) VALUES ($1, $2)", {kAuditor.id, kClientB.id});
    EXPECT_EQ(whoseDocs(as(kAuditor)), (std::vector<std::string>{"B", "B2"}));
    EXPECT_EQ(agentSave(as(kAuditor), "U"), 403);
    appoint(kAuditor, kClientB, nullptr);
    EXPECT_EQ(agentSave(as(kAuditor), "U"), 403) << "an auditor stays read-only even when appointed";

    // Audit mode: only the audited client, only while the grant stands, and no writes at all.
    Identity auditing = as(kAdmin);
    auditing.appMetadata = {{"is_auditing", true}, {"audit_client_id", kClientB.id}};
    EXPECT_TRUE(whoseDocs(auditing).empty()) << "no grant behind the token";
    sql("INSERT INTO auditor_client_access (auditor_id, client_id) VALUES ($1, $2)", {kAdmin.id, kClientB.id});
    EXPECT_EQ(whoseDocs(auditing), (std::vector<std::string>{"B", "B2"}));
    appoint(kAdmin, kClientB, nullptr);
    EXPECT_EQ(agentSave(auditing, "audit"), 403);
    EXPECT_EQ(call(auditing, "PATCH", "app_settings", {{"key", "eq.x"}}, {{"value", "y"}}).status, 403);

    // Tables of the practice: a client sees its own profile only; staff see all; settings by sensitivity.
    EXPECT_EQ(parsed(get(as(kClientA), "user_profiles")).size(), 1u);
    EXPECT_EQ(parsed(get(as(kPreparer), "user_profiles")).size(), 6u);
    sql("INSERT INTO app_settings (key, value, is_sensitive) VALUES ('emailjs_service_id', 's1', FALSE), "
        "('smtp_password', 'secret', TRUE)");
    EXPECT_EQ(parsed(get(as(kClientA), "app_settings")).size(), 1u);
    EXPECT_EQ(parsed(get(as(kAdmin), "app_settings")).size(), 2u);
    EXPECT_EQ(post(as(kClientA), "app_settings", {{"key", "k"}, {"value", "v"}}).status, 403);
    EXPECT_EQ(post(as(kAdmin), "app_settings", {{"key", "k"}, {"value", "v"}}).status, 201);
    // Profiles and the roster are written by the server functions only.
    EXPECT_EQ(call(as(kClientA), "PATCH", "user_profiles", {}, {{"role", "super_admin"}}).status, 403);
    EXPECT_EQ(post(as(kAdmin), "client_roster", {{"owner_id", kClientA.id}, {"display_name", "A"}}).status, 403);
    EXPECT_EQ(post(Identity::serviceRole(), "client_roster", {{"owner_id", kClientA.id}, {"display_name", "A"}}).status, 201);
}

TEST_P(CloudAccessTest, TheAccessLogIsWrittenByTheServerOnly) {
    // A forged sign-in row, about the caller itself or about someone else, never reaches the practice's log.
    for (const json& row : {json{{"email", "boss@firm.in"}, {"event", "login"}, {"ip", "6.6.6.6"}},
                            json{{"user_id", kClientA.id}, {"email", "a@client.in"}, {"event", "login"}, {"ip", "6.6.6.6"}}}) {
        EXPECT_EQ(post(as(kClientA), "access_log", row).status, 403) << row.dump();
        EXPECT_EQ(post(as(kAdmin), "access_log", row).status, 403) << row.dump();
    }
    sql("INSERT INTO access_log (user_id, email, event, ip) VALUES ($1, 'a@client.in', 'login', '10.0.0.1')",
        {kClientA.id});
    EXPECT_EQ(call(as(kClientA), "PATCH", "access_log", {{"user_id", "eq." + kClientA.id}}, {{"ip", "6.6.6.6"}}).status, 403);
    EXPECT_EQ(call(as(kClientA), "DELETE", "access_log", {}).status, 403);
    auto rows = sql("SELECT email, ip FROM access_log");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["ip"], "10.0.0.1");
    EXPECT_EQ(parsed(get(as(kAdmin), "access_log")).size(), 1u) << "the practice still reads it";
}

TEST_P(CloudAccessTest, AFrozenAccountIsWrittenByNobody) {
    sql("INSERT INTO client_roster (owner_id, display_name, frozen) VALUES ($1, 'B', $2)", {kClientB.id, true});
    appoint(kAgent, kClientB, nullptr);
    RestResponse own = post(as(kClientB), "practice_data", doc(kClientB, "b@client.in", {{"who", "B!"}}),
                            {{"prefer", "resolution=merge-duplicates"}});
    EXPECT_EQ(own.status, 403);
    EXPECT_NE(parsed(own)["message"].get<std::string>().find("frozen"), std::string::npos);
    EXPECT_EQ(agentSave(as(kAgent), "G"), 403);
    EXPECT_EQ(whoseDocs(as(kClientB)), (std::vector<std::string>{"B", "B2"})) << "still readable, unchanged";
}

TEST_P(CloudAccessTest, TheAuditTrailRefusesEveryWrite) {
    ASSERT_EQ(post(as(kClientA), "rec_journals", journalRow(kClientA.id, 0, "J1", 10)).status, 201);
    for (const Identity& who : {as(kClientA), as(kAdmin), Identity::serviceRole()}) {
        EXPECT_EQ(call(who, "DELETE", "audit_trail", {{"id", "gte.0"}}).status, 403) << who.role;
        EXPECT_EQ(call(who, "PATCH", "audit_trail", {{"id", "gte.0"}}, {{"narration", "tampered"}}).status, 403) << who.role;
        EXPECT_EQ(post(who, "audit_trail",
                       {{"owner_id", "00000000-0000-0000-0000-000000000000"}, {"action", "CREATE"}, {"entity", "journal"}})
                      .status,
                  403)
            << who.role;
        EXPECT_EQ(call(who, "DELETE", "rec_audit_trail", {}).status, 403) << who.role;
    }
    // Direct SQL meets the database's own refusal.
    auto lease = pool_->lease();
    for (const char* stmt : {"UPDATE audit_trail SET narration = 'tampered'", "DELETE FROM audit_trail",
                             "INSERT INTO audit_trail (owner_id, entity, action, prev_hash, row_hash) VALUES "
                             "('00000000-0000-0000-0000-000000000000', 'journal', 'CREATE', '', '')"}) {
        try {
            lease->exec(stmt);
            ADD_FAILURE() << "accepted: " << stmt;
        } catch (const cloud::DbError& e) {
            EXPECT_EQ(e.code(), "42501") << stmt << ": " << e.what();
        }
    }
    if (GetParam() == Engine::Postgres) {
        EXPECT_THROW(lease->exec("TRUNCATE audit_trail"), cloud::DbError);
    }
    // Readable by its owner, and by nobody else without a right to those books.
    EXPECT_EQ(parsed(get(as(kClientA), "audit_trail")).size(), 1u);
    EXPECT_EQ(parsed(get(as(kClientB), "audit_trail")).size(), 0u);
    EXPECT_EQ(parsed(get(as(kAdmin), "rec_audit_trail")).size(), 1u);
}

KOVIRA_CLOUD_ENGINES(CloudAccessTest);

}  // namespace
}  // namespace kovira::testing
