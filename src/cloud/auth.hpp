#pragma once
// Authentication of the cloud backend, "/auth/v1/...":
//   POST token?grant_type=password {email,password}      -> session (access token + refresh token + user)
//   POST token?grant_type=refresh_token {refresh_token}  -> new session; the old refresh token is spent
//   POST verify {type:"recovery", token}                 -> session for the e-mailed recovery token (works once)
//   POST logout[?scope=global|local|others]              -> 204; revokes the refresh tokens
//   GET  user / PUT user {password?, data?}              -> the caller's user
//   POST recover {email}                                 -> 200 {} whether or not the account exists
//   (token and recover also take gotrue_meta_security: {captcha_token} when a captcha is configured)
//   GET|POST admin/users, GET|PUT|DELETE admin/users/<id> (service key only)
// Access tokens are HS256 JWTs (claims sub, email, role, app_metadata, user_metadata, session_id, aud, iat, exp)
// living one hour; refresh tokens are random, stored as SHA-256 and rotated on every use, and presenting a spent
// one revokes its whole session. Passwords are Argon2id hashes. Failed sign-ins are throttled per account and per
// client address with token buckets kept in the database (shared by every process serving it); a throttled
// account waits minutes, never for good.
// Errors answer {"code": <status>, "error_code": "...", "msg": "..."}.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/access.hpp"
#include "cloud/captcha.hpp"
#include "cloud/cloud_server.hpp"
#include "cloud/db.hpp"
#include "cloud/mail.hpp"
#include "cloud/rest.hpp"
#include "common/ids.hpp"

namespace kovira::cloud {

class FunctionService;

// The roles a login can hold.
const std::vector<std::string>& knownRoles();
bool isKnownRole(const std::string& role);

// Failures of the authentication service: HTTP status, a stable code and the message.
class AuthError : public std::runtime_error {
public:
    AuthError(int status, std::string code, const std::string& message)
        : std::runtime_error(message), status_(status), code_(std::move(code)) {}
    int status() const { return status_; }
    const std::string& code() const { return code_; }

private:
    int status_;
    std::string code_;
};

// Per-deployment secrets. Each comes from the environment (KOVIRA_JWT_SECRET, KOVIRA_SERVICE_KEY) where set,
// else from `DATA/cloud-secrets.json`, which the first start writes with fresh random values (mode 0600; an
// existing file is never overwritten). Throws std::runtime_error when a secret is too short or the file is
// unreadable. Nothing here is ever printed.
struct DeploymentSecrets {
    std::string jwtSecret;   // signs the access tokens
    std::string serviceKey;  // bearer credential of the server functions and the administration interface
};
DeploymentSecrets loadDeploymentSecrets(const std::filesystem::path& dataDir);

// Argon2id (libsodium, interactive limits).
std::string hashPassword(const std::string& password);
bool verifyPassword(const std::string& hash, const std::string& password);

// HS256 tokens. verifyJwt answers the claims when the signature holds and `exp` is after `nowSeconds`.
std::string signJwt(const json& claims, const std::string& secret);
std::optional<json> verifyJwt(const std::string& token, const std::string& secret, int64_t nowSeconds);

// Adds a login with a password and a role (kept in app_metadata.role and in user_profiles). With
// `onlyIfFirst`, refuses (AuthError 409) when any login exists. Answers the user as the API shows it.
json addUser(CloudDb& db, const std::string& email, const std::string& password, const std::string& role,
             const Clock& clock = systemClock(), bool onlyIfFirst = false);
// Every login: id, email, role, created_at, last_sign_in_at (by e-mail).
Rows listUsers(CloudDb& db);
int64_t countUsers(CloudDb& db);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool isLoopbackAddress(const std::string& address);
// An IPv4 or IPv6 address as text (no port, no name).
bool isIpAddress(const std::string& text);

struct AuthOptions {
    std::string siteUrl = "http://127.0.0.1:8080";  // the application server: base of the links in e-mails
    std::string mailFrom = "KOVIRA <no-reply@kovira.local>";
    int64_t accessTtlSeconds = 3600;
    int64_t refreshTtlSeconds = 30 * 86400;
    int64_t recoveryTtlSeconds = 3600;
    // Token buckets, each refilled evenly over `rateWindowSeconds`.
    double accountFailures = 5;   // failed sign-ins per account
    double addressFailures = 30;  // failed sign-ins and recovery requests per client address
    double recoveryMails = 3;     // recovery requests per account
    int64_t rateWindowSeconds = 900;
    // When configured, password sign-ins and recovery requests carry a captcha token
    // (`gotrue_meta_security.captcha_token`) that must pass; refusals are 400 "captcha_failed".
    CaptchaSettings captcha;
    // Peers (exact addresses) trusted to name the caller in X-Forwarded-For: the application servers and
    // proxies in front of this backend. Empty: the header is ignored and the peer is the caller.
    std::vector<std::string> trustedProxies;
};

class AuthService {
public:
    AuthService(CloudDbPool& pool, DeploymentSecrets secrets, Mailer& mailer, AuthOptions opts = {},
                const Clock& clock = systemClock());
    ~AuthService();

    // One request below "/auth/v1/" (`req.path` e.g. "token", "admin/users/<id>"); `clientAddress` keys the
    // per-address rate limit.
    RestResponse handle(const RestRequest& req, const std::string& clientAddress);

    // Who an "Authorization" header value names: the service credentials, or the user of a valid access token
    // (signature, expiry, user and session still there; role and app_metadata from the user's row). An
    // anonymous Identity when no header is given; nullopt when the credential is not valid.
    std::optional<Identity> identityFromAuthorization(const std::string& header);
    IdentityResolver resolver();

    // The first start's set-up: a one-time path ("/setup/<token>") that creates the first super_admin, from
    // loopback only. Empty when logins exist already.
    std::string openFirstRunSetup();

    // Answers of the set-up page (served by mountAuthRoutes).
    RestResponse setupPage(const std::string& token, const std::string& method, const std::string& formBody,
                           const std::string& clientAddress);

    const AuthOptions& options() const { return opts_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    AuthOptions opts_;
};

// "/auth/v1/..." and the set-up page on `server`.
// The set-up page always judges the real peer; the rate limits count the caller `callerAddress` finds.
void mountAuthRoutes(httplib::Server& server, AuthService& auth, std::vector<std::string> trustedProxies = {});

// Whom a request counts against: walking X-Forwarded-For from the right, the first address that is not a
// trusted proxy, as long as every hop after it is trusted; the peer itself when it is not trusted or the
// header names nothing usable.
std::string callerAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<std::string>& trustedProxies);
// KOVIRA_TRUSTED_PROXIES: addresses separated by commas or spaces.
std::vector<std::string> trustedProxiesFromEnvironment();

// The standalone backend: the REST routes of CloudServer with the authentication service in front of them, and
// the server functions.
struct CloudBackendOptions {
    std::string db;  // default "sqlite:<dataDir>/cloud.db"
    std::string host = "127.0.0.1";
    int port = 0;
    size_t poolSize = 8;
    std::filesystem::path dataDir = "kovira-data";  // secrets file and the mail outbox
    AuthOptions auth;  // an unconfigured captcha is taken from the environment at start
};

class CloudBackend {
public:
    explicit CloudBackend(CloudBackendOptions opts, const Clock& clock = systemClock());
    ~CloudBackend();

    // Loads the secrets, opens and migrates the database, mounts the routes, binds the port.
    void start();
    void runInBackground();
    void run();
    void stop();
    int port() const;
    std::string baseUrl() const;
    // "http://127.0.0.1:<port>/setup/<token>" on a first start reachable from loopback; else empty.
    std::string setupUrl() const { return setupUrl_; }

    AuthService& auth() { return *auth_; }
    RestService& rest() { return server_->rest(); }
    FunctionService& functions();  // the server functions ("/functions/v1/<name>")
    CloudDbPool& pool() { return server_->pool(); }

private:
    CloudBackendOptions opts_;
    const Clock& clock_;
    std::unique_ptr<OutboxMailer> mailer_;
    std::unique_ptr<AuthService> auth_;
    std::unique_ptr<FunctionService> functions_;
    std::unique_ptr<CloudServer> server_;
    std::string setupUrl_;
};

}  // namespace kovira::cloud
