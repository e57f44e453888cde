#pragma once
// Sales invoices as the billing form sends them, intra-state (both GSTINs in state 33).
#include <string>

#include "common/json.hpp"

namespace kovira::testing {

// One line: 1 × 1,000 @ 18 %, ₹1,180 in all.
inline json sampleInvoice(const std::string& number, const std::string& buyer = "Buyer Traders") {
    return json{{"invNo", number},
                {"invDate", "2026-01-20"},
                {"invDue", "2026-02-19"},
                {"itemType", "goods"},
                {"sellerGstin", "33AABCP1234R1ZC"},
                {"sellerName", "Seller & Sons"},
                {"sellerState", "Tamil Nadu"},
                {"buyerGstin", "33ABCDE1234F1Z5"},
                {"buyerName", buyer},
                {"rows", {{{"desc", "Widget"}, {"hsn", "8471"}, {"qty", "1"}, {"rate", "1000"}, {"gst", "18"}}}}};
}

// The worked example of the tax rules: 10 % discount on 1,000 @ 18 % and 2 × 500 @ 5 %. The second line
// comes as numbers, the way a form restored from a saved record sends them.
inline json workedExampleInvoice() {
    json f = sampleInvoice("INV-0001");
    f["discount"] = "10";
    f["discType"] = "pct";
    f["rows"].push_back({{"desc", "Gadget"}, {"hsn", "8472"}, {"qty", 2}, {"rate", 500}, {"gst", 5}});
    return f;
}

}  // namespace kovira::testing
