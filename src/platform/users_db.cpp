#include "platform/users_db.hpp"

#include "platform/workspace.hpp"

namespace kovira::platform {

void loadRemoteUsers(RequestContext&, cloud::CloudClient&, const std::string&) {}

}  // namespace kovira::platform
