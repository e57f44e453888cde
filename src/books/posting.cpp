// Placeholder until posting of documents lands: everything is refused, nothing is faked.
#include "books/posting.hpp"

#include "platform/workspace.hpp"

namespace kovira::books {

namespace {
DocPostOutcome unavailable() { return {false, false, "", "posting not available"}; }
}  // namespace

DocPostOutcome accPostSalesInvoice(RequestContext&, const json&) { return unavailable(); }
int accRemoveInvoiceJournals(RequestContext&, const json&, std::string_view) { return -1; }
DocPostOutcome accPostInvoicePayment(RequestContext&, const json&, const json&) { return unavailable(); }
int accRemoveInvoicePayments(RequestContext&, const json&, std::string_view) { return -1; }

}  // namespace kovira::books
