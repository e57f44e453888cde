// Sign-in, lockout, sign-out and the password flows of a workspace against the real server on loopback,
// with its cloud backend in the same process and logins created in the data folder's cloud database.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::parseJson;
using kovira::testing::ServerProcess;

namespace {

struct SigninTempDir {
    fs::path path;
    SigninTempDir() {
        char tmpl[] = "/tmp/kovira-api-signin-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~SigninTempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// One answer of the API as the tests read it. message() is empty when the body has no error
// object.
struct Answer {
    int status = 0;
    json body;
    std::string raw;
    std::string setCookie;
    std::vector<std::string> toasts;
    std::string message() const { return body.contains("error") ? body["error"]["message"].get<std::string>() : ""; }
};

// Every login in these tests is created with this password.
constexpr const char* kPassword = "Secret123";

class SigninApi : public ::testing::Test {
protected:
    fs::path data() const { return dir.path / "data"; }
    // Names the same cloud.db the server opens in its data folder. For a data folder /tmp/x/data
    // this is "sqlite:/tmp/x/data/cloud.db".
    std::string cloudUrl() const { return "sqlite:" + (data() / "cloud.db").string(); }

    // A login with a profile row, as `kovira user add` makes it; `meta` replaces its user metadata.
    void addLogin(const std::string& email, const std::string& role, std::optional<json> meta = std::nullopt,
                  const std::string& profileRole = "") {
        // The folder must exist before the pool opens the database file in it.
        fs::create_directories(data());
        kovira::cloud::CloudDbPool pool(cloudUrl(), 1, true);
        auto db = pool.lease();
        // addUser returns the new user's row, whose id is used by the optional updates below.
        json user = kovira::cloud::addUser(*db, email, kPassword, role);
        // The given JSON replaces the whole user_metadata, so json::object() leaves a login with
        // no pw_set_at at all.
        if (meta) db->exec("UPDATE auth_users SET user_metadata = $1 WHERE id = $2", {*meta, user["id"]});
        if (!profileRole.empty())
            db->exec("UPDATE user_profiles SET role = $1 WHERE id = $2", {profileRole, user["id"]});
    }

    void start() {
        proc.start(data());
        cli = std::make_unique<httplib::Client>("127.0.0.1", proc.port());
        // Each start begins with an empty cookie jar.
        cookie.clear();
    }

    // Sends one API request with the marker header and the current cookie, GET without a body,
    // otherwise POST with the JSON. Any Set-Cookie in the answer replaces the jar with its
    // name=value part, so later calls carry the newest session. Toast texts are gathered from the
    // effects array.
    Answer call(const std::string& method, const std::string& route, const json& body = json::object()) {
        httplib::Headers h = {{"X-Kovira-Request", "1"}};
        if (!cookie.empty()) h.emplace("Cookie", cookie);
        auto res = method == "GET" ? cli->Get("/api/" + route, h)
                                   : cli->Post("/api/" + route, h, body.dump(), "application/json");
        // A failed connection fails the test but still returns an Answer with status 0.
        EXPECT_TRUE(res) << route;
        Answer a;
        if (!res) return a;
        a.status = res->status;
        a.raw = res->body;
        a.setCookie = res->get_header_value("Set-Cookie");
        if (!a.setCookie.empty()) cookie = a.setCookie.substr(0, a.setCookie.find(';'));
        a.body = parseJson(res->body);
        if (a.body.contains("effects"))
            for (const auto& e : a.body["effects"])
                if (e.value("kind", "") == "toast") a.toasts.push_back(e.value("text", ""));
        // Every answer body and cookie is appended so tests can check that passwords, tokens and
        // links never reach the page.
        transcript += a.raw + "\n" + a.setCookie + "\n";
        return a;
    }
    Answer signIn(const std::string& email, const std::string& password) {
        return call("POST", "auth/signin", {{"email", email}, {"password", password}});
    }

    SigninTempDir dir;
    ServerProcess proc;
    std::unique_ptr<httplib::Client> cli;
    std::string cookie;
    std::string transcript;  // every answer body and cookie of the test
};

TEST_F(SigninApi, FreshFolderRunsWithoutSignIn) {
    start();
    Answer s = call("GET", "session");
    // With no logins in the cloud database, sign-in is not offered and the app runs without it,
    // yet cloud.db is created.
    EXPECT_EQ(s.body["signInAvailable"], false);
    EXPECT_EQ(s.body["accountsExist"], false);
    EXPECT_TRUE(s.body["user"].is_null());
    EXPECT_TRUE(fs::exists(data() / "cloud.db"));
}

TEST_F(SigninApi, SignInSetsIdentityAndSignOutClearsIt) {
    addLogin("ann@example.in", "client");
    start();
    EXPECT_EQ(call("GET", "session").body["signInAvailable"], true);

    EXPECT_EQ(signIn("", "x").message(), "Please enter your email.");
    EXPECT_EQ(signIn("ann@example.in", "").message(), "Please enter your password.");

    Answer in = signIn("  ANN@example.in ", kPassword);
    ASSERT_EQ(in.status, 200) << in.raw;
    EXPECT_EQ(in.body["user"]["email"], "ann@example.in");
    EXPECT_EQ(in.body["role"], "client");
    EXPECT_EQ(in.body["home"], "clienthome");
    EXPECT_TRUE(in.body["passwordChange"].is_null());
    EXPECT_EQ(call("GET", "session").body["user"]["email"], "ann@example.in");

    Answer out = call("POST", "auth/signout");
    EXPECT_EQ(out.status, 200);
    EXPECT_TRUE(out.body["user"].is_null());
    EXPECT_TRUE(call("GET", "session").body["user"].is_null());

    // The cloud session ended too, and no token ever reached the page.
    kovira::cloud::CloudDbPool pool(cloudUrl(), 1, false);
    // After sign-out, no refresh token in the cloud database is left unrevoked.
    auto live = pool.lease()->queryOne("SELECT COUNT(*) AS n FROM auth_refresh_tokens WHERE revoked = FALSE");
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["n"].get<int64_t>(), 0);
    // None of these markers may appear anywhere in the transcript.
    for (const char* secret : {"eyJ", "access_token", "refresh_token"})
        EXPECT_EQ(transcript.find(secret), std::string::npos) << secret;
}

TEST_F(SigninApi, FiveWrongPasswordsLockTheEmail) {
    addLogin("ann@example.in", "client");
    start();
    // The first two failures give the generic message. The third and fourth count down the
    // attempts left: 2, then 1.
    const char* expected[] = {"Invalid email or password.", "Invalid email or password.",
                              "Invalid credentials — 2 attempt(s) left before 15-min lockout",
                              "Invalid credentials — 1 attempt(s) left before 15-min lockout"};
    for (const char* text : expected) {
        // Mixed case counts against the same address as the lower-case form.
        Answer a = signIn("Ann@Example.in", "wrong-password");
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.message(), text);
    }
    Answer fifth = signIn("ann@example.in", "wrong-password");
    // The fifth failure locks the address for 15 minutes and adds a toast.
    EXPECT_EQ(fifth.message(), "🔒 Account locked for 15 more minute(s). Too many failed attempts.");
    EXPECT_EQ(fifth.toasts, std::vector<std::string>{"🔒 Account locked for 15 minutes after 5 failed attempts"});
    // Even the right password waits out the lock.
    Answer sixth = signIn("ann@example.in", kPassword);
    EXPECT_EQ(sixth.message(), "🔒 Account locked for 15 more minute(s). Too many failed attempts.");
    EXPECT_TRUE(call("GET", "session").body["user"].is_null());

    // An unknown address is refused in the same words.
    EXPECT_EQ(signIn("nobody@example.in", "wrong-password").message(), "Invalid email or password.");

    // The server is stopped before the test opens store.db itself.
    proc.kill(SIGTERM);
    auto store = kovira::platform::LocalStore::open(data() / "store.db");
    auto t = store->begin();
    // The count is the browser's own: "br_" + its id + "_login_" + e-mail.
    std::optional<std::string> lock;
    // Searches all browser keys for the one ending in this address. Its counter has been reset to
    // 0 and lockedUntil holds a positive time.
    for (const auto& k : t.keysWithPrefix("br_"))
        if (k.ends_with("_login_ann@example.in")) lock = t.get(k);
    ASSERT_TRUE(lock);
    json j = parseJson(*lock);
    EXPECT_EQ(j["count"], 0);
    EXPECT_GT(j["lockedUntil"].get<int64_t>(), 0);
}

TEST_F(SigninApi, ProfileRoleIsNormalisedAndPicksTheHome) {
    addLogin("prep@example.in", "client", std::nullopt, "l2_validator");
    addLogin("boss@example.in", "admin");
    start();
    Answer prep = signIn("prep@example.in", kPassword);
    // The profile role l2_validator becomes return_preparer with home compliance, overriding the
    // login's client role.
    EXPECT_EQ(prep.body["role"], "return_preparer");
    EXPECT_EQ(prep.body["home"], "compliance");
    call("POST", "auth/signout");
    Answer boss = signIn("boss@example.in", kPassword);
    EXPECT_EQ(boss.body["role"], "admin");
    // An admin without a profile override lands on clients.
    EXPECT_EQ(boss.body["home"], "clients");
}

std::string isoDaysAgo(int days) {
    // Subtracts the days plus one more hour, so the timestamp is clearly past the day boundary.
    // For 46 days that is 46×86400000 + 3600000 = 3978000000 ms before now.
    return kovira::cloud::timestampFromMs(kovira::systemClock().nowMs() - int64_t(days) * 86400000 - 3600000);
}

TEST_F(SigninApi, OldOrUnsetPasswordMustBeChangedFirst) {
    // 46 days is over the limit and 45 is not, which places the expiry threshold between them.
    addLogin("old@example.in", "client", json{{"pw_set_at", isoDaysAgo(46)}});
    addLogin("fine@example.in", "client", json{{"pw_set_at", isoDaysAgo(45)}});
    // Metadata without pw_set_at counts as a password never set by the user: reason "first" with a
    // warning toast.
    addLogin("otp@example.in", "client", json::object());
    start();

    Answer fine = signIn("fine@example.in", kPassword);
    EXPECT_TRUE(fine.body["passwordChange"].is_null());
    call("POST", "auth/signout");

    Answer otp = signIn("otp@example.in", kPassword);
    EXPECT_EQ(otp.body["passwordChange"]["reason"], "first");
    EXPECT_EQ(otp.toasts, std::vector<std::string>{"⚠️ Please set your own password for security"});
    call("POST", "auth/signout");

    Answer old = signIn("old@example.in", kPassword);
    ASSERT_EQ(old.status, 200);
    EXPECT_EQ(old.body["passwordChange"]["reason"], "expired");
    // The answer also reports the password's age in whole days.
    EXPECT_EQ(old.body["passwordChange"]["days"], 46);
    // The books stay closed until the new password is set.
    EXPECT_EQ(call("POST", "platform/refresh").status, 403);

    // Each body passes every earlier check and fails only its own, so the messages show the order
    // of the checks.
    const std::pair<json, std::string> refusals[] = {
        {{{"password", ""}, {"confirm", ""}}, "Both fields required"},
        {{{"password", "Newpass123"}, {"confirm", "Newpass124"}}, "Passwords do not match"},
        {{{"password", "Ab1"}, {"confirm", "Ab1"}}, "Minimum 8 characters"},
        {{{"password", "abcdefghij"}, {"confirm", "abcdefghij"}}, "Mix letters and numbers"},
    };
    for (const auto& [body, text] : refusals) EXPECT_EQ(call("POST", "auth/setpw", body).message(), text);

    Answer set = call("POST", "auth/setpw", {{"password", "Newpass123"}, {"confirm", "Newpass123"}});
    ASSERT_EQ(set.status, 200) << set.raw;
    // Once the new password is set, no change is pending and the books open.
    EXPECT_TRUE(set.body["passwordChange"].is_null());
    EXPECT_EQ(set.toasts, std::vector<std::string>{"✅ Password updated — thank you!"});
    EXPECT_EQ(call("POST", "platform/refresh").status, 200);

    call("POST", "auth/signout");
    Answer again = signIn("old@example.in", "Newpass123");
    // The new password signs in, and no change is asked for, since setting it records a fresh
    // date.
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body["passwordChange"].is_null());
}

TEST_F(SigninApi, ChangePasswordProvesTheCurrentOneFirst) {
    addLogin("ann@example.in", "client", json{{"pw_set_at", isoDaysAgo(3)}});
    start();
    // Without a session, change-password answers with the no-session message before looking at the
    // fields.
    EXPECT_EQ(call("POST", "auth/change-password", {{"current", kPassword}, {"password", "Newpass123"}, {"confirm", "Newpass123"}})
                  .message(),
              "❌ No active session — sign in again");
    ASSERT_EQ(signIn("ann@example.in", kPassword).status, 200);

    // The checks in their order: the first that fails is the one the user sees.
    const std::pair<json, std::string> refusals[] = {
        {{{"current", kPassword}, {"password", ""}, {"confirm", ""}}, "⚠️ All fields required"},
        {{{"current", kPassword}, {"password", "Newpass123"}, {"confirm", "Newpass124"}}, "⚠️ Passwords do not match"},
        {{{"current", kPassword}, {"password", "Ab1"}, {"confirm", "Ab1"}}, "⚠️ Minimum 8 characters"},
        {{{"current", kPassword}, {"password", "abcdefghij"}, {"confirm", "abcdefghij"}}, "⚠️ Mix letters and numbers"},
        {{{"current", kPassword}, {"password", kPassword}, {"confirm", kPassword}}, "⚠️ New password must differ from current"},
        {{{"current", "Wrong1234"}, {"password", "Newpass123"}, {"confirm", "Newpass123"}}, "❌ Current password is incorrect"},
    };
    // The current password is checked last, after the field rules and the rule that the new one
    // must differ.
    for (const auto& [body, text] : refusals) EXPECT_EQ(call("POST", "auth/change-password", body).message(), text);

    Answer ok = call("POST", "auth/change-password", {{"current", kPassword}, {"password", "Newpass123"}, {"confirm", "Newpass123"}});
    ASSERT_EQ(ok.status, 200) << ok.raw;
    EXPECT_EQ(ok.toasts, std::vector<std::string>{"✅ Password changed successfully!"});
    // The successful answer still carries the signed-in user.
    EXPECT_EQ(ok.body["user"]["email"], "ann@example.in");
    // The session goes on; the proof's own cloud session was ended.
    EXPECT_EQ(call("POST", "platform/refresh").status, 200);

    call("POST", "auth/signout");
    // After the change, the old password fails with 401 and the new one signs in.
    EXPECT_EQ(signIn("ann@example.in", kPassword).status, 401);
    EXPECT_EQ(signIn("ann@example.in", "Newpass123").status, 200);
    // The new password never appears in any answer or cookie.
    EXPECT_EQ(transcript.find("Newpass123"), std::string::npos);
}

TEST_F(SigninApi, ForgottenPasswordThroughTheRecoveryLink) {
    addLogin("ann@example.in", "client");
    start();
    // A malformed address is refused before any lookup.
    EXPECT_EQ(call("POST", "auth/forgot", {{"email", "ann.example.in"}}).message(), "Please enter a valid email address.");
    // Known or unknown, the answer is the same.
    Answer unknown = call("POST", "auth/forgot", {{"email", "nobody@example.in"}});
    EXPECT_EQ(unknown.status, 200);
    // The answer is 200 whether or not the address has a login. For a known one it echoes the
    // address in lower case.
    Answer known = call("POST", "auth/forgot", {{"email", "ANN@example.in"}});
    EXPECT_EQ(known.status, 200);
    EXPECT_EQ(known.body["email"], "ann@example.in");

    std::string mail;
    // Mail goes to files in the outbox folder, and all of them are joined so the recovery link can
    // be found.
    for (const auto& f : fs::directory_iterator(data() / "outbox")) {
        std::ifstream in(f.path());
        std::stringstream ss;
        ss << in.rdbuf();
        mail += ss.str();
    }
    std::smatch m;
    // Captures the hex token of a link that also carries type=recovery.
    ASSERT_TRUE(std::regex_search(mail, m, std::regex("access_token=([0-9a-f]+)&[^\\s]*type=recovery"))) << mail;
    const std::string token = m[1];

    Answer rec = call("POST", "auth/recovery", {{"token", token}});
    ASSERT_EQ(rec.status, 200) << rec.raw;
    EXPECT_EQ(rec.body["passwordChange"]["reason"], "recovery");
    // Recovery asks for a new password but signs no one in, so user stays null.
    EXPECT_TRUE(rec.body["user"].is_null());
    // The recovery flow uses its own wording, which differs from the signed-in setpw messages
    // above.
    EXPECT_EQ(call("POST", "auth/setpw", {{"password", "short"}, {"confirm", "short"}}).message(),
              "Password must be at least 8 characters.");
    EXPECT_EQ(call("POST", "auth/setpw", {{"password", "Recovered9"}, {"confirm", "Recovered8"}}).message(),
              "Passwords do not match.");
    Answer set = call("POST", "auth/setpw", {{"password", "Recovered9"}, {"confirm", "Recovered9"}});
    ASSERT_EQ(set.status, 200) << set.raw;
    EXPECT_EQ(set.toasts, std::vector<std::string>{"✅ Password updated. Please sign in with your new password."});
    // After setting the password the user is still signed out and must sign in with it.
    EXPECT_TRUE(set.body["user"].is_null());
    EXPECT_TRUE(set.body["passwordChange"].is_null());

    // The link works once; the new password signs in.
    EXPECT_EQ(call("POST", "auth/recovery", {{"token", token}}).message(), "Email link is invalid or has expired");
    EXPECT_EQ(signIn("ann@example.in", "Recovered9").status, 200);
    // The token never reaches the page in any answer or cookie.
    EXPECT_EQ(transcript.find(token), std::string::npos);
}

TEST_F(SigninApi, RemoteBackendNamedByCloudOption) {
    kovira::cloud::CloudBackendOptions co;
    // A separate cloud backend runs in the test process with its own folder, apart from the
    // server's data folder.
    co.dataDir = dir.path / "remote";
    fs::create_directories(co.dataDir);
    co.db = "sqlite:" + (co.dataDir / "cloud.db").string();
    kovira::cloud::CloudBackend backend(co);
    backend.start();
    backend.runInBackground();
    // An auditor role lands on the compliance home.
    kovira::cloud::addUser(*backend.pool().lease(), "ann@example.in", kPassword, "auditor");

    // --cloud points the server at the backend's base URL instead of a local database.
    proc.start(data(), {"--cloud", backend.baseUrl()});
    cli = std::make_unique<httplib::Client>("127.0.0.1", proc.port());
    EXPECT_EQ(call("GET", "session").body["signInAvailable"], true);
    Answer in = signIn("ann@example.in", kPassword);
    ASSERT_EQ(in.status, 200) << in.raw;
    EXPECT_EQ(in.body["home"], "compliance");
    EXPECT_TRUE(call("POST", "auth/signout").body["user"].is_null());
    // Nothing of the backend lives in the application server's own data folder.
    EXPECT_FALSE(fs::exists(data() / "cloud.db"));
    proc.kill(SIGTERM);
    // The server is stopped before the backend it depends on.
    backend.stop();
}

}  // namespace
