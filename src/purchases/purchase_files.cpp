/*
 * Builds the purchase register exports from a JSON array of bill objects: a CSV with one row per
 * bill, and an xlsx workbook with a bills sheet and a line items sheet. Both paths turn each bill
 * into fourteen texts through fields(), in the order of kHead, so the heading, the CSV columns and
 * the sheet columns share one set of indices. A non-array input or a non-object entry is skipped,
 * which leaves the heading alone. Amount columns stay untouched by formula neutralising in the CSV
 * and become numeric cells in the workbook.
 */
#include "purchases/purchase_files.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>
#include <xlsxwriter.h>

#include "common/csv.hpp"
#include "common/json_fields.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "common/xlsx_file.hpp"
#include "sales/invoice.hpp"

namespace kovira::purchases {

namespace {

// The position of each heading is its column index everywhere: isAmountColumn and the line items
// sheet (f[0], f[1], f[4]) depend on this order.
const char* kHead[] = {"Bill No", "Date",       "Due Date",    "Supplier Invoice No", "Supplier", "Supplier GSTIN",
                       "Supplier State", "PO Ref", "Taxable (₹)", "RCM", "TDS Section", "TDS (₹)", "Total (₹)",
                       "Status"};
constexpr size_t kCols = sizeof(kHead) / sizeof(kHead[0]);

// Reads the value as text or number, trims it and parses it with atof, so "12abc" gives 12 and
// unreadable text gives 0; an infinite or NaN result such as "1e999" also becomes 0.
double num(const json& row, const char* k) {
    const std::string t = trim(textOrNumber(row, k));
    const double v = std::atof(t.c_str());
    return std::isfinite(v) ? v : 0;
}

// The taxable value is the sum of qty × rate over the rows, rounded once at the end. For example,
// 2 × 150.5 plus 1 × 99.999 gives 400.999 and then 401.00. It ignores gst and any stored amt, and
// a bill without a rows array gives 0.
double taxableOf(const json& bill) {
    double t = 0;
    if (bill.contains("rows") && bill["rows"].is_array())
        for (const auto& r : bill["rows"]) t += num(r, "qty") * num(r, "rate");
    return round2(t);
}

// Only "paid", in any case and with surrounding spaces, gives Paid; a blank, missing or other
// status gives Unpaid.
std::string statusOf(const json& bill) {
    return toLower(trim(strField(bill, "paymentStatus"))) == "paid" ? "Paid" : "Unpaid";
}

// Text fields of one bill, in the order of the heading; amounts as two-decimal text for the CSV.
std::vector<std::string> fields(const json& b) {
    return {trim(strField(b, "billNo")),   trim(strField(b, "billDate")), trim(strField(b, "dueDate")),
            trim(strField(b, "supInv")),   trim(strField(b, "supName")),  trim(strField(b, "supGstin")),
            trim(strField(b, "supState")), trim(strField(b, "poRef")),    toFixed(taxableOf(b), 2),
            sales::recordFlag(b, "rcmOn") ? "Yes" : "No", trim(strField(b, "tdsSection")),
            toFixed(round2(numField(b, "tdsAmt")), 2), toFixed(sales::displayedGrandValue(strField(b, "grand")), 2),
            statusOf(b)};
}

// Indices 8, 11 and 12 are Taxable, TDS and Total in kHead, so this must change with the heading.
bool isAmountColumn(size_t c) { return c == 8 || c == 11 || c == 12; }

}  // namespace

// The date and extension are joined as given, with no check.
std::string billsFileName(const std::string& isoToday, const char* ext) {
    return "Purchase_Bills_" + isoToday + "." + ext;
}

std::string billsCsv(const json& bills) {
    std::vector<std::vector<std::string>> rows;
    // The heading row goes in as it is, without neutralising.
    rows.emplace_back(std::begin(kHead), std::end(kHead));
    if (bills.is_array())
        for (const auto& b : bills) {
            if (!b.is_object()) continue;
            std::vector<std::string> f = fields(b);
            for (size_t c = 0; c < f.size(); ++c)
                if (!isAmountColumn(c)) f[c] = neutraliseFormula(f[c]);
            rows.push_back(std::move(f));
        }
    return writeCsv(rows);
}

std::string billsWorkbook(const json& bills) {
    XlsxFile file("pi", true);
    lxw_workbook* wb = file.workbook();
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    // The bills sheet is added before the line items sheet, which sets their order in the
    // workbook.
    lxw_worksheet* sum = workbook_add_worksheet(wb, "Purchase Bills");
    lxw_worksheet* lines = workbook_add_worksheet(wb, "Line Items");
    for (lxw_col_t c = 0; c < kCols; ++c) {
        // The Supplier column (index 4) is widened to 26; the others are 14.
        worksheet_set_column(sum, c, c, c == 4 ? 26 : 14, nullptr);
        worksheet_write_string(sum, 0, c, kHead[c], bold);
    }
    const char* lineHead[] = {"Bill No", "Date", "Supplier", "Description", "HSN", "Qty", "Unit", "Rate (₹)", "GST%",
                              "Amount (₹)"};
    // The bound 10 is the length of lineHead; the Description column (index 3) is widened to 30.
    for (lxw_col_t c = 0; c < 10; ++c) {
        worksheet_set_column(lines, c, c, c == 3 ? 30 : 12, nullptr);
        worksheet_write_string(lines, 0, c, lineHead[c], bold);
    }
    // Every text cell passes through xlsxCellText and is written without a format.
    const auto text = [](lxw_worksheet* ws, lxw_row_t r, lxw_col_t c, const std::string& v) {
        worksheet_write_string(ws, r, c, xlsxCellText(v).c_str(), nullptr);
    };
    // The two sheets keep separate row counters, both starting under the heading row 0; lr runs on
    // across all bills.
    lxw_row_t sr = 1, lr = 1;
    if (bills.is_array())
        for (const auto& b : bills) {
            if (!b.is_object()) continue;
            const std::vector<std::string> f = fields(b);
            for (lxw_col_t c = 0; c < kCols; ++c) {
                // Amounts are parsed back from the two-decimal text, so the cell holds the rounded
                // figure.
                if (isAmountColumn(c)) worksheet_write_number(sum, sr, c, std::atof(f[c].c_str()), nullptr);
                else text(sum, sr, c, f[c]);
            }
            ++sr;
            if (b.contains("rows") && b["rows"].is_array())
                for (const auto& row : b["rows"]) {
                    // Each line repeats its bill's number, date and supplier, so lines can be
                    // traced to their bill.
                    text(lines, lr, 0, f[0]);
                    text(lines, lr, 1, f[1]);
                    text(lines, lr, 2, f[4]);
                    text(lines, lr, 3, trim(strField(row, "desc")));
                    text(lines, lr, 4, trim(textOrNumber(row, "hsn")));
                    // Numeric line cells go through num, so unreadable values are written as 0.
                    // The amount is the stored amt, not a recomputed one.
                    worksheet_write_number(lines, lr, 5, num(row, "qty"), nullptr);
                    text(lines, lr, 6, trim(strField(row, "unit")));
                    worksheet_write_number(lines, lr, 7, num(row, "rate"), nullptr);
                    worksheet_write_number(lines, lr, 8, num(row, "gst"), nullptr);
                    worksheet_write_number(lines, lr, 9, num(row, "amt"), nullptr);
                    ++lr;
                }
        }
    return file.finish();
}

}  // namespace kovira::purchases
