#pragma once
// Shared by the files of the application server: its limits, the thread pool of the HTTP server, a session
// and its event queue, and the small helpers of requests and answers.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "platform/api_router.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform::app_serving {

inline constexpr const char* kSessionCookie = "kovira_session";
// Names the browser across sessions and restarts: what the page once kept per browser lives under it.
inline constexpr const char* kBrowserCookie = "kovira_browser";
inline constexpr int64_t kSessionIdleMs = 12LL * 3600 * 1000;
// A session whose cookie never came back (a script, a crawler, a one-off request) is dropped soon, and
// only so many of them are kept: each holds a workspace.
inline constexpr int64_t kProvisionalIdleMs = 2LL * 60 * 1000;
inline constexpr size_t kMaxProvisionalSessions = 2000;
inline constexpr size_t kMaxSessions = 20000;
// Connections get a thread each, up to this many; idle keep-alive connections and event streams hold one.
inline constexpr size_t kMaxWorkerThreads = 512;
// Event streams are capped well below the workers, so plain requests always find one.
inline constexpr size_t kMaxStreamsPerSession = 8;
inline constexpr size_t kMaxStreams = 256;
// Request bodies: an invoice of thousands of lines fits the first; imports and backups the second.
inline constexpr size_t kApiBodyLimit = 8ull * 1024 * 1024;
inline constexpr size_t kBulkBodyLimit = 64ull * 1024 * 1024;
inline constexpr size_t kOtherBodyLimit = 64 * 1024;

// Threads are made as connections need them (never more than `max`) and kept for the next ones: a fixed
// pool lets a few idle connections or event streams starve every other request.
class ElasticPool : public httplib::TaskQueue {
public:
    explicit ElasticPool(size_t max) : max_(max) {}
    ~ElasticPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock lk(m_);
        if (done_) return;
        jobs_.push_back(std::move(fn));
        if (idle_ < jobs_.size() && threads_.size() < max_) threads_.emplace_back([this] { work(); });
        lk.unlock();
        cv_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lk(m_);
            if (done_) return;
            done_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lk(m_);
                ++idle_;
                cv_.wait(lk, [&] { return done_ || !jobs_.empty(); });
                --idle_;
                // Connections already accepted are still answered at shutdown.
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    const size_t max_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool done_ = false;
};

// Effects raised outside a request (timers) reach every event stream of the session: all tabs of a browser
// share its workspace, and each must learn that it was signed out. Effects raised while no stream listens
// wait for the next one to connect.
class EventQueue {
public:
    struct Stream {
        std::deque<json> q;
        std::string tab;
    };

    // `tab`: only that tab's streams get it ("" for all).
    void push(json effects, const std::string& tab = "") {
        {
            std::lock_guard lk(m_);
            bool delivered = false;
            for (auto* s : streams_) {
                if (!tab.empty() && !s->tab.empty() && s->tab != tab) continue;
                if (s->q.size() >= 200) s->q.pop_front();  // a page that never reads must not grow memory
                s->q.push_back(effects);
                delivered = true;
            }
            if (!delivered) {
                if (backlog_.size() >= 200) backlog_.pop_front();
                backlog_.push_back(std::move(effects));
            }
        }
        cv_.notify_all();
    }
    void subscribe(Stream* s) {
        std::lock_guard lk(m_);
        while (!backlog_.empty()) {
            s->q.push_back(std::move(backlog_.front()));
            backlog_.pop_front();
        }
        streams_.push_back(s);
    }
    void unsubscribe(Stream* s) {
        std::lock_guard lk(m_);
        std::erase(streams_, s);
    }
    // Waits up to `ms` for the next effects of stream `s`; nullopt on timeout or close.
    std::optional<json> pop(Stream* s, int ms) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return closed_ || !s->q.empty(); });
        if (closed_ || s->q.empty()) return std::nullopt;
        json e = std::move(s->q.front());
        s->q.pop_front();
        return e;
    }
    void close() {
        {
            std::lock_guard lk(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() {
        std::lock_guard lk(m_);
        return closed_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Stream*> streams_;
    std::deque<json> backlog_;
    bool closed_ = false;
};

struct Session {
    std::string id;  // changes at sign-in and sign-out; read and written under the sessions lock
    Workspace ws;
    EventQueue events;
    std::atomic<int64_t> lastSeenMs{0};
    // Until its cookie comes back, a session may be dropped at any time.
    std::atomic<bool> provisional{true};
    std::atomic<int> streams{0};
};

// Routes whose bodies are files: imports, backups, restores.
bool bulkRoute(const std::string& route);
// The name of a Host header without its port, lower-cased ("[::1]" keeps its brackets); "" when malformed.
std::string hostName(const std::string& host);
// An address, not a name: no DNS answer can move it to another machine.
bool ipLiteral(const std::string& name);
std::string readFileText(const std::filesystem::path& p);
json errorBody(const std::string& code, const std::string& message);
void sendJson(httplib::Response& res, int status, const json& body);
// A download's bytes. The file name never carries a path separator, a quote or a control character;
// the plain form is ASCII and the exact name travels URI-encoded beside it.
void sendDownload(httplib::Response& res, const RawAnswer& a, const json& effects);
std::string cookieValue(const httplib::Request& req, const std::string& name);
bool isStateChanging(const std::string& method);
// What a workspace may still do while its new password is outstanding.
bool allowedBeforeNewPassword(const std::string& route);
// X-Kovira-Identity (an integer), else nothing.
std::optional<int64_t> identityHeader(const std::string& v);

}  // namespace kovira::platform::app_serving
