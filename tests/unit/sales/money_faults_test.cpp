// Money and the books through the app's own actions (invoice, register, journal, chart of accounts), run
// as the server runs them: handler, then commit of the request's writes; a refused request commits nothing.
#include <gtest/gtest.h>

#include "../platform/store_test_dir.hpp"
#include "action_runner.hpp"
#include "sample_invoices.hpp"
#include "books/journal_engine.hpp"
#include "common/money.hpp"
#include "platform/api_router.hpp"
#include "platform/journal_store.hpp"
#include "platform/profile.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_render.hpp"

using namespace kovira;
using namespace kovira::platform;
using kovira::testing::TempDir;

namespace {

// The refusal text shared by every change that would touch an entry in a locked month.
constexpr const char* kLockedEdit = "🔒 Locked month — unlock it to change this entry.";

// A one-line intra-state invoice: 1 × rate @ 18 %, no due date.
json invoice(const std::string& no, const std::string& buyer = "Buyer Traders", double rate = 1000,
             const std::string& date = "2026-01-20") {
    // Starts from the shared sample and passes the rate through jsNumberText, so the route
    // receives it as text.
    json f = kovira::testing::sampleInvoice(no, buyer);
    f["invDate"] = date;
    f["invDue"] = "";
    f["rows"][0]["rate"] = jsNumberText(rate);
    return f;
}

// Each test gets a fresh store in a temp directory, a workspace with a fixed clock and an owner
// identity, and a router with the invoice, register, journal, sales-posting and chart-of-accounts
// routes.
class MoneyFaults : public ::testing::Test {
protected:
    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setClock(clock);
        ws.setUser(Identity{"owner@firm.in", "Owner", "client", "uid-1"});
        registerInvoiceApi(router);
        registerRegisterApi(router);
        registerJournalApi(router);
        registerSalesPostingApi(router);
        registerCoaApi(router);
    }
    // Runs a route as the server does. A refused request returns only its message under error; an
    // accepted one must have committed. Its effects are copied into the answer under __effects.
    json call(const std::string& route, const json& body, int* status = nullptr) {
        auto r = kovira::testing::runAction(router, ws, *store, route, body);
        if (status) *status = r.status;
        if (r.refused()) return {{"error", r.message}};
        EXPECT_TRUE(r.committed);
        r.answer["__effects"] = r.effects;
        return r.answer;
    }
    json ok(const std::string& route, const json& body) {
        int status = 0;
        json out = call(route, body, &status);
        EXPECT_EQ(status, 200) << route << " " << out.dump();
        return out;
    }
    json save(const json& inv) { return ok("inv/save", inv)["invoice"]; }
    // Setup writes and reads outside any route go through a RequestContext that is committed
    // afterwards, so they reach the store the same way route writes do.
    void withCtx(const std::function<void(RequestContext&)>& fn) {
        RequestContext ctx(ws, *store);
        fn(ctx);
        ASSERT_TRUE(ctx.commit());
    }
    void lockMonths(const json& months) {
        withCtx([&](RequestContext& c) { c.set(books::kAccLockedMonths, months); });
    }
    json saved() {
        json out;
        withCtx([&](RequestContext& c) { out = c.getList(keys::kInvSavedList); });
        return out;
    }
    json savedInvoice(const std::string& id) {
        for (const auto& r : saved())
            if (r["id"] == id) return r;
        return nullptr;
    }
    // Debit less credit of a ledger across the books, in rupees.
    double balance(const std::string& ledger) {
        // Adds dr minus cr as integer hundredths and divides by 100 once at the end, so the
        // compared balances are exact. Credit balances come out negative.
        int64_t net = 0;
        withCtx([&](RequestContext& c) {
            for (const auto& e : books::accJournals(c)->entries)
                for (const auto& l : e->lines)
                    if (l.ledger == ledger) net += (l.dr - l.cr).v;
        });
        return static_cast<double>(net) / 100;
    }
    // An empty source returns every entry; otherwise only entries whose source matches, such as
    // sales or payment.
    std::vector<books::JournalEntry> entries(const std::string& source = "") {
        std::vector<books::JournalEntry> out;
        withCtx([&](RequestContext& c) {
            for (const auto& e : books::accJournals(c)->entries)
                if (source.empty() || e->source == source) out.push_back(*e);
        });
        return out;
    }

    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;
    ApiRouter router;
    FixedClock clock{1781481600000};  // 2026-06-15
};

}  // namespace

TEST_F(MoneyFaults, ClearAllNeverHandsAnEarlierInvoicesEntryToANewOne) {
    {
        auto t = store->begin();
        // The user record allowing clear-all is written straight into the store before any request
        // runs.
        t.set("kovira_users", R"({"owner@firm.in":{"email":"owner@firm.in","allowClearAll":true}})");
        ASSERT_TRUE(t.commit().ok);
    }
    save(invoice("INV-0001", "Old Buyer"));
    ok("inv/post", {{"id", "INV-0001"}});
    save(invoice("INV-0002", "Filed Buyer"));
    ok("reg/lock", {{"id", "INV-0002"}, {"confirmed", true}});

    // The filed invoice is part of a return: it is neither counted nor cleared.
    EXPECT_EQ(ok("reg/clear-all", json::object())["count"], 1);
    EXPECT_EQ(ok("reg/clear-all", {{"typed", "1"}})["cleared"], 1);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0]["invNo"], "INV-0002");

    // Numbering starts again at INV-0001: the new invoice gets an identity of its own and a sale of its own.
    const json fresh = save(invoice("INV-0001", "New Buyer", 2000));
    const std::string freshId = fresh["id"];
    EXPECT_NE(freshId, "INV-0001");
    ok("inv/post", {{"id", freshId}});
    EXPECT_EQ(balance("Old Buyer"), 1180);
    EXPECT_EQ(balance("New Buyer"), 2360);
    EXPECT_EQ(entries("sales").size(), 2u);

    // Undo would put two invoices under one number: refused, nothing changes.
    int status = 0;
    const json refused = call("reg/restore", {{"confirmed", true}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(refused["error"],
              "❌ Undo refused — invoice INV-0001 was saved again after the clear. Rename or delete the new one, then Undo.");
    // The refused restore leaves the list as it was: the kept filed invoice and the new one.
    EXPECT_EQ(saved().size(), 2u);

    // Deleting the new invoice takes only its own entry.
    ok("reg/delete", {{"id", freshId}, {"confirmed", true}});
    EXPECT_EQ(balance("Old Buyer"), 1180);
    EXPECT_EQ(balance("New Buyer"), 0);

    // Now the undo brings the cleared invoice back, and it owns its entry again.
    ok("reg/restore", {{"confirmed", true}});
    EXPECT_EQ(saved().size(), 2u);
    // clean must be reported because the restored invoice owns the surviving sales entry again.
    EXPECT_EQ(ok("acc/clean-orphans", json::object())["state"], "clean");
}

TEST_F(MoneyFaults, RenumberedRetypedOrResplitInvoiceRepostsAndStaysOwned) {
    save(invoice("INV-0005"));
    ok("inv/post", {{"id", "INV-0005"}});

    // Only the number changes: the entry follows it.
    json edit = invoice("INV-0006");
    // Passing the old identity as id makes the save an edit that changes only the number.
    edit["id"] = "INV-0005";
    save(edit);
    auto sales = entries("sales");
    ASSERT_EQ(sales.size(), 1u);
    // The posted entry is reposted under the new number: ref, docId and the bill reference on its
    // first line all follow.
    EXPECT_EQ(sales[0].ref, "INV-0006");
    EXPECT_EQ(sales[0].docId, "INV-0006");
    EXPECT_EQ(sales[0].lines[0].extra["bills"][0]["ref"], "INV-0006");
    EXPECT_EQ(ok("acc/clean-orphans", json::object())["state"], "clean");

    // Goods become services at the same figures: the sale moves to the services ledger.
    edit["itemType"] = "services";
    edit["rows"][0]["amt"] = "1000";
    edit["rows"][0]["hsn"] = "998313";
    save(edit);
    EXPECT_EQ(balance("Sales - Goods"), 0);
    // The services ledger now holds the 1000 credit, shown negative, and goods holds none.
    EXPECT_EQ(balance("Sales - Services"), -1000);

    // The same total split differently between the line and freight recovered.
    json split = invoice("INV-0007", "Split Buyer", 1000);
    save(split);
    ok("inv/post", {{"id", "INV-0007"}});
    split["id"] = "INV-0007";
    split["rows"][0]["rate"] = "900";
    split["freight"] = "100";
    save(split);
    // Rate 900 plus freight 100 keeps the taxable value at 1000. The buyer still owes 1180 while
    // the credit divides between the two ledgers.
    EXPECT_EQ(balance("Sales - Goods"), -900);
    EXPECT_EQ(balance("Freight & Transport Charges Collected"), -100);
    EXPECT_EQ(balance("Split Buyer"), 1180);
}

TEST_F(MoneyFaults, LockedMonthHoldsForRemovalsAndDateMoves) {
    save(invoice("INV-0001"));
    ok("inv/post", {{"id", "INV-0001"}});
    ok("reg/payment", {{"id", "INV-0001"}, {"amount", 500}, {"date", "2026-01-25"}, {"mode", "UPI"}});
    lockMonths(json::array({"2026-01"}));
    // before counts the sale and the receipt, so later refusals can be shown to add nothing.
    const size_t before = entries().size();

    int status = 0;
    json r = call("reg/delete", {{"id", "INV-0001"}, {"confirmed", true}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r["error"], kLockedEdit);
    r = call("reg/unpaid", {{"id", "INV-0001"}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r["error"], kLockedEdit);
    // The refused unpaid request leaves the recorded payment of 500 in place.
    EXPECT_EQ(savedInvoice("INV-0001")["paidAmount"], 500);

    // Moving the invoice out of the locked month would move its entry out too.
    json moved = invoice("INV-0001", "Buyer Traders", 1000, "2026-02-10");
    moved["id"] = "INV-0001";
    // Reposting into the new month would take the entry out of the locked one, so the whole save
    // is refused and neither the invoice nor its entry changes.
    r = call("inv/save", moved, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r["error"], kLockedEdit);
    EXPECT_EQ(savedInvoice("INV-0001")["invDate"], "2026-01-20");
    EXPECT_EQ(entries("sales")[0].date, "2026-01-20");

    // ... and into a locked month.
    lockMonths(json::array({"2026-02"}));
    r = call("inv/save", moved, &status);
    EXPECT_EQ(status, 409);
    // With the target month locked instead, the message names that month.
    EXPECT_EQ(r["error"], "🔒 2026-02 is locked — unlock the month to post entries dated in it.");
    EXPECT_EQ(savedInvoice("INV-0001")["invDate"], "2026-01-20");

    // An orphan in a locked month stays.
    lockMonths(json::array());
    save(invoice("INV-0009", "Gone Buyer"));
    ok("inv/post", {{"id", "INV-0009"}});
    // Removing the saved invoice directly leaves its posted entry without an invoice, an orphan in
    // the month about to be locked.
    withCtx([](RequestContext& c) { c.listRemove(keys::kInvSavedList, "INV-0009"); });
    lockMonths(json::array({"2026-01"}));
    // The cleanup answers with status 200 and reports refused in its state instead of failing the
    // request.
    r = ok("acc/clean-orphans", {{"confirmed", true}});
    EXPECT_EQ(r["state"], "refused");
    EXPECT_EQ(r["text"], kLockedEdit);
    // The one entry over before is the orphaned INV-0009 sale.
    EXPECT_EQ(entries().size(), before + 1);
}

TEST_F(MoneyFaults, DuplicateSweepKeepsDeliberateRepeatsAuditsAndObeysLocks) {
    save(invoice("INV-0001"));
    // Two receipts of the same amount on the same day are two receipts.
    ok("reg/payment", {{"id", "INV-0001"}, {"amount", 100}, {"date", "2026-01-25"}, {"mode", "UPI"}});
    ok("reg/payment", {{"id", "INV-0001"}, {"amount", 100}, {"date", "2026-01-25"}, {"mode", "UPI"}});
    // A true copy, as an older version could leave one.
    withCtx([](RequestContext& c) {
        const json copy = {{"date", "2026-01-05"}, {"ref", "V-1"}, {"narration", "x"}, {"source", "manual"},
                           {"lines", json::array({{{"ledger", "Rent"}, {"group", "Indirect Expenses"}, {"dr", 50}, {"cr", 0}},
                                                  {{"ledger", "Cash in Hand"}, {"group", "Cash in Hand"}, {"dr", 0}, {"cr", 50}}})}};
        // The two entries differ only in id. They are appended straight to the journal store, so
        // no route screens them on the way in.
        for (const char* id : {"JE_copy1", "JE_copy2"}) {
            json j = copy;
            j["id"] = id;
            books::journal_store::append(c.txn, books::accBookKey(c), books::entryFromJson(j));
        }
    });
    const size_t before = entries().size();
    // Both copies fall in the locked month, so the sweep must remove nothing.
    lockMonths(json::array({"2026-01"}));
    int status = 0;
    json r = call("acc/dedupe", json::object(), &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r["error"], kLockedEdit);
    EXPECT_EQ(entries().size(), before);

    lockMonths(json::array());
    // Unlocked, the sweep removes exactly one copy, and both same-day receipts stay.
    EXPECT_EQ(ok("acc/dedupe", json::object())["removed"], 1);
    EXPECT_EQ(entries("payment").size(), 2u);
    const json log = ok("acc/audit-log", json::object())["events"];
    // The removal is logged as a DELETE of the second copy, so the first is the one kept.
    EXPECT_EQ(log.back()["action"], "DELETE");
    EXPECT_EQ(log.back()["id"], "JE_copy2");
}

TEST_F(MoneyFaults, ReceiptsSettleNetOfTdsAndWithTcs) {
    struct Case {
        const char* type;
        const char* key;
        double rate, receipt;
    } cases[] = {{"tds", "194J", 2, 116000}, {"tcs", "206C(1H)", 1, 119180}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string no = "INV-T" + std::to_string(++n), buyer = std::string("Buyer ") + c.type;
        json inv = invoice(no, buyer, 100000);
        inv["tds"] = {{"type", c.type}, {"key", c.key}, {"rate", jsNumberText(c.rate)}};
        save(inv);
        // The invoice is not yet in the books: the receipt posts it first, then itself.
        const json r = ok("reg/payment", {{"id", no}, {"amount", c.receipt}, {"date", "2026-01-25"}, {"mode", "UPI"}});
        EXPECT_EQ(r["status"], "paid") << c.type;
        EXPECT_EQ(r["balanceDue"], 0) << c.type;
        EXPECT_EQ(balance(buyer), 0) << c.type;
        EXPECT_EQ(savedInvoice(no)["posted"], true) << c.type;
    }
    EXPECT_EQ(entries("sales").size(), 2u);
}

TEST_F(MoneyFaults, ForeignCurrencyReceiptIsConvertedAtTheInvoiceRate) {
    json inv = invoice("EXP-1", "Globex LLC");
    inv["buyerGstin"] = "";
    inv["isExport"] = true;
    inv["exportPay"] = "WOPAY";
    inv["currency"] = "USD";
    inv["exchangeRate"] = "83.30";
    save(inv);
    // The amount 1000 is in USD and converted at 83.30, so 83300 reaches the bank and clears the
    // buyer.
    const json r = ok("reg/payment", {{"id", "EXP-1"}, {"amount", 1000}, {"date", "2026-01-25"}, {"mode", "UPI"}});
    EXPECT_EQ(r["status"], "paid");
    EXPECT_EQ(balance("Globex LLC"), 0);
    EXPECT_EQ(balance("Bank Account"), 83300);
}

TEST_F(MoneyFaults, PaymentStatusFollowsAnEditAndTheDialogOffersOwnBanksOnly) {
    save(invoice("INV-0001"));
    const json dialog = ok("reg/payment-dialog", {{"id", "INV-0001"}});
    // Only the firm's own Bank Account is offered.
    EXPECT_EQ(dialog["banks"], json::array({"Bank Account"}));
    ok("reg/payment", {{"id", "INV-0001"}, {"amount", 1180}, {"date", "2026-01-25"}, {"mode", "UPI"}});
    EXPECT_EQ(savedInvoice("INV-0001")["paymentStatus"], "paid");

    json edit = invoice("INV-0001", "Buyer Traders", 2000);
    edit["id"] = "INV-0001";
    // Raising the rate to 2000 makes the total 2360. The 1180 already paid stays, leaving 1180 due
    // and the status partial.
    save(edit);
    const json rec = savedInvoice("INV-0001");
    EXPECT_EQ(rec["paymentStatus"], "partial");
    EXPECT_EQ(rec["balanceDue"], 1180);
    EXPECT_EQ(rec["paidAmount"], 1180);
}

TEST_F(MoneyFaults, InvoicingOnlyClientRecordsAPaymentWithoutPosting) {
    {
        auto t = store->begin();
        // Accounting is switched off for this user in the stored user record. The payment then
        // updates the invoice but writes no journal entry, and the message says so.
        t.set("kovira_users", R"({"owner@firm.in":{"email":"owner@firm.in","modules":{"accounting":false}}})");
        ASSERT_TRUE(t.commit().ok);
    }
    save(invoice("INV-0001"));
    const json r = ok("reg/payment", {{"id", "INV-0001"}, {"amount", 1180}, {"date", "2026-01-25"}, {"mode", "UPI"}});
    EXPECT_EQ(r["message"], "✅ Fully Paid — UPI · ⚠️ not posted to ledger");
    EXPECT_EQ(savedInvoice("INV-0001")["paymentStatus"], "paid");
    EXPECT_TRUE(entries().empty());
}

TEST_F(MoneyFaults, NegativeInfiniteAndAbsurdAmountsAreRefused) {
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        const char* text;
    } cases[] = {
        {"negative quantity", [](json& i) { i["rows"][0]["qty"] = "-1"; }, "cannot be negative (entered: -1)"},
        {"negative rate", [](json& i) { i["rows"][0]["rate"] = "-5"; }, "cannot be negative (entered: -5)"},
        {"discount above subtotal", [](json& i) { i["discount"] = "1200"; }, "❌ Discount cannot be more than the subtotal"},
        {"discount above 100 %", [](json& i) { i["discount"] = "120"; i["discType"] = "pct"; },
         "❌ Discount cannot be more than the subtotal"},
        {"rate above 10^12", [](json& i) { i["rows"][0]["rate"] = "2000000000000"; }, "is too large"},
        {"amount as a huge number", [](json& i) { i["freight"] = 1e300; }, "is too large"},
        {"NaN", [](json& i) { i["rows"][0]["rate"] = "NaN"; }, "must be a number (entered: NaN)"},
        {"Infinity", [](json& i) { i["rows"][0]["qty"] = "Infinity"; }, "must be a number (entered: Infinity)"},
    };
    // Each case changes one amount and must be refused with 400 and the expected text, so nothing
    // is ever saved. Freight 1e300 is sent as a JSON number, not as text.
    for (const auto& c : cases) {
        json inv = invoice("INV-0001");
        c.edit(inv);
        int status = 0;
        const json r = call("inv/save", inv, &status);
        EXPECT_EQ(status, 400) << c.what;
        EXPECT_NE(r.value("error", "").find(c.text), std::string::npos) << c.what << ": " << r.dump();
    }
    EXPECT_TRUE(saved().empty());
    // The zero-total question sees the sign of a displayed total.
    EXPECT_EQ(sales::displayedGrandValue("-₹1,000.00"), -1000);
    EXPECT_EQ(sales::displayedGrandValue("₹1,000.00"), 1000);
}

TEST_F(MoneyFaults, PostingAndReprintKeepTheStoredTaxSplit) {
    // The seller's state came from the profile when the invoice was saved: intra-state.
    withCtx([](RequestContext& c) { sales::bizSaveProfile(c, {{"gstin", "33AABCP1234R1ZC"}, {"state", "Tamil Nadu"}}); });
    json inv = invoice("INV-0001");
    inv["sellerGstin"] = "";
    inv["sellerState"] = "";
    const json rec = save(inv);
    // sameState is fixed on the record at save time, from the profile then in force.
    EXPECT_EQ(rec["sameState"], true);
    EXPECT_GT(rec["cgst"].get<double>(), 0);

    // The profile moves to another state; the saved invoice does not.
    const json karnataka = {{"gstin", "29AABCP1234R1Z9"}, {"state", "Karnataka"}};
    withCtx([&](RequestContext& c) { sales::bizSaveProfile(c, karnataka); });
    ok("inv/post", {{"id", "INV-0001"}});
    // Posting still splits by the stored flag: CGST 90 is half of the 180 tax on 1000, and no IGST
    // is charged.
    EXPECT_EQ(balance("GST Output - CGST"), -90);
    EXPECT_EQ(balance("GST Output - IGST"), 0);
    // Rendering with the moved profile still prints the stored CGST split.
    const std::string html = sales::invRenderRecord(savedInvoice("INV-0001"), karnataka, sales::InvRenderOptions{});
    EXPECT_NE(html.find("CGST @ 9%"), std::string::npos);
    EXPECT_EQ(html.find("IGST @ 18%"), std::string::npos);
}

TEST_F(MoneyFaults, AuditLogClearNeedsTheWordAndKeepsASnapshot) {
    save(invoice("INV-0001"));
    ok("inv/post", {{"id", "INV-0001"}});
    const json log = ok("acc/audit-log", json::object())["events"];
    ASSERT_EQ(log.size(), 1u);

    // Without typed, the route only prompts: done is false, and the word to type and the event
    // count are given.
    const json prompt = ok("acc/audit-log-clear", json::object());
    EXPECT_EQ(prompt["done"], false);
    EXPECT_EQ(prompt["expected"], "CLEAR");
    EXPECT_EQ(prompt["prompt"],
              "⚠️ This permanently clears ALL 1 audit events.\n\nA one-time Undo backup is saved in THIS browser, but "
              "for real safety Export first.\n\nType  CLEAR  to confirm:");
    int status = 0;
    // A lower-case word and a count are both refused with 409, and the log keeps its event.
    for (const json& bad : {json{{"typed", "clear"}}, json{{"typed", "1"}}}) {
        const json r = call("acc/audit-log-clear", bad, &status);
        EXPECT_EQ(status, 409);
        EXPECT_EQ(r["error"], "❌ Clear cancelled — confirmation did not match.");
    }
    EXPECT_EQ(ok("acc/audit-log", json::object())["events"].size(), 1u);

    // Surrounding spaces are trimmed, but the case must match.
    EXPECT_EQ(ok("acc/audit-log-clear", {{"typed", " CLEAR "}})["done"], true);
    EXPECT_TRUE(ok("acc/audit-log", json::object())["events"].empty());
    ok("acc/audit-log-restore", {{"confirmed", true}});
    // Restore brings back exactly the events that were cleared.
    EXPECT_EQ(ok("acc/audit-log", json::object())["events"], log);
}

TEST_F(MoneyFaults, LedgerWithABalanceBroughtForwardIsNotDeleted) {
    ok("acc/post", {{"entry",
                     {{"date", "2026-03-10"}, {"ref", "OB-1"},
                      {"lines", json::array({{{"ledger", "Old Debtor"}, {"group", "Sundry Debtors"}, {"dr", 5000}, {"cr", 0}},
                                             {{"ledger", "Capital Account"}, {"group", "Capital Account"}, {"dr", 0}, {"cr", 5000}}})}}}});
    int status = 0;
    // The entry falls before the year named in fy, so Old Debtor brings a 5000 debit into that
    // year and cannot be deleted.
    const json r = call("coa/delete", {{"name", "Old Debtor"}, {"fy", "2026-27"}, {"confirmed", true}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(r["error"],
              "Cannot delete \"Old Debtor\" — it carries a balance brought forward of ₹5,000.00 Dr. Transfer or clear "
              "the balance first.");
}

TEST_F(MoneyFaults, EveryPrintThemeShowsThePlaceOfSupply) {
    json inv = invoice("INV-0001");
    inv["posDisplay"] = "29-Karnataka";
    const json rec = save(inv);
    // Renders the saved record in each theme from invThemes with an empty profile; each theme must
    // print the place of supply from posDisplay.
    for (const auto& th : sales::invThemes()) {
        sales::InvRenderOptions opt;
        opt.theme = th.id;
        const std::string html = sales::invRenderRecord(rec, json::object(), opt);
        EXPECT_NE(html.find("Place of Supply: 29-Karnataka"), std::string::npos) << th.id;
    }
}
