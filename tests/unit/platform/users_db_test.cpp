// The users map from the cloud: what the staff reads add, keep and prune, and a client's own entitlement.
#include "platform/users_db.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/workspace.hpp"
#include "store_test_dir.hpp"

using namespace kovira;
using namespace kovira::platform;
using kovira::testing::TempDir;

namespace {

// Answers table reads and server functions from the test's own handlers; counts what was asked.
class FakeCloud final : public cloud::CloudClient {
public:
    // Handlers set per test. When a handler is unset, the fake answers a default-constructed
    // reply.
    std::function<cloud::CloudReply(const Call&)> onRest, onFunction;
    // Every rest and function call, in the order made. Auth calls are not recorded.
    std::vector<Call> calls;

protected:
    // Auth calls always get an empty reply, so no test depends on sign-in traffic.
    cloud::CloudReply authCall(const Call&) override { return {}; }
    cloud::CloudReply restCall(const Call& c) override {
        calls.push_back(c);
        return onRest ? onRest(c) : cloud::CloudReply{};
    }
    cloud::CloudReply functionCall(const Call& c) override {
        calls.push_back(c);
        return onFunction ? onFunction(c) : cloud::CloudReply{};
    }
};

// Handlers use this to return both successes and server errors such as 500 with a message body.
cloud::CloudReply answer(int status, json body) {
    cloud::CloudReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Returns the first value for key in the call's query list, or an empty string when the key is
// absent, so a missing offset or role never equals a non-empty expected value.
std::string queryValue(const cloud::CloudClient::Call& c, const std::string& key) {
    for (const auto& [k, v] : c.query)
        if (k == key) return v;
    return {};
}

// These ids tie profile rows to roster owner_id values and to the owner_id expected in merged
// records.
const std::string kAnnId = "11111111-1111-1111-1111-111111111111";
const std::string kBenId = "22222222-2222-2222-2222-222222222222";

// The first email has upper-case letters, yet the merged map is expected to key it in lower case,
// on the same entry as the local cache.
json clientProfiles() {
    return json::array({{{"id", kAnnId}, {"email", "Ann@Example.in"}, {"display_name", "Ann"}, {"role", "client"}},
                        {{"id", kBenId}, {"email", "ben@example.in"}, {"display_name", "Ben"}, {"role", "client"}}});
}
// Only the first client has a roster row, so the second client exercises the defaults for a login
// without one.
json roster() {
    return json::array({{{"owner_id", kAnnId},
                         {"display_name", "Ann Traders"},
                         {"modules", {{"invoicing", true}, {"accounting", false}}},
                         {"allow_clear_all", true},
                         {"frozen", true},
                         {"gstin", "33AAAAA0000A1Z5"}}});
}
// One admin and one return_preparer. The signed-in admin login is passed to the merge separately.
json staffProfiles() {
    return json::array({{{"id", "33333333-3333-3333-3333-333333333333"}, {"email", "boss@firm.in"},
                         {"display_name", "Boss"}, {"role", "admin"}},
                        {{"id", "44444444-4444-4444-4444-444444444444"}, {"email", "eve@firm.in"},
                         {"display_name", "Eve"}, {"role", "return_preparer"}}});
}

// A device cache from earlier sessions: a login that has since gone, a tombstoned one and the old state of Ann.
json localMap() {
    // Tests also pass the dead entry as a tombstone. The gone entry is in no cloud read, so it
    // should be dropped only when every read succeeds.
    return {{"gone@example.in", {{"email", "gone@example.in"}, {"role", "client"}, {"owner_id", "x"}}},
            {"dead@example.in", {{"email", "dead@example.in"}, {"role", "client"}, {"owner_id", "y"}}},
            {"ann@example.in",
             {{"email", "ann@example.in"}, {"role", "client"}, {"password", "SUPABASE"}, {"modules", json::object()}}}};
}

}  // namespace

// With all three reads present, the roster's name, modules, flags and gstin win over the profile,
// and local-only fields stay. Staff are added without modules, and both unreturned and tombstoned
// logins are dropped.
TEST(UsersMapMerge, BothReadsBuildTheMapAndPruneWhatNeitherReturned) {
    StaffUserReads reads{clientProfiles(), roster(), staffProfiles()};
    // Arguments are the local cache, the three reads, the tombstoned emails and the signed-in
    // login.
    json users = mergeStaffUsers(localMap(), reads, {"dead@example.in"}, "boss@firm.in");

    const json& ann = users["ann@example.in"];
    EXPECT_EQ(ann["name"], "Ann Traders");
    EXPECT_EQ(ann["owner_id"], kAnnId);
    EXPECT_EQ(ann["role"], "client");
    EXPECT_EQ(ann["modules"], json({{"invoicing", true}, {"accounting", false}}));
    EXPECT_EQ(ann["allowClearAll"], true);
    EXPECT_EQ(ann["frozen"], true);
    EXPECT_EQ(ann["gstin"], "33AAAAA0000A1Z5");
    EXPECT_EQ(ann["password"], "SUPABASE");  // fields the cloud does not carry are kept

    // A client login without a roster row has the defaults.
    const json& ben = users["ben@example.in"];
    EXPECT_EQ(ben["name"], "Ben");
    EXPECT_EQ(ben["modules"], json::object());
    EXPECT_EQ(ben["frozen"], false);
    EXPECT_EQ(ben["allowClearAll"], false);
    EXPECT_EQ(ben["gstin"], "");

    EXPECT_EQ(users["eve@firm.in"]["role"], "return_preparer");
    EXPECT_FALSE(users["eve@firm.in"].contains("modules"));
    EXPECT_FALSE(users.contains("gone@example.in"));
    EXPECT_FALSE(users.contains("dead@example.in"));
}

// Each case fails one read by passing std::nullopt. In every case nothing is pruned, tombstones
// are still excluded, and only the failed read's part of the map stays as it was.
TEST(UsersMapMerge, AFailedReadNeverPrunesAndLeavesItsPartAlone) {
    struct Case {
        const char* name;
        StaffUserReads reads;
        bool clientsUpdated, staffAdded;
    };
    // A failed roster or client profile read leaves client records without the roster's flags. A
    // failed staff read adds no staff entries.
    const Case cases[] = {
        {"roster failed", {clientProfiles(), std::nullopt, staffProfiles()}, false, true},
        {"client profiles failed", {std::nullopt, roster(), staffProfiles()}, false, true},
        {"staff failed", {clientProfiles(), roster(), std::nullopt}, true, false},
    };
    for (const auto& c : cases) {
        json users = mergeStaffUsers(localMap(), c.reads, {"dead@example.in"}, "boss@firm.in");
        EXPECT_TRUE(users.contains("gone@example.in")) << c.name;
        EXPECT_FALSE(users.contains("dead@example.in")) << c.name;  // tombstones stay out whatever happened
        // value("frozen", false) gives false when the key is missing, so false means the client
        // record was not updated from the roster.
        EXPECT_EQ(users["ann@example.in"].value("frozen", false), c.clientsUpdated) << c.name;
        EXPECT_EQ(users.contains("eve@firm.in"), c.staffAdded) << c.name;
    }
}

// The signed-in login is matched case-insensitively and kept even though no read returns it. A
// profile row whose email differs from a tombstone only by case is still excluded.
TEST(UsersMapMerge, TheSignedInUserIsNeverPrunedAndTombstonesNeverReturn) {
    json local = {{"me@firm.in", {{"email", "me@firm.in"}, {"role", "auditor"}}}};
    json profiles = clientProfiles();
    profiles.push_back({{"id", "55555555-5555-5555-5555-555555555555"}, {"email", "DEAD@example.in"}, {"role", "client"}});
    json users = mergeStaffUsers(local, {profiles, roster(), staffProfiles()}, {"dead@example.in"}, "Me@Firm.in");
    EXPECT_TRUE(users.contains("me@firm.in"));
    EXPECT_FALSE(users.contains("dead@example.in"));
}

// The server reply replaces the stored fields of the signed-in client's record. A null modules
// keeps the stored modules instead of clearing them.
TEST(OwnEntitlement, TheServerValuesReplaceTheRecordButNullModulesKeepTheOldOnes) {
    const Identity me{"ann@example.in", "Ann", "client", kAnnId};
    json local = {{"ann@example.in",
                   {{"email", "ann@example.in"}, {"role", "client"}, {"modules", {{"accounting", false}}}, {"frozen", true}}}};

    json kept = applyOwnEntitlement(local, me, {{"ok", true}, {"modules", nullptr}, {"frozen", false}, {"allowClearAll", true}});
    EXPECT_EQ(kept["ann@example.in"]["modules"], json({{"accounting", false}}));
    EXPECT_EQ(kept["ann@example.in"]["frozen"], false);
    EXPECT_EQ(kept["ann@example.in"]["allowClearAll"], true);

    // allowClearAll is absent from this reply and is stored as false. Non-null modules replace the
    // old ones entirely rather than being merged.
    json replaced = applyOwnEntitlement(local, me, {{"ok", true}, {"modules", {{"multigst", true}}}, {"frozen", true}});
    EXPECT_EQ(replaced["ann@example.in"]["modules"], json({{"multigst", true}}));
    EXPECT_EQ(replaced["ann@example.in"]["frozen"], true);
    EXPECT_EQ(replaced["ann@example.in"]["allowClearAll"], false);

    // No record yet: one is made for the signed-in login.
    json fresh = applyOwnEntitlement(json::object(), me, {{"ok", true}, {"modules", nullptr}});
    EXPECT_EQ(fresh["ann@example.in"]["owner_id"], kAnnId);
    EXPECT_EQ(fresh["ann@example.in"]["modules"], json::object());
}

// Runs loadRemoteUsers against a real LocalStore in a temp directory, with FakeCloud answering in
// place of the server.
class LoadRemoteUsers : public ::testing::Test {
protected:
    void SetUp() override { store = LocalStore::open(dir / "store.db"); }
    void seed(const json& users) {
        auto t = store->begin();
        t.set(keys::kUsers, jsonText(users));
        t.set(keys::kUserDeleted, R"(["dead@example.in"])");
        ASSERT_TRUE(t.commit().ok);
    }
    json stored() {
        auto t = store->begin();
        auto raw = t.get(keys::kUsers);
        // A missing users key reads as null json.
        return raw ? parseJson(*raw) : json();
    }
    // The identity is set before the context is built, because the role decides between the staff
    // reads and the client's own entitlement call. The context must commit for the result to reach
    // the store.
    void run(const Identity& who) {
        ws.setUser(who);
        RequestContext ctx(ws, *store);
        loadRemoteUsers(ctx, cloud, "token");
        ASSERT_TRUE(ctx.commit());
    }
    // Serves the three staff reads; `failTable` answers 500.
    void serveStaff(const std::string& failTable = "") {
        // The staff profile read is told apart from the client profile read by "super_admin" in
        // its role query value. Any other path answers 404.
        cloud.onRest = [this, failTable](const cloud::CloudClient::Call& c) {
            // failTable is tested first, so the named table fails even though a branch below
            // serves it.
            if (c.path == failTable) return answer(500, {{"message", "boom"}});
            if (c.path == "client_roster") return answer(200, roster());
            if (c.path == "user_profiles")
                return answer(200, queryValue(c, "role").find("super_admin") != std::string::npos ? staffProfiles()
                                                                                                 : clientProfiles());
            return answer(404, {{"message", "no table"}});
        };
    }

    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    FakeCloud cloud;
    const Identity admin{"boss@firm.in", "Boss", "admin", "33333333-3333-3333-3333-333333333333"};
    const Identity ann{"ann@example.in", "Ann", "client", kAnnId};
};

// The first run has every read succeed. The second reseeds and fails only the roster read.
TEST_F(LoadRemoteUsers, StaffStoreTheMergedMapAndAFailedReadKeepsTheStaleEntries) {
    seed(localMap());
    serveStaff();
    run(admin);
    json users = stored();
    EXPECT_EQ(users["ann@example.in"]["modules"]["accounting"], false);
    EXPECT_FALSE(users.contains("gone@example.in"));
    EXPECT_FALSE(users.contains("dead@example.in"));

    seed(localMap());
    serveStaff("client_roster");
    run(admin);
    users = stored();
    EXPECT_TRUE(users.contains("gone@example.in"));
    // The seeded client record has no frozen key, so its absence shows the roster-less run left
    // client records alone.
    EXPECT_FALSE(users["ann@example.in"].contains("frozen"));  // no roster: the client records are untouched
    EXPECT_TRUE(users.contains("eve@firm.in"));
    // The failed read is swallowed, not thrown, and its server message lands in the workspace's
    // swallowed list.
    auto swallowed = ws.swallowedList();
    ASSERT_FALSE(swallowed.empty());
    EXPECT_NE(swallowed.back()["msg"].get<std::string>().find("boom"), std::string::npos);
}

// A full first page of 1,000 rows makes the loader ask for the next offset. Pruning before that
// read would drop the login found only on page two.
TEST_F(LoadRemoteUsers, LongListsAreReadPageByPageBeforeAnythingIsPruned) {
    // 1,000 client logins fill the first page; the one on the second page must not be pruned.
    json page1 = json::array();
    // Ids are zero-padded to 12 digits, giving 1,000 distinct ids.
    for (int i = 0; i < 1000; ++i)
        page1.push_back({{"id", "00000000-0000-0000-0000-" + std::string(12 - std::to_string(i).size(), '0') +
                                    std::to_string(i)},
                         {"email", "c" + std::to_string(i) + "@example.in"},
                         {"role", "client"}});
    seed({{"late@example.in", {{"email", "late@example.in"}, {"role", "client"}}}});
    cloud.onRest = [&](const cloud::CloudClient::Call& c) {
        // Only the client profile read is paged here. Every other read answers an empty array.
        if (c.path == "user_profiles" && queryValue(c, "role").find("super_admin") == std::string::npos) {
            // Any offset other than "0" gets the one-row second page.
            if (queryValue(c, "offset") == "0") return answer(200, page1);
            return answer(200, json::array({{{"id", kBenId}, {"email", "late@example.in"}, {"role", "client"}}}));
        }
        return answer(200, json::array());
    };
    run(admin);
    json users = stored();
    // The 1,000 first-page logins plus the second-page one. The seeded late entry is updated in
    // place, not duplicated.
    EXPECT_EQ(users.size(), 1001u);
    EXPECT_EQ(users["late@example.in"]["owner_id"], kBenId);
}

// A client login calls only the get-client-access function, as a GET with its bearer token, and
// never prunes the map.
TEST_F(LoadRemoteUsers, AClientTakesItsOwnEntitlementAndAFailureOnlyMarksItsRightsUnknown) {
    seed(localMap());
    cloud.onFunction = [](const cloud::CloudClient::Call& c) {
        EXPECT_EQ(c.path, "get-client-access");
        EXPECT_EQ(c.method, "GET");
        EXPECT_EQ(c.headers.at("authorization"), "Bearer token");
        return answer(200, {{"ok", true}, {"modules", {{"accounting", false}}}, {"frozen", true}, {"allowClearAll", false}});
    };
    run(ann);
    json users = stored();
    EXPECT_EQ(users["ann@example.in"]["modules"], json({{"accounting", false}}));
    EXPECT_EQ(users["ann@example.in"]["frozen"], true);
    EXPECT_TRUE(users.contains("gone@example.in"));  // a client never prunes
    // Proves the client path made no user_profiles read.
    for (const auto& c : cloud.calls) EXPECT_NE(c.path, "user_profiles");

    const json before = stored();
    cloud.onFunction = [](const cloud::CloudClient::Call&) {
        // A non-ok reply with status 502.
        return answer(502, {{"ok", false}, {"error", "roster read failed: 500"}});
    };
    run(ann);
    // Rights that cannot be read are never taken as granted: the record is kept and marked, nothing else moves.
    json expected = before;
    expected["ann@example.in"]["rightsUnknown"] = true;
    // Whole-map equality shows that only the rightsUnknown flag was added.
    EXPECT_EQ(stored(), expected);
    // The next good answer clears the mark.
    cloud.onFunction = [](const cloud::CloudClient::Call&) {
        return answer(200, {{"ok", true}, {"modules", {{"accounting", false}}}, {"frozen", true}, {"allowClearAll", false}});
    };
    run(ann);
    // Equality with the earlier map shows the flag is removed, not just set to false.
    EXPECT_EQ(stored(), before);
}
