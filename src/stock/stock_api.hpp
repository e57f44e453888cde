#pragma once
#include "platform/api_router.hpp"

namespace kovira::platform {
void registerStockApi(ApiRouter& r);  // stock items, movements, FIFO valuation, inventory mode
}
