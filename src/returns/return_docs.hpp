#pragma once
// One document as the returns read it: its date, parties, place of supply, lines in rupees and totals, its
// supply type and the table it belongs to. An invoice's figures come from the sales tax engine (charges at
// their own rates, a pure-agent reimbursement left out), so the return reports what the invoice charged.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"

namespace kovira::returns {

// Two-digit state code of a place of supply, a state name or a GSTIN; "" when none is recognised.
std::string stateCode(std::string_view value);
// 15 characters: two digits, eleven letters or digits, "Z", "D" or "C", a letter or digit.
bool isValidGstin(std::string_view gstin);

enum class DocKind { Invoice, CreditNote, DebitNote };

struct RetLine {
    std::string hsn, unit, desc;
    double qty = 0;
    double rate = 0;     // per cent, as charged (0 on a zero-rated supply without payment)
    double taxable = 0;  // rupees, after the invoice discount
    bool charge = false; // freight or loading: no HSN of its own
};

struct RetDoc {
    DocKind kind = DocKind::Invoice;
    const json* src = nullptr;  // the stored record
    std::string id, number, date;  // date: ISO
    std::string buyerGstin, buyerName, pos, posCode, sellerGstin, ecoGstin, againstInv;
    std::string portCode, sbNo, sbDate;
    std::vector<RetLine> lines;
    double taxable = 0, tax = 0, total = 0;  // rupees, unrounded
    bool lut = false;                        // zero-rated without payment: no tax whatever the rates
    bool inter = false;
    std::string supplyType;  // export_wpay, export_wopay, sez_wpay, sez_wopay, deemed, regular
    std::string category;    // b2b, b2cl, b2cs, exp
    std::string invType;     // SEWP, SEWOP, DE or ""
    bool netNote = false;    // a small unregistered note netted into B2C-Small
    double sign = 1;         // -1 for a netted credit note
};

// The B2C-Large limit on the invoice value for a document of this date.
double b2clLimit(const Date& invoiceDate);

// The figures of a saved sales invoice (profile: the business profile, for the engine's state decision).
RetDoc invoiceDoc(const json& invoice, const json& profile, const std::string& sellerCode);
RetDoc noteDoc(const json& note, DocKind kind, const std::string& sellerCode);

// The supply type by the document's own markers, its place of supply and currency.
std::string resolveSupplyType(const json& doc, double tax);
// Zero-rated under LUT (export or SEZ without payment).
bool isLutSupply(const json& doc);

// Letters and digits only.
std::string alnum(std::string_view s);

}  // namespace kovira::returns
