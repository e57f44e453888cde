// The desktop window's server in this process: its user stays signed in across a restart (the refresh token
// in an owner-only file of the data folder), the restart is not met by its own earlier session claim, and
// signing out forgets it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api_client.hpp"
#include "platform/app_server.hpp"
#include "shell/app_routes.hpp"

namespace fs = std::filesystem;
using kovira::json;

namespace {

using Answer = kovira::testing::ApiAnswer;

struct Window {
    std::unique_ptr<kovira::platform::AppServer> server;
    std::unique_ptr<kovira::testing::TestBrowser> browser;

    Window(const fs::path& data, const std::string& secret) {
        kovira::platform::ServerOptions o = kovira::shell::appServerOptions();
        o.dataDir = data;
        o.port = 0;
        o.launchSecret = secret;
        o.rememberSignIn = true;
        server = std::make_unique<kovira::platform::AppServer>(o);
        server->start();
        server->runInBackground();
        browser = std::make_unique<kovira::testing::TestBrowser>(server->port());
        // What the window does first: trade its one-time secret for the session cookie.
        const Answer launch = browser->get("session/launch?secret=" + secret);
        EXPECT_EQ(launch.status, 302) << launch.raw;
    }
    ~Window() { server->stop(); }
};

TEST(DesktopSignIn, TheUserStaysSignedInAcrossARestartUntilSigningOut) {
    kovira::testing::TempDir dir{"api-desktop"};
    const fs::path data = dir.path / "data";
    kovira::testing::addCloudLogin(data, "owner@acme.in", "client");
    const fs::path kept = data / "desktop-signin.json";
    {
        Window w(data, "first-secret");
        EXPECT_TRUE(w.browser->get("session").body["user"].is_null());
        ASSERT_EQ(w.browser->signIn("owner@acme.in").status, 200);
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    {
        Window w(data, "second-secret");
        const Answer session = w.browser->get("session");
        EXPECT_EQ(session.body["user"].value("email", ""), "owner@acme.in") << session.raw;
        // The earlier run gave up its claim when it closed: the books open without "already open".
        const Answer list = w.browser->post("inv/list", json::object());
        EXPECT_EQ(list.status, 200) << list.raw;
        ASSERT_EQ(w.browser->post("auth/signout").status, 200);
        EXPECT_FALSE(fs::exists(kept));
    }
    Window w(data, "third-secret");
    EXPECT_TRUE(w.browser->get("session").body["user"].is_null());
}

}  // namespace
