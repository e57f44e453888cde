#pragma once
// GSTIN checks, state codes and the intra-/inter-state decision shared by every GST document.
// Pure functions: no store, no clock. None of them throws on any input.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovira::sales {

// ---- GSTIN ----------------------------------------------------------------------------------

struct GstinCheck {
    bool valid = true;         // an empty text is valid with an empty message
    std::string message;       // the validator's own text
    std::string gstin;         // trimmed, upper case
    std::string pan;           // positions 3-12 (a TAN for D and C registrations); set only when valid
    std::string stateCode;     // positions 1-2; set only when valid
    std::string stateName;     // from the validator state names; set only when valid
    char kind = 0;             // position 14: 'Z', 'D' or 'C'; set only when valid
    bool checksumOk = false;   // position 15 equals the computed check character
};

// VALIDATOR.gstin: length, state code 01-37, format. The check character is reported, never enforced.
GstinCheck validateGstin(std::string_view text);

// The check character of the first 14 characters of a GSTIN (published mod-36 rule), or 0 when
// the text is shorter than 14 characters or holds a character outside 0-9 A-Z.
char gstinCheckChar(std::string_view first14);
// cpVerifyGSTINChecksum: true when position 15 equals the computed check character.
bool cpVerifyGSTINChecksum(std::string_view gstin);

// validateGstinField: the cleaned text, the mark to show and the sibling fields to fill.
struct GstinFieldResult {
    std::string cleaned;            // upper case, letters and digits only
    std::string mark;               // "" (no mark), "⚠️ {message}" or "✅ {message}"
    bool valid = true;
    std::optional<std::string> pan;    // fill the PAN field (regular registrations only)
    std::optional<std::string> state;  // fill the state field (only when blank or one/two digits)
    std::optional<std::string> pos;    // fill the place-of-supply field (only when blank)
};
GstinFieldResult validateGstinField(std::string_view raw, std::string_view currentState = {},
                                    std::string_view currentPos = {});

// ---- State tables (they differ on purpose) --------------------------------------------------

struct StateEntry {
    const char* code;
    const char* name;
};
// The published list used by the returns and validation: 01-38, 97, 99.
const std::vector<StateEntry>& masterStates();
// Names of the GSTIN validator message and of a state field filled from a GSTIN: 01-37.
const std::vector<StateEntry>& validatorStates();
// Names written into the invoice's buyer state when the buyer GSTIN changes.
const std::vector<StateEntry>& buyerAutoFillStates();
// GSTIN_STATE_MAP: state of a party saved from a document.
const std::vector<StateEntry>& partyStates();

// Name for a two-character code in one table; "" when the table has no such code.
std::string masterStateName(std::string_view code);
std::string validatorStateName(std::string_view code);
std::string buyerAutoFillStateName(std::string_view code);
std::string pmStateFromGstin(std::string_view gstin);  // partyStates() by the GSTIN's first two characters

// Lower case, letters a-z only: "Tamil  Nadu" -> "tamilnadu".
std::string normaliseStateName(std::string_view name);
// _gstCode: whole normalised name against the alias table; "" for an unknown name.
std::string gstCode(std::string_view stateName);

// ---- Intra-state or inter-state -------------------------------------------------------------

// Code of one side: first two characters of the trimmed GSTIN when it has two, else gstCode(state).
std::string gstSideCode(std::string_view gstin, std::string_view state);
// _gstStateMatch: true (intra) when both codes are known and equal, or when either is unknown.
bool gstStateMatch(std::string_view gstinA, std::string_view stateA, std::string_view gstinB,
                   std::string_view stateB);
// _gstSameState: the sales form's decision, blanks of the seller side filled from the profile.
bool gstSameState(std::string_view sellerGstin, std::string_view buyerGstin, std::string_view sellerState,
                  std::string_view buyerState, std::string_view profileGstin, std::string_view profileState);
// _b2cSameStateOverride: nullopt when the invoice is not a consumer sale, else the explicit choice.
std::optional<bool> b2cSameStateOverride(bool b2c, bool intraChoice);

// ---- Consumer sale place of supply ----------------------------------------------------------

// The 36 names offered for a consumer sale, in order.
const std::vector<std::string>& b2cPlaceOfSupplyList();
// invSetPOS: the intra choice after choosing `pos`; `current` when either code is unknown.
bool b2cIntraForPos(std::string_view pos, std::string_view formSellerState, std::string_view profileState,
                    std::string_view profileGstin, bool current);
// invAutoSetBuyerState: the new buyer state for a changed buyer GSTIN, or nullopt to leave it alone.
// A GSTIN shorter than two characters clears the state, except on a consumer sale.
std::optional<std::string> autoBuyerState(std::string_view buyerGstin, bool b2c);

// ---- Exports and currencies -----------------------------------------------------------------

// ₹, $, €, £, "AED ", "S$"; any other code gives the code and a blank.
std::string currencySymbol(std::string_view code);
const std::vector<std::string>& billingCurrencies();  // INR, USD, EUR, GBP, AED, SGD
inline constexpr const char* kExportPos = "96-Foreign Country";
// Place of supply after turning the export flag on / off.
std::string exportPosOn(std::string_view pos);
std::string exportPosOff(std::string_view pos);
// Status shown under the export flag.
std::string exportStatusText(bool withIgst);

// ---- HSN / SAC ------------------------------------------------------------------------------

inline constexpr const char* kSacSwitchMessage =
    "SAC code → switched to Services (posts to Service Income, no stock).";
// invHsnMaybeService: a code beginning with 99 is a service (SAC).
bool hsnIsService(std::string_view hsn);
// The mark shown on an HSN field ("" when fine or empty); it never blocks a save.
std::string hsnMark(std::string_view hsn);
// kovaLineIsService, with the stock master's answer passed in.
bool lineIsService(std::string_view docItemType, std::string_view lineItemType, std::string_view hsn,
                   bool stockItemIsService);

}  // namespace kovira::sales
