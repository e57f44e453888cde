// The sweeps of the Accounts page over saved sales documents: post all, the unposted list, the GST-type fix.
//
//   acc/post-all-sales    {}                     -> {posted, skipped, failed, postedIds, message}
//   acc/unposted          {}                     -> {count, title, button, kinds:[{kind, title, count, rows}]};
//                                                   a row is {id, docNo, party, amount, amountText "1,00,000.00"}
//   acc/post-all          {}                     -> {entries, pending, posted, skipped, failed, message}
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

// The dialog lists at most this many documents of each kind.
constexpr size_t kUnpostedRowsShown = 300;

// Sweeps over the saved documents (the page asks before starting them).
json onAccPostAllSales(RequestContext& ctx, const json&) {
    requireAccounting(ctx);
    const SweepResult res = regPostAllSales(ctx);
    return json{{"posted", res.posted}, {"skipped", res.skipped}, {"failed", res.failed},
                {"postedIds", res.postedIds}, {"message", regPostAllSalesReport(res)}};
}

json onAccUnposted(RequestContext& ctx, const json&) {
    requireAccounting(ctx);
    const std::vector<UnpostedDoc> docs = accUnpostedDocs(ctx);
    const int n = static_cast<int>(docs.size());
    if (n == 0) ctx.effects.toast("✅ All documents already posted — books are up to date.", 4000, "success");
    json sales = json::array();
    for (const auto& d : docs) {
        if (d.kind != "sales" || sales.size() >= kUnpostedRowsShown) continue;
        sales.push_back({{"id", d.id}, {"docNo", d.docNo}, {"party", d.party}, {"amount", d.amount},
                         {"amountText", formatIndian(d.amount)}});
    }
    json kinds = json::array();
    if (!sales.empty())
        kinds.push_back({{"kind", "sales"}, {"title", "Sales Invoices"}, {"count", n}, {"rows", sales}});
    return json{{"count", n},
                {"title", "📒 Post to Accounts — " + std::to_string(n) + " unposted"},
                {"button", "📒 Post all " + std::to_string(n)},
                {"kinds", kinds}};
}

json onAccPostAll(RequestContext& ctx, const json&) {
    requireAccounting(ctx);
    const PostAllResult res = accPostAllGo(ctx);
    return json{{"entries", res.entries}, {"pending", res.pending}, {"posted", res.sales.posted},
                {"skipped", res.sales.skipped}, {"failed", res.sales.failed}, {"message", res.message}};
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
    r.post("acc/post-all-sales", Access::WriteBooks, onAccPostAllSales);
    r.post("acc/unposted", Access::Read, onAccUnposted);
    r.post("acc/post-all", Access::WriteBooks, onAccPostAll);
    r.post("acc/fix-gst-type", Access::WriteBooks, onAccFixGstType);
}

}  // namespace kovira::platform
