#pragma once
// The verdict the audit trail viewer shows for the backend's `audit_chain_status` row.
#include "common/json.hpp"

namespace kovira::platform {

// {kind: "none"|"intact"|"tampered", title, text}; a missing row reads as no entries.
json trailVerdict(const json& status);

}  // namespace kovira::platform
