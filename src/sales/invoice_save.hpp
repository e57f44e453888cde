#pragma once
// The checks of saving a sales invoice, in their order, over the saved list and the candidate record.
// Pure: the caller stores the decided record, writes the audit event and shows the notices.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "sales/invoice.hpp"

namespace kovira::sales {

inline constexpr const char* kSaveStorageError = "❌ Failed to save — storage error. Try clearing old data.";
inline constexpr const char* kZeroTotalQuestion = "Invoice total is ₹0. Save anyway?";
inline constexpr const char* kBuyerGstinRequired =
    "Buyer GSTIN is required for a B2B invoice. Tick B2C for a consumer sale, or 🌐 Export for a foreign client.";
inline constexpr const char* kRepostNeeded = " · ⚠️ re-post the invoice to update books";
inline constexpr const char* kInvoiceNotFound =
    "Invoice not found — try re-opening the client in agent mode, then Open again";

struct SaveNotice {
    std::string text;
    std::string type;  // "", "success", "warn", "error"
    int ms = 4000;
};

struct SaveInput {
    json record;                          // buildInvoice's record
    std::string editingId;                // the saved invoice being edited; "" for a new invoice
    std::vector<InvoiceProblem> problems;  // unreadable amounts and dates
    bool finite = true;                   // the engine could compute the amounts
    std::string engineError;              // its message when it could not
    bool confirmedZero = false;           // the zero-total question was answered with OK
    int64_t nowMs = 0;                    // for the identity of a new invoice when its number is taken
    // Identities a new invoice may not take although no saved invoice holds them: those the books refer
    // to (an entry of a cleared or deleted invoice) and those of the clear-all backup.
    std::unordered_set<std::string> takenIds;
    // The stock check's refusal ("" when the lines are held or stock is not checked), found by the caller.
    std::string stockRefusal;
};

enum class SaveStatus { Save, Refuse, Ask };

struct SaveDecision {
    SaveStatus status = SaveStatus::Refuse;
    // Refuse: why (code), the HTTP status and the text; Ask: the question.
    std::string code;
    int httpStatus = 400;
    std::string message;
    int ms = 5000;
    std::vector<SaveNotice> warnings;  // shown whatever the outcome (they come before the refusals)
    // Save:
    json record;                  // what to store, with the fields carried from the record it replaces
    bool replaces = false;        // a saved record with the same identity is replaced in place
    bool replacedPosted = false;  // that record was in the books: the books note is due
};

// invSave's checks in order: the collected record (amounts and dates), HSN notice, required fields, the
// 16-character limit, the buyer GSTIN, the filed lock (by number, and of the record being edited), a
// number that belongs to another saved invoice, the zero total, then the record to replace.
SaveDecision invSaveDecide(const json& savedInvoices, const SaveInput& in);

// The replaced record's fields that the form never sets (posted, filed, payments, e-invoice, and any
// other field an operation added) copied onto `record`.
void carryForward(json& record, const json& replaced);

// "HSN missing for: A, B +3 more", or "" when every described line has a code.
std::string hsnMissingNotice(const json& rows);
// "⚠️ Required: Invoice Number, Invoice Date, at least one item line" for what is missing, or "".
std::string requiredNotice(const json& record);
// "🔒 Invoice {number} is marked FILED and cannot be edited. Issue a Credit/Debit Note for any correction."
std::string filedMessage(const std::string& number);
// "💾 Invoice {number} saved successfully!" and the books note.
std::string savedMessage(const std::string& number, const std::string& booksNote);

// invLoadInvoice's search: by identity; by number (trimmed, upper case); by identity in upper case; by
// identity or number with everything but letters and digits removed. Index into the list, or -1.
long findInvoiceForEdit(const json& savedInvoices, const std::string& key);

// The edit banner of an opened invoice.
struct EditBanner {
    std::string title;      // "✏️ Editing invoice {number}"
    std::string state;      // "filed", "posted" or "draft"
    std::string stateText;
};
EditBanner editBanner(const json& record);
std::string loadedMessage(const std::string& number);

}  // namespace kovira::sales
