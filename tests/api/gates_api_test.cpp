// Role and module gates, frozen accounts and the security log against the real server on loopback, with
// logins in the data folder's cloud database and each client's entitlement where sign-in reads it.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "common/csv.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/local_store.hpp"
#include "platform/store_keys.hpp"
#include "api_client.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::parseJson;
using kovira::testing::ServerProcess;

namespace {

// Every signIn below sends this password. The "wrong-one1" sign-in in the log test is the
// deliberate mismatch.
constexpr const char* kPassword = "Secret123";

using Answer = kovira::testing::ApiAnswer;

// Fixed seller, buyer and a single one-line goods row, so the only thing that varies between tests
// is the invoice number.
json invoice(const std::string& number) {
    return json{{"invNo", number},
                {"invDate", "2026-01-20"},
                {"itemType", "goods"},
                {"sellerGstin", "33AABCP1234R1ZC"},
                {"sellerName", "Seller"},
                {"buyerGstin", "29ABCDE1234F1Z5"},
                {"buyerName", "Buyer"},
                {"rows", {{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", "1"}, {"rate", "1000"}, {"gst", "18"}}}}};
}

class GatesApi : public ::testing::Test {
protected:
    fs::path data() const { return dir.path / "data"; }

    // A login with its profile; a client's entitlement goes into the roster and the device's users map.
    void addLogin(const std::string& email, const std::string& role, const json& entitlement = json::object()) {
        // Non-client roles end here with just the cloud login. Only clients get a roster row and
        // an entry in the users map.
        json user = kovira::testing::addCloudLogin(data(), email, role);
        if (role != "client") return;
        // Opens the folder's cloud.db directly to write the roster row that sign-in reads as the
        // client's entitlement.
        kovira::cloud::CloudDbPool pool("sqlite:" + (data() / "cloud.db").string(), 1, false);
        auto db = pool.lease();
        // Missing keys fall back to no module settings and not frozen. For example, {{"frozen",
        // true}} still gives an empty modules object.
        const json modules = entitlement.value("modules", json::object());
        const bool frozen = entitlement.value("frozen", false);
        // The $1..$4 placeholders bind in order to the login id, the email as display name, the
        // modules and the frozen flag.
        db->exec("INSERT INTO client_roster (owner_id, display_name, modules, frozen) VALUES ($1, $2, $3, $4)",
                 {user["id"], email, modules, frozen});
        json record = {{"email", email}, {"name", email},   {"role", role},       {"owner_id", user["id"]},
                       {"modules", modules}, {"allowClearAll", false}, {"frozen", frozen}, {"gstin", ""}};
        // Records accumulate here and reach the store only in start(), so every addLogin call must
        // come before start.
        users[email] = record;
    }

    void start() {
        // The users map is written into store.db before the server opens it, and only when a
        // client was added. Otherwise the store is left alone, as in a trial folder.
        if (!users.empty()) {
            auto store = kovira::platform::LocalStore::open(data() / "store.db");
            auto t = store->begin();
            t.set(kovira::platform::keys::kUsers, kovira::jsonText(users));
            // ASSERT in a void method only returns from start, so a failed commit also skips
            // starting the server.
            ASSERT_TRUE(t.commit().ok);
        }
        proc.start(data());
        // The browser is created only once the server's port is known.
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }

    Answer call(const std::string& route, const json& body = json::object(), const std::string& method = "POST") {
        Answer a = browser->call(method, route, body);
        // Status 0 means no answer came back at all. It is flagged with the route, but the answer
        // is still returned so callers can check more.
        EXPECT_NE(a.status, 0) << route;
        return a;
    }

    void signIn(const std::string& email) {
        const Answer in = call("auth/signin", {{"email", email}, {"password", kPassword}});
        ASSERT_EQ(in.status, 200) << in.raw;
    }

    kovira::testing::TempDir dir{"api-gates"};
    ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;
    json users = json::object();
};

// Linear search of a JSON array for a string, used on the session's "hidden" list of menu entries.
bool contains(const json& list, const std::string& v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// With no logins in the folder, nobody needs to sign in: calculations and parties answer 200, and
// nothing is hidden.
TEST_F(GatesApi, TrialFolderKeepsItsBooksOpenWithNobodySignedIn) {
    start();
    EXPECT_EQ(call("inv/calc", invoice("T-1")).status, 200);
    EXPECT_EQ(call("party/list", {{"type", "customer"}}).status, 200);
    const Answer s = call("session", json::object(), "GET");
    EXPECT_FALSE(contains(s.body["hidden"], "billing"));
    EXPECT_FALSE(contains(s.body["hidden"], "accounts"));
}

TEST_F(GatesApi, ClientWithoutAccountingIsRefusedTheBooksModule) {
    addLogin("noacc@example.in", "client", {{"modules", {{"accounting", false}}}});
    start();
    // Logins exist: books need a sign-in.
    const Answer anon = call("inv/calc", invoice("A-1"));
    // As soon as any login exists, the books need a sign-in: 401 with sign_in_required.
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(anon.code(), "sign_in_required");
    // The session lookup itself stays open, so the page can still show the sign-in.
    EXPECT_EQ(call("session", json::object(), "GET").status, 200);

    signIn("noacc@example.in");
    const Answer s = call("session", json::object(), "GET");
    EXPECT_TRUE(contains(s.body["hidden"], "accounts"));
    EXPECT_TRUE(contains(s.body["hidden"], "clients"));
    EXPECT_EQ(s.body["modules"]["accounting"], false);
    EXPECT_EQ(s.body["isClientRole"], true);
    EXPECT_EQ(s.body["roleConfig"]["label"], "Client — Billing");
    EXPECT_EQ(s.body["home"], "clienthome");

    // With accounting switched off, every books route is refused with 403 module_refused, even
    // with an empty body. The gate is checked before any field is read.
    for (const char* route : {"acc/post", "accounts/trial", "accounts/years", "coa/ledgers", "inv/post"}) {
        const Answer a = call(route, json::object());
        EXPECT_EQ(a.status, 403) << route;
        EXPECT_EQ(a.code(), "module_refused") << route;
    }
    // Invoicing itself stays open.
    const Answer saved = call("inv/save", invoice("A-1"));
    EXPECT_EQ(saved.status, 200) << saved.raw;
    EXPECT_NE(call("inv/list").raw.find("A-1"), std::string::npos);
}

TEST_F(GatesApi, ReturnPreparerIsRefusedTheBillingBooks) {
    addLogin("rp@firm.in", "return_preparer");
    start();
    signIn("rp@firm.in");
    const Answer a = call("inv/save", invoice("R-1"));
    EXPECT_EQ(a.status, 403);
    // role_refused marks a refusal by role, in contrast to module_refused, which comes from the
    // client's entitlement.
    EXPECT_EQ(a.code(), "role_refused");
    EXPECT_EQ(call("party/save", {{"type", "customer"}, {"name", "X"}}).code(), "role_refused");
    EXPECT_EQ(call("biz/save", json::object()).code(), "role_refused");
    // Without Settings there is no security log to read either.
    EXPECT_EQ(call("sec/log").code(), "role_refused");
    EXPECT_EQ(call("sec/log-csv").status, 403);
    // The frame's own actions are never gated.
    EXPECT_EQ(call("prefs/theme", {{"theme", "light"}}).status, 200);
}

TEST_F(GatesApi, FrozenClientSavesNothing) {
    addLogin("ice@example.in", "client", {{"frozen", true}});
    start();
    signIn("ice@example.in");
    // The session tells the page that the account is frozen.
    EXPECT_EQ(call("session", json::object(), "GET").body["frozen"], true);

    const Answer save = call("inv/save", invoice("F-1"));
    EXPECT_EQ(save.status, 403);
    EXPECT_EQ(save.code(), "read_only");
    EXPECT_EQ(save.body["error"]["message"],
              "🔒 This account is frozen (read-only). Changes are not saved — ask your advisor to unfreeze.");
    // The refusal still carries effects for the page to act on, besides the error message.
    ASSERT_TRUE(save.body.contains("effects"));
    EXPECT_EQ(call("party/save", {{"type", "customer"}, {"name", "Ice Buyer"}}).code(), "read_only");
    // Reading still works, and nothing was written.
    const Answer list = call("inv/list");
    ASSERT_EQ(list.status, 200) << list.raw;
    // After the refused saves, neither the invoice nor the party appears, so the refusal wrote
    // nothing.
    EXPECT_EQ(list.raw.find("F-1"), std::string::npos);
    EXPECT_EQ(call("party/list", {{"type", "customer"}}).raw.find("Ice Buyer"), std::string::npos);
}

TEST_F(GatesApi, SecurityLogRecordsSignInsAndSavesAndExportsCsv) {
    addLogin("ops@firm.in", "admin");
    addLogin("cl@example.in", "client");
    start();
    // A failed sign-in before anyone is signed in is logged with user "anonymous" and role
    // "unknown".
    EXPECT_EQ(call("auth/signin", {{"email", "ops@firm.in"}, {"password", "wrong-one1"}}).status, 401);

    signIn("cl@example.in");
    ASSERT_EQ(call("inv/save", invoice("S-1")).status, 200);
    // The practice's log is not the client's to read.
    EXPECT_EQ(call("sec/log").code(), "role_refused");
    EXPECT_EQ(call("sec/log-csv").status, 403);
    ASSERT_EQ(call("auth/signout").status, 200);

    signIn("ops@firm.in");
    const Answer log = call("sec/log");
    ASSERT_EQ(log.status, 200) << log.raw;
    const json& entries = log.body["entries"];
    // The expected events are the failure, the client's sign-in, save and sign-out, and the
    // admin's sign-in. At least four must be present.
    ASSERT_GE(entries.size(), 4u);
    // Newest first: the admin's sign-in, then the client's sign-out, save and sign-in, then the failure.
    EXPECT_EQ(entries[0]["action"], "login_success_supabase");
    EXPECT_EQ(entries[0]["user"], "ops@firm.in");
    EXPECT_EQ(entries[0]["role"], "admin");
    EXPECT_EQ(entries[0]["ip"], "client");
    bool saved = false, failed = false;
    for (const auto& e : entries) {
        if (e["action"] == "invoice_saved") {
            saved = true;
            EXPECT_EQ(e["user"], "cl@example.in");
            EXPECT_EQ(e["details"]["invNo"], "S-1");
        }
        if (e["action"] == "login_failed") {
            failed = true;
            EXPECT_EQ(e["user"], "anonymous");
            EXPECT_EQ(e["role"], "unknown");
        }
    }
    EXPECT_TRUE(saved);
    EXPECT_TRUE(failed);

    const Answer csv = call("sec/log-csv");
    ASSERT_EQ(csv.status, 200) << csv.raw;
    auto cd = csv.headers.find("Content-Disposition");
    const std::string disposition = cd == csv.headers.end() ? "" : cd->second;
    EXPECT_NE(disposition.find("audit_log_"), std::string::npos);
    EXPECT_NE(disposition.find(".csv"), std::string::npos);
    const auto rows = kovira::parseCsv(csv.raw);
    // One header row plus one row per log entry, in the same order, so rows[1] is the newest
    // entry.
    ASSERT_EQ(rows.size(), entries.size() + 1);
    EXPECT_EQ(rows[0].fields, (std::vector<std::string>{"Timestamp", "User", "Role", "Action", "Details"}));
    EXPECT_EQ(rows[1].fields[3], "login_success_supabase");
    // The Details column holds JSON text, here carrying the email of the sign-in.
    EXPECT_EQ(parseJson(rows[1].fields[4])["email"], "ops@firm.in");
}
