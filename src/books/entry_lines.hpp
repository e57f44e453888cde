#pragma once
// Lines of the entries documents post, built from rupee figures: each amount is converted to paise once, here.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "books/coa.hpp"
#include "ledger/journal.hpp"

namespace kovira::books {

// Turns a posting role into a ledger (coaResolve in the books).
using RoleResolver = std::function<ResolvedLedger(std::string_view role, const ResolveContext&)>;

// One line. Throws JournalInputError for an amount the books cannot hold.
JournalLine rupeeLine(std::string ledger, std::string group, double dr, double cr);

// Adds the line of a posting role when its amount is above zero at paise.
void addRoleLine(std::vector<JournalLine>& lines, const RoleResolver& resolve, std::string_view role, double dr,
                 double cr, const ResolveContext& rc = {});

}  // namespace kovira::books
