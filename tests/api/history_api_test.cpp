// Cloud history, restores and backup files on the real server with its built-in backend, over loopback:
// snapshots taken by "save now", the list with its counts, a restore of an older snapshot, the backup file's
// round trip, the dump's scope and the refusals.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api_client.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace history_api_test {

using Answer = kovira::testing::ApiAnswer;

// The client login's email. It is also expected as the history key and as the backedUpBy /
// exportedBy value.
constexpr const char* kClient = "asha.k@shop.in";

json invoice(const std::string& no) { return kovira::testing::sampleInvoice(no); }

using kovira::testing::uriDecode;

// Exact-case lookup of a response header; returns an empty string when the header is absent.
std::string header(const Answer& a, const std::string& name) {
    for (const auto& [k, v] : a.headers)
        if (k == name) return v;
    return {};
}

class HistoryApi : public ::testing::Test {
protected:
    kovira::testing::TempDir tmp{"api-history"};
    fs::path data() const { return tmp.path / "data"; }
    kovira::testing::ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;
    std::string clientId;

    void SetUp() override {
        // The client's id is kept so the dump test can write a key under this login's own
        // "u_<id>_" prefix.
        clientId = kovira::testing::addCloudLogin(data(), kClient, "client")["id"];
        kovira::testing::addCloudLogin(data(), "boss@firm.in", "admin");
    }
    // Each test's server is killed hard at the end, since none of them needs a clean stop.
    void TearDown() override { proc.kill(SIGKILL); }

    // Starts the server and signs in, as the client unless another email is given.
    void start(const std::string& email = kClient) {
        proc.start(data());
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
        const Answer in = browser->signIn(email);
        ASSERT_EQ(in.status, 200) << in.raw;
    }

    Answer post(const std::string& action, const json& body = json::object()) {
        Answer a = browser->post(action, body);
        EXPECT_NE(a.status, 0) << action;
        return a;
    }

    void saveInvoice(const std::string& no) {
        const Answer a = post("inv/save", invoice(no));
        ASSERT_EQ(a.status, 200) << a.raw;
    }

    // Reads the local invoice register, taking each row's number from invNo, else from no, else as
    // an empty string. Sorting makes the comparisons independent of row order.
    std::vector<std::string> invoiceNumbers() {
        std::vector<std::string> out;
        const Answer a = post("reg/history", {{"local", true}});
        EXPECT_EQ(a.status, 200) << a.raw;
        for (const auto& r : a.body["rows"]) out.push_back(r.value("invNo", r.value("no", std::string())));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(HistoryApi, SnapshotsListedAndAnOlderOneRestored) {
    start();
    const Answer empty = post("history/list");
    ASSERT_EQ(empty.status, 200) << empty.raw;
    // A client's history is keyed by its login email, and it starts with no snapshots.
    EXPECT_EQ(empty.body["key"], kClient);
    EXPECT_TRUE(empty.body["rows"].empty());

    saveInvoice("INV-0001");
    const Answer first = post("history/save-now");
    ASSERT_EQ(first.status, 200) << first.raw;
    EXPECT_EQ(first.body["saved"], true) << first.raw;
    // The toast counts the restore points, and after the first save there is one.
    EXPECT_EQ(first.toasts(),
              std::vector<std::string>{"✅ Snapshot saved to Supabase! You now have 1 restore point(s)."});
    // The version number of the first snapshot, restored later on.
    const int64_t v1 = first.body["version"];

    saveInvoice("INV-0002");
    ASSERT_EQ(post("history/save-now").body["saved"], true);
    ASSERT_EQ(invoiceNumbers(), (std::vector<std::string>{"INV-0001", "INV-0002"}));

    const json rows = post("history/list").body["rows"];
    // Newest first: rows[0] is the latest snapshot with both invoices, and rows[1] is the first
    // one, labelled "v<version>", with one invoice.
    ASSERT_EQ(rows.size(), 2u) << rows;
    EXPECT_EQ(rows[0]["latest"], true);
    EXPECT_EQ(rows[0]["counts"]["invoices"], 2);
    EXPECT_EQ(rows[1]["label"], "v" + std::to_string(v1));
    EXPECT_EQ(rows[1]["latest"], false);
    EXPECT_EQ(rows[1]["counts"]["invoices"], 1);
    // The size is given as text in KB.
    EXPECT_NE(rows[1]["size"].get<std::string>().find(" KB"), std::string::npos);

    // Asked first; nothing changes until confirmed.
    const Answer ask = post("history/restore", {{"version", v1}});
    ASSERT_EQ(ask.status, 200) << ask.raw;
    EXPECT_EQ(ask.confirm().value("text", ""),
              "Restore your data from snapshot v" + std::to_string(v1) +
                  "?\n\nThis will OVERWRITE your current local data with the chosen historical version.\n\nA safety "
                  "backup of your CURRENT state will be downloaded as a JSON file before the restore proceeds. "
                  "Continue?");
    EXPECT_EQ(invoiceNumbers().size(), 2u);

    // The safety backup holds the current state, two-space indented.
    const Answer safety = post("history/safety-backup", {{"version", v1}});
    ASSERT_EQ(safety.status, 200) << safety.raw;
    // The safety backup's file name carries the version being restored. Its body is the current
    // state, written as JSON with two-space indents.
    EXPECT_NE(header(safety, "Content-Disposition").find("kovira_pre_restore_v" + std::to_string(v1) + "_"),
              std::string::npos);
    EXPECT_EQ(safety.raw.substr(0, 16), "{\n  \"invoices\": ");
    EXPECT_EQ(safety.body["invoices"].size(), 2u);
    EXPECT_EQ(safety.body["backedUpBy"], kClient);

    // A version that does not exist: refused, nothing written.
    const Answer missing = post("history/restore", {{"version", 99}, {"confirmed", true}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.message(), "Restore failed: Snapshot v99 not found in Supabase\n\nYour local data is unchanged.");
    EXPECT_EQ(invoiceNumbers().size(), 2u);

    const Answer restored = post("history/restore", {{"version", v1}, {"confirmed", true}});
    ASSERT_EQ(restored.status, 200) << restored.raw;
    EXPECT_EQ(restored.toasts().at(0), "✅ Restored from v" + std::to_string(v1) + " — reloading...");
    // The page is told to reload after 1500.
    EXPECT_EQ(restored.body["reloadMs"], 1500);
    // After the confirmed restore, only the invoice in the first snapshot remains.
    EXPECT_EQ(invoiceNumbers(), std::vector<std::string>{"INV-0001"});

    // The restore reached the backend with the save that followed it: a new snapshot holds one invoice.
    ASSERT_EQ(post("history/save-now").body["saved"], true);
    EXPECT_EQ(post("history/list").body["rows"][0]["counts"]["invoices"], 1);
}

TEST_F(HistoryApi, BackupFileRoundTripAndRefusals) {
    start();
    saveInvoice("INV-0001");
    const Answer file = post("backup/download");
    ASSERT_EQ(file.status, 200) << file.raw;
    EXPECT_NE(header(file, "Content-Disposition").find("kovira_backup_asha_k_shop_in_20"), std::string::npos)
        << header(file, "Content-Disposition");
    // The body is the file itself, so the toast travels URI-encoded in the X-Kovira-Effects header
    // as JSON.
    const json effects = kovira::parseJson(uriDecode(header(file, "X-Kovira-Effects")));
    EXPECT_EQ(effects[0]["text"], "✅ Backup downloaded (1 invoices, 0 purchase bills, 1 parties, 0 journals, 1 stock items)");
    EXPECT_EQ(file.body["exportedBy"], kClient);
    // backup/status answers only GET, so a POST gets 405.
    EXPECT_EQ(post("backup/status").status, 405);  // a lookup: GET only
    EXPECT_EQ(browser->get("backup/status").body["line"]["text"], "✓ Backed up just now");

    saveInvoice("INV-0002");
    // Preview counts what is in the file (one invoice), not the two now in the store.
    const Answer preview = post("backup/preview", {{"text", file.raw}});
    ASSERT_EQ(preview.status, 200) << preview.raw;
    EXPECT_EQ(preview.body["counts"]["invoices"], 1);
    EXPECT_EQ(preview.body["exportedBy"], kClient);

    const Answer ask = post("backup/restore", {{"text", file.raw}});
    EXPECT_EQ(ask.confirm().value("text", ""), "⚠️ This will OVERWRITE current data in this login.\n\nProceed?");
    EXPECT_EQ(invoiceNumbers().size(), 2u);
    const Answer done = post("backup/restore", {{"text", file.raw}, {"confirmed", true}});
    ASSERT_EQ(done.status, 200) << done.raw;
    // rfind with position 0 returning 0 is a prefix check on the toast.
    EXPECT_EQ(done.toasts().at(0).rfind("✅ Restored: 1 invoices, ", 0), 0u) << done.toasts().at(0);
    EXPECT_EQ(invoiceNumbers(), std::vector<std::string>{"INV-0001"});

    // A file that is not JSON, or not a backup, changes nothing.
    for (const std::string& bad : {std::string("{bad"), std::string(R"({"foo":1})")}) {
        const Answer refused = post("backup/restore", {{"text", bad}, {"confirmed", true}});
        EXPECT_EQ(refused.status, 400) << bad;
        EXPECT_EQ(refused.message().rfind("❌ Invalid backup file: ", 0), 0u) << refused.message();
        EXPECT_EQ(refused.toasts(), std::vector<std::string>{refused.message()});
    }
    // The preview's message includes the JSON parser's "parse error" text.
    EXPECT_NE(post("backup/preview", {{"text", "{bad"}}).message().find("parse error"), std::string::npos);
    EXPECT_EQ(invoiceNumbers(), std::vector<std::string>{"INV-0001"});
}

TEST_F(HistoryApi, DumpHoldsOnlyTheLoginsOwnKeys) {
    {
        // Another login's books and a session token sit in the same store.
        fs::create_directories(data());
        auto store = kovira::platform::LocalStore::open(data() / "store.db");
        auto txn = store->begin();
        // Seeds another login's "u_"-prefixed books, an auth token, and this login's own "tarvi"
        // key. None of them may appear in the dump.
        txn.set("u_00000000-0000-4000-8000-000000000099_inv_saved_list", "[{\"id\":\"THEIRS\"}]");
        txn.set("kovira-supabase-auth", "{\"access_token\":\"secret\"}");
        txn.set("u_" + clientId + "_tarvi_api_key", "sk-123");
        ASSERT_TRUE(txn.commit().ok);
    }
    start();
    saveInvoice("INV-0001");
    const Answer dump = post("backup/dump");
    ASSERT_EQ(dump.status, 200) << dump.raw;
    EXPECT_NE(header(dump, "Content-Disposition").find("kovira_localstorage_dump_"), std::string::npos);
    ASSERT_TRUE(dump.body.is_object()) << dump.raw;
    // This login's own saved list appears under its plain key, without the "u_" prefix.
    EXPECT_TRUE(dump.body.contains("inv_saved_list")) << dump.raw;
    for (const auto& [key, _] : dump.body.items()) {
        // No exported key may contain "u_", "tarvi" or "supabase", and the seeded values must not
        // appear anywhere in the raw text.
        EXPECT_EQ(key.find("u_"), std::string::npos) << key;
        EXPECT_EQ(key.find("tarvi"), std::string::npos) << key;
        EXPECT_EQ(key.find("supabase"), std::string::npos) << key;
    }
    EXPECT_EQ(dump.raw.find("THEIRS"), std::string::npos);
    EXPECT_EQ(dump.raw.find("sk-123"), std::string::npos);

    const Answer inspect = post("backup/inspect");
    ASSERT_EQ(inspect.status, 200) << inspect.raw;
    EXPECT_EQ(inspect.body["found"], true);
    bool listed = false;
    for (const auto& r : inspect.body["rows"])
        if (r["key"] == "inv_saved_list") listed = r["marker"] == "[1 items]";
    EXPECT_TRUE(listed) << inspect.raw;

    const Answer test = post("backup/connection-test");
    ASSERT_EQ(test.status, 200) << test.raw;
    // The connection test's final line reports that every check passed.
    EXPECT_EQ(test.body["lines"].back(), "✅✅✅ All tests passed. Supabase is ready.") << test.raw;
}

TEST_F(HistoryApi, OnlyAClientLoginHasAHistory) {
    proc.start(data());
    browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    // Without a sign-in, history answers 401.
    EXPECT_EQ(post("history/list").status, 401);
    ASSERT_EQ(browser->signIn("boss@firm.in").status, 200);
    for (const char* action : {"history/list", "history/save-now", "backup/restore"}) {
        // The same body, with version, confirmation and text all supplied, goes to each route, so
        // a refusal cannot come from a missing field. The admin login is refused with
        // own_books_only.
        const Answer refused = post(action, {{"version", 1}, {"confirmed", true}, {"text", "{}"}});
        EXPECT_EQ(refused.status, 403) << action;
        EXPECT_EQ(refused.code(), "own_books_only") << action;
    }
    // Restoring a snapshot is refused to the admin in the same way.
    EXPECT_EQ(post("history/restore", {{"version", 1}, {"confirmed", true}}).code(), "own_books_only");
}

}  // namespace history_api_test
