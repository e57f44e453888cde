// One rule for the periods a filed GSTR-1 closes, asked by the invoice register and by the journal alike.
#include "gst/filed_periods.hpp"

#include <gtest/gtest.h>

#include "../platform/store_test_dir.hpp"
#include "books/journal_engine.hpp"
#include "platform/filing_scope.hpp"
#include "platform/workspace.hpp"
#include "sales/register.hpp"

using namespace kovira;
using kovira::testing::TempDir;

namespace {

// Builds a filed GSTR-1 record for client C1 with an ARN, then overwrites it key by key with
// overrides, so each case changes only what it tests; an override can replace or add a key but
// never remove one.
json filing(json overrides) {
    json f = {{"clientId", "C1"}, {"returnType", "GSTR-1"}, {"period", "apr-2026"}, {"status", "filed"},
              {"arn", "AA330426000001X"}};
    for (auto& [k, v] : overrides.items()) f[k] = v;
    return f;
}

TEST(FiledPeriods, WhatAFilingClosesAndWhen) {
    struct Case {
        const char* what;
        json filing;
        const char* day;
        bool closed;
    };
    // A month key closes its month up to and including the last day, a quarter key is read against
    // the financial year so q4 falls in the early months of the next calendar year, and explicit
    // start and end replace the key; the return type matches ignoring case, spaces and hyphen.
    const Case cases[] = {
        {"a month key, last day", filing({}), "2026-04-30", true},
        {"a month key, the day after", filing({}), "2026-05-01", false},
        {"a numeric month key", filing({{"period", "2026-04"}}), "2026-04-10", true},
        {"a quarter of the financial year", filing({{"period", "q4-2025"}}), "2026-02-10", true},
        {"a quarter, outside", filing({{"period", "q4-2025"}}), "2025-12-31", false},
        {"an explicit range wins over the key", filing({{"start", "2026-04-01"}, {"end", "2026-04-15"}}), "2026-04-20", false},
        {"an explicit range, inside", filing({{"start", "2026-04-01"}, {"end", "2026-04-15"}}), "2026-04-10", true},
        {"the return type written with a space", filing({{"returnType", "GSTR 1"}}), "2026-04-10", true},
        {"the return type in lower case without hyphen", filing({{"returnType", "gstr1"}}), "2026-04-10", true},
        {"another return", filing({{"returnType", "GSTR-3B"}}), "2026-04-10", false},
        {"no ARN", filing({{"arn", ""}}), "2026-04-10", false},
        {"an ARN of blanks", filing({{"arn", "  "}}), "2026-04-10", false},
        {"not filed yet", filing({{"status", "preparing"}}), "2026-04-10", false},
        {"an unreadable period", filing({{"period", "13-2026"}}), "2026-04-10", false},
    };
    for (const auto& c : cases) {
        const json filings = json::array({c.filing});
        // An empty registration asks without a GSTIN filter; every case passes nullopt as the
        // second argument of filedGstr1.
        EXPECT_EQ(gst::covers(gst::filedGstr1(filings, std::nullopt), "", c.day), c.closed) << c.what;
        // The invoice path reads the same rule.
        const json invoice = {{"invDate", c.day}, {"sellerGstin", ""}};
        EXPECT_EQ(sales::invoiceInFiledPeriod(invoice, filings, std::nullopt), c.closed) << c.what;
    }
    // The range ends on the month's true last day, leap years included, and a month of 13 yields
    // an empty optional.
    EXPECT_EQ(gst::filingPeriodRange("feb-2028")->second, "2028-02-29");
    EXPECT_EQ(gst::filingPeriodRange("2026-02")->second, "2026-02-28");
    EXPECT_FALSE(gst::filingPeriodRange("2026-13"));
}

// A filing's gstin matches the asked registration ignoring case; an empty asked GSTIN, or a filing
// with no gstin, matches any registration.
TEST(FiledPeriods, TheRegistrationMustMatchWhenBothNameOne) {
    const auto periods = gst::filedGstr1(json::array({filing({{"gstin", "33aaaaa0000a1z5"}})}), std::nullopt);
    EXPECT_TRUE(gst::covers(periods, "33AAAAA0000A1Z5", "2026-04-10"));
    EXPECT_TRUE(gst::covers(periods, "", "2026-04-10"));
    EXPECT_FALSE(gst::covers(periods, "29BBBBB0000B1Z5", "2026-04-10"));
    EXPECT_TRUE(gst::covers(gst::filedGstr1(json::array({filing({})}), std::nullopt), "29BBBBB0000B1Z5", "2026-04-10"));
}

// Whose filings count is decided once for the session, so the invoice and its journal entry are closed together.
class FilingScopeTest : public ::testing::Test {
protected:
    // Seeds one transaction with a single filing under a clientId:returnType:period key for C1 and
    // a client list where only C1 has an ownerUid; ASSERT stops SetUp if the commit fails.
    void SetUp() override {
        store = platform::LocalStore::open(dir / "store.db");
        auto t = store->begin();
        t.set("firm_compliance_filings", jsonText(json{{"C1:GSTR-1:apr-2026", filing({})}}));
        t.set("firm_client_list", jsonText(json::array({json{{"id", "C1"}, {"email", "one@client.in"}, {"ownerUid", "owner-1"}},
                                                        json{{"id", "C2"}, {"email", "two@client.in"}}})));
        ASSERT_TRUE(t.commit().ok);
    }
    // Whether the April invoice and the April sales entry are closed for a session of `who`.
    std::pair<bool, bool> closedFor(std::optional<platform::Identity> who, const char* agentFor) {
        // A Workspace with no user set stands for a session where nobody has signed in.
        platform::Workspace ws;
        if (who) ws.setUser(*who);
        // Agent mode takes the ownerUid of the books the agent works in.
        if (agentFor) ws.enterAgentMode(agentFor);
        platform::RequestContext ctx(ws, *store);
        // The invoice answer and the journal answer are read through one RequestContext, so both
        // see the same scope.
        const bool invoice = gst::covers(platform::filedPeriodsInForce(ctx), "", "2026-04-10");
        books::JournalEntry e;
        e.date = "2026-04-10";
        return {invoice, books::accJournalInFiledPeriod(ctx, e)};
    }
    // dir is declared before store, so members are destroyed in reverse: the store closes before
    // the folder goes.
    TempDir dir;
    std::unique_ptr<platform::LocalStore> store;
};

TEST_F(FilingScopeTest, EachSessionKindClosesTheSamePeriodsOnBothPaths) {
    struct Case {
        const char* what;
        std::optional<platform::Identity> who;
        const char* agentFor;
        bool closed;
    };
    // Staff count as the filing client when their e-mail matches C1's in the client list; a client
    // agent counts only after entering agent mode for C1's ownerUid, and otherwise no client
    // resolves and nothing is closed.
    const Case cases[] = {
        {"nobody signed in: the folder's own books", std::nullopt, nullptr, true},
        {"the client's own session", platform::Identity{"one@client.in", "One", "client", "owner-1"}, nullptr, true},
        {"staff whose e-mail is the filing client's", platform::Identity{"one@client.in", "One", "admin", "s-1"}, nullptr,
         true},
        {"staff of another client", platform::Identity{"two@client.in", "Two", "admin", "s-2"}, nullptr, false},
        {"a client agent resolving to no client", platform::Identity{"agent@firm.in", "A", "client_agent", "s-3"}, nullptr,
         false},
        {"an agent working in the filing client's books", platform::Identity{"agent@firm.in", "A", "client_agent", "s-3"},
         "owner-1", true},
    };
    for (const auto& c : cases) {
        auto [invoice, entry] = closedFor(c.who, c.agentFor);
        EXPECT_EQ(invoice, c.closed) << c.what;
        EXPECT_EQ(entry, c.closed) << c.what;
    }
}

}  // namespace
