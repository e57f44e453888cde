// `kovira cloud` and `kovira user` as an operator runs them: real processes, sign-in over HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "common/json.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::jsonText;
using kovira::testing::ProcessResult;

namespace {

// Each instance makes its own fresh folder, because mkdtemp replaces the trailing XXXXXX with a
// unique suffix and creates the directory. The destructor deletes the whole tree again.
struct TempDir {
    fs::path path;
    TempDir() {
        // The template has to be a writable char array, because mkdtemp rewrites the XXXXXX in
        // place.
        char tmpl[] = "/tmp/kovira-cloudproc-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor; any
        // leftover folder is simply left behind.
        fs::remove_all(path, ec);
    }
};

// Runs the binary with `input` on its standard input, to completion.
ProcessResult runWithInput(const std::vector<std::string>& args, const std::string& input) {
    return kovira::testing::runKovira(args, 20000, input);
}

// `kovira cloud` in the background; its first lines are read as they come.
class CloudProcess {
public:
    // Port 0 lets the system pick a free port. The address actually chosen is read back from the
    // first line the process prints (see urlIn below).
    explicit CloudProcess(const fs::path& data) { proc_.spawn({"cloud", "--data", data.string(), "--port", "0"}); }

    std::string readLine(int timeoutMs = 20000) { return proc_.readLine(timeoutMs); }

    // Exit status after `sig`.
    int stop(int sig) {
        // The wait status is read after the signal is delivered. WIFEXITED is true only for a
        // normal exit, so a process ended by the signal itself reports -1, and an expected 0
        // proves the process caught the signal and exited with code 0.
        proc_.kill(sig);
        const int st = proc_.lastStatus();
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    kovira::testing::ServerProcess proc_;
};

std::string urlIn(const std::string& line, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(line, m, std::regex(pattern)) ? m[0].str() : std::string();
}

// Password-grant sign-in with a JSON body. The returned Result is falsy when no connection was
// made, which is why callers ASSERT_TRUE it before reading status.
httplib::Result signIn(httplib::Client& c, const std::string& email, const std::string& password) {
    return c.Post("/auth/v1/token?grant_type=password", jsonText(json{{"email", email}, {"password", password}}),
                  "application/json");
}

TEST(CloudProcess, UserAddedFromTheShellSignsInOverHttp) {
    TempDir dir;
    const std::string data = (dir.path / "data").string();
    // The password goes in on standard input, ending in a newline, rather than on the command
    // line. The email is given in mixed case on purpose.
    ProcessResult added = runWithInput({"user", "add", "--email", "Ops@Firm.in", "--role", "admin", "--data", data},
                                       "Ops#2026pass\n");
    ASSERT_EQ(added.exitCode, 0) << added.err;
    // The printed email is lowercased, and the password must never be echoed back.
    EXPECT_NE(added.out.find("ops@firm.in"), std::string::npos);
    EXPECT_EQ(added.out.find("Ops#2026pass"), std::string::npos);

    // This email differs from the first only in case, so after lowercasing it is a duplicate: exit
    // code 1 with the registration message.
    ProcessResult dup = runWithInput({"user", "add", "--email", "ops@firm.in", "--role", "client", "--data", data},
                                     "Other#2026\n");
    EXPECT_EQ(dup.exitCode, 1);
    EXPECT_NE(dup.err.find("already been registered"), std::string::npos) << dup.err;
    // An unknown role gives exit code 2, unlike exit code 1 for a refused but well-formed request.
    EXPECT_EQ(runWithInput({"user", "add", "--email", "x@firm.in", "--role", "owner", "--data", data}, "Pass#2026\n")
                  .exitCode,
              2);
    EXPECT_EQ(runWithInput({"user", "add", "--email", "x@firm.in", "--role", "client", "--data", data}, "short\n")
                  .exitCode,
              1);
    ProcessResult list = runWithInput({"user", "list", "--data", data}, "");
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // The list prints tab-separated columns starting with the email and the role.
    EXPECT_NE(list.out.find("ops@firm.in\tadmin\t"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("x@firm.in"), std::string::npos);

    CloudProcess cloud(data);
    // The first output line carries the listen address; its port is the one picked for --port 0.
    const std::string base = urlIn(cloud.readLine(), R"(http://127\.0\.0\.1:\d+)");
    ASSERT_FALSE(base.empty());
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(data) / "cloud-secrets.json").c_str(), &st), 0);
    // The secrets file written at start must be owner-only, so the permission bits must be exactly
    // 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    httplib::Client c(base);
    // This differs from the real password only in the case of its last letter, so passwords are
    // compared case-sensitively and the attempt gets 400.
    auto wrong = signIn(c, "ops@firm.in", "Ops#2026pasS");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 400);
    auto ok = signIn(c, "ops@firm.in", "Ops#2026pass");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200) << ok->body;
    const std::string token = json::parse(ok->body)["access_token"];
    // The access_token from the sign-in body is what authorises the calls below as a Bearer
    // header.
    httplib::Headers bearer = {{"Authorization", "Bearer " + token}};
    auto me = c.Get("/auth/v1/user", bearer);
    ASSERT_TRUE(me);
    EXPECT_EQ(json::parse(me->body)["role"], "admin");
    auto rows = c.Get("/rest/v1/practice_data?select=user_email", bearer);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->status, 200);
    // A fresh data folder has no practice rows, so the answer is the empty array "[]".
    EXPECT_EQ(rows->body, "[]");
    // The same table without the Authorization header is refused with 401.
    EXPECT_EQ(c.Get("/rest/v1/practice_data")->status, 401);
    EXPECT_EQ(cloud.stop(SIGTERM), 0) << "a clean stop on SIGTERM";
}

// With an empty data folder, the cloud prints a second line offering a one-time setup address.
TEST(CloudProcess, FirstStartOffersAOneTimeSetUpAddress) {
    TempDir dir;
    CloudProcess cloud(dir.path / "data");
    const std::string base = urlIn(cloud.readLine(), R"(http://127\.0\.0\.1:\d+)");
    // The second line must appear within 5000 and carry a 64-hex-digit setup path under the same
    // base address.
    const std::string setup = urlIn(cloud.readLine(5000), R"(http://127\.0\.0\.1:\d+/setup/[0-9a-f]{64})");
    ASSERT_FALSE(base.empty());
    ASSERT_FALSE(setup.empty());
    const std::string path = setup.substr(base.size());

    httplib::Client c(base);
    auto form = c.Get(path.c_str());
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 200);
    EXPECT_NE(form->body.find("name=\"password\""), std::string::npos);
    auto made = c.Post(path.c_str(), "email=boss%40firm.in&password=Boss%232026", "application/x-www-form-urlencoded");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, 200) << made->body;
    // A second post to the same setup path gets 404, because the address works only once.
    auto again = c.Post(path.c_str(), "email=evil%40x.in&password=Evil%232026", "application/x-www-form-urlencoded");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);

    auto ok = signIn(c, "boss@firm.in", "Boss#2026");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200) << ok->body;
    // The login made through setup carries the super_admin role.
    EXPECT_EQ(json::parse(ok->body)["user"]["role"], "super_admin");
    EXPECT_EQ(signIn(c, "evil@x.in", "Evil#2026")->status, 400);
    cloud.stop(SIGTERM);
}

}  // namespace
