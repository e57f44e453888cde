#pragma once
// Checks the token a captcha widget gave the browser with the provider's verification endpoint (the
// Turnstile "siteverify" form POST: secret, response, remoteip -> {"success", "error-codes"}).
// Off unless a secret is configured: without one every check passes untouched, so installations without a
// captcha behave exactly as before. With one, anything short of the provider's explicit success is a
// refusal, an unreachable or garbled provider included.
#include <string>

namespace kovira::cloud {

constexpr const char* kDefaultCaptchaVerifyUrl = "https://challenges.cloudflare.com/turnstile/v0/siteverify";

struct CaptchaSettings {
    std::string secret;  // the provider's server-side secret; empty: no captcha
    std::string verifyUrl = kDefaultCaptchaVerifyUrl;
    int timeoutSeconds = 8;

    bool configured() const { return !secret.empty(); }
    // KOVIRA_CAPTCHA_SECRET and KOVIRA_CAPTCHA_VERIFY_URL.
    static CaptchaSettings fromEnvironment();
};

struct CaptchaCheck {
    bool passed = false;
    std::string detail;  // why it did not pass (the provider's error codes, or what went wrong reaching it)
};

class CaptchaVerifier {
public:
    explicit CaptchaVerifier(CaptchaSettings settings = {});

    bool configured() const { return settings_.configured(); }
    // `remoteIp` is passed on when it is an address; the provider treats it as a hint.
    CaptchaCheck verify(const std::string& token, const std::string& remoteIp) const;

private:
    CaptchaSettings settings_;
};

// The page side: the public site key (KOVIRA_CAPTCHA_SITE_KEY; empty: the page shows no widget) and where the
// widget script comes from (KOVIRA_CAPTCHA_SCRIPT_URL).
constexpr const char* kDefaultCaptchaScriptUrl = "https://challenges.cloudflare.com/turnstile/v0/api.js?render=explicit";
std::string captchaSiteKey();
std::string captchaScriptUrl();  // empty when no site key is set
// "scheme://host[:port]" of a URL; empty when it has none.
std::string urlOrigin(const std::string& url);

}  // namespace kovira::cloud
