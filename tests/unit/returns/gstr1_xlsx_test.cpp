/*
 * Tests the GSTR-1 workbook built from a period's sections. It checks that the sheets are present
 * and in order, that shared strings appear with XML escaping, and that the B2B, B2C-Small and
 * Summary sheets carry the right figures. The Compliance sheet must appear only when findings are
 * passed, and the file name must be right. The workbook is unzipped and its XML parts are searched
 * as text, so the asserts rely on the sheet files being numbered in sheet order.
 */
#include "returns/gstr1_xlsx.hpp"

#include <gtest/gtest.h>

#include <string>

#include "returns/gst_periods.hpp"
#include "zip_reader.hpp"

using namespace kovira;
using namespace kovira::returns;
using kovira::testing::unzip;

namespace {

// One goods row of two units at half the amount each, at 18 %, dated 4 July 2026. The buyer name
// holds an ampersand so XML escaping can be checked.
json invoice(const std::string& no, double amount, const std::string& buyerGstin, const std::string& pos) {
    return json{{"id", no},
                {"invNo", no},
                {"invDate", "2026-07-04"},
                {"itemType", "goods"},
                {"sellerGstin", "33AABCP1234R1ZC"},
                {"buyerGstin", buyerGstin},
                {"buyerName", "Acme & Co"},
                {"posDisplay", pos},
                {"rows", json::array({{{"desc", "Widget"}, {"hsn", "8471"}, {"unit", "NOS"}, {"qty", 2},
                                       {"rate", amount / 2}, {"amt", amount}, {"gst", 18}}})}};
}

// Counts occurrences, overlapping ones included, since each search resumes one character after the
// last match.
size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(Gstr1Xlsx, SheetsHeadersAndFiguresOfThePeriod) {
    // The slice is filled directly: three invoices, no notes, and a profile in Tamil Nadu.
    Slice sl;
    sl.invoices = json::array({invoice("INV-1", 1000, "27AAPFU0939F1ZV", "27-Maharashtra"),
                               invoice("INV-2", 500, "", "Tamil Nadu"), invoice("INV-3", 300, "", "Tamil Nadu")});
    sl.bizProfile = json{{"gstin", "33AABCP1234R1ZC"}, {"state", "Tamil Nadu"}};
    const Sections s = buildSections(sl, *periodOf("jul-2026"));
    // One error-level finding against INV-1, enough to add the Compliance sheet.
    const std::vector<RuleFinding> findings = {{"error", "INV-1", "GSTIN", "Buyer GSTIN fails", "GSTIN validity (checksum)"}};

    const auto files = unzip(gstr1Workbook(s, "Seller & Sons", findings));
    const std::string& book = files.at("xl/workbook.xml");
    size_t at = 0;
    // Each name is searched from where the previous one was found, so a sheet out of order fails.
    for (const char* name : {"Summary", "B2B", "B2C-Large", "B2C-Small", "CDNR", "CDNUR", "ECO (Table 14)", "HSN",
                             "Exports (Table 6A)", "Documents Issued", "Compliance"}) {
        const size_t next = book.find("name=\"" + std::string(name) + "\"", at);
        ASSERT_NE(next, std::string::npos) << name;  // present, and in this order
        at = next;
    }
    const std::string& strings = files.at("xl/sharedStrings.xml");
    // The ampersands must appear escaped as &amp;, and the invoice date in day-month-year form.
    for (const char* s : {"GSTR-1 Jul 2026", "Client", "Seller &amp; Sons", "GRAND TOTAL", "GSTIN of Buyer",
                          "Invoice Date", "Tax Type", "CGST+SGST", "Invoices for outward supply", "Net Issued",
                          "MUST FIX", "Buyer GSTIN fails", "Taxable Value", "Acme &amp; Co", "04-07-2026"})
        EXPECT_NE(strings.find(s), std::string::npos) << s;

    // B2B (sheet 2): taxable 1000 and IGST 180 of the inter-state invoice.
    const std::string& b2b = files.at("xl/worksheets/sheet2.xml");
    // The sale to Maharashtra is inter-state, so the 18 % tax on 1000 is IGST 180.
    EXPECT_NE(b2b.find("<v>1000</v>"), std::string::npos);
    EXPECT_NE(b2b.find("<v>180</v>"), std::string::npos);
    // B2C-Small (sheet 4): the two intra-state sales in one group of two invoices, taxable 800.
    const std::string& b2cs = files.at("xl/worksheets/sheet4.xml");
    // The sheet XML has two rows in all; the two sales share one group, 500 + 300 = 800.
    EXPECT_EQ(count(b2cs, "<row "), 2u);
    EXPECT_NE(b2cs.find("<v>800</v>"), std::string::npos);
    // Summary: the grand taxable value of 1800.
    EXPECT_NE(files.at("xl/worksheets/sheet1.xml").find("<v>1800</v>"), std::string::npos);

    // Without findings there is no compliance sheet.
    const auto clean = unzip(gstr1Workbook(s, "Seller & Sons", {}));
    EXPECT_EQ(clean.at("xl/workbook.xml").find("Compliance"), std::string::npos);
    // Ten sheets once Compliance is dropped.
    EXPECT_EQ(count(clean.at("xl/workbook.xml"), "<sheet "), 10u);

    // Unlike the GSTR-1 JSON name, runs of other characters collapse to one underscore and the
    // final dot leaves none; the title "GSTR-1 Jul 2026" becomes GSTR_1_Jul_2026.
    EXPECT_EQ(gstr1WorkbookName("Seller & Sons Pvt. Ltd.", gstr1WorkbookTitle(s)), "Seller_Sons_Pvt_Ltd_GSTR_1_Jul_2026.xlsx");
}
