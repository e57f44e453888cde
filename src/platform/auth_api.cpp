// Sign-in, sign-out, forgotten and new passwords of a workspace. The cloud tokens stay in the AuthGateway;
// answers carry the session summary only.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cloud/cloud_client.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/sec_log.hpp"
#include "platform/users_db.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

constexpr int kMaxAttempts = 5;
constexpr int64_t kLockMs = 15LL * 60 * 1000;
constexpr int64_t kPwExpiryDays = 45;
constexpr int64_t kDayMs = 86400000;

const char* kUnavailable = "Authentication service unavailable. Check your connection and reload.";

// Profile roles of earlier versions map onto today's.
std::string normaliseRole(const std::string& role) {
    if (role == "l1_operator" || role == "l2_validator" || role == "l3_filer") return "return_preparer";
    if (role == "client_a" || role == "client_b" || role.empty()) return "client";
    return role;
}

// "YYYY-MM-DDTHH:MM:SS[.fff][Z|+00:00]" (UTC) -> ms; nullopt when unreadable.
std::optional<int64_t> parseUtcTimestamp(const std::string& s) {
    int y, mo, d, h, mi, sec;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// The cloud client for this request's browser.
std::unique_ptr<cloud::CloudClient> cloudOrFail(AuthGateway* auth) {
    auto c = auth ? auth->clientFor(tlsCallerAddress.empty() ? "in-process" : tlsCallerAddress) : nullptr;
    if (!c) throw ApiError(503, "auth_unavailable", kUnavailable);
    return c;
}

std::string lockKey(const std::string& email) { return "login_" + email; }

json readLock(RequestContext& ctx, const std::string& email) {
    auto raw = ctx.txn.get(lockKey(email));
    if (!raw) return json::object();
    try {
        json j = parseJson(*raw);
        return j.is_object() ? j : json::object();
    } catch (const std::exception&) {
        return json::object();
    }
}

int64_t numberOr(const json& obj, const char* key, int64_t fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number() ? it->get<int64_t>() : fallback;
}

std::string lockedMessage(int64_t msLeft) {
    const int64_t minutes = (msLeft + 59999) / 60000;
    return "🔒 Account locked for " + std::to_string(minutes) + " more minute(s). Too many failed attempts.";
}

// The new password must be set when none was ever set by the user (a one-time password) or it is too old.
void markPasswordAge(CloudTokens& t, const json& user, int64_t nowMs) {
    json meta = user.is_object() ? user.value("user_metadata", json::object()) : json::object();
    std::optional<int64_t> setAt;
    if (meta.is_object() && meta.contains("pw_set_at") && meta["pw_set_at"].is_string())
        setAt = parseUtcTimestamp(meta["pw_set_at"].get<std::string>());
    if (!setAt) {
        t.passwordChange = "first";
        return;
    }
    t.passwordAgeDays = (nowMs - *setAt) / kDayMs;
    if (t.passwordAgeDays > kPwExpiryDays) t.passwordChange = "expired";
}

bool hasLetterAndDigit(const std::string& s) {
    bool letter = false, digit = false;
    for (unsigned char c : s) {
        if (std::isalpha(c)) letter = true;
        if (std::isdigit(c)) digit = true;
    }
    return letter && digit;
}

// Local first: the purge and the identity never wait on the network.
void signOutWorkspace(RequestContext& ctx, AuthGateway& auth, cloud::CloudClient& cloud) {
    auto tokens = auth.tokens(ctx.ws);
    if (ctx.ws.user()) signOutPurge(ctx, false);
    ctx.ws.setUser(std::nullopt);
    auth.forget(ctx.ws);
    if (tokens && !tokens->accessToken.empty()) {
        auto reply = cloud.signOut(tokens->accessToken);
        if (!reply.ok() && reply.status != 401) ctx.ws.recordSwallowed("logout/cloud", reply.message());
    }
}

}  // namespace

void registerAuthApi(ApiRouter& r, AuthGateway* authPtr) {
    r.post("auth/signin", [authPtr](RequestContext& ctx, const json& body) {
        const std::string email = toLower(trim(body.value("email", std::string())));
        const std::string password = body.value("password", std::string());
        if (email.empty()) throw ApiError(400, "missing_email", "Please enter your email.");
        if (password.empty()) throw ApiError(400, "missing_password", "Please enter your password.");
        auto client = cloudOrFail(authPtr);
        AuthGateway& auth = *authPtr;
        cloud::CloudClient& cloud = *client;

        const int64_t now = ctx.ws.clock().nowMs();
        json lock = readLock(ctx, email);
        const int64_t lockedUntil = numberOr(lock, "lockedUntil", 0);
        if (lockedUntil > now) throw ApiError(423, "locked", lockedMessage(lockedUntil - now));

        cloud::CloudReply reply = cloud.signIn(email, password);
        if (reply.status == 0) throw ApiError(503, "auth_unavailable", kUnavailable);
        if (!reply.ok() || !reply.body.is_object() || !reply.body.value("access_token", json()).is_string()) {
            // Whether the e-mail exists is never told: every refusal counts the same.
            int64_t count = numberOr(lock, "count", 0) + 1;
            if (count >= kMaxAttempts) {
                ctx.txn.set(lockKey(email), jsonText(json{{"count", 0}, {"lockedUntil", now + kLockMs}}));
                ctx.effects.toast("🔒 Account locked for 15 minutes after 5 failed attempts", 5000, "error");
                throw ApiError(423, "locked", lockedMessage(kLockMs));
            }
            ctx.txn.set(lockKey(email), jsonText(json{{"count", count}, {"lockedUntil", 0}}));
            const int64_t left = kMaxAttempts - count;
            if (left <= 2)
                throw ApiError(401, "invalid_credentials",
                               "Invalid credentials — " + std::to_string(left) + " attempt(s) left before 15-min lockout");
            throw ApiError(401, "invalid_credentials", "Invalid email or password.");
        }

        const json& session = reply.body;
        const json user = session.value("user", json::object());
        CloudTokens tokens;
        tokens.accessToken = session["access_token"].get<std::string>();
        tokens.refreshToken = session.value("refresh_token", std::string());
        tokens.userId = user.value("id", std::string());
        tokens.email = user.value("email", email);

        // The role comes from the profile row; a profile that cannot be read lets the user in with the
        // login's own role, a missing one does not.
        std::string role, name;
        cloud::CloudReply prof = cloud.select(tokens.accessToken, "user_profiles",
                                              {{"id", "eq." + tokens.userId}, {"select", "role,display_name,email"}});
        if (prof.ok() && prof.body.is_array()) {
            if (prof.body.empty()) {
                cloud.signOut(tokens.accessToken);
                throw ApiError(403, "profile_missing", "Account exists but profile is missing. Contact admin.");
            }
            const json& p = prof.body[0];
            if (p.value("role", json()).is_string()) role = p["role"].get<std::string>();
            if (p.value("display_name", json()).is_string()) name = p["display_name"].get<std::string>();
        } else {
            ctx.ws.recordSwallowed("signin/profile", prof.message());
            json app = user.value("app_metadata", json::object());
            if (app.is_object() && app.value("role", json()).is_string()) role = app["role"].get<std::string>();
        }
        role = normaliseRole(role);
        if (name.empty()) name = tokens.email;

        ctx.txn.remove(lockKey(email));
        markPasswordAge(tokens, user, now);
        // Another login's identity never carries over into this one.
        if (ctx.ws.user() && ctx.ws.user()->email != tokens.email) signOutPurge(ctx, false);
        ctx.ws.setUser(Identity{tokens.email, name, role, tokens.userId});
        auth.setTokens(ctx.ws, tokens);
        loadRemoteUsers(ctx, cloud, tokens.accessToken);
        if (tokens.passwordChange == "first")
            ctx.effects.toast("⚠️ Please set your own password for security", 5000, "warn");
        return sessionSummary(ctx, authPtr);
    });

    r.post("auth/signout", [authPtr](RequestContext& ctx, const json&) {
        auto client = cloudOrFail(authPtr);
        signOutWorkspace(ctx, *authPtr, *client);
        return sessionSummary(ctx, authPtr);
    });

    r.post("auth/forgot", [authPtr](RequestContext&, const json& body) {
        const std::string email = toLower(trim(body.value("email", std::string())));
        if (email.find('@') == std::string::npos)
            throw ApiError(400, "bad_email", "Please enter a valid email address.");
        cloud::CloudReply reply = cloudOrFail(authPtr)->recover(email);
        if (reply.status == 429)
            throw ApiError(429, "rate_limited", "Too many reset requests. Please wait a few minutes.");
        if (reply.status == 0 || reply.status >= 500)
            throw ApiError(502, "reset_failed", "Could not send reset link. Please try again or contact admin.");
        // Known or not, every address gets the same answer.
        return json{{"ok", true}, {"email", email}};
    });

    // The token of a recovery link (from the page's address fragment) is traded for a cloud session that
    // may only set a new password.
    r.post("auth/recovery", [authPtr](RequestContext& ctx, const json& body) {
        auto client = cloudOrFail(authPtr);
        AuthGateway& auth = *authPtr;
        const std::string token = body.value("token", std::string());
        if (token.empty()) throw ApiError(400, "bad_link", "Email link is invalid or has expired");
        if (ctx.ws.user() || auth.tokens(ctx.ws)) signOutWorkspace(ctx, auth, *client);
        cloud::CloudReply reply = client->verifyRecovery(token);
        if (reply.status == 0) throw ApiError(503, "auth_unavailable", kUnavailable);
        if (!reply.ok() || !reply.body.is_object() || !reply.body.value("access_token", json()).is_string())
            throw ApiError(403, "bad_link", "Email link is invalid or has expired");
        const json user = reply.body.value("user", json::object());
        CloudTokens t;
        t.accessToken = reply.body["access_token"].get<std::string>();
        t.refreshToken = reply.body.value("refresh_token", std::string());
        t.userId = user.value("id", std::string());
        t.email = user.value("email", std::string());
        t.passwordChange = "recovery";
        auth.setTokens(ctx.ws, t);
        return sessionSummary(ctx, authPtr);
    });

    r.post("auth/setpw", [authPtr](RequestContext& ctx, const json& body) {
        auto client = cloudOrFail(authPtr);
        AuthGateway& auth = *authPtr;
        const std::string pw = body.value("password", std::string());
        const std::string confirm = body.value("confirm", std::string());
        auto tokens = auth.tokens(ctx.ws);
        const bool recovery = tokens && tokens->passwordChange == "recovery";
        if (recovery) {
            if (pw.size() < 8) throw ApiError(400, "weak_password", "Password must be at least 8 characters.");
            if (pw != confirm) throw ApiError(400, "mismatch", "Passwords do not match.");
        } else {
            if (pw.empty() || confirm.empty()) throw ApiError(400, "missing", "Both fields required");
            if (pw != confirm) throw ApiError(400, "mismatch", "Passwords do not match");
            if (pw.size() < 8) throw ApiError(400, "weak_password", "Minimum 8 characters");
            if (!hasLetterAndDigit(pw)) throw ApiError(400, "weak_password", "Mix letters and numbers");
        }
        if (!tokens || tokens->accessToken.empty())
            throw ApiError(401, "no_session", "Session unavailable — reload and sign in again");

        cloud::CloudReply reply = client->updatePassword(tokens->accessToken, pw);
        if (!reply.ok()) throw ApiError(reply.status == 0 ? 503 : 400, "update_failed", "Update failed: " + reply.message());
        if (recovery) {
            signOutWorkspace(ctx, auth, *client);
            ctx.effects.toast("✅ Password updated. Please sign in with your new password.", 5000, "success");
        } else {
            tokens->passwordChange.clear();
            tokens->passwordAgeDays = 0;
            auth.setTokens(ctx.ws, *tokens);
            ctx.effects.toast("✅ Password updated — thank you!", 4000, "success");
        }
        return sessionSummary(ctx, authPtr);
    });
}

}  // namespace kovira::platform
