/*
 * Tests how invoice CSV text becomes an invoice form. Text is built from `header` and `row`, or
 * typed by hand, and passed to `importInvoiceCsv`. Its result carries a form JSON (header fields
 * plus one entry under "rows" per described line), the data row count, the skipped rows with their
 * row numbers, and an ok flag with an error text. Columns are matched by name, so the helpers only
 * need the names that `invoiceCsvColumns` lists.
 */
#include <gtest/gtest.h>

#include "common/csv.hpp"
#include "sales/invoice_csv.hpp"

using namespace kovira;
using namespace kovira::sales;

namespace {

// The header line holds every template column in template order and ends in CRLF, so it can stand
// in front of any rows built by `row`.
std::string header() { return csvLine(invoiceCsvColumns()) + "\r\n"; }

// A data row of the template's 32 columns with the given cells set.
std::string row(std::initializer_list<std::pair<const char*, const char*>> cells) {
    // Every column starts blank and a cell is set only where its name equals a template column
    // exactly; a misspelt name sets nothing, so the row silently lacks that cell.
    std::vector<std::string> v(invoiceCsvColumns().size());
    for (const auto& [col, val] : cells)
        for (size_t i = 0; i < v.size(); ++i)
            if (invoiceCsvColumns()[i] == col) v[i] = val;
    return csvLine(v) + "\r\n";
}

}  // namespace

TEST(InvoiceCsv, TemplateHasTheColumnsAndOneExampleThatImports) {
    const auto& cols = invoiceCsvColumns();
    ASSERT_EQ(cols.size(), 32u);
    EXPECT_EQ(cols.front(), "Invoice No");
    EXPECT_EQ(cols[18], "Item Type (goods/services)");
    EXPECT_EQ(cols.back(), "Notes");
    const std::string t = invoiceCsvTemplate();
    const auto recs = parseCsv(t);
    // The template is the header plus exactly one example row, and that example must itself import
    // as a complete one-line invoice.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].fields, cols);
    EXPECT_EQ(recs[1].fields.size(), 32u);

    const InvoiceCsvImport imp = importInvoiceCsv(t);
    ASSERT_TRUE(imp.ok) << imp.error;
    EXPECT_EQ(imp.items, 1u);
    EXPECT_EQ(imp.form["rows"][0]["desc"], "Steel Bolt, M8");
    EXPECT_EQ(imp.form["invNo"], "INV-0001");
    EXPECT_EQ(imp.form["buyerGstin"], "29ABCDE1234F1Z5");
    EXPECT_EQ(imp.form["acc"], "50200012345678");
}

TEST(InvoiceCsv, GoodsLinesWithTheirDefaults) {
    const std::string text = header() +
                             row({{"Invoice No", "INV-9"}, {"Buyer Name", "Acme, Ltd"}, {"Item Type (goods/services)", "Goods"},
                                  {"Description", "Bolt, M8"}, {"Qty", "10"}, {"Rate", "1,250.50"}, {"GST%", "12"}}) +
                             row({{"Description", "Washer"}}) +            // qty 1, rate 0, Nos, 18 %
                             row({{"Invoice No", "ignored"}, {"HSN/SAC", "7318"}});  // no description: no line
    const InvoiceCsvImport imp = importInvoiceCsv(text);
    ASSERT_TRUE(imp.ok) << imp.error;
    EXPECT_EQ(imp.form["invNo"], "INV-9");  // header fields from the first data row only
    EXPECT_EQ(imp.form["buyerName"], "Acme, Ltd");
    EXPECT_EQ(imp.form["itemType"], "goods");
    ASSERT_EQ(imp.form["rows"].size(), 2u);
    // "1,250.50" is read as 1250.5, so grouping commas are accepted in CSV amounts; "Acme, Ltd"
    // survives because `csvLine` quotes a cell that holds a comma.
    EXPECT_EQ(imp.form["rows"][0], (json{{"desc", "Bolt, M8"}, {"hsn", ""}, {"qty", 10}, {"unit", "Nos"}, {"rate", 1250.5}, {"gst", 12}}));
    EXPECT_EQ(imp.form["rows"][1], (json{{"desc", "Washer"}, {"hsn", ""}, {"qty", 1}, {"unit", "Nos"}, {"rate", 0}, {"gst", 18}}));
    EXPECT_EQ(imp.dataRows, 3u);  // the row without a description still counts as a data row
    EXPECT_EQ(invoiceImportedMessage("inv.csv", imp.dataRows), "✅ Invoice imported from inv.csv (3 item/s)");
}

TEST(InvoiceCsv, ServicesTakeTheServiceAmountElseTheRate) {
    const std::string text = header() +
                             row({{"Item Type (goods/services)", "Services"}, {"Description", "Audit"},
                                  {"Service Amount", "25000"}, {"Rate", "1"}}) +
                             row({{"Description", "Filing"}, {"Rate", "1500"}, {"GST%", "0"}});
    const InvoiceCsvImport imp = importInvoiceCsv(text);
    ASSERT_TRUE(imp.ok);
    EXPECT_EQ(imp.form["itemType"], "services");
    EXPECT_EQ(imp.form["rows"][0]["amt"], 25000);
    EXPECT_EQ(imp.form["rows"][0]["qr"], false);
    EXPECT_EQ(imp.form["rows"][1]["amt"], 1500);
    EXPECT_EQ(imp.form["rows"][1]["gst"], 0);
}

TEST(InvoiceCsv, BrokenRowsAreReportedByRowNumberAndTheOthersKept) {
    const std::string text = header() + row({{"Invoice No", "INV-1"}, {"Description", "Good one"}}) +
                             "INV-1,\"unclosed,x\r\n" +                                // row 3: bad quoting
                             row({{"Description", "Bad qty"}, {"Qty", "ten"}}) +       // row 4
                             row({{"Description", "Also good"}, {"Qty", "2"}});
    const InvoiceCsvImport imp = importInvoiceCsv(text);
    ASSERT_TRUE(imp.ok) << imp.error;
    ASSERT_EQ(imp.form["rows"].size(), 2u);
    EXPECT_EQ(imp.form["rows"][1]["desc"], "Also good");
    ASSERT_EQ(imp.skipped.size(), 2u);
    EXPECT_EQ(imp.skipped[0].row, 3u);
    EXPECT_EQ(imp.skipped[1].row, 4u);
    EXPECT_EQ(csvRowSkippedMessage(imp.skipped[1]), "⚠️ Row 4 skipped: Qty must be a number (entered: ten)");
}

TEST(InvoiceCsv, ColumnsAreFoundByNameInAnyOrder) {
    const std::string text =
        "\xEF\xBB\xBF\"notes\",GST%,description,QTY (pcs),rate,invoice no.\n"
        "\"hello\",5,\"Bolt, M8\",3,10,X-1\n";
    const InvoiceCsvImport imp = importInvoiceCsv(text);
    ASSERT_TRUE(imp.ok) << imp.error;
    EXPECT_EQ(imp.form["invNo"], "X-1");
    EXPECT_EQ(imp.form["notes"], "hello");
    EXPECT_EQ(imp.form["rows"][0]["desc"], "Bolt, M8");
    EXPECT_EQ(imp.form["rows"][0]["qty"], 3);
    EXPECT_EQ(imp.form["rows"][0]["gst"], 5);
}

TEST(InvoiceCsv, EmptyFilesAndUnreadableDates) {
    // An empty string, a header alone, and a header followed by a blank line and a row of empty
    // cells all count as no data.
    for (const std::string& t : {std::string(), header(), header() + "\r\n,,,\r\n"})
        EXPECT_EQ(importInvoiceCsv(t).error, "❌ File is empty") << t;
    // A bad date fails the whole import, whereas a bad quantity only skips its row.
    const InvoiceCsvImport bad = importInvoiceCsv(header() + row({{"Invoice Date (YYYY-MM-DD)", "20-01-2026"}, {"Description", "A"}}));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.error, "❌ Import failed: Row 2: Invoice Date is not a valid date (YYYY-MM-DD): 20-01-2026");
    // When no data row can be parsed at all, the error starts with a fixed prefix naming the first
    // failing row; rfind at position 0 checks only that prefix.
    const InvoiceCsvImport unreadable = importInvoiceCsv(header() + "\"x\"y\r\n");
    EXPECT_FALSE(unreadable.ok);
    EXPECT_EQ(unreadable.error.rfind("❌ Import failed: no row could be read (Row 2: ", 0), 0u);
}
