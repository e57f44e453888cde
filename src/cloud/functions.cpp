/*
 * Serves the four server functions behind "/functions/v1/<name>" and mounts them on the HTTP
 * server. A call enters through the route handler, which decides which address headers the peer
 * may supply, then goes to FunctionService::handle, which routes by name and method and adds
 * cross-origin headers. Every function first checks the bearer token through verifyCaller, and the
 * two admin functions then check the caller's profile role through adminRefusal. All database work
 * goes through a connection leased from the pool for the length of the call, and claim-session and
 * set-client-access run their read-then-write inside one transaction.
 */
#include "cloud/functions.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "cloud/access.hpp"
#include "cloud/auth.hpp"
#include "cloud/http_bridge.hpp"
#include "cloud/uuid_text.hpp"
#include "common/text.hpp"

namespace kovira::cloud {

namespace {

// ---------------------------------------------------------------------------------------------------------
// Answers

struct FunctionInfo {
    const char* name;
    const char* methods;  // for the cross-origin answer, OPTIONS included
};

// Only lookup and the cross-origin methods list come from this table; handle routes by comparing
// names itself, and any listed name it does not test for falls into its last branch,
// setClientAccess.
const FunctionInfo kFunctions[] = {
    {"claim-session", "POST, OPTIONS"},
    {"get-client-access", "GET, OPTIONS"},
    {"set-client-access", "POST, OPTIONS"},
    {"delete-client-login", "POST, OPTIONS"},
};

// Linear scan over the four entries; nullptr makes handle answer 404.
const FunctionInfo* findFunction(const std::string& name) {
    for (const auto& f : kFunctions)
        if (name == f.name) return &f;
    return nullptr;
}

// Every answer, success or refusal, is JSON and marked no-store so that neither browsers nor
// proxies reuse it.
RestResponse reply(int status, const json& body) {
    RestResponse r;
    r.status = status;
    r.body = jsonText(body);
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// Keys of `extra` are written after ok and error, e.g. failure(403, "x", {{"role", "client"}})
// gives {"ok": false, "error": "x", "role": "client"}.
RestResponse failure(int status, const std::string& error, json extra = json::object()) {
    json body = {{"ok", false}, {"error", error}};
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
    return reply(status, body);
}

// The name must already be lower-case, since request headers are stored lower-cased; a missing
// header reads as "".
std::string header(const RestRequest& req, const std::string& lowerName) {
    auto it = req.headers.find(lowerName);
    return it == req.headers.end() ? std::string() : it->second;
}

// The first `n` characters (UTF-8 code points) of `s`.
std::string prefixChars(const std::string& s, size_t n) {
    // E.g. prefixChars("héllo", 2): 'h' counts as 1 at i=1, then 'é' (two bytes) moves i to 3 and
    // counts as 2, so "hé" is returned. Shorter strings come back whole.
    size_t chars = 0, i = 0;
    while (i < s.size()) {
        if (chars == n) return s.substr(0, i);
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++chars;
    }
    return s;
}

// Empty text is stored and answered as null rather than "".
json textOrNull(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// "<status> <message>" of a database failure, as an upstream answer would read, cut to 160 characters.
std::string dbFailureText(const DbError& e) {
    // The status comes from httpStatusForCode for the error's code, so the 502 answers that use
    // this text still name the underlying status.
    return std::to_string(httpStatusForCode(e.code(), false)) + " " + prefixChars(e.what(), 160);
}

// The caller named by "Authorization: Bearer <token>", or the refusal to answer.
struct Caller {
    Identity who;
    // Set whenever the caller is refused; `who` is then left default and must not be used.
    std::optional<RestResponse> refusal;
};

// The caller's role from its profile (never from the token alone): only "admin" and "super_admin" pass.
std::optional<RestResponse> adminRefusal(CloudDb& db, const Identity& who) {
    std::string role;
    try {
        // A missing profile or a non-string role leaves role empty, which is refused below with
        // "role": null.
        auto p = db.queryOne("SELECT role FROM user_profiles WHERE id = $1", {who.userId});
        if (p && (*p)["role"].is_string()) role = (*p)["role"].get<std::string>();
    } catch (const DbError& e) {
        // A failed lookup refuses with 500 rather than letting the call through.
        return failure(500, std::string("Role check failed: ") + e.what());
    }
    if (!isAdminRole(role)) return failure(403, "admin or super_admin role required", {{"role", textOrNull(role)}});
    return std::nullopt;
}

Caller verifyCaller(AuthService& auth, const RestRequest& req) {
    Caller c;
    const std::string h = trim(header(req, "authorization"));
    // The scheme is matched without regard to case and a token must follow it, e.g. "bearer   "
    // trims to "bearer" (6 characters) and is refused here without asking the AuthService.
    if (h.size() < 8 || toLower(h.substr(0, 7)) != "bearer " || trim(h.substr(7)).empty()) {
        c.refusal = failure(401, "Authorization header required");
        return c;
    }
    try {
        // The whole header, scheme included, is handed over; nullopt means the token did not
        // verify.
        auto who = auth.identityFromAuthorization(h);
        if (!who) {
            c.refusal = failure(401, "Invalid or expired token");
        } else if (who->userId.empty()) {  // the service credentials name nobody
            c.refusal = failure(401, "Token missing user id");
        } else {
            c.who = std::move(*who);
        }
    } catch (const std::exception& e) {
        // Any exception from verification becomes a 500 refusal instead of reaching handle.
        c.refusal = failure(500, std::string("Auth verify failed: ") + e.what());
    }
    return c;
}

// ---------------------------------------------------------------------------------------------------------
// Device label

bool has(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

// The tests run in order and the first match wins, so a string carrying both "Edg/" and "Chrome/"
// gets the first branch's label; the order of these lines decides the label.
const char* browserOf(const std::string& ua) {
    if (has(ua, "Edg/") || has(ua, "Edge/") || has(ua, "EdgA/") || has(ua, "EdgiOS/")) return "Edge";
    if (has(ua, "OPR/") || has(ua, "Opera")) return "Opera";
    if (has(ua, "Firefox/") || has(ua, "FxiOS/")) return "Firefox";
    if (has(ua, "Chrome/") || has(ua, "CriOS/") || has(ua, "Chromium/")) return "Chrome";
    if (has(ua, "Safari/")) return "Safari";
    return "Browser";
}

const char* systemOf(const std::string& ua) {
    if (has(ua, "Windows")) return "Windows";
    // "Macintosh", not "Mac OS X": iPhones and iPads also say "like Mac OS X".
    if (has(ua, "Macintosh")) return "macOS";
    if (has(ua, "Android")) return "Android";
    if (has(ua, "iPhone") || has(ua, "iPad") || has(ua, "iPod")) return "iOS";
    if (has(ua, "Linux") || has(ua, "X11")) return "Linux";
    return "Unknown OS";
}

// Client address: the host's client-connection header, else the first forwarded-for address, else client-ip.
std::string clientIp(const RestRequest& req) {
    std::string ip = trim(header(req, "x-client-connection-ip"));
    if (ip.empty()) {
        std::string fwd = header(req, "x-forwarded-for");
        ip = trim(fwd.substr(0, fwd.find(',')));
    }
    if (ip.empty()) ip = trim(header(req, "client-ip"));
    // The address is cut to 100 characters before it is stored.
    return prefixChars(ip, 100);
}

}  // namespace

std::string deviceLabel(const std::string& userAgent) {
    return std::string(browserOf(userAgent)) + " on " + systemOf(userAgent);
}

// -------------------------------------------------------------------------------------------------------------

FunctionService::FunctionService(CloudDbPool& pool, AuthService& auth, const Clock& clock)
    : pool_(pool), auth_(auth), clock_(clock) {}

// Static, so a route can ask about a name without a service instance.
bool FunctionService::exists(const std::string& name) { return findFunction(name) != nullptr; }

const std::vector<std::string>& FunctionService::trustedProxies() const { return auth_.options().trustedProxies; }

RestResponse FunctionService::handle(const std::string& name, const RestRequest& req) {
    const FunctionInfo* f = findFunction(name);
    // Unknown names are answered here, before the try, so they carry no cross-origin headers.
    if (!f) return failure(404, "Function not found");
    RestResponse r;
    try {
        const std::string method = toUpper(req.method);
        // A preflight gets 200 with an empty body, and the caller's token is not checked for it.
        if (method == "OPTIONS") {
            r.status = 200;
        } else if (name == "claim-session") {
            r = method == "POST" ? claimSession(req) : failure(405, "Method not allowed");
        } else if (name == "get-client-access") {
            r = method == "GET" ? getClientAccess(req) : failure(405, "Method not allowed");
        } else if (name == "delete-client-login") {
            r = method == "POST" ? deleteClientLogin(req) : failure(405, "Method not allowed");
        } else {
            // Reached only by set-client-access, since findFunction already limited the name to
            // the four entries.
            r = method == "POST" ? setClientAccess(req) : failure(405, "Method not allowed");
        }
    } catch (const std::exception& e) {
        // Any exception a function lets escape, including database errors it does not catch,
        // becomes a 500 carrying its message.
        r = failure(500, e.what());
    }
    // Added to every answer from a known function, refusals and 500s included, so a browser can
    // read the error body.
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Access-Control-Allow-Methods", f->methods);
    r.headers.emplace_back("Access-Control-Allow-Headers", "authorization, content-type");
    return r;
}

// ---- claim-session: one live session per user

RestResponse FunctionService::claimSession(const RestRequest& req) {
    Caller caller = verifyCaller(auth_, req);
    if (caller.refusal) return *caller.refusal;
    const Identity& who = caller.who;

    json body;
    // An empty or blank body counts as {}; text that is not JSON is refused with 400.
    if (trim(req.body).empty()) {
        body = json::object();
    } else {
        try {
            body = parseJson(req.body);
        } catch (const json::exception&) {
            return failure(400, "Invalid JSON");
        }
    }
    // JSON that is not an object, such as an array, is treated as {} and is then refused below for
    // its missing session_id.
    if (!body.is_object()) body = json::object();
    const json& actionField = body.value("action", json());
    // A missing or non-string action means "claim".
    const std::string action = actionField.is_string() ? actionField.get<std::string>() : "claim";
    const json& sidField = body.value("session_id", json());
    // session_id must be a string of 1 to kMaxSessionId (80) bytes; other types are refused, not
    // converted.
    if (!sidField.is_string() || sidField.get<std::string>().empty() ||
        sidField.get<std::string>().size() > kMaxSessionId)
        return failure(400, "session_id required");
    const std::string sid = sidField.get<std::string>();
    // Only a JSON true forces; "true" as a string or 1 does not.
    const bool force = body.value("force", json()) == json(true);
    // Checked after session_id, so a call missing both is refused for session_id.
    if (action != "claim" && action != "touch" && action != "release")
        return failure(400, "Unknown action: " + prefixChars(action, 40));

    const std::string ip = clientIp(req);
    // Cut to kMaxUserAgent characters before both the device label and storage use it.
    const std::string userAgent = prefixChars(header(req, "user-agent"), kMaxUserAgent);
    const std::string device = deviceLabel(userAgent);
    const int64_t nowMs = clock_.nowMs();
    const std::string now = timestampFromMs(nowMs);

    auto lease = pool_.lease();
    CloudDb& db = *lease;
    // The log never decides an answer: a failed write is dropped.
    auto logEvent = [&](const char* event) {
        try {
            db.exec("INSERT INTO access_log (user_id, email, event, ip, user_agent, device, created_at) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                    {who.userId, who.email, event, textOrNull(ip), textOrNull(userAgent), device, now});
        } catch (const DbError&) {
        }
    };

    if (action == "release") {
        // Deletes only when the session id still matches, so releasing a session that another
        // claim has replaced leaves the new one in place; the answer is ok either way.
        db.exec("DELETE FROM user_sessions WHERE user_id = $1 AND session_id = $2", {who.userId, sid});
        logEvent("logout");
        return reply(200, {{"ok", true}});
    }
    if (action == "touch") {
        int64_t n = db.exec("UPDATE user_sessions SET last_seen = $1, ip = $2, device = $3 "
                            "WHERE user_id = $4 AND session_id = $5",
                            {now, textOrNull(ip), device, who.userId, sid});
        json out = {{"ok", true}};
        // Zero rows updated means this session no longer holds the user's row (replaced or
        // released), which the client learns through "superseded".
        if (n == 0) out["superseded"] = true;
        return reply(200, out);
    }

    // claim: the read and the replacement in one transaction, so two claims are decided one after the other.
    const bool pg = db.engine() == Engine::Postgres;
    std::optional<json> conflict;
    try {
        db.transaction([&] {
            auto row = db.queryOne(std::string("SELECT session_id, ip, device, created_at, last_seen FROM user_sessions "
                                               "WHERE user_id = $1") +
                                       (pg ? " FOR UPDATE" : ""),
                                   {who.userId});
            // A row with the same session id never conflicts, so a client may re-claim its own
            // session.
            if (row && !force && (*row)["session_id"] != json(sid)) {
                const json& seen = (*row)["last_seen"].is_string() ? (*row)["last_seen"] : (*row)["created_at"];
                auto seenText = seen.is_string() ? canonicalTimestamp(seen.get<std::string>()) : std::nullopt;
                // Timestamps are compared as text against the cutoff of kSessionActiveMs (21
                // minutes): a session last seen 10 minutes ago conflicts, and one last seen 30
                // minutes ago is replaced.
                if (seenText && *seenText > timestampFromMs(nowMs - kSessionActiveMs)) {
                    conflict = json{{"ip", (*row)["ip"]}, {"device", (*row)["device"]}, {"since", (*row)["created_at"]}};
                    // Leaving the lambda here skips the upsert, so the existing session is not
                    // touched.
                    return;
                }
            }
            // One row per user: the upsert replaces whatever session was there, and $7 sets both
            // created_at and last_seen to now.
            db.exec("INSERT INTO user_sessions (user_id, email, session_id, ip, user_agent, device, created_at, last_seen) "
                    "VALUES ($1, $2, $3, $4, $5, $6, $7, $7) ON CONFLICT (user_id) DO UPDATE SET "
                    "email = excluded.email, session_id = excluded.session_id, ip = excluded.ip, "
                    "user_agent = excluded.user_agent, device = excluded.device, created_at = excluded.created_at, "
                    "last_seen = excluded.last_seen",
                    {who.userId, textOrNull(who.email), sid, textOrNull(ip), textOrNull(userAgent), device, now});
        });
    } catch (const DbError& e) {
        // The caller gets 502 with the database status and message, and no login event is written.
        return failure(502, "claim failed: " + dbFailureText(e));
    }
    // A refused claim is answered with the other session's ip, device and start time, and nothing
    // is logged.
    if (conflict) return reply(200, {{"ok", false}, {"conflict", true}, {"existing", *conflict}});
    logEvent(force ? "force_login" : "login");
    try {
        // Pruning of log rows older than kAccessLogKeepMs (30 days) happens only on a successful
        // claim, and its failure is ignored.
        db.exec("DELETE FROM access_log WHERE created_at < $1", {timestampFromMs(nowMs - kAccessLogKeepMs)});
    } catch (const DbError&) {
    }
    return reply(200, {{"ok", true}, {"session_id", sid}});
}

// ---- get-client-access: the caller's own rights

RestResponse FunctionService::getClientAccess(const RestRequest& req) {
    Caller caller = verifyCaller(auth_, req);
    if (caller.refusal) return *caller.refusal;
    std::optional<json> row;
    try {
        auto lease = pool_.lease();
        // A login whose profile was removed keeps a token until it runs out, but has no rights any more.
        if (!lease->queryOne("SELECT 1 AS one FROM user_profiles WHERE id = $1", {caller.who.userId}))
            return failure(403, "This login has been removed.");
        // A profile with no roster row is not refused; it answers with null modules, not frozen
        // and no clear-all right.
        row = lease->queryOne("SELECT modules, frozen, allow_clear_all FROM client_roster WHERE owner_id = $1",
                              {caller.who.userId});
    } catch (const DbError& e) {
        return failure(502, "roster read failed: " + dbFailureText(e));
    }
    // frozen and allowClearAll are true only when stored as exactly true, so null or missing reads
    // as false.
    json modules = row && (*row)["modules"].is_object() ? (*row)["modules"] : json(nullptr);
    return reply(200, {{"ok", true},
                       {"email", caller.who.email},
                       {"modules", modules},
                       {"frozen", row && (*row)["frozen"] == json(true)},
                       {"allowClearAll", row && (*row)["allow_clear_all"] == json(true)}});
}

// ---- set-client-access: an administrator changes a client's modules, clear-all right and freeze

RestResponse FunctionService::setClientAccess(const RestRequest& req) {
    Caller caller = verifyCaller(auth_, req);
    if (caller.refusal) return *caller.refusal;
    const Identity& who = caller.who;

    auto lease = pool_.lease();
    CloudDb& db = *lease;
    // The admin check comes before the body is read, so a non-admin is refused with 403 even when
    // the body is invalid.
    if (auto refusal = adminRefusal(db, who)) return *refusal;

    json body;
    try {
        body = trim(req.body).empty() ? json::object() : parseJson(req.body);
    } catch (const json::exception&) {
        return failure(400, "Invalid JSON");
    }
    if (!body.is_object()) return failure(400, "Invalid JSON");
    const json& idField = body.value("client_id", json());
    if (!idField.is_string() || !detail::isUuid(idField.get<std::string>()))
        return failure(400, "client_id (UUID) required");
    // Lower-cased so one id is looked up and stored under a single spelling.
    const std::string clientId = toLower(idField.get<std::string>());
    const json& modulesField = body.value("modules", json());
    // An absent or null modules leaves the stored modules as they are.
    if (!modulesField.is_null()) {
        // Only true and false are stored: the page reads any other value as "off" and would disagree with us.
        bool ok = modulesField.is_object();
        if (ok)
            for (auto it = modulesField.begin(); it != modulesField.end(); ++it) ok = ok && it.value().is_boolean();
        if (!ok) return failure(400, "modules must map module names to true or false");
    }
    // allowClearAll and frozen are applied only when they are booleans; any other value is ignored
    // without a refusal.
    const json& clearField = body.value("allowClearAll", json());
    const json& frozenField = body.value("frozen", json());
    const std::string now = timestampFromMs(clock_.nowMs());
    const bool pg = db.engine() == Engine::Postgres;

    // Each step names itself in the refusal; the whole change is one transaction.
    std::string step = "read failed";
    // Set inside the transaction for a refusal that is not a database error; the lambda then
    // returns without writing.
    std::optional<RestResponse> refusal;
    json stored;
    try {
        db.transaction([&] {
            auto row = db.queryOne(std::string("SELECT modules FROM client_roster WHERE owner_id = $1") +
                                       (pg ? " FOR UPDATE" : ""),
                                   {clientId});
            // Starts from the stored map so that the keys given in the request are merged into it
            // rather than replacing it.
            json modules = row && (*row)["modules"].is_object() ? (*row)["modules"] : json::object();
            if (!row) {
                auto profile = db.queryOne("SELECT email, display_name FROM user_profiles WHERE id = $1", {clientId});
                if (!profile) {
                    refusal = failure(404, "no such user — this id is not in user_profiles either");
                    return;
                }
                std::string name = "CLIENT";
                // display_name is preferred, then email, skipping blank values; "CLIENT" if both
                // are empty.
                for (const char* k : {"display_name", "email"}) {
                    const json& v = (*profile)[k];
                    if (v.is_string() && !trim(v.get<std::string>()).empty()) {
                        name = v.get<std::string>();
                        break;
                    }
                }
                step = "client had no roster row and one could not be created";
                // A newly created row enables these two modules before the requested changes are
                // applied.
                modules = {{"invoicing", true}, {"accounting", true}};
                db.exec("INSERT INTO client_roster (owner_id, display_name, modules, updated_at) VALUES ($1, $2, $3, $4)",
                        {clientId, name, modules, now});
            }
            step = "patch failed";
            std::string set = "updated_at = $1";
            Params p{now};
            // Each value gets the next placeholder number, e.g. modules plus frozen=true builds
            // "updated_at = $1, modules = $2, frozen = $3, frozen_at = $4, frozen_by = $5", and
            // the client id below becomes $6.
            auto add = [&](const std::string& col, json v) {
                p.push_back(std::move(v));
                set += ", " + col + " = $" + std::to_string(p.size());
            };
            if (modulesField.is_object()) {
                // Only the named modules change; keys not in the request keep their stored value.
                for (auto it = modulesField.begin(); it != modulesField.end(); ++it) modules[it.key()] = it.value();
                add("modules", modules);
            }
            if (clearField.is_boolean()) add("allow_clear_all", clearField);
            if (frozenField.is_boolean()) {
                const bool freeze = frozenField.get<bool>();
                add("frozen", freeze);
                add("frozen_at", freeze ? json(now) : json(nullptr));
                // Unfreezing clears who froze the client and when; the freezer is recorded by
                // email, else by user id.
                add("frozen_by", freeze ? json(who.email.empty() ? who.userId : who.email) : json(nullptr));
            }
            p.push_back(clientId);
            db.exec("UPDATE client_roster SET " + set + " WHERE owner_id = $" + std::to_string(p.size()), p);
            auto back = db.queryOne("SELECT modules, frozen, allow_clear_all FROM client_roster WHERE owner_id = $1",
                                    {clientId});
            // The row is read back so the answer shows what was stored; a missing row is raised as
            // a database error and answered as a 502 "patch failed".
            if (!back) throw DbError("P0002", "the roster row is gone");
            stored = *back;
        });
    } catch (const DbError& e) {
        // `step` names the last stage reached, e.g. a failed insert of a new roster row reports
        // that it could not be created.
        return failure(502, step + ": " + dbFailureText(e));
    }
    // A 404 for an unknown client is answered only after the transaction has returned.
    if (refusal) return *refusal;
    return reply(200, {{"ok", true},
                       {"client_id", clientId},
                       {"modules", stored["modules"].is_object() ? stored["modules"] : json(nullptr)},
                       {"frozen", stored["frozen"] == json(true)},
                       {"allowClearAll", stored["allow_clear_all"] == json(true)}});
}

// -------------------------------------------------------------------------------------------------------------
// HTTP

void mountFunctionRoutes(httplib::Server& server, FunctionService& functions) {
    // The captured name in matches[1] is passed both as the request path and as the function name.
    auto handler = [&functions](const httplib::Request& req, httplib::Response& res) {
        // A forwarded-for header given twice reads as one list, first address first.
        RestRequest r = detail::toRestRequest(req, req.matches[1].str(), detail::RepeatedHeaders::JoinWithComma);
        // Who the browser is, as far as this peer may say: an untrusted caller's own address headers are
        // dropped, and a trusted proxy's forwarded-for list is read from its end.
        const auto& trusted = functions.trustedProxies();
        // Trust only decides whether the host-set address headers are kept; forwarded-for is
        // always rewritten below.
        const bool peerTrusted = std::find(trusted.begin(), trusted.end(), req.remote_addr) != trusted.end();
        const std::string caller = callerAddress(req.remote_addr, r.headers["x-forwarded-for"], trusted);
        if (!peerTrusted) {
            r.headers.erase("x-client-connection-ip");
            r.headers.erase("client-ip");
        }
        // Whatever the peer sent in x-forwarded-for is replaced by callerAddress's result, which
        // clientIp falls back to when no host header survives.
        r.headers["x-forwarded-for"] = caller;
        RestResponse out = functions.handle(req.matches[1].str(), r);
        detail::writeHttpResponse(out, res);
    };
    // Names are limited to letters, digits, "_" and "-"; a name of that shape that is not a
    // function still reaches handle and gets 404.
    const std::string pattern = R"(/functions/v1/([A-Za-z0-9_\-]+))";
    server.Get(pattern, handler);
    server.Post(pattern, handler);
    server.Put(pattern, handler);
    server.Patch(pattern, handler);
    server.Delete(pattern, handler);
    server.Options(pattern, handler);
}

// Removes a client's auth user, profile and roster row found by email, after checking that no
// profile under that email or auth id belongs to a non-client role.
RestResponse FunctionService::deleteClientLogin(const RestRequest& req) {
    Caller caller = verifyCaller(auth_, req);
    if (caller.refusal) return *caller.refusal;
    auto lease = pool_.lease();
    CloudDb& db = *lease;
    if (auto refusal = adminRefusal(db, caller.who)) return *refusal;

    json body;
    try {
        body = trim(req.body).empty() ? json::object() : parseJson(req.body);
    } catch (const json::exception&) {
        return failure(400, "Invalid JSON");
    }
    // A body that is not an object, or an email that is not a string, ends in "email required".
    const json& emailField = body.is_object() ? body.value("email", json()) : json();
    const std::string email = emailField.is_string() ? toLower(trim(emailField.get<std::string>())) : std::string();
    if (email.empty()) return failure(400, "email required");

    json notes = json::array();
    bool authFound = false, authDeleted = false, profileDeleted = false, rosterRemoved = false;
    std::string authUid;
    try {
        auto user = db.queryOne("SELECT id FROM auth_users WHERE email = $1", {email});
        if (user) {
            authFound = true;
            authUid = (*user)["id"].get<std::string>();
        }
        // Only client logins are removed here: a staff login found under this address stays untouched.
        bool profiled = false;
        // With no auth user the id parameter is NULL, which matches no row, so only profiles under
        // the email are checked.
        for (const auto& row : db.query("SELECT role FROM user_profiles WHERE email = $1 OR id = $2",
                                        {email, authUid.empty() ? json(nullptr) : json(authUid)})) {
            profiled = true;
            const std::string role = row["role"].is_string() ? row["role"].get<std::string>() : std::string();
            // A profile with an empty role passes; any other role must be book-owning or
            // "client_agent".
            if (!role.empty() && !isBookOwningRole(role) && role != "client_agent")
                return failure(403, "only client logins can be removed here", {{"role", role}});
        }
        // A login without a profile reads as an administrator: nothing shows it to be a client's.
        if (authFound && !profiled) return failure(403, "only client logins can be removed here", {{"role", ""}});
    } catch (const DbError& e) {
        return failure(500, std::string("Lookup failed: ") + e.what());
    }

    // Each step on its own: what one cannot do does not stop the next.
    if (!authFound) {
        notes.push_back("no auth user for email");
    } else {
        try {
            db.exec("DELETE FROM auth_users WHERE id = $1", {authUid});
            authDeleted = true;
        } catch (const DbError& e) {
            notes.push_back("auth delete failed: " + prefixChars(e.what(), 160));
        }
    }
    try {
        // Profiles are removed by email, while the roster row below is removed by the auth user's
        // id.
        profileDeleted = db.exec("DELETE FROM user_profiles WHERE email = $1", {email}) > 0;
    } catch (const DbError& e) {
        notes.push_back("profile delete failed: " + prefixChars(e.what(), 160));
    }
    if (authUid.empty()) {
        // Without an auth user there is no id to find the roster row by, so it stays.
        notes.push_back("no authUid captured — client_roster cleanup skipped");
    } else {
        try {
            rosterRemoved = db.exec("DELETE FROM client_roster WHERE owner_id = $1", {authUid}) > 0;
            if (!rosterRemoved) notes.push_back("no client_roster row for this user");
        } catch (const DbError& e) {
            notes.push_back("roster delete failed: " + prefixChars(e.what(), 160));
        }
    }
    // The deletes already done are not undone; the answer is 502 with every note joined by "; "
    // because the login may still sign in.
    if (authFound && !authDeleted) {
        std::string joined;
        for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n.get<std::string>();
        return failure(502, "Auth user exists but could not be deleted — they may still sign in. " + joined);
    }
    // Reached when the auth user was deleted or never existed; profile and roster failures appear
    // only in notes.
    return reply(200, {{"ok", true},
                       {"email", email},
                       {"authFound", authFound},
                       {"authDeleted", authDeleted},
                       {"profileDeleted", profileDeleted},
                       {"rosterRemoved", rosterRemoved},
                       {"notes", notes},
                       {"authUid", textOrNull(authUid)}});
}

}  // namespace kovira::cloud
