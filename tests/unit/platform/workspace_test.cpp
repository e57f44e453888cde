/*
 * Exercises the per-request context that joins a Workspace to a LocalStore. It covers key
 * namespacing by role, login, active business and agent mode; reads that fall back instead of
 * throwing; swallowed error reporting; commit failure handling; business profile storage; and the
 * sign-out, credential and one-time purges. Each test builds a RequestContext over the fixture's
 * workspace and store. Writes go into the context's transaction and reach the store only on
 * commit, while the effects list gathers toasts and overlays. A fixed clock keeps logged
 * timestamps predictable.
 */
#include "platform/workspace.hpp"

#include <gtest/gtest.h>

#include "store_test_dir.hpp"

using namespace kovira;
using namespace kovira::platform;
using kovira::testing::TempDir;

namespace {

// Each test gets a fresh store file in its own temp directory and a workspace using the fixed
// clock.
class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setClock(clock);
    }
    void signIn(const std::string& role, const std::string& email) {
        // The display name is the email and the owner id is constant, so only role and email
        // change the keys.
        ws.setUser(Identity{email, email, role, "uid-1"});
    }
    // Commits raw keys as they would be left by earlier sessions.
    void seed(const std::map<std::string, std::string>& kv) {
        auto t = store->begin();
        for (const auto& [k, v] : kv) t.set(k, v);
        ASSERT_TRUE(t.commit().ok);
    }
    // Closing and reopening shows what was durably committed, not what the open handle holds.
    void reopen() {
        store.reset();
        store = LocalStore::open(dir / "store.db");
    }
    // Keeps only toast effects, dropping overlays and any other kind.
    static json toasts(const Effects& fx) {
        json out = json::array();
        for (const auto& e : fx.list)
            if (e["kind"] == "toast") out.push_back(e);
        return out;
    }

    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    FixedClock clock{1767225600000};  // 2026-01-01T00:00:00.000Z
};

// Exact text expected of the toast raised by a failed commit.
const char* const kWriteFailed =
    "Could not save - the server's disk is full or not writable. Your last change is NOT saved. Do not close this tab.";

}  // namespace

TEST_F(WorkspaceTest, SafeStoreUsesTheNamespaceAndNeverThrowsOnRead) {
    signIn("client", "a@b.com");
    // Truncated JSON, so the read fails to parse.
    seed({{"u_a_b_com_broken", R"({"token":"s3cr3t)"}});
    RequestContext ctx(ws, *store);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ctx.get("broken", json("fb")), "fb");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find("u_a_b_com_broken"), std::string::npos);
    EXPECT_EQ(logged.find("s3cr3t"), std::string::npos);  // values never reach the log
    EXPECT_EQ(ctx.get("absent", json::object()), json::object());
    // getList on unreadable data returns an empty array.
    EXPECT_EQ(ctx.getList("broken"), json::array());

    EXPECT_TRUE(ctx.set("inv_brand_settings", json{{"prefix", "INV-"}}));
    // A non-array value handed to setList is stored as an empty array, as the check on u_a_b_com_k
    // shows.
    EXPECT_TRUE(ctx.setList("k", json("x")));
    // setText stores the raw string without JSON encoding.
    EXPECT_TRUE(ctx.setText("inv_seq", "7"));
    EXPECT_TRUE(ctx.commit());
    EXPECT_EQ(store->get("u_a_b_com_inv_brand_settings"), R"({"prefix":"INV-"})");
    EXPECT_EQ(store->get("u_a_b_com_k"), "[]");
    EXPECT_EQ(store->get("u_a_b_com_inv_seq"), "7");
}

// storeKey is worked out on every call. Once an active business is set, keys gain a b<id>_
// segment, and list reads and writes go to that business's list.
TEST_F(WorkspaceTest, StoreKeyFollowsTheActiveBusinessOnEveryCall) {
    signIn("client", "a@b.com");
    RequestContext ctx(ws, *store);
    EXPECT_TRUE(ctx.listUpsert("inv_saved_list", json{{"id", "main-1"}}, true));
    // This is set only in the uncommitted transaction, yet the next call already sees it, so the
    // key lookup reads through the transaction.
    ctx.txn.set(keys::userBizActive("a_b_com"), "Bx1");
    EXPECT_EQ(ctx.storeKey("inv_saved_list"), "u_a_b_com_bBx1_inv_saved_list");
    // The business's list starts empty, although the main list already holds a row in the
    // transaction.
    EXPECT_EQ(ctx.getList("inv_saved_list"), json::array());
    EXPECT_TRUE(ctx.listUpsert("inv_saved_list", json{{"id", "sub-1"}}, true));
    EXPECT_EQ(ctx.listSize("inv_saved_list"), 1u);
    ASSERT_TRUE(ctx.commit());
    EXPECT_EQ(store->getList("u_a_b_com_inv_saved_list"), json::parse(R"([{"id":"main-1"}])"));
    EXPECT_EQ(store->getList("u_a_b_com_bBx1_inv_saved_list"), json::parse(R"([{"id":"sub-1"}])"));
}

// Staff outside agent mode read no client books even when such keys exist, but firm data still
// reads. Entering agent mode switches keys to agent_<owner>_.
TEST_F(WorkspaceTest, StaffOutsideAgentModeReadEmptyBooks) {
    seed({{"u_a_b_com_inv_saved_list", R"([{"id":"1"}])"}, {"firm_client_list", R"([{"id":"c1"}])"}});
    signIn("admin", "s@firm.in");
    RequestContext ctx(ws, *store);
    EXPECT_EQ(ctx.getList("inv_saved_list"), json::array());
    // For staff, client_list resolves to firm_client_list.
    EXPECT_EQ(ctx.getList("client_list"), json::parse(R"([{"id":"c1"}])"));
    ws.enterAgentMode("owner-1");
    EXPECT_EQ(ctx.storeKey("inv_saved_list"), "agent_owner-1_inv_saved_list");
}

// ---- swallowed errors

TEST_F(WorkspaceTest, SwallowedDefectsToastOrdinaryErrorsOnlyLog) {
    // A DefectError, a JSON library type_error and a std::out_of_range each raise a 12-second
    // error toast naming the place. The runtime_error only goes to the list. All four are listed
    // in order.
    RequestContext ctx(ws, *store);
    ctx.kovaSwallowed("biz-restore", DefectError("x is undefined"));
    ctx.kovaSwallowed("net", std::runtime_error("connection reset"));
    try {
        json j = "text";
        (void)j.at("field");  // type_error from the JSON library
    } catch (...) {
        // The exception_ptr overload reports the caught exception the same way as the direct
        // overloads.
        ctx.kovaSwallowed("json", std::current_exception());
    }
    ctx.kovaSwallowed("range", std::make_exception_ptr(std::out_of_range("index 3")));

    json t = toasts(ctx.effects);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0]["text"], "Internal error at biz-restore: x is undefined - something did not happen. Tell support.");
    EXPECT_EQ(t[0]["ms"], 12000);
    EXPECT_EQ(t[0]["type"], "error");
    // Only the prefix is checked, because the rest of the message comes from the JSON library.
    EXPECT_NE(t[1]["text"].get<std::string>().find("Internal error at json: "), std::string::npos);
    EXPECT_EQ(t[2]["text"], "Internal error at range: index 3 - something did not happen. Tell support.");

    json list = ctx.kovaSwallowedList();
    ASSERT_EQ(list.size(), 4u);
    // The entry for the non-defect error holds its place, its message and the fixed clock's time
    // in ISO form.
    EXPECT_EQ(list[1], json({{"where", "net"}, {"msg", "connection reset"}, {"at", "2026-01-01T00:00:00.000Z"}}));
}

// ---- write failures

TEST_F(WorkspaceTest, FailedCommitToastsWithdrawsSuccessAndRaisesOverlayOnce) {
    signIn("client", "a@b.com");
    // Each attempt runs one request that writes, queues a success toast and commits, with the
    // commit forced to fail when failing is set.
    auto attempt = [&](bool failing) {
        if (failing) store->setFailNextCommits(1);
        RequestContext ctx(ws, *store);
        ctx.set("inv_brand_settings", json{{"n", 1}});
        ctx.effects.toast("✅ Invoice saved", 3000, "success");
        const bool ok = ctx.commit();
        EXPECT_EQ(ok, !failing);
        EXPECT_EQ(ctx.commitFailed(), failing);
        return ctx.effects.toJson();
    };

    // On the first failure, the success toast is replaced by the 15-second write-failed toast, and
    // nothing reaches the store.
    json first = attempt(true);
    ASSERT_EQ(first.size(), 1u);  // the success toast is gone
    EXPECT_EQ(first[0], json({{"kind", "toast"}, {"text", kWriteFailed}, {"ms", 15000}, {"type", "error"}}));
    EXPECT_EQ(store->get("u_a_b_com_inv_brand_settings"), std::nullopt);

    // A second failure in a row appends the reload overlay after the toast.
    json second = attempt(true);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[1], json({{"kind", "overlay"},
                               {"title", "Storage needs a reload"},
                               {"text", "The local database connection was interrupted, so the most recent change "
                                        "may not have been saved to this device."},
                               {"hint", "Your data is safe in the cloud — reload to reconnect and restore your books."},
                               {"button", "Reload now"},
                               {"reload", true}}));
    EXPECT_EQ(attempt(true).size(), 1u);  // shown already: no second overlay

    // A successful commit resets the run of failures, so the overlay again needs two failures in a
    // row.
    json clean = attempt(false);
    ASSERT_EQ(clean.size(), 1u);
    EXPECT_EQ(clean[0]["type"], "success");
    EXPECT_EQ(attempt(true).size(), 1u);  // a new run of failures starts counting again
    EXPECT_EQ(attempt(true).size(), 2u);

    // After reopening, the value from the successful commit is on disk.
    reopen();
    EXPECT_EQ(store->get("u_a_b_com_inv_brand_settings"), R"({"n":1})");
}

// When the store also cannot reopen, the overlay follows the toast on the very first failed
// commit.
TEST_F(WorkspaceTest, FailedReopenRaisesOverlayAtOnce) {
    store->setFailNextCommits(1);
    store->setFailReopen(true);
    RequestContext ctx(ws, *store);
    ctx.txn.set("k", "v");
    EXPECT_FALSE(ctx.commit());
    ASSERT_EQ(ctx.effects.list.size(), 2u);
    EXPECT_EQ(ctx.effects.list[1]["kind"], "overlay");
}

// ---- business profile

TEST_F(WorkspaceTest, BusinessProfileNeverComesFromASharedKey) {
    // A shared firm_biz_profile is never read as anyone's profile.
    seed({{"firm_biz_profile", R"({"name":"Shared Ltd"})"}});
    {
        RequestContext ctx(ws, *store);  // nobody signed in
        EXPECT_EQ(ctx.readBizProfile(), json::object());
        EXPECT_TRUE(ctx.writeBizProfile(json{{"name", "X"}}));
        EXPECT_FALSE(ctx.warnLegacyBizProfile());
        ASSERT_TRUE(ctx.commit());
        // With nobody signed in, the profile key prefix is "_nobody_".
        EXPECT_EQ(store->get("_nobody_biz_profile"), R"({"name":"X"})");
    }
    signIn("admin", "a@b.com");
    RequestContext ctx(ws, *store);
    EXPECT_EQ(ctx.readBizProfile(), json::object());
    // bizRestoreProfile returns false for staff outside agent mode and writes nothing.
    EXPECT_FALSE(ctx.bizRestoreProfile(json{{"name", "From cloud"}}));  // staff take no restored identity
    // Warns about a missing profile once per session, and not at all when nobody is signed in. The
    // warning is a delayed warn toast.
    EXPECT_TRUE(ctx.warnLegacyBizProfile());
    EXPECT_FALSE(ctx.warnLegacyBizProfile());  // once per session
    ASSERT_EQ(ctx.effects.list.size(), 1u);
    EXPECT_EQ(ctx.effects.list[0],
              json({{"kind", "toast"},
                    {"text", "⚠ No business profile is set for this login — reports will be unnamed until you set "
                             "it in Settings › Brand & Invoice."},
                    {"ms", 9000},
                    {"type", "warn"},
                    {"delayMs", 2500}}));
    EXPECT_TRUE(ctx.writeBizProfile(json{{"name", "Staff Desk"}}));
    ASSERT_TRUE(ctx.commit());
    // Staff profiles are stored under staff_<login>_.
    EXPECT_EQ(store->get("staff_a_b_com_biz_profile"), R"({"name":"Staff Desk"})");

    // In agent mode a restored profile is accepted and stored under the agent owner's key.
    ws.enterAgentMode("own1");
    RequestContext agentCtx(ws, *store);
    EXPECT_TRUE(agentCtx.bizRestoreProfile(json{{"name", "Client Co"}}));
    ASSERT_TRUE(agentCtx.commit());
    EXPECT_EQ(store->get("agent_own1_biz_profile"), R"({"name":"Client Co"})");
}

// ---- purges

TEST_F(WorkspaceTest, ClientSignOutRemovesOnlyItsOwnKeys) {
    // The client's own keys are expected to go. These include its business registry, active
    // business, business-scoped lists, monthly workflow keys and accounting data, along with agent
    // data, session and user keys, and firm keys other than the audit log. Keys of other logins
    // whose prefix merely starts with u_a_b_com_ must survive, as must u_a_b_com_bizreg_x and the
    // theme.
    seed({{"u_a_b_com_inv_saved_list", "[]"},
          {"u_a_b_com_bizreg", "[]"},
          {"u_a_b_com_bizactive", "Bx1"},
          {"u_a_b_com_bBx1_inv_saved_list", "[]"},
          {"u_a_b_com_wf_2026-04", "{}"},
          {"u_a_b_com_acc_journals", "[]"},
          {"agent_o1_inv_saved_list", "[]"},
          {"agent_o2_bizactive", "B1"},
          {"u_other_x_com_inv_saved_list", "[]"},
          {"u_a_b_com_in_inv_saved_list", "[]"},      // login a@b.com.in
          {"u_a_b_com_b1_inv_saved_list", "[]"},      // login a@b.com.b1
          {"u_a_b_com_bizreg_x", "[]"},
          {"kovira-supabase-auth", "{}"},
          {"kova_session_start", "1"},
          {"kovira_currentUser", "{}"},
          {"kovira_users", "{}"},
          {"firm_client_list", "[]"},
          {"firm_client_deleted", "[]"},
          {"firm_compliance_filings", "[]"},
          {"firm_audit_log", "[]"},
          {"kova_theme", "dark"}});
    signIn("client", "a@b.com");
    bool usersCleared = false;
    {
        RequestContext ctx(ws, *store);
        // The callback must be invoked during the purge, as the flag checks.
        signOutPurge(ctx, false, [&] { usersCleared = true; });
        ASSERT_TRUE(ctx.commit());
    }
    EXPECT_TRUE(usersCleared);
    reopen();
    EXPECT_EQ(store->keys(), (std::vector<std::string>{"firm_audit_log", "kova_theme", "u_a_b_com_b1_inv_saved_list",
                                                       "u_a_b_com_bizreg_x", "u_a_b_com_in_inv_saved_list",
                                                       "u_other_x_com_inv_saved_list"}));
}

// Staff sign-out keeps the audit log, workflow, error, IMS, filing and ARN records and other
// logins' client keys. It removes firm GST registrations, firm invoice lists and agent data, as
// the expected list shows.
TEST_F(WorkspaceTest, StaffSignOutKeepsSecurityLogAndDeviceOnlyPracticeData) {
    seed({{"firm_audit_log", "[]"},
          {"firm_workflow_data", "{}"},
          {"firm_erp_errors", "[]"},
          {"firm_ims_acme", "{}"},
          {"firm_wf_2026-04", "{}"},
          {"firm_wf_data", "{}"},
          {"firm_gstr1_filed_x@y.in_2026-04", "{}"},
          {"firm_arn_x@y.in_2026-04", "{}"},
          {"firm_gst_regs", "[]"},
          {"firm_inv_saved_list", "[]"},
          {"agent_o1_party_master", "[]"},
          {"nobooks_inv_saved_list", "[]"},
          {"u_c_d_com_inv_saved_list", "[]"}});
    signIn("admin", "s@firm.in");
    RequestContext ctx(ws, *store);
    signOutPurge(ctx, false);
    ASSERT_TRUE(ctx.commit());
    EXPECT_EQ(store->keys(),
              (std::vector<std::string>{"firm_arn_x@y.in_2026-04", "firm_audit_log", "firm_erp_errors",
                                        "firm_gstr1_filed_x@y.in_2026-04", "firm_ims_acme", "firm_wf_2026-04",
                                        "firm_wf_data", "firm_workflow_data", "nobooks_inv_saved_list",
                                        "u_c_d_com_inv_saved_list"}));
}

// In lazy mode (true) only the journals remain visible through the transaction. Otherwise every
// accounting key goes.
TEST_F(WorkspaceTest, AccountingCacheKeepsJournalsInLazyMode) {
    signIn("client", "a@b.com");
    seed({{"u_a_b_com_acc_journals", "[]"}, {"u_a_b_com_acc_ledger_map", "{}"}, {"u_a_b_com_acc_audit_log", "[]"}});
    RequestContext ctx(ws, *store);
    purgeAccountingCache(ctx, true);
    EXPECT_EQ(ctx.txn.keys(), (std::vector<std::string>{"u_a_b_com_acc_journals"}));
    purgeAccountingCache(ctx, false);
    EXPECT_TRUE(ctx.txn.keys().empty());
}

TEST(UserKeyRest, NoOwnKeyCanAlsoBeAnotherLoginsKey) {
    // A key "u_" + seg + "_" + rest is also "u_" + seg2 + "_" + rest2 when seg2 = seg + "_" + x (x lower-case
    // letters, digits and "_") and rest = x + "_" + rest2. The purge is safe only if no own rest has a split
    // whose tail is a key another login could own.
    std::vector<std::string> rests = {"bizreg", "bizactive", "wf_2026-04"};
    // Each namespaced key is checked bare and under two business prefixes.
    for (auto k : kNamespacedKeys) {
        rests.emplace_back(k);
        rests.push_back("bBx1_" + std::string(k));
        rests.push_back("bMAB12CD_" + std::string(k));
    }
    for (const auto& rest : rests) {
        ASSERT_TRUE(isOwnUserKeyRest(rest)) << rest;
        // At each underscore whose head could be another login's extra segment, the tail must not
        // pass as an own rest.
        for (size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] != '_') continue;
            const std::string head = rest.substr(0, i);
            const bool headCouldBeSegment = std::all_of(head.begin(), head.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            });
            if (headCouldBeSegment) {
                EXPECT_FALSE(isOwnUserKeyRest(rest.substr(i + 1))) << rest << " at " << i;
            }
        }
    }
    EXPECT_FALSE(isOwnUserKeyRest("in_inv_saved_list"));
    EXPECT_FALSE(isOwnUserKeyRest("b1_inv_saved_list"));
}

// Every password in the users map is rewritten to the value the second entry already holds. Backup
// and jb_ keys are removed, and client_list is kept.
TEST_F(WorkspaceTest, ScrubRemovesLocalPasswordsAndBackups) {
    seed({{"kovira_users", R"({"x@y.com":{"name":"X","password":"hunter2"},"z@y.com":{"password":"SUPABASE"}})"},
          {"client_backup_7", "{}"},
          {"jb_bin_id", "1"},
          {"jb_api_key", "k"},
          {"client_list", "[]"}});
    RequestContext ctx(ws, *store);
    scrubLocalCredentials(ctx);
    ASSERT_TRUE(ctx.commit());
    EXPECT_EQ(store->keys(), (std::vector<std::string>{"client_list", "kovira_users"}));
    EXPECT_EQ(store->get("kovira_users"),
              R"({"x@y.com":{"name":"X","password":"SUPABASE"},"z@y.com":{"password":"SUPABASE"}})");
}

// The first run deletes firm_compliance_filings and the staff business profile and writes two
// marker keys, leaving staff_list alone. The second run sees the markers and leaves newly seeded
// copies of the same keys untouched.
TEST_F(WorkspaceTest, OneTimeCleanupsRunOnce) {
    seed({{"firm_compliance_filings", "[1]"}, {"staff_a_b_com_biz_profile", "{}"}, {"staff_list", "[]"}});
    {
        RequestContext ctx(ws, *store);
        runOneTimeCleanups(ctx);
        ASSERT_TRUE(ctx.commit());
    }
    EXPECT_EQ(store->keys(), (std::vector<std::string>{"kova_bizid_v385", "kova_firm_leak_purged_v258", "staff_list"}));
    seed({{"firm_compliance_filings", "[2]"}, {"staff_a_b_com_biz_profile", "{}"}});
    RequestContext ctx(ws, *store);
    runOneTimeCleanups(ctx);
    ASSERT_TRUE(ctx.commit());
    EXPECT_EQ(store->get("firm_compliance_filings"), "[2]");
    EXPECT_EQ(store->get("staff_a_b_com_biz_profile"), "{}");
}
