#pragma once
// A server process on loopback with one client login (which holds the Accounting module), and a test browser
// signed in as that client: what the books' actions need.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api_client.hpp"
#include "common/json.hpp"
#include "server_process.hpp"

namespace kovira::testing {

class SignedInApi : public ::testing::Test {
protected:
    static constexpr const char* kOwner = "owner@acme.in";
    static constexpr const char* kOwnerPassword = "Secret123";

    explicit SignedInApi(const char* dirName) : dir{dirName} {}

    // The login is added before the server starts, so a test may store more data first.
    void SetUp() override { addCloudLogin(dir.path / "data", kOwner, "client", kOwnerPassword); }

    void startSignedIn() {
        proc.start(dir.path / "data");
        browser = std::make_unique<TestBrowser>(proc.port());
        const ApiAnswer in = browser->signIn(kOwner, kOwnerPassword);
        ASSERT_EQ(in.status, 200) << in.raw;
    }

    ApiAnswer post(const std::string& action, const json& body) {
        ApiAnswer a = browser->post(action, body);
        EXPECT_NE(a.status, 0) << action;
        return a;
    }

    TempDir dir;
    ServerProcess proc;
    std::unique_ptr<TestBrowser> browser;
};

}  // namespace kovira::testing
