/*
 * Tests `computeNote` and the helpers around it: how a note's tax is split, how it is rounded, the
 * refusal texts, the rates and balances taken from a source document, and the decision
 * `noteSaveDecide` makes before a save. A JSON form and an optional `NoteSource` go into
 * `computeNote`, which gives back a `NoteCalc` holding the amounts, the printable tax lines and a
 * list of problems. `cnForm` builds a valid one-line credit note, and each test changes it in a
 * few fields. `invoiceSource` stands in for a found invoice whose whole total is still open. Every
 * test builds its own inputs, so no state carries over between tests.
 */
#include <gtest/gtest.h>

#include "notes/note_calc.hpp"
#include "notes/note_save.hpp"

using namespace kovira;
using namespace kovira::notes;

namespace {

// The form has a single line of quantity 1, so taxable equals `rate`: rate 1000 at the default 18
// % gives 1000 taxable, 180 tax and 1180 grand. The two GSTIN arguments are what the state
// comparison reads.
json cnForm(const std::string& sellerGstin, const std::string& buyerGstin, double rate, double gst = 18) {
    return json{{"cnNo", "CN-2026-0001"},   {"cnDate", "2026-05-10"}, {"seller", "Seller & Sons"},
                {"sellerGstin", sellerGstin}, {"buyer", "ACME"},       {"buyerGstin", buyerGstin},
                {"reason", "Sales Return"},
                {"rows", json::array({{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", "1"}, {"rate", rate}, {"gst", gst}}})}};
}

// `balance` is set equal to `total`, so nothing has been used yet. The default 1180 equals a 1000
// @ 18 % note exactly, which keeps the balance check from refusing the cases that do not test it.
NoteSource invoiceSource(double igst, double cgst, double total = 1180) {
    NoteSource s;
    s.found = true;
    s.id = "INV-0001";
    s.number = "INV-0001";
    s.igst = igst;
    s.cgst = cgst;
    s.total = total;
    s.balance = total;
    return s;
}

}  // namespace

// Every case expects the same 1000 taxable and 1180 grand. The cases differ only in where the 180
// goes: all to IGST, or split 90/90 into CGST and SGST. `interState` is the flag printed on the
// note.
TEST(NoteCalc, SalesNoteKeepsTheSplitOfItsInvoiceAndShowsTheGstinRule) {
    struct Case {
        const char* name;
        // `src` is absent for the cases that must fall back to comparing GSTINs, and `shownInter`
        // is the `interState` value expected back.
        std::optional<NoteSource> src;
        const char* buyerGstin;
        double igst, cgst, sgst;
        bool shownInter;
    } cases[] = {
        {"IGST invoice", invoiceSource(180, 0), "29ABCDE1234F1Z5", 180, 0, 0, true},
        {"CGST/SGST invoice", invoiceSource(0, 90), "33ABCDE1234F1Z5", 0, 90, 90, false},
        // Without an invoice the states decide, for the record as for the printed note.
        {"no invoice, other state", std::nullopt, "29ABCDE1234F1Z5", 180, 0, 0, true},
        {"no invoice, same state", std::nullopt, "33ABCDE1234F1Z5", 0, 90, 90, false},
    };
    // The seller's GSTIN always starts with 33. A buyer starting with 29 is therefore another
    // state and one starting with 33 is the same state.
    for (const auto& c : cases) {
        const NoteCalc r = computeNote(noteKind(Kind::Cn), cnForm("33AABCP1234R1ZC", c.buyerGstin, 1000), c.src);
        // Streaming the case name into each expectation lets a failure say which row of the table
        // broke.
        EXPECT_TRUE(r.problems.empty()) << c.name;
        EXPECT_DOUBLE_EQ(r.taxable, 1000) << c.name;
        EXPECT_DOUBLE_EQ(r.grandNum, 1180) << c.name;
        EXPECT_DOUBLE_EQ(r.igst, c.igst) << c.name;
        EXPECT_DOUBLE_EQ(r.cgst, c.cgst) << c.name;
        EXPECT_DOUBLE_EQ(r.sgst, c.sgst) << c.name;
        EXPECT_EQ(r.interState, c.shownInter) << c.name;
    }
}

// A purchase note compares the supplier's state with `buyerGstin`, the buyer here being the
// business itself. If the supplier's GSTIN is blank, `supState` is used instead.
TEST(NoteCalc, PurchaseNoteSplitsByTheTwoStates) {
    const NoteKind& k = noteKind(Kind::Pdn);
    json f = {{"pdnNo", "PDN-2026-0001"}, {"pdnDate", "2026-05-10"}, {"supplier", "Parts Co"},
              {"buyerGstin", "33AABCP1234R1ZC"},
              {"rows", json::array({{{"desc", "Bolt"}, {"qty", 1}, {"rate", 1000}, {"gst", 18}}})}};
    // Supplier 29 against buyer 33 is inter-state, so the whole 180 becomes IGST and there is one
    // tax line at the full rate.
    f["supGstin"] = "29ABCDE1234F1Z5";
    NoteCalc r = computeNote(k, f, std::nullopt);
    EXPECT_DOUBLE_EQ(r.igst, 180);
    EXPECT_DOUBLE_EQ(r.cgst, 0);
    ASSERT_EQ(r.taxLines.size(), 1u);
    EXPECT_EQ(r.taxLines[0].label, "GST @18%");
    // With the supplier's GSTIN cleared, the state name must be read as the same state as the
    // buyer's 33 prefix. That moves the tax to 90 + 90.
    f["supGstin"] = "";
    f["supState"] = "Tamil Nadu";  // a state name counts when there is no GSTIN
    r = computeNote(k, f, std::nullopt);
    EXPECT_DOUBLE_EQ(r.igst, 0);
    EXPECT_DOUBLE_EQ(r.cgst, 90);
    EXPECT_DOUBLE_EQ(r.sgst, 90);
}

// Half of 0.05 is 0.025. CGST is rounded to 0.03 and SGST takes the remainder, 0.02, so the two
// halves add back to `totalTax` exactly. Each half is labelled with half the rate and printed with
// the rupee sign to two decimals.
TEST(NoteCalc, HalvesRoundTheRemainderIntoSgst) {
    // 1 @ 5 % = 0.05 tax: CGST 0.03, SGST 0.02, on the record and on the form's lines.
    const NoteCalc r = computeNote(noteKind(Kind::Cn), cnForm("33AABCP1234R1ZC", "33ABCDE1234F1Z5", 1, 5), std::nullopt);
    EXPECT_DOUBLE_EQ(r.totalTax, 0.05);
    EXPECT_DOUBLE_EQ(r.cgst, 0.03);
    EXPECT_DOUBLE_EQ(r.sgst, 0.02);
    ASSERT_EQ(r.taxLines.size(), 2u);
    EXPECT_EQ(r.taxLines[0].label, "CGST @2.5%");
    EXPECT_EQ(r.taxLines[0].text, "₹0.03");
    EXPECT_EQ(r.taxLines[1].text, "₹0.02");
    EXPECT_EQ(r.grand, "₹1.05");
}

// Each case patches the valid base form and checks only the text of the first problem.
// `json::update` replaces top-level keys whole, so a `rows` patch swaps out the entire line array.
TEST(NoteCalc, BadInputIsRefusedWithItsText) {
    const NoteKind& k = noteKind(Kind::Cn);
    struct Case {
        const char* name;
        json patch;
        std::optional<NoteSource> src;
        // `text` is the full expected message, including its leading mark and the entered value.
        std::string text;
    } cases[] = {
        {"negative quantity", {{"rows", json::array({{{"desc", "W"}, {"qty", "-2"}, {"rate", 10}}})}}, std::nullopt,
         "❌ Line 1: Quantity cannot be negative (entered: -2)"},
        {"unreadable date", {{"cnDate", "2026-02-30"}}, std::nullopt,
         "❌ Credit Note date is not a valid date (YYYY-MM-DD): 2026-02-30"},
        {"number too long", {{"cnNo", "CN-2026-000000001"}}, std::nullopt,
         "❌ Credit Note number can have at most 16 characters"},
        {"more than the invoice's balance", json::object(), invoiceSource(0, 90, 1000),
         "❌ Credit Note total ₹1,180.00 is more than the balance of Invoice INV-0001 (₹1,000.00)"},
        {"rate not a number", {{"rows", json::array({{{"desc", "W"}, {"qty", 1}, {"rate", "abc"}}})}}, std::nullopt,
         "❌ Line 1: Rate must be a number (entered: abc)"},
    };
    // The source in the balance case has a total and balance of 1000, while the unpatched note
    // comes to 1180. Amounts in the message use Indian grouping, as in ₹1,180.00. The
    // number-too-long case has 17 characters against the limit of 16.
    for (const auto& c : cases) {
        json f = cnForm("33AABCP1234R1ZC", "33ABCDE1234F1Z5", 1000);
        // `update` overwrites the base keys in place, so every case starts from a fresh copy of
        // the form made on the line above.
        f.update(c.patch);
        const NoteCalc r = computeNote(k, f, c.src);
        // `ASSERT_FALSE` ends the whole test at the first case that yields no problem. That stops
        // `front()` from ever being called on an empty list.
        ASSERT_FALSE(r.problems.empty()) << c.name;
        EXPECT_EQ(r.problems.front().text, c.text) << c.name;
    }
    // A debit note adds to its invoice: no balance limit.
    json dn = {{"dnNo", "DN-1"}, {"rows", json::array({{{"desc", "Extra"}, {"amt", 5000}, {"gst", 18}}})}};
    // The debit note's grand total is well above the source balance of 1000, yet no problem is
    // expected. It also shows that a line with only `amt` and no `qty` or `rate` is accepted.
    EXPECT_TRUE(computeNote(noteKind(Kind::Dn), dn, invoiceSource(0, 90, 1000)).problems.empty());
}

// `snapRate` moves an arbitrary rate onto one of the values this table expects, and an absent rate
// becomes 18.
TEST(NoteCalc, SourceRatesSnapAndFlatFeeLinesKeepTheirValue) {
    EXPECT_EQ(snapRate(std::nullopt), 18);
    for (auto [in, out] : std::vector<std::pair<double, double>>{{3, 5}, {15, 18}, {23, 18}, {8.5, 5}, {2.5, 0}, {7.5, 5}, {28, 28}})
        EXPECT_EQ(snapRate(in), out) << in;
    const json inv = {{"id", "INV-9"}, {"invNo", "INV-9"}, {"itemType", "services"},
                      {"rows", json::array({{{"desc", "Retainer"}, {"hsn", "998311"}, {"amt", 5000}, {"gst", 15}}})}};
    // The services line carries only `amt`. It comes back as quantity 1 with `rate` equal to the
    // amount, and its 15 % is snapped to 18.
    const json lines = sourceLinesForNote(noteKind(Kind::Cn), inv);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["qty"], 1);
    EXPECT_EQ(lines[0]["rate"], 5000);
    EXPECT_EQ(lines[0]["gst"], 18);
    // A bill line with only a total: a plain number gives the rate, a displayed text does not.
    const json bill = {{"id", "PI-1"}, {"billNo", "PI-1"},
                       {"rows", json::array({{{"desc", "A"}, {"qty", "2"}, {"rate", ""}, {"amt", "1000"}},
                                             {{"desc", "B"}, {"qty", "2"}, {"rate", ""}, {"amt", "₹1,180.00"}}})}};
    // For a line with only a total, rate = amount / quantity, so 1000 / 2 gives 500. The second
    // amount is display text with a currency sign and grouping, so it is not parsed and the rate
    // stays 0.
    const json bl = sourceLinesForNote(noteKind(Kind::Pdn), bill);
    EXPECT_EQ(bl[0]["rate"], 500);
    EXPECT_EQ(bl[1]["rate"], 0);
}

// A saved bill keeps only its displayed total: the note's balance reads its digits, less the notes against it.
TEST(NoteCalc, SourceBalanceFromADisplayedTotal) {
    // The 1180 total is read from the display string `grand`. The notes count against the bill
    // through `billRef` or `billNo`, and the case differs in one of them. Only the first note is
    // deducted: the second is the one being edited and the third names another bill, so the
    // balance is 1180 − 236 = 944.
    const json bill = {{"id", "PI-7"}, {"billNo", "PI-7"}, {"supName", "Parts Co"}, {"grand", "₹1,180.00"}};
    const json notes = json::array({{{"id", "PDN-1"}, {"billRef", "PI-7"}, {"grandNum", 236}},
                                    {{"id", "PDN-2"}, {"billNo", "pi-7"}, {"grandNum", 100}},
                                    {{"id", "PDN-3"}, {"billNo", "PI-8"}, {"grandNum", 50}}});
    const NoteSource s = sourceOf(noteKind(Kind::Pdn), bill, notes, "PDN-2");  // the note being edited is left out
    EXPECT_DOUBLE_EQ(s.total, 1180);
    EXPECT_DOUBLE_EQ(s.balance, 944);
}

// One `NoteSaveInput` is reused through the whole test, and each step changes the form and calls
// `noteSaveDecide` again against the same saved list.
TEST(NoteSave, RefusalsAndTheRecordKept) {
    const NoteKind& k = noteKind(Kind::Cn);
    const json saved = json::array({{{"id", "CN-2026-0001"}, {"cnNo", "CN-2026-0001"}, {"buyer", "ACME"},
                                     {"grand", "₹1,180.00"}, {"posted", true}}});
    NoteSaveInput in;
    in.form = cnForm("33AABCP1234R1ZC", "33ABCDE1234F1Z5", 1000);
    in.savedAt = "2026-05-10T10:00:00.000Z";

    // A number made only of a space counts as blank, and the save is refused with a prompt for the
    // number.
    in.form["cnNo"] = " ";
    EXPECT_EQ(noteSaveDecide(k, saved, in).message, "Enter Credit Note number");

    // The duplicate check ignores case. It refuses with the code `number_taken`, and the message
    // contains the words "ALREADY EXISTS".
    in.form["cnNo"] = "cn-2026-0001";  // another note's number, in other case
    NoteSaveDecision d = noteSaveDecide(k, saved, in);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.code, "number_taken");
    EXPECT_NE(d.message.find("ALREADY EXISTS"), std::string::npos) << d.message;

    in.form["cnNo"] = "CN-2026-0001";
    // When `editingId` names the saved note itself, the duplicate is allowed and the decision
    // replaces that record. `posted` is carried over from the stored copy, because the form has no
    // such field.
    in.editingId = "CN-2026-0001";  // editing it under its own number replaces it, keeping `posted`
    d = noteSaveDecide(k, saved, in);
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_TRUE(d.replaces);
    EXPECT_EQ(d.record["posted"], true);
    EXPECT_EQ(d.record["invNo"], "CN-2026-0001");  // no invoice: the note's own number
    EXPECT_EQ(d.record["registered"], true);
    EXPECT_EQ(d.message, "✅ Credit Note CN-2026-0001 saved ☁️ (use “Post to Accounts” to record in books)");

    // Both GSTINs start with 33 here, yet the record keeps IGST 180. So a source invoice's split
    // wins over the state comparison. `invNo` and `invRef` also switch from the note's own number
    // to the invoice.
    const std::optional<NoteSource> src = invoiceSource(180, 0);
    in.source = src;
    d = noteSaveDecide(k, saved, in);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.record["invNo"], "INV-0001");
    EXPECT_EQ(d.record["invRef"], "INV-0001");
    EXPECT_EQ(d.record["igst"], 180);
}
