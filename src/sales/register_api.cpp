// Placeholder: no actions yet.
#include "platform/api_router.hpp"

namespace kovira::platform {

void registerRegisterApi(ApiRouter&) {}

}  // namespace kovira::platform
