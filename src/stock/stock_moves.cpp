#include "stock/stock_moves.hpp"

#include <cmath>

#include "common/text.hpp"
#include "platform/workspace.hpp"
#include "stock/stock_store.hpp"

namespace kovira::stock {

int stockReplaceDocMovements(RequestContext& ctx, const StockDoc& doc) {
    // A sales-only client keeps no stock: nothing is recorded and nothing earlier is touched.
    if (inventoryMode(ctx) == "off" || trim(doc.ref).empty()) return 0;
    Ledger l = loadLedger(ctx);
    const int removed = removeByRef(l, doc.ref, doc.kind);
    const bool in = doc.type == "in";
    int moved = 0;
    for (const auto& line : doc.lines) {
        const std::string desc = trim(line.desc), hsn = trim(line.hsn);
        if (line.service || codeIsService(hsn) || line.qty == 0 || (desc.empty() && hsn.empty())) continue;
        if (in && line.rate == 0) continue;
        // Incoming goods only join an item of the same name or code: a loose match would value them wrongly.
        const int i = findOrCreate(ctx, l, desc.empty() ? "HSN-" + hsn : desc, hsn, line.unit, 0, in);
        if (i < 0) continue;
        if (recordMovement(ctx, l, static_cast<size_t>(i),
                           MoveSpec{doc.type, std::fabs(line.qty), in ? line.rate : 0, doc.ref, doc.party, doc.date,
                                    doc.kind}))
            ++moved;
    }
    if (removed == 0 && moved == 0) return 0;
    if (!saveLedger(ctx, l)) return 0;
    if (moved > 0)
        ctx.effects.toast("Stock updated: " + std::to_string(moved) + " item(s) " +
                              (in ? "added to inventory" : "reduced from inventory"),
                          3000, "success");
    return moved;
}

int stockRemoveDocMovements(RequestContext& ctx, std::string_view ref, std::string_view kind) {
    Ledger l = loadLedger(ctx);
    const int n = removeByRef(l, ref, kind);
    if (n > 0 && !saveLedger(ctx, l)) return 0;
    return n;
}

}  // namespace kovira::stock
