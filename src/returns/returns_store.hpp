#pragma once
// The returns built from the signed-in business's own books: one way in for the page and for any other
// reader, so that both produce the same file.
#include <string>
#include <vector>

#include "returns/gstr1_file.hpp"
#include "returns/gstr1_sections.hpp"
#include "returns/gstr3b.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::returns {

// The saved invoices, credit and debit notes, purchase bills and the business profile of the business in force.
Slice sliceOf(const platform::RequestContext& ctx);

struct Gstr1Download {
    std::string fileName;
    std::string text;  // the file's bytes
    json file;
    std::vector<Finding> findings;
};
// Throws FileError (period, seller GSTIN) as the file does.
Gstr1Download gstr1Download(const Slice& slice, const std::string& periodKey, const std::string& gstin);

struct Gstr3bDownload {
    Gstr3b result;
    std::vector<Finding3b> findings;  // the return's checks, then any difference from GSTR-1
    json file;
    std::string fileName;
    std::string text;  // the file's bytes
};
// Throws FileError for a period that is not one.
Gstr3bDownload gstr3bDownload(const Slice& slice, const std::string& periodKey, const std::string& gstin);

}  // namespace kovira::returns
