#pragma once
// Application servers against one `kovira cloud` on a fresh cloud database, all real processes on loopback.
// A fixture makes the database, adds its logins, then starts them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "../api/api_client.hpp"
#include "../api/server_process.hpp"
#include "cloud/auth.hpp"
#include "cloud/db.hpp"
#include "cloud_test_env.hpp"

namespace kovira::testing {

// `kovira cloud` on the database, its files under `data`, on the port ("0": any free one); `url` and `port`
// are taken from the address it prints.
inline void spawnCloud(ServerProcess& cloud, const std::string& dbUrl, const std::filesystem::path& data,
                       const std::string& port, std::string& url, std::string& boundPort) {
    std::filesystem::create_directories(data);
    cloud.spawn({"cloud", "--db", dbUrl, "--data", data.string(), "--port", port});
    std::smatch m;
    const std::string line = cloud.readLine();
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << line;
    url = m[0].str();
    boundPort = m[1].str();
}

class TwoServersOneCloud {
protected:
    explicit TwoServersOneCloud(const std::string& tempName) : dir{tempName} {}

    TempDir dir;
    std::unique_ptr<CloudTestDb> db;
    ServerProcess cloud, one, two;
    std::string url, cloudPort;

    // A client login in the cloud database; with `rosterName`, also on the practice's client roster, with
    // leave to clear whole lists. Returns its user id.
    std::string addClient(const std::string& email, const std::string& password, const std::string& rosterName = "") {
        cloud::CloudDbPool pool(db->url(), 1, false);
        auto lease = pool.lease();
        const json user = cloud::addUser(*lease, email, password, "client");
        if (!rosterName.empty())
            lease->exec("INSERT INTO client_roster (owner_id, display_name, allow_clear_all) VALUES ($1, $2, $3)",
                        {user["id"], rosterName, true});
        return user["id"].get<std::string>();
    }
    // `kovira cloud` on the port ("0": any free one); sets `url` and `cloudPort` from the address it prints.
    void startCloud(const std::string& port = "0") { spawnCloud(cloud, db->url(), dir.path / "cloud", port, url, cloudPort); }
    void startAll() {
        startCloud();
        if (::testing::Test::HasFatalFailure()) return;
        one.start(dir.path / "one", {"--cloud", url});
        two.start(dir.path / "two", {"--cloud", url});
    }
    void killAll() {
        one.kill(SIGKILL);
        two.kill(SIGKILL);
        cloud.kill(SIGKILL);
    }
};

}  // namespace kovira::testing
