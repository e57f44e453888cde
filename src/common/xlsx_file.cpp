/*
 * Builds libxlsxwriter workbooks and returns them as bytes. XlsxFile reserves a uniquely named
 * temporary file and opens the workbook on it, addSheet adds sheets, and finish closes the
 * workbook and reads the file back. The destructor deletes the file on every path and closes a
 * workbook that finish never reached.
 */
#include "common/xlsx_file.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/csv.hpp"

namespace kovira {

std::string xlsxCellText(std::string_view raw) {
    std::string s;
    s.reserve(raw.size());
    for (char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes other than tab and line feed are dropped, and so is DEL.
        if ((u < 0x20 && c != '\t' && c != '\n') || u == 0x7F) continue;
        s += c;
    }
    s = neutraliseFormula(s);
    constexpr size_t kMax = 32767;
    if (s.size() > kMax) {
        // Stepping back over bytes of the form 10xxxxxx keeps the cut off the middle of a UTF-8
        // character: if byte 32767 continues a character, the cut moves back to that character's
        // first byte.
        size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    return s;
}

std::string xlsxSheetName(std::string_view raw) {
    std::string s;
    for (char c : raw)
        if (std::string_view("[]:*?/\\").find(c) == std::string_view::npos) s += c;
    if (s.size() > 31) {
        size_t cut = 31;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
    }
    return s.empty() ? "Sheet" : s;
}

XlsxFile::XlsxFile(std::string_view stem, bool constantMemory) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    path_ = (dir / ("kovira-" + std::string(stem) + "-XXXXXX.xlsx")).string();
    // The 5 keeps the ".xlsx" suffix out of the six X's that mkstemps replaces; the descriptor is
    // closed at once because the library opens the file by its path.
    const int fd = ::mkstemps(path_.data(), 5);
    if (fd < 0) {
        path_.clear();
        throw WorkbookError("cannot create a temporary file for the workbook");
    }
    ::close(fd);
    tmpdir_ = dir.string();
    lxw_workbook_options opts{};
    // The library gets a pointer into the member tmpdir_, not into a local string.
    opts.tmpdir = tmpdir_.data();
    opts.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
    wb_ = workbook_new_opt(path_.c_str(), &opts);
    if (!wb_) {
        ::unlink(path_.c_str());
        throw WorkbookError("the workbook could not be started");
    }
}

XlsxFile::~XlsxFile() {
    if (wb_) workbook_close(wb_);  // frees the library's state when a writer gave up half-way
    if (!path_.empty()) ::unlink(path_.c_str());
}

lxw_worksheet* XlsxFile::addSheet(std::string_view name) {
    const std::string valid = xlsxSheetName(name);
    lxw_worksheet* ws = workbook_add_worksheet(wb_, valid.c_str());
    if (!ws) throw WorkbookError("the sheet " + valid + " could not be added");
    return ws;
}

std::string XlsxFile::finish() {
    const lxw_error e = workbook_close(wb_);
    // wb_ is cleared before any throw, so the destructor does not close the workbook a second
    // time.
    wb_ = nullptr;
    if (e != LXW_NO_ERROR) throw WorkbookError(std::string("the workbook could not be written: ") + lxw_strerror(e));
    std::ifstream in(path_, std::ios::binary);
    if (!in) throw WorkbookError("the workbook could not be read back");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kovira
