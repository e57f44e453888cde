/*
 * Tests planPost, which turns a posting request and PostFacts into either a PostRefusal, carrying
 * a kind and the user's text, or a PostPlan holding the entry to store. Each case starts from the
 * facts built by open and changes only what it tests. The refusal table also fixes the order of
 * checks: the gates come before the request is parsed, and a month lock comes before balance. The
 * last test runs readPostOptions and applyPostOptions to carry request keys into the facts before
 * planning.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "books/posting_rules.hpp"

using namespace kovira;
using namespace kovira::books;

namespace {

// Amounts are rupees as doubles, while plans report paise: 1000 against 999.97 leaves a gap of 3.
json line(const std::string& ledger, double dr, double cr) {
    return {{"ledger", ledger}, {"group", ""}, {"dr", dr}, {"cr", cr}};
}

// Debits Cash in Hand by dr and credits Capital Account by cr, so unequal amounts make an
// unbalanced entry.
json entry(double dr, double cr, const std::string& date = "2026-06-10", const std::string& source = "manual") {
    return {{"date", date}, {"ref", "V-1"}, {"source", source},
            {"lines", json::array({line("Cash in Hand", dr, 0), line("Capital Account", 0, cr)})}};
}

// Accounting is enabled, today is fixed at 2026-06-15 and JE_new is the id of a new entry; cases
// change the rest.
PostFacts open() {
    PostFacts f;
    f.canAccount = true;
    f.today = "2026-06-15";
    f.newId = "JE_new";
    return f;
}

}  // namespace

TEST(PostingRules, DecidesEachRefusalByKind) {
    struct Case {
        const char* name;
        json request;
        std::function<void(PostFacts&)> facts;
        Refusal kind;
        std::string text;  // "" : not checked
    };
    // 2026-02-30 has the right shape but is no calendar day. Dr 1000 against Cr 998.99 is out by
    // 1.01 and refused, while the next test accepts 1000 against 999, out by 1.00, so the allowed
    // gap lies between the two, on either side.
    const std::vector<Case> cases = {
        {"not enabled", entry(10, 10), [](PostFacts& f) { f.canAccount = false; }, Refusal::NotEnabled,
         "📒 Accounting is not enabled for your account. Nothing was posted."},
        {"read-only", entry(10, 10), [](PostFacts& f) { f.readOnly = "🔒 This account is frozen."; },
         Refusal::ReadOnly, "🔒 This account is frozen."},
        // The gates come before the entry is read.
        {"read-only, unreadable entry", json::array(), [](PostFacts& f) { f.readOnly = "read only"; },
         Refusal::ReadOnly, "read only"},
        {"a line that is not an object", json{{"lines", json::array({5})}}, [](PostFacts&) {}, Refusal::BadInput,
         "❌ Every line must name a ledger and an amount. Nothing was posted."},
        {"bad date", entry(10, 10, "2026-02-30"), [](PostFacts&) {}, Refusal::BadInput,
         "❌ Invalid date \"2026-02-30\" — use YYYY-MM-DD. Nothing was posted."},
        {"bad amount", json{{"lines", json::array({{{"ledger", "Cash"}, {"dr", "12,5"}}})}}, [](PostFacts&) {},
         Refusal::BadInput, "❌ Invalid amount on ledger \"Cash\". Nothing was posted."},
        {"lines not a list", json{{"lines", "Cash"}}, [](PostFacts&) {}, Refusal::BadInput,
         "❌ The entry's lines must be a list. Nothing was posted."},
        {"over the tolerance", entry(1000, 998.99), [](PostFacts&) {}, Refusal::Unbalanced,
         "Journal entry not balanced! Dr=1000.00 Cr=998.99 — out by 1.01. Nothing was posted."},
        {"over the tolerance, credit side", entry(998.99, 1000), [](PostFacts&) {}, Refusal::Unbalanced, ""},
        {"locked month", entry(10, 10), [](PostFacts& f) { f.lockedMonths = {"2026-06"}; }, Refusal::MonthLocked,
         "🔒 2026-06 is locked — unlock the month to post entries dated in it."},
        // No date: today's month decides.
        {"locked month, dated today", json{{"lines", json::array()}},
         [](PostFacts& f) { f.lockedMonths = {"2026-06"}; }, Refusal::MonthLocked, ""},
        {"amending an entry in a locked month", entry(10, 10),
         [](PostFacts& f) {
             // The new date is in open June, but the stored entry is dated in locked April, so the
             // edit is refused with kAccEditLocked.
             f.lockedMonths = {"2026-04"};
             f.forceId = "JE_old";
             f.amended = AmendedEntry{"2026-04-02", "sales", false};
         },
         Refusal::MonthLocked, kAccEditLocked},
        {"amending an entry in a filed period", entry(10, 10),
         [](PostFacts& f) {
             // No month is locked; the amended sales entry's period being filed is alone enough to
             // refuse.
             f.forceId = "JE_old";
             f.amended = AmendedEntry{"2026-04-02", "sales", true};
         },
         Refusal::FiledPeriod, kAccEditFiled},
        // The lock outranks an unbalanced entry: the user is told the month first.
        {"locked and unbalanced", entry(10, 50), [](PostFacts& f) { f.lockedMonths = {"2026-06"}; },
         Refusal::MonthLocked, ""},
    };
    for (const auto& c : cases) {
        PostFacts f = open();
        // A fresh copy of the open facts per case keeps edits from leaking into later cases.
        c.facts(f);
        const PostDecision d = planPost(c.request, f);
        const auto* no = std::get_if<PostRefusal>(&d);
        ASSERT_NE(no, nullptr) << c.name;
        EXPECT_EQ(no->kind, c.kind) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(no->text, c.text) << c.name;
        }
    }
}

TEST(PostingRules, PlansTheStoredEntry) {
    struct Case {
        const char* name;
        json request;
        std::function<void(PostFacts&)> facts;
        int64_t rounding;  // expected Dr − Cr taken by the rounding line
    };
    // Rounding is Dr − Cr in paise: 1000 − 999 rupees gives 100 and 999.97 − 1000 gives −3. A
    // closing entry posts in a locked month, and 2026-07-01 lies outside the locked 2026-06.
    const std::vector<Case> cases = {
        {"balanced", entry(1000, 1000), [](PostFacts&) {}, 0},
        {"one rupee more debit", entry(1000, 999), [](PostFacts&) {}, 100},
        {"a few paise more credit", entry(999.97, 1000), [](PostFacts&) {}, -3},
        {"closing entry in a locked month", entry(10, 10, "2026-06-10", "closing"),
         [](PostFacts& f) { f.lockedMonths = {"2026-06"}; }, 0},
        {"an open month next to a locked one", entry(10, 10, "2026-07-01"),
         [](PostFacts& f) { f.lockedMonths = {"2026-06"}; }, 0},
        // A closing entry stored in a locked month may be amended; so may a sales entry of an unfiled period.
        {"amending a closing entry in a locked month", entry(10, 10, "2026-07-01"),
         [](PostFacts& f) {
             // The stored entry is a closing one, so its locked month, 2026-06, does not block the
             // edit to an open date.
             f.lockedMonths = {"2026-06"};
             f.forceId = "JE_old";
             f.amended = AmendedEntry{"2026-06-30", "closing", false};
         },
         0},
    };
    for (const auto& c : cases) {
        PostFacts f = open();
        c.facts(f);
        const PostDecision d = planPost(c.request, f);
        const auto* plan = std::get_if<PostPlan>(&d);
        // The message is built only on failure, when d holds a PostRefusal, so std::get there does
        // not throw.
        ASSERT_NE(plan, nullptr) << c.name << ": " << std::get<PostRefusal>(d).text;
        EXPECT_EQ(plan->rounding.v, c.rounding) << c.name;
        const JournalEntry& e = plan->entry;
        // Any gap goes to a rounding line, so stored totals are equal.
        EXPECT_EQ(e.totalDr(), e.totalCr()) << c.name;
        EXPECT_EQ(e.lines.size(), c.rounding == 0 ? 2u : 3u) << c.name;
        if (c.rounding != 0) {
            EXPECT_EQ(e.lines.back().ledger, "Rounding Off") << c.name;
            EXPECT_EQ(e.lines.back().group, "Indirect Expenses") << c.name;
            // Excess debits mean the rounding line credits the gap: 100 paise gives Cr 100, and −3
            // gives Dr 3.
            EXPECT_EQ(c.rounding > 0 ? e.lines.back().cr.v : e.lines.back().dr.v,
                      c.rounding > 0 ? c.rounding : -c.rounding)
                << c.name;
        }
        EXPECT_EQ(e.id, f.forceId.empty() ? "JE_new" : f.forceId) << c.name;
    }
}

TEST(PostingRules, FillsWhatTheRequestLeftOpen) {
    PostFacts f = open();
    f.activeGstin = "33AAAAA0000A1Z5";
    // No date is given, so the entry takes today, 2026-06-15. The forced id, sequence and
    // duplicate flag are read from the request and applied to the facts before planPost runs.
    json req = {{"source", "payment"},
                {"__forceId", "JE_7"},
                {"__forceSeq", 42},
                {"allowDuplicate", true},
                {"lines", json::array({line("Bank", 5, 0), line("Buyer", 0, 5)})}};
    req["lines"][1]["gstin"] = "29BBBBB0000B1Z5";
    applyPostOptions(readPostOptions(req), f);
    const PostDecision d = planPost(req, f);
    const auto* plan = std::get_if<PostPlan>(&d);
    ASSERT_NE(plan, nullptr);
    const JournalEntry& e = plan->entry;
    EXPECT_EQ(e.date, "2026-06-15");
    EXPECT_EQ(e.id, "JE_7");
    EXPECT_EQ(e.seq.value_or(0), 42);
    EXPECT_TRUE(plan->allowDuplicate);
    // The duplicate allowance is recorded on the stored entry as well as on the plan.
    EXPECT_EQ(e.extra[kDuplicateAllowedMark], true);
    // A line naming no registration takes the active one; a line naming its own keeps it.
    EXPECT_EQ(e.lines[0].extra["gstin"], "33AAAAA0000A1Z5");
    EXPECT_EQ(e.lines[0].extra["gstinAuto"], true);
    EXPECT_EQ(e.lines[1].extra["gstin"], "29BBBBB0000B1Z5");
    EXPECT_FALSE(e.lines[1].extra.contains("gstinAuto"));
    // Without options the entry is new, unmarked and its lines untouched.
    PostFacts plain = open();
    const PostDecision plainDecision = planPost(entry(1, 1), plain);
    const JournalEntry& fresh = std::get<PostPlan>(plainDecision).entry;
    EXPECT_EQ(fresh.id, "JE_new");
    EXPECT_FALSE(fresh.seq.has_value());
    // An entry with no extra at all counts as unmarked, like one whose extra lacks the key.
    EXPECT_TRUE(fresh.extra.is_null() || !fresh.extra.contains(kDuplicateAllowedMark));
    EXPECT_TRUE(fresh.lines[0].extra.is_null() || !fresh.lines[0].extra.contains("gstin"));
}
