/*
 * Tests LocalStore, a key-value store kept in a SQLite file. Transactions from begin() collect
 * writes, read their own writes over the committed state, and reach memory and disk only on
 * commit. A key holds either plain text or a list stored one record per row, with upserts,
 * removals and lookups by id or field text. Opening refuses files that are foreign, damaged,
 * read-only or in use, and must leave them byte for byte as they were. Failed commits leave no
 * trace and the connection is reopened, and a RequestContext must not overwrite a value it could
 * not read.
 */
#include "platform/local_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "store_test_dir.hpp"

using namespace kovira;
using namespace kovira::platform;
using kovira::testing::fileBytes;
using kovira::testing::TempDir;
using kovira::testing::writeBytes;

namespace {

// A minimal record with an id and a number, so that order and in-place replacement can both be
// checked.
json rec(const std::string& id, int n) { return {{"id", id}, {"n", n}}; }

// Reduces a list to its ids in order, with null for a record without one, so whole lists compare
// as short arrays.
json ids(const json& arr) {
    json out = json::array();
    for (const auto& r : arr) out.push_back(r.contains("id") ? r["id"] : json(nullptr));
    return out;
}

// Records r0 to r(n-1) whose n equals their index; bigList(3) gives ids r0, r1, r2.
json bigList(int n) {
    json a = json::array();
    for (int i = 0; i < n; ++i) a.push_back(rec("r" + std::to_string(i), i));
    return a;
}

}  // namespace

TEST(LocalStore, CommittedWritesSurviveReopen) {
    TempDir dir;
    const auto file = dir / "data/store.db";  // the folder is made too
    {
        auto store = LocalStore::open(file);
        auto txn = store->begin();
        txn.set("kovira_currentUser", R"({"email":"a@b.com"})");
        txn.set("inv_seq", "42");
        txn.setList("u_a_inv_saved_list", json::array({rec("x", 1), rec("y", 2)}));
        // The true flag puts the new record at the front, hence z before x and y below.
        txn.listUpsert("u_a_inv_saved_list", rec("z", 3), true);
        ASSERT_TRUE(txn.commit().ok);
    }
    auto store = LocalStore::open(file);
    EXPECT_EQ(store->get("inv_seq"), "42");
    EXPECT_EQ(store->get("kovira_currentUser"), R"({"email":"a@b.com"})");
    EXPECT_TRUE(store->isList("u_a_inv_saved_list"));
    EXPECT_EQ(ids(store->getList("u_a_inv_saved_list")), json::parse(R"(["z","x","y"])"));
    // keys() comes back sorted and includes list keys as well as plain ones.
    EXPECT_EQ(store->keys(), (std::vector<std::string>{"inv_seq", "kovira_currentUser", "u_a_inv_saved_list"}));
}

TEST(LocalStore, UncommittedTxnIsDiscardedAndTxnSeesItsOwnWritesFirst) {
    TempDir dir;
    auto store = LocalStore::open(dir / "store.db");
    {
        auto t = store->begin();
        t.set("a", "1");
        t.set("b", "2");
        ASSERT_TRUE(t.commit().ok);
    }
    {
        auto t = store->begin();
        t.set("a", "changed");
        t.remove("b");
        t.set("c", "3");
        // The transaction reads its own writes first: the set value of a, the removal of b, and
        // the new c.
        EXPECT_EQ(t.get("a"), "changed");
        EXPECT_EQ(t.get("b"), std::nullopt);
        EXPECT_FALSE(t.contains("b"));
        // The transaction's keys merge committed keys with its own sets, minus its removals,
        // sorted.
        EXPECT_EQ(t.keys(), (std::vector<std::string>{"a", "c"}));
        // Other readers see only committed state.
        EXPECT_EQ(store->get("a"), "1");
        EXPECT_EQ(store->get("c"), std::nullopt);
    }  // dropped without commit
    // Dropping a transaction without commit discards its writes in memory, and after the reopen
    // below, on disk too.
    EXPECT_EQ(store->get("a"), "1");
    EXPECT_EQ(store->get("b"), "2");
    // The old store must be closed first, because a second connection to the same file is refused
    // (see StoreInUseByAnotherConnection).
    store.reset();
    store = LocalStore::open(dir / "store.db");
    EXPECT_EQ(store->keys(), (std::vector<std::string>{"a", "b"}));
}

TEST(LocalStore, KeysWithPrefixMergesTxnAndCommittedState) {
    TempDir dir;
    auto store = LocalStore::open(dir / "store.db");
    auto t = store->begin();
    t.set("u_a_x", "1");
    t.setList("u_a_list", json::array());
    t.set("u_b_x", "1");
    ASSERT_TRUE(t.commit().ok);
    auto t2 = store->begin();
    t2.remove("u_a_x");
    t2.set("u_a_y", "2");
    // The committed u_a_x is hidden by the removal and u_a_y is added. The list key counts like a
    // plain one, u_b_x falls outside the prefix, and the result is sorted.
    EXPECT_EQ(t2.keysWithPrefix("u_a_"), (std::vector<std::string>{"u_a_list", "u_a_y"}));
}

// ---- files that are not ours are refused and left exactly as they were

class StoreFileRefusal : public ::testing::Test {
protected:
    // Open must throw StoreOpenError whose message names the file and contains the fragment. The
    // file's bytes must not change, and no -wal or -journal file may appear beside it.
    void expectRefused(const std::filesystem::path& file, const std::string& fragment) {
        const std::string before = fileBytes(file);
        try {
            LocalStore::open(file);
            FAIL() << "opened " << file;
        } catch (const StoreOpenError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(file.string()), std::string::npos) << msg;
            EXPECT_NE(msg.find(fragment), std::string::npos) << msg;
        }
        EXPECT_EQ(fileBytes(file), before);
        // A log file appearing would mean the refused open still started journaling on the file.
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-journal"));
    }
    TempDir dir;
};

TEST_F(StoreFileRefusal, GarbageAndEmptyFiles) {
    const auto garbage = dir / "garbage.db";
    std::string bytes;
    // 5000 bytes of a fixed arithmetic pattern, not a database.
    for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 7919) % 256);
    writeBytes(garbage, bytes);
    expectRefused(garbage, "not a KOVIRA store database");

    const auto empty = dir / "empty.db";
    // A zero-byte file is refused rather than turned into a new store.
    writeBytes(empty, "");
    expectRefused(empty, "not a KOVIRA store database");

    // A real database header with a damaged body.
    const auto torn = dir / "torn.db";
    // Opening and closing at once makes a valid store file. Every byte after the first 100 (the
    // SQLite file header) is then overwritten, so the header still looks real.
    LocalStore::open(torn).reset();
    std::string t = fileBytes(torn);
    for (size_t i = 100; i < t.size(); ++i) t[i] = static_cast<char>(0xA5);
    writeBytes(torn, t);
    expectRefused(torn, "not a KOVIRA store database");
}

TEST_F(StoreFileRefusal, AnotherProgramsDatabase) {
    const auto other = dir / "other.db";
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &h), SQLITE_OK);
    // A valid SQLite file whose tables the store does not recognise is refused as belonging to
    // "another program".
    sqlite3_exec(h, "CREATE TABLE kv(key TEXT PRIMARY KEY, value TEXT); INSERT INTO kv VALUES('a','b');", nullptr,
                 nullptr, nullptr);
    sqlite3_close(h);
    expectRefused(other, "another program");
}

TEST_F(StoreFileRefusal, ReadOnlyFile) {
    const auto file = dir / "store.db";
    {
        auto store = LocalStore::open(file);
        auto t = store->begin();
        t.set("k", "v");
        ASSERT_TRUE(t.commit().ok);
    }
    // 0444 takes write permission from everyone; the store must refuse the file rather than open
    // it.
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    expectRefused(file, "read-only");
}

TEST_F(StoreFileRefusal, StoreInUseByAnotherConnection) {
    const auto file = dir / "store.db";
    // The first connection stays open through the refused second open and must still commit
    // afterwards.
    auto first = LocalStore::open(file);
    try {
        LocalStore::open(file);
        FAIL() << "second open succeeded";
    } catch (const StoreOpenError& e) {
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    auto t = first->begin();
    t.set("still", "works");
    EXPECT_TRUE(t.commit().ok);
}

namespace {
// Garbage over one page of a database file.
void scribblePage(const std::filesystem::path& file, int64_t page) {
    // Pages are numbered from 1 and taken as 4096 bytes each. Page 3 covers bytes 8192 to 12287,
    // clipped at the end of the file.
    std::string bytes = fileBytes(file);
    const int64_t size = 4096;
    for (int64_t i = (page - 1) * size; i < page * size && i < static_cast<int64_t>(bytes.size()); ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(0xA5);
    writeBytes(file, bytes);
}
// Returns a table's or index's root page from sqlite_master, or -1 when there is no such name.
int64_t rootPage(const std::filesystem::path& file, const std::string& name) {
    sqlite3* h = nullptr;
    sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(h, "SELECT rootpage FROM sqlite_master WHERE name=?1", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const int64_t root = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
    sqlite3_finalize(q);
    sqlite3_close(h);
    // A read-only connection leaves the (empty) log files of WAL mode behind.
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    return root;
}
}  // namespace

// A store copied with its write-ahead log (as a crash leaves it) and then damaged: refused, and neither the
// file nor the log changes, so the newest commits stay for a recovery.
TEST_F(StoreFileRefusal, DamagedFileWithItsLogKeepsBoth) {
    const auto live = dir / "live.db";
    auto store = LocalStore::open(live);
    // Each round commits 10 lists of 100 records, enough to fill many pages of the file or the
    // log.
    for (int round = 0; round < 2; ++round) {
        // The first round reaches the file at close; the second stays in the log.
        if (round == 1) store = LocalStore::open(live);
        for (int i = 0; i < 10; ++i) {
            auto t = store->begin();
            t.setList("list" + std::to_string(round) + "_" + std::to_string(i), bigList(100));
            ASSERT_TRUE(t.commit().ok);
        }
        if (round == 0) store.reset();
    }
    // The copies are taken while the second-round store is still open, so the log still holds its
    // commits.
    const std::string db = fileBytes(live), wal = fileBytes(live.string() + "-wal");
    ASSERT_FALSE(wal.empty());

    struct Case {
        const char* name;
        std::function<std::string(std::string)> damage;
    };
    // Each case cuts the main file short; the intact log is written beside it.
    const std::vector<Case> cases = {
        {"truncated to half", [](std::string b) { return b.substr(0, b.size() / 2); }},
        {"truncated to a quarter", [](std::string b) { return b.substr(0, b.size() / 4); }},
    };
    for (const auto& c : cases) {
        const auto file = dir / (std::string(c.name) + ".db");
        const std::string damaged = c.damage(db);
        writeBytes(file, damaged);
        writeBytes(file.string() + "-wal", wal);
        // Both a full open and verify() must refuse with "left untouched" and leave the file and
        // its log exactly as written.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (attempt == 0) LocalStore::open(file);
                else LocalStore::verify(file);
                ADD_FAILURE() << c.name << ": opened";
            } catch (const StoreOpenError& e) {
                EXPECT_NE(std::string(e.what()).find("left untouched"), std::string::npos) << e.what();
            }
            // EXPECT_TRUE over == keeps a failure from printing the whole file.
            EXPECT_TRUE(fileBytes(file) == damaged) << c.name << ": the file changed";
            ASSERT_TRUE(std::filesystem::exists(file.string() + "-wal")) << c.name << ": the log was deleted";
            EXPECT_TRUE(fileBytes(file.string() + "-wal") == wal) << c.name << ": the log changed";
        }
    }
}

// Damage in tables and indexes the memory mirror does not read at open is found at open all the same.
TEST_F(StoreFileRefusal, DamageOutsideTheMirroredTables) {
    const auto clean = dir / "clean.db";
    {
        auto store = LocalStore::open(clean);
        // withConnection gives the raw SQLite handle, used here to add a table and index that the
        // store itself never reads.
        store->withConnection([](sqlite3* h) {
            sqlite3_exec(h,
                         "CREATE TABLE extra(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID;"
                         "CREATE INDEX extra_v ON extra(v);",
                         nullptr, nullptr, nullptr);
            // 3000 rows spread the table and its index over many pages, so each root lies past
            // page 1 (checked by ASSERT_GT).
            for (int i = 0; i < 3000; ++i)
                sqlite3_exec(h, ("INSERT INTO extra VALUES('k" + std::to_string(i) + "', 'value " +
                                 std::to_string(i * 7) + "')").c_str(),
                             nullptr, nullptr, nullptr);
        });
        auto t = store->begin();
        t.set("k", "v");
        ASSERT_TRUE(t.commit().ok);
    }
    // Closing the store folded the log into the file, so a copy of the file alone holds
    // everything.
    ASSERT_FALSE(std::filesystem::exists(clean.string() + "-wal"));
    for (const char* object : {"extra", "extra_v"}) {
        const auto file = dir / (std::string(object) + ".db");
        // Each copy has one object's root page scribbled. The refusal must still say "it is
        // damaged", so open checks the whole file and not only the tables it mirrors.
        std::filesystem::copy_file(clean, file);
        const int64_t root = rootPage(file, object);
        ASSERT_GT(root, 1) << object;
        scribblePage(file, root);
        expectRefused(file, "it is damaged");
    }
    // The undamaged source still opens, which ties each refusal to the scribble.
    LocalStore::open(clean);  // the undamaged file opens
}

// A value that cannot be read is never replaced by one built from the fallback (a one-entry log over a long
// one): the write is refused, the whole request's commit with it, and the stored text stays.
TEST(LocalStoreUnreadableValue, WriteOverItIsRefusedAndTheValueKept) {
    TempDir dir;
    auto store = LocalStore::open(dir / "store.db");
    // A JSON array cut off midway, so it cannot be parsed.
    const std::string damaged = "[{\"action\":\"POST\",\"id\":\"JE_";
    {
        auto t = store->begin();
        t.set("firm_acc_audit_log", damaged);
        ASSERT_TRUE(t.commit().ok);
    }
    Workspace ws;
    RequestContext ctx(ws, *store);
    // The unreadable log is read as the fallback empty array.
    json log = ctx.get(keys::kAccAuditLog, json::array());
    EXPECT_EQ(log, json::array());
    log.push_back({{"action", "POST"}});
    // Writing back a list built from the fallback would drop the stored entries, so the set is
    // refused.
    EXPECT_FALSE(ctx.set(keys::kAccAuditLog, log));
    // This set succeeds, but the commit below is refused as a whole, so "firm_inv_seq" stays
    // absent.
    EXPECT_TRUE(ctx.set("inv_seq", json(7)));  // the rest of the request goes too
    EXPECT_FALSE(ctx.commit());
    EXPECT_NE(ctx.commitRefusal().find("audit log"), std::string::npos) << ctx.commitRefusal();
    EXPECT_EQ(store->get("firm_acc_audit_log"), damaged);
    EXPECT_FALSE(store->get("firm_inv_seq").has_value());

    // Replacing it on purpose, without reading it first, is allowed.
    RequestContext clear(ws, *store);
    // A fresh context that never read the key may replace it outright.
    EXPECT_TRUE(clear.set(keys::kAccAuditLog, json::array()));
    EXPECT_TRUE(clear.commit());
    EXPECT_EQ(store->get("firm_acc_audit_log"), "[]");
}

// ---- lists are stored record by record

TEST(LocalStoreLists, UpsertIntoLongListWritesOneRow) {
    TempDir dir;
    const auto file = dir / "store.db";
    auto store = LocalStore::open(file);
    {
        auto t = store->begin();
        t.setList("inv", bigList(1000));
        auto r = t.commit();
        ASSERT_TRUE(r.ok);
        // Setting a whole list writes one row per record, so at least 1000 here.
        EXPECT_GE(r.rowChanges, 1000);
    }
    // Commits a single change and returns the rows it touched, showing that record edits do not
    // rewrite the list.
    auto commitOne = [&](auto&& change) {
        auto t = store->begin();
        change(t);
        auto r = t.commit();
        EXPECT_TRUE(r.ok) << r.error;
        return r.rowChanges;
    };
    // Replace in place, insert at the front, append, remove: one row each.
    EXPECT_EQ(commitOne([](StoreTxn& t) { t.listUpsert("inv", rec("r500", -1), true); }), 1);
    EXPECT_EQ(commitOne([](StoreTxn& t) { t.listUpsert("inv", rec("new-front", 0), true); }), 1);
    EXPECT_EQ(commitOne([](StoreTxn& t) { t.listUpsert("inv", rec("new-back", 0), false); }), 1);
    // listRemove returns true when the id was found.
    EXPECT_EQ(commitOne([](StoreTxn& t) { EXPECT_TRUE(t.listRemove("inv", "r3")); }), 1);

    auto check = [](const LocalStore& s) {
        json l = s.getList("inv");
        // 1000 records, plus the front and back inserts, minus r3, gives 1001.
        ASSERT_EQ(l.size(), 1001u);
        EXPECT_EQ(l[0]["id"], "new-front");
        // new-front is at index 0, and with r3 gone the order runs r0, r1, r2, r4.
        EXPECT_EQ(l[1]["id"], "r0");
        EXPECT_EQ(l[4]["id"], "r4");      // r3 removed
        // Ahead of r500 stand new-front and r0 to r499 without r3, which is 1 + 500 - 1 = 500
        // records.
        EXPECT_EQ(l[500]["id"], "r500");  // replaced where it was
        EXPECT_EQ(l[500]["n"], -1);
        EXPECT_EQ(l[1000]["id"], "new-back");
        EXPECT_EQ(s.listSize("inv"), 1001u);
    };
    check(*store);
    store.reset();
    store = LocalStore::open(file);
    // The same check after a reopen shows that the order is kept on disk.
    check(*store);
}

TEST(LocalStoreLists, TxnViewOfRecordChanges) {
    TempDir dir;
    auto store = LocalStore::open(dir / "store.db");
    {
        auto t = store->begin();
        t.setList("l", json::array({rec("a", 1), rec("b", 2)}));
        ASSERT_TRUE(t.commit().ok);
    }
    auto t = store->begin();
    t.listUpsert("l", rec("c", 3), false);
    t.listUpsert("l", rec("a", 10), true);  // existing: replaced where it is
    EXPECT_TRUE(t.listRemove("l", "b"));
    // The second removal finds nothing and returns false.
    EXPECT_FALSE(t.listRemove("l", "b"));
    t.listUpsert("l", rec("b", 20), true);  // removed then re-added: a new record at the front
    // b is new at the front, a is replaced in its place, and c is appended.
    EXPECT_EQ(ids(t.getList("l")), json::parse(R"(["b","a","c"])"));
    EXPECT_EQ(t.listSize("l"), 3u);
    EXPECT_EQ(t.listGet("l", "a").value()["n"], 10);
    // get() on a list key returns the list as compact JSON text in its current order.
    EXPECT_EQ(t.get("l"), R"([{"id":"b","n":20},{"id":"a","n":10},{"id":"c","n":3}])");
    // Committed state unchanged until commit.
    EXPECT_EQ(ids(store->getList("l")), json::parse(R"(["a","b"])"));
    ASSERT_TRUE(t.commit().ok);
    EXPECT_EQ(ids(store->getList("l")), json::parse(R"(["b","a","c"])"));
}

// Lookups by a record's text go through an index that must follow every later change: record upserts and
// removals (in this txn and committed), a list replaced whole, and a reopened store.
TEST(LocalStoreLists, LookupByTextFollowsEveryChange) {
    TempDir dir;
    const auto file = dir / "store.db";
    const auto doc = [](const std::string& id, const std::string& no) { return json{{"id", id}, {"no", no}}; };
    // Searches the fields "no" then "id" of each record for the value.
    const auto found = [](const StoreTxn& t, const std::string& value) {
        return ids(json(t.listWithText("l", {"no", "id"}, value)));
    };
    {
        auto store = LocalStore::open(file);
        auto t = store->begin();
        // a and d share PB-1, b's number has blanks around it, and c's number is empty.
        t.setList("l", json::array({doc("a", "PB-1"), doc("b", " pb-2 "), doc("c", ""), doc("d", "PB-1")}));
        EXPECT_EQ(found(t, "pb-1"), json::parse(R"(["a","d"])"));  // any case, list order
        ASSERT_TRUE(t.commit().ok);

        auto u = store->begin();
        EXPECT_EQ(found(u, "PB-2"), json::parse(R"(["b"])"));   // blanks around the stored text
        EXPECT_EQ(found(u, "c"), json::parse(R"(["c"])"));      // an empty number falls back to the id
        // An empty search matches nothing, not even c's empty number.
        EXPECT_EQ(found(u, ""), json::array());
        u.listUpsert("l", doc("a", "PB-9"), false);               // renumbered in this txn
        u.listUpsert("l", doc("e", "pb-1"), true);
        EXPECT_TRUE(u.listRemove("l", "d"));
        // a was renumbered away from PB-1 and d removed, so only the newly added e holds it.
        EXPECT_EQ(found(u, "PB-1"), json::parse(R"(["e"])"));
        EXPECT_EQ(found(u, "PB-9"), json::parse(R"(["a"])"));
        // A new transaction sees only the committed index, untouched by u's pending changes.
        EXPECT_EQ(found(store->begin(), "PB-1"), json::parse(R"(["a","d"])"));  // committed state untouched
        ASSERT_TRUE(u.commit().ok);
        EXPECT_EQ(found(store->begin(), "PB-1"), json::parse(R"(["e"])"));
        EXPECT_EQ(found(store->begin(), "PB-9"), json::parse(R"(["a"])"));
    }
    // After the reopen the index is built from what is on disk.
    auto store = LocalStore::open(file);
    EXPECT_EQ(found(store->begin(), "pb-9"), json::parse(R"(["a"])"));
    auto t = store->begin();
    // Replacing the whole list drops every earlier record from the index, so PB-1 finds nothing.
    t.setList("l", json::array({doc("x", "PB-9")}));
    ASSERT_TRUE(t.commit().ok);
    EXPECT_EQ(found(store->begin(), "PB-9"), json::parse(R"(["x"])"));
    EXPECT_EQ(found(store->begin(), "PB-1"), json::array());
}

TEST(LocalStoreLists, RecordsWithoutOrWithRepeatedIdsAreKept) {
    TempDir dir;
    const auto file = dir / "store.db";
    // Records without an id, with a numeric id, with the same id as text, a non-object and a null
    // id must all be kept in order.
    const json arr = json::parse(R"([{"n":1},{"id":7,"n":2},{"id":"7","n":3},"text",{"id":null,"n":4}])");
    {
        auto store = LocalStore::open(file);
        auto t = store->begin();
        t.setList("l", arr);
        t.listUpsert("l", json{{"n", 5}}, false);  // no id: appended
        ASSERT_TRUE(t.commit().ok);
    }
    auto store = LocalStore::open(file);
    json expected = arr;
    expected.push_back(json{{"n", 5}});
    EXPECT_EQ(store->getList("l"), expected);
    // Both 7 and "7" match the id "7"; the first in list order wins, so n is 2.
    EXPECT_EQ(store->begin().listGet("l", "7").value()["n"], 2);  // the first holder of the id
}

TEST(LocalStoreLists, PlainAndListKeysConvertAsDocumented) {
    TempDir dir;
    const auto file = dir / "store.db";
    {
        auto store = LocalStore::open(file);
        auto t = store->begin();
        // Array text set on a key that is not yet a list is kept as plain text.
        t.set("plain", R"([{"id":"a"},{"id":"b"}])");  // not a list yet: stored as text
        t.setList("list", json::array({rec("x", 1)}));
        // setList with a non-array stores an empty list, read back as "[]".
        t.setList("notArray", json("x"));
        ASSERT_TRUE(t.commit().ok);
        EXPECT_FALSE(store->isList("plain"));
        EXPECT_EQ(store->get("notArray"), "[]");

        auto t2 = store->begin();
        t2.listUpsert("plain", json{{"id", "c"}}, false);  // first record change turns it into a list
        t2.set("list", R"([{"id":"y"}])");                  // array on a list key: stays a list
        ASSERT_TRUE(t2.commit().ok);
        EXPECT_TRUE(store->isList("plain"));
        EXPECT_TRUE(store->isList("list"));

        auto t3 = store->begin();
        t3.set("list", "not json");  // anything else makes it plain again
        ASSERT_TRUE(t3.commit().ok);
    }
    auto store = LocalStore::open(file);
    // The plain text became records a and b, and c was appended after them.
    EXPECT_EQ(ids(store->getList("plain")), json::parse(R"(["a","b","c"])"));
    EXPECT_FALSE(store->isList("list"));
    EXPECT_EQ(store->get("list"), "not json");
    // getList on a plain key whose text is not a JSON array gives an empty array.
    EXPECT_EQ(store->getList("list"), json::array());
}

TEST(LocalStoreLists, SessionsCommittingAtOnceLoseNothing) {
    TempDir dir;
    const auto file = dir / "store.db";
    auto store = LocalStore::open(file);
    std::vector<std::thread> sessions;
    // 4 sessions each commit 100 records with unique ids, the even ones to the front and the odd
    // ones to the back.
    for (int s = 0; s < 4; ++s) {
        sessions.emplace_back([&, s] {
            for (int i = 0; i < 100; ++i) {
                auto t = store->begin();
                t.listUpsert("shared", rec("s" + std::to_string(s) + "-" + std::to_string(i), i), i % 2 == 0);
                t.set("own_" + std::to_string(s), std::to_string(i));
                (void)t.getList("shared");
                EXPECT_TRUE(t.commit().ok);
            }
        });
    }
    for (auto& th : sessions) th.join();
    // 4 × 100 = 400 records, so no commit lost another's record.
    EXPECT_EQ(store->listSize("shared"), 400u);
    store.reset();
    store = LocalStore::open(file);
    EXPECT_EQ(store->listSize("shared"), 400u);
    // Each session's last write was i = 99.
    for (int s = 0; s < 4; ++s) EXPECT_EQ(store->get("own_" + std::to_string(s)), "99");
}

// ---- a failed commit reaches neither memory nor disk

TEST(LocalStoreFailures, FailedCommitLeavesNothingBehind) {
    TempDir dir;
    const auto file = dir / "store.db";
    auto store = LocalStore::open(file);
    {
        auto t = store->begin();
        t.set("kept", "1");
        t.setList("l", bigList(3));
        ASSERT_TRUE(t.commit().ok);
    }
    // The next two commits are made to fail.
    store->setFailNextCommits(2);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto t = store->begin();
        t.set("kept", "2");
        t.set("lost", "x");
        t.listUpsert("l", rec("r9", 9), true);
        t.listRemove("l", "r0");
        auto r = t.commit();
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.error.empty());
        // failureStreak counts failed commits in a row, 1 and then 2 here.
        EXPECT_EQ(r.failureStreak, attempt);
        EXPECT_FALSE(r.reopenFailed);
        // A failed transaction is emptied of its writes.
        EXPECT_TRUE(t.empty());
        // The failure report lists all four attempted writes; the first is "kept", whose new value
        // "2" has length 1.
        ASSERT_EQ(r.writes.size(), 4u);
        EXPECT_EQ(r.writes[0].key, "kept");
        EXPECT_EQ(r.writes[0].length, 1u);
    }
    EXPECT_EQ(store->get("kept"), "1");
    EXPECT_EQ(store->get("lost"), std::nullopt);
    EXPECT_EQ(ids(store->getList("l")), json::parse(R"(["r0","r1","r2"])"));

    auto t = store->begin();
    t.set("after", "ok");
    auto r = t.commit();
    // After the failures the next commit runs on a reopened connection, and its success resets the
    // streak to 0.
    EXPECT_TRUE(r.ok) << r.error;  // the reopened connection works
    EXPECT_EQ(store->failureStreak(), 0);

    store.reset();
    store = LocalStore::open(file);
    EXPECT_EQ(store->get("kept"), "1");
    EXPECT_EQ(store->get("lost"), std::nullopt);
    EXPECT_EQ(store->get("after"), "ok");
    EXPECT_EQ(ids(store->getList("l")), json::parse(R"(["r0","r1","r2"])"));
}

TEST(LocalStoreFailures, ReopenThatFailsIsReported) {
    TempDir dir;
    auto store = LocalStore::open(dir / "store.db");
    // One commit fails and the reopen after it fails too.
    store->setFailNextCommits(1);
    store->setFailReopen(true);
    auto t = store->begin();
    t.set("a", "1");
    auto r = t.commit();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.reopenFailed);
    EXPECT_EQ(r.failureStreak, 1);

    store->setFailReopen(false);  // the connection comes back at the next commit
    auto t2 = store->begin();
    t2.set("a", "2");
    EXPECT_TRUE(t2.commit().ok);
    EXPECT_EQ(store->get("a"), "2");
}
