/*
 * Turns each client operation into one Call (method, a path below a service prefix, query pairs,
 * lower-case headers and a JSON text body) and hands it to one of three virtual hooks: authCall,
 * restCall or functionCall. HttpCloudClient::send adds the base path and a service prefix and
 * sends the Call with cpp-httplib. InProcessCloudClient instead converts it into a RestRequest for
 * the local AuthService, RestService or FunctionService. Both transports turn the answer into a
 * CloudReply whose body goes through parseBody, so callers read JSON, raw text or null the same
 * way with either transport.
 */
#include "cloud/cloud_client.hpp"

#include <httplib.h>

#include "cloud/auth.hpp"
#include "cloud/functions.hpp"
#include "cloud/rest.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"

namespace kovira::cloud {

namespace {

// Each key and value is encoded separately. The first pair opens with "?" and later pairs with
// "&", so {{"grant_type","password"}} becomes "?grant_type=password", and an empty list adds
// nothing to the path.
std::string queryString(const QueryList& q) {
    std::string s;
    for (const auto& [k, v] : q) s += (s.empty() ? "?" : "&") + uriComponent(k) + "=" + uriComponent(v);
    return s;
}

// An empty body reads as JSON null. Text that is not JSON is kept as a JSON string, so a bad body
// does not fail the whole reply.
json parseBody(const std::string& body) {
    if (body.empty()) return nullptr;
    try {
        return parseJson(body);
    } catch (const json::parse_error&) {
        return body;
    }
}

CloudReply fromRest(const RestResponse& r) {
    CloudReply out;
    out.status = r.status;
    out.body = parseBody(r.body);
    out.headers = r.headers;
    return out;
}

// With an empty token no authorization header is set, so the backend treats the call as made by
// nobody. The auth calls that need no session pass "" for this reason.
CloudClient::Call withToken(std::string method, std::string path, const std::string& accessToken) {
    CloudClient::Call c;
    c.method = std::move(method);
    c.path = std::move(path);
    if (!accessToken.empty()) c.headers["authorization"] = "Bearer " + accessToken;
    return c;
}

// The token is nested as gotrue_meta_security.captcha_token. With no token, the body goes out
// unchanged.
json withCaptcha(json body, const std::string& captchaToken) {
    if (!captchaToken.empty()) body["gotrue_meta_security"] = {{"captcha_token", captchaToken}};
    return body;
}

// Value for the Prefer header: representation asks the backend to send the written rows back, and
// minimal asks for none.
const char* returning(bool rows) { return rows ? "return=representation" : "return=minimal"; }

}  // namespace

// Names compare without regard to case and the first match wins. A missing header and an empty one
// both give "".
std::string CloudReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (toLower(k) == toLower(name)) return v;
    return {};
}

// Keys are tried in this order and only a string value counts, so {"error":"x","msg":"y"} gives
// "y". A body that is not an object falls back to the transport error, which is empty for any
// request that got an answer.
std::string CloudReply::message() const {
    if (body.is_object()) {
        for (const char* key : {"msg", "message", "error_description", "error"})
            if (body.contains(key) && body[key].is_string()) return body[key].get<std::string>();
    }
    return error;
}

// ---- authentication

CloudReply CloudClient::signIn(const std::string& email, const std::string& password,
                               const std::string& captchaToken) {
    Call c = withToken("POST", "token", "");
    // grant_type goes in the query string, while the credentials go in the JSON body.
    c.query = {{"grant_type", "password"}};
    c.body = jsonText(withCaptcha({{"email", email}, {"password", password}}, captchaToken));
    return authCall(c);
}

CloudReply CloudClient::refresh(const std::string& refreshToken) {
    Call c = withToken("POST", "token", "");
    c.query = {{"grant_type", "refresh_token"}};
    c.body = jsonText({{"refresh_token", refreshToken}});
    return authCall(c);
}

CloudReply CloudClient::signOut(const std::string& accessToken, const std::string& scope) {
    Call c = withToken("POST", "logout", accessToken);
    // The scope travels as a query parameter, not in the body.
    c.query = {{"scope", scope}};
    return authCall(c);
}

CloudReply CloudClient::getUser(const std::string& accessToken) { return authCall(withToken("GET", "user", accessToken)); }

CloudReply CloudClient::updatePassword(const std::string& accessToken, const std::string& newPassword) {
    Call c = withToken("PUT", "user", accessToken);
    c.body = jsonText({{"password", newPassword}});
    return authCall(c);
}

CloudReply CloudClient::updateUserData(const std::string& accessToken, const json& data) {
    Call c = withToken("PUT", "user", accessToken);
    c.body = jsonText({{"data", data}});
    return authCall(c);
}

CloudReply CloudClient::recover(const std::string& email, const std::string& captchaToken) {
    Call c = withToken("POST", "recover", "");
    c.body = jsonText(withCaptcha({{"email", email}}, captchaToken));
    return authCall(c);
}

CloudReply CloudClient::verifyRecovery(const std::string& token) {
    Call c = withToken("POST", "verify", "");
    c.body = jsonText({{"type", "recovery"}, {"token", token}});
    return authCall(c);
}

// ---- tables and procedures

CloudReply CloudClient::select(const std::string& accessToken, const std::string& table, const QueryList& query,
                               const std::map<std::string, std::string>& headers) {
    Call c = withToken("GET", table, accessToken);
    c.query = query;
    // Caller headers are lower-cased to match Call's convention and are applied after withToken,
    // so a caller's "Authorization" replaces the header built from accessToken.
    for (const auto& [k, v] : headers) c.headers[toLower(k)] = v;
    return restCall(c);
}

CloudReply CloudClient::insert(const std::string& accessToken, const std::string& table, const json& rows,
                               bool returnRows) {
    Call c = withToken("POST", table, accessToken);
    c.headers["prefer"] = returning(returnRows);
    c.body = jsonText(rows);
    return restCall(c);
}

CloudReply CloudClient::upsert(const std::string& accessToken, const std::string& table, const json& rows,
                               const std::string& onConflict, bool returnRows) {
    Call c = withToken("POST", table, accessToken);
    // Both preferences share one Prefer header, for example
    // "resolution=merge-duplicates,return=minimal".
    c.headers["prefer"] = std::string("resolution=merge-duplicates,") + returning(returnRows);
    // Without onConflict no query is sent, and the backend merges on the table's key.
    if (!onConflict.empty()) c.query = {{"on_conflict", onConflict}};
    c.body = jsonText(rows);
    return restCall(c);
}

CloudReply CloudClient::update(const std::string& accessToken, const std::string& table, const QueryList& filters,
                               const json& values, bool returnRows) {
    Call c = withToken("PATCH", table, accessToken);
    c.headers["prefer"] = returning(returnRows);
    // The filters become the whole query, so they alone choose which rows the PATCH changes.
    c.query = filters;
    c.body = jsonText(values);
    return restCall(c);
}

CloudReply CloudClient::remove(const std::string& accessToken, const std::string& table, const QueryList& filters) {
    Call c = withToken("DELETE", table, accessToken);
    c.query = filters;
    return restCall(c);
}

CloudReply CloudClient::rpc(const std::string& accessToken, const std::string& name, const json& args) {
    // Procedures live under the REST prefix at "rpc/<name>", with the arguments as the JSON body.
    Call c = withToken("POST", "rpc/" + name, accessToken);
    c.body = jsonText(args);
    return restCall(c);
}

// ---- server functions

CloudReply CloudClient::callFunction(const std::string& accessToken, const std::string& name,
                                     const std::string& method, const json& body,
                                     const std::map<std::string, std::string>& headers) {
    Call c;
    // The method is upper-cased so the GET/HEAD test below and the transports all see one
    // spelling.
    c.method = toUpper(method);
    c.path = name;
    for (const auto& [k, v] : headers) c.headers[toLower(k)] = v;
    // Any authorization header the caller passed is dropped, unlike in select, so only accessToken
    // decides who calls the function.
    c.headers.erase("authorization");
    if (!accessToken.empty()) c.headers["authorization"] = "Bearer " + accessToken;
    // The default empty object still goes out as "{}" for POST and similar methods.
    if (c.method != "GET" && c.method != "HEAD") c.body = jsonText(body);
    return functionCall(c);
}

// Default for clients with no route to server functions. Status stays 0, so ok() is false and
// message() returns this error.
CloudReply CloudClient::functionCall(const Call&) {
    CloudReply r;
    r.error = "Server functions are not reachable through this connection.";
    return r;
}

// ---- over HTTP

HttpCloudClient::HttpCloudClient(std::string baseUrl, int timeoutSeconds, std::string forwardedFor)
    : timeoutSeconds_(timeoutSeconds) {
    // Only a plain address goes into the header ("in-process" and the like name nobody).
    if (isIpAddress(forwardedFor)) forwardedFor_ = std::move(forwardedFor);
    while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
    size_t scheme = baseUrl.find("://");
    size_t slash = baseUrl.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    origin_ = baseUrl.substr(0, slash);
    pathPrefix_ = slash == std::string::npos ? std::string() : baseUrl.substr(slash);
}

CloudReply HttpCloudClient::send(const std::string& prefix, const Call& call) {
    // A new httplib client is built for every call, so no connection is kept between calls.
    httplib::Client cli(origin_);
    cli.set_url_encode(false);  // the path is encoded here
    // Connecting has a fixed 5-second limit; only reading and writing use timeoutSeconds_.
    cli.set_connection_timeout(5);
    cli.set_read_timeout(timeoutSeconds_);
    cli.set_write_timeout(timeoutSeconds_);
    httplib::Request req;
    req.method = call.method;
    // With prefix "/base", a sign-in becomes "/base/auth/v1/token?grant_type=password".
    req.path = pathPrefix_ + prefix + call.path + queryString(call.query);
    for (const auto& [k, v] : call.headers) req.headers.emplace(k, v);
    // Set only when the constructor accepted forwardedFor as an IP address.
    if (!forwardedFor_.empty()) req.headers.emplace("X-Forwarded-For", forwardedFor_);
    // Content-Type is added only when there is a body, so GET, DELETE and logout go without one.
    if (!call.body.empty()) {
        req.body = call.body;
        req.headers.emplace("Content-Type", "application/json");
    }
    auto res = cli.send(req);
    CloudReply out;
    // When no response arrives at all (connection refused, a timeout and the like), status stays 0
    // and error carries the library's description.
    if (!res) {
        out.error = "The cloud backend at " + origin_ + " cannot be reached (" + httplib::to_string(res.error()) + ").";
        return out;
    }
    out.status = res->status;
    out.body = parseBody(res->body);
    for (const auto& [k, v] : res->headers) out.headers.emplace_back(k, v);
    return out;
}

// The three hooks differ only in the service prefix placed between pathPrefix_ and the call's
// path.
CloudReply HttpCloudClient::authCall(const Call& call) { return send("/auth/v1/", call); }
CloudReply HttpCloudClient::restCall(const Call& call) { return send("/rest/v1/", call); }
CloudReply HttpCloudClient::functionCall(const Call& call) { return send("/functions/v1/", call); }

// ---- in this process

InProcessCloudClient::InProcessCloudClient(AuthService& auth, RestService& rest, std::string clientAddress)
    : auth_(auth), rest_(rest), clientAddress_(std::move(clientAddress)) {}

InProcessCloudClient::InProcessCloudClient(AuthService& auth, RestService& rest, FunctionService& functions,
                                           std::string clientAddress)
    : auth_(auth), rest_(rest), functions_(&functions), clientAddress_(std::move(clientAddress)) {}

namespace {

// Field-for-field copy. The Call's path stays relative (for example "token" or "books"), with no
// service prefix.
RestRequest toRequest(const CloudClient::Call& call) {
    RestRequest r;
    r.method = call.method;
    r.path = call.path;
    r.query = call.query;
    r.headers = call.headers;
    r.body = call.body;
    return r;
}

}  // namespace

CloudReply InProcessCloudClient::authCall(const Call& call) {
    // clientAddress_ is passed to the auth service with every request, as the address its rate
    // limits count against.
    return fromRest(auth_.handle(toRequest(call), clientAddress_));
}

CloudReply InProcessCloudClient::restCall(const Call& call) {
    // Header names are lower case in a Call, so the lookup uses "authorization". A missing header
    // is passed on as an empty string.
    auto it = call.headers.find("authorization");
    auto who = auth_.identityFromAuthorization(it == call.headers.end() ? std::string() : it->second);
    // Invalid credentials are refused here with the same 401 body the HTTP route writes, so the
    // REST service only ever sees a resolved identity.
    if (!who) {
        CloudReply r;
        r.status = 401;
        r.body = {{"code", "PGRST301"}, {"message", "Invalid or expired token"}, {"details", nullptr}, {"hint", nullptr}};
        return r;
    }
    return fromRest(rest_.handle(toRequest(call), *who));
}

CloudReply InProcessCloudClient::functionCall(const Call& call) {
    // Without a FunctionService the base answer applies: status 0 and an error.
    if (!functions_) return CloudClient::functionCall(call);
    return fromRest(functions_->handle(call.path, toRequest(call)));
}

}  // namespace kovira::cloud
