/*
 * Checks captcha tokens with a provider's form-POST endpoint and supplies the page side's
 * settings, all read from environment variables. CaptchaSettings::fromEnvironment builds the
 * settings a CaptchaVerifier keeps. When no secret is set, verify passes every token. Otherwise it
 * splits the verification URL with urlOrigin into origin and path, posts the secret, the token and
 * an optional remote address, and turns anything but an explicit boolean success into a refusal
 * that carries the reason. captchaSiteKey and captchaScriptUrl read their variables again on each
 * call, while a verifier keeps the settings it was built with.
 */
#include "cloud/captcha.hpp"

#include <httplib.h>

#include <cctype>
#include <cstdlib>

#include "cloud/auth.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace kovira::cloud {

namespace {

std::string envValue(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable yields empty. Values are trimmed, so a blank value counts as unset.
    return v ? trim(v) : std::string();
}

CaptchaCheck refused(std::string detail) { return CaptchaCheck{false, std::move(detail)}; }

}  // namespace

CaptchaSettings CaptchaSettings::fromEnvironment() {
    CaptchaSettings s;
    s.secret = envValue("KOVIRA_CAPTCHA_SECRET");
    // An empty URL variable keeps the default.
    if (std::string url = envValue("KOVIRA_CAPTCHA_VERIFY_URL"); !url.empty()) s.verifyUrl = url;
    return s;
}

CaptchaVerifier::CaptchaVerifier(CaptchaSettings settings) : settings_(std::move(settings)) {}

CaptchaCheck CaptchaVerifier::verify(const std::string& token, const std::string& remoteIp) const {
    // With no secret, every token passes.
    if (!configured()) return CaptchaCheck{true, {}};
    if (token.empty()) return refused("missing-input-response");
    // The provider's own limit on a token's length; anything longer is not one of its tokens.
    if (token.size() > 2048) return refused("invalid-input-response");

    const std::string origin = urlOrigin(settings_.verifyUrl);
    if (origin.empty()) return refused("the verification address is not valid");
    std::string path = settings_.verifyUrl.substr(origin.size());
    if (path.empty()) path = "/";

    httplib::Params form{{"secret", settings_.secret}, {"response", token}};
    // Only a well-formed address is forwarded; otherwise the field is left out.
    if (isIpAddress(remoteIp)) form.emplace("remoteip", remoteIp);

    httplib::Client cli(origin);
    // The same limit applies separately to connecting, reading and writing.
    cli.set_connection_timeout(settings_.timeoutSeconds);
    cli.set_read_timeout(settings_.timeoutSeconds);
    cli.set_write_timeout(settings_.timeoutSeconds);
    auto res = cli.Post(path, form);
    if (!res) return refused("the verification service could not be reached");
    if (res->status != 200) return refused("the verification service answered " + std::to_string(res->status));
    json answer;
    try {
        answer = parseJson(res->body);
    } catch (const json::parse_error&) {
        return refused("the verification service gave an unreadable answer");
    }
    if (!answer.is_object()) return refused("the verification service gave an unreadable answer");
    // Only the boolean true counts as success. A string "true" or a number does not.
    if (answer.value("success", json()) == json(true)) return CaptchaCheck{true, {}};
    std::string codes;
    // The provider's codes are joined with commas, so ["a","b"] gives "a,b". Non-string entries
    // are skipped, and when none remain a generic code is used.
    const json errs = answer.value("error-codes", json::array());
    if (errs.is_array())
        for (const auto& e : errs)
            if (e.is_string()) codes += (codes.empty() ? "" : ",") + e.get<std::string>();
    return refused(codes.empty() ? "invalid-input-response" : codes);
}

std::string captchaSiteKey() { return envValue("KOVIRA_CAPTCHA_SITE_KEY"); }

std::string captchaScriptUrl() {
    // With no site key the page shows no widget, so no script is returned, whatever the script
    // variable holds.
    if (captchaSiteKey().empty()) return {};
    std::string url = envValue("KOVIRA_CAPTCHA_SCRIPT_URL");
    return url.empty() ? kDefaultCaptchaScriptUrl : url;
}

std::string urlOrigin(const std::string& url) {
    // The scheme is compared case-insensitively and must be http or https.
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    const std::string s = toLower(url.substr(0, scheme));
    if (s != "http" && s != "https") return {};
    size_t end = url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end);
    if (origin.size() == scheme + 3) return {};
    // Ends up inside a security policy header: host characters only.
    for (size_t i = scheme + 3; i < origin.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(origin[i]);
        // Refusing "@" also refuses user-info before the host.
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return {};
    }
    return origin;
}

}  // namespace kovira::cloud
