#pragma once
// Import and export of the party master: RFC 4180 comma-separated text (or tab-separated text), the
// workbook export and the import template.
#include <string>
#include <string_view>
#include <vector>

#include "common/ids.hpp"
#include "common/json.hpp"

namespace kovira::parties {

// The columns of the export and the template, in order, and the record field each one holds.
struct PartyColumn {
    const char* header;
    const char* field;
};
const std::vector<PartyColumn>& partyColumns();

// A header as the import reads it: lower case, only letters and digits, mapped to a record field; "" when
// the column is not one of the master's.
std::string partyFieldForHeader(std::string_view header);

struct BrokenRow {
    size_t row = 0;  // the line of the file where the row starts
    std::string reason;
};
struct ImportOutcome {
    bool empty = false;  // nothing to read: "⚠️ Empty file"
    int added = 0;
    int updated = 0;
    int skipped = 0;                // rows without a name
    std::vector<BrokenRow> broken;  // rows that could not be read; the others are imported
};
// Imports `text` into `list` for `type`. A row matches a party of the type when both GSTINs are given and
// equal, or the names are equal ignoring case; a match takes every imported column (blank cells
// included) and keeps its identity, else the row goes first as "PM-C-{ms}-{row}". The template's
// "NOTE:" line is never a party.
ImportOutcome pmImportText(json& list, std::string_view type, std::string_view text, const Clock& clock);
std::string pmImportMessage(std::string_view type, const ImportOutcome& r);
std::string pmBrokenRowMessage(const BrokenRow& b);

inline constexpr const char* kTemplateNote =
    "NOTE: RegType = regular/composition/unregistered/overseas | Fill as per GST registration";

// The parties of `type` as CSV (header first, every value quoted, text neutralised against formulas).
std::string pmExportCsv(const json& list, std::string_view type);
// The template as CSV: the header and the sample row.
std::string pmTemplateCsv();
// The same as workbooks (.xlsx bytes); throw std::runtime_error when the workbook cannot be written.
std::string pmExportWorkbook(const json& list, std::string_view type);
std::string pmTemplateWorkbook(std::string_view type);

// "KOVIRA_Customers_{YYYY-MM-DD}.xlsx", "KOVIRA_Customers.csv", "KOVIRA_Customer_Import_Template.xlsx" (.csv).
std::string pmExportFileName(std::string_view type, std::string_view isoDate, bool workbook);
std::string pmTemplateFileName(std::string_view type, bool workbook);

}  // namespace kovira::parties
