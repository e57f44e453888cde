/*
 * Tests the bulk posting sweeps over saved sales invoices against a real store opened in a
 * temporary directory. Each test saves invoice records, sometimes posts or locks a month first,
 * then runs one sweep inside a committed request. It checks the sweep's counts, the toasts it
 * emits, the entries in the books and the posted flag on each saved record. Amounts read back from
 * the books are in paise, so 2230 rupees shows as 223000.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../platform/store_test_dir.hpp"
#include "sample_invoices.hpp"
#include "books/doc_sweeps.hpp"
#include "books/journal_engine.hpp"
#include "sales/invoice_posting.hpp"
#include "common/json.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "sales/invoice.hpp"

using namespace kovira;
using namespace kovira::books;
using kovira::platform::Identity;
using kovira::platform::LocalStore;
using kovira::platform::RequestContext;
using kovira::platform::Workspace;
using kovira::testing::TempDir;
namespace keys = kovira::platform::keys;

namespace {

constexpr int64_t kNow = 1767225600000;  // 2026-01-01T00:00:00Z

// Intra-state (both GSTINs in state 33): rate @ 18 % and 2 × rate/2 @ 5 %, given as numbers; no due date.
json form(const std::string& no, const std::string& buyer, double rate = 1000) {
    json f = kovira::testing::sampleInvoice(no, buyer);
    // Removing the due date leaves the built record without one.
    f.erase("invDue");
    f["rows"] = {{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", 1}, {"rate", rate}, {"gst", 18}},
                 {{"desc", "Gadget"}, {"hsn", "8472"}, {"qty", 2}, {"rate", rate / 2}, {"gst", 5}}};
    return f;
}

// Builds with a fixed clock, so the dates in each record are the same on every run.
json record(const json& f) {
    sales::InvoiceBuildOptions o;
    o.nowMs = kNow;
    return sales::buildInvoice(f, json::object(), o).record;
}

// Each test gets its own store file and a workspace signed in as the owner.
class PostingSweeps : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;

    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setUser(Identity{"owner@acme.in", "Owner", "client", "uid-1"});
        // Registered in SetUp, so each test runs with the sales document sweep in place.
        registerSalesDocSweep();
    }

    // Runs `fn` as one request that commits; returns its toasts.
    template <class F>
    std::vector<std::string> request(F&& fn) {
        // The context is committed inside this helper, so the caller sees the effects after
        // commit. A failed commit is reported but does not stop the test.
        RequestContext ctx(ws, *store);
        fn(ctx);
        EXPECT_TRUE(ctx.commit());
        std::vector<std::string> toasts;
        for (const auto& e : ctx.effects.toJson())
            if (e.value("kind", "") == "toast") toasts.push_back(e.value("text", ""));
        return toasts;
    }
    void saveInvoices(const json& list) {
        request([&](RequestContext& ctx) { ASSERT_TRUE(ctx.setList(keys::kInvSavedList, list)); });
    }
    // Read in a fresh context that is never committed, so it only reads.
    json saved() {
        RequestContext ctx(ws, *store);
        return ctx.getList(keys::kInvSavedList);
    }
    std::vector<std::shared_ptr<const JournalEntry>> book() {
        RequestContext ctx(ws, *store);
        JournalView v = accJournals(ctx);
        // An empty view yields no entries, so an empty book compares as an empty vector.
        return v ? v->entries : std::vector<std::shared_ptr<const JournalEntry>>{};
    }
    std::shared_ptr<const JournalEntry> entryOf(const std::string& ref) {
        for (const auto& e : book())
            if (e->ref == ref) return e;
        return nullptr;
    }
    static std::vector<std::string> lines(const JournalEntry& e) {
        std::vector<std::string> out;
        for (const auto& l : e.lines)
            out.push_back((l.dr.v ? "Dr|" + l.ledger + "|" + std::to_string(l.dr.v)
                                     : "Cr|" + l.ledger + "|" + std::to_string(l.cr.v)));
        return out;
    }
    // A sales entry posted with the whole tax as IGST.
    void postIgstEntry(const std::string& ref, const std::string& buyer, double taxable, double igst) {
        request([&](RequestContext& ctx) {
            const json entry{{"date", "2026-01-20"},
                             {"narration", "Sales Invoice " + ref + " to " + buyer},
                             {"ref", ref},
                             {"source", "sales"},
                             {"lines",
                              {{{"ledger", buyer}, {"group", "Sundry Debtors"}, {"dr", taxable + igst}, {"cr", 0}},
                               {{"ledger", "Sales - Goods"}, {"group", "Direct Income"}, {"dr", 0}, {"cr", taxable}},
                               {{"ledger", "GST Output - IGST"}, {"group", "Current Liabilities"}, {"dr", 0}, {"cr", igst}}}}};
            ASSERT_TRUE(accPost(ctx, entry).ok);
        });
    }
};

}  // namespace

TEST_F(PostingSweeps, SweepPostsOnlyWhatIsNotInTheBooks) {
    const json a = record(form("INV-A", "Alpha Traders"));
    const json b = record(form("INV-B", "Beta Stores"));
    const json zero = record(form("INV-Z", "Zero Ltd", 0));
    // A record flagged as migrated should never be listed or posted.
    json migrated = record(form("INV-M", "Old Books Co"));
    migrated["atMigrated"] = true;
    saveInvoices(json::array({a, b, zero, migrated}));
    // Only A is in the books before the sweep.
    request([&](RequestContext& ctx) { ASSERT_TRUE(accPostSalesInvoice(ctx, a).ok); });

    // Listed as unposted: B (no entry), the zero invoice (has rows, never posted); not A, not the migrated one.
    {
        RequestContext ctx(ws, *store);
        std::vector<std::string> nos;
        for (const auto& d : accUnpostedDocs(ctx)) nos.push_back(d.docNo);
        EXPECT_EQ(nos, (std::vector<std::string>{"INV-B", "INV-Z"}));
    }

    SweepResult r;
    // B is the only invoice without an entry, so it is the one posted. A matches its existing
    // entry and the zero invoice cannot be posted, which makes 2 skipped. The migrated record
    // counts as neither.
    const auto toasts = request([&](RequestContext& ctx) { r = regPostAllSales(ctx); });
    EXPECT_EQ(r.posted, 1);
    EXPECT_EQ(r.skipped, 2);  // A unchanged, the zero invoice
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(toasts, std::vector<std::string>{"📒 Posted 1 new · 2 already posted/skipped"});
    const auto after = book();
    ASSERT_EQ(after.size(), 2u);
    ASSERT_TRUE(entryOf("INV-B"));
    // The numbers from form(): 2000 taxable plus 115 CGST and 115 SGST, in paise.
    EXPECT_EQ(lines(*entryOf("INV-B")), (std::vector<std::string>{"Dr|Beta Stores|223000", "Cr|Sales - Goods|200000",
                                                                  "Cr|GST Output - CGST|11500", "Cr|GST Output - SGST|11500"}));
    for (const auto& inv : saved()) {
        const std::string no = inv["invNo"];
        // The sweep marks B as posted. The zero and migrated records stay unflagged.
        EXPECT_EQ(sales::recordFlag(inv, "posted"), no == "INV-A" || no == "INV-B") << no;
    }

    // Nothing new the second time; the whole-book sweep then posts nothing and names the zero invoice.
    request([&](RequestContext& ctx) { r = regPostAllSales(ctx); });
    EXPECT_EQ(r.posted, 0);
    // A and B are now unchanged and the zero invoice is still skipped, which makes 3.
    EXPECT_EQ(r.skipped, 3);
    PostAllResult all;
    const auto allToasts = request([&](RequestContext& ctx) { all = accPostAllGo(ctx); });
    EXPECT_EQ(all.entries, 0);
    // The zero invoice is the one doc still pending.
    EXPECT_EQ(all.pending, 1);
    EXPECT_EQ(allToasts, std::vector<std::string>{
                             "📒 Posted 0 entries to the books. 1 still pending — check those docs for a missing amount/date."});
    EXPECT_EQ(book().size(), 2u);
}

TEST_F(PostingSweeps, RefusedPostsAreCountedAsFailed) {
    saveInvoices(json::array({record(form("INV-A", "Alpha Traders")), record(form("INV-B", "Beta Stores")),
                              record(form("INV-C", "Gamma Mills"))}));
    // Locking the invoices' month makes every post fail. The sweep keeps going and counts each
    // failure rather than stopping.
    request([&](RequestContext& ctx) { ASSERT_TRUE(ctx.set(kAccLockedMonths, json::array({"2026-01"}))); });
    SweepResult r;
    const auto toasts = request([&](RequestContext& ctx) { r = regPostAllSales(ctx); });
    EXPECT_EQ(r.failed, 3);
    EXPECT_EQ(r.posted, 0);
    // The lock is told once, not once per invoice.
    EXPECT_EQ(toasts, (std::vector<std::string>{"🔒 2026-01 is locked — unlock the month to post entries dated in it.",
                                                "📒 Posted 0 new · 0 already posted/skipped · 3 failed"}));
    EXPECT_TRUE(book().empty());
    for (const auto& inv : saved()) EXPECT_FALSE(sales::recordFlag(inv, "posted"));
}

TEST_F(PostingSweeps, GstTypeRepairSplitsIgstOfAnIntraStateInvoice) {
    saveInvoices(json::array({record(form("INV-A", "Alpha Traders"))}));
    // IGST of 230.01 is 23001 paise. This is split 11501 CGST + 11500 SGST, so the odd paisa goes
    // to CGST and the buyer's debit stays 223001.
    postIgstEntry("INV-A", "Alpha Traders", 2000, 230.01);  // an odd paisa: the halves must still add up
    // No saved invoice has this number, so its buyer's GSTIN is unknown and the entry is skipped,
    // not changed.
    postIgstEntry("INV-X", "Unknown Buyer", 100, 18);        // no invoice on file

    GstFixResult r;
    auto toasts = request([&](RequestContext& ctx) { r = regFixGstType(ctx); });
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.fixed, 1);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(toasts, std::vector<std::string>{"🔧 Fixed 1 invoice(s) with wrong GST type · 1 skipped (no GSTIN on file)"});
    const auto e = entryOf("INV-A");
    ASSERT_TRUE(e);
    EXPECT_EQ(lines(*e), (std::vector<std::string>{"Dr|Alpha Traders|223001", "Cr|Sales - Goods|200000",
                                                   "Cr|GST Output - CGST|11501", "Cr|GST Output - SGST|11500"}));
    // The CGST line keeps the group of the IGST line it replaced, not the group a resolver would
    // give.
    EXPECT_EQ(e->lines[2].group, "Current Liabilities");
    EXPECT_EQ(e->totalDr(), e->totalCr());
    // The skipped entry keeps its IGST line as it was.
    EXPECT_EQ(lines(*entryOf("INV-X"))[2], "Cr|GST Output - IGST|1800");
    {
        RequestContext ctx(ws, *store);
        const json log = accGetAuditLog(ctx);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back()["action"], "EDIT");
        EXPECT_EQ(log.back()["detail"], "Corrected GST type (→ CGST+SGST intra-state) for Invoice INV-A");
    }

    // Run again: already right.
    toasts = request([&](RequestContext& ctx) { r = regFixGstType(ctx); });
    // After the repair the entry is already intra-state, so a second run fixes nothing and still
    // reports the one skipped entry.
    EXPECT_EQ(r.fixed, 0);
    EXPECT_EQ(toasts, std::vector<std::string>{"✅ No GST-type errors found · 1 skipped (no GSTIN on file)"});
}

TEST_F(PostingSweeps, GstTypeRepairIsRefusedInALockedMonthWithNothingChanged) {
    saveInvoices(json::array({record(form("INV-A", "Alpha Traders"))}));
    postIgstEntry("INV-A", "Alpha Traders", 2000, 230);
    const auto before = lines(*entryOf("INV-A"));
    request([&](RequestContext& ctx) { ASSERT_TRUE(ctx.set(kAccLockedMonths, json::array({"2026-01"}))); });
    GstFixResult r;
    const auto toasts = request([&](RequestContext& ctx) { r = regFixGstType(ctx); });
    // The lock makes the repair refuse outright (ok is false), rather than counting the entry as
    // skipped.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fixed, 0);
    EXPECT_EQ(toasts, std::vector<std::string>{"🔒 Locked month — unlock it to change this entry."});
    EXPECT_EQ(lines(*entryOf("INV-A")), before);
    RequestContext ctx(ws, *store);
    // The log may be empty, or its last record may be some other action, as long as no EDIT was
    // recorded.
    EXPECT_TRUE(accGetAuditLog(ctx).empty() || accGetAuditLog(ctx).back()["action"] != "EDIT");
}
