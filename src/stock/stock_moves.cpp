#include "stock/stock_moves.hpp"

namespace kovira::stock {

// Documents record no movements until the stock ledger keeps them.
int stockReplaceDocMovements(RequestContext&, const StockDoc&) { return 0; }

int stockRemoveDocMovements(RequestContext&, std::string_view, std::string_view) { return 0; }

}  // namespace kovira::stock
