#pragma once
// The invoice import template and the import of one invoice from a comma-separated file.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace kovira::sales {

inline constexpr const char* kInvoiceTemplateFileName = "invoice_import_template.csv";
inline constexpr const char* kCsvFileEmpty = "❌ File is empty";

// The 32 columns of the template, in order.
const std::vector<std::string>& invoiceCsvColumns();
// The template: the header and one example row, CRLF line ends.
std::string invoiceCsvTemplate();

struct CsvSkippedRow {
    size_t row = 0;  // the row number in the file (the header is row 1)
    std::string reason;
};

struct InvoiceCsvImport {
    bool ok = false;
    std::string error;        // "❌ File is empty" or "❌ Import failed: ..." when not ok
    json form;                // the invoice for the form, in the record's field names
    size_t dataRows = 0;      // data rows read (those without a description included)
    size_t items = 0;         // lines made
    std::vector<CsvSkippedRow> skipped;  // rows that could not be read; the others are kept
};

// Header fields come from the first data row; every data row with a description becomes a line.
// Columns are found by their header, ignoring case (an exact name first, else the first header that
// contains it). Amounts may carry grouping commas or a rupee sign; anything else that is not a number
// skips the row with its reason. An unreadable invoice or due date refuses the import.
InvoiceCsvImport importInvoiceCsv(std::string_view text);

// "✅ Invoice imported from {file} ({n} item/s)"
std::string invoiceImportedMessage(const std::string& fileName, size_t n);
// "⚠️ Row {n} skipped: {reason}"
std::string csvRowSkippedMessage(const CsvSkippedRow& s);

}  // namespace kovira::sales
