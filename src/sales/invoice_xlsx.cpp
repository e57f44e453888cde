#include "sales/invoice_xlsx.hpp"

#include <stdlib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/csv.hpp"
#include "common/text.hpp"

namespace kovira::sales {

namespace {

// Cell text: no control characters other than tab and line feed (XML cannot carry them), at most the
// 32,767 bytes a cell holds (cut on a character boundary), neutralised when it begins like a formula.
std::string cellText(const std::string& raw) {
    std::string s;
    s.reserve(raw.size());
    for (char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n') continue;
        if (u == 0x7F) continue;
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

// Removes the temporary file whatever happens.
struct TempFile {
    std::string path;
    ~TempFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

void check(lxw_error e, const char* what) {
    if (e != LXW_NO_ERROR) throw WorkbookError(std::string(what) + ": " + lxw_strerror(e));
}

}  // namespace

std::string invoiceWorkbookFileName(const json& rec) {
    std::string name = trim(strField(rec, "invNo")) + "_" + trim(strField(rec, "invDate"));
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "invoice";
    return name + ".xlsx";
}

std::string invoiceWorkbook(const json& rec) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "kovira-wb-XXXXXX.xlsx").string();
    const int fd = ::mkstemps(tmpl.data(), 5);
    if (fd < 0) throw WorkbookError("cannot create a temporary file for the workbook");
    ::close(fd);
    TempFile tmp{tmpl};

    lxw_workbook_options opts{};
    std::string tmpdir = dir.string();
    opts.tmpdir = tmpdir.data();
    lxw_workbook* wb = workbook_new_opt(tmpl.c_str(), &opts);
    if (!wb) throw WorkbookError("the workbook could not be started");
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Invoice");
    lxw_format* bold = workbook_add_format(wb);
    format_set_bold(bold);

    const double widths[] = {6, 30, 12, 8, 8, 12, 8, 14};
    for (lxw_col_t c = 0; c < 8; ++c) worksheet_set_column(ws, c, c, widths[c], nullptr);

    const auto text = [&](lxw_row_t r, lxw_col_t c, const std::string& v, lxw_format* f = nullptr) {
        worksheet_write_string(ws, r, c, cellText(v).c_str(), f);
    };
    const std::pair<const char*, const char*> head[] = {
        {"Invoice No", "invNo"}, {"Date", "invDate"},         {"Seller", "sellerName"}, {"Seller GSTIN", "sellerGstin"},
        {"Buyer", "buyerName"},  {"Buyer GSTIN", "buyerGstin"}, {"Grand Total", "grand"}};
    lxw_row_t row = 0;
    for (const auto& [label, field] : head) {
        text(row, 0, label, bold);
        text(row, 1, strField(rec, field));
        ++row;
    }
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
            while (start <= sub.size() && !sub.empty()) {
                const size_t nl = sub.find('\n', start);
                const std::string part = trim(sub.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
                if (!part.empty()) desc += " - " + part;
                if (nl == std::string::npos) break;
                start = nl + 1;
            }
            std::string unit = trim(strField(line, "unit"));
            if (unit.empty()) unit = "NOS";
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
    check(workbook_close(wb), "the workbook could not be written");

    std::ifstream in(tmpl, std::ios::binary);
    if (!in) throw WorkbookError("the workbook could not be read back");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kovira::sales
