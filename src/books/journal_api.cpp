// Placeholder: no actions yet.
#include "platform/api_router.hpp"

namespace kovira::platform {

void registerJournalApi(ApiRouter&) {}

}  // namespace kovira::platform
