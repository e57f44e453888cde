/*
 * Checks the tools that reconcile a browser's books with the server's: fingerprints blind to ids,
 * sequence numbers and line order, a multiset comparison of two books, the banner for unsaved
 * entries, the choice of entries to push, and recovery of a payload from a before-image. The last
 * test attaches a server whose remove throws, and checks that deleting fails with the exception's
 * message while the posted entry stays.
 */
#include <gtest/gtest.h>

#include "../platform/store_test_dir.hpp"
#include "books/journal_engine.hpp"
#include "books/journal_tools.hpp"
#include "platform/api_router.hpp"
#include "platform/workspace.hpp"

using namespace kovira;
using namespace kovira::books;
using namespace kovira::books::tools;
using namespace kovira::platform;

namespace {

// Two balanced lines, Rent debited and Cash in Hand credited by the same paise; an empty seq
// stands for an entry the server has not stamped.
JournalEntry voucher(const std::string& id, const std::string& ref, int64_t paise, std::optional<int64_t> seq = {},
                     const std::string& narration = "rent") {
    JournalEntry e;
    e.id = id;
    e.seq = seq;
    e.date = "2026-05-02";
    e.ref = ref;
    e.narration = narration;
    JournalLine dr, cr;
    dr.ledger = "Rent";
    dr.dr = Paise{paise};
    cr.ledger = "Cash in Hand";
    cr.cr = Paise{paise};
    e.lines = {cr, dr};
    return e;
}

}  // namespace

TEST(JournalTools, FingerprintIgnoresIdsSequenceAndLineOrder) {
    JournalEntry a = voucher("JE_1", "V-1", 150000), b = voucher("JE_2", "V-1", 150000, 7);
    std::swap(b.lines[0], b.lines[1]);
    // The fingerprint holds the date, the ref and each line as ledger|dr|cr in paise. Id and seq
    // are absent, so JE_1 and JE_2 with seq 7 match even with b's lines swapped.
    EXPECT_EQ(compareFingerprint(a), "2026-05-02##V-1##Cash in Hand|0|150000;Rent|150000|0");
    EXPECT_EQ(compareFingerprint(a), compareFingerprint(b));
}

TEST(JournalTools, ComparisonCountsWithMultiplicityAndFindsRepeatedIds) {
    struct Case {
        const char* name;
        std::vector<JournalEntry> local, server;
        size_t onlyLocal, onlyServer;
        bool identical;
    };
    // Matching counts copies: two local V-1 entries against one on the server leave one only
    // local. In the last case every fingerprint pairs off, yet the books differ because id a is
    // used twice.
    const std::vector<Case> cases = {
        {"same books, other ids", {voucher("a", "V-1", 100)}, {voucher("b", "V-1", 100, 0)}, 0, 0, true},
        {"a copy held twice here", {voucher("a", "V-1", 100), voucher("c", "V-1", 100)}, {voucher("a", "V-1", 100, 0)},
         1, 0, false},
        {"server has one more", {voucher("a", "V-1", 100)}, {voucher("a", "V-1", 100, 0), voucher("b", "V-2", 5, 1)},
         0, 1, false},
        {"one id twice here", {voucher("a", "V-1", 100), voucher("a", "V-2", 100)},
         {voucher("a", "V-1", 100, 0), voucher("b", "V-2", 100, 1)}, 0, 0, false},
    };
    for (const auto& c : cases) {
        const auto r = compareBooks(c.local, c.server);
        EXPECT_EQ(r.onlyLocal.size(), c.onlyLocal) << c.name;
        EXPECT_EQ(r.onlyServer.size(), c.onlyServer) << c.name;
        EXPECT_EQ(r.identical(), c.identical) << c.name;
    }
    // Debits are 100 + 100 paise on each side, so the difference is zero.
    const auto dup = compareBooks(cases[3].local, cases[3].server);
    EXPECT_EQ(dup.localDuplicateIds, std::vector<std::string>{"a"});
    EXPECT_EQ(dup.drDifferencePaise(), 0);
}

TEST(JournalTools, UnsavedBarNamesThreeAndCountsTheRest) {
    EXPECT_TRUE(unsavedBar({}).is_null());
    const json one = unsavedBar({voucher("a", "V-1", 100)});
    EXPECT_EQ(one["title"], "1 entry is NOT saved to the server.");
    EXPECT_EQ(one["items"], "V-1 · 2026-05-02 · rent");
    EXPECT_EQ(one["more"], "");
    std::vector<JournalEntry> five;
    // Thirty characters, not bytes: the rupee sign is three bytes.
    const std::string longText = "₹ paid for the office rent of May and June";
    for (int i = 1; i <= 5; ++i) five.push_back(voucher("j" + std::to_string(i), "R-" + std::to_string(i), 100, {}, longText));
    const json bar = unsavedBar(five);
    EXPECT_EQ(bar["title"], "5 entries are NOT saved to the server.");
    EXPECT_EQ(bar["note"],
              "They appear in your day book but they are not in your P&L, trial balance or GST return. Do not rely on "
              "any report until this is cleared.");
    // Only three entries are named, each narration cut to 30 characters, which keeps the space
    // after "of". The other 5 − 3 = 2 are counted in more.
    const std::string item = " · 2026-05-02 · ₹ paid for the office rent of ";
    EXPECT_EQ(bar["items"], "R-1" + item + " | R-2" + item + " | R-3" + item);
    EXPECT_EQ(bar["more"], "…and 2 more");
}

TEST(JournalTools, PushRefusesAnIncompleteBookAndSkipsWhatTheServerHolds) {
    const std::vector<JournalEntry> server = {voucher("a", "V-1", 100, 0), voucher("b", "V-2", 200, 1)};
    // The server holds two entries and the browser one, so the push is refused and nothing is
    // planned.
    const auto missing = planPush({voucher("a", "V-1", 100, 0)}, server);
    EXPECT_EQ(missing.refusal,
              "⚠️ Refused: this browser is missing 1 entries the server has. Reload so the books load properly, then "
              "try again.");
    EXPECT_TRUE(missing.push.empty());

    // The unstamped copy of V-2 is on the server already; V-3 is not, and neither is the second V-1.
    const std::vector<JournalEntry> local = {voucher("a", "V-1", 100, 0), voucher("x", "V-2", 200),
                                             voucher("y", "V-3", 300), voucher("z", "V-1", 100)};
    // Three entries lack a seq, hence unsynced is 3. x matches the server's V-2 and is skipped.
    // The server's one V-1 is already matched by the stamped a, so z goes with y, in local order.
    auto plan = planPush(local, server);
    EXPECT_TRUE(plan.refusal.empty());
    EXPECT_EQ(plan.unsynced, 3u);
    ASSERT_EQ(plan.push.size(), 2u);
    EXPECT_EQ(plan.push[0]->id, "y");
    EXPECT_EQ(plan.push[1]->id, "z");

    const auto synced = planPush({voucher("a", "V-1", 100, 0), voucher("b", "V-2", 200, 1)}, server);
    EXPECT_EQ(synced.unsynced, 0u);
    EXPECT_TRUE(synced.push.empty());
}

TEST(JournalTools, RestoreTakesThePayloadWithoutItsSequence) {
    const json payload = {{"id", "JE_1"}, {"__seq", 4}, {"ref", "V-1"}, {"lines", json::array()}};
    auto asObject = restorablePayload({{"before_img", {{"seq", 4}, {"payload", payload}}}});
    ASSERT_TRUE(asObject);
    EXPECT_FALSE(asObject->contains("__seq"));
    EXPECT_EQ((*asObject)["id"], "JE_1");
    // An image given as JSON text must give the same payload as the object form.
    auto asText = restorablePayload({{"before_img", jsonText(json{{"seq", 4}, {"payload", payload}})}});
    ASSERT_TRUE(asText);
    EXPECT_EQ(*asText, *asObject);
    // A null image, no payload, a null payload and unparsable text all yield nothing.
    for (const json& row : {json{{"before_img", nullptr}}, json{{"before_img", {{"seq", 4}}}},
                            json{{"before_img", {{"payload", nullptr}}}}, json{{"before_img", "not json"}}})
        EXPECT_FALSE(restorablePayload(row)) << row;
}

namespace {
// A server that cannot say whose books these are.
struct UnidentifiedServer final : JournalServer {
    ServerCommit commit(RequestContext&, const JournalEntry&) override { return {}; }
    bool remove(RequestContext&, const JournalEntry&) override {
        throw std::runtime_error("the server could not be identified");
    }
};
}  // namespace

TEST(JournalTools, ServerDeleteWithoutAnOwnerFailsAndTheEntryStays) {
    kovira::testing::TempDir dir;
    auto store = LocalStore::open(dir / "store.db");
    Workspace ws;
    FixedClock clock{1781481600000};
    ws.setClock(clock);
    ws.setUser(Identity{"owner@firm.in", "Owner", "client", "uid-1"});
    std::string id;
    {
        // Posts and commits a 5 against 5 entry in its own context, so the delete below starts
        // from a stored entry.
        RequestContext ctx(ws, *store);
        PostResult r = accPost(ctx, {{"date", "2026-06-10"}, {"ref", "V-1"}, {"narration", "x"},
                                     {"lines", json::array({{{"ledger", "Cash in Hand"}, {"dr", 5}, {"cr", 0}},
                                                            {{"ledger", "Capital Account"}, {"dr", 0}, {"cr", 5}}})}});
        ASSERT_TRUE(r.ok) << r.message;
        id = r.id;
        ASSERT_TRUE(ctx.commit());
    }
    UnidentifiedServer server;
    ws.setJournalServer(&server);
    std::string error;
    int removed = 0;
    {
        RequestContext ctx(ws, *store);
        // The thrown exception becomes a false return with its message in error.
        EXPECT_FALSE(accDeleteFromServer(ctx, id, &error));
        // While the server fails, removing every journal reports -1 instead of a count.
        removed = accRemoveJournals(ctx, [](const JournalEntry&) { return true; });
        ASSERT_TRUE(ctx.commit());
    }
    ws.setJournalServer(nullptr);
    EXPECT_EQ(error, "the server could not be identified");
    EXPECT_EQ(removed, -1);
    RequestContext ctx(ws, *store);
    // The failed delete and removal leave the entry in the store.
    EXPECT_TRUE(accFindJournal(ctx, id));
}
