/*
 * Exercises the journal engine functions directly through request contexts over a temporary local
 * store, without the router. The covered behaviour includes posting and its balance, rounding,
 * duplicate, lock, date and permission rules; commit failure and reopening; removal with auditing;
 * refusal by a journal server; reading and moving an old array-shaped book; and totals, rewrites,
 * ownership and filed-period guards. It also covers orphan cleanup, deduplication, the audit cap,
 * ids, financial years, the change stamp, and damaged storage. Each fixture helper opens a fresh
 * context, and a context's writes reach other contexts only after it commits. reopen() closes and
 * reopens the database, so anything checked afterwards must have reached disk.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <set>

#include "../platform/store_test_dir.hpp"
#include "books/coa.hpp"
#include "books/fy.hpp"
#include "books/journal_engine.hpp"
#include "platform/api_router.hpp"
#include "platform/workspace.hpp"

using namespace kovira;
using namespace kovira::books;
using namespace kovira::platform;
using kovira::testing::TempDir;

namespace {

// Builds one journal line with an empty group; dr and cr are rupee amounts, which the engine holds
// in paise (1000.00 becomes 100000).
json line(const std::string& ledger, double dr, double cr) {
    return {{"ledger", ledger}, {"group", ""}, {"dr", dr}, {"cr", cr}};
}

// Debits Cash in Hand by dr and credits Capital Account by cr. Passing unequal values gives an
// unbalanced entry, and the default date falls before the fixed clock's day.
json entry(double dr, double cr, const std::string& ref = "V-1", const std::string& date = "2026-06-10") {
    return {{"date", date}, {"ref", ref}, {"narration", "test"}, {"source", "manual"},
            {"lines", json::array({line("Cash in Hand", dr, 0), line("Capital Account", 0, cr)})}};
}

// Collects the text of each "toast" effect, in order, skipping every other kind of effect.
json toasts(const Effects& fx) {
    json out = json::array();
    for (const auto& e : fx.list)
        if (e["kind"] == "toast") out.push_back(e["text"]);
    return out;
}

class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setClock(clock);
        ws.setUser(Identity{"owner@firm.in", "Owner", "client", "uid-1"});
    }
    // The old store is released before reopening the same file, so only committed data can be seen
    // afterwards.
    void reopen() {
        store.reset();
        store = LocalStore::open(dir / "store.db");
    }
    // Each call gives a new context, which sees committed data plus only its own uncommitted
    // writes.
    std::unique_ptr<RequestContext> ctx() { return std::make_unique<RequestContext>(ws, *store); }
    // Posts in a request of its own and commits it.
    PostResult post(const json& e, Effects* fx = nullptr) {
        auto c = ctx();
        PostResult r = accPost(*c, e);
        EXPECT_TRUE(c->commit());
        if (fx) *fx = c->effects;
        return r;
    }
    JournalView book() { return accJournals(*ctx()); }
    // Writes through a context, so the key lands in the signed-in user's namespace, unlike seedRaw
    // below.
    void seed(std::string_view key, const json& v) {
        auto c = ctx();
        ASSERT_TRUE(c->set(key, v));
        ASSERT_TRUE(c->commit());
    }
    // A key outside the namespaces (the users map, the firm's filings).
    void seedRaw(std::string_view key, const json& v) {
        auto t = store->begin();
        t.set(key, jsonText(v));
        ASSERT_TRUE(t.commit().ok);
    }

    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    FixedClock clock{1781481600000};  // 2026-06-15T00:00:00Z
};

}  // namespace

TEST_F(JournalTest, SmallDifferenceGoesToRoundingOffAndEntrySurvivesReopen) {
    // 1000.00 Dr against 999.99 Cr is out by 1 paise. That is within the allowed difference, so a
    // third line is added.
    PostResult r = post(entry(1000.00, 999.99));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(std::regex_match(r.id, std::regex("^JE_[0-9a-f]{20}$")));
    reopen();
    auto v = book();
    ASSERT_EQ(v->entries.size(), 1u);
    const JournalEntry& e = *v->entries[0];
    EXPECT_EQ(e.id, r.id);
    ASSERT_EQ(e.lines.size(), 3u);
    EXPECT_EQ(e.lines[2].ledger, "Rounding Off");
    EXPECT_EQ(e.lines[2].group, accNormaliseGroup("Indirect Expenses"));
    // The balancing line credits 1 paise (cr.v is in paise), which appears as 0.01 in the JSON
    // form.
    EXPECT_EQ(e.lines[2].cr.v, 1);
    EXPECT_EQ(e.lines[2].dr.v, 0);
    EXPECT_EQ(e.totalDr(), e.totalCr());
    json j = entryToJson(e);
    EXPECT_EQ(j["lines"][2]["cr"], json(0.01));
    EXPECT_EQ(j["source"], "manual");
}

TEST_F(JournalTest, BalanceRuleAtTheOneRupeeBoundary) {
    // A difference of 100 paise is accepted and 101 paise is refused. The rounding line goes on
    // whichever side is short: a 100-paise shortfall in credits gives cr 100, and one in debits
    // gives dr 100.
    struct Case {
        double dr, cr;
        bool ok;
        int64_t roundDr, roundCr;
    } cases[] = {
        {1000.00, 999.00, true, 0, 100},   // exactly ₹1.00 short on credit
        {999.00, 1000.00, true, 100, 0},   // credits exceed: the balancing line is a debit
        {1000.00, 998.99, false, 0, 0},    // ₹1.01
        {1000.00, 1000.00, true, 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto rc = ctx();
        // Each case runs in its own context with a distinct ref, so no case is taken as a
        // duplicate of another. accFindJournal finds the post without a commit.
        PostResult r = accPost(*rc, entry(c.dr, c.cr, "B-" + std::to_string(n++)));
        EXPECT_EQ(r.ok, c.ok) << c.dr << " / " << c.cr;
        if (!r.ok) continue;
        auto e = accFindJournal(*rc, r.id);
        ASSERT_TRUE(e);
        if (c.roundDr == 0 && c.roundCr == 0) {
            EXPECT_EQ(e->lines.size(), 2u);
        } else {
            ASSERT_EQ(e->lines.size(), 3u);
            EXPECT_EQ(e->lines[2].dr.v, c.roundDr);
            EXPECT_EQ(e->lines[2].cr.v, c.roundCr);
        }
    }
}

TEST_F(JournalTest, UnbalancedEntryIsRefusedAndNothingIsStored) {
    const json mapBefore = accGetLedgerMap(*ctx());
    Effects fx;
    // 1000.00 against 998.50 is out by 1.50, which is over the one-rupee limit. The message quotes
    // both totals and the difference, and the same text appears as a toast.
    PostResult r = post(entry(1000.00, 998.50), &fx);
    EXPECT_FALSE(r.ok);
    const std::string text = "Journal entry not balanced! Dr=1000.00 Cr=998.50 — out by 1.50. Nothing was posted.";
    EXPECT_EQ(r.message, text);
    EXPECT_EQ(toasts(fx), json::array({text}));
    reopen();
    EXPECT_TRUE(book()->entries.empty());
    EXPECT_EQ(accGetLedgerMap(*ctx()), mapBefore);  // no ledger was created for a refused entry
}

TEST_F(JournalTest, DuplicateReturnsTheFirstIdUnlessAllowed) {
    json e = entry(500, 500, "INV-1");
    e["source"] = "sales";
    PostResult first = post(e);
    ASSERT_TRUE(first.ok);
    // Same entry with its lines in the other order, in a later request.
    json swapped = e;
    // Swapping the two lines still counts as the same entry, so duplicate matching does not depend
    // on line order.
    std::swap(swapped["lines"][0], swapped["lines"][1]);
    Effects fx;
    PostResult again = post(swapped, &fx);
    EXPECT_TRUE(again.ok);
    EXPECT_TRUE(again.duplicate);
    // A duplicate counts as ok, and it returns the first entry's id instead of creating a new one.
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(toasts(fx), json::array({"⚠️ Duplicate skipped — this exact entry is already posted (INV-1)"}));
    EXPECT_EQ(book()->entries.size(), 1u);

    // Within one request the second post sees the first, still uncommitted.
    auto c = ctx();
    // With an empty ref, the duplicate toast names the source, "manual", in its place.
    json other = entry(10, 10, "");
    PostResult a = accPost(*c, other);
    PostResult b = accPost(*c, other);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(toasts(c->effects).back(), "⚠️ Duplicate skipped — this exact entry is already posted (manual)");
    ASSERT_TRUE(c->commit());

    json allowed = e;
    // allowDuplicate forces a new entry with its own id. By the end there are three entries: the
    // first, the in-request one and this one.
    allowed["allowDuplicate"] = true;
    PostResult third = post(allowed);
    EXPECT_TRUE(third.ok);
    EXPECT_FALSE(third.duplicate);
    EXPECT_NE(third.id, first.id);
    reopen();
    auto v = book();
    ASSERT_EQ(v->entries.size(), 3u);
    EXPECT_FALSE(entryToJson(*v->entries[2]).contains("allowDuplicate"));  // input-only, never stored
}

TEST_F(JournalTest, LockedMonthRefusesPostsButNotTheYearEndClosing) {
    // Locks April 2026 for the signed-in user.
    seed(kAccLockedMonths, json::array({"2026-04"}));
    Effects fx;
    PostResult r = post(entry(100, 100, "L-1", "2026-04-15"), &fx);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(toasts(fx), json::array({"🔒 2026-04 is locked — unlock the month to post entries dated in it."}));
    // An entry with source "closing" is let through even though its date is in the locked month.
    json closing = entry(100, 100, "YEC-2025-26", "2026-04-15");
    closing["source"] = "closing";
    EXPECT_TRUE(post(closing).ok);
    EXPECT_TRUE(post(entry(100, 100, "L-2", "2026-05-01")).ok);
    EXPECT_EQ(book()->entries.size(), 2u);
}

TEST_F(JournalTest, MalformedDatesAndAmountsAreRefused) {
    // The cases are an impossible day, day-first order, unpadded month and day, and a word; each
    // refusal message quotes the bad value.
    for (const char* bad : {"2026-02-30", "15-04-2026", "2026-4-1", "yesterday"}) {
        PostResult r = post(entry(10, 10, "D", bad));
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_NE(r.message.find(bad), std::string::npos);
    }
    json badAmount = entry(10, 10);
    // A non-numeric amount is refused like a bad date, and neither leaves an entry behind.
    badAmount["lines"][0]["dr"] = "ten";
    EXPECT_FALSE(post(badAmount).ok);
    EXPECT_TRUE(book()->entries.empty());
    // No date at all: today.
    json undated = entry(10, 10);
    undated.erase("date");
    PostResult ok = post(undated);
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(accFindJournal(*ctx(), ok.id)->date, "2026-06-15");
}

TEST_F(JournalTest, FailedCommitStoresNothingAndLeavesMemoryUnchanged) {
    ASSERT_TRUE(post(entry(1, 1, "KEEP")).ok);
    auto before = book();
    {
        auto c = ctx();
        PostResult r = accPost(*c, entry(2, 2, "LOST"));
        ASSERT_TRUE(r.ok);
        // Before commit the new entry is visible only inside its own context.
        EXPECT_EQ(accJournals(*c)->entries.size(), 2u);   // this request sees its own post
        EXPECT_EQ(book()->entries.size(), 1u);            // others do not
        // Makes exactly the next commit fail. The other contexts and the reopened store must then
        // show only KEEP.
        store->setFailNextCommits(1);
        EXPECT_FALSE(c->commit());
    }
    auto after = book();
    ASSERT_EQ(after->entries.size(), 1u);
    EXPECT_EQ(after->entries[0]->ref, "KEEP");
    reopen();
    ASSERT_EQ(book()->entries.size(), 1u);
    // Posting LOST again succeeds as a new entry, with no leftover from the failed commit to match
    // it as a duplicate.
    EXPECT_TRUE(post(entry(2, 2, "LOST")).ok);  // a retry posts normally
    EXPECT_EQ(book()->entries.size(), 2u);
}

TEST_F(JournalTest, FieldsAndOrderSurviveReopen) {
    json e = entry(1180, 1180, "INV-9");
    e["source"] = "sales";
    e["srcId"] = "inv_abc";
    e["docType"] = "invoice";
    e["docId"] = "INV-9";
    e["cnNo"] = "CN-1";
    // __forceSeq comes back as __seq. Below, __forceId sets the id exactly as given, even though
    // "JE12-old" is not in the generated JE_ form.
    e["__forceSeq"] = 41;
    e["lines"][0]["gstin"] = "33AAAAA0000A1Z5";
    e["lines"][0]["bills"] = json::array({{{"ref", "INV-9"}, {"amount", 1180}}});
    PostResult a = post(e);
    PostResult b = post(entry(5, 5, "SECOND"));
    json forced = entry(7, 7, "THIRD");
    forced["__forceId"] = "JE12-old";
    PostResult c = post(forced);
    ASSERT_TRUE(a.ok && b.ok && c.ok);
    EXPECT_EQ(c.id, "JE12-old");
    // Captured before reopen, so the whole JSON form (document fields, line gstin and bills) must
    // round-trip through storage unchanged.
    const json expected = entryToJson(*accFindJournal(*ctx(), a.id));
    reopen();
    auto v = book();
    ASSERT_EQ(v->entries.size(), 3u);
    EXPECT_EQ(v->entries[0]->id, a.id);
    EXPECT_EQ(v->entries[1]->id, b.id);
    EXPECT_EQ(v->entries[2]->id, "JE12-old");
    const json got = entryToJson(*v->entries[0]);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got["__seq"], 41);
    EXPECT_EQ(got["cnNo"], "CN-1");
    EXPECT_EQ(got["docType"], "invoice");
    EXPECT_EQ(got["lines"][0]["gstin"], "33AAAAA0000A1Z5");
    EXPECT_EQ(got["lines"][0]["bills"][0]["amount"], 1180);
}

TEST_F(JournalTest, RemovalAuditsAndSurvivesReopenWhileAConcurrentPostStays) {
    PostResult a = post(entry(1, 1, "A"));
    PostResult b = post(entry(2, 2, "B"));
    auto c = ctx();
    // C is posted uncommitted in the same context that removes A. Once committed, both the removal
    // and C persist, and C comes last in order.
    PostResult fresh = accPost(*c, entry(3, 3, "C"));
    EXPECT_EQ(accRemoveJournals(*c, [&](const JournalEntry& e) { return e.ref == "A"; }, "Invoice deleted"), 1);
    // A predicate that matches nothing removes nothing and returns 0.
    EXPECT_EQ(accRemoveJournals(*c, [](const JournalEntry& e) { return e.ref == "nothing"; }), 0);
    ASSERT_TRUE(c->commit());
    reopen();
    auto v = book();
    ASSERT_EQ(v->entries.size(), 2u);
    EXPECT_EQ(v->entries[0]->id, b.id);
    EXPECT_EQ(v->entries[1]->id, fresh.id);
    json log = accGetAuditLog(*ctx());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["action"], "DELETE");
    EXPECT_EQ(log[0]["id"], a.id);
    EXPECT_EQ(log[0]["detail"], "Invoice deleted");
    // The audited amount is a two-decimal string (1 rupee gives "1.00"), and "by" is the user's
    // display name.
    EXPECT_EQ(log[0]["amount"], "1.00");
    EXPECT_EQ(log[0]["by"], "Owner");
}

TEST_F(JournalTest, ModuleGrantAndReadOnlySessions) {
    // Written raw because the users map sits outside the user's namespace. accounting=false
    // refuses with a toast.
    seedRaw("kovira_users", json{{"owner@firm.in", {{"email", "owner@firm.in"}, {"modules", {{"accounting", false}}}}}});
    Effects fx;
    EXPECT_FALSE(post(entry(1, 1), &fx).ok);
    EXPECT_EQ(toasts(fx), json::array({"📒 Accounting is not enabled for your account. Nothing was posted."}));
    seedRaw("kovira_users", json{{"owner@firm.in", {{"email", "owner@firm.in"}, {"modules", json::object()}}}});
    EXPECT_TRUE(post(entry(1, 1)).ok);  // absent means on
    // A read-only session refuses the post, so only the one entry from the step above exists.
    ws.setAuditMode(true);
    EXPECT_FALSE(post(entry(2, 2)).ok);
    ws.setAuditMode(false);
    EXPECT_EQ(book()->entries.size(), 1u);
}

namespace {
// A journal server that refuses every commit with "HTTP 503" and fails every removal.
struct RefusingServer final : JournalServer {
    ServerCommit commit(RequestContext&, const JournalEntry&) override { return {false, "HTTP 503"}; }
    bool remove(RequestContext&, const JournalEntry&) override { return false; }
};
}  // namespace

TEST_F(JournalTest, ServerRefusalTakesThePostBackAndRemovalChangesNothing) {
    PostResult kept = post(entry(1, 1, "KEPT"));
    RefusingServer server;
    ws.setJournalServer(&server);
    Effects fx;
    // The server's refusal message is carried into the "not saved" toast, and the local post is
    // taken back.
    PostResult r = post(entry(2, 2, "NEW"), &fx);
    int removed = 0;
    {
        auto c = ctx();
        // With the refusing server, removing everything returns -1 and deletes nothing. The commit
        // still succeeds, and the warning toast is added to fx.
        removed = accRemoveJournals(*c, [](const JournalEntry&) { return true; });
        ASSERT_TRUE(c->commit());
        fx.list.insert(fx.list.end(), c->effects.list.begin(), c->effects.list.end());
    }
    // Cleared before `server`, a local, goes out of scope, so the workspace is not left holding a
    // dangling pointer.
    ws.setJournalServer(nullptr);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(removed, -1);
    EXPECT_EQ(toasts(fx), json::array({"❌ ENTRY NOT SAVED — HTTP 503.\nNothing was recorded. Check your connection and post again.",
                                       "⚠️ 1 entry could NOT be removed from the server. Your books are UNCHANGED — "
                                       "nothing was deleted. Check your connection and try again."}));
    auto v = book();
    ASSERT_EQ(v->entries.size(), 1u);
    EXPECT_EQ(v->entries[0]->id, kept.id);
    EXPECT_TRUE(accGetAuditLog(*ctx()).empty());
}

TEST_F(JournalTest, OldArrayBookIsReadAndMovedIntoTheStoreOnFirstWrite) {
    const std::string key = "u_owner_firm_in_acc_journals";
    {
        auto t = store->begin();
        // An old-style book stored as one JSON array. Two entries share the id JE1, and the second
        // has a day-first date and no source.
        t.set(key, jsonText(json::array({
                       {{"id", "JE1"}, {"date", "2025-04-01"}, {"ref", "OLD"}, {"source", "manual"},
                        {"lines", json::array({line("Cash in Hand", 5, 0), line("Sales", 0, 5)})}},
                       {{"id", "JE1"}, {"date", "01/04/2025"}, {"ref", "OLD2"},
                        {"lines", json::array({line("Cash in Hand", 1, 0), line("Sales", 0, 1)})}},
                   })));
        ASSERT_TRUE(t.commit().ok);
    }
    // Until the first write, the book key still reports the old array key.
    EXPECT_EQ(accBookKey(*ctx()), key);
    ASSERT_EQ(book()->entries.size(), 2u);  // readable before any write
    // The first write moves the old book into the store. The old key is gone, the second JE1 gets
    // a new id, and its date is kept exactly as written.
    ASSERT_TRUE(post(entry(9, 9, "NEW")).ok);
    reopen();
    EXPECT_FALSE(store->get(key).has_value());
    auto v = book();
    ASSERT_EQ(v->entries.size(), 3u);
    EXPECT_EQ(v->entries[0]->id, "JE1");
    EXPECT_EQ(v->entries[1]->ref, "OLD2");
    EXPECT_NE(v->entries[1]->id, "JE1");  // nothing lost under a repeated id
    EXPECT_EQ(v->entries[1]->date, "01/04/2025");
    EXPECT_EQ(v->entries[2]->ref, "NEW");
}

TEST_F(JournalTest, LedgerTotalsByDateRangeIncludeOwnPosts) {
    // 2026-03-31 falls in FY 2025-26 and 2026-04-01 in 2026-27, so totals for 2026-27 count only
    // entry B (4000 paise on each side). The results come back sorted by ledger name.
    ASSERT_TRUE(post(entry(100, 100, "A", "2026-03-31")).ok);
    ASSERT_TRUE(post(entry(40, 40, "B", "2026-04-01")).ok);
    auto fy = accGetFYRange("2026-27");
    auto c = ctx();
    auto t = accLedgerTotals(*c, fy.from, fy.to);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].ledger, "Capital Account");
    EXPECT_EQ(t[0].crPaise, 4000);
    EXPECT_EQ(t[1].ledger, "Cash in Hand");
    EXPECT_EQ(t[1].drPaise, 4000);
    // An uncommitted post in the same context is counted: 4000 + 500 = 4500 for the year. With no
    // range, A's 10000 is added too, giving 14500.
    ASSERT_TRUE(accPost(*c, entry(5, 5, "C", "2026-06-01")).ok);
    t = accLedgerTotals(*c, fy.from, fy.to);
    EXPECT_EQ(t[1].drPaise, 4500);
    EXPECT_EQ(accLedgerTotals(*c)[1].drPaise, 14500);
}

TEST_F(JournalTest, RewritesObeyMonthLocksAndFiledPeriods) {
    PostResult a = post(entry(100, 100, "A", "2026-04-10"));
    ASSERT_TRUE(a.ok);
    // Returns whether it changed the entry; the comma expression renames the ledger and sets hit
    // in one statement.
    auto rename = [](JournalEntry& e) {
        bool hit = false;
        for (auto& l : e.lines)
            if (l.ledger == "Cash in Hand") l.ledger = "Cash", hit = true;
        return hit;
    };
    seed(kAccLockedMonths, json::array({"2026-04"}));
    {
        auto c = ctx();
        // A matching entry in a locked month fails the whole rewrite with a message. The commit
        // afterwards still succeeds.
        RewriteResult r = accRewriteJournals(*c, rename);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "🔒 Locked month — unlock it to change this entry.");
        ASSERT_TRUE(c->commit());
    }
    seed(kAccLockedMonths, json::array());
    {
        auto c = ctx();
        RewriteResult r = accRewriteJournals(*c, rename);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.changed, 1);
        ASSERT_TRUE(c->commit());
    }
    reopen();
    // The rewrite keeps the entry's id and only changes the ledger name.
    EXPECT_EQ(book()->entries[0]->lines[0].ledger, "Cash");
    EXPECT_EQ(book()->entries[0]->id, a.id);
}

TEST_F(JournalTest, OwnershipAndFiledPeriodGuards) {
    // A saved invoice numbered INV-5, which the stamped entry's docId points to.
    seed("inv_saved_list", json::array({{{"id", "i1"}, {"invNo", "INV-5"}}}));
    JournalEntry stamped = entryFromJson(entry(1, 1, "INV-5"));
    stamped.docType = "invoice";
    stamped.docId = "INV-5";
    {
        auto c = ctx();
        // Returns true and queues a dialog effect whose title names the owning invoice.
        EXPECT_TRUE(accBlockDocOwned(*c, stamped, "edit"));
        ASSERT_FALSE(c->effects.list.empty());
        EXPECT_EQ(c->effects.list.back()["title"], "This entry belongs to Sales Invoice INV-5");
        EXPECT_EQ(c->effects.list.back()["paragraphs"][1],
                  "Editing it here would leave the invoice and the ledger telling different stories.");
    }
    JournalEntry unstamped = entryFromJson(entry(1, 1, "INV-5"));
    unstamped.source = "payment";
    // The payment entry shares only the ref INV-5 with the saved invoice, and an owner is still
    // found.
    EXPECT_TRUE(accDocOwner(*ctx(), unstamped).has_value());
    seed("inv_saved_list", json::array());
    // With the invoice list empty, nothing owns the entry, so deleting it is not blocked.
    EXPECT_FALSE(accBlockDocOwned(*ctx(), stamped, "delete"));  // its invoice is gone

    // Marks the April 2026 GSTR-1 as filed for one GSTIN.
    seedRaw("firm_compliance_filings", json{{"c1:GSTR-1:apr-2026",
                                          {{"clientId", "c1"}, {"returnType", "gstr-1"}, {"period", "apr-2026"},
                                           {"status", "filed"}, {"arn", "AA3304260000001"}, {"gstin", "33AAAAA0000A1Z5"}}}});
    json salesJ = {{"date", "2026-04-10"}, {"lines", json::array({line("Cash in Hand", 1, 0), line("Sales - Goods", 0, 1)})}};
    JournalEntry sales = entryFromJson(salesJ);
    JournalEntry bank = entryFromJson({{"date", "2026-04-10"},
                                       {"lines", json::array({line("Bank Charges", 1, 0), line("Cash in Hand", 0, 1)})}});
    auto c = ctx();
    // A line on a sales ledger counts as touching sales; bank charges against cash does not.
    EXPECT_TRUE(accEntryHitsSales(*c, sales));
    EXPECT_FALSE(accEntryHitsSales(*c, bank));
    EXPECT_TRUE(accJournalInFiledPeriod(*c, sales));
    // A sales line carrying a different GSTIN is outside this filing. Moving the date to May also
    // takes it out of the filed period.
    salesJ["lines"][1]["gstin"] = "29BBBBB0000B1Z5";
    EXPECT_FALSE(accJournalInFiledPeriod(*c, entryFromJson(salesJ)));  // another registration's return
    salesJ["lines"][1].erase("gstin");
    salesJ["date"] = "2026-05-01";
    EXPECT_FALSE(accJournalInFiledPeriod(*c, entryFromJson(salesJ)));
}

TEST_F(JournalTest, OrphanCleanupAsksThenRemoves) {
    seed("inv_saved_list", json::array({{{"id", "i1"}, {"invNo", "INV-1"}}}));
    json live = entry(10, 10, "INV-1");
    live["source"] = "sales";
    json orphan = entry(20, 20, "INV-2");
    orphan["source"] = "sales";
    ASSERT_TRUE(post(live).ok && post(orphan).ok && post(entry(5, 5, "X")).ok);
    {
        auto c = ctx();
        json ask = accCleanOrphanedJournals(*c, false);
        EXPECT_EQ(ask["state"], "confirm");
        EXPECT_EQ(ask["title"], "Found 1 orphaned journal entries for deleted invoices");
        EXPECT_EQ(ask["text"], "Delete the 1 orphaned entries from accounts?");
        ASSERT_TRUE(c->commit());
    }
    EXPECT_EQ(book()->entries.size(), 3u);  // asking deletes nothing
    auto c = ctx();
    json done = accCleanOrphanedJournals(*c, true);
    EXPECT_EQ(done["removed"], 1);
    EXPECT_EQ(toasts(c->effects).back(), "✅ Removed 1 orphaned entries");
    ASSERT_TRUE(c->commit());
    EXPECT_EQ(book()->entries.size(), 2u);
    EXPECT_EQ(accGetAuditLog(*ctx())[0]["detail"], "Orphaned");
    EXPECT_EQ(accCleanOrphanedJournals(*ctx(), false)["text"], "✅ No orphaned entries — accounts are clean!");
}

TEST_F(JournalTest, DeduplicateKeepsTheFirstAndEveryDeliberateRepeat) {
    PostResult a = post(entry(1, 1, "D"));
    json again = entry(1, 1, "D");
    again["allowDuplicate"] = true;
    ASSERT_TRUE(post(again).ok);  // posted on purpose: kept
    {
        auto c = ctx();
        JournalEntry copy = entryFromJson(entry(1, 1, "D"));
        copy.id = "JE_copy";
        // Appended straight to the store, skipping the duplicate check on posting, so the book
        // holds an unintended copy.
        journal_store::append(c->txn, accBookKey(*c), std::move(copy));
        ASSERT_TRUE(c->commit());
    }
    auto c = ctx();
    // Only the copy is removed. The first post and the allowDuplicate repeat both stay.
    EXPECT_EQ(accDeduplicateJournals(*c), 1);
    ASSERT_TRUE(c->commit());
    ASSERT_EQ(book()->entries.size(), 2u);
    EXPECT_EQ(book()->entries[0]->id, a.id);
    EXPECT_NE(book()->entries[1]->id, "JE_copy");
}

TEST_F(JournalTest, AuditLogKeepsTheLast500) {
    auto c = ctx();
    JournalEntry e = entryFromJson(entry(12.5, 12.5, "R"));
    // 505 entries against a cap of 500. The five oldest are dropped, so the log starts at JE_5.
    for (int i = 0; i < 505; ++i) {
        e.id = "JE_" + std::to_string(i);
        accLogAudit(*c, "POST", e, accLinesDetail(e));
    }
    ASSERT_TRUE(c->commit());
    json log = accGetAuditLog(*ctx());
    ASSERT_EQ(log.size(), 500u);
    EXPECT_EQ(log[0]["id"], "JE_5");
    EXPECT_EQ(log[499]["detail"], "Lines: Dr Cash in Hand 12.50 | Cr Capital Account 12.50");
}

TEST(JournalIds, FormatAndUniqueness) {
    std::set<std::string> ids;
    const std::regex shape("^JE_[0-9a-f]{20}$");
    // 10000 generated ids must all match the JE_ plus 20-hex form and all differ.
    for (int i = 0; i < 10000; ++i) {
        std::string id = accNewJournalId();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 10000u);
}

TEST(JournalFy, RangesAndTheCurrentYear) {
    auto r = accGetFYRange("2026-27");
    EXPECT_EQ(r.from, "2026-04-01");
    EXPECT_EQ(r.to, "2027-03-31");
    // The year changes between 31 March and 1 April. The choices are the current year and the two
    // before it.
    EXPECT_EQ(accFYOf(Date{2027, 3, 31}), "2026-27");
    EXPECT_EQ(accFYOf(Date{2027, 4, 1}), "2027-28");
    EXPECT_EQ(accFYChoices(Date{2027, 4, 1}), (std::vector<std::string>{"2027-28", "2026-27", "2025-26"}));
    JournalEntry e;
    EXPECT_TRUE(accJournalInFY(e, r));  // no date: every year
    e.date = "2027-03-31";
    EXPECT_TRUE(accJournalInFY(e, r));
    e.date = "2027-04-01";
    EXPECT_FALSE(accJournalInFY(e, r));
    // An ill-formed year span gives an empty range.
    EXPECT_TRUE(accGetFYRange("2026-28").from.empty());
}

TEST_F(JournalTest, StampMovesWithEveryChangeEvenWhenTotalsDoNot) {
    // The stamp counts entries and debit paise; 100 rupees gives 10000.
    const auto empty = accJournalStamp(*ctx());
    ASSERT_TRUE(post(entry(100, 100, "S")).ok);
    const auto one = accJournalStamp(*ctx());
    EXPECT_NE(one, empty);
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(one.drPaise, 10000);
    auto c = ctx();
    // The rename leaves every total unchanged, yet the stamp must still move, even inside the
    // uncommitted context.
    ASSERT_TRUE(accRewriteJournals(*c, [](JournalEntry& e) { return e.lines[0].ledger = "Cash", true; }).ok);
    EXPECT_NE(accJournalStamp(*c), one);  // this request's own change counts
    ASSERT_TRUE(c->commit());
    const auto renamed = accJournalStamp(*ctx());
    EXPECT_EQ(renamed.drPaise, one.drPaise);
    EXPECT_NE(renamed, one);
}

// A book that cannot be read is an error on the page, never an empty book that reports and postings
// would take for the truth.
TEST_F(JournalTest, UnreadableBookIsAnErrorNotAnEmptyBook) {
    // An entry with no ref or source, and lines that leave out their zero side.
    ASSERT_TRUE(post(json{{"date", "2026-06-10"},
                          {"narration", "Cash sale"},
                          {"lines", {{{"ledger", "Cash"}, {"dr", 100}}, {{"ledger", "Sales"}, {"cr", 100}}}}})
                    .ok);
    // The store is closed first so the database can be edited directly. Every row's extra column
    // then gets text that is not valid JSON.
    store.reset();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "store.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE journal_entries SET extra = '{damaged'", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    store = LocalStore::open(dir / "store.db");
    try {
        // Reading the damaged book must throw a 503 "books_unreadable" ApiError instead of
        // returning an empty book.
        book();
        FAIL() << "an unreadable book was read as a book";
    } catch (const kovira::platform::ApiError& e) {
        EXPECT_EQ(e.status, 503);
        EXPECT_EQ(e.code, "books_unreadable");
    }
    // Nor is a posting checked against an empty book.
    auto c = ctx();
    bool refused = false;
    // Either a refused result or a thrown ApiError counts, as long as the post does not go
    // through.
    try {
        refused = !accPost(*c, json{{"date", "2026-06-11"},
                                    {"narration", "Second"},
                                    {"lines", {{{"ledger", "Cash"}, {"dr", 5}}, {{"ledger", "Sales"}, {"cr", 5}}}}})
                       .ok;
    } catch (const kovira::platform::ApiError&) {
        refused = true;
    }
    EXPECT_TRUE(refused);
}
