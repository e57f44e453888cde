/*
 * Checks the numbering rules for invoices and for the other saved document types by calling the
 * pure functions directly with settings, a saved list and a date. Each invoice case follows one
 * path. The settings are read, with defaults of prefix INV, padding 4, starting number 1 and no
 * financial year. The saved numbers that match the full prefix are scanned for the highest, and
 * the next number is formatted and checked against the 16-character limit. Save guards compare a
 * typed number with the saved list, trimmed and case-insensitive, and let an edit keep its own
 * number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "sales/numbering.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

// Each saved entry carries the same text as its id and as its invNo, so a number also serves as
// the record identity that the save guards compare against.
json invoices(std::initializer_list<const char*> numbers) {
    json a = json::array();
    for (const char* n : numbers) a.push_back(json{{"id", n}, {"invNo", n}});
    return a;
}

// kMar15 falls in financial year 2025-26 and kApr1 opens 2026-27; the FY cases below depend on
// that split.
const Date kMar15{2026, 3, 15};
const Date kApr1{2026, 4, 1};

}  // namespace

// The financial year starts on 1 April, so 31 March 2026 is still 2025-26. The second half is the
// last two digits of the following year, so 2099 gives 2099-00.
TEST(NumberingFy, CurrentFinancialYearFromToday) {
    const std::pair<Date, const char*> cases[] = {
        {{2026, 2, 10}, "2025-26"}, {{2026, 3, 31}, "2025-26"}, {{2026, 4, 1}, "2026-27"},
        {{2026, 12, 31}, "2026-27"}, {{2027, 1, 1}, "2026-27"}, {{2099, 6, 1}, "2099-00"},
    };
    for (const auto& [d, fy] : cases) EXPECT_EQ(invCurrentFY(d), fy);
}

TEST(NumberingInvoice, NextNumber) {
    struct Case {
        const char* name;
        json settings;
        json saved;
        Date today;
        const char* next;
    };
    // Padding and the starting number are stored as text, as the settings form saves them; with
    // padding 3, a highest saved 12 gives 013.
    const json abc3 = {{"prefix", "abc"}, {"padding", "3"}, {"includeFY", false}};
    const json fy = {{"prefix", "INV"}, {"padding", "4"}, {"includeFY", true}, {"nextSeq", "1"}};
    // ABC-007 and abc-012 both match the prefix whatever their case, so the highest is 12 and 13,
    // padded to three digits, follows under the upper-cased prefix. ABC-0099 reads as 99, and 100
    // is not cut back to the padding. The starting number applies only while no saved number
    // matches the series, and 0, -5 or unreadable text fall back to 1. The beyond-64-bits case
    // requires the increment to keep working past a 64-bit value.
    const Case cases[] = {
        {"highest + 1, case ignored", abc3, invoices({"ABC-007", "abc-012"}), kMar15, "ABC-013"},
        {"longer than the padding is not cut", abc3, invoices({"ABC-0099"}), kMar15, "ABC-100"},
        {"FY in March", fy, invoices({"INV-2025-26-0041"}), kMar15, "INV-2025-26-0042"},
        {"FY restarts in April", fy, invoices({"INV-2025-26-0041"}), kApr1, "INV-2026-27-0001"},
        {"starting number while the series is empty", {{"nextSeq", "3380"}}, invoices({"X-1"}), kMar15, "INV-3380"},
        {"starting number ignored once saved", {{"nextSeq", "3380"}}, invoices({"INV-3380"}), kMar15, "INV-3381"},
        {"saved number below the start still wins", {{"nextSeq", "3380"}}, invoices({"INV-0005"}), kMar15,
         "INV-0006"},
        {"starting number 0", {{"nextSeq", "0"}}, json::array(), kMar15, "INV-0001"},
        {"starting number -5", {{"nextSeq", "-5"}}, json::array(), kMar15, "INV-0001"},
        {"starting number x", {{"nextSeq", "x"}}, json::array(), kMar15, "INV-0001"},
        {"starting number as a number", {{"nextSeq", 25}}, json::array(), kMar15, "INV-0025"},
        {"prefix taken literally", {{"prefix", "A.B"}}, invoices({"AXB-0005"}), kMar15, "A.B-0001"},
        {"FY number outside a plain series", json::object(), invoices({"INV-2026-27-0001"}), kApr1, "INV-0001"},
        {"stored null", json(nullptr), invoices({}), kMar15, "INV-0001"},
        {"trimmed before matching", json::object(), invoices({"  inv-0041 "}), kMar15, "INV-0042"},
        {"digits only after the prefix", json::object(), invoices({"INV-12A", "INV-", "INV-1-2", "INV-0003"}),
         kMar15, "INV-0004"},
        {"hand-typed number above the series", json::object(), invoices({"INV-0004", "INV-0950"}), kMar15,
         "INV-0951"},
        {"beyond 64 bits", json::object(), invoices({"INV-99999999999999999999"}), kMar15,
         "INV-100000000000000000000"},
        {"padding 5", {{"padding", "5"}}, invoices({"INV-0009"}), kMar15, "INV-00010"},
        {"unreadable padding", {{"padding", "wide"}}, json::array(), kMar15, "INV-0001"},
        {"not a list", json::object(), json("broken"), kMar15, "INV-0001"},
    };
    // The case name is streamed into the failure message so a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(invNextNumber(c.settings, c.saved, c.today), c.next) << c.name;
}

// A registration's own prefix replaces the stored prefix, while other stored fields such as the
// logo carry over. Its series ignores INV numbers, so it starts at CHN-0001, and an empty
// registration prefix leaves the stored settings in force.
TEST(NumberingInvoice, RegistrationPrefixHasItsOwnSeries) {
    const json stored = {{"prefix", "INV"}, {"logo", "data:..."}};
    const json s = invGetSettings(stored, "CHN");
    EXPECT_EQ(s["prefix"], "CHN");
    EXPECT_EQ(s["logo"], "data:...");
    EXPECT_EQ(invNextNumber(s, invoices({"INV-0040"}), kMar15), "CHN-0001");
    EXPECT_EQ(invNextNumber(invGetSettings(stored, ""), invoices({"INV-0040"}), kMar15), "INV-0041");
    EXPECT_EQ(invGetSettings(json(nullptr)), json::object());
    // With the financial year on, the full prefix is the prefix, the year and a trailing hyphen,
    // and the padded sequence is appended to it.
    EXPECT_EQ(invFullPrefix(json{{"includeFY", true}}, kMar15), "INV-2025-26-");
}

// The limit counts the whole formatted number: INV, a hyphen, 2026-27, a hyphen and four digits
// make exactly 16, so padding 5 reaches 17.
TEST(NumberingInvoice, SixteenCharacterLimit) {
    const json fy4 = {{"includeFY", true}, {"padding", "4"}};
    const json fy5 = {{"includeFY", true}, {"padding", "5"}};
    const json abcdFy = {{"prefix", "ABCD"}, {"includeFY", true}};
    EXPECT_EQ(invPatternWarning(fy4, json::array(), kApr1), "");  // INV-2026-27-0001 is exactly 16
    EXPECT_EQ(invPatternWarning(fy5, json::array(), kApr1),
              "⚠️ This pattern gives 17-character numbers such as INV-2026-27-00001; an invoice number can have "
              "at most 16 characters");
    // ABCD plus the hyphens, the year and four digits comes to 17 characters, so this pattern is
    // warned too.
    EXPECT_NE(invPatternWarning(abcdFy, json::array(), kApr1), "");
    // A series that has grown past four digits reaches 17 as well.
    EXPECT_NE(invPatternWarning(fy4, invoices({"INV-2026-27-9999"}), kApr1), "");

    EXPECT_EQ(invNumberLengthError("INV-2026-27-0001"), "");
    // The typed number is trimmed before counting, so surrounding spaces do not count toward the
    // limit.
    EXPECT_EQ(invNumberLengthError("  INV-2026-27-0001  "), "");
    EXPECT_EQ(invNumberLengthError("INV-2026-27-00001"), "❌ Invoice number can have at most 16 characters");
    EXPECT_EQ(invNumberLengthError("बिल-2026-27-0001"), "");  // characters, not bytes
    // numberLength counts characters, so a three-letter word in a script that takes several bytes
    // per letter still counts as 3.
    EXPECT_EQ(numberLength("बिल"), 3u);
}

// The second entry's id differs from its invNo, which shows that an edit is matched by the record
// id passed last, while a clash is found through the number field.
TEST(NumberingInvoice, SaveGuard) {
    json saved = json::array({
        {{"id", "INV-0001"}, {"invNo", "INV-0001"}, {"buyerName", "Acme Traders"}, {"grand", "₹1,18,000.00"},
         {"savedAt", "2026-03-05T10:15:00.000Z"}},
        {{"id", "legacy-7"}, {"invNo", "INV-0002"}, {"buyerName", "Beta"}},
    });
    // A new invoice under a number already saved, compared trimmed and in upper case.
    const SaveGuardResult clash = invSaveGuard(saved, " inv-0001 ", "");
    EXPECT_FALSE(clash.ok);
    // The message repeats the typed number after trimming, with its lower case kept, and then
    // gives the buyer, the total and the savedAt date as day-month-year.
    EXPECT_EQ(clash.message, "Invoice inv-0001 ALREADY EXISTS.\n\nAcme Traders ₹1,18,000.00 saved 05-03-2026");
    // clash points at the saved entry that holds the number, and ASSERT stops the test before a
    // null pointer could be dereferenced.
    ASSERT_NE(clash.clash, nullptr);
    EXPECT_EQ((*clash.clash)["id"], "INV-0001");
    // Editing that invoice under its own number is an update.
    EXPECT_TRUE(invSaveGuard(saved, "INV-0001", "INV-0001").ok);
    // The id being edited need not equal its number: legacy-7 saving under its own INV-0002 is
    // still an update.
    EXPECT_TRUE(invSaveGuard(saved, "INV-0002", "legacy-7").ok);
    // Editing one invoice into another one's number is refused.
    EXPECT_FALSE(invSaveGuard(saved, "INV-0002", "INV-0001").ok);
    // A number absent from the list passes.
    EXPECT_TRUE(invSaveGuard(saved, "INV-0003", "").ok);
    // The length rule comes first.
    EXPECT_EQ(invSaveGuard(saved, "INV-2026-27-00001", "").message, kInvoiceNumberTooLong);
}

// Other document types are numbered PREFIX-YEAR-sequence with four-digit padding, counting only
// saved numbers of the same year. For 2026 the highest is 0001, because cn-2026-0009x has trailing
// text and does not match, so 0002 follows.
TEST(NumberingDocs, NextNumberOfOtherTypes) {
    const json notes = json::array({{{"id", "a"}, {"cnNo", "CN-2026-0001"}}, {{"id", "b"}, {"cnNo", "CN-2025-0044"}},
                                    {{"id", "c"}, {"cnNo", "cn-2026-0009x"}}});
    EXPECT_EQ(deriveNextDocNumber(notes, "CN", "cnNo", {2026, 7, 1}), "CN-2026-0002");
    // For 2025 only CN-2025-0044 matches, which gives 0045.
    EXPECT_EQ(deriveNextDocNumber(notes, "CN", "cnNo", {2025, 7, 1}), "CN-2025-0045");
    // The calendar year, not the financial year.
    EXPECT_EQ(deriveNextDocNumber(notes, "CN", "cnNo", {2027, 1, 2}), "CN-2027-0001");
    // A null list is treated as empty, so the series starts at 0001.
    EXPECT_EQ(deriveNextDocNumber(json(nullptr), "PO", "poNo", {2026, 7, 1}), "PO-2026-0001");
    // Case is ignored when matching, and a sequence already wider than four digits is not cut.
    EXPECT_EQ(deriveNextDocNumber(json::array({{{"billNo", "pi-2026-12345"}}}), "PI", "billNo", {2026, 7, 1}),
              "PI-2026-12346");

    // The registry holds seven series and is looked up by store list key. The invoice list is
    // absent because invoices use the settings-driven series.
    ASSERT_EQ(docSeries().size(), 7u);
    const DocSeries* dc = docSeriesByListKey("dc_saved_list");
    ASSERT_NE(dc, nullptr);
    EXPECT_STREQ(dc->prefix, "DC");
    EXPECT_STREQ(dc->numberField, "dcNo");
    EXPECT_STREQ(dc->label, "Delivery Challan");
    EXPECT_EQ(docSeriesByListKey("inv_saved_list"), nullptr);
}

TEST(NumberingDocs, ClashIsRefused) {
    const json notes = json::array({
        {{"id", "CN-2026-0001"}, {"cnNo", "CN-2026-0001"}, {"buyer", "Acme Traders"}, {"grand", "₹5,900.00"},
         {"savedAt", "2026-02-01T09:00:00.000Z"}},
        {{"id", "CN-2026-0002"}, {"buyer", "Beta"}},  // no number field: its identity is its number
        {{"id", "x9"}, {"pcnNo", "PCN-2026-0001"}, {"supplier", "Gamma"}, {"total", 1180}},
    });
    // The number is trimmed and compared case-insensitively. The message uses the trimmed text as
    // typed, with the buyer, the total and the saved date.
    const SaveGuardResult r = docSaveGuard(notes, "cnNo", "cn-2026-0001 ", "Credit Note", "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Credit Note cn-2026-0001 ALREADY EXISTS.\n\nAcme Traders ₹5,900.00 saved 01-02-2026");
    // Saving under the id the entry already has is an update, not a clash.
    EXPECT_TRUE(docSaveGuard(notes, "cnNo", "CN-2026-0001", "Credit Note", "CN-2026-0001").ok);
    // CN-2026-0002 clashes through the entry's id, because that entry has no cnNo field.
    EXPECT_FALSE(docSaveGuard(notes, "cnNo", "CN-2026-0002", "Credit Note", "").ok);
    EXPECT_TRUE(docSaveGuard(notes, "cnNo", "CN-2026-0003", "Credit Note", "").ok);
    // The message falls back to the supplier name and formats a numeric total as rupees; with no
    // savedAt, no saved date is appended.
    EXPECT_EQ(docSaveGuard(notes, "pcnNo", "PCN-2026-0001", "Purchase Credit Note", "").message,
              "Purchase Credit Note PCN-2026-0001 ALREADY EXISTS.\n\nGamma ₹1,180.00");
    // A number that is blank after trimming is not checked for clashes.
    EXPECT_TRUE(docSaveGuard(notes, "cnNo", "   ", "Credit Note", "").ok);
    // A list that is not an array yields no clash.
    EXPECT_EQ(docNumberClash(json("broken"), "cnNo", "CN-2026-0001", ""), nullptr);
}

TEST(NumberingInvoice, FormHelpers) {
    struct Case {
        const char* current;
        const char* prefix;
        bool automatic;
    };
    // In this table, an empty field, or letters followed by an optional hyphen and digits, with or
    // without a year part, counts as automatic whatever the current prefix. A slash, or letters
    // after the digits, marks a hand-typed number.
    const Case cases[] = {
        {"", "INV", true},          {"  ", "INV", true},       {"INV-0042", "ABC", true},
        {"ABC-0012", "ABC", true},  {"ABC-2026-27-0001", "ABC", true},
        {"XYZ0042", "INV", true},   {"XY-42", "INV", true},    {"SPECIAL/1", "INV", false},
        {"2026/001", "INV", false}, {"XY-42A", "INV", false},
    };
    for (const auto& c : cases) EXPECT_EQ(invNumberLooksAutomatic(c.current, c.prefix), c.automatic) << c.current;

    // The fallback keeps the last six digits of the value passed in, under INV: a value ending in
    // 000123 gives INV-000123.
    EXPECT_EQ(invFallbackNumber(1768905000123), "INV-000123");

    // The prefix is trimmed and upper-cased, an empty starting number becomes 1, and padding 7
    // falls back to 4. Keys already stored come first and the numbering keys are appended in a
    // fixed order, which the exact text comparison checks.
    const json saved = invSettingsFromForm(json{{"prefix", " abc "}, {"nextSeq", ""}, {"padding", "7"}},
                                           json{{"logo", "data:x"}, {"showShipAlways", false}});
    EXPECT_EQ(jsonText(saved),
              R"({"logo":"data:x","showShipAlways":false,"prefix":"ABC","nextSeq":"1","padding":"4","includeFY":false})");
    // An empty prefix falls back to INV, and a null stored value is accepted as the base.
    EXPECT_EQ(invSettingsFromForm(json{{"prefix", ""}, {"includeFY", true}}, json(nullptr))["prefix"], "INV");
    EXPECT_EQ(invSettingsSavedMessage("ABC-0001"), "✅ Invoice settings saved — next number: ABC-0001");
}
