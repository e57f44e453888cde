// Sign-in, sign-out, forgotten and new passwords of a workspace. The cloud tokens stay in the AuthGateway;
// answers carry the session summary only.
#include <cmath>
#include <cstdio>
#include <ctime>

#include "cloud/cloud_client.hpp"
#include "common/dates.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/book_lock.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/sec_log.hpp"
#include "platform/session_guard.hpp"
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


// The cloud client for this request's browser.
std::unique_ptr<cloud::CloudClient> cloudOrFail(AuthGateway* auth) {
    auto c = auth ? auth->clientFor(tlsCallerAddress.empty() ? "in-process" : tlsCallerAddress) : nullptr;
    if (!c) throw ApiError(503, "auth_unavailable", kUnavailable);
    return c;
}

// Per browser: a stranger's guesses from elsewhere never lock the owner out (the backend's per-address limits
// slow those down).
std::string lockKey(const RequestContext& ctx, const std::string& email) { return ctx.browserKey("login_" + email); }

json readLock(RequestContext& ctx, const std::string& email) {
    auto raw = ctx.txn.get(lockKey(ctx, email));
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
        setAt = parseIsoTimestampMs(meta["pw_set_at"].get<std::string>());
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

// "sb_" + the service's words, lower-cased, spaces as "_": the reason a sign-in failed, for the security log.
std::string failureReason(const std::string& msg) {
    std::string r = "sb_";
    for (char c : toLower(msg.empty() ? std::string("unknown") : msg)) r += c == ' ' ? '_' : c;
    return r;
}

// A refusal of the backend's captcha check (told apart by its words, as the backend gives no other sign).
bool isCaptchaRefusal(const cloud::CloudReply& reply) {
    return reply.status >= 400 && reply.status < 500 && toLower(reply.message()).find("captcha") != std::string::npos;
}

ApiError captchaFailed(const cloud::CloudReply& reply) {
    return ApiError(400, "captcha_failed",
                    "⚠️ Security check failed (" + reply.message() + "). Re-tick the box and try again.");
}

std::string captchaToken(const json& body) {
    const json& t = body.value("captchaToken", json());
    return t.is_string() ? t.get<std::string>() : std::string();
}

// The access token's end, from a session answer.
int64_t expiresAt(const json& session, int64_t nowMs) {
    const json& in = session.value("expires_in", json());
    return in.is_number() ? nowMs + in.get<int64_t>() * 1000 : 0;
}

}  // namespace

// Everything a sign-in does once the backend answered with a session: the identity and its role, the end of
// any earlier sign-in of this browser, the session claim, the users map and the login's books from the
// backend. Shared by the password sign-in and the desktop's remembered one.
void finishSignIn(RequestContext& ctx, AuthGateway& auth, cloud::CloudClient& cloud, const json& session,
                  const std::string& email) {
    const int64_t now = ctx.ws.clock().nowMs();
    const json user = session.value("user", json::object());
    CloudTokens tokens;
    tokens.accessToken = session["access_token"].get<std::string>();
    tokens.refreshToken = session.value("refresh_token", std::string());
    tokens.userId = user.value("id", std::string());
    tokens.email = user.value("email", email);
    tokens.expiresAtMs = expiresAt(session, now);

    // The role comes from the profile row; a profile that cannot be read lets the user in with the
    // login's own role, a missing one does not.
    std::string role, name;
    cloud::CloudReply prof = cloud.select(tokens.accessToken, "user_profiles",
                                          {{"id", "eq." + tokens.userId}, {"select", "role,display_name,email"}});
    if (prof.ok() && prof.body.is_array()) {
        if (prof.body.empty()) {
            secLog(ctx, "login_failed", json{{"email", email}, {"reason", "profile_missing"}});
            cloud.signOut(tokens.accessToken, "local");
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

    markPasswordAge(tokens, user, now);
    // The new login's books are written from here on (the pull below): not beside another session's save.
    if (ctx.books) {
        Scope next;
        next.user = Identity{tokens.email, name, role, tokens.userId};
        ctx.books->take(bookOf(next));
    }
    // The previous sign-in of this browser ends here; another login's data never carries over into this one.
    if (ctx.ws.user() || auth.tokens(ctx.ws))
        signOutWorkspace(ctx, auth, true, ctx.ws.user() && ctx.ws.user()->email != tokens.email);
    ctx.ws.setUser(Identity{tokens.email, name, role, tokens.userId});
    auth.setTokens(ctx.ws, tokens);
    secLog(ctx, "login_success_supabase", json{{"email", tokens.email}, {"role", role}});
    loadRemoteUsers(ctx, cloud, tokens.accessToken);
    guardSignedIn(ctx, auth, cloud);
    // The backend holds the books; this computer's copy is brought up to date with it.
    if (!sync::pullAtSignIn(ctx))
        ctx.effects.toast("⚠️ Could not load your books from the server. Showing the last known copy — do NOT "
                          "post new entries until this clears.",
                          12000, "warn");
    if (tokens.passwordChange == "first")
        ctx.effects.toast("⚠️ Please set your own password for security", 5000, "warn");
}

namespace {

json onAuthSignin(RequestContext& ctx, const json& body, AuthGateway* authPtr) {
    const std::string email = toLower(trim(body.value("email", std::string())));
    const std::string password = body.value("password", std::string());
    if (email.empty()) throw ApiError(400, "missing_email", "Please enter your email.");
    if (password.empty()) throw ApiError(400, "missing_password", "Please enter your password.");
    std::unique_ptr<cloud::CloudClient> client;
    try {
        client = cloudOrFail(authPtr);
    } catch (const ApiError&) {
        secLog(ctx, "login_failed", json{{"email", email}, {"reason", "sb_client_not_loaded"}});
        throw;
    }
    AuthGateway& auth = *authPtr;
    cloud::CloudClient& cloud = *client;

    const int64_t now = ctx.ws.clock().nowMs();
    json lock = readLock(ctx, email);
    const int64_t lockedUntil = numberOr(lock, "lockedUntil", 0);
    if (lockedUntil > now) throw ApiError(423, "locked", lockedMessage(lockedUntil - now));

    cloud::CloudReply reply = cloud.signIn(email, password, captchaToken(body));
    // The backend could not take the attempt (down, overloaded, or slowing this address): the password
    // was never judged, so it is neither called wrong nor counted toward the lock.
    if (reply.status == 0 || reply.status == 429 || reply.status >= 500) {
        secLog(ctx, "login_failed", json{{"email", email}, {"reason", failureReason(reply.message())}});
        throw ApiError(503, "auth_unavailable", kUnavailable);
    }
    // Not a wrong password: the attempt is not counted toward the lock.
    if (isCaptchaRefusal(reply)) {
        secLog(ctx, "login_failed", json{{"email", email}, {"reason", failureReason(reply.message())}});
        throw captchaFailed(reply);
    }
    if (!reply.ok() || !reply.body.is_object() || !reply.body.value("access_token", json()).is_string()) {
        secLog(ctx, "login_failed", json{{"email", email}, {"reason", failureReason(reply.message())}});
        // Whether the e-mail exists is never told: every refusal counts the same.
        int64_t count = numberOr(lock, "count", 0) + 1;
        if (count >= kMaxAttempts) {
            ctx.txn.set(lockKey(ctx, email), jsonText(json{{"count", 0}, {"lockedUntil", now + kLockMs}}));
            ctx.keepOnRefusal(lockKey(ctx, email));
            ctx.effects.toast("🔒 Account locked for 15 minutes after 5 failed attempts", 5000, "error");
            throw ApiError(423, "locked", lockedMessage(kLockMs));
        }
        ctx.txn.set(lockKey(ctx, email), jsonText(json{{"count", count}, {"lockedUntil", 0}}));
        ctx.keepOnRefusal(lockKey(ctx, email));
        const int64_t left = kMaxAttempts - count;
        if (left <= 2)
            throw ApiError(401, "invalid_credentials",
                           "Invalid credentials — " + std::to_string(left) + " attempt(s) left before 15-min lockout");
        throw ApiError(401, "invalid_credentials", "Invalid email or password.");
    }

    ctx.txn.remove(lockKey(ctx, email));
    finishSignIn(ctx, auth, cloud, reply.body, email);
    return sessionSummary(ctx, authPtr);
}

// Local first: the purge and the identity never wait on the network, which gets a time limit per step.
json onAuthSignout(RequestContext& ctx, const json&, AuthGateway* authPtr) {
    if (!authPtr) throw ApiError(503, "auth_unavailable", kUnavailable);
    if (ctx.ws.user()) secLog(ctx, "logout");
    signOutWorkspace(ctx, *authPtr, true);
    return sessionSummary(ctx, authPtr);
}

json onAuthForgot(RequestContext& ctx, const json& body, AuthGateway* authPtr) {
    const std::string email = toLower(trim(body.value("email", std::string())));
    if (email.find('@') == std::string::npos)
        throw ApiError(400, "bad_email", "Please enter a valid email address.");
    cloud::CloudReply reply = cloudOrFail(authPtr)->recover(email, captchaToken(body));
    // Nothing was sent: saying otherwise would leave the user waiting for a mail that never comes.
    if (isCaptchaRefusal(reply)) throw captchaFailed(reply);
    secLog(ctx, "password_reset_requested", json{{"email", email}});
    if (reply.status == 429)
        throw ApiError(429, "rate_limited", "Too many reset requests. Please wait a few minutes.");
    if (reply.status == 0 || reply.status >= 500)
        throw ApiError(502, "reset_failed", "Could not send reset link. Please try again or contact admin.");
    // Known or not, every address gets the same answer.
    return json{{"ok", true}, {"email", email}};
}

// The token of a recovery link (from the page's address fragment) is traded for a cloud session that
// may only set a new password.
json onAuthRecovery(RequestContext& ctx, const json& body, AuthGateway* authPtr) {
    auto client = cloudOrFail(authPtr);
    AuthGateway& auth = *authPtr;
    const std::string token = body.value("token", std::string());
    if (token.empty()) throw ApiError(400, "bad_link", "Email link is invalid or has expired");
    // The link is checked before anything of the session in force changes: a bogus link changes nothing.
    cloud::CloudReply reply = client->verifyRecovery(token);
    if (reply.status == 0) throw ApiError(503, "auth_unavailable", kUnavailable);
    if (!reply.ok() || !reply.body.is_object() || !reply.body.value("access_token", json()).is_string())
        throw ApiError(403, "bad_link", "Email link is invalid or has expired");
    if (ctx.ws.user() || auth.tokens(ctx.ws)) signOutWorkspace(ctx, auth, true);
    const json user = reply.body.value("user", json::object());
    CloudTokens t;
    t.accessToken = reply.body["access_token"].get<std::string>();
    t.refreshToken = reply.body.value("refresh_token", std::string());
    t.userId = user.value("id", std::string());
    t.email = user.value("email", std::string());
    t.passwordChange = "recovery";
    auth.setTokens(ctx.ws, t);
    return sessionSummary(ctx, authPtr);
}

json onAuthSetpw(RequestContext& ctx, const json& body, AuthGateway* authPtr) {
    auto client = cloudOrFail(authPtr);
    AuthGateway& auth = *authPtr;
    const std::string pw = body.value("password", std::string());
    const std::string confirm = body.value("confirm", std::string());
    auto tokens = auth.tokens(ctx.ws);
    const bool recovery = tokens && tokens->passwordChange == "recovery";
    if (recovery) {
        if (pw.size() < 8) throw ApiError(400, "weak_password", "Password must be at least 8 characters.");
        // The backend takes no password without both (the same rule as every other password form).
        if (!hasLetterAndDigit(pw)) throw ApiError(400, "weak_password", "Mix letters and numbers");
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
        secLog(ctx, "password_reset_completed", json{{"email", tokens->email}});
        signOutWorkspace(ctx, auth, true);
        ctx.effects.toast("✅ Password updated. Please sign in with your new password.", 5000, "success");
    } else {
        tokens->passwordChange.clear();
        tokens->passwordAgeDays = 0;
        auth.setTokens(ctx.ws, *tokens);
        secLog(ctx, "password_changed", json{{"email", tokens->email}});
        ctx.effects.toast("✅ Password updated — thank you!", 4000, "success");
    }
    return sessionSummary(ctx, authPtr);
}

// The signed-in user's own change: the current password is proven by signing in with it again before
// anything is changed. Every refusal is a toast in the page.
json onAuthChangePassword(RequestContext& ctx, const json& body, AuthGateway* authPtr) {
    const std::string current = body.value("current", std::string());
    const std::string pw = body.value("password", std::string());
    const std::string confirm = body.value("confirm", std::string());
    if (current.empty() || pw.empty() || confirm.empty()) throw ApiError(400, "missing", "⚠️ All fields required");
    if (pw != confirm) throw ApiError(400, "mismatch", "⚠️ Passwords do not match");
    if (pw.size() < 8) throw ApiError(400, "weak_password", "⚠️ Minimum 8 characters");
    if (!hasLetterAndDigit(pw)) throw ApiError(400, "weak_password", "⚠️ Mix letters and numbers");
    if (pw == current) throw ApiError(400, "same_password", "⚠️ New password must differ from current");
    auto client = authPtr ? authPtr->clientFor(tlsCallerAddress.empty() ? "in-process" : tlsCallerAddress) : nullptr;
    if (!client) throw ApiError(503, "auth_unavailable", "❌ Auth service unavailable — refresh and retry");
    AuthGateway& auth = *authPtr;
    auto tokens = auth.tokens(ctx.ws);
    if (!ctx.ws.user() || !tokens || tokens->accessToken.empty())
        throw ApiError(401, "no_session", "❌ No active session — sign in again");

    cloud::CloudReply check = client->signIn(tokens->email, current, captchaToken(body));
    if (check.status == 0 || check.status == 429 || check.status >= 500)
        throw ApiError(503, "auth_unavailable", "❌ Auth service unavailable — refresh and retry");
    if (isCaptchaRefusal(check)) throw captchaFailed(check);
    if (!check.ok() || !check.body.is_object() || !check.body.value("access_token", json()).is_string())
        throw ApiError(403, "wrong_password", "❌ Current password is incorrect");
    // The proof opened a cloud session of its own; it ends at once.
    client->signOut(check.body["access_token"].get<std::string>(), "local");

    const std::string token = freshAccessToken(ctx, auth, *client);
    cloud::CloudReply reply = client->updatePassword(token, pw);
    if (!reply.ok()) throw ApiError(reply.status == 0 ? 503 : 400, "update_failed", "❌ Update failed: " + reply.message());
    tokens = auth.tokens(ctx.ws);
    if (tokens) {
        tokens->passwordChange.clear();
        tokens->passwordAgeDays = 0;
        auth.setTokens(ctx.ws, *tokens);
    }
    secLog(ctx, "password_changed", json{{"email", ctx.ws.user()->email}});
    ctx.effects.toast("✅ Password changed successfully!", 5000, "success");
    return sessionSummary(ctx, authPtr);
}

}  // namespace

void registerAuthApi(ApiRouter& r, AuthGateway* authPtr) {
    registerSessionGuardApi(r, authPtr);
    r.post("auth/signin", Access::Open,
           [authPtr](RequestContext& ctx, const json& body) { return onAuthSignin(ctx, body, authPtr); });
    r.post("auth/signout", Access::Open,
           [authPtr](RequestContext& ctx, const json& body) { return onAuthSignout(ctx, body, authPtr); });
    r.post("auth/forgot", Access::Open,
           [authPtr](RequestContext& ctx, const json& body) { return onAuthForgot(ctx, body, authPtr); });
    r.post("auth/recovery", Access::Open,
           [authPtr](RequestContext& ctx, const json& body) { return onAuthRecovery(ctx, body, authPtr); });
    r.post("auth/setpw", Access::Open,
           [authPtr](RequestContext& ctx, const json& body) { return onAuthSetpw(ctx, body, authPtr); });
    r.post("auth/change-password", Access::Open,
           [authPtr](RequestContext& ctx, const json& body) { return onAuthChangePassword(ctx, body, authPtr); });
}

}  // namespace kovira::platform
