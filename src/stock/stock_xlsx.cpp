/*
 * Builds the stock summary and single-item ledger workbooks as XLSX bytes with libxlsxwriter, and
 * names their download files. Each builder opens an XlsxFile, registers its set of cell formats
 * through formats() and adds one sheet. It then writes the title, period and header rows through
 * sheetHead() and fills data rows cell by cell through put(), which picks the plain or shaded
 * format for the column's kind. Formats are added to the workbook they style, so a fresh set is
 * made per workbook. Odd-indexed data rows are shaded to band the table.
 */
#include "stock/stock_xlsx.hpp"

#include <xlsxwriter.h>

#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/xlsx_file.hpp"

namespace kovira::stock {

namespace {

// Money cells: grouped digits and always exactly two decimals.
constexpr const char* kMoney = "#,##,##0.00";
// Quantities show at least two and at most three decimals: 2.5 shows as 2.50 and 2.125 as 2.125.
constexpr const char* kQty = "#,##,##0.00#";

// Every format a sheet uses, all registered in one workbook; each Alt member is the shaded twin of
// the banded data rows, and the tot members style the closing total row.
struct Formats {
    lxw_format *title, *period, *head, *headNum, *text, *textAlt, *num, *numAlt, *qty, *qtyAlt, *totText, *totNum;
};

// Makes a bordered 10-point data cell. A number format also right-aligns it, while a null
// numFormat leaves a plain text cell; shaded adds the solid band background.
lxw_format* cellFormat(lxw_workbook* wb, const char* numFormat, bool shaded) {
    lxw_format* f = workbook_add_format(wb);
    format_set_font_size(f, 10);
    format_set_border(f, LXW_BORDER_THIN);
    format_set_border_color(f, 0xB7C4D6);
    if (numFormat) {
        format_set_num_format(f, numFormat);
        format_set_align(f, LXW_ALIGN_RIGHT);
    }
    if (shaded) {
        format_set_pattern(f, LXW_PATTERN_SOLID);
        format_set_bg_color(f, 0xF2F6FB);
    }
    return f;
}

// Registers all twelve formats in wb and fills every pointer before returning, so any member may
// be passed to a write call. head and headNum share their styling and differ only in headNum's
// right alignment; totText and totNum differ only in totNum's money format and alignment.
Formats formats(lxw_workbook* wb) {
    Formats f{};
    f.title = workbook_add_format(wb);
    format_set_bold(f.title);
    format_set_font_size(f.title, 13);
    format_set_font_color(f.title, 0x111111);
    f.period = workbook_add_format(wb);
    format_set_italic(f.period);
    format_set_font_size(f.period, 10);
    format_set_font_color(f.period, 0x556680);
    for (lxw_format** h : {&f.head, &f.headNum}) {
        *h = workbook_add_format(wb);
        format_set_bold(*h);
        format_set_font_size(*h, 11);
        format_set_font_color(*h, LXW_COLOR_WHITE);
        format_set_pattern(*h, LXW_PATTERN_SOLID);
        format_set_bg_color(*h, 0x2E5A88);
        format_set_border(*h, LXW_BORDER_THIN);
        format_set_border_color(*h, 0xB7C4D6);
    }
    format_set_align(f.headNum, LXW_ALIGN_RIGHT);
    f.text = cellFormat(wb, nullptr, false);
    f.textAlt = cellFormat(wb, nullptr, true);
    f.num = cellFormat(wb, kMoney, false);
    f.numAlt = cellFormat(wb, kMoney, true);
    f.qty = cellFormat(wb, kQty, false);
    f.qtyAlt = cellFormat(wb, kQty, true);
    for (lxw_format** t : {&f.totText, &f.totNum}) {
        *t = workbook_add_format(wb);
        format_set_bold(*t);
        format_set_font_size(*t, 10);
        format_set_pattern(*t, LXW_PATTERN_SOLID);
        format_set_bg_color(*t, 0xE2E9F3);
        format_set_top(*t, LXW_BORDER_MEDIUM);
        format_set_top_color(*t, 0x1F3A5F);
    }
    format_set_num_format(f.totNum, kMoney);
    format_set_align(f.totNum, LXW_ALIGN_RIGHT);
    return f;
}

// The kind picks the header alignment in sheetHead and the format family in put(): Text writes a
// string, while Qty and Money write a number.
enum class Col { Text, Qty, Money };
// A column's header text, its width in character units and its kind.
struct Column {
    const char* head;
    double width;
    Col kind;
};

// The top of a sheet: title and period line across all columns, an empty row, the header row. Returns the
// first data row.
lxw_row_t sheetHead(lxw_worksheet* ws, const Formats& f, const std::vector<Column>& cols, const std::string& title,
                    const std::string& period) {
    // cols must not be empty. With the eight columns both callers pass, last is 7, so the title
    // and period merges span columns A to H.
    const auto last = static_cast<lxw_col_t>(cols.size() - 1);
    worksheet_merge_range(ws, 0, 0, 0, last, xlsxCellText(title).c_str(), f.title);
    worksheet_merge_range(ws, 1, 0, 1, last, xlsxCellText(period).c_str(), f.period);
    // Widths are set with no format, so only written cells carry borders. Text columns get the
    // left-aligned header and numeric ones the right-aligned header, so each header lines up with
    // its figures.
    for (lxw_col_t c = 0; c < cols.size(); ++c) {
        worksheet_set_column(ws, c, c, cols[c].width, nullptr);
        worksheet_write_string(ws, 3, c, cols[c].head, cols[c].kind == Col::Text ? f.head : f.headNum);
    }
    return 4;
}

// Writes one data cell. A Text cell uses text, and an empty text becomes a blank cell that still
// keeps its border and band. Qty and Money cells use number and ignore text, so callers pass ""
// for numbers and 0 for text.
void put(lxw_worksheet* ws, const Formats& f, lxw_row_t r, lxw_col_t c, Col kind, bool shaded, const std::string& text,
         double number) {
    if (kind == Col::Text && text.empty())
        worksheet_write_blank(ws, r, c, shaded ? f.textAlt : f.text);
    else if (kind == Col::Text)
        worksheet_write_string(ws, r, c, xlsxCellText(text).c_str(), shaded ? f.textAlt : f.text);
    else
        worksheet_write_number(ws, r, c, number,
                               kind == Col::Qty ? (shaded ? f.qtyAlt : f.qty) : (shaded ? f.numAlt : f.num));
}

// Turns an item name into a file-name part. Control characters, DEL, the listed path and wildcard
// characters and spaces each become one '_', so "Steel Rod 8/10" gives "Steel_Rod_8_10". An empty
// name gives "Item".
std::string safeFilePart(std::string_view s) {
    std::string out;
    // Each byte is read as unsigned char, so bytes above 0x7f, such as those of multibyte UTF-8,
    // are not negative and pass through unchanged.
    for (unsigned char ch : s) {
        if (ch < 0x20 || ch == 0x7f || std::string_view("\\/:*?\"<>| ").find(static_cast<char>(ch)) != std::string_view::npos)
            out += '_';
        else
            out += static_cast<char>(ch);
    }
    return out.empty() ? "Item" : out;
}

}  // namespace

std::string stockSummaryFileName(std::string_view isoToday) { return "Stock_Summary_" + std::string(isoToday) + ".xlsx"; }

// Only the item name goes through safeFilePart; isoToday is inserted as given.
std::string stockLedgerFileName(std::string_view itemName, std::string_view isoToday) {
    return "Stock_Ledger_" + safeFilePart(itemName) + "_" + std::string(isoToday) + ".xlsx";
}

// Builds the summary sheet and returns the bytes from file.finish(). The total row sums value over
// all rows.
std::string stockSummaryWorkbook(const std::vector<SummaryRow>& rows, std::string_view asOnIso) {
    XlsxFile file("stk");
    const Formats f = formats(file.workbook());
    lxw_worksheet* ws = file.addSheet("Stock Summary");
    // Eight columns in the order the loop writes them; the indexes 0 to 7 below must stay in step
    // with this list.
    const std::vector<Column> cols = {{"Item Name", 30, Col::Text}, {"HSN/SAC", 12, Col::Text},
                                      {"Unit", 8, Col::Text},       {"GST %", 8, Col::Qty},
                                      {"Opening Qty", 13, Col::Qty}, {"Current Qty", 13, Col::Qty},
                                      {"Avg Rate", 13, Col::Money},  {"Stock Value (₹)", 16, Col::Money}};
    lxw_row_t r = sheetHead(ws, f, cols, "Stock Summary Report", "As on " + fmtDate(asOnIso));
    double total = 0;
    // r starts at the first data row, which is 4, and moves with i, so item i lands on row 4+i.
    // The total row follows the last item, or sits right under the header when rows is empty.
    for (size_t i = 0; i < rows.size(); ++i, ++r) {
        const SummaryRow& s = rows[i];
        // The first data row is plain and the second shaded, alternating from there.
        const bool shaded = i % 2 == 1;
        put(ws, f, r, 0, Col::Text, shaded, s.name, 0);
        put(ws, f, r, 1, Col::Text, shaded, s.hsn, 0);
        put(ws, f, r, 2, Col::Text, shaded, s.unit, 0);
        // The GST rate uses the quantity format rather than money, so 18 shows as 18.00.
        put(ws, f, r, 3, Col::Qty, shaded, "", s.gstRate);
        put(ws, f, r, 4, Col::Qty, shaded, "", s.openingQty);
        put(ws, f, r, 5, Col::Qty, shaded, "", s.qty);
        put(ws, f, r, 6, Col::Money, shaded, "", s.avgRate);
        put(ws, f, r, 7, Col::Money, shaded, "", s.value);
        total += s.value;
    }
    worksheet_write_string(ws, r, 0, "TOTAL", f.totText);
    // Columns 1 to 6 are blank but still take totText, so the band and top rule run unbroken
    // across the row.
    for (lxw_col_t c = 1; c < 7; ++c) worksheet_write_blank(ws, r, c, f.totText);
    // The unrounded values are summed first and the sum is rounded once.
    worksheet_write_number(ws, r, 7, round2(total), f.totNum);
    return file.finish();
}

// Builds one item's ledger sheet, writing rows in the order given; no total row follows.
std::string stockLedgerWorkbook(std::string_view itemName, std::string_view unit, const std::vector<LedgerRow>& rows) {
    XlsxFile file("stk");
    const Formats f = formats(file.workbook());
    lxw_worksheet* ws = file.addSheet("Stock Ledger");
    const std::vector<Column> cols = {{"Date", 12, Col::Text},       {"Type", 10, Col::Text},
                                      {"In Qty", 11, Col::Qty},      {"Out Qty", 11, Col::Qty},
                                      {"Party · Reference", 32, Col::Text}, {"Rate", 12, Col::Money},
                                      {"Balance Qty", 13, Col::Qty}, {"Balance Value (₹)", 17, Col::Money}};
    // The period runs from the first row's date to the last row's, so rows must already be in date
    // order for it to show the true range.
    const std::string first = rows.empty() ? "" : rows.front().date, last = rows.empty() ? "" : rows.back().date;
    lxw_row_t r = sheetHead(ws, f, cols, "Stock Ledger Report — " + std::string(itemName),
                            "Period: " + fmtDate(first) + " to " + fmtDate(last) + "     ·     Unit: " + std::string(unit));
    for (size_t i = 0; i < rows.size(); ++i, ++r) {
        const LedgerRow& m = rows[i];
        const bool shaded = i % 2 == 1;
        put(ws, f, r, 0, Col::Text, shaded, fmtDate(m.date), 0);
        put(ws, f, r, 1, Col::Text, shaded, m.label, 0);
        // Each movement fills only one of In Qty and Out Qty. The other gets a blank Text cell,
        // which keeps its border and band without showing 0.
        if (m.inward) {
            put(ws, f, r, 2, Col::Qty, shaded, "", m.qty);
            put(ws, f, r, 3, Col::Text, shaded, "", 0);
        } else {
            put(ws, f, r, 2, Col::Text, shaded, "", 0);
            put(ws, f, r, 3, Col::Qty, shaded, "", m.qty);
        }
        put(ws, f, r, 4, Col::Text, shaded, m.partyRef, 0);
        put(ws, f, r, 5, Col::Money, shaded, "", m.rate);
        put(ws, f, r, 6, Col::Qty, shaded, "", m.balQty);
        put(ws, f, r, 7, Col::Money, shaded, "", m.balVal);
    }
    return file.finish();
}

}  // namespace kovira::stock
