/*
 * Keeps one process-wide list of document sweeps, at most one per kind and ordered by their order
 * field, and runs them to list unposted documents or to post them all. A mutex guards the list.
 * docSweeps returns a copy, so the sweep callbacks run without the lock held. accPostAllGo runs
 * every postAll callback, adds up their results, then lists unposted documents again to report
 * what is left.
 */
#include "books/doc_sweeps.hpp"

#include <algorithm>
#include <mutex>

#include "books/journal_engine.hpp"
#include "platform/workspace.hpp"

namespace kovira::books {

namespace {

struct Registry {
    std::mutex mu;
    std::vector<DocSweep> kinds;
};

Registry& registry() {
    static Registry r;
    return r;
}

int journalCount(const RequestContext& ctx) {
    const JournalView v = accJournals(ctx);
    return v ? static_cast<int>(v->entries.size()) : 0;
}

}  // namespace

void registerDocSweep(DocSweep sweep) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    // Registering a kind that already exists replaces it in place. The stable re-sort keeps equal
    // orders in registration order.
    auto it = std::find_if(r.kinds.begin(), r.kinds.end(), [&](const DocSweep& s) { return s.kind == sweep.kind; });
    if (it != r.kinds.end()) *it = std::move(sweep);
    else r.kinds.push_back(std::move(sweep));
    std::stable_sort(r.kinds.begin(), r.kinds.end(), [](const DocSweep& a, const DocSweep& b) { return a.order < b.order; });
}

std::vector<DocSweep> docSweeps() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return r.kinds;
}

std::vector<UnpostedDoc> accUnpostedDocs(const RequestContext& ctx) {
    std::vector<UnpostedDoc> out;
    for (const DocSweep& s : docSweeps()) {
        if (!s.unposted) continue;
        for (auto& d : s.unposted(ctx)) {
            // Documents that leave their kind empty take the sweep's kind.
            if (d.kind.empty()) d.kind = s.kind;
            out.push_back(std::move(d));
        }
    }
    return out;
}

PostAllResult accPostAllGo(RequestContext& ctx) {
    PostAllResult r;
    const int before = journalCount(ctx);
    for (const DocSweep& s : docSweeps()) {
        if (!s.postAll) continue;
        const SweepResult k = s.postAll(ctx);
        r.total.posted += k.posted;
        r.total.skipped += k.skipped;
        r.total.failed += k.failed;
        r.total.postedIds.insert(r.total.postedIds.end(), k.postedIds.begin(), k.postedIds.end());
    }
    // The entry count is the change in journal size, not the sum of the posted counts the sweeps
    // report.
    r.entries = journalCount(ctx) - before;
    // Every unposted callback runs again after posting, so the pending count reflects the books
    // after posting.
    r.pending = static_cast<int>(accUnpostedDocs(ctx).size());
    r.message = "📒 Posted " + std::to_string(r.entries) + " entries to the books.";
    r.message += r.pending > 0 ? " " + std::to_string(r.pending) + " still pending — check those docs for a missing amount/date."
                               : " Books now fully up to date.";
    ctx.effects.toast(r.message, 6000, r.pending > 0 ? "warn" : "success");
    return r;
}

}  // namespace kovira::books
