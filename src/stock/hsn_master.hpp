#pragma once
// A built-in list of common HSN (goods) and SAC (services) codes with a description and a suggested GST
// rate, searched by the item form. The rates are suggestions; the form keeps them editable.
#include <string>
#include <string_view>
#include <vector>

namespace kovira::stock {

struct HsnCode {
    std::string code, desc;
    double rate = 18;
    bool service = false;
};

const std::vector<HsnCode>& hsnMaster();
// Codes that begin with the query's digits, or whose description contains its words (any case); at most
// `limit`, in list order. An empty query gives nothing.
std::vector<HsnCode> hsnSearchCodes(std::string_view query, size_t limit);

}  // namespace kovira::stock
