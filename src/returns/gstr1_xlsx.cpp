/*
 * Builds the GSTR-1 workbook of a period as a Summary sheet, then one sheet per section of
 * Sections, a merged HSN sheet, the documents-issued ranges and, only when findings exist, a
 * Compliance sheet. Each detail sheet is built by turning section records into Rows of typed Cells
 * and passing them to table, which adds the sheet, sets column widths and writes the header and
 * the rows. The formats are created once per workbook and shared by every sheet. Sheets appear in
 * the order they are added, and the result is whatever file.finish() returns.
 */
#include "returns/gstr1_xlsx.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <tuple>

#include "common/dates.hpp"
#include "common/xlsx_file.hpp"
#include "returns/gstr1_file.hpp"

namespace kovira::returns {

namespace {

// A typed cell. When number is set, n is written as a number in the money format. Otherwise text
// is written as a string, or as a blank cell when it is empty.
struct Cell {
    bool number = false;
    std::string text;
    double n = 0;
};
Cell txt(std::string s) { return Cell{false, std::move(s), 0}; }
// amt passes the value through fileAmount before storing it. cnt stores the value unchanged and is
// used for counts, rates and quantities.
Cell amt(double v) { return Cell{true, "", fileAmount(v)}; }
Cell cnt(double v) { return Cell{true, "", v}; }
using Row = std::vector<Cell>;

// Formats shared by every sheet. Each is added to the workbook passed to formats and belongs to
// it.
struct Formats {
    lxw_format *title, *head, *money, *total, *totalMoney;
};

Formats formats(lxw_workbook* wb) {
    Formats f{};
    f.title = workbook_add_format(wb);
    format_set_bold(f.title);
    format_set_font_size(f.title, 13);
    f.head = workbook_add_format(wb);
    format_set_bold(f.head);
    format_set_font_color(f.head, LXW_COLOR_WHITE);
    format_set_pattern(f.head, LXW_PATTERN_SOLID);
    format_set_bg_color(f.head, 0x2E5A88);
    f.money = workbook_add_format(wb);
    format_set_num_format(f.money, "#,##,##0.00");
    f.total = workbook_add_format(wb);
    format_set_bold(f.total);
    format_set_top(f.total, LXW_BORDER_THIN);
    f.totalMoney = workbook_add_format(wb);
    format_set_bold(f.totalMoney);
    format_set_top(f.totalMoney, LXW_BORDER_THIN);
    format_set_num_format(f.totalMoney, "#,##,##0.00");
    return f;
}

// Columns 0 and 1 get width 22 and every later column gets 15. For example, cols 6 gives the first
// two columns 22 and the other four 15.
void widths(lxw_worksheet* ws, size_t cols) {
    for (lxw_col_t c = 0; c < cols; ++c) worksheet_set_column(ws, c, c, c < 2 ? 22 : 15, nullptr);
}

// Cells go left to right from column 0. Every numeric cell gets the money format, including counts
// and rates from cnt, because Cell carries no format of its own. Text passes through xlsxCellText
// before it is written.
void writeRow(lxw_worksheet* ws, lxw_row_t r, const Row& row, lxw_format* text, lxw_format* money) {
    for (lxw_col_t c = 0; c < row.size(); ++c) {
        const Cell& cell = row[c];
        if (cell.number) worksheet_write_number(ws, r, c, cell.n, money);
        else if (cell.text.empty()) worksheet_write_blank(ws, r, c, text);
        else worksheet_write_string(ws, r, c, xlsxCellText(cell.text).c_str(), text);
    }
}

// A sheet of a header row and its rows.
void table(XlsxFile& file, const Formats& f, const char* name, const std::vector<const char*>& heads,
           const std::vector<Row>& rows, const Row* total = nullptr) {
    // The header goes in row 0 and the data starts at row 1. The optional total is written
    // directly below the last data row with the bold, top-bordered formats. With no rows, the
    // sheet holds only the header, plus the total if one is given.
    lxw_worksheet* ws = file.addSheet(name);
    widths(ws, heads.size());
    for (lxw_col_t c = 0; c < heads.size(); ++c) worksheet_write_string(ws, 0, c, heads[c], f.head);
    lxw_row_t r = 1;
    for (const auto& row : rows) writeRow(ws, r++, row, nullptr, f.money);
    if (total) writeRow(ws, r, *total, f.total, f.totalMoney);
}

// Returns the rate of the first line that is not a charge. If every line is a charge, it returns
// the first line's rate, and 0 when there are no lines. For example, lines [charge at 18, goods at
// 12] give 12.
double firstRate(const RetDoc& d) {
    for (const auto& l : d.lines)
        if (!l.charge) return l.rate;
    return d.lines.empty() ? 0 : d.lines.front().rate;
}

// An empty ISO date stays empty and is not passed to fmtDate.
std::string date(const std::string& iso) { return iso.empty() ? "" : fmtDate(iso); }
// Every kind other than DebitNote is labelled Credit Note.
const char* noteType(const RetDoc& d) { return d.kind == DocKind::DebitNote ? "Debit Note" : "Credit Note"; }

}  // namespace

std::string gstr1WorkbookTitle(const Sections& s) { return "GSTR-1 " + s.period.label; }

// Traced example: "A&B Co." with "GSTR-1 Apr" gives "A_B_Co_GSTR_1_Apr.xlsx". A separator is
// written only when the next kept character arrives, so runs at the end drop out. Two empty inputs
// give ".xlsx".
std::string gstr1WorkbookName(const std::string& clientName, const std::string& title) {
    std::string out;
    bool gap = false;
    for (char c : clientName + "_" + title) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            // The out.empty() test drops any separator that would come before the first kept
            // character.
            if (gap && !out.empty()) out += '_';
            gap = false;
            out += c;
        } else {
            gap = true;
        }
    }
    return out + ".xlsx";
}

std::string gstr1Workbook(const Sections& s, const std::string& clientName, const std::vector<RuleFinding>& findings) {
    XlsxFile file("gstr1");
    const Formats f = formats(file.workbook());

    {
        // Layout: the title is in row 0, client and GSTIN in row 1, row 2 is left empty, the
        // header is in row 3, table rows start at row 4, and the grand total follows them.
        lxw_worksheet* ws = file.addSheet("Summary");
        widths(ws, 6);
        worksheet_write_string(ws, 0, 0, xlsxCellText(gstr1WorkbookTitle(s)).c_str(), f.title);
        writeRow(ws, 1, {txt("Client"), txt(clientName), txt("GSTIN"), txt(s.sellerGstin)}, nullptr, nullptr);
        const char* heads[] = {"Section", "Description", "Invoices", "Taxable", "GST", "Invoice Value"};
        for (lxw_col_t c = 0; c < 6; ++c) worksheet_write_string(ws, 3, c, heads[c], f.head);
        struct Line {
            const char* section;
            const char* desc;
            const TableTotal& t;
        };
        // This array fixes the order of the summary rows. The GRAND TOTAL row is read from
        // s.grand, not summed from these rows.
        const Line lines[] = {{"B2B (Table 4)", "Supplies to registered persons", s.tB2b},
                              {"B2C-L (Table 5)", "Inter-state supplies to unregistered persons, large invoices", s.tB2cl},
                              {"B2C-S (Table 7)", "Other supplies to unregistered persons", s.tB2cs},
                              {"Exports (Table 6A)", "Exports with and without payment of IGST", s.tExp},
                              {"CDNR (Table 9B)", "Credit and debit notes to registered persons", s.tCdnr},
                              {"CDNUR (Table 9B)", "Credit and debit notes to unregistered persons", s.tCdnur},
                              {"ECO (Table 14)", "Supplies through e-commerce operators", s.tEco}};
        lxw_row_t r = 4;
        for (const auto& l : lines)
            writeRow(ws, r++, {txt(l.section), txt(l.desc), cnt(l.t.count), amt(l.t.taxable), amt(l.t.tax), amt(l.t.total)},
                     nullptr, f.money);
        writeRow(ws, r, {txt("GRAND TOTAL"), txt(""), cnt(s.grand.count), amt(s.grand.taxable), amt(s.grand.tax),
                         amt(s.grand.total)},
                 f.total, f.totalMoney);
    }

    // Inter-state tax is all IGST, and intra-state tax is split evenly into CGST and SGST. For
    // example, intra-state tax 180 gives (0, 90, 90).
    auto split = [](const RetDoc& d) {
        return d.inter ? std::make_tuple(d.tax, 0.0, 0.0) : std::make_tuple(0.0, d.tax / 2, d.tax / 2);
    };

    // rows is reused by every sheet below, so each block clears it before filling it.
    std::vector<Row> rows;
    for (const auto& d : s.b2b) {
        const auto [i, c, sg] = split(d);
        rows.push_back({txt(d.buyerGstin), txt(d.buyerName), txt(d.number), txt(date(d.date)), txt(d.pos),
                        amt(d.taxable), cnt(firstRate(d)), amt(i), amt(c), amt(sg), amt(d.total)});
    }
    table(file, f, "B2B",
          {"GSTIN of Buyer", "Buyer Name", "Invoice No", "Invoice Date", "POS", "Taxable", "Rate %", "IGST", "CGST",
           "SGST", "Total"},
          rows);

    rows.clear();
    for (const auto& d : s.b2cl)
        rows.push_back({txt(d.pos), txt(d.number), txt(date(d.date)), txt(d.buyerName.empty() ? "(unregistered)" : d.buyerName),
                        amt(d.taxable), cnt(firstRate(d)), amt(d.tax), amt(d.total)});
    table(file, f, "B2C-Large", {"POS", "Invoice No", "Date", "Buyer Name", "Taxable", "Rate %", "IGST", "Total"}, rows);

    {
        struct Group {
            int count = 0;
            double taxable = 0, tax = 0, total = 0;
        };
        // Keys compare as (place, rate, tax type), so groups come out ordered by place, then rate,
        // then tax type.
        std::map<std::tuple<std::string, double, std::string>, Group> groups;  // sorted by place, then rate
        for (const auto& d : s.b2cs) {
            Group& g = groups[{d.pos, firstRate(d), d.inter ? "IGST" : "CGST+SGST"}];
            // Documents flagged netNote add their amounts to the group but do not raise its
            // invoice count.
            if (!d.netNote) ++g.count;
            g.taxable += d.taxable;
            g.tax += d.tax;
            g.total += d.total;
        }
        rows.clear();
        for (const auto& [k, g] : groups)
            rows.push_back({txt(std::get<0>(k)), cnt(std::get<1>(k)), txt(std::get<2>(k)), cnt(g.count), amt(g.taxable),
                            amt(g.tax), amt(g.total)});
        table(file, f, "B2C-Small", {"POS", "Rate %", "Tax Type", "Invoice Count", "Taxable", "GST", "Total"}, rows);
    }

    rows.clear();
    for (const auto& d : s.cdnr)
        rows.push_back({txt(noteType(d)), txt(d.buyerGstin), txt(d.buyerName), txt(d.number), txt(date(d.date)),
                        txt(d.againstInv), amt(d.taxable), amt(d.tax), amt(d.total)});
    table(file, f, "CDNR",
          {"Type", "GSTIN of Buyer", "Buyer Name", "Note No", "Note Date", "Original Invoice", "Taxable", "GST", "Total"},
          rows);

    rows.clear();
    for (const auto& d : s.cdnur)
        rows.push_back({txt(noteType(d)), txt(d.pos), txt(d.buyerName), txt(d.number), txt(date(d.date)), amt(d.taxable),
                        amt(d.tax), amt(d.total)});
    table(file, f, "CDNUR", {"Type", "POS", "Buyer Name", "Note No", "Note Date", "Taxable", "GST", "Total"}, rows);

    rows.clear();
    for (const auto& g : s.eco)
        rows.push_back({txt(g.etin), amt(g.suppval), amt(g.igst), amt(g.cgst), amt(g.sgst), amt(0), cnt(g.count)});
    table(file, f, "ECO (Table 14)", {"ECO GSTIN", "Net Taxable", "IGST", "CGST", "SGST", "Cess", "Records"}, rows);

    {
        // One row per code, unit and rate whoever the buyer; largest taxable value first.
        std::vector<HsnRow> merged;
        // at maps each (code, unit, rate) to the index of its row in merged, so merged keeps
        // first-seen order until the sort.
        std::map<std::tuple<std::string, std::string, double>, size_t> at;
        for (const auto& h : s.hsn) {
            // emplace leaves an existing key alone and reports fresh as false, so repeats fold
            // into the first row. For example, two rows for the same code, unit and rate with qty
            // 2 and 3 become one row with qty 5. Fields other than qty and the amounts keep the
            // first row's values.
            auto [it, fresh] = at.emplace(std::make_tuple(h.hsn, h.unit, h.rate), merged.size());
            if (fresh) {
                merged.push_back(h);
                continue;
            }
            HsnRow& m = merged[it->second];
            m.qty += h.qty;
            m.taxable += h.taxable;
            m.igst += h.igst;
            m.cgst += h.cgst;
            m.sgst += h.sgst;
        }
        // stable_sort keeps first-seen order among rows with equal taxable value.
        std::stable_sort(merged.begin(), merged.end(), [](const HsnRow& a, const HsnRow& b) { return a.taxable > b.taxable; });
        rows.clear();
        for (const auto& h : merged)
            rows.push_back({txt(h.hsn), txt(h.unit), cnt(h.rate), cnt(h.qty), amt(h.taxable), amt(h.igst), amt(h.cgst),
                            amt(h.sgst), amt(h.igst + h.cgst + h.sgst)});
        table(file, f, "HSN",
              {"HSN/SAC", "Unit", "Rate %", "Total Qty", "Taxable Value", "IGST", "CGST", "SGST", "Total Tax"}, rows);
    }

    rows.clear();
    // Each export group is flattened to one row per invoice. Only type "WPAY" shows the invoice's
    // tax; any other type is labelled WOPAY and shows IGST 0.
    for (const auto& g : s.exp)
        for (const auto& d : g.inv)
            rows.push_back({txt(g.type == "WPAY" ? "WPAY (with IGST)" : "WOPAY (under LUT)"), txt(d.number),
                            txt(date(d.date)), txt(d.portCode), txt(d.sbNo), txt(d.sbDate), cnt(firstRate(d)),
                            amt(d.taxable), amt(g.type == "WPAY" ? d.tax : 0), amt(d.total)});
    table(file, f, "Exports (Table 6A)",
          {"Export Type", "Invoice No", "Invoice Date", "Port Code", "Shipping Bill No", "Shipping Bill Date", "Rate %",
           "Taxable (INR)", "IGST", "Invoice Value (INR)"},
          rows);

    rows.clear();
    // Cancelled is always 0, so Net Issued always equals Total Issued.
    for (const auto& [label, r] : {std::pair<const char*, const DocRange&>{"Invoices for outward supply", s.sales},
                                   {"Credit Notes", s.creditNotes},
                                   {"Debit Notes", s.debitNotes}})
        rows.push_back({txt(label), txt(r.from), txt(r.to), cnt(r.total), cnt(0), cnt(r.total)});
    table(file, f, "Documents Issued",
          {"Nature of Document", "Sr. No. From", "Sr. No. To", "Total Issued", "Cancelled", "Net Issued"}, rows);

    // The Compliance sheet is added only when there are findings, with rows in sortedFindings
    // order.
    if (!findings.empty()) {
        rows.clear();
        for (const auto& x : sortedFindings(findings))
            rows.push_back({txt(findingTag(x.sev)), txt(x.inv), txt(x.hsn), txt(x.rule), txt(x.msg)});
        table(file, f, "Compliance", {"Severity", "Invoice", "HSN", "Rule", "Finding"}, rows);
    }
    return file.finish();
}

}  // namespace kovira::returns
