#pragma once
// The saved sales invoice record: built from the billing form's state through the tax engine, and read
// back into the form. Pure functions over JSON: the caller passes the profile, the clock and whatever
// saved data a rule needs.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"
#include "sales/tax_engine.hpp"

namespace kovira::sales {

// The form's state is not a usable shape (lines that are not a list, an object where text belongs).
// The message names the field.
class InvoiceInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A field the user must correct: an amount that is not a number, a date that is not a date.
// The form shows it beside the figures; saving refuses.
// The largest amount, rate or quantity an invoice accepts.
inline constexpr double kMaxInvoiceAmount = 1e12;
inline constexpr const char* kDiscountAboveSubtotal = "❌ Discount cannot be more than the subtotal";

struct InvoiceProblem {
    std::string field;  // "discount", "invDate", "rows[2].rate", "tds.rate", ...
    std::string text;
};

// Fields the billing form never sets; they come from other operations and survive a re-save.
const std::vector<std::string>& invoiceCarriedFields();
// Every field the record model writes, in the record's order.
const std::vector<std::string>& invoiceRecordFields();
// Older names of fields, read when the current name is absent or empty; never carried forward.
const std::vector<std::string>& invoiceLegacyFields();

// The 194Q threshold rule of the seller's side (buyer liable to deduct on purchases above the limit).
inline constexpr double kInv194qLimit = 5000000;  // 50 lakh
struct Q194Context {
    bool liable = false;  // the business marked the buyer as liable
    double prior = 0;     // the buyer's earlier taxable sales in the same financial year
};
struct Q194Result {
    double base = 0;
    std::string note;
};
// The financial year (its first calendar year) of an invoice date; an unreadable date counts as today.
int inv194qFyStart(std::string_view date, const Date& today);
// A saved invoice's taxable value: its `taxable`, else its lines less its discount, to paise.
double inv194qInvoiceTaxable(const json& invoice);
// Taxable sales to the same buyer (GSTIN in upper case when it has one, else the exact name) in the
// financial year of `date`, leaving out the invoice numbered `excludeNo` (the one being edited).
double inv194qCumPriorSales(const json& savedInvoices, std::string_view buyerGstin, std::string_view buyerName,
                            std::string_view date, std::string_view excludeNo, const Date& today);
Q194Result inv194qEffectiveBase(double base, const Q194Context& ctx);
// The liable mark of a buyer in the stored map (upper-case GSTIN -> 1).
bool inv194qLiableFlag(const json& liableMap, std::string_view buyerGstin);

// The seller block the form is filled from (the profile with its default state, or the active
// registration's GSTIN and state).
struct SellerHome {
    std::string state;
    std::string gstin;
};

struct InvoiceBuildOptions {
    int64_t nowMs = 0;
    std::optional<SellerHome> sellerHome;  // without it the profile's own state and GSTIN
    std::string editingId;            // the identity of the saved invoice being edited; "" for a new one
    std::optional<Q194Context> q194;  // the 194Q facts; without them a 194Q base is taxed in full
};

struct InvoiceBuild {
    json record;                         // the record exactly as saving would store it
    SalesResult result;                  // the engine's figures behind it
    std::vector<InvoiceProblem> problems;
    std::string q194Note;                // the 194Q rule's note when it applied
    bool b2c = false;
    bool b2cIntra = true;                // the choice in force, decided when a place was just chosen
};

// invCollectData: the saved record from the form's state (the record's own field names; text fields as
// the form holds them, numbers as numbers or numeric text; `b2c` and `b2cIntra` for a consumer sale).
// With `b2cPosChosen` true the consumer sale's place of supply `b2cPos` was just chosen and decides
// `b2cIntra` against the seller's state (the form's, else the seller home's state, else its GSTIN).
// Throws InvoiceInputError for a shape that cannot be read; unreadable amounts and dates become problems.
InvoiceBuild buildInvoice(const json& form, const json& profile, const InvoiceBuildOptions& opt);

// invLoadData: a saved record as the form takes it back. Older field names are read, line defaults
// applied (no rate -> 18 %, a goods line without quantity -> 1), lines zero-rated again under LUT, the
// consumer-sale box and its choice restored, the TDS block kept only when its amount is above zero, and
// an empty seller name taken from the profile.
json invoiceForForm(const json& record, const json& profile);

// A JSON value read as a flag the way the form sends it (true/false, 1/0, "true"/"false").
bool flagValue(const json& v, bool dflt);
bool recordFlag(const json& record, const char* key);

// The grand total as the save reads it: the digits and point of the displayed total.
double displayedGrandValue(std::string_view grand);

// Plain summary of the invoice for the preview pane, every text HTML-escaped.
std::string invoiceSummaryHtml(const json& record);

}  // namespace kovira::sales
