#pragma once
// The application server's link to the cloud backend's authentication: the cloud client every workspace
// uses, and the cloud tokens of each workspace. Tokens stay here, on the server side of the workspace; the
// page only ever sees the session summary.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/cloud_client.hpp"
#include "common/json.hpp"

namespace kovira::platform {

class Workspace;
class RequestContext;

// What a workspace holds of its cloud sign-in.
struct CloudTokens {
    std::string accessToken;
    std::string refreshToken;
    std::string userId;
    std::string email;
    // A new password must be set before the books open: "first" (one-time password), "expired"
    // (older than the expiry) or "recovery" (signed in through a recovery link, no identity yet).
    std::string passwordChange;
    int64_t passwordAgeDays = 0;
    int64_t expiresAtMs = 0;  // when the access token runs out (0: unknown)
};

class AuthGateway {
public:
    // Makes the client for calls on behalf of a browser at `address` (the backend's per-address limits
    // count against it).
    using ClientFactory = std::function<std::unique_ptr<cloud::CloudClient>(const std::string& address)>;

    // `accountsExist` answers whether the backend holds any login; a remote backend is assumed to.
    void attach(ClientFactory factory, std::function<bool()> accountsExist) {
        std::lock_guard lk(mu_);
        factory_ = std::move(factory);
        accountsExist_ = std::move(accountsExist);
    }
    bool attached() {
        std::lock_guard lk(mu_);
        return static_cast<bool>(factory_);
    }
    // nullptr until the server has started its backend link.
    std::unique_ptr<cloud::CloudClient> clientFor(const std::string& address) {
        ClientFactory f;
        {
            std::lock_guard lk(mu_);
            f = factory_;
        }
        return f ? f(address) : nullptr;
    }
    bool accountsExist() {
        std::function<bool()> f;
        {
            std::lock_guard lk(mu_);
            f = accountsExist_;
        }
        try {
            return f ? f() : false;
        } catch (const std::exception&) {
            return true;  // the backend cannot be asked: never fall back to running without sign-in
        }
    }

    std::optional<CloudTokens> tokens(const Workspace& ws) {
        std::lock_guard lk(mu_);
        auto it = tokens_.find(&ws);
        if (it == tokens_.end()) return std::nullopt;
        return it->second;
    }
    void setTokens(const Workspace& ws, CloudTokens t) {
        std::lock_guard lk(mu_);
        if (!rememberFile_.empty() && !t.refreshToken.empty() && t.passwordChange != "recovery")
            writeRemembered(t.email, t.refreshToken);
        tokens_[&ws] = std::move(t);
    }
    void forget(const Workspace& ws) {
        std::lock_guard lk(mu_);
        if (!rememberFile_.empty() && tokens_.count(&ws)) removeRemembered();
        tokens_.erase(&ws);
    }
    // The backend runs in this process (its database is in this data folder).
    void setBackendInProcess(bool v) {
        std::lock_guard lk(mu_);
        inProcess_ = v;
    }
    bool backendInProcess() {
        std::lock_guard lk(mu_);
        return inProcess_;
    }
    // Where the desktop keeps its sign-in ("" for none: a server never remembers a browser's sign-in).
    void setRememberFile(std::string path) {
        std::lock_guard lk(mu_);
        rememberFile_ = std::move(path);
    }
    // {email, refresh_token} of the remembered sign-in, if any.
    std::optional<std::pair<std::string, std::string>> remembered();
    void forgetRemembered() {
        std::lock_guard lk(mu_);
        if (!rememberFile_.empty()) std::remove(rememberFile_.c_str());
    }
    // Leaves the remembered sign-in in place while the workspaces go (the desktop closing).
    void keepRememberedOnForget(bool keep) {
        std::lock_guard lk(mu_);
        keepRemembered_ = keep;
    }

private:
    void writeRemembered(const std::string& email, const std::string& refreshToken);
    void removeRemembered();

    std::string rememberFile_;
    bool keepRemembered_ = false;
    bool inProcess_ = false;
    std::mutex mu_;
    ClientFactory factory_;
    std::function<bool()> accountsExist_;
    std::map<const Workspace*, CloudTokens> tokens_;
};

// The address of the browser whose request this thread is serving (set by the server around each call).
inline thread_local std::string tlsCallerAddress;

// The backend as the signed-in user of this workspace reaches it: a client for this request's browser and
// the user's access token. nullopt without a backend or a sign-in.
struct CloudLink {
    std::unique_ptr<cloud::CloudClient> cloud;
    std::string token;
};
std::optional<CloudLink> cloudLinkFor(Workspace& ws, AuthGateway* auth);
// The same, or the refusal 401 "no_session" for the page.
CloudLink cloudLinkOrFail(Workspace& ws, AuthGateway* auth);

// Completes a sign-in from the backend's session answer (identity, role, claim, users map, the books);
// throws ApiError like the sign-in action. `email` is what the user typed (or remembered).
void finishSignIn(RequestContext& ctx, AuthGateway& auth, cloud::CloudClient& cloud, const json& session,
                  const std::string& email);

// The desktop's own sign-in across restarts: the refresh token in an owner-only file of the data folder,
// rewritten whenever the token rotates and removed at sign-out. Ends with the signed-in session summary,
// or nothing when no sign-in is remembered (or the backend no longer takes it).
std::optional<json> restoreRememberedSignIn(RequestContext& ctx, AuthGateway& auth);

// The session summary the page reads (GET /api/session) and the sign-in answers.
json sessionSummary(RequestContext& ctx, AuthGateway* auth);

// The page a role lands on.
std::string homePageFor(const std::string& role);

}  // namespace kovira::platform
