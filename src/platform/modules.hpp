#pragma once
// Module grants and the read-only states of a session, checked by the server before it writes (the page
// only hides what these refuse).
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"

namespace kovira::platform {

class RequestContext;

bool isClientRole(std::string_view role);

// A module of a client's entitlement record: on unless set to false (`multigst`: only when exactly true).
bool userModule(const json& record, std::string_view module);

// The entitlement record that governs the session: in agent mode the client's (by owner id), for a client
// role its own (by e-mail), else none (staff hold every module and right).
std::optional<json> governingRecord(const Scope& scope, const json& usersMap);

// Whether the identity in force has the module. Nobody signed in has none; staff have all.
bool moduleGranted(const Scope& scope, const json& usersMap, std::string_view module);
bool meCanAccounting(const RequestContext& ctx);

// Why this session may not write books now (audit mode, frozen account), or nullopt.
std::optional<std::string> writeRefusal(const RequestContext& ctx);
std::optional<std::string> writeRefusal(const Scope& scope, const json& usersMap);

// The users map of this device ({} when absent or unreadable).
json usersMap(const RequestContext& ctx);

}  // namespace kovira::platform
