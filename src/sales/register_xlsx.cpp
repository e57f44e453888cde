/*
 * Builds a two-sheet workbook from a JSON array of invoice records. Each invoice gets one summary
 * row, and each object in its "rows" array gets one row on the line sheet. The bold header rows
 * are written first. Each sheet keeps its own row counter, so an invoice without lines still fills
 * its summary row. Summary tax amounts go through rupees(), but line quantities, rates and amounts
 * are written as stored, and XlsxFile::finish yields the bytes once every row is in.
 */
#include "sales/register_xlsx.hpp"

#include <xlsxwriter.h>

#include "common/csv.hpp"
#include "common/xlsx_file.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "sales/invoice.hpp"
#include "sales/invoice_xlsx.hpp"
#include "sales/register.hpp"

namespace kovira::sales {

namespace {

// Record amounts in rupees: a foreign-currency invoice with a known rate converted.
double rupees(const json& rec, double amount) {
    const std::string cur = trim(strField(rec, "currency"));
    const double rate = numField(rec, "exchangeRate");
    // Converts only when the currency is set, is not INR, and has a positive rate. For example,
    // 100 at rate 83.5 gives 8350. A missing or zero rate leaves the foreign amount unconverted.
    if (!cur.empty() && cur != "INR" && rate > 0) return round2(amount * rate);
    return amount;
}

}  // namespace

std::string invoicesWorkbookFileName(const std::string& isoToday) { return "Sales_Invoices_" + isoToday + ".xlsx"; }

std::string invoicesWorkbook(const json& invoices) {
    XlsxFile file("reg", true);
    lxw_workbook* wb = file.workbook();
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);

    lxw_worksheet* sum = workbook_add_worksheet(wb, "Invoice Summary");
    lxw_worksheet* lines = workbook_add_worksheet(wb, "Line Items");
    // Widths and headings are indexed by column, so each pair must match the loop bounds below: 11
    // for the summary and 10 for the lines.
    const double sumWidths[] = {12, 12, 12, 26, 18, 14, 12, 12, 12, 14, 10};
    const char* sumHead[] = {"Invoice No", "Date", "Due Date", "Buyer", "Buyer GSTIN", "Taxable (₹)",
                             "CGST (₹)", "SGST (₹)", "IGST (₹)", "Grand Total (₹)", "Status"};
    const double lineWidths[] = {12, 12, 24, 30, 10, 8, 8, 12, 8, 14};
    const char* lineHead[] = {"Invoice No", "Date", "Buyer", "Description", "HSN", "Qty", "Unit", "Rate (₹)", "GST%",
                              "Amount (₹)"};
    for (lxw_col_t c = 0; c < 11; ++c) {
        worksheet_set_column(sum, c, c, sumWidths[c], nullptr);
        worksheet_write_string(sum, 0, c, sumHead[c], bold);
    }
    for (lxw_col_t c = 0; c < 10; ++c) {
        worksheet_set_column(lines, c, c, lineWidths[c], nullptr);
        worksheet_write_string(lines, 0, c, lineHead[c], bold);
    }
    const auto text = [](lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const std::string& v) {
        worksheet_write_string(ws, r, c, xlsxCellText(v).c_str(), nullptr);
    };
    // Row 0 holds the headings on both sheets, so data starts at row 1. The sr and lr counters
    // advance independently.
    lxw_row_t sr = 1, lr = 1;
    if (invoices.is_array())
        for (const auto& rec : invoices) {
            // A non-object entry is skipped without using a row on either sheet.
            if (!rec.is_object()) continue;
            const std::string no = strField(rec, "invNo"), date = strField(rec, "invDate");
            const std::string buyer = strField(rec, "buyerName");
            std::string status = trim(strField(rec, "paymentStatus"));
            if (status.empty()) status = "unpaid";
            text(sum, sr, 0, no);
            text(sum, sr, 1, date);
            text(sum, sr, 2, strField(rec, "invDue"));
            text(sum, sr, 3, buyer);
            text(sum, sr, 4, strField(rec, "buyerGstin"));
            worksheet_write_number(sum, sr, 5, rupees(rec, numField(rec, "taxable")), nullptr);
            worksheet_write_number(sum, sr, 6, rupees(rec, numField(rec, "cgst")), nullptr);
            worksheet_write_number(sum, sr, 7, rupees(rec, numField(rec, "sgst")), nullptr);
            worksheet_write_number(sum, sr, 8, rupees(rec, numField(rec, "igst")), nullptr);
            // The grand total comes from invRupeeAmount rather than rupees(), then is rounded to
            // paise.
            worksheet_write_number(sum, sr, 9, round2(invRupeeAmount(rec)), nullptr);
            text(sum, sr, 10, status);
            ++sr;
            // Missing lines only affect the line sheet; the summary row above is already written.
            if (!rec.contains("rows") || !rec["rows"].is_array()) continue;
            for (const auto& line : rec["rows"]) {
                if (!line.is_object()) continue;
                std::string unit = trim(strField(line, "unit"));
                if (unit.empty()) unit = "NOS";
                const double qty = numField(line, "qty"), rate = numField(line, "rate");
                text(lines, lr, 0, no);
                text(lines, lr, 1, date);
                text(lines, lr, 2, buyer);
                text(lines, lr, 3, strField(line, "desc"));
                text(lines, lr, 4, strField(line, "hsn"));
                worksheet_write_number(lines, lr, 5, qty, nullptr);
                text(lines, lr, 6, unit);
                worksheet_write_number(lines, lr, 7, rate, nullptr);
                worksheet_write_number(lines, lr, 8, numField(line, "gst"), nullptr);
                // The line amount is recomputed as qty × rate rounded to paise, not read from the
                // record, and is not converted by rupees(). For example, qty 2.5 at rate 40 gives
                // 100.
                worksheet_write_number(lines, lr, 9, round2(qty * rate), nullptr);
                ++lr;
            }
        }
    return file.finish();
}

}  // namespace kovira::sales
