// The business profile and numbering actions against the real server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "api_client.hpp"
#include "common/json.hpp"
#include "platform/local_store.hpp"
#include "server_process.hpp"

namespace fs = std::filesystem;
using kovira::json;
using kovira::parseJson;
using kovira::testing::ServerProcess;

namespace {

// Expected both as the error message and as the single toast of a refused save.
const char* const kSignIn = "⚠ Sign in before saving a business profile.";

using Answer = kovira::testing::ApiAnswer;

class ProfileApi : public ::testing::Test {
protected:
    // The store, and the folder the server is started on, sit under the fixture's temporary
    // directory.
    fs::path data() const { return dir.path / "data"; }

    void start() {
        proc.start(data());
        browser = std::make_unique<kovira::testing::TestBrowser>(proc.port());
    }
    // The browser goes first; SIGTERM rather than SIGKILL asks the server to end, and the restart
    // test then reads back what was saved.
    void stop() {
        browser.reset();
        proc.kill(SIGTERM);
    }
    // Keys left by earlier sessions, written before the server opens the store.
    void seed(const std::function<void(kovira::platform::StoreTxn&)>& fill) {
        fs::create_directories(data());
        auto store = kovira::platform::LocalStore::open(data() / "store.db");
        auto t = store->begin();
        fill(t);
        ASSERT_TRUE(t.commit().ok);
    }
    // Opens the store file again after stop(), so the test sees what the server left; an absent
    // key gives nullopt.
    std::optional<std::string> storedValue(const std::string& key) {
        auto store = kovira::platform::LocalStore::open(data() / "store.db");
        return store->get(key);
    }

    // A status of 0 means no answer; ADD_FAILURE records it without ending the test.
    Answer post(const std::string& route, const json& body) {
        Answer a = browser->post(route, body);
        if (a.status == 0) ADD_FAILURE() << "no answer from " << route;
        return a;
    }

    kovira::testing::TempDir dir{"api-profile"};
    ServerProcess proc;
    std::unique_ptr<kovira::testing::TestBrowser> browser;
};

}  // namespace

// A folder without logins: nobody is signed in, the profile reads empty and a save is refused with the
// warning, whatever identity the body claims.
TEST_F(ProfileApi, NobodySignedInReadsAnEmptyProfileAndASaveIsRefused) {
    // The shared firm profile is seeded raw so the end of the test can show a refused save left it
    // unchanged.
    seed([](auto& t) { t.set("firm_biz_profile", R"({"name":"Shared Practice"})"); });
    start();
    Answer got = post("biz/profile", json::object());
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body["profile"], json::object());
    EXPECT_EQ(got.body["canSave"], false);
    EXPECT_EQ(got.body["form"]["name"], "");
    // With nobody signed in the form comes back blank, apart from a default state.
    EXPECT_EQ(got.body["form"]["state"], "Tamil Nadu");

    const json form = {{"name", "Acme Traders"}, {"addr", "12 Mount Road"}, {"pin", "600002"},
                       {"role", "client"},       {"email", "owner@acme.in"}};
    Answer saved = post("biz/save", form);
    EXPECT_EQ(saved.status, 403);
    EXPECT_EQ(saved.body["error"]["code"], "sign_in_required");
    EXPECT_EQ(saved.body["error"]["message"], kSignIn);
    EXPECT_EQ(saved.toasts(), std::vector<std::string>{kSignIn});

    EXPECT_EQ(post("biz/profile", json::object()).body["profile"], json::object());
    EXPECT_EQ(post("biz/active", json::object()).body["name"], "");
    stop();
    // Neither a key for nobody nor one built from the email in the body was written, and the
    // firm's key still holds the seeded text.
    EXPECT_EQ(storedValue("_nobody_biz_profile"), std::nullopt);
    EXPECT_EQ(storedValue("u_owner_acme_in_biz_profile"), std::nullopt);
    EXPECT_EQ(storedValue("firm_biz_profile"), R"({"name":"Shared Practice"})");
}

TEST_F(ProfileApi, NumberingSettingsAreSavedAndTheNextNumberFollowsThem) {
    seed([](auto& t) {
        // Saved numbers under two prefixes, one written in lower case; with no settings stored,
        // the next number follows the INV series, 0041 to 0042.
        t.setList("firm_inv_saved_list", json::array({{{"id", "a"}, {"invNo", "ABC-007"}},
                                                      {{"id", "b"}, {"invNo", "abc-012"}},
                                                      {{"id", "c"}, {"invNo", "INV-0041"}}}));
    });
    start();
    EXPECT_EQ(post("inv/next-number", json::object()).body, json({{"number", "INV-0042"}}));

    // Worked example: prefix abc becomes ABC, and though nextSeq is 1 the sequence goes past the
    // highest saved ABC number, 012, matched whatever its case, to 013 in three digits.
    Answer preview = post("inv/settings-preview", {{"prefix", "abc"}, {"nextSeq", "1"}, {"padding", "3"}});
    EXPECT_EQ(preview.body["next"], "ABC-013");
    EXPECT_EQ(post("inv/next-number", json::object()).body["number"], "INV-0042");  // a preview stores nothing

    Answer saved = post("inv/settings-save", {{"prefix", "abc"}, {"nextSeq", "1"}, {"padding", "3"}, {"includeFY", false}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body["next"], "ABC-013");
    EXPECT_EQ(saved.body["warning"], "");
    EXPECT_EQ(saved.toasts(), std::vector<std::string>{"✅ Invoice settings saved — next number: ABC-013"});

    // A longer prefix with the year and five digits draws a non-empty warning.
    Answer tooLong = post("inv/settings-preview", {{"prefix", "GSTINV"}, {"padding", "5"}, {"includeFY", true}});
    EXPECT_NE(tooLong.body["warning"], "");

    // The settings survive a restart of the server.
    stop();
    start();
    Answer reread = post("inv/settings", json::object());
    // After the restart the stored form holds the upper-cased prefix, and the next number is still
    // ABC-013.
    EXPECT_EQ(reread.body["form"], json({{"prefix", "ABC"}, {"nextSeq", "1"}, {"padding", "3"}, {"includeFY", false}}));
    EXPECT_EQ(reread.body["next"], "ABC-013");
    EXPECT_EQ(post("inv/next-number", json::object()).body["number"], "ABC-013");
}

TEST_F(ProfileApi, RegistrationsNeedTheFirmsGrant) {
    start();
    // Without the firm's grant both flags read false; the switch and the row save are each refused
    // with 403, and neither key appears in the store.
    Answer state = post("biz/regs", json::object());
    EXPECT_EQ(state.body["granted"], false);
    EXPECT_EQ(state.body["on"], false);
    Answer on = post("biz/regs-switch", {{"on", true}});
    EXPECT_EQ(on.status, 403);
    EXPECT_EQ(on.toasts(), std::vector<std::string>{"⚠️ Multiple GST registrations must be enabled by your advisor."});
    Answer rows = post("biz/regs-save", {{"rows", json::array({{{"gstin", "33AABCT1332L1ZL"}}})}});
    EXPECT_EQ(rows.status, 403);
    stop();
    EXPECT_EQ(storedValue("firm_gst_regs"), std::nullopt);
    EXPECT_EQ(storedValue("firm_multi_gstin"), std::nullopt);
}
