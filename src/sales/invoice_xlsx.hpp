#pragma once
// The single-invoice workbook ("Excel" on the billing form).
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "common/xlsx_file.hpp"

namespace kovira::sales {

inline constexpr const char* kWorkbookExported = "✅ Invoice exported to Excel";
using kovira::kXlsxContentType;

using kovira::WorkbookError;

// "{invoice number}_{invoice date}.xlsx" with path separators, control characters and \ / : * ? " < > |
// replaced by "_", so a number like "INV/25-26/001" can never name a folder.
std::string invoiceWorkbookFileName(const json& record);

// The .xlsx bytes: sheet "Invoice" with the invoice's particulars, a blank row, then one row per line.
// Text cells are written as text (never formulas) and neutralised when they begin like one.
std::string invoiceWorkbook(const json& record);

}  // namespace kovira::sales
