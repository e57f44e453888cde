#pragma once
// HTTP binding of the cloud backend's REST layer (cpp-httplib). `mountCloudRoutes` adds the routes to any
// server, so the application server can carry them in-process; `CloudServer` is the standalone backend.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "cloud/access.hpp"
#include "cloud/db.hpp"
#include "cloud/rest.hpp"

namespace kovira::cloud {

// Who is calling, from the request's credentials. nullopt: credentials were given but are not valid (the
// answer is 401); an Identity without a user id: nobody is signed in.
using IdentityResolver = std::function<std::optional<Identity>(const httplib::Request&)>;

// "/rest/v1/<table>" (GET, POST, PATCH, DELETE) and "/rest/v1/rpc/<name>" (GET, POST).
// Pages of rows are asked with `limit`/`offset` over HTTP: the HTTP library answers a `Range` header itself
// (byte ranges, 416 for "0-0"), so the `Range` form of the REST layer is for in-process callers.
void mountCloudRoutes(httplib::Server& server, RestService& rest, IdentityResolver resolve);

struct CloudServerOptions {
    std::string db = "sqlite:kovira-data/cloud.db";  // "sqlite:PATH" or "postgresql://..."
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    size_t poolSize = 8;
};

class CloudServer {
public:
    CloudServer(CloudServerOptions opts, IdentityResolver resolve);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    void start();             // opens and migrates the database, binds the port
    void runInBackground();   // serves on a background thread until stop()
    void run();               // serves on the calling thread until stop()
    void stop();
    int port() const;
    std::string baseUrl() const;

    httplib::Server& http();  // for further routes (authentication, server functions)
    CloudDbPool& pool();
    RestService& rest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kovira::cloud
