#pragma once
// What saving or deleting a document does to stock: the document's goods lines become movements of the
// stock ledger. Re-saving a document replaces its movements, never adds to them.
#include <string>
#include <string_view>
#include <vector>

namespace kovira::platform {
class RequestContext;
}

namespace kovira::stock {

using platform::RequestContext;

struct StockDocLine {
    std::string desc, hsn, unit;
    double qty = 0;
    double rate = 0;  // price per unit (incoming); the FIFO cost is assigned to outgoing movements
    bool service = false;  // the document already knows the line is a service: it never moves stock
};

struct StockDoc {
    std::string ref;    // the document number
    std::string type;   // "in" or "out"
    std::string kind;   // "purchase", "sale", "sales_return", "purchase_return", "challan"
    std::string party;
    std::string date;   // YYYY-MM-DD
    std::vector<StockDocLine> lines;
};

// Replaces the movements of this document (same ref and kind) with those of its goods lines: a line that
// is not a service, has a description or an HSN code and non-zero quantity. Items are found or created.
// Returns the number of lines that moved stock.
int stockReplaceDocMovements(RequestContext& ctx, const StockDoc& doc);

// Removes the movements of a document (same ref and kind). Returns the number removed.
int stockRemoveDocMovements(RequestContext& ctx, std::string_view ref, std::string_view kind);

}  // namespace kovira::stock
