// Actions of the page frame itself: the session summary, preferences, refresh and a connectivity check.
#include "platform/api_router.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

// Home page of a role after sign-in.
std::string homePageFor(const std::string& role) {
    if (role == "super_admin" || role == "admin" || role == "superuser") return "clients";
    if (role == "return_preparer" || role == "auditor") return "compliance";
    if (role == "client" || role == "client_a" || role == "client_b" || role == "client_agent") return "clienthome";
    return "dashboard";
}

}  // namespace

void registerPlatformApi(ApiRouter& r) {
    // Read by the page once per load, so the start-up clean-ups of the store run here.
    r.post("session/start", [](RequestContext& ctx, const json&) {
        scrubLocalCredentials(ctx);
        runOneTimeCleanups(ctx);
        ctx.warnLegacyBizProfile();
        return json{{"ok", true}};
    });

    r.get("session", [](RequestContext& ctx, const json&) {
        const Scope& scope = ctx.ws.scope();
        json user = nullptr;
        std::string role;
        if (scope.user) {
            role = scope.user->role;
            user = {{"email", scope.user->email}, {"name", scope.user->name}, {"role", role}};
        }
        std::string theme = ctx.txn.get(std::string(keys::kTheme)).value_or("dark");
        return json{{"version", KOVIRA_VERSION},
                    {"signInAvailable", false},
                    {"user", user},
                    {"role", role},
                    {"agentMode", scope.agentClientOwnerId.has_value()},
                    {"auditMode", scope.auditMode},
                    {"home", homePageFor(role)},
                    {"theme", theme == "light" ? "light" : "dark"}};
    });

    r.post("prefs/theme", [](RequestContext& ctx, const json& body) {
        std::string theme = body.value("theme", "");
        if (theme != "light" && theme != "dark") throw ApiError(400, "bad_theme", "The theme must be \"light\" or \"dark\".");
        ctx.txn.set(std::string(keys::kTheme), theme);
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
