#pragma once
// The practice's security log ("firm_audit_log"): sign-ins, sign-outs, password events, settings changes.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kovira::platform {

class RequestContext;
class ApiRouter;

inline constexpr size_t kSecLogKeep = 500;  // newest entries kept
inline constexpr size_t kSecLogShown = 50;  // entries the settings page lists

// Adds an entry for the identity in force ("anonymous" when nobody is signed in); `details` is an object.
// Never fails the caller: a log that cannot be written is reported as a swallowed error.
void secLog(RequestContext& ctx, std::string_view action, const json& details = json::object());

// The entry as stored: {ts, user, role, action, details, ip}.
json secLogEntry(int64_t nowMs, std::string_view user, std::string_view role, std::string_view action,
                 const json& details);
// The export: Timestamp, User, Role, Action, Details (the details as JSON), CRLF rows.
std::string secLogCsv(const json& list);

// sec/log (the newest 50) and sec/log-csv (the download), for staff.
void registerSecLogApi(ApiRouter& r);

}  // namespace kovira::platform
