/*
 * Starts the built server as a child process, or in process for the launch-secret case, and checks
 * it over loopback HTTP. Checks cover served page and asset routes, request and session rules on
 * the API, survival of acknowledged writes and clean shutdown, startup failures and the command
 * line. Data folders come from the TempDir helper. The Server fixture gives each test a fresh
 * folder, a running process and a client, in that order.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "platform/app_server.hpp"
#include "shell/app_routes.hpp"
#include "server_process.hpp"
#include "shell/assets.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::testing::runKovira;
using kovira::testing::ServerProcess;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array
        // rather than a string literal.
        char tmpl[] = "/tmp/kovira-api-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path, ec);
    }
};

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Decompresses the embedded page so the tests can compare the served body with its exact bytes.
std::string platformHtml() { return kovira::shell::decompressAsset(*kovira::shell::findAsset("/platform.html")); }

// Every spelling of the platform page must carry each of these header and value pairs.
const std::vector<std::pair<std::string, std::string>> kSixHeaders = {
    {"Cache-Control", "no-cache, no-store, must-revalidate"},
    {"Pragma", "no-cache"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"}};

// Headers form a multimap, so the whole range for the name is scanned. A header sent more than
// once still matches if any copy has exactly this value.
bool hasHeader(const httplib::Response& r, const std::string& k, const std::string& v) {
    auto range = r.headers.equal_range(k);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == v) return true;
    return false;
}

// The X-Kovira-Request marker is required for API writes: a POST without it gets 403.
httplib::Headers pageHeaders(const std::string& cookie = "") {
    httplib::Headers h = {{"X-Kovira-Request", "1"}};
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return h;
}

// Keeps only the name=value part of the first Set-Cookie header. For "kovira_session=abc;
// HttpOnly" it returns "kovira_session=abc"; with no ';' the whole value is kept.
std::string sessionCookie(const httplib::Result& r) {
    std::string sc = r->get_header_value("Set-Cookie");
    return sc.substr(0, sc.find(';'));
}

// Members are destroyed in reverse order (client, process, folder), so the folder is removed last.
class Server : public ::testing::Test {
protected:
    TempDir dir;
    ServerProcess proc;
    std::unique_ptr<httplib::Client> cli;
    void SetUp() override {
        proc.start(dir.path / "data");
        cli = std::make_unique<httplib::Client>("127.0.0.1", proc.port());
        // Without decompression the client hands back the raw brotli bytes, which the asset test
        // compares with the embedded copy.
        cli->set_decompress(false);
    }
};

}  // namespace

TEST_F(Server, PlatformPathsServeThePageWithTheSixHeaders) {
    const std::string page = platformHtml();
    // All three spellings answer 200 with the page itself, not a redirect.
    for (const char* path : {"/platform", "/platform/", "/platform.html"}) {
        SCOPED_TRACE(path);
        auto r = cli->Get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_FALSE(r->has_header("Location"));
        EXPECT_EQ(r->body, page);
        for (const auto& [k, v] : kSixHeaders) EXPECT_TRUE(hasHeader(*r, k, v)) << k;
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
    }
}

TEST_F(Server, UnknownCaseAndSlashVariantsAreNotFound) {
    // Route matching is exact: other letter case, a trailing or doubled slash, a bare folder and a
    // dot segment are all 404.
    for (const char* path : {"/PLATFORM.HTML", "/Platform.html", "/platform.html/", "/PLATFORM", "/nope",
                             "/vendor/", "/vendor/preact", "/vendor/../platform.html", "/platform//"}) {
        auto r = cli->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
    }
}

TEST_F(Server, BrotliBytesPassThroughWhenAccepted) {
    const auto* a = kovira::shell::findAsset("/vendor/preact/preact.module.js");
    ASSERT_NE(a, nullptr);
    // Because "br" is among the accepted encodings, the stored brotli bytes go out as they are,
    // with Content-Encoding br.
    auto r = cli->Get("/vendor/preact/preact.module.js", {{"Accept-Encoding", "gzip, br"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "br");
    EXPECT_TRUE(r->body == std::string(reinterpret_cast<const char*>(a->brotli), a->brotliSize));  // no dump of binary
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

    auto etag = r->get_header_value("ETag");
    // Sending back the ETag from the first answer gets 304 Not Modified.
    auto again = cli->Get("/vendor/preact/preact.module.js", {{"If-None-Match", etag}});
    EXPECT_EQ(again->status, 304);
}

TEST_F(Server, RobotsKeepCrawlersOffThePlatform) {
    auto r = cli->Get("/robots.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Both the extensionless and the .html path are listed in the robots rules.
    EXPECT_NE(r->body.find("Disallow: /platform\n"), std::string::npos);
    EXPECT_NE(r->body.find("Disallow: /platform.html"), std::string::npos);
}

// Each refusal is checked separately. No marker gives 403, a marked request with a foreign Origin
// gives 403, malformed JSON gives 400 with code bad_json, and an unknown action gives 404 with a
// string message.
TEST_F(Server, ApiRefusesForeignOrUnmarkedWritesAndBadBodies) {
    auto noMark = cli->Post("/api/platform/ping", "{}", "application/json");
    EXPECT_EQ(noMark->status, 403);
    auto foreign = cli->Post("/api/platform/ping", {{"X-Kovira-Request", "1"}, {"Origin", "http://evil.example"}},
                             "{}", "application/json");
    EXPECT_EQ(foreign->status, 403);
    auto badJson = cli->Post("/api/platform/ping", pageHeaders(), "{nope", "application/json");
    EXPECT_EQ(badJson->status, 400);
    EXPECT_EQ(kovira::parseJson(badJson->body)["error"]["code"], "bad_json");
    auto unknown = cli->Post("/api/platform/nope", pageHeaders(), "{}", "application/json");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_TRUE(kovira::parseJson(unknown->body)["error"]["message"].is_string());
}

TEST_F(Server, SessionCookieIsHttpOnlyAndStrict) {
    // A first visit to the session route sets the cookie and reports no signed-in user.
    auto r = cli->Get("/api/session");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::string sc = r->get_header_value("Set-Cookie");
    EXPECT_NE(sc.find("HttpOnly"), std::string::npos);
    EXPECT_NE(sc.find("SameSite=Strict"), std::string::npos);
    auto body = kovira::parseJson(r->body);
    EXPECT_EQ(body["version"], "1.0.0");
    EXPECT_TRUE(body["user"].is_null());

    // Asking ping for a toast yields exactly one effect, a success toast.
    auto ping = cli->Post("/api/platform/ping", pageHeaders(sessionCookie(r)), R"({"toast":true})", "application/json");
    auto pj = kovira::parseJson(ping->body);
    ASSERT_EQ(pj["effects"].size(), 1u);
    EXPECT_EQ(pj["effects"][0]["kind"], "toast");
    EXPECT_EQ(pj["effects"][0]["type"], "success");
}

// An answer that said "saved" survives an abrupt kill of the process.
TEST_F(Server, AcknowledgedWriteSurvivesSigkill) {
    auto s = cli->Get("/api/session");
    auto r = cli->Post("/api/prefs/theme", pageHeaders(sessionCookie(s)), R"({"theme":"light"})", "application/json");
    ASSERT_EQ(r->status, 200) << r->body;
    // SIGKILL gives the process no chance to flush, so the 200 must already mean the theme is on
    // disk.
    proc.kill(SIGKILL);

    ServerProcess again;
    // The second process opens the same data folder.
    again.start(dir.path / "data");
    httplib::Client c2("127.0.0.1", again.port());
    // The theme belongs to the browser, which comes back with its long-lived cookie.
    std::string browser;
    // The session answer sets several cookies. The loop keeps the one whose value starts with
    // kovira_browser= (rfind at position 0), cut at ';'.
    for (auto [it, end] = s->headers.equal_range("Set-Cookie"); it != end; ++it)
        if (it->second.rfind("kovira_browser=", 0) == 0) browser = it->second.substr(0, it->second.find(';'));
    ASSERT_FALSE(browser.empty());
    // Only the browser cookie is sent, and the stored theme is found through it.
    auto after = c2.Get("/api/session", {{"Cookie", browser}});
    EXPECT_EQ(kovira::parseJson(after->body)["theme"], "light");
}

TEST_F(Server, SigtermStopsCleanly) {
    // A wait status that shows a normal exit with code 0 means the SIGTERM handler ended the
    // process in order.
    proc.kill(SIGTERM);
    EXPECT_TRUE(WIFEXITED(proc.lastStatus()));
    EXPECT_EQ(WEXITSTATUS(proc.lastStatus()), 0);
}

TEST_F(Server, EventStreamOpens) {
    httplib::Client sse("127.0.0.1", proc.port());
    // A stream belongs to a page that has its session already.
    auto page = sse.Get("/api/session");
    ASSERT_TRUE(page);
    const std::string setCookie = page->get_header_value("Set-Cookie");
    const httplib::Headers cookie = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
    // Without the session cookie the stream is refused with 401.
    EXPECT_EQ(sse.Get("/api/events")->status, 401);
    std::string got;
    // The receiver returns false once a blank line ends the first event, which stops the download.
    sse.Get("/api/events", cookie, [&](const char* data, size_t n) {
        got.append(data, n);
        return got.find("\n\n") == std::string::npos;  // stop after the first message
    });
    // rfind with position 0 checks that the stream opens with a retry line.
    EXPECT_EQ(got.rfind("retry: ", 0), 0u) << got;
}

TEST(ServerStart, PortTakenIsOneClearLineAndNoDataTouched) {
    TempDir dir;
    ServerProcess first;
    first.start(dir.path / "a");
    // The second server uses the first one's port and a different data folder.
    auto r = runKovira({"serve", "--data", (dir.path / "b").string(), "--port", std::to_string(first.port())});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("already in use"), std::string::npos) << r.err;
    // Exactly one newline means the error is a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Folder b must not exist, so the port failure happens before the data folder is created.
    EXPECT_FALSE(fs::exists(dir.path / "b"));
}

TEST(ServerStart, UnusableDataFolderOrUnreadableStoreStops) {
    TempDir dir;
    {
        std::ofstream(dir.path / "file") << "x";
    }
    // A regular file given as the data folder stops startup with a message naming the data folder.
    auto notDir = runKovira({"serve", "--data", (dir.path / "file").string(), "--port", "0"});
    EXPECT_NE(notDir.exitCode, 0);
    EXPECT_NE(notDir.err.find("data folder"), std::string::npos) << notDir.err;

    fs::create_directories(dir.path / "bad");
    // 8192 bytes of 'Z' do not open as a store.
    const std::string garbage(8192, 'Z');
    {
        std::ofstream(dir.path / "bad" / "store.db", std::ios::binary) << garbage;
    }
    auto corrupt = runKovira({"serve", "--data", (dir.path / "bad").string(), "--port", "0"});
    EXPECT_NE(corrupt.exitCode, 0);
    EXPECT_NE(corrupt.err.find("store.db"), std::string::npos) << corrupt.err;
    // The unreadable store is left byte for byte as it was.
    EXPECT_EQ(readAll(dir.path / "bad" / "store.db"), garbage);
}

TEST(Cli, VersionAndHelp) {
    auto v = runKovira({"--version"});
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_EQ(v.out, "KOVIRA 1.0.0\n");
    auto h = runKovira({"--help"});
    EXPECT_EQ(h.exitCode, 0);
    for (const char* cmd : {"serve", "desktop", "--version"}) EXPECT_NE(h.out.find(cmd), std::string::npos);
    auto bad = runKovira({"frobnicate"});
    // An unknown command exits with code 2.
    EXPECT_EQ(bad.exitCode, 2);
}

// The desktop window's server hands a session only to the holder of the one-time launch secret.
TEST(LaunchSecret, OnlyTheSecretHolderGetsASessionAndOnlyOnce) {
    TempDir dir;
    kovira::platform::ServerOptions o = kovira::shell::appServerOptions();
    o.dataDir = dir.path / "d";
    // Port 0 lets the system pick a free port, read back through srv.port().
    o.port = 0;
    o.launchSecret = "s3cret-0123456789";
    kovira::platform::AppServer srv(o);
    srv.start();
    srv.runInBackground();
    httplib::Client c("127.0.0.1", srv.port());

    // With a launch secret set, the session route refuses anyone without the session cookie.
    EXPECT_EQ(c.Get("/api/session")->status, 401);
    EXPECT_EQ(c.Get("/api/session/launch?secret=wrong")->status, 403);
    auto ok = c.Get("/api/session/launch?secret=s3cret-0123456789");
    // The correct secret redirects to the page and sets the session cookie.
    ASSERT_EQ(ok->status, 302);
    EXPECT_EQ(ok->get_header_value("Location"), "/platform.html");
    std::string cookie = sessionCookie(ok);
    EXPECT_EQ(c.Get("/api/session", {{"Cookie", cookie}})->status, 200);
    // A second use of the same secret is refused, so it works once only.
    EXPECT_EQ(c.Get("/api/session/launch?secret=s3cret-0123456789")->status, 403);
    // A made-up session value is not accepted.
    EXPECT_EQ(c.Get("/api/session", {{"Cookie", "kovira_session=forged"}})->status, 401);
    srv.stop();
}

// The data folder and its database files are for their owner alone, also when an earlier version left them
// readable by others.
TEST(ServerFiles, DataFolderAndDatabasesArePrivate) {
    TempDir dir;
    const fs::path data = dir.path / "data";
    auto mode = [](const fs::path& p) {
        struct stat st {};
        // Keeps only the permission bits. A failed stat gives -1, so a missing file fails the 0600
        // check.
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    };
    {
        ServerProcess fresh;
        fresh.start(data);
        EXPECT_EQ(mode(data), 0700);
        // All three files are owner read-write only on a fresh start.
        for (const char* f : {"store.db", "cloud.db", "cloud-secrets.json"}) EXPECT_EQ(mode(data / f), 0600) << f;
        fresh.kill(SIGTERM);
    }
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "store.db").c_str(), 0644);
    ::chmod((data / "cloud.db").c_str(), 0644);
    // The restart must narrow the modes that were widened just above.
    ServerProcess again;
    again.start(data);
    EXPECT_EQ(mode(data), 0700);
    EXPECT_EQ(mode(data / "store.db"), 0600);
    EXPECT_EQ(mode(data / "cloud.db"), 0600);
    again.kill(SIGTERM);
}
