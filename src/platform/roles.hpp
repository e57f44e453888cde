#pragma once
// Roles: how each role is shown, which pages it sees, where it lands, and the server-side refusal of every
// action behind a page the role (or the client's entitlement) does not see.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/api_router.hpp"
#include "platform/store_keys.hpp"

namespace kovira::platform {

class RequestContext;

// The refusal for calling `route` (below /api/) with `method` in this session, or nullopt when allowed: the
// access the route declared with `router` decides which gates apply. The refusal's toast is added to ctx.
std::optional<ApiError> routeGate(RequestContext& ctx, const ApiRouter& router, const std::string& route,
                                  const std::string& method);

// Runs a JSON route as the server does once the session is admitted: the route gate, then the handler.
json runRoute(const ApiRouter& router, RequestContext& ctx, const std::string& method, const std::string& route,
              const json& body);

// Adds what the page needs to draw its gates (role badge, hidden pages, modules, frozen) to the session summary.
void addGateSummary(RequestContext& ctx, json& summary);

// ---- the role table ------------------------------------------------------------------------------------

struct RoleConfig {
    std::string_view label, colour, icon, scope, home, description;
};

// A role without an entry is shown with the admin configuration.
const RoleConfig& roleConfig(std::string_view role);
bool isAdminRole(std::string_view role);  // the sidebar's admin roles (superuser included)

// Pages (and gated items of pages: "itc-tab", "agent-grants", "agent-consent", "role-matrix") hidden for the
// identity in force: the role's list ("client" in agent mode), then the rules on top. With nobody signed in
// only the rules apply, as for a trial.
std::vector<std::string> hiddenPages(const Scope& scope, const json& usersMap);

// The pages an action serves; the action is allowed when any of them is shown. Empty for actions no page
// gates (sign-in, the session, preferences, the frame's own actions).
std::vector<std::string_view> routePages(std::string_view route);

// The whole decision of routeGate() on plain values, for a route that declared `access`.
std::optional<ApiError> gateDecision(const Scope& scope, const json& usersMap, bool accountsExist,
                                     std::string_view route, Access access);

// The gate's own actions (the security log) and the probe routeGate() uses to tell a trial folder (no
// login exists) from one whose books need a sign-in.
void registerGateApi(ApiRouter& r, AuthGateway* auth);
void setAccountsProbe(std::function<bool()> probe);

}  // namespace kovira::platform
