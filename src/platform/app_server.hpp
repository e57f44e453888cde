#pragma once
// The application server: the embedded web files and the app API under /api/.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/web_assets.hpp"

namespace kovira::platform {

class ApiRouter;
class AuthGateway;

struct ServerOptions {
    std::filesystem::path dataDir = "kovira-data";
    std::string listen = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    // Serve web files from this folder instead of the embedded table (development).
    std::optional<std::filesystem::path> assetsDir;
    // When set, sessions are only created by trading this one-time secret at /api/session/launch
    // (the desktop window); other clients get no session.
    std::optional<std::string> launchSecret;
    // A remote `kovira cloud` to sign in against; without it the cloud backend runs in this process
    // (its database at DATA/cloud.db, its secrets in DATA).
    std::optional<std::string> cloudUrl;
    // The desktop window: its one user stays signed in across restarts (DATA/desktop-signin.json, owner-only).
    bool rememberSignIn = false;
    // Host names the server answers to besides loopback names, IP addresses and the --listen name (a name
    // a reverse proxy or the LAN uses). Any other name is refused, which closes DNS rebinding.
    std::vector<std::string> allowedHosts;
    // The page is reached over TLS (a proxy in front ends it): cookies are marked Secure.
    bool secureCookies = false;

    // What the server is made of, handed in by the application that runs it:
    // the web files compiled in (without them only `assetsDir` serves files),
    WebAssets assets;
    // the app API's actions (the server adds its session and launch routes itself; `auth` is its link to
    // the backend),
    std::function<void(ApiRouter& router, AuthGateway* auth)> registerRoutes;
    // and where e-mails wait when no mail server is configured (DATA/outbox when empty).
    std::filesystem::path outboxDir;
};

// Start-up failures worth one clear line to the user (port taken, data folder unwritable, ...).
struct StartError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class AppServer {
public:
    explicit AppServer(ServerOptions opts);
    ~AppServer();
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;

    // Opens the data folder and binds the port; throws StartError without touching existing data.
    void start();
    // Serves on a background thread until stop().
    void runInBackground();
    // Serves on the calling thread until stop() (from a signal watcher or another thread).
    void run();
    void stop();
    int port() const;
    std::string baseUrl() const;  // "http://127.0.0.1:8080"
    // The in-process backend's one-time set-up address while it has no logins; else empty.
    std::string cloudSetupUrl() const;
    // Whether the backend holds any login (a remote backend is taken to).
    bool cloudAccountsExist() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kovira::platform
