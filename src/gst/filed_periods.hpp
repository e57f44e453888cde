#pragma once
// The periods a filed GSTR-1 closes. Once a return is filed (with its ARN), the documents and the journal
// entries of its period are the return: they are neither edited nor deleted, and a correction goes through a
// note in a later period. Every place that refuses such a change asks this one rule.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace kovira::gst {

struct FiledPeriod {
    std::string gstin;  // upper case; "" when the filing names none (it then covers every registration)
    std::string from, to;  // ISO dates, inclusive
};

// The date range of a filing period key: "apr-2026" (a month), "q4-2025" (a quarter of the financial year
// 2025-26) or "2026-04"; nullopt for anything else.
std::optional<std::pair<std::string, std::string>> filingPeriodRange(std::string_view key);

// "GSTR-1", "gstr1", "GSTR 1": the return type in any case, with or without a hyphen or a space.
bool isGstr1(std::string_view returnType);

// The periods closed by the filings (the firm's filing map or list): status "filed", an ARN, GSTR-1, and a
// range from `start`/`end` when both are dates, else from `period`. `clientId`: only that client's records
// count; nullopt counts every record (the books' own session).
std::vector<FiledPeriod> filedGstr1(const json& filings, const std::optional<std::string>& clientId);

// Whether `isoDay` lies in one of the periods of the registration `gstin` ("" matches any filing, and a
// filing without a GSTIN matches any document).
bool covers(const std::vector<FiledPeriod>& periods, std::string_view gstin, std::string_view isoDay);

}  // namespace kovira::gst
