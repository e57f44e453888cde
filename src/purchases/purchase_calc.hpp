#pragma once
// The purchase bill's computation: one pure function from the typed bill to its figures (taxable value,
// the GST the supplier charges, the reverse-charge tax the business self-assesses, TDS and what is owed
// to the supplier), so the totals panel, the saved record and the posting never disagree.
// No store, no clock; it never throws. JSON is read only at the edge (purchaseInputFromForm).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sales/tax_engine.hpp"

namespace kovira::purchases {

using sales::TaxHead;

// ---- Reverse-charge categories --------------------------------------------------------------

struct RcmCategory {
    const char* key;
    const char* label;
    double rate;      // default rate in per cent; the user may change it
    bool alwaysIgst;  // import of services is IGST whatever the states
};
const std::vector<RcmCategory>& rcmCategories();
// nullptr for an unknown key.
const RcmCategory* findRcmCategory(std::string_view key);

// The old Sec 9(4) small-value limit; it only raises a warning now.
inline constexpr double kRcm94DailyLimit = 5000;

// ---- TDS choices on a bill -----------------------------------------------------------------

struct TdsChoice {
    const char* choice;  // "194C|1": section code, "|", rate
    const char* label;
    double rate;
};
const std::vector<TdsChoice>& tdsChoices();
// The section code of a choice: the part before "|" ("194J|10" -> "194J").
std::string tdsSectionOf(std::string_view choice);
// The rate a choice carries (the part after "|"); nullopt when it names none.
std::optional<double> tdsChoiceRate(std::string_view choice);

// The transporter's declaration box (194C(6)): ticking sets the rate to 0 and remembers the rate it
// replaced; unticking gives back the remembered rate, else the chosen section's rate.
struct TdsRateState {
    double rate = 0;
    std::optional<double> remembered;
};
TdsRateState tdsTransporterDecl(bool ticked, const TdsRateState& current, std::string_view choice);

// ---- Transport (GTA) helper ----------------------------------------------------------------

inline constexpr const char* kGtaTitle = "Transport / GTA — GST & TDS check";
inline constexpr const char* kGtaIntro = "Three questions decide whether you owe RCM.";
inline constexpr const char* kGtaQuestion1 = "Does the transporter issue a consignment note / LR / GR?";
inline constexpr const char* kGtaQuestion2 =
    "Are you a registered person / company / firm / factory / society (specified recipient)?";
inline constexpr const char* kGtaQuestion3 = "Has the transporter opted to charge GST under forward charge (FCM)?";
inline constexpr const char* kTransporterDeclLabel =
    "Transporter owns ≤10 goods carriages & gave PAN + declaration — no TDS u/s 194C(6)";

enum class GtaCase {
    NotGta,              // no consignment note: exempt road transport, no GST, no reverse charge
    ForwardChargeOpted,  // the transporter charges 5% on its invoice; claim it as ITC
    ReverseCharge,       // specified recipient: self-assess 5% in cash and claim ITC
    AgencyPays,          // the agency pays under forward charge
};
struct GtaVerdict {
    GtaCase kase = GtaCase::NotGta;
    bool rcmOn = false;     // the bill's reverse charge after "Apply"
    std::string rcmCat;     // "gta" when switched on
    double rcmRate = 0;     // the category's rate when switched on
    std::string verdict;    // what the helper tells the user, the 194C note included
};
GtaVerdict gtaResolve(bool consignmentNote, bool specifiedRecipient, bool forwardChargeOpted);

// ---- Input ----------------------------------------------------------------------------------

struct PurchaseProblem {
    std::string field;  // "billNo", "billDate", "rows[0].qty", "rcmRate", ...
    std::string text;
};

struct PurchaseLineInput {
    std::string desc, subDesc, hsn;
    std::string unit = "KGS";
    double qty = 1;
    double rate = 0;  // price per unit
    double gst = 18;  // per cent
};

struct PurchaseTdsInput {
    bool on = false;
    std::string choice;  // "194J|10" (a bare section code "194J" is accepted)
    double rate = 0;     // the rate in force before the declaration
    bool transporterDecl = false;
};

struct PurchaseInput {
    std::string billNo, billDate, dueDate;
    std::string itemType = "goods";
    std::vector<PurchaseLineInput> rows;
    // The supplier against the registration receiving the bill; the recipient's blanks are filled
    // from the business profile.
    std::string supGstin, supState;
    std::string buyerGstin, buyerState;
    std::string profileGstin, profileState;
    bool rcmOn = false;
    std::string rcmCat;
    double rcmRate = 0;
    // Blocked credit: the tax is still paid (or self-assessed) but none of it is claimed.
    bool itcEligible = true;
    PurchaseTdsInput tds;
    // What the reader could not read (numbers that are not numbers); carried into the result.
    std::vector<PurchaseProblem> problems;
};

// ---- Result ---------------------------------------------------------------------------------

struct PurchaseLine {  // a line as the saved bill keeps it (only lines with a description)
    std::string desc, subDesc, hsn, unit;
    double qty = 0, rate = 0, gst = 0;
    double base = 0;  // qty x rate
    double tax = 0;   // base x gst / 100
    double amt = 0;   // base + tax, the displayed line total
};

struct PurchaseRateGroup {
    double rate = 0;
    double base = 0;
    double tax = 0;  // unrounded
};

struct PurchaseTaxLine {
    std::string label;  // "CGST@9%", "IGST@18%", "RCM SGST@2.5%"
    double amount = 0;
    double rate = 0;    // the full rate of the group
    TaxHead head = TaxHead::IGST;
    bool rcm = false;   // self-assessed, not owed to the supplier
};

struct RcmResult {
    bool on = false;
    double rate = 0;
    double gst = 0, cgst = 0, sgst = 0, igst = 0;  // each to paise
    std::string cat, label;
    bool forcedIgst = false;  // the category is IGST whatever the states
};

struct PurchaseTdsResult {
    bool on = false;
    std::string section;  // "194J"
    double rate = 0;      // in force (0 under the transporter's declaration)
    double amt = 0;       // round2(round2(taxable) x rate / 100)
    bool transporterDecl = false;
};

struct PurchaseResult {
    std::vector<PurchaseLine> rows;
    double taxable = 0;         // unrounded sum of the bases
    double taxableStored = 0;   // round2(taxable)
    std::vector<PurchaseRateGroup> groups;  // ascending rate
    bool sameState = true;
    // GST charged by the supplier (0 under reverse charge), unrounded, and per head to paise.
    double tax = 0;
    double cgst = 0, sgst = 0, igst = 0;
    std::vector<PurchaseTaxLine> taxLines;  // the supplier's lines, or the RCM lines (above zero only)
    RcmResult rcm;
    double total = 0;           // owed to the supplier before TDS: taxable (+ tax unless reverse charge)
    double totalStored = 0;     // round2(total)
    std::string grand;          // "₹11,800.00"
    std::string words;          // "{words} Rupees Only"; "" at zero
    PurchaseTdsResult tds;
    double netPayable = 0;      // round2(total - TDS)
    // Input tax credit: the supplier's GST, or the self-assessed GST under reverse charge.
    double itcCgst = 0, itcSgst = 0, itcIgst = 0;
    // Texts of the totals panel ("" when not shown).
    std::string rcmNote;        // under the RCM lines
    std::string rcmLine;        // the self-assessment summary
    std::string rcmWarning;     // unregistered supplier below the old daily limit
    std::string tdsLine;        // the TDS preview
    std::vector<PurchaseProblem> problems;  // empty when the bill may be saved
};

inline constexpr const char* kEnterBillNumber = "Enter Bill Number";
inline constexpr const char* kRcmSelfAssessedNote = "↑ self-assessed under reverse charge — not added to supplier dues";

// Checks the bill may be saved: the number, the dates, no negative figure.
std::vector<PurchaseProblem> checkPurchase(const PurchaseInput& in);

PurchaseResult computePurchase(const PurchaseInput& in);

// Reads the form's fields (the saved bill's names: billNo, billDate, dueDate, supGstin, supState,
// buyerGstin, buyerState, itemType, rows[{desc, subDesc, hsn, qty, unit, rate, gst}], rcmOn, rcmCat,
// rcmRate, tdsSection, with tdsOn, tdsRate, tdsTransporterDecl and itcEligible) and the business
// profile (gstin, state). Numbers may be typed text; one that is not a number is noted as a problem
// and reads as 0.
PurchaseInput purchaseInputFromForm(const json& form, const json& profile);

}  // namespace kovira::purchases
