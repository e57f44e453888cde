// The life of a signed-in session against the real server on loopback: one live session per user across
// browsers (two cookie jars), the session window, the one working tab of a browser and the identity epoch the
// page was drawn for.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "common/json.hpp"
#include "api_client.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::parseJson;
using kovira::testing::ServerProcess;

namespace {

constexpr const char* kKicked =
    "🔒 Signed out — these books were opened in another tab or on another device. Only one session may write, "
    "so this one has been closed.";

using Reply = kovira::testing::ApiAnswer;
using Browser = kovira::testing::TestBrowser;

bool hasEffect(const json& effects, const std::string& kind, const std::string& key, const std::string& value) {
    if (!effects.is_array()) return false;
    for (const auto& e : effects)
        if (e.value("kind", "") == kind && e.value(key, "") == value) return true;
    return false;
}

class SessionApi : public ::testing::Test {
protected:
    fs::path data() const { return dir.path / "data"; }

    void addLogin(const std::string& email, const std::string& role = "client") {
        kovira::testing::addCloudLogin(data(), email, role);
    }

    // Settings of the session guard go to the server through its environment.
    void start(std::map<std::string, std::string> env = {}) {
        env.emplace("KOVIRA_SESSION_POLL_MS", "200");
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        proc.start(data());
        for (const auto& [k, v] : env) unsetenv(k.c_str());
    }
    Browser browser() { return Browser(proc.port()); }

    template <class Pred>
    static bool waitFor(Pred pred, int ms = 6000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return pred();
    }

    kovira::testing::TempDir dir{"api-session"};
    ServerProcess proc;
};

TEST_F(SessionApi, SecondBrowserConflictsThenForceKicksTheFirst) {
    addLogin("ann@example.in");
    start();
    Browser first = browser(), second = browser();

    Reply a = first.signIn("ann@example.in");
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["claim"]["state"], "claimed");

    // The second browser is signed in but holds nothing until it forces the claim.
    Reply b = second.signIn("ann@example.in");
    ASSERT_EQ(b.status, 200) << b.raw;
    EXPECT_EQ(b.body["claim"]["state"], "conflict");
    EXPECT_EQ(b.body["claim"]["existing"]["device"], "Chrome on Windows");
    EXPECT_EQ(b.body["claim"]["existing"]["ip"], "127.0.0.1");
    EXPECT_TRUE(b.body["claim"]["existing"]["since"].is_string());
    EXPECT_EQ(second.call("POST", "platform/refresh").code(), "session_conflict");
    EXPECT_EQ(second.call("GET", "session").status, 200);
    // The first browser keeps working meanwhile.
    EXPECT_EQ(first.call("POST", "platform/refresh").status, 200);

    Reply forced = second.call("POST", "session/claim", {{"force", true}});
    ASSERT_EQ(forced.status, 200) << forced.raw;
    EXPECT_EQ(forced.body["claim"]["state"], "claimed");
    EXPECT_EQ(second.call("POST", "platform/refresh").status, 200);

    // The watch finds the row taken, signs the first browser out and tells its page.
    ASSERT_TRUE(waitFor([&] { return first.call("GET", "session").body["user"].is_null(); }));
    json effects = first.nextEvents(3000);
    EXPECT_TRUE(hasEffect(effects, "toast", "text", kKicked)) << effects;
    EXPECT_TRUE(hasEffect(effects, "session", "reason", "kicked")) << effects;

    // Only the first browser's cloud session ended: the second still works and keeps its claim.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Reply still = second.call("GET", "session");
    EXPECT_EQ(still.body["user"]["email"], "ann@example.in");
    EXPECT_EQ(still.body["claim"]["state"], "claimed");

    // Signing out releases the row: a new sign-in elsewhere claims without a conflict.
    second.call("POST", "auth/signout");
    EXPECT_EQ(first.signIn("ann@example.in").body["claim"]["state"], "claimed");
}

TEST_F(SessionApi, ConflictCancelledBySigningOutLeavesTheOtherSessionAlone) {
    addLogin("ann@example.in");
    start();
    Browser first = browser(), second = browser();
    ASSERT_EQ(first.signIn("ann@example.in").body["claim"]["state"], "claimed");
    ASSERT_EQ(second.signIn("ann@example.in").body["claim"]["state"], "conflict");
    Reply out = second.call("POST", "auth/signout");
    EXPECT_TRUE(out.body["user"].is_null());
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    Reply s = first.call("GET", "session");
    EXPECT_EQ(s.body["user"]["email"], "ann@example.in");
    EXPECT_EQ(s.body["claim"]["state"], "claimed");
}

TEST_F(SessionApi, WindowEndsTheSessionFromTheWatch) {
    addLogin("ann@example.in");
    start({{"KOVIRA_SESSION_WINDOW_MS", "1500"}});
    Browser b = browser();
    Reply in = b.signIn("ann@example.in");
    ASSERT_EQ(in.status, 200) << in.raw;
    const json& w = in.body["sessionWindow"];
    EXPECT_EQ(w["endMs"].get<int64_t>() - w["startMs"].get<int64_t>(), 1500);
    const int64_t firstStart = w["startMs"].get<int64_t>();

    // Continue starts a fresh window, shared by every tab of the browser.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    Reply cont = b.call("POST", "session/continue");
    EXPECT_GE(cont.body["sessionWindow"]["startMs"].get<int64_t>(), firstStart + 700);

    json effects = b.nextEvents(5000);
    EXPECT_TRUE(hasEffect(effects, "toast", "text", "🔒 Session ended after 1 min")) << effects;
    EXPECT_TRUE(hasEffect(effects, "session", "reason", "timeout")) << effects;
    Reply s = b.call("GET", "session");
    EXPECT_TRUE(s.body["user"].is_null());
    EXPECT_TRUE(s.body["sessionWindow"].is_null());
    // The row was released: the same user signs in again without a conflict.
    EXPECT_EQ(browser().signIn("ann@example.in").body["claim"]["state"], "claimed");
}

TEST_F(SessionApi, RequestAfterTheWindowIsRefusedAndSignsOut) {
    addLogin("ann@example.in");
    // The watch stays away, so the late request itself finds the window over.
    start({{"KOVIRA_SESSION_WINDOW_MS", "800"}, {"KOVIRA_SESSION_TICK_MS", "600000"}});
    Browser b = browser();
    ASSERT_EQ(b.signIn("ann@example.in").status, 200);
    EXPECT_EQ(b.call("POST", "platform/refresh").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    Reply late = b.call("POST", "platform/refresh");
    EXPECT_EQ(late.status, 401);
    EXPECT_EQ(late.code(), "session_expired");
    EXPECT_EQ(late.toasts(), std::vector<std::string>{"🔒 Session ended after 1 min"});
    EXPECT_TRUE(b.call("GET", "session").body["user"].is_null());
}

TEST_F(SessionApi, OneTabOfABrowserHoldsTheBooks) {
    addLogin("ann@example.in");
    start();
    Browser b = browser();
    ASSERT_EQ(b.signIn("ann@example.in").status, 200);

    EXPECT_EQ(b.call("POST", "session/tab-claim", {{"takeover", false}}, "tab-1").body["state"], "held");
    EXPECT_EQ(b.call("POST", "session/tab-claim", {{"takeover", false}}, "tab-2").body["state"], "blocked");
    // A tab without the lease may not write, but may still switch the theme and ask for the session.
    EXPECT_EQ(b.call("POST", "platform/refresh", {}, "tab-2").code(), "tab_blocked");
    EXPECT_EQ(b.call("POST", "prefs/theme", {{"theme", "dark"}}, "tab-2").status, 200);
    EXPECT_EQ(b.call("GET", "session", {}, "tab-2").status, 200);
    EXPECT_EQ(b.call("POST", "platform/refresh", {}, "tab-1").status, 200);

    // Asked to take over (no live tab answered it), the second tab gets the books and the first loses them.
    EXPECT_EQ(b.call("POST", "session/tab-claim", {{"takeover", true}}, "tab-2").body["state"], "held");
    EXPECT_EQ(b.call("POST", "platform/refresh", {}, "tab-1").code(), "tab_blocked");
    EXPECT_EQ(b.call("POST", "session/tab-beat", {}, "tab-1").body["held"], false);
    EXPECT_EQ(b.call("POST", "session/tab-beat", {}, "tab-2").body["held"], true);

    // Released on page hide: nobody holds the lease and the other tab may write again.
    b.call("POST", "session/tab-release", {}, "tab-2");
    EXPECT_EQ(b.call("POST", "platform/refresh", {}, "tab-1").status, 200);
    EXPECT_EQ(b.call("POST", "session/tab-claim", {{"takeover", false}}, "tab-1").body["state"], "held");

    // A sign-in starts over: the lease of the previous identity is void.
    ASSERT_EQ(b.signIn("ann@example.in").status, 200);
    EXPECT_EQ(b.call("POST", "session/tab-claim", {{"takeover", false}}, "tab-3").body["state"], "held");
}

TEST_F(SessionApi, PageOfAnEarlierIdentityIsRefused) {
    addLogin("ann@example.in");
    addLogin("bob@example.in");
    start();
    Browser b = browser();
    const int64_t anon = b.call("GET", "session").body["identity"].get<int64_t>();
    Reply ann = b.signIn("ann@example.in");
    const int64_t annEpoch = ann.body["identity"].get<int64_t>();
    EXPECT_NE(annEpoch, anon);
    EXPECT_EQ(b.call("POST", "platform/refresh", {}, "", annEpoch).status, 200);

    // Another tab of the same browser signs in as someone else: this page's identity is gone.
    Reply bob = b.signIn("bob@example.in");
    ASSERT_EQ(bob.status, 200);
    const int64_t bobEpoch = bob.body["identity"].get<int64_t>();
    EXPECT_NE(bobEpoch, annEpoch);
    Reply refused = b.call("POST", "platform/refresh", {}, "", annEpoch);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.code(), "identity_changed");
    EXPECT_EQ(b.call("POST", "session/tab-claim", {}, "t", annEpoch).code(), "identity_changed");
    // The session summary and sign-in stay open to it, so the page can learn what happened.
    EXPECT_EQ(b.call("GET", "session", {}, "", annEpoch).body["user"]["email"], "bob@example.in");
    EXPECT_EQ(b.call("POST", "platform/refresh", {}, "", bobEpoch).status, 200);

    Reply out = b.call("POST", "auth/signout", {}, "", bobEpoch);
    EXPECT_NE(out.body["identity"].get<int64_t>(), bobEpoch);
    EXPECT_EQ(b.call("POST", "platform/refresh", {}, "", bobEpoch).code(), "identity_changed");
}

}  // namespace
