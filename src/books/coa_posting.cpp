/*
 * Decides which ledger each posting role writes to and turns roles into journal lines. The
 * effective posting map starts from each KOVA_POST_ROLES default and takes any non-empty string
 * override stored under kKovaPostingMap. For the item-sales and item-purchase roles, a stock
 * item's own ledger, or its group's ledger, can replace the mapped name, and tds_payable gets its
 * section appended. The group then comes from the ledger map, else the catalogue, else the role.
 * The non-const overloads also call accEnsureLedger, and split detection compares the alias
 * ledgers in use against each role's mapped target.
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
// Posting map

json coaPostingMapIn(const json& overrides) {
    json out = json::object();
    for (const auto& r : KOVA_POST_ROLES) {
        std::string name(r.def);
        if (overrides.is_object()) {
            auto it = overrides.find(std::string(r.role));
            // A non-string or empty override is ignored, so the role keeps its default.
            if (it != overrides.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
                name = it->get<std::string>();
        }
        out[std::string(r.role)] = name;
    }
    return out;
}

json coaPostingMap(const RequestContext& ctx) {
    return coaPostingMapIn(ctx.get(keys::kKovaPostingMap, json::object()));
}

bool coaSetPostingRole(RequestContext& ctx, std::string_view role, std::string_view ledgerName) {
    const PostRole* r = coaPostRole(role);
    if (!r) return false;
    const std::string name = trim(ledgerName);
    json overrides = objectOr(ctx.get(keys::kKovaPostingMap, json::object()));
    // A blank name, or one equal to the default, deletes the override, so the role falls back to
    // its default and no copy of the default is stored.
    if (name.empty() || name == r->def) overrides.erase(std::string(role));
    else overrides[std::string(role)] = name;
    // If storing the overrides fails, the ledger is not touched.
    if (!ctx.set(keys::kKovaPostingMap, overrides)) return false;
    // Mapping a role is an act of classification: the ledger joins the role's group.
    if (!name.empty()) accEnsureLedger(ctx, name, r->group, true);
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Item ledgers

std::optional<std::string> coaItemLedgerIn(const json& stockItems, const json& itemGroupLedgers,
                                           std::string_view itemName, std::string_view kind) {
    // Items are matched by trimmed, lower-cased name, and the first match wins. Any kind other
    // than "purchase" is treated as sales.
    const std::string want = toLower(trimView(itemName));
    if (want.empty() || !stockItems.is_array()) return std::nullopt;
    const json* item = nullptr;
    for (const auto& it : stockItems) {
        if (it.is_object() && toLower(trimView(strField(it, "name"))) == want) {
            item = &it;
            break;
        }
    }
    if (!item) return std::nullopt;
    const bool purchase = kind == "purchase";
    std::string own = trim(strField(*item, purchase ? "purchaseLedger" : "salesLedger"));
    // The item's own ledger takes priority over the group lookup below.
    if (!own.empty()) return own;
    std::string group = trim(strField(*item, "group"));
    if (group.empty()) group = trim(strField(*item, "category"));
    // The group key ("group", or "category" when that is empty) is looked up exactly, with no case
    // folding.
    if (group.empty() || !itemGroupLedgers.is_object()) return std::nullopt;
    auto g = itemGroupLedgers.find(group);
    if (g == itemGroupLedgers.end()) return std::nullopt;
    std::string viaGroup = trim(strField(*g, purchase ? "purchase" : "sales"));
    if (viaGroup.empty()) return std::nullopt;
    return viaGroup;
}

std::optional<std::string> coaItemLedger(const RequestContext& ctx, std::string_view itemName, std::string_view kind) {
    const json items = ctx.get(keys::kStkItems, json::array());
    // A missing or empty item list stops here, before the group ledgers are read.
    if (!items.is_array() || items.empty()) return std::nullopt;
    return coaItemLedgerIn(items, ctx.get(keys::kKovaItemGroupLedgers, json::object()), itemName, kind);
}

// ---------------------------------------------------------------------------------------------------
// Resolution

namespace {

ResolvedLedger resolveOnly(const RequestContext& ctx, std::string_view role, const ResolveContext& rc) {
    const PostRole* r = coaPostRole(role);
    // An unknown role posts to a ledger literally named after the role, with an empty group.
    // coaResolve does not create that ledger, because coaPostRole fails there too.
    if (!r) {
        std::cerr << "[coa] unknown posting role \"" << role << "\": posting to a ledger of that name\n";
        return {std::string(role), ""};
    }
    // coaPostingMap holds every known role, so this yields either the override or the default.
    std::string name = strField(coaPostingMap(ctx), std::string(role).c_str());
    if (!trimView(rc.item).empty()) {
        std::optional<std::string> own;
        // Only these three roles look at rc.item; sales_services uses the item's sales ledger,
        // like sales_goods.
        if (role == "sales_goods" || role == "sales_services") own = coaItemLedger(ctx, rc.item, "sales");
        else if (role == "purchase_goods") own = coaItemLedger(ctx, rc.item, "purchase");
        if (own) name = *own;
    }
    if (role == "tds_payable") {
        const std::string section = trim(rc.section);
        // With a mapped name N and section "X", the ledger becomes "N (X)". Each section therefore
        // resolves to its own ledger.
        if (!section.empty()) name += " (" + section + ")";
    }
    std::string group(r->group);
    const json map = accGetLedgerMap(ctx);
    // Group order: the ledger map's non-empty group, then the catalogue entry's group, then the
    // role's own group.
    const std::string mapped = map.contains(name) ? entryGroup(map[name]) : std::string();
    if (!mapped.empty()) group = mapped;
    else if (const auto* e = coaCatalogue(name)) group = std::string(e->group);
    return {name, group};
}

void appendLine(json& lines, const ResolvedLedger& r, double dr, double cr) {
    if (!lines.is_array()) lines = json::array();
    lines.push_back({{"ledger", r.ledger}, {"group", r.group}, {"dr", dr}, {"cr", cr}});
}

}  // namespace

ResolvedLedger coaResolve(const RequestContext& ctx, std::string_view role, const ResolveContext& rc) {
    return resolveOnly(ctx, role, rc);
}

ResolvedLedger coaResolve(RequestContext& ctx, std::string_view role, const ResolveContext& rc) {
    ResolvedLedger r = resolveOnly(ctx, role, rc);
    // Only known roles get their ledger created, and then with false as the last argument, whereas
    // coaSetPostingRole passes true.
    if (coaPostRole(role)) accEnsureLedger(ctx, r.ledger, r.group, false);
    return r;
}

void coaLine(const RequestContext& ctx, json& lines, std::string_view role, double dr, double cr,
             const ResolveContext& rc) {
    // A zero total, or a NaN, adds no line and resolves nothing, so this const overload makes no
    // ledger either.
    if (!(dr + cr > 0)) return;
    appendLine(lines, coaResolve(ctx, role, rc), dr, cr);
}

void coaLine(RequestContext& ctx, json& lines, std::string_view role, double dr, double cr, const ResolveContext& rc) {
    // Same as the const overload, but resolving here can create the ledger.
    if (!(dr + cr > 0)) return;
    appendLine(lines, coaResolve(ctx, role, rc), dr, cr);
}

// ---------------------------------------------------------------------------------------------------
// Split ledgers

std::vector<CoaSplit> coaFindSplitsIn(const JournalSnapshot& book, const json& postingMap) {
    // A name counts as used as soon as it has any journal line, even one whose net is zero.
    const auto nets = coaLedgerNets(book);
    std::vector<CoaSplit> out;
    for (const auto& a : KOVA_LEDGER_ALIASES) {
        std::vector<SplitMember> used;
        for (auto name : a.names) {
            auto n = nets.find(std::string(name));
            if (n != nets.end()) used.push_back({std::string(name), n->second});
        }
        if (used.empty()) continue;
        const std::string target = strField(postingMap, std::string(a.role).c_str());
        const bool offTarget =
            std::any_of(used.begin(), used.end(), [&](const SplitMember& m) { return m.ledger != target; });
        // An alias set appears only when at least one used name differs from the role's current
        // target.
        if (!offTarget) continue;
        const PostRole* r = coaPostRole(a.role);
        // The flag is true when exactly one alias is in use. Because that one is off target, all
        // of the role's postings sit on a single wrong name. The label falls back to the role
        // string.
        out.push_back({std::string(a.role), r ? std::string(r->label) : std::string(a.role), target,
                       used.size() == 1, std::move(used)});
    }
    return out;
}

std::vector<CoaSplit> coaFindSplits(const RequestContext& ctx) {
    const JournalView book = accJournals(ctx);
    if (!book) return {};
    return coaFindSplitsIn(*book, coaPostingMap(ctx));
}

}  // namespace kovira::books
