// Placeholder: no actions yet.
#include "platform/api_router.hpp"

namespace kovira::platform {

void registerCoaApi(ApiRouter&) {}

}  // namespace kovira::platform
