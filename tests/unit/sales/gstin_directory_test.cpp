// The GSTIN directory client against a fake directory on loopback, and the reading of its answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "loopback_server.hpp"
#include "common/json.hpp"
#include "gst/gstin_directory.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

// A directory that answers by the GSTIN's state code and remembers what it was asked.
class FakeDirectory {
public:
    // The handler picks its answer from the first two characters of the gstin parameter. 29 gives
    // a full taxpayer record under "data", 27 a bare 404, 33 a 500 with plain text, 07 an HTML
    // page, and 09 a reply held back 1.5 s; any other code gets a decoded-only answer with an
    // empty legal name. Each branch drives one outcome the first test expects.
    FakeDirectory() {
        srv_.http().Get("/lookup", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The server thread records each request under the mutex, since the test thread
                // reads these fields through the locked accessors.
                std::lock_guard<std::mutex> lock(mu_);
                lastGstin_ = req.get_param_value("gstin");
                lastSrc_ = req.get_param_value("src");
                lastAuth_ = req.get_header_value("Authorization");
                ++calls_;
            }
            const std::string code = lastGstin_.substr(0, 2);
            if (code == "29") {
                res.set_content(R"({"data":{"lgnm":"Nandi Stores Private Limited","tradeNam":"Nandi Stores",)"
                                R"("ctb":"Private Limited Company","sts":"Active","rgdt":"01/07/2017",)"
                                R"("pradr":{"bnm":"Plot 4","st":"MG Road","loc":"Bengaluru","stcd":"Karnataka",)"
                                R"("pncd":"560001"}}})",
                                "application/json");
            } else if (code == "27") {
                res.status = 404;
            } else if (code == "33") {
                res.status = 500;
                res.set_content("upstream down", "text/plain");
            } else if (code == "07") {
                res.set_content("<html>captcha</html>", "text/html");
            } else if (code == "09") {
                // The delay is longer than the one-second timeout the tests set, so the client
                // gives up before this JSON arrives.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                res.set_content(R"({"legalName":"Late"})", "application/json");
            } else {
                // The lookup answer of a directory that could only decode the GSTIN.
                res.set_content(R"({"legalName":"","tradeName":"","state":"Gujarat","source":"Decoded from GSTIN"})",
                                "application/json");
            }
        });
        // The server starts only after the route is registered, so no request can reach it before
        // the handler exists.
        srv_.start();
    }
    // The query is appended after the path, which lets a test give the directory address
    // parameters of its own.
    std::string url(const std::string& query = "") const {
        return srv_.origin() + "/lookup" + query;
    }
    std::string lastGstin() {
        std::lock_guard<std::mutex> lock(mu_);
        return lastGstin_;
    }
    std::string lastSrc() {
        std::lock_guard<std::mutex> lock(mu_);
        return lastSrc_;
    }
    std::string lastAuth() {
        std::lock_guard<std::mutex> lock(mu_);
        return lastAuth_;
    }
    int calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }

private:
    std::mutex mu_;
    std::string lastGstin_, lastSrc_, lastAuth_;
    // Every request increments calls_, so a test can show that a lookup made no request by
    // comparing the count before and after.
    int calls_ = 0;
    // Last: it stops serving before anything its handlers use goes.
    kovira::testing::LoopbackServer srv_;
};

}  // namespace

TEST(GstinDirectory, HttpLookupAgainstAFakeDirectory) {
    FakeDirectory fake;
    GstinDirectorySettings s;
    // The address carries its own src parameter, and the client must add gstin without dropping
    // it.
    s.url = fake.url("?src=kovira");
    s.key = "dir-key-1";
    // The one-second timeout makes the 09 case, delayed 1.5 s, end as Unavailable.
    s.timeoutSeconds = 1;
    const HttpGstinDirectory dir(s);

    const GstinLookup found = dir.lookup("29ABCDE1234F1Z5");
    ASSERT_EQ(found.outcome, GstinLookupOutcome::Found) << found.detail;
    EXPECT_EQ(fake.lastGstin(), "29ABCDE1234F1Z5");
    EXPECT_EQ(fake.lastSrc(), "kovira");  // the address's own query is kept
    EXPECT_EQ(fake.lastAuth(), "Bearer dir-key-1");
    EXPECT_EQ(found.answer.legalName, "Nandi Stores Private Limited");
    EXPECT_EQ(found.answer.tradeName, "Nandi Stores");
    EXPECT_EQ(found.answer.state, "Karnataka");  // no jurisdiction: the address's state
    EXPECT_EQ(found.answer.address, "Plot 4, MG Road, Bengaluru, Karnataka, 560001");
    EXPECT_EQ(found.answer.pincode, "560001");
    EXPECT_EQ(found.answer.type, "Private Limited Company");
    EXPECT_EQ(found.answer.source, "GSTN API ✓");

    // Each case names the expected outcome and, where non-empty, the exact detail; an empty detail
    // only requires that some detail text exists.
    struct Case {
        const char* gstin;
        GstinLookupOutcome outcome;
        const char* detail;
    };
    const Case cases[] = {
        {"27ABCDE1234F1Z5", GstinLookupOutcome::NotFound, "The GSTIN directory has no such registration."},
        {"24ABCDE1234F1Z5", GstinLookupOutcome::NotFound, "The GSTIN directory has no name for this GSTIN."},
        {"33ABCDE1234F1Z5", GstinLookupOutcome::Unavailable, "The GSTIN directory answered HTTP 500."},
        {"07ABCDE1234F1Z5", GstinLookupOutcome::Unavailable, "The GSTIN directory's answer is not JSON."},
        {"09ABCDE1234F1Z5", GstinLookupOutcome::Unavailable, ""},  // slower than the timeout
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gstin);
        const GstinLookup l = dir.lookup(c.gstin);
        EXPECT_EQ(l.outcome, c.outcome);
        if (*c.detail) {
            EXPECT_EQ(l.detail, c.detail);
        }
        // Every failed lookup must still explain itself and leave the answer's legal name blank.
        EXPECT_FALSE(l.detail.empty());
        EXPECT_TRUE(l.answer.legalName.empty());
    }

    // Text that is not a registration never reaches the address.
    const int before = fake.calls();
    // The text holds query and fragment characters and is no registration, so it is refused as
    // NotFound before any request is made and the call count is unchanged.
    EXPECT_EQ(dir.lookup("29ABC&x=1#frag0").outcome, GstinLookupOutcome::NotFound);
    EXPECT_EQ(fake.calls(), before);

    // Without a key no Authorization header is sent.
    s.key.clear();
    // A new client is built from the settings with the key cleared; its request overwrites the
    // recorded header, which must then be empty.
    HttpGstinDirectory(s).lookup("29ABCDE1234F1Z5");
    EXPECT_EQ(fake.lastAuth(), "");
}

TEST(GstinDirectory, NotConfiguredAndUnreachable) {
    // Settings left at their defaults have no URL, so the lookup reports NotConfigured with a
    // detail naming the environment variable to set.
    const GstinLookup none = HttpGstinDirectory(GstinDirectorySettings{}).lookup("29ABCDE1234F1Z5");
    EXPECT_EQ(none.outcome, GstinLookupOutcome::NotConfigured);
    EXPECT_EQ(none.detail, "GSTIN lookup is not configured on this server (KOVIRA_GSTIN_URL is not set).");

    // An address that never answers.
    httplib::Server probe;
    // Binding to a free port and then stopping the server leaves a loopback port that nothing
    // listens on, so the lookup cannot connect and must report Unavailable.
    const int port = probe.bind_to_any_port("127.0.0.1");
    probe.stop();
    GstinDirectorySettings s;
    s.url = "http://127.0.0.1:" + std::to_string(port) + "/lookup";
    s.timeoutSeconds = 1;
    EXPECT_EQ(HttpGstinDirectory(s).lookup("29ABCDE1234F1Z5").outcome, GstinLookupOutcome::Unavailable);

    ::setenv(kGstinUrlEnv, "  http://127.0.0.1:1/x  ", 1);
    ::setenv(kGstinKeyEnv, "k", 1);
    const GstinDirectorySettings env = gstinDirectorySettingsFromEnv();
    EXPECT_EQ(env.url, "http://127.0.0.1:1/x");
    EXPECT_EQ(env.key, "k");
    ::unsetenv(kGstinUrlEnv);
    ::unsetenv(kGstinKeyEnv);
    // With both variables removed, the settings read from the environment count as unconfigured.
    EXPECT_FALSE(gstinDirectorySettingsFromEnv().configured());
}

TEST(GstinDirectory, AnswersAreReadOnlyWithALegalName) {
    // A flat answer that has a legalName is read field by field, and its source marks it as coming
    // from the directory.
    const auto shape = readGstinDirectoryAnswer(
        json{{"legalName", "Kaveri Traders"}, {"tradeName", "Kaveri"}, {"state", "Tamil Nadu"}, {"address", "1 Main St"}});
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->legalName, "Kaveri Traders");
    EXPECT_EQ(shape->address, "1 Main St");
    EXPECT_EQ(shape->source, "GSTN API ✓");

    // A taxpayer record with a trade name only: it stands for the legal name too.
    const auto trade = readGstinDirectoryAnswer(json{{"tradeNam", "Corner Shop"}, {"stj", "State - Kerala"},
                                                     {"pradr", {{"adr", "2 Beach Rd"}}}});
    // In the taxpayer-record shape, the trade name also fills the missing legal name, stj supplies
    // the state as written, and pradr.adr the address. Type and status take the defaults Regular
    // and Active.
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->legalName, "Corner Shop");
    EXPECT_EQ(trade->tradeName, "Corner Shop");
    EXPECT_EQ(trade->state, "State - Kerala");
    EXPECT_EQ(trade->address, "2 Beach Rd");
    EXPECT_EQ(trade->type, "Regular");
    EXPECT_EQ(trade->status, "Active");

    // None of these carries a usable legal name: it is empty, absent, null, the answer is not an
    // object, or the data block has no names. Reading each must give nothing.
    for (const json& nobody : {json{{"legalName", ""}, {"state", "Gujarat"}}, json::object(), json::array(),
                               json{{"data", {{"sts", "Active"}}}}, json{{"legalName", nullptr}}})
        EXPECT_FALSE(readGstinDirectoryAnswer(nobody)) << nobody;
}

TEST(GstinDirectory, FetchAnswerFallsBackOnSixStates) {
    // Only six state codes have a fallback state; any other code, or text too short to hold one,
    // gives an empty state.
    const std::pair<const char*, const char*> fallback[] = {
        {"33AAAAA0000A1Z5", "Tamil Nadu"}, {"27AAAAA0000A1Z5", "Maharashtra"}, {"29AAAAA0000A1Z5", "Karnataka"},
        {"07AAAAA0000A1Z5", "Delhi"},      {"09AAAAA0000A1Z5", "Uttar Pradesh"}, {"19AAAAA0000A1Z5", "West Bengal"},
        {"24AAAAA0000A1Z5", ""},           {"3", ""},
    };
    for (const auto& [gstin, state] : fallback) EXPECT_EQ(gstinFetchFallbackState(gstin), state) << gstin;

    GstinLookup none;
    none.outcome = GstinLookupOutcome::NotConfigured;
    none.detail = "not set";
    // A failed lookup still gives found false, a reason derived from the outcome, the detail, and
    // an empty name and address. The state falls back to the one for the GSTIN's code, and the
    // true flag makes the message speak of the seller.
    const json a = gstinFetchJson(none, "27AAAAA0000A1Z5", true);
    EXPECT_EQ(a["found"], false);
    EXPECT_EQ(a["reason"], "not_configured");
    EXPECT_EQ(a["detail"], "not set");
    EXPECT_EQ(a["name"], "");
    EXPECT_EQ(a["state"], "Maharashtra");
    EXPECT_EQ(a["address"], "");
    EXPECT_EQ(a["message"], "✅ Seller details fetched");

    GstinLookup found;
    found.outcome = GstinLookupOutcome::Found;
    found.answer.legalName = "Nandi Stores Private Limited";
    found.answer.state = "";  // the directory's state, even when empty
    found.answer.address = "Plot 4";
    // When the lookup found the registration, its empty state is kept instead of the fallback for
    // code 29, and the false flag makes the message name the buyer.
    const json b = gstinFetchJson(found, "29AAAAA0000A1Z5", false);
    EXPECT_EQ(b["found"], true);
    EXPECT_EQ(b["reason"], "");
    EXPECT_EQ(b["name"], "Nandi Stores Private Limited");
    EXPECT_EQ(b["state"], "");
    EXPECT_EQ(b["address"], "Plot 4");
    EXPECT_EQ(b["message"], "✅ Buyer details fetched for Nandi Stores Private Limited");
}
