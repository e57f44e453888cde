#include "books/statements_xlsx.hpp"

#include <stdlib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/csv.hpp"
#include "sales/invoice_xlsx.hpp"

namespace kovira::books {

namespace {

using sales::WorkbookError;

std::string cellText(const std::string& raw) {
    std::string s;
    s.reserve(raw.size());
    for (char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F) continue;
        s += c;
    }
    s = neutraliseFormula(s);
    constexpr size_t kMax = 32767;
    if (s.size() > kMax) {
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    return s;
}

struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Sheet names may not hold []:*?/\ and are at most 31 characters.
std::string sheetName(const std::string& raw) {
    std::string s;
    for (char c : raw)
        if (std::string_view("[]:*?/\\").find(c) == std::string_view::npos) s += c;
    if (s.size() > 31) s.resize(31);
    return s.empty() ? "Sheet" : s;
}

}  // namespace

std::string statementsWorkbook(const std::vector<SheetDef>& sheets, const std::vector<std::string>& entityLines) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "kovira-acc-XXXXXX.xlsx").string();
    const int fd = ::mkstemps(tmpl.data(), 5);
    if (fd < 0) throw WorkbookError("cannot create a temporary file for the workbook");
    ::close(fd);
    TempFile tmp{tmpl};

    lxw_workbook_options opts{};
    std::string tmpdir = dir.string();
    opts.tmpdir = tmpdir.data();
    lxw_workbook* wb = workbook_new_opt(tmpl.c_str(), &opts);
    if (!wb) throw WorkbookError("the workbook could not be started");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);
    lxw_format* moneyFmt = workbook_add_format(wb);
    format_set_num_format(moneyFmt, "#,##,##0.00;[Red](#,##,##0.00);\"—\"");
    lxw_format* moneyBold = workbook_add_format(wb);
    format_set_num_format(moneyBold, "#,##,##0.00;[Red](#,##,##0.00);\"—\"");
    format_set_bold(moneyBold);

    for (const auto& sheet : sheets) {
        lxw_worksheet* ws = workbook_add_worksheet(wb, sheetName(sheet.name).c_str());
        if (!ws) throw WorkbookError("the sheet " + sheet.name + " could not be added");
        worksheet_set_column(ws, 0, 0, 34, nullptr);
        worksheet_set_column(ws, 1, 12, 16, nullptr);
        lxw_row_t row = 0;
        const auto put = [&](lxw_row_t r, lxw_col_t c, const std::string& v, lxw_format* f = nullptr) {
            worksheet_write_string(ws, r, c, cellText(v).c_str(), f);
        };
        for (size_t i = 0; i < entityLines.size(); ++i) put(row++, 0, entityLines[i], i == 0 ? bold : nullptr);
        put(row++, 0, sheet.report.title, bold);
        if (!sheet.periodLine.empty()) put(row++, 0, sheet.periodLine);
        ++row;
        for (const auto& t : sheet.report.tables) {
            if (!t.title.empty()) put(row++, 0, t.title, bold);
            if (t.cols.empty()) continue;
            for (size_t c = 0; c < t.cols.size(); ++c) put(row, static_cast<lxw_col_t>(c), t.cols[c], bold);
            ++row;
            for (const auto& r : t.rows) {
                const bool strong = r.kind != "row";
                for (size_t c = 0; c < r.cells.size(); ++c) {
                    const Cell& cell = r.cells[c];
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
    const lxw_error e = workbook_close(wb);
    if (e != LXW_NO_ERROR) throw WorkbookError(std::string("the workbook could not be written: ") + lxw_strerror(e));

    std::ifstream in(tmpl, std::ios::binary);
    if (!in) throw WorkbookError("the workbook could not be read back");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kovira::books
