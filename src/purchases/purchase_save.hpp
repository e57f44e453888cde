#pragma once
// The checks of saving a purchase bill and the record it stores. Pure: the caller stores the record,
// moves the stock, adds the vendor and shows the notices.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "purchases/purchase_calc.hpp"

namespace kovira::purchases {

inline constexpr const char* kPurchaseBillLabel = "Purchase Bill";
inline constexpr const char* kBillPrefix = "PI";
inline constexpr const char* kBillLoaded = "✅ Invoice loaded — edit and click Save Purchase Invoice to update";
inline constexpr const char* kBillNotFound = "Purchase bill not found — it may have been deleted.";
inline constexpr const char* kBillJournalNotRemoved =
    "Bill NOT deleted — its accounting entry could not be removed from the server.";
inline constexpr const char* kNoPurchaseInvoices = "No purchase invoices yet.";

// The line choices of the form.
const std::vector<std::string>& billUnits();     // KGS first
const std::vector<std::string>& billGstRates();  // "0", "5", "18", "12", "28"

struct BillNotice {
    std::string text;
    std::string type;  // "warn", "success", ...
    int ms = 5000;
};

struct BillSaveDecision {
    bool ok = false;
    // Refused: the code, the HTTP status and the text (problems joined by new lines).
    std::string code;
    int httpStatus = 400;
    std::string message;
    std::vector<BillNotice> warnings;  // shown whatever the outcome
    // Saved:
    json record;            // what to store, with the fields other operations added to the replaced record
    bool replaces = false;  // a saved bill of the same identity is replaced in place
    PurchaseResult result;  // the figures of the bill
};

// The stored bill of a form: the fields of the record in their order, only lines with a description,
// TDS on the rounded taxable value, "unpaid". `id` is left as given (the decision sets it).
json billRecord(const json& form, const PurchaseResult& r, const std::string& savedAt);

// piSave's checks in order: unreadable or negative figures and dates, the required number and its
// length, the HSN notice (never blocking), a number another saved bill holds (the bill being edited may
// keep its own), then the record to replace. `editingId`: the saved bill being edited, "" for a new one.
BillSaveDecision billSaveDecide(const json& savedBills, const json& form, const json& profile,
                                std::string_view editingId, int64_t nowMs);

// The saved bill's fields that the form never sets, copied onto `record`.
void carryBillFields(json& record, const json& replaced);

// The form of a saved bill: the record with the TDS switch, choice and rate it was saved with.
json billForForm(const json& record);

// "💾 Purchase bill {n} saved — but it is NOT in your books yet.\n…" or "✅ … posted to your books 📒".
std::string billSavedMessage(const std::string& number, bool inBooks);
// "Delete bill {number} from {supplier} ({total})?" and what deleting does.
std::string billDeleteQuestion(const json& record);
std::string billDeletedMessage(int journalsRemoved);

}  // namespace kovira::purchases
