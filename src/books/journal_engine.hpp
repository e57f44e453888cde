#pragma once
// Posting and removal of journal entries: the only ways the books change.
//
// Storage mode here is "local": the book of the identity and business in force lives in the journal store
// (platform/journal_store.hpp) inside the local store file, and a post counts as saved when the request's
// transaction commits. The write-through to the cloud table sits behind JournalServer; its local
// implementation confirms at once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "books/posting_rules.hpp"
#include "common/json.hpp"
#include "ledger/journal.hpp"
#include "platform/journal_server.hpp"
#include "platform/journal_store.hpp"

namespace kovira::platform {
class RequestContext;
}

namespace kovira::books {

using platform::RequestContext;

inline constexpr std::string_view kAccLockedMonths = "acc_locked_months";
inline constexpr size_t kAuditLogCap = 500;

struct PostResult {
    bool ok = false;          // false: refused; the reason was toasted and is in `message`
    bool duplicate = false;   // an identical entry already existed; `id` is that entry's id
    std::string id;
    std::string message;
    std::optional<Refusal> refusal;  // set when refused: what callers decide on
};

// Posts one entry (the JSON shape of a posting request, input-only fields included). Stored in this
// request's transaction, so it counts as saved only when the request commits. The decision is planPost's
// (books/posting_rules.hpp); this reads its facts, then stores the plan and says so.
PostResult accPost(RequestContext& ctx, const json& entry);
// Posts an entry built as a value (a document's posting); the same decision and storage as above.
PostResult accPost(RequestContext& ctx, JournalEntry entry, const PostOptions& options = {});

// The book of the identity and business in force, this request's own writes included.
JournalView accJournals(const RequestContext& ctx);
// The physical key that names that book: accBookKey (platform/journal_server.hpp).
// The entry with this id, or null.
std::shared_ptr<const JournalEntry> accFindJournal(const RequestContext& ctx, const std::string& id);
// Debit and credit totals per ledger (paise) of the entries dated within from..to ("" = open bound).
std::vector<LedgerTotal> accLedgerTotals(const RequestContext& ctx, std::string_view from = {},
                                         std::string_view to = {});

// The state of the book for caches of derived results (the books check): count, totals, highest sequence,
// latest edit and a change counter.
journal_store::BookStamp accJournalStamp(const RequestContext& ctx);

// Removes the matching entries (audit event "DELETE" with `why` for each). Returns the number removed,
// 0 when nothing matched, -1 when the removal was refused and nothing changed: audit mode or a frozen
// account, an entry dated in a locked month or hitting sales in a filed GSTR-1 period, or a server refusal.
// The refusal is toasted and, when `refusal` is given, handed back.
// `kind`, when given, gets the kind of the refusal.
int accRemoveJournals(RequestContext& ctx, const std::function<bool(const JournalEntry&)>& pred,
                      std::string_view why = "removed", std::string* refusal = nullptr, Refusal* kind = nullptr);

// The texts of the guards on changing or removing a posted entry are in books/posting_rules.hpp.

// Rewrites posted entries (ledger merge, rename, re-stamp, repairs). `fn` edits a copy of each entry and
// returns true when it changed it; the id cannot change. Refused as a whole, with nothing changed, when a
// changed entry lies in a locked month (its stored or its new date), hits sales in a filed GSTR-1 period,
// gets an unreadable date or loses its balance; also in audit mode or a frozen account.
struct RewriteResult {
    bool ok = false;
    int changed = 0;
    std::string message;  // the refusal (also toasted)
    std::optional<Refusal> refusal;
};
RewriteResult accRewriteJournals(RequestContext& ctx, const std::function<bool(JournalEntry&)>& fn);

// "JE_" + 20 hexadecimal characters of a random UUID.
std::string accNewJournalId();

// ---- Write-through to the cloud journal table ------------------------------------------------------
// The server in force is the workspace's (ctx.ws.journalServer(); platform/journal_server.hpp).

// Deletes the server row of the entry with this id (the current business's row, found by the entry's own
// id); the local book is left alone. False when the server refused or could not be identified, with the
// reason in `error`.
bool accDeleteFromServer(RequestContext& ctx, const std::string& id, std::string* error = nullptr);

// Commits the entry to the server; on a refusal of a new entry the post is reverted. False when refused.
bool accCommitToServer(RequestContext& ctx, const std::string& id);
// Takes back a post the server refused (never an entry the server holds) and says so in red.
void accRevertPost(RequestContext& ctx, const std::string& id, std::string_view why);

// ---- Audit log of the books ---------------------------------------------------------------------------
// "Lines: Dr {ledger} {amount} | Cr {ledger} {amount}"
std::string accLinesDetail(const JournalEntry& e);
void accLogAudit(RequestContext& ctx, std::string_view action, const JournalEntry& e, std::string_view detail);

// The audit texts of a document's post: the entries it replaces, the replacement, a first post.
struct RepostAudit {
    std::string reversed;  // "Auto-reversed for invoice repost (amount changed)"
    std::string reposted;  // "Posted as replacement after invoice edit"
    std::string initial;   // "Initial post from sales invoice"
};
struct ReplacingPost {
    PostResult result;
    bool repost = false;      // the document had entries: the first was amended in place
    bool olderLeft = false;   // further entries of it could not be removed from the server
};
// Posts a document's entry in place of the entries it already has (`existing`, in posting order): the first
// is amended (same id and server row), any others are removed; the audit events are written.
ReplacingPost accPostReplacing(RequestContext& ctx, JournalEntry entry,
                               const std::vector<std::shared_ptr<const JournalEntry>>& existing,
                               const RepostAudit& audit);
json accGetAuditLog(const RequestContext& ctx);  // oldest first
bool accClearAuditLog(RequestContext& ctx);
// The guarded clear of the audit log: the confirmation word, and the recovery id of its snapshot.
inline constexpr const char* kAuditClearWord = "CLEAR";
inline constexpr const char* kAuditRecoveryId = "acc_audit_log";
inline constexpr const char* kAuditLabel = "audit events";
bool accRestoreAuditLog(RequestContext& ctx, const json& events);

// ---- Guards ---------------------------------------------------------------------------------------------
// The month "YYYY-MM" of the date is in the locked-months list.
bool accIsMonthLocked(const RequestContext& ctx, std::string_view date);
std::string accMonthLockedText(std::string_view month);  // the refusal of a post

struct DocOwner {
    std::string docType;  // "invoice" or "bill"
    std::string docNo;
};
// The live document that owns the entry, if any.
std::optional<DocOwner> accDocOwner(const RequestContext& ctx, const JournalEntry& e);
// True when the entry belongs to a live document; adds the refusal dialog. `action`: "edit" or "delete".
bool accBlockDocOwned(RequestContext& ctx, const JournalEntry& e, std::string_view action);

bool accEntryHitsSales(const RequestContext& ctx, const JournalEntry& e);
bool accJournalInFiledPeriod(const RequestContext& ctx, const JournalEntry& e);

// ---- Sweeps ---------------------------------------------------------------------------------------------
// Keeps the first of entries with equal duplicate fingerprints. A receipt, or any entry posted on purpose
// as a repeat (`allowDuplicate`), is never a duplicate. The removal is audited and obeys locks and filed
// periods. Returns the number dropped, or -1 when refused (nothing changed; `refusal` says why).
int accDeduplicateJournals(RequestContext& ctx, std::string* refusal = nullptr, Refusal* kind = nullptr);

struct OrphanScan {
    std::vector<std::string> deletable;  // ids
    int protectedCount = 0;              // orphans kept: filed GSTR-1 period
};
OrphanScan accFindOrphanedJournals(const RequestContext& ctx);
// The answer of "🧹 Clean Orphaned": without `confirmed` only the question (or the clean message);
// with it the removal. {state: "clean"|"confirm"|"removed"|"refused", found, protected, removed, title, text}
json accCleanOrphanedJournals(RequestContext& ctx, bool confirmed);

// ---- Financial years (books/fy.hpp has the rest) -------------------------------------------------
// Financial years: "2026-27" runs 2026-04-01 .. 2027-03-31.
struct FyRange {
    std::string from;  // "YYYY-MM-DD"
    std::string to;
};
FyRange accGetFYRange(std::string_view fy);
bool accJournalInFY(const JournalEntry& e, const FyRange& r);

}  // namespace kovira::books
