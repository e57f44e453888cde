/*
 * Keeps one live session per signed-in user and bounds it with a time window, with all state kept
 * in ws.guard. guardSignedIn resets that state, starts the window and claims a session id through
 * the "claim-session" cloud function. sessionGate runs before each route: it ends an expired
 * window, refuses tabs from an older identity, a claim conflict and writes from a second tab, and
 * runs the watch when it is overdue. sessionGuardTick polls "user_sessions" to detect a takeover
 * and periodically touches the claim. Sign-out drops the local identity first and then runs its
 * network steps, each bounded by netLimitMs.
 */
#include "platform/session_guard.hpp"

#include "platform/cloud_sync.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/sec_log.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

const char* const kKickedToast =
    "🔒 Signed out — these books were opened in another tab or on another device. Only one session may write, "
    "so this one has been closed.";

// Falls back when the variable is unset, empty, not wholly digits, or not positive: "90000" gives
// 90000, while "90s" and "0" give the fallback.
int64_t envMs(const char* name, int64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    return end && *end == '\0' && n > 0 ? n : fallback;
}

std::string newSessionId() {
    // Given 32 hex digits, this forces the version digit (index 12) to '4' and the variant digit
    // (index 16) to one of 8, 9, a, b from its low two bits, e.g. 'e' (14, low bits 2) becomes
    // 'a', then groups them 8-4-4-4-12 as a version 4 UUID.
    std::string h = randomHex(16);
    h[12] = '4';
    h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }
bool isAuthRoute(const std::string& r) { return startsWith(r, "auth/"); }
bool isSessionRoute(const std::string& r) { return r == "session" || startsWith(r, "session/"); }
// Only GET, HEAD and OPTIONS are exempt from the tab lock below.
bool isStateChanging(const std::string& m) { return m != "GET" && m != "HEAD" && m != "OPTIONS"; }

void sessionLog(const std::string& line) { logLine("[session] " + line); }

// Each network step of a sign-out waits at most `ms`; one that overruns finishes or fails on its own
// thread, holding what it needs.
void runWithin(int64_t ms, std::function<void()> fn) {
    // The promise and the moved function are owned by the detached thread, so they stay alive when
    // wait_for gives up after `ms` and the caller returns.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([fn = std::move(fn), done] {
        try {
            fn();
        } catch (const std::exception& e) {
            sessionLog(std::string("sign-out step failed: ") + e.what());
        }
        done->set_value();
    }).detach();
    finished.wait_for(std::chrono::milliseconds(ms));
}

std::map<std::string, std::string> pageHeadersOf(const SessionGuardState& g) {
    std::map<std::string, std::string> h;
    // The user agent is cut to 400 characters before it is forwarded.
    if (!g.userAgent.empty()) h["user-agent"] = g.userAgent.substr(0, 400);
    if (!g.address.empty()) h["x-forwarded-for"] = g.address;
    return h;
}

cloud::CloudReply claimCall(cloud::CloudClient& cloud, const std::string& token, const std::string& action,
                            const std::string& sessionId, bool force, const std::map<std::string, std::string>& h) {
    json body{{"action", action}, {"session_id", sessionId}};
    // "force" is sent only with a claim, never with touch or release.
    if (action == "claim") body["force"] = force;
    return cloud.callFunction(token, "claim-session", "POST", body, h);
}

// An empty address is passed to clientFor as "in-process".
std::string addressOf(const SessionGuardState& g) { return g.address.empty() ? "in-process" : g.address; }

void resetGuard(SessionGuardState& g) {
    // Every sign-in and sign-out bumps the epoch, so a page still sending the previous one gets
    // identity_changed in sessionGate.
    g.identityEpoch++;
    g.windowStartMs = 0;
    g.claimId.clear();
    g.claimState = "none";
    g.claimExisting = nullptr;
    g.lastTouchMs = g.lastPollMs = 0;
    g.tabHolder.clear();
    g.tabBeatMs = 0;
}

bool windowOver(const Workspace& ws) {
    const auto& g = ws.guard;
    // A window start of 0 means no window is running, so it is never over.
    return ws.user() && g.windowStartMs > 0 && ws.clock().nowMs() >= g.windowStartMs + guardSettings().windowMs;
}

// The page leaves for the sign-in screen after `delayMs`, and shows the toast again once it is there.
void pushSignedOut(RequestContext& ctx, const std::string& reason, int delayMs, const std::string& toast, int toastMs) {
    ctx.effects.add({{"kind", "session"},
                     {"state", "signedout"},
                     {"reason", reason},
                     {"delayMs", delayMs},
                     {"toast", {{"text", toast}, {"ms", toastMs}}}});
}

// The window ran out: logged, told, and signed out.
void endWindow(RequestContext& ctx, AuthGateway& auth) {
    secLog(ctx, "session_timeout", json{{"minutes", guardSettings().windowMs / 60000}});
    // Rounds to the nearest minute with at least 1, while the log entry above floors: a 90,000 ms
    // window logs 1 minute but shows "2 min".
    const int64_t minutes = std::max<int64_t>(1, (guardSettings().windowMs + 30000) / 60000);
    const std::string text = "🔒 Session ended after " + std::to_string(minutes) + " min";
    ctx.effects.toast(text, 4500);
    signOutWorkspace(ctx, auth, true);
    pushSignedOut(ctx, "timeout", 0, text, 4500);
}

// Another session took the row: this one is closed.
void kicked(RequestContext& ctx, AuthGateway& auth) {
    sessionLog("session of " + (ctx.ws.user() ? ctx.ws.user()->email : std::string("?")) + " was taken over");
    ctx.effects.toast(kKickedToast, 9000);
    // release is false: the watch found the claim row naming another session id, so no release is
    // sent for it.
    signOutWorkspace(ctx, auth, false);
    pushSignedOut(ctx, "kicked", 900, kKickedToast, 9000);
}

// Claims the single live session of the signed-in user. Errors are logged only: they never block a valid
// sign-in, and an unclaimed session is not watched.
void claimSession(RequestContext& ctx, AuthGateway& auth, cloud::CloudClient& cloud, bool force) {
    auto& g = ctx.ws.guard;
    // An id already set is kept, so a forced retry from the conflict dialog claims with the same
    // id.
    if (g.claimId.empty()) g.claimId = newSessionId();
    std::string token = freshAccessToken(ctx, auth, cloud);
    if (token.empty()) return;
    auto headers = pageHeadersOf(g);
    cloud::CloudReply r = claimCall(cloud, token, "claim", g.claimId, force, headers);
    // A 401 is retried once with a forced token refresh.
    if (r.status == 401) {
        token = freshAccessToken(ctx, auth, cloud, true);
        r = claimCall(cloud, token, "claim", g.claimId, force, headers);
    }
    const int64_t now = ctx.ws.clock().nowMs();
    if (r.ok() && r.body.is_object()) {
        if (r.body.value("ok", false) == true) {
            // Claimed: both timers restart now, so the first poll and touch come a full interval
            // later.
            g.claimState = "claimed";
            g.claimExisting = nullptr;
            g.lastTouchMs = g.lastPollMs = now;
            return;
        }
        if (r.body.value("conflict", false) == true) {
            g.claimState = "conflict";
            json ex = r.body.value("existing", json::object());
            g.claimExisting = ex.is_object() ? ex : json::object();
            return;
        }
    }
    // Any other reply leaves the claim "none", and sessionGuardTick stops before polling an
    // unclaimed session.
    g.claimState = "none";
    ctx.ws.recordSwallowed("session/claim", r.message().empty() ? "HTTP " + std::to_string(r.status) : r.message());
    sessionLog("claim failed: " + std::to_string(r.status) + " " + r.message());
}

}  // namespace

const GuardSettings& guardSettings() {
    // Read from the environment once, on first call; an unset tick defaults to the smaller of its
    // default and the poll interval, while an explicit tick is not capped.
    static const GuardSettings s = [] {
        GuardSettings g;
        g.windowMs = envMs("KOVIRA_SESSION_WINDOW_MS", g.windowMs);
        g.pollMs = envMs("KOVIRA_SESSION_POLL_MS", g.pollMs);
        g.tickMs = envMs("KOVIRA_SESSION_TICK_MS", std::min<int64_t>(g.tickMs, g.pollMs));
        g.rightsMs = envMs("KOVIRA_RIGHTS_REFRESH_MS", g.rightsMs);
        return g;
    }();
    return s;
}

std::string freshAccessToken(RequestContext& ctx, AuthGateway& auth, cloud::CloudClient& cloud, bool force) {
    auto t = auth.tokens(ctx.ws);
    // Returns "" only when there is no access token; every other path returns some token.
    if (!t || t->accessToken.empty()) return "";
    const int64_t now = ctx.ws.clock().nowMs();
    // An unknown expiry (0) is never near its end, so such a token is refreshed only when forced.
    const bool nearEnd = t->expiresAtMs > 0 && t->expiresAtMs - now <= guardSettings().tokenLeadMs;
    if ((!force && !nearEnd) || t->refreshToken.empty()) return t->accessToken;
    cloud::CloudReply r = cloud.refresh(t->refreshToken);
    if (r.ok() && r.body.is_object() && r.body.value("access_token", json()).is_string()) {
        t->accessToken = r.body["access_token"].get<std::string>();
        if (r.body.value("refresh_token", json()).is_string()) t->refreshToken = r.body["refresh_token"].get<std::string>();
        const json& in = r.body.value("expires_in", json());
        // expires_in is in seconds: with now 1,000,000 ms and expires_in 3600 the expiry becomes
        // 4,600,000 ms; without it the expiry becomes 0.
        t->expiresAtMs = in.is_number() ? now + in.get<int64_t>() * 1000 : 0;
        auth.setTokens(ctx.ws, *t);
        return t->accessToken;
    }
    // A failed refresh is recorded and the old token is still returned for the caller to try.
    ctx.ws.recordSwallowed("session/refresh", r.message());
    return t->accessToken;
}

void guardSignedIn(RequestContext& ctx, AuthGateway& auth, cloud::CloudClient& cloud) {
    auto& g = ctx.ws.guard;
    // The reset bumps the identity epoch and clears any earlier claim before the new window
    // starts.
    resetGuard(g);
    g.windowStartMs = ctx.ws.clock().nowMs();
    claimSession(ctx, auth, cloud, false);
}

void signOutWorkspace(RequestContext& ctx, AuthGateway& auth, bool release, bool purge) {
    auto tokens = auth.tokens(ctx.ws);
    auto& g = ctx.ws.guard;
    // The claim, headers and address are copied before resetGuard clears them, since the network
    // steps below still need them.
    const bool claimed = g.claimState == "claimed" && !g.claimId.empty();
    const std::string claimId = g.claimId;
    const auto headers = pageHeadersOf(g);
    const std::string address = addressOf(g);

    // The login's local copy goes only when the backend holds all of it; otherwise it stays and syncs at the
    // next sign-in.
    if (ctx.ws.user() && purge) sync::signOutPurgeIfHeld(ctx);
    // The local sign-out completes before any network call, so a slow or failing backend cannot
    // keep this user signed in.
    ctx.ws.setUser(std::nullopt);
    auth.forget(ctx.ws);
    resetGuard(g);

    if (!tokens || tokens->accessToken.empty()) return;
    std::shared_ptr<cloud::CloudClient> client = auth.clientFor(address);
    if (!client) return;
    const std::string token = tokens->accessToken;
    const int64_t limit = guardSettings().netLimitMs;
    // The release is sent only when asked for and this session actually held a claim.
    if (release && claimed)
        runWithin(limit, [client, token, claimId, headers] { claimCall(*client, token, "release", claimId, false, headers); });
    // This session only: another device that took over keeps its own.
    runWithin(limit, [client, token] { client->signOut(token, "local"); });
}

void releaseSessionClaim(Workspace& ws, AuthGateway& auth) {
    auto& g = ws.guard;
    // Only a held claim is released; the workspace stays signed in.
    if (g.claimState != "claimed" || g.claimId.empty()) return;
    auto tokens = auth.tokens(ws);
    if (!tokens || tokens->accessToken.empty()) return;
    std::shared_ptr<cloud::CloudClient> client = auth.clientFor(addressOf(g));
    if (!client) return;
    const std::string token = tokens->accessToken, claimId = g.claimId;
    const auto headers = pageHeadersOf(g);
    runWithin(guardSettings().netLimitMs,
              [client, token, claimId, headers] { claimCall(*client, token, "release", claimId, false, headers); });
    // The claim is marked "none" after the bounded wait even if the release failed or is still
    // running.
    g.claimState = "none";
}

std::optional<ApiError> sessionGate(RequestContext& ctx, AuthGateway* auth, const std::string& route,
                                    const std::string& method, const PageHeaders& page) {
    auto& g = ctx.ws.guard;
    // The last non-empty user agent and address are kept for later background calls from this
    // workspace.
    if (!page.userAgent.empty()) g.userAgent = page.userAgent;
    if (!page.address.empty()) g.address = page.address;

    if (auth && windowOver(ctx.ws)) {
        endWindow(ctx, *auth);
        // Auth and session-start routes still pass after the window ends, so the page can sign in
        // again.
        if (!isAuthRoute(route) && route != "session" && route != "session/start")
            return ApiError(401, "session_expired", "🔒 Session ended after 60 min");
    }
    if (isAuthRoute(route) || route == "session" || route == "session/start") return std::nullopt;
    // A closing tab only ever gives up a lease its own id holds, whoever is signed in now.
    if (route == "session/tab-release") return std::nullopt;
    // A request without an identity header skips this check.
    if (page.identity && *page.identity != g.identityEpoch)
        return ApiError(409, "identity_changed",
                        "This tab has been closed. Another account signed in to this browser. Nothing has been saved "
                        "from this tab.");
    // With nobody signed in, the remaining checks do not apply.
    if (!ctx.ws.user()) return std::nullopt;
    // During a conflict only session routes work, until the user forces the claim or signs out.
    if (g.claimState == "conflict" && !isSessionRoute(route))
        return ApiError(409, "session_conflict", "These books are already open");
    // The watch passes over a workspace that is busy with a request, so a session saving back to back would
    // never learn of a takeover from it: once the watch's check is overdue, the request makes it.
    if (auth && g.claimState == "claimed" && !isSessionRoute(route)) {
        const GuardSettings& s = guardSettings();
        // With pollMs 30,000 and tickMs 5,000, a request 35,000 ms after the last poll runs the
        // watch itself.
        if (ctx.ws.clock().nowMs() - g.lastPollMs >= s.pollMs + s.tickMs) {
            sessionGuardTick(ctx, *auth);
            // The tick may have signed the user out (takeover or window end), which turns this
            // request into a 401.
            if (!ctx.ws.user()) return ApiError(401, "session_expired", kKickedToast);
        }
    }
    // Refused only for a state-changing call naming a tab, on a route other than session routes,
    // prefs/theme and platform/ping, while another tab holds the lease and its last beat is
    // younger than tabStaleMs.
    if (!page.tab.empty() && isStateChanging(method) && !isSessionRoute(route) && route != "prefs/theme" &&
        route != "platform/ping" && !g.tabHolder.empty() && g.tabHolder != page.tab &&
        ctx.ws.clock().nowMs() - g.tabBeatMs < guardSettings().tabStaleMs)
        return ApiError(409, "tab_blocked", "KOVIRA is already open in another tab of this browser.");
    return std::nullopt;
}

bool sessionGuardActive(const Workspace& ws, AuthGateway& auth) {
    // Needs both a user and stored tokens.
    return ws.user().has_value() && auth.tokens(ws).has_value();
}

// Order matters: the window is checked first, the token is refreshed when near expiry, and only a
// claimed session is polled and touched.
void sessionGuardTick(RequestContext& ctx, AuthGateway& auth) {
    if (!ctx.ws.user()) return;
    if (windowOver(ctx.ws)) {
        endWindow(ctx, auth);
        return;
    }
    auto& g = ctx.ws.guard;
    auto tokens = auth.tokens(ctx.ws);
    if (!tokens) return;
    std::unique_ptr<cloud::CloudClient> client = auth.clientFor(addressOf(g));
    if (!client) return;
    std::string token = freshAccessToken(ctx, auth, *client);
    if (g.claimState != "claimed") return;

    const int64_t now = ctx.ws.clock().nowMs();
    const GuardSettings& s = guardSettings();
    if (now - g.lastPollMs >= s.pollMs) {
        // The poll time is stamped before the call, so a failing poll is not retried on every
        // tick.
        g.lastPollMs = now;
        cloud::CloudReply r = client->select(token, "user_sessions",
                                             {{"user_id", "eq." + tokens->userId}, {"select", "session_id"}});
        if (r.status == 401) {
            // After a 401 the token is only refreshed; the row is checked at the next poll.
            freshAccessToken(ctx, auth, *client, true);
        } else if (r.ok() && r.body.is_array()) {
            // A takeover is assumed when the user has no row, the row is malformed, or its
            // session_id is not this claim's id.
            if (r.body.empty() || !r.body[0].is_object() || r.body[0].value("session_id", json()) != json(g.claimId))
                return kicked(ctx, auth);
        } else {
            ctx.ws.recordSwallowed("session/watch", r.message());
        }
    }
    if (now - g.lastTouchMs >= s.touchMs) {
        g.lastTouchMs = now;
        cloud::CloudReply r = claimCall(*client, token, "touch", g.claimId, false, pageHeadersOf(g));
        // A touch answered with superseded closes this session just like the poll does.
        if (r.ok() && r.body.is_object() && r.body.value("superseded", false) == true) return kicked(ctx, auth);
        if (!r.ok()) ctx.ws.recordSwallowed("session/touch", r.message());
    }
}

void addSessionGuardSummary(RequestContext& ctx, AuthGateway*, json& summary) {
    const auto& g = ctx.ws.guard;
    // The window is reported as null when nobody is signed in or no window was started.
    if (ctx.ws.user() && g.windowStartMs > 0)
        summary["sessionWindow"] = {{"startMs", g.windowStartMs},
                                    {"endMs", g.windowStartMs + guardSettings().windowMs},
                                    {"nowMs", ctx.ws.clock().nowMs()}};
    else
        summary["sessionWindow"] = nullptr;
    // The other session's details are sent only during a conflict; a signed-out workspace always
    // reports state "none".
    json existing = g.claimState == "conflict" && g.claimExisting.is_object() ? g.claimExisting : json::object();
    summary["claim"] = {{"state", ctx.ws.user() ? g.claimState : std::string("none")}, {"existing", existing}};
    summary["identity"] = g.identityEpoch;
}

void registerSessionGuardApi(ApiRouter& r, AuthGateway* authPtr) {
    // The conflict dialog's "Force login here".
    r.post("session/claim", Access::Open, [authPtr](RequestContext& ctx, const json& body) {
        // No user or no auth gateway both answer 401.
        if (!ctx.ws.user() || !authPtr) throw ApiError(401, "no_session", "No active session — sign in again");
        auto client = authPtr->clientFor(addressOf(ctx.ws.guard));
        if (!client) throw ApiError(503, "auth_unavailable", "Authentication service unavailable. Check your connection and reload.");
        // Only a body "force" that is exactly true forces the claim.
        claimSession(ctx, *authPtr, *client, body.value("force", false) == true);
        return sessionSummary(ctx, authPtr);
    });

    // "Continue session": a fresh window from now.
    r.post("session/continue", Access::Open, [authPtr](RequestContext& ctx, const json&) {
        if (!ctx.ws.user()) throw ApiError(401, "no_session", "No active session — sign in again");
        // Restarts the window only; the claim and tab lease are untouched.
        ctx.ws.guard.windowStartMs = ctx.ws.clock().nowMs();
        return sessionSummary(ctx, authPtr);
    });

    // The tab lease: {takeover} asks for the books even while another tab's beat is fresh (the page asks so
    // only when no live tab of the browser answered it).
    r.post("session/tab-claim", Access::Open, [](RequestContext& ctx, const json& body) {
        auto& g = ctx.ws.guard;
        // The tab comes from the thread's page headers, not from the body.
        const std::string tab = tlsPageHeaders.tab;
        if (tab.empty()) throw ApiError(400, "no_tab", "The request does not name its tab.");
        const int64_t now = ctx.ws.clock().nowMs();
        // With nobody signed in it answers "held" without recording a holder.
        if (!ctx.ws.user()) return json{{"state", "held"}};
        // The lease is free when nobody holds it, this tab holds it, or the holder's beat is at
        // least tabStaleMs old.
        const bool free = g.tabHolder.empty() || g.tabHolder == tab || now - g.tabBeatMs >= guardSettings().tabStaleMs;
        if (!free && body.value("takeover", false) != true) return json{{"state", "blocked"}};
        // A takeover claims the lease even over a fresh beat from another tab.
        g.tabHolder = tab;
        g.tabBeatMs = now;
        return json{{"state", "held"}};
    });

    r.post("session/tab-beat", Access::Open, [](RequestContext& ctx, const json&) {
        auto& g = ctx.ws.guard;
        const std::string tab = tlsPageHeaders.tab;
        // Signed out, "held" only says whether the request named a tab.
        if (!ctx.ws.user() || tab.empty()) return json{{"held", !tab.empty()}};
        // A beat adopts an empty lease, so a tab keeps writing after the holder released it.
        if (g.tabHolder.empty()) g.tabHolder = tab;
        if (g.tabHolder != tab) return json{{"held", false}};
        g.tabBeatMs = ctx.ws.clock().nowMs();
        return json{{"held", true}};
    });

    r.post("session/tab-release", Access::Open, [](RequestContext& ctx, const json&) {
        auto& g = ctx.ws.guard;
        // Only the holding tab clears the lease; a release from any other tab changes nothing.
        if (!tlsPageHeaders.tab.empty() && g.tabHolder == tlsPageHeaders.tab) {
            g.tabHolder.clear();
            g.tabBeatMs = 0;
        }
        return json{{"ok", true}};
    });
}

}  // namespace kovira::platform
