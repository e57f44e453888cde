#pragma once
// Workbooks of the statements: one sheet per report, the entity and period lines on top.
#include <string>
#include <utility>
#include <vector>

#include "books/statements.hpp"

namespace kovira::books {

struct SheetDef {
    std::string name;       // sheet name (at most 31 characters)
    Report report;
    std::string periodLine; // "For the year ended 31st March 2026  (FY 2025-26)"
};

// The .xlsx bytes. Money cells are numbers in the Indian format; text cells are written as text and
// neutralised when they begin like a formula. Throws sales::WorkbookError when it cannot be written.
std::string statementsWorkbook(const std::vector<SheetDef>& sheets, const std::vector<std::string>& entityLines);

}  // namespace kovira::books
