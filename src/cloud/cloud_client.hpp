#pragma once
// The one way a workspace reaches the cloud backend. Every call is built once here as a request to the
// authentication service ("/auth/v1/...") or the REST layer ("/rest/v1/..."); the two transports only carry it:
//  - HttpCloudClient sends it to a `kovira cloud` (or any server carrying the same routes);
//  - InProcessCloudClient hands it to the AuthService, RestService and FunctionService of this process, deriving
//    the caller's Identity from the access token exactly as the HTTP routes do.
// Server functions ("/functions/v1/<name>") travel the same way.
// Calls never throw for an answer of the backend: a refusal is a reply with its status and body. A backend
// that cannot be reached answers status 0 with `error` set.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace kovira::cloud {

class AuthService;
class FunctionService;
class RestService;

struct CloudReply {
    int status = 0;        // HTTP status; 0 when the backend could not be reached
    json body;             // the parsed answer; null when empty, the raw text when not JSON
    std::string error;     // why the backend could not be reached
    std::vector<std::pair<std::string, std::string>> headers;

    bool ok() const { return status >= 200 && status < 300; }
    std::string header(const std::string& name) const;
    // The backend's message of a refusal ("msg" of the authentication service, "message" of REST), else `error`.
    std::string message() const;
};

using QueryList = std::vector<std::pair<std::string, std::string>>;

class CloudClient {
public:
    virtual ~CloudClient() = default;

    // ---- authentication; a session answer is {access_token, refresh_token, expires_at, expires_in, user}
    // `captchaToken` (the browser's widget token) is sent only when given; a backend with a captcha refuses
    // without it (400, a message mentioning "captcha").
    CloudReply signIn(const std::string& email, const std::string& password, const std::string& captchaToken = {});
    CloudReply refresh(const std::string& refreshToken);
    // scope: "global" (every session of the user), "local" (this one) or "others".
    CloudReply signOut(const std::string& accessToken, const std::string& scope = "global");
    CloudReply getUser(const std::string& accessToken);
    // Sets the password and stamps user_metadata.pw_set_at.
    CloudReply updatePassword(const std::string& accessToken, const std::string& newPassword);
    // Merges `data` into the user's user_metadata (null removes a key).
    CloudReply updateUserData(const std::string& accessToken, const json& data);
    // Sends the recovery e-mail when the account exists; the answer is the same either way.
    CloudReply recover(const std::string& email, const std::string& captchaToken = {});
    // Trades the token of a recovery link (once) for a session.
    CloudReply verifyRecovery(const std::string& token);

    // ---- tables and procedures, as the holder of `accessToken` ("" for nobody)
    CloudReply select(const std::string& accessToken, const std::string& table, const QueryList& query = {},
                      const std::map<std::string, std::string>& headers = {});
    CloudReply insert(const std::string& accessToken, const std::string& table, const json& rows,
                      bool returnRows = false);
    // Insert or update on the table's key (or `onConflict`, comma-separated columns).
    CloudReply upsert(const std::string& accessToken, const std::string& table, const json& rows,
                      const std::string& onConflict = {}, bool returnRows = false);
    CloudReply update(const std::string& accessToken, const std::string& table, const QueryList& filters,
                      const json& values, bool returnRows = false);
    CloudReply remove(const std::string& accessToken, const std::string& table, const QueryList& filters);
    CloudReply rpc(const std::string& accessToken, const std::string& name, const json& args = json::object());

    // ---- server functions: `method` on function `name` as the holder of `accessToken`. `headers` (names in
    // lower case) carry what the function reads about the browser, e.g. "user-agent" and "x-forwarded-for".
    // The body is sent with every method but GET and HEAD. The answer is the function's JSON and status.
    CloudReply callFunction(const std::string& accessToken, const std::string& name, const std::string& method,
                            const json& body = json::object(),
                            const std::map<std::string, std::string>& headers = {});

    // One request: `path` below "/auth/v1/" or "/rest/v1/", header names in lower case.
    struct Call {
        std::string method;
        std::string path;
        QueryList query;
        std::map<std::string, std::string> headers;
        std::string body;
    };

protected:
    virtual CloudReply authCall(const Call& call) = 0;
    virtual CloudReply restCall(const Call& call) = 0;
    // `path` is the function's name. A client without a way to the functions answers status 0.
    virtual CloudReply functionCall(const Call& call);
};

// Against "http://host:port" (optionally followed by a path prefix).
class HttpCloudClient final : public CloudClient {
public:
    // `forwardedFor`: the browser this client works for, sent as X-Forwarded-For so that a backend which
    // trusts this server counts rate limits against the browser and not against the server as a whole.
    explicit HttpCloudClient(std::string baseUrl, int timeoutSeconds = 30, std::string forwardedFor = {});

protected:
    CloudReply authCall(const Call& call) override;
    CloudReply restCall(const Call& call) override;
    CloudReply functionCall(const Call& call) override;

private:
    CloudReply send(const std::string& prefix, const Call& call);
    std::string origin_, pathPrefix_;
    int timeoutSeconds_;
    std::string forwardedFor_;
};

// In this process. `clientAddress` is whom the rate limits count the calls against (the browser's address
// when a workspace serves one). Without a FunctionService, server functions answer status 0.
class InProcessCloudClient final : public CloudClient {
public:
    InProcessCloudClient(AuthService& auth, RestService& rest, std::string clientAddress = "in-process");
    InProcessCloudClient(AuthService& auth, RestService& rest, FunctionService& functions,
                         std::string clientAddress = "in-process");

protected:
    CloudReply authCall(const Call& call) override;
    CloudReply restCall(const Call& call) override;
    CloudReply functionCall(const Call& call) override;

private:
    AuthService& auth_;
    RestService& rest_;
    FunctionService* functions_ = nullptr;
    std::string clientAddress_;
};

}  // namespace kovira::cloud
