#pragma once
// Server functions of the cloud backend, "/functions/v1/<name>": small operations that need more than a
// signed-in caller's own rights. Each verifies the caller's bearer token with the AuthService (identity never
// comes from the body), then works on the tables with the backend's own credentials, limited in code to what
// the function is for:
//   claim-session      POST {action: "claim"|"touch"|"release", session_id, force}: one live session per user
//   get-client-access  GET: the caller's own roster row (modules, frozen, allowClearAll)
//   set-client-access  POST {client_id, modules?, allowClearAll?, frozen?}: admins change a client's rights
//   delete-client-login POST {email}: admins remove a client login (auth user, profile, roster row); the
//                      login's books are kept
// claim-session records the browser's address and device: the address from "x-client-connection-ip" (set by a
// host in front of the backend), else the first "x-forwarded-for" address, else "client-ip"; the device from
// "user-agent". The workspace passes the browser's own values in these headers. Over HTTP those address
// headers count only from a trusted proxy; any other caller is recorded at the address it connected from.
// Answers are JSON with `ok`; refusals carry `error`. Every function answers OPTIONS for cross-origin calls and
// 405 {"ok": false, "error": "Method not allowed"} to any method it does not serve.
#include <string>
#include <vector>

#include <httplib.h>

#include "cloud/db.hpp"
#include "cloud/rest.hpp"
#include "common/ids.hpp"

namespace kovira::cloud {

class AuthService;

// "Chrome on Windows": the browser (Edge, Opera, Firefox, Chrome, Safari, else "Browser") and the system
// (Windows, macOS, Android, iOS, Linux, else "Unknown OS"), each tested in that order.
std::string deviceLabel(const std::string& userAgent);

class FunctionService {
public:
    static constexpr int64_t kSessionActiveMs = 21 * 60 * 1000;          // a claim counts as live this long
    static constexpr int64_t kAccessLogKeepMs = 30LL * 24 * 3600 * 1000;  // access log rows kept this long
    static constexpr size_t kMaxSessionId = 80;
    static constexpr size_t kMaxUserAgent = 400;

    FunctionService(CloudDbPool& pool, AuthService& auth, const Clock& clock = systemClock());

    // Whether a function of this name exists.
    static bool exists(const std::string& name);

    // One call of function `name`: method, lower-case headers (authorization, user-agent, x-forwarded-for, ...)
    // and body of `req` (its path is ignored). Unknown names answer 404.
    RestResponse handle(const std::string& name, const RestRequest& req);

    // The peers trusted to name the browser (the authentication service's setting).
    const std::vector<std::string>& trustedProxies() const;

private:
    RestResponse claimSession(const RestRequest& req);
    RestResponse getClientAccess(const RestRequest& req);
    RestResponse setClientAccess(const RestRequest& req);
    RestResponse deleteClientLogin(const RestRequest& req);

    CloudDbPool& pool_;
    AuthService& auth_;
    const Clock& clock_;
};

// "/functions/v1/<name>" with every method, OPTIONS included.
void mountFunctionRoutes(httplib::Server& server, FunctionService& functions);

}  // namespace kovira::cloud
