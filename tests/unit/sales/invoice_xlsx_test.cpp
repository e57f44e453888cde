/*
 * Tests export of an invoice as a workbook. invoiceWorkbookFileName builds the download name from
 * the number and date. invoiceWorkbook returns zip bytes, which the tests unpack with unzip to
 * inspect the workbook, shared strings and sheet XML. The checks cover file names free of path and
 * reserved characters, formula-like text stored as plain text, and amounts kept as numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/json.hpp"
#include "sales/invoice_xlsx.hpp"
#include "zip_reader.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

using kovira::testing::unzip;

// buyerName and the second description start with = and @, which a spreadsheet reads as formulas.
// subDesc holds a blank line, and the second row has empty hsn and unit.
json invoice() {
    return json{{"invNo", "INV/25-26/001"},
                {"invDate", "2026-04-01"},
                {"sellerName", "Seller & Sons"},
                {"sellerGstin", "33AABCP1234R1ZC"},
                {"buyerName", "=HYPERLINK(\"http://x\",\"click\")"},
                {"buyerGstin", "29ABCDE1234F1Z5"},
                {"grand", "₹1,18,000.00"},
                {"rows",
                 {{{"desc", "Bolt"}, {"subDesc", "M8\n\nzinc"}, {"hsn", "7318"}, {"qty", 10}, {"unit", "Pcs"},
                   {"rate", 100}, {"gst", 18}, {"amt", 1000}},
                  {{"desc", "@cmd"}, {"hsn", ""}, {"qty", 1}, {"unit", ""}, {"rate", 5}, {"gst", 5}, {"amt", 5}}}}};
}

}  // namespace

TEST(InvoiceXlsx, FileNameNeverNamesAFolder) {
    EXPECT_EQ(invoiceWorkbookFileName(invoice()), "INV_25-26_001_2026-04-01.xlsx");
    EXPECT_EQ(invoiceWorkbookFileName(json{{"invNo", "a\\b:c*?\"<>|\x01"}, {"invDate", ""}}), "a_b_c________.xlsx");
    EXPECT_EQ(invoiceWorkbookFileName(json{{"invNo", "A-1"}, {"invDate", "2026-01-01"}}), "A-1_2026-01-01.xlsx");
}

TEST(InvoiceXlsx, OneSheetWithParticularsLinesAndWidths) {
    const std::string bytes = invoiceWorkbook(invoice());
    // A zip archive starts with the local file header signature PK 03 04.
    ASSERT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
    const auto files = unzip(bytes);
    ASSERT_TRUE(files.count("xl/workbook.xml"));
    EXPECT_NE(files.at("xl/workbook.xml").find("name=\"Invoice\""), std::string::npos);
    const std::string& strings = files.at("xl/sharedStrings.xml");
    // "Bolt - M8 - zinc" shows desc and subDesc joined by dashes with the blank line dropped; &
    // appears escaped as XML requires.
    for (const char* s : {"Invoice No", "Grand Total", "₹1,18,000.00", "Rate (₹)", "Amount (₹)", "Bolt - M8 - zinc",
                          "NOS", "Seller &amp; Sons"})
        EXPECT_NE(strings.find(s), std::string::npos) << s;
    // Text that looks like a formula is text, with the apostrophe in front; no cell holds a formula.
    EXPECT_NE(strings.find("'=HYPERLINK("), std::string::npos);
    EXPECT_NE(strings.find("'@cmd"), std::string::npos);
    const std::string& sheet = files.at("xl/worksheets/sheet1.xml");
    EXPECT_EQ(sheet.find("<f>"), std::string::npos);
    for (const char* w : {"width=\"6.7", "width=\"30.7", "width=\"14.7"})
        EXPECT_NE(sheet.find(w), std::string::npos) << w;
    // The line amount 1000 is stored as a numeric cell value, not as shared text.
    EXPECT_NE(sheet.find("<v>1000</v>"), std::string::npos);  // amounts are numbers
}
