/*
 * Checks that a StoreParticipant attached to a StoreTxn writes its own SQLite rows in the same
 * commit as the transaction's keys. On success, published is called once. A failed commit, a
 * failing participant or a dropped transaction calls discarded, and none of the rows or keys
 * remain. The fixture opens a store in a temporary folder and creates the extra_rows table.
 * txnWith attaches a Recorder whose counters point at the fixture's published and discarded
 * fields.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/local_store.hpp"
#include "store_test_dir.hpp"

using namespace kovira;
using namespace kovira::platform;
using kovira::testing::TempDir;

namespace {

// Writes one row per value into a table of its own; records what the store told it.
struct Recorder final : StoreParticipant {
    std::vector<std::string> values;
    bool throwOnWrite = false;
    int* publishedCount = nullptr;
    int* discardedCount = nullptr;

    bool empty() const override { return values.empty(); }
    // Each value is inserted with its own statement. A failed statement throws with SQLite's
    // message, which the store must treat as a participant failure.
    void write(sqlite3* db) override {
        for (const auto& v : values) {
            const std::string sql = "INSERT INTO extra_rows(v) VALUES('" + v + "')";
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                throw std::runtime_error(sqlite3_errmsg(db));
        }
        // The throw comes after the rows were inserted, so those rows exist only if the store
        // fails to roll them back.
        if (throwOnWrite) throw std::runtime_error("participant failed");
    }
    // These dereference the counter pointers, which must be set before the store calls them, as
    // txnWith does.
    void published() noexcept override { ++*publishedCount; }
    void discarded() noexcept override { ++*discardedCount; }
};

std::vector<std::string> rowsIn(LocalStore& store) {
    std::vector<std::string> out;
    store.withConnection([&](sqlite3* db) {
        sqlite3_stmt* q = nullptr;
        // Ordering by v makes the result comparable to the sorted lists the tests expect.
        sqlite3_prepare_v2(db, "SELECT v FROM extra_rows ORDER BY v", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
        sqlite3_finalize(q);
    });
    return out;
}

class StoreParticipantTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        store->withConnection([](sqlite3* db) {
            ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE extra_rows(v TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
        });
    }
    StoreTxn txnWith(std::vector<std::string> values, bool throwOnWrite = false) {
        auto t = store->begin();
        auto p = std::make_unique<Recorder>();
        p->values = std::move(values);
        p->throwOnWrite = throwOnWrite;
        p->publishedCount = &published;
        p->discardedCount = &discarded;
        t.addParticipant("rec", std::move(p));
        return t;
    }
    TempDir dir;
    std::unique_ptr<LocalStore> store;
    int published = 0, discarded = 0;
};

}  // namespace

TEST_F(StoreParticipantTest, RowsCommitWithTheKeysAndSurviveReopen) {
    auto t = txnWith({"a", "b"});
    t.set("k", "1");
    EXPECT_NE(t.participant("rec"), nullptr);
    EXPECT_FALSE(t.empty());
    auto r = t.commit();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(published, 1);
    EXPECT_EQ(discarded, 0);
    // After a commit the transaction holds no participant, so the Recorder is no longer reachable
    // through it.
    EXPECT_EQ(t.participant("rec"), nullptr);  // the txn is empty afterwards
    store.reset();
    // Reopening proves that the extra table does not make the store file rejected on open, and
    // that rows and keys were written to disk.
    store = LocalStore::open(dir / "store.db");  // our extra table does not make the file foreign
    EXPECT_EQ(store->get("k"), "1");
    EXPECT_EQ(rowsIn(*store), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreParticipantTest, ParticipantAloneStillCommits) {
    auto t = txnWith({"only"});
    ASSERT_TRUE(t.commit().ok);
    EXPECT_EQ(rowsIn(*store), (std::vector<std::string>{"only"}));
    EXPECT_EQ(published, 1);
}

TEST_F(StoreParticipantTest, AnyFailureLeavesNeitherRowsNorKeys) {
    {
        // The store makes every write and then fails the commit. Its rollback has to undo the
        // participant's row as well as the key.
        store->setFailNextCommits(1);  // the store fails after every write was made
        auto t = txnWith({"x"});
        t.set("k", "1");
        EXPECT_FALSE(t.commit().ok);
    }
    {
        auto t = txnWith({"y"}, true);  // the participant itself fails
        t.set("k", "2");
        EXPECT_FALSE(t.commit().ok);
    }
    {
        auto t = txnWith({"z"});  // dropped without commit
    }
    EXPECT_EQ(published, 0);
    // Each of the three failure paths, including the transaction dropped without commit, calls
    // discarded exactly once.
    EXPECT_EQ(discarded, 3);
    EXPECT_TRUE(rowsIn(*store).empty());
    EXPECT_EQ(store->get("k"), std::nullopt);
    auto t = txnWith({"ok"});
    ASSERT_TRUE(t.commit().ok);  // the store keeps working after the failures
    EXPECT_EQ(rowsIn(*store), (std::vector<std::string>{"ok"}));
}
