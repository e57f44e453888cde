#include "platform/api_router.hpp"

namespace kovira::platform {

void registerInvoiceApi(ApiRouter&) {}

}  // namespace kovira::platform
