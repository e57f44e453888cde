#pragma once
// The workbook of every saved invoice: "Invoice Summary" and "Line Items".
#include <string>

#include "common/json.hpp"

namespace kovira::sales {

// "Sales_Invoices_{YYYY-MM-DD}.xlsx"
std::string invoicesWorkbookFileName(const std::string& isoToday);

// The .xlsx bytes. Text cells are text (never formulas) and neutralised when they begin like one;
// amounts are numbers. Throws WorkbookError when the file cannot be written.
std::string invoicesWorkbook(const json& invoices);

}  // namespace kovira::sales
