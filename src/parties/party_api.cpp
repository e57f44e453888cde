// Placeholder: no actions yet.
#include "platform/api_router.hpp"

namespace kovira::platform {

void registerPartyApi(ApiRouter&) {}

}  // namespace kovira::platform
