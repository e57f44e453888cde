/*
 * Tests the save decision for invoices. Each case builds an invoice from a form through
 * buildInvoice, copies its outcome into a SaveInput, and asks invSaveDecide to refuse, ask or save
 * against a fixed saved list. The outcome copied includes the record, the read problems and the
 * posting result. The cases cover the order in which refusals are reported, their texts and HTTP
 * statuses, and how an edit keeps fields that other operations set. They also cover identity
 * choice for new and renumbered invoices, the zero-total question, the HSN notice, lookup for
 * editing and the edit banner.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_save.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

// The fixed clock is given to both the build and the decision. A new invoice that cannot keep its
// number as identity gets the id "INV-" followed by this value, or by this value plus one when
// that id is taken.
constexpr int64_t kNow = 1767225600000;

// A complete B2B form with one taxable line. Tests change only the number and the field under
// test, so any refusal comes from that change.
json form(const std::string& number) {
    return json{{"invNo", number},
                {"invDate", "2026-01-20"},
                {"buyerGstin", "29ABCDE1234F1Z5"},
                {"buyerName", "Buyer Traders"},
                {"sellerGstin", "33AABCP1234R1ZC"},
                {"rows", {{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", 1}, {"rate", 1000}, {"gst", 18}}}}};
}

// Runs the build the app runs and passes its outcome to the decision: read problems, whether
// totals are finite and any posting-engine error. invSaveDecide therefore judges build failures
// without reading the form again. editingId goes to both the build and the decision; confirmed is
// the user's answer to the zero-total question.
SaveInput input(const json& f, const std::string& editingId = "", bool confirmed = false) {
    InvoiceBuildOptions o;
    o.nowMs = kNow;
    o.editingId = editingId;
    InvoiceBuild b = buildInvoice(f, json::object(), o);
    SaveInput in;
    in.record = b.record;
    in.editingId = editingId;
    in.problems = b.problems;
    in.finite = b.result.finite;
    in.engineError = b.result.posting.error;
    in.confirmedZero = confirmed;
    in.nowMs = kNow;
    return in;
}

// Saved list, newest first: a posted and partly paid invoice with e-invoice fields, a filed one, and one
// whose identity is an old number it no longer carries.
json savedList() {
    // Entry 0 is the target of edits and clashes, and entry 1 is the target of the filed lock.
    // Entry 2 has the id INV-0005, while INV-0005 is free as a number; the identity tests rely on
    // this.
    return json::array({
        {{"id", "INV-0001"}, {"invNo", "INV-0001"}, {"buyerName", "Buyer Traders"}, {"grand", "₹1,180.00"},
         {"savedAt", "2026-01-10T05:00:00.000Z"}, {"posted", true}, {"paymentStatus", "partial"},
         {"paidAmount", 500}, {"balanceDue", 680}, {"paidAt", "2026-01-12"}, {"paymentMode", "UPI"},
         {"paymentRef", "UTR1"}, {"irn", "IRN-1"}, {"ackNo", "ACK-1"}, {"ackDt", "2026-01-11"},
         {"signedQR", "QRTEXT"}, {"ewbNo", "EWB-9"}, {"buyerAddress", "legacy address"}},
        {{"id", "INV-0002"}, {"invNo", "INV-0002"}, {"filed", true}, {"filedArn", "AA330126"},
         {"filedAt", "2026-02-11T00:00:00.000Z"}},
        {{"id", "INV-0005"}, {"invNo", "INV-0099"}},
    });
}

}  // namespace

// Each form breaks two checks at once and expects the code of the earlier one. Together the table
// fixes the order: unreadable amounts, required fields, number length, buyer GSTIN, filed lock,
// then zero total and clash.
TEST(InvoiceSave, ChecksRunInTheirOrder) {
    struct Case {
        const char* name;
        json form;
        std::string editingId;
        std::string code;
    };
    json unreadable = form("");  // missing number too, but unreadable amounts are reported first
    unreadable["rows"][0]["rate"] = "abc";
    json noNumberBadGstin = form("");
    noNumberBadGstin["buyerGstin"] = "33ABC";
    // INV-2026-27-00001 has 17 characters, one over the limit. The blank GSTIN would also be
    // refused for a B2B sale.
    json longBadGstin = form("INV-2026-27-00001");
    longBadGstin["buyerGstin"] = "";
    json filedBadGstin = form("INV-0002");
    filedBadGstin["buyerGstin"] = "bad";
    json filedZero = form("INV-0002");
    filedZero["rows"] = {{{"desc", "Free sample"}}};
    const Case cases[] = {
        {"amounts before required", unreadable, "", "invalid_input"},
        {"required before GSTIN", noNumberBadGstin, "", "required"},
        {"length before GSTIN", longBadGstin, "", "number_too_long"},
        {"GSTIN before filed", filedBadGstin, "", "buyer_gstin_invalid"},
        {"filed before zero total", filedZero, "", "filed"},
        {"filed before clash", form("INV-0002"), "", "filed"},
        {"clash", form("inv-0001 "), "", "number_clash"},
    };
    const json saved = savedList();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No editingId is passed, so each form is judged as a new invoice.
        const SaveDecision d = invSaveDecide(saved, input(c.form, c.editingId));
        EXPECT_EQ(d.status, SaveStatus::Refuse);
        EXPECT_EQ(d.code, c.code);
    }
}

TEST(InvoiceSave, RefusalTexts) {
    const json saved = savedList();
    // Only a GSTIN is given, so the number, the date and the rows are all missing, and one message
    // names all three.
    json none = json{{"buyerGstin", "29ABCDE1234F1Z5"}};
    EXPECT_EQ(invSaveDecide(saved, input(none)).message,
              "⚠️ Required: Invoice Number, Invoice Date, at least one item line");
    // ABCDEFGHIJ-123456 has 17 characters; the next line checks the 16-character boundary.
    EXPECT_EQ(invSaveDecide(saved, input(form("ABCDEFGHIJ-123456"))).message,
              "❌ Invoice number can have at most 16 characters");
    EXPECT_EQ(invSaveDecide(saved, input(form("INV-2026-27-0001"))).status, SaveStatus::Save);  // exactly 16

    json b2b = form("N-1");
    b2b["buyerGstin"] = "";
    EXPECT_EQ(invSaveDecide(saved, input(b2b)).message,
              "Buyer GSTIN is required for a B2B invoice. Tick B2C for a consumer sale, or 🌐 Export for a foreign client.");
    b2b["buyerGstin"] = "33ABC";
    // The message quotes the entered length, five here.
    EXPECT_EQ(invSaveDecide(saved, input(b2b)).message, "Invalid buyer GSTIN: GSTIN must be 15 characters (entered: 5)");

    // The leading space is trimmed and case is ignored to find the filed INV-0002. The message
    // quotes the typed number after trimming, in its own case.
    const SaveDecision filed = invSaveDecide(saved, input(form(" inv-0002")));
    EXPECT_EQ(filed.message,
              "🔒 Invoice inv-0002 is marked FILED and cannot be edited. Issue a Credit/Debit Note for any correction.");
    EXPECT_EQ(filed.ms, 7000);
    EXPECT_EQ(filed.httpStatus, 409);

    const SaveDecision clash = invSaveDecide(saved, input(form("INV-0001")));
    // The clash text quotes the saved buyer and displayed grand total, and shows savedAt as
    // day-month-year.
    EXPECT_EQ(clash.message, "Invoice INV-0001 ALREADY EXISTS.\n\nBuyer Traders ₹1,180.00 saved 10-01-2026");
    EXPECT_EQ(clash.httpStatus, 409);
}

// With b2c or isExport set, a bad GSTIN becomes the only warning instead of a refusal, and the
// invoice still saves.
TEST(InvoiceSave, ConsumerSaleOrExportOnlyWarnsAboutABadGstin) {
    for (const char* flag : {"b2c", "isExport"}) {
        json f = form("C-1");
        f["buyerGstin"] = "33ABC";
        f[flag] = true;
        const SaveDecision d = invSaveDecide(savedList(), input(f));
        EXPECT_EQ(d.status, SaveStatus::Save) << flag;
        ASSERT_EQ(d.warnings.size(), 1u);
        EXPECT_EQ(d.warnings[0].text, "⚠️ GSTIN must be 15 characters (entered: 5) — verify before filing");
    }
}

// Edits the posted, partly paid INV-0001. The form tries to clear posted and to set filed, and the
// decision accepts neither.
TEST(InvoiceSave, EditingReplacesInPlaceAndKeepsWhatOtherOperationsAdded) {
    json f = form("INV-0001");
    f["buyerName"] = "Renamed Buyer";
    f["posted"] = false;  // the form cannot clear what the books set
    f["filed"] = true;
    const SaveDecision d = invSaveDecide(savedList(), input(f, "INV-0001"));
    ASSERT_EQ(d.status, SaveStatus::Save);
    EXPECT_TRUE(d.replaces);
    EXPECT_TRUE(d.replacedPosted);
    const json& r = d.record;
    EXPECT_EQ(r["id"], "INV-0001");
    EXPECT_EQ(r["buyerName"], "Renamed Buyer");
    EXPECT_EQ(r["posted"], true);
    // filed is not taken from the form, and the saved INV-0001 has none, so the record has none.
    EXPECT_FALSE(r.contains("filed"));
    // Payment and e-invoice fields are carried over from the saved record, since the form does not
    // hold them.
    for (const char* k : {"paymentStatus", "paidAmount", "balanceDue", "paidAt", "paymentMode", "paymentRef", "irn",
                          "ackNo", "ackDt", "signedQR", "ewbNo"})
        EXPECT_EQ(r[k], savedList()[0][k]) << k;
    EXPECT_FALSE(r.contains("buyerAddress"));  // an older name is not carried beside the current one
    // Because the replaced record was posted, the success message adds the re-post reminder.
    EXPECT_EQ(d.message, "💾 Invoice INV-0001 saved successfully! · ⚠️ re-post the invoice to update books");
}

TEST(InvoiceSave, RenumberingRules) {
    const json saved = savedList();
    // The filed invoice cannot be renumbered out of its lock.
    const SaveDecision filed = invSaveDecide(saved, input(form("NEW-1"), "INV-0002"));
    EXPECT_EQ(filed.code, "filed");
    // The refusal names the locked invoice's current number, not the number being moved to.
    EXPECT_NE(filed.message.find("INV-0002"), std::string::npos);
    // An invoice renumbered onto another's number is refused, never merged.
    EXPECT_EQ(invSaveDecide(saved, input(form("INV-0001"), "INV-0005")).code, "number_clash");
    // Renumbered to a free number: the same record, in place.
    const SaveDecision moved = invSaveDecide(saved, input(form("INV-0100"), "INV-0005"));
    EXPECT_EQ(moved.status, SaveStatus::Save);
    EXPECT_TRUE(moved.replaces);
    // INV-0005 has no posted flag, so replacedPosted is false and the message has no reminder.
    EXPECT_FALSE(moved.replacedPosted);
    EXPECT_EQ(moved.record["id"], "INV-0005");
    EXPECT_EQ(moved.message, "💾 Invoice INV-0100 saved successfully!");
}

TEST(InvoiceSave, NewInvoiceNeverTakesAnIdentityInUse) {
    // "INV-0005" is free as a number but is the identity of the invoice now numbered INV-0099.
    const SaveDecision d = invSaveDecide(savedList(), input(form("INV-0005")));
    ASSERT_EQ(d.status, SaveStatus::Save);
    EXPECT_FALSE(d.replaces);
    // Using INV-0005 as the id would overwrite entry 2, so the id falls back to "INV-" plus the
    // clock.
    EXPECT_EQ(d.record["id"], "INV-" + std::to_string(kNow));
    json taken = savedList();
    // With that id taken as well, the clock value is raised by one.
    taken.push_back({{"id", "INV-" + std::to_string(kNow)}, {"invNo", "X"}});
    EXPECT_EQ(invSaveDecide(taken, input(form("INV-0005"))).record["id"], "INV-" + std::to_string(kNow + 1));
    // A plain new number keeps itself as identity; a stale editing identity is used as given.
    EXPECT_EQ(invSaveDecide(savedList(), input(form("INV-0003"))).record["id"], "INV-0003");
    const SaveDecision stale = invSaveDecide(savedList(), input(form("INV-0003"), "GONE"));
    // An editing id that matches no saved record becomes the new record's id, and nothing is
    // replaced.
    EXPECT_EQ(stale.record["id"], "GONE");
    EXPECT_FALSE(stale.replaces);
}

TEST(InvoiceSave, ZeroTotalAsksFirst) {
    json f = form("Z-1");
    // A line without rate totals zero, so the decision asks. The same input with confirmedZero set
    // saves.
    f["rows"] = {{{"desc", "Free sample"}, {"hsn", "1234"}}};
    const SaveDecision ask = invSaveDecide(savedList(), input(f));
    EXPECT_EQ(ask.status, SaveStatus::Ask);
    EXPECT_EQ(ask.message, "Invoice total is ₹0. Save anyway?");
    EXPECT_EQ(invSaveDecide(savedList(), input(f, "", true)).status, SaveStatus::Save);
}

TEST(InvoiceSave, MissingHsnIsANoticeOnly) {
    json f = form("H-1");
    // Four of the five lines lack HSN. The notice names the first two and counts the other two as
    // "+2 more"; a single missing line is named alone.
    f["rows"] = {{{"desc", "A"}, {"rate", 1}}, {{"desc", "B"}, {"rate", 1}}, {{"desc", "C"}, {"rate", 1}},
                 {{"desc", "D"}, {"rate", 1}}, {{"desc", "E"}, {"hsn", "1234"}, {"rate", 1}}};
    const SaveDecision d = invSaveDecide(savedList(), input(f));
    EXPECT_EQ(d.status, SaveStatus::Save);
    ASSERT_EQ(d.warnings.size(), 1u);
    EXPECT_EQ(d.warnings[0].text, "HSN missing for: A, B +2 more");
    EXPECT_EQ(hsnMissingNotice(json::array({{{"desc", "Only"}}})), "HSN missing for: Only");
}

TEST(InvoiceSave, OpeningSearchOrder) {
    const json saved = json::array({
        {{"id", "a-1"}, {"invNo", "ZZ-9"}},
        {{"id", "ID-2"}, {"invNo", "INV/25-26/001"}},
        {{"id", "A-1"}, {"invNo", "other"}},
        {{"id", "K-3"}, {"invNo", "a-1"}},
    });
    struct Case {
        const char* key;
        long index;
    };
    // An exact identity wins over a matching number. Keys are trimmed and compared in upper case,
    // and a key reduced to letters and digits still finds INV/25-26/001. A key that matches
    // nothing, or an empty key, gives -1.
    const Case cases[] = {
        {"a-1", 0},             // identity first, although K-3's number matches too
        {" inv/25-26/001 ", 1},  // number, trimmed, upper case
        {"k-3", 3},              // identity in upper case
        {"INV2526001", 1},       // letters and digits only
        {"nothing", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(findInvoiceForEdit(saved, c.key), c.index) << c.key;
}

TEST(InvoiceSave, EditBannerStates) {
    // Filed wins over posted when both are set. The string "true" counts as posted, as the next
    // check shows.
    EXPECT_EQ(editBanner(json{{"invNo", "F-1"}, {"filed", true}, {"posted", true}}).state, "filed");
    const EditBanner posted = editBanner(json{{"invNo", "P-1"}, {"posted", "true"}});
    EXPECT_EQ(posted.state, "posted");
    EXPECT_EQ(posted.title, "✏️ Editing invoice P-1");
    const EditBanner draft = editBanner(json{{"invNo", "D-1"}});
    EXPECT_EQ(draft.stateText, "💾 Saved. Not yet posted to accounts — edit freely and Save.");
}

TEST(InvoiceSave, FiguresThatCannotBeComputedAreNeverStoredWithoutTax) {
    json f = form("BIG-1");
    // Rate and quantity arrive as text; their product, 1e309, lies beyond the range of a double.
    f["rows"][0]["rate"] = "1e308";
    f["rows"][0]["qty"] = "10";
    const SaveDecision d = invSaveDecide(savedList(), input(f));
    EXPECT_EQ(d.status, SaveStatus::Refuse);
    // Refused as it is read, before the engine overflows: no figure above 10^12.
    EXPECT_EQ(d.code, "invalid_input");
    EXPECT_EQ(d.message, "❌ Line 1: Rate is too large (entered: 1e308)");
}
