// The pure rules of the books' cloud copy: whose partition a key is, the write guard, what a commit queues,
// and the one-time move of an earlier version's keys to the logins' own partitions.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/cloud_sync.hpp"
#include "platform/local_store.hpp"
#include "platform/partition_migrate.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "store_test_dir.hpp"

using kovira::json;
using namespace kovira::platform;

namespace {

// Both ids have the shape of a UUID, which is the segment form parsePartitionKey accepts as an
// owner; kOther stands for a second login.
const std::string kId = "0b6f1c9e-3d4a-4c2b-9e1f-7a8b9c0d1e2f";
const std::string kOther = "7d1e2f3a-4b5c-4d6e-8f90-a1b2c3d4e5f6";

// Each case gives a physical key and whether parsePartitionKey should find a login partition in
// it. For every key it accepts, the owner must be kId, and the biz and logical parts are compared.
// For example, "u_<id>_bBx1_inv_saved_list" gives biz "Bx1" and logical "inv_saved_list", and an
// "agent_" prefix is a partition as well as "u_".
TEST(CloudSyncKeys, PartitionOfAPhysicalKey) {
    struct Case {
        std::string key;
        bool partition;
        std::string biz, logical;
    } cases[] = {
        {"u_" + kId + "_inv_saved_list", true, "", "inv_saved_list"},
        {"u_" + kId + "_bBx1_inv_saved_list", true, "Bx1", "inv_saved_list"},
        {"u_" + kId + "_brs_state", true, "", "brs_state"},  // a key that begins with "b" is not a business
        {"u_" + kId + "_biz_profile", true, "", "biz_profile"},
        {"agent_" + kId + "_party_master", true, "", "party_master"},
        {"u_" + kId + "_bizactive", false, "", ""},         // business selection, not books
        {"u_ravi_k_example_com_inv_saved_list", false, "", ""},  // an e-mail segment is not an id
        {"firm_inv_saved_list", false, "", ""},
        {"kova_sync_outbox_" + kId, false, "", ""},
    };
    for (const auto& c : cases) {
        auto pk = sync::parsePartitionKey(c.key);
        // An ASSERT inside the loop ends the whole test on the first mismatch; the continue below
        // then skips the field checks for keys expected not to parse.
        ASSERT_EQ(pk.has_value(), c.partition) << c.key;
        if (!pk) continue;
        EXPECT_EQ(pk->owner, kId) << c.key;
        EXPECT_EQ(pk->biz, c.biz) << c.key;
        EXPECT_EQ(pk->logical, c.logical) << c.key;
    }
}

// The two e-mails differ only in one punctuation character and collapse to the same emailSegment.
// So the partition has to come from the identity's id, and storeKey builds "u_<id>_<logical>" for
// a client login. An admin login's profile key gets the "staff_" prefix instead.
TEST(CloudSyncKeys, LookalikeEmailsGetDifferentPartitions) {
    Scope a, b;
    a.user = Identity{"a.b@x.in", "", "client", kId};
    b.user = Identity{"a-b@x.in", "", "client", kOther};
    // Answers every key lookup with no value.
    const KeyReader none = [](std::string_view) { return std::optional<std::string>(); };
    EXPECT_EQ(emailSegment(*a.user), emailSegment(*b.user));
    EXPECT_EQ(storeKey(a, "inv_saved_list", none), "u_" + kId + "_inv_saved_list");
    EXPECT_NE(storeKey(a, "inv_saved_list", none), storeKey(b, "inv_saved_list", none));
    Scope staff;
    staff.user = Identity{"a.b@firm.in", "", "admin", kOther};
    EXPECT_EQ(bizProfileKey(staff, none), "staff_" + kOther + "_biz_profile");
}

// Each case is {server count, count after the save, whether it is a loss}. A drop to zero from 3
// is a loss and 0 → 0 is not. The pairs 19 → 9 / 20 → 9 and 20 → 10 / 20 → 9 pin the boundary, and
// 30 → 10 is a loss.
TEST(CloudSyncGuard, LossesOfAWholeCollection) {
    struct Case {
        int server, now;
        bool lost;
    } cases[] = {{3, 0, true}, {19, 9, false}, {20, 9, true}, {20, 10, false}, {0, 0, false}, {30, 10, true}};
    for (const auto& c : cases) {
        // Both arguments map a collection name to its row count. Each loss yields one line of the
        // form "  invoices: <server> → <now>".
        auto lines = sync::guardLosses(json{{"invoices", c.server}}, json{{"invoices", c.now}});
        EXPECT_EQ(!lines.empty(), c.lost) << c.server << " → " << c.now;
        if (c.lost) EXPECT_EQ(lines[0], "  invoices: " + std::to_string(c.server) + " → " + std::to_string(c.now));
    }
    // Only the collections the save touches are compared.
    EXPECT_TRUE(sync::guardLosses(json{{"invoices", 40}, {"parties", 5}}, json{{"parties", 5}}).empty());
    // guardRefusalText wraps the loss lines into the message for a refused save, ending with the
    // hint about Force save.
    EXPECT_EQ(sync::guardRefusalText({"  invoices: 3 → 0"}),
              "This save would have deleted data that is on the server:\n\n  invoices: 3 → 0\n\nNothing was written. "
              "Your books on the server are untouched. If this deletion is deliberate, use Force save.");
}

// Gives each test a fresh store file in a temporary directory and a workspace signed in as a
// client login with id kId. Writes through a RequestContext therefore fall in that login's
// partition.
class CloudSyncCapture : public ::testing::Test {
protected:
    kovira::testing::TempDir dir;
    std::unique_ptr<LocalStore> store = LocalStore::open(dir / "store.db");
    Workspace ws;
    void SetUp() override { ws.setUser(Identity{"owner@acme.in", "Owner", "client", kId}); }
    // A login's sync outbox is itself a list in the same local store, under sync::outboxKey(id).
    json outbox() { return store->getList(sync::outboxKey(kId)); }
    // Collects the "id" of each outbox entry; an entry without one counts as "".
    std::set<std::string> ids() {
        std::set<std::string> out;
        for (const auto& e : outbox()) out.insert(e.value("id", ""));
        return out;
    }
};

// The first commit changes two list rows and one plain key. That queues one "<collection>:<row
// id>" entry per row and a "meta" entry for inv_seq. The second commit removes a row and replaces
// a whole list, and the wholesale replacement is queued as "parties:*".
TEST_F(CloudSyncCapture, ACommitQueuesWhatItChangedInTheSameTransaction) {
    {
        RequestContext ctx(ws, *store);
        ctx.listUpsert("inv_saved_list", json{{"id", "INV-1"}, {"invNo", "INV-1"}}, true);
        ctx.listUpsert("party_master", json{{"id", "PM-C-1"}, {"name", "Acme"}}, true);
        ctx.setText("inv_seq", "2");
        ASSERT_TRUE(ctx.commit());
    }
    // The logical keys appear under collection names: inv_saved_list as invoices, party_master as
    // parties.
    EXPECT_EQ(ids(), (std::set<std::string>{"invoices:INV-1", "parties:PM-C-1", "meta"}));
    {
        RequestContext ctx(ws, *store);
        ctx.listRemove("inv_saved_list", "INV-1");
        ctx.setList("party_master", json::array());
        ASSERT_TRUE(ctx.commit());
    }
    // ids() is a set, so another entry for "invoices:INV-1" from the removal would not change it;
    // only the wildcard for the emptied party list is new.
    EXPECT_EQ(ids(), (std::set<std::string>{"invoices:INV-1", "parties:PM-C-1", "parties:*", "meta"}));
    // A pull from the backend, or a purge of a copy the backend holds, queues nothing; nor does a failed commit.
    const size_t before = outbox().size();
    {
        RequestContext ctx(ws, *store);
        // With syncQuiet set, the commit writes the row but adds nothing to the outbox.
        ctx.syncQuiet = true;
        ctx.listUpsert("inv_saved_list", json{{"id", "INV-2"}}, true);
        ASSERT_TRUE(ctx.commit());
    }
    {
        // Makes the store's next commit fail, so this context's commit returns false and none of
        // its staged writes are stored, outbox entries included.
        store->setFailNextCommits(1);
        RequestContext ctx(ws, *store);
        ctx.listUpsert("inv_saved_list", json{{"id", "INV-3"}}, true);
        EXPECT_FALSE(ctx.commit());
    }
    // Comparing entry counts rather than ids catches even an extra entry whose id is already
    // queued.
    EXPECT_EQ(outbox().size(), before);
    // Staff books and the practice's keys are not a login's partition.
    ws.setUser(Identity{"ca@firm.in", "CA", "admin", kOther});
    {
        RequestContext ctx(ws, *store);
        ctx.listUpsert("inv_saved_list", json{{"id", "X-1"}}, true);
        ASSERT_TRUE(ctx.commit());
    }
    // Once the workspace is an admin login with id kOther, the same kind of write leaves that id's
    // outbox empty.
    EXPECT_TRUE(store->getList(sync::outboxKey(kOther)).empty());
}

// After refused(), only the keys passed to keepOnRefusal are written, and the commit still reports
// success. The marked key is stored, while the invoice upsert and any outbox entry are dropped.
TEST_F(CloudSyncCapture, ARefusedRequestKeepsOnlyTheWritesMarkedToSurvive) {
    RequestContext ctx(ws, *store);
    ctx.listUpsert("inv_saved_list", json{{"id", "INV-9"}}, true);
    // Written straight into the context's transaction, beside the list upsert.
    ctx.txn.set("br_1234_login_owner@acme.in", "{\"count\":1}");
    ctx.keepOnRefusal("br_1234_login_owner@acme.in");
    ctx.refused();
    ASSERT_TRUE(ctx.commit());
    EXPECT_EQ(store->get("br_1234_login_owner@acme.in"), "{\"count\":1}");
    EXPECT_EQ(store->listSize("u_" + kId + "_inv_saved_list"), 0u);
    EXPECT_TRUE(outbox().empty());
}

// planPartitionMigration rewrites legacy keys named by an e-mail segment to the id form. It keeps
// the prefix and any "b<biz>_" part, and moves a segment only when exactly one login's e-mail
// yields it. The segment of the second e-mail extends the first's, yet its key goes to the second
// id. Keys already under an id, or without a login prefix, appear in neither moved nor kept.
TEST(PartitionMigration, KeysMoveOnlyWhenExactlyOneLoginOwnsThem) {
    const std::vector<std::pair<std::string, std::string>> logins = {
        {"ravi@x.co", kId}, {"ravi@x.co.in", kOther}, {"a.b@x.in", "11111111-1111-4111-8111-111111111111"},
        {"a-b@x.in", "22222222-2222-4222-8222-222222222222"}};
    const std::vector<std::string> keys = {
        "u_ravi_x_co_inv_saved_list",     "u_ravi_x_co_in_inv_saved_list", "u_ravi_x_co_bBx1_party_master",
        "u_ravi_x_co_acc_journals",       "u_a_b_x_in_inv_saved_list",     "u_gone_x_in_inv_saved_list",
        "staff_ravi_x_co_biz_profile",    "u_" + kId + "_inv_seq",         "firm_inv_saved_list"};
    PartitionMigration plan = planPartitionMigration(keys, logins);
    std::map<std::string, std::string> moved;
    // Keyed by source key, so the comparison does not depend on the order of plan.moved.
    for (const auto& m : plan.moved) moved[m.from] = m.to;
    EXPECT_EQ(moved, (std::map<std::string, std::string>{
                         {"u_ravi_x_co_inv_saved_list", "u_" + kId + "_inv_saved_list"},
                         {"u_ravi_x_co_in_inv_saved_list", "u_" + kOther + "_inv_saved_list"},
                         {"u_ravi_x_co_bBx1_party_master", "u_" + kId + "_bBx1_party_master"},
                         {"u_ravi_x_co_acc_journals", "u_" + kId + "_acc_journals"},
                         {"staff_ravi_x_co_biz_profile", "staff_" + kId + "_biz_profile"}}));
    // Two logins share the segment "a_b_x_in", and no login owns "gone": both stay where they are.
    EXPECT_EQ(plan.kept, (std::vector<std::string>{"u_a_b_x_in_inv_saved_list", "u_gone_x_in_inv_saved_list"}));
}

// Runs against a real store file. The list and the plain key of the one matching login move, the
// key under the shared segment stays, and a second run finds nothing left to move.
TEST(PartitionMigration, MovesListsPlainKeysOnceAndLeavesTheRest) {
    kovira::testing::TempDir dir;
    const auto file = dir / "store.db";
    {
        auto store = LocalStore::open(file);
        // The legacy keys go in through one committed transaction, and the store object is
        // destroyed at the end of the block before migrateLegacyPartitions opens the file itself.
        auto t = store->begin();
        t.setList("u_ravi_x_co_inv_saved_list", json::array({json{{"id", "INV-1"}}, json{{"id", "INV-2"}}}));
        t.set("u_ravi_x_co_inv_seq", "3");
        t.set("u_a_b_x_in_inv_seq", "9");
        ASSERT_TRUE(t.commit().ok);
    }
    const std::vector<std::pair<std::string, std::string>> logins = {
        {"ravi@x.co", kId}, {"a.b@x.in", "11111111-1111-4111-8111-111111111111"},
        {"a-b@x.in", "22222222-2222-4222-8222-222222222222"}};
    EXPECT_EQ(migrateLegacyPartitions(file, logins).moved.size(), 2u);
    EXPECT_TRUE(migrateLegacyPartitions(file, logins).moved.empty());  // once
    auto store = LocalStore::open(file);
    EXPECT_EQ(store->listSize("u_" + kId + "_inv_saved_list"), 2u);
    EXPECT_EQ(store->get("u_" + kId + "_inv_seq"), "3");
    // After the move, the old name holds no value.
    EXPECT_FALSE(store->get("u_ravi_x_co_inv_seq"));
    EXPECT_EQ(store->get("u_a_b_x_in_inv_seq"), "9");
}

}  // namespace
