/*
 * Lists every ledger in the chart of accounts, repairs the group, type and side stored in the
 * ledger map, and totals journal figures per ledger. The list joins the fixed COA_GROUPS rows to
 * the user entries in the ledger map, then orders them by side, group and name using coaCollate. A
 * repair works out each map entry again with accGetCOAInfo and saves the map only when at least
 * one entry changed. The usage and net figures walk the journal snapshot with eachEntry and add
 * debit minus credit, in paise, under each line's ledger name.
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
// Ledger list

namespace {

// Class of a byte for ordering: white space, then punctuation and symbols, then digits, then letters,
// then everything beyond ASCII.
int charClass(unsigned char c) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return 0;
    if (c >= '0' && c <= '9') return 2;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return 3;
    if (c >= 0x80) return 4;
    return 1;
}

}  // namespace

// The first pass compares the class of each byte and then the byte with case ignored, so "10"
// sorts before "A" (digit before letter) and "Cash" ties with "cash". If one string is a prefix of
// the other, the shorter sorts first: "Tax" comes before "Taxes". The second pass is reached only
// by strings of equal length that differ just in case. There the first differing byte decides, and
// the lower-case one wins, so "cash" comes before "Cash".
int coaCollate(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        const int ka = charClass(ca), kb = charClass(cb);
        if (ka != kb) return ka < kb ? -1 : 1;
        const int la = std::tolower(ca), lb = std::tolower(cb);
        if (la != lb) return la < lb ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Same letters: lower case first, as the locale orders them.
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        return std::islower(static_cast<unsigned char>(a[i])) ? -1 : 1;
    }
    return 0;
}

std::vector<CoaLedger> coaGetAllLedgersIn(const json& ledgerMap) {
    std::vector<CoaLedger> out;
    // Upper bound on the rows: every standard row plus every map key, some of which may be
    // skipped.
    out.reserve(COA_GROUPS.size() + (ledgerMap.is_object() ? ledgerMap.size() : 0));
    for (const auto& e : COA_GROUPS)
        out.push_back({std::string(e.name), std::string(e.group), std::string(e.type), std::string(e.side),
                       "standard", false});
    if (ledgerMap.is_object()) {
        for (auto it = ledgerMap.begin(); it != ledgerMap.end(); ++it) {
            // Keys that coaCatalogue recognises get no user row.
            if (coaCatalogue(it.key())) continue;
            const json& v = it.value();
            std::string type = strField(v, "type");
            std::string side = strField(v, "side");
            // A missing type or side falls back to "BS" and "Assets". The group may stay empty.
            out.push_back({it.key(), entryGroup(v), type.empty() ? "BS" : type, side.empty() ? "Assets" : side,
                           "user", entryUnclassified(v)});
        }
    }
    // The sort is stable, so rows that tie on side, group and name keep their insertion order, and
    // standard rows come before user rows.
    std::stable_sort(out.begin(), out.end(), [](const CoaLedger& x, const CoaLedger& y) {
        if (int c = coaCollate(x.side, y.side)) return c < 0;
        if (int c = coaCollate(x.group, y.group)) return c < 0;
        return coaCollate(x.name, y.name) < 0;
    });
    return out;
}

std::vector<CoaLedger> coaGetAllLedgers(const RequestContext& ctx) { return coaGetAllLedgersIn(accGetLedgerMap(ctx)); }

// ---------------------------------------------------------------------------------------------------
// Repairs

int accRepairLedgerMapIn(json& map) {
    // A map that is not an object has nothing to repair and reports 0.
    if (!map.is_object()) return 0;
    int fixed = 0;
    for (auto it = map.begin(); it != map.end(); ++it) {
        json& entry = it.value();
        if (!entry.is_object()) continue;
        const std::string stored = entryGroup(entry);
        const CoaInfo c = accGetCOAInfo(it.key(), stored);
        // An entry counts as fixed when its side or type differs, or when its stored group does
        // not normalise to the computed group. All three fields are then overwritten together.
        if (c.side != strField(entry, "side") || c.type != strField(entry, "type") ||
            accNormaliseGroup(stored) != c.group) {
            entry["group"] = c.group;
            entry["type"] = c.type;
            entry["side"] = c.side;
            ++fixed;
        }
    }
    return fixed;
}

int accAutoRepairSilent(RequestContext& ctx) {
    // In audit mode the map is neither read nor written.
    if (ctx.ws.auditMode()) return 0;
    json map = accGetLedgerMap(ctx);
    const int fixed = accRepairLedgerMapIn(map);
    // A failed save reports 0, as if nothing had been fixed, and shows no toast.
    if (fixed > 0 && !accSaveLedgerMap(ctx, map)) return 0;
    return fixed;
}

int accRepairLedgerGroups(RequestContext& ctx) {
    json map = accGetLedgerMap(ctx);
    const int fixed = accRepairLedgerMapIn(map);
    if (fixed > 0) {
        if (!accSaveLedgerMap(ctx, map)) {
            ctx.effects.toast("❌ The ledger groups could not be saved. Nothing was changed.", 5000, "error");
            return 0;
        }
        ctx.effects.toast("✅ Re-classified " + std::to_string(fixed) +
                              " ledgers — refresh Balance Sheet to see changes",
                          4000, "success");
    } else {
        ctx.effects.toast("All ledger groups are correctly classified", 3000);
    }
    return fixed;
}

// ---------------------------------------------------------------------------------------------------
// Figures from the journal

std::map<std::string, LedgerUsage> coaComputeUsageIn(const JournalSnapshot& book, std::string_view from,
                                                     std::string_view to) {
    std::map<std::string, LedgerUsage> out;
    eachEntry(book, [&](const JournalEntry& e) {
        // Undated entries count both toward the closing balance and in the year.
        const bool undated = e.date.empty();
        // Dates are compared as strings. The bounds come from isoDate, and in ISO form the text
        // order matches the date order.
        const bool upToEnd = undated || e.date <= to;
        const bool inYear = undated || (e.date >= from && e.date <= to);
        for (const auto& l : e.lines) {
            // Indexing creates a row for every ledger that has lines. allLines counts lines of any
            // date, closingPaise covers everything up to the year end, including earlier years,
            // and count covers only lines inside the year.
            LedgerUsage& u = out[l.ledger];
            ++u.allLines;
            // A line with 500 paise debit and no credit adds +500; credits push the balance
            // negative.
            if (upToEnd) u.closingPaise += (l.dr - l.cr).v;
            if (inYear) ++u.count;
        }
    });
    return out;
}

std::map<std::string, LedgerUsage> coaComputeUsage(const RequestContext& ctx, std::string_view fy) {
    auto range = financialYearRange(fy);
    // An unparsable year or a missing journal gives an empty map.
    if (!range) return {};
    const JournalView book = accJournals(ctx);
    if (!book) return {};
    return coaComputeUsageIn(*book, isoDate(range->first), isoDate(range->second));
}

std::map<std::string, int64_t> coaLedgerNets(const JournalSnapshot& book) {
    std::map<std::string, int64_t> nets;
    eachEntry(book, [&](const JournalEntry& e) {
        for (const auto& l : e.lines) nets[l.ledger] += (l.dr - l.cr).v;
    });
    return nets;
}

std::vector<std::string> accUnclassifiedLedgersIn(const json& ledgerMap, const JournalSnapshot& book) {
    std::vector<std::string> out;
    if (!ledgerMap.is_object()) return out;
    const auto nets = coaLedgerNets(book);
    for (auto it = ledgerMap.begin(); it != ledgerMap.end(); ++it) {
        if (!entryUnclassified(it.value())) continue;
        auto n = nets.find(it.key());
        // A net of 0 or ±1 paisa is ignored. An unclassified ledger with -1 is left out, one with
        // 2 is listed, and a ledger with no lines at all is never listed.
        if (n != nets.end() && std::llabs(n->second) > 1) out.push_back(it.key());
    }
    return out;
}

std::vector<std::string> accUnclassifiedLedgers(const RequestContext& ctx) {
    const JournalView book = accJournals(ctx);
    if (!book) return {};
    return accUnclassifiedLedgersIn(accGetLedgerMap(ctx), *book);
}

}  // namespace kovira::books
