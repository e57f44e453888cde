/*
 * Rewrites ledger names and groups on journal lines and stores the result. The functions ending in
 * In work only on a snapshot: rewriteLines copies each entry, edits its lines, and keeps the
 * changed copies together with counts of lines and paise. coaStoreRewrite then swaps those copies
 * in by id through accRewriteJournals and commits each stored entry to the journal server,
 * counting refusals. The public merge, merge-all-splits and restamp calls combine these two steps
 * and report the outcome through toasts.
 */
#include "books/coa.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <unordered_map>

#include "books/coa_internal.hpp"
#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/text.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::books {

namespace keys = platform::keys;
using namespace coa_detail;

// ---------------------------------------------------------------------------------------------------
// Rewrites

namespace {

// Applies `edit` to a copy of each entry; keeps the copies whose lines changed. `edit` answers whether the
// line changed.
template <typename F>
LineRewrite rewriteLines(const JournalSnapshot& book, F&& edit) {
    LineRewrite out;
    eachEntry(book, [&](const JournalEntry& e) {
        JournalEntry copy = e;
        bool touched = false;
        for (auto& l : copy.lines) {
            if (!edit(l)) continue;
            touched = true;
            ++out.lines;
            // The totals add each changed line's full debit and credit, as they stand after the
            // edit.
            out.drPaise += l.dr.v;
            out.crPaise += l.cr.v;
        }
        if (touched) out.touched.push_back(std::move(copy));
    });
    return out;
}

}  // namespace

LineRewrite coaMergeLedgersIn(const JournalSnapshot& book, const std::map<std::string, std::string>& moves,
                              const json& ledgerMap) {
    std::map<std::string, std::pair<std::string, std::string>> target;  // from -> (to, to's map group)
    for (const auto& [from, to] : moves) {
        // Empty names and self-moves are dropped.
        if (from.empty() || to.empty() || from == to) continue;
        // The destination's group comes from the ledger map. When it is empty, moved lines keep
        // their old group.
        const std::string g = ledgerMap.is_object() && ledgerMap.contains(to) ? entryGroup(ledgerMap[to]) : "";
        target.emplace(from, std::make_pair(to, g));
    }
    if (target.empty()) return {};
    // Each line is looked up only once. With moves a→b and b→c, a line on a ends on b, not c.
    return rewriteLines(book, [&](JournalLine& l) {
        auto it = target.find(l.ledger);
        if (it == target.end()) return false;
        l.ledger = it->second.first;
        if (!it->second.second.empty()) l.group = it->second.second;
        return true;
    });
}

LineRewrite coaMergeLedgerIn(const JournalSnapshot& book, std::string_view from, std::string_view to,
                             const json& ledgerMap) {
    return coaMergeLedgersIn(book, {{std::string(from), std::string(to)}}, ledgerMap);
}

LineRewrite coaRenameLedgerIn(const JournalSnapshot& book, std::string_view oldName, std::string_view newName,
                              std::string_view newGroup) {
    if (oldName.empty() || newName.empty()) return {};
    return rewriteLines(book, [&](JournalLine& l) {
        bool changed = false;
        if (l.ledger == oldName && oldName != newName) {
            l.ledger = std::string(newName);
            changed = true;
        }
        // A line whose group equals the old ledger name takes newGroup, even when the ledger
        // itself is unchanged.
        if (l.group == oldName && l.group != newGroup) {
            l.group = std::string(newGroup);
            changed = true;
        }
        return changed;
    });
}

LineRewrite accRestampJournalGroupsIn(const JournalSnapshot& book, const json& ledgerMap) {
    if (!ledgerMap.is_object()) return {};
    return rewriteLines(book, [&](JournalLine& l) {
        auto it = ledgerMap.find(l.ledger);
        if (it == ledgerMap.end()) return false;
        const std::string g = entryGroup(*it);
        // A map entry with no group leaves the line as it is.
        if (g.empty() || g == l.group) return false;
        l.group = g;
        return true;
    });
}

// ---------------------------------------------------------------------------------------------------
// Rewrites stored through the journal

RewriteOutcome coaStoreRewrite(RequestContext& ctx, const LineRewrite& rw) {
    RewriteOutcome out;
    out.lines = rw.lines;
    out.vouchers = static_cast<int>(rw.touched.size());
    out.drPaise = rw.drPaise;
    out.crPaise = rw.crPaise;
    // Nothing touched counts as success with zero counts, and the journal is not written.
    if (rw.touched.empty()) {
        out.ok = true;
        return out;
    }
    std::unordered_map<std::string, const JournalEntry*> byId;
    for (const auto& e : rw.touched) byId.emplace(e.id, &e);
    // Only entries whose ids were touched are replaced, each with its rewritten copy.
    const RewriteResult r = accRewriteJournals(ctx, [&](JournalEntry& e) {
        auto it = byId.find(e.id);
        if (it == byId.end()) return false;
        e = *it->second;
        return true;
    });
    if (!r.ok) {
        out.message = r.message;
        // On failure the counts are zeroed, so callers see nothing moved and get the store's
        // message.
        out.lines = out.vouchers = 0;
        out.drPaise = out.crPaise = 0;
        return out;
    }
    out.ok = true;
    // Each rewritten voucher amends its server row. A refusal leaves the local books rewritten; it is
    // counted, never taken back (the entry existed before the rewrite).
    for (const auto& e : rw.touched) {
        // An id that can no longer be found is skipped and is not counted as a server miss.
        const auto stored = accFindJournal(ctx, e.id);
        if (!stored) continue;
        ServerCommit c;
        try {
            c = ctx.ws.journalServer().commit(ctx, *stored);
        } catch (const std::exception& ex) {
            // A thrown commit is counted the same as a refusal.
            c = {false, ex.what()};
        }
        if (!c.ok) ++out.notOnServer;
    }
    return out;
}

namespace {

void toastServerMisses(RequestContext& ctx, const RewriteOutcome& o) {
    ctx.effects.toast("⚠️ " + std::to_string(o.notOnServer) + " of " + std::to_string(o.vouchers) +
                          " vouchers did not reach the server. Re-run the merge.",
                      8000, "warn");
}

}  // namespace

RewriteOutcome coaMergeLedger(RequestContext& ctx, std::string_view from, std::string_view to) {
    const std::string f = trim(from), t = trim(to);
    // Blank or identical names, like a missing journal, return success with nothing done and no
    // toast.
    if (f.empty() || t.empty() || f == t) return RewriteOutcome{true, ""};
    const JournalView book = accJournals(ctx);
    if (!book) return RewriteOutcome{true, ""};
    const RewriteOutcome o = coaStoreRewrite(ctx, coaMergeLedgerIn(*book, f, t, accGetLedgerMap(ctx)));
    // A failure or an empty merge returns without a toast and leaves the message to the caller.
    if (!o.ok || o.lines == 0) return o;
    if (o.notOnServer > 0) toastServerMisses(ctx, o);
    else
        ctx.effects.toast("✅ " + f + " merged into " + t + " — " + std::to_string(o.lines) + " line(s) across " +
                              std::to_string(o.vouchers) + " voucher(s). Dr ₹" + paiseText(Paise{o.drPaise}) + " / Cr ₹" +
                              paiseText(Paise{o.crPaise}) + " moved. Trial balance unchanged.",
                          6000, "success");
    return o;
}

RewriteOutcome coaMergeAllSplits(RequestContext& ctx) {
    const JournalView book = accJournals(ctx);
    if (!book) return RewriteOutcome{true, ""};
    std::map<std::string, std::string> moves;
    for (const auto& s : coaFindSplitsIn(*book, coaPostingMap(ctx)))
        for (const auto& m : s.members)
            if (m.ledger != s.target) moves.emplace(m.ledger, s.target);
    const RewriteOutcome o = coaStoreRewrite(ctx, coaMergeLedgersIn(*book, moves, accGetLedgerMap(ctx)));
    // Unlike a single merge, this shows its success toast even when no line moved.
    if (!o.ok) return o;
    if (o.notOnServer > 0) toastServerMisses(ctx, o);
    else ctx.effects.toast("✅ Done — " + std::to_string(o.lines) + " line(s) reclassified.", 5000, "success");
    return o;
}

RewriteOutcome accRestampJournalGroups(RequestContext& ctx) {
    const JournalView book = accJournals(ctx);
    if (!book) return RewriteOutcome{true, ""};
    const RewriteOutcome o = coaStoreRewrite(ctx, accRestampJournalGroupsIn(*book, accGetLedgerMap(ctx)));
    if (!o.ok) return o;
    // A zero count still toasts, confirming that the groups already match.
    if (o.lines > 0)
        ctx.effects.toast("✅ Re-stamped " + std::to_string(o.lines) +
                              " journal line(s) from the Chart of Accounts — syncing",
                          5000, "success");
    else ctx.effects.toast("All journal line groups already match the Chart of Accounts", 3000);
    return o;
}

}  // namespace kovira::books
