// The captcha check against a fake verification service on loopback: what is posted, what passes, and that
// everything short of the provider's explicit success is a refusal.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <chrono>
#include <thread>

#include "loopback_server.hpp"
#include "cloud/captcha.hpp"

namespace kovira::testing {
namespace {

using cloud::CaptchaSettings;
using cloud::CaptchaVerifier;

// Passes the token "good-token" for the secret "s3cret"; "slow-token" answers after two seconds.
class FakeSiteverify {
public:
    // The route is registered before start() below, and the handler records the posted form before
    // looking at the token, so even the refused tokens show up in last() and calls().
    FakeSiteverify() {
        srv_.http().Post("/siteverify", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The handler runs on the server's thread while the test reads last() and calls()
                // from its own thread, so both sides take mu_.
                std::lock_guard lk(mu_);
                last_ = req.params;
                ++calls_;
            }
            const std::string token = req.get_param_value("response");
            // "teapot" gets a bare 418 with no body, which the verifier reports as "the
            // verification service answered 418".
            if (token == "teapot") {
                res.status = 418;
                return;
            }
            // "garbled" answers with HTML under a text/html type, so the reply cannot be read as
            // the provider's JSON and is refused as unreadable.
            if (token == "garbled") return res.set_content("<html>", "text/html");
            // The two-second delay is longer than the one-second timeout that settingsFor sets, so
            // the verifier gives up and reports the service as unreachable.
            if (token == "slow-token") std::this_thread::sleep_for(std::chrono::seconds(2));
            // Success needs both the secret "s3cret" and the token "good-token"; any other
            // combination gets the failure body carrying "invalid-input-response".
            const bool ok = req.get_param_value("secret") == "s3cret" && token == "good-token";
            res.set_content(ok ? R"({"success":true,"error-codes":[]})"
                               : R"({"success":false,"error-codes":["invalid-input-response"]})",
                            "application/json");
        });
        srv_.start();
    }
    std::string url() const { return srv_.origin() + "/siteverify"; }
    // Returns a copy taken under the lock, so later requests cannot change what the test is
    // checking.
    httplib::Params last() {
        std::lock_guard lk(mu_);
        return last_;
    }
    int calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }

private:
    std::mutex mu_;
    // Form parameters of the most recent request; each new request replaces them.
    httplib::Params last_;
    // Counts every request that reaches the handler, including refused ones;
    // EverythingButSuccessIsRefused compares it before and after to prove an empty token is never
    // posted.
    int calls_ = 0;
    // Last: it stops serving before anything its handlers use goes.
    kovira::testing::LoopbackServer srv_;
};

// A one-second timeout is under the two-second delay of "slow-token", so that case always ends in
// a timeout.
CaptchaSettings settingsFor(const std::string& url, const std::string& secret = "s3cret") {
    CaptchaSettings s;
    s.secret = secret;
    s.verifyUrl = url;
    s.timeoutSeconds = 1;
    return s;
}

// "<absent>" tells a missing key apart from a key sent with an empty value.
std::string param(const httplib::Params& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? "<absent>" : it->second;
}

// A default-constructed verifier has no settings, reports configured() as false and passes every
// token, the empty one included.
TEST(Captcha, NotConfiguredSkipsTheCheck) {
    CaptchaVerifier v;
    EXPECT_FALSE(v.configured());
    EXPECT_TRUE(v.verify("", "").passed);
    EXPECT_TRUE(v.verify("anything", "10.0.0.1").passed);
}

TEST(Captcha, GoodTokenPassesWithTheFormTheProviderExpects) {
    FakeSiteverify fake;
    CaptchaVerifier v(settingsFor(fake.url()));
    ASSERT_TRUE(v.configured());
    EXPECT_TRUE(v.verify("good-token", "203.0.113.9").passed);
    auto sent = fake.last();
    EXPECT_EQ(param(sent, "secret"), "s3cret");
    EXPECT_EQ(param(sent, "response"), "good-token");
    EXPECT_EQ(param(sent, "remoteip"), "203.0.113.9");

    // Something that is not an address is not passed on as one.
    EXPECT_TRUE(v.verify("good-token", "in-process").passed);
    // "in-process" is not an address, so the second request carries no remoteip at all.
    EXPECT_EQ(param(fake.last(), "remoteip"), "<absent>");
}

TEST(Captcha, EverythingButSuccessIsRefused) {
    FakeSiteverify fake;
    CaptchaVerifier v(settingsFor(fake.url()));
    struct Case {
        std::string token;
        std::string detail;
    };
    // Each case pairs a token with the exact detail expected; only "bad-token" reaches the
    // provider's own error code.
    for (const Case& c : std::vector<Case>{
             {"bad-token", "invalid-input-response"},
             {"teapot", "the verification service answered 418"},
             {"garbled", "the verification service gave an unreadable answer"},
             {"slow-token", "the verification service could not be reached"},
         }) {
        auto r = v.verify(c.token, "");
        EXPECT_FALSE(r.passed) << c.token;
        EXPECT_EQ(r.detail, c.detail) << c.token;
    }
    // The right token with the wrong secret is still a refusal.
    EXPECT_FALSE(CaptchaVerifier(settingsFor(fake.url(), "other")).verify("good-token", "").passed);

    // No token at all never reaches the provider.
    const int before = fake.calls();
    // An empty token is refused locally with "missing-input-response", so the fake's call count
    // stays at its earlier value.
    auto none = v.verify("", "");
    EXPECT_FALSE(none.passed);
    EXPECT_EQ(none.detail, "missing-input-response");
    EXPECT_EQ(fake.calls(), before);
}

TEST(Captcha, ProviderDownIsARefusal) {
    int port;
    {
        // The probe takes a free loopback port and is destroyed at the end of this block, before
        // the verifier tries to connect to it.
        httplib::Server probe;
        port = probe.bind_to_any_port("127.0.0.1");
    }
    CaptchaVerifier v(settingsFor("http://127.0.0.1:" + std::to_string(port) + "/siteverify"));
    auto r = v.verify("good-token", "");
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.detail, "the verification service could not be reached");
    // A verify URL that cannot be parsed is also a refusal, not an exception.
    EXPECT_FALSE(CaptchaVerifier(settingsFor("not a url")).verify("good-token", "").passed);
}

// urlOrigin keeps only the scheme, host and port of http or https URLs; the first case loses
// "/turnstile/v0/api.js?render=explicit". Other schemes, text containing a semicolon and spaces,
// and the empty string all give "".
TEST(Captcha, WidgetOriginForThePagePolicy) {
    struct Case {
        const char* url;
        const char* origin;
    };
    for (const Case& c : std::vector<Case>{
             {"https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit", "https://challenges.cloudflare.com"},
             {"http://127.0.0.1:4567/widget.js", "http://127.0.0.1:4567"},
             {"https://widget.example.in", "https://widget.example.in"},
             {"javascript:alert(1)", ""},
             {"https://evil.example; script-src *", ""},
             {"ftp://files.example/api.js", ""},
             {"", ""},
         })
        EXPECT_EQ(cloud::urlOrigin(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace kovira::testing
