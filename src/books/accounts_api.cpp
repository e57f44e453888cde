// Placeholder: no actions yet.
#include "platform/api_router.hpp"

namespace kovira::platform {

void registerAccountsApi(ApiRouter&) {}

}  // namespace kovira::platform
