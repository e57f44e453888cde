#include "platform/roles.hpp"

#include "platform/workspace.hpp"

namespace kovira::platform {

std::optional<ApiError> routeGate(RequestContext&, const std::string&, const std::string&) { return std::nullopt; }

void addGateSummary(RequestContext&, json&) {}

}  // namespace kovira::platform
