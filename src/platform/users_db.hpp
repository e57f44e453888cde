#pragma once
// The users map of this device from the cloud: staff get every client login with its entitlement and every
// staff profile; a client gets its own entitlement.
#include <string>

#include "cloud/cloud_client.hpp"

namespace kovira::platform {

class RequestContext;

// Run after a sign-in and on refresh. A failed read changes nothing.
void loadRemoteUsers(RequestContext& ctx, cloud::CloudClient& cloud, const std::string& accessToken);

}  // namespace kovira::platform
