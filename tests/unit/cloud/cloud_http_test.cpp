// The REST layer over HTTP on loopback.
#include <httplib.h>

#include "cloud/cloud_server.hpp"
#include "cloud_fixture.hpp"

namespace kovira::testing {
namespace {

class CloudHttpTest : public CloudFixture {};

TEST_P(CloudHttpTest, TablesAndProceduresAnswerOverHttp) {
    // Stand-in for the token check: a test header names the user.
    cloud::IdentityResolver resolve = [](const httplib::Request& req) -> std::optional<Identity> {
        std::string user = req.get_header_value("X-Test-User");
        // With no header the resolver still returns an identity, a default one, while any name
        // other than "a" returns none; the test expects 401 for both the anonymous and the forged
        // request.
        if (user.empty()) return Identity{};
        if (user == "a") return as(kClientA);
        return std::nullopt;
    };
    // Port 0 is passed and the bound port is read back with server.port(), so start() must run
    // before the client is built on that port.
    cloud::CloudServer server({db_->url(), "127.0.0.1", 0, 2}, resolve);
    server.start();
    server.runInBackground();
    httplib::Client client("127.0.0.1", server.port());
    // merge-duplicates with return=minimal makes a successful insert answer 201 with an empty
    // body, as checked below.
    httplib::Headers asA = {{"X-Test-User", "a"}, {"Prefer", "resolution=merge-duplicates,return=minimal"}};

    json body = doc(kClientA, "a+tag@client.in", {{"who", "A"}});
    // The row's user_email is not client A's login address, so the insert is refused with 403 and
    // nothing is stored.
    auto denied = client.Post("/rest/v1/practice_data", asA, jsonText(body), "application/json");
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 403) << "a key that is not the login's e-mail";

    body["user_email"] = "a@client.in";
    auto created = client.Post("/rest/v1/practice_data", asA, jsonText(body), "application/json");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201);
    EXPECT_TRUE(created->body.empty());

    // Over HTTP the page of rows is asked with limit/offset: the HTTP library answers a Range header itself.
    httplib::Headers counted = {{"X-Test-User", "a"}, {"Prefer", "count=exact"}};
    // The at sign is percent-encoded in the query; limit=1 with count=exact returns one row
    // together with the total.
    auto listed = client.Get("/rest/v1/practice_data?select=user_email&user_email=eq.a%40client.in&limit=1", counted);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    // "0-0/1" reads as rows 0 through 0 returned, out of 1 matching row in total.
    EXPECT_EQ(listed->get_header_value("Content-Range"), "0-0/1");
    EXPECT_EQ(json::parse(listed->body), json::parse(R"([{"user_email":"a@client.in"}])"));

    auto unknown = client.Get("/rest/v1/practice_data?foo=eq.1", counted);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    json err = json::parse(unknown->body);
    // 42703 is PostgreSQL's code for an unknown column; the body carries the same four fields a
    // database error has.
    EXPECT_EQ(err["code"], "42703");
    EXPECT_TRUE(err.contains("message") && err.contains("details") && err.contains("hint"));

    // The body is assembled as text around kClientA.id, giving {"p_owner":"<id>"}.
    auto rpc = client.Post("/rest/v1/rpc/audit_chain_status", asA, R"({"p_owner":")" + kClientA.id + "\"}",
                           "application/json");
    ASSERT_TRUE(rpc);
    EXPECT_EQ(rpc->status, 200);
    // The answer is an array; its first row's status names the state of the owner's audit chain.
    EXPECT_EQ(json::parse(rpc->body)[0]["status"], "INTACT");

    auto badToken = client.Get("/rest/v1/practice_data", httplib::Headers{{"X-Test-User", "forged"}});
    ASSERT_TRUE(badToken);
    EXPECT_EQ(badToken->status, 401);
    auto anonymous = client.Get("/rest/v1/practice_data");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 401);
    // stop() ends the server started in the background above before it goes out of scope.
    server.stop();
}

// Runs this suite once per storage engine.
KOVIRA_CLOUD_ENGINES(CloudHttpTest);

}  // namespace
}  // namespace kovira::testing
