#pragma once
// The purchase register as files: CSV (one row per bill) and a workbook with the bills and their lines.
// Text cells that a spreadsheet would run as a formula are neutralised.
#include <string>

#include "common/json.hpp"

namespace kovira::purchases {

// "Purchase_Bills_{date}.csv" / ".xlsx"
std::string billsFileName(const std::string& isoToday, const char* ext);
// Bill No, Date, Due Date, Supplier Invoice No, Supplier, Supplier GSTIN, Supplier State, PO Ref, Taxable,
// RCM, TDS Section, TDS, Total, Status.
std::string billsCsv(const json& bills);
// Sheets "Purchase Bills" and "Line Items". Throws WorkbookError.
std::string billsWorkbook(const json& bills);

}  // namespace kovira::purchases
