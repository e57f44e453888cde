#pragma once
// The printed invoice inside the app API: the preview markup the calculation answers, in the theme the
// page chose, with the stored accent colour, images and ship-to setting.
#include <string>

#include "common/json.hpp"

namespace kovira::platform {

class RequestContext;

// The preview of `record` (the form's record as the calculation built it): `body["theme"]` picks the
// theme; the rest comes from the store.
std::string invoicePreviewHtml(RequestContext& ctx, const json& body, const json& record);

}  // namespace kovira::platform
