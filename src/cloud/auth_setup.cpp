// The first start's set-up page: creates the first super administrator, once, from loopback only.
#include <cctype>

#include "cloud/auth_internal.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"

namespace kovira::cloud {

namespace {

// The same text is inlined into the page and hashed into the Content-Security-Policy, so editing
// it keeps both in step. Any other inline style would be blocked by the policy.
const char* const kSetupStyle =
    "body{font-family:system-ui,sans-serif;max-width:28rem;margin:3rem auto;padding:0 1rem;color:#1f2937}"
    "label{display:block;margin:1rem 0}input{display:block;width:100%;padding:.5rem;margin-top:.25rem;box-sizing:border-box}"
    "button{padding:.6rem 1.2rem}.error{color:#b91c1c}";

// Wraps body in a fixed page, so body must already be escaped HTML. The headers forbid caching,
// framing and referrers, and they block every resource except that one style.
RestResponse htmlPage(int status, const std::string& body) {
    RestResponse r;
    r.status = status;
    r.body = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
             "content=\"width=device-width, initial-scale=1\"><title>KOVIRA cloud set-up</title><style>" +
             std::string(kSetupStyle) + "</style></head><body><main><h1>KOVIRA cloud set-up</h1>" + body +
             "</main></body></html>\n";
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"Cache-Control", "no-store"},
                 {"Content-Security-Policy", "default-src 'none'; style-src '" + cspHash(kSetupStyle) +
                                                 "'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
                 {"X-Frame-Options", "DENY"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Referrer-Policy", "no-referrer"}};
    return r;
}

// The token, the e-mail and the error are all escaped before they enter the markup. The browser's
// minlength of 8 mirrors the rule addUser applies, and addUser still decides.
std::string setupForm(const std::string& token, const std::string& email, const std::string& error) {
    std::string s = "<p>Create the super administrator of this KOVIRA cloud. This page works once.</p>";
    if (!error.empty()) s += "<p class=\"error\">" + htmlEscape(error) + "</p>";
    s += "<form method=\"post\" action=\"/setup/" + htmlEscape(token) +
         "\"><label>E-mail <input type=\"email\" name=\"email\" required autocomplete=\"username\" value=\"" +
         htmlEscape(email) +
         "\"></label><label>Password (at least 8 characters) <input type=\"password\" name=\"password\" "
         "minlength=\"8\" required autocomplete=\"new-password\"></label>"
         "<button type=\"submit\">Create administrator</button></form>";
    return s;
}

// Decodes form-encoded text. "+" becomes a space, and a "%" followed by two hex digits becomes
// that byte ("%2F" gives "/"). A "%" without two hex digits after it stays literal.
std::string formDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string formField(const std::string& body, const std::string& name) {
    size_t pos = 0;
    // The "<=" lets an empty body, or the last pair, be examined once. After the last pair, pos
    // moves past the end and the loop stops.
    while (pos <= body.size()) {
        size_t amp = body.find('&', pos);
        if (amp == std::string::npos) amp = body.size();
        std::string_view pair(body.data() + pos, amp - pos);
        size_t eq = pair.find('=');
        if (formDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : formDecode(pair.substr(eq + 1));
        pos = amp + 1;
    }
    return {};
}

}  // namespace

// Runs under setupMu. If the cloud has users, set-up is closed and the answer is empty. Otherwise
// an open token is reused, so repeated calls give the same address until it is used.
std::string AuthService::openFirstRunSetup() {
    std::lock_guard lock(impl_->setupMu);
    auto lease = impl_->pool.lease();
    if (countUsers(*lease) > 0) {
        impl_->setupToken.clear();
        return {};
    }
    if (impl_->setupToken.empty()) impl_->setupToken = randomHex(32);
    return "/setup/" + impl_->setupToken;
}

RestResponse AuthService::setupPage(const std::string& token, const std::string& method, const std::string& formBody,
                                    const std::string& clientAddress) {
    // The loopback check comes before the lock and the token check, so a remote request learns
    // nothing about either.
    if (!isLoopbackAddress(clientAddress))
        return htmlPage(403, "<p>The set-up page answers only on the machine that runs KOVIRA cloud.</p>");
    std::lock_guard lock(impl_->setupMu);
    // Both tokens are hashed first, so the comparison is always between equal-length digests,
    // whatever length the request's token has.
    if (impl_->setupToken.empty() || !secretEquals(sha256Raw(token), sha256Raw(impl_->setupToken)))
        return htmlPage(404, "<p>This set-up address is not valid (it works once).</p>");
    // Any method other than POST just shows the empty form.
    if (method != "POST") return htmlPage(200, setupForm(token, "", ""));
    const std::string email = formField(formBody, "email");
    const std::string password = formField(formBody, "password");
    try {
        auto lease = impl_->pool.lease();
        // With onlyIfFirst set, addUser refuses with 409 when users exist. Holding setupMu here
        // also stops two posts from running at once.
        json user = addUser(*lease, email, password, "super_admin", impl_->clock, true);
        impl_->setupToken.clear();
        // The way back to the application, whose address differs from this page's.
        std::string site = impl_->opts.siteUrl;
        while (!site.empty() && site.back() == '/') site.pop_back();
        return htmlPage(200, "<p>The super administrator " + htmlEscape(user["email"].get<std::string>()) +
                                 " was created. Sign in from the KOVIRA application; this page is closed now.</p>"
                                 "<p><a href=\"" + htmlEscape(site + "/platform") + "\">Open KOVIRA and sign in →</a></p>");
    } catch (const AuthError& e) {
        // The cloud is already set up, so the token is dropped and 410 marks this address as gone.
        if (e.status() == 409) {
            impl_->setupToken.clear();
            return htmlPage(410, "<p>KOVIRA cloud is already set up.</p>");
        }
        // A weak-password refusal is reworded to the form's 8-character rule. The token stays open
        // and the entered e-mail is kept.
        std::string msg = e.code() == "weak_password" ? "The password must be at least 8 characters." : e.what();
        return htmlPage(400, setupForm(token, email, msg));
    } catch (const std::exception&) {
        // An unexpected failure also keeps the token open for another try.
        return htmlPage(500, setupForm(token, email, "The administrator could not be created. Please try again."));
    }
}

}  // namespace kovira::cloud
