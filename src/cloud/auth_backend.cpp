// The authentication routes on the HTTP server, whom a request counts against, and the standalone backend.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "cloud/auth.hpp"
#include "cloud/functions.hpp"
#include "cloud/http_bridge.hpp"
#include "common/private_files.hpp"
#include "common/text.hpp"

namespace kovira::cloud {

// -------------------------------------------------------------------------------------------------------------
// HTTP

namespace {

// Builds the REST request from the part of the path after "/auth/v1/", keeping only the first
// value of a repeated header.
RestRequest fromHttp(const httplib::Request& req, std::string path) {
    return detail::toRestRequest(req, std::move(path), detail::RepeatedHeaders::KeepFirst);
}

}  // namespace

// Text prefix and equality checks only, with no parsing: any "127." prefix, its IPv4-mapped
// "::ffff:127." form, and both spellings of ::1 count.
bool isLoopbackAddress(const std::string& a) {
    return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0 || a == "0:0:0:0:0:0:0:1";
}

// inet_pton answers 1 only for a well-formed address, so ports, brackets and host names fail; the
// 16-byte buffer fits either family.
bool isIpAddress(const std::string& s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string callerAddress(const std::string& peer, const std::string& forwardedFor,
                          const std::vector<std::string>& trustedProxies) {
    auto trusted = [&](const std::string& a) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), a) != trustedProxies.end();
    };
    // An untrusted peer could write any header, so its X-Forwarded-For is ignored.
    if (!trusted(peer) || forwardedFor.empty()) return peer;
    std::vector<std::string> hops;
    // Splits on commas; a trailing or doubled comma gives an empty hop, which fails isIpAddress
    // and yields the peer.
    for (std::string_view rest = forwardedFor; !rest.empty();) {
        size_t comma = rest.find(',');
        hops.push_back(trim(std::string(rest.substr(0, comma))));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // Right to left, because each proxy appends the address it received the request from.
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        // A hop that is not an address cannot be counted against anyone: the last trusted sender is.
        if (!isIpAddress(*it)) return peer;
        if (!trusted(*it)) return *it;
    }
    return peer;
}

std::vector<std::string> trustedProxiesFromEnvironment() {
    std::vector<std::string> out;
    const char* v = std::getenv("KOVIRA_TRUSTED_PROXIES");
    if (!v) return out;
    std::string cur;
    for (const char* p = v;; ++p) {
        if (*p == '\0' || *p == ',' || std::isspace(static_cast<unsigned char>(*p))) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

void mountAuthRoutes(httplib::Server& server, AuthService& auth, std::vector<std::string> trustedProxies) {
    // The trusted list is moved into the handler so it lives as long as the routes; `auth` is held
    // by reference and must outlive the server.
    auto api = [&auth, trusted = std::move(trustedProxies)](const httplib::Request& req, httplib::Response& res) {
        const std::string caller =
            callerAddress(req.remote_addr, req.get_header_value("X-Forwarded-For"), trusted);
        detail::writeHttpResponse(auth.handle(fromHttp(req, req.matches[1].str()), caller), res);
    };
    // Only letters, digits, '_', '/' and '-' match; other paths below "/auth/v1/" find no route.
    const std::string pattern = R"(/auth/v1/([A-Za-z0-9_/\-]+))";
    server.Get(pattern, api);
    server.Post(pattern, api);
    server.Put(pattern, api);
    server.Delete(pattern, api);
    auto setup = [&auth](const httplib::Request& req, httplib::Response& res) {
        // Passes the socket peer, not callerAddress, so a forwarded header cannot make a remote
        // caller look like loopback.
        detail::writeHttpResponse(auth.setupPage(req.matches[1].str(), req.method, req.body, req.remote_addr), res);
    };
    server.Get(R"(/setup/([0-9a-f]{1,128}))", setup);
    server.Post(R"(/setup/([0-9a-f]{1,128}))", setup);
}

// -------------------------------------------------------------------------------------------------------------
// The standalone backend

CloudBackend::CloudBackend(CloudBackendOptions opts, const Clock& clock) : opts_(std::move(opts)), clock_(clock) {
    // Without an explicit database, a SQLite file in the data folder is used.
    if (opts_.db.empty()) opts_.db = "sqlite:" + (opts_.dataDir / "cloud.db").string();
}

// stop does nothing when start never created the server.
CloudBackend::~CloudBackend() { stop(); }

void CloudBackend::start() {
    // The environment only fills settings the caller left unset.
    if (!opts_.auth.captcha.configured()) opts_.auth.captcha = CaptchaSettings::fromEnvironment();
    if (opts_.auth.trustedProxies.empty()) opts_.auth.trustedProxies = trustedProxiesFromEnvironment();
    DeploymentSecrets secrets = loadDeploymentSecrets(opts_.dataDir);
    makeDataFolderPrivate(opts_.dataDir);
    mailer_ = std::make_unique<OutboxMailer>(opts_.dataDir / "outbox", clock_);
    server_ = std::make_unique<CloudServer>(
        CloudServerOptions{opts_.db, opts_.host, opts_.port, opts_.poolSize},
        [this](const httplib::Request& req) { return auth_->identityFromAuthorization(req.get_header_value("Authorization")); });
    server_->start();
    auth_ = std::make_unique<AuthService>(server_->pool(), std::move(secrets), *mailer_, opts_.auth, clock_);
    mountAuthRoutes(server_->http(), *auth_, opts_.auth.trustedProxies);
    functions_ = std::make_unique<FunctionService>(server_->pool(), *auth_, clock_);
    mountFunctionRoutes(server_->http(), *functions_);
    setupUrl_.clear();
    const std::string& h = opts_.host;
    const bool loopbackReachable = h == "0.0.0.0" || h == "::" || h == "localhost" || isLoopbackAddress(h);
    if (loopbackReachable) {
        std::string path = auth_->openFirstRunSetup();
        if (!path.empty()) {
            // IPv6 binds get the bracketed "[::1]", a 127.x bind keeps its own address, the rest
            // use 127.0.0.1.
            std::string host = (h == "::1" || h == "::") ? "[::1]" : (h.rfind("127.", 0) == 0 ? h : "127.0.0.1");
            setupUrl_ = "http://" + host + ":" + std::to_string(server_->port()) + path;
        }
    }
}

void CloudBackend::runInBackground() { server_->runInBackground(); }
void CloudBackend::run() { server_->run(); }
void CloudBackend::stop() {
    if (server_) server_->stop();
}
// port and baseUrl dereference server_, so start must have run.
int CloudBackend::port() const { return server_->port(); }
FunctionService& CloudBackend::functions() { return *functions_; }
std::string CloudBackend::baseUrl() const { return server_->baseUrl(); }

}  // namespace kovira::cloud
