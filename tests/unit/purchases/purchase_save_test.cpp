// The save decision of a purchase bill: what is refused with which text, what is stored.
#include "purchases/purchase_save.hpp"
#include "purchases/purchase_files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"

using namespace kovira;
using namespace kovira::purchases;

namespace {

// The fixed clock passed to every billSaveDecide call here, in milliseconds. The first test
// expects it back as the ISO savedAt text, and the renumbering test expects it as the suffix of a
// fresh "P-" id.
constexpr int64_t kNow = 1780000000000;  // 2026-05-28

// The business's own registration and state. Its state differs from the form's supplier state, and
// the first test expects IGST on the fixture.
const json kProfile = {{"gstin", "27AAPFU0939F1ZV"}, {"state", "Maharashtra"}};

// A bill form with every value given as text, as a form would send it. The first line is 100 × 100
// at 18%; the second has no description or HSN and is expected to be dropped. The supplier GSTIN
// is lowercase so the first test can check it is stored uppercased.
json form() {
    return json{{"billNo", "PI-2026-0001"},
                {"billDate", "2026-05-10"},
                {"supInv", "S-77"},
                {"supName", "Ravi Steels"},
                {"supGstin", "29abcde1234f1z5"},
                {"supState", "Karnataka"},
                {"buyerName", "Acme Pvt Ltd"},
                {"buyerGstin", "27AAPFU0939F1ZV"},
                {"buyerState", "Maharashtra"},
                {"itemType", "goods"},
                {"notes", "urgent"},
                {"rows", json::array({{{"desc", "Steel rod"}, {"hsn", "7214"}, {"qty", "100"}, {"unit", "KGS"},
                                       {"rate", "100"}, {"gst", "18"}},
                                      {{"desc", ""}, {"hsn", ""}, {"qty", "5"}, {"rate", "999"}, {"gst", "18"}}})}};
}

// Takes the form by value and returns the changed copy, so calls can be nested on a fresh form()
// without touching a shared object.
json withField(json f, const std::string& k, json v) {
    f[k] = std::move(v);
    return f;
}

}  // namespace

TEST(PurchaseSave, StoresTheRecordOfTheBillWithOnlyDescribedLines) {
    // An empty saved list and an empty editing id make this a new bill, so no clash is possible
    // and replaces must be false.
    const BillSaveDecision d = billSaveDecide(json::array(), form(), kProfile, "", kNow);
    ASSERT_TRUE(d.ok) << d.message;
    std::vector<std::string> keys;
    // The expected key list is not alphabetical, so comparing it as a vector checks the exact set
    // of stored fields and relies on the json type keeping insertion order. Fields absent from the
    // form, such as dueDate and poRef, are still stored. buyerState and tdsOn are given or implied
    // but not stored.
    for (const auto& [k, v] : d.record.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "billNo", "billDate", "dueDate", "supInv", "poRef",
                                              "vehicle", "supName", "supGstin", "supAddr", "supCity", "supState",
                                              "buyerName", "buyerGstin", "grand", "rows", "notes", "itemType",
                                              "rcmOn", "rcmCat", "rcmRate", "tdsAmt", "tdsSection", "paymentStatus",
                                              "savedAt"}));
    EXPECT_EQ(d.record["id"], "PI-2026-0001");
    EXPECT_EQ(d.record["type"], "purchase");
    EXPECT_EQ(d.record["supGstin"], "29ABCDE1234F1Z5");
    // Inter-state: 10,000 + IGST 1,800; the undescribed line is neither stored nor counted.
    EXPECT_EQ(d.record["grand"], "₹11,800.00");
    ASSERT_EQ(d.record["rows"].size(), 1u);
    // The row amount includes tax: 100 × 100 = 10,000, plus 18% = 11,800. It is written with two
    // decimals and no currency sign, unlike grand.
    EXPECT_EQ(d.record["rows"][0]["amt"], "11800.00");
    EXPECT_EQ(d.record["rows"][0]["qty"], "100");
    EXPECT_EQ(d.record["paymentStatus"], "unpaid");
    // When TDS is off, tdsAmt is stored as the number 0, not as text.
    EXPECT_EQ(d.record["tdsAmt"], 0);
    EXPECT_EQ(d.record["savedAt"], "2026-05-28T20:26:40.000Z");
    EXPECT_FALSE(d.replaces);
}

TEST(PurchaseSave, ReverseChargeAndTdsAreStoredAsComputed) {
    json f = form();
    f["rcmOn"] = true;
    f["rcmCat"] = "legal";
    f["tdsOn"] = true;
    // The TDS choice arrives as "section|rate". The record keeps only the section and the computed
    // amount: 2% of the 10,000 taxable value is 200.
    f["tdsSection"] = "194C|2";
    const BillSaveDecision d = billSaveDecide(json::array(), f, kProfile, "", kNow);
    ASSERT_TRUE(d.ok) << d.message;
    EXPECT_EQ(d.record["grand"], "₹10,000.00");  // the supplier is owed the taxable value only
    EXPECT_EQ(d.record["rcmOn"], true);
    EXPECT_EQ(d.record["rcmCat"], "legal");
    // This matches the 18% GST of the only described line.
    EXPECT_EQ(d.record["rcmRate"], 18);
    EXPECT_EQ(d.record["tdsAmt"], 200);
    EXPECT_EQ(d.record["tdsSection"], "194C");
    // Reopened, the form gets the choice and rate back.
    const json back = billForForm(d.record);
    EXPECT_EQ(back["tdsSection"], "194C|2");
    EXPECT_EQ(back["tdsOn"], true);
    EXPECT_EQ(back["tdsRate"], 2);
}

TEST(PurchaseSave, BadInputIsRefusedWithItsTextAndNothingStored) {
    // One saved bill holding the fixture's number, used only by the clash checks; the case loop
    // passes an empty list instead.
    const json saved = json::array({withField(withField(form(), "id", "PI-2026-0001"), "savedAt", "2026-05-10T10:00:00Z")});
    struct Case {
        const char* name;
        json form;
        std::string code;
        std::string text;
    };
    json negative = form();
    negative["rows"][0]["qty"] = "-2";
    json word = form();
    word["rows"][0]["rate"] = "ten";
    // "required" texts carry no ❌ prefix, while "invalid_input" texts do. The 17-character number
    // is one over the 16 allowed. The date has the right shape but no such day exists, so a format
    // check alone must not pass it.
    const std::vector<Case> cases = {
        {"no number", withField(form(), "billNo", "  "), "required", "Enter Bill Number"},
        {"17 characters", withField(form(), "billNo", "PI-2026-000000001"), "invalid_input",
         "❌ Invoice number can have at most 16 characters"},
        {"unreadable date", withField(form(), "billDate", "2026-02-30"), "invalid_input",
         "❌ Bill Date is not a valid date (YYYY-MM-DD): 2026-02-30"},
        {"negative quantity", negative, "invalid_input", "❌ Line 1: Qty cannot be negative (entered: -2)"},
        {"rate not a number", word, "invalid_input", "❌ Line 1: Rate must be a number (entered: ten)"},
    };
    for (const auto& c : cases) {
        const BillSaveDecision d = billSaveDecide(json::array(), c.form, kProfile, "", kNow);
        EXPECT_FALSE(d.ok) << c.name;
        EXPECT_EQ(d.code, c.code) << c.name;
        EXPECT_EQ(d.message, c.text) << c.name;
        // On refusal the record stays null, so a caller must check ok before storing anything.
        EXPECT_TRUE(d.record.is_null()) << c.name;
    }
    // A number another bill holds (any case, any blanks) is refused; the bill being edited keeps its own.
    const BillSaveDecision clash = billSaveDecide(saved, withField(form(), "billNo", " pi-2026-0001 "), kProfile, "", kNow);
    EXPECT_FALSE(clash.ok);
    EXPECT_EQ(clash.code, "number_clash");
    EXPECT_EQ(clash.httpStatus, 409);
    // rfind at position 0 is a prefix test; the message may go on after this sentence.
    EXPECT_EQ(clash.message.rfind("Purchase Bill pi-2026-0001 ALREADY EXISTS.", 0), 0u) << clash.message;
    // Passing the saved bill's own number as the editing id lets it save without tripping the
    // clash check.
    EXPECT_TRUE(billSaveDecide(saved, form(), kProfile, "PI-2026-0001", kNow).ok);
}

TEST(PurchaseSave, MissingHsnIsANoticeThatNeverBlocks) {
    json f = form();
    f["rows"][0]["hsn"] = "";
    const BillSaveDecision d = billSaveDecide(json::array(), f, kProfile, "", kNow);
    ASSERT_TRUE(d.ok);
    // Exactly one warning is expected: the second line also lacks an HSN but is dropped before any
    // notice is raised.
    ASSERT_EQ(d.warnings.size(), 1u);
    EXPECT_EQ(d.warnings[0].text, "HSN missing for: Steel rod");
}

TEST(PurchaseSave, ReSaveKeepsIdentityAndFieldsOfOtherOperations) {
    // The stored bill carries fields written by other operations, which a re-save from the form
    // must not wipe.
    json old = withField(form(), "id", "PI-2026-0001");
    old["paidAmount"] = 500;
    old["assetLedger"] = "Plant & Machinery";
    old["paymentStatus"] = "paid";
    const json saved = json::array({old});
    json edited = withField(form(), "notes", "changed");
    const BillSaveDecision d = billSaveDecide(saved, edited, kProfile, "PI-2026-0001", kNow);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.replaces);
    EXPECT_EQ(d.record["id"], "PI-2026-0001");
    EXPECT_EQ(d.record["notes"], "changed");
    EXPECT_EQ(d.record["paidAmount"], 500);
    EXPECT_EQ(d.record["assetLedger"], "Plant & Machinery");
    // The payment status is not carried over: "paid" in the stored bill comes back "unpaid", while
    // paidAmount and assetLedger survive.
    EXPECT_EQ(d.record["paymentStatus"], "unpaid");

    // A renumbered bill keeps its identity; a new bill under the freed number takes a fresh one.
    json renumbered = withField(old, "billNo", "PI-2026-0009");
    // A new bill under the freed number does not clash, because no saved billNo matches. Its id
    // cannot reuse the one the renumbered bill still holds, so it is built as "P-" plus kNow.
    const BillSaveDecision fresh = billSaveDecide(json::array({renumbered}), form(), kProfile, "", kNow);
    ASSERT_TRUE(fresh.ok) << fresh.message;
    EXPECT_EQ(fresh.record["id"], "P-1780000000000");
}

TEST(PurchaseSave, MessagesOfTheBill) {
    // The second argument says whether the bill was posted, and chooses between the two texts.
    EXPECT_EQ(billSavedMessage("PI-1", true), "✅ Purchase bill PI-1 saved — and posted to your books 📒");
    EXPECT_EQ(billSavedMessage("PI-1", false),
              "💾 Purchase bill PI-1 saved — but it is NOT in your books yet.\nUntil you post it, the purchase stays "
              "out of your P&L and the input tax credit is unclaimed.");
    // The question is built from the stored billNo, supName and grand, with grand shown exactly as
    // stored.
    EXPECT_EQ(billDeleteQuestion(json{{"billNo", "PI-1"}, {"supName", "Ravi"}, {"grand", "₹1,180.00"}}),
              "Delete bill PI-1 from Ravi (₹1,180.00)?\n\nThis will also REVERSE the journal entries posted to "
              "Accounts.\nThis cannot be undone.");
}

TEST(PurchaseSave, RegisterCsvQuotesAndNeutralisesText) {
    json b = form();
    // A leading "=" would be run as a formula by a spreadsheet opening the register.
    b["supName"] = "=HYPERLINK(\"x\")";
    b["poRef"] = "PO-1, PO-2";
    const BillSaveDecision d = billSaveDecide(json::array(), b, kProfile, "", kNow);
    ASSERT_TRUE(d.ok);
    // The first CRLF ends the header, so the substring from there is the single data row.
    const std::string csv = billsCsv(json::array({d.record}));
    const auto nl = csv.find("\r\n");
    // The formula text gets a leading apostrophe and is quoted, with its inner quotes doubled. The
    // comma in poRef forces quoting too. Amounts are plain two-decimal numbers without the ₹ sign
    // or grouping used in the record's grand, and the payment status is capitalised.
    EXPECT_EQ(csv.substr(nl + 2),
              "PI-2026-0001,2026-05-10,,S-77,\"'=HYPERLINK(\"\"x\"\")\",29ABCDE1234F1Z5,Karnataka,\"PO-1, PO-2\","
              "10000.00,No,,0.00,11800.00,Unpaid\r\n");
}
