#include "platform/app_server.hpp"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "cloud/auth.hpp"
#include "cloud/body_limit.hpp"
#include "cloud/cloud_client.hpp"
#include "common/hash.hpp"
#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/private_files.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/app_server_internal.hpp"
#include "platform/auth_gateway.hpp"
#include "platform/book_lock.hpp"
#include "platform/cloud_sync.hpp"
#include "platform/hosting_rules.hpp"
#include "platform/local_store.hpp"
#include "platform/partition_migrate.hpp"
#include "platform/roles.hpp"
#include "platform/session_guard.hpp"
#include "platform/users_db.hpp"
#include "platform/workspace.hpp"

namespace fs = std::filesystem;

namespace kovira::platform {

using namespace app_serving;

struct AppServer::Impl {
    ServerOptions opts;
    httplib::Server http;
    std::unique_ptr<LocalStore> store;
    ApiRouter router;
    HostingRules rules;
    std::thread bg;
    int boundPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> serving{false};  // run() has begun listening
    std::atomic<bool> served{false};   // run() has returned
    std::atomic<bool> released{false};  // the session claims were given up at stop

    std::mutex sessionsMutex;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
    // Provisional sessions in the order they were made (ids of sessions since dropped or kept are skipped).
    std::deque<std::weak_ptr<Session>> provisionalOrder;
    size_t provisionalCount = 0;
    std::atomic<size_t> streamCount{0};
    std::mutex launchMutex;
    std::optional<std::string> launchSecret;  // consumed by its first use

    AuthGateway gateway;
    std::unique_ptr<cloud::CloudBackend> backend;  // when no remote backend is named

    explicit Impl(ServerOptions o) : opts(std::move(o)), launchSecret(opts.launchSecret) {
        // A server handed no web files publishes none (and reads a folder's files by their bytes alone).
        if (!opts.assets.find) opts.assets.find = [](std::string_view) -> const EmbeddedAsset* { return nullptr; };
        if (!opts.assets.contentTypeFor)
            opts.assets.contentTypeFor = [](std::string_view) { return "application/octet-stream"; };
        if (!opts.assets.inlineCspHashes) opts.assets.inlineCspHashes = [](std::string_view) { return std::string(); };
    }

    // ---- web files ----------------------------------------------------------------------------

    std::optional<std::string> assetText(const std::string& path) {
        if (opts.assetsDir) {
            fs::path p = *opts.assetsDir / path.substr(1);
            if (fs::is_regular_file(p)) return readFileText(p);
            return std::nullopt;
        }
        if (auto* a = opts.assets.find(path)) return opts.assets.decompress(*a);
        return std::nullopt;
    }

    void loadHostingRules() {
        rules = HostingRules::parse(assetText("/_redirects").value_or(""), assetText("/_headers").value_or(""));
    }

    // The captcha widget is the one piece of page code that must come from elsewhere (its provider serves it
    // and frames its challenge); its origin is let in only while a captcha is configured.
    static std::string pagePolicy(const std::string& inlineHashes) {
        std::string scripts = "'self'";
        if (!inlineHashes.empty()) scripts += " " + inlineHashes;
        const std::string widget = cloud::urlOrigin(cloud::captchaScriptUrl());
        if (!widget.empty()) scripts += " " + widget;
        return "default-src 'self'; script-src " + scripts + "; style-src 'self'" +
               (inlineHashes.empty() ? "" : " " + inlineHashes) +
               "; img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; " +
               (widget.empty() ? std::string() : "frame-src 'self' " + widget + "; ") +
               "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
    }

    // Exact path only. A path with a dot segment, a backslash or a NUL never reaches the disk.
    static bool safeDiskPath(const std::string& path) {
        if (path.empty() || path[0] != '/' || path.find('\\') != std::string::npos ||
            path.find('\0') != std::string::npos)
            return false;
        std::string_view rest(path);
        size_t pos = 1;
        while (pos <= rest.size()) {
            size_t end = rest.find('/', pos);
            if (end == std::string_view::npos) end = rest.size();
            std::string_view seg = rest.substr(pos, end - pos);
            if (seg.empty() || seg == "." || seg == "..") return false;
            pos = end + 1;
        }
        return true;
    }

    void serveFile(const httplib::Request& req, httplib::Response& res) {
        const std::string requested = req.path;
        std::string path = requested;
        if (auto* w = rules.rewriteFor(requested)) {
            if (w->status == 200) {
                path = w->to;
            } else {
                res.status = w->status;
                res.set_header("Location", w->to);
                return;
            }
        }
        for (const auto& [k, v] : rules.headersFor(requested)) res.set_header(k, v);
        // Hosting rule files configure the host; they are published as files like the rest.
        const char* type = opts.assets.contentTypeFor(path);
        std::string hashes, etag;
        bool html = endsWith(path, ".html");

        if (opts.assetsDir) {
            if (!safeDiskPath(path)) return notFound(res);
            fs::path p = *opts.assetsDir / path.substr(1);
            std::error_code ec;
            if (!fs::is_regular_file(p, ec)) return notFound(res);
            std::string body = readFileText(p);
            if (html) hashes = opts.assets.inlineCspHashes(body);
            if (html) res.set_header("Content-Security-Policy", pagePolicy(hashes));
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_content(body, type);
            return;
        }

        const EmbeddedAsset* a = opts.assets.find(path);
        if (!a) return notFound(res);
        etag = std::string("\"") + std::string(a->sha256Hex).substr(0, 32) + "\"";
        if (html) res.set_header("Content-Security-Policy", pagePolicy(a->cspHashes));
        if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("ETag", etag);
        res.set_header("Vary", "Accept-Encoding");
        if (req.get_header_value("If-None-Match") == etag) {
            res.status = 304;
            return;
        }
        res.status = 200;
        if (req.get_header_value("Accept-Encoding").find("br") != std::string::npos) {
            res.set_header("Content-Encoding", "br");
            // A sized provider is sent as is; a plain body would be compressed a second time by the library.
            res.set_content_provider(a->brotliSize, type, [a](size_t offset, size_t length, httplib::DataSink& sink) {
                return sink.write(reinterpret_cast<const char*>(a->brotli) + offset, length);
            });
        } else {
            res.set_content(opts.assets.decompress(*a), type);
        }
    }

    static void notFound(httplib::Response& res) {
        res.status = 404;
        res.set_header("Cache-Control", "no-store");
        res.set_content("Not found\n", "text/plain; charset=utf-8");
    }

    // ---- what reaches the routes ------------------------------------------------------------------

    bool hostAllowed(const std::string& host) {
        if (host.empty()) return true;  // HTTP/1.0 clients; browsers always name the host
        const std::string name = hostName(host);
        if (name.empty()) return false;
        if (name == "localhost" || ipLiteral(name) || name == toLower(opts.listen)) return true;
        for (const auto& h : opts.allowedHosts)
            if (name == toLower(h)) return true;
        return false;
    }

    // Before a body is read: a foreign host name, then a body larger than its route takes.
    httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res) {
        if (!hostAllowed(req.get_header_value("Host"))) {
            res.status = 421;
            res.set_header("Connection", "close");
            res.set_header("Cache-Control", "no-store");
            res.set_content("This server does not answer to that name. Add it with --allow-host if it is yours.\n",
                            "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        size_t limit = kOtherBodyLimit;
        if (startsWith(req.path, "/api/")) limit = bulkRoute(req.path.substr(5)) ? kBulkBodyLimit : kApiBodyLimit;
        const cloud::BodyCheck check = cloud::checkBodySize(req, limit);
        if (check == cloud::BodyCheck::Ok) return httplib::Server::HandlerResponse::Unhandled;
        // The unread body must not be taken for the next request on this connection.
        res.set_header("Connection", "close");
        if (check == cloud::BodyCheck::TooLarge)
            sendJson(res, 413,
                     errorBody("too_large", "This request is too large: the server takes at most " +
                                                cloud::sizeText(limit) + " here. Nothing was saved."));
        else
            sendJson(res, 411, errorBody("length_required", "The request must state its length. Nothing was saved."));
        return httplib::Server::HandlerResponse::Handled;
    }

    // ---- sessions -------------------------------------------------------------------------------

    std::shared_ptr<Session> findSession(const httplib::Request& req) {
        std::string id = cookieValue(req, kSessionCookie);
        if (id.empty()) return nullptr;
        std::lock_guard lk(sessionsMutex);
        auto it = sessions.find(id);
        if (it == sessions.end()) return nullptr;
        it->second->lastSeenMs = systemClock().nowMs();
        // The cookie came back: a browser keeps this session.
        if (it->second->provisional.exchange(false)) --provisionalCount;
        return it->second;
    }

    std::string cookieAttributes() const {
        return std::string("; Path=/; HttpOnly; SameSite=Strict") + (opts.secureCookies ? "; Secure" : "");
    }

    // Drops a session (its streams end, its sign-in is forgotten); with the sessions lock held.
    void dropLocked(std::unordered_map<std::string, std::shared_ptr<Session>>::iterator it) {
        it->second->events.close();
        gateway.forget(it->second->ws);
        if (it->second->provisional.exchange(false)) --provisionalCount;
        sessions.erase(it);
    }

    // Idle sessions go; provisional ones after minutes, kept ones after hours. From the watcher, not per request.
    void sweepSessions() {
        const int64_t now = systemClock().nowMs();
        std::lock_guard lk(sessionsMutex);
        for (auto it = sessions.begin(); it != sessions.end();) {
            const int64_t idle = now - it->second->lastSeenMs;
            if (idle > (it->second->provisional ? kProvisionalIdleMs : kSessionIdleMs) && it->second->streams == 0) {
                auto next = std::next(it);
                dropLocked(it);
                it = next;
            } else {
                ++it;
            }
        }
        while (!provisionalOrder.empty() && provisionalOrder.front().expired()) provisionalOrder.pop_front();
    }

    // A new id for the same session (at sign-in and sign-out), so an id planted before never becomes signed in.
    void rotateSession(const std::shared_ptr<Session>& s, httplib::Response& res) {
        std::string fresh = randomHex(32);
        {
            std::lock_guard lk(sessionsMutex);
            auto it = sessions.find(s->id);
            if (it != sessions.end() && it->second == s) sessions.erase(it);
            s->id = fresh;
            sessions[fresh] = s;
            if (s->provisional.exchange(false)) --provisionalCount;  // a signed-in session is kept
        }
        // A session made by this very request already has its cookie in the answer: that one is replaced, in
        // its place, so clients that keep only the first cookie keep the new id.
        const std::string cookie = std::string(kSessionCookie) + "=" + fresh + cookieAttributes();
        for (auto [it, end] = res.headers.equal_range("Set-Cookie"); it != end; ++it)
            if (it->second.rfind(std::string(kSessionCookie) + "=", 0) == 0) {
                it->second = cookie;
                return;
            }
        res.set_header("Set-Cookie", cookie);
    }

    std::shared_ptr<Session> newSession(const httplib::Request& req, httplib::Response& res) {
        auto s = std::make_shared<Session>();
        s->id = randomHex(32);
        s->ws.auth = &gateway;
        s->ws.outboxDir = opts.outboxDir;
        s->ws.setJournalServer(&sync::cloudJournalServer());
        std::string browser = cookieValue(req, kBrowserCookie);
        const bool known = browser.size() == 32 &&
                           browser.find_first_not_of("0123456789abcdef") == std::string::npos;
        if (!known) browser = randomHex(16);
        s->ws.setBrowserId(browser);

        s->lastSeenMs = systemClock().nowMs();
        {
            std::lock_guard lk(sessionsMutex);
            // The oldest provisional sessions make room; kept sessions are never pushed out.
            while (provisionalCount >= kMaxProvisionalSessions && !provisionalOrder.empty()) {
                auto old = provisionalOrder.front().lock();
                provisionalOrder.pop_front();
                if (!old || !old->provisional || old->streams > 0) continue;
                auto it = sessions.find(old->id);
                if (it != sessions.end() && it->second == old) dropLocked(it);
            }
            if (sessions.size() >= kMaxSessions) return nullptr;
            sessions[s->id] = s;
            provisionalOrder.push_back(s);
            ++provisionalCount;
        }
        res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + s->id + cookieAttributes());
        // After the session's cookie: clients that keep only the first one still keep their session.
        if (!known)
            res.set_header("Set-Cookie", std::string(kBrowserCookie) + "=" + browser + "; Max-Age=315360000" +
                                             cookieAttributes());
        return s;
    }

    // Browsers get a session on first contact, unless the desktop's launch secret guards them.
    std::shared_ptr<Session> sessionFor(const httplib::Request& req, httplib::Response& res) {
        if (auto s = findSession(req)) return s;
        if (opts.launchSecret) return nullptr;
        return newSession(req, res);
    }

    void handleLaunch(const httplib::Request& req, httplib::Response& res) {
        std::string given = req.get_param_value("secret");
        bool ok = false;
        {
            std::lock_guard lk(launchMutex);
            if (launchSecret && !given.empty() && secretEquals(given, *launchSecret)) {
                ok = true;
                launchSecret.reset();  // one use only
            }
        }
        if (!ok) {
            sendJson(res, 403, errorBody("launch_refused", "This launch link is not valid."));
            return;
        }
        auto session = newSession(req, res);
        if (!session) {
            sendJson(res, 503, errorBody("busy", "The server is busy. Try again in a minute."));
            return;
        }
        {
            std::lock_guard lk(sessionsMutex);
            if (session->provisional.exchange(false)) --provisionalCount;
        }
        if (opts.rememberSignIn) {
            std::lock_guard wsLock(session->ws.mutex());
            try {
                RequestContext ctx(session->ws, *store);
                if (restoreRememberedSignIn(ctx, gateway)) {
                    ctx.commit();
                    sync::push(ctx);
                }
            } catch (const std::exception& e) {
                std::cerr << "[session] the remembered sign-in was not restored: " << e.what() << "\n";
            }
        }
        res.status = 302;
        res.set_header("Location", "/platform.html");
    }

    // ---- API ------------------------------------------------------------------------------------

    bool originAllowed(const httplib::Request& req) {
        std::string origin = req.get_header_value("Origin");
        if (origin.empty()) return true;
        std::string host = req.get_header_value("Host");
        return origin == "http://" + host || origin == "https://" + host;
    }

    void handleApi(const httplib::Request& req, httplib::Response& res) {
        std::string route = req.path.substr(5);  // after "/api/"
        const ApiHandler* h = nullptr;
        const RawHandler* raw = nullptr;
        auto session = admitApi(req, res, route, h, raw);
        if (!session) return;
        json body = json::object();
        if (!requestBody(req, res, body)) return;

        std::lock_guard wsLock(session->ws.mutex());
        // Other sessions may write the same books: a writing request's checks and its commit see them alone.
        HeldBooks books(*store);
        const bool writing = isStateChanging(req.method);
        if (writing) books.take(bookOf(session->ws.scope()));
        const int64_t identityBefore = session->ws.guard.identityEpoch;
        tlsCallerAddress = req.remote_addr;
        tlsPageHeaders = PageHeaders{req.get_header_value("X-Kovira-Tab").substr(0, 80),
                                     identityHeader(req.get_header_value("X-Kovira-Identity")),
                                     req.get_header_value("User-Agent"), req.remote_addr};
        RequestContext ctx(session->ws, *store);
        if (writing) ctx.books = &books;
        int status = 200;
        json answer;
        std::optional<RawAnswer> download;
        runHandler(ctx, route, req.method, h, raw, body, status, answer, download);
        // A refused request leaves nothing behind but what its handler marked to survive the refusal.
        if (status >= 400) ctx.refused();
        // Whatever the handler wrote is committed before the answer leaves; a failed commit is an error.
        if (!ctx.commit() && status < 400) {
            status = 507;
            answer = errorBody("storage_write_failed",
                               !ctx.commitRefusal().empty()
                                   ? ctx.commitRefusal()
                                   : "Could not save - the server's disk is full or not writable. Your last change is "
                                     "NOT saved. Do not close this tab.");
        }
        // What the login changed goes to the backend before the answer says so.
        if (status < 400) {
            try {
                // A sign-in changed whose books the push writes (their outbox).
                if (writing) books.take(bookOf(session->ws.scope()));
                sync::pushAfterRequest(ctx);
            } catch (const std::exception& e) {
                std::cerr << "[sync] " << route << ": " << e.what() << "\n";
            }
        }
        if (session->ws.guard.identityEpoch != identityBefore) rotateSession(session, res);
        json effects = ctx.effects.toJson();
        if (download && status < 400) {
            sendDownload(res, *download, effects);
            return;
        }
        if (!effects.empty()) answer["effects"] = effects;
        sendJson(res, status, answer);
    }

    // What is refused before a request reaches its workspace: a write from elsewhere than the page, an
    // unknown action, no session, a session that owes a new password. Answers `res` and returns null then.
    std::shared_ptr<Session> admitApi(const httplib::Request& req, httplib::Response& res, const std::string& route,
                                      const ApiHandler*& h, const RawHandler*& raw) {
        if (isStateChanging(req.method)) {
            if (req.get_header_value("X-Kovira-Request") != "1" || !originAllowed(req)) {
                sendJson(res, 403, errorBody("forbidden", "This request was refused: it did not come from the KOVIRA page."));
                return nullptr;
            }
        }
        h = router.find(req.method, route);
        raw = h ? nullptr : router.findRaw(req.method, route);
        if (!h && !raw) {
            if (router.knows(route))
                sendJson(res, 405, errorBody("method_not_allowed", "This action does not accept " + req.method + "."));
            else
                sendJson(res, 404, errorBody("unknown_action", "There is no such action: " + route));
            return nullptr;
        }
        auto session = sessionFor(req, res);
        if (!session) {
            if (opts.launchSecret)
                sendJson(res, 401, errorBody("no_session", "Your session has ended. Restart KOVIRA to continue."));
            else
                sendJson(res, 503, errorBody("busy", "The server is busy. Try again in a minute."));
            return nullptr;
        }
        // The page shows the password gate; the server holds to it as well.
        if (auto t = gateway.tokens(session->ws); t && !t->passwordChange.empty() && !allowedBeforeNewPassword(route)) {
            sendJson(res, 403, errorBody("password_change_required", "Please set a new password to continue."));
            return nullptr;
        }
        return session;
    }

    // The arguments: a JSON object in the body, or the query parameters of a GET. Answers `res` when malformed.
    static bool requestBody(const httplib::Request& req, httplib::Response& res, json& body) {
        if (req.method != "GET" && !req.body.empty()) {
            try {
                body = parseJson(req.body);
            } catch (const std::exception&) {
                sendJson(res, 400, errorBody("bad_json", "The request body is not valid JSON."));
                return false;
            }
            if (!body.is_object()) {
                sendJson(res, 400, errorBody("bad_json", "The request body must be a JSON object."));
                return false;
            }
        } else if (req.method == "GET") {
            for (const auto& [k, v] : req.params) body[k] = v;
        }
        return true;
    }

    // The gates of the session and the route, then the handler; a refusal or failure becomes the answer.
    void runHandler(RequestContext& ctx, const std::string& route, const std::string& method, const ApiHandler* h,
                    const RawHandler* raw, const json& body, int& status, json& answer,
                    std::optional<RawAnswer>& download) {
        try {
            // A window that ran out, a page of an earlier identity, a tab without the lease, an unclaimed session.
            if (auto refusal = sessionGate(ctx, &gateway, route, method, tlsPageHeaders)) throw *refusal;
            // What the page hides for this role or entitlement is refused here as well.
            if (auto refusal = routeGate(ctx, router, route, method)) throw *refusal;
            if (raw) {
                download = (*raw)(ctx, body);
            } else {
                answer = (*h)(ctx, body);
                if (!answer.is_object()) answer = json{{"result", answer}};
            }
        } catch (const ApiError& e) {
            status = e.status;
            answer = errorBody(e.code, e.what());
        } catch (const json::exception& e) {
            status = 400;
            answer = errorBody("bad_request", std::string("The request is not in the expected form: ") + e.what());
        } catch (const std::exception& e) {
            std::cerr << "[api] " << route << " failed: " << e.what() << "\n";
            status = 500;
            answer = errorBody("internal", "Something went wrong on the server. Nothing was saved.");
        }
    }

    void handleEvents(const httplib::Request& req, httplib::Response& res) {
        // A stream serves a page that already has its session; it never makes one.
        auto session = findSession(req);
        if (!session) {
            sendJson(res, 401, errorBody("no_session", "Your session has ended. Reload the page to continue."));
            return;
        }
        // Streams hold a thread each for as long as they stay open: a few per browser, a bounded number in all.
        if (session->streams.fetch_add(1) >= static_cast<int>(kMaxStreamsPerSession)) {
            session->streams.fetch_sub(1);
            sendJson(res, 429, errorBody("too_many_streams", "Too many pages of this browser are open at once."));
            return;
        }
        if (streamCount.fetch_add(1) >= kMaxStreams) {
            streamCount.fetch_sub(1);
            session->streams.fetch_sub(1);
            sendJson(res, 503, errorBody("busy", "The server is busy. Try again in a minute."));
            return;
        }
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto release = [this, session, released] {
            if (released->exchange(true)) return;
            session->streams.fetch_sub(1);
            streamCount.fetch_sub(1);
        };
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        auto stream = std::make_shared<EventQueue::Stream>();
        stream->tab = req.get_param_value("tab").substr(0, 80);
        session->events.subscribe(stream.get());
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, session, stream](size_t, httplib::DataSink& sink) {
                std::string first = "retry: 3000\n\n";
                if (!sink.write(first.data(), first.size())) return false;
                while (!stopping && !session->events.closed()) {
                    auto e = session->events.pop(stream.get(), 15000);
                    std::string chunk = e ? "data: " + jsonText(json{{"effects", *e}}) + "\n\n" : ": keep-alive\n\n";
                    if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size())) return false;
                }
                sink.done();
                return true;
            },
            [session, stream, release](bool) {
                session->events.unsubscribe(stream.get());
                release();
            });
    }

    // ---- the session watch ----------------------------------------------------------------------
    // One thread looks after every signed-in workspace: the end of its window, the heartbeat of its session
    // row and the takeover by another session. What the page must learn goes out on the event streams.
    std::thread watcher;
    std::mutex watchMutex;
    std::condition_variable watchWake;

    int64_t lastSweepMs = 0;
    socket_t listenSocket = INVALID_SOCKET;

    // The library listens with a queue of five: a page opening several connections at once on a busy
    // machine would see some of them wait a second for the retry. The kernel takes a longer queue.
    void widenListenQueue() {
        if (listenSocket != INVALID_SOCKET) ::listen(listenSocket, SOMAXCONN);
    }

    void watchLoop() {
        const int64_t tick = std::max<int64_t>(100, guardSettings().tickMs);
        while (!stopping) {
            {
                std::unique_lock lk(watchMutex);
                watchWake.wait_for(lk, std::chrono::milliseconds(tick), [&] { return stopping.load(); });
            }
            if (stopping) break;
            if (const int64_t now = systemClock().nowMs(); now - lastSweepMs >= 10000) {
                lastSweepMs = now;
                sweepSessions();
            }
            std::vector<std::shared_ptr<Session>> list;
            {
                std::lock_guard lk(sessionsMutex);
                for (auto& [id, s] : sessions) list.push_back(s);
            }
            for (auto& s : list) {
                if (stopping) break;
                watchSession(*s);
            }
        }
    }

    // One round of the watch for one session.
    void watchSession(Session& s) {
        // A workspace busy with a request is looked at next round.
        std::unique_lock wsLock(s.ws.mutex(), std::try_to_lock);
        if (!wsLock.owns_lock() || !sessionGuardActive(s.ws, gateway)) return;
        // The watch writes (session keys, what a retried push sent) like a request of this session; a
        // book another session is writing is looked at next round, as a busy workspace is.
        auto bookLock = lockBook(*store, bookOf(s.ws.scope()), std::try_to_lock);
        if (!bookLock.owns_lock()) return;
        try {
            tlsCallerAddress = s.ws.guard.address;
            RequestContext ctx(s.ws, *store);
            sessionGuardTick(ctx, gateway);
            if (s.ws.user()) {
                if (auto link = cloudLinkFor(s.ws, &gateway))
                    refreshOwnRightsIfDue(ctx, *link->cloud, link->token, guardSettings().rightsMs);
            }
            ctx.commit();
            // Changes that did not reach the backend are tried again every half minute.
            const int64_t now = s.ws.clock().nowMs();
            const auto& st = s.ws.sync.state;
            if (s.ws.user() && (st == "failed" || st == "pending") && now - s.ws.sync.lastTryMs >= 30000) {
                s.ws.sync.lastTryMs = now;
                sync::push(ctx);
            }
            json effects = ctx.effects.toJson();
            if (!effects.empty()) s.events.push(std::move(effects));
        } catch (const std::exception& e) {
            std::cerr << "[session] watch failed: " << e.what() << "\n";
        }
    }

    void routes() {
        http.new_task_queue = [] { return new ElasticPool(kMaxWorkerThreads); };
        http.set_pre_routing_handler([this](const httplib::Request& q, httplib::Response& r) { return preRoute(q, r); });
        // No SO_REUSEPORT: a second server on the same port must fail, not share the first one's traffic.
        http.set_socket_options([this](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            listenSocket = sock;
        });
        http.set_keep_alive_max_count(1000);
        // An idle connection is let go after a second: it holds a thread, and a stop waits for it.
        http.set_keep_alive_timeout(1);
        // Headers and body leave in separate writes; without this each small answer waits for the
        // client's delayed acknowledgement (tens of milliseconds per keystroke recalculation).
        http.set_tcp_nodelay(true);
        http.set_payload_max_length(kBulkBodyLimit);
        http.Get("/api/session/launch", [this](const httplib::Request& q, httplib::Response& r) { handleLaunch(q, r); });
        http.Get("/api/events", [this](const httplib::Request& q, httplib::Response& r) { handleEvents(q, r); });
        auto api = [this](const httplib::Request& q, httplib::Response& r) { handleApi(q, r); };
        http.Get(R"(/api/.+)", api);
        http.Post(R"(/api/.+)", api);
        http.Put(R"(/api/.+)", api);
        http.Delete(R"(/api/.+)", api);
        http.Patch(R"(/api/.+)", api);
        http.Get(R"(/.*)", [this](const httplib::Request& q, httplib::Response& r) { serveFile(q, r); });
        http.set_error_handler([](const httplib::Request& q, httplib::Response& r) {
            if (r.body.empty() && r.status == 404) notFound(r);
        });
    }
};

AppServer::AppServer(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

AppServer::~AppServer() { stop(); }

void AppServer::start() {
    Impl& m = *impl_;
    if (m.opts.assetsDir && !fs::is_directory(*m.opts.assetsDir))
        throw StartError("The web files folder " + m.opts.assetsDir->string() + " does not exist.");

    m.routes();
    if (m.opts.registerRoutes) m.opts.registerRoutes(m.router, &m.gateway);

    // Bind before touching the data folder: a second instance must leave the first one's data alone.
    if (m.opts.port == 0) {
        m.boundPort = m.http.bind_to_any_port(m.opts.listen);
        if (m.boundPort <= 0) throw StartError("Cannot listen on " + m.opts.listen + ": no free port.");
    } else {
        if (!m.http.bind_to_port(m.opts.listen, m.opts.port))
            throw StartError("Port " + std::to_string(m.opts.port) + " on " + m.opts.listen +
                             " is already in use (or not permitted); choose another with --port.");
        m.boundPort = m.opts.port;
    }
    m.widenListenQueue();

    std::error_code ec;
    fs::create_directories(m.opts.dataDir, ec);
    if (ec || !fs::is_directory(m.opts.dataDir))
        throw StartError("The data folder " + m.opts.dataDir.string() + " cannot be created: " + ec.message() + ".");
    if (access(m.opts.dataDir.c_str(), W_OK | X_OK) != 0)
        throw StartError("The data folder " + m.opts.dataDir.string() + " is not writable.");
    makeDataFolderPrivate(m.opts.dataDir);
    if (m.opts.outboxDir.empty()) m.opts.outboxDir = m.opts.dataDir / "outbox";
    if (m.opts.rememberSignIn) m.gateway.setRememberFile((m.opts.dataDir / "desktop-signin.json").string());
    m.loadHostingRules();

    try {
        if (m.opts.cloudUrl) {
            std::string url = *m.opts.cloudUrl;
            m.gateway.attach([url](const std::string& address) {
                                 return std::make_unique<cloud::HttpCloudClient>(url, 30, address);
                             },
                             [] { return true; });
        } else {
            cloud::CloudBackendOptions co;
            co.db = "sqlite:" + (m.opts.dataDir / "cloud.db").string();
            co.dataDir = m.opts.dataDir;
            co.host = "127.0.0.1";
            co.port = 0;
            co.auth.siteUrl = baseUrl();
            if (const char* from = std::getenv("KOVIRA_MAIL_FROM"); from && *from) co.auth.mailFrom = from;
            m.backend = std::make_unique<cloud::CloudBackend>(co);
            m.backend->start();
            m.backend->runInBackground();
            cloud::CloudBackend* b = m.backend.get();
            m.gateway.setBackendInProcess(true);
            m.gateway.attach(
                [b](const std::string& address) -> std::unique_ptr<cloud::CloudClient> {
                    return std::make_unique<cloud::InProcessCloudClient>(b->auth(), b->rest(), b->functions(), address);
                },
                [b] { return cloud::countUsers(*b->pool().lease()) > 0; });
        }
    } catch (const std::exception& e) {
        throw StartError(std::string("The cloud backend cannot start: ") + e.what());
    }
    try {
        // Logins' books of an earlier version move under their ids once; the built-in backend knows every login.
        std::vector<std::pair<std::string, std::string>> logins;
        if (m.backend)
            for (const auto& u : cloud::listUsers(*m.backend->pool().lease()))
                logins.emplace_back(u.value("email", std::string()), u.value("id", std::string()));
        if (!logins.empty()) {
            LocalStore::verify(m.opts.dataDir / "store.db");  // a damaged file is refused before anything opens it
            migrateLegacyPartitions(m.opts.dataDir / "store.db", logins);
        }
        m.store = LocalStore::open(m.opts.dataDir / "store.db");
    } catch (const std::exception& e) {
        throw StartError(e.what());
    }
    m.watcher = std::thread([&m] { m.watchLoop(); });
}

void AppServer::run() {
    Impl& m = *impl_;
    bool ok = true;
    if (!m.stopping) {
        m.serving = true;
        ok = m.http.listen_after_bind();
    }
    m.served = true;
    if (!ok && !m.stopping) throw StartError("The server stopped unexpectedly.");
}

void AppServer::runInBackground() {
    impl_->bg = std::thread([this] {
        try {
            run();
        } catch (const std::exception& e) {
            std::cerr << "kovira: " << e.what() << "\n";
        }
    });
}

void AppServer::stop() {
    if (!impl_) return;
    Impl& m = *impl_;
    m.stopping = true;
    {
        std::lock_guard lk(m.watchMutex);
    }
    // Each signed-in workspace gives up its session claim while the backend can still hear it.
    if (!m.released.exchange(true)) {
        std::vector<std::shared_ptr<Session>> list;
        {
            std::lock_guard lk(m.sessionsMutex);
            for (auto& [id, s] : m.sessions) list.push_back(s);
        }
        for (auto& s : list) {
            std::lock_guard wsLock(s->ws.mutex());
            try {
                releaseSessionClaim(s->ws, m.gateway);
            } catch (const std::exception&) {
            }
        }
    }
    m.watchWake.notify_all();
    if (m.watcher.joinable()) m.watcher.join();
    {
        std::lock_guard lk(m.sessionsMutex);
        for (auto& [id, s] : m.sessions) s->events.close();
    }
    // A stop that lands between run() starting and the library marking itself running would be lost, so
    // wait for one or the other. httplib's stop() lets running handlers finish, and each commits first.
    if (m.serving) {
        for (int i = 0; i < 5000 && !m.http.is_running() && !m.served; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m.http.is_running()) m.http.stop();
    }
    if (m.bg.joinable()) m.bg.join();
    if (m.backend) m.backend->stop();
}

int AppServer::port() const { return impl_->boundPort; }

std::string AppServer::cloudSetupUrl() const { return impl_->backend ? impl_->backend->setupUrl() : std::string(); }

bool AppServer::cloudAccountsExist() const { return impl_->gateway.accountsExist(); }

std::string AppServer::baseUrl() const {
    std::string host = impl_->opts.listen == "0.0.0.0" ? "127.0.0.1" : impl_->opts.listen;
    return "http://" + host + ":" + std::to_string(impl_->boundPort);
}

}  // namespace kovira::platform
