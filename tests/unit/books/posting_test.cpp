/*
 * Tests how a saved sales invoice becomes posting input and journal entries, and how those entries
 * are found, compared, amended and removed. Pure tests build the input with salesPostingInput and
 * the entries with buildSalesInvoiceEntry or buildInvoiceReceiptEntry. They resolve ledgers
 * through a fixed role table and read the stored JSON form, in rupees. Fixture tests run the
 * account actions against a real store and read the books back in paise. Locked months, a disabled
 * accounting module and a journal server that refuses deletes are used to show that a refused
 * action leaves the books unchanged.
 */
#include "sales/invoice_posting.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../platform/store_test_dir.hpp"
#include "sample_invoices.hpp"
#include "books/journal_engine.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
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

// The shared worked example. It builds to taxable 1800, CGST and SGST of 103.5 each and a total of
// 2007.
json exampleForm() { return kovira::testing::workedExampleInvoice(); }

// A non-empty editingId builds the record as an edit of that existing invoice, which is how the
// re-post tests keep the same identity.
json record(const json& form, const std::string& editingId = "") {
    sales::InvoiceBuildOptions o;
    o.nowMs = kNow;
    o.editingId = editingId;
    return sales::buildInvoice(form, json::object(), o).record;
}

// Default ledgers of the roles the sales entry uses; the item context shows in the name.
ResolvedLedger tableResolve(std::string_view role, const ResolveContext& rc) {
    static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> t = {
        {"sales_goods", {"Sales - Goods", "Direct Income"}},
        {"sales_services", {"Sales - Services", "Direct Income"}},
        {"freight_collected", {"Freight & Transport Charges Collected", "Direct Income"}},
        {"loading_collected", {"Loading & Unloading Charges Collected", "Direct Income"}},
        {"output_cgst", {"GST Output - CGST", "Duties & Taxes"}},
        {"output_sgst", {"GST Output - SGST", "Duties & Taxes"}},
        {"output_igst", {"GST Output - IGST", "Duties & Taxes"}},
        {"tds_receivable", {"TDS Receivable", "Current Assets"}},
        {"tcs_payable", {"TCS Payable", "Duties & Taxes"}},
    };
    auto it = t.find(role);
    // A role not in the table comes back as its own name with an empty group.
    if (it == t.end()) return {std::string(role), ""};
    std::string name = it->second.first;
    if (!rc.item.empty()) name += " [" + rc.item + "]";
    return {name, it->second.second};
}

// "Dr|ledger|amount" per line, in order.
std::vector<std::string> lineTexts(const json& entry) {
    std::vector<std::string> out;
    for (const auto& l : entry["lines"]) {
        // A line with a debit above zero is shown as a debit. Any other line is shown by its
        // credit, so a line with both sides zero reads as "Cr|…|0".
        const double dr = l["dr"].get<double>();
        out.push_back(std::string(dr > 0 ? "Dr|" : "Cr|") + l["ledger"].get<std::string>() + "|" +
                      jsonText(dr > 0 ? l["dr"] : l["cr"]));
    }
    return out;
}

// The total is the sum of taxable and the three taxes. Callers that add charges must raise it
// themselves, as the withholding test does.
SalesPostingInput input(double taxable, double cgst, double sgst, double igst) {
    SalesPostingInput in;
    in.invNo = "INV-001";
    in.srcId = "inv-id-1";
    in.date = "2026-01-20";
    // The due date equals the invoice date.
    in.dueDate = "2026-01-20";
    in.buyerName = "Acme Traders";
    in.taxable = taxable;
    in.cgst = cgst;
    in.sgst = sgst;
    in.igst = igst;
    in.total = taxable + cgst + sgst + igst;
    return in;
}

// The built entries in their stored form.
json salesEntryJson(const SalesPostingInput& in, const RoleResolver& resolve, const StockServiceTest& stock = {}) {
    return entryToJson(buildSalesInvoiceEntry(in, resolve, stock));
}
json receiptEntryJson(const json& invoice, const json& payment) {
    return entryToJson(buildInvoiceReceiptEntry(invoice, payment));
}

// The entry as the books would hold it.
std::shared_ptr<JournalEntry> held(const json& entry, const std::string& id) {
    auto e = std::make_shared<JournalEntry>();
    e->id = id;
    e->date = entry["date"];
    e->ref = entry["ref"];
    e->source = entry["source"];
    e->srcId = entry["srcId"];
    e->docType = entry.value("docType", json());
    e->docId = entry.value("docId", json());
    for (const auto& l : entry["lines"])
        e->lines.push_back({l["ledger"], l["group"], Paise{std::llround(l["dr"].get<double>() * 100)},
                            Paise{std::llround(l["cr"].get<double>() * 100)}, json()});
    return e;
}

}  // namespace

// ---- the posting input and the entry ---------------------------------------------------------------

TEST(PostingSales, ExampleInvoiceGivesOneBalancedEntryWithThePostingMapLedgers) {
    const json rec = record(exampleForm());
    const SalesInputBuild b = salesPostingInput(rec, json::object());
    ASSERT_EQ(b.error, "");
    // Amounts here are rupees as doubles, so comparing them exactly relies on values like 103.5
    // being exact in binary.
    EXPECT_EQ(b.input.taxable, 1800);
    EXPECT_EQ(b.input.cgst, 103.5);
    EXPECT_EQ(b.input.sgst, 103.5);
    EXPECT_EQ(b.input.igst, 0);
    EXPECT_EQ(b.input.total, 2007);
    // With no editing id, the source identity is the invoice number.
    EXPECT_EQ(b.input.srcId, "INV-0001");

    const json e = salesEntryJson(b.input, tableResolve);
    EXPECT_EQ(lineTexts(e), (std::vector<std::string>{"Dr|Buyer Traders|2007", "Cr|Sales - Goods|1800",
                                                      "Cr|GST Output - CGST|103.5", "Cr|GST Output - SGST|103.5"}));
    EXPECT_EQ(e["lines"][0]["group"], "Sundry Debtors");
    // The buyer line carries a new bill for the full total, with the due date the record was built
    // with.
    EXPECT_EQ(e["lines"][0]["bills"],
              json::array({{{"ref", "INV-0001"}, {"type", "new"}, {"amount", 2007}, {"dueDate", "2026-02-19"}}}));
    EXPECT_EQ(e["narration"], "Sales Invoice INV-0001 to Buyer Traders");
    EXPECT_EQ(e["ref"], "INV-0001");
    EXPECT_EQ(e["source"], "sales");
    EXPECT_EQ(e["srcId"], "INV-0001");
    EXPECT_EQ(e["docType"], "invoice");
    EXPECT_EQ(e["docId"], "INV-0001");
    EXPECT_EQ(e["date"], "2026-01-20");
    int64_t dr = 0, cr = 0;
    // Sums both sides in paise so that rounding in the doubles cannot hide an imbalance.
    for (const auto& l : e["lines"]) dr += std::llround(l["dr"].get<double>() * 100), cr += std::llround(l["cr"].get<double>() * 100);
    EXPECT_EQ(dr, cr);

    // Inter-state: the same tax goes to IGST.
    json inter = exampleForm();
    // A buyer GSTIN from another state makes it inter-state, so the 207 of tax posts as one IGST
    // line.
    inter["buyerGstin"] = "29ABCDE1234F1Z5";
    const json ei = salesEntryJson(salesPostingInput(record(inter), json::object()).input, tableResolve);
    EXPECT_EQ(lineTexts(ei), (std::vector<std::string>{"Dr|Buyer Traders|2007", "Cr|Sales - Goods|1800",
                                                       "Cr|GST Output - IGST|207"}));
}

TEST(PostingSales, WithholdingReimbursementAndChargesTakeTheirOwnLines) {
    struct Case {
        const char* name;
        double tds, tcs, reimb, freight, loading;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"tds", 1000, 0, 0, 0, 0,
         {"Dr|Acme Traders|117000", "Dr|TDS Receivable|1000", "Cr|Sales - Goods|100000", "Cr|GST Output - CGST|9000",
          "Cr|GST Output - SGST|9000"}},
        {"tcs", 0, 118, 0, 0, 0,
         {"Dr|Acme Traders|118118", "Cr|TCS Payable|118", "Cr|Sales - Goods|100000", "Cr|GST Output - CGST|9000",
          "Cr|GST Output - SGST|9000"}},
        {"reimbursement and charges", 0, 0, 500, 200, 300,
         {"Dr|Acme Traders|119000", "Cr|Sales - Goods|100000", "Cr|Freight & Transport Charges Collected|200",
          "Cr|Loading & Unloading Charges Collected|300", "Cr|Reimbursement of Expenses (pure agent)|500",
          "Cr|GST Output - CGST|9000", "Cr|GST Output - SGST|9000"}},
    };
    for (const auto& c : cases) {
        SalesPostingInput in = input(100000, 9000, 9000, 0);
        in.tdsAmt = c.tds;
        in.tcsAmt = c.tcs;
        in.reimb = c.reimb;
        in.freight = c.freight;
        in.loadunload = c.loading;
        // Reimbursement is not added to the total here. The expected buyer debit shows that it is
        // added when the entry is built.
        in.total += c.freight + c.loading;
        const json e = salesEntryJson(in, tableResolve);
        EXPECT_EQ(lineTexts(e), c.lines) << c.name;
        // The new bill on the buyer line always matches the buyer's debit, after withholding and
        // charges.
        EXPECT_EQ(e["lines"][0]["bills"][0]["amount"], e["lines"][0]["dr"]) << c.name;
    }
}

TEST(PostingSales, ServiceRowsAndASingleItemChooseTheSalesLedger) {
    SalesPostingInput in = input(1000, 90, 90, 0);
    // Every row a SAC: services, whatever the invoice's type says.
    in.rows = json::array({{{"desc", "Audit"}, {"itemType", "goods"}, {"hsn", "998314"}},
                           {{"desc", "Review"}, {"itemType", "goods"}, {"hsn", "9983"}}});
    EXPECT_EQ(salesEntryJson(in, tableResolve)["lines"][1]["ledger"], "Sales - Services");
    // One goods row among them: goods.
    in.rows.push_back({{"desc", "Cement"}, {"itemType", "goods"}, {"hsn", "2523"}});
    EXPECT_EQ(salesEntryJson(in, tableResolve)["lines"][1]["ledger"], "Sales - Goods");
    // The stock master says the item is a service.
    EXPECT_EQ(salesEntryJson(in, tableResolve, [](std::string_view d) { return d == "Cement"; })["lines"][1]["ledger"],
              "Sales - Services");
    // The same description on every row is the item context of the sales line.
    in.rows = json::array({{{"desc", "Cement"}, {"hsn", "2523"}}, {{"desc", "Cement"}, {"hsn", "2523"}}});
    EXPECT_EQ(salesEntryJson(in, tableResolve)["lines"][1]["ledger"], "Sales - Goods [Cement]");
    // An invoice-level type of "Services" picks the services ledger while keeping the item
    // context.
    in.itemType = "Services";
    EXPECT_EQ(salesEntryJson(in, tableResolve)["lines"][1]["ledger"], "Sales - Services [Cement]");
}

TEST(PostingSales, InputsThatCannotBePosted) {
    json zero = exampleForm();
    zero["rows"] = json::array({{{"desc", "Nothing"}, {"hsn", "8471"}, {"qty", 1}, {"rate", 0}, {"gst", 18}}});
    // A single row at rate 0 makes the whole invoice zero, which is refused with kInvoiceZero.
    EXPECT_EQ(salesPostingInput(record(zero), json::object()).error, kInvoiceZero);

    json exportNoRate = exampleForm();
    // An export in a foreign currency with no rate cannot be converted, so it is refused before
    // anything is built.
    exportNoRate["isExport"] = true;
    exportNoRate["currency"] = "USD";
    EXPECT_EQ(salesPostingInput(record(exportNoRate), json::object()).error,
              "⚠ Enter the exchange rate for this export before saving.");
    // With the rate every amount is in rupees, the saved withholding too.
    exportNoRate["exchangeRate"] = 80;
    json rec = record(exportNoRate);
    rec["tds"] = json{{"key", "194J-b"}, {"rate", 10}, {"amt", 180}, {"type", "tds"}};
    const SalesInputBuild b = salesPostingInput(rec, json::object());
    ASSERT_EQ(b.error, "");
    // 1800 USD × 80 = 144000 rupees. The saved TDS of 180 is converted the same way, to 14400.
    EXPECT_EQ(b.input.taxable, 144000);
    EXPECT_EQ(b.input.igst, 0);  // under LUT
    EXPECT_EQ(b.input.total, 144000);
    EXPECT_EQ(b.input.tdsAmt, 14400);
    EXPECT_EQ(b.input.tdsSection, "194J-b");
}

// ---- existing entries ---------------------------------------------------------------------------

TEST(PostingSales, ExistingEntriesAreFoundByIdentityElseByNumberAndBuyer) {
    const SalesPostingInput in = input(100000, 9000, 9000, 0);
    const json e = salesEntryJson(in, tableResolve);
    JournalSnapshot book;
    // The search takes a plain snapshot, so no store is needed here.
    book.entries.push_back(held(e, "J1"));
    // Another invoice renumbered to the same number: a different identity is not this invoice.
    json other = e;
    // Same number and buyer but another srcId: excluded, because a differing identity rules it out
    // even when everything else matches.
    other["srcId"] = "inv-id-2";
    book.entries.push_back(held(other, "J2"));
    // An older entry without identity: by number and a debit to the buyer (trimmed, any case).
    json legacy = e;
    // With a null srcId the entry matches on number plus a buyer debit compared after trimming and
    // case-folding.
    legacy["srcId"] = nullptr;
    legacy["lines"][0]["ledger"] = " ACME traders ";
    book.entries.push_back(held(legacy, "J3"));
    json payment = e;
    // A payment entry is never a sales entry, even with the same ref and lines.
    payment["source"] = "payment";
    book.entries.push_back(held(payment, "J4"));

    std::vector<std::string> ids;
    for (const auto& x : findSalesInvoiceEntries(book, in)) ids.push_back(x->id);
    // The result keeps the order of the book.
    EXPECT_EQ(ids, (std::vector<std::string>{"J1", "J3"}));

    // The number and buyer changed: still found by identity.
    SalesPostingInput renamed = in;
    renamed.invNo = "INV-009";
    // With both number and buyer changed, only the srcId still matches, so the legacy J3 entry
    // drops out.
    renamed.buyerName = "Acme Traders Pvt Ltd";
    ids.clear();
    for (const auto& x : findSalesInvoiceEntries(book, renamed)) ids.push_back(x->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"J1"}));
}

TEST(PostingSales, UnchangedOnlyWhenDateBuyerAmountsAndTaxSplitAgree) {
    SalesPostingInput in = input(100000, 9000, 9000, 0);
    in.tdsAmt = 1000;
    in.reimb = 500;
    const std::vector<std::shared_ptr<const JournalEntry>> existing = {held(salesEntryJson(in, tableResolve), "J1")};
    EXPECT_TRUE(salesEntriesUnchanged(existing, in));  // a reimbursement does not make it look changed
    // With no existing entries there is nothing to be unchanged against.
    EXPECT_FALSE(salesEntriesUnchanged({}, in));

    struct Change {
        const char* name;
        std::function<void(SalesPostingInput&)> apply;
    };
    const std::vector<Change> changes = {
        {"amount", [](SalesPostingInput& x) { x.taxable += 10, x.total += 10; }},
        {"buyer", [](SalesPostingInput& x) { x.buyerName = "Other Traders"; }},
        {"split", [](SalesPostingInput& x) { x.igst = 18000, x.cgst = 0, x.sgst = 0; }},
        {"date", [](SalesPostingInput& x) { x.date = "2026-02-01"; }},
        {"tds", [](SalesPostingInput& x) { x.tdsAmt = 2000; }},
        {"tcs", [](SalesPostingInput& x) { x.tdsAmt = 0, x.tcsAmt = 118; }},
        {"number", [](SalesPostingInput& x) { x.invNo = "INV-002"; }},
    };
    for (const auto& c : changes) {
        SalesPostingInput changed = in;
        c.apply(changed);
        EXPECT_FALSE(salesEntriesUnchanged(existing, changed)) << c.name;
    }
}

// ---- receipts --------------------------------------------------------------------------------------

TEST(PostingPayment, ReceiptEntryAndWhatBelongsToTheInvoice) {
    const json inv = {{"id", "inv-1"}, {"invNo", "INV-001"}, {"buyerName", "Acme Traders"}};
    // With a bank named in the payment, that bank is debited under Bank Accounts and the buyer is
    // credited with an "against" bill on the invoice number.
    const json bank = receiptEntryJson(inv, {{"amount", 50000}, {"date", "2026-02-01"}, {"mode", "UPI"},
                                                     {"ref", "UTR123"}, {"bank", "HDFC Bank Current A/c"}});
    EXPECT_EQ(lineTexts(bank), (std::vector<std::string>{"Dr|HDFC Bank Current A/c|50000", "Cr|Acme Traders|50000"}));
    EXPECT_EQ(bank["lines"][0]["group"], "Bank Accounts");
    EXPECT_EQ(bank["lines"][1]["group"], "Sundry Debtors");
    EXPECT_EQ(bank["lines"][1]["bills"], json::array({{{"ref", "INV-001"}, {"type", "against"}, {"amount", 50000}}}));
    // The reference and mode are added to the narration only when given; the cash case below has
    // no reference and no brackets.
    EXPECT_EQ(bank["narration"], "Payment received from Acme Traders against INV-001 [UTR123] (UPI)");
    EXPECT_EQ(bank["source"], "payment");
    EXPECT_EQ(bank["ref"], "INV-001");
    EXPECT_EQ(bank["docType"], "invoice");
    EXPECT_EQ(bank["docId"], "INV-001");

    const json cash = receiptEntryJson(inv, {{"amount", 100}, {"date", "2026-02-01"}, {"mode", "Cash"}});
    EXPECT_EQ(lineTexts(cash), (std::vector<std::string>{"Dr|Cash in Hand|100", "Cr|Acme Traders|100"}));
    EXPECT_EQ(cash["lines"][0]["group"], "Cash in Hand");
    EXPECT_EQ(cash["narration"], "Payment received from Acme Traders against INV-001 (Cash)");
    // A non-cash mode with no bank falls back to the ledger "Bank Account".
    EXPECT_EQ(receiptEntryJson(inv, {{"amount", 1}, {"mode", "Cheque"}})["lines"][0]["ledger"], "Bank Account");

    // The bank receipt credits this invoice's buyer, so it is recognised as the invoice's payment.
    EXPECT_TRUE(isInvoicePaymentEntry(*held(bank, "P1"), inv));
    // A payment made to a supplier under the same reference text is not this invoice's receipt.
    json supplier = bank;
    supplier["lines"] = json::array({{{"ledger", "Ravi Transport"}, {"group", "Sundry Creditors"}, {"dr", 500}, {"cr", 0}},
                                     {{"ledger", "Bank Account"}, {"group", "Bank Accounts"}, {"dr", 0}, {"cr", 500}}});
    // Same source and ref, but the lines debit a creditor and credit the bank, so it is not this
    // invoice's receipt.
    EXPECT_FALSE(isInvoicePaymentEntry(*held(supplier, "P2"), inv));
    // A receipt is not a sales entry of the invoice.
    EXPECT_FALSE(isInvoiceSalesEntry(*held(bank, "P1"), inv));

    SalesPostingInput own = input(1000, 90, 90, 0);
    // Matching the invoice's id is what ties the sale to it.
    own.srcId = "inv-1";
    const json sale = salesEntryJson(own, tableResolve);
    EXPECT_TRUE(isInvoiceSalesEntry(*held(sale, "S1"), inv));
    // The same number under another identity is an earlier invoice's sale (cleared or deleted), not this one's.
    EXPECT_FALSE(isInvoiceSalesEntry(*held(salesEntryJson(input(1000, 90, 90, 0), tableResolve), "S0"), inv));
    json lowerRef = sale;
    lowerRef["ref"] = " inv-001 ";
    lowerRef["srcId"] = nullptr;
    // With no identity the ref is compared after trimming and ignoring case.
    EXPECT_TRUE(isInvoiceSalesEntry(*held(lowerRef, "S2"), inv));
    json earlierNumber = sale;
    earlierNumber["ref"] = "INV-000";
    earlierNumber["srcId"] = "inv-1";
    // A matching srcId wins over an old number, so a renumbered invoice still owns its sale.
    EXPECT_TRUE(isInvoiceSalesEntry(*held(earlierNumber, "S3"), inv));
    earlierNumber["srcId"] = "inv-2";
    // A different srcId rules the entry out, whatever its ref.
    EXPECT_FALSE(isInvoiceSalesEntry(*held(earlierNumber, "S4"), inv));
}

// ---- with the books --------------------------------------------------------------------------------

class PostingBooks : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<LocalStore> store;
    Workspace ws;

    void SetUp() override {
        store = LocalStore::open(dir / "store.db");
        ws.setUser(Identity{"owner@acme.in", "Owner", "client", "uid-1"});
    }

    // The outcome of one post and the toasts its request emitted.
    struct Done {
        DocPostOutcome out;
        std::vector<std::string> toasts;
    };
    // One request that posts and commits, as an action of the page would.
    Done post(const json& invoice) {
        RequestContext ctx(ws, *store);
        // The outcome is taken before commit. The commit is then expected to succeed even for a
        // refused post, and the toasts are read after it.
        Done d{accPostSalesInvoice(ctx, invoice), {}};
        EXPECT_TRUE(ctx.commit());
        for (const auto& e : ctx.effects.toJson())
            if (e.value("kind", "") == "toast") d.toasts.push_back(e.value("text", ""));
        return d;
    }
    std::vector<std::shared_ptr<const JournalEntry>> book() {
        RequestContext ctx(ws, *store);
        JournalView v = accJournals(ctx);
        return v ? v->entries : std::vector<std::shared_ptr<const JournalEntry>>{};
    }
    void setAccounting(bool on) {
        // Writes the users record straight into the store, outside any request, so only the
        // owner's accounting module flag is set.
        auto t = store->begin();
        t.set(kovira::platform::keys::kUsers,
              jsonText(json{{"owner@acme.in", {{"email", "owner@acme.in"}, {"modules", {{"accounting", on}}}}}}));
        ASSERT_TRUE(t.commit().ok);
    }
    static std::vector<std::string> lines(const JournalEntry& e) {
        std::vector<std::string> out;
        for (const auto& l : e.lines)
            out.push_back((l.dr.v ? "Dr|" + l.ledger + "|" + std::to_string(l.dr.v)
                                     : "Cr|" + l.ledger + "|" + std::to_string(l.cr.v)));
        return out;
    }
};

TEST_F(PostingBooks, PostReSaveAndEditOfTheExampleInvoice) {
    const json rec = record(exampleForm());
    const Done first = post(rec);
    ASSERT_TRUE(first.out.ok) << first.out.message;
    // The post added an entry, so the outcome reports a change.
    EXPECT_TRUE(first.out.changed);
    EXPECT_EQ(first.toasts, std::vector<std::string>{"📒 Posted to Accounts — Dr: Buyer Traders | Cr: Sales + GST"});
    auto b = book();
    ASSERT_EQ(b.size(), 1u);
    const std::string id = b[0]->id;
    // The journal id in the outcome is the id the books hold.
    EXPECT_EQ(id, first.out.journalId);
    // The example invoice in paise: 2007 = 1800 + 103.5 + 103.5.
    EXPECT_EQ(lines(*b[0]), (std::vector<std::string>{"Dr|Buyer Traders|200700", "Cr|Sales - Goods|180000",
                                                      "Cr|GST Output - CGST|10350", "Cr|GST Output - SGST|10350"}));
    EXPECT_EQ(b[0]->lines[0].group, "Sundry Debtors");
    EXPECT_EQ(b[0]->totalDr(), b[0]->totalCr());
    EXPECT_EQ(b[0]->source, "sales");
    EXPECT_EQ(b[0]->ref, "INV-0001");
    EXPECT_EQ(b[0]->narration, "Sales Invoice INV-0001 to Buyer Traders");
    EXPECT_EQ(b[0]->docType, "invoice");
    EXPECT_EQ(b[0]->srcId, "INV-0001");

    // Saved again unchanged: nothing new.
    const Done again = post(rec);
    EXPECT_TRUE(again.out.ok);
    EXPECT_FALSE(again.out.changed);
    EXPECT_EQ(again.toasts,
              std::vector<std::string>{"⚠️ Invoice INV-0001 to Buyer Traders already posted (no changes). Skipped."});
    ASSERT_EQ(book().size(), 1u);

    // Edited (no discount, a new buyer name): the same entry, amended in place.
    json edited = exampleForm();
    // Without the discount the taxable is 2000 and the total 2230, as in paise 223000.
    edited["discount"] = "0";
    edited["buyerName"] = "Buyer Traders Pvt Ltd";
    // Built as an edit of INV-0001, so it keeps the identity of the first post.
    const Done re = post(record(edited, "INV-0001"));
    ASSERT_TRUE(re.out.ok) << re.out.message;
    EXPECT_TRUE(re.out.changed);
    EXPECT_EQ(re.toasts,
              std::vector<std::string>{"🔄 Invoice INV-0001 updated in books — previous entry reversed, new entry posted"});
    b = book();
    ASSERT_EQ(b.size(), 1u);
    // The entry is amended in place: the book still has one entry with the same id.
    EXPECT_EQ(b[0]->id, id);
    EXPECT_EQ(lines(*b[0]), (std::vector<std::string>{"Dr|Buyer Traders Pvt Ltd|223000", "Cr|Sales - Goods|200000",
                                                      "Cr|GST Output - CGST|11500", "Cr|GST Output - SGST|11500"}));
}

TEST_F(PostingBooks, RefusedRePostKeepsTheEntryInTheBooks) {
    ASSERT_TRUE(post(record(exampleForm())).out.ok);
    const auto before = book();
    ASSERT_EQ(before.size(), 1u);
    json edited = exampleForm();
    edited["discount"] = "0";
    const json changed = record(edited, "INV-0001");

    {  // The month of the invoice is locked.
        RequestContext ctx(ws, *store);
        // The lock is set in its own committed request before the re-post.
        ASSERT_TRUE(ctx.set(kAccLockedMonths, json::array({"2026-01"})));
        ASSERT_TRUE(ctx.commit());
    }
    Done re = post(changed);
    EXPECT_FALSE(re.out.ok);
    EXPECT_EQ(re.out.message, "🔒 2026-01 is locked — unlock the month to post entries dated in it.");
    auto after = book();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->id, before[0]->id);
    // The first entry's 200700 paise debit is still there, so the refused re-post did not reverse
    // it.
    EXPECT_EQ(after[0]->totalDr().v, 200700);

    {
        RequestContext ctx(ws, *store);
        ASSERT_TRUE(ctx.set(kAccLockedMonths, json::array()));
        ASSERT_TRUE(ctx.commit());
    }
    // The lock is lifted first, so the refusal that follows comes from the module being off alone.
    setAccounting(false);  // the module taken away
    re = post(changed);
    EXPECT_FALSE(re.out.ok);
    EXPECT_EQ(re.out.message, kAccountingNotEnabled);
    after = book();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->totalDr().v, 200700);
}

TEST_F(PostingBooks, RePostAmendsTheFirstEntryRemovesOthersAndIsAudited) {
    const json rec = record(exampleForm());
    ASSERT_TRUE(post(rec).out.ok);
    {  // A second entry of the same invoice (an older double post).
        RequestContext ctx(ws, *store);
        // Builds the same entry again with the store's own resolver, so it matches the first post
        // line for line.
        json twin = salesEntryJson(salesPostingInput(rec, json::object()).input,
                                           [&](std::string_view role, const ResolveContext& rc) { return coaResolve(ctx, role, rc); });
        // The flag makes accPost accept a second entry with the same ref.
        twin["allowDuplicate"] = true;
        ASSERT_TRUE(accPost(ctx, twin).ok);
        ASSERT_TRUE(ctx.commit());
    }
    const auto before = book();
    ASSERT_EQ(before.size(), 2u);
    json edited = exampleForm();
    // Only the date moves, which is enough for the entries to count as changed.
    edited["invDate"] = "2026-01-25";  // only the date moved
    const Done re = post(record(edited, "INV-0001"));
    ASSERT_TRUE(re.out.ok) << re.out.message;
    const auto after = book();
    ASSERT_EQ(after.size(), 1u);
    // The first entry is the one kept and amended; the twin is removed.
    EXPECT_EQ(after[0]->id, before[0]->id);
    EXPECT_EQ(after[0]->date, "2026-01-25");

    RequestContext ctx(ws, *store);
    std::vector<std::string> actions;
    for (const auto& ev : accGetAuditLog(ctx)) actions.push_back(ev["action"].get<std::string>() + " " + ev["id"].get<std::string>());
    const std::string a = before[0]->id, b = before[1]->id;
    // Both entries are reversed first, then the first is re-posted and the twin deleted, so every
    // step of the amendment leaves a record.
    EXPECT_EQ(actions, (std::vector<std::string>{"POST " + a, "REVERSE " + a, "REVERSE " + b, "REPOST " + a, "DELETE " + b}));
    EXPECT_EQ(accGetAuditLog(ctx)[3]["detail"], "Posted as replacement after invoice edit");
}

// A server that refuses every delete, as an unreachable one does.
struct RefusingServer final : JournalServer {
    // A default ServerCommit is returned for every commit and remove reports false, so any delete
    // through this server is refused.
    ServerCommit commit(RequestContext&, const JournalEntry&) override { return {}; }
    bool remove(RequestContext&, const JournalEntry&) override { return false; }
};

TEST_F(PostingBooks, RefusedRemovalChangesNothing) {
    const json rec = record(exampleForm());
    ASSERT_TRUE(post(rec).out.ok);
    RefusingServer refusing;
    ws.setJournalServer(&refusing);
    {
        RequestContext ctx(ws, *store);
        // A refused removal returns −1, and the entry stays in the local books.
        EXPECT_EQ(accRemoveInvoiceJournals(ctx, rec, "Auto-deleted with Sales Invoice INV-0001"), -1);
        ASSERT_TRUE(ctx.commit());
    }
    // The workspace is reset so book() reads without the refusing server.
    ws.setJournalServer(nullptr);
    ASSERT_EQ(book().size(), 1u);
}

TEST_F(PostingBooks, IncompleteInvoiceIsNotPosted) {
    json noBuyer = exampleForm();
    // A buyer name of only a space counts as missing.
    noBuyer["buyerName"] = " ";
    const Done d = post(record(noBuyer));
    EXPECT_FALSE(d.out.ok);
    EXPECT_EQ(d.toasts, std::vector<std::string>{kInvoiceIncomplete});
    EXPECT_TRUE(book().empty());
}

TEST_F(PostingBooks, ReceiptsArePostedEachTimeAndRemovedOnMarkUnpaid) {
    const json rec = record(exampleForm());
    ASSERT_TRUE(post(rec).out.ok);
    {
        RequestContext ctx(ws, *store);
        const json pay = {{"amount", 1000}, {"date", "2026-02-01"}, {"mode", "UPI"}, {"ref", "UTR1"}};
        const DocPostOutcome a = accPostInvoicePayment(ctx, rec, pay);
        ASSERT_TRUE(a.ok) << a.message;
        // The same amount again is a second receipt (the buyer paid twice).
        EXPECT_TRUE(accPostInvoicePayment(ctx, rec, pay).ok);
        // A zero amount is refused with kEnterPaymentAmount and nothing is posted.
        EXPECT_EQ(accPostInvoicePayment(ctx, rec, {{"amount", 0}}).message, kEnterPaymentAmount);
        // A payment to a supplier under the same reference text.
        json other = {{"date", "2026-02-01"}, {"narration", "Payment made to Ravi Transport"}, {"ref", "INV-0001"},
                      {"source", "payment"},
                      {"lines", json::array({{{"ledger", "Ravi Transport"}, {"group", "Sundry Creditors"}, {"dr", 300}, {"cr", 0}},
                                             {{"ledger", "Bank Account"}, {"group", "Bank Accounts"}, {"dr", 0}, {"cr", 300}}})}};
        ASSERT_TRUE(accPost(ctx, other).ok);
        ASSERT_TRUE(ctx.commit());
    }
    // One sale, two receipts and the supplier payment.
    ASSERT_EQ(book().size(), 4u);
    {
        RequestContext ctx(ws, *store);
        // Only the two receipts crediting the buyer are removed. The supplier payment with the
        // same ref stays.
        EXPECT_EQ(accRemoveInvoicePayments(ctx, rec, "Receipt reversed (invoice marked unpaid)"), 2);
        ASSERT_TRUE(ctx.commit());
    }
    auto b = book();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0]->source, "sales");
    EXPECT_EQ(b[1]->lines[0].ledger, "Ravi Transport");
    {
        // Deleting the invoice removes its sales entry only.
        RequestContext ctx(ws, *store);
        EXPECT_EQ(accRemoveInvoiceJournals(ctx, rec, "Auto-deleted with Sales Invoice INV-0001"), 1);
        // A second call finds nothing left to remove and returns 0, not −1.
        EXPECT_EQ(accRemoveInvoiceJournals(ctx, rec, "Auto-deleted with Sales Invoice INV-0001"), 0);
        ASSERT_TRUE(ctx.commit());
    }
    b = book();
    ASSERT_EQ(b.size(), 1u);
    // After both removals only the supplier's payment is left in the books.
    EXPECT_EQ(b[0]->lines[0].ledger, "Ravi Transport");
}
