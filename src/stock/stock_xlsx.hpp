#pragma once
// The stock workbooks: the summary of every goods item as on a date, and one item's ledger. Each is one
// styled sheet: title, period line, a coloured header row, shaded rows and amounts as numbers.
#include <string>
#include <string_view>
#include <vector>

namespace kovira::stock {

struct SummaryRow {
    std::string name, hsn, unit;
    double gstRate = 0, openingQty = 0, qty = 0, avgRate = 0, value = 0;
};
struct LedgerRow {
    std::string date;   // YYYY-MM-DD
    std::string label;  // "OPENING", "IN", "ISSUED" or "SOLD"
    std::string partyRef;
    bool inward = false;
    double qty = 0, rate = 0, balQty = 0, balVal = 0;
};

std::string stockSummaryFileName(std::string_view isoToday);
std::string stockLedgerFileName(std::string_view itemName, std::string_view isoToday);

// Throws WorkbookError.
std::string stockSummaryWorkbook(const std::vector<SummaryRow>& rows, std::string_view asOnIso);
// `rows` in the ledger's order; the period runs from the first row's date to the last one's.
std::string stockLedgerWorkbook(std::string_view itemName, std::string_view unit, const std::vector<LedgerRow>& rows);

}  // namespace kovira::stock
