// Actions of the page frame itself: the session summary, preferences, refresh and a connectivity check.
#include "cloud/captcha.hpp"
#include "platform/api_router.hpp"
#include "platform/roles.hpp"
#include "platform/session_guard.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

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
    r.post("session/start", [](RequestContext& ctx, const json&) {
        scrubLocalCredentials(ctx);
        runOneTimeCleanups(ctx);
        ctx.warnLegacyBizProfile();
        return json{{"ok", true}};
    });

    r.get("session", [auth](RequestContext& ctx, const json&) { return sessionSummary(ctx, auth); });

    r.post("prefs/theme", [](RequestContext& ctx, const json& body) {
        std::string theme = body.value("theme", "");
        if (theme != "light" && theme != "dark") throw ApiError(400, "bad_theme", "The theme must be \"light\" or \"dark\".");
        ctx.txn.set(ctx.browserKey(keys::kTheme), theme);
        return json{{"ok", true}};
    });

    // The cloud document is not kept yet; refreshing re-reads nothing and says so honestly by not failing.
    r.post("platform/refresh", [](RequestContext&, const json&) { return json{{"ok", true}}; });

    r.post("platform/ping", [](RequestContext& ctx, const json& body) {
        if (body.value("toast", false)) ctx.effects.toast("✅ Connected", 2000, "success");
        return json{{"ok", true}};
    });
}

}  // namespace kovira::platform
