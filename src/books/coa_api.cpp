// The Chart of Accounts screen: the ledger list with the selected year's usage, the add/edit dialog, delete,
// the posting map, split ledgers and the group repair.
//
//   coa/ledgers      {fy?}                 -> {fy, ledgers:[{name, group, type, side, source, unclassified,
//                                              closing, closingText, closingSide, count, lines}],
//                                              unclassified:[names], splits:n, groups:[{heading,
//                                              groups:[{group, type, side}]}]}
//                    fy: "2026-27" (today's year when absent or unreadable); count: lines of the year's
//                    entries; lines: lines of every year (what a rename rewrites).
//   coa/save         {name, group, original?}  add (no original) or edit; classification is authoritative
//                                              here only -> {saved, name} + toast
//   coa/delete       {name, fy?, confirmed?}   -> {deleted} ; asks first through a confirm effect
//   coa/map          {}                    -> {sections:[{title, roles:[{role, label, note, def, ledger,
//                                              remapped}]}], ledgers:[names], splits:[...]}
//   coa/map-set      {role, ledger}        -> the same as coa/map
//   coa/splits       {}                    -> {splits:[{role, label, target, onlyLegacy, members:[{ledger,
//                                              balance, balanceText}]}]}
//   coa/merge        {from, to}            -> {lines, vouchers, notOnServer} + toast
//   coa/merge-all    {confirmed?}          -> the same; asks first through a confirm effect
//   A rewrite of posted lines (merge, rename) that the journal refuses (locked month, filed period)
//   answers 409 with the journal's message and changes nothing.
//   coa/repair-groups {}                   -> {fixed} + toast
//   coa/restamp      {}                    -> {lines} + toast (maintenance)
//   coa/auto-repair  {}                    -> {fixed} (quiet; nothing in audit mode)
//
// Every action needs the Accounting module; every write is refused in audit mode and for a frozen account.
#include <cstdlib>
#include <set>

#include "books/coa.hpp"
#include "books/journal_engine.hpp"
#include "common/dates.hpp"
#include "common/money.hpp"
#include "common/text.hpp"
#include "platform/api_router.hpp"
#include "platform/modules.hpp"
#include "platform/refusals.hpp"
#include "platform/store_keys.hpp"
#include "platform/workspace.hpp"

namespace kovira::platform {

namespace {

using namespace kovira::books;

constexpr const char* kNotEnabled = "📒 Accounting is not enabled for your account.";
constexpr const char* kChartNotSaved = "❌ The chart of accounts could not be saved. Nothing was changed.";

// The chart is part of the Accounting module: without its grant nothing of it is shown or changed.
void requireAccounting(RequestContext& ctx) {
    if (!meCanAccounting(ctx)) refuse(ctx, 403, "not_enabled", kNotEnabled, 5000, "warn");
}

bool confirmed(const json& body) { return trueField(body, "confirmed"); }

std::string q(const std::string& s) { return "\"" + s + "\""; }

double rupees(int64_t paise) { return static_cast<double>(paise) / 100.0; }

std::string selectedFy(const RequestContext& ctx, const json& body) {
    const std::string fy = trim(strField(body, "fy"));
    if (financialYearRange(fy)) return fy;
    return financialYearOf(localDateFromMs(ctx.ws.clock().nowMs()));
}

bool inList(const std::vector<CoaLedger>& list, const std::string& name) {
    for (const auto& l : list)
        if (l.name == name) return true;
    return false;
}

// A rewrite the journal refused was toasted there; the answer carries the same text.
void requireRewrite(const RewriteOutcome& o) {
    if (!o.ok) throw ApiError(409, "rewrite_refused", o.message);
}

// ---- ledgers -------------------------------------------------------------------------------------

json groupChoices() {
    json out = json::array();
    for (const auto& c : COA_DIALOG_GROUPS) {
        json groups = json::array();
        for (auto g : c.groups) {
            const CoaInfo info = accGetCOAInfo(g, g);
            groups.push_back({{"group", std::string(g)}, {"type", info.type}, {"side", info.side}});
        }
        out.push_back({{"heading", std::string(c.heading)}, {"groups", groups}});
    }
    return out;
}

json ledgers(RequestContext& ctx, const json& body) {
    const std::string fy = selectedFy(ctx, body);
    // One snapshot of the book serves the usage, the unclassified review and the split check.
    const JournalView snapshot = accJournals(ctx);
    const JournalSnapshot empty;
    const JournalSnapshot& book = snapshot ? *snapshot : empty;
    const auto range = financialYearRange(fy);
    const auto usage = coaComputeUsageIn(book, isoDate(range->first), isoDate(range->second));
    const json ledgerMap = accGetLedgerMap(ctx);
    json rows = json::array();
    for (const auto& l : coaGetAllLedgersIn(ledgerMap)) {
        LedgerUsage u;
        if (auto it = usage.find(l.name); it != usage.end()) u = it->second;
        const double closing = rupees(u.closingPaise);
        const bool shown = std::llabs(u.closingPaise) > 0;  // a zero balance shows a dash
        rows.push_back({{"name", l.name},
                        {"group", l.group},
                        {"type", l.type},
                        {"side", l.side},
                        {"source", l.source},
                        {"unclassified", l.unclassified},
                        {"closing", closing},
                        {"closingText", shown ? fmt(std::abs(closing)) : std::string("—")},
                        {"closingSide", shown ? (u.closingPaise >= 0 ? "Dr" : "Cr") : ""},
                        {"count", u.count},
                        {"lines", u.allLines}});
    }
    json unclassified = json::array();
    for (const auto& n : accUnclassifiedLedgersIn(ledgerMap, book)) unclassified.push_back(n);
    return json{{"fy", fy},
                {"ledgers", rows},
                {"unclassified", unclassified},
                {"splits", coaFindSplitsIn(book, coaPostingMap(ctx)).size()},
                {"groups", groupChoices()}};
}

json save(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const std::string name = trim(strField(body, "name"));
    const std::string group = trim(strField(body, "group"));
    const std::string original = trim(strField(body, "original"));
    if (name.empty()) refuse(ctx, 400, "name_required", "⚠ Ledger name is required", 5000, "warn");
    if (group.empty()) refuse(ctx, 400, "group_required", "⚠ Please select a group", 5000, "warn");

    const auto list = coaGetAllLedgers(ctx);
    json map = accGetLedgerMap(ctx);
    const CoaInfo info = accGetCOAInfo(name, group);
    // No unclassified flag: classifying here clears it.
    const json entry = {{"group", group}, {"type", info.type}, {"side", info.side}};
    const bool editing = !original.empty();
    const bool renamed = editing && name != original;

    if (editing && !renamed) {
        // A standard ledger is classified by the catalogue: the list, the classifier and the repair pass
        // would all put it back, so another group is refused rather than saved and silently undone.
        if (const auto* cat = coaCatalogue(name); cat && group != cat->group)
            refuse(ctx, 409, "standard_group",
                   "⚠ " + q(name) + " is a standard ledger and keeps its group (" + std::string(cat->group) +
                       "). Add a ledger of your own to classify it differently.", 5000, "warn");
    }
    if (renamed) {
        if (inList(list, name))
            refuse(ctx, 409, "duplicate", "A ledger named " + q(name) + " already exists. Pick another name.", 5000,
                   "warn");
        const JournalView book = accJournals(ctx);
        if (book) requireRewrite(coaStoreRewrite(ctx, coaRenameLedgerIn(*book, original, name, group)));
        map.erase(original);
    } else if (!editing && inList(list, name)) {
        refuse(ctx, 409, "duplicate", "Ledger " + q(name) + " already exists", 5000, "warn");
    }
    map[name] = entry;
    if (!accSaveLedgerMap(ctx, map)) refuse(ctx, 507, "storage", kChartNotSaved);
    if (renamed) {
        // Roles mapped to the old name follow the ledger, so later postings do not recreate it.
        json overrides = ctx.get(keys::kKovaPostingMap, json::object());
        bool moved = false;
        if (overrides.is_object())
            for (auto it = overrides.begin(); it != overrides.end(); ++it)
                if (it->is_string() && it->get<std::string>() == original) {
                    *it = name;
                    moved = true;
                }
        if (moved) ctx.set(keys::kKovaPostingMap, overrides);  // a failed write is logged by the store
    }
    if (editing) ctx.effects.toast(std::string("✅ Ledger updated") + (renamed ? " (renamed)" : ""), 3000, "success");
    else ctx.effects.toast("✅ Ledger " + q(name) + " added", 3000, "success");
    return json{{"saved", true}, {"name", name}};
}

// Net (debit less credit, paise) of the ledger's lines dated before the year, plus opening entries of any
// date.
int64_t broughtForwardPaise(const RequestContext& ctx, const std::string& name, const std::string& fy) {
    const FyRange range = accGetFYRange(fy);
    const JournalView book = accJournals(ctx);
    int64_t net = 0;
    if (!book) return 0;
    const std::string want = toLower(trim(name));
    for (const auto& e : book->entries) {
        if (!e) continue;
        const bool before = !e->date.empty() && !range.from.empty() && e->date.substr(0, 10) < range.from;
        if (!before && e->source != "opening") continue;
        for (const auto& l : e->lines)
            if (toLower(trim(l.ledger)) == want) net += (l.dr - l.cr).v;
    }
    return net;
}

json remove(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const std::string name = trim(strField(body, "name"));
    const std::string fy = selectedFy(ctx, body);
    const auto usage = coaComputeUsage(ctx, fy);
    const auto it = usage.find(name);
    const int count = it == usage.end() ? 0 : it->second.count;
    if (count > 0)
        refuse(ctx, 409, "ledger_in_use",
               "Cannot delete " + q(name) + " — " + std::to_string(count) +
                   " journal entries use this ledger. Remove or reassign those entries first.", 5000, "warn");
    // A balance brought into the year (an opening entry, or what earlier years left) would drop out of the
    // ageing and the balance sheet with its ledger.
    if (const int64_t bf = broughtForwardPaise(ctx, name, fy); bf != 0)
        refuse(ctx, 409, "ledger_has_balance",
               "Cannot delete " + q(name) + " — it carries a balance brought forward of " + fmt(std::abs(rupees(bf))) +
                   (bf > 0 ? " Dr" : " Cr") + ". Transfer or clear the balance first.", 5000, "warn");
    if (coaCatalogue(name))
        refuse(ctx, 409, "standard_ledger",
               "Standard COA ledgers can't be deleted (they're part of the base chart). You can rename or change "
               "their group instead.", 5000, "warn");
    json map = accGetLedgerMap(ctx);
    if (!map.contains(name))
        refuse(ctx, 404, "not_found", "⚠ Ledger " + q(name) + " is not in the chart", 5000, "warn");
    if (!confirmed(body)) {
        json repeat = body;
        repeat["fy"] = fy;
        ctx.effects.add(json{{"kind", "confirm"},
                             {"text", "Delete ledger " + q(name) + "?\n\nThis cannot be undone."},
                             {"repeat", {{"module", "coa"}, {"action", "delete"}, {"body", repeat}}}});
        return json{{"deleted", false}, {"needsConfirm", true}};
    }
    map.erase(name);
    if (!accSaveLedgerMap(ctx, map)) refuse(ctx, 507, "storage", kChartNotSaved);
    ctx.effects.toast("🗑️ Ledger " + q(name) + " deleted", 3000, "success");
    return json{{"deleted", true}};
}

// ---- posting map and splits -------------------------------------------------------------------------

std::string balanceText(int64_t paise) { return fmt(std::abs(rupees(paise))); }

json splitsJson(const std::vector<CoaSplit>& splits) {
    json out = json::array();
    for (const auto& s : splits) {
        json members = json::array();
        for (const auto& m : s.members)
            members.push_back(
                {{"ledger", m.ledger}, {"balance", rupees(m.balancePaise)}, {"balanceText", balanceText(m.balancePaise)}});
        out.push_back({{"role", s.role},
                       {"label", s.label},
                       {"target", s.target},
                       {"onlyLegacy", s.onlyLegacy},
                       {"members", members}});
    }
    return out;
}

json postingMap(RequestContext& ctx) {
    const json pm = coaPostingMap(ctx);
    json sections = json::array();
    for (const auto& sec : KOVA_POST_ROLE_SECTIONS) {
        json roles = json::array();
        for (auto role : sec.roles) {
            const PostRole* r = coaPostRole(role);
            if (!r) continue;
            const std::string ledger = strField(pm, std::string(role).c_str());
            roles.push_back({{"role", std::string(r->role)},
                             {"label", std::string(r->label)},
                             {"note", std::string(r->note)},
                             {"def", std::string(r->def)},
                             {"ledger", ledger},
                             {"remapped", ledger != r->def}});
        }
        sections.push_back({{"title", std::string(sec.title)}, {"roles", roles}});
    }
    json names = json::array();
    for (const auto& l : coaGetAllLedgers(ctx)) names.push_back(l.name);
    return json{{"sections", sections}, {"ledgers", names}, {"splits", splitsJson(coaFindSplits(ctx))}};
}

json mapSet(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const std::string role = trim(strField(body, "role"));
    if (!coaPostRole(role)) refuse(ctx, 400, "unknown_role", "⚠ Unknown posting role " + q(role), 5000, "warn");
    if (!coaSetPostingRole(ctx, role, strField(body, "ledger"))) refuse(ctx, 507, "storage", kChartNotSaved);
    return postingMap(ctx);
}

json merge(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const std::string from = trim(strField(body, "from"));
    const std::string to = trim(strField(body, "to"));
    const RewriteOutcome o = coaMergeLedger(ctx, from, to);
    requireRewrite(o);
    return json{{"lines", o.lines}, {"vouchers", o.vouchers}, {"notOnServer", o.notOnServer}};
}

std::string mergeSummary(const std::vector<CoaSplit>& splits) {
    std::string text;
    for (const auto& s : splits) {
        text += "• " + s.label + " → keep " + s.target + ": ";
        bool first = true;
        for (const auto& m : s.members) {
            if (m.ledger == s.target) continue;
            if (!first) text += ", ";
            first = false;
            text += m.ledger + " (" + balanceText(m.balancePaise) + (m.balancePaise >= 0 ? " Dr" : " Cr") + ")";
        }
        text += "\n";
    }
    text += "\nEvery journal line is rewritten and re-sent to the server. The trial balance will NOT change — this "
            "moves balances, it does not net them. Each change is recorded in the audit trail with a before-image.";
    return text;
}

json mergeAll(RequestContext& ctx, const json& body) {
    requireAccounting(ctx);
    const auto splits = coaFindSplits(ctx);
    if (splits.empty()) {
        ctx.effects.toast("No split ledgers found — every posting role maps to one account.", 4000);
        return json{{"lines", 0}};
    }
    if (!confirmed(body)) {
        ctx.effects.add(json{{"kind", "confirm"},
                             {"text", mergeSummary(splits)},
                             {"repeat", {{"module", "coa"}, {"action", "merge-all"}, {"body", json::object()}}}});
        return json{{"lines", 0}, {"needsConfirm", true}};
    }
    const RewriteOutcome o = coaMergeAllSplits(ctx);
    requireRewrite(o);
    return json{{"lines", o.lines}, {"vouchers", o.vouchers}, {"notOnServer", o.notOnServer}};
}

}  // namespace

void registerCoaApi(ApiRouter& r) {
    r.post("coa/ledgers", Access::Read, [](RequestContext& ctx, const json& body) {
        requireAccounting(ctx);
        return ledgers(ctx, body);
    });
    r.post("coa/save", Access::WriteBooks, [](RequestContext& ctx, const json& body) { return save(ctx, body); });
    r.post("coa/delete", Access::WriteBooks, [](RequestContext& ctx, const json& body) { return remove(ctx, body); });
    r.post("coa/map", Access::Read, [](RequestContext& ctx, const json&) {
        requireAccounting(ctx);
        return postingMap(ctx);
    });
    r.post("coa/map-set", Access::WriteBooks, [](RequestContext& ctx, const json& body) { return mapSet(ctx, body); });
    r.post("coa/splits", Access::Read, [](RequestContext& ctx, const json&) {
        requireAccounting(ctx);
        return json{{"splits", splitsJson(coaFindSplits(ctx))}};
    });
    r.post("coa/merge", Access::WriteBooks, [](RequestContext& ctx, const json& body) { return merge(ctx, body); });
    r.post("coa/merge-all", Access::WriteBooks,
           [](RequestContext& ctx, const json& body) { return mergeAll(ctx, body); });
    r.post("coa/repair-groups", Access::WriteBooks, [](RequestContext& ctx, const json&) {
        requireAccounting(ctx);
        return json{{"fixed", accRepairLedgerGroups(ctx)}};
    });
    // Maintenance: re-stamps posted line groups from the chart (no button on the screen).
    r.post("coa/restamp", Access::WriteBooks, [](RequestContext& ctx, const json&) {
        requireAccounting(ctx);
        const RewriteOutcome o = accRestampJournalGroups(ctx);
        requireRewrite(o);
        return json{{"lines", o.lines}};
    });
    r.post("coa/auto-repair", Access::Read, [](RequestContext& ctx, const json&) {
        if (!meCanAccounting(ctx) || writeRefusal(ctx)) return json{{"fixed", 0}};
        return json{{"fixed", accAutoRepairSilent(ctx)}};
    });
}

}  // namespace kovira::platform
