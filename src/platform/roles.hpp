#pragma once
// Roles: how each role is shown, which pages it sees, where it lands, and the server-side refusal of every
// action behind a page the role (or the client's entitlement) does not see.
#include <optional>
#include <string>

#include "common/json.hpp"
#include "platform/api_router.hpp"

namespace kovira::platform {

class RequestContext;

// The refusal for calling `route` (below /api/) with `method` in this session, or nullopt when allowed.
std::optional<ApiError> routeGate(RequestContext& ctx, const std::string& route, const std::string& method);

// Adds what the page needs to draw its gates (role badge, hidden pages, modules, frozen) to the session summary.
void addGateSummary(RequestContext& ctx, json& summary);

}  // namespace kovira::platform
