#pragma once
// The GSTR-1 file as the portal's offline tool and API read it, and the structural checks run on a file
// before it is offered for upload.
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "returns/gstr1_sections.hpp"

namespace kovira::returns {

struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
inline constexpr const char* kNoSellerGstin = "Seller GSTIN not found -- check Business Profile";

// An amount as the file writes it: two decimals with the exact binary value rounded, ties up.
double fileAmount(double v);
// "YYYY-MM-DD" -> "DD-MM-YYYY"; text that does not split into three parts at "-" is kept.
std::string fileDate(const std::string& date);

// Throws FileError with kInvalidPeriod or kNoSellerGstin.
json gstr1File(const Sections& s, const json& profile);
// "<legal name, non-alphanumerics as _, 40 characters>_GSTR1_<period>.json"
std::string gstr1FileName(const std::string& legalName, const std::string& periodKey);
// The text written for download: two-space indentation.
std::string gstr1FileText(const json& file);

struct Finding {
    std::string level;  // "err", "warn", "ok"
    std::string sec;
    std::string msg;
};
std::vector<Finding> validateGstr1(const json& file);
std::string verdictText(const std::vector<Finding>& findings);
json findingsJson(const std::vector<Finding>& findings);

}  // namespace kovira::returns
