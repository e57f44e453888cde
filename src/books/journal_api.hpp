#pragma once
// What the books' API actions share with the actions of the modules that post to the books.
#include "platform/api_router.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

// Refuses (403 module_not_granted, with its toast) a caller without the Accounting module.
void requireAccounting(RequestContext& ctx);

}  // namespace kovira::platform
