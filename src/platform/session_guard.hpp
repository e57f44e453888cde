#pragma once
// The life of a signed-in session: the one-hour window, the single live session per user, the one working
// tab per browser and the identity the page believes it has.
#include "common/json.hpp"

namespace kovira::platform {

class RequestContext;
class AuthGateway;

// Adds the session window, claim and tab state to the session summary.
void addSessionGuardSummary(RequestContext& ctx, AuthGateway* auth, json& summary);

}  // namespace kovira::platform
