#pragma once
// Writing a workbook with libxlsxwriter into memory: the library writes to a file, so the workbook goes to a
// private temporary file that is read back and always removed.
#include <stdexcept>
#include <string>
#include <string_view>

#include <xlsxwriter.h>

namespace kovira {

inline constexpr const char* kXlsxContentType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The workbook could not be written (temporary file, library error).
class WorkbookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Cell text: no control characters but tab and line feed, never a formula, at most what a cell holds
// (32,767 bytes, cut on a character boundary).
std::string xlsxCellText(std::string_view raw);
// Sheet names may not hold []:*?/\ and are at most 31 characters; "Sheet" when nothing is left.
std::string xlsxSheetName(std::string_view raw);

class XlsxFile {
public:
    // `stem` names the temporary file ("kovira-<stem>-XXXXXX.xlsx"). `constantMemory`: rows are written in
    // order and flushed as they go, so a large register stays small in memory. Throws WorkbookError.
    explicit XlsxFile(std::string_view stem, bool constantMemory = false);
    ~XlsxFile();
    XlsxFile(const XlsxFile&) = delete;
    XlsxFile& operator=(const XlsxFile&) = delete;

    lxw_workbook* workbook() const { return wb_; }
    // Adds a sheet (its name made valid) or throws.
    lxw_worksheet* addSheet(std::string_view name);
    // Closes the workbook and returns its bytes. Throws WorkbookError.
    std::string finish();

private:
    std::string path_;
    std::string tmpdir_;
    lxw_workbook* wb_ = nullptr;
};

}  // namespace kovira
