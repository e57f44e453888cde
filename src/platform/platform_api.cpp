// Actions of the page frame itself: the session summary, preferences, refresh and a connectivity check.
#include "cloud/captcha.hpp"
#include "platform/api_router.hpp"
#include "platform/roles.hpp"
#include "platform/session_guard.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/modules.hpp"
#include "platform/users_db.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

const char* const kRefreshNoSession = "Session unavailable — reload and sign in again";
const char* const kRefreshBooksFailed =
    "⚠️ Could not load your books from the server. Showing the last known copy — do NOT post new entries until "
    "this clears.";
const char* const kRefreshRightsFailed =
    "⚠️ Could not re-read your access rights from the server. Your books were refreshed; saving stays paused "
    "until the rights can be read.";

}  // namespace

// Home page of a role after sign-in.
std::string homePageFor(const std::string& role) {
    if (role == "super_admin" || role == "admin" || role == "superuser") return "clients";
    if (role == "return_preparer" || role == "auditor") return "compliance";
    if (role == "client" || role == "client_a" || role == "client_b" || role == "client_agent") return "clienthome";
    return "dashboard";
}

std::optional<CloudLink> cloudLinkFor(Workspace& ws, AuthGateway* auth) {
    if (!auth) return std::nullopt;
    auto tokens = auth->tokens(ws);
    if (!tokens || tokens->accessToken.empty()) return std::nullopt;
    auto client = auth->clientFor(tlsCallerAddress.empty() ? "in-process" : tlsCallerAddress);
    if (!client) return std::nullopt;
    return CloudLink{std::move(client), tokens->accessToken};
}

CloudLink cloudLinkOrFail(Workspace& ws, AuthGateway* auth) {
    auto link = cloudLinkFor(ws, auth);
    if (!link) throw ApiError(401, "no_session", "Session unavailable — reload and sign in again");
    return std::move(*link);
}

json sessionSummary(RequestContext& ctx, AuthGateway* auth) {
    const Scope& scope = ctx.ws.scope();
    json user = nullptr;
    std::string role;
    if (scope.user) {
        role = scope.user->role;
        user = {{"email", scope.user->email}, {"name", scope.user->name}, {"role", role}};
    }
    // Sign-in is asked for as soon as the backend holds a login; a data folder without any runs as a
    // trial with nobody signed in.
    const bool accounts = auth && auth->accountsExist();
    json passwordChange = nullptr;
    if (auth) {
        if (auto t = auth->tokens(ctx.ws); t && !t->passwordChange.empty())
            passwordChange = {{"reason", t->passwordChange}, {"email", t->email}, {"days", t->passwordAgeDays}};
    }
    std::string theme = ctx.txn.get(ctx.browserKey(keys::kTheme)).value_or("dark");
    json summary{{"version", KOVIRA_VERSION},
                {"signInAvailable", accounts},
                {"accountsExist", accounts},
                {"user", user},
                {"role", role},
                {"agentMode", scope.agentClientOwnerId.has_value()},
                {"auditMode", scope.auditMode},
                {"home", homePageFor(role)},
                {"passwordChange", passwordChange},
                {"theme", theme == "light" ? "light" : "dark"},
                // Public by design: the page renders the captcha widget with it; empty means no captcha.
                {"captchaSiteKey", cloud::captchaSiteKey()},
                {"captchaScriptUrl", cloud::captchaScriptUrl()}};
    addGateSummary(ctx, summary);
    addSessionGuardSummary(ctx, auth, summary);
    return summary;
}

void registerPlatformApi(ApiRouter& r, AuthGateway* auth) {
    // Read by the page once per load, so the start-up clean-ups of the store run here.
    r.post("session/start", Access::Open, [](RequestContext& ctx, const json&) {
        scrubLocalCredentials(ctx);
        runOneTimeCleanups(ctx);
        ctx.warnLegacyBizProfile();
        return json{{"ok", true}};
    });

    r.get("session", Access::Open, [auth](RequestContext& ctx, const json&) { return sessionSummary(ctx, auth); });

    r.post("prefs/theme", Access::Open, [](RequestContext& ctx, const json& body) {
        std::string theme = body.value("theme", "");
        if (theme != "light" && theme != "dark") throw ApiError(400, "bad_theme", "The theme must be \"light\" or \"dark\".");
        ctx.txn.set(ctx.browserKey(keys::kTheme), theme);
        return json{{"ok", true}};
    });

    // Re-reads the signed-in login's books and rights from the backend. `refreshed` is true only when both
    // were read; otherwise the local copy stays and `error` says what could not be read (also as a toast).
    r.post("platform/refresh", Access::Open, [auth](RequestContext& ctx, const json&) {
        // A trial folder (no login anywhere) keeps its books here only: showing them again is the whole
        // refresh. Signed out on a folder with logins, nothing can be read.
        if (!ctx.ws.user()) {
            const bool trial = !(auth && auth->accountsExist());
            return json{{"ok", trial}, {"refreshed", trial}};
        }
        auto link = cloudLinkFor(ctx.ws, auth);
        if (!link) {
            ctx.effects.toast("❌ " + std::string(kRefreshNoSession), 6000, "error");
            return json{{"ok", false}, {"refreshed", false}, {"error", kRefreshNoSession}};
        }
        const bool books = sync::pullAtSignIn(ctx);
        bool rights = true;
        const std::string role = ctx.ws.user()->role;
        if (isClientRole(role) && !ctx.ws.agentMode()) {
            rights = caFetchMyEntitlement(ctx, *link->cloud, link->token);
            ctx.ws.guard.rightsReadMs = ctx.ws.clock().nowMs();
        } else {
            loadRemoteUsers(ctx, *link->cloud, link->token);
        }
        std::string error;
        if (!books) error = kRefreshBooksFailed;
        else if (!rights) error = kRefreshRightsFailed;
        if (!error.empty()) ctx.effects.toast(error, 9000, "error");
        return json{{"ok", error.empty()}, {"refreshed", error.empty()}, {"error", error}};
    });

    r.post("platform/ping", Access::Open, [](RequestContext& ctx, const json& body) {
        if (body.value("toast", false)) ctx.effects.toast("✅ Connected", 2000, "success");
        return json{{"ok", true}};
    });
}

}  // namespace kovira::platform
