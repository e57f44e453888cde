#pragma once
// A test's own HTTP server standing in for an outside service: handlers are added to http(), start() binds a
// free loopback port and serves from a thread until the object goes.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

namespace kovira::testing {

class LoopbackServer {
public:
    LoopbackServer() = default;
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    ~LoopbackServer() {
        if (thread_.joinable()) {
            srv_.stop();
            thread_.join();
        }
    }

    httplib::Server& http() { return srv_; }
    void start() {
        port_ = srv_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_.listen_after_bind(); });
        while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    httplib::Server srv_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace kovira::testing
