#pragma once
// The life of a signed-in session: the one-hour window, the single live session per user, the one working
// tab per browser and the identity the page believes it has.
//
// All of it lives in the workspace (one per browser), so every tab of a browser shares one window, one claim
// and one identity epoch. The page names its tab and the epoch it was drawn for in the X-Kovira-Tab and
// X-Kovira-Identity headers; a request without them (a script, a test) is not held to a tab or an epoch.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cloud/cloud_client.hpp"
#include "common/json.hpp"
#include "platform/api_router.hpp"

namespace kovira::platform {

class RequestContext;
class AuthGateway;
class Workspace;

struct GuardSettings {
    int64_t windowMs = 60LL * 60 * 1000;     // fixed from sign-in, not extended by activity
    int64_t touchMs = 5LL * 60 * 1000;       // heartbeat of the claimed session row
    int64_t pollMs = 5000;                   // how often the row is checked for a takeover
    int64_t tickMs = 1000;                   // how often the watch looks at the workspaces
    int64_t tabStaleMs = 60000;              // a tab lease without a beat for this long is dead
    int64_t netLimitMs = 4000;               // each network step of a sign-out
    int64_t tokenLeadMs = 5LL * 60 * 1000;   // refresh the cloud token this long before it expires
    int64_t rightsMs = 60000;                // a client's own rights are read again this often
};
// The defaults, with KOVIRA_SESSION_WINDOW_MS, KOVIRA_SESSION_POLL_MS and KOVIRA_SESSION_TICK_MS read once from
// the environment.
const GuardSettings& guardSettings();

// What the request tells about the page that sent it.
struct PageHeaders {
    std::string tab;                  // X-Kovira-Tab ("" when absent)
    std::optional<int64_t> identity;  // X-Kovira-Identity
    std::string userAgent;
    std::string address;              // the browser's address
};
// The headers of the request this thread is serving (set by the server around each call).
inline thread_local PageHeaders tlsPageHeaders;

// Runs before every /api/ handler, with the workspace locked. Ends a window that ran out (signing the
// workspace out), and refuses: a page drawn for an earlier identity (409 "identity_changed"), a tab that does
// not hold the lease while the holder is alive (409 "tab_blocked"), and any action of an unclaimed session
// (409 "session_conflict"). Sign-in and the session actions themselves always pass.
std::optional<ApiError> sessionGate(RequestContext& ctx, AuthGateway* auth, const std::string& route,
                                    const std::string& method, const PageHeaders& page);

// After a successful sign-in set the identity and tokens: a fresh window and epoch, and the claim of the
// single live session.
void guardSignedIn(RequestContext& ctx, AuthGateway& auth, cloud::CloudClient& cloud);

// Signs the workspace out: the local purge (`purge`) and the identity first, then, each within its time limit,
// the release of the session row (`release`) and the cloud sign-out of this session only.
void signOutWorkspace(RequestContext& ctx, AuthGateway& auth, bool release = true, bool purge = true);

// One round of the server-side watch over a signed-in workspace (locked by the caller): the end of the
// window, the heartbeat, the takeover by another session and the cloud token's refresh. What the page must
// learn lands in ctx.effects.
void sessionGuardTick(RequestContext& ctx, AuthGateway& auth);
// Whether the workspace has anything for the watch to do.
bool sessionGuardActive(const Workspace& ws, AuthGateway& auth);

// A cloud access token for the workspace that is not about to expire (refreshed when it is, or when
// `force`); "" when there is none.
std::string freshAccessToken(RequestContext& ctx, AuthGateway& auth, cloud::CloudClient& cloud, bool force = false);

// Adds the session window, claim and identity epoch to the session summary.
void addSessionGuardSummary(RequestContext& ctx, AuthGateway* auth, json& summary);

// session/claim, session/continue, session/tab-claim, session/tab-beat, session/tab-release.
void registerSessionGuardApi(ApiRouter& r, AuthGateway* auth);

// Gives up the workspace's claim on its user's single live session (the server or window closing), so that
// the next start is not met by its own earlier session.
void releaseSessionClaim(Workspace& ws, AuthGateway& auth);

}  // namespace kovira::platform
