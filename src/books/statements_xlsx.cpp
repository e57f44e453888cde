/*
 * Writes statement reports into an .xlsx workbook through libxlsxwriter, one worksheet per
 * SheetDef. Each sheet stacks the entity lines, the report title and an optional period line, then
 * each table's title, header and rows, and finally the summary and check lines. Amounts go in as
 * numbers and everything else as text.
 */
#include "books/statements_xlsx.hpp"

#include <xlsxwriter.h>

#include "common/csv.hpp"
#include "common/xlsx_file.hpp"

namespace kovira::books {

std::string statementsWorkbook(const std::vector<SheetDef>& sheets, const std::vector<std::string>& entityLines) {
    XlsxFile file("acc");
    lxw_workbook* wb = file.workbook();
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    lxw_format* moneyFmt = workbook_add_format(wb);
    // The format has three sections: positives with Indian digit grouping, negatives in red
    // brackets, and zero shown as a dash.
    format_set_num_format(moneyFmt, "#,##,##0.00;[Red](#,##,##0.00);\"—\"");
    lxw_format* moneyBold = workbook_add_format(wb);
    format_set_num_format(moneyBold, "#,##,##0.00;[Red](#,##,##0.00);\"—\"");
    format_set_bold(moneyBold);

    for (const auto& sheet : sheets) {
        lxw_worksheet* ws = workbook_add_worksheet(wb, xlsxSheetName(sheet.name).c_str());
        // A null worksheet means libxlsxwriter refused the sheet, so building the whole workbook
        // stops with WorkbookError.
        if (!ws) throw WorkbookError("the sheet " + sheet.name + " could not be added");
        worksheet_set_column(ws, 0, 0, 34, nullptr);
        worksheet_set_column(ws, 1, 12, 16, nullptr);
        lxw_row_t row = 0;
        const auto put = [&](lxw_row_t r, lxw_col_t c, const std::string& v, lxw_format* f = nullptr) {
            worksheet_write_string(ws, r, c, xlsxCellText(v).c_str(), f);
        };
        for (size_t i = 0; i < entityLines.size(); ++i) put(row++, 0, entityLines[i], i == 0 ? bold : nullptr);
        put(row++, 0, sheet.report.title, bold);
        if (!sheet.periodLine.empty()) put(row++, 0, sheet.periodLine);
        ++row;
        for (const auto& t : sheet.report.tables) {
            if (!t.title.empty()) put(row++, 0, t.title, bold);
            // A table with no columns shows only its title and gets no header, rows or blank line
            // after it.
            if (t.cols.empty()) continue;
            for (size_t c = 0; c < t.cols.size(); ++c) put(row, static_cast<lxw_col_t>(c), t.cols[c], bold);
            ++row;
            for (const auto& r : t.rows) {
                const bool strong = r.kind != "row";
                for (size_t c = 0; c < r.cells.size(); ++c) {
                    const Cell& cell = r.cells[c];
                    // Amounts are held in paise and written in rupees, so 123456 becomes 1234.56.
                    // Rows whose kind is anything other than "row" are written in bold.
                    if (cell.paise)
                        worksheet_write_number(ws, row, static_cast<lxw_col_t>(c), static_cast<double>(*cell.paise) / 100.0,
                                               strong ? moneyBold : moneyFmt);
                    else if (!cell.text.empty())
                        put(row, static_cast<lxw_col_t>(c), cell.text, strong ? bold : nullptr);
                }
                ++row;
            }
            ++row;
        }
        for (const auto& s : sheet.report.summary) put(row++, 0, s, bold);
        if (!sheet.report.check.empty()) put(row++, 0, sheet.report.check, bold);
    }
    return file.finish();
}

}  // namespace kovira::books
