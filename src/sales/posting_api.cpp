// The sweeps of the Accounts page over saved sales invoices: post all of them, the GST-type fix. Registering
// these also adds the invoices to the sweep over every document kind (books/doc_sweeps_api.cpp).
//
//   acc/post-all-sales    {}                     -> {posted, skipped, failed, postedIds, message}
//   acc/fix-gst-type      {}                     -> {fixed, skipped, message}; a refused rewrite is an error
#include <string>
#include <vector>

#include "books/journal_api.hpp"
#include "books/posting_rules.hpp"
#include "common/money.hpp"
#include "platform/api_router.hpp"
#include "platform/workspace.hpp"
#include "sales/invoice_posting.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::books;

// Sweeps over the saved documents (the page asks before starting them).
json onAccPostAllSales(RequestContext& ctx, const json&) {
    requireAccounting(ctx);
    const SweepResult res = regPostAllSales(ctx);
    return json{{"posted", res.posted}, {"skipped", res.skipped}, {"failed", res.failed},
                {"postedIds", res.postedIds}, {"message", regPostAllSalesReport(res)}};
}

json onAccFixGstType(RequestContext& ctx, const json&) {
    requireAccounting(ctx);
    const GstFixResult res = regFixGstType(ctx);
    if (!res.ok) {
        const bool locked = res.refusal == Refusal::MonthLocked || res.refusal == Refusal::FiledPeriod;
        throw ApiError(locked ? 409 : 400, locked ? "month_locked" : "not_changed", res.message);
    }
    return json{{"fixed", res.fixed}, {"skipped", res.skipped}, {"message", res.message}};
}

}  // namespace

void registerSalesPostingApi(ApiRouter& r) {
    registerSalesDocSweep();
    r.post("acc/post-all-sales", Access::WriteBooks, onAccPostAllSales);
    r.post("acc/fix-gst-type", Access::WriteBooks, onAccFixGstType);
}

}  // namespace kovira::platform
