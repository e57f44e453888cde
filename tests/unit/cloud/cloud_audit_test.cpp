// The hash-chained audit trail written by the database for every journal change, on both engines.
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "cloud_fixture.hpp"

namespace kovira::testing {
namespace {

class CloudAuditTest : public CloudFixture {
protected:
    json chainStatus(const Identity& who, const std::string& owner) {
        RestResponse r = call(who, "POST", "rpc/audit_chain_status", {}, {{"p_owner", owner}});
        EXPECT_EQ(r.status, 200) << r.body;
        json body = parsed(r);
        return body.is_array() && !body.empty() ? body[0] : body;
    }

    // Changes a stored trail row behind the database's back, as someone with the database file would.
    void tamper(int64_t id, const std::string& narration) {
        if (GetParam() == Engine::Sqlite) {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open(db_->file().c_str(), &raw), SQLITE_OK);
            std::string stmt = "DROP TRIGGER audit_trail_no_update; UPDATE audit_trail SET narration = '" + narration +
                               "' WHERE id = " + std::to_string(id) + ";";
            char* err = nullptr;
            EXPECT_EQ(sqlite3_exec(raw, stmt.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
            sqlite3_free(err);
            sqlite3_close(raw);
        } else {
            auto lease = pool_->lease();
            lease->execScript("SET session_replication_role = replica");  // a superuser switching triggers off
            lease->exec("UPDATE audit_trail SET narration = $1 WHERE id = $2", {narration, id});
            lease->execScript("SET session_replication_role = origin");
        }
    }
};

TEST_P(CloudAuditTest, InsertUpdateDeleteLeaveThreeChainedRows) {
    const Identity a = as(kClientA);
    ASSERT_EQ(post(a, "rec_journals", journalRow(kClientA.id, 0, "J1", 100, "Sale to Acme")).status, 201);
    json changed = journalRow(kClientA.id, 0, "J1", 250.75, "Sale to Acme (corrected)");
    RestResponse upd = call(a, "PATCH", "rec_journals", {{"seq", "eq.0"}, {"biz", "eq."}},
                            {{"payload", changed["payload"]}, {"total", 250.75}});
    ASSERT_EQ(upd.status, 204) << upd.body;
    ASSERT_EQ(call(a, "DELETE", "rec_journals", {{"seq", "eq.0"}}).status, 204);

    json trail = parsed(get(a, "audit_trail", {{"order", "id.asc"}}));
    ASSERT_EQ(trail.size(), 3u);
    EXPECT_EQ(trail[0]["action"], "CREATE");
    EXPECT_EQ(trail[1]["action"], "UPDATE");
    EXPECT_EQ(trail[2]["action"], "DELETE");
    for (const auto& row : trail) {
        EXPECT_EQ(row["owner_id"], kClientA.id);
        EXPECT_EQ(row["entity"], "journal");
        EXPECT_EQ(row["actor_email"], "a@client.in");
        EXPECT_EQ(row["row_hash"].get<std::string>().size(), 64u);
    }
    EXPECT_EQ(trail[0]["prev_hash"], "");
    EXPECT_EQ(trail[1]["prev_hash"], trail[0]["row_hash"]);
    EXPECT_EQ(trail[2]["prev_hash"], trail[1]["row_hash"]);
    // Images: none before a creation, none after a deletion, the entry itself in between.
    EXPECT_TRUE(trail[0]["before_img"].is_null());
    EXPECT_EQ(trail[0]["after_img"]["payload"]["narration"], "Sale to Acme");
    EXPECT_EQ(trail[1]["before_img"]["total"], 100);
    EXPECT_EQ(trail[1]["after_img"]["total"], 250.75);
    EXPECT_EQ(trail[1]["after_img"]["payload"], changed["payload"]);
    EXPECT_EQ(trail[1]["narration"], "Sale to Acme (corrected)");
    EXPECT_EQ(trail[2]["before_img"]["payload"]["id"], "J1");
    EXPECT_TRUE(trail[2]["after_img"].is_null());
    EXPECT_EQ(trail[2]["amount"], 250.75);

    json status = chainStatus(a, kClientA.id);
    EXPECT_EQ(status["status"], "INTACT");
    EXPECT_EQ(status["total_rows"], 3);
    EXPECT_EQ(status["broken_rows"], 0);
    EXPECT_TRUE(status["first_broken"].is_null());

    // The viewer's names for the same rows.
    json view = parsed(get(a, "rec_audit_trail", {{"order", "id.asc"}, {"select", "action,entity_seq,entity_ref,changed_by"}}));
    ASSERT_EQ(view.size(), 3u);
    EXPECT_EQ(view[0]["action"], "INSERT");
    EXPECT_EQ(view[2]["action"], "DELETE");
    EXPECT_EQ(view[0]["entity_ref"], "R0");
    EXPECT_EQ(view[1]["changed_by"], "a@client.in");

    // Another owner's chain is not A's to check; an administrator may check any.
    EXPECT_EQ(call(a, "POST", "rpc/audit_chain_status", {}, {{"p_owner", kClientB.id}}).status, 403);
    EXPECT_EQ(chainStatus(as(kAdmin), kClientA.id)["status"], "INTACT");
    EXPECT_EQ(chainStatus(as(kAdmin), kClientB.id)["total_rows"], 0);
}

TEST_P(CloudAuditTest, EditingAStoredRowIsFoundAtThatRow) {
    const Identity a = as(kClientA);
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(post(a, "rec_journals", journalRow(kClientA.id, i, "J" + std::to_string(i), 10 + i)).status, 201);
    // Another owner's chain runs alongside and stays intact.
    ASSERT_EQ(post(as(kClientB), "rec_journals", journalRow(kClientB.id, 0, "J0", 5)).status, 201);
    json trail = parsed(get(a, "audit_trail", {{"order", "id.asc"}, {"select", "id"}}));
    ASSERT_EQ(trail.size(), 4u);
    ASSERT_EQ(chainStatus(a, kClientA.id)["status"], "INTACT");

    const int64_t victim = trail[2]["id"].get<int64_t>();
    tamper(victim, "tampered");
    json status = chainStatus(a, kClientA.id);
    EXPECT_EQ(status["status"], "BROKEN");
    EXPECT_EQ(status["first_broken"], victim);
    EXPECT_EQ(status["broken_rows"], 1);
    EXPECT_EQ(status["total_rows"], 4);
    EXPECT_EQ(chainStatus(as(kClientB), kClientB.id)["status"], "INTACT");
}

// Two writers posting for one owner at once must still leave one unbroken chain: the second writer's trail
// row has to follow the first one's even while the first transaction is still open.
TEST_P(CloudAuditTest, OverlappingPostingsKeepOneChain) {
    auto first = pool_->lease();
    auto second = pool_->lease();
    const std::string insert = "INSERT INTO rec_journals (owner_id, biz, seq, payload, total) VALUES ($1, '', $2, $3, 1)";
    first->begin();
    first->exec(insert, {kClientA.id, 0, json{{"id", "J0"}}});
    std::thread other([&] {
        try {
            second->exec(insert, {kClientA.id, 1, json{{"id", "J1"}}});
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the other writer reaches its trigger
    first->commit();
    other.join();
    json status = chainStatus(as(kClientA), kClientA.id);
    EXPECT_EQ(status["status"], "INTACT") << status.dump();
    EXPECT_EQ(status["total_rows"], 2);
}

KOVIRA_CLOUD_ENGINES(CloudAuditTest);

}  // namespace
}  // namespace kovira::testing
