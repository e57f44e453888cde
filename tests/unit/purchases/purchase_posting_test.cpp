// The entry of a purchase bill, and its posting, re-posting and removal over a real store.
#include "purchases/purchase_posting.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../platform/store_test_dir.hpp"
#include "action_runner.hpp"
#include "books/journal_engine.hpp"
#include "common/json.hpp"
#include "platform/api_router.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "purchases/purchase_save.hpp"

using namespace kovira;
using namespace kovira::books;
using namespace kovira::purchases;
using kovira::platform::Identity;
using kovira::platform::LocalStore;
using kovira::testing::TempDir;
namespace keys = kovira::platform::keys;

namespace {

// Maps each posting role to a fixed ledger name, all in Duties & Taxes. at() throws for a role
// outside the table, so an unexpected role fails the test. The TDS ledger gets the section in
// brackets when one is given, for example TDS Payable (194C).
ResolvedLedger tableResolve(std::string_view role, const ResolveContext& rc) {
    static const std::map<std::string, std::string, std::less<>> t = {
        {"purchase_goods", "Purchase - Goods"},
        {"input_cgst", "GST Input - CGST"},
        {"input_sgst", "GST Input - SGST"},
        {"input_igst", "GST Input - IGST"},
        {"rcm_input_cgst", "RCM Input - CGST"},
        {"rcm_input_sgst", "RCM Input - SGST"},
        {"rcm_input_igst", "RCM Input - IGST"},
        {"rcm_output_cgst", "RCM Output Payable - CGST"},
        {"rcm_output_sgst", "RCM Output Payable - SGST"},
        {"rcm_output_igst", "RCM Output Payable - IGST"},
        {"tds_payable", "TDS Payable"},
    };
    std::string name = t.at(std::string(role));
    if (role == "tds_payable" && !rc.section.empty()) name += " (" + rc.section + ")";
    return {name, "Duties & Taxes"};
}

// Renders each line as Dr|ledger|paise when the debit is non-zero, otherwise as Cr|ledger|paise.
// Amounts are in paise, so 1000000 is ₹10,000.00.
std::vector<std::string> lines(const JournalEntry& e) {
    std::vector<std::string> out;
    for (const auto& l : e.lines)
        out.push_back(l.dr.v ? "Dr|" + l.ledger + "|" + std::to_string(l.dr.v)
                             : "Cr|" + l.ledger + "|" + std::to_string(l.cr.v));
    return out;
}

// A saved bill of one line, supplier and business both in Maharashtra.
json bill(double qty, double rate, bool rcm = false) {
    // qty and rate pass through std::to_string, so they are stored as text such as 2.000000, which
    // a later check compares against.
    json b = {{"id", "PI-2026-0001"},       {"billNo", "PI-2026-0001"}, {"billDate", "2026-01-20"},
              {"supName", "Ravi Transport"}, {"supGstin", "27AAACR5055K1Z7"}, {"supState", "Maharashtra"},
              {"buyerGstin", "27AAPFU0939F1ZV"}, {"itemType", "goods"},
              {"rows", json::array({{{"desc", "Freight"}, {"hsn", "9965"}, {"qty", std::to_string(qty)},
                                     {"unit", "NOS"}, {"rate", std::to_string(rate)}, {"gst", "18"}}})}};
    // Reverse-charge flags, with rcmRate matching the 18% self-assessed in the expected lines.
    if (rcm) {
        b["rcmOn"] = true;
        b["rcmCat"] = "legal";
        b["rcmRate"] = 18;
    }
    return b;
}

}  // namespace

TEST(PurchasePosting, ReverseChargePostsMatchingRcmInputAndOutputAndNoChargedTax) {
    // Under reverse charge no tax is charged on the bill, so the total equals the 10,000 taxable
    // value.
    const PurchasePostingInput in = purchasePostingInput(bill(1, 10000, true), json::object());
    EXPECT_EQ(in.total, 10000);
    EXPECT_EQ(in.cgst + in.sgst + in.igst, 0);
    const JournalEntry e = buildPurchaseEntry(in, tableResolve);
    // 18% of ₹10,000 is self-assessed as ₹900 CGST and ₹900 SGST (90000 paise each). Each is
    // debited as RCM input and credited as RCM output, so the supplier is credited only ₹10,000.
    EXPECT_EQ(lines(e), (std::vector<std::string>{"Dr|Purchase - Goods|1000000", "Dr|RCM Input - CGST|90000",
                                                  "Dr|RCM Input - SGST|90000", "Cr|Ravi Transport|1000000",
                                                  "Cr|RCM Output Payable - CGST|90000",
                                                  "Cr|RCM Output Payable - SGST|90000"}));
    EXPECT_EQ(e.totalDr(), e.totalCr());
    EXPECT_EQ(e.lines[3].group, "Sundry Creditors");
    // The creditor line opens a new bill reference for the full amount, due on the bill date.
    EXPECT_EQ(e.lines[3].extra["bills"][0], (json{{"ref", "PI-2026-0001"}, {"type", "new"}, {"amount", 10000},
                                                  {"dueDate", "2026-01-20"}}));
    EXPECT_EQ(e.narration, "Purchase from Ravi Transport [PI-2026-0001] [RCM ₹1,800.00 self-assessed]");
    EXPECT_EQ(e.source, "purchase");
    EXPECT_EQ(e.docType, "bill");

    // Another state: all of it IGST.
    json inter = bill(1, 10000, true);
    // A Karnataka supplier against a Maharashtra business, so the whole 18% is posted as IGST.
    inter["supGstin"] = "29AAACR5055K1Z3";
    inter["supState"] = "Karnataka";
    EXPECT_EQ(lines(buildPurchaseEntry(purchasePostingInput(inter, json::object()), tableResolve)),
              (std::vector<std::string>{"Dr|Purchase - Goods|1000000", "Dr|RCM Input - IGST|180000",
                                        "Cr|Ravi Transport|1000000", "Cr|RCM Output Payable - IGST|180000"}));
}

TEST(PurchasePosting, TdsGoesToTheSectionLedgerAndTheSupplierIsCreditedNet) {
    // The input is built by hand, without a bill, so only the entry builder is tested.
    PurchasePostingInput in;
    in.ref = "B-77";
    in.date = "2026-01-20";
    in.supplierName = "Ravi Transport";
    in.taxable = 50000;
    in.cgst = 4500;
    in.sgst = 4500;
    in.total = 59000;
    in.tdsAmt = 1000;
    in.tdsSection = "194C";
    const JournalEntry e = buildPurchaseEntry(in, tableResolve);
    // The supplier is credited the total less TDS: 59,000 − 1,000 = 58,000 (5800000 paise). The
    // withheld 1,000 goes to the section's payable ledger.
    EXPECT_EQ(lines(e), (std::vector<std::string>{"Dr|Purchase - Goods|5000000", "Dr|GST Input - CGST|450000",
                                                  "Dr|GST Input - SGST|450000", "Cr|TDS Payable (194C)|100000",
                                                  "Cr|Ravi Transport|5800000"}));
    EXPECT_EQ(e.narration, "Purchase from Ravi Transport [B-77] (TDS ₹1,000.00 withheld — 194C)");
    // The saved bill's amount and section are what is posted.
    json b = bill(1, 50000);
    b["tdsAmt"] = 1000;
    b["tdsSection"] = "194C";
    // The posting input takes tdsAmt and tdsSection from the saved bill. The total is 50,000 plus
    // 18%, which is 59,000.
    const PurchasePostingInput saved = purchasePostingInput(b, json::object());
    EXPECT_EQ(saved.tdsAmt, 1000);
    EXPECT_EQ(saved.tdsSection, "194C");
    EXPECT_EQ(saved.total, 59000);
}

// ---- with the books ------------------------------------------------------------------------------

class PurchaseBooks : public ::testing::Test {
protected:
    // Each test gets a fresh directory and store, so bills and books never carry over between
    // tests.
    TempDir dir;
    std::unique_ptr<LocalStore> store;
    platform::Workspace ws;
    platform::ApiRouter router;

    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        // The user is set before any route runs, since every call and context goes through this
        // workspace.
        ws.setUser(Identity{"owner@acme.in", "Owner", "client", "uid-1"});
        platform::registerPurchaseApi(router);
    }
    // Runs one route through the router as this user. refused(), code and message report a
    // refusal.
    kovira::testing::ActionResult call(const std::string& route, const json& body) {
        return kovira::testing::runAction(router, ws, *store, route, body);
    }
    // Reads the journal. An empty view gives no entries instead of failing.
    std::vector<std::shared_ptr<const JournalEntry>> book() {
        platform::RequestContext ctx(ws, *store);
        JournalView v = accJournals(ctx);
        return v ? v->entries : std::vector<std::shared_ptr<const JournalEntry>>{};
    }
    json bills() {
        platform::RequestContext ctx(ws, *store);
        return ctx.getList(keys::kPiSavedList);
    }
    // Writes the locked-months list and commits it. A failed ASSERT here returns only from this
    // helper, not from the test.
    void lockMonth(const char* month) {
        platform::RequestContext ctx(ws, *store);
        ASSERT_TRUE(ctx.set(kAccLockedMonths, json::array({month})));
        ASSERT_TRUE(ctx.commit());
    }
};

TEST_F(PurchaseBooks, PostSkipUnchangedRePostInPlaceAndTrialBalance) {
    json b = bill(1, 10000, true);
    b["tdsOn"] = true;
    // With TDS on, the section 194C|1 gives TDS of 100 on 10,000, posted to the ledger TDS Payable
    // (194C), as the toast and the lines show.
    b["tdsSection"] = "194C|1";
    ASSERT_FALSE(call("pi/save", b).refused());
    auto posted = call("pi/post", json{{"id", "PI-2026-0001"}});
    ASSERT_FALSE(posted.refused()) << posted.message;
    EXPECT_EQ(kovira::testing::toastTexts(posted.effects),
              (std::vector<std::string>{"Purchase posted to accounts. Dr: Purchase + GST Input | Cr: Ravi Transport",
                                        "Posted to Accounts: Dr Purchase ₹10,000.00 | TDS ₹100.00 | Cr Ravi Transport "
                                        "₹9,900.00"}));
    auto b1 = book();
    ASSERT_EQ(b1.size(), 1u);
    const std::string id = b1[0]->id;
    // RCM and TDS together: the supplier gets 10,000 − 100 = 9,900, and the RCM pair still
    // balances itself.
    EXPECT_EQ(lines(*b1[0]), (std::vector<std::string>{"Dr|Purchase - Goods|1000000", "Dr|RCM Input - CGST|90000",
                                                       "Dr|RCM Input - SGST|90000", "Cr|TDS Payable (194C)|10000",
                                                       "Cr|Ravi Transport|990000", "Cr|RCM Output Payable - CGST|90000",
                                                       "Cr|RCM Output Payable - SGST|90000"}));
    {  // The trial balance of the books balances.
        platform::RequestContext ctx(ws, *store);
        int64_t dr = 0, cr = 0;
        for (const auto& t : accLedgerTotals(ctx)) dr += t.drPaise, cr += t.crPaise;
        EXPECT_EQ(dr, cr);
        // Debits are 10,000 + 900 + 900 = 11,800, which is 1180000 in paise.
        EXPECT_EQ(dr, 1180000);
    }

    // Posted again unchanged: skipped.
    auto again = call("pi/post", json{{"id", "PI-2026-0001"}});
    ASSERT_FALSE(again.refused());
    // An unchanged re-post is skipped and reports changed as false.
    EXPECT_EQ(again.answer["changed"], false);
    EXPECT_EQ(kovira::testing::toastTexts(again.effects),
              std::vector<std::string>{
                  "⚠️ Purchase PI-2026-0001 from Ravi Transport already posted with same amount ₹10,000.00. Skipped."});

    // Edited and saved: the same entry is amended by the save itself.
    json edited = b;
    // editingId marks the save as an edit of the already posted bill.
    edited["editingId"] = "PI-2026-0001";
    edited["rows"][0]["rate"] = "12000";
    auto saved = call("pi/save", edited);
    ASSERT_FALSE(saved.refused()) << saved.message;
    EXPECT_EQ(saved.answer["message"], "✅ Purchase bill PI-2026-0001 saved — and posted to your books 📒");
    auto b2 = book();
    ASSERT_EQ(b2.size(), 1u);
    EXPECT_EQ(b2[0]->id, id);
    // The entry keeps its id. Debits become 12,000 plus CGST and SGST of 1,080 each (9% of
    // 12,000), in paise.
    EXPECT_EQ(b2[0]->totalDr().v, 1200000 + 2 * 108000);

    // The register says so.
    auto reg = call("pi/list", json::object());
    ASSERT_EQ(reg.answer["bills"].size(), 1u);
    EXPECT_EQ(reg.answer["bills"][0]["booksText"], "in books");
}

TEST_F(PurchaseBooks, LockedMonthRefusesTheSaveOfABookedBillAndKeepsItOnDelete) {
    const json b = bill(2, 500);
    ASSERT_FALSE(call("pi/save", b).refused());
    ASSERT_FALSE(call("pi/post", json{{"id", "PI-2026-0001"}}).refused());
    // The bill is dated 2026-01-20, so locking 2026-01 covers its entry.
    lockMonth("2026-01");

    json edited = b;
    edited["editingId"] = "PI-2026-0001";
    edited["rows"][0]["qty"] = "3";
    auto save = call("pi/save", edited);
    EXPECT_TRUE(save.refused());
    EXPECT_EQ(save.code, "locked");
    // The stored bill is unchanged: qty is still the to_string text of 2.
    EXPECT_EQ(bills()[0]["rows"][0]["qty"], "2.000000");

    // Even when confirmed, the delete is refused in a locked month, and both the bill and its
    // entry stay.
    auto del = call("pi/delete", json{{"id", "PI-2026-0001"}, {"confirmed", true}});
    EXPECT_TRUE(del.refused());
    EXPECT_EQ(bills().size(), 1u);
    EXPECT_EQ(book().size(), 1u);

    // Unlocked, the entry leaves first, then the bill.
    {
        platform::RequestContext ctx(ws, *store);
        ASSERT_TRUE(ctx.set(kAccLockedMonths, json::array()));
        ASSERT_TRUE(ctx.commit());
    }
    del = call("pi/delete", json{{"id", "PI-2026-0001"}, {"confirmed", true}});
    ASSERT_FALSE(del.refused()) << del.message;
    // The answer reports the one journal entry that the delete reversed.
    EXPECT_EQ(del.answer["message"], "✅ Invoice deleted + 1 journal entry reversed");
    EXPECT_TRUE(bills().empty());
    EXPECT_TRUE(book().empty());
}

// A server that refuses every delete, as an unreachable one does.
struct RefusingServer final : JournalServer {
    // commit returns a default ServerCommit, and remove always reports failure.
    ServerCommit commit(platform::RequestContext&, const JournalEntry&) override { return {}; }
    bool remove(platform::RequestContext&, const JournalEntry&) override { return false; }
};

TEST_F(PurchaseBooks, ServerRefusingTheRemovalKeepsTheBill) {
    ASSERT_FALSE(call("pi/save", bill(1, 100)).refused());
    ASSERT_FALSE(call("pi/post", json{{"id", "PI-2026-0001"}}).refused());
    RefusingServer refusing;
    // Installed only around the delete and cleared right after, so the reads below run without it.
    ws.setJournalServer(&refusing);
    auto del = call("pi/delete", json{{"id", "PI-2026-0001"}, {"confirmed", true}});
    ws.setJournalServer(nullptr);
    // When the journal entry cannot be removed, the bill is kept too, so both counts stay at one.
    EXPECT_TRUE(del.refused());
    EXPECT_EQ(del.message, kBillJournalNotRemoved);
    EXPECT_EQ(bills().size(), 1u);
    EXPECT_EQ(book().size(), 1u);
}

TEST_F(PurchaseBooks, SweepPostsUnpostedBillsOnce) {
    ASSERT_FALSE(call("pi/save", bill(1, 100)).refused());
    json second = bill(1, 200);
    second["billNo"] = "PI-2026-0002";
    // With no id and a new billNo, the save stores a second bill instead of editing the first.
    second.erase("id");
    ASSERT_FALSE(call("pi/save", second).refused());
    {
        platform::RequestContext ctx(ws, *store);
        // Saving alone did not post either fresh bill, so both are unposted.
        EXPECT_EQ(purchaseUnpostedDocs(ctx).size(), 2u);
    }
    auto r = call("acc/post-all-purchase", json::object());
    ASSERT_FALSE(r.refused()) << r.message;
    EXPECT_EQ(r.answer["message"], "📒 Posted 2 new · 0 already posted/skipped");
    // A second sweep finds both bills already posted and adds nothing to the books.
    r = call("acc/post-all-purchase", json::object());
    EXPECT_EQ(r.answer["message"], "📒 Posted 0 new · 2 already posted/skipped");
    platform::RequestContext ctx(ws, *store);
    EXPECT_TRUE(purchaseUnpostedDocs(ctx).empty());
    EXPECT_EQ(book().size(), 2u);
}
