/*
 * Produces a one-sheet workbook for a single invoice, plus the file name to download it under.
 * invoiceWorkbook writes through an XlsxFile in a fixed order: seven label/value rows of invoice
 * particulars, a blank row, a bold heading row, then one numbered row per line item. It returns
 * the bytes from finish(). Every text cell passes through xlsxCellText, while quantities and
 * amounts are written as numbers.
 */
#include "sales/invoice_xlsx.hpp"

#include <xlsxwriter.h>

#include "common/csv.hpp"
#include "common/xlsx_file.hpp"
#include "common/text.hpp"

namespace kovira::sales {

std::string invoiceWorkbookFileName(const json& rec) {
    std::string name = trim(strField(rec, "invNo")) + "_" + trim(strField(rec, "invDate"));
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Separators and control bytes become "_". For example, number "A/1" with a blank date
        // gives "A_1_.xlsx".
        if (u < 0x20 || u == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "invoice";
    return name + ".xlsx";
}

std::string invoiceWorkbook(const json& rec) {
    XlsxFile file("wb");
    lxw_workbook* wb = file.workbook();
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Invoice");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);

    // These widths serve the eight columns of the line table; the label/value rows above reuse
    // columns 0 and 1.
    const double widths[] = {6, 30, 12, 8, 8, 12, 8, 14};
    for (lxw_col_t c = 0; c < 8; ++c) worksheet_set_column(ws, c, c, widths[c], nullptr);

    const auto text = [&](lxw_row_t r, lxw_col_t c, const std::string& v, lxw_format* f = nullptr) {
        worksheet_write_string(ws, r, c, xlsxCellText(v).c_str(), f);
    };
    // Each pair is a bold label in column 0 with its field's text in column 1, filling rows 0 to
    // 6.
    const std::pair<const char*, const char*> head[] = {
        {"Invoice No", "invNo"}, {"Date", "invDate"},         {"Seller", "sellerName"}, {"Seller GSTIN", "sellerGstin"},
        {"Buyer", "buyerName"},  {"Buyer GSTIN", "buyerGstin"}, {"Grand Total", "grand"}};
    lxw_row_t row = 0;
    for (const auto& [label, field] : head) {
        text(row, 0, label, bold);
        text(row, 1, strField(rec, field));
        ++row;
    }
    // Row 7 is left blank, the headings go on row 8, and lines start at row 9.
    ++row;  // blank row
    const char* cols[] = {"#", "Description", "HSN", "Qty", "Unit", "Rate (₹)", "GST%", "Amount (₹)"};
    for (lxw_col_t c = 0; c < 8; ++c) text(row, c, cols[c], bold);
    ++row;

    int n = 0;
    if (rec.contains("rows") && rec["rows"].is_array()) {
        for (const auto& line : rec["rows"]) {
            if (!line.is_object()) continue;
            std::string desc = strField(line, "desc");
            const std::string sub = strField(line, "subDesc");
            size_t start = 0;
            // Each non-blank, trimmed line of subDesc is appended with " - ". For example, "Bolt"
            // with subDesc "M8\n\nzinc" becomes "Bolt - M8 - zinc".
            while (start <= sub.size() && !sub.empty()) {
                const size_t nl = sub.find('\n', start);
                const std::string part = trim(sub.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
                if (!part.empty()) desc += " - " + part;
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
            std::string unit = trim(strField(line, "unit"));
            if (unit.empty()) unit = "NOS";
            // n counts only written lines, so a skipped non-object entry leaves no gap in the
            // numbering.
            worksheet_write_number(ws, row, 0, ++n, nullptr);
            text(row, 1, desc);
            text(row, 2, strField(line, "hsn"));
            worksheet_write_number(ws, row, 3, numField(line, "qty"), nullptr);
            text(row, 4, unit);
            worksheet_write_number(ws, row, 5, numField(line, "rate"), nullptr);
            worksheet_write_number(ws, row, 6, numField(line, "gst"), nullptr);
            worksheet_write_number(ws, row, 7, numField(line, "amt"), nullptr);
            ++row;
        }
    }
    return file.finish();
}

}  // namespace kovira::sales
