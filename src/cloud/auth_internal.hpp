#pragma once
// Shared by the files of the cloud's authentication service: the rules of logins and their rows, the token
// helpers the handlers need, and the service's state.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/auth.hpp"
#include "common/hash.hpp"

namespace kovira::cloud {

namespace auth_internal {

inline constexpr size_t kMinPassword = 6;       // what the administration interface accepts
inline constexpr size_t kMinSetupPassword = 8;  // the operator's own forms ask more
inline constexpr size_t kMaxPassword = 1024;

[[noreturn]] inline void refuse(int status, const std::string& code, const std::string& message) {
    throw AuthError(status, code, message);
}

std::optional<std::string> normaliseEmail(const json& v);
void checkPassword(const std::string& pw, size_t minLength);
void checkOwnPassword(const std::string& pw);

std::optional<json> signedClaims(const std::string& token, const std::string& secret);
void ensureSodium();
const std::string& dummyHash();

// Users
inline constexpr const char* kUserSelect =
    "SELECT u.id, u.email, u.password_hash, u.app_metadata, u.user_metadata, u.created_at, u.updated_at, "
    "u.last_sign_in_at, p.role AS profile_role FROM auth_users u LEFT JOIN user_profiles p ON p.id = u.id ";
std::optional<json> userByEmail(CloudDb& db, const std::string& email);
std::optional<json> userById(CloudDb& db, const std::string& id);
json objectOr(const json& v);
std::string roleOf(const json& row);
json publicUser(const json& row);
bool hasPassword(const json& row);
json insertAuthUser(CloudDb& db, const std::string& email, const json& passwordHash, const json& appMeta,
                    const json& userMeta);
bool isUuidText(const json& v);

}  // namespace auth_internal

struct AuthService::Impl {
    CloudDbPool& pool;
    DeploymentSecrets secrets;
    Mailer& mailer;
    const Clock& clock;
    AuthOptions opts;
    std::mutex setupMu;
    std::string setupToken;  // empty: no set-up open
    std::atomic<uint32_t> bucketWrites{0};
    CaptchaVerifier captcha{opts.captcha};

    int64_t nowMs() const { return clock.nowMs(); }
    int64_t nowSec() const { return clock.nowMs() / 1000; }
    std::string nowIso() const { return timestampFromMs(clock.nowMs()); }

    bool isServiceKey(const std::string& token) const {
        return secretEquals(sha256Raw(token), sha256Raw(secrets.serviceKey));
    }

    // ---- rate limits: token buckets in auth_rate_limits

    struct Bucket {
        std::string key;
        double capacity;
    };

    double refill(const json& row, double capacity, int64_t now) const {
        double tokens = row["tokens"].get<double>();
        int64_t last = row["updated_ms"].get<int64_t>();
        double perMs = capacity / (static_cast<double>(opts.rateWindowSeconds) * 1000.0);
        return std::min(capacity, tokens + static_cast<double>(std::max<int64_t>(0, now - last)) * perMs);
    }

    // Takes one token from every bucket, or none at all: throws RateLimited with the wait when one is empty.
    void take(CloudDb& db, const std::vector<Bucket>& buckets);
    void giveBack(CloudDb& db, const Bucket& b);

    // Counted per address and account: a stranger's guesses slow the stranger, never the owner signing in
    // from elsewhere, and the address bucket still slows one address spraying many accounts.
    Bucket accountBucket(const std::string& email, const std::string& addr) const {
        return {"signin:" + addr + "|" + email, opts.accountFailures};
    }
    Bucket addressBucket(const std::string& addr) const { return {"addr:" + addr, opts.addressFailures}; }

    // ---- sessions

    // Stores a new refresh token of `sessionId` and answers the session. The caller holds the transaction.
    json issueSession(CloudDb& db, const json& user, const std::string& sessionId, const json& parent);
    json newSession(CloudDb& db, const json& user);

    // The caller's user row and token claims from a full check of its access token; AuthError 401 otherwise.
    std::pair<json, json> caller(const RestRequest& req);

    // The user of a live session (not signed out, not revoked).
    std::optional<json> sessionUser(CloudDb& db, const std::string& userId, const std::string& sessionId);

    // ---- endpoints

    // Before anything is counted or looked up: a request that fails the captcha spends no attempt.
    void checkCaptcha(const json& body, const std::string& addr) const;

    RestResponse signIn(const RestRequest& req, const std::string& addr);
    RestResponse refresh(const RestRequest& req);
    RestResponse verify(const RestRequest& req);
    RestResponse recover(const RestRequest& req, const std::string& addr);
    RestResponse logout(const RestRequest& req);

    // Applies {password?, data?} (the user's own change) or the administrator's {password?, email?,
    // user_metadata?, app_metadata?} to `row`.
    json updateUser(const json& row, const json& body, bool admin);

    void requireService(const RestRequest& req);
    RestResponse admin(const RestRequest& req, const std::vector<std::string>& parts);
    RestResponse adminListUsers(const RestRequest& req);
    RestResponse adminCreateUser(const RestRequest& req);
    RestResponse adminOneUser(const RestRequest& req, const std::string& id);
    RestResponse route(const RestRequest& req, const std::string& addr);
};

}  // namespace kovira::cloud
