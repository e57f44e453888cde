#pragma once
// The practice's security log ("firm_audit_log"): sign-ins, sign-outs, password events, settings changes.
#include <string_view>

#include "common/json.hpp"

namespace kovira::platform {

class RequestContext;

// Adds an entry for the identity in force ("anonymous" when nobody is signed in); `details` is an object.
void secLog(RequestContext& ctx, std::string_view action, const json& details = json::object());

}  // namespace kovira::platform
