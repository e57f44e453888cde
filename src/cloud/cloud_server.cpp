/*
 * Mounts the REST routes onto a cpp-httplib server and runs a standalone backend around them.
 * Before routing, a pre-routing hook limits request bodies by path and by caller. Each route
 * handler then resolves the caller's Identity and passes the matched table or procedure path to
 * RestService::handle. CloudServer owns the database pool, the RestService built on it and the
 * HTTP server. start() must come before run() or runInBackground(), and stop() ends either one.
 */
#include "cloud/cloud_server.hpp"

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "cloud/body_limit.hpp"
#include "cloud/http_bridge.hpp"
#include "common/text.hpp"

namespace kovira::cloud {

namespace {

// Repeated headers (several Prefer lines) read as one list.
RestRequest toRest(const httplib::Request& req, std::string path) {
    return detail::toRestRequest(req, std::move(path), detail::RepeatedHeaders::JoinWithComma);
}

// The largest legitimate bodies are whole documents of a large book, written by a signed-in login.
constexpr size_t kDocumentBodyLimit = 128ull * 1024 * 1024;
constexpr size_t kFunctionBodyLimit = 1024 * 1024;
constexpr size_t kSmallBodyLimit = 64 * 1024;

// Before any body is read: anonymous callers, sign-in and set-up carry small bodies only.
httplib::Server::HandlerResponse limitBodies(const httplib::Request& req, httplib::Response& res,
                                             const IdentityResolver& resolve) {
    // For example, a POST to "/rest/v1/books" by a signed-in caller may carry 128 MiB. The same
    // call with bad or no credentials, or any call under "/auth/v1/", keeps the 64 KiB limit.
    size_t limit = kSmallBodyLimit;
    if (startsWith(req.path, "/functions/v1/")) {
        limit = kFunctionBodyLimit;
    } else if (startsWith(req.path, "/rest/v1/")) {
        // Without a resolver, every caller is a default Identity. Only a resolved caller who is
        // not anonymous gets the document limit.
        auto who = resolve ? resolve(req) : std::optional<Identity>(Identity{});
        if (who && !who->anonymous()) limit = kDocumentBodyLimit;
    }
    const BodyCheck check = checkBodySize(req, limit);
    // Unhandled lets the request go on to the route handlers.
    if (check == BodyCheck::Ok) return httplib::Server::HandlerResponse::Unhandled;
    const bool tooLarge = check == BodyCheck::TooLarge;
    // 413 when the body is over the limit, 411 when its size is not declared.
    res.status = tooLarge ? 413 : 411;
    // The unread body must not be taken for the next request on this connection.
    res.set_header("Connection", "close");
    json body{{"code", tooLarge ? "PGRST413" : "PGRST411"},
              {"message", tooLarge ? "The request body is larger than this endpoint accepts (" + sizeText(limit) + ")."
                                   : "The request body must declare its length (Content-Length)."},
              {"details", nullptr},
              {"hint", nullptr}};
    res.set_content(jsonText(body), "application/json; charset=utf-8");
    // Handled ends the request here, before any route handler runs.
    return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

void mountCloudRoutes(httplib::Server& server, RestService& rest, IdentityResolver resolve) {
    // rest is captured by reference and must outlive the server; resolve is copied into the
    // handler.
    auto handler = [&rest, resolve](const httplib::Request& req, httplib::Response& res) {
        std::optional<Identity> who = resolve ? resolve(req) : std::optional<Identity>(Identity{});
        // Invalid credentials get a 401 before the REST layer is reached.
        if (!who) {
            detail::writeHttpResponse(
                RestResponse{401, R"({"code":"PGRST301","message":"Invalid or expired token","details":null,"hint":null})",
                             {{"Content-Type", "application/json; charset=utf-8"}}},
                res);
            return;
        }
        // The capture group is what RestService sees: "/rest/v1/books" gives "books" and
        // "/rest/v1/rpc/f" gives "rpc/f".
        std::string path = req.matches.size() > 1 ? req.matches[1].str() : std::string();
        detail::writeHttpResponse(rest.handle(toRest(req, path), *who), res);
    };
    const std::string tablePattern = R"(/rest/v1/([A-Za-z0-9_]+))";
    const std::string rpcPattern = R"(/rest/v1/(rpc/[A-Za-z0-9_]+))";
    // Procedures take only GET and POST; tables also take PATCH and DELETE.
    server.Get(rpcPattern, handler);
    server.Post(rpcPattern, handler);
    server.Get(tablePattern, handler);
    server.Post(tablePattern, handler);
    server.Patch(tablePattern, handler);
    server.Delete(tablePattern, handler);
}

struct CloudServer::Impl {
    CloudServerOptions opts;
    IdentityResolver resolve;
    std::unique_ptr<CloudDbPool> pool;
    // Declared after pool, so rest is destroyed before the pool it was built from.
    std::unique_ptr<RestService> rest;
    httplib::Server http;
    int port = 0;
    std::thread thread;
};

CloudServer::CloudServer(CloudServerOptions opts, IdentityResolver resolve) : impl_(std::make_unique<Impl>()) {
    impl_->opts = std::move(opts);
    impl_->resolve = std::move(resolve);
}

CloudServer::~CloudServer() { stop(); }

void CloudServer::start() {
    // The true flag makes the pool migrate its first connection, so start() opens and migrates the
    // database before any route is served.
    impl_->pool = std::make_unique<CloudDbPool>(impl_->opts.db, impl_->opts.poolSize, true);
    impl_->rest = std::make_unique<RestService>(*impl_->pool);
    mountCloudRoutes(impl_->http, *impl_->rest, impl_->resolve);
    // The server-wide cap equals the largest per-route limit, and limitBodies narrows it for each
    // request.
    impl_->http.set_payload_max_length(kDocumentBodyLimit);
    impl_->http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return limitBodies(req, res, impl_->resolve);
    });
    // Port 0 binds any free port. A failed bind leaves the port at -1 (or at what bind_to_any_port
    // returned), and any value of 0 or below throws below.
    if (impl_->opts.port == 0)
        impl_->port = impl_->http.bind_to_any_port(impl_->opts.host);
    else if (impl_->http.bind_to_port(impl_->opts.host, impl_->opts.port))
        impl_->port = impl_->opts.port;
    else
        impl_->port = -1;
    if (impl_->port <= 0)
        throw std::runtime_error("The cloud backend cannot listen on " + impl_->opts.host + ":" +
                                 std::to_string(impl_->opts.port) + ".");
}

void CloudServer::runInBackground() {
    // listen_after_bind uses the port bound in start(). The loop waits about five seconds at most
    // for the server to run, and returns even if it never does.
    impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
    for (int i = 0; i < 5000 && !impl_->http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void CloudServer::run() { impl_->http.listen_after_bind(); }

// Also runs from the destructor. On a second call the thread is no longer joinable, so nothing is
// joined twice.
void CloudServer::stop() {
    if (!impl_) return;
    impl_->http.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int CloudServer::port() const { return impl_->port; }
// Reports the bound port, so with option port 0 the URL is only meaningful after start().
std::string CloudServer::baseUrl() const { return "http://" + impl_->opts.host + ":" + std::to_string(impl_->port); }
httplib::Server& CloudServer::http() { return impl_->http; }
CloudDbPool& CloudServer::pool() { return *impl_->pool; }
RestService& CloudServer::rest() { return *impl_->rest; }

}  // namespace kovira::cloud
