#pragma once
// The members of a zip file (a workbook, an export) by name, read through its central directory.
#include <map>
#include <string>

namespace kovira::testing {

std::map<std::string, std::string> unzip(const std::string& zip);

}  // namespace kovira::testing
