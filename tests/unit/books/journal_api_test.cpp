/*
 * Drives the journal routes through the router the way the server does, against a temporary
 * on-disk store, and checks each answer's HTTP status and error text. The fixture opens the store,
 * pins the workspace clock, signs in an owner and registers the journal and sales-posting routes
 * before every test. Tests set up locks, module grants or filings by writing raw store keys in
 * their own transactions, then call a route and check how it answers. One test calls a handler
 * directly so it can inspect the thrown error's status and code.
 */
#include <gtest/gtest.h>

#include "../platform/store_test_dir.hpp"
#include "action_runner.hpp"
#include "books/journal_engine.hpp"
#include "platform/api_router.hpp"
#include "platform/workspace.hpp"
#include "platform/roles.hpp"

using namespace kovira;
using namespace kovira::platform;
using kovira::testing::TempDir;

namespace {

class JournalApiTest : public ::testing::Test {
protected:
    // The store must be open and the clock fixed before any route runs, because undated entries
    // and the financial-year answer are worked out from the workspace clock.
    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setClock(clock);
        ws.setUser(Identity{"owner@firm.in", "Owner", "client", "uid-1"});
        registerJournalApi(router);
        registerSalesPostingApi(router);
    }
    // Runs one action as the server does: handler, then commit. Returns the answer or the error.
    json call(const std::string& route, const json& body, int* status = nullptr) {
        // A refused action comes back as {"error": message} so tests can compare its text. An
        // accepted one must also have been committed, or the expectation fails.
        auto r = kovira::testing::runAction(router, ws, *store, route, body);
        if (status) *status = r.status;
        if (r.refused()) return {{"error", r.message}};
        EXPECT_TRUE(r.committed);
        return r.answer;
    }
    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    ApiRouter router;
    FixedClock clock{1781481600000};  // 2026-06-15
};

// A balanced base entry (Rent Dr 5000 against Cash in Hand Cr 5000, dated May 2026) that tests
// copy and alter.
const json kEntry = {{"date", "2026-05-02"},
                     {"ref", "M-1"},
                     {"lines", json::array({{{"ledger", "Rent"}, {"dr", 5000}, {"cr", 0}},
                                            {{"ledger", "Cash in Hand"}, {"dr", 0}, {"cr", 5000}}})}};

}  // namespace

TEST_F(JournalApiTest, ManualPostIsGuardedOnTheServer) {
    int status = 0;
    // The first post goes through unlocked and is not reported as a duplicate.
    json r = call("acc/post", {{"entry", kEntry}}, &status);
    ASSERT_EQ(status, 200) << r;
    EXPECT_EQ(r["duplicate"], false);

    {
        auto t = store->begin();
        // Written straight into the store under the signed-in user's namespaced key, so the lock
        // is in place without going through any route.
        t.set("u_owner_firm_in_acc_locked_months", R"(["2026-05"])");
        ASSERT_TRUE(t.commit().ok);
    }
    json e2 = kEntry;
    // A new ref keeps this post from matching the entry already posted, so the refusal that
    // follows comes from the month lock.
    e2["ref"] = "M-2";
    r = call("acc/post", {{"entry", e2}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r["error"], "🔒 2026-05 is locked — unlock the month to post entries dated in it.");

    // Audit mode makes the session read-only, so even a maintenance action like dedupe is refused
    // with 403. It is switched off again for the steps that follow.
    ws.setAuditMode(true);
    call("acc/dedupe", json::object(), &status);
    EXPECT_EQ(status, 403);
    ws.setAuditMode(false);

    {
        auto t = store->begin();
        // The users map turns accounting off for this email only, which is what both of the
        // following 403 answers depend on.
        t.set("kovira_users", R"({"owner@firm.in":{"email":"owner@firm.in","modules":{"accounting":false}}})");
        ASSERT_TRUE(t.commit().ok);
    }
    // The route gate answers for the client's entitlement before the handler runs.
    r = call("acc/audit-log", json::object(), &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(r["error"], "⚠️ Accounting is not enabled for this account — ask your advisor to turn it on.");
    // With nobody signed in (a trial) the gate lets it through and the handler refuses.
    ws.setUser(std::nullopt);
    r = call("acc/audit-log", json::object(), &status);
    EXPECT_EQ(status, 403);
    EXPECT_EQ(r["error"], "📒 Accounting is not enabled for your account. Nothing was posted.");
}

TEST_F(JournalApiTest, OrphanCleanupIsADryRunUntilConfirmed) {
    json orphan = kEntry;
    orphan["source"] = "sales";
    orphan["ref"] = "INV-404";
    int status = 0;
    call("acc/post", orphan, &status);
    ASSERT_EQ(status, 200);
    // Without "confirmed" the cleanup only counts the orphans. The confirmed call removes the one
    // sales entry and leaves a single DELETE in the audit log, and a later dry run finds nothing.
    json ask = call("acc/clean-orphans", json::object());
    EXPECT_EQ(ask["state"], "confirm");
    EXPECT_EQ(ask["found"], 1);
    json done = call("acc/clean-orphans", {{"confirmed", true}});
    EXPECT_EQ(done["state"], "removed");
    EXPECT_EQ(done["removed"], 1);
    json log = call("acc/audit-log", json::object());
    ASSERT_EQ(log["events"].size(), 1u);
    EXPECT_EQ(log["events"][0]["action"], "DELETE");
    EXPECT_EQ(call("acc/clean-orphans", json::object())["state"], "clean");
    // With the clock in June 2026, the current year is 2026-27 and the choices are that year and
    // the two before it.
    json fy = call("acc/fy", json::object());
    EXPECT_EQ(fy["fy"], "2026-27");
    EXPECT_EQ(fy["choices"], json::array({"2026-27", "2025-26", "2024-25"}));
}

TEST_F(JournalApiTest, AHandMadeEntryWithAnUnknownGroupIsRefused) {
    json bad = kEntry;
    bad["lines"][0]["group"] = "Indrect Expenses";  // a typing slip
    int status = 0;
    // A misspelt group is refused with 400. Neither the ledger map key nor any journal entry is
    // written, as the two checks below confirm.
    json r = call("acc/post", {{"entry", bad}}, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(r["error"], "❌ Unknown ledger group \"Indrect Expenses\" — pick a group from the Chart of Accounts. Nothing was posted.");
    EXPECT_FALSE(store->get("u_owner_firm_in_acc_ledger_map").has_value());
    {
        // Reads the book directly through a request context instead of a route, so the check does
        // not depend on any route's answer.
        RequestContext ctx(ws, *store);
        EXPECT_TRUE(books::accJournals(ctx)->entries.empty());
    }
    // Standard groups (also in their singular form) post.
    json good = kEntry;
    good["lines"][0]["group"] = "Indirect Expense";
    call("acc/post", {{"entry", good}}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(store->get("u_owner_firm_in_acc_ledger_map").has_value());
}

TEST_F(JournalApiTest, AmendingAnEntryOfAFiledReturnIsReportedAsAFiledPeriod) {
    // A sales entry dated in April 2026, posted before any filing exists, so this first post
    // succeeds.
    const json sale = {{"date", "2026-04-10"},
                       {"ref", "INV-9"},
                       {"source", "sales"},
                       {"lines", json::array({{{"ledger", "Cash in Hand"}, {"dr", 500}, {"cr", 0}},
                                              {{"ledger", "Sales - Goods"}, {"dr", 0}, {"cr", 500}}})}};
    int status = 0;
    const json posted = call("acc/post", {{"entry", sale}}, &status);
    ASSERT_EQ(status, 200) << posted;
    {
        auto t = store->begin();
        // Seeded after the sale is posted: it records the April 2026 GSTR-1 for this client as
        // filed, which puts the sale in a filed period.
        t.set("firm_compliance_filings",
              jsonText(json{{"c1:GSTR-1:apr-2026",
                             {{"clientId", "c1"}, {"returnType", "gstr-1"}, {"period", "apr-2026"}, {"status", "filed"},
                              {"arn", "AA3304260000001"}, {"gstin", "33AAAAA0000A1Z5"}}}}));
        ASSERT_TRUE(t.commit().ok);
    }
    json amend = sale;
    amend["date"] = "2026-05-02";  // moved out of the filed month, which is still refused
    // __forceId makes this post an edit of the entry already posted, not a new one, so the
    // filed-period guard applies even though the new date is in May.
    amend["__forceId"] = posted["id"];
    RequestContext ctx(ws, *store);
    try {
        (*router.find("POST", "acc/post"))(ctx, {{"entry", amend}});
        FAIL() << "the amendment was posted";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 409);
        EXPECT_EQ(e.code, "filed_period");
        EXPECT_STREQ(e.what(), books::kAccEditFiled);
    }
}
