/*
 * Tests the stock report workbook builders by building XLSX bytes from item or ledger rows,
 * unzipping them with the test helper, and searching the raw XML parts for the expected sheet
 * name, shared strings, cell values and merged title. Most checks are plain substring searches, so
 * they show that text is present but not where it sits. The one exception is the total row, whose
 * later checks search only from row 7's offset. The file-name helpers are checked as exact
 * strings.
 */
#include "stock/stock_xlsx.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zip_reader.hpp"

using namespace kovira::stock;
using kovira::testing::unzip;

TEST(StockXlsx, TheSummaryHasItsTitleColumnsFiguresAndATotalRow) {
    const std::string bytes = stockSummaryWorkbook(
        {{"Cement OPC 53", "2523", "BAG", 28, 40, 30, 350.5, 10515}, {"Sand & Grit", "2505", "TON", 5, 0, 2.5, 1200, 3000.25}},
        "2026-04-30");
    const auto files = unzip(bytes);
    EXPECT_NE(files.at("xl/workbook.xml").find("name=\"Stock Summary\""), std::string::npos);
    const std::string& strings = files.at("xl/sharedStrings.xml");
    // The expected strings include the date written as 30-04-2026 and the ampersand stored escaped
    // as &amp; in the XML.
    for (const char* s : {"Stock Summary Report", "As on 30-04-2026", "Item Name", "HSN/SAC", "Unit", "GST %",
                          "Opening Qty", "Current Qty", "Avg Rate", "Stock Value (₹)", "Sand &amp; Grit", "TOTAL"})
        EXPECT_NE(strings.find(s), std::string::npos) << s;
    const std::string& sheet = files.at("xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find("<v>10515</v>"), std::string::npos);  // a figure as a number
    // The total row (row 7: title, period, blank, header, two items) sums the values.
    const size_t total = sheet.find("<row r=\"7\"");
    ASSERT_NE(total, std::string::npos);
    EXPECT_NE(sheet.find("<c r=\"H7\"", total), std::string::npos);
    // 10515 + 3000.25 = 13515.25. Starting the search at `total` keeps a match in an earlier row
    // from passing the check.
    EXPECT_NE(sheet.find("<v>13515.25</v>", total), std::string::npos);
    EXPECT_NE(sheet.find("<mergeCell ref=\"A1:H1\"/>"), std::string::npos);
}

TEST(StockXlsx, TheItemLedgerNamesItsPeriodUnitAndColumns) {
    const std::string bytes = stockLedgerWorkbook(
        "Steel Rod 8mm", "KGS",
        {{"2026-03-31", "OPENING", "Opening Balance · Opening", true, 100, 60, 100, 6000},
         {"2026-04-10", "ISSUED", "Site A · Issue", false, 20, 60, 80, 4800}});
    const auto files = unzip(bytes);
    const std::string& strings = files.at("xl/sharedStrings.xml");
    // The period expected here runs from the first entry's date to the last entry's date, with
    // both written as DD-MM-YYYY.
    for (const char* s : {"Stock Ledger Report — Steel Rod 8mm", "Period: 31-03-2026 to 10-04-2026", "Unit: KGS",
                          "Date", "Type", "In Qty", "Out Qty", "Party · Reference", "Rate", "Balance Qty",
                          "Balance Value (₹)", "ISSUED", "Site A · Issue"})
        EXPECT_NE(strings.find(s), std::string::npos) << s;
    EXPECT_NE(files.at("xl/worksheets/sheet1.xml").find("<v>4800</v>"), std::string::npos);
    // The test expects the spaces and the slash in the item name to become underscores, with the
    // date appended after one more underscore.
    EXPECT_EQ(stockLedgerFileName("Steel Rod 8/10mm", "2026-04-30"), "Stock_Ledger_Steel_Rod_8_10mm_2026-04-30.xlsx");
    EXPECT_EQ(stockSummaryFileName("2026-04-30"), "Stock_Summary_2026-04-30.xlsx");
}
