#pragma once
// The chart of accounts: the standard catalogue, the classifier, the per-business ledger map and the
// posting map that turns each automatic posting role into a ledger.
//
// The client's classification wins: posting may create a ledger but never re-classifies one that exists.
// Only an act of classification (the Chart of Accounts dialog, mapping a posting role) moves a ledger.
//
// Every function taking a RequestContext reads the books of the identity and business in force; the pure
// variants (suffix "In") take the data instead and hold the rules, so the tests can reach every case.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "ledger/journal.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::books {

using platform::RequestContext;

struct CoaInfo {
    std::string type;   // "BS" or "PL"
    std::string side;   // "Assets", "Liabilities", "Capital", "Income", "Expense"
    std::string group;
    bool unclassified = false;
};

// ---- the standard catalogue ---------------------------------------------------------------------

// A well-known ledger or group name and its classification. A group name classifies itself, so a caller
// passing a group as the default group gets that group's classification.
struct CoaGroupEntry {
    std::string_view name;
    std::string_view type;
    std::string_view side;
    std::string_view group;
};
// In catalogue order (the order the Ledgers list meets the standard names before sorting).
extern const std::array<CoaGroupEntry, 95> COA_GROUPS;
// The catalogue entry of an exact name, or nullptr.
const CoaGroupEntry* coaCatalogue(std::string_view name);

// ---- posting roles -------------------------------------------------------------------------------

struct PostRole {
    std::string_view role;
    std::string_view label;
    std::string_view def;    // default ledger
    std::string_view group;  // group a newly created ledger of the role takes
    std::string_view note;   // shown under the label on the Posting Map screen
};
extern const std::array<PostRole, 26> KOVA_POST_ROLES;
const PostRole* coaPostRole(std::string_view role);

// The names under which the same tax is commonly found in books, per tax role (first: the default).
struct LedgerAliases {
    std::string_view role;
    std::vector<std::string_view> names;
};
extern const std::vector<LedgerAliases> KOVA_LEDGER_ALIASES;

// Posting Map sections in screen order; the control-account roles (debtors, creditors) are not shown.
struct PostRoleSection {
    std::string_view title;
    std::vector<std::string_view> roles;
};
extern const std::vector<PostRoleSection> KOVA_POST_ROLE_SECTIONS;

// The groups the add/edit dialog offers, under their headings.
struct CoaGroupChoice {
    std::string_view heading;
    std::vector<std::string_view> groups;
};
extern const std::vector<CoaGroupChoice> COA_DIALOG_GROUPS;

// Fixed ledgers other parts create on demand.
inline constexpr std::string_view kRoundingOffLedger = "Rounding Off";            // Indirect Expenses
inline constexpr std::string_view kRetainedEarningsLedger = "Retained Earnings";  // Reserves & Surplus

// ---- classifier ------------------------------------------------------------------------------------

// Pure: reads only the catalogue.
CoaInfo accGetCOAInfo(std::string_view ledgerName, std::string_view defaultGroup);
std::optional<std::string> accGuessGroup(std::string_view name);
std::string accNormaliseGroup(std::string_view group);
bool accIsPartyGroup(std::string_view group);

// ---- ledger map ------------------------------------------------------------------------------------

// The ledger map of the business in force: {} when absent or unreadable.
json accGetLedgerMap(const RequestContext& ctx);
// The ledgers of the map in the "Bank Accounts" group, in map order (the money side of a payment).
std::vector<std::string> accBankLedgers(const RequestContext& ctx);
// Writes the map whole; a failed write is logged and answers false.
bool accSaveLedgerMap(RequestContext& ctx, const json& map);
// Creates the ledger when absent; never re-classifies an existing one unless `authoritative`.
// Returns the map entry.
json accEnsureLedger(RequestContext& ctx, std::string_view name, std::string_view group, bool authoritative = false);
// The same rule on a map in hand; `changed` tells whether the map was modified.
json accEnsureLedgerIn(json& map, std::string_view name, std::string_view group, bool authoritative,
                       bool& changed);

// Every ledger of the chart: the catalogue names ("standard"), then the map's other names ("user"),
// sorted by side, group and name.
struct CoaLedger {
    std::string name;
    std::string group;
    std::string type;
    std::string side;
    std::string source;  // "standard" or "user"
    bool unclassified = false;
};
std::vector<CoaLedger> coaGetAllLedgersIn(const json& ledgerMap);
std::vector<CoaLedger> coaGetAllLedgers(const RequestContext& ctx);

// Orders two names as the list does (case-insensitive first, white space and punctuation before digits
// before letters).
int coaCollate(std::string_view a, std::string_view b);

// Re-classifies each map entry whose stored classification disagrees with the classifier. Returns the
// number of entries changed.
int accRepairLedgerMapIn(json& map);
// On every opening of the Accounts page: repairs quietly (nothing in audit mode). Returns the number fixed.
int accAutoRepairSilent(RequestContext& ctx);
// The "🔧 Fix Group Classification" button: repairs and toasts the outcome. Returns the number fixed.
int accRepairLedgerGroups(RequestContext& ctx);

// ---- figures from the journal ------------------------------------------------------------------------

struct LedgerUsage {
    int64_t closingPaise = 0;  // Σ(dr − cr) of every entry dated on or before the year's end
    int count = 0;             // lines of entries dated inside the year
    int allLines = 0;          // lines of every year (what a rename rewrites)
};
// `from`/`to`: the year's bounds "YYYY-MM-DD". An undated entry belongs to every year.
std::map<std::string, LedgerUsage> coaComputeUsageIn(const JournalSnapshot& book, std::string_view from,
                                                     std::string_view to);
std::map<std::string, LedgerUsage> coaComputeUsage(const RequestContext& ctx, std::string_view fy);

// Net of each ledger over every entry of the book (paise), and the ledgers that appear on any line.
std::map<std::string, int64_t> coaLedgerNets(const JournalSnapshot& book);

// Names of unclassified map ledgers whose cumulative net exceeds 0.01 in absolute value (map order).
std::vector<std::string> accUnclassifiedLedgersIn(const json& ledgerMap, const JournalSnapshot& book);
std::vector<std::string> accUnclassifiedLedgers(const RequestContext& ctx);

// ---- posting map ---------------------------------------------------------------------------------

// Role -> ledger: every role's default with the stored non-empty overrides laid over it (role order).
json coaPostingMapIn(const json& overrides);
json coaPostingMap(const RequestContext& ctx);
// Maps a role to a ledger (empty or the default removes the override) and ensures the ledger with the
// role's group, authoritatively. False for an unknown role or a failed store.
bool coaSetPostingRole(RequestContext& ctx, std::string_view role, std::string_view ledgerName);

// The stock item's own ledger for `kind` ("sales" or "purchase"), else its item group's; nullopt when
// neither is set or the item is unknown.
std::optional<std::string> coaItemLedgerIn(const json& stockItems, const json& itemGroupLedgers,
                                           std::string_view itemName, std::string_view kind);
std::optional<std::string> coaItemLedger(const RequestContext& ctx, std::string_view itemName,
                                         std::string_view kind);

// ---- resolution --------------------------------------------------------------------------------

struct ResolveContext {
    std::string item;     // stock item name, for item ledgers
    std::string section;  // TDS section
};
struct ResolvedLedger {
    std::string ledger;
    std::string group;
};
// The one resolver of every automatic posting. With a writable context the ledger is also ensured in the
// ledger map (never re-classified); the read-only form only answers where the amount would land.
ResolvedLedger coaResolve(RequestContext& ctx, std::string_view role, const ResolveContext& rc = {});
ResolvedLedger coaResolve(const RequestContext& ctx, std::string_view role, const ResolveContext& rc = {});
// Appends {ledger, group, dr, cr} to `lines` (a JSON array), or nothing when dr + cr is not positive.
void coaLine(RequestContext& ctx, json& lines, std::string_view role, double dr, double cr,
             const ResolveContext& rc = {});
void coaLine(const RequestContext& ctx, json& lines, std::string_view role, double dr, double cr,
             const ResolveContext& rc = {});

// ---- split ledgers -------------------------------------------------------------------------------

struct SplitMember {
    std::string ledger;
    int64_t balancePaise = 0;
};
struct CoaSplit {
    std::string role;
    std::string label;
    std::string target;
    bool onlyLegacy = false;
    std::vector<SplitMember> members;
};
std::vector<CoaSplit> coaFindSplitsIn(const JournalSnapshot& book, const json& postingMap);
std::vector<CoaSplit> coaFindSplits(const RequestContext& ctx);

// ---- rewrites of posted lines (pure: the caller stores the result through the journal) ----------------

struct LineRewrite {
    std::vector<JournalEntry> touched;  // rewritten copies of the entries that changed, in book order
    int lines = 0;
    int64_t drPaise = 0;
    int64_t crPaise = 0;
};
// Every line posted to `from` moves to `to` (and takes `to`'s map group when it has one). Nothing is
// netted. Empty or equal names move nothing.
LineRewrite coaMergeLedgerIn(const JournalSnapshot& book, std::string_view from, std::string_view to,
                             const json& ledgerMap);
// Several merges in one pass: `moves` maps each `from` to its `to`.
LineRewrite coaMergeLedgersIn(const JournalSnapshot& book, const std::map<std::string, std::string>& moves,
                              const json& ledgerMap);
// A renamed ledger: lines of `oldName` take `newName`; lines grouped under `oldName` take `newGroup`.
LineRewrite coaRenameLedgerIn(const JournalSnapshot& book, std::string_view oldName, std::string_view newName,
                              std::string_view newGroup);
// Lines whose ledger has a map group different from the line's group take the map's group.
LineRewrite accRestampJournalGroupsIn(const JournalSnapshot& book, const json& ledgerMap);

// ---- the same rewrites stored through the journal ------------------------------------------------------
// The journal refuses a rewrite as a whole (locked month, filed period, audit mode) and toasts why; the
// entries changed are then sent to the server one by one.

struct RewriteOutcome {
    bool ok = false;       // false: refused, nothing changed; `message` says why (already toasted)
    std::string message;
    int lines = 0;
    int vouchers = 0;
    int notOnServer = 0;   // vouchers the server did not take
    int64_t drPaise = 0;
    int64_t crPaise = 0;
};
RewriteOutcome coaStoreRewrite(RequestContext& ctx, const LineRewrite& rw);

// Moves every line of `from` to `to` and toasts the outcome. Lines moved in `lines`.
RewriteOutcome coaMergeLedger(RequestContext& ctx, std::string_view from, std::string_view to);
// Merges every split's members into its target in one rewrite; toasts "✅ Done — {n} line(s) reclassified.".
RewriteOutcome coaMergeAllSplits(RequestContext& ctx);
// Re-stamps posted line groups from the ledger map and toasts the outcome.
RewriteOutcome accRestampJournalGroups(RequestContext& ctx);

}  // namespace kovira::books
