#pragma once
// The GSTR-1 workbook of a period: a summary, one sheet per table of the return, the HSN summary, the
// documents issued and, when the rules found something, the compliance findings.
#include <string>
#include <vector>

#include "returns/gstr1_rules.hpp"
#include "returns/gstr1_sections.hpp"

namespace kovira::returns {

// "GSTR-1 <period label>"
std::string gstr1WorkbookTitle(const Sections& s);
// The client name and the title joined by "_", every run of other characters than letters and digits as one
// "_", none at either end, ".xlsx".
std::string gstr1WorkbookName(const std::string& clientName, const std::string& title);
// Throws WorkbookError.
std::string gstr1Workbook(const Sections& s, const std::string& clientName, const std::vector<RuleFinding>& findings);

}  // namespace kovira::returns
