// The authentication service on both engines: sign-in, tokens, refresh rotation, recovery, administration,
// rate limits, the first start's set-up and the secrets file.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cloud/auth.hpp"
#include "cloud_fixture.hpp"
#include "common/hash.hpp"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;

// Signing secret handed to the service in SetUp; tests verify and forge tokens against this same
// value, so the two must stay identical.
const std::string kSecret = "test-signing-secret-0123456789abcdef0123456789";
// Service key for the service; presenting exactly this string as a bearer yields a service
// identity, and administration routes accept nothing else.
const std::string kServiceKey = "test-service-key-0123456789abcdef0123456789ab";
// Client A's password, set in SetUp; it has letters and digits and is at least eight characters
// long, so it passes the password rule tested later.
const std::string kPwA = "Alpha#2026";

// mkdtemp rewrites the trailing X characters of the buffer in place, which is why the string's
// mutable data is passed and then returned.
std::string makeTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "kovira-auth-XXXXXX").string();
    return ::mkdtemp(tmpl.data());
}

// Reads the file in binary mode so the CRLF line ends of rendered mail reach the assertions
// unchanged.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps only .eml entries and sorts them by path; a missing or unreadable directory gives an empty
// list, because the error code absorbs the failure.
std::vector<fs::path> outboxFiles(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".eml") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The pattern pins the one-hour lifetime and the recovery type, so a mail of any other shape
// yields an empty string, which callers catch with a size check.
std::string recoveryToken(const std::string& mail) {
    std::smatch m;
    std::regex re("#access_token=([0-9a-f]+)&expires_in=3600&type=recovery");
    return std::regex_search(mail, m, re) ? m[1].str() : std::string();
}

// Parameterised fixture whose SetUp builds a fresh mailer writing into a private temporary outbox,
// plus an auth service over the base fixture's pool and clock, so each test starts with an empty
// outbox and a known password for client A.
class CloudAuthTest : public CloudFixture {
protected:
    void SetUp() override {
        CloudFixture::SetUp();
        // A fatal failure in the base SetUp leaves the pool unusable, so the service is not built
        // on top of it.
        if (HasFatalFailure()) return;
        outbox_ = makeTempDir();
        mailer_ = std::make_unique<cloud::OutboxMailer>(outbox_, clock_);
        cloud::AuthOptions opts;
        opts.siteUrl = "https://books.example.in/";
        // Address-wide failure limit for this fixture; the spraying check in the rate-limit test
        // depends on it being 8.
        opts.addressFailures = 8;
        auth_ = std::make_unique<cloud::AuthService>(*pool_, cloud::DeploymentSecrets{kSecret, kServiceKey}, *mailer_,
                                                     opts, clock_);
        // Stores a real hash for client A, so signing in with kPwA succeeds; the stored hash is
        // later checked to be argon2id.
        sql("UPDATE auth_users SET password_hash = $1 WHERE id = $2", {cloud::hashPassword(kPwA), kClientA.id});
    }
    void TearDown() override {
        std::error_code ec;
        // The guard skips removal when SetUp stopped before the outbox was created.
        if (!outbox_.empty()) fs::remove_all(outbox_, ec);
    }

    // Builds a REST request and dispatches it as if it came from addr. An empty bearer sends no
    // authorization header and a null body sends no body, which is how routes are probed for
    // missing input.
    RestResponse authCall(const std::string& method, const std::string& path, const json& body = nullptr,
                          const std::string& bearer = {}, QueryList query = {}, const std::string& addr = "10.0.0.1") {
        cloud::RestRequest req;
        req.method = method;
        req.path = path;
        req.query = std::move(query);
        if (!bearer.empty()) req.headers["authorization"] = "Bearer " + bearer;
        if (!body.is_null()) req.body = jsonText(body);
        return auth_->handle(req, addr);
    }
    // Password grant: the credentials travel in the JSON body and the grant type in the query
    // string.
    RestResponse signIn(const std::string& email, const std::string& password, const std::string& addr = "10.0.0.1") {
        return authCall("POST", "token", {{"email", email}, {"password", password}}, {}, {{"grant_type", "password"}},
                        addr);
    }
    // Refresh grant on the same route, chosen only by the grant_type query value.
    RestResponse refresh(const std::string& token) {
        return authCall("POST", "token", {{"refresh_token", token}}, {}, {{"grant_type", "refresh_token"}});
    }
    // Yields an empty string when the response has no access token, such as an error answer.
    std::string accessTokenOf(const RestResponse& r) { return parsed(r).value("access_token", std::string()); }
    // Asks the service directly, without HTTP, whether the bearer yields an identity; an empty
    // optional counts as refused.
    bool accepted(const std::string& token) { return auth_->identityFromAuthorization("Bearer " + token).has_value(); }

    std::string outbox_;
    std::unique_ptr<cloud::OutboxMailer> mailer_;
    std::unique_ptr<cloud::AuthService> auth_;
};

TEST_P(CloudAuthTest, SignInGivesSignedClaimsAndOneAnswerForEveryFailure) {
    // The address is padded and mixed-case; the user e-mail in the answer shows it was trimmed and
    // lowercased before lookup.
    RestResponse ok = signIn("  A@Client.IN ", kPwA);
    ASSERT_EQ(ok.status, 200) << ok.body;
    json s = parsed(ok);
    EXPECT_EQ(s["token_type"], "bearer");
    EXPECT_EQ(s["expires_in"], 3600);
    // The refresh token is an opaque 64-character string, unlike the access token, which is a
    // signed JWT.
    EXPECT_EQ(s["refresh_token"].get<std::string>().size(), 64u);
    EXPECT_EQ(s["user"]["email"], "a@client.in");
    EXPECT_FALSE(s["user"].contains("password_hash"));
    // The clock counts milliseconds and JWT times count seconds, hence the division by 1000 for
    // the verification time.
    auto claims = cloud::verifyJwt(s["access_token"], kSecret, kMay2026 / 1000);
    ASSERT_TRUE(claims);
    EXPECT_EQ((*claims)["sub"], kClientA.id);
    EXPECT_EQ((*claims)["email"], "a@client.in");
    EXPECT_EQ((*claims)["role"], "client") << "the role comes from the profile";
    EXPECT_TRUE((*claims)["app_metadata"].is_object());
    EXPECT_EQ((*claims)["iat"], kMay2026 / 1000);
    // The issue time equals the fixture clock and the expiry lies 3600 seconds later, matching
    // expires_in.
    EXPECT_EQ((*claims)["exp"], kMay2026 / 1000 + 3600);
    EXPECT_EQ(s["expires_at"], (*claims)["exp"]);

    auto stored = sql("SELECT password_hash, last_sign_in_at FROM auth_users WHERE id = $1", {kClientA.id});
    // rfind at position 0 tests only that the stored hash begins with the argon2id prefix.
    EXPECT_EQ(stored[0]["password_hash"].get<std::string>().rfind("$argon2id$", 0), 0u);
    // The sign-in stamp comes from the injected clock, not from wall time.
    EXPECT_EQ(stored[0]["last_sign_in_at"], timestampFromMs(kMay2026));

    // A wrong password, an unknown e-mail and a login without a password answer alike.
    RestResponse wrong = signIn("a@client.in", "Alpha#2025");
    RestResponse unknown = signIn("nobody@client.in", kPwA);
    RestResponse noPassword = signIn(kAgent.email, kPwA);
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(parsed(wrong)["error_code"], "invalid_credentials");
    // Identical status and body for all three cases mean the answer does not reveal whether the
    // account exists or has a password.
    EXPECT_EQ(unknown.status, wrong.status);
    EXPECT_EQ(unknown.body, wrong.body);
    EXPECT_EQ(noPassword.body, wrong.body);

    // An empty password counts as wrong credentials, while a missing password key below is a
    // validation failure.
    EXPECT_EQ(parsed(signIn("a@client.in", "")).value("error_code", ""), "invalid_credentials");
    RestResponse missing = authCall("POST", "token", {{"email", "a@client.in"}}, {}, {{"grant_type", "password"}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(parsed(missing)["error_code"], "validation_failed");
    // An unsupported grant type is refused with 400.
    EXPECT_EQ(authCall("POST", "token", {{"email", "a@client.in"}}, {}, {{"grant_type", "magic"}}).status, 400);
}

TEST_P(CloudAuthTest, TamperedExpiredAndSignedOutTokensAreRefused) {
    const std::string token = accessTokenOf(signIn("a@client.in", kPwA));
    auto who = auth_->identityFromAuthorization("Bearer " + token);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->userId, kClientA.id);
    EXPECT_EQ(who->email, kClientA.email);
    EXPECT_EQ(who->role, "client");
    // Baseline: the untouched token reaches the user route, so the 401s in the loop come from the
    // changes alone.
    EXPECT_EQ(authCall("GET", "user", nullptr, token).status, 200);

    // The first and last dots separate header, payload and signature.
    const size_t d1 = token.find('.'), d2 = token.rfind('.');
    // Time zero lies before the token's expiry, so this call only recovers the claims to copy.
    json claims = *cloud::verifyJwt(token, kSecret, 0);
    json raised = claims;
    raised["role"] = "admin";
    raised["sub"] = kAdmin.id;
    // Keeps the original header and signature but swaps in escalated claims, so only the signature
    // check can catch it.
    const std::string forgedPayload = token.substr(0, d1 + 1) + base64UrlEncode(jsonText(raised)) + token.substr(d2);
    std::string flipped = token;
    // Replaces the last signature character with a different one, whatever it was.
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    // An unsigned token claiming alg none with an empty signature part.
    const std::string none = base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                             base64UrlEncode(jsonText(raised)) + ".";
    // A well-formed token whose signature uses another key.
    const std::string otherSecret = cloud::signJwt(raised, "another-secret-0123456789abcdef0123456789");
    // Each bad token must fail both the direct identity check and the HTTP route, which answers
    // 401.
    for (const std::string& bad : {forgedPayload, flipped, none, otherSecret, std::string("not.a.token"),
                                   token + ".extra"}) {
        EXPECT_FALSE(accepted(bad)) << bad;
        EXPECT_EQ(authCall("GET", "user", nullptr, bad).status, 401);
    }
    // Any scheme other than Bearer yields no identity at all, not an anonymous one.
    EXPECT_FALSE(auth_->identityFromAuthorization("Basic " + token));
    // An empty header yields an anonymous identity, as distinct from a refused one.
    EXPECT_TRUE(auth_->identityFromAuthorization("")->anonymous());

    // 3599 seconds in, the token still works; one more second reaches exp and it is refused, so
    // the expiry instant itself is already invalid.
    clock_.advance(3599 * 1000);
    EXPECT_TRUE(accepted(token));
    clock_.advance(1000);
    EXPECT_FALSE(accepted(token)) << "exp reached";
    // Resets the clock so the following sign-ins issue tokens from the start time again.
    clock_.set(kMay2026);

    // Signing out ends the session's access tokens too; "local" leaves the user's other sessions alone.
    const std::string second = accessTokenOf(signIn("a@client.in", kPwA));
    EXPECT_EQ(authCall("POST", "logout", nullptr, token, {{"scope", "local"}}).status, 204);
    EXPECT_FALSE(accepted(token));
    EXPECT_TRUE(accepted(second));
    // Logging out without a scope also ends the session that issued the bearer.
    EXPECT_EQ(authCall("POST", "logout", nullptr, second).status, 204);
    EXPECT_FALSE(accepted(second));

    // A deleted login's token is dead at once.
    const std::string third = accessTokenOf(signIn("a@client.in", kPwA));
    ASSERT_TRUE(accepted(third));
    // Deletes the row behind the service's back; the refusal that follows shows validation
    // consults the database and not only the signature.
    sql("DELETE FROM auth_users WHERE id = $1", {kClientA.id});
    EXPECT_FALSE(accepted(third));

    // The raw service key is accepted as a bearer without being a JWT, and the identity is marked
    // as the service.
    auto service = auth_->identityFromAuthorization("Bearer " + kServiceKey);
    ASSERT_TRUE(service);
    EXPECT_TRUE(service->service);
}

TEST_P(CloudAuthTest, RefreshRotatesAndReuseEndsTheWholeSession) {
    json first = parsed(signIn("a@client.in", kPwA));
    json other = parsed(signIn("a@client.in", kPwA));  // a second device
    const std::string rt0 = first["refresh_token"];
    // Looking up by hash finds one row and looking up by the raw token finds none, so the plain
    // token never sits in the table.
    auto stored = sql("SELECT token_hash FROM auth_refresh_tokens WHERE token_hash = $1", {sha256Hex(rt0)});
    EXPECT_EQ(stored.size(), 1u) << "stored as its SHA-256";
    EXPECT_TRUE(sql("SELECT token_hash FROM auth_refresh_tokens WHERE token_hash = $1", {rt0}).empty());

    RestResponse r1 = refresh(rt0);
    ASSERT_EQ(r1.status, 200) << r1.body;
    json s1 = parsed(r1);
    // Rotation issues a new refresh token but keeps the session id, so both access tokens belong
    // to one session family.
    EXPECT_NE(s1["refresh_token"], rt0);
    EXPECT_EQ(cloud::verifyJwt(s1["access_token"], kSecret, 0)->at("session_id"),
              cloud::verifyJwt(first["access_token"], kSecret, 0)->at("session_id"));
    EXPECT_TRUE(accepted(s1["access_token"]));

    // The spent token comes back: the session ends, every token of it with it.
    RestResponse reuse = refresh(rt0);
    EXPECT_EQ(reuse.status, 400);
    EXPECT_EQ(parsed(reuse)["error_code"], "refresh_token_already_used");
    // The token issued by the rotation is dead too, because the reuse revoked the whole session.
    EXPECT_EQ(refresh(s1["refresh_token"]).status, 400);
    EXPECT_FALSE(accepted(s1["access_token"]));
    EXPECT_FALSE(accepted(first["access_token"]));
    // The other device's session is a different family.
    EXPECT_TRUE(accepted(other["access_token"]));
    EXPECT_EQ(refresh(other["refresh_token"]).status, 200);

    // An unknown token gives a different error code than a reused one.
    EXPECT_EQ(parsed(refresh("0123")).value("error_code", ""), "refresh_token_not_found");
    json late = parsed(signIn("a@client.in", kPwA));
    // 31 days after sign-in the refresh is refused as an expired session, even though the token
    // itself was never used.
    clock_.advance(31LL * 86400 * 1000);
    EXPECT_EQ(parsed(refresh(late["refresh_token"])).value("error_code", ""), "session_expired");
}

TEST_P(CloudAuthTest, RecoveryMailLandsInTheOutboxAndItsLinkWorksOnce) {
    RestResponse known = authCall("POST", "recover", {{"email", "A@client.in"}});
    RestResponse unknown = authCall("POST", "recover", {{"email", "nobody@client.in"}});
    EXPECT_EQ(known.status, 200);
    EXPECT_EQ(unknown.status, known.status);
    // The same status and body for both mean recovery does not reveal which accounts exist.
    EXPECT_EQ(unknown.body, known.body);

    auto files = outboxFiles(outbox_);
    ASSERT_EQ(files.size(), 1u) << "a mail for the known account only";
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    // Owner-only permissions, since the mail carries a live recovery link.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string mail = readAll(files[0]);
    // The Date header comes first and is formatted from the injected clock, with a CRLF line end.
    EXPECT_EQ(mail.rfind("Date: Fri, 01 May 2026 00:00:00 +0000\r\n", 0), 0u) << mail;
    // Each header must follow a CRLF; the last entry checks the blank line that separates headers
    // from the body.
    for (const char* header : {"\r\nFrom: KOVIRA <no-reply@kovira.local>\r\n", "\r\nTo: a@client.in\r\n",
                               "\r\nSubject: Reset your KOVIRA password\r\n", "\r\nMessage-ID: <",
                               "\r\nContent-Type: text/plain; charset=utf-8\r\n", "\r\n\r\nHello,\r\n"})
        EXPECT_NE(mail.find(header), std::string::npos) << header;
    // The link is built from siteUrl, whose trailing slash joins the page name without a doubled
    // slash.
    EXPECT_NE(mail.find("https://books.example.in/platform.html#access_token="), std::string::npos);
    const std::string token = recoveryToken(mail);
    ASSERT_EQ(token.size(), 64u) << mail;
    // Only the token's SHA-256 is stored, as with refresh tokens.
    EXPECT_EQ(sql("SELECT user_id FROM auth_recovery_tokens WHERE token_hash = $1", {sha256Hex(token)}).size(), 1u);

    RestResponse session = authCall("POST", "verify", {{"type", "recovery"}, {"token", token}});
    ASSERT_EQ(session.status, 200) << session.body;
    EXPECT_EQ(parsed(session)["user"]["id"], kClientA.id);
    // A second use of the same link is refused with 403: recovery tokens are single-use.
    RestResponse again = authCall("POST", "verify", {{"type", "recovery"}, {"token", token}});
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(parsed(again)["error_code"], "otp_expired");

    // The recovered session sets the new password, stamping pw_set_at.
    clock_.advance(60 * 1000);
    RestResponse put = authCall("PUT", "user", {{"password", "Newpass#1"}}, accessTokenOf(session));
    ASSERT_EQ(put.status, 200) << put.body;
    // pw_set_at comes from the clock at the moment of the change, one minute after the start.
    EXPECT_EQ(parsed(put)["user_metadata"]["pw_set_at"], timestampFromMs(kMay2026 + 60 * 1000));
    EXPECT_EQ(signIn("a@client.in", kPwA).status, 400);
    EXPECT_EQ(signIn("a@client.in", "Newpass#1").status, 200);
    // Even with a valid recovered session, a short password is refused with 422.
    EXPECT_EQ(authCall("PUT", "user", {{"password", "short"}}, accessTokenOf(session)).status, 422);

    // A newer link replaces the older one, and a link older than an hour is dead.
    authCall("POST", "recover", {{"email", "a@client.in"}});
    authCall("POST", "recover", {{"email", "a@client.in"}});
    files = outboxFiles(outbox_);
    // One mail from earlier plus the two new ones.
    ASSERT_EQ(files.size(), 3u);
    std::vector<std::string> tokens = {recoveryToken(readAll(files[1])), recoveryToken(readAll(files[2]))};
    // Files are named by time then random text: find which one is the newer by the database.
    int live = sql("SELECT user_id FROM auth_recovery_tokens WHERE token_hash = $1", {sha256Hex(tokens[0])}).empty();
    // The replaced link is refused even though it is still within its hour.
    EXPECT_EQ(authCall("POST", "verify", {{"type", "recovery"}, {"token", tokens[1 - live]}}).status, 403);
    clock_.advance(3600 * 1000 + 1);
    // One hour and one millisecond later, the surviving link is refused too.
    EXPECT_EQ(authCall("POST", "verify", {{"type", "recovery"}, {"token", tokens[live]}}).status, 403);
}

TEST_P(CloudAuthTest, AdministrationAnswersOnlyTheServiceKey) {
    const std::string userToken = accessTokenOf(signIn("a@client.in", kPwA));
    const json create = {{"email", "New@Client.in"}, {"password", "Start#123"}, {"app_metadata", {{"role", "client"}}}};
    struct Case {
        std::string bearer;
        int status;
    };
    // Every non-service bearer: none, a wrong string, the key cut or extended by one character,
    // the signing secret, and a valid user token. Only the user token is authenticated, so it gets
    // 403 where the others get 401.
    for (const Case& c : std::vector<Case>{{"", 401},
                                           {"wrong", 401},
                                           {kServiceKey.substr(0, kServiceKey.size() - 1), 401},
                                           {kServiceKey + "x", 401},
                                           {kSecret, 401},
                                           {userToken, 403}}) {
        EXPECT_EQ(authCall("GET", "admin/users", nullptr, c.bearer).status, c.status) << c.bearer;
        EXPECT_EQ(authCall("POST", "admin/users", create, c.bearer).status, c.status) << c.bearer;
        EXPECT_EQ(authCall("DELETE", "admin/users/" + kClientB.id, nullptr, c.bearer).status, c.status);
    }
    // None of the refused creates left a login behind.
    EXPECT_EQ(sql("SELECT id FROM auth_users WHERE email = $1", {"new@client.in"}).size(), 0u);

    // A user's own change reaches user_metadata only: no role, no application metadata, no e-mail.
    RestResponse self = authCall("PUT", "user",
                                 {{"app_metadata", {{"role", "super_admin"}}}, {"data", {{"role", "super_admin"}}}},
                                 userToken);
    ASSERT_EQ(self.status, 200) << self.body;
    // Role and application metadata keep their old values despite both attempts to set them.
    EXPECT_EQ(parsed(self)["role"], "client");
    EXPECT_EQ(parsed(self)["app_metadata"], json::object());
    // The token issued before the change still yields the client role.
    EXPECT_EQ(auth_->identityFromAuthorization("Bearer " + userToken)->role, "client");
    // Changing one's own e-mail is refused with 400.
    EXPECT_EQ(authCall("PUT", "user", {{"email", "admin@firm.in"}}, userToken).status, 400);

    RestResponse made = authCall("POST", "admin/users", create, kServiceKey);
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = parsed(made)["id"];
    // Administrative creation normalises the address the same way sign-in does.
    EXPECT_EQ(parsed(made)["email"], "new@client.in");
    EXPECT_EQ(parsed(made)["role"], "client");
    // Creating the same address a second time fails with email_exists.
    EXPECT_EQ(parsed(authCall("POST", "admin/users", create, kServiceKey)).value("error_code", ""), "email_exists");

    // The email query filters the list down to the login just made.
    json list = parsed(authCall("GET", "admin/users", nullptr, kServiceKey, {{"email", "new@client.in"}}));
    ASSERT_EQ(list["users"].size(), 1u);
    EXPECT_EQ(list["users"][0]["id"], id);
    EXPECT_EQ(parsed(authCall("GET", "admin/users", nullptr, kServiceKey))["total"], 7);

    EXPECT_EQ(signIn("new@client.in", "Start#123").status, 200);
    RestResponse set = authCall("PUT", "admin/users/" + id,
                                {{"password", "Other#456"}, {"app_metadata", {{"is_auditing", true}}}}, kServiceKey);
    ASSERT_EQ(set.status, 200) << set.body;
    // The administrative update merges the new key into the existing application metadata rather
    // than replacing it, so the role stays.
    EXPECT_EQ(parsed(set)["app_metadata"], json::parse(R"({"role":"client","is_auditing":true})"));
    // The administrative password change takes effect at once: the old password fails and the new
    // one works.
    EXPECT_EQ(signIn("new@client.in", "Start#123").status, 400);
    EXPECT_EQ(signIn("new@client.in", "Other#456").status, 200);

    EXPECT_EQ(authCall("DELETE", "admin/users/" + id, nullptr, kServiceKey).status, 200);
    EXPECT_EQ(authCall("GET", "admin/users/" + id, nullptr, kServiceKey).status, 404);
    // A malformed id answers 404, just like an unknown one.
    EXPECT_EQ(authCall("GET", "admin/users/not-a-uuid", nullptr, kServiceKey).status, 404);
    // The deleted login can no longer sign in.
    EXPECT_EQ(signIn("new@client.in", "Other#456").status, 400);
}

TEST_P(CloudAuthTest, FailedSignInsSlowTheGuesserForABoundedTimeOnly) {
    // Five failures for one account from one address throttle that account and address pair.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(signIn("a@client.in", "guess" + std::to_string(i), "10.0.0.2").status, 400);
    // Throttled now from that address, the right password included.
    RestResponse slowed = signIn("a@client.in", kPwA, "10.0.0.2");
    ASSERT_EQ(slowed.status, 429);
    EXPECT_EQ(parsed(slowed)["error_code"], "over_request_rate_limit");
    // Retry-After is given in whole seconds.
    const int wait = std::stoi(slowed.header("Retry-After"));
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, 180) << "one failure's share of the 15-minute window";
    EXPECT_EQ(signIn("b@client.in", "anything", "10.0.0.2").status, 400) << "other accounts are not slowed";
    // The stranger's failures never keep the owner out: the right password from another address gets in.
    EXPECT_EQ(signIn("a@client.in", kPwA, "10.0.0.1").status, 200);
    EXPECT_EQ(signIn("a@client.in", "guess9", "10.0.0.2").status, 429) << "the guesser is still slowed";

    // Waiting exactly the advertised time lifts the throttle, and the right password gets in.
    clock_.advance(wait * 1000LL);
    EXPECT_EQ(signIn("a@client.in", kPwA, "10.0.0.2").status, 200);
    // Success clears that address's failures on the account.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(signIn("a@client.in", "again" + std::to_string(i), "10.0.0.3").status, 400);
    EXPECT_EQ(signIn("a@client.in", kPwA, "10.0.0.3").status, 429);
    // Success from another address does not lift the throttle on the third address, which ends
    // only when the 15-minute window passes.
    EXPECT_EQ(signIn("a@client.in", kPwA, "10.0.0.1").status, 200);
    clock_.advance(15 * 60 * 1000);
    EXPECT_EQ(signIn("a@client.in", kPwA, "10.0.0.3").status, 200);

    // One address spraying many accounts is slowed as a whole (8 failures in this fixture).
    for (int i = 0; i < 8; ++i) EXPECT_EQ(signIn("user" + std::to_string(i) + "@x.in", "pw", "10.6.6.6").status, 400);
    EXPECT_EQ(signIn("a@client.in", kPwA, "10.6.6.6").status, 429);
    // Other addresses are unaffected by the address-wide limit.
    EXPECT_EQ(signIn("a@client.in", kPwA, "10.0.0.9").status, 200);

    // Recovery mails: three per account in the window, counted alike whether the account exists or not.
    for (const char* email : {"a@client.in", "ghost@client.in"}) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(authCall("POST", "recover", {{"email", email}}, {}, {}, "10.1.1.1").status, 200);
        // The fourth request is refused although it comes from a new address, so this limit counts
        // per e-mail, not per address.
        EXPECT_EQ(authCall("POST", "recover", {{"email", email}}, {}, {}, "10.1.1.2").status, 429) << email;
    }
}

TEST_P(CloudAuthTest, OwnChangesFollowThePasswordRuleAndKeepThePasswordAge) {
    const std::string token = accessTokenOf(signIn("a@client.in", kPwA));
    ASSERT_FALSE(token.empty());
    struct Case {
        const char* password;
        int status;
    };
    // The application's forms ask for 8 characters with letters and digits; so does the backend.
    for (const Case& c : std::vector<Case>{
             {"aaaaaa", 422}, {"abcdefgh", 422}, {"12345678", 422}, {"Abc1234", 422}, {"Abcd1234", 200}}) {
        // Cases: six letters, letters only, digits only, seven characters, and eight with letters
        // and digits; only the last meets the rule, and it actually changes the password.
        RestResponse put = authCall("PUT", "user", {{"password", c.password}}, token);
        EXPECT_EQ(put.status, c.status) << c.password << " " << put.body;
    }
    // The clock has not moved, so the successful change above stamped pw_set_at with the start
    // time.
    const std::string stamped = timestampFromMs(kMay2026);
    // The expiry clock is the server's: a caller cannot push its own password age into the future.
    RestResponse forged = authCall("PUT", "user", {{"data", {{"pw_set_at", "2099-01-01T00:00:00Z"}}}}, token);
    // A client-supplied pw_set_at is refused outright, not silently dropped.
    EXPECT_EQ(forged.status, 400) << forged.body;
    RestResponse other = authCall("PUT", "user", {{"data", {{"display_name", "Asha"}}}}, token);
    ASSERT_EQ(other.status, 200) << other.body;
    // An unrelated metadata change keeps the server's pw_set_at and stores the new key beside it.
    EXPECT_EQ(parsed(other)["user_metadata"]["pw_set_at"], stamped);
    EXPECT_EQ(parsed(other)["user_metadata"]["display_name"], "Asha");
}

TEST_P(CloudAuthTest, AnAccessTokenReadsOnlyItsOwnBooks) {
    // B's row is written first so that A's reads have another owner's data to be kept from.
    ASSERT_EQ(post(as(kClientB), "practice_data", doc(kClientB, "b@client.in", {{"who", "B"}})).status, 201);
    auto who = auth_->identityFromAuthorization("Bearer " + accessTokenOf(signIn("a@client.in", kPwA)));
    ASSERT_TRUE(who);
    // The identity derived from A's access token may write a row it owns.
    EXPECT_EQ(post(*who, "practice_data", doc(kClientA, "a@client.in", {{"who", "A"}})).status, 201);
    // A row naming B as owner, under a composed e-mail, is refused with 403.
    EXPECT_EQ(post(*who, "practice_data", doc(kClientB, "b@client.in::bX1", {{"who", "forged"}})).status, 403);
    RestResponse mine = get(*who, "practice_data", {{"select", "user_email,data"}});
    ASSERT_EQ(mine.status, 200);
    // The select returns only A's row, though B's row exists.
    EXPECT_EQ(parsed(mine), json::parse(R"([{"user_email":"a@client.in","data":{"who":"A"}}])"));
    // Filtering explicitly for B's owner id gives an empty list, not an error.
    EXPECT_EQ(parsed(get(*who, "practice_data", {{"owner_id", "eq." + kClientB.id}})).size(), 0u);
}

TEST_P(CloudAuthTest, FirstStartSetUpCreatesOneSuperAdminFromLoopbackOnly) {
    // An empty path means set-up stays closed while any login exists.
    EXPECT_EQ(auth_->openFirstRunSetup(), "") << "logins exist";
    sql("DELETE FROM auth_users");
    const std::string path = auth_->openFirstRunSetup();
    ASSERT_EQ(path.rfind("/setup/", 0), 0u);
    // Removes the seven-character "/setup/" prefix, leaving the token.
    const std::string token = path.substr(7);

    // A non-loopback caller is refused, including an IPv4-mapped IPv6 address outside the loopback
    // block.
    EXPECT_EQ(auth_->setupPage(token, "GET", "", "192.168.1.20").status, 403);
    EXPECT_EQ(auth_->setupPage(token, "GET", "", "::ffff:10.0.0.1").status, 403);
    // A wrong token of the right length from loopback answers 404.
    EXPECT_EQ(auth_->setupPage(std::string(64, '0'), "GET", "", "127.0.0.1").status, 404);
    RestResponse form = auth_->setupPage(token, "GET", "", "127.0.0.1");
    EXPECT_EQ(form.status, 200);
    // The form posts back to the same set-up path.
    EXPECT_NE(form.body.find("<form method=\"post\" action=\"" + path + "\">"), std::string::npos);
    EXPECT_NE(form.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);

    // The body is form-urlencoded, where %40 decodes to the at sign.
    RestResponse weak = auth_->setupPage(token, "POST", "email=boss%40firm.in&password=short", "127.0.0.1");
    EXPECT_EQ(weak.status, 400);
    EXPECT_NE(weak.body.find("at least 8 characters"), std::string::npos);
    // "+" decodes to a space and %26 to an ampersand, so the stored password is "Pa&ss word1"; the
    // IPv6 loopback caller is accepted as well.
    RestResponse made = auth_->setupPage(token, "POST", "email=Boss%40Firm.in&password=Pa%26ss+word1", "::1");
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_NE(made.body.find("<a href=\"https://books.example.in/platform\">"), std::string::npos)
        << "the page leads back to the application: " << made.body;
    // After success the token is spent: a further post answers 404 and creates nothing.
    EXPECT_EQ(auth_->setupPage(token, "POST", "email=evil%40x.in&password=Evil12345", "127.0.0.1").status, 404);

    // Exactly one login exists, holding the super-admin role in both the profile and the
    // application metadata.
    auto rows = sql("SELECT u.app_metadata, p.role FROM auth_users u JOIN user_profiles p ON p.id = u.id");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["role"], "super_admin");
    EXPECT_EQ(rows[0]["app_metadata"]["role"], "super_admin");
    EXPECT_EQ(parsed(signIn("boss@firm.in", "Pa&ss word1"))["user"]["role"], "super_admin");
    // With a login in place, set-up stays closed.
    EXPECT_EQ(auth_->openFirstRunSetup(), "");
}

// Registers the parameterised suite for the engines this macro lists.
KOVIRA_CLOUD_ENGINES(CloudAuthTest);

TEST(CloudAuthAddresses, LoopbackOnly) {
    // The whole 127 block and its IPv4-mapped form count as loopback.
    for (const char* a : {"127.0.0.1", "127.9.8.7", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(cloud::isLoopbackAddress(a)) << a;
    // Look-alikes are refused: a prefix collision, another mapped address, a 127 in the last
    // octet, a non-loopback IPv6 address and the empty string.
    for (const char* a : {"", "10.0.0.1", "1127.0.0.1", "::ffff:10.0.0.1", "192.168.0.127", "::2"})
        EXPECT_FALSE(cloud::isLoopbackAddress(a)) << a;
}

TEST(CloudAuthAddresses, CallerBehindTrustedProxies) {
    // Only peers in this list have their forwarded header read.
    const std::vector<std::string> trusted = {"127.0.0.1", "10.0.0.5"};
    struct Case {
        const char* peer;
        const char* forwarded;
        const char* caller;
    };
    // The header is read from the right: trusted hops are skipped, and the first valid untrusted
    // entry is the caller. When none remains, because the entry is garbage or names only trusted
    // hops, the peer itself is returned. Spaces are trimmed and a trailing empty entry is ignored.
    for (const Case& c : std::vector<Case>{
             {"127.0.0.1", "", "127.0.0.1"},
             {"127.0.0.1", "203.0.113.7", "203.0.113.7"},
             {"127.0.0.1", " 2001:db8::1 ", "2001:db8::1"},
             // A proxy that appends: the forged first hop is not believed, the one the proxy saw is.
             {"10.0.0.5", "1.1.1.1, 203.0.113.7", "203.0.113.7"},
             {"10.0.0.5", "203.0.113.7, 127.0.0.1", "203.0.113.7"},
             {"10.0.0.5", "not-an-address", "10.0.0.5"},
             {"10.0.0.5", "203.0.113.7,", "203.0.113.7"},
             {"10.0.0.5", "127.0.0.1", "10.0.0.5"},
             // An untrusted peer names nobody but itself.
             {"198.51.100.9", "203.0.113.7", "198.51.100.9"},
         })
        EXPECT_EQ(cloud::callerAddress(c.peer, c.forwarded, trusted), c.caller) << c.peer << " / " << c.forwarded;
    // With no trusted proxies the forwarded header is ignored entirely.
    EXPECT_EQ(cloud::callerAddress("127.0.0.1", "203.0.113.7", {}), "127.0.0.1");
}

TEST(CloudAuthMail, HeaderLineBreaksAreRefused) {
    // The recipient embeds a CRLF that would add a Bcc header; rendering throws instead of writing
    // it.
    cloud::MailMessage m{"KOVIRA <no-reply@kovira.local>", "a@client.in\r\nBcc: evil@x.in", "Hi", "Body"};
    EXPECT_THROW(cloud::renderMessage(m, kMay2026, "id@x"), std::invalid_argument);
    m.to = "a@client.in";
    m.subject = "Rechnung für März";
    const std::string text = cloud::renderMessage(m, kMay2026, "id@x");
    // The non-ASCII subject is sent as an RFC 2047 base64 encoded word.
    EXPECT_NE(text.find("Subject: =?UTF-8?B?"), std::string::npos);
    // The body follows the blank line, and lines end in CRLF.
    EXPECT_NE(text.find("\r\n\r\nBody\r\n"), std::string::npos);
}

// Both variables are cleared before and after each test, so values from the host or from an
// earlier test cannot reach loadDeploymentSecrets.
class CloudAuthSecrets : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("KOVIRA_JWT_SECRET");
        ::unsetenv("KOVIRA_SERVICE_KEY");
        dir_ = makeTempDir();
    }
    void TearDown() override {
        ::unsetenv("KOVIRA_JWT_SECRET");
        ::unsetenv("KOVIRA_SERVICE_KEY");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(CloudAuthSecrets, CreatedPrivateOnceAndKeptAcrossRestarts) {
    const fs::path file = dir_ / "data" / "cloud-secrets.json";
    // The data directory does not exist yet; the first load creates it along with the secrets
    // file.
    auto first = cloud::loadDeploymentSecrets(dir_ / "data");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Both generated values are 64 characters long, and they differ from each other.
    EXPECT_EQ(first.jwtSecret.size(), 64u);
    EXPECT_EQ(first.serviceKey.size(), 64u);
    EXPECT_NE(first.jwtSecret, first.serviceKey);
    const std::string text = readAll(file);

    // A restart reads the same values and leaves the file byte for byte unchanged.
    auto again = cloud::loadDeploymentSecrets(dir_ / "data");
    EXPECT_EQ(again.jwtSecret, first.jwtSecret);
    EXPECT_EQ(again.serviceKey, first.serviceKey);
    EXPECT_EQ(readAll(file), text);
    // Only the secrets file remains in the directory after writing.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data"), fs::directory_iterator()), 1) << "no temporary left";

    // The environment wins, value by value.
    const std::string fromEnv(40, 'k');
    ::setenv("KOVIRA_JWT_SECRET", fromEnv.c_str(), 1);
    // The environment replaces only the JWT secret; the service key still comes from the file, and
    // 40 characters are accepted.
    auto mixed = cloud::loadDeploymentSecrets(dir_ / "data");
    EXPECT_EQ(mixed.jwtSecret, fromEnv);
    EXPECT_EQ(mixed.serviceKey, first.serviceKey);
    ::setenv("KOVIRA_JWT_SECRET", "short", 1);
    // A too-short environment value stops the load rather than falling back to the file.
    EXPECT_THROW(cloud::loadDeploymentSecrets(dir_ / "data"), std::runtime_error);
    ::unsetenv("KOVIRA_JWT_SECRET");

    // A damaged file stops the start and stays as it is.
    std::ofstream(file, std::ios::trunc) << "{\"jwt_secret\":";
    EXPECT_THROW(cloud::loadDeploymentSecrets(dir_ / "data"), std::runtime_error);
    // The failed load did not rewrite or repair the damaged file.
    EXPECT_EQ(readAll(file), "{\"jwt_secret\":");
}

}  // namespace
}  // namespace kovira::testing
