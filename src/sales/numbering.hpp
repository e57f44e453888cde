#pragma once
// Document numbers are derived from the documents already saved (highest in the series + 1), never
// kept in a counter. Pure functions over the saved lists, the settings record and today's date.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/dates.hpp"
#include "common/json.hpp"

namespace kovira::sales {

inline constexpr size_t kMaxInvoiceNumberLength = 16;  // the GST portal's limit
inline constexpr const char* kInvoiceNumberTooLong = "❌ Invoice number can have at most 16 characters";

// ---- Sales invoice series ("inv_brand_settings") --------------------------------------------

// invGetSettings: a stored value that is not an object reads as {}; the active registration's
// invoice prefix, when it has one, replaces `prefix`.
json invGetSettings(const json& stored, std::string_view registrationPrefix = {});

struct InvSeries {
    std::string prefix = "INV";  // upper case
    std::string startSeq = "1";  // digits, at least 1
    int padding = 4;
    bool includeFY = false;
};
// The numbering fields of the settings, with their defaults for anything unreadable.
InvSeries invSeries(const json& settings);

// invCurrentFY: "2026-27" from today (April-December of Y: Y and Y+1; January-March: Y-1 and Y).
std::string invCurrentFY(const Date& today);
// "INV-" or "INV-2026-27-".
std::string invFullPrefix(const json& settings, const Date& today);
// invNextNumber over the saved invoices (`inv_saved_list`, read through `invNo`).
std::string invNextNumber(const json& settings, const json& savedInvoices, const Date& today);

// Length in characters, as the portal counts them.
size_t numberLength(std::string_view number);
// The settings warn when their numbers can exceed the portal's limit; "" when they cannot.
std::string invPatternWarning(const json& settings, const json& savedInvoices, const Date& today);
// The save refuses a longer number: "" or kInvoiceNumberTooLong.
std::string invNumberLengthError(std::string_view invNo);

// invInit: the number field is replaced by the next number only when it looks automatic.
bool invNumberLooksAutomatic(std::string_view current, std::string_view prefix);
// Fallback when the next number cannot be derived: "INV-" and the last six digits of the time.
std::string invFallbackNumber(int64_t nowMs);

// The settings form saved: prefix (empty -> "INV"), starting number (empty -> "1"), padding
// ("3", "4" or "5", else "4") and the financial-year flag; every other stored field is kept.
json invSettingsFromForm(const json& form, const json& stored);
std::string invSettingsSavedMessage(const std::string& nextNumber);

// ---- Other document types: "{P}-{calendar year}-{seq4}" -------------------------------------

struct DocSeries {
    const char* listKey;
    const char* prefix;
    const char* numberField;
    const char* label;
};
const std::vector<DocSeries>& docSeries();  // credit note ... delivery challan
const DocSeries* docSeriesByListKey(std::string_view listKey);

std::string deriveNextDocNumber(const json& savedList, std::string_view prefix, std::string_view numberField,
                                const Date& today);

// ---- Uniqueness at save ---------------------------------------------------------------------

// The saved record whose number (its number field, else its identity) equals `number` (both trimmed,
// upper case) and whose identity differs from `ownId` (any such record when `ownId` is empty).
const json* docNumberClash(const json& savedList, std::string_view numberField, std::string_view number,
                           std::string_view ownId);

struct SaveGuardResult {
    bool ok = true;
    std::string message;         // refusal text when not ok
    const json* clash = nullptr; // the clashing record, when that is the reason
};
// "{label} {number} ALREADY EXISTS." and the clashing record's party, amount and save date.
std::string docClashMessage(std::string_view label, std::string_view number, const json& clash);
// docSaveGuard: refuses a number another saved document already has (the books-readiness guard
// runs before it, in the workspace).
SaveGuardResult docSaveGuard(const json& savedList, std::string_view numberField, std::string_view number,
                             std::string_view label, std::string_view ownId);
// The sales invoice: at most 16 characters, then the same clash rule (label "Invoice"); editing
// an invoice under its own number is the only update by number.
SaveGuardResult invSaveGuard(const json& savedInvoices, std::string_view invNo, std::string_view ownId);

}  // namespace kovira::sales
