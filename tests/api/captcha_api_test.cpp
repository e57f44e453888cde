// The captcha of sign-in, the forgotten password and the password change, against the real server on loopback
// started with its captcha settings pointing at a fake verification service; and the page without them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <chrono>
#include <thread>

#include "api_client.hpp"
#include "loopback_server.hpp"
#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "common/json.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::parseJson;
using kovira::testing::ServerProcess;

namespace {

// The password the fixture gives the seeded login.
constexpr const char* kPassword = "Secret123";
// Compared only for equality with what the session reports.
constexpr const char* kSiteKey = "0x4AAAAAAAtestsitekey0000";

// The exact message expected when the captcha check fails, with the reason code placed inside it.
std::string securityCheckFailed(const std::string& why) {
    return "⚠️ Security check failed (captcha verification process failed: " + why + "). Re-tick the box and try again.";
}

// The provider's verification endpoint: "good-token" passes for the secret "s3cret".
class FakeVerifier {
public:
    FakeVerifier() {
        srv_.http().Post("/siteverify", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lk(mu_);
                // Each request's remoteip is recorded under the mutex, since the handler runs on
                // the server's thread while the test reads the list.
                remoteIps_.push_back(req.get_param_value("remoteip"));
            }
            // Passes only when both the secret and the token match; any other request is answered
            // with invalid-input-response.
            const bool ok = req.get_param_value("secret") == "s3cret" && req.get_param_value("response") == "good-token";
            res.set_content(ok ? R"({"success":true})" : R"({"success":false,"error-codes":["invalid-input-response"]})",
                            "application/json");
        });
        srv_.start();
    }
    std::string origin() const { return srv_.origin(); }
    // Returns a copy taken under the lock, so it can be inspected while requests keep arriving.
    std::vector<std::string> remoteIps() {
        std::lock_guard lk(mu_);
        return remoteIps_;
    }

private:
    std::mutex mu_;
    std::vector<std::string> remoteIps_;
    // Last: it stops serving before anything its handlers use goes.
    kovira::testing::LoopbackServer srv_;
};

using Answer = kovira::testing::ApiAnswer;

// Each test starts the server itself through start(), with or without captcha. TearDown kills it
// and clears the captcha variables even when a test fails partway.
class CaptchaApi : public ::testing::Test {
protected:
    void SetUp() override { kovira::testing::addCloudLogin(data(), "ann@example.in", "client", kPassword); }
    void TearDown() override {
        proc_.kill(SIGKILL);
        for (const char* name : kEnv) unsetenv(name);
    }

    fs::path data() const { return dir_.path / "data"; }

    // The server inherits the captcha settings of this process's environment.
    void start(bool withCaptcha) {
        if (withCaptcha) {
            setenv("KOVIRA_CAPTCHA_SECRET", "s3cret", 1);
            setenv("KOVIRA_CAPTCHA_VERIFY_URL", (fake_.origin() + "/siteverify").c_str(), 1);
            setenv("KOVIRA_CAPTCHA_SITE_KEY", kSiteKey, 1);
            setenv("KOVIRA_CAPTCHA_SCRIPT_URL", (fake_.origin() + "/widget.js").c_str(), 1);
        }
        proc_.start(data());
        // The variables are needed only while the child process is launched, since it takes this
        // environment. They are removed at once so no later start inherits them.
        for (const char* name : kEnv) unsetenv(name);
        browser_ = std::make_unique<kovira::testing::TestBrowser>(proc_.port());
        cli_ = std::make_unique<httplib::Client>("127.0.0.1", proc_.port());
    }

    Answer call(const std::string& method, const std::string& route, const json& body = json::object()) {
        Answer a = browser_->call(method, route, body);
        EXPECT_NE(a.status, 0) << route;
        return a;
    }
    Answer signIn(const std::string& password, std::optional<std::string> token) {
        json body = {{"email", "ann@example.in"}, {"password", password}};
        // With nullopt the field is left out entirely, which the server reports as
        // missing-input-response.
        if (token) body["captchaToken"] = *token;
        return call("POST", "auth/signin", body);
    }
    // A plain client with no cookies fetches the page. All its Content-Security-Policy values are
    // joined one per line, so a single find searches them all.
    std::string pagePolicy() {
        auto res = cli_->Get("/platform.html");
        EXPECT_TRUE(res);
        // Every policy header applies; the hosting rules add one of their own.
        std::string all;
        if (res)
            for (size_t i = 0; i < res->get_header_value_count("Content-Security-Policy"); ++i)
                all += res->get_header_value("Content-Security-Policy", i) + "\n";
        return all;
    }

    // The four captcha settings: set in start() and unset in both start() and TearDown().
    static constexpr const char* kEnv[] = {"KOVIRA_CAPTCHA_SECRET", "KOVIRA_CAPTCHA_VERIFY_URL",
                                           "KOVIRA_CAPTCHA_SITE_KEY", "KOVIRA_CAPTCHA_SCRIPT_URL"};
    kovira::testing::TempDir dir_{"api-captcha"};
    // Members are destroyed in reverse order: clients and browser first, then the server process,
    // then the verifier, then the folder. The server is therefore gone before the verifier stops
    // answering.
    FakeVerifier fake_;
    ServerProcess proc_;
    std::unique_ptr<kovira::testing::TestBrowser> browser_;
    std::unique_ptr<httplib::Client> cli_;  // the page itself, for its headers
};

// Without the settings, the session gives an empty site key and the page policy allows scripts
// only from itself with no frame source.
TEST_F(CaptchaApi, OffByDefault) {
    start(false);
    Answer s = call("GET", "session");
    EXPECT_EQ(s.body["captchaSiteKey"], "");
    const std::string csp = pagePolicy();
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("frame-src"), std::string::npos) << csp;
    EXPECT_EQ(csp.find(fake_.origin()), std::string::npos) << csp;
    // A token the page never had is not asked for; one sent anyway changes nothing.
    EXPECT_EQ(signIn(kPassword, "whatever").status, 200);
    // No recorded remote IP means the fake verifier received no request at all.
    EXPECT_TRUE(fake_.remoteIps().empty());
}

TEST_F(CaptchaApi, PageLoadsTheWidgetFromItsOriginOnly) {
    start(true);
    Answer s = call("GET", "session");
    EXPECT_EQ(s.body["captchaSiteKey"], kSiteKey);
    EXPECT_EQ(s.body["captchaScriptUrl"], fake_.origin() + "/widget.js");
    const std::string csp = pagePolicy();
    // The verifier's origin must appear as a source ended by ';', and as the only frame source
    // besides 'self'.
    EXPECT_NE(csp.find(fake_.origin() + ";"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-src 'self' " + fake_.origin() + ";"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
}

TEST_F(CaptchaApi, SignInNeedsAGoodTokenAndCaptchaFailuresDoNotCount) {
    start(true);
    Answer none = signIn(kPassword, std::nullopt);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.message(), securityCheckFailed("missing-input-response"));

    // Five refused checks, with a wrong password behind each, lock nothing and count nothing.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(signIn("Wrong1234", "bad-token").message(), securityCheckFailed("invalid-input-response"));
    // A good token with a wrong password now reaches the password check and gets the ordinary
    // credentials error.
    EXPECT_EQ(signIn("Wrong1234", "good-token").message(), "Invalid email or password.");

    // The right password still signs in, which shows the refusals before it left no lock behind.
    Answer ok = signIn(kPassword, "good-token");
    ASSERT_EQ(ok.status, 200) << ok.raw;
    EXPECT_EQ(ok.body["user"]["email"], "ann@example.in");
    // The browser's address is passed to the provider.
    EXPECT_EQ(fake_.remoteIps().back(), "127.0.0.1");
}

TEST_F(CaptchaApi, ForgottenAndChangedPasswordsAreCheckedToo) {
    start(true);
    EXPECT_EQ(call("POST", "auth/forgot", {{"email", "ann@example.in"}}).message(),
              securityCheckFailed("missing-input-response"));
    // With the token missing, no mail may have been written: the outbox is either absent or empty.
    EXPECT_FALSE(fs::exists(data() / "outbox") && !fs::is_empty(data() / "outbox"));
    Answer sent = call("POST", "auth/forgot", {{"email", "ann@example.in"}, {"captchaToken", "good-token"}});
    EXPECT_EQ(sent.status, 200) << sent.raw;

    ASSERT_EQ(signIn(kPassword, "good-token").status, 200);
    json change = {{"current", kPassword}, {"password", "Newpass123"}, {"confirm", "Newpass123"}};
    // The same change is sent twice with only the token differing, so the first refusal comes from
    // the captcha alone.
    change["captchaToken"] = "bad-token";
    EXPECT_EQ(call("POST", "auth/change-password", change).message(), securityCheckFailed("invalid-input-response"));
    change["captchaToken"] = "good-token";
    Answer ok = call("POST", "auth/change-password", change);
    EXPECT_EQ(ok.status, 200) << ok.raw;
}

}  // namespace
