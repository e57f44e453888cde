// Placeholder: no actions yet.
#include "platform/api_router.hpp"

namespace kovira::platform {

void registerPrintApi(ApiRouter&) {}

}  // namespace kovira::platform
