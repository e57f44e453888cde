/*
 * Builds journal lines from rupee amounts. rupeeLine validates both sides and converts them to
 * paise. addRoleLine resolves a role's ledger and appends a line only for a positive amount.
 */
#include "books/entry_lines.hpp"

#include <cmath>

#include "common/money.hpp"

namespace kovira::books {

JournalLine rupeeLine(std::string ledger, std::string group, double dr, double cr) {
    // Checked before the moves below, so the error message can still name the ledger.
    for (double x : {dr, cr})
        if (!std::isfinite(x) || std::fabs(x) > kMaxLineRupees)
            throw JournalInputError("❌ Invalid amount on ledger \"" + ledger + "\". Nothing was posted.");
    JournalLine l;
    l.ledger = std::move(ledger);
    l.group = std::move(group);
    l.dr = toPaise(dr);
    l.cr = toPaise(cr);
    return l;
}

void addRoleLine(std::vector<JournalLine>& lines, const RoleResolver& resolve, std::string_view role, double dr,
                 double cr, const ResolveContext& rc) {
    // A zero or negative total is skipped before the role is even resolved.
    if (!(round2(dr + cr) > 0)) return;
    const ResolvedLedger l = resolve(role, rc);
    lines.push_back(rupeeLine(l.ledger, l.group, dr, cr));
}

}  // namespace kovira::books
