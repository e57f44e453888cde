#include "platform/api_router.hpp"

namespace kovira::platform {

void registerProfileApi(ApiRouter&) {}

}  // namespace kovira::platform
