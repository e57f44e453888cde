// How a login's books are kept in the cloud, on the real servers over loopback: a "blob" login's books travel
// as its document between two application servers (its write guard with the one forced save), a "dual"
// login's document is checked against its records at sign-in, and a sub-business travels as a document of its
// own while its postings reach the journal table under its business.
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

namespace storage_modes_test {

constexpr const char* kPassword = "Secret123";
constexpr const char* kEmail = "owner@acme.in";
using Answer = kovira::testing::ApiAnswer;
using kovira::testing::ServerProcess;
using kovira::testing::TestBrowser;
using kovira::testing::invoiceNumbers;

std::string saveInvoice(TestBrowser& b, const std::string& number) {
    const Answer saved = b.post("inv/save", kovira::testing::sampleInvoice(number));
    EXPECT_EQ(saved.status, 200) << saved.raw;
    return saved.body["invoice"].value("id", std::string());
}

void setMode(TestBrowser& b, const std::string& mode) {
    const Answer ask = b.post("history/storage", {{"mode", mode}});
    ASSERT_EQ(ask.status, 200) << ask.raw;
    EXPECT_EQ(ask.body["needsConfirm"], true) << ask.raw;
    const Answer set = b.post("history/storage", {{"mode", mode}, {"confirmed", true}});
    ASSERT_EQ(set.status, 200) << set.raw;
    EXPECT_EQ(set.body["mode"], mode);
    EXPECT_EQ(b.post("history/list").body["storage"], mode);
}

int64_t count(kovira::cloud::CloudDb& db, const std::string& sql, const std::vector<json>& params) {
    auto row = db.queryOne(sql, params);
    return row ? (*row)["n"].get<int64_t>() : -1;
}

json documentOf(kovira::cloud::CloudDb& db, const std::string& key) {
    auto row = db.queryOne("SELECT data FROM practice_data WHERE user_email = $1", {key});
    if (!row) return json();
    const json& d = (*row)["data"];
    return d.is_string() ? kovira::parseJson(d.get<std::string>()) : d;
}

// ---------------------------------------------------------------------------------------------------------
// A "blob" login on two application servers against one `kovira cloud`.

class BlobTwoServers : public ::testing::Test, protected kovira::testing::TwoServersOneCloud {
protected:
    BlobTwoServers() : TwoServersOneCloud("api-blob2") {}
    std::string userId;

    void SetUp() override {
        db = std::make_unique<kovira::testing::CloudTestDb>(kovira::cloud::Engine::Sqlite);
        userId = addClient(kEmail, kPassword);
        startAll();
    }
    void TearDown() override { killAll(); }
};

TEST_F(BlobTwoServers, TheDocumentCarriesTheBooksAndItsGuardRefusesAShrink) {
    TestBrowser a(one.port());
    ASSERT_EQ(a.signIn(kEmail).status, 200);
    setMode(a, "blob");
    const std::string first = saveInvoice(a, "INV-0001");
    saveInvoice(a, "INV-0002");
    saveInvoice(a, "INV-0003");
    ASSERT_EQ(a.post("inv/post", {{"id", first}}).status, 200);
    EXPECT_EQ(a.get("sync/status").body.value("pending", -1), 0);
    ASSERT_EQ(a.post("auth/signout").status, 200);

    {
        kovira::cloud::CloudDbPool pool(db->url(), 1, false);
        auto lease = pool.lease();
        // The document holds the books; the records were not written, except the journal entry, which is
        // written through in every mode.
        EXPECT_EQ(documentOf(*lease, kEmail)["invoices"].size(), 3u);
        EXPECT_EQ(count(*lease, "SELECT count(*) AS n FROM rec_invoices WHERE owner_id = $1", {userId}), 0);
        EXPECT_EQ(count(*lease, "SELECT count(*) AS n FROM rec_journals WHERE owner_id = $1", {userId}), 1);
        EXPECT_GE(count(*lease, "SELECT count(*) AS n FROM practice_data_versions WHERE user_email = $1", {kEmail}), 3);
    }

    // The second server learns the mode with the login and reads the document.
    TestBrowser b(two.port());
    ASSERT_EQ(b.signIn(kEmail).status, 200);
    EXPECT_EQ(invoiceNumbers(b), (std::set<std::string>{"INV-0001", "INV-0002", "INV-0003"}));
    EXPECT_EQ(b.post("history/list").body["storage"], "blob");
    saveInvoice(b, "INV-0004");
    ASSERT_EQ(b.post("auth/signout").status, 200);
    ASSERT_EQ(a.signIn(kEmail).status, 200);
    EXPECT_EQ(invoiceNumbers(a).size(), 4u);
    ASSERT_EQ(a.post("auth/signout").status, 200);

    // The second server held an emptied invoice list that never reached the cloud (its outbox says so): at
    // sign-in the guard refuses to write it and says what it would have deleted.
    two.kill(SIGKILL);
    {
        auto store = kovira::platform::LocalStore::open(dir.path / "two" / "store.db");
        auto t = store->begin();
        t.setList("u_" + userId + "_inv_saved_list", json::array());
        t.setList("kova_sync_outbox_" + userId,
                  json::array({json{{"id", "invoices:*"}, {"coll", "invoices"}, {"replace", true}, {"n", "1"}}}));
        ASSERT_TRUE(t.commit().ok);
    }
    two.start(dir.path / "two", {"--cloud", url});
    TestBrowser c(two.port());
    const Answer refused = c.signIn(kEmail);
    ASSERT_EQ(refused.status, 200) << refused.raw;
    const auto toasts = refused.toasts();
    EXPECT_NE(std::find(toasts.begin(), toasts.end(), "⛔ Save refused — it would have deleted data. Nothing was written."),
              toasts.end())
        << refused.raw;
    EXPECT_NE(refused.raw.find("This save would have deleted data that is on the server:\\n\\n  invoices: 4 → 0\\n\\n"
                               "Nothing was written."),
              std::string::npos)
        << refused.raw;
    EXPECT_EQ(c.get("sync/status").body.value("state", ""), "blocked");
    {
        kovira::cloud::CloudDbPool pool(db->url(), 1, false);
        EXPECT_EQ(documentOf(*pool.lease(), kEmail)["invoices"].size(), 4u);
    }

    // Force save passes the guard once.
    const Answer forced = c.post("sync/force");
    EXPECT_EQ(forced.body.value("state", ""), "ok") << forced.raw;
    ASSERT_EQ(c.post("auth/signout").status, 200);
    ASSERT_EQ(a.signIn(kEmail).status, 200);
    EXPECT_TRUE(invoiceNumbers(a).empty());
}

// ---------------------------------------------------------------------------------------------------------
// One server with its backend in the same process.

class StorageModes : public ::testing::Test {
protected:
    kovira::testing::TempDir dir{"api-modes"};
    fs::path data() const { return dir.path / "data"; }
    ServerProcess proc;
    void TearDown() override { proc.kill(SIGKILL); }
    std::unique_ptr<kovira::cloud::CloudDbPool> pool() {
        return std::make_unique<kovira::cloud::CloudDbPool>("sqlite:" + (data() / "cloud.db").string(), 1, false);
    }
};

TEST_F(StorageModes, ADualLoginsDocumentIsCheckedAgainstItsRecordsAtSignIn) {
    const json user = kovira::testing::addCloudLogin(data(), kEmail, "client", kPassword);
    const std::string owner = user["id"];
    proc.start(data());
    TestBrowser b(proc.port());
    ASSERT_EQ(b.signIn(kEmail).status, 200);
    setMode(b, "dual");
    const std::string id = saveInvoice(b, "INV-0001");
    ASSERT_EQ(b.post("inv/post", {{"id", id}}).status, 200);
    saveInvoice(b, "INV-0002");
    ASSERT_EQ(b.post("auth/signout").status, 200);
    auto p = pool();
    // Both the records and the document hold the books.
    EXPECT_EQ(count(*p->lease(), "SELECT count(*) AS n FROM rec_invoices WHERE owner_id = $1", {owner}), 2);
    json doc = documentOf(*p->lease(), kEmail);
    ASSERT_EQ(doc["invoices"].size(), 2u) << doc;

    // They agree: the check at sign-in logs nothing.
    ASSERT_EQ(b.signIn(kEmail).status, 200);
    ASSERT_EQ(b.post("auth/signout").status, 200);
    const std::string logged = "SELECT count(*) AS n FROM rec_verify_log WHERE owner_id = $1";
    EXPECT_EQ(count(*p->lease(), logged, {owner}), 0);

    // The document lost an invoice: the check says so, and the books here are untouched.
    doc["invoices"].erase(1);
    p->lease()->exec("UPDATE practice_data SET data = $1 WHERE user_email = $2", {kovira::jsonText(doc), kEmail});
    ASSERT_EQ(b.signIn(kEmail).status, 200);
    EXPECT_EQ(invoiceNumbers(b).size(), 2u);
    const auto rows = p->lease()->query("SELECT kind, table_name FROM rec_verify_log WHERE owner_id = $1", {owner});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["kind"], "count");
    EXPECT_EQ(rows[0]["table_name"], "rec_invoices");
}

TEST_F(StorageModes, ASubBusinessTravelsAsItsOwnDocumentWithItsPostings) {
    const json user = kovira::testing::addCloudLogin(data(), kEmail, "client", kPassword);
    const std::string owner = user["id"];
    // The login works in its sub-business "B1", as the store keeps the business in force.
    {
        fs::create_directories(data());
        auto store = kovira::platform::LocalStore::open(data() / "store.db");
        auto t = store->begin();
        t.set("u_" + owner + "_bizactive", "B1");
        ASSERT_TRUE(t.commit().ok);
    }
    proc.start(data());
    TestBrowser b(proc.port());
    ASSERT_EQ(b.signIn(kEmail).status, 200);
    const std::string id = saveInvoice(b, "SB-0001");
    ASSERT_EQ(b.post("inv/post", {{"id", id}}).status, 200);
    EXPECT_EQ(b.get("sync/status").body.value("pending", -1), 0);

    auto p = pool();
    const json doc = documentOf(*p->lease(), std::string(kEmail) + "::bB1");
    ASSERT_TRUE(doc.is_object()) << "no document for the sub-business";
    ASSERT_EQ(doc["invoices"].size(), 1u) << doc;
    EXPECT_EQ(doc["invoices"][0]["invNo"], "SB-0001");
    EXPECT_EQ(doc["journals"].size(), 1u);
    EXPECT_EQ(count(*p->lease(), "SELECT count(*) AS n FROM rec_journals WHERE owner_id = $1 AND biz = $2", {owner, "bB1"}),
              1);
    // Nothing of it reached the main business.
    EXPECT_EQ(count(*p->lease(), "SELECT count(*) AS n FROM rec_invoices WHERE owner_id = $1", {owner}), 0);
    EXPECT_EQ(count(*p->lease(), "SELECT count(*) AS n FROM rec_journals WHERE owner_id = $1 AND biz = $2", {owner, ""}), 0);
    EXPECT_GE(count(*p->lease(), "SELECT count(*) AS n FROM practice_data_versions WHERE user_email = $1",
                    {std::string(kEmail) + "::bB1"}),
              1);
    ASSERT_EQ(b.post("auth/signout").status, 200);

    // A machine that never held these books gets the sub-business back from its document at sign-in.
    proc.kill(SIGKILL);
    for (const char* f : {"store.db", "store.db-wal", "store.db-shm"}) fs::remove(data() / f);
    {
        auto store = kovira::platform::LocalStore::open(data() / "store.db");
        auto t = store->begin();
        t.set("u_" + owner + "_bizactive", "B1");
        ASSERT_TRUE(t.commit().ok);
    }
    proc.start(data());
    TestBrowser fresh(proc.port());
    ASSERT_EQ(fresh.signIn(kEmail).status, 200);
    EXPECT_EQ(invoiceNumbers(fresh), std::set<std::string>{"SB-0001"});
    const Answer journal = fresh.post("accounts/trial", {{"fy", "2025-26"}});
    EXPECT_NE(journal.raw.find("1,180.00 Dr"), std::string::npos) << journal.raw;
}

}  // namespace storage_modes_test
