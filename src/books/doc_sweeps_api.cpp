// The Accounts page's sweep over every registered kind of saved document.
//
//   acc/unposted  {} -> {count, title, button, kinds:[{kind, title, count, rows}]};
//                       a row is {id, docNo, party, amount, amountText "1,00,000.00"}
//   acc/post-all  {} -> {entries, pending, posted, skipped, failed, message}
#include <string>
#include <vector>

#include "books/doc_sweeps.hpp"
#include "books/journal_api.hpp"
#include "common/money.hpp"
#include "platform/api_router.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::books;

// The dialog lists at most this many documents of each kind.
constexpr size_t kUnpostedRowsShown = 300;

json onAccUnposted(RequestContext& ctx, const json&) {
    requireAccounting(ctx);
    const std::vector<UnpostedDoc> docs = accUnpostedDocs(ctx);
    const int n = static_cast<int>(docs.size());
    if (n == 0) ctx.effects.toast("✅ All documents already posted — books are up to date.", 4000, "success");
    json kinds = json::array();
    for (const DocSweep& s : docSweeps()) {
        json rows = json::array();
        int count = 0;
        for (const auto& d : docs) {
            if (d.kind != s.kind) continue;
            ++count;
            if (rows.size() < kUnpostedRowsShown)
                rows.push_back({{"id", d.id}, {"docNo", d.docNo}, {"party", d.party}, {"amount", d.amount},
                                {"amountText", formatIndian(d.amount)}});
        }
        if (count > 0) kinds.push_back({{"kind", s.kind}, {"title", s.title}, {"count", count}, {"rows", rows}});
    }
    return json{{"count", n},
                {"title", "📒 Post to Accounts — " + std::to_string(n) + " unposted"},
                {"button", "📒 Post all " + std::to_string(n)},
                {"kinds", kinds}};
}

json onAccPostAll(RequestContext& ctx, const json&) {
    requireAccounting(ctx);
    const PostAllResult res = accPostAllGo(ctx);
    return json{{"entries", res.entries}, {"pending", res.pending}, {"posted", res.total.posted},
                {"skipped", res.total.skipped}, {"failed", res.total.failed}, {"message", res.message}};
}

}  // namespace

void registerDocSweepApi(ApiRouter& r) {
    r.post("acc/unposted", Access::Read, onAccUnposted);
    r.post("acc/post-all", Access::WriteBooks, onAccPostAll);
}

}  // namespace kovira::platform
