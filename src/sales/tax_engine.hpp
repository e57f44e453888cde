#pragma once
// The sales tax engine: one pure computation behind the invoice totals, the printout, the saved
// record's tax breakup and the posting input, so the figures never drift between them.
// It never throws: unreadable numbers read as 0 and an unknown state makes the supply intra-state.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"

namespace kovira::sales {

// One row of the items table as the form holds it.
struct SalesLineInput {
    std::string desc;
    std::string subDesc;
    std::string hsn;
    std::string unit = "Nos";
    double qty = 1;
    double rate = 0;  // price per unit
    double gst = 18;  // per cent
    double amt = 0;   // the keyed amount of a flat-fee service line
    bool isGoods = true;
    bool qr = false;  // services: priced as quantity x rate
};

struct TdsInput {
    bool on = false;
    bool tcs = false;  // false: deducted by the buyer (TDS); true: collected by the seller (TCS)
    std::string key;
    std::string label;
    std::string traces;
    double rate = 0;
    std::optional<double> typedBase;  // a base typed by the user replaces the automatic one
    // The 194Q threshold rule (it needs the buyer's other invoices); applied to the base of 194Q.
    std::function<double(double base)> q194Base;
};

struct SalesInput {
    std::vector<SalesLineInput> rows;  // every row of the form; rows that do not count are dropped
    std::string itemType = "goods";    // "goods" or "services"
    double discount = 0;
    bool discPct = false;              // discType "pct"
    double freight = 0;
    std::string freightGst = "auto";   // "auto" or a rate
    double loadunload = 0;
    std::string loadunloadGst = "auto";
    double reimb = 0;
    // state decision
    std::string sellerGstin, sellerState, buyerGstin, buyerState;
    std::string profileGstin, profileState;
    bool b2c = false;
    bool b2cIntra = true;
    // The intra/inter-state decision already taken and stored with a saved invoice: the books and a reprint
    // follow it instead of deciding again with today's profile.
    std::optional<bool> storedSameState;
    // export
    bool isExport = false;
    bool exportWpay = false;           // "WPAY"; otherwise "WOPAY" (under LUT)
    std::string currency = "INR";
    double exchangeRate = 0;
    // A supply to an SEZ ("sez_wpay", "sez_wopay") or a deemed export ("deemed"); "" for any other sale.
    // Ignored on an export.
    std::string specialSupply;
    TdsInput tds;
};

enum class TaxLineKind { Rate, Freight, LoadUnload };

// The tax a line collects; its label is only what the invoice shows.
enum class TaxHead { CGST, SGST, IGST, Cess };

struct TaxLine {
    std::string label;
    double amount = 0;  // unrounded
    TaxLineKind kind = TaxLineKind::Rate;
    double rate = 0;    // the full rate of the group or charge
    TaxHead head = TaxHead::IGST;
};

struct RateGroup {
    double rate = 0;
    double base = 0;  // before discount
    double tax = 0;   // on the discounted base, unrounded
};

struct SalesLine {  // a counted line as the saved record keeps it
    std::string desc, subDesc, hsn, unit;
    double qty = 0, rate = 0, gst = 0, amt = 0;
    bool isGoods = true;
    bool qr = false;
};

struct ExportResult {
    bool isExport = false;
    bool wpay = false;
    std::string currency = "INR";  // the billing currency in force
    std::string symbol = "₹";
    double exchangeRate = 0;       // as stored: 0 when not an export or not yet given, 1 for INR
    bool foreign = false;          // an export billed in another currency
    bool rateNeeded = false;       // foreign and no rate yet
    double inrValue = 0;           // round2(grand x rate)
    std::string conversionLine;    // "$1,000.00 = ₹83,300.00 used for GST & GSTR-1" or the warning
    std::string status;            // text under the export flag
    std::string printLine;         // "🌐 ..." line of the printed totals
};

struct TdsResult {
    bool on = false;
    bool tcs = false;
    std::string key, label, traces;
    double rate = 0;
    double autoBase = 0;  // the automatic base, before a typed base and before the 194Q rule
    double base = 0;      // the base in force
    double amt = 0;  // round2(base x rate / 100)
    double net = 0;  // grand - amt (TDS) or grand + amt (TCS)
    std::string rowLabel;  // "TDS u/s 194C-oth @2%": the section key, whatever its label
};

struct PostingAmounts {
    bool ok = true;
    std::string error;  // refusal message when not ok
    double rate = 1;    // rupees per billing-currency unit applied to every amount
    double taxable = 0, cgst = 0, sgst = 0, igst = 0, freight = 0, loadunload = 0, reimb = 0;
    double total = 0;   // excludes the reimbursement, which is passed on its own
};

struct SalesResult {
    std::string itemType = "goods";
    std::vector<SalesLine> rows;
    std::vector<double> lineAmounts;  // the amount of every input row, counted or not, in input order
    double subtotal = 0;
    double discount = 0;
    double taxable = 0;        // unrounded subtotal - discount
    double taxableStored = 0;  // round2(taxable), the record's `taxable`
    std::vector<RateGroup> groups;  // ascending rate, every rate present (0 included)
    double predominantRate = 0;
    std::vector<TaxLine> taxLines;
    double freight = 0, freightRate = 0, freightTax = 0;
    double loadunload = 0, loadunloadRate = 0, loadunloadTax = 0;
    double reimb = 0;
    double totalTax = 0;  // unrounded
    double grandNum = 0;  // unrounded
    std::string grand;    // as displayed, with the currency symbol
    std::string subtotalText;
    std::string words;    // "{words} Rupees Only" (or the export form); "" at zero
    double cgst = 0, sgst = 0, igst = 0;  // each round2 over the tax lines naming it
    bool sameState = true;
    std::string supplyType;  // "export_wpay", "export_wopay" or ""
    ExportResult exportInfo;
    TdsResult tds;
    PostingAmounts posting;
    bool finite = true;  // false only when amounts overflowed; such a result must not be saved
};

inline constexpr const char* kExportRateMissing = "⚠ Enter the exchange rate for this export before saving.";
inline constexpr const char* kExportRateWarning =
    "⚠ Enter the exchange rate to compute the INR value for GST & GSTR-1.";

SalesResult computeSales(const SalesInput& in);

// The SEZ or deemed-export marker of a stored `supplyType` ("sez_wpay", "sez_wopay", "deemed"), else "".
std::string specialSupplyOf(std::string_view supplyType);

// Reads the invoice record (or the form state, text fields included) and the business profile.
// Legacy field names are accepted; a record without `itemType` is read line by line (goods when the
// rate is above zero). A line without a GST rate reads 18 and a goods line without a quantity 1.
SalesInput salesInputFromRecord(const json& invoice, const json& profile);
// The input of a saved invoice for posting and reprinting: as salesInputFromRecord, with the stored
// intra/inter-state decision (`sameState`) kept.
SalesInput salesInputOfSaved(const json& invoice, const json& profile);

// One counted line in the record's shape.
json salesLineJson(const SalesLine& line);
// The tax lines as the record stores them: [{label, amount}].
json taxLinesJson(const std::vector<TaxLine>& lines);
// The TDS/TCS block as stored, or null when off.
json tdsJson(const TdsResult& tds);
// The computed fields of the saved invoice (rows, taxable, taxLines, totalTax, cgst, sgst, igst,
// grandNum, grand, sameState, supplyType, currency, exchangeRate, tds).
json salesRecordFields(const SalesResult& r);
// Writes salesRecordFields into `invoice`, keeping every other field.
void applySalesResult(json& invoice, const SalesResult& r);
// Everything the totals panel and the printout show.
json salesTotalsJson(const SalesResult& r);

// Due date for payment terms of N days from the invoice date; nullopt leaves the due date alone
// ("custom", no choice, an empty or unreadable invoice date).
std::optional<std::string> invDueDate(const std::string& invDate, const std::string& payTerms);

// The TDS block is switched on when loading a record only when its stored amount is above zero.
bool tdsBlockOnWhenLoading(const json& invoice);

}  // namespace kovira::sales
