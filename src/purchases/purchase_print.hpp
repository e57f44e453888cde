#pragma once
// The printed purchase bill: markup with its own scoped style, for the print window (every field escaped).
#include <string>

#include "common/json.hpp"

namespace kovira::purchases {

// The bill document: supplier with GSTIN, "PURCHASE BILL" with number and date, the supplier and the
// business as recipient, the lines with their tax, the totals, the PO reference and the words.
// `profile`: the business as its profile reads (name, gstin, addr, city, state, pin, logo).
std::string billPrintHtml(const json& bill, const json& profile);
// "BILL-{number}"
std::string billPrintTitle(const json& bill);

}  // namespace kovira::purchases
