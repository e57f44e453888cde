#pragma once
// Posting of documents to the books, and the journal side of the register's operations.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::books {

using platform::RequestContext;

struct DocPostOutcome {
    bool ok = false;        // false: refused or not possible; `message` says why (already toasted)
    bool changed = false;   // an entry was written or rewritten (false for an unchanged re-save)
    std::string journalId;
    std::string message;
};

// Posts (or re-posts after an edit) a saved sales invoice record. An unchanged invoice posts nothing new.
DocPostOutcome accPostSalesInvoice(RequestContext& ctx, const json& invoice);

// Removes every entry the invoice owns (its sales entry and its payment entries).
// Returns the number removed, or -1 when the removal was refused (the invoice must then be kept).
int accRemoveInvoiceJournals(RequestContext& ctx, const json& invoice, std::string_view why);

// Posts one receipt against an invoice (`payment` source). `payment`: {amount, date, mode, ref, ...}.
DocPostOutcome accPostInvoicePayment(RequestContext& ctx, const json& invoice, const json& payment);
// Removes the invoice's payment entries (mark unpaid). Returns the number removed or -1 when refused.
int accRemoveInvoicePayments(RequestContext& ctx, const json& invoice, std::string_view why);

}  // namespace kovira::books
