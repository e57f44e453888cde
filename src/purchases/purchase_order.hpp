#pragma once
// The purchase order: what the business means to buy from a supplier, at what price and by when. It is
// printed, kept in a list and turned into a purchase bill draft when the goods arrive; it never reaches
// the books or the returns. Pure: no store, no clock (today and the save time are passed in).
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"

namespace kovira::purchases {

inline constexpr const char* kPoType = "po";
inline constexpr const char* kPoPrefix = "PO";
inline constexpr const char* kPoNumberField = "poNo";
inline constexpr const char* kPoLabel = "Purchase Order";
inline constexpr const char* kPoStatusDraft = "Draft";
inline constexpr int kPoDeliveryDays = 7;

inline constexpr const char* kEnterPoNumber = "Enter PO number";
inline constexpr const char* kPoNumberTooLong = "❌ PO number can have at most 16 characters";
inline constexpr const char* kPoNothingToConvert =
    "⚠️ No line items to convert — add at least one row to the PO first";
inline constexpr const char* kPoListEmpty = "No purchase orders saved yet.";
inline constexpr const char* kPoNotFound = "Purchase order not found";

// The form's choices: units in their order, GST rates with 18 preselected.
const std::vector<std::string>& poUnits();
const std::vector<double>& poGstRates();
inline constexpr double kPoDefaultGst = 18;

// ---- Figures --------------------------------------------------------------------------------

struct PoProblem {
    std::string field;  // "poNo", "poDate", "delivery", "rows[0].qty", ...
    std::string text;
};

struct PoLineFigures {  // one per line of the form, blank lines included
    double base = 0;    // qty x rate
    double tax = 0;     // base x gst / 100
    double amt = 0;     // base + tax, what the line shows
    double qty = 0, rate = 0, gst = 0;  // as read
};

struct PoTaxLine {
    std::string label;  // "GST @18%"
    double amount = 0;
    size_t line = 0;    // index of the line it comes from
};

struct PoTotals {
    std::vector<PoLineFigures> lines;
    std::vector<PoTaxLine> taxLines;  // one per taxed line; no intra/inter split on an order
    double subtotal = 0;              // sum of the bases
    double tax = 0;
    double grand = 0;                 // subtotal + tax
    std::string subtotalText, taxText, grandText;  // "₹1,180.00"
    std::string words;                             // "" at zero
    std::vector<PoProblem> problems;  // unreadable or negative figures of the lines
};

// The order's figures from its form (rows[{desc, hsn, qty, unit, rate, gst}], numbers possibly typed
// text). A blank quantity or rate reads as 0, a blank GST rate as 18.
PoTotals computePo(const json& form);

// ---- Records --------------------------------------------------------------------------------

// A fresh order: the next number in the series of `saved`, today, delivery a week out, the business
// block from `self` (name, gstin, addr), one empty line.
json poNewForm(const json& saved, const json& self, const Date& today);

// "PO-{year}-{seq}" after the highest number of the calendar year in `saved`.
std::string poNextNumber(const json& saved, const Date& today);

// The stored record, in the field order of the list: every line of the form is kept as typed.
json poRecordFromForm(const json& form, const PoTotals& totals, const std::string& savedAt);

// The save's checks in their order: the number (required, at most 16 characters), the dates, the
// figures of the lines, then the number of another saved order. On success, the record to store and
// the saved order it takes the place of ("" for a new order; the one being edited when its number
// changed).
struct PoSaveDecision {
    bool ok = false;
    std::string field;    // the refused field
    std::string message;  // the refusal, or "✅ PO {number} saved ☁️"
    bool clash = false;   // refused because another saved order has the number
    json record;
    std::string replacesId;  // a saved order to remove first (renamed while editing)
};
PoSaveDecision poSaveDecide(const json& saved, const json& form, std::string_view editingId,
                            const std::string& savedAt);

std::string poSavedMessage(std::string_view number);
std::string poDeletedMessage(std::string_view number);
// The question asked before a delete, with its blank line.
std::string poDeleteQuestion(std::string_view number, std::string_view supplier);

// ---- Conversion into a purchase bill --------------------------------------------------------

// The purchase bill draft of an order (saved record or the form): supplier and business blocks, the
// order's number as reference, the next number of the purchase bills' series, one bill line per order
// line that has a description (quantity 1, rate 0 and GST 18 where blank). Nothing is stored, the order
// included: converting again proposes the then next bill number.
struct PoConversion {
    bool ok = false;
    std::string message;  // the refusal, or "✅ PO {number} converted to Purchase Invoice {bill} — review and save"
    json draft;           // {billNo, billDate, supName, supGstin, supAddr, supCity, supState, buyerName,
                          //  buyerGstin, poRef, rows[{desc, hsn, qty, unit, rate, gst}], notes, itemType}
    std::string billNo;   // the bill number the conversion proposes (next in the purchase bills' series)
};
PoConversion poConvertToBill(const json& po, const json& savedBills, const Date& today);

// ---- List and print -------------------------------------------------------------------------

// The register's rows, newest first: search over number, supplier and GSTIN (any case), status filter
// ("" for all).
json poListRows(const json& saved, std::string_view query, std::string_view status);

// The printable order: business block (name, else "Your Company"), supplier block, "Date: DD-MM-YYYY",
// the delivery date, the lines, the totals and the terms; every text escaped.
std::string poPrintHtml(const json& po, const PoTotals& totals, const std::string& logo);
// "PO-{number}"
std::string poPrintTitle(const json& po);

}  // namespace kovira::purchases
