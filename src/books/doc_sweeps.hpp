#pragma once
// The sweep of the Accounts page over every kind of saved document. Each kind that posts to the books
// registers how to list its documents still outside the books and how to post them all, so the sweep covers
// every kind without the books knowing any document's fields.
#include <functional>
#include <string>
#include <vector>

namespace kovira::platform {
class RequestContext;
}

namespace kovira::books {

using platform::RequestContext;

// A saved document that has no entry in the books yet.
struct UnpostedDoc {
    std::string kind;  // the registered kind: "sales", "purchase", "credit_note", ...
    std::string id;
    std::string docNo;
    std::string party;
    double amount = 0;
};

// The report of a sweep of saved documents. `postedIds`: the documents now in the books (marked `posted`).
struct SweepResult {
    int posted = 0;   // new or amended entries
    int skipped = 0;  // already posted unchanged, or not postable (zero total, export rate missing)
    int failed = 0;   // refused by the books (locked month, filed period, out of balance)
    std::vector<std::string> postedIds;
};

struct DocSweep {
    std::string kind;   // "sales"
    std::string title;  // the dialog's table title: "Sales Invoices"
    int order = 0;      // position in the sweep and in the dialog
    std::function<std::vector<UnpostedDoc>(const RequestContext&)> unposted;
    std::function<SweepResult(RequestContext&)> postAll;  // without toasts of its own
};

// Adds a kind, or replaces the earlier registration of the same kind.
void registerDocSweep(DocSweep sweep);
// The registered kinds in their order.
std::vector<DocSweep> docSweeps();

// Every registered kind's unposted documents, kind by kind.
std::vector<UnpostedDoc> accUnpostedDocs(const RequestContext& ctx);

struct PostAllResult {
    int entries = 0;  // growth of the journal count
    int pending = 0;  // documents still unposted afterwards
    SweepResult total;  // summed over the kinds
    std::string message;
};
// Posts every kind of saved document without their own toasts, then toasts what the books gained.
PostAllResult accPostAllGo(RequestContext& ctx);

}  // namespace kovira::books
