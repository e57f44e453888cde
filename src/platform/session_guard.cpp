#include "platform/session_guard.hpp"

#include "platform/auth_gateway.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

void addSessionGuardSummary(RequestContext&, AuthGateway*, json&) {}

}  // namespace kovira::platform
