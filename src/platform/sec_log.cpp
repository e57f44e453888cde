#include "platform/sec_log.hpp"

#include "platform/workspace.hpp"

namespace kovira::platform {

void secLog(RequestContext&, std::string_view, const json&) {}

}  // namespace kovira::platform
