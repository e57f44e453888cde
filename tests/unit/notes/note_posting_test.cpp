/*
 * Tests how notes become journal entries. `buildNoteEntry` is checked alone for each note kind,
 * and then `accPostNote`, `accRemoveNoteJournals`, `accPostAllNotes` and `notesUnposted` are run
 * against a `LocalStore` in a temporary directory. `note` builds a saved-note record using each
 * kind's own field names, and `lines` turns an entry into "Dr/Cr ledger amount" strings so
 * expected entries can be written as plain vectors. In the `NoteBooks` fixture each `request` runs
 * one `RequestContext` and commits it, so a later request sees what an earlier one wrote, while
 * `entries` only reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../platform/store_test_dir.hpp"
#include "books/journal_engine.hpp"
#include "notes/note_posting.hpp"
#include "platform/workspace.hpp"

using namespace kovira;
using namespace kovira::notes;
using kovira::books::JournalEntry;
using kovira::platform::Identity;
using kovira::platform::LocalStore;
using kovira::platform::RequestContext;
using kovira::platform::Workspace;
using kovira::testing::TempDir;

namespace {

// `totalTax` and `grandNum` are computed from the arguments, so `note(k, no, 1000, 90, 90, 0)`
// gives totalTax 180 and grandNum 1180. The number, date, party and reference keys come from the
// `NoteKind`, which lets one helper serve all four kinds.
json note(const NoteKind& k, const std::string& no, double taxable, double cgst, double sgst, double igst,
          const std::string& party = "ACME") {
    json n = {{"id", no}, {"taxable", taxable}, {"cgst", cgst}, {"sgst", sgst}, {"igst", igst},
              {"totalTax", cgst + sgst + igst}, {"grandNum", taxable + cgst + sgst + igst}, {"reason", "Other"}};
    n[k.numberField] = no;
    n[k.dateField] = "2026-05-10";
    n[k.partyField] = party;
    // Sales kinds point at an invoice number and purchase kinds at a bill number. The expected
    // narrations below contain these references.
    n[k.refNoField] = k.sales ? "INV-0001" : "PI-2026-0003";
    return n;
}

// A line with a nonzero debit is printed as Dr and any other line as Cr. The stored value is
// divided by 100 before printing, so the expectations carry whole amounts such as 1180.
std::vector<std::string> lines(const JournalEntry& e) {
    std::vector<std::string> out;
    for (const auto& l : e.lines)
        out.push_back(l.dr.v ? "Dr " + l.ledger + " " + std::to_string(l.dr.v / 100)
                             : "Cr " + l.ledger + " " + std::to_string(l.cr.v / 100));
    return out;
}

using V = std::vector<std::string>;

}  // namespace

// A credit note debits returns and output tax and credits the party. A debit note and both
// purchase kinds debit the party and credit sales or purchase and the tax ledger.
TEST(NotePosting, EntryOfEachKind) {
    struct Case {
        Kind kind;
        json n;
        V want;
        std::string narration;
    } cases[] = {
        {Kind::Cn, note(noteKind(Kind::Cn), "CN-2026-0001", 1000, 90, 90, 0),
         V{"Dr Sales Returns 1000", "Dr GST Output - CGST 90", "Dr GST Output - SGST 90", "Cr ACME 1180"},
         "Credit Note CN-2026-0001 against Invoice INV-0001 — ACME"},
        {Kind::Dn, note(noteKind(Kind::Dn), "DN-2026-0001", 1000, 0, 0, 180),
         V{"Dr ACME 1180", "Cr Sales - Goods 1000", "Cr GST Output - IGST 180"},
         "Debit Note DN-2026-0001 against Invoice INV-0001 — ACME"},
        {Kind::Pdn, note(noteKind(Kind::Pdn), "PDN-2026-0001", 1000, 0, 0, 180, "Parts Co"),
         V{"Dr Parts Co 1180", "Cr Purchase - Goods 1000", "Cr GST Input - IGST 180"},
         "Purchase Debit Note PDN-2026-0001 against Bill PI-2026-0003 — Parts Co"},
        // The purchase credit note posts the same lines as the debit note.
        {Kind::Pcn, note(noteKind(Kind::Pcn), "PCN-2026-0001", 1000, 0, 0, 180, "Parts Co"),
         V{"Dr Parts Co 1180", "Cr Purchase - Goods 1000", "Cr GST Input - IGST 180"},
         "Purchase Credit Note PCN-2026-0001 against Bill PI-2026-0003 — Parts Co"},
        // Without a party the note posts to the group itself.
        {Kind::Cn, note(noteKind(Kind::Cn), "CN-2026-0002", 100, 9, 9, 0, ""),
         V{"Dr Sales Returns 100", "Dr GST Output - CGST 9", "Dr GST Output - SGST 9", "Cr Sundry Debtors 118"}, ""},
    };
    for (const auto& c : cases) {
        const NoteKind& k = noteKind(c.kind);
        // The third argument is a different date from the note's own. The expected `e.date` shows
        // that the entry takes the note's date.
        const JournalEntry e = buildNoteEntry(k, c.n, "2026-06-01");
        EXPECT_EQ(lines(e), c.want) << k.code;
        EXPECT_EQ(e.source, k.journalSource);
        EXPECT_EQ(e.date, "2026-05-10");
        // The last case has no expected narration, so that one check is skipped for it.
        if (!c.narration.empty()) EXPECT_EQ(e.narration, c.narration);
        // `isNoteEntry` must recognise the entry it just built by kind and note number. The store
        // tests rely on this matching to find and amend an entry.
        EXPECT_TRUE(isNoteEntry(k, e, strField(c.n, k.numberField)));
    }
}

class NoteBooks : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    const NoteKind& cn = noteKind(Kind::Cn);

    // Each test opens a new store file in its own `TempDir` and sets a user before any request
    // runs.
    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setUser(Identity{"owner@acme.in", "Owner", "client", "uid-1"});
    }
    // Each call builds, runs and commits its own context, and it fails the test if the commit does
    // not succeed. The result of `fn` is passed back unchanged.
    template <class F>
    auto request(F&& fn) {
        RequestContext ctx(ws, *store);
        auto r = fn(ctx);
        EXPECT_TRUE(ctx.commit());
        return r;
    }
    // This reads the journals in a context that is never committed. It gives an empty vector when
    // `accJournals` gives back an empty view.
    std::vector<std::shared_ptr<const JournalEntry>> entries() {
        RequestContext ctx(ws, *store);
        const books::JournalView v = books::accJournals(ctx);
        return v ? v->entries : std::vector<std::shared_ptr<const JournalEntry>>{};
    }
};

// The second post with halved amounts must keep the same `journalId` and leave exactly one entry.
// The party credit becomes 500 + 45 + 45 = 590.
TEST_F(NoteBooks, PostingTwiceAmendsTheOneEntry) {
    json n = note(cn, "CN-2026-0001", 1000, 90, 90, 0);
    const auto first = request([&](RequestContext& ctx) { return accPostNote(ctx, cn, n); });
    ASSERT_TRUE(first.ok) << first.message;
    n["taxable"] = 500;
    n["cgst"] = 45;
    n["sgst"] = 45;
    n["grandNum"] = 590;
    const auto second = request([&](RequestContext& ctx) { return accPostNote(ctx, cn, n); });
    ASSERT_TRUE(second.ok) << second.message;
    EXPECT_EQ(second.journalId, first.journalId);
    const auto all = entries();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->id, first.journalId);
    EXPECT_EQ(lines(*all[0]).back(), "Cr ACME 590");

    n["taxable"] = 0;
    n["cgst"] = 0;
    n["sgst"] = 0;
    n["grandNum"] = 0;
    // A note whose every amount is zero is refused with `kNothingToPost` instead of being posted.
    const auto zero = request([&](RequestContext& ctx) { return accPostNote(ctx, cn, n); });
    EXPECT_FALSE(zero.ok);
    EXPECT_EQ(zero.message, kNothingToPost);
}

TEST_F(NoteBooks, RemovalRefusedInALockedMonthKeepsTheEntry) {
    const json n = note(cn, "CN-2026-0001", 1000, 90, 90, 0);
    ASSERT_TRUE(request([&](RequestContext& ctx) { return accPostNote(ctx, cn, n); }).ok);
    // The locked month contains the note's date. Removal then returns −1 and the entry stays, and
    // after unlocking the same call returns 1.
    request([&](RequestContext& ctx) { return ctx.set(books::kAccLockedMonths, json::array({"2026-05"})); });
    const int refused = request([&](RequestContext& ctx) { return accRemoveNoteJournals(ctx, cn, n); });
    EXPECT_EQ(refused, -1);
    EXPECT_EQ(entries().size(), 1u);
    request([&](RequestContext& ctx) { return ctx.set(books::kAccLockedMonths, json::array()); });
    EXPECT_EQ(request([&](RequestContext& ctx) { return accRemoveNoteJournals(ctx, cn, n); }), 1);
    EXPECT_TRUE(entries().empty());
}

// Of the two stored notes, the second is all zero. The first bulk run posts one note and reports
// one skipped, a second run adds no entry, and afterwards no note is left unposted.
TEST_F(NoteBooks, BulkPostingSkipsZeroNotesAndNeverDuplicates) {
    request([&](RequestContext& ctx) {
        return ctx.setList(cn.listKey, json::array({note(cn, "CN-2026-0001", 1000, 90, 90, 0),
                                                    note(cn, "CN-2026-0002", 0, 0, 0, 0)}));
    });
    const auto first = request([&](RequestContext& ctx) { return accPostAllNotes(ctx, cn, true); });
    EXPECT_EQ(first.message, "📒 Posted 1 credit note(s) to Accounts · 1 skipped ☁️");
    request([&](RequestContext& ctx) { return accPostAllNotes(ctx, cn, true); });
    EXPECT_EQ(entries().size(), 1u);
    EXPECT_TRUE(request([&](RequestContext& ctx) { return notesUnposted(ctx, cn); }).empty());
}
