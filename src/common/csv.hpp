#pragma once
// Comma-separated values with RFC 4180 quoting, both ways. Fields that hold a comma, a double quote or
// a line break are quoted on output; on input a quoted field may hold all three.
//
// Reading is row-resilient: a record that breaks the quoting rules is returned with its error and the
// reader carries on at the next line, so one bad row never costs the rest of the file.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovira {

struct CsvRecord {
    size_t line = 0;                  // 1-based line of the file where the record starts
    std::vector<std::string> fields;  // empty when `error` is set
    std::string error;                // why the record could not be read; "" when fine
};

// Splits `text` into records. A leading UTF-8 byte-order mark is skipped; records end at CRLF, LF or
// CR; a blank line (nothing between two line ends) is no record; the last line needs no line end.
std::vector<CsvRecord> parseCsv(std::string_view text);

// One field as written: quoted (inner quotes doubled) when it holds a comma, a quote, CR or LF, or
// begins or ends with a blank; else as is.
std::string csvField(std::string_view value);
// Fields joined with commas, no line end.
std::string csvLine(const std::vector<std::string>& fields);
// Every row followed by `eol` (CRLF by default, as RFC 4180 writes it).
std::string writeCsv(const std::vector<std::vector<std::string>>& rows, std::string_view eol = "\r\n");

// A text cell of an exported file that begins with "=", "+", "-" or "@" gets a leading apostrophe, so
// a spreadsheet shows it as text instead of running it as a formula. Only for text cells: numbers are
// written as numbers.
std::string neutraliseFormula(std::string_view text);

}  // namespace kovira
