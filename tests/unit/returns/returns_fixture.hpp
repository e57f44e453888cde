#pragma once
// Saved documents of a seller registered in Tamil Nadu, shaped as the registers store them, for the tests of
// the returns.
#include <string>
#include <utility>

#include "common/json.hpp"
#include "returns/gstr1_sections.hpp"

namespace kovira::testing::returns_fixture {

inline constexpr const char* kSeller = "33AABCP1234R1ZC";

// One goods line of `amount` at `gst` per cent.
inline json saleInvoice(const std::string& no, const std::string& date, double amount, double gst = 18,
                        const std::string& buyerGstin = "", const std::string& pos = "Tamil Nadu",
                        const std::string& hsn = "8471", const std::string& buyer = "Buyer") {
    return json{{"id", no},
                {"invNo", no},
                {"invDate", date},
                {"itemType", "goods"},
                {"sellerGstin", kSeller},
                {"sellerState", "Tamil Nadu"},
                {"buyerGstin", buyerGstin},
                {"buyerName", buyer},
                {"posDisplay", pos},
                {"rows", json::array({{{"desc", "Widget"}, {"hsn", hsn}, {"unit", "NOS"}, {"qty", 1},
                                       {"rate", amount}, {"amt", amount}, {"gst", gst}}})}};
}

inline returns::Slice periodSlice(json invoices, json cnotes = json::array(), json dnotes = json::array(),
                                  json bills = json::array()) {
    returns::Slice s;
    s.invoices = std::move(invoices);
    s.cnotes = std::move(cnotes);
    s.dnotes = std::move(dnotes);
    s.pibills = std::move(bills);
    s.bizProfile = json{{"gstin", kSeller}, {"state", "Tamil Nadu"}, {"name", "Seller & Sons Pvt. Ltd."}};
    return s;
}

}  // namespace kovira::testing::returns_fixture
