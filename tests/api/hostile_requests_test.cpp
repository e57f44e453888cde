// Requests a hostile page or script can send to a running server: the process answers every one of them
// and keeps every book it held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "api_client.hpp"
#include "server_process.hpp"

namespace {

using namespace kovira;
using namespace kovira::testing;

// A body nested `levels` deep: {"key": [[[ ... ]]]} inside an object.
std::string deepBody(const std::string& prefix, int levels) {
    // The prefix opens an object and leaves it open. The brackets nest `levels` empty arrays and
    // the final brace closes the object. So deepBody(R"({"a":)", 2) gives {"a":[[]]}, and 100000
    // levels add 200001 characters after the prefix.
    return prefix + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') + "}";
}

// One connection that sends `text` as is and reads what comes back until the server closes or `ms` pass.
struct RawConnection {
    // Stays -1 when socket or connect fails. In that case send returns false, and the caller's
    // ASSERT reports the row by name.
    int fd = -1;
    explicit RawConnection(int port) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawConnection() {
        if (fd >= 0) close(fd);
    }
    // MSG_NOSIGNAL stops a write to a socket the server has already closed from raising SIGPIPE in
    // the test process. The server may close early after refusing a declared size. A short write
    // counts as a failure.
    bool send(const std::string& text) { return fd >= 0 && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
    // Collects until recv returns zero or an error, and the SO_RCVTIMEO timeout counts as an
    // error. It also stops once the headers have ended, a "}" has arrived and no "Content-Length:
    // 0" was seen. So a JSON answer on a connection the server keeps open returns without waiting
    // out the timeout.
    std::string read(int ms) {
        std::string got;
        // Splits milliseconds into seconds and microseconds: 10000 gives {10, 0} and 1500 gives
        // {1, 500000}.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (got.find("\r\n\r\n") != std::string::npos && got.find("Content-Length: 0") == std::string::npos &&
                got.find("}") != std::string::npos)
                break;
        }
        return got;
    }
};

// Reads the three-digit code of a status line at the very start of the text. Anything else gives
// 0, including an empty read after the server closed without answering, so every expectation
// fails.
int statusOf(const std::string& response) {
    std::smatch m;
    return std::regex_search(response, m, std::regex(R"(^HTTP/1\.[01] (\d{3}))")) ? std::stoi(m[1]) : 0;
}

// Resident memory of a process, in kilobytes.
long rssKb(pid_t pid) {
    // The VmRSS line of /proc/<pid>/status carries the value in kB after the six-character label.
    // stol skips the leading spaces and stops at " kB". A process without that line gives -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Each test gets a fresh directory and its own server process. An owner login is written into the
// directory before the server starts, so the sign-in in the tests can succeed.
struct ServeFixture : ::testing::Test {
    TempDir dir{"hostile"};
    ServerProcess server;
    void SetUp() override {
        addCloudLogin(dir.path, "owner@hostile.in", "client");
        server.start(dir.path);
    }
    // A plain request of a page, answered while everything else goes on.
    bool answers() {
        httplib::Client c("127.0.0.1", server.port());
        // Bounds the wait, so a hung server fails the check instead of stalling the test.
        c.set_read_timeout(std::chrono::seconds(5));
        auto r = c.Get("/api/session");
        return r && r->status == 200;
    }
};

TEST_F(ServeFixture, HostileTableLeavesTheServerUpWithItsBooks) {
    TestBrowser owner(server.port());
    ASSERT_EQ(owner.signIn("owner@hostile.in").status, 200);
    ASSERT_EQ(owner.post("inv/save", sampleInvoice("INV-H1")).status, 200);
    // The owner's session cookie goes on the hand-written requests, so they get past the session
    // checks and reach the parsers.
    const std::string cookie = owner.cookie;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());

    struct Row {
        std::string name, request;
        int expected;
    };
    // Every POST carries the cookie, the request-marking header, a Content-Length that matches the
    // body, and Connection: close. The server therefore ends the connection after answering, and
    // read returns without waiting for the timeout.
    auto post = [&](const std::string& route, const std::string& body, const std::string& extra = "") {
        return "POST /api/" + route + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
               "\r\nX-Kovira-Request: 1\r\nContent-Type: application/json\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    // Each row pairs one raw request with the single status it must get. The deep rows expect 400
    // from the parser. The size rows expect 413 or 411 with no body sent at all. The host rows
    // expect 421 unless the name is the loopback address or localhost.
    const std::vector<Row> rows = {
        // The confirmation of a delete echoes the request; it once recursed through the whole body.
        {"deep JSON echoed by a confirmation", post("reg/delete", deepBody(R"({"id":"INV-H1","pad":)", 100000)), 400},
        {"deep JSON on a calculation", post("inv/calc", deepBody(R"({"inv":)", 100000)), 400},
        {"deep JSON at sign-in", post("auth/signin", deepBody(R"({"email":"x@y.in","password":)", 100000)), 400},
        {"deep JSON as a GET never reaches a parser",
         "GET /api/session?x=" + std::string(2000, '[') + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + cookie +
             "\r\nConnection: close\r\n\r\n",
         200},
        // Declared sizes are judged before a byte of the body arrives.
        {"a 9 MB invoice", "POST /api/inv/save HTTP/1.1\r\nHost: " + host +
                               "\r\nX-Kovira-Request: 1\r\nContent-Type: application/json\r\nContent-Length: 9437184\r\n\r\n",
         413},
        {"a 2 GB import", "POST /api/party/import HTTP/1.1\r\nHost: " + host +
                              "\r\nX-Kovira-Request: 1\r\nContent-Length: 2147483648\r\n\r\n",
         413},
        {"a body of unstated length", "POST /api/inv/calc HTTP/1.1\r\nHost: " + host +
                                          "\r\nX-Kovira-Request: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         411},
        // DNS rebinding: the page of another site reaches this port under its own name.
        {"a foreign host name", "GET /api/session HTTP/1.1\r\nHost: evil.example:" + std::to_string(server.port()) +
                                    "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n",
         421},
        {"a foreign host name for a page", "GET /platform.html HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n",
         421},
        {"a malformed host", "GET /platform.html HTTP/1.1\r\nHost: 127.0.0.1:80x\r\nConnection: close\r\n\r\n", 421},
        {"localhost by name", "GET /api/session HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port()) +
                                  "\r\nCookie: " + cookie + "\r\nConnection: close\r\n\r\n",
         200},
    };
    // Each row gets a fresh connection, followed by a liveness check with an ordinary request. A
    // row that crashes or wedges the server is then named in the failure, and ASSERT stops the
    // loop there.
    for (const auto& row : rows) {
        RawConnection c(server.port());
        ASSERT_TRUE(c.send(row.request)) << row.name;
        const std::string got = c.read(10000);
        EXPECT_EQ(statusOf(got), row.expected) << row.name << ": " << got.substr(0, 300);
        ASSERT_TRUE(answers()) << "the server stopped answering after: " << row.name;
    }

    // Same process, same books.
    auto list = owner.post("inv/list");
    // After all rows, the owner's session still works and the invoice saved before the rows is
    // still listed. A restarted process would show neither.
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.raw.find("INV-H1"), std::string::npos);
}

TEST_F(ServeFixture, IdleEventStreamsLeavePlainRequestsAnswered) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // Streams without a session are turned away at once; they never hold a thread.
    std::vector<std::unique_ptr<RawConnection>> anonymous;
    // A hundred connections without a cookie ask for the event stream. Only the last one is read,
    // and it must get 401 within the five seconds rather than an open stream.
    for (int i = 0; i < 100; ++i) {
        anonymous.push_back(std::make_unique<RawConnection>(server.port()));
        anonymous.back()->send("GET /api/events HTTP/1.1\r\n" + host + "\r\n");
    }
    EXPECT_EQ(statusOf(anonymous.back()->read(5000)), 401);

    // 25 browsers with 8 open pages each: 200 idle streams.
    std::vector<std::unique_ptr<RawConnection>> streams;
    // Only the cookie of the last browser is kept, for the ninth stream.
    std::string lastCookie;
    // Each of the 25 browsers gets a session from GET session and opens eight streams with it, 200
    // in all. The connections stay open in `streams` until the test ends, so none of the eight is
    // free when the ninth asks.
    for (int b = 0; b < 25; ++b) {
        TestBrowser browser(server.port());
        ASSERT_EQ(browser.get("session").status, 200);
        lastCookie = browser.cookie;
        for (int i = 0; i < 8; ++i) {
            streams.push_back(std::make_unique<RawConnection>(server.port()));
            ASSERT_TRUE(streams.back()->send("GET /api/events HTTP/1.1\r\n" + host + "Cookie: " + browser.cookie + "\r\n\r\n"));
        }
    }
    // Gives the server time to take all 200 streams before a plain request is checked against
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(answers());
    // A ninth page of one browser waits for one of the eight to close.
    RawConnection ninth(server.port());
    ninth.send("GET /api/events HTTP/1.1\r\n" + host + "Cookie: " + lastCookie + "\r\n\r\n");
    // A ninth stream on the same session is refused with 429, and ordinary requests are still
    // answered afterwards.
    EXPECT_EQ(statusOf(ninth.read(5000)), 429);
    EXPECT_TRUE(answers());
}

TEST_F(ServeFixture, CookielessFloodKeepsMemoryAndSignedInSessions) {
    TestBrowser owner(server.port());
    ASSERT_EQ(owner.signIn("owner@hostile.in").status, 200);
    // Warm up: the first requests allocate what every later one reuses.
    {
        // Warms up with 500 requests on one keep-alive connection, so memory the server allocates
        // once is not counted in the measured growth.
        httplib::Client c("127.0.0.1", server.port());
        c.set_keep_alive(true);
        for (int i = 0; i < 500; ++i) c.Get("/api/session");
    }
    // Resident memory is read before and after 20,000 requests without cookies, sent by four
    // threads of 5000 each on their own keep-alive connections.
    const long before = rssKb(server.pid());
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&] {
            httplib::Client c("127.0.0.1", server.port());
            c.set_keep_alive(true);
            for (int i = 0; i < 5000; ++i) c.Get("/api/session");
        });
    for (auto& w : workers) w.join();
    // Growth must stay under 16 * 1024 kB, that is 16 MB, across the 20,000 requests.
    const long after = rssKb(server.pid());
    // Each session once stayed for twelve hours: 20,000 of them grew the server by tens of megabytes.
    EXPECT_LT(after - before, 16 * 1024) << "before " << before << " kB, after " << after << " kB";
    // The owner's signed-in session outlives the flood: the list still answers and the session
    // still names the owner.
    auto list = owner.post("inv/list");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(owner.get("session").body.value("user", json()).value("email", ""), "owner@hostile.in");
}

TEST_F(ServeFixture, SessionIdChangesAtSignInAndSignOut) {
    TestBrowser victim(server.port());
    ASSERT_EQ(victim.get("session").status, 200);
    // The id handed to an anonymous visit, before sign-in.
    const std::string planted = victim.jar["kovira_session"];
    ASSERT_FALSE(planted.empty());
    ASSERT_EQ(victim.signIn("owner@hostile.in").status, 200);
    const std::string signedIn = victim.jar["kovira_session"];
    // Signing in must issue a new id, so an id known before sign-in never becomes a signed-in one.
    EXPECT_NE(signedIn, planted);

    // Whoever planted the first id holds a session that was never signed in.
    TestBrowser attacker(server.port());
    // A second browser given the old id by hand must see no user and no invoices.
    attacker.jar["kovira_session"] = planted;
    attacker.cookie = "kovira_session=" + planted;
    auto s = attacker.get("session");
    EXPECT_TRUE(s.body.value("user", json()).is_null()) << s.raw;
    EXPECT_EQ(attacker.post("inv/list").raw.find("INV"), std::string::npos);

    // Signing out issues yet another id, different from the signed-in one.
    ASSERT_EQ(victim.post("auth/signout").status, 200);
    EXPECT_NE(victim.jar["kovira_session"], signedIn);
}

// `kovira cloud` on its own: its REST layer and its sign-in service take the same parser and limits.
TEST(CloudHostile, DeepAndHugeBodiesAreRefusedAndTheBackendStaysUp) {
    TempDir dir{"hostile-cloud"};
    addCloudLogin(dir.path, "ops@hostile.in", "admin");
    ServerProcess cloud;
    // Port 0 lets the system pick a free port. The process prints its address on its first line,
    // and the regex reads the port from there.
    cloud.spawn({"cloud", "--data", dir.path.string(), "--port", "0"});
    std::smatch m;
    const std::string first = cloud.readLine();
    ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(127\.0\.0\.1:(\d+))"))) << first;
    const int port = std::stoi(m[1]);
    httplib::Client c("127.0.0.1", port);
    // A password sign-in gives the bearer token used by the signed-in rows and by the liveness
    // check after each row.
    auto signIn = c.Post("/auth/v1/token?grant_type=password",
                         jsonText(json{{"email", "ops@hostile.in"}, {"password", kTestPassword}}), "application/json");
    ASSERT_TRUE(signIn && signIn->status == 200);
    const std::string token = parseJson(signIn->body)["access_token"];
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // Builds a raw request from a head that ends with its own headers. It adds Host, a matching
    // Content-Length and Connection: close before the body.
    auto request = [&](const std::string& head, const std::string& body) {
        return head + host + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    };
    struct Row {
        std::string name, request;
        int expected;
    };
    // An anonymous deep body of 10000 levels is refused by the parser with 400, while the same at
    // 100000 levels is refused by size with 413. Signed-in deep bodies get 400, and declared sizes
    // sent without a body get 413.
    const std::vector<Row> rows = {
        // A text/plain POST is a "simple" request: any web page can send it to this port.
        {"anonymous deep JSON", request("POST /rest/v1/practice_data HTTP/1.1\r\nContent-Type: text/plain\r\n",
                                        deepBody(R"({"data":)", 10000)),
         400},
        {"anonymous deep and large", request("POST /rest/v1/practice_data HTTP/1.1\r\nContent-Type: text/plain\r\n",
                                             deepBody(R"({"data":)", 100000)),
         413},
        {"signed-in deep JSON to a table",
         request("POST /rest/v1/practice_data HTTP/1.1\r\nAuthorization: Bearer " + token +
                     "\r\nContent-Type: application/json\r\n",
                 deepBody(R"({"data":)", 100000)),
         400},
        {"signed-in deep JSON to the user", request("PUT /auth/v1/user HTTP/1.1\r\nAuthorization: Bearer " + token +
                                                        "\r\nContent-Type: application/json\r\n",
                                                    deepBody(R"({"data":)", 10000)),
         400},
        {"anonymous 200 MB", "POST /rest/v1/practice_data HTTP/1.1\r\n" + host + "Content-Length: 209715200\r\n\r\n",
         413},
        {"2 MB at sign-in", "POST /auth/v1/token?grant_type=password HTTP/1.1\r\n" + host +
                                "Content-Length: 2097152\r\n\r\n",
         413},
    };
    // After each row an authenticated request must still get 200. Otherwise the row that stopped
    // the backend is named.
    for (const auto& row : rows) {
        RawConnection conn(port);
        ASSERT_TRUE(conn.send(row.request)) << row.name;
        const std::string got = conn.read(10000);
        EXPECT_EQ(statusOf(got), row.expected) << row.name << ": " << got.substr(0, 300);
        auto alive = c.Get("/auth/v1/user", httplib::Headers{{"Authorization", "Bearer " + token}});
        ASSERT_TRUE(alive && alive->status == 200) << "the backend stopped answering after: " << row.name;
    }
}

TEST(ServeOptions, SecureCookiesAndExtraHostNames) {
    TempDir dir{"hostile-opts"};
    ServerProcess server;
    // --allow-host adds a name the host check accepts. --secure-cookies adds the Secure attribute
    // to the session cookie the server sets.
    server.start(dir.path, {"--secure-cookies", "--allow-host", "books.example.in"});
    RawConnection c(server.port());
    // No cookie is sent, so the answer sets a new session cookie whose attributes can be checked.
    c.send("GET /api/session HTTP/1.1\r\nHost: books.example.in\r\nConnection: close\r\n\r\n");
    const std::string got = c.read(5000);
    EXPECT_EQ(statusOf(got), 200);
    EXPECT_NE(got.find("HttpOnly; SameSite=Strict; Secure"), std::string::npos) << got.substr(0, 500);
}

TEST(ServeStop, SigtermDoesNotWaitForIdleKeepAliveConnections) {
    TempDir dir{"hostile-stop"};
    ServerProcess server;
    server.start(dir.path);
    httplib::Client c("127.0.0.1", server.port());
    c.set_keep_alive(true);
    // One answered request leaves an idle keep-alive connection open on the server.
    ASSERT_TRUE(c.Get("/api/session"));
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(server.pid(), SIGTERM);
    int st = 0;
    bool exited = false;
    // An idle connection once held the stop for the library's five-second keep-alive.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
        // Polls every 20 ms without blocking, for at most three seconds. waitpid reaps the child,
        // and the exit must be a normal one with status 0.
        if (waitpid(server.pid(), &st, WNOHANG) == server.pid()) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(exited);
    if (exited) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
